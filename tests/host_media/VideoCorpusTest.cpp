// The encoder on the screen corpus's video-like sequence, decoded by libavcodec as the viewer
// decodes it: every picture comes back close to its source.
#include <gtest/gtest.h>

#include <QImage>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "host_media/I420Conversion.h"
#include "host_media/OpenH264Encoder.h"
#include "host_media/TestH264Decoder.h"
#include "support/TestSupport.h"

using namespace brelin;
namespace fs = std::filesystem;

namespace {

struct Bgra {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> px;
};

std::vector<Bgra> LoadSequence(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".png") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<Bgra> out;
    for (const auto& f : files) {
        QImage q;
        if (!q.load(QString::fromStdString(f.string()))) continue;
        q = q.convertToFormat(QImage::Format_RGB32);
        Bgra b;
        b.w = static_cast<uint32_t>(q.width());
        b.h = static_cast<uint32_t>(q.height());
        b.px.resize(size_t{b.w} * b.h * 4);
        for (uint32_t y = 0; y < b.h; ++y)
            std::memcpy(&b.px[size_t{y} * b.w * 4], q.constScanLine(int(y)), size_t{b.w} * 4);
        out.push_back(std::move(b));
    }
    return out;
}

// Luma PSNR over a rectangle of two planes of the given width.
double PsnrY(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t width, uint32_t x0, uint32_t y0,
             uint32_t w, uint32_t h) {
    double se = 0;
    for (uint32_t y = y0; y < y0 + h; ++y)
        for (uint32_t x = x0; x < x0 + w; ++x) {
            const double d = double(a[size_t{y} * width + x]) - double(b[size_t{y} * width + x]);
            se += d * d;
        }
    const double mse = se / (double(w) * h);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

// At 8 Mbit/s (the rate a 1080p picture gets on a good link), over 45 pictures played forward and
// back so that most are predicted ones. Bounds on luma PSNR against the converted source: the whole
// picture at least 40 dB (mean 44 dB), the changing 640 x 360 region alone at least 36 dB (mean
// 42 dB); measured here 45.4 (48.7) and 41.5 (48.9) dB.
TEST(VideoCorpus, EncodedSequenceDecodesCloseToTheSource) {
    ORLITH_REQUIRE_CORPUS(corpus);
    const std::vector<Bgra> frames = LoadSequence(fs::path(corpus) / "seq_video");
    ASSERT_GE(frames.size(), 10u);
    const uint32_t w = frames[0].w, h = frames[0].h;
    OpenH264Encoder enc;
    ASSERT_TRUE(enc.Initialize(w, h, 30, 8'000'000, 0, 0, false));
    orlith::test::TestH264Decoder dec;
    ASSERT_TRUE(dec.ok());
    std::vector<uint8_t> y(size_t{w} * h), u(y.size() / 4), v(y.size() / 4);
    double sum = 0, worst = 99, regionSum = 0, regionWorst = 99;
    const int count = 45;
    const int n = static_cast<int>(frames.size());
    for (int i = 0; i < count; ++i) {
        const int period = 2 * (n - 1);
        const int k = i % period < n ? i % period : period - i % period;
        const Bgra& src = frames[size_t(k)];
        std::vector<EncodedVideoFrame> out;
        ASSERT_TRUE(enc.Encode(src.px.data(), w, h, uint64_t(i) * 33'333, out, {}));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].key, i == 0);
        std::vector<orlith::test::DecodedPicture> pics;
        ASSERT_TRUE(dec.Decode(out[0].bytes, pics));
        ASSERT_EQ(pics.size(), 1u) << "picture " << i;
        ASSERT_EQ(pics[0].width, int(w));
        ASSERT_EQ(pics[0].height, int(h));
        ConvertBgraToI420(src.px.data(), size_t{w} * 4, w, h, I420Planes{y.data(), u.data(), v.data(), w, w / 2});
        const double p = PsnrY(pics[0].y, y, w, 0, 0, w, h);
        const double r = PsnrY(pics[0].y, y, w, 640, 360, 640, 360);
        sum += p;
        worst = std::min(worst, p);
        regionSum += r;
        regionWorst = std::min(regionWorst, r);
    }
    std::printf(
        "seq_video 1920x1080 @ 8 Mbit/s, luma PSNR: whole picture mean %.2f dB, worst %.2f dB; moving region "
        "mean %.2f dB, worst %.2f dB\n",
        sum / count, worst, regionSum / count, regionWorst);
    EXPECT_GE(worst, 40.0);
    EXPECT_GE(sum / count, 44.0);
    EXPECT_GE(regionWorst, 36.0);
    EXPECT_GE(regionSum / count, 42.0);
}
