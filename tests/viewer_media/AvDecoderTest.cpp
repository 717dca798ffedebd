#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "support/TestH264Encoder.h"
#include "support/TestSupport.h"
#include "viewer_media/AvDecoder.h"

namespace brelin {
namespace {

using orlith::test::EncodedPicture;
using orlith::test::I420Picture;
using orlith::test::MovingPicture;
using orlith::test::TestH264Encoder;

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

// The source's chroma in NV12's interleaved order, for comparison with the decoder's output.
std::vector<uint8_t> InterleavedChroma(const I420Picture& p) {
    std::vector<uint8_t> uv(size_t{p.width} * (p.height / 2));
    for (uint32_t y = 0; y < p.height / 2; ++y)
        for (uint32_t x = 0; x < p.width / 2; ++x) {
            uv[size_t{y} * p.width + 2 * x] = p.u()[size_t{y} * (p.width / 2) + x];
            uv[size_t{y} * p.width + 2 * x + 1] = p.v()[size_t{y} * (p.width / 2) + x];
        }
    return uv;
}

struct Stream {
    std::vector<I420Picture> sources;
    std::vector<EncodedPicture> units;
};

Stream Encode(uint32_t w, uint32_t h, int frames, int slices = 4) {
    TestH264Encoder encoder;
    EXPECT_TRUE(encoder.Initialize(w, h, 4'000'000, slices));
    Stream s;
    for (int t = 0; t < frames; ++t) {
        s.sources.push_back(MovingPicture(w, h, t));
        s.units.push_back(encoder.Encode(s.sources.back()));
        EXPECT_FALSE(s.units.back().accessUnit.empty()) << "frame " << t;
    }
    return s;
}

bool Decode(AvDecoder& d, const std::vector<uint8_t>& unit, uint64_t ts, std::vector<AvDecoder::OutputFrame>& out) {
    return d.DecodePacket(unit.data(), unit.size(), ts, 0, 0, out);
}

// Every picture leaves the call that carried it (no reordering delay), at the stream's size, with
// its access unit's timestamp, as NV12 close to the source in luma and in both chroma planes.
TEST(AvDecoder, DecodesEachPictureAtOnceAsNv12) {
    struct Case {
        uint32_t w, h;
        int slices;
    };
    for (const Case c : {Case{640, 368, 4}, Case{1366, 768, 4}, Case{320, 240, 1}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        Stream s = Encode(c.w, c.h, 8, c.slices);
        AvDecoder decoder;
        ASSERT_TRUE(decoder.Initialize(1920, 1080));
        EXPECT_GE(decoder.sliceThreads(), 1);
        for (size_t t = 0; t < s.units.size(); ++t) {
            std::vector<AvDecoder::OutputFrame> out;
            ASSERT_TRUE(Decode(decoder, s.units[t].accessUnit, 1000 + t, out)) << "frame " << t;
            ASSERT_EQ(out.size(), 1u) << "frame " << t;
            const auto& f = out[0];
            EXPECT_EQ(f.width, c.w);
            EXPECT_EQ(f.height, c.h);
            EXPECT_EQ(f.timestamp, 1000 + t);
            ASSERT_EQ(f.nv12.size(), size_t{c.w} * c.h * 3 / 2);
            const I420Picture& src = s.sources[t];
            // 4 Mbit/s on smooth content: the stated bound is 32 dB in luma and chroma.
            EXPECT_GT(Psnr(f.nv12.data(), src.y(), size_t{c.w} * c.h), 32.0) << "frame " << t;
            const auto uv = InterleavedChroma(src);
            EXPECT_GT(Psnr(f.nv12.data() + size_t{c.w} * c.h, uv.data(), uv.size()), 32.0) << "frame " << t;
        }
    }
}

// A damaged access unit returns false and shows nothing; the decoder keeps its references, so the
// next IDR, or a recovery picture that predicts from a long-term reference decoded before the
// damage, comes out exactly as a decoder that never saw the damage makes it.
TEST(AvDecoder, RecoversAfterCorruptInputAtIdrAndLongTermRecovery) {
    enum Damage { FlippedBytes, Truncated, Garbage };
    enum Repair { Idr, LtrRecovery };
    for (Damage damage : {FlippedBytes, Truncated, Garbage}) {
        for (Repair repair : {Idr, LtrRecovery}) {
            SCOPED_TRACE(testing::Message() << "damage " << damage << " repair " << repair);
            const uint32_t w = 640, h = 368;
            TestH264Encoder encoder;
            ASSERT_TRUE(encoder.Initialize(w, h));
            std::vector<std::vector<uint8_t>> units;
            for (int t = 0; t < 12; ++t) {
                if (t == 1) encoder.ConfirmLongTermReference(0);  // the IDR arrived
                bool idr = false;
                if (t == 9 && repair == Idr) idr = true;
                if (t == 9 && repair == LtrRecovery) encoder.RequestRecovery(0, 5);
                auto p = encoder.Encode(MovingPicture(w, h, t), idr);
                ASSERT_FALSE(p.accessUnit.empty());
                if (t == 9) {
                    EXPECT_EQ(p.idr, repair == Idr);
                }
                units.push_back(std::move(p.accessUnit));
            }

            AvDecoder clean, damaged;
            ASSERT_TRUE(clean.Initialize(w, h));
            ASSERT_TRUE(damaged.Initialize(w, h));
            std::vector<std::vector<uint8_t>> reference(units.size());
            for (size_t t = 0; t < units.size(); ++t) {
                std::vector<AvDecoder::OutputFrame> out;
                ASSERT_TRUE(Decode(clean, units[t], t, out));
                ASSERT_EQ(out.size(), 1u);
                reference[t] = out[0].nv12;
            }

            for (size_t t = 0; t < units.size(); ++t) {
                std::vector<AvDecoder::OutputFrame> out;
                if (t == 5) {
                    std::vector<uint8_t> bad = units[t];
                    if (damage == FlippedBytes) {
                        for (size_t i = bad.size() / 2; i < bad.size() / 2 + 40 && i < bad.size(); ++i) bad[i] ^= 0x5A;
                    } else if (damage == Truncated) {
                        bad.resize(bad.size() / 2);
                    } else {
                        std::mt19937 random(5);
                        bad.assign(2000, 0);
                        for (auto& b : bad) b = static_cast<uint8_t>(random());
                        // Keep a slice start code and header byte so the decoder parses it as a P slice.
                        const uint8_t start[] = {0, 0, 0, 1, 0x41};
                        std::memcpy(bad.data(), start, sizeof(start));
                    }
                    EXPECT_FALSE(Decode(damaged, bad, t, out));
                    EXPECT_TRUE(out.empty());
                    continue;
                }
                if (t > 5 && t < 9) continue;  // the viewer decodes nothing until the repair
                ASSERT_TRUE(Decode(damaged, units[t], t, out)) << "frame " << t;
                ASSERT_EQ(out.size(), 1u);
                EXPECT_TRUE(out[0].nv12 == reference[t]) << "frame " << t << " differs from the clean decode";
            }
        }
    }
}

// A new IDR with another size mid-stream: the decoder follows the stream's size and logs it.
TEST(AvDecoder, FollowsAResolutionChangeMidStream) {
    orlith::test::LogCapture log;
    AvDecoder decoder;
    ASSERT_TRUE(decoder.Initialize(1920, 1080));
    struct Size {
        uint32_t w, h;
    };
    uint64_t ts = 0;
    for (const Size size : {Size{640, 368}, Size{320, 240}, Size{800, 600}}) {
        Stream s = Encode(size.w, size.h, 3);
        for (size_t t = 0; t < s.units.size(); ++t) {
            std::vector<AvDecoder::OutputFrame> out;
            ASSERT_TRUE(decoder.DecodePacket(s.units[t].accessUnit.data(), s.units[t].accessUnit.size(), ++ts, size.w,
                                             size.h, out));
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].width, size.w);
            EXPECT_EQ(out[0].height, size.h);
            EXPECT_EQ(out[0].nv12.size(), size_t{size.w} * size.h * 3 / 2);
            EXPECT_GT(Psnr(out[0].nv12.data(), s.sources[t].y(), size_t{size.w} * size.h), 32.0);
            decoder.Recycle(std::move(out[0]));
        }
        EXPECT_EQ(decoder.visibleWidth(), size.w);
        EXPECT_EQ(decoder.visibleHeight(), size.h);
    }
    EXPECT_TRUE(log.Contains("Updating decoder stream dimensions to 320x240"));
    EXPECT_TRUE(log.Contains("Decoded buffer format: 320x240"));
    EXPECT_TRUE(log.Contains("Decoded buffer format: 800x600"));
}

TEST(AvDecoder, RejectsCallsWithoutInputOrInitialisationAndKeepsTheSizeForZero) {
    Stream s = Encode(320, 240, 1, 1);
    std::vector<AvDecoder::OutputFrame> out;
    AvDecoder decoder;
    EXPECT_FALSE(decoder.DecodePacket(s.units[0].accessUnit.data(), s.units[0].accessUnit.size(), 1, 0, 0, out));
    ASSERT_TRUE(decoder.Initialize(1920, 1080));
    EXPECT_FALSE(decoder.DecodePacket(nullptr, 10, 1, 0, 0, out));
    EXPECT_FALSE(decoder.DecodePacket(s.units[0].accessUnit.data(), 0, 1, 0, 0, out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(decoder.DecodePacket(s.units[0].accessUnit.data(), s.units[0].accessUnit.size(), 1, 0, 0, out));
    EXPECT_EQ(decoder.visibleWidth(), 1920u);  // width 0: the stored size stays
    EXPECT_EQ(decoder.visibleHeight(), 1080u);
    decoder.Shutdown();
    decoder.Shutdown();
    EXPECT_FALSE(decoder.DecodePacket(s.units[0].accessUnit.data(), s.units[0].accessUnit.size(), 1, 0, 0, out));
}

}  // namespace
}  // namespace brelin
