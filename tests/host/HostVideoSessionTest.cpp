// The video layer in a whole host session over real peer connections on 127.0.0.1: with the
// viewer's video capability and BRELIN_FORCE_VIDEO, busy frames go out as H.264, their cells
// become lossy and are refined to lossless once they stop changing, so the receiver's lossless
// canvas still ends up pixel-exact.
#include <gtest/gtest.h>

#include <cstdlib>

#include "SessionHarness.h"
#include "TestFrames.h"
#include "support/TestSupport.h"
#include "transport/WireProtocol.h"

namespace brelin::test {
namespace {

using orlith::test::LogCapture;

constexpr uint32_t kW = 640, kH = 384;

class ForcedVideo {
public:
    ForcedVideo() { setenv("BRELIN_FORCE_VIDEO", "1", 1); }
    ~ForcedVideo() { unsetenv("BRELIN_FORCE_VIDEO"); }
};

TEST(HostVideoSessionTest, BusyFramesGoAsVideoAndAreRefinedToLossless) {
    ForcedVideo forced;
    LogCapture log;
    const PlayerFrame base = UiFrame(kW, kH, 2);
    std::vector<PlayerFrame> frames{base};
    for (uint32_t i = 0; i < 6; ++i) frames.push_back(WithNoise(base, 64 + 32 * i, 96, 192, 128, 7 + i));
    frames.push_back(base);
    SessionHarness::Config config;
    config.receiver.capabilities = kCapBase | kCapVideoLayer | kCapXorParity | kCapRsParity | kCapLtrRecovery;
    SessionHarness s(frames, config);
    ASSERT_TRUE(s.Connect());
    // Each played frame goes out as one video frame before the next is played.
    for (size_t i = 1; i < frames.size(); ++i) {
        ASSERT_TRUE(s.viewer->WaitFor([&] { return s.viewer->videoFramesLocked() >= i; }, 30s)) << "frame " << i;
        s.player->Advance();
    }
    ASSERT_TRUE(s.WaitForCanvas(frames.back()))
        << s.viewer->DifferingPixels(frames.back()) << " pixels differ after refinement";
    EXPECT_TRUE(log.Contains("Video frame #1 (IDR) (LTR): "));
    EXPECT_TRUE(log.Contains("Refining "));
    EXPECT_GT(s.viewer->videoFragments(), 0u);
}

// Without the viewer's capability the same session sends no video at all.
TEST(HostVideoSessionTest, ViewerWithoutVideoCapabilityGetsTilesOnly) {
    ForcedVideo forced;
    LogCapture log;
    const PlayerFrame base = UiFrame(kW, kH, 2);
    std::vector<PlayerFrame> frames{base, WithNoise(base, 64, 96, 192, 128, 3)};
    SessionHarness s(frames);
    ASSERT_TRUE(s.Connect());
    ASSERT_TRUE(s.WaitForCanvas(frames[0]));
    s.player->Advance();
    ASSERT_TRUE(s.WaitForCanvas(frames[1]));
    EXPECT_FALSE(log.Contains("Video frame #"));
    EXPECT_EQ(s.viewer->videoFragments(), 0u);
}

}  // namespace
}  // namespace brelin::test
