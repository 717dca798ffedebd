#include <gtest/gtest.h>
#include <lz4.h>
#include <xxhash.h>
#include <zstd.h>

#include <cstring>
#include <numeric>
#include <random>

#include "Synthetic.h"
#include "base/Bytes.h"
#include "codec/CellCodec.h"
#include "codec/TavrelDecoder.h"
#include "support/TestSupport.h"

using namespace brelin;
using orlith::test::Bgra;
using orlith::test::Content;
using orlith::test::MakeImage;

namespace {

// A w*h cell whose pixels cycle through n distinct colours, first seen in order 0, 1, 2, ...
Bgra CellWithColours(unsigned n, uint32_t w = 64, uint32_t h = 64) {
    Bgra img(w, h);
    for (uint32_t i = 0; i < w * h; ++i) img.set(i % w, i / w, 0x100000u + 7 * (i % n));
    return img;
}

std::vector<uint8_t> ZstdFrame(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
    size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1);
    out.resize(n);
    return out;
}

std::vector<uint8_t> Enveloped(uint8_t mode, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(1 + data.size());
    out[0] = mode;
    std::copy(data.begin(), data.end(), out.begin() + 1);
    return out;
}

}  // namespace

TEST(CellCodec, OneColourIsSolidWithThreeBytesWhateverItsSize) {
    CompressionContext ctx;
    for (auto [w, h] : {std::pair{1u, 1u}, {64u, 64u}, {2u, 64u}, {64u, 56u}, {17u, 3u}}) {
        Bgra img = MakeImage(Content::Flat, w, h);
        std::vector<uint8_t> payload;
        EXPECT_EQ(EncodeCell(img.pixels.data(), img.pitch(), w, h, ctx, payload), TavrelCodec::Solid);
        EXPECT_EQ(payload, (std::vector<uint8_t>{0xCC, 0x66, 0x33})) << w << "x" << h;
    }
}

TEST(CellCodec, PaletteIndexWidthFollowsColourCount) {
    struct Case {
        unsigned colours;
        unsigned bits;
    };
    CompressionContext ctx;
    for (Case c : {Case{2, 1}, {3, 2}, {4, 2}, {5, 4}, {16, 4}, {17, 8}, {256, 8}}) {
        Bgra img = CellWithColours(c.colours);
        ASSERT_EQ(PaletteCode(img.pixels.data(), img.pitch(), 64, 64, ctx), c.colours);
        EXPECT_EQ(PaletteIndexBits(c.colours), c.bits);
        EXPECT_EQ(ctx.block.size(), 1 + 3 * c.colours + 4096 * c.bits / 8) << c.colours << " colours";
        EXPECT_EQ(ctx.block[0], c.colours - 1);
    }
    // The worked example: two colours in a full cell make a 519-byte block.
    Bgra two = CellWithColours(2);
    PaletteCode(two.pixels.data(), two.pitch(), 64, 64, ctx);
    EXPECT_EQ(ctx.block.size(), 519u);
}

TEST(CellCodec, PaletteBlockListsColoursInFirstSeenOrderAndPacksIndicesFromTheLowBit) {
    // 3x2 cell, 3 colours (2-bit indices): A B A / C C B  -> indices 0 1 0 2 2 1.
    Bgra img(3, 2);
    img.set(0, 0, 0x112233);
    img.set(1, 0, 0x445566);
    img.set(2, 0, 0x112233);
    img.set(0, 1, 0x778899);
    img.set(1, 1, 0x778899);
    img.set(2, 1, 0x445566);
    img.at(2, 0)[3] = 0x00;  // alpha plays no part in the palette
    CompressionContext ctx;
    ASSERT_EQ(PaletteCode(img.pixels.data(), img.pitch(), 3, 2, ctx), 3u);
    std::vector<uint8_t> expected = {2, 0x33, 0x22, 0x11, 0x66, 0x55, 0x44, 0x99, 0x88, 0x77,
                                     // 0 | 1<<2 | 0<<4 | 2<<6 = 0x84, then 2 | 1<<2 = 0x06
                                     0x84, 0x06};
    EXPECT_EQ(ctx.block, expected);
}

