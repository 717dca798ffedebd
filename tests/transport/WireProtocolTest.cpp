#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "transport/CursorShapeRepeater.h"
#include "transport/VideoFragments.h"
#include "transport/VideoFramePayload.h"
#include "transport/WireProtocol.h"

using namespace brelin;

namespace {

std::span<const uint8_t> PayloadOf(const std::vector<uint8_t>& message) {
    return std::span<const uint8_t>(message).subspan(kMessageHeaderSize);
}

}  // namespace

TEST(Framing, HeaderCarriesTypeAndExactPayloadLength) {
    auto m = BuildPointerMove(7, -2, 3);
    ASSERT_EQ(m.size(), 17u);
    EXPECT_EQ(m[0], 10);
    EXPECT_EQ(LoadU32(&m[1]), 12u);
    EXPECT_EQ(BuildResyncRequest(), (std::vector<uint8_t>{7, 0, 0, 0, 0}));
}

TEST(Framing, SplitIgnoresShortMessagesAndTheLengthField) {
    std::vector<uint8_t> four = {8, 0, 0, 0};
    EXPECT_FALSE(SplitMessage(four));
    std::vector<uint8_t> lying = {4, 0xff, 0xff, 0xff, 0xff, 1, 2, 3};  // claims 4 GiB
    auto view = SplitMessage(lying);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->type, 4);
    EXPECT_EQ(view->payload.size(), 3u);
    EXPECT_EQ(view->size, 8u);
}

TEST(Messages, ByteLayoutsAreLittleEndianAndPacked) {
    // Every field at its documented offset, read back with the raw loaders.
    CursorUpdatePacket c;
    c.visible = 1;
    c.x = -5;
    c.y = 600;
    c.shapeSerial = 9;
    c.width = 32;
    c.height = 16;
    c.pitch = 128;
    c.type = 2;
    c.hotX = 3;
    c.hotY = -1;
    std::vector<uint8_t> shape(32 * 16 * 4, 0xab);
    auto cm = BuildCursorUpdate(c, shape);
    ASSERT_EQ(cm.size(), 5 + 34 + shape.size());
    const uint8_t* p = cm.data() + 5;
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(static_cast<int32_t>(LoadU32(p + 1)), -5);
    EXPECT_EQ(LoadU32(p + 5), 600u);
    EXPECT_EQ(LoadU32(p + 9), 9u);
    EXPECT_EQ(LoadU32(p + 13), 32u);
    EXPECT_EQ(LoadU32(p + 17), 16u);
    EXPECT_EQ(LoadU32(p + 21), 128u);
    EXPECT_EQ(p[25], 2);
    EXPECT_EQ(LoadU32(p + 26), 3u);
    EXPECT_EQ(static_cast<int32_t>(LoadU32(p + 30)), -1);
    EXPECT_EQ(p[34], 0xab);

    InputEvent e;
    e.kind = 5;
    e.button = 0;
    e.x = 0x01020304;
    e.y = -1;
    e.wheelDelta = -120;
    e.virtualKey = 0x41;
    e.scanCode = 0x1E;
    e.keyFlags = 1;
    auto em = BuildInputEvent(e);
    ASSERT_EQ(em.size(), 25u);
    std::vector<uint8_t> expect = {3,    20,   0,    0,    0,    5,    0,    0x04, 0x03, 0x02, 0x01, 0xff, 0xff,
                                   0xff, 0xff, 0x88, 0xff, 0x41, 0x00, 0x1e, 0x00, 0x01, 0,    0,    0};
    EXPECT_EQ(em, expect);

    auto hm = BuildHello({3, 0x7f, 1920, 1080});
    std::vector<uint8_t> hello = {8, 16, 0, 0, 0, 3, 0, 0, 0, 0x7f, 0, 0, 0, 0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0};
    EXPECT_EQ(hm, hello);

    auto vf = BuildVideoFrame(0x11223344, 640, 480, 0x0102030405060708ull, std::vector<uint8_t>{9, 9});
    ASSERT_EQ(vf.size(), 5u + 29 + 2);
    EXPECT_EQ(LoadU32(vf.data() + 5 + 1), 0x11223344u);
    EXPECT_EQ(LoadU64(vf.data() + 5 + 13), 0x0102030405060708ull);
}

