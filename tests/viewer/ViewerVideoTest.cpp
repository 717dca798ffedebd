// The video layer's receive side: which complete frame is decoded next, long-term-reference
// recovery, key-frame requests and their spacing, the cell mask and the ownership map shared with
// the lossless canvas. Real H.264 from a test encoder, fragments and parity from the host's
// transport code.

#include <gtest/gtest.h>

#include <algorithm>

#include "../codec/Synthetic.h"
#include "ViewerHarness.h"
#include "support/TestH264Encoder.h"
#include "support/TestSupport.h"
#include "transport/VideoFragments.h"
#include "transport/VideoFramePayload.h"
#include "viewer_media/AvDecoder.h"

namespace brelin::test {
namespace {

using orlith::test::LogCapture;
using orlith::test::MovingPicture;
using orlith::test::TestH264Encoder;

struct VideoFrameSpec {
    VideoFrameSpec(uint32_t n, uint8_t f, const std::vector<uint8_t>* au, uint32_t tavrel, uint32_t w, uint32_t h,
                   std::vector<uint8_t> mask, std::optional<uint32_t> ltr = std::nullopt)
        : number(n),
          flags(f),
          accessUnit(au),
          tavrelFrame(tavrel),
          width(w),
          height(h),
          codedMask(std::move(mask)),
          ltrReference(ltr) {}
    uint32_t number;
    uint8_t flags;
    const std::vector<uint8_t>* accessUnit;
    uint32_t tavrelFrame;
    uint32_t width, height;
    std::vector<uint8_t> codedMask;
    std::optional<uint32_t> ltrReference;
};

// The host's messages for one video frame: its fragments, then XOR parity when k is given.
class VideoSender {
public:
    std::vector<std::vector<uint8_t>> Build(const VideoFrameSpec& spec, unsigned xorK = 0) {
        std::vector<uint8_t> payload;
        VideoFramePayloadHeader header;
        header.captureUs = SteadyMicros();
        header.tavrelFrame = spec.tavrelFrame;
        header.width = static_cast<uint16_t>(spec.width);
        header.height = static_cast<uint16_t>(spec.height);
        header.codedMask = spec.codedMask;
        header.ltrReference = spec.ltrReference;
        EXPECT_TRUE(AppendVideoFramePayloadHeader(payload, header));
        if (spec.accessUnit) payload.insert(payload.end(), spec.accessUnit->begin(), spec.accessUnit->end());
        auto fragments = FragmentVideoFrame(payload, spec.number, spec.flags, sequence_);
        sequence_ += static_cast<uint32_t>(fragments.size());
        if (xorK) {
            auto parity = BuildXorParity(MessageSpans(fragments), xorK, sequence_);
            sequence_ += static_cast<uint32_t>(parity.size());
            fragments.insert(fragments.end(), parity.begin(), parity.end());
        }
        return fragments;
    }
    void SetSequence(uint32_t s) { sequence_ = s; }

private:
    uint32_t sequence_ = 1000;
};

std::vector<uint8_t> FullMask(uint32_t width, uint32_t height) {
    return EncodeCellMask(std::vector<uint8_t>(CellGrid(width, height).cellCount(), 1));
}

// A stream of a small moving picture: an IDR and P frames, with the IDR confirmed to the encoder
// as a long-term reference and, when recoveryAt is given, a recovery picture at that index that
// predicts from it.
std::vector<std::vector<uint8_t>> EncodeStream(uint32_t w, uint32_t h, int frames, int recoveryAt = -1) {
    TestH264Encoder encoder;
    EXPECT_TRUE(encoder.Initialize(w, h, 2'000'000, 2));
    std::vector<std::vector<uint8_t>> units;
    for (int t = 0; t < frames; ++t) {
        if (t == 1) encoder.ConfirmLongTermReference(0);
        if (t == recoveryAt) encoder.RequestRecovery(0, t - 1);
        units.push_back(encoder.Encode(MovingPicture(w, h, t)).accessUnit);
        EXPECT_FALSE(units.back().empty());
    }
    return units;
}

void Feed(ViewerSession& v, const std::vector<std::vector<uint8_t>>& messages, size_t skip = SIZE_MAX) {
    for (size_t i = 0; i < messages.size(); ++i)
        if (i != skip) v.HandleMessage(messages[i]);
}

size_t VideoFrames(ViewerHarness& h) {
    return h.Output([](ViewerOutput& o) { return o.videoFrames; });
}

// Nothing is decoded before a complete IDR; then the newest complete IDR comes first, and a fragment
// rebuilt from XOR parity completes a frame.
TEST(ViewerVideoTest, StartsAtTheNewestCompleteIdr) {
    const uint32_t w = 320, hgt = 240;
    auto units = EncodeStream(w, hgt, 3);
    ViewerHarness h;
    ASSERT_TRUE(h.InitializeViewer());
    auto& v = *h.viewer;
    v.HandleMessage(HelloMessageFor(w, hgt));
    VideoSender sender;
    const auto mask = FullMask(w, hgt);

    // A predicted frame and an IDR with a fragment missing: nothing, however long it waits.
    Feed(v, sender.Build({5, 0, &units[1], 0, w, hgt, mask}));
    auto idr6 = sender.Build({6, kFrameFlagIdr, &units[0], 0, w, hgt, mask});
    ASSERT_GT(idr6.size(), 1u);
    Feed(v, idr6, 0);
    v.RecheckVideo(SteadyMicros() + 10'000'000);
    EXPECT_EQ(VideoFrames(h), 0u);

    // IDR 7, one fragment lost and rebuilt from its XOR group: decoded at once.
    auto idr7 = sender.Build({7, kFrameFlagIdr, &units[0], 0, w, hgt, mask}, 4);
    Feed(v, idr7, 1);
    EXPECT_EQ(VideoFrames(h), 1u);
    EXPECT_EQ(v.lastGoodVideoFrame(), 7u);
    // IDR 6 completes late: it is older than what was shown.
    v.HandleMessage(idr6[0]);
    EXPECT_EQ(VideoFrames(h), 1u);
    Feed(v, sender.Build({8, 0, &units[1], 0, w, hgt, mask}));
    EXPECT_EQ(VideoFrames(h), 2u);
    EXPECT_EQ(h.Output([](ViewerOutput& o) { return o.videoWidth; }), w);
    EXPECT_FALSE(v.videoBroken());
}

// Last shown 10; 11 incomplete, 12 and 13 complete: nothing until 600 ms after 12 completed; then
// 12 goes with the gap flag (not decoded, a key frame is asked for) and 13 follows at once
// without a second request inside the spacing.
TEST(ViewerVideoTest, GivesUpOnAMissingFrameAfter600Ms) {
    const uint32_t w = 320, hgt = 240;
    auto units = EncodeStream(w, hgt, 4);
    ViewerHarness h;
    ASSERT_TRUE(h.Connect());
    auto& v = *h.viewer;
    v.HandleMessage(HelloMessageFor(w, hgt));
    VideoSender sender;
    const auto mask = FullMask(w, hgt);
    Feed(v, sender.Build({10, kFrameFlagIdr, &units[0], 0, w, hgt, mask}));
    ASSERT_EQ(VideoFrames(h), 1u);

    std::vector<uint8_t> big(3000, 0x11);
    auto f11 = sender.Build({11, 0, &big, 0, w, hgt, mask});
    ASSERT_GT(f11.size(), 1u);
    v.HandleMessage(f11[0]);
    const uint64_t before = SteadyMicros();
    Feed(v, sender.Build({12, 0, &units[2], 0, w, hgt, mask}));
    const uint64_t after = SteadyMicros();
    Feed(v, sender.Build({13, 0, &units[3], 0, w, hgt, mask}));

    v.RecheckVideo(before + ViewerSession::kVideoSkipUs - 1);
    EXPECT_FALSE(v.videoBroken());
    EXPECT_EQ(h.Received(MessageType::KeyframeRequest).size(), 0u);

    LogCapture log;
    v.RecheckVideo(after + ViewerSession::kVideoSkipUs);
    EXPECT_TRUE(v.videoBroken());
    EXPECT_EQ(VideoFrames(h), 1u);
    ASSERT_TRUE(h.WaitForReceived(MessageType::KeyframeRequest, 1, 5s));
    EXPECT_TRUE(log.WaitFor("1|ViewerSession|Sent KeyframeRequest (last good video frame #10).", 5s));
    auto request = h.Received(MessageType::KeyframeRequest)[0];
    EXPECT_EQ(ParseKeyframeRequest(std::span<const uint8_t>(request).subspan(5)), 10u);
    // Frame 13 was emitted in the same pass (nothing left to give up on) and asked for nothing more.
    v.RecheckVideo(after + ViewerSession::kVideoSkipUs + 1);
    EXPECT_EQ(h.Received(MessageType::KeyframeRequest).size(), 1u);
}

// A frame lost, then a recovery frame that predicts from the IDR, which was kept as a long-term
// reference: decoded at once, exactly as a decoder that saw every frame shows it.
TEST(ViewerVideoTest, LongTermRecoveryFrameRepairsTheChainAtOnce) {
    const uint32_t w = 320, hgt = 240;
    auto units = EncodeStream(w, hgt, 8, 7);
    AvDecoder clean;
    ASSERT_TRUE(clean.Initialize(w, hgt));
    std::vector<AvDecoder::OutputFrame> out;
    for (const auto& u : units) ASSERT_TRUE(clean.DecodePacket(u.data(), u.size(), 0, 0, 0, out));

    ViewerHarness h;
    ASSERT_TRUE(h.InitializeViewer());
    auto& v = *h.viewer;
    v.HandleMessage(HelloMessageFor(w, hgt));
    VideoSender sender;
    const auto mask = FullMask(w, hgt);
    LogCapture log;
    Feed(v, sender.Build({1, kFrameFlagIdr | kFrameFlagLtrStored, &units[0], 0, w, hgt, mask}));
    for (uint32_t n = 2; n <= 5; ++n) Feed(v, sender.Build({n, 0, &units[n - 1], 0, w, hgt, mask}));
    ASSERT_EQ(VideoFrames(h), 5u);
    // Frame 6 never arrives; frame 7 (predicted, not decodable) arrives complete and waits.
    Feed(v, sender.Build({7, 0, &units[6], 0, w, hgt, mask}));
    EXPECT_EQ(VideoFrames(h), 5u);
    Feed(v, sender.Build({8, kFrameFlagLtrRecovery, &units[7], 0, w, hgt, mask, 1u}));
    EXPECT_EQ(VideoFrames(h), 6u);
    EXPECT_TRUE(log.Contains("1|ViewerSession|Recovery frame #8 from LTR frame #1."));
    EXPECT_FALSE(v.videoBroken());
    EXPECT_EQ(v.lastGoodVideoFrame(), 8u);
    EXPECT_EQ(h.Output([](ViewerOutput& o) { return o.lastVideo; }), out.back().nv12);
}

// The list of long-term references holds the newest eight; an IDR clears it; a recovery frame
// whose reference is not in it is not decoded and asks for an IDR.
TEST(ViewerVideoTest, TracksLongTermReferencesAndAsksForAnIdrWhenOneIsMissing) {
    const uint32_t w = 320, hgt = 240;
    auto units = EncodeStream(w, hgt, 12);
    ViewerHarness h;
    ASSERT_TRUE(h.Connect());
    auto& v = *h.viewer;
    v.HandleMessage(HelloMessageFor(w, hgt));
    VideoSender sender;
    const auto mask = FullMask(w, hgt);
    Feed(v, sender.Build({1, kFrameFlagIdr | kFrameFlagLtrStored, &units[0], 0, w, hgt, mask}));
    for (uint32_t n = 2; n <= 9; ++n) Feed(v, sender.Build({n, kFrameFlagLtrStored, &units[n - 1], 0, w, hgt, mask}));
    EXPECT_EQ(v.ltrFrames(), (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9}));