TEST(CellCodec, MoreThan256ColoursAbandonThePaletteAndArePredicted) {
    CompressionContext ctx;
    Bgra img = CellWithColours(257);
    EXPECT_EQ(PaletteCode(img.pixels.data(), img.pitch(), 64, 64, ctx), 0u);
    std::vector<uint8_t> payload;
    EXPECT_EQ(EncodeCell(img.pixels.data(), img.pitch(), 64, 64, ctx, payload), TavrelCodec::Predicted);
    Bgra noise = MakeImage(Content::Noise, 64, 64);
    EXPECT_EQ(EncodeCell(noise.pixels.data(), noise.pitch(), 64, 64, ctx, payload), TavrelCodec::Predicted);
}

TEST(CellCodec, SixteenColoursSkipThePredictedCoderSeventeenTryIt) {
    // The predicted coder builds its w*h*3 block in the context: whether it ran shows there.
    CompressionContext ctx;
    std::vector<uint8_t> payload;
    Bgra sixteen = CellWithColours(16);
    EXPECT_EQ(EncodeCell(sixteen.pixels.data(), sixteen.pitch(), 64, 64, ctx, payload), TavrelCodec::Palette);
    EXPECT_EQ(ctx.block.size(), PaletteBlockSize(16, 64, 64));
    Bgra seventeen = CellWithColours(17);
    TavrelCodec codec = EncodeCell(seventeen.pixels.data(), seventeen.pitch(), 64, 64, ctx, payload);
    EXPECT_EQ(ctx.block.size(), 64u * 64 * 3);
    // The cycling pattern repeats exactly, so both compress; whichever is chosen is no longer
    // than the other.
    std::vector<uint8_t> palettePayload = ctx.candidate;
    if (codec == TavrelCodec::Palette) {
        EXPECT_EQ(payload, palettePayload);
    } else {
        EXPECT_EQ(codec, TavrelCodec::Predicted);
        EXPECT_LT(payload.size(), palettePayload.size());
    }
}

TEST(CellCodec, PredictedResidualsUseLeftAboveAndMedianEdge) {
    // 3x2 cell, one channel varied per case; others constant 0.
    Bgra img(3, 2);
    const uint8_t top[3] = {10, 50, 40};
    const uint8_t bottom[3] = {30, 20, 200};
    for (uint32_t x = 0; x < 3; ++x) {
        img.set(x, 0, top[x]);     // blue channel
        img.set(x, 1, bottom[x]);  // blue channel
    }
    std::vector<uint8_t> block;
    PredictedCode(img.pixels.data(), img.pitch(), 3, 2, block);
    ASSERT_EQ(block.size(), 18u);
    // Row 0: 10 - 0, 50 - 10, 40 - 50 (mod 256); green and red residuals 0.
    EXPECT_EQ(block[0], 10);
    EXPECT_EQ(block[3], 40);
    EXPECT_EQ(block[6], static_cast<uint8_t>(40 - 50));
    // Row 1, x = 0: predicted by the pixel above: 30 - 10.
    EXPECT_EQ(block[9], 20);
    // x = 1: a = 30, b = 50, c = 10 -> c <= min(a, b) -> max = 50; 20 - 50.
    EXPECT_EQ(block[12], static_cast<uint8_t>(20 - 50));
    // x = 2: a = 20, b = 40, c = 50 -> c >= max(a, b) -> min = 20; 200 - 20.
    EXPECT_EQ(block[15], 180);
    for (size_t i = 0; i < 18; i += 3) {
        EXPECT_EQ(block[i + 1], 0);
        EXPECT_EQ(block[i + 2], 0);
    }
    // Between min and max: a = 10, b = 30, c = 20 -> a + b - c = 20.
    Bgra mid(2, 2);
    mid.set(0, 0, 20);
    mid.set(1, 0, 30);
    mid.set(0, 1, 10);
    mid.set(1, 1, 25);
    PredictedCode(mid.pixels.data(), mid.pitch(), 2, 2, block);
    EXPECT_EQ(block[9], 5);
}

