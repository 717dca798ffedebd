// Cell codec benchmarks over the screen corpus: full-frame encode with 1 and 4 workers, decode
// on one thread, and the typing, scroll and video sequences run frame by frame through change
// detection, the encoder and the host tile cache. Encoded sizes are reported next to the size
// of the same image as a best-compression PNG.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "codec/CellGrid.h"
#include "codec/HostTileCache.h"
#include "codec/TavrelDecoder.h"
#include "codec/TavrelEncoder.h"
#include "codec/TavrelMessages.h"
#include "codec/ViewerTileCache.h"

using namespace brelin;
namespace fs = std::filesystem;

namespace {

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bgra;
};

std::string CorpusDir() {
    if (const char* v = std::getenv("ORLITH_CORPUS"); v && *v) return v;
    return ORLITH_DEFAULT_CORPUS;
}

bool Load(const fs::path& path, Picture& p) {
    QImage q;
    if (!q.load(QString::fromStdString(path.string()))) return false;
    q = q.convertToFormat(QImage::Format_RGB32);
    p.width = static_cast<uint32_t>(q.width());
    p.height = static_cast<uint32_t>(q.height());
    p.bgra.resize(size_t{p.width} * p.height * 4);
    for (uint32_t y = 0; y < p.height; ++y)
        std::memcpy(p.bgra.data() + size_t{y} * p.width * 4, q.constScanLine(int(y)), size_t{p.width} * 4);
    return true;
}

size_t PngBestBytes(const Picture& p) {
    QImage q(p.bgra.data(), int(p.width), int(p.height), int(p.width * 4), QImage::Format_RGB32);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    q.save(&buffer, "PNG", 0);  // quality 0: zlib at level 9
    return size_t(bytes.size());
}

std::vector<uint32_t> AllCells(const CellGrid& g) {
    std::vector<uint32_t> cells(g.cellCount());
    std::iota(cells.begin(), cells.end(), 0u);
    return cells;
}

// Bytes on the wire for a frame: the batch header and every cell message, framing included.
size_t WireBytes(const std::vector<EncodedCell>& cells, bool withSlots) {
    size_t bytes = TavrelBatchWireSize(0);
    for (const EncodedCell& c : cells)
        bytes += kMessageHeaderSize + kTavrelCellHeaderSize + (withSlots && (c.flags & kTavrelFlagCacheSlot) ? 2 : 0) +
                 c.payload.size();
    return bytes;
}

// The 128-pixel block comparison of the capture engines: a block is dirty from its first row
// that differs.
void DirtyCells(const Picture& prev, const Picture& cur, const CellGrid& grid, std::vector<uint32_t>& out) {
    out.clear();
    const size_t pitch = size_t{cur.width} * 4;
    std::vector<uint8_t> mark(grid.cellCount(), 0);
    std::vector<uint32_t> under;
    for (uint32_t by = 0; by < cur.height; by += 128) {
        for (uint32_t bx = 0; bx < cur.width; bx += 128) {
            uint32_t bw = std::min(128u, cur.width - bx), bh = std::min(128u, cur.height - by);
            for (uint32_t y = by; y < by + bh; ++y) {
                size_t off = y * pitch + size_t{bx} * 4;
                if (std::memcmp(prev.bgra.data() + off, cur.bgra.data() + off, size_t{bw} * 4) != 0) {
                    under.clear();
                    grid.CellsUnder(bx, by, bw, bh, under);
                    for (uint32_t c : under) mark[c] = 1;
                    break;
                }
            }
        }
    }
    for (uint32_t i = 0; i < grid.cellCount(); ++i)
        if (mark[i]) out.push_back(i);
}

struct Still {
    std::string name;
    Picture picture;
    size_t pngBytes = 0;
};

std::vector<std::unique_ptr<Still>> g_stills;
// One encoder per worker count, made before the runs so that their start-up log lines stay
// out of the result table. Every corpus image has the same size.
std::map<unsigned, std::unique_ptr<TavrelEncoder>> g_encoders;
bool g_png = true;  // --no_png skips the PNG comparison (for profiling the codec alone)
std::map<std::string, std::vector<Picture>> g_sequences;

