// ViewerSession over a real peer connection on 127.0.0.1 with a host-role peer driven by the test:
// lifecycle and channels, the receive path of the lossless layer, feedback, round trips and the
// resynchronisation watchdog.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "../codec/Synthetic.h"
#include "ViewerHarness.h"
#include "base/Bytes.h"
#include "diagnostics/SessionStats.h"
#include "support/TestSupport.h"

namespace brelin::test {
namespace {

using orlith::test::Content;
using orlith::test::LogCapture;
using orlith::test::MakeImage;

uint32_t HelloCapabilities(const std::vector<uint8_t>& message) {
    auto hello = ParseHello(std::span<const uint8_t>(message).subspan(kMessageHeaderSize));
    return hello ? hello->capabilities : 0xFFFFFFFF;
}

// The viewer answers the offer once, takes the three channels, sends its Hello with the video
// capability only when it can show video and BRELIN_NO_VIDEO_LAYER is unset (an empty value counts
// as set), pings when "video" opens and starts its ticker, and its senders reach the host.
TEST(ViewerSessionTest, ConnectsAndAnnouncesItsCapabilities) {
    struct Case {
        bool video;
        const char* noVideoEnv;  // nullptr: unset
        uint32_t capabilities;
    };
    for (const Case c : {Case{true, nullptr, 0x7F}, Case{true, "", 0x07}, Case{false, nullptr, 0x07}}) {
        SCOPED_TRACE(testing::Message() << "video " << c.video << " env " << (c.noVideoEnv ? c.noVideoEnv : "unset"));
        if (c.noVideoEnv) {
            setenv("BRELIN_NO_VIDEO_LAYER", c.noVideoEnv, 1);
        } else {
            unsetenv("BRELIN_NO_VIDEO_LAYER");
        }
        LogCapture log;
        ViewerHarness h({c.video, true});
        ASSERT_TRUE(h.Connect());
        auto hellos = h.Received(MessageType::Hello);
        ASSERT_EQ(hellos.size(), 1u);
        EXPECT_EQ(HelloCapabilities(hellos[0]), c.capabilities);
        ASSERT_TRUE(h.WaitForReceived(MessageType::Ping, 1, 5s));
        EXPECT_TRUE(h.viewer->tickerRunning());
        EXPECT_EQ(h.localDescriptions(), 1);

        InputEvent key;
        key.kind = static_cast<uint8_t>(InputKind::KeyDown);
        key.virtualKey = 0x41;
        key.scanCode = 0x1E;
        EXPECT_TRUE(h.viewer->SendInputEvent(key));
        EXPECT_TRUE(h.viewer->SendPointerMove(10, 20));
        EXPECT_TRUE(h.viewer->SendPointerMove(11, 21));
        ASSERT_TRUE(h.WaitForReceived(MessageType::InputEvent, 1, 5s));
        ASSERT_TRUE(h.WaitForReceived(MessageType::PointerMove, 2, 5s));
        auto event = ParseInputEvent(std::span<const uint8_t>(h.Received(MessageType::InputEvent)[0]).subspan(5));
        ASSERT_TRUE(event);
        EXPECT_EQ(event->virtualKey, 0x41);
        EXPECT_EQ(event->scanCode, 0x1E);
        auto moves = h.Received(MessageType::PointerMove);
        auto first = ParsePointerMove(std::span<const uint8_t>(moves[0]).subspan(5));
        auto second = ParsePointerMove(std::span<const uint8_t>(moves[1]).subspan(5));
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->sequence, 1u);
        EXPECT_EQ(second->sequence, 2u);
        EXPECT_EQ(second->x, 11);

        for (const char* line :
             {"1|ViewerSession|Local description generated (answer)",
              "1|ViewerSession|Video DataChannel received from Host.",
              "1|ViewerSession|Video DataChannel opened. Ready to receive stream!",
              "1|ViewerSession|Input DataChannel opened. Ready to send input events!",
              "1|ViewerSession|Pointer DataChannel opened.", "1|ViewerSession|PeerConnection state changed: Connected"})
            EXPECT_TRUE(log.Contains(line)) << line;
        h.Close();
        EXPECT_FALSE(h.viewer->tickerRunning());
        EXPECT_FALSE(h.viewer->SendInputEvent(key));
    }
    unsetenv("BRELIN_NO_VIDEO_LAYER");
}

// Before any channel: the senders send nothing, and Shutdown (twice) only closes the connection.
TEST(ViewerSessionTest, SendersFailAndShutdownIsSafeBeforeAnyChannel) {
    ViewerHarness h;
    ASSERT_TRUE(h.InitializeViewer());
    EXPECT_NE(h.viewer->peerConnection(), nullptr);
    EXPECT_FALSE(h.viewer->SendInputEvent(InputEvent{}));
    EXPECT_FALSE(h.viewer->SendPointerMove(1, 2));
    LogCapture log;
    h.viewer->SendResyncRequest();
    EXPECT_TRUE(log.Contains("2|ViewerSession|SendResyncRequest: input channel not open."));
    h.viewer->Shutdown();
    EXPECT_EQ(h.viewer->peerConnection(), nullptr);
    EXPECT_FALSE(h.viewer->tickerRunning());
    h.viewer->Shutdown();
    // Messages after shutdown change nothing and do not crash.
    h.viewer->HandleMessage(HelloMessageFor(64, 64));
    EXPECT_EQ(h.viewer->desktopWidth(), 64u);
}

// A "video" channel that opens while the session shuts down (its open event queued behind
// Shutdown's stop of the ticker) does not start the ticker again: after Shutdown no thread runs.
TEST(ViewerSessionTest, NoTickerStartsAfterShutdown) {
    // A pair of peers of the test's own, so the channel outlives the session's connection.
    PeerSetup hostSide{"HostSession"}, viewerSide{"ViewerSession"};
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<rtc::DataChannel> received;
    hostSide.Create(
        LoopbackIceServers(),
        {[&](const std::string& type, const std::string& sdp) { viewerSide.ApplyRemoteDescription(sdp, type); },
         [&](const std::string& c, const std::string& mid) { viewerSide.AddRemoteCandidate(c, mid); },
         {}});
    auto pc = viewerSide.Create(
        LoopbackIceServers(),
        {[&](const std::string& type, const std::string& sdp) { hostSide.ApplyRemoteDescription(sdp, type); },
         [&](const std::string& c, const std::string& mid) { hostSide.AddRemoteCandidate(c, mid); },
         {}});
    pc->onDataChannel([&](std::shared_ptr<rtc::DataChannel> channel) {
        std::lock_guard<std::mutex> l(m);
        received = std::move(channel);  // no handler yet: its open waits for one
        cv.notify_all();
    });
    auto video = hostSide.CreateChannel("video");
    // The host's end opens once the viewer's end has acknowledged the channel (which opens
    // right after sending that, on its own thread: its open event then waits for a handler, or
    // reaches the one HandleDataChannel installs).
    video->onOpen([&] {
        std::lock_guard<std::mutex> l(m);
        cv.notify_all();
    });
    hostSide.CreateOffer();
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return received && video->isOpen(); }));
    }

    LogCapture log;
    ViewerHarness h;
    ASSERT_TRUE(h.InitializeViewer());
    h.viewer->Shutdown();
    h.viewer->HandleDataChannel(received);  // its open event runs on the test's connection thread
    // A message sent now is handled after that open event.
    const auto hello = HelloMessageFor(96, 64);
    ASSERT_TRUE(video->send(reinterpret_cast<const std::byte*>(hello.data()), hello.size()));
    ASSERT_TRUE(log.WaitFor("Host Hello: protocol v3, caps=0x7, screen 96x64", 10s));
    EXPECT_TRUE(log.Contains("Video DataChannel opened."));
    EXPECT_FALSE(h.viewer->tickerRunning());
    viewerSide.Close();
    hostSide.Close();
}