    Feed(v, sender.Build({10, kFrameFlagIdr, &units[0], 0, w, hgt, mask}));
    EXPECT_TRUE(v.ltrFrames().empty());
    Feed(v, sender.Build({11, kFrameFlagLtrStored, &units[1], 0, w, hgt, mask}));
    Feed(v, sender.Build({12, 0, &units[2], 0, w, hgt, mask}));
    EXPECT_EQ(v.ltrFrames(), std::vector<uint32_t>{11});
    const size_t shown = VideoFrames(h);

    LogCapture log;
    Feed(v, sender.Build({13, kFrameFlagLtrRecovery, &units[3], 0, w, hgt, mask, 7u}));
    EXPECT_TRUE(log.Contains(
        "1|ViewerSession|Recovery frame #13 references frame #7, which was not decoded; asking for an IDR."));
    EXPECT_EQ(VideoFrames(h), shown);
    EXPECT_TRUE(v.videoBroken());
    ASSERT_TRUE(h.WaitForReceived(MessageType::KeyframeRequest, 1, 5s));
    EXPECT_EQ(ParseKeyframeRequest(std::span<const uint8_t>(h.Received(MessageType::KeyframeRequest)[0]).subspan(5)),
              12u);
    // While broken, a predicted frame is not decoded either.
    Feed(v, sender.Build({14, 0, &units[4], 0, w, hgt, mask}));
    EXPECT_EQ(VideoFrames(h), shown);
    // A recovery frame from a reference in the list repairs it.
    Feed(v, sender.Build({15, kFrameFlagLtrRecovery, &units[5], 0, w, hgt, mask, 11u}));
    EXPECT_FALSE(v.videoBroken());
}

// A picture larger than the host's desktop is refused like a damaged one: nothing is shown, the
// chain counts as broken and a key frame is asked for; at the desktop's size it decodes.
TEST(ViewerVideoTest, RefusesPicturesLargerThanTheDesktop) {
    auto large = EncodeStream(640, 368, 1);
    auto fitting = EncodeStream(320, 240, 1);
    ViewerHarness h;
    ASSERT_TRUE(h.Connect());
    auto& v = *h.viewer;
    v.HandleMessage(HelloMessageFor(320, 240));
    VideoSender sender;
    const auto mask = FullMask(320, 240);
    LogCapture log;
    Feed(v, sender.Build({1, kFrameFlagIdr, &large[0], 0, 320, 240, mask}));
    EXPECT_EQ(VideoFrames(h), 0u);
    EXPECT_TRUE(v.videoBroken());
    EXPECT_TRUE(log.Contains("2|ViewerSession|Video decode failed; requesting a key frame."));
    ASSERT_TRUE(h.WaitForReceived(MessageType::KeyframeRequest, 1, 5s));
    Feed(v, sender.Build({2, kFrameFlagIdr, &fitting[0], 0, 320, 240, mask}));
    EXPECT_EQ(VideoFrames(h), 1u);
    EXPECT_FALSE(v.videoBroken());
}

// Key-frame requests are spaced by clamp(smoothed round trip, 200 ms, 2 s).
TEST(ViewerVideoTest, SpacesKeyframeRequestsByTheRoundTrip) {
    struct Case {
        uint64_t rttUs;
        uint64_t suppressedAfterUs, sentAfterUs;
    };
    for (const Case c : {Case{50'000, 100'000, 200'000}, Case{5'000'000, 1'900'000, 2'000'000}}) {
        SCOPED_TRACE(c.rttUs);
        ViewerHarness h({true, false});
        ASSERT_TRUE(h.Connect());
        auto& v = *h.viewer;
        v.HandleMessage(BuildPong(SteadyMicros() - c.rttUs, SteadyMicros()));
        // The measured round trip adds the time to handle the Pong; either way the spacing is
        // the same clamp of it.
        ASSERT_GE(v.smoothedRttUs(), c.rttUs);
        ASSERT_LT(v.smoothedRttUs(), c.rttUs + 50'000);
        const uint64_t t = SteadyMicros();
        v.SendKeyframeRequest(t);
        v.SendKeyframeRequest(t + c.suppressedAfterUs);
        v.SendKeyframeRequest(t + c.sentAfterUs + 5'000);
        ASSERT_TRUE(h.WaitForReceived(MessageType::KeyframeRequest, 2, 5s));
        // "input" is ordered: once a later ping has arrived, nothing sent before it is missing.
        const size_t pings = h.Received(MessageType::Ping).size();
        v.SendPing();
        ASSERT_TRUE(h.WaitForReceived(MessageType::Ping, pings + 1, 5s));
        EXPECT_EQ(h.Received(MessageType::KeyframeRequest).size(), 2u);
    }
}

// The mask is read against the current grid: on a one-cell desktop the byte 0x00 alone is invalid
// (the runs sum to 0) and the frame is dropped undecoded; 0x00 0x01 covers the cell.
TEST(ViewerVideoTest, ReadsTheCellMaskAgainstTheGrid) {
    const uint32_t w = 64, hgt = 64;
    auto units = EncodeStream(w, hgt, 1);
    ViewerHarness h;
    ASSERT_TRUE(h.InitializeViewer());
    auto& v = *h.viewer;
    v.HandleMessage(HelloMessageFor(w, hgt));
    VideoSender sender;
    Feed(v, sender.Build({1, kFrameFlagIdr, &units[0], 0, w, hgt, {0x00}}));
    EXPECT_EQ(VideoFrames(h), 0u);
    EXPECT_EQ(v.lastGoodVideoFrame(), 0u);
    Feed(v, sender.Build({2, kFrameFlagIdr, &units[0], 0, w, hgt, {0x00, 0x01}}));
    EXPECT_EQ(VideoFrames(h), 1u);
    auto masks = h.Output([](ViewerOutput& o) { return o.masks; });
    ASSERT_FALSE(masks.empty());
    EXPECT_EQ(masks.back(), std::vector<uint8_t>{CellOwnershipMap::kVideo});
}

// Video and canvas take turns per cell by frame number: a cell covered by a video frame composed
// after Tavrel frame 3 keeps the video for Tavrel frame 3 and returns to the canvas with frame 4.
TEST(ViewerVideoTest, VideoAndCanvasShareCellsByFrameNumber) {
    const uint32_t w = 128, hgt = 64;
    auto units = EncodeStream(w, hgt, 1);
    ViewerHarness h;
    ASSERT_TRUE(h.InitializeViewer());
    auto& v = *h.viewer;
    v.HandleMessage(HelloMessageFor(w, hgt));
    TavrelFrameBuilder tavrel(w, hgt);
    auto sendTavrel = [&](const std::vector<uint8_t>& image, std::vector<uint32_t> cells) {
        auto f = tavrel.Build(image, cells, SteadyMicros());
        v.HandleMessage(f.batch);
        for (const auto& c : f.cells) v.HandleMessage(c);
    };
    auto red = orlith::test::MakeImage(orlith::test::Content::Flat, w, hgt).pixels;
    auto text = orlith::test::MakeImage(orlith::test::Content::Text, w, hgt, 2).pixels;
    auto noise = orlith::test::MakeImage(orlith::test::Content::Noise, w, hgt, 3).pixels;
    sendTavrel(red, {0, 1});
    sendTavrel(red, {1});
    ASSERT_EQ(v.lastDeliveredFrame(), 2u);
    EXPECT_TRUE(h.Output([](ViewerOutput& o) { return o.masks.empty(); }));  // no video yet: no mask

    VideoSender sender;
    Feed(v, sender.Build({1, kFrameFlagIdr, &units[0], 3, w, hgt, EncodeCellMask(std::vector<uint8_t>{1, 0})}));
    ASSERT_EQ(VideoFrames(h), 1u);
    auto masks = h.Output([](ViewerOutput& o) { return o.masks; });
    ASSERT_FALSE(masks.empty());
    EXPECT_EQ(masks.back(), (std::vector<uint8_t>{CellOwnershipMap::kVideo, CellOwnershipMap::kLossless}));

    const size_t tilesBefore = h.Output([](ViewerOutput& o) { return o.tiles; });
    sendTavrel(text, {0, 1});  // frame 3: cell 0 keeps the video, cell 1 is drawn
    EXPECT_EQ(h.Output([](ViewerOutput& o) { return o.tiles; }), tilesBefore + 1);
    sendTavrel(noise, {0});  // frame 4: the refinement goes back to the canvas
    EXPECT_EQ(h.Output([](ViewerOutput& o) { return o.tiles; }), tilesBefore + 2);
    masks = h.Output([](ViewerOutput& o) { return o.masks; });
    EXPECT_EQ(masks.back(), (std::vector<uint8_t>{CellOwnershipMap::kLossless, CellOwnershipMap::kLossless}));
    // Cell 0 shows frame 4's pixels, cell 1 frame 3's.
    auto expected = text;
    for (uint32_t y = 0; y < 64; ++y)
        std::memcpy(expected.data() + size_t{y} * w * 4, noise.data() + size_t{y} * w * 4, 256);
    EXPECT_EQ(h.Output([&](ViewerOutput& o) { return o.canvas.Differences(expected); }), 0u);
}

}  // namespace
}  // namespace brelin::test

namespace brelin::test {
namespace {

// The whole-picture VideoFrame message: 33 bytes are too short; a decodable picture reaches
// onFrame with one latency sample; an undecodable one is logged and changes nothing.
TEST(ViewerVideoTest, WholeFrameVideoMessages) {
    const uint32_t w = 320, hgt = 240;
    auto units = EncodeStream(w, hgt, 1);
    ViewerHarness h;
    ASSERT_TRUE(h.InitializeViewer());
    auto& v = *h.viewer;
    auto message = BuildVideoFrame(7, w, hgt, SteadyMicros(), units[0]);
    v.HandleMessage(std::span<const uint8_t>(message).first(33));
    EXPECT_EQ(h.Output([](ViewerOutput& o) { return o.frames; }), 0u);
    EXPECT_EQ(v.latencyStats().samples, 0u);

    v.HandleMessage(message);
    EXPECT_EQ(h.Output([](ViewerOutput& o) { return o.frames; }), 1u);
    EXPECT_EQ(v.latencyStats().samples, 1u);
    EXPECT_EQ(h.Output([](ViewerOutput& o) { return o.latencyCalls; }), 1u);

    LogCapture log;
    std::vector<uint8_t> damaged = units[0];  // the IDR with bytes flipped in its middle
    for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 40; ++i) damaged[i] ^= 0x5A;
    v.HandleMessage(BuildVideoFrame(8, w, hgt, SteadyMicros(), damaged));
    EXPECT_TRUE(log.Contains("2|ViewerSession|DecodePacket returned false for frame #8"));
    EXPECT_EQ(h.Output([](ViewerOutput& o) { return o.frames; }), 1u);
}

}  // namespace
}  // namespace brelin::test