void EncodeFullFrame(benchmark::State& state, Still* still, unsigned workers) {
    const Picture& p = still->picture;
    TavrelEncoder& encoder = *g_encoders.at(workers);
    HostTileCache cache;  // a fresh session's cache: hashed and looked up, never hit
    std::vector<uint32_t> cells = AllCells(encoder.grid());
    std::vector<EncodedCell> out;
    out.reserve(cells.size());
    for (auto _ : state) {
        out.clear();
        if (!encoder.EncodeCells(p.bgra.data(), cells, out, &cache)) state.SkipWithError("EncodeCells failed");
        benchmark::DoNotOptimize(out.data());
    }
    if (g_png && still->pngBytes == 0) still->pngBytes = PngBestBytes(p);
    size_t bytes = WireBytes(out, false);
    size_t mix[kTavrelCodecCount] = {};
    for (const EncodedCell& c : out) ++mix[c.codec];
    state.counters["bytes"] = double(bytes);
    state.counters["png9_bytes"] = double(still->pngBytes);
    state.counters["vs_png"] = still->pngBytes ? double(bytes) / double(still->pngBytes) : 0;
    state.counters["solid"] = double(mix[0]);
    state.counters["palette"] = double(mix[1]);
    state.counters["predicted"] = double(mix[2]);
}

void DecodeFullFrame(benchmark::State& state, const Still* still) {
    const Picture& p = still->picture;
    TavrelEncoder& encoder = *g_encoders.at(4);
    HostTileCache hostCache;
    std::vector<EncodedCell> cells;
    encoder.EncodeCells(p.bgra.data(), AllCells(encoder.grid()), cells, &hostCache);
    // The messages as a fresh host sends them, cache slots included, so that the viewer also
    // fills its cache as it would.
    std::vector<std::vector<uint8_t>> messages;
    uint32_t sequence = 2;
    for (EncodedCell& c : cells) {
        c.sequence = sequence++;
        if (c.payload.size() >= kTavrelMinReservePayload)
            if (auto slot = hostCache.Reserve(c.contentHash, c.sequence)) {
                c.flags |= kTavrelFlagCacheSlot;
                c.cacheSlot = *slot;
            }
        messages.emplace_back();
        BuildTavrelCell(c, messages.back());
    }
    TavrelDecoder decoder;
    ViewerTileCache cache;
    const CellGrid& grid = encoder.grid();
    std::vector<uint8_t> canvas(size_t{p.width} * p.height * 4);
    std::vector<uint8_t> tile;
    const size_t pitch = size_t{p.width} * 4;
    bool exact = true;
    for (auto _ : state) {
        for (const auto& m : messages) {
            auto view = ParseTavrelCell(std::span<const uint8_t>(m).subspan(kMessageHeaderSize));
            CellRect r = *grid.Rect(view->cellIndex);
            if (!decoder.DecodeCell(*view, r, cache, tile)) {
                state.SkipWithError("decode failed");
                break;
            }
            for (uint32_t y = 0; y < r.height; ++y)
                std::memcpy(canvas.data() + (r.y + y) * pitch + r.x * 4, tile.data() + size_t{y} * r.width * 4,
                            size_t{r.width} * 4);
        }
        benchmark::DoNotOptimize(canvas.data());
    }
    for (size_t i = 0; i < canvas.size() && exact; i += 4) exact = std::memcmp(&canvas[i], &p.bgra[i], 3) == 0;
    if (!exact) state.SkipWithError("decoded picture differs");
}

