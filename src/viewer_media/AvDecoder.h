#pragma once

// The viewer's H.264 decoder: one access unit in, the pictures it completes out at once, as NV12
// in system memory. libavcodec's h264 decoder in low-delay mode with slice threads (frame threads
// would hold a picture back per thread), so a picture leaves the call that completed it.
//
// A decode error makes DecodePacket return false and drops what that access unit produced; the
// decoder keeps its references, so the next IDR or long-term-reference recovery picture decodes
// cleanly. A missing picture is not an error here: the caller knows about losses from its own
// frame numbers. Not thread-safe: one caller at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace brelin {

// The largest picture accepted from a stream (the capture side caps the desktop at 8192 pixels a side).
constexpr uint32_t kMaxDecodedDimension = 8192;

class AvDecoder {
public:
    struct OutputFrame {
        // width * height luma bytes (pitch width), then width * (height / 2) bytes of interleaved
        // U and V with the same pitch.
        std::vector<uint8_t> nv12;
        uint32_t width = 0;  // the picture's size, after the stream's cropping
        uint32_t height = 0;
        uint64_t timestamp = 0;     // the timestamp of the access unit that carried the picture
        uint64_t decodeTimeUs = 0;  // viewer steady clock when the picture was taken out
    };

    AvDecoder();
    ~AvDecoder();
    AvDecoder(const AvDecoder&) = delete;
    AvDecoder& operator=(const AvDecoder&) = delete;

    // width and height are the stream size the caller expects first. There is no GPU output on
    // this platform: a device handle is noted in the log and not used.
    bool Initialize(uint32_t width, uint32_t height, void* device = nullptr);

    // Submits one complete access unit and appends every picture it completes. width and height
    // are the size the sender declares (0 keeps the stored one); the picture's own size comes from
    // the stream. False when not initialised, for an empty unit, or on a decode error.
    bool DecodePacket(const uint8_t* data, size_t length, uint64_t timestamp, uint32_t width, uint32_t height,
                      std::vector<OutputFrame>& output);

    // Hands a frame's buffer back for reuse by later pictures.
    void Recycle(OutputFrame&& frame);

    // Releases the decoder; safe to call more than once.
    void Shutdown();

    bool initialized() const;
    uint32_t visibleWidth() const { return visibleWidth_; }
    uint32_t visibleHeight() const { return visibleHeight_; }
    int sliceThreads() const;

private:
    struct Impl;
    bool OpenCodec();
    bool TakePictures(std::vector<OutputFrame>& output);

    std::unique_ptr<Impl> impl_;
    uint32_t visibleWidth_ = 1920;
    uint32_t visibleHeight_ = 1080;
    uint32_t bufferWidth_ = 0;  // the last decoded picture's size, for the format-change log line
    uint32_t bufferHeight_ = 0;
    uint64_t lastInputTimestamp_ = 0;
    std::vector<std::vector<uint8_t>> spare_;  // recycled picture buffers
};

}  // namespace brelin