// A channel with another label gets no handler; a second offer is not answered again.
TEST(ViewerSessionTest, IgnoresAnUnknownChannelAndASecondOffer) {
    LogCapture log;
    ViewerHarness h;
    ASSERT_TRUE(h.Connect({"video2"}));
    // The viewer keeps no reference to "video2", so the channel may already be closed again.
    h.Send("video2", HelloMessageFor(640, 480));
    // The same message on "input" does arrive; "video2" was sent first on the same association.
    ASSERT_TRUE(h.SendInput(HelloMessageFor(320, 240)));
    ASSERT_TRUE(log.WaitFor("Host Hello: protocol v3", 5s));
    EXPECT_EQ(h.viewer->desktopWidth(), 320u);
    EXPECT_FALSE(log.Contains("640x480"));

    h.viewer->SetRemoteDescription(h.offer(), "offer");
    // Two more of the ticker's pings have passed the connection's thread since.
    const size_t pings = h.Received(MessageType::Ping).size();
    ASSERT_TRUE(h.WaitForReceived(MessageType::Ping, pings + 2, 5s));
    EXPECT_EQ(h.localDescriptions(), 1);
}

// Hello: malformed, another version, an oversized desktop, and the resize line only on a change.
TEST(ViewerSessionTest, HandlesHelloCases) {
    ViewerHarness h;
    ASSERT_TRUE(h.InitializeViewer());
    LogCapture log;
    auto& v = *h.viewer;
    std::vector<uint8_t> shortHello = HelloMessageFor(100, 100);
    shortHello.resize(kMessageHeaderSize + 12);
    v.HandleMessage(shortHello);
    EXPECT_TRUE(log.Contains("2|ViewerSession|Dropped malformed Hello (12 bytes)."));
    EXPECT_EQ(v.desktopWidth(), 0u);

    v.HandleMessage(HelloMessageFor(1920, 1080));
    v.HandleMessage(HelloMessageFor(1920, 1080));
    EXPECT_TRUE(log.Contains("1|ViewerSession|Host Hello: protocol v3, caps=0x7, screen 1920x1080"));
    EXPECT_FALSE(log.Contains("resized"));
    v.HandleMessage(HelloMessageFor(1366, 768));
    EXPECT_TRUE(
        log.Contains("1|ViewerSession|Host desktop resized 1920x1080 -> 1366x768; waiting for the full repaint."));

    v.HandleMessage(HelloMessageFor(800, 600, 2));
    EXPECT_TRUE(log.Contains("3|ViewerSession|Host protocol version 2 != viewer 3."));
    EXPECT_EQ(h.Output([](ViewerOutput& o) { return o.states; }), std::vector<std::string>{"VersionMismatch"});
    EXPECT_EQ(v.desktopWidth(), 1366u);
    EXPECT_EQ(v.desktopHeight(), 768u);

    v.HandleMessage(HelloMessageFor(70000, 768));
    EXPECT_TRUE(log.Contains("Dropped Hello with desktop size 70000x768"));
    EXPECT_EQ(v.desktopWidth(), 1366u);
}

