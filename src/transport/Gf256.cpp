#include "transport/Gf256.h"

namespace brelin::gf256 {
namespace {

Tables BuildTables() {
    Tables t{};
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
        t.exp[i] = static_cast<uint8_t>(x);
        t.log[x] = static_cast<uint8_t>(i);
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    for (unsigned i = 255; i < 512; ++i) t.exp[i] = t.exp[i - 255];
    t.log[0] = 0;
    return t;
}

}  // namespace

const Tables& GetTables() {
    static const Tables tables = BuildTables();  // thread-safe one-time initialisation
    return tables;
}

void MulAddRow(uint8_t* dst, const uint8_t* src, size_t length, uint8_t c) {
    if (c == 0) return;
    if (c == 1) {
        for (size_t p = 0; p < length; ++p) dst[p] ^= src[p];
        return;
    }
    const Tables& t = GetTables();
    const unsigned logC = t.log[c];
    for (size_t p = 0; p < length; ++p) {
        uint8_t s = src[p];
        if (s != 0) dst[p] ^= t.exp[t.log[s] + logC];
    }
}

void ScaleRow(uint8_t* row, size_t length, uint8_t c) {
    if (c == 1) return;
    if (c == 0) {
        for (size_t p = 0; p < length; ++p) row[p] = 0;
        return;
    }
    const Tables& t = GetTables();
    const unsigned logC = t.log[c];
    for (size_t p = 0; p < length; ++p) {
        uint8_t s = row[p];
        if (s != 0) row[p] = t.exp[t.log[s] + logC];
    }
}

}  // namespace brelin::gf256
