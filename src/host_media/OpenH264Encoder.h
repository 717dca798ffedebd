#pragma once

// The H.264 encoder of the video layer: openh264 in its real-time camera mode (the only mode in
// which it keeps long-term references), fed from the captured BGRA image converted to I420 on the
// CPU and scaled with libswscale when the encode size differs. No B-frames, no periodic key frames,
// bit-rate control without frame skipping, two long-term-reference (LTR) slots.
//
// openh264 runs its own LTR scheme: it marks an LTR only while no earlier mark awaits marking
// feedback, chooses the long-term index itself (alternating), stores the previous picture instead
// of the current one once two marks were confirmed, keeps the IDR as long-term index 0, drops the
// older LTR when a newer one is confirmed, and on a recovery request predicts from its newest
// confirmed LTR. This class drives that scheme from EncodeOptions (a mark request arms a mark for
// the next pictures; a use mask becomes a recovery request when the slot holds a confirmed LTR;
// AcknowledgeLtr becomes marking feedback) and reports in each EncodedVideoFrame what the encoder
// actually did, read from the slice headers of its output, so that the caller's bookkeeping
// follows the stream and not the request.
//
// All calls on one thread (the capture thread). openh264 logs through the process log with the
// tag "OpenH264Encoder".

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "host_media/EncodedVideoFrame.h"

namespace brelin {

class OpenH264Encoder {
public:
    struct Options {
        unsigned threads = 0;             // 0: four, or the core count when lower
        std::function<uint64_t()> clock;  // µs; empty: the steady clock (tests set their own)
    };

    OpenH264Encoder();
    explicit OpenH264Encoder(Options options);
    ~OpenH264Encoder();
    OpenH264Encoder(const OpenH264Encoder&) = delete;
    OpenH264Encoder& operator=(const OpenH264Encoder&) = delete;

    // Encode width and height 0 mean the source size. hardwareOnly fails at once: openh264 is a
    // software encoder. Sizes must be even and at least 16. Any earlier state is shut down first.
    bool Initialize(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t frameRate, uint32_t bitRate,
                    uint32_t encodeWidth, uint32_t encodeHeight, bool hardwareOnly);

    // bgra: the source image, top-down rows of width * 4 bytes. Appends the access unit of this
    // picture. Fails without a log line when the size is not the source size.
    bool Encode(const uint8_t* bgra, uint32_t width, uint32_t height, uint64_t timestamp,
                std::vector<EncodedVideoFrame>& out, const EncodeOptions& options);

    // frameRate 0 keeps the frame rate; others are clamped to 5..60. A new bit rate is ignored when
    // it equals the current one, or when it is at least 80 % of it within 500 ms of the last
    // accepted change. False when an accepted change cannot reach an encoder.
    bool SetTargetBitrate(uint32_t bitsPerSecond, uint32_t frameRate);

    // Every data fragment of the picture stored in this slot reached the viewer: tells openh264
    // that its mark was received, which lets it use that picture for recovery and mark again.
    void AcknowledgeLtr(int slot);

    void Shutdown();

    bool IsInitialized() const;
    bool IsHardware() const { return false; }
    bool IsZeroCopy() const { return false; }
    int LtrSlots() const;
    uint32_t EncodeWidth() const;
    uint32_t EncodeHeight() const;
    uint32_t BitRate() const;
    uint32_t FrameRate() const;
    unsigned Threads() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A key frame that does not carry a sequence parameter set near its start (a start code followed
// by a NAL unit of type 7 within its first 64 bytes) gets the sequence header in front.
void ApplySequenceHeaderRule(std::vector<uint8_t>& keyFrame, std::span<const uint8_t> sequenceHeader);

}  // namespace brelin
