#pragma once

// A small H.264 encoder for the browser viewer's video-layer test (openh264, its headers kept in
// the source file): BGRA pictures in, Annex B access units out.

#include <cstdint>
#include <memory>
#include <vector>

namespace orlith::test {

class TestH264Encoder {
public:
    TestH264Encoder();
    ~TestH264Encoder();
    bool Initialize(uint32_t width, uint32_t height);
    // One access unit; an IDR with its parameter sets when asked.
    std::vector<uint8_t> Encode(const std::vector<uint8_t>& bgra, bool idr);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orlith::test
