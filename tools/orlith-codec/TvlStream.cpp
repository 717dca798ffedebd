#include "TvlStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <sstream>

#include "base/Bytes.h"
#include "base/Clock.h"
#include "codec/CellGrid.h"
#include "codec/HostTileCache.h"
#include "codec/TavrelDecoder.h"
#include "codec/TavrelEncoder.h"
#include "codec/TavrelMessages.h"
#include "codec/ViewerTileCache.h"
#include "transport/WireProtocol.h"
#include "transport/WireTypes.h"
#include "viewer/FrameSequencer.h"

namespace brelin::tool {
namespace {

double MillisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Tile {
    CellRect rect;
    std::vector<uint8_t> pixels;
};

// Copies a screen-to-screen move inside the canvas; a move reaching outside it is skipped.
void ApplyMove(Image& canvas, const MoveRect& m) {
    uint32_t w = m.width, h = m.height;
    if (w == 0 || h == 0) return;
    if (uint32_t{m.srcX} + w > canvas.width || uint32_t{m.srcY} + h > canvas.height) return;
    if (uint32_t{m.dstX} + w > canvas.width || uint32_t{m.dstY} + h > canvas.height) return;
    size_t pitch = size_t{canvas.width} * 4;
    std::vector<uint8_t> copy(size_t{w} * 4 * h);
    for (uint32_t y = 0; y < h; ++y)
        std::memcpy(copy.data() + size_t{y} * w * 4, canvas.pixels.data() + (m.srcY + y) * pitch + m.srcX * 4,
                    size_t{w} * 4);
    for (uint32_t y = 0; y < h; ++y)
        std::memcpy(canvas.pixels.data() + (m.dstY + y) * pitch + m.dstX * 4, copy.data() + size_t{y} * w * 4,
                    size_t{w} * 4);
}

}  // namespace

void CodecMix::Add(uint8_t codec) {
    switch (static_cast<TavrelCodec>(codec)) {
        case TavrelCodec::Solid:
            ++solid;
            break;
        case TavrelCodec::Palette:
            ++palette;
            break;
        case TavrelCodec::Predicted:
            ++predicted;
            break;
        case TavrelCodec::Lz4:
            ++lz4;
            break;
        case TavrelCodec::CacheHit:
            ++cacheHit;
            break;
    }
}

bool EncodeFullRefresh(const Image& image, unsigned workers, EncodeResult& result, std::string& error) {
    if (image.width == 0 || image.height == 0 || image.width > kMaxImageSide || image.height > kMaxImageSide) {
        std::ostringstream ss;
        ss << "image size " << image.width << "x" << image.height << " not supported (1.." << kMaxImageSide
           << " pixels per side)";
        error = ss.str();
        return false;
    }
    if (image.pixels.size() < size_t{image.width} * image.height * 4) {
        error = "image pixels missing";
        return false;
    }
    TavrelEncoder encoder;
    if (workers == 0)
        encoder.Initialize(image.width, image.height);
    else
        encoder.Initialize(image.width, image.height, workers + 1);
    HostTileCache cache;

    // A full refresh without a known pointer position sends every cell in row-major order.
    std::vector<uint32_t> cells(encoder.grid().cellCount());
    std::iota(cells.begin(), cells.end(), 0u);
    std::vector<EncodedCell> encoded;
    auto start = std::chrono::steady_clock::now();
    if (!encoder.EncodeCells(image.pixels.data(), cells, encoded, &cache)) {
        error = "the encoder failed";
        return false;
    }
    result.encodeMs = MillisSince(start);

    HelloMessage hello;
    hello.capabilities = kHostCapabilities;
    hello.screenWidth = image.width;
    hello.screenHeight = image.height;
    result.stream = BuildHello(hello);

    uint32_t sequence = 1;
    TavrelBatchHeader batch;
    batch.sequence = sequence++;
    batch.frameNumber = encoded.front().frameNumber;
    batch.previousFrame = 0;
    batch.cellCount = static_cast<uint16_t>(encoded.size());
    batch.captureTimeUs = SteadyMicros();
    BuildTavrelBatch(batch, result.stream);

    for (EncodedCell& cell : encoded) {
        cell.sequence = sequence++;
        if (cell.codec != static_cast<uint8_t>(TavrelCodec::CacheHit) &&
            cell.payload.size() >= kTavrelMinReservePayload) {
            if (auto slot = cache.Reserve(cell.contentHash, cell.sequence)) {
                cell.flags |= kTavrelFlagCacheSlot;
                cell.cacheSlot = *slot;
                ++result.slotsReserved;
            }
        }
        BuildTavrelCell(cell, result.stream);
        result.mix.Add(cell.codec);
    }
    result.cells = static_cast<uint32_t>(encoded.size());
    return true;
}

bool DecodeStream(const std::vector<uint8_t>& stream, DecodeResult& result, std::string& error) {
    using Sequencer = FrameSequencer<Tile>;
    std::ostringstream err;
    bool haveHello = false;
    CellGrid grid;
    Image& canvas = result.image;
    std::vector<uint8_t> painted;  // per cell: painted at least once since the last size change
    TavrelDecoder decoder;
    ViewerTileCache cache;
    uint32_t previousDelivered = 0;

    Sequencer sequencer([&](Sequencer::Frame& frame) {
        ++result.frames;
        if (!frame.headerPresent) {
            if (err.tellp() == 0) err << "frame " << frame.frameNumber << " has no TavrelBatch";
        } else {
            if (err.tellp() == 0 && frame.header.previousFrame != previousDelivered)
                err << "frame " << frame.frameNumber << " follows frame " << frame.header.previousFrame
                    << ", which never came";
            if (err.tellp() == 0 && frame.tiles.size() < frame.header.cellCount)
                err << "frame " << frame.frameNumber << " has " << frame.tiles.size() << " of its "
                    << frame.header.cellCount << " cells";
            for (const MoveRect& m : frame.header.moves) ApplyMove(canvas, m);
        }
        previousDelivered = frame.frameNumber;
        const size_t pitch = size_t{canvas.width} * 4;
        for (const Tile& t : frame.tiles) {
            if (t.rect.x + t.rect.width > canvas.width || t.rect.y + t.rect.height > canvas.height) continue;
            for (uint32_t y = 0; y < t.rect.height; ++y)
                std::memcpy(canvas.pixels.data() + (t.rect.y + y) * pitch + size_t{t.rect.x} * 4,
                            t.pixels.data() + size_t{y} * t.rect.width * 4, size_t{t.rect.width} * 4);
            painted[(t.rect.y / kCellSize) * grid.columns() + t.rect.x / kCellSize] = 1;
        }
    });

    // Every piece arrives at time 0, so no frame times out while the file is read; the final
    // flush then hands over whatever is still waiting.
    size_t offset = 0;
    while (offset < stream.size() && err.tellp() == 0) {
        size_t left = stream.size() - offset;
        if (left < kMessageHeaderSize) {
            err << "truncated message at byte " << offset << ": " << left << " bytes left, a header needs "
                << kMessageHeaderSize;
            break;
        }
        uint8_t type = stream[offset];
        uint32_t length = LoadU32(stream.data() + offset + 1);
        if (length > left - kMessageHeaderSize) {
            err << "truncated message at byte " << offset << ": payload of " << length << " bytes, "
                << (left - kMessageHeaderSize) << " left";
            break;
        }
        std::span<const uint8_t> body(stream.data() + offset + kMessageHeaderSize, length);
        const size_t at = offset;
        offset += kMessageHeaderSize + length;

        switch (static_cast<MessageType>(type)) {
            case MessageType::Hello: {
                auto hello = ParseHello(body);
                uint32_t version = hello ? hello->version : 0;
                uint32_t width = hello ? hello->screenWidth : 0;
                uint32_t height = hello ? hello->screenHeight : 0;
                if (!hello) {
                    err << "Hello at byte " << at << ": payload of " << length << " bytes, " << kHelloPayloadSize
                        << " expected";
                } else if (version != kProtocolVersion) {
                    err << "Hello at byte " << at << ": protocol version " << version << ", " << kProtocolVersion
                        << " expected";
                } else if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide) {
                    err << "Hello at byte " << at << ": desktop size " << width << "x" << height << " not supported";
                } else if (!haveHello || width != canvas.width || height != canvas.height) {
                    haveHello = true;
                    grid.Reset(width, height);
                    canvas.width = width;
                    canvas.height = height;
                    canvas.pixels.assign(size_t{width} * height * 4, 0);
                    painted.assign(grid.cellCount(), 0);
                }
                break;
            }
            case MessageType::TavrelBatch: {
                auto header = ParseTavrelBatch(body);
                if (!header) {
                    err << "TavrelBatch at byte " << at << ": malformed (" << length << " bytes)";
                } else if (header->frameNumber <= sequencer.lastDelivered()) {
                    err << "TavrelBatch at byte " << at << ": frame " << header->frameNumber
                        << " comes after that frame was delivered";
                } else {
                    sequencer.AddHeader(*header, 0);
                }
                break;
            }
            case MessageType::TavrelCell: {
                auto cell = ParseTavrelCell(body);
                std::optional<CellRect> rect;
                if (!cell) {
                    err << "TavrelCell at byte " << at << ": malformed (" << length << " bytes)";
                } else if (!haveHello) {
                    err << "TavrelCell at byte " << at << ": comes before any Hello";
                } else if (!(rect = grid.Rect(cell->cellIndex))) {
                    err << "TavrelCell at byte " << at << ": cell " << cell->cellIndex << " outside the "
                        << grid.columns() << "x" << grid.rows() << " grid";
                } else if (cell->frameNumber <= sequencer.lastDelivered()) {
                    err << "TavrelCell at byte " << at << ": frame " << cell->frameNumber
                        << " comes after that frame was delivered";
                } else {
                    Tile tile{*rect, {}};
                    if (!decoder.DecodeCell(*cell, *rect, cache, tile.pixels)) {
                        err << "TavrelCell at byte " << at << ": cell " << cell->cellIndex << " (codec "
                            << unsigned{cell->codec} << ", " << cell->payload.size() << " bytes) does not decode";
                    } else {
                        result.mix.Add(cell->codec);
                        ++result.cells;
                        sequencer.AddTile(cell->frameNumber, std::move(tile), 0);
                    }
                }
                break;
            }
            case MessageType::VideoFrame:
            case MessageType::CursorUpdatePacket:
            case MessageType::Pong:
            case MessageType::VideoFragment:
            case MessageType::XorParity:
            case MessageType::RsParity:
                break;  // other host messages carry nothing for the lossless canvas
            default:
                err << "message at byte " << at << ": type " << unsigned{type} << " is not a host message";
                break;
        }
    }
    if (err.tellp() == 0) sequencer.Flush(kFrameSequencerTimeoutUs);
    if (err.tellp() == 0 && !haveHello) err << "no Hello in the file";
    if (err.tellp() == 0 && result.frames == 0) err << "no frame in the file";
    if (err.tellp() == 0) {
        auto missing = std::find(painted.begin(), painted.end(), 0);
        if (missing != painted.end()) err << "cell " << (missing - painted.begin()) << " never arrived";
    }
    if (err.tellp() != 0) {
        error = err.str();
        return false;
    }
    return true;
}

}  // namespace brelin::tool
