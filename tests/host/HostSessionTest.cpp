// HostSession over real peer connections on 127.0.0.1 (inside a loopback-only network namespace):
// the host plays frames, the test receiver decodes them into a canvas and sends real feedback.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "SessionHarness.h"
#include "TestFrames.h"
#include "base/Clock.h"
#include "support/TestSupport.h"

namespace brelin::test {
namespace {

using orlith::test::LogCapture;

constexpr uint32_t kW = 640, kH = 384;  // 10 x 6 cells
constexpr uint32_t kCells = 60;

// A player whose first capture call first runs a hook, on the capture thread.
class HookedSource : public FrameSource {
public:
    explicit HookedSource(std::shared_ptr<FramePlayer> player) : player_(std::move(player)) {}
    std::function<void()> hook;  // set before streaming starts

    bool Initialize() override { return player_->Initialize(); }
    bool CaptureFrame(uint32_t timeoutMs, CapturedFrame& frame, bool fullFrame) override {
        if (auto h = std::exchange(hook, nullptr)) h();
        return player_->CaptureFrame(timeoutMs, frame, fullFrame);
    }
    void Reset() override { player_->Reset(); }
    uint32_t DesktopWidth() const override { return player_->DesktopWidth(); }
    uint32_t DesktopHeight() const override { return player_->DesktopHeight(); }
    bool IsFallbackMode() const override { return false; }

private:
    std::shared_ptr<FramePlayer> player_;
};

// A screen that never delivers a picture: every capture waits out its time-out and fails. It
// records the time-outs it was asked for.
class SilentSource : public FrameSource {
public:
    bool Initialize() override { return true; }
    bool CaptureFrame(uint32_t timeoutMs, CapturedFrame&, bool) override {
        std::unique_lock<std::mutex> lock(mutex_);
        timeouts_.push_back(timeoutMs);
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return reset_; });
        return false;
    }
    void Reset() override {
        std::lock_guard<std::mutex> lock(mutex_);
        reset_ = true;
        cv_.notify_all();
    }
    uint32_t DesktopWidth() const override { return kW; }
    uint32_t DesktopHeight() const override { return kH; }
    bool IsFallbackMode() const override { return false; }

    bool WaitForCalls(size_t n, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return timeouts_.size() >= n; });
    }
    std::vector<uint32_t> timeouts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timeouts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<uint32_t> timeouts_;
    bool reset_ = false;
};

// The played corpus sequence arrives frame by frame, pixel for pixel; the first batch is a full
// refresh.
TEST(HostSessionTest, PlayedSequenceArrivesPixelExact) {
    ORLITH_REQUIRE_CORPUS(corpus);
    std::vector<PlayerFrame> frames;
    std::string error;
    ASSERT_TRUE(FramePlayer::LoadSequence(corpus + "/seq_typing", 6, frames, error)) << error;
    LogCapture log;
    SessionHarness s(frames);
    ASSERT_TRUE(s.Connect());
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i > 0) s.player->Advance();
        ASSERT_TRUE(s.WaitForCanvas(frames[i]))
            << "frame " << i << ": " << s.viewer->DifferingPixels(frames[i]) << " pixels differ";
    }
    EXPECT_TRUE(log.Contains("Tavrel batch #1 (")) << "first batch logged";
    bool firstKey = false;
    for (const auto& l : log.lines())
        if (l.find("Tavrel batch #1 (") != std::string::npos) firstKey = l.find("key=1") != std::string::npos;
    EXPECT_TRUE(firstKey);
    EXPECT_TRUE(log.Contains("Cell grid: 30x17 (510 cells at 64 px each)"));
    EXPECT_GT(s.host->counters().batches.load(), frames.size() - 1);
}

// Every cell is sent again after a ResyncRequest, as a full refresh.
TEST(HostSessionTest, ResyncRequestResendsEveryCell) {
    const PlayerFrame frame = UiFrame(kW, kH, 3);
    LogCapture log;
    SessionHarness s({frame});
    ASSERT_TRUE(s.Connect());
    ASSERT_TRUE(s.WaitForCanvas(frame));
    s.viewer->ResetTileCounts();
    ASSERT_TRUE(s.viewer->SendResyncRequest());
    ASSERT_TRUE(s.viewer->WaitFor(
        [&] {
            const auto& counts = s.viewer->tileCountsLocked();
            return counts.size() == kCells &&
                   std::all_of(counts.begin(), counts.end(), [](uint32_t c) { return c > 0; });
        },
        30s));
    EXPECT_TRUE(log.Contains("Viewer requested resync"));
    EXPECT_TRUE(s.WaitForCanvas(frame));
    // The resent cells are the viewer's own content: the cache answers them.
    EXPECT_GT(s.host->counters().cacheHits.load(), 0u);
}

