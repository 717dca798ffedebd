// The H.264 encoder on openh264: what it reports of its long-term references against what a real
// decoder (libavcodec, as the viewer uses) makes of the stream, loss recovery from an LTR, the
// bit-rate rule, the options and the sequence-header rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_media/H264SliceHeaders.h"
#include "host_media/I420Conversion.h"
#include "host_media/OpenH264Encoder.h"
#include "host_media/TestH264Decoder.h"
#include "support/TestSupport.h"

using namespace brelin;
using orlith::test::DecodedPicture;
using orlith::test::LogCapture;
using orlith::test::TestH264Decoder;

namespace {

constexpr uint32_t kW = 640;
constexpr uint32_t kH = 352;

// A desktop-like picture that moves: a gradient with a textured block sliding across and a few
// stripes of "text" that scroll.
std::vector<uint8_t> Picture(uint32_t w, uint32_t h, int t) {
    std::vector<uint8_t> px(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t{y} * w + x) * 4];
            int b = (x * 255) / w, g = (y * 255) / h, r = 96;
            const int bx = static_cast<int>(x) - (40 + 6 * t), by = static_cast<int>(y) - 80;
            if (bx >= 0 && bx < 160 && by >= 0 && by < 120) {
                r = 128 + static_cast<int>(100 * std::sin(bx * 0.2) * std::cos(by * 0.15));
                g = (bx * 3 + by * 5) & 255;
                b = 255 - r;
            }
            if (((y + 2 * t) / 12) % 3 == 0 && x > 400 && x < 620 && ((x / 3 + y) % 7) < 3) r = g = b = 20;
            p[0] = static_cast<uint8_t>(b);
            p[1] = static_cast<uint8_t>(g);
            p[2] = static_cast<uint8_t>(r);
            p[3] = 255;
        }
    }
    return px;
}

struct I420 {
    std::vector<uint8_t> y, u, v;
};