// Frames of a synthetic desktop sent as the host sends them reach the canvas pixel-exact through
// onTile, moves included; every applied message is acknowledged; a frame without cells still
// ends with the end-of-frame marker.
TEST(ViewerSessionTest, LosslessFramesReachTheCanvasPixelExact) {
    const uint32_t w = 1366, hgt = 768;  // clipped cells on the right and at the bottom
    ViewerHarness h;
    ASSERT_TRUE(h.Connect());
    ASSERT_TRUE(h.SendInput(HelloMessageFor(w, hgt)));
    TavrelFrameBuilder builder(w, hgt);
    const CellGrid grid(w, hgt);

    auto image = MakeImage(Content::Text, w, hgt, 3).pixels;
    std::vector<uint32_t> sent;
    size_t frames = 0, resent = 0, lostCells = 0, lostMoveBatches = 0;
    // Sends the cells as the host cuts a whole desktop, in frames of 16 (the moves with the first),
    // and then, as the host does, sends again whatever the viewer's reports mark lost: on a slow
    // or loaded machine a frame can outlast the sequencer's wait while its own cells are being
    // decoded, and the cells that come after it are dropped unacknowledged (a lost batch loses
    // its moves: their destinations go again). Each round ends with an empty frame, so the
    // reports reach past the round's last cell.
    auto sendCells = [&](std::vector<uint32_t> cells, std::vector<MoveRect> moves = {}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<uint32_t> numbers;
            std::map<uint32_t, uint32_t> cellOf;
            std::map<uint32_t, std::vector<MoveRect>> movesOf;
            auto sendFrame = [&](const TavrelFrameBuilder::Frame& f, const std::vector<MoveRect>& frameMoves) {
                EXPECT_TRUE(h.SendVideo(f.batch));
                numbers.push_back(f.batchSequence);
                if (!frameMoves.empty()) movesOf[f.batchSequence] = frameMoves;
                for (size_t i = 0; i < f.cells.size(); ++i) {
                    EXPECT_TRUE(h.SendVideo(f.cells[i]));
                    auto cell = ParseTavrelCell(std::span<const uint8_t>(f.cells[i]).subspan(kMessageHeaderSize));
                    EXPECT_TRUE(cell);
                    if (cell) cellOf[f.cellSequences[i]] = cell->cellIndex;
                    numbers.push_back(f.cellSequences[i]);
                }
                ++frames;
            };
            for (size_t first = 0; first < cells.size() || (first == 0 && !moves.empty()); first += 16) {
                std::vector<uint32_t> part(cells.begin() + std::min(cells.size(), first),
                                           cells.begin() + std::min(cells.size(), first + 16));
                const auto frameMoves = first == 0 ? moves : std::vector<MoveRect>{};
                sendFrame(builder.Build(image, part, SteadyMicros(), frameMoves), frameMoves);
            }
            sendFrame(builder.Build(image, {}, SteadyMicros()), {});
            ASSERT_TRUE(h.WaitForOutput([n = frames](const ViewerOutput& o) { return o.endOfFrames >= n; }));
            ASSERT_TRUE(h.WaitForReported(numbers, 10s));
            sent.insert(sent.end(), numbers.begin(), numbers.end());
            const auto lost = h.ReportedLost();
            std::set<uint32_t> again;
            for (uint32_t s : numbers) {
                if (!lost.count(s)) continue;
                if (auto c = cellOf.find(s); c != cellOf.end()) {
                    again.insert(c->second);
                    ++lostCells;
                }
                if (auto m = movesOf.find(s); m != movesOf.end()) {
                    ++lostMoveBatches;
                    for (const MoveRect& move : m->second) {
                        std::vector<uint32_t> under;
                        grid.CellsUnder(move.dstX, move.dstY, move.width, move.height, under);
                        again.insert(under.begin(), under.end());
                    }
                }
            }
            moves.clear();  // applied, or their destinations go again
            if (again.empty()) return;
            resent += again.size();
            cells.assign(again.begin(), again.end());
        }
        ADD_FAILURE() << "cells still lost after 20 rounds";
    };
    // The Hello travels on "input", the cells on "video": wait until it was applied.
    ASSERT_TRUE(h.WaitForOutput([&](const ViewerOutput&) { return h.viewer->desktopWidth() == w; }, 5s));

    sendCells(AllCells(w, hgt));
    EXPECT_EQ(h.Output([&](ViewerOutput& o) { return o.canvas.Differences(image); }), 0u);

    // A palette block over a few cells.
    auto patch = MakeImage(Content::Palette, 200, 100, 4);
    for (uint32_t y = 0; y < 100; ++y)
        std::memcpy(image.data() + (size_t{300 + y} * w + 500) * 4, patch.pixels.data() + size_t{y} * 200 * 4, 800);
    std::vector<uint32_t> dirty;
    grid.CellsUnder(500, 300, 200, 100, dirty);
    sendCells(dirty);
    EXPECT_EQ(h.Output([&](ViewerOutput& o) { return o.canvas.Differences(image); }), 0u);

    // A move of a cell-aligned block, then the cells it uncovered.
    MoveRect move{0, 64, 0, 0, 640, 256};
    std::vector<uint8_t> moved = image;
    for (uint32_t y = 0; y < 256; ++y)
        std::memcpy(moved.data() + size_t{y} * w * 4, image.data() + size_t{64 + y} * w * 4, 640 * 4);
    image = moved;
    std::vector<uint32_t> uncovered;
    grid.CellsUnder(0, 256, 640, 64, uncovered);
    for (uint32_t y = 256; y < 320; ++y) std::memset(image.data() + size_t{y} * w * 4, 0x40, 640 * 4);
    sendCells(uncovered, {move});
    EXPECT_EQ(h.Output([&](ViewerOutput& o) { return o.canvas.Differences(image); }), 0u);
    EXPECT_EQ(h.Output([](ViewerOutput& o) { return o.moves.size(); }), 1u - lostMoveBatches);

    // No cells at all: delivered at once, still one end-of-frame marker.
    const uint64_t uploadsBefore = SessionStats::Get().uploadCount.load();
    const size_t tilesBefore = h.Output([](ViewerOutput& o) { return o.tiles; });
    sendCells({});
    EXPECT_EQ(h.Output([](ViewerOutput& o) { return o.tiles; }), tilesBefore);
    EXPECT_GE(SessionStats::Get().uploadCount.load(), uploadsBefore + 1);

    // Every cell reported lost was one dropped because its frame had gone out without it.
    std::printf("messages %zu, cells reported lost %zu, sent again %zu, late for their frame %llu\n", sent.size(),
                lostCells, resent, static_cast<unsigned long long>(h.viewer->lateCells()));
    EXPECT_LE(lostCells, h.viewer->lateCells());
    EXPECT_GT(h.viewer->tilePoolSize(), 0u);
    EXPECT_LE(h.viewer->tilePoolSize(), ViewerSession::kTilePoolBuffers);
    EXPECT_EQ(h.viewer->lastDeliveredFrame(), frames);
}

