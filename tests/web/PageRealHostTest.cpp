// The browser viewer against the host session of this system (HostSession playing corpus frames,
// joined through orlith-signal as `orlith --auto-accept` joins): the scroll sequence byte-exact with
// input at the host, with and without loss, its figures beside the native ViewerSession's from the
// same run; and the H.264 video layer, decoded by the page through WebCodecs, shown where the
// ownership mask says and refined back to the lossless picture. Runs in a loopback-only network
// namespace.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "PageDriver.h"
#include "base/Clock.h"
#include "host/HostSession.h"
#include "host_media/CaptureAlgorithms.h"
#include "host_media/FramePlayer.h"
#include "host_media/InputRecorder.h"
#include "signaling/IceServers.h"
#include "signaling/ServerProcess.h"
#include "signaling/SignalingClient.h"
#include "viewer/ViewerHarness.h"

namespace orlith::test {
namespace {

using namespace std::chrono_literals;
using Json = ScriptPeer::Json;

// The host role as the application runs it with --auto-accept: its signaling client registers,
// a request builds a HostSession (here playing recorded frames and recording input), which is
// accepted at once.
class AutoAcceptHost {
public:
    AutoAcceptHost(std::vector<brelin::PlayerFrame> frames, double fps) {
        brelin::FramePlayer::Options options;
        options.fps = fps;
        player = std::make_shared<brelin::FramePlayer>(std::move(frames), options);
        input = std::make_shared<brelin::InputRecorder>();
        signaling_.onConnected = [this] { signaling_.SendRegister(); };
        signaling_.onRegistered = [this](const std::string& id, const std::string& pin) {
            std::lock_guard<std::mutex> lock(mutex_);
            deskId_ = id;
            pin_ = pin;
            registered_.Set();
        };
        signaling_.onConnectionRequest = [this](const std::string&) { Start(); };
        signaling_.onAnswer = [this](const std::string& sdp) {
            if (auto s = session()) s->applyRemoteDescription(sdp, "answer");
        };
        signaling_.onCandidate = [this](const std::string& c, const std::string& mid) {
            if (auto s = session()) s->addRemoteCandidate(c, mid);
        };
    }
    ~AutoAcceptHost() { Shutdown(); }

    bool Connect(const std::string& url) { return signaling_.Connect(url); }
    bool WaitRegistered() { return registered_.Wait(20s); }
    std::string deskId() {
        std::lock_guard<std::mutex> lock(mutex_);
        return deskId_;
    }
    std::string pin() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pin_;
    }
    std::shared_ptr<brelin::HostSession> session() {
        std::lock_guard<std::mutex> lock(mutex_);
        return session_;
    }
    void Shutdown() {
        if (auto s = session()) s->shutdown();
        signaling_.Close();
    }

    std::shared_ptr<brelin::FramePlayer> player;
    std::shared_ptr<brelin::InputRecorder> input;

private:
    void Start() {
        brelin::HostSessionSettings settings;
        settings.frameSource = player;
        settings.inputSink = input;
        auto s = std::make_shared<brelin::HostSession>(settings);
        s->setIceServers(brelin::ToIceServerDescriptions(signaling_.GetIceServers()));
        s->setApprovalMode(true);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            session_ = s;
        }
        if (!s->Initialize([this](const std::string&, const std::string& sdp) { signaling_.SendOffer(sdp); },
                           [this](const std::string& c, const std::string& mid) { signaling_.SendCandidate(c, mid); },
                           [](const std::string&) {})) {
            signaling_.SendReject("Host failed to initialize screen capture.");
            return;
        }
        s->accept();
        signaling_.SendAccept();
    }

    brelin::SignalingClient signaling_;
    std::mutex mutex_;
    std::string deskId_, pin_;
    std::shared_ptr<brelin::HostSession> session_;
    Event registered_;
};

