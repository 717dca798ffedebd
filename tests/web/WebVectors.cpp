// web_vectors OUTDIR: writes what the browser viewer's tests check the page's code against, all
// made by the native code itself:
//   streams/NAME.tvl    the messages a host sends (Hello, then TavrelBatch and TavrelCell messages
//                       of three frames: a full refresh, a scroll by a move plus the cells it left
//                       wrong, and a scroll by whole cells that the cell cache answers)
//   streams/NAME.bgra   the picture a viewer must show after them: u32 width, u32 height, BGRA
//   cells.bin           single cells: codec, size, payload and the native decoder's verdict and
//                       pixels, for every codec, for edge sizes and for damaged payloads
//                       (u8 codec, u8 width, u8 height, u8 flags: 1 decodes, 2 damaged; u32
//                       payload length, payload, and the BGRA pixels when it decodes)
//   keyboard.json       the shared keyboard table
//   manifest.json       the stream names and counts
// Streams come from the corpus images (ORLITH_CORPUS) when present, and always from synthetic ones.
#include <lz4.h>
#include <zstd.h>

#include <QImage>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "codec/CellCodec.h"
#include "codec/CellGrid.h"
#include "codec/HostTileCache.h"
#include "codec/Synthetic.h"
#include "codec/TavrelEncoder.h"
#include "codec/TavrelMessages.h"
#include "host_media/KeyboardTable.h"
#include "transport/VideoFragments.h"
#include "transport/VideoFramePayload.h"
#include "transport/WireProtocol.h"

using namespace brelin;
namespace fs = std::filesystem;

namespace {

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;  // BGRA, alpha 255
};

Picture FromBgra(const orlith::test::Bgra& b) {
    return {b.width, b.height, b.pixels};
}

bool LoadPng(const std::string& path, Picture& p) {
    QImage q;
    if (!q.load(QString::fromStdString(path))) return false;
    q = q.convertToFormat(QImage::Format_RGB32);
    p.width = static_cast<uint32_t>(q.width());
    p.height = static_cast<uint32_t>(q.height());
    p.pixels.resize(size_t{p.width} * p.height * 4);
    for (uint32_t y = 0; y < p.height; ++y)
        std::memcpy(p.pixels.data() + size_t{y} * p.width * 4, q.constScanLine(static_cast<int>(y)),
                    size_t{p.width} * 4);
    return true;
}

// The picture scrolled up by d rows, the rows that scroll in taken from its top.
Picture Scrolled(const Picture& p, uint32_t d) {
    Picture s = p;
    const size_t pitch = size_t{p.width} * 4;
    for (uint32_t y = 0; y < p.height; ++y)
        std::memcpy(s.pixels.data() + y * pitch, p.pixels.data() + ((y + d) % p.height) * pitch, pitch);
    return s;
}

void ApplyMove(Picture& c, const MoveRect& m) {
    const size_t pitch = size_t{c.width} * 4;
    std::vector<uint8_t> copy(size_t{m.width} * 4 * m.height);
    for (uint32_t y = 0; y < m.height; ++y)
        std::memcpy(copy.data() + size_t{y} * m.width * 4, c.pixels.data() + (m.srcY + y) * pitch + m.srcX * 4,
                    size_t{m.width} * 4);
    for (uint32_t y = 0; y < m.height; ++y)
        std::memcpy(c.pixels.data() + (m.dstY + y) * pitch + m.dstX * 4, copy.data() + size_t{y} * m.width * 4,
                    size_t{m.width} * 4);
}

bool CellDiffers(const Picture& a, const Picture& b, const CellRect& r) {
    const size_t pitch = size_t{a.width} * 4;
    for (uint32_t y = r.y; y < r.y + r.height; ++y)
        if (std::memcmp(a.pixels.data() + y * pitch + r.x * 4, b.pixels.data() + y * pitch + r.x * 4,
                        size_t{r.width} * 4) != 0)
            return true;
    return false;
}

// A host's session over one picture, numbered as a new session numbers its messages.
class StreamWriter {
public:
    explicit StreamWriter(const Picture& first) : width_(first.width), height_(first.height) {
        encoder_.Initialize(width_, height_, 4);
        HelloMessage hello;
        hello.capabilities = kHostCapabilities;
        hello.screenWidth = width_;
        hello.screenHeight = height_;
        stream = BuildHello(hello);
    }