TEST(Messages, EveryParserRoundTripsItsBuilder) {
    CursorUpdatePacket c;
    c.visible = 1;
    c.shapeSerial = 4;
    c.width = 2;
    c.height = 1;
    c.pitch = 8;
    c.hotX = 1;
    std::vector<uint8_t> shape = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto cursorMessage = BuildCursorUpdate(c, shape);
    auto cur = ParseCursorUpdate(PayloadOf(cursorMessage));
    ASSERT_TRUE(cur);
    EXPECT_EQ(cur->packet.shapeSerial, 4u);
    EXPECT_EQ(cur->packet.hotX, 1);
    EXPECT_EQ(std::vector<uint8_t>(cur->shape.begin(), cur->shape.end()), shape);

    InputEvent e;
    e.kind = 4;
    e.x = 100;
    e.y = -200;
    e.wheelDelta = -240;
    auto ev = ParseInputEvent(PayloadOf(BuildInputEvent(e)));
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, 4);
    EXPECT_EQ(ev->x, 100);
    EXPECT_EQ(ev->y, -200);
    EXPECT_EQ(ev->wheelDelta, -240);

    auto ping = ParsePing(PayloadOf(BuildPing(123456789012ull, 4500)));
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->sentUs, 123456789012ull);
    EXPECT_TRUE(ping->hasRtt);
    EXPECT_EQ(ping->smoothedRttUs, 4500u);

    auto pong = ParsePong(PayloadOf(BuildPong(5, 6)));
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->echoedUs, 5u);
    EXPECT_EQ(pong->hostUs, 6u);

    auto hello = ParseHello(PayloadOf(BuildHello({3, 7, 1366, 768})));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->screenWidth, 1366u);
    EXPECT_EQ(hello->screenHeight, 768u);

    auto move = ParsePointerMove(PayloadOf(BuildPointerMove(0xFFFFFFFF, -7, 8)));
    ASSERT_TRUE(move);
    EXPECT_EQ(move->sequence, 0xFFFFFFFFu);
    EXPECT_EQ(move->x, -7);

    auto key = ParseKeyframeRequest(PayloadOf(BuildKeyframeRequest(42)));
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, 42u);

    std::vector<uint8_t> au = {0, 0, 0, 1, 0x65};
    const auto videoMessage = BuildVideoFrame(3, 1920, 1080, 99, au);
    auto vf = ParseVideoFrame(PayloadOf(videoMessage));
    ASSERT_TRUE(vf);
    EXPECT_EQ(vf->frameNumber, 3u);
    EXPECT_EQ(vf->width, 1920u);
    EXPECT_EQ(vf->timestamp, 99u);
    EXPECT_EQ(std::vector<uint8_t>(vf->accessUnit.begin(), vf->accessUnit.end()), au);
}

TEST(Messages, ParsersEnforceTheirSizes) {
    struct Case {
        const char* name;
        size_t size;
        bool accepted;
        bool (*parse)(std::span<const uint8_t>);
    };
    auto cursor = [](std::span<const uint8_t> p) {
        std::vector<uint8_t> q(p.begin(), p.end());  // a shape size inside the limit: sizes alone decide
        if (q.size() >= 21) std::fill(q.begin() + 13, q.begin() + 21, 0);
        return ParseCursorUpdate(q).has_value();
    };
    auto input = [](std::span<const uint8_t> p) { return ParseInputEvent(p).has_value(); };
    auto ping = [](std::span<const uint8_t> p) { return ParsePing(p).has_value(); };
    auto pong = [](std::span<const uint8_t> p) { return ParsePong(p).has_value(); };
    auto hello = [](std::span<const uint8_t> p) { return ParseHello(p).has_value(); };
    auto move = [](std::span<const uint8_t> p) { return ParsePointerMove(p).has_value(); };
    auto key = [](std::span<const uint8_t> p) { return ParseKeyframeRequest(p).has_value(); };
    auto video = [](std::span<const uint8_t> p) { return ParseVideoFrame(p).has_value(); };
    const Case cases[] = {
        {"cursor 33", 33, false, cursor}, {"cursor 34", 34, true, cursor}, {"input 19", 19, false, input},
        {"input 25", 25, true, input},    {"ping 7", 7, false, ping},      {"ping 8", 8, true, ping},
        {"pong 15", 15, false, pong},     {"pong 16", 16, true, pong},     {"hello 12", 12, false, hello},
        {"hello 15", 15, false, hello},   {"hello 20", 20, true, hello},   {"move 11", 11, false, move},
        {"move 12", 12, true, move},      {"move 13", 13, false, move},    {"key 3", 3, false, key},
        {"key 4", 4, true, key},          {"video 28", 28, false, video},  {"video 29", 29, true, video},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> payload(c.size, 0x5a);
        EXPECT_EQ(c.parse(payload), c.accepted) << c.name;
    }
}