// The native viewer as the application runs it: a ViewerSession joined through signaling with the
// Desk ID and PIN. Besides the recorder's canvas it keeps the figures the page reports: when every
// cell had been painted once, when each frame ended, and the time its channels' message handler
// (the whole receive path: decode, cache, sequencer, feedback) took.
class SignaledViewer : public brelin::test::ViewerRecorder {
public:
    SignaledViewer() : ViewerRecorder(Options{true, false}) {
        signaling_.onConnected = [this] { signaling_.SendJoin(deskId_, pin_); };
        signaling_.onOffer = [this](const std::string& sdp) { viewer->SetRemoteDescription(sdp, "offer"); };
        signaling_.onCandidate = [this](const std::string& c, const std::string& mid) {
            viewer->AddRemoteCandidate(c, mid);
        };
    }
    ~SignaledViewer() override {
        viewer->Shutdown();
        signaling_.Close();
    }

    // Connects and joins; the clock of "first full picture" starts here.
    bool Join(const std::string& url, const std::string& deskId, const std::string& pin) {
        deskId_ = deskId;
        pin_ = pin;
        if (!InitializeViewer()) return false;
        auto inner = viewer->onTile;
        viewer->onTile = [this, inner](std::span<const uint8_t> px, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                       uint32_t dw, uint32_t dh, bool end) {
            // The figures first: the recorder's callback wakes the test's waits.
            {
                std::lock_guard<std::mutex> l(figures_);
                if (end) {
                    frameEnds_.push_back(brelin::SteadyMicros());
                } else {
                    const uint32_t columns = (dw + 63) / 64, cells = columns * ((dh + 63) / 64);
                    if (painted_.size() != cells) painted_.assign(cells, 0);
                    const uint32_t c = (y / 64) * columns + x / 64;
                    if (c < cells && !painted_[c]) {
                        painted_[c] = 1;
                        if (++paintedCount_ == cells) firstFullUs_ = brelin::SteadyMicros();
                    }
                }
            }
            inner(px, x, y, w, h, dw, dh, end);
        };
        // The receive path timed as the channels deliver, the viewer's own channel handling kept.
        auto pc = viewer->peerConnection();
        if (!pc) return false;
        std::weak_ptr<brelin::ViewerSession> weak = viewer;
        pc->onDataChannel([this, weak](std::shared_ptr<brelin::rtc::DataChannel> channel) {
            auto v = weak.lock();
            if (!v) return;
            v->HandleDataChannel(channel);
            if (channel->label() == "pointer") return;
            channel->onMessage([this, weak](brelin::rtc::message_variant m) {
                auto* data = std::get_if<brelin::rtc::binary>(&m);
                auto v = weak.lock();
                if (!data || !v) return;
                const uint64_t t0 = brelin::SteadyMicros();
                v->HandleMessage(
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
                receiveUs_.fetch_add(brelin::SteadyMicros() - t0);
            });
        });
        joinUs_ = brelin::SteadyMicros();
        return signaling_.Connect(url);
    }
    bool WaitForCanvas(const brelin::PlayerFrame& frame, std::chrono::milliseconds bound) {
        return WaitForOutput(
            [&](const brelin::test::ViewerOutput& o) { return o.canvas.Differences(*frame.pixels) == 0; }, bound);
    }
    // The canvas shows the frame and every cell has been painted once (a black cell of the frame
    // equals the empty canvas before its tile came).
    bool WaitForFirstFull(const brelin::PlayerFrame& frame, std::chrono::milliseconds bound) {
        return WaitForOutput(
            [&](const brelin::test::ViewerOutput& o) {
                if (o.canvas.Differences(*frame.pixels) != 0) return false;
                std::lock_guard<std::mutex> l(figures_);  // only ever taken inside the recorder's lock
                return firstFullUs_ != 0;
            },
            bound);
    }
    std::string states() {
        return Output([](brelin::test::ViewerOutput& o) {
            std::string out;
            for (const auto& st : o.states) out += (out.empty() ? "" : ", ") + st;
            return out;
        });
    }
    double firstFullMs() {
        std::lock_guard<std::mutex> l(figures_);
        return firstFullUs_ ? (firstFullUs_ - joinUs_) / 1000.0 : -1;
    }
    std::vector<uint64_t> frameEnds() {
        std::lock_guard<std::mutex> l(figures_);
        return frameEnds_;
    }
    uint64_t receiveUs() const { return receiveUs_.load(); }

protected:
    void OnLocalDescription(const std::string&, const std::string& sdp) override { signaling_.SendAnswer(sdp); }
    void OnLocalCandidate(const std::string& candidate, const std::string& mid) override {
        signaling_.SendCandidate(candidate, mid);
    }

private:
    brelin::SignalingClient signaling_;
    std::string deskId_, pin_;
    std::mutex figures_;
    std::vector<uint8_t> painted_;
    uint32_t paintedCount_ = 0;
    uint64_t joinUs_ = 0, firstFullUs_ = 0;
    std::vector<uint64_t> frameEnds_;
    std::atomic<uint64_t> receiveUs_{0};
};

// Pixels of an RGBA snapshot that differ from a BGRA frame.
size_t Differing(const std::vector<uint8_t>& rgba, const brelin::PlayerFrame& frame) {
    const auto& bgra = *frame.pixels;
    if (rgba.size() != bgra.size()) return SIZE_MAX;
    size_t n = 0;
    for (size_t i = 0; i < rgba.size(); i += 4)
        n += rgba[i] != bgra[i + 2] || rgba[i + 1] != bgra[i + 1] || rgba[i + 2] != bgra[i];
    return n;
}

// Waits until the page's canvas equals the frame, taking a snapshot at most every half second.
bool WaitForCanvas(Page& page, const brelin::PlayerFrame& frame, std::chrono::milliseconds bound, size_t& differing) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        Json shot = Snapshot(page);
        if (shot.is_object()) {
            differing = Differing(Base64Decode(shot["rgba"].get<std::string>()), frame);
            if (differing == 0) return true;
        }
        page.WaitTrue("false", 500ms);  // a bounded pause between snapshots, spent in the page
    }
    return false;
}