// A host session over a sequence: frame 0 is a full refresh; every later frame sends the cells
// that the block comparison finds changed. The viewer is taken to acknowledge every message
// before the next frame, so slots filled in one frame can be hit from the next.
void Sequence(benchmark::State& state, const std::vector<Picture>* frames, unsigned workers) {
    uint64_t bytes = 0, hits = 0, cellsSent = 0, keyBytes = 0;
    double frameMs = 0;
    uint64_t framesTimed = 0;
    size_t measured = frames->size() - 1;
    for (auto _ : state) {
        state.PauseTiming();
        TavrelEncoder& encoder = *g_encoders.at(workers);
        HostTileCache cache;
        std::vector<EncodedCell> out;
        std::vector<uint32_t> dirty;
        std::vector<uint32_t> reserved;
        uint32_t sequence = 1;
        bytes = hits = cellsSent = keyBytes = 0;
        state.ResumeTiming();
        for (size_t f = 0; f < frames->size(); ++f) {
            auto start = std::chrono::steady_clock::now();
            if (f == 0) {
                state.PauseTiming();
                dirty = AllCells(encoder.grid());
            } else {
                DirtyCells((*frames)[f - 1], (*frames)[f], encoder.grid(), dirty);
            }
            out.clear();
            if (!dirty.empty()) encoder.EncodeCells((*frames)[f].bgra.data(), dirty, out, &cache);
            ++sequence;  // the batch header
            reserved.clear();
            for (EncodedCell& c : out) {
                c.sequence = sequence++;
                if (c.codec == uint8_t(TavrelCodec::CacheHit)) {
                    if (f) ++hits;
                } else if (c.payload.size() >= kTavrelMinReservePayload) {
                    if (auto slot = cache.Reserve(c.contentHash, c.sequence)) {
                        c.flags |= kTavrelFlagCacheSlot;
                        c.cacheSlot = *slot;
                        reserved.push_back(c.sequence);
                    }
                }
            }
            for (uint32_t s : reserved) cache.Confirm(s);
            if (f == 0) {
                keyBytes = WireBytes(out, true);
                state.ResumeTiming();
            } else {
                frameMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                ++framesTimed;
                bytes += WireBytes(out, true);
                cellsSent += out.size();
            }
        }
    }
    state.counters["key_bytes"] = double(keyBytes);
    state.counters["bytes_per_frame"] = double(bytes) / double(measured);
    state.counters["cells_per_frame"] = double(cellsSent) / double(measured);
    state.counters["cache_hits"] = double(hits);
    state.counters["ms_per_frame"] = framesTimed ? frameMs / double(framesTimed) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no_png") == 0) {
            g_png = false;
            std::copy(argv + i + 1, argv + argc, argv + i);
            --argc;
            break;
        }
    }
    benchmark::Initialize(&argc, argv);
    const fs::path corpus = CorpusDir();
    std::error_code ec;
    std::vector<fs::path> stills;
    for (const auto& e : fs::directory_iterator(corpus, ec))
        if (e.is_regular_file() && e.path().extension() == ".png") stills.push_back(e.path());
    std::sort(stills.begin(), stills.end());
    if (stills.empty()) {
        std::fprintf(stderr, "bench_codec: no corpus at %s (set ORLITH_CORPUS)\n", corpus.c_str());
        return 1;
    }
    for (const char* seq : {"seq_typing", "seq_scroll", "seq_video"}) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(corpus / seq, ec))
            if (e.path().extension() == ".png") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        auto& frames = g_sequences[seq];
        for (const auto& f : files) {
            frames.emplace_back();
            if (!Load(f, frames.back())) frames.pop_back();
        }
        if (!frames.empty()) stills.push_back(corpus / seq / "000.png");
    }
    for (const auto& path : stills) {
        auto s = std::make_unique<Still>();
        s->name = path.parent_path() == corpus ? path.stem().string()
                                               : path.parent_path().filename().string() + "/" + path.stem().string();
        if (!Load(path, s->picture)) continue;
        g_stills.push_back(std::move(s));
    }
    if (g_stills.empty()) return 1;
    for (unsigned w : {1u, 4u}) {
        g_encoders[w] = std::make_unique<TavrelEncoder>();
        g_encoders[w]->Initialize(g_stills.front()->picture.width, g_stills.front()->picture.height, w + 1);
    }
    for (const auto& s : g_stills) {
        for (unsigned w : {1u, 4u})
            benchmark::RegisterBenchmark(("Encode/" + s->name + "/workers:" + std::to_string(w)).c_str(),
                                         EncodeFullFrame, s.get(), w)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        benchmark::RegisterBenchmark(("Decode/" + s->name).c_str(), DecodeFullFrame, s.get())
            ->Unit(benchmark::kMillisecond);
    }
    for (const auto& [name, frames] : g_sequences) {
        if (frames.size() < 2) continue;
        benchmark::RegisterBenchmark(("Sequence/" + name + "/workers:4").c_str(), Sequence, &frames, 4u)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
