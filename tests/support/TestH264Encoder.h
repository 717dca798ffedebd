#pragma once

// A small openh264 encoder for tests that need real H.264 streams (the decoder's and the viewer's
// video-path tests): camera real-time mode with long-term references, the only mode in which
// openh264 keeps them, so a test can ask for a recovery picture that predicts from one.

#include <cstdint>
#include <memory>
#include <vector>

namespace orlith::test {

// One I420 picture: width * height luma bytes, then the quarter-size U and V planes.
struct I420Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bytes;
    const uint8_t* y() const { return bytes.data(); }
    const uint8_t* u() const { return bytes.data() + size_t{width} * height; }
    const uint8_t* v() const { return u() + size_t{width / 2} * (height / 2); }
};

// Smooth moving content (a gradient with a box and coloured chroma that move with t), which an
// encoder at a few Mbit/s reproduces closely.
I420Picture MovingPicture(uint32_t width, uint32_t height, int t);

struct EncodedPicture {
    std::vector<uint8_t> accessUnit;  // Annex B, all NAL units of the picture
    bool idr = false;
};

class TestH264Encoder {
public:
    TestH264Encoder();
    ~TestH264Encoder();
    TestH264Encoder(const TestH264Encoder&) = delete;
    TestH264Encoder& operator=(const TestH264Encoder&) = delete;

    bool Initialize(uint32_t width, uint32_t height, int bitrate = 4'000'000, int slices = 4);
    // Encodes one picture of the initialised size; nothing when the encoder skipped it.
    EncodedPicture Encode(const I420Picture& picture, bool forceIdr = false);

    // Confirms to the encoder that the picture with this frame_num arrived (it then keeps it as a
    // long-term reference that recovery may use). The IDR's frame_num is 0.
    void ConfirmLongTermReference(int frameNum);
    // Asks for a picture that predicts from the newest confirmed long-term reference.
    void RequestRecovery(int lastCorrectFrameNum, int currentFrameNum);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orlith::test