// orlith-signal as a user runs it: no --web, the page found beside the executable.
bool StartServer(ServerProcess& server, const TempDir& dir) {
    return server.Start({BuildDir() + "/src/server/orlith-signal", "--listen", "127.0.0.1:0", "--db",
                         dir.file("signal.db"), "--ice-server", "stun:127.0.0.1:3478"});
}

// Opens the page and types the Desk ID and PIN as a person would.
void JoinFromPage(Page& page, const std::string& origin, AutoAcceptHost& host) {
    page.Run({{"cmd", "open"}, {"url", "http://" + origin + "/"}});
    ASSERT_TRUE(page.WaitTrue("window.orlith && document.getElementById('desk')", 30s)) << page.Console();
    page.Eval("document.getElementById('desk').focus()");
    page.Run({{"cmd", "keys"}, {"text", host.deskId()}});
    page.Eval("document.getElementById('pin').focus()");
    page.Run({{"cmd", "keys"}, {"text", host.pin() + "\n"}});
    ASSERT_TRUE(page.WaitTrue("orlith.inSession() && orlith.firstFullMs() !== null", 60s)) << page.Console();
}

class PageAndHostSession : public ::testing::TestWithParam<bool> {};

// The page against the host session playing the corpus scroll sequence at 60 frames per second: the
// first picture and the last frame byte-exact, input at the host, with and without 5 % loss. The
// native ViewerSession then joins the same way in the same run, for its figures beside the page's.
TEST_P(PageAndHostSession, ShowsTheScrollSequenceAndSendsInput) {
    const bool lossy = GetParam();
    ORLITH_REQUIRE_CORPUS(corpus);
    std::vector<brelin::PlayerFrame> frames;
    std::string error;
    ASSERT_TRUE(brelin::FramePlayer::LoadSequence(corpus + "/seq_scroll", 0, frames, error)) << error;
    LossRule loss;
    if (lossy && !loss.Install(error)) {
        if (std::getenv("CI")) FAIL() << error;
        GTEST_SKIP() << error << " (the loss case needs root in the test's namespace)";
    }
    TempDir dir;
    ServerProcess server;
    ASSERT_TRUE(StartServer(server, dir)) << server.output();
    const std::string origin = "127.0.0.1:" + std::to_string(server.port());
    AutoAcceptHost host(frames, 60);
    ASSERT_TRUE(host.Connect("ws://" + origin + "/"));
    ASSERT_TRUE(host.WaitRegistered());

    Page page(dir);
    ASSERT_TRUE(page.Ready(error)) << error;
    JoinFromPage(page, origin, host);
    if (HasFatalFailure()) return;
    size_t differing = 0;
    ASSERT_TRUE(WaitForCanvas(page, frames[0], lossy ? 60s : 30s, differing))
        << differing << " pixels differ from the host's first frame\n"
        << page.Console();
    const double firstFullMs = page.Eval("orlith.firstFullMs()").get<double>();
    auto s = host.session();
    ASSERT_TRUE(s);
    // The page's Hello travels on the reliable "input" channel: under loss SCTP may still be resending
    // it when the first picture is complete.
    const uint32_t announced = page.Eval("orlith.videoCapable()").get<bool>() ? 0x7Fu : 0x07u;
    const auto helloBound = std::chrono::steady_clock::now() + 30s;
    while (s->viewerCapabilities() != announced && std::chrono::steady_clock::now() < helloBound)
        page.WaitTrue("false", 100ms);  // a bounded pause, spent in the page
    EXPECT_EQ(s->viewerCapabilities(), announced);

    // A click in the middle and a typed word reach the host's input.
    Json box = page.Eval(
        "(() => { const r = document.getElementById('session').getBoundingClientRect(); return [r.width, r.height]; "
        "})()");
    const double cx = box[0].get<double>() / 2, cy = box[1].get<double>() / 2;
    page.Run({{"cmd", "mouse"}, {"type", "mousePressed"}, {"x", cx}, {"y", cy}, {"button", "left"}, {"clickCount", 1}});
    page.Run(
        {{"cmd", "mouse"}, {"type", "mouseReleased"}, {"x", cx}, {"y", cy}, {"button", "left"}, {"clickCount", 1}});
    page.Run({{"cmd", "keys"}, {"text", "orlith"}});
    using Kind = brelin::InputRecorder::Entry::Kind;
    auto injected = [](const std::vector<brelin::InputRecorder::Entry>& entries, int kind) {
        std::vector<brelin::InputEvent> out;
        for (const auto& e : entries)
            if (e.kind == Kind::Inject && e.event.kind == kind) out.push_back(e.event);
        return out;
    };
    ASSERT_TRUE(host.input->WaitFor([&](const auto& e) { return injected(e, 6).size() >= 6; }, 30s)) << page.Console();
    const auto entries = host.input->entries();
    const auto downs = injected(entries, 5);
    std::vector<int> scans;
    for (const auto& e : downs) scans.push_back(e.scanCode);
    EXPECT_EQ(scans, (std::vector<int>{0x18, 0x13, 0x26, 0x17, 0x14, 0x23}));  // o r l i t h
    const auto buttons = injected(entries, 2);
    ASSERT_EQ(buttons.size(), 1u);
    EXPECT_EQ(buttons[0].button, 1);
    EXPECT_NEAR(buttons[0].x, frames[0].width / 2, 2);
    EXPECT_NEAR(buttons[0].y, frames[0].height / 2, 2);
    EXPECT_EQ(injected(entries, 3).size(), 1u);

    // The scroll sequence at 60 frames per second. Figures over the stretch from the first frame the
    // page presents after Play to the one that completes the last picture.
    Json c0 = page.Eval("orlith.counters()");
    host.player->Play();
    ASSERT_TRUE(WaitForCanvas(page, frames.back(), lossy ? 90s : 60s, differing))
        << differing << " pixels differ from the last frame\n"
        << page.Console();
    Json c1 = page.Eval("orlith.counters()");
    std::vector<double> times;
    for (const auto& t : c1["frameTimes"])
        if (t.get<double>() > c0["now"].get<double>()) times.push_back(t.get<double>());
    const size_t presented = times.size();
    const double spanMs = presented > 1 ? times.back() - times.front() : 0;
    const double mainMs = c1["mainThreadMs"].get<double>() - c0["mainThreadMs"].get<double>();
    const double workerMs = c1["workerMs"].get<double>() - c0["workerMs"].get<double>();
    const unsigned cores = std::thread::hardware_concurrency();
    std::printf(
        "[figure] page%s: first full picture %.0f ms after the join; seq_scroll (%zu frames played at 60 fps, "
        "%ux%u): %zu frames presented in %.0f ms (%.1f fps), main thread %.2f ms per frame, decode worker %.2f ms "
        "per frame; host sent %llu batches, %llu cells, %llu lost; %u cores\n",
        lossy ? " at 5 % loss" : "", firstFullMs, frames.size(), frames[0].width, frames[0].height, presented, spanMs,
        spanMs > 0 ? (presented - 1) * 1000.0 / spanMs : 0.0, presented ? mainMs / presented : 0.0,
        presented ? workerMs / presented : 0.0, static_cast<unsigned long long>(s->counters().batches.load()),
        static_cast<unsigned long long>(s->counters().cellsSent.load()),
        static_cast<unsigned long long>(s->counters().cellsLost.load()), cores);
    host.Shutdown();

    // Beside it, in the same run, namespace and loss: the native ViewerSession joins a fresh host of
    // the same frames through the same server.
    AutoAcceptHost nativeHost(frames, 60);
    ASSERT_TRUE(nativeHost.Connect("ws://" + origin + "/"));
    ASSERT_TRUE(nativeHost.WaitRegistered());
    SignaledViewer native;
    ASSERT_TRUE(native.Join("ws://" + origin + "/", nativeHost.deskId(), nativeHost.pin()));
    if (!native.WaitForFirstFull(frames[0], lossy ? 60s : 30s)) {
        // Without loss the native viewer must get there. Under 5 % loss on every UDP packet, two
        // native peers sometimes fail to connect at all (their ICE checks give up, the DTLS
        // handshake times out) where Chromium and the same host connect: a figure, not the
        // page's failure.
        ASSERT_TRUE(lossy) << "the native viewer showed no full picture; its states: " << native.states();
        std::printf("[figure] native ViewerSession at 5 %% loss: no picture within 60 s (states: %s)\n",
                    native.states().c_str());
        nativeHost.Shutdown();
        return;
    }
    const double nativeFirstMs = native.firstFullMs();
    const uint64_t playAt = brelin::SteadyMicros();
    const uint64_t receive0 = native.receiveUs();
    nativeHost.player->Play();
    ASSERT_TRUE(native.WaitForCanvas(frames.back(), lossy ? 90s : 60s));
    const uint64_t receive1 = native.receiveUs();
    std::vector<uint64_t> at;
    for (uint64_t t : native.frameEnds())
        if (t > playAt) at.push_back(t);
    const double nativeSpanMs = at.size() > 1 ? (at.back() - at.front()) / 1000.0 : 0;
    std::printf(
        "[figure] native ViewerSession%s: first full picture %.0f ms after the join; seq_scroll: %zu frames "
        "delivered in %.0f ms (%.1f fps), receive path (decode, cache, sequencer, feedback; on the channel thread, "
        "no main thread involved) %.2f ms per frame; %u cores\n",
        lossy ? " at 5 % loss" : "", nativeFirstMs, at.size(), nativeSpanMs,
        nativeSpanMs > 0 ? (at.size() - 1) * 1000.0 / nativeSpanMs : 0.0,
        at.empty() ? 0.0 : (receive1 - receive0) / 1000.0 / at.size(), cores);
    nativeHost.Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Loss, PageAndHostSession, ::testing::Values(false, true), [](const auto& info) {
    return info.param ? std::string("FivePercentLoss") : std::string("NoLoss");
});