TEST(CellCodec, EnvelopeCompressesOnlyWhenShorter) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    std::vector<uint8_t> buffer, out;
    std::vector<uint8_t> zeros(4096, 0);
    Envelope(cctx, zeros.data(), zeros.size(), buffer, out);
    ASSERT_EQ(out[0], kEnvelopeZstd);
    EXPECT_LT(out.size(), zeros.size());
    std::vector<uint8_t> back(4096);
    EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), out.data() + 1, out.size() - 1), 4096u);
    EXPECT_EQ(back, zeros);

    std::vector<uint8_t> noise(1000);
    std::mt19937 rng(7);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    Envelope(cctx, noise.data(), noise.size(), buffer, out);
    EXPECT_EQ(out[0], kEnvelopeStored);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), noise);

    // Without a working context the block is stored, never lost.
    Envelope(nullptr, zeros.data(), zeros.size(), buffer, out);
    EXPECT_EQ(out.size(), 4097u);
    EXPECT_EQ(out[0], kEnvelopeStored);
    ZSTD_freeCCtx(cctx);
}

TEST(CellCodec, ContentHashCoversAllFourBytesSeededBySize) {
    Bgra img = MakeImage(Content::Text, 70, 64);
    // A 2x64 edge cell at x = 64, hashed over its packed rows with seed (2 << 16) | 64.
    std::vector<uint8_t> packed;
    for (uint32_t y = 0; y < 64; ++y) packed.insert(packed.end(), img.at(64, y), img.at(64, y) + 8);
    EXPECT_EQ(CellContentHash(img.at(64, 0), img.pitch(), 2, 64),
              XXH3_64bits_withSeed(packed.data(), packed.size(), (2u << 16) | 64));
    // Same content, other pitch: same hash; other size over the same bytes: another hash.
    Bgra copy(2, 64);
    for (uint32_t y = 0; y < 64; ++y) std::memcpy(copy.at(0, y), img.at(64, y), 8);
    EXPECT_EQ(CellContentHash(copy.pixels.data(), copy.pitch(), 2, 64),
              CellContentHash(img.at(64, 0), img.pitch(), 2, 64));
    // The first 256 bytes of the copy as 2x32 (pitch 8) and as 4x16 (pitch 16): only the seed differs.
    EXPECT_NE(CellContentHash(copy.pixels.data(), 8, 2, 32), CellContentHash(copy.pixels.data(), 16, 4, 16));
    // Alpha counts.
    uint64_t before = CellContentHash(copy.pixels.data(), copy.pitch(), 2, 64);
    copy.at(1, 5)[3] = 0;
    EXPECT_NE(CellContentHash(copy.pixels.data(), copy.pitch(), 2, 64), before);
    // Sizes that do not occur hash to 0.
    EXPECT_EQ(CellContentHash(img.pixels.data(), img.pitch(), 0, 10), 0u);
    EXPECT_EQ(CellContentHash(img.pixels.data(), img.pitch(), 65, 10), 0u);
    EXPECT_EQ(CellContentHash(img.pixels.data(), img.pitch(), 10, 65), 0u);
}