// Cells before the first Hello, cells outside the grid and pieces of a frame already delivered are
// dropped and never acknowledged; the clipped edge cells get their clipped rectangles.
TEST(ViewerSessionTest, DropsWhatItCannotApplyWithoutAcknowledgingIt) {
    const uint32_t w = 1366, hgt = 768;
    ViewerHarness h;
    ASSERT_TRUE(h.Connect());
    TavrelFrameBuilder builder(w, hgt);
    auto image = MakeImage(Content::Gradient, w, hgt, 1).pixels;

    // Before the Hello: nothing is applied or acknowledged.
    auto early = builder.Build(image, {0, 1}, SteadyMicros());
    for (const auto& c : early.cells) h.viewer->HandleMessage(c);
    ASSERT_TRUE(h.SendInput(HelloMessageFor(w, hgt)));
    ASSERT_TRUE(h.WaitForOutput([&](const ViewerOutput&) { return h.viewer->desktopWidth() == w; }, 5s));

    // Frame 2 (previous frame 1, whose batch was never applied): cells 21, 263 and 264.
    auto f2 = builder.Build(image, {21, 263}, SteadyMicros());
    EncodedCell outside;
    outside.frameNumber = f2.frameNumber;
    outside.cellIndex = 264;
    outside.codec = static_cast<uint8_t>(TavrelCodec::Solid);
    outside.payload = {1, 2, 3, 4};
    outside.sequence = builder.nextSequence();
    builder.SetNextSequence(outside.sequence + 1);
    std::vector<uint8_t> outsideMessage;
    BuildTavrelCell(outside, outsideMessage);
    h.viewer->HandleMessage(f2.batch);
    for (const auto& c : f2.cells) h.viewer->HandleMessage(c);
    h.viewer->HandleMessage(outsideMessage);
    // Frame 2 is complete but not in order (frame 1 never came): it goes after the sequencer's wait.
    ASSERT_TRUE(h.WaitForOutput([](const ViewerOutput& o) { return o.endOfFrames >= 1; }));
    auto rects = h.Output([](ViewerOutput& o) { return o.tileRects; });
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0].x, 1344u);
    EXPECT_EQ(rects[0].y, 0u);
    EXPECT_EQ(rects[0].width, 22u);
    EXPECT_EQ(rects[0].height, 64u);
    EXPECT_EQ(rects[1].x, 1344u);
    EXPECT_EQ(rects[1].y, 704u);
    EXPECT_EQ(rects[1].width, 22u);
    EXPECT_EQ(rects[1].height, 64u);

    // Frame 2 again (a late copy) and frame 3: only frame 3 is applied.
    auto late = f2;
    EncodedCell again;
    again.frameNumber = f2.frameNumber;
    again.cellIndex = 5;
    again.codec = static_cast<uint8_t>(TavrelCodec::Solid);
    again.payload = {9, 9, 9, 255};
    again.sequence = builder.nextSequence();
    builder.SetNextSequence(again.sequence + 1);
    std::vector<uint8_t> lateCell;
    BuildTavrelCell(again, lateCell);
    h.viewer->HandleMessage(lateCell);
    auto f3 = builder.Build(image, {7}, SteadyMicros());
    h.viewer->HandleMessage(f3.batch);
    for (const auto& c : f3.cells) h.viewer->HandleMessage(c);
    ASSERT_TRUE(h.WaitForOutput([](const ViewerOutput& o) { return o.endOfFrames >= 2; }));

    std::vector<uint32_t> applied = {f2.batchSequence, f3.batchSequence};
    applied.insert(applied.end(), f2.cellSequences.begin(), f2.cellSequences.end());
    applied.insert(applied.end(), f3.cellSequences.begin(), f3.cellSequences.end());
    ASSERT_TRUE(h.WaitForAcknowledged(applied, 5s));
    const auto acked = h.Acknowledged();
    for (uint32_t s : early.cellSequences) EXPECT_FALSE(acked.count(s)) << s;
    EXPECT_FALSE(acked.count(early.batchSequence));
    EXPECT_FALSE(acked.count(outside.sequence));
    EXPECT_FALSE(acked.count(again.sequence));
}

