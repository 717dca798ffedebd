// DecodeTile over arbitrary payloads: byte 0 is the codec, bytes 1 and 2 the cell width and
// height (taken modulo 66, so the invalid sizes 0 and 65 are reached too), the rest the payload.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "FuzzQuiet.h"
#include "codec/TavrelDecoder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    brelin::fuzz::SilenceLog();  // every rejected payload logs a warning
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static brelin::TavrelDecoder decoder;
    static std::vector<uint8_t> tile;
    if (size < 3) return 0;
    uint32_t width = data[1] % 66;
    uint32_t height = data[2] % 66;
    bool ok = decoder.DecodeTile(0, data[0], data + 3, size - 3, 0, 0, width, height, tile);
    if (ok) {
        if (tile.size() != size_t{width} * height * 4) std::abort();
        for (size_t i = 3; i < tile.size(); i += 4)
            if (tile[i] != 0xFF) std::abort();
    }
    return 0;
}