    // One frame: its moves, then the listed cells of the picture. Every slot reserved by an
    // earlier frame counts as acknowledged, as the viewer's feedback would have confirmed it.
    bool Frame(const Picture& pic, const std::vector<MoveRect>& moves, const std::vector<uint32_t>& cells) {
        for (uint32_t s : reserved_) cache_.Confirm(s);
        reserved_.clear();
        std::vector<EncodedCell> encoded;
        if (!cells.empty() && !encoder_.EncodeCells(pic.pixels.data(), cells, encoded, &cache_)) return false;
        TavrelBatchHeader batch;
        batch.sequence = sequence_++;
        batch.frameNumber = encoded.empty() ? encoder_.frameCounter() : encoded.front().frameNumber;
        batch.previousFrame = previous_;
        batch.cellCount = static_cast<uint16_t>(encoded.size());
        batch.captureTimeUs = 1000 * (batch.frameNumber + 1);
        batch.moves = moves;
        previous_ = batch.frameNumber;
        if (!BuildTavrelBatch(batch, stream)) return false;
        for (EncodedCell& cell : encoded) {
            cell.sequence = sequence_++;
            if (cell.codec != static_cast<uint8_t>(TavrelCodec::CacheHit) &&
                cell.payload.size() >= kTavrelMinReservePayload) {
                if (auto slot = cache_.Reserve(cell.contentHash, cell.sequence)) {
                    cell.flags |= kTavrelFlagCacheSlot;
                    cell.cacheSlot = *slot;
                    reserved_.push_back(cell.sequence);
                }
            }
            // Every third cell carries the optional 8-byte field a viewer must skip.
            if (cell.sequence % 3 == 0) cell.flags |= kTavrelFlagReserved;
            BuildTavrelCell(cell, stream);
            ++counts[cell.codec];
        }
        ++frames;
        return true;
    }

    std::vector<uint8_t> stream;
    uint32_t counts[kTavrelCodecCount] = {};
    uint32_t frames = 0;

private:
    uint32_t width_, height_;
    TavrelEncoder encoder_;
    HostTileCache cache_;
    std::vector<uint32_t> reserved_;
    uint32_t sequence_ = 1;
    uint32_t previous_ = 0;
};

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool WriteStream(const fs::path& dir, const std::string& name, const Picture& pic, nlohmann::json& manifest) {
    StreamWriter w(pic);
    CellGrid grid(pic.width, pic.height);
    std::vector<uint32_t> all(grid.cellCount());
    std::iota(all.begin(), all.end(), 0u);
    if (!w.Frame(pic, {}, all)) return false;

    // A scroll of 37 rows: a move for the part that stays on screen, then the cells that differ.
    Picture canvas = pic;
    Picture second = Scrolled(pic, 37);
    std::vector<MoveRect> moves;
    if (pic.height > 37 && pic.width <= 65535 && pic.height <= 65535) {
        MoveRect m{0, 37, 0, 0, static_cast<uint16_t>(pic.width), static_cast<uint16_t>(pic.height - 37)};
        moves.push_back(m);
        ApplyMove(canvas, m);
    }
    std::vector<uint32_t> dirty;
    for (uint32_t i = 0; i < grid.cellCount(); ++i)
        if (CellDiffers(canvas, second, *grid.Rect(i))) dirty.push_back(i);
    if (!w.Frame(second, moves, dirty)) return false;

    // A scroll by whole cells, sent as cells: most of them are already in the viewer's cache.
    Picture third = Scrolled(second, 128);
    if (!w.Frame(third, {}, all)) return false;

    WriteFile(dir / (name + ".tvl"), w.stream);
    std::vector<uint8_t> expected;
    PutU32(expected, third.width);
    PutU32(expected, third.height);
    expected.insert(expected.end(), third.pixels.begin(), third.pixels.end());
    WriteFile(dir / (name + ".bgra"), expected);
    manifest["streams"].push_back({{"name", name},
                                   {"width", pic.width},
                                   {"height", pic.height},
                                   {"frames", w.frames},
                                   {"codecs", std::vector<uint32_t>(w.counts, w.counts + kTavrelCodecCount)}});
    return true;
}

// ---- Single cells --------------------------------------------------------------------------------

struct CellCase {
    uint8_t codec;
    uint32_t width, height;
    std::vector<uint8_t> payload;
    bool damaged = false;  // a valid payload with bytes changed: what a decoder makes of it is its own
};