// A pointer shape is at most 256 pixels a side: a packet announcing more is dropped, with or
// without its pixels, before the size reaches the renderer.
TEST(Messages, CursorShapesLargerThan256AreRefused) {
    struct Case {
        uint32_t width, height;
        bool accepted;
    } cases[] = {{256, 256, true}, {257, 1, false}, {1, 257, false}, {0, 0, true}, {0x80000000u, 0x80000000u, false}};
    for (const auto& c : cases) {
        CursorUpdatePacket p;
        p.visible = 1;
        p.shapeSerial = 3;
        p.width = c.width;
        p.height = c.height;
        p.pitch = c.width * 4;
        auto message = BuildCursorUpdate(p, std::vector<uint8_t>(16, 0xff));
        auto parsed = ParseCursorUpdate(std::span<const uint8_t>(message).subspan(kMessageHeaderSize));
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.width << " x " << c.height;
        if (parsed) {
            EXPECT_EQ(parsed->packet.width, c.width);
            EXPECT_EQ(parsed->shape.size(), 16u);
        }
    }
}

TEST(Messages, ShortPingCarriesNoRoundTripTime) {
    for (size_t n = 8; n < 16; ++n) {
        std::vector<uint8_t> payload(n, 1);
        auto ping = ParsePing(payload);
        ASSERT_TRUE(ping) << n;
        EXPECT_FALSE(ping->hasRtt) << n;
        EXPECT_EQ(ping->smoothedRttUs, 0u);
    }
}

TEST(Messages, MoveRectRecordsAreSixU16) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    WriteMoveRect(w, {1, 2, 3, 4, 65535, 6});
    ASSERT_EQ(out.size(), kMoveRectSize);
    EXPECT_EQ(LoadU16(&out[8]), 65535);
    ByteReader r(out);
    MoveRect m = ReadMoveRect(r);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(m.dstY, 4);
    EXPECT_EQ(m.width, 65535);
    ByteReader shortReader(std::span<const uint8_t>(out).first(11));
    ReadMoveRect(shortReader);
    EXPECT_FALSE(shortReader.ok());
}

TEST(Messages, PointerSequenceSkipsZeroWhenItWraps) {
    uint32_t counter = 0;
    EXPECT_EQ(NextPointerSequence(counter), 1u);
    counter = 0xFFFFFFFE;
    EXPECT_EQ(NextPointerSequence(counter), 0xFFFFFFFFu);
    EXPECT_EQ(NextPointerSequence(counter), 1u);
}

TEST(CursorShapeRepeater, RepeatsTheLastShapeOnceASecond) {
    CursorShapeRepeater repeater;
    CursorUpdatePacket p;
    p.shapeSerial = 1;
    p.width = 1;
    p.height = 1;
    p.pitch = 4;
    const std::vector<uint8_t> shape = {1, 2, 3, 4};
    auto payloadSize = [](const std::vector<uint8_t>& m) { return m.size() - kMessageHeaderSize; };

    // Without a shape sent yet, a position-only update stays without pixels, however late.
    EXPECT_EQ(payloadSize(repeater.BuildMessage(p, {}, 5'000'000)), 34u);

    EXPECT_EQ(payloadSize(repeater.BuildMessage(p, shape, 10'000'000)), 38u);
    EXPECT_EQ(payloadSize(repeater.BuildMessage(p, {}, 10'999'999)), 34u);
    auto repeated = repeater.BuildMessage(p, {}, 11'000'000);
    ASSERT_EQ(payloadSize(repeated), 38u);
    EXPECT_EQ(std::vector<uint8_t>(repeated.end() - 4, repeated.end()), shape);
    // The repeat restarts the second.
    EXPECT_EQ(payloadSize(repeater.BuildMessage(p, {}, 11'500'000)), 34u);
    EXPECT_EQ(payloadSize(repeater.BuildMessage(p, {}, 12'000'000)), 38u);

    // A new shape replaces the stored one.
    const std::vector<uint8_t> next = {9, 9, 9, 9};
    repeater.BuildMessage(p, next, 13'000'000);
    auto again = repeater.BuildMessage(p, {}, 14'000'000);
    EXPECT_EQ(std::vector<uint8_t>(again.end() - 4, again.end()), next);
}

