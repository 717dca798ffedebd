// Every corpus image through the encoder and the decoder, and the three sequences replayed as
// a session would send them: changed cells only, the host cache reserving and confirming slots
// and the viewer resolving hits from its own cache. All of it must come back pixel-exact.
#include <gtest/gtest.h>

#include <QImage>
#include <QString>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <numeric>

#include "codec/HostTileCache.h"
#include "codec/TavrelDecoder.h"
#include "codec/TavrelEncoder.h"
#include "codec/ViewerTileCache.h"
#include "support/TestSupport.h"

using namespace brelin;
namespace fs = std::filesystem;

namespace {

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bgra;
};

Picture Load(const fs::path& path) {
    QImage q;
    EXPECT_TRUE(q.load(QString::fromStdString(path.string()))) << path;
    q = q.convertToFormat(QImage::Format_RGB32);
    Picture p;
    p.width = uint32_t(q.width());
    p.height = uint32_t(q.height());
    p.bgra.resize(size_t{p.width} * p.height * 4);
    for (uint32_t y = 0; y < p.height; ++y)
        std::memcpy(p.bgra.data() + size_t{y} * p.width * 4, q.constScanLine(int(y)), size_t{p.width} * 4);
    return p;
}

std::vector<fs::path> Pngs(const fs::path& dir) {
    std::vector<fs::path> v;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ".png") v.push_back(e.path());
    std::sort(v.begin(), v.end());
    return v;
}

bool SameColours(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t& firstDiff) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i += 4)
        if (std::memcmp(&a[i], &b[i], 3) != 0) {
            firstDiff = i / 4;
            return false;
        }
    return true;
}

bool CellDiffers(const Picture& a, const Picture& b, const CellRect& r) {
    for (uint32_t y = 0; y < r.height; ++y) {
        size_t off = (size_t{r.y} + y) * a.width * 4 + size_t{r.x} * 4;
        if (std::memcmp(&a.bgra[off], &b.bgra[off], size_t{r.width} * 4) != 0) return true;
    }
    return false;
}

// A host and a viewer joined by perfect feedback: every message arrives, every slot the host
// reserves is confirmed before the next frame.
class Session {
public:
    Session(uint32_t w, uint32_t h) : canvas_(size_t{w} * h * 4, 0), width_(w) { encoder_.Initialize(w, h); }

    uint64_t hits = 0;

    void Send(const Picture& p, const std::vector<uint32_t>& cells) {
        std::vector<EncodedCell> out;
        ASSERT_TRUE(encoder_.EncodeCells(p.bgra.data(), cells, out, &host_));
        ++sequence_;  // the batch header
        std::vector<uint32_t> acks;
        for (EncodedCell& c : out) {
            c.sequence = sequence_++;
            if (c.codec == uint8_t(TavrelCodec::CacheHit)) {
                ++hits;
            } else if (c.payload.size() >= kTavrelMinReservePayload) {
                if (auto slot = host_.Reserve(c.contentHash, c.sequence)) {
                    c.flags |= kTavrelFlagCacheSlot;
                    c.cacheSlot = *slot;
                }
            }
            std::vector<uint8_t> message;
            BuildTavrelCell(c, message);
            auto view = ParseTavrelCell(std::span<const uint8_t>(message).subspan(kMessageHeaderSize));
            ASSERT_TRUE(view);
            CellRect r = *encoder_.grid().Rect(view->cellIndex);
            std::vector<uint8_t> tile;
            ASSERT_TRUE(decoder_.DecodeCell(*view, r, viewer_, tile)) << "cell " << view->cellIndex;
            for (uint32_t y = 0; y < r.height; ++y)
                std::memcpy(&canvas_[(size_t{r.y} + y) * width_ * 4 + size_t{r.x} * 4], &tile[size_t{y} * r.width * 4],
                            size_t{r.width} * 4);
            acks.push_back(c.sequence);
        }
        for (uint32_t s : acks) host_.Confirm(s);
    }

    const std::vector<uint8_t>& canvas() const { return canvas_; }
    const CellGrid& grid() const { return encoder_.grid(); }

private:
    TavrelEncoder encoder_;
    TavrelDecoder decoder_;
    HostTileCache host_;
    ViewerTileCache viewer_;
    std::vector<uint8_t> canvas_;
    uint32_t width_;
    uint32_t sequence_ = 1;
};

}  // namespace

TEST(CorpusRoundTrip, EveryImageDecodesPixelExact) {
    ORLITH_REQUIRE_CORPUS(corpus);
    std::vector<fs::path> images = Pngs(corpus);
    for (const char* seq : {"seq_scroll", "seq_typing", "seq_video"}) {
        auto frames = Pngs(fs::path(corpus) / seq);
        images.insert(images.end(), frames.begin(), frames.end());
    }
    ASSERT_GE(images.size(), 18u);
    for (const auto& path : images) {
        Picture p = Load(path);
        Session s(p.width, p.height);
        std::vector<uint32_t> all(s.grid().cellCount());
        std::iota(all.begin(), all.end(), 0u);
        s.Send(p, all);
        size_t at = 0;
        ASSERT_TRUE(SameColours(s.canvas(), p.bgra, at))
            << path << ": first differing pixel at " << at % p.width << "," << at / p.width;
    }
}

TEST(CorpusRoundTrip, SequencesReplayExactlyThroughBothCaches) {
    ORLITH_REQUIRE_CORPUS(corpus);
    for (const char* seq : {"seq_scroll", "seq_typing", "seq_video"}) {
        auto paths = Pngs(fs::path(corpus) / seq);
        ASSERT_GE(paths.size(), 2u) << seq;
        Picture prev = Load(paths[0]);
        Session s(prev.width, prev.height);
        std::vector<uint32_t> all(s.grid().cellCount());
        std::iota(all.begin(), all.end(), 0u);
        s.Send(prev, all);
        for (size_t f = 1; f < paths.size(); ++f) {
            Picture cur = Load(paths[f]);
            std::vector<uint32_t> dirty;
            for (uint32_t i = 0; i < s.grid().cellCount(); ++i)
                if (CellDiffers(prev, cur, *s.grid().Rect(i))) dirty.push_back(i);
            if (!dirty.empty()) s.Send(cur, dirty);
            size_t at = 0;
            ASSERT_TRUE(SameColours(s.canvas(), cur.bgra, at)) << seq << " frame " << f << ": pixel " << at;
            prev = std::move(cur);
        }
        // Scrolling by 40 pixels realigns content with the cell grid every 8 frames, and the
        // typing sequence repeats whole cells: both must have been served from the cache.
        if (std::string(seq) != "seq_video") {
            EXPECT_GT(s.hits, 0u) << seq;
        }
    }
}