class CellWriter {
public:
    CellWriter() : dctx_(ZSTD_createDCtx()) {}
    ~CellWriter() { ZSTD_freeDCtx(dctx_); }

    // Records the case with the native decoder's verdict and pixels.
    void Add(const CellCase& c) {
        std::vector<uint8_t> tile(size_t{c.width} * c.height * 4, 0);
        bool ok = false;
        const uint8_t* p = c.payload.empty() ? &empty_ : c.payload.data();
        switch (static_cast<TavrelCodec>(c.codec)) {
            case TavrelCodec::Solid:
                ok = DecodeSolid(p, c.payload.size(), c.width, c.height, tile.data());
                break;
            case TavrelCodec::Palette:
                ok = DecodePalette(dctx_, scratch_, p, c.payload.size(), c.width, c.height, tile.data());
                break;
            case TavrelCodec::Predicted:
                ok = DecodePredicted(dctx_, scratch_, p, c.payload.size(), c.width, c.height, tile.data());
                break;
            case TavrelCodec::Lz4:
                ok = DecodeLz4(p, c.payload.size(), c.width, c.height, tile.data());
                break;
            default:
                ok = false;
        }
        out.push_back(c.codec);
        out.push_back(static_cast<uint8_t>(c.width));
        out.push_back(static_cast<uint8_t>(c.height));
        out.push_back(static_cast<uint8_t>((ok ? 1 : 0) | (c.damaged ? 2 : 0)));
        PutU32(out, static_cast<uint32_t>(c.payload.size()));
        out.insert(out.end(), c.payload.begin(), c.payload.end());
        if (ok) out.insert(out.end(), tile.begin(), tile.end());
        ++count;
        okCount += ok;
    }

    std::vector<uint8_t> out;
    uint32_t count = 0, okCount = 0;

private:
    ZSTD_DCtx* dctx_;
    std::vector<uint8_t> scratch_;
    uint8_t empty_ = 0;
};

