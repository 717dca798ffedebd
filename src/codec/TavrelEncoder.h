#pragma once

// Host side of the cell codec: encodes a list of changed cells of one desktop image into
// EncodedCell records. Each call hashes the cells, turns content the viewer already holds
// into cache hits and compresses the rest, spreading hashing and compression over short-lived
// worker threads. The pixels come from the frame's CPU BGRA image (top-down, pitch width * 4).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "codec/CellCodec.h"
#include "codec/CellGrid.h"
#include "codec/HostTileCache.h"
#include "codec/TavrelMessages.h"

namespace brelin {

class TavrelEncoder {
public:
    TavrelEncoder() = default;
    ~TavrelEncoder() = default;
    TavrelEncoder(const TavrelEncoder&) = delete;
    TavrelEncoder& operator=(const TavrelEncoder&) = delete;

    // Sets the desktop size and rebuilds one compression context per worker. The worker count
    // follows the machine's hardware threads; the second form takes that number as given.
    // Always succeeds; the frame counter starts at 1 and is kept by later calls.
    bool Initialize(uint32_t width, uint32_t height);
    bool Initialize(uint32_t width, uint32_t height, unsigned hardwareThreads);

    // Appends one record per listed cell, in list order. Fails, appending nothing, without an
    // image, before Initialize, or when a cell index lies outside the grid. An empty list
    // succeeds without advancing the frame counter. Without a cache no hashes are computed and
    // no hits are produced.
    bool EncodeCells(const uint8_t* image, const std::vector<uint32_t>& cells, std::vector<EncodedCell>& out,
                     HostTileCache* cache);

    // The encoder holds no device objects here; the compression contexts live until destruction.
    void Release() {}

    uint32_t frameCounter() const { return frameCounter_; }
    // A frame number for a batch that carries no cell (moves only); advances the counter like an
    // encode would, so no later batch reuses it.
    uint32_t TakeFrameNumber() {
        if (frameCounter_ == 0) frameCounter_ = 1;
        return frameCounter_++;
    }
    size_t contextCount() const { return contexts_.size(); }
    const CellGrid& grid() const { return grid_; }

    // Compression contexts for a machine reporting this many hardware threads: one thread is
    // left to the caller, at least 1 and at most 6.
    static unsigned WorkerCountFor(unsigned hardwareThreads);
    // Threads for a call of n cells: one per 16 cells, at least 1, at most the contexts.
    static unsigned ThreadCountFor(size_t cells, size_t contexts);
    // Cells [first, last) of thread i among t for n cells.
    static std::pair<size_t, size_t> RangeFor(size_t thread, size_t threads, size_t cells);

private:
    template <typename Work>
    void RunPhase(size_t cells, unsigned threads, Work&& work);

    CellGrid grid_;
    uint32_t frameCounter_ = 0;
    std::vector<std::unique_ptr<CompressionContext>> contexts_;
};

}  // namespace brelin
