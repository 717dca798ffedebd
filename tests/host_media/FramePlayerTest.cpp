// The frame player: what it reports as changed, how it plays, its scripts.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "host_media/FramePlayer.h"
#include "support/TestSupport.h"

namespace brelin {
namespace {

using namespace std::chrono_literals;

PlayerFrame Paint(const PlayerFrame& base, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t bgr) {
    auto px = std::make_shared<std::vector<uint8_t>>(*base.pixels);
    for (uint32_t y = y0; y < y0 + h; ++y)
        for (uint32_t x = x0; x < x0 + w; ++x) {
            uint8_t* p = px->data() + (size_t(y) * base.width + x) * 4;
            p[0] = uint8_t(bgr);
            p[1] = uint8_t(bgr >> 8);
            p[2] = uint8_t(bgr >> 16);
        }
    PlayerFrame f = base;
    f.pixels = px;
    f.moves.clear();
    f.pointer.reset();
    return f;
}

// A frame with a distinct colour in every 128 x 128 block, so a move is visible.
PlayerFrame Blocks(uint32_t w, uint32_t h) {
    PlayerFrame f = FramePlayer::SolidFrame(w, h, 0);
    auto px = std::make_shared<std::vector<uint8_t>>(*f.pixels);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = px->data() + (size_t(y) * w + x) * 4;
            p[0] = uint8_t(x / 128 * 40 + 1);
            p[1] = uint8_t(y / 128 * 40 + 1);
            p[2] = uint8_t((x + y) & 0xFF);
        }
    f.pixels = px;
    return f;
}

TEST(FramePlayerTest, ReportsTheChangedBlocksOfEachStep) {
    const PlayerFrame a = FramePlayer::SolidFrame(512, 256, 0x101010);
    const PlayerFrame b = Paint(a, 130, 10, 4, 4, 0xFF0000);      // block (1, 0)
    const PlayerFrame c = Paint(b, 300, 200, 100, 20, 0x00FF00);  // blocks (2, 1) and (3, 1)
    FramePlayer player({a, b, c});
    ASSERT_TRUE(player.Initialize());
    CapturedFrame f;

    ASSERT_TRUE(player.CaptureFrame(0, f, false));  // the first frame is whole
    ASSERT_EQ(f.dirtyRects.size(), 1u);
    EXPECT_EQ(f.dirtyRects[0], (DirtyRect{0, 0, 512, 256}));
    EXPECT_FALSE(player.CaptureFrame(0, f, false));  // nothing new

    player.Advance();
    ASSERT_TRUE(player.CaptureFrame(0, f, false));
    ASSERT_EQ(f.dirtyRects.size(), 1u);
    EXPECT_EQ(f.dirtyRects[0], (DirtyRect{128, 0, 256, 128}));
    EXPECT_EQ(f.cpuImage, b.pixels->data());

    // A full frame is asked for: everything, even without a change.
    ASSERT_TRUE(player.CaptureFrame(0, f, true));
    ASSERT_EQ(f.dirtyRects.size(), 1u);
    EXPECT_EQ(f.dirtyRects[0], (DirtyRect{0, 0, 512, 256}));

    player.Advance();
    ASSERT_TRUE(player.CaptureFrame(0, f, false));
    EXPECT_EQ(f.dirtyRects, (std::vector<DirtyRect>{{256, 128, 384, 256}, {384, 128, 512, 256}}));
    player.Advance();  // the last frame stays
    EXPECT_FALSE(player.CaptureFrame(0, f, false));
}

TEST(FramePlayerTest, FramesSkippedByASlowLoopAddUp) {
    const PlayerFrame a = FramePlayer::SolidFrame(512, 256, 0);
    const PlayerFrame b = Paint(a, 0, 0, 2, 2, 0xFFFFFF);
    const PlayerFrame c = Paint(b, 500, 250, 2, 2, 0xFFFFFF);
    FramePlayer player({a, b, c});
    ASSERT_TRUE(player.Initialize());
    CapturedFrame f;
    ASSERT_TRUE(player.CaptureFrame(0, f, false));
    player.Advance();
    player.Advance();
    ASSERT_TRUE(player.CaptureFrame(0, f, false));
    EXPECT_EQ(f.dirtyRects, (std::vector<DirtyRect>{{0, 0, 128, 128}, {384, 128, 512, 256}}));
    EXPECT_EQ(player.skippedFrames(), 1u);
    // Going back by a jump compares the two pictures directly.
    player.ShowFrame(0);
    ASSERT_TRUE(player.CaptureFrame(0, f, false));
    EXPECT_EQ(f.dirtyRects, (std::vector<DirtyRect>{{0, 0, 128, 128}, {384, 128, 512, 256}}));
}

// However the capture loop keeps up with the player (frames taken one by one, skipped, or after a
// wrap of a looping range), what it is told changed, applied to what it had, gives the frame
// delivered: every block that differs is reported, moves included.
TEST(FramePlayerTest, WhatIsReportedAlwaysLeadsToTheDeliveredFrame) {
    std::mt19937 rng(5);
    const uint32_t w = 512, h = 384;
    std::vector<PlayerFrame> frames{Blocks(w, h)};
    for (int i = 1; i < 24; ++i) {
        PlayerFrame next =
            Paint(frames.back(), rng() % (w - 40), rng() % (h - 40), 1 + rng() % 40, 1 + rng() % 40, rng() & 0xFFFFFF);
        if (i % 3 == 0) {
            // Content moved by some rows, as a scroll.
            auto px = std::make_shared<std::vector<uint8_t>>(*next.pixels);
            const size_t pitch = size_t(w) * 4;
            std::memmove(px->data(), px->data() + 24 * pitch, (h - 24) * pitch);
            next.pixels = px;
            next.moves = {{0, 24, 0, 0, uint16_t(w), uint16_t(h - 24)}};
        }
        frames.push_back(next);
    }
    FramePlayer player(frames);
    ASSERT_TRUE(player.Initialize());
    CapturedFrame f;
    ASSERT_TRUE(player.CaptureFrame(0, f, false));
    std::vector<uint8_t> screen(*frames[0].pixels);  // what the loop's viewer would show
    const size_t pitch = size_t(w) * 4;
    for (int step = 0; step < 300; ++step) {
        const int advance = int(rng() % 4);  // 0: nothing new; more: frames skipped
        for (int a = 0; a < advance; ++a) player.Advance();
        if (rng() % 10 == 0) player.ShowFrame(rng() % frames.size());
        if (!player.CaptureFrame(0, f, false)) continue;
        for (const MoveRect& m : f.moves) {
            std::vector<uint8_t> copy(screen);
            for (uint32_t r = 0; r < m.height; ++r)
                std::memcpy(screen.data() + (m.dstY + r) * pitch + size_t(m.dstX) * 4,
                            copy.data() + (m.srcY + r) * pitch + size_t(m.srcX) * 4, size_t(m.width) * 4);
        }
        for (const DirtyRect& r : f.dirtyRects)
            for (int32_t y = r.top; y < r.bottom; ++y)
                std::memcpy(screen.data() + size_t(y) * pitch + size_t(r.left) * 4,
                            f.cpuImage + size_t(y) * pitch + size_t(r.left) * 4, size_t(r.right - r.left) * 4);
        ASSERT_EQ(std::memcmp(screen.data(), f.cpuImage, screen.size()), 0) << "step " << step;
    }
}

TEST(FramePlayerTest, MovesExplainWhatTheyCopied) {
    const PlayerFrame a = Blocks(512, 256);
    // Scroll up by 40 pixels: rows 40.. move to 0.., the bottom 40 rows are new.
    PlayerFrame b = a;
    auto px = std::make_shared<std::vector<uint8_t>>(*a.pixels);
    const size_t pitch = 512 * 4;
    std::memmove(px->data(), px->data() + 40 * pitch, (256 - 40) * pitch);
    std::memset(px->data() + (256 - 40) * pitch, 0x7F, 40 * pitch);
    b.pixels = px;
    b.moves = {{0, 40, 0, 0, 512, 216}};
    // A move that does not fit is dropped; its effect shows up as changed blocks instead.
    PlayerFrame c = b;
    c.moves = {{0, 100, 0, 0, 512, 216}};
    FramePlayer player({a, b, c});
    ASSERT_TRUE(player.Initialize());
    CapturedFrame f;
    ASSERT_TRUE(player.CaptureFrame(0, f, false));
    player.Advance();
    ASSERT_TRUE(player.CaptureFrame(0, f, false));
    ASSERT_EQ(f.moves.size(), 1u);
    EXPECT_EQ(f.moves[0].srcY, 40);
    // Only the bottom block row holds pixels that no move explains.
    for (const auto& r : f.dirtyRects) EXPECT_EQ(r.top, 128) << r.left;
    EXPECT_EQ(f.dirtyRects.size(), 4u);
    EXPECT_TRUE(player.frame(2).moves.empty());
}

TEST(FramePlayerTest, ScriptedPointerAndShape) {
    PlayerFrame a = FramePlayer::SolidFrame(256, 128, 0);
    a.pointer = PlayerPointer{true, 10, 20};
    PlayerFrame b = Paint(a, 0, 0, 1, 1, 1);
    PlayerFrame c = Paint(a, 0, 0, 1, 1, 2);
    c.pointer = PlayerPointer{true, 30, 40};
    FramePlayer player({a, b, c});
    ASSERT_TRUE(player.Initialize());
    CapturedFrame f;
    ASSERT_TRUE(player.CaptureFrame(0, f, false));
    EXPECT_EQ(f.pointerUpdated, 1);
    EXPECT_EQ(f.pointerX, 10);
    EXPECT_EQ(f.shapeId, 1u);
    EXPECT_EQ(f.shapePixels.size(), size_t(f.shapeWidth) * f.shapeHeight * 4);
    player.Advance();
    ASSERT_TRUE(player.CaptureFrame(0, f, false));
    EXPECT_EQ(f.pointerUpdated, 0) << "the pointer stayed where it was";
    player.Advance();
    ASSERT_TRUE(player.CaptureFrame(0, f, false));
    EXPECT_EQ(f.pointerUpdated, 1);
    EXPECT_EQ(f.pointerY, 40);
    EXPECT_TRUE(f.shapePixels.empty()) << "the shape was delivered once";
}

TEST(FramePlayerTest, PlaysAtItsRateAndReportsWhenFramesAppeared) {
    std::vector<PlayerFrame> frames;
    PlayerFrame a = FramePlayer::SolidFrame(256, 128, 0);
    frames.push_back(a);
    for (uint32_t i = 1; i < 4; ++i) frames.push_back(Paint(a, 0, 0, 2, 2, i));
    FramePlayer::Options options;
    options.fps = 100;
    FramePlayer player(frames, options);
    ASSERT_TRUE(player.Initialize());
    CapturedFrame f;
    ASSERT_TRUE(player.CaptureFrame(0, f, false));
    player.Play();
    size_t got = 0;
    uint64_t lastCapture = 0;
    // Each frame is waited for inside CaptureFrame (10 ms apart), never earlier than it appears.
    while (!player.finished() || player.deliveredIndex() != std::optional<size_t>(3)) {
        if (!player.CaptureFrame(1000, f, false)) break;
        ++got;
        EXPECT_GT(f.captureTime, lastCapture);
        lastCapture = f.captureTime;
    }
    EXPECT_EQ(player.deliveredIndex(), std::optional<size_t>(3));
    EXPECT_EQ(got + player.skippedFrames(), 3u);
}

TEST(FramePlayerTest, PlaysARangeFromOutsideIt) {
    std::vector<PlayerFrame> frames;
    PlayerFrame a = FramePlayer::SolidFrame(256, 128, 0);
    for (uint32_t i = 0; i < 5; ++i) frames.push_back(Paint(a, 0, 0, 2, 2, i + 1));
    FramePlayer::Options options;
    options.fps = 200;
    FramePlayer player(frames, options);
    ASSERT_TRUE(player.Initialize());
    player.ShowFrame(4);
    CapturedFrame f;
    ASSERT_TRUE(player.CaptureFrame(0, f, false));
    const uint64_t skippedBefore = player.skippedFrames();  // frame 0, replaced before any capture
    EXPECT_EQ(skippedBefore, 1u);
    player.PlayRange(1, 2, false);
    std::vector<size_t> seen;
    while (player.CaptureFrame(500, f, false)) seen.push_back(*player.deliveredIndex());
    EXPECT_TRUE(player.finished());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 2u);
    EXPECT_LE(seen.size(), 2u);
    EXPECT_EQ(seen.size() + player.skippedFrames() - skippedBefore, 2u);
}

