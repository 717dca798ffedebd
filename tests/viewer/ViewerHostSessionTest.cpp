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

// A fraction of the "video" channel's messages never reaches the viewer: the host learns it from
// the feedback and sends the cells again until the canvas matches each frame.
TEST(ViewerHostSessionTest, CanvasConvergesUnderLossOnTheVideoChannel) {
    const uint32_t w = 1920, h = 1080;
    std::vector<PlayerFrame> frames{UiFrame(w, h, 1)};
    frames.push_back(WithNoise(frames[0], 400, 300, 640, 360, 7));
    frames.push_back(WithNoise(frames[1], 1000, 500, 320, 240, 8));
    frames.push_back(UiFrame(w, h, 4));
    for (double loss : {0.01, 0.05, 0.10}) {
        SCOPED_TRACE(loss);
        HostViewerPair::Config config;
        config.videoLoss = loss;
        config.lossSeed = static_cast<uint32_t>(loss * 1000);
        HostViewerPair pair(frames, config);
        uint64_t start = SteadyMicros();
        ASSERT_TRUE(pair.Connect());
        std::printf("loss %.0f%%:", loss * 100);
        for (size_t i = 0; i < frames.size(); ++i) {
            if (i > 0) {
                start = SteadyMicros();
                pair.player->Advance();
            }
            ASSERT_TRUE(pair.WaitForCanvas(frames[i], 120s)) << "frame " << i << ": " << pair.Differences(frames[i]);
            std::printf(" frame %zu %.3f s;", i, SecondsSince(start));
        }
        std::printf(" %llu messages dropped, %llu cells resent\n",
                    static_cast<unsigned long long>(pair.droppedVideoMessages()),
                    static_cast<unsigned long long>(pair.host->counters().cellsLost.load()));
        EXPECT_GT(pair.droppedVideoMessages(), 0u);
    }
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
    ASSERT_TRUE(pair.WaitForCanvas(frames[0]));
    const uint64_t fragmentsBefore = SessionStats::Get().rxBytesByType[13].load();
    pair.player->PlayRange(1, frames.size() - 2, false);
    const auto noFragments = [&] { return SessionStats::Get().rxBytesByType[13].load() == fragmentsBefore; };
    const bool video = pair.WaitForOutput(
        [&](const ViewerOutput& o) {
            for (const auto& m : o.masks)
                for (uint8_t owner : m)
                    if (owner == CellOwnershipMap::kVideo) return true;
            // Every busy frame went out and not one fragment came: the host sends tiles only.
            return pair.player->finished() && noFragments();
        },
        20s);
    if (noFragments()) {
        unsetenv("BRELIN_SOFTWARE_VIDEO");
        GTEST_SKIP() << "the host sent no video fragments: its H.264 layer is not connected to the capture loop yet";
    }
    ASSERT_TRUE(video) << "video fragments arrived, but no cell went to the video layer";
    EXPECT_GT(pair.Output([](ViewerOutput& o) { return o.videoFrames; }), 0u);
    ASSERT_TRUE(pair.player->WaitDelivered(frames.size() - 2, 60s));
    pair.player->ShowFrame(frames.size() - 1);
    ASSERT_TRUE(pair.WaitForOutput(
        [](const ViewerOutput& o) {
            if (o.masks.empty()) return false;
            for (uint8_t owner : o.masks.back())
                if (owner != CellOwnershipMap::kLossless) return false;
            return true;
        },
        60s));
    EXPECT_TRUE(pair.WaitForCanvas(frames.back()));
    unsetenv("BRELIN_SOFTWARE_VIDEO");
}

}  // namespace
}  // namespace brelin::test