I420 ToI420(const std::vector<uint8_t>& bgra, uint32_t w, uint32_t h) {
    I420 o;
    o.y.resize(size_t{w} * h);
    o.u.resize(size_t{w / 2} * (h / 2));
    o.v.resize(o.u.size());
    ConvertBgraToI420(bgra.data(), size_t{w} * 4, w, h, I420Planes{o.y.data(), o.u.data(), o.v.data(), w, w / 2});
    return o;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    const double mse = se / double(a.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

class Encoder {
public:
    explicit Encoder(uint32_t w = kW, uint32_t h = kH, uint32_t bitRate = 2'000'000, uint32_t ew = 0, uint32_t eh = 0)
        : w_(w), h_(h) {
        ok_ = enc_.Initialize(w, h, 30, bitRate, ew, eh, false);
    }
    bool ok() const { return ok_; }
    OpenH264Encoder& enc() { return enc_; }

    // Encodes picture t; one access unit.
    EncodedVideoFrame Encode(int t, EncodeOptions o = {}) {
        std::vector<EncodedVideoFrame> out;
        const auto px = Picture(w_, h_, t);
        EXPECT_TRUE(enc_.Encode(px.data(), w_, h_, uint64_t(t) * 33'333, out, o));
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? EncodedVideoFrame{} : out.front();
    }

private:
    uint32_t w_, h_;
    OpenH264Encoder enc_{OpenH264Encoder::Options{2, {}}};
    bool ok_ = false;
};

EncodeOptions Mark(int slot) {
    EncodeOptions o;
    o.ltrMarkSlot = slot;
    return o;
}
EncodeOptions Use(int slot) {
    EncodeOptions o;
    o.ltrUseMask = static_cast<uint16_t>(1u << slot);
    return o;
}

DecodedPicture DecodeOne(TestH264Decoder& d, const EncodedVideoFrame& f) {
    std::vector<DecodedPicture> out;
    EXPECT_TRUE(d.Decode(f.bytes, out));
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? DecodedPicture{} : out.front();
}

}  // namespace

TEST(OpenH264Encoder, KeyFrameCarriesParameterSetsAndIsKeptAsLongTermSlotZero) {
    Encoder e;
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.enc().LtrSlots(), 2);
    const EncodedVideoFrame first = e.Encode(0);
    EXPECT_TRUE(first.key);
    EXPECT_EQ(first.width, kW);
    EXPECT_EQ(first.height, kH);
    EXPECT_EQ(first.timestamp, 0u);
    ASSERT_GE(first.bytes.size(), 5u);
    // The access unit starts with a start code and a sequence parameter set.
    const size_t sc = first.bytes[2] == 1 ? 3 : 4;
    EXPECT_EQ(first.bytes[sc] & 0x1f, 7);
    EXPECT_TRUE(first.ltrInfoPresent);
    EXPECT_EQ(first.ltrInfoLow, 0);  // openh264 keeps the IDR as long-term index 0
    EXPECT_EQ(first.ltrInfoHigh, 0);

    const EncodedVideoFrame p = e.Encode(1);
    EXPECT_FALSE(p.key);
    EXPECT_EQ(p.ltrInfoLow, 0xFFFF);

    EncodeOptions key;
    key.keyFrame = true;
    key.smallKeyFrame = true;
    EXPECT_TRUE(e.Encode(2, key).key);
}

TEST(OpenH264Encoder, SizeOtherThanTheSourceFailsWithoutALogLine) {
    Encoder e;
    ASSERT_TRUE(e.ok());
    LogCapture logs;
    std::vector<EncodedVideoFrame> out;
    const auto px = Picture(kW - 2, kH, 0);
    EXPECT_FALSE(e.enc().Encode(px.data(), kW - 2, kH, 0, out, {}));
    EXPECT_FALSE(e.enc().Encode(nullptr, kW, kH, 0, out, {}));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(logs.lines().empty());
}

TEST(OpenH264Encoder, HardwareOnlyAndBadSizesFailInitialize) {
    OpenH264Encoder enc;
    LogCapture logs;
    EXPECT_FALSE(enc.Initialize(kW, kH, 30, 2'000'000, 0, 0, true));
    EXPECT_TRUE(logs.Contains("No usable hardware H.264 encoder on the capture adapter."));
    EXPECT_FALSE(enc.Initialize(641, kH, 30, 2'000'000, 0, 0, false));
    EXPECT_FALSE(enc.Initialize(kW, kH, 30, 2'000'000, 8, 8, false));
    EXPECT_FALSE(enc.IsInitialized());
    EXPECT_TRUE(enc.Initialize(kW, kH, 30, 2'000'000, 0, 0, false));
    EXPECT_TRUE(logs.Contains(
        "H.264 Encoder initialized (software, sync, CPU I420 input, LTR slots 2, 640x352 @ 30fps, 2 Mbps)."));
}

TEST(OpenH264Encoder, WithoutLtrTheOptionsAreIgnored) {
    setenv("BRELIN_NO_LTR", "1", 1);
    LogCapture logs;
    Encoder e;
    unsetenv("BRELIN_NO_LTR");
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.enc().LtrSlots(), 0);
    EXPECT_TRUE(logs.Contains("LTR slots 0,"));
    EXPECT_TRUE(e.Encode(0).key);
    for (int t = 1; t < 12; ++t) {
        const EncodedVideoFrame f = e.Encode(t, t == 6 ? Mark(1) : (t == 9 ? Use(1) : EncodeOptions{}));
        EXPECT_FALSE(f.key);
        EXPECT_FALSE(f.ltrInfoPresent);
        EXPECT_EQ(f.ltrInfoLow, 0xFFFF);
        EXPECT_EQ(f.ltrInfoHigh, 0);
    }
}

// The loss-recovery path end to end: a marked picture is acknowledged, later pictures are lost,
// and the recovery picture predicts from the LTR alone. A decoder that never saw the lost pictures
// then shows exactly what one that saw everything shows. Two marks are confirmed first, so the
// second is openh264's delayed kind (it stores the picture before the marking one).
TEST(OpenH264Encoder, LostPicturesAreRecoveredFromAnAcknowledgedLtr) {
    Encoder e;
    ASSERT_TRUE(e.ok());
    std::vector<EncodedVideoFrame> stream;
    int t = 0;
    stream.push_back(e.Encode(t++));
    for (; t < 5; ++t) stream.push_back(e.Encode(t));
    // First mark: requested for slot 1, which is where openh264 puts it after an IDR.
    EncodedVideoFrame marked = e.Encode(t++, Mark(1));
    EXPECT_EQ(marked.ltrInfoLow, 1);
    stream.push_back(marked);
    stream.push_back(e.Encode(t++));
    e.enc().AcknowledgeLtr(1);
    for (int i = 0; i < 4; ++i) stream.push_back(e.Encode(t++));
    // Second mark, into the slot holding the older picture (the IDR).
    marked = e.Encode(t++, Mark(0));
    EXPECT_EQ(marked.ltrInfoLow, 0);
    stream.push_back(marked);
    stream.push_back(e.Encode(t++));
    e.enc().AcknowledgeLtr(0);
    stream.push_back(e.Encode(t++));
    const size_t lastGood = stream.size() - 1;
    // These three never reach the second decoder.
    for (int i = 0; i < 3; ++i) stream.push_back(e.Encode(t++));
    const size_t recovery = stream.size();
    const EncodedVideoFrame rec = e.Encode(t++, Use(0));
    EXPECT_FALSE(rec.key);
    EXPECT_TRUE(rec.ltrInfoPresent);
    EXPECT_EQ(rec.ltrInfoHigh, 1) << "the recovery picture predicts from slot 0 only";
    stream.push_back(rec);
    for (int i = 0; i < 5; ++i) stream.push_back(e.Encode(t++));

    TestH264Decoder full, lossy;
    ASSERT_TRUE(full.ok());
    ASSERT_TRUE(lossy.ok());
    std::vector<DecodedPicture> fullPictures;
    for (const auto& f : stream) fullPictures.push_back(DecodeOne(full, f));
    for (size_t i = 0; i <= lastGood; ++i) EXPECT_EQ(DecodeOne(lossy, stream[i]), fullPictures[i]) << i;
    for (size_t i = recovery; i < stream.size(); ++i) {
        const DecodedPicture p = DecodeOne(lossy, stream[i]);
        EXPECT_TRUE(p == fullPictures[i]) << "picture " << i << " differs after the recovery";
        const I420 src = ToI420(Picture(kW, kH, static_cast<int>(i)), kW, kH);
        EXPECT_GT(Psnr(p.y, src.y), 30.0) << i;
    }

    // The test can fail: an ordinary picture after a loss does not decode the same.
    TestH264Decoder broken;
    for (size_t i = 0; i <= lastGood; ++i) DecodeOne(broken, stream[i]);
    EXPECT_FALSE(DecodeOne(broken, stream[lastGood + 2]) == fullPictures[lastGood + 2]);
}

// openh264 keeps one received LTR: confirming a newer one drops the older. A request to predict
// from the dropped one yields a picture whose information says that slot was not used.
TEST(OpenH264Encoder, UseMaskNamingASlotTheEncoderDroppedReportsItUnused) {
    Encoder e;
    ASSERT_TRUE(e.ok());
    int t = 0;
    e.Encode(t++);
    for (; t < 4; ++t) e.Encode(t);
    EXPECT_EQ(e.Encode(t++, Mark(1)).ltrInfoLow, 1);
    e.Encode(t++);
    e.enc().AcknowledgeLtr(1);
    e.Encode(t++);
    // Slot 0 (the IDR) is gone from openh264 now.
    const EncodedVideoFrame f = e.Encode(t++, Use(0));
    EXPECT_FALSE(f.key);
    EXPECT_TRUE(f.ltrInfoPresent);
    EXPECT_EQ(f.ltrInfoHigh & 1, 0);
    // Slot 1 still serves.
    EXPECT_EQ(e.Encode(t++, Use(1)).ltrInfoHigh, 2);
}

TEST(OpenH264Encoder, UnacknowledgedSlotIsNotUsedForRecovery) {
    Encoder e;
    ASSERT_TRUE(e.ok());
    int t = 0;
    e.Encode(t++);
    for (; t < 4; ++t) e.Encode(t);
    EXPECT_EQ(e.Encode(t++, Mark(1)).ltrInfoLow, 1);
    e.Encode(t++);
    const EncodedVideoFrame f = e.Encode(t++, Use(1));
    EXPECT_EQ(f.ltrInfoHigh & 2, 0);
}

// openh264 marks again only after feedback on its last mark; a new request gives the old mark up
// and the mark lands within two pictures.
TEST(OpenH264Encoder, MarkRequestWhileAnEarlierMarkWaitsStillMarks) {
    Encoder e;
    ASSERT_TRUE(e.ok());
    int t = 0;
    e.Encode(t++);
    for (; t < 4; ++t) e.Encode(t);
    EXPECT_EQ(e.Encode(t++, Mark(1)).ltrInfoLow, 1);
    for (int i = 0; i < 3; ++i) e.Encode(t++);
    int stored = -1;
    stored = e.Encode(t++, Mark(1)).ltrInfoLow;
    if (stored == 0xFFFF) stored = e.Encode(t++).ltrInfoLow;
    EXPECT_EQ(stored, 1);
    // Nothing is marked without a request.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(e.Encode(t++).ltrInfoLow, 0xFFFF);
}

TEST(OpenH264Encoder, ScaledEncodeHasTheEncodeSize) {
    Encoder e(kW, kH, 2'000'000, 480, 264);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e.enc().EncodeWidth(), 480u);
    TestH264Decoder d;
    for (int t = 0; t < 3; ++t) {
        const EncodedVideoFrame f = e.Encode(t);
        EXPECT_EQ(f.width, 480u);
        const DecodedPicture p = DecodeOne(d, f);
        EXPECT_EQ(p.width, 480);
        EXPECT_EQ(p.height, 264);
    }
}

