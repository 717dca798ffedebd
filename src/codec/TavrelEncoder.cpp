#include "codec/TavrelEncoder.h"

#include <algorithm>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/Bytes.h"
#include "base/Log.h"

namespace brelin {

unsigned TavrelEncoder::WorkerCountFor(unsigned hardwareThreads) {
    unsigned n = hardwareThreads == 0 ? 1 : hardwareThreads;
    n = n > 1 ? n - 1 : 1;
    return std::clamp(n, 1u, 6u);
}

unsigned TavrelEncoder::ThreadCountFor(size_t cells, size_t contexts) {
    size_t t = std::max<size_t>(1, cells / 16);
    t = std::min(t, std::max<size_t>(1, contexts));
    return static_cast<unsigned>(t);
}

std::pair<size_t, size_t> TavrelEncoder::RangeFor(size_t thread, size_t threads, size_t cells) {
    size_t k = (cells + threads - 1) / threads;
    return {std::min(thread * k, cells), std::min(thread * k + k, cells)};
}

bool TavrelEncoder::Initialize(uint32_t width, uint32_t height) {
    return Initialize(width, height, std::thread::hardware_concurrency());
}

bool TavrelEncoder::Initialize(uint32_t width, uint32_t height, unsigned hardwareThreads) {
    grid_.Reset(width, height);
    if (frameCounter_ == 0) frameCounter_ = 1;
    contexts_.clear();
    unsigned workers = WorkerCountFor(hardwareThreads);
    for (unsigned i = 0; i < workers; ++i) contexts_.push_back(std::make_unique<CompressionContext>());
    std::ostringstream ss;
    ss << "Tavrel Delta Encoder initialized (" << width << "x" << height << ").";
    Log(Info, "TavrelEncoder", ss.str());
    return true;
}

// Range 0 runs on the calling thread; ranges 1..t-1 on threads started for this phase and
// joined in the order they were started. A thread that cannot be started leaves its range to
// the calling thread.
template <typename Work>
void TavrelEncoder::RunPhase(size_t cells, unsigned threads, Work&& work) {
    std::vector<std::thread> started;
    std::vector<unsigned> inline_;
    started.reserve(threads);
    for (unsigned i = 1; i < threads; ++i) {
        std::pair<size_t, size_t> range = RangeFor(i, threads, cells);
        try {
            started.emplace_back([&work, i, range] { work(i, range.first, range.second); });
        } catch (const std::system_error&) {
            inline_.push_back(i);
        }
    }
    auto [first, last] = RangeFor(0, threads, cells);
    work(0u, first, last);
    for (unsigned i : inline_) {
        auto [f, l] = RangeFor(i, threads, cells);
        work(i, f, l);
    }
    for (std::thread& t : started) t.join();
}

bool TavrelEncoder::EncodeCells(const uint8_t* image, const std::vector<uint32_t>& cells, std::vector<EncodedCell>& out,
                                HostTileCache* cache) {
    if (grid_.width() == 0 || grid_.height() == 0 || contexts_.empty()) return false;
    if (cells.empty()) return true;
    if (!image) return false;
    const uint32_t cellCount = grid_.cellCount();
    for (uint32_t index : cells)
        if (index >= cellCount) return false;

    const size_t pitch = size_t{grid_.width()} * 4;
    const size_t base = out.size();
    const size_t n = cells.size();
    const uint32_t frame = frameCounter_;
    out.resize(base + n);
    EncodedCell* records = out.data() + base;
    const unsigned threads = ThreadCountFor(n, contexts_.size());

    auto cellPixels = [&](uint32_t index, CellRect& rect) {
        rect = *grid_.Rect(index);
        return image + size_t{rect.y} * pitch + size_t{rect.x} * 4;
    };

    // Workers write disjoint records and read shared pixels; a failure in one is reported
    // after the join so that nothing half-built is left in the output.
    std::vector<char> failed(threads, 0);
    auto guarded = [&failed](auto&& body) {
        return [&failed, body](unsigned worker, size_t first, size_t last) {
            try {
                body(worker, first, last);
            } catch (...) {
                failed[worker] = 1;
            }
        };
    };

    RunPhase(n, threads, guarded([&](unsigned, size_t first, size_t last) {
                 for (size_t j = first; j < last; ++j) {
                     EncodedCell& rec = records[j];
                     uint32_t index = cells[j];
                     rec.frameNumber = frame;
                     rec.cellIndex = static_cast<uint16_t>(index);
                     rec.fullCellIndex = index;
                     if (cache) {
                         CellRect rect;
                         const uint8_t* p = cellPixels(index, rect);
                         rec.contentHash = CellContentHash(p, pitch, rect.width, rect.height);
                     }
                 }
             }));

    std::vector<char> done(n, 0);
    if (cache) {
        for (size_t j = 0; j < n; ++j) {
            auto hit = cache->Lookup(records[j].contentHash);
            if (!hit) continue;
            records[j].codec = static_cast<uint8_t>(TavrelCodec::CacheHit);
            records[j].payload.resize(kTavrelCacheHitPayloadSize);
            StoreU16(records[j].payload.data(), hit->slot);
            StoreU16(records[j].payload.data() + 2, hit->tag);
            done[j] = 1;
        }
    }

    RunPhase(n, threads, guarded([&](unsigned worker, size_t first, size_t last) {
                 CompressionContext& ctx = *contexts_[worker];
                 for (size_t j = first; j < last; ++j) {
                     if (done[j]) continue;
                     CellRect rect;
                     const uint8_t* p = cellPixels(cells[j], rect);
                     records[j].codec =
                         static_cast<uint8_t>(EncodeCell(p, pitch, rect.width, rect.height, ctx, records[j].payload));
                 }
             }));

    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) {
        out.resize(base);
        return false;
    }
    ++frameCounter_;
    return true;
}

}  // namespace brelin