TEST(CellCodec, EveryContentKindRoundTripsExactlyIncludingEdgeCells) {
    // 130 x 67: a 2-pixel column and a 3-pixel row at the edges.
    CompressionContext ctx;
    TavrelDecoder decoder;
    for (Content kind : {Content::Flat, Content::Text, Content::Palette, Content::Gradient, Content::Noise}) {
        Bgra img = MakeImage(kind, 130, 67, 3);
        for (uint32_t y = 0; y < 67; y += 64) {
            for (uint32_t x = 0; x < 130; x += 64) {
                uint32_t w = std::min(64u, 130 - x), h = std::min(64u, 67 - y);
                std::vector<uint8_t> payload, tile;
                TavrelCodec codec = EncodeCell(img.at(x, y), img.pitch(), w, h, ctx, payload);
                ASSERT_TRUE(decoder.DecodeTile(0, static_cast<uint8_t>(codec), payload.data(), payload.size(), x, y, w,
                                               h, tile));
                for (uint32_t row = 0; row < h; ++row)
                    for (uint32_t col = 0; col < w; ++col) {
                        const uint8_t* want = img.at(x + col, y + row);
                        const uint8_t* got = &tile[(size_t{row} * w + col) * 4];
                        ASSERT_EQ(std::memcmp(want, got, 3), 0)
                            << "kind " << int(kind) << " at " << x + col << "," << y + row << " codec " << int(codec);
                        ASSERT_EQ(got[3], 0xFF);
                    }
            }
        }
    }
}

