// ViewerSession against the real HostSession over peer connections on 127.0.0.1 (inside a
// loopback-only network namespace): the host plays frames, the viewer's tile callbacks paint the
// canvas that is compared with them.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "../host/TestFrames.h"
#include "HostViewerPair.h"
#include "diagnostics/SessionStats.h"
#include "support/TestSupport.h"

namespace brelin::test {
namespace {

double SecondsSince(uint64_t startUs) {
    return static_cast<double>(SteadyMicros() - startUs) / 1e6;
}

// Corpus sequences, frame by frame: every frame reaches the canvas pixel for pixel, and no
// message that arrived was reported lost.
TEST(ViewerHostSessionTest, PlayedCorpusSequencesReachTheCanvasPixelExact) {
    ORLITH_REQUIRE_CORPUS(corpus);
    for (const char* sequence : {"seq_typing", "seq_scroll"}) {
        SCOPED_TRACE(sequence);
        std::vector<PlayerFrame> frames;
        std::string error;
        ASSERT_TRUE(FramePlayer::LoadSequence(corpus + "/" + sequence, 8, frames, error)) << error;
        HostViewerPair pair(frames);
        ASSERT_TRUE(pair.Connect());
        for (size_t i = 0; i < frames.size(); ++i) {
            if (i > 0) pair.player->Advance();
            ASSERT_TRUE(pair.WaitForCanvas(frames[i]))
                << "frame " << i << ": " << pair.Differences(frames[i]) << " pixels differ";
        }
        std::printf("%s: %llu cells lost at the host, %llu cells late for their frame, %llu feedback late arrivals\n",
                    sequence, static_cast<unsigned long long>(pair.host->counters().cellsLost.load()),
                    static_cast<unsigned long long>(pair.viewer->lateCells()),
                    static_cast<unsigned long long>(pair.viewer->feedbackLateArrivals()));
        EXPECT_EQ(pair.viewer->feedbackLateArrivals(), 0u);
        EXPECT_GT(pair.Output([](ViewerOutput& o) { return o.endOfFrames; }), frames.size() - 1);
    }
}

// Scripted screen-to-screen moves reach the viewer as moves (applied to the canvas before the
// frame's cells) and the canvas still matches.
TEST(ViewerHostSessionTest, MovesReachTheCanvas) {
    const uint32_t w = 1280, h = 720;
    std::vector<PlayerFrame> frames{UiFrame(w, h, 2)};
    frames.push_back(WithMoves(frames[0], {MoveRect{0, 128, 0, 0, 1280, 512}}));
    frames.push_back(WithMoves(frames[1], {MoveRect{64, 64, 128, 128, 512, 256}}));
    HostViewerPair pair(frames);
    ASSERT_TRUE(pair.Connect());
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i > 0) pair.player->Advance();
        ASSERT_TRUE(pair.WaitForCanvas(frames[i])) << "frame " << i << ": " << pair.Differences(frames[i]);
    }
    EXPECT_GE(pair.Output([](ViewerOutput& o) { return o.moves.size(); }), 1u);
}

// A fraction of the "video" channel's messages never reaches the viewer. The host learns it from
// the feedback: cells are sent again, video frames are protected by parity (rebuilt by the
// viewer), lost video fragments resent or replaced by a key frame on the viewer's request, and
// lossy cells refined; the canvas converges to each source frame.
TEST(ViewerHostSessionTest, CanvasConvergesUnderLossOnTheVideoChannel) {
    setenv("BRELIN_SOFTWARE_VIDEO", "1", 1);
    const uint32_t w = 1920, h = 1080;
    std::vector<PlayerFrame> frames{UiFrame(w, h, 1)};
    for (uint32_t i = 0; i < 30; ++i) frames.push_back(WithNoise(frames[0], 400 + 8 * i, 300, 640, 360, 7 + i));
    frames.push_back(UiFrame(w, h, 4));
    for (double loss : {0.01, 0.05, 0.10}) {
        SCOPED_TRACE(loss);
        orlith::test::LogCapture log;
        HostViewerPair::Config config;
        config.videoLoss = loss;
        config.lossSeed = static_cast<uint32_t>(loss * 1000);
        config.player.fps = 30;
        HostViewerPair pair(frames, config);
        const uint64_t connectStart = SteadyMicros();
        ASSERT_TRUE(pair.Connect());
        ASSERT_TRUE(pair.WaitForCanvas(frames[0], 120s)) << pair.Differences(frames[0]);
        const double first = SecondsSince(connectStart);
        pair.player->PlayRange(1, frames.size() - 2, false);
        ASSERT_TRUE(pair.player->WaitDelivered(frames.size() - 2, 60s));
        const uint64_t lastStart = SteadyMicros();
        pair.player->ShowFrame(frames.size() - 1);
        ASSERT_TRUE(pair.WaitForCanvas(frames.back(), 120s)) << pair.Differences(frames.back());
        const double last = SecondsSince(lastStart);
        size_t keyframeRequests = 0, rebuilt = 0;
        for (const auto& line : log.lines()) {
            keyframeRequests += line.find("Sent KeyframeRequest") != std::string::npos;
            const auto at = line.find("Video FEC rebuilt ");
            if (at != std::string::npos) rebuilt = std::max<size_t>(rebuilt, std::atoi(line.c_str() + at + 18));
        }
        std::printf(
            "loss %2.0f%%: first frame (from connect) %.3f s, last frame after the busy phase %.3f s; %llu video "
            "messages dropped, %llu cells resent, %zu video frames shown, %zu fragments rebuilt from parity, %zu key "
            "frame requests\n",
            loss * 100, first, last, static_cast<unsigned long long>(pair.droppedVideoMessages()),
            static_cast<unsigned long long>(pair.host->counters().cellsLost.load()),
            pair.Output([](ViewerOutput& o) { return o.videoFrames; }), rebuilt, keyframeRequests);
        EXPECT_GT(pair.droppedVideoMessages(), 0u);
        EXPECT_GT(pair.Output([](ViewerOutput& o) { return o.videoFrames; }), 0u);
    }
    unsetenv("BRELIN_SOFTWARE_VIDEO");
}

