#pragma once

// The message stream of a host's full refresh of one image, as orlith-codec writes it to a file
// (every message framed exactly as on the wire), and the viewer-side rebuild of an image from
// such a stream.

#include <cstdint>
#include <string>
#include <vector>

namespace brelin::tool {

constexpr uint32_t kMaxImageSide = 8192;

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // BGRA, top-down, pitch width * 4
};

struct CodecMix {
    uint64_t solid = 0;
    uint64_t palette = 0;
    uint64_t predicted = 0;
    uint64_t lz4 = 0;
    uint64_t cacheHit = 0;
    void Add(uint8_t codec);
};

struct EncodeResult {
    std::vector<uint8_t> stream;
    CodecMix mix;
    uint32_t cells = 0;
    uint32_t slotsReserved = 0;
    double encodeMs = 0;  // EncodeCells alone
};

// Hello (image size), one TavrelBatch and its TavrelCells, numbered as a new host session
// numbers them (message sequence from 1, frame 1), with the host tile cache on. workers = 0
// takes the machine's worker count. Fails with a message for an image the wire cannot carry.
bool EncodeFullRefresh(const Image& image, unsigned workers, EncodeResult& result, std::string& error);

struct DecodeResult {
    Image image;
    CodecMix mix;
    uint32_t frames = 0;
    uint32_t cells = 0;
};

// Rebuilds the picture the viewer would show after every message of the stream. Any malformed,
// undecodable or missing piece fails the whole decode with a message naming it.
bool DecodeStream(const std::vector<uint8_t>& stream, DecodeResult& result, std::string& error);

}  // namespace brelin::tool
