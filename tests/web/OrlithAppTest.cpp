// The browser viewer against the real program: `orlith --auto-accept` on a private Xvfb, joined
// through orlith-signal (which serves the page) by headless Chromium driven over its DevTools
// protocol, in a loopback-only network namespace. The page's canvas equals the host's screen for
// static content, a click and a typed word arrive on the host's display (an xev window there
// reports them), with and without 5 % packet loss.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "PageDriver.h"
#include "host_media/DesktopDuplicator.h"
#include "signaling/ServerProcess.h"
#include "support/TestSupport.h"

namespace orlith::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A child whose combined output is collected on a thread and can be waited on.
class Program {
public:
    ~Program() {
        child.Stop();
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        const bool ok = child.Start(argv, env, fds[1], fds[1]);
        ::close(fds[1]);
        fd_ = fds[0];
        if (!ok) return false;
        reader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> l(m_);
                out_.append(buf, static_cast<size_t>(n));
                cv_.notify_all();
            }
            std::lock_guard<std::mutex> l(m_);
            ended_ = true;
            cv_.notify_all();
        });
        return true;
    }
    // Waits until the output holds every text, in this order.
    bool WaitForInOrder(const std::vector<std::string>& texts, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> l(m_);
        auto found = [&] {
            size_t at = 0;
            for (const auto& t : texts) {
                at = out_.find(t, at);
                if (at == std::string::npos) return false;
                at += t.size();
            }
            return true;
        };
        return cv_.wait_for(l, bound, [&] { return found() || ended_; }) && found();
    }
    std::string output() {
        std::lock_guard<std::mutex> l(m_);
        return out_;
    }

    ChildProcess child;

private:
    int fd_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string out_;
    bool ended_ = false;
};

// Pixels of an RGBA snapshot that differ from a BGRA screen image.
size_t Differing(const std::vector<uint8_t>& rgba, const uint8_t* bgra, size_t bytes) {
    if (rgba.size() != bytes) return SIZE_MAX;
    size_t n = 0;
    for (size_t i = 0; i < bytes; i += 4)
        n += rgba[i] != bgra[i + 2] || rgba[i + 1] != bgra[i + 1] || rgba[i + 2] != bgra[i];
    return n;
}

class PageAndOrlith : public ::testing::TestWithParam<bool> {};