// The bit-rate rule, on a clock of the test's own.
TEST(OpenH264Encoder, SetTargetBitrateThresholds) {
    uint64_t now = 10'000'000;
    OpenH264Encoder enc(OpenH264Encoder::Options{2, [&] { return now; }});
    ASSERT_TRUE(enc.Initialize(kW, kH, 30, 6'000'000, 0, 0, false));
    struct Step {
        uint64_t advanceUs;
        uint32_t request;
        uint32_t expected;
    };
    const Step steps[] = {
        {0, 4'000'000, 4'000'000},                                   // first change: applied
        {100'000, 3'333'333, 4'000'000},                             // 5/6 within 500 ms: ignored
        {0, 2'666'666, 2'666'666},                                   // 2/3: applied at once
        {100'000, 3'000'000, 2'666'666},                             // an increase within 500 ms: ignored
        {399'000, 2'200'000, 2'666'666},                             // 499 ms after the last accepted change
        {1'000, 2'600'000, 2'600'000},                               // 500 ms passed: any change applies
        {600'000, 5'000'000, 5'000'000}, {0, 5'000'000, 5'000'000},  // equal: nothing to do
    };
    for (const Step& s : steps) {
        now += s.advanceUs;
        EXPECT_TRUE(enc.SetTargetBitrate(s.request, 0));
        EXPECT_EQ(enc.BitRate(), s.expected) << "request " << s.request;
    }
    EXPECT_EQ(enc.FrameRate(), 30u);
    enc.SetTargetBitrate(5'000'000, 2);
    EXPECT_EQ(enc.FrameRate(), 5u);
    enc.SetTargetBitrate(5'000'000, 90);
    EXPECT_EQ(enc.FrameRate(), 60u);
    enc.SetTargetBitrate(5'000'000, 0);
    EXPECT_EQ(enc.FrameRate(), 60u);

    OpenH264Encoder idle;
    EXPECT_FALSE(idle.SetTargetBitrate(1'000'000, 0)) << "an accepted change with no encoder";
}

// The rate reaches openh264: after a drop to an eighth, pictures get much smaller.
TEST(OpenH264Encoder, LowerTargetShrinksThePictures) {
    Encoder e(kW, kH, 4'000'000);
    ASSERT_TRUE(e.ok());
    int t = 0;
    size_t before = 0, after = 0;
    for (; t < 30; ++t) {
        const size_t n = e.Encode(t).bytes.size();
        if (t >= 15) before += n;
    }
    ASSERT_TRUE(e.enc().SetTargetBitrate(500'000, 0));
    for (int i = 0; i < 30; ++i, ++t) {
        const size_t n = e.Encode(t).bytes.size();
        if (i >= 15) after += n;
    }
    EXPECT_LT(after * 3, before) << "before " << before << " after " << after;
}

TEST(SequenceHeaderRule, PrependsOnlyWhenNoParameterSetIsNearTheStart) {
    const std::vector<uint8_t> header = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce};
    struct Case {
        std::vector<uint8_t> frame;
        bool prepended;
    };
    std::vector<uint8_t> late(76, 0xAA);
    const uint8_t tail[] = {0, 0, 0, 1, 0x67, 1};
    std::copy(std::begin(tail), std::end(tail), late.begin() + 70);
    std::vector<uint8_t> shortSc = {0, 0, 1, 0x27, 0x42, 0, 0, 1, 0x65, 0x88};
    const Case cases[] = {
        {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88}, false},  // SPS first
        {shortSc, false},                                           // three-byte start code, nal_ref_idc 1
        {{0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65}, false},  // after a delimiter
        {{0, 0, 0, 1, 0x65, 0x88, 0x84}, true},                                    // slice only
        {late, true},                                                              // SPS past 64 bytes
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> f = c.frame;
        ApplySequenceHeaderRule(f, header);
        if (c.prepended) {
            ASSERT_EQ(f.size(), header.size() + c.frame.size());
            EXPECT_TRUE(std::equal(header.begin(), header.end(), f.begin()));
            EXPECT_TRUE(std::equal(c.frame.begin(), c.frame.end(), f.begin() + header.size()));
        } else {
            EXPECT_EQ(f, c.frame);
        }
    }
    std::vector<uint8_t> f = {0, 0, 0, 1, 0x65};
    ApplySequenceHeaderRule(f, {});
    EXPECT_EQ(f.size(), 5u) << "no header known: unchanged";
}

TEST(I420Conversion, MatchesTheIntegerFormulas) {
    // An odd width exercises the last chroma column; chroma comes from each block's top-left.
    const uint32_t w = 5, h = 3;
    std::vector<uint8_t> px(w * h * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 97 + 13) & 255);
    std::vector<uint8_t> y(w * h), u(3 * 2), v(3 * 2);
    ConvertBgraToI420(px.data(), w * 4, w, h, I420Planes{y.data(), u.data(), v.data(), w, 3});
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c < w; ++c) {
            const uint8_t* p = &px[(r * w + c) * 4];
            const int b = p[0], g = p[1], rr = p[2];
            EXPECT_EQ(y[r * w + c], std::min(255, ((16 * b + 157 * g + 47 * rr + 128) >> 8) + 16));
            if (r % 2 == 0 && c % 2 == 0) {
                EXPECT_EQ(u[(r / 2) * 3 + c / 2], std::clamp(((112 * b - 87 * g - 26 * rr + 128) >> 8) + 128, 0, 255));
                EXPECT_EQ(v[(r / 2) * 3 + c / 2], std::clamp(((112 * rr - 102 * g - 10 * b + 128) >> 8) + 128, 0, 255));
            }
        }
    // The extremes: black and white map to 16 and 235, grey chroma to 128.
    const uint8_t bw[8] = {0, 0, 0, 255, 255, 255, 255, 255};
    uint8_t yy[2], uu, vv;
    ConvertBgraToI420(bw, 8, 2, 1, I420Planes{yy, &uu, &vv, 2, 1});
    EXPECT_EQ(yy[0], 16);
    EXPECT_EQ(yy[1], 235);
    EXPECT_EQ(uu, 128);
    EXPECT_EQ(vv, 128);
}

// The slice-header reader on damaged input: every truncation and many single-bit flips of real
// access units either parse or fail cleanly (the sanitizer build checks the reads).
TEST(H264SliceHeaderReader, DamagedUnitsFailCleanly) {
    Encoder e;
    ASSERT_TRUE(e.ok());
    std::vector<EncodedVideoFrame> frames;
    frames.push_back(e.Encode(0));
    for (int t = 1; t < 6; ++t) frames.push_back(e.Encode(t, t == 4 ? Mark(1) : EncodeOptions{}));
    H264SliceHeaderReader good;
    H264ReferenceInfo info;
    ASSERT_TRUE(good.Read(frames[0].bytes, info));
    EXPECT_TRUE(info.idr);
    EXPECT_EQ(info.storedLongTermIdx, 0);
    EXPECT_GE(info.sliceCount, 1u);
    ASSERT_TRUE(good.Read(frames[4].bytes, info));
    EXPECT_EQ(info.storedLongTermIdx, 1);
    EXPECT_EQ(info.frameNum, 4u);

    uint32_t seed = 12345;
    for (const auto& f : frames) {
        for (size_t n = 0; n < f.bytes.size() && n < 400; ++n) {
            H264SliceHeaderReader r;
            r.Read(frames[0].bytes, info);  // parameter sets
            std::vector<uint8_t> cut(f.bytes.begin(), f.bytes.begin() + n);
            r.Read(cut, info);
        }
        for (int k = 0; k < 300; ++k) {
            H264SliceHeaderReader r;
            r.Read(frames[0].bytes, info);
            std::vector<uint8_t> bad(f.bytes.begin(), f.bytes.begin() + std::min<size_t>(f.bytes.size(), 200));
            seed = seed * 1103515245 + 12345;
            bad[(seed >> 8) % bad.size()] ^= static_cast<uint8_t>(1u << ((seed >> 4) & 7));
            r.Read(bad, info);
        }
    }
    H264SliceHeaderReader fresh;
    std::string why;
    EXPECT_FALSE(fresh.Read(frames[1].bytes, info, &why)) << "a P picture without its parameter sets";
    EXPECT_EQ(why, "slice refers to an unknown parameter set");
    EXPECT_FALSE(fresh.Read({}, info, &why));
    const std::vector<uint8_t> junk = {0, 0, 1, 0x65, 0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(fresh.Read(junk, info, &why));
}

TEST(H264SliceHeaderReader, EmulationPreventionBytesAreRemoved) {
    std::vector<uint8_t> out;
    H264UnescapeRbsp(std::vector<uint8_t>{0x11, 0, 0, 3, 1, 0, 0, 3, 0, 0, 3}, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x11, 0, 0, 1, 0, 0, 0, 0}));
}