// With the software encoder allowed, a region that keeps changing goes to video: the ownership map
// hands those cells to the video layer, and once the region stops changing the refinement brings
// them back to the lossless canvas, which then matches the last frame.
TEST(ViewerHostSessionTest, BusyCellsSwitchToVideoAndBackAfterRefinement) {
    setenv("BRELIN_SOFTWARE_VIDEO", "1", 1);
    const uint32_t w = 1280, h = 720;
    std::vector<PlayerFrame> frames{UiFrame(w, h, 3)};
    for (uint32_t i = 0; i < 40; ++i) frames.push_back(WithNoise(frames[0], 320, 192, 512, 320, 100 + i));
    frames.push_back(frames[0]);
    HostViewerPair::Config config;
    config.player.fps = 30;
    HostViewerPair pair(frames, config);
    ASSERT_TRUE(pair.Connect());
    const auto allLossless = [](const ViewerOutput& o) {
        if (o.masks.empty()) return true;  // no video shown yet
        for (uint8_t owner : o.masks.back())
            if (owner != CellOwnershipMap::kLossless) return false;
        return true;
    };
    // The first picture may itself go out as video: wait until it is refined.
    ASSERT_TRUE(pair.WaitForOutput(
        [&](const ViewerOutput& o) { return allLossless(o) && o.canvas.Differences(*frames[0].pixels) == 0; }, 60s));
    const size_t masksBefore = pair.Output([](ViewerOutput& o) { return o.masks.size(); });
    const size_t videoBefore = pair.Output([](ViewerOutput& o) { return o.videoFrames; });

    pair.player->PlayRange(1, frames.size() - 2, false);
    // Cells of the busy region (columns 5 to 12, rows 3 to 7) go to video, the rest stays lossless.
    const uint32_t columns = (w + 63) / 64;
    ASSERT_TRUE(pair.WaitForOutput(
        [&](const ViewerOutput& o) {
            for (size_t i = masksBefore; i < o.masks.size(); ++i) {
                const auto& m = o.masks[i];
                if (m.size() != size_t{columns} * ((h + 63) / 64)) continue;
                if (m[size_t{5} * columns + 8] == CellOwnershipMap::kVideo && m[0] == CellOwnershipMap::kLossless)
                    return true;
            }
            return false;
        },
        30s))
        << "no busy cell went to the video layer";
    EXPECT_GT(pair.Output([](ViewerOutput& o) { return o.videoFrames; }), videoBefore);

    ASSERT_TRUE(pair.player->WaitDelivered(frames.size() - 2, 60s));
    pair.player->ShowFrame(frames.size() - 1);
    ASSERT_TRUE(pair.WaitForOutput(allLossless, 20s))
        << "the video cells were not refined: " << pair.Output([](ViewerOutput& o) {
               size_t video = 0;
               for (uint8_t owner : o.masks.back()) video += owner == CellOwnershipMap::kVideo;
               return std::to_string(video) + " cells show video, " + std::to_string(o.masks.size()) + " masks, " +
                      std::to_string(o.tiles) + " tiles, " + std::to_string(o.videoFrames) + " video frames";
           })
        << ", last delivered " << pair.viewer->lastDeliveredFrame() << ", host lossy cells sent "
        << pair.host->counters().cellsSent.load();
    EXPECT_TRUE(pair.WaitForCanvas(frames.back())) << pair.Differences(frames.back()) << " pixels differ";
    unsetenv("BRELIN_SOFTWARE_VIDEO");
}

}  // namespace
}  // namespace brelin::test