TEST_P(PageAndOrlith, JoinsAnAutoAcceptingHostAndWorksOnIt) {
    const bool lossy = GetParam();
    std::string error;
    LossRule loss;
    if (lossy && !loss.Install(error)) {
        if (std::getenv("CI")) FAIL() << error;
        GTEST_SKIP() << error << " (the loss case needs root in the test's namespace)";
    }
    XvfbServer xvfb(1280, 800);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    TempDir dir, work, appData, runtime;
    ::chmod(runtime.path().c_str(), 0700);
    const std::string display = xvfb.display();

    // Static content on the host's screen: a background colour (and, below, an xev window).
    ChildProcess root;
    ASSERT_TRUE(root.Start({"xsetroot", "-display", display, "-solid", "#2e5e8a"}));
    root.Wait(20s);

    ServerProcess server;
    ASSERT_TRUE(
        server.Start({BuildDir() + "/src/server/orlith-signal", "--listen", "127.0.0.1:0", "--db",
                      dir.file("signal.db"), "--ice-server", "stun:127.0.0.1:3478", "--web", BuildDir() + "/web"}))
        << server.output();
    const std::string origin = "127.0.0.1:" + std::to_string(server.port());
    const std::string invitation = work.file("invitation.json");
    Program orlith;
    ASSERT_TRUE(orlith.Start({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", work.path(), BuildDir() + "/src/app/orlith",
                              "--server", "ws://" + origin + "/", "--auto-accept", "--invitation-file", invitation},
                             {"DISPLAY=" + display, "LOCALAPPDATA=" + appData.path(),
                              "XDG_RUNTIME_DIR=" + runtime.path(), "QT_QPA_PLATFORM=xcb"}));
    ASSERT_TRUE(orlith.WaitForInOrder({"written to " + invitation}, 60s)) << orlith.output() << server.output();
    // An xev window reports the input it gets; mapped after the program's window (there is no
    // window manager, so the newest window is on top) and clear of it.
    Program xev;
    ASSERT_TRUE(xev.Start({"xev", "-display", display, "-geometry", "360x240+880+520"}, {}));
    ASSERT_TRUE(xev.WaitForInOrder({"MapNotify"}, 30s)) << xev.output();
    const auto inv = Json::parse(ReadFile(invitation));
    const std::string deskId = inv.at("deskId"), pin = inv.at("pin");

    Page page(dir);
    ASSERT_TRUE(page.Ready(error)) << error;
    page.Run({{"cmd", "open"}, {"url", "http://" + origin + "/"}});
    ASSERT_TRUE(page.WaitTrue("window.orlith && document.getElementById('desk')", 30s)) << page.Console();
    page.Eval("document.getElementById('desk').focus()");
    page.Run({{"cmd", "keys"}, {"text", deskId}});
    page.Eval("document.getElementById('pin').focus()");
    page.Run({{"cmd", "keys"}, {"text", pin + "\n"}});
    ASSERT_TRUE(page.WaitTrue("orlith.inSession() && orlith.firstFullMs() !== null", 60s))
        << page.Console() << orlith.output();
    const double firstFullMs = page.Eval("orlith.firstFullMs()").get<double>();

    // The canvas equals the host's screen once the screen holds still (the program's own window
    // changes while the session starts): compare a fresh capture with a fresh snapshot.
    brelin::DesktopDuplicator::Options options;
    options.displayName = display;
    brelin::DesktopDuplicator screen(options);
    ASSERT_TRUE(screen.Initialize());
    brelin::CapturedFrame frame;
    size_t differing = SIZE_MAX;
    const auto deadline = std::chrono::steady_clock::now() + (lossy ? 90s : 45s);
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(screen.CaptureFrame(1000, frame, true));
        const size_t bytes = size_t{frame.width} * frame.height * 4;
        std::vector<uint8_t> image(frame.cpuImage, frame.cpuImage + bytes);
        Json shot = Snapshot(page);
        if (shot.is_object() && shot["width"] == frame.width && shot["height"] == frame.height)
            differing = Differing(Base64Decode(shot["rgba"].get<std::string>()), image.data(), bytes);
        if (differing == 0) break;
        page.WaitTrue("false", 500ms);  // a bounded pause between comparisons, spent in the page
    }
    EXPECT_EQ(differing, 0u) << "pixels of the canvas that differ from the host's screen\n" << page.Console();

    // A click in the xev window, then a typed word: xev on the host's display reports them.
    Json box = page.Eval(
        "(() => { const r = document.getElementById('session').getBoundingClientRect(); return [r.width, r.height]; "
        "})()");
    const double cw = box[0].get<double>(), ch = box[1].get<double>();
    const float scale = std::min(static_cast<float>(ch / frame.height), static_cast<float>(cw / frame.width));
    const double x = (cw - scale * frame.width) / 2 + 1060 * scale, y = (ch - scale * frame.height) / 2 + 640 * scale;
    page.Run({{"cmd", "mouse"}, {"type", "mouseMoved"}, {"x", x}, {"y", y}});
    page.Run({{"cmd", "mouse"}, {"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
    page.Run({{"cmd", "mouse"}, {"type", "mouseReleased"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
    EXPECT_TRUE(xev.WaitForInOrder({"ButtonPress event", "button 1", "ButtonRelease event", "button 1"}, 30s))
        << xev.output().substr(xev.output().size() > 4000 ? xev.output().size() - 4000 : 0);
    page.Run({{"cmd", "keys"}, {"text", "hello"}});
    std::vector<std::string> typed;
    for (const char* k : {"0x68, h)", "0x65, e)", "0x6c, l)", "0x6c, l)", "0x6f, o)"}) {
        typed.push_back("KeyPress event");
        typed.push_back(std::string("(keysym ") + k);
    }
    EXPECT_TRUE(xev.WaitForInOrder(typed, 30s))
        << xev.output().substr(xev.output().size() > 4000 ? xev.output().size() - 4000 : 0);
    std::printf("[figure] page vs orlith --auto-accept%s: first full picture %.0f ms after the join (%ux%u)\n",
                lossy ? " at 5 % loss" : "", firstFullMs, frame.width, frame.height);
    screen.Reset();
}

INSTANTIATE_TEST_SUITE_P(Loss, PageAndOrlith, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? std::string("FivePercentLoss") : std::string("NoLoss");
});

}  // namespace
}  // namespace orlith::test