std::vector<uint8_t> Lz4Of(const uint8_t* cell, size_t pitch, uint32_t w, uint32_t h) {
    std::vector<uint8_t> raw(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y) std::memcpy(raw.data() + size_t{y} * w * 4, cell + y * pitch, size_t{w} * 4);
    std::vector<uint8_t> out(LZ4_compressBound(static_cast<int>(raw.size())));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(out.data()),
                                 static_cast<int>(raw.size()), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::vector<uint8_t> Stored(const std::vector<uint8_t>& block) {
    std::vector<uint8_t> out{kEnvelopeStored};
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

void WriteCells(CellWriter& w) {
    using orlith::test::Content;
    using orlith::test::MakeImage;
    CompressionContext ctx;
    std::mt19937 rng(7);
    const std::pair<uint32_t, uint32_t> sizes[] = {{64, 64}, {1, 1}, {2, 64}, {64, 1}, {37, 53}, {22, 56}};
    const Content kinds[] = {Content::Flat, Content::Text, Content::Palette, Content::Gradient, Content::Noise};
    std::vector<CellCase> valid;
    for (auto [cw, ch] : sizes) {
        for (Content k : kinds) {
            auto img = MakeImage(k, 64, 64, cw * 100 + ch);
            CellCase c{0, cw, ch, {}};
            c.codec = static_cast<uint8_t>(EncodeCell(img.pixels.data(), img.pitch(), cw, ch, ctx, c.payload));
            valid.push_back(c);
            // The same cell as the raw blocks a peer may send stored, and as LZ4.
            unsigned colours = PaletteCode(img.pixels.data(), img.pitch(), cw, ch, ctx);
            if (colours >= 2) valid.push_back({1, cw, ch, Stored(ctx.block)});
            PredictedCode(img.pixels.data(), img.pitch(), cw, ch, ctx.block);
            valid.push_back({2, cw, ch, Stored(ctx.block)});
            valid.push_back({3, cw, ch, Lz4Of(img.pixels.data(), img.pitch(), cw, ch)});
        }
    }
    // Palettes of every index width, up to 256 colours, each through the envelope.
    for (unsigned n : {2u, 3u, 4u, 5u, 16u, 17u, 200u, 256u}) {
        orlith::test::Bgra img(64, 64);
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x) img.set(x, y, ((y * 64 + x) * 7 % n) * 0x010305 + 0x102030);
        if (PaletteCode(img.pixels.data(), img.pitch(), 64, 64, ctx) != n) continue;
        std::vector<uint8_t> payload;
        Envelope(ctx.zstd(), ctx.block.data(), ctx.block.size(), ctx.envelope, payload);
        valid.push_back({1, 64, 64, payload});
    }
    for (const CellCase& c : valid) w.Add(c);

    // Payloads that break a rule, from the list every viewer must reject.
    w.Add({0, 8, 8, {1, 2}});
    w.Add({0, 8, 8, {1, 2, 3, 4}});
    w.Add({1, 8, 8, {kEnvelopeStored, 0, 1, 2, 3}});                          // first byte 0: one colour
    w.Add({1, 2, 1, {kEnvelopeStored, 1, 1, 2, 3, 4, 5, 6, 0x04}});           // padding bits set: still decodes
    w.Add({1, 2, 1, {kEnvelopeStored, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0F}});  // index 3 of 3 colours
    w.Add({1, 64, 64, std::vector<uint8_t>(4867, 1)});                        // stored block over 4865 bytes
    w.Add({2, 4, 4, {kEnvelopeStored, 1, 2, 3}});                             // wrong length
    w.Add({2, 4, 4, {0x02, 1, 2, 3}});                                        // unknown envelope mode
    w.Add({5, 4, 4, {1, 2, 3}});                                              // unknown codec
    w.Add({3, 4, 4, {0x00}});                                                 // LZ4 of 0 bytes

    // Damaged copies of every valid payload: flipped bytes, cut ends, extra bytes, forged modes.
    for (const CellCase& c : valid) {
        for (int m = 0; m < 24; ++m) {
            CellCase d = c;
            d.damaged = true;
            if (d.payload.empty()) continue;
            switch (m % 6) {
                case 0:
                case 1:
                    d.payload[rng() % d.payload.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                    break;
                case 2:
                    d.payload[rng() % d.payload.size()] = static_cast<uint8_t>(rng());
                    break;
                case 3:
                    d.payload.resize(rng() % d.payload.size());
                    break;
                case 4:
                    for (unsigned i = 0, n = 1 + rng() % 8; i < n; ++i)
                        d.payload.push_back(static_cast<uint8_t>(rng()));
                    break;
                case 5:
                    if (d.payload.size() > 1) d.payload[1 + rng() % (d.payload.size() - 1)] = 0xFF;
                    break;
            }
            w.Add(d);
        }
    }
}

// Video frames as the host cuts them: one payload (header, cell mask, an access unit of random
// bytes) per frame, its VideoFragment messages and XorParity or RsParity messages. video.bin:
// u32 payload length, payload, u8 flags, u32 message count, then per message u32 length and bytes.
std::vector<uint8_t> VideoVectors(nlohmann::json& manifest) {
    std::mt19937 rng(11);
    std::vector<uint8_t> out;
    uint32_t sequence = 1;
    struct Case {
        size_t accessUnit;
        ParityChoice parity;
        uint8_t flags;
    };
    const Case cases[] = {{500, {ParityScheme::Xor, 4, 0}, 1},
                          {1078 * 10 - 40, {ParityScheme::Xor, 4, 0}, 0},
                          {1078 * 9 + 1, {ParityScheme::Xor, 3, 0}, 4},
                          {1078 * 24, {ParityScheme::ReedSolomon, 8, 3}, 1},
                          {1078 * 13 + 77, {ParityScheme::ReedSolomon, 6, 3}, 2},
                          {20000, {ParityScheme::ReedSolomon, 12, 2}, 0}};
    uint32_t frame = 1;
    for (const Case& c : cases) {
        std::vector<uint8_t> covered(510);
        for (auto& b : covered) b = rng() % 3 == 0;
        auto mask = EncodeCellMask(covered);
        VideoFramePayloadHeader h;
        h.captureUs = 123456789;
        h.tavrelFrame = frame * 3;
        h.width = 1920;
        h.height = 1080;
        h.codedMask = mask;
        if (c.flags & kFrameFlagLtrRecovery) h.ltrReference = frame - 1;
        std::vector<uint8_t> payload;
        AppendVideoFramePayloadHeader(payload, h);
        for (size_t i = 0; i < c.accessUnit; ++i) payload.push_back(static_cast<uint8_t>(rng()));
        auto fragments = FragmentVideoFrame(payload, frame, c.flags, sequence);
        sequence += static_cast<uint32_t>(fragments.size());
        auto spans = MessageSpans(fragments);
        auto parity = BuildParity(c.parity, spans, sequence);
        sequence += static_cast<uint32_t>(parity.size());
        PutU32(out, static_cast<uint32_t>(payload.size()));
        out.insert(out.end(), payload.begin(), payload.end());
        out.push_back(c.flags);
        PutU32(out, static_cast<uint32_t>(fragments.size() + parity.size()));
        for (const auto* list : {&fragments, &parity}) {
            for (const auto& m : *list) {
                PutU32(out, static_cast<uint32_t>(m.size()));
                out.insert(out.end(), m.begin(), m.end());
            }
        }
        manifest["video"].push_back({{"frame", frame},
                                     {"fragments", fragments.size()},
                                     {"parity", parity.size()},
                                     {"scheme", c.parity.scheme == ParityScheme::Xor ? "xor" : "rs"},
                                     {"k", c.parity.k},
                                     {"m", c.parity.m},
                                     {"cells", covered}});
        ++frame;
    }
    return out;
}

nlohmann::json KeyboardJson() {
    nlohmann::json keys = nlohmann::json::array();
    for (const KeyboardKey& k : kKeyboardKeys)
        keys.push_back({{"name", k.name},
                        {"scanCode", k.scanCode},
                        {"extended", k.extended},
                        {"virtualKey", k.virtualKey},
                        {"virtualKeyNumLockOff", k.virtualKeyNumLockOff}});
    return keys;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: web_vectors OUTDIR\n");
        return 2;
    }
    fs::path out(argv[1]);
    fs::create_directories(out / "streams");
    nlohmann::json manifest;
    manifest["streams"] = nlohmann::json::array();

    using orlith::test::Content;
    using orlith::test::MakeImage;
    // Sizes whose last column and row are partial cells, and one of a single cell.
    struct Synth {
        const char* name;
        Content kind;
        uint32_t w, h;
    };
    const Synth synth[] = {{"synthetic_text", Content::Text, 1366, 768},
                           {"synthetic_palette", Content::Palette, 300, 200},
                           {"synthetic_gradient", Content::Gradient, 130, 70},
                           {"synthetic_noise", Content::Noise, 200, 150},
                           {"synthetic_tiny", Content::Text, 50, 40}};
    for (const Synth& s : synth) {
        if (!WriteStream(out / "streams", s.name, FromBgra(MakeImage(s.kind, s.w, s.h, 3)), manifest)) {
            std::fprintf(stderr, "web_vectors: encoding %s failed\n", s.name);
            return 1;
        }
    }

    const char* corpusEnv = std::getenv("ORLITH_CORPUS");
    fs::path corpus = corpusEnv && *corpusEnv ? fs::path(corpusEnv) : fs::path();
    manifest["corpus"] = !corpus.empty() && fs::is_directory(corpus);
    if (manifest["corpus"]) {
        std::vector<fs::path> pngs;
        for (auto& e : fs::directory_iterator(corpus))
            if (e.path().extension() == ".png") pngs.push_back(e.path());
        std::sort(pngs.begin(), pngs.end());
        for (const fs::path& p : pngs) {
            Picture pic;
            if (!LoadPng(p.string(), pic)) {
                std::fprintf(stderr, "web_vectors: cannot read %s\n", p.c_str());
                return 1;
            }
            if (!WriteStream(out / "streams", "corpus_" + p.stem().string(), pic, manifest)) {
                std::fprintf(stderr, "web_vectors: encoding %s failed\n", p.c_str());
                return 1;
            }
        }
    }

    CellWriter cells;
    WriteCells(cells);
    WriteFile(out / "cells.bin", cells.out);
    manifest["cells"] = cells.count;
    manifest["cellsOk"] = cells.okCount;

    manifest["video"] = nlohmann::json::array();
    WriteFile(out / "video.bin", VideoVectors(manifest));
    std::ofstream(out / "keyboard.json") << KeyboardJson().dump(1) << "\n";
    std::ofstream(out / "manifest.json") << manifest.dump(1) << "\n";
    std::printf("web_vectors: %zu streams, %u cells (%u decodable) in %s\n", manifest["streams"].size(), cells.count,
                cells.okCount, out.c_str());
    return 0;
}