// A host that sends one cell each for ever lower frame numbers (all still ahead of the last
// delivered frame) keeps every frame waiting; each cell of a few bytes would stay a whole decoded
// tile. The tiles that wait stay within two desktops' worth of cells.
TEST(ViewerSessionTest, BoundsTheCellsWaitingForTheirFrames) {
    ViewerHarness h;
    ASSERT_TRUE(h.InitializeViewer());
    auto& v = *h.viewer;
    v.HandleMessage(HelloMessageFor(64, 64));  // one cell
    const size_t limit = 2 * 1 + ViewerSession::kPendingTileSlack;
    // One real cell as the host's encoder makes it; only its numbers change.
    TavrelFrameBuilder builder(64, 64);
    const std::vector<uint8_t> cell = builder.Build(MakeImage(Content::Flat, 64, 64).pixels, {0}, 0).cells.at(0);
    size_t most = 0;
    for (uint32_t i = 0; i < 1000; ++i) {
        std::vector<uint8_t> message = cell;
        StoreU32(message.data() + kMessageHeaderSize, i + 1);              // sequence
        StoreU32(message.data() + kMessageHeaderSize + 4, 1'000'000 - i);  // frame
        v.HandleMessage(message);
        most = std::max(most, v.pendingTiles());
    }
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, limit);
    // What had to go out early went out in order, as frames whose wait was over.
    EXPECT_GT(h.Output([](ViewerOutput& o) { return o.endOfFrames; }), 0u);
}

