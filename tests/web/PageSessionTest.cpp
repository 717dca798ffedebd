// The browser viewer in headless Chromium, driven over its DevTools protocol, joins a host through
// orlith-signal, which also serves the page: the page's canvas shows exactly the host's picture,
// a click and typed keys arrive at the host as the wire's input events, held keys are released
// when the page loses focus, and all of it survives 5 % packet loss. Runs in a loopback-only
// network namespace.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "PageDriver.h"
#include "PageHost.h"
#include "codec/Synthetic.h"
#include "rtc/ScriptPeer.h"
#include "signaling/ServerProcess.h"
#include "support/TestH264Encoder.h"
#include "transport/WireTypes.h"

namespace orlith::test {
namespace {

using namespace std::chrono_literals;
using Json = ScriptPeer::Json;
using brelin::InputKind;

HostPicture TestPicture() {
    HostPicture p;
    if (auto dir = CorpusDir()) {
        QImage q;
        if (q.load(QString::fromStdString(*dir + "/mixed_ui_1.png"))) {
            q = q.convertToFormat(QImage::Format_RGB32);
            p.width = static_cast<uint32_t>(q.width());
            p.height = static_cast<uint32_t>(q.height());
            p.pixels.resize(size_t{p.width} * p.height * 4);
            for (uint32_t y = 0; y < p.height; ++y)
                std::memcpy(p.pixels.data() + size_t{y} * p.width * 4, q.constScanLine(static_cast<int>(y)),
                            size_t{p.width} * 4);
            return p;
        }
    }
    // Without the corpus: text-like content on a desktop whose last column and row are partial.
    auto img = MakeImage(Content::Text, 1366, 768, 5);
    p.width = img.width;
    p.height = img.height;
    p.pixels = img.pixels;
    return p;
}

// One joined session: orlith-signal serving the page, the host, the page in Chromium, the host's
// picture on the page's canvas (checked pixel for pixel).
struct Joined {
    TempDir dir;
    ServerProcess server;
    PageHost host;
    std::unique_ptr<Page> pagePtr;
    HostPicture picture;
    uint32_t caps = 0;
    bool tls = false;  // set before JoinAndShow: https and wss with a certificate made here
    std::string origin;
    Page& page() { return *pagePtr; }
};

bool RunShell(const std::string& script, const std::string& outputFile = "/dev/null") {
    const int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ChildProcess sh;
    const bool started = sh.Start({"/bin/sh", "-c", script}, {}, fd, -1);
    ::close(fd);
    if (!started) return false;
    auto status = sh.Wait(30s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// A self-signed certificate for 127.0.0.1 in dir (cert.pem, key.pem), trusted by this process's
// signaling client (SSL_CERT_FILE) and by Chromium through the hash of its public key.
bool MakeCertificate(const TempDir& dir, std::string& spkiHash, std::string& error) {
    if (!RunShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                  dir.file("key.pem") + "' -out '" + dir.file("cert.pem") +
                  "' -days 2 -subj /CN=orlith-test -addext subjectAltName=IP:127.0.0.1")) {
        error = "openssl could not make a certificate";
        return false;
    }
    if (!RunShell("openssl x509 -pubkey -noout -in '" + dir.file("cert.pem") +
                      "' | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64",
                  dir.file("spki.txt"))) {
        error = "openssl could not hash the public key";
        return false;
    }
    std::ifstream in(dir.file("spki.txt"));
    std::getline(in, spkiHash);
    setenv("SSL_CERT_FILE", dir.file("cert.pem").c_str(), 1);
    return !spkiHash.empty();
}

void JoinAndShow(Joined& j, bool lossy) {
    TempDir& dir = j.dir;
    ServerProcess& server = j.server;
    PageHost& host = j.host;
    std::string error, spkiHash;
    // No --web: a plain run of the server serves the page it finds beside itself (<build>/web).
    std::vector<std::string> args = {BuildDir() + "/src/server/orlith-signal",
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--db",
                                     dir.file("signal.db"),
                                     "--ice-server",
                                     "stun:127.0.0.1:3478"};
    std::vector<std::string> chromiumArgs;
    if (j.tls) {
        ASSERT_TRUE(MakeCertificate(dir, spkiHash, error)) << error;
        args.insert(args.end(), {"--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem")});
        chromiumArgs.push_back("--ignore-certificate-errors-spki-list=" + spkiHash);
    }
    ASSERT_TRUE(server.Start(args)) << server.output();
    const std::string origin = j.origin = "127.0.0.1:" + std::to_string(server.port());

    ASSERT_TRUE(host.Connect((j.tls ? "wss://" : "ws://") + origin + "/"));
    ASSERT_TRUE(host.WaitRegistered(20s)) << server.output();

    j.pagePtr = std::make_unique<Page>(dir, chromiumArgs);
    Page& page = j.page();
    ASSERT_TRUE(page.Ready(error)) << error;
    page.Run({{"cmd", "open"}, {"url", (j.tls ? "https://" : "http://") + origin + "/"}});
    ASSERT_TRUE(page.WaitTrue("window.orlith && document.getElementById('desk')", 30s)) << page.Console();
    EXPECT_EQ(page.Eval("document.getElementById('status-text').textContent"), "Ready to connect.");

    // Type the Desk ID and PIN as a person would; the Desk ID shows in groups of three.
    page.Eval("document.getElementById('desk').focus()");
    page.Run({{"cmd", "keys"}, {"text", host.deskId()}});
    if (host.deskId().size() == 9) {
        EXPECT_EQ(page.Eval("document.getElementById('desk').value"),
                  host.deskId().substr(0, 3) + " " + host.deskId().substr(3, 3) + " " + host.deskId().substr(6));
    }
    EXPECT_EQ(page.Eval("document.getElementById('pin').type"), "password");
    page.Eval("document.getElementById('pin').focus()");
    page.Run({{"cmd", "keys"}, {"text", host.pin() + "\n"}});

    ASSERT_TRUE(host.WaitRequest(30s)) << page.Console();
    j.picture = TestPicture();
    HostPicture& picture = j.picture;
    ASSERT_TRUE(host.Prepare(picture, error)) << error;
    host.Accept();
    ASSERT_TRUE(host.WaitStreaming(60s)) << page.Console();
    const uint32_t caps = j.caps = host.viewerCapabilities();
    EXPECT_TRUE(caps == 0x07 || caps == 0x7F) << caps;
    EXPECT_EQ(caps == 0x7F, page.Eval("orlith.videoCapable()").get<bool>());

    error.clear();
    const int rounds = host.SendPictureUntilAcknowledged(lossy ? 120s : 60s, error);
    ASSERT_GT(rounds, 0) << error << "\n" << page.Console();
    ASSERT_TRUE(page.WaitTrue("orlith.inSession()", 30s)) << page.Console();
    std::printf(
        "[figure] %s: first full picture %s ms after the join, %d round(s), %llu cell(s) sent again, "
        "viewer capabilities 0x%x\n",
        lossy ? "5 % loss" : "no loss", page.Eval("String(Math.round(orlith.firstFullMs()))").dump().c_str(), rounds,
        static_cast<unsigned long long>(host.cellsResent()), caps);

    page.WaitTrue("orlith.stats()", 5s);
    std::printf("[figure] page stats %s\n", page.Eval("JSON.stringify(orlith.stats())").dump().c_str());
    // The canvas equals the host's picture, pixel for pixel.
    Json shot = Snapshot(page);
    ASSERT_TRUE(shot.is_object()) << page.Console();
    ASSERT_EQ(shot["width"], picture.width);
    ASSERT_EQ(shot["height"], picture.height);
    std::vector<uint8_t> rgba = Base64Decode(shot["rgba"].get<std::string>());
    ASSERT_EQ(rgba.size(), picture.pixels.size());
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < rgba.size(); i += 4) {
        const uint8_t* b = picture.pixels.data() + i;
        if (rgba[i] != b[2] || rgba[i + 1] != b[1] || rgba[i + 2] != b[0] || rgba[i + 3] != 255) {
            if (!differing) first = i / 4;
            ++differing;
        }
    }
    EXPECT_EQ(differing, 0u) << "first differing pixel at (" << first % picture.width << ", " << first / picture.width
                             << ")";
    if (lossy) {
        EXPECT_GT(host.cellsResent(), 0u) << "5 % loss lost no cell message";
    }
}

class PageSession : public ::testing::TestWithParam<bool> {};

TEST_P(PageSession, JoinsShowsTheHostPictureAndSendsInput) {
    const bool lossy = GetParam();
    LossRule loss;
    if (lossy) {
        std::string error;
        if (!loss.Install(error)) {
            if (std::getenv("CI")) FAIL() << error;
            GTEST_SKIP() << error << " (the loss case needs root in the test's namespace)";
        }
    }
    Joined j;
    JoinAndShow(j, lossy);
    if (HasFatalFailure()) return;
    Page& page = j.page();
    PageHost& host = j.host;
    const HostPicture& picture = j.picture;
    std::string error;

    // A click at a known point of the picture: the page maps it through its letterbox.
    Json box = page.Eval(
        "(() => { const r = document.getElementById('session').getBoundingClientRect(); return [r.width, r.height]; "
        "})()");
    const double cw = box[0].get<double>(), ch = box[1].get<double>();
    const float scale = std::min(static_cast<float>(ch / picture.height), static_cast<float>(cw / picture.width));
    const double hostX = 300, hostY = 200;
    const double clientX = (cw - scale * picture.width) / 2 + hostX * scale;
    const double clientY = (ch - scale * picture.height) / 2 + hostY * scale;
    page.Run({{"cmd", "mouse"}, {"type", "mouseMoved"}, {"x", clientX}, {"y", clientY}});
    page.Run({{"cmd", "mouse"},
              {"type", "mousePressed"},
              {"x", clientX},
              {"y", clientY},
              {"button", "left"},
              {"clickCount", 1}});
    page.Run({{"cmd", "mouse"},
              {"type", "mouseReleased"},
              {"x", clientX},
              {"y", clientY},
              {"button", "left"},
              {"clickCount", 1}});
    // One notch of the wheel down: -120, as a Windows wheel reports it.
    page.Run({{"cmd", "mouse"}, {"type", "mouseWheel"}, {"x", clientX}, {"y", clientY}, {"deltaY", 100}});
    page.Run({{"cmd", "keys"}, {"text", "hello"}});
    // Shift held when the page loses focus: its release still reaches the host.
    page.Run({{"cmd", "key"}, {"type", "down"}, {"code", "ShiftLeft"}, {"key", "Shift"}, {"vk", 0x10}});
    page.Eval("window.dispatchEvent(new Event('blur'))");

    auto keyEvents = [](const std::vector<ReceivedInput>& in) {
        std::vector<std::pair<int, int>> keys;  // kind, scan code
        for (const auto& r : in)
            if (!r.pointerMove && (r.event.kind == 5 || r.event.kind == 6))
                keys.push_back({r.event.kind, r.event.scanCode});
        return keys;
    };
    const std::vector<std::pair<int, int>> expectedKeys = {{5, 0x23}, {6, 0x23}, {5, 0x12}, {6, 0x12},
                                                           {5, 0x26}, {6, 0x26}, {5, 0x26}, {6, 0x26},
                                                           {5, 0x18}, {6, 0x18}, {5, 0x2A}, {6, 0x2A}};
    ASSERT_TRUE(host.WaitInput([&](const auto& in) { return keyEvents(in).size() >= expectedKeys.size(); }, 30s))
        << page.Console();
    // The move goes on the "pointer" channel, which never retransmits: under loss it can be lost, and
    // the page sends the last position once more a moment later, so it may come after the keys.
    host.WaitInput(
        [](const auto& in) {
            return std::any_of(in.begin(), in.end(), [](const auto& r) { return r.pointerMove || r.event.kind == 1; });
        },
        10s);
    auto in = host.input();
    EXPECT_EQ(keyEvents(in), expectedKeys);
    int downs = 0, ups = 0, moves = 0, wheels = 0;
    for (const auto& r : in) {
        if (r.pointerMove || r.event.kind == 1) {
            ++moves;
            EXPECT_NEAR(r.event.x, hostX, 1);
            EXPECT_NEAR(r.event.y, hostY, 1);
        }
        if (!r.pointerMove && r.event.kind == 4) {
            ++wheels;
            EXPECT_EQ(r.event.wheelDelta, -120);
            EXPECT_NEAR(r.event.x, hostX, 1);
        }
        if (!r.pointerMove && (r.event.kind == 2 || r.event.kind == 3)) {
            (r.event.kind == 2 ? downs : ups)++;
            EXPECT_EQ(r.event.button, 1);
            EXPECT_NEAR(r.event.x, hostX, 1);
            EXPECT_NEAR(r.event.y, hostY, 1);
        }
    }
    EXPECT_EQ(downs, 1);
    EXPECT_EQ(ups, 1);
    EXPECT_EQ(wheels, 1);
    EXPECT_GE(moves, 1);

    // What a person sees: the session full-window, letterboxed (kept beside the test's output).
    page.Run(
        {{"cmd", "screenshot"}, {"path", BuildDir() + "/tests/web/page-session" + (lossy ? "-loss" : "") + ".png"}});

    // The host's pointer shape becomes the page's cursor, with its hot spot; a hidden pointer hides
    // it. The "video" channel may lose an update, so each is repeated until the page shows it.
    brelin::CursorUpdatePacket cursor;
    cursor.visible = 1;
    cursor.x = 100;
    cursor.y = 120;
    cursor.shapeSerial = 1;
    cursor.width = cursor.height = 16;
    cursor.pitch = 64;
    cursor.type = 2;
    cursor.hotX = 3;
    cursor.hotY = 4;
    std::vector<uint8_t> shape(16 * 16 * 4, 0);
    for (size_t i = 0; i < shape.size(); i += 4) shape[i + 2] = shape[i + 3] = 255;  // opaque red
    const std::string cursorOf = "getComputedStyle(document.getElementById('session')).cursor";
    auto showsCursor = [&](const std::string& test) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (!host.SendCursor(cursor, shape, error)) return false;
            if (page.WaitTrue(test, 500ms)) return true;
        }
        return false;
    };
    EXPECT_TRUE(showsCursor(cursorOf + ".startsWith('url(\"data:image/png') && " + cursorOf + ".includes(') 3 4')"))
        << page.Eval(cursorOf).dump();
    cursor.visible = 0;
    shape.clear();
    EXPECT_TRUE(showsCursor(cursorOf + " === 'none'")) << page.Eval(cursorOf).dump();

    // A scroll sequence at 60 frames per second: each frame a move plus the rows it uncovers.
    // The figures are the page's own per-second counters while it plays.
    const size_t before = page.Eval("orlith.statsHistory().length").get<size_t>();
    constexpr int kScrollFrames = 240;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kScrollFrames; ++i) {
        ASSERT_TRUE(host.SendScroll(8, error)) << error;
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);  // the sequence's frame rate, not a wait for a condition
    }
    ASSERT_GT(host.RepairUntilAcknowledged(60s, error), 0) << error;
    ASSERT_TRUE(page.WaitTrue("orlith.statsHistory().length >= " + std::to_string(before + 5), 20s));
    Json history = page.Eval("orlith.statsHistory()");
    double fpsSum = 0, mainSum = 0, composeSum = 0, decodeSum = 0;
    int seconds = 0;
    for (size_t i = before; i < history.size(); ++i) {
        const auto& h = history[i];
        if (h["fps"].get<double>() < 20) continue;  // the seconds the sequence played through
        fpsSum += h["fps"].get<double>();
        mainSum += h["mainThreadMsPerFrame"].get<double>();
        composeSum += h["composeMsPerFrame"].get<double>();
        decodeSum += h["decodeMsPerCell"].get<double>();
        ++seconds;
    }
    ASSERT_GT(seconds, 0) << history.dump();
    std::printf(
        "[figure] scroll at 60 fps, %ux%u: page %.1f fps, main thread %.2f ms per frame, compose %.2f ms per "
        "frame, decode %.3f ms per cell (%d s)\n",
        picture.width, picture.height, fpsSum / seconds, mainSum / seconds, composeSum / seconds, decodeSum / seconds,
        seconds);
    Json after = page.Eval("orlith.snapshotBase64()", 120s);
    std::vector<uint8_t> scrolled = Base64Decode(after["rgba"].get<std::string>());
    const auto& want = host.picture().pixels;
    ASSERT_EQ(scrolled.size(), want.size());
    size_t wrong = 0;
    for (size_t i = 0; i < scrolled.size(); i += 4)
        wrong += scrolled[i] != want[i + 2] || scrolled[i + 1] != want[i + 1] || scrolled[i + 2] != want[i];
    EXPECT_EQ(wrong, 0u) << "pixels differing after the scroll";
    host.Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Loss, PageSession, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? std::string("FivePercentLoss") : std::string("NoLoss");
});

}  // namespace
}  // namespace orlith::test