// Messages the viewer never acknowledges are declared lost and their cells sent again: at once
// when a later message is reported without them, after the loss time-out when none is.
TEST(HostSessionTest, DroppedMessagesAreResent) {
    struct Case {
        const char* name;
        std::vector<uint32_t> changedCells;  // cells of frame 1 that change
        uint32_t droppedCell;                // its first TavrelCell is dropped
        bool timeout;                        // nothing after it is reported
    };
    const Case cases[] = {
        {"reported missing", {12, 13, 40}, 12, false},
        {"loss time-out", {33}, 33, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlayerFrame base = UiFrame(kW, kH, 1);
        PlayerFrame changed = base;
        for (uint32_t cell : c.changedCells)
            changed = WithNoise(changed, (cell % 10) * 64 + 8, (cell / 10) * 64 + 8, 16, 16, cell);
        SessionHarness s({base, changed});
        ASSERT_TRUE(s.Connect());
        ASSERT_TRUE(s.WaitForCanvas(base));

        std::atomic<bool> dropped{false};
        std::atomic<uint64_t> droppedAt{0};
        s.viewer->SetDropFilter([&](uint8_t, uint32_t, const TavrelCellView* cell) {
            if (!cell || cell->cellIndex != c.droppedCell || dropped.exchange(true)) return false;
            droppedAt = SteadyMicros();
            return true;
        });
        s.viewer->ResetTileCounts();
        s.player->Advance();
        ASSERT_TRUE(s.WaitForCanvas(changed, 30s)) << s.viewer->DifferingPixels(changed) << " pixels differ";
        EXPECT_TRUE(dropped.load());
        const uint64_t repairedAt = SteadyMicros();
        if (c.timeout) {
            // Nothing else was sent, so only the history's time-out can have declared it lost.
            EXPECT_GE(repairedAt - droppedAt.load(), 900'000u);
        }
        EXPECT_GE(s.host->counters().cellsLost.load(), 1u);
        EXPECT_GE(s.viewer->tileCounts()[c.droppedCell], 1u);
    }
}

// A move whose source cells are still dirty at the host is sent as dirty destination cells; one
// from clean cells travels as a move and its destination is not sent as cells.
TEST(HostSessionTest, MovesFromDirtyCellsBecomeDirtyCells) {
    const PlayerFrame base = UiFrame(kW, kH, 2);
    // Frame 1: twenty costly cells in the bottom right; row-major selection sends them last.
    const PlayerFrame noisy = WithNoise(base, 384, 128, 256, 256, 7);
    // Frame 2: the bottom-right cell copied to the top left while it is still being sent.
    const PlayerFrame dirtyMove = WithMoves(noisy, {{576, 320, 0, 0, 64, 64}});
    // Frame 3: once everything is clean, a clean cell copied to another place.
    const PlayerFrame cleanMove = WithMoves(dirtyMove, {{0, 0, 128, 64, 64, 64}});
    SessionHarness s({base, noisy, dirtyMove, cleanMove});
    ASSERT_TRUE(s.Connect());
    ASSERT_TRUE(s.WaitForCanvas(base));

    s.player->Advance();
    ASSERT_TRUE(s.player->WaitDelivered(1, 30s));
    s.player->Advance();
    ASSERT_TRUE(s.WaitForCanvas(dirtyMove));
    for (const auto& b : s.viewer->batches()) EXPECT_EQ(b.moves, 0u) << "batch " << b.frameNumber;

    const size_t batchesBefore = s.viewer->batches().size();
    s.viewer->ResetTileCounts();
    s.player->Advance();
    ASSERT_TRUE(s.WaitForCanvas(cleanMove));
    const auto batches = s.viewer->batches();
    size_t moves = 0;
    for (size_t i = batchesBefore; i < batches.size(); ++i) moves += batches[i].moves;
    EXPECT_EQ(moves, 1u);
    EXPECT_EQ(s.viewer->tileCounts()[1 * 10 + 2], 0u) << "the destination cell came with the move";
}

// A move sent before the host learnt that its source cell never reached the viewer copied a stale
// cell: when the loss comes to light, the move's destination is sent again too.
TEST(HostSessionTest, AMoveFromALostCellIsRepaired) {
    const PlayerFrame base = UiFrame(kW, kH, 12);
    // Cell 57 changes: the last cell sent of its 128-pixel block, so nothing sent after it tells
    // the host of its loss before the next frame's move.
    const PlayerFrame changed = WithNoise(base, 64 * 7, 64 * 5, 64, 64, 13);
    const PlayerFrame moved = WithMoves(changed, {{64 * 7, 64 * 5, 64 * 2, 64 * 1, 64, 64}});  // to cell 12
    SessionHarness s({base, changed, moved});
    ASSERT_TRUE(s.Connect());
    ASSERT_TRUE(s.WaitForCanvas(base));

    orlith::test::Event droppedOnce;
    s.viewer->SetDropFilter([&](uint8_t, uint32_t, const TavrelCellView* cell) {
        if (!cell || cell->cellIndex != 57 || droppedOnce.count() > 0) return false;
        droppedOnce.Set();
        return true;
    });
    s.player->Advance();
    ASSERT_TRUE(droppedOnce.Wait(30s));
    // The host has sent cell 57 and does not know yet that it was lost: the move is clean to it.
    s.viewer->ResetTileCounts();
    s.player->Advance();
    ASSERT_TRUE(s.WaitForCanvas(moved)) << s.viewer->DifferingPixels(moved) << " pixels differ";
    size_t moves = 0;
    for (const auto& b : s.viewer->batches()) moves += b.moves;
    EXPECT_EQ(moves, 1u);
    const auto counts = s.viewer->tileCounts();
    EXPECT_GE(counts[57], 1u);
    EXPECT_GE(counts[12], 1u) << "the move's destination was sent again";
}

// More than 256 pending moves are all turned into dirty destination cells.
TEST(HostSessionTest, TooManyPendingMovesBecomeDirtyCells) {
    const PlayerFrame base = UiFrame(kW, kH, 4);
    std::vector<MoveRect> moves;
    for (uint16_t i = 0; i < 257; ++i) {
        const uint16_t x = uint16_t((i % 32) * 16), y = uint16_t((i / 32) * 16);
        moves.push_back({x, y, uint16_t(x + 8), uint16_t(y + 200), 8, 8});
    }
    const PlayerFrame moved = WithMoves(base, moves);
    SessionHarness s({base, moved});
    ASSERT_TRUE(s.Connect());
    ASSERT_TRUE(s.WaitForCanvas(base));
    s.player->Advance();
    ASSERT_TRUE(s.WaitForCanvas(moved));
    for (const auto& b : s.viewer->batches()) EXPECT_EQ(b.moves, 0u) << "batch " << b.frameNumber;
}

// At a low rate the pacer's burst is 3000 bytes: 250 pending moves (3029 bytes of batch header)
// can never be cut into a batch, so they go as dirty destination cells instead of holding every
// batch back.
TEST(HostSessionTest, MovesTooLargeForTheBurstBecomeDirtyCells) {
    const PlayerFrame base = UiFrame(kW, kH, 4);
    std::vector<MoveRect> moves;
    for (uint16_t i = 0; i < 250; ++i) {
        const uint16_t x = uint16_t((i % 32) * 16), y = uint16_t((i / 32) * 16);
        moves.push_back({x, y, uint16_t(x + 8), uint16_t(y + 200), 8, 8});
    }
    const PlayerFrame moved = WithMoves(base, moves);
    SessionHarness::Config config;
    config.bandwidth.startBps = 200'000;
    config.bandwidth.maxBps = 200'000;
    SessionHarness s({base, moved}, config);
    ASSERT_TRUE(s.Connect());
    ASSERT_TRUE(s.WaitForCanvas(base));
    s.player->Advance();
    ASSERT_TRUE(s.WaitForCanvas(moved, 30s)) << s.viewer->DifferingPixels(moved) << " pixels differ";
    for (const auto& b : s.viewer->batches()) EXPECT_EQ(b.moves, 0u) << "batch " << b.frameNumber;
}

// A new desktop size: a new Hello, a new grid and every cell again.
TEST(HostSessionTest, DesktopSizeChangeResyncs) {
    const PlayerFrame large = UiFrame(kW, kH, 5);
    const PlayerFrame small = UiFrame(320, 192, 6);
    LogCapture log;
    SessionHarness s({large, small});
    ASSERT_TRUE(s.Connect());
    ASSERT_TRUE(s.WaitForCanvas(large));
    s.player->Advance();
    ASSERT_TRUE(s.WaitForCanvas(small));
    const auto hellos = s.viewer->hellos();
    ASSERT_EQ(hellos.size(), 2u);
    EXPECT_EQ(hellos[1].screenWidth, 320u);
    EXPECT_EQ(hellos[1].screenHeight, 192u);
    EXPECT_TRUE(log.Contains("Desktop size changed 640x384 -> 320x192: resyncing."));
    EXPECT_TRUE(log.Contains("Cell grid: 5x3 (15 cells at 64 px each)"));
    EXPECT_EQ(s.host->counters().gridSetups.load(), 2u);
    // The recorder learnt the new bounds.
    const auto entries = s.input->entries();
    ASSERT_FALSE(entries.empty());
    const auto last = std::find_if(entries.rbegin(), entries.rend(), [](const InputRecorder::Entry& e) {
        return e.kind == InputRecorder::Entry::Kind::Initialize;
    });
    ASSERT_NE(last, entries.rend());
    EXPECT_EQ(last->width, 320u);
}

// Input and pointer messages count only while streaming.
TEST(HostSessionTest, InputBeforeStreamingIsIgnored) {
    SessionHarness::Config config;
    config.approval = true;
    SessionHarness s({UiFrame(kW, kH, 8)}, config);
    ASSERT_TRUE(s.Connect());
    ASSERT_FALSE(s.host->isStreaming());
    InputEvent click;
    click.kind = uint8_t(InputKind::ButtonDown);
    click.button = 1;
    click.x = 10;
    click.y = 20;
    ASSERT_TRUE(s.viewer->SendInput(click));
    ASSERT_TRUE(s.viewer->SendPointerMove(1, 30, 40));
    ASSERT_TRUE(s.viewer->SendPing(SteadyMicros(), 0));
    // The Pong comes after the "input" channel delivered the click before it.
    ASSERT_TRUE(s.viewer->WaitFor([&] { return s.viewer->pongsLocked() > 0; }, 10s));

    s.host->accept();
    ASSERT_TRUE(s.host->isStreaming());
    InputEvent key;
    key.kind = uint8_t(InputKind::KeyDown);
    key.scanCode = 0x1E;
    ASSERT_TRUE(s.viewer->SendInput(key));
    ASSERT_TRUE(s.viewer->SendPointerMove(2, 50, 60));
    ASSERT_TRUE(s.input->WaitFor(
        [](const auto& entries) {
            bool inject = false, move = false;
            for (const auto& e : entries) {
                inject |= e.kind == InputRecorder::Entry::Kind::Inject;
                move |= e.kind == InputRecorder::Entry::Kind::MovePointer;
            }
            return inject && move;
        },
        10s));
    for (const auto& e : s.input->entries()) {
        if (e.kind == InputRecorder::Entry::Kind::Inject) {
            EXPECT_EQ(e.event.kind, uint8_t(InputKind::KeyDown));
        }
        if (e.kind == InputRecorder::Entry::Kind::MovePointer) {
            EXPECT_EQ(e.x, 50);
        }
    }
    // Ending the stream releases the key the viewer still holds.
    s.host->shutdown();
    EXPECT_EQ(s.input->heldKeys(), 0u);
    EXPECT_GE(s.input->count(InputRecorder::Entry::Kind::Release), 1u);
}

// Acceptance before or after the "video" channel opens: streaming starts at the later of the two,
// once.
TEST(HostSessionTest, AcceptBeforeAndAfterTheVideoChannelOpens) {
    for (bool acceptFirst : {true, false}) {
        SCOPED_TRACE(acceptFirst ? "accept first" : "channel first");
        LogCapture log;
        SessionHarness::Config config;
        config.approval = true;
        const PlayerFrame frame = UiFrame(kW, kH, 9);
        SessionHarness s({frame}, config);
        if (acceptFirst) {
            ASSERT_TRUE(s.Initialize());
            s.host->accept();
            EXPECT_TRUE(log.Contains("Connection accepted; streaming starts when the video channel opens."));
            ASSERT_TRUE(s.WaitForCanvas(frame));
        } else {
            ASSERT_TRUE(s.Connect());
            ASSERT_TRUE(log.WaitFor("Video DataChannel opened.", 10s));
            EXPECT_FALSE(s.host->isStreaming());
            s.host->accept();
            EXPECT_TRUE(log.Contains("Connection accepted; starting streaming."));
            ASSERT_TRUE(s.WaitForCanvas(frame));
        }
        EXPECT_TRUE(s.host->isStreaming());
        s.host->accept();  // a second acceptance starts no second loop
        EXPECT_EQ(s.host->counters().captureThreadsStarted.load(), 1u);
    }
}

// Shutdown of a session that never streamed releases input and closes what exists; shutdown in
// the middle of a batch stops the loop and closes everything.
TEST(HostSessionTest, ShutdownWithoutStreamingAndInTheMiddleOfABatch) {
    {
        auto input = std::make_shared<InputRecorder>();
        HostSessionSettings settings;
        settings.frameSource = std::make_shared<FramePlayer>(std::vector<PlayerFrame>{UiFrame(kW, kH)});
        settings.inputSink = input;
        HostSession never(settings);
        never.shutdown();
        EXPECT_GE(input->releaseAllCalls(), 1u);
        EXPECT_FALSE(never.isStreaming());
    }
    {
        SessionHarness::Config config;
        config.approval = true;
        SessionHarness s({UiFrame(kW, kH)}, config);
        ASSERT_TRUE(s.Connect());
        s.host->shutdown();
        EXPECT_FALSE(s.host->isStreaming());
        EXPECT_FALSE(s.host->isConnected());
        EXPECT_GE(s.input->releaseAllCalls(), 1u);
        EXPECT_EQ(s.host->counters().captureThreadsStarted.load(), 0u);
        s.host->shutdown();  // again: nothing left to do
    }
    {
        // A costly frame keeps the loop sending for a while; stop when its first batch arrives.
        const PlayerFrame noisy = WithNoise(UiFrame(kW, kH), 0, 0, kW, kH, 11);
        LogCapture log;
        SessionHarness s({noisy});
        ASSERT_TRUE(s.Connect());
        ASSERT_TRUE(s.viewer->WaitFor([&] { return !s.viewer->batchesLocked().empty(); }, 30s));
        s.host->shutdown();
        EXPECT_FALSE(s.host->isStreaming());
        EXPECT_TRUE(log.Contains("CaptureLoop thread exited."));
        EXPECT_FALSE(s.viewer->CanvasEquals(noisy)) << "the whole frame was sent before the shutdown";
    }
}

// A stop on the capture thread itself cannot join it (it raises a would-deadlock error, which
// ends the loop); the owner's later shutdown joins the thread instead of leaving it joinable.
TEST(HostSessionTest, AStopOnTheCaptureThreadLeavesTheJoinToTheOwner) {
    LogCapture log;
    auto source =
        std::make_shared<HookedSource>(std::make_shared<FramePlayer>(std::vector<PlayerFrame>{UiFrame(kW, kH)}));
    HostSessionSettings settings;
    settings.frameSource = source;
    settings.inputSink = std::make_shared<InputRecorder>();
    {
        SessionHarness s(settings, SessionHarness::Config{});
        source->hook = [&] { s.host->shutdown(); };
        ASSERT_TRUE(s.Connect());
        ASSERT_TRUE(log.WaitFor("Exception in CaptureLoop: stopStreaming on the capture thread", 30s));
        ASSERT_TRUE(log.WaitFor("CaptureLoop thread exited.", 30s));
        EXPECT_FALSE(s.host->isStreaming());
        s.host->shutdown();
        EXPECT_FALSE(s.host->isConnected());
    }  // a capture thread left joinable would end the process here
}

// While no image is held nothing can be sent, so the loop waits in capture for one instead of
// asking again at once, pass after pass, when the screen keeps failing to deliver.
TEST(HostSessionTest, WithoutAnImageTheLoopWaitsInCapture) {
    auto source = std::make_shared<SilentSource>();
    HostSessionSettings settings;
    settings.frameSource = source;
    settings.inputSink = std::make_shared<InputRecorder>();
    SessionHarness s(settings, SessionHarness::Config{});
    ASSERT_TRUE(s.Connect());
    ASSERT_TRUE(source->WaitForCalls(20, 30s));
    s.Stop();
    const auto timeouts = source->timeouts();
    ASSERT_GE(timeouts.size(), 20u);
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(timeouts[i], 16u) << "capture call " << i;
}

}  // namespace
}  // namespace brelin::test