// The host's H.264 layer (the software encoder allowed) on the corpus video sequence: a rotating
// photo in a 640 x 360 region of a static desktop, looped at 30 frames per second. The page
// decodes the video through WebCodecs and shows it in the cells its ownership mask gives to video,
// which lie in the busy region, while every other cell shows the lossless picture exactly; once
// the sequence stops, refinement brings every cell back to the lossless picture.
TEST(PageAndHostVideo, ShowsTheHostVideoLayerWhereTheMaskSaysAndRefinesIt) {
    ORLITH_REQUIRE_CORPUS(corpus);
    std::vector<brelin::PlayerFrame> frames;
    std::string error;
    ASSERT_TRUE(brelin::FramePlayer::LoadSequence(corpus + "/seq_video", 0, frames, error)) << error;
    ASSERT_GE(frames.size(), 3u);
    const uint32_t w = frames[0].width, h = frames[0].height, columns = (w + 63) / 64, rows = (h + 63) / 64;
    // The cells the changing region touches as the host sees it: the player reports damage in
    // blocks of 128 pixels (as the capture's block comparison does), so every cell of a block in
    // which any frame differs from the first.
    std::vector<uint8_t> changing(size_t{columns} * rows, 0);
    for (size_t k = 1; k < frames.size(); ++k)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const size_t i = (size_t{y} * w + x) * 4;
                if (std::memcmp(frames[k].pixels->data() + i, frames[0].pixels->data() + i, 3) == 0) continue;
                const uint32_t bx = x / brelin::kCompareBlockSize * 2, by = y / brelin::kCompareBlockSize * 2;
                for (uint32_t r = by; r < std::min(rows, by + 2); ++r)
                    for (uint32_t c = bx; c < std::min(columns, bx + 2); ++c) changing[r * columns + c] = 1;
            }
    auto inRegion = [&](uint32_t c) { return changing[c] != 0; };
    setenv("BRELIN_SOFTWARE_VIDEO", "1", 1);
    TempDir dir;
    ServerProcess server;
    ASSERT_TRUE(StartServer(server, dir)) << server.output();
    const std::string origin = "127.0.0.1:" + std::to_string(server.port());
    AutoAcceptHost host(frames, 30);
    ASSERT_TRUE(host.Connect("ws://" + origin + "/"));
    ASSERT_TRUE(host.WaitRegistered());
    Page page(dir);
    ASSERT_TRUE(page.Ready(error)) << error;
    JoinFromPage(page, origin, host);
    if (HasFatalFailure()) return;
    // This Chromium decodes H.264 through WebCodecs (VideoDecoder.isConfigSupported): the page
    // announces the video layer.
    ASSERT_TRUE(page.Eval("orlith.videoCapable()").get<bool>()) << page.Console();
    auto s = host.session();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->viewerCapabilities(), 0x7Fu);
    size_t differing = 0;
    ASSERT_TRUE(WaitForCanvas(page, frames[0], 60s, differing)) << differing << " pixels differ\n" << page.Console();

    host.player->PlayRange(1, frames.size() - 1, true);
    // Snapshots while it plays, until one shows video cells.
    bool sawVideo = false;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!sawVideo && std::chrono::steady_clock::now() < deadline) {
        Json shot = Snapshot(page);
        ASSERT_TRUE(shot.is_object()) << page.Console();
        if (!shot["owner"].is_array() || shot["videoFrames"].get<int>() == 0) {
            page.WaitTrue("false", 200ms);
            continue;
        }
        const auto rgba = Base64Decode(shot["rgba"].get<std::string>());
        ASSERT_EQ(rgba.size(), frames[0].pixels->size());
        std::vector<uint32_t> video;
        size_t outside = 0, losslessWrong = 0;
        for (uint32_t c = 0; c < columns * rows && c < shot["owner"].size(); ++c) {
            const bool isVideo = shot["owner"][c].get<int>() == 0;
            if (isVideo) {
                video.push_back(c);
                outside += !inRegion(c);
            } else if (!inRegion(c)) {
                // Outside the region every frame is the same: the lossless cells show it exactly.
                const uint32_t x0 = (c % columns) * 64, y0 = (c / columns) * 64;
                for (uint32_t y = y0; y < std::min(h, y0 + 64); ++y)
                    for (uint32_t x = x0; x < std::min(w, x0 + 64); ++x) {
                        const size_t i = (size_t{y} * w + x) * 4;
                        const auto& src = *frames[0].pixels;
                        losslessWrong += rgba[i] != src[i + 2] || rgba[i + 1] != src[i + 1] || rgba[i + 2] != src[i];
                    }
            }
        }
        if (video.size() < 8) {
            page.WaitTrue("false", 200ms);
            continue;
        }
        sawVideo = true;
        EXPECT_EQ(outside, 0u) << "cells outside the busy region show video:" << [&] {
            std::string list;
            for (uint32_t c : video)
                if (!inRegion(c)) list += " (" + std::to_string(c % columns) + "," + std::to_string(c / columns) + ")";
            return list;
        }();
        EXPECT_EQ(losslessWrong, 0u) << "lossless pixels outside the busy region differ";
        // The video cells show one of the sequence's pictures, lossily: the mean difference per
        // channel to the nearest frame is small (a wrong or undecoded picture is far off).
        double best = 1e9;
        size_t bestFrame = 0;
        for (size_t k = 0; k < frames.size(); ++k) {
            const auto& src = *frames[k].pixels;
            double sum = 0;
            size_t n = 0;
            for (uint32_t c : video) {
                const uint32_t x0 = (c % columns) * 64, y0 = (c / columns) * 64;
                for (uint32_t y = y0; y < std::min(h, y0 + 64); ++y)
                    for (uint32_t x = x0; x < std::min(w, x0 + 64); ++x) {
                        const size_t i = (size_t{y} * w + x) * 4;
                        sum += std::abs(rgba[i] - src[i + 2]) + std::abs(rgba[i + 1] - src[i + 1]) +
                               std::abs(rgba[i + 2] - src[i]);
                        n += 3;
                    }
            }
            if (sum / n < best) {
                best = sum / n;
                bestFrame = k;
            }
        }
        std::printf(
            "[figure] page video: %zu cells show video (%d pictures decoded so far), mean difference %.2f per channel "
            "to frame %zu of the sequence\n",
            video.size(), shot["videoFrames"].get<int>(), best, bestFrame);
        EXPECT_LT(best, 12.0) << "the video cells do not show the host's picture";
    }
    ASSERT_TRUE(sawVideo) << "the page showed no video cells: " << page.Eval("JSON.stringify(orlith.stats())").dump()
                          << "\n"
                          << page.Console();

    // The sequence stops on its last frame: refinement makes every cell lossless and exact.
    host.player->ShowFrame(frames.size() - 1);
    ASSERT_TRUE(WaitForCanvas(page, frames.back(), 60s, differing))
        << differing << " pixels differ from the last frame after refinement\n"
        << page.Console();
    Json shot = Snapshot(page);
    size_t videoCells = 0;
    if (shot["owner"].is_array())
        for (const auto& o : shot["owner"]) videoCells += o.get<int>() == 0;
    EXPECT_EQ(videoCells, 0u);
    std::printf("[figure] page video: %d pictures decoded in all; host sent %llu bytes on \"video\"\n",
                shot["videoFrames"].get<int>(), static_cast<unsigned long long>(s->counters().videoBytes.load()));
    host.Shutdown();
    unsetenv("BRELIN_SOFTWARE_VIDEO");
}

}  // namespace
}  // namespace orlith::test