// Pointer updates of 38 bytes are ignored, 39 bytes reach onCursor with an empty shape; a Pong
// echoing a time in the future changes nothing; the smallest round trip gives the clock offset.
TEST(ViewerSessionTest, PointerUpdatesAndPongs) {
    ViewerHarness h({true, false});
    ASSERT_TRUE(h.InitializeViewer());
    auto& v = *h.viewer;
    CursorUpdatePacket packet;
    packet.visible = 1;
    packet.x = 5;
    auto cursor = BuildCursorUpdate(packet);
    ASSERT_EQ(cursor.size(), 39u);
    v.HandleMessage(std::span<const uint8_t>(cursor).first(38));
    EXPECT_TRUE(h.Output([](ViewerOutput& o) { return o.cursors.empty(); }));
    v.HandleMessage(cursor);
    auto cursors = h.Output([](ViewerOutput& o) { return o.cursors; });
    ASSERT_EQ(cursors.size(), 1u);
    EXPECT_EQ(cursors[0].first.x, 5);
    EXPECT_EQ(cursors[0].second, 0u);

    v.HandleMessage(BuildPong(SteadyMicros() + 1'000'000, 0));
    EXPECT_EQ(v.smoothedRttUs(), 0u);
    EXPECT_EQ(v.clockOffsetUs(), 0);

    // Round trips of 40, 30 and 45 ms with host clocks that give distinct offsets: the smallest
    // round trip gives the offset, whichever sample came later. Each measured round trip is the
    // nominal one plus the time to handle the message, which a loaded machine can stretch by a
    // few milliseconds: the nominal ones lie 10 ms and more apart.
    const int64_t hostAhead[] = {1'000'000, 2'000'000, 3'000'000};
    const uint64_t rtts[] = {40'000, 30'000, 45'000};
    int64_t expected = 0;
    for (int i = 0; i < 3; ++i) {
        const uint64_t now = SteadyMicros();
        const uint64_t e = now - rtts[i];
        const uint64_t hostTime = now + hostAhead[i];
        v.HandleMessage(BuildPong(e, hostTime));
        if (i == 1) expected = static_cast<int64_t>(rtts[1] / 2 + e - hostTime);
    }
    // The measured round trip is a little above the nominal one (the time to handle the message).
    EXPECT_NEAR(static_cast<double>(v.clockOffsetUs()), static_cast<double>(expected), 5'000.0);
    EXPECT_GE(v.smoothedRttUs(), 30'000u);
    EXPECT_GE(v.latencyStats().roundTripMs, 45.0);  // the last sample's
    EXPECT_LT(v.latencyStats().roundTripMs, 60.0);
}

// Nothing arrives after "video" opened: one ResyncRequest after 3 s, the next 3 s later; a
// session that received a message asks for none.
TEST(ViewerSessionTest, WatchdogAsksForResyncWhileNothingArrives) {
    LogCapture log;
    ViewerHarness silent, fed;
    // Before the viewer's "video" channel opens, so the viewer's 3 s count starts after it.
    const uint64_t opened = SteadyMicros();
    ASSERT_TRUE(silent.Connect());
    ASSERT_TRUE(fed.Connect());
    ASSERT_TRUE(fed.SendInput(HelloMessageFor(64, 64)));
    TavrelFrameBuilder builder(64, 64);
    ASSERT_TRUE(fed.WaitForOutput([&](const ViewerOutput&) { return fed.viewer->desktopWidth() == 64; }, 5s));
    ASSERT_TRUE(fed.SendVideo(builder.Build(MakeImage(Content::Flat, 64, 64).pixels, {}, SteadyMicros()).batch));

    ASSERT_TRUE(silent.WaitForReceived(MessageType::ResyncRequest, 1, 10s));
    const double first = (SteadyMicros() - opened) / 1e6;
    EXPECT_GE(first, 3.0);
    // The viewer logs after its send returned, so the line may come after the message.
    EXPECT_TRUE(log.WaitFor("1|ViewerSession|Sent ResyncRequest to host.", 5s));
    ASSERT_TRUE(silent.WaitForReceived(MessageType::ResyncRequest, 2, 10s));
    const double second = (SteadyMicros() - opened) / 1e6;
    // The two are sent about 3 s apart; both times are taken where they arrive, and on a loaded
    // machine the first may arrive late, so the bound leaves half a second for that.
    EXPECT_GE(second - first, 2.5);
    EXPECT_EQ(fed.Received(MessageType::ResyncRequest).size(), 0u);
}

}  // namespace
}  // namespace brelin::test

namespace brelin::test {
namespace {

// Full desktops sent in frames of a few dozen cells, back to back, as fast as the channel takes
// them: no message that arrived may be reported lost, although cells overtake each other on the
// unordered channel and reports go out every 30 messages.
TEST(ViewerSessionTest, ReportsNoMessageThatArrivedAsLost) {
    const uint32_t w = 1920, hgt = 1080;
    ViewerHarness h;
    ASSERT_TRUE(h.Connect());
    ASSERT_TRUE(h.SendInput(HelloMessageFor(w, hgt)));
    ASSERT_TRUE(h.WaitForOutput([&](const ViewerOutput&) { return h.viewer->desktopWidth() == w; }, 5s));
    TavrelFrameBuilder builder(w, hgt);
    std::vector<uint32_t> sent, cellSequences;
    const auto all = AllCells(w, hgt);
    const size_t perFrame = 48;
    // Up to 1 MB waits in the channel: bursts that make the link resend packets, so messages
    // overtake each other (and some outlive their lifetime: real losses, which may be reported).
    const size_t queued = 1'000'000;
    size_t frames = 0;
    for (int i = 0; i < 4; ++i) {
        auto image = MakeImage(i % 2 ? Content::Text : Content::Palette, w, hgt, 10 + i).pixels;
        for (size_t first = 0; first < all.size(); first += perFrame) {
            std::vector<uint32_t> cells(all.begin() + first, all.begin() + std::min(all.size(), first + perFrame));
            auto f = builder.Build(image, cells, SteadyMicros());
            ASSERT_TRUE(h.SendVideoPaced(f.batch, queued));
            for (const auto& c : f.cells) ASSERT_TRUE(h.SendVideoPaced(c, queued));
            sent.push_back(f.batchSequence);
            sent.insert(sent.end(), f.cellSequences.begin(), f.cellSequences.end());
            cellSequences.insert(cellSequences.end(), f.cellSequences.begin(), f.cellSequences.end());
            ++frames;
        }
    }
    ASSERT_TRUE(h.WaitForOutput([&](const ViewerOutput& o) { return o.endOfFrames >= frames; }, 30s));
    const bool covered = h.WaitForReportsCovering(sent.size(), 10s);
    const size_t lost = h.ReportedLost().size();
    const size_t tiles = h.Output([](ViewerOutput& o) { return o.tiles; });
    const auto acked = h.Acknowledged();
    size_t ackedCells = 0;
    for (uint32_t s : cellSequences) ackedCells += acked.count(s);
    std::printf("messages %zu, acknowledged %zu, reported lost %zu, tiles applied %zu, applied but reported lost %zu\n",
                sent.size(), acked.size(), lost, tiles, tiles - ackedCells);
    ASSERT_TRUE(covered);
    // Every cell that was applied was received, so it must have been acknowledged.
    EXPECT_EQ(tiles, ackedCells);
}

}  // namespace
}  // namespace brelin::test