// Every rule a payload can break fails the cell with one warning naming it.
TEST(CellCodec, DecoderRejectsEveryMalformedPayloadWithOneWarning) {
    const uint32_t w = 64, h = 64;
    auto paletteBlock = [](unsigned n, uint8_t index) {
        std::vector<uint8_t> b(PaletteBlockSize(n, 64, 64), 0);
        b[0] = static_cast<uint8_t>(n - 1);
        b.back() = index;  // the last byte holds the last pixel's index in its top bits for n > 16
        return b;
    };
    std::vector<uint8_t> raw(w * h * 4, 0x5A);
    std::vector<uint8_t> lz4(LZ4_compressBound(int(raw.size())));
    lz4.resize(LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(lz4.data()),
                                    int(raw.size() - 4), int(lz4.size())));
    std::vector<uint8_t> overlong(kMaxPaletteBlockSize + 1, 0);
    overlong[0] = 1;
    std::vector<uint8_t> predicted(w * h * 3, 1);
    std::vector<uint8_t> predictedLong(w * h * 3 + 1, 1);
    std::vector<uint8_t> predictedShort(w * h * 3 - 1, 1);
    std::vector<uint8_t> indexEqualsN = paletteBlock(17, 17);  // 17 colours: 8-bit indices; 17 is not below n
    std::vector<uint8_t> threeColours = paletteBlock(3, 0);
    threeColours.back() = 0xC0;  // last pixel's 2-bit index is 3, n = 3

    struct Case {
        const char* name;
        uint8_t codec;
        std::vector<uint8_t> payload;
        uint32_t width = 64, height = 64;
    };
    std::vector<Case> cases = {
        {"solid of 2 bytes", 0, {1, 2}},
        {"solid of 4 bytes", 0, {1, 2, 3, 4}},
        {"empty palette payload", 1, {}},
        {"palette mode byte 2", 1, Enveloped(2, paletteBlock(2, 0))},
        {"palette first byte 0", 1, Enveloped(0, std::vector<uint8_t>(1 + 3 + 512, 0))},
        {"palette block empty", 1, {0}},
        {"palette index equal to n (8-bit)", 1, Enveloped(0, indexEqualsN)},
        {"palette index equal to n (2-bit)", 1, Enveloped(0, threeColours)},
        {"palette block one byte short", 1,
         [&] {
             auto b = paletteBlock(2, 0);
             b.pop_back();
             return Enveloped(0, b);
         }()},
        {"palette block one byte long", 1,
         [&] {
             auto b = paletteBlock(2, 0);
             b.push_back(0);
             return Enveloped(0, b);
         }()},
        {"stored palette longer than 4865", 1, Enveloped(0, overlong)},
        {"zstd palette longer than 4865", 1, Enveloped(1, ZstdFrame(overlong))},
        {"zstd palette not a frame", 1, Enveloped(1, {1, 2, 3, 4, 5})},
        {"predicted mode byte 3", 2, Enveloped(3, predicted)},
        {"stored predicted short", 2, Enveloped(0, predictedShort)},
        {"stored predicted long", 2, Enveloped(0, predictedLong)},
        {"zstd predicted short", 2, Enveloped(1, ZstdFrame(predictedShort))},
        {"zstd predicted long", 2, Enveloped(1, ZstdFrame(predictedLong))},
        {"lz4 four bytes short", 3, lz4},
        {"lz4 garbage", 3, {0xFF, 0xFF, 0xFF}},
        {"cache hit is not a tile codec", 4, {0, 0, 0, 0}},
        {"codec 5", 5, {1, 2, 3}},
        {"codec 255", 255, {1, 2, 3}},
        {"width 0", 0, {1, 2, 3}, 0, 64},
        {"height 65", 0, {1, 2, 3}, 64, 65},
    };
    for (const Case& c : cases) {
        TavrelDecoder decoder;  // its own, so the warning's rate limit starts afresh
        std::vector<uint8_t> tile;
        orlith::test::LogCapture log;
        bool ok = decoder.DecodeTile(7, c.codec, c.payload.data() ? c.payload.data() : raw.data(), c.payload.size(), 0,
                                     0, c.width, c.height, tile);
        EXPECT_FALSE(ok) << c.name;
        std::string expected = "2|TavrelDecoder|Tile decode failed: cell 7 codec " + std::to_string(c.codec) + ", " +
                               std::to_string(c.payload.size()) + " bytes, " + std::to_string(c.width) + "x" +
                               std::to_string(c.height);
        EXPECT_EQ(log.lines(), std::vector<std::string>{expected}) << c.name;
    }
    TavrelDecoder decoder;
    std::vector<uint8_t> tile;
    orlith::test::LogCapture log;
    EXPECT_FALSE(decoder.DecodeTile(7, 0, nullptr, 3, 0, 0, 8, 8, tile));
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(CellCodec, ValidPayloadsOfEveryCodecDecode) {
    TavrelDecoder decoder;
    std::vector<uint8_t> tile;
    // Solid: every pixel the colour, alpha 255.
    std::vector<uint8_t> solid = {1, 2, 3};
    ASSERT_TRUE(decoder.DecodeTile(0, 0, solid.data(), 3, 0, 0, 5, 3, tile));
    ASSERT_EQ(tile.size(), 5u * 3 * 4);
    for (size_t i = 0; i < tile.size(); i += 4) EXPECT_EQ(LoadU32(&tile[i]), 0xFF030201u);
    // LZ4 (never produced by this host): expands to exactly w*h*4; alpha forced to 255.
    Bgra img = MakeImage(Content::Gradient, 20, 9);
    for (size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 7;
    std::vector<uint8_t> lz4(LZ4_compressBound(int(img.pixels.size())));
    lz4.resize(LZ4_compress_default(reinterpret_cast<const char*>(img.pixels.data()),
                                    reinterpret_cast<char*>(lz4.data()), int(img.pixels.size()), int(lz4.size())));
    ASSERT_TRUE(decoder.DecodeTile(0, 3, lz4.data(), lz4.size(), 0, 0, 20, 9, tile));
    for (size_t i = 0; i < tile.size(); i += 4) {
        ASSERT_EQ(std::memcmp(&tile[i], &img.pixels[i], 3), 0);
        ASSERT_EQ(tile[i + 3], 0xFF);
    }
    // A stored palette block of exactly 4865 bytes is accepted.
    std::vector<uint8_t> full(kMaxPaletteBlockSize, 0);
    full[0] = 255;
    ASSERT_TRUE(decoder.DecodeTile(0, 1, Enveloped(0, full).data(), kMaxPaletteBlockSize + 1, 0, 0, 64, 64, tile));
}