TEST(FramePlayerTest, SizeChangeAndInvalidFrames) {
    FramePlayer player({FramePlayer::SolidFrame(256, 128, 0), FramePlayer::SolidFrame(128, 64, 0)});
    ASSERT_TRUE(player.Initialize());
    EXPECT_EQ(player.DesktopWidth(), 256u);
    CapturedFrame f;
    ASSERT_TRUE(player.CaptureFrame(0, f, false));
    player.Advance();
    ASSERT_TRUE(player.CaptureFrame(0, f, false));
    EXPECT_EQ(player.DesktopWidth(), 128u);
    EXPECT_EQ(f.dirtyRects, (std::vector<DirtyRect>{{0, 0, 128, 64}}));

    PlayerFrame odd = FramePlayer::SolidFrame(256, 128, 0);
    odd.width = 255;
    FramePlayer bad({odd});
    EXPECT_FALSE(bad.Initialize());
    FramePlayer none({});
    EXPECT_FALSE(none.Initialize());
    EXPECT_FALSE(none.CaptureFrame(0, f, true));
}

TEST(FramePlayerTest, LoadsCorpusSequences) {
    ORLITH_REQUIRE_CORPUS(corpus);
    std::vector<PlayerFrame> frames;
    std::string error;
    ASSERT_TRUE(FramePlayer::LoadSequence(corpus + "/seq_video", 3, frames, error)) << error;
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].width, 1920u);
    FramePlayer player(frames);
    ASSERT_TRUE(player.Initialize());
    // Only the 640 x 360 region at (640, 360) changes in this sequence.
    for (const auto& r : player.ChangedBlocks(1)) {
        EXPECT_GE(r.right, 640);
        EXPECT_LE(r.left, 1280);
        EXPECT_GE(r.bottom, 360);
        EXPECT_LE(r.top, 720);
    }
    EXPECT_FALSE(player.ChangedBlocks(1).empty());
    EXPECT_FALSE(FramePlayer::LoadSequence(corpus + "/no_such_folder", 0, frames, error));
}

}  // namespace
}  // namespace brelin