TEST(VideoFramePayload, HeaderRoundTripsAndRejectsTruncation) {
    std::vector<uint8_t> bits = {0, 1, 1, 0, 0, 0, 1};
    auto mask = EncodeCellMask(bits);
    std::vector<uint8_t> payload;
    VideoFramePayloadHeader h;
    h.captureUs = 77;
    h.tavrelFrame = 12;
    h.width = 1280;
    h.height = 720;
    h.codedMask = mask;
    h.ltrReference = 9;
    ASSERT_TRUE(AppendVideoFramePayloadHeader(payload, h));
    const size_t headerSize = payload.size();
    EXPECT_EQ(headerSize, 18 + mask.size() + 4);
    payload.push_back(0x65);

    auto v = ParseVideoFramePayload(payload, kFrameFlagLtrRecovery);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->captureUs, 77u);
    EXPECT_EQ(v->tavrelFrame, 12u);
    EXPECT_EQ(v->width, 1280);
    EXPECT_EQ(*v->ltrReference, 9u);
    ASSERT_EQ(v->accessUnit.size(), 1u);
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(DecodeCellMask(v->codedMask, bits.size(), decoded));
    EXPECT_EQ(decoded, bits);

    // Without the recovery flag the reference bytes are access unit.
    auto plain = ParseVideoFramePayload(payload, 0);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->accessUnit.size(), 5u);
    // No access unit left, or a mask longer than the payload.
    EXPECT_FALSE(ParseVideoFramePayload(std::span<const uint8_t>(payload).first(headerSize), kFrameFlagLtrRecovery));
    std::vector<uint8_t> longMask = payload;
    StoreU16(&longMask[16], 0xFFFF);
    EXPECT_FALSE(ParseVideoFramePayload(longMask, 0));
}

TEST(VideoFramePayload, CellMaskRunsAndInvalidMasks) {
    std::vector<uint8_t> out;
    // One cell: 0x00 alone sums to 0 and is invalid; 0x00 0x01 covers the cell.
    EXPECT_FALSE(DecodeCellMask(std::vector<uint8_t>{0x00}, 1, out));
    ASSERT_TRUE(DecodeCellMask(std::vector<uint8_t>{0x00, 0x01}, 1, out));
    EXPECT_EQ(out, std::vector<uint8_t>{1});
    EXPECT_EQ(EncodeCellMask(std::vector<uint8_t>{1}), (std::vector<uint8_t>{0x00, 0x01}));
    // A run of 300 uncovered cells is two LEB128 bytes.
    std::vector<uint8_t> cells(301, 0);
    cells[300] = 1;
    EXPECT_EQ(EncodeCellMask(cells), (std::vector<uint8_t>{0xAC, 0x02, 0x01}));
    // Too long a run, a six-byte number, a number cut short, and a total short of the grid.
    EXPECT_FALSE(DecodeCellMask(std::vector<uint8_t>{0x03}, 2, out));
    EXPECT_FALSE(DecodeCellMask(std::vector<uint8_t>{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 1, out));
    EXPECT_TRUE(DecodeCellMask(std::vector<uint8_t>{0x81, 0x80, 0x80, 0x80, 0x00}, 1, out));
    EXPECT_FALSE(DecodeCellMask(std::vector<uint8_t>{0x80}, 1, out));
    EXPECT_FALSE(DecodeCellMask(std::vector<uint8_t>{0x01}, 2, out));
}

// Runs whose sum passes the cell count are refused before the run that passes it writes a cell
// (the sanitizer build sees a write past the end as well).
TEST(VideoFramePayload, CellMaskRunsPastTheGridWriteNothing) {
    struct Case {
        const char* what;
        std::vector<uint8_t> runs;
        size_t cells;
        bool ok;
        std::vector<uint8_t> expect;  // cells after the call
    } cases[] = {
        {"1 then 2 for 2 cells", {1, 2}, 2, false, {0, 0}},
        {"0 then 3 for 2 cells", {0, 3}, 2, false, {0, 0}},
        {"2 then 1 for 2 cells", {2, 1}, 2, false, {0, 0}},
        {"1, 1, 1 for 2 cells", {1, 1, 1}, 2, false, {0, 1}},
        {"1 then 1 for 2 cells", {1, 1}, 2, true, {0, 1}},
        {"0 then 2 for 2 cells", {0, 2}, 2, true, {1, 1}},
        {"0, 1, 0, 1 for 2 cells", {0, 1, 0, 1}, 2, true, {1, 1}},
        {"127 then 1 for 128 cells", {127, 1}, 128, true, {}},
        {"127 then 2 for 128 cells", {127, 2}, 128, false, std::vector<uint8_t>(128, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> out;
        EXPECT_EQ(DecodeCellMask(c.runs, c.cells, out), c.ok);
        ASSERT_EQ(out.size(), c.cells);
        if (!c.expect.empty()) {
            EXPECT_EQ(out, c.expect);
        }
    }
}