namespace orlith::test {
namespace {

// Mean absolute difference of the cells' pixels from one colour (RGBA snapshot, RGB colour).
double MeanDifference(const std::vector<uint8_t>& rgba, uint32_t width, const brelin::CellGrid& grid,
                      const std::vector<uint32_t>& cells, int r, int g, int b) {
    double sum = 0;
    size_t n = 0;
    for (uint32_t c : cells) {
        auto rect = *grid.Rect(c);
        for (uint32_t y = rect.y; y < rect.y + rect.height; ++y)
            for (uint32_t x = rect.x; x < rect.x + rect.width; ++x) {
                const uint8_t* p = rgba.data() + (size_t{y} * width + x) * 4;
                sum += std::abs(p[0] - r) + std::abs(p[1] - g) + std::abs(p[2] - b);
                n += 3;
            }
    }
    return n ? sum / n : 1e9;
}

// The video layer in the browser: H.264 through WebCodecs shown in the cells its mask covers, a
// fragment rebuilt from XOR parity, a key-frame request after a gap, and the lossless canvas
// taking the cells back when newer cells arrive.
TEST(PageVideo, ShowsTheVideoLayerWhereItsMaskSays) {
    Joined j;
    JoinAndShow(j, false);
    if (HasFatalFailure()) return;
    if (j.caps != 0x7F) GTEST_SKIP() << "this browser cannot decode H.264 through WebCodecs";
    Page& page = j.page();
    PageHost& host = j.host;
    std::string error;
    const uint32_t w = j.picture.width, h = j.picture.height;
    brelin::CellGrid grid(w, h);

    // A flat colour over the whole picture (200, 40, 40 in BT.709 limited range); the mask shows
    // it in a block of 6 x 4 cells.
    const int R = 200, G = 40, B = 40;
    I420Picture frame;
    frame.width = w;
    frame.height = h;
    frame.bytes.assign(size_t{w} * h, 80);
    frame.bytes.resize(size_t{w} * h + size_t{w / 2} * (h / 2), 112);
    frame.bytes.resize(size_t{w} * h + 2 * size_t{w / 2} * (h / 2), 198);
    std::vector<uint32_t> block;
    for (uint32_t row = 2; row < 6; ++row)
        for (uint32_t col = 3; col < 9; ++col) block.push_back(row * grid.columns() + col);
    TestH264Encoder encoder;
    ASSERT_TRUE(encoder.Initialize(w, h));
    auto idr = encoder.Encode(frame, true).accessUnit;
    ASSERT_FALSE(idr.empty());
    ASSERT_TRUE(host.SendVideoFrame(1, 0x01, idr, block, true, error)) << error;
    ASSERT_TRUE(page.WaitTrue("orlith.stats() && orlith.stats().videoFrames >= 1", 20s)) << page.Console();

    Json shot = Snapshot(page);
    std::vector<uint8_t> rgba = Base64Decode(shot["rgba"].get<std::string>());
    ASSERT_EQ(rgba.size(), j.picture.pixels.size());
    const double inBlock = MeanDifference(rgba, w, grid, block, R, G, B);
    EXPECT_LT(inBlock, 12) << "the video's colour in the covered cells";
    // Every other cell still shows the lossless picture exactly.
    size_t wrong = 0;
    std::vector<uint8_t> covered(grid.cellCount(), 0);
    for (uint32_t c : block) covered[c] = 1;
    for (uint32_t c = 0; c < grid.cellCount(); ++c) {
        if (covered[c]) continue;
        auto rect = *grid.Rect(c);
        for (uint32_t y = rect.y; y < rect.y + rect.height; ++y)
            for (uint32_t x = rect.x; x < rect.x + rect.width; ++x) {
                const size_t i = (size_t{y} * w + x) * 4;
                wrong += rgba[i] != j.picture.pixels[i + 2] || rgba[i + 1] != j.picture.pixels[i + 1] ||
                         rgba[i + 2] != j.picture.pixels[i];
            }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(page.Eval("orlith.log().some(l => l.includes('Video FEC rebuilt'))").get<bool>()) << page.Console();

    // Frame 3 without frame 2: a predicted frame after a gap breaks the chain; once the page has
    // waited for frame 2 it asks for a key frame.
    (void)encoder.Encode(frame, false);  // frame 2, never sent
    auto p2 = encoder.Encode(frame, false).accessUnit;
    ASSERT_TRUE(host.SendVideoFrame(3, 0x00, p2, block, false, error)) << error;
    ASSERT_TRUE(page.WaitTrue("orlith.log().some(l => l.includes('Sent KeyframeRequest'))", 20s)) << page.Console();
    EXPECT_TRUE(host.keyframeRequested());

    // Newer cells for the block: the lossless canvas owns them again, exactly.
    ASSERT_TRUE(host.SendCells(block, error)) << error;
    ASSERT_GT(host.RepairUntilAcknowledged(30s, error), 0) << error;
    ASSERT_TRUE(page.WaitTrue("true", 1s));
    shot = Snapshot(page);
    rgba = Base64Decode(shot["rgba"].get<std::string>());
    wrong = 0;
    for (size_t i = 0; i < rgba.size(); i += 4)
        wrong += rgba[i] != j.picture.pixels[i + 2] || rgba[i + 1] != j.picture.pixels[i + 1] ||
                 rgba[i + 2] != j.picture.pixels[i];
    EXPECT_EQ(wrong, 0u) << "pixels differing once the cells came back";
    host.Shutdown();
}

// With a certificate the same listener serves the page over HTTPS and the page's signaling over
// wss: a whole session, the page's files with their headers (checked against the certificate by
// curl too), and no plain HTTP on that port.
TEST(PageOverHttps, ServesThePageAndSignalsOverTheSameTlsListener) {
    Joined j;
    j.tls = true;
    JoinAndShow(j, false);
    if (HasFatalFailure()) return;
    Page& page = j.page();
    EXPECT_EQ(page.Eval("location.protocol"), "https:");
    Json got = page.Eval(
        "Promise.all([fetch('/'), fetch('/main.js'), fetch('/', {method: 'POST'}), fetch('/cmake_install.cmake')])"
        ".then(rs => rs.map(r => [r.status, r.headers.get('content-type') || '', "
        "r.headers.get('content-security-policy') || '']))");
    ASSERT_TRUE(got.is_array()) << page.Console();
    EXPECT_EQ(got[0][0], 200);
    EXPECT_EQ(got[0][1], "text/html; charset=utf-8");
    EXPECT_NE(got[0][2].get<std::string>().find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(got[1][0], 200);
    EXPECT_EQ(got[1][1], "text/javascript; charset=utf-8");
    EXPECT_EQ(got[2][0], 405);
    EXPECT_EQ(got[3][0], 404);

    // curl checks the certificate and its name itself.
    ASSERT_TRUE(RunShell("curl -sS --max-time 20 --cacert '" + j.dir.file("cert.pem") +
                             "' -o /dev/null -w '%{http_code} %{content_type}' https://" + j.origin + "/",
                         j.dir.file("curl.txt")));
    std::ifstream curl(j.dir.file("curl.txt"));
    std::string line;
    std::getline(curl, line);
    EXPECT_EQ(line, "200 text/html; charset=utf-8");

    // Plain HTTP on the TLS port gets no page.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(j.server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(reply.find("HTTP/"), std::string::npos) << reply;
    j.host.Shutdown();
    unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace orlith::test
