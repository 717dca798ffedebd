// The receive path: dispatch of every message from "video" and "input", the host's Hello, the
// lossless cells and their frames, pointer updates and whole-frame video pictures.

#include <exception>
#include <sstream>

#include "base/Clock.h"
#include "base/Log.h"
#include "codec/TavrelMessages.h"
#include "diagnostics/SessionStats.h"
#include "transport/WireProtocol.h"
#include "viewer/ViewerSession.h"

namespace brelin {
namespace {

constexpr const char* kTag = "ViewerSession";

// Whole-message minimum sizes (header included) of the types that have one.
constexpr size_t kMinVideoFrameMessage = 34;
constexpr size_t kMinCursorMessage = 39;
constexpr size_t kMinPongMessage = 21;

}  // namespace

void ViewerSession::HandleMessage(std::span<const uint8_t> message) {
    if (message.size() <= 4) return;
    const uint8_t type = message[0];
    SessionStats::Get().AddRxBytes(type, message.size());
    if (message.size() < kMessageHeaderSize) return;
    const std::span<const uint8_t> payload = message.subspan(kMessageHeaderSize);
    try {
        switch (static_cast<MessageType>(type)) {
            case MessageType::VideoFrame:
                if (message.size() >= kMinVideoFrameMessage) HandleVideoFrame(payload);
                break;
            case MessageType::CursorUpdatePacket:
                if (message.size() >= kMinCursorMessage) HandleCursor(payload);
                break;
            case MessageType::Pong:
                if (message.size() >= kMinPongMessage) HandlePong(payload);
                break;
            case MessageType::Hello:
                HandleHello(payload);
                break;
            case MessageType::TavrelCell:
                HandleCell(payload);
                break;
            case MessageType::TavrelBatch:
                HandleBatch(payload);
                break;
            case MessageType::VideoFragment:
            case MessageType::XorParity:
            case MessageType::RsParity:
                HandleVideoMessage(type, payload);
                break;
            default:
                break;  // the viewer's own types and unknown ones
        }
    } catch (const std::exception& e) {
        // A callback or an allocation failed; the message is lost, the session goes on.
        std::ostringstream s;
        s << "Exception in HandleMessage: " << e.what();
        receiveErrorLog_.Log(Error, kTag, s.str());
    }
}

void ViewerSession::HandleHello(std::span<const uint8_t> payload) {
    auto hello = ParseHello(payload);
    if (!hello) {
        std::ostringstream s;
        s << "Dropped malformed Hello (" << payload.size() << " bytes).";
        badHelloLog_.Log(Warn, kTag, s.str());
        return;
    }
    if (hello->version != kProtocolVersion) {
        std::ostringstream s;
        s << "Host protocol version " << hello->version << " != viewer " << kProtocolVersion << ".";
        badHelloLog_.Log(Error, kTag, s.str());
        if (onStateChange_) onStateChange_("VersionMismatch");
        return;
    }
    if (hello->screenWidth > kMaxDesktopDimension || hello->screenHeight > kMaxDesktopDimension) {
        // No capture source makes a desktop this large; a grid of it would be unbounded.
        std::ostringstream s;
        s << "Dropped Hello with desktop size " << hello->screenWidth << "x" << hello->screenHeight << " (above "
          << kMaxDesktopDimension << ").";
        badHelloLog_.Log(Warn, kTag, s.str());
        return;
    }
    const uint32_t oldWidth = desktopWidth_.exchange(hello->screenWidth);
    const uint32_t oldHeight = desktopHeight_.exchange(hello->screenHeight);
    if (oldWidth != 0 && (oldWidth != hello->screenWidth || oldHeight != hello->screenHeight)) {
        std::ostringstream s;
        s << "Host desktop resized " << oldWidth << "x" << oldHeight << " -> " << hello->screenWidth << "x"
          << hello->screenHeight << "; waiting for the full repaint.";
        helloLog_.Log(Info, kTag, s.str());
    }
    std::ostringstream s;
    s << "Host Hello: protocol v" << hello->version << ", caps=0x" << std::hex << hello->capabilities << std::dec
      << ", screen " << hello->screenWidth << "x" << hello->screenHeight;
    helloLog_.Log(Info, kTag, s.str());
}

void ViewerSession::HandleBatch(std::span<const uint8_t> body) {
    auto header = ParseTavrelBatch(body);
    if (!header) return;
    bool accepted = false;
    {
        std::lock_guard<std::mutex> lock(sequencerMutex_);
        if (sequencer_.Accepts(header->frameNumber)) {
            sequencer_.AddHeader(*header, SteadyMicros());
            accepted = true;
        }
    }
    // A stale header is not acknowledged.
    if (accepted) RecordReceived(header->sequence);
}

std::vector<uint8_t> ViewerSession::TakeTileBuffer() {
    std::lock_guard<std::mutex> lock(poolMutex_);
    if (tilePool_.empty()) return {};
    std::vector<uint8_t> buffer = std::move(tilePool_.back());
    tilePool_.pop_back();
    return buffer;
}

void ViewerSession::HandleCell(std::span<const uint8_t> body) {
    auto cell = ParseTavrelCell(body);
    if (!cell) return;
    const uint32_t width = desktopWidth_.load(), height = desktopHeight_.load();
    if (width == 0 || height == 0) return;
    std::unique_lock<std::mutex> cellLock(cellMutex_);
    if (grid_.width() != width || grid_.height() != height) grid_.Reset(width, height);
    const auto rect = grid_.Rect(cell->cellIndex);
    if (!rect) return;
    {
        std::lock_guard<std::mutex> lock(sequencerMutex_);
        if (!sequencer_.Accepts(cell->frameNumber)) {
            lateCells_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }

    ViewerTile tile{rect->x, rect->y, rect->width, rect->height, TakeTileBuffer()};
    tile.pixels.resize(size_t{rect->width} * rect->height * 4);
    SessionStats& stats = SessionStats::Get();
    const uint64_t start = SteadyMicros();
    const bool ok = tavrel_.DecodeCell(*cell, *rect, tileCache_, tile.pixels);
    stats.decodeTimeSumUs.fetch_add(SteadyMicros() - start, std::memory_order_relaxed);
    stats.decodeCount.fetch_add(1, std::memory_order_relaxed);
    cellLock.unlock();
    // A failed cell is neither applied nor acknowledged: the host sees it lost and sends it again.
    if (!ok) return;

    bool added = false;
    {
        std::lock_guard<std::mutex> lock(sequencerMutex_);
        if (sequencer_.Accepts(cell->frameNumber)) {
            sequencer_.AddTile(cell->frameNumber, std::move(tile), SteadyMicros());
            added = true;
        }
    }
    if (!added) {  // its frame went out while the cell was decoded
        lateCells_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    stats.tilesReceived.fetch_add(1, std::memory_order_relaxed);
    RecordReceived(cell->sequence);
}

void ViewerSession::DeliverFrame(Sequencer::Frame& frame) {
    const uint32_t width = desktopWidth_.load(), height = desktopHeight_.load();
    const uint32_t f = frame.frameNumber;
    if (onMask_ && width != 0 && height != 0) ownership_.Size(width, height);
    if (frame.headerPresent && onMove) {
        for (const MoveRect& move : frame.header.moves) onMove(move);
    }
    const uint64_t t0 = SteadyMicros();
    if (onTile) {
        for (const ViewerTile& t : frame.tiles) {
            if (uint64_t{t.x} + t.width > width || uint64_t{t.y} + t.height > height) continue;
            if (ownership_.columns != 0) {
                const size_t c = size_t{t.y / kCellSize} * ownership_.columns + t.x / kCellSize;
                if (!ownership_.AcceptTile(c, f)) continue;  // the video there is as new or newer
            }
            onTile(t.pixels, t.x, t.y, t.width, t.height, width, height, false);
        }
        if (videoShown_) HandMaskLocked();
        onTile({}, 0, 0, 0, 0, width, height, true);
    }
    SessionStats& stats = SessionStats::Get();
    stats.uploadTimeSumUs.fetch_add(SteadyMicros() - t0, std::memory_order_relaxed);
    stats.uploadCount.fetch_add(frame.tiles.empty() ? 1 : frame.tiles.size(), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        for (ViewerTile& t : frame.tiles) {
            if (t.pixels.capacity() == 0 || t.pixels.capacity() > kTilePoolBufferBytes) continue;
            if (tilePool_.size() >= kTilePoolBuffers) break;
            t.pixels.clear();
            tilePool_.push_back(std::move(t.pixels));
        }
    }
    if (frame.headerPresent) RecordLatency(frame.header.captureTimeUs, LatencyVariant::Tavrel);
}

void ViewerSession::HandMaskLocked() {
    if (!onMask_ || !ownership_.dirty) return;
    ownership_.dirty = false;
    onMask_(ownership_.owner, ownership_.columns, ownership_.rows, ownership_.width, ownership_.height);
}

void ViewerSession::HandleCursor(std::span<const uint8_t> payload) {
    auto view = ParseCursorUpdate(payload);
    if (!view) return;
    if (onCursor_) onCursor_(view->packet, view->shape);
}

void ViewerSession::HandleVideoFrame(std::span<const uint8_t> payload) {
    auto frame = ParseVideoFrame(payload);
    if (!frame || frame->accessUnit.empty()) return;
    SessionStats& stats = SessionStats::Get();
    // The decoder is shared with the video layer, whose decodes run under the reassembly lock.
    std::lock_guard<std::mutex> lock(videoMutex_);
    decoded_.clear();
    const uint64_t start = SteadyMicros();
    const bool ok = decoder_.DecodePacket(frame->accessUnit.data(), frame->accessUnit.size(), frame->timestamp,
                                          frame->width, frame->height, decoded_);
    stats.decodeTimeSumUs.fetch_add(SteadyMicros() - start, std::memory_order_relaxed);
    stats.decodeCount.fetch_add(1, std::memory_order_relaxed);
    if (!ok) {
        std::ostringstream s;
        s << "DecodePacket returned false for frame #" << frame->frameNumber;
        videoLog_.Log(Warn, kTag, s.str());
        return;
    }
    const uint64_t now = SteadyMicros();
    for (size_t i = 0; i < decoded_.size(); ++i) {
        const AvDecoder::OutputFrame& out = decoded_[i];
        RecordLatency(out.timestamp, LatencyVariant::VideoFrame, now);
        if (i + 1 == decoded_.size() && onFrame_) {
            // No GPU-resident pictures on this platform: onTexture is never the target.
            onFrame_(out.nv12, out.width, out.height);
            if (onLatency_) onLatency_(latencyStats());
        }
    }
    for (auto& out : decoded_) decoder_.Recycle(std::move(out));
    decoded_.clear();
}

void ViewerSession::RecordLatency(uint64_t captureUs, LatencyVariant variant, std::optional<uint64_t> nowUs) {
    LatencyStats copy;
    {
        std::lock_guard<std::mutex> lock(latencyMutex_);
        RecordFrameLatency(latency_, captureUs, variant, clockOffsetUs_.load(), barcodeBench_, nowUs);
        copy = latency_;
    }
    if (variant == LatencyVariant::Tavrel && onLatency_) onLatency_(copy);
}

}  // namespace brelin
