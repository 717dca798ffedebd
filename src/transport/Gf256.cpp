#include "transport/Gf256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

void MulAddScalar(uint8_t* __restrict dst, const uint8_t* __restrict src, size_t length, unsigned logC) {
    const Tables& t = GetTables();
    for (size_t p = 0; p < length; ++p) {
        const uint8_t s = src[p];
        if (s != 0) dst[p] ^= t.exp[t.log[s] + logC];
    }
}

#if defined(__x86_64__)
// Sixteen bytes at a time: c * s = c * (s & 0x0F) ^ c * (s & 0xF0), each half looked up with one
// byte shuffle in a 16-entry table of products built from the log and exponent tables.
__attribute__((target("ssse3"))) void MulAddSsse3(uint8_t* __restrict dst, const uint8_t* __restrict src, size_t length,
                                                  uint8_t c) {
    alignas(16) uint8_t lo[16], hi[16];
    for (unsigned v = 0; v < 16; ++v) {
        lo[v] = Mul(c, static_cast<uint8_t>(v));
        hi[v] = Mul(c, static_cast<uint8_t>(v << 4));
    }
    const __m128i tlo = _mm_load_si128(reinterpret_cast<const __m128i*>(lo));
    const __m128i thi = _mm_load_si128(reinterpret_cast<const __m128i*>(hi));
    const __m128i nibble = _mm_set1_epi8(0x0F);
    size_t p = 0;
    for (; p + 16 <= length; p += 16) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + p));
        const __m128i l = _mm_shuffle_epi8(tlo, _mm_and_si128(s, nibble));
        const __m128i h = _mm_shuffle_epi8(thi, _mm_and_si128(_mm_srli_epi64(s, 4), nibble));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + p));
        d = _mm_xor_si128(d, _mm_xor_si128(l, h));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + p), d);
    }
    if (p < length) MulAddScalar(dst + p, src + p, length - p, GetTables().log[c]);
}

bool HaveSsse3() {
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}
#endif

}  // namespace

const Tables& GetTables() {
    static const Tables tables = BuildTables();  // thread-safe one-time initialisation
    return tables;
}

void AddRow(uint8_t* __restrict dst, const uint8_t* __restrict src, size_t length) {
    // Eight bytes per step: the optimiser's cheap vectoriser leaves byte loops of unknown length alone.
    size_t p = 0;
    for (; p + 8 <= length; p += 8) {
        uint64_t a, b;
        std::memcpy(&a, dst + p, 8);
        std::memcpy(&b, src + p, 8);
        a ^= b;
        std::memcpy(dst + p, &a, 8);
    }
    for (; p < length; ++p) dst[p] ^= src[p];
}

void MulAddRow(uint8_t* dst, const uint8_t* src, size_t length, uint8_t c) {
    if (c == 0) return;
    if (c == 1) {
        AddRow(dst, src, length);
        return;
    }
#if defined(__x86_64__)
    // The table set-up costs 32 multiplications: worth it only for longer rows.
    if (length >= 64 && HaveSsse3()) {
        MulAddSsse3(dst, src, length, c);
        return;
    }
#endif
    MulAddScalar(dst, src, length, GetTables().log[c]);
}

void ScaleRow(uint8_t* row, size_t length, uint8_t c) {
    if (c == 1 || length == 0) return;
    if (c == 0) {
        std::memset(row, 0, length);
        return;
    }
    // Through a scratch block, so the multiply-add's non-overlapping fast path applies.
    uint8_t block[256];
    for (size_t p = 0; p < length; p += sizeof block) {
        const size_t n = std::min(sizeof block, length - p);
        std::memset(block, 0, n);
        MulAddRow(block, row + p, n, c);
        std::memcpy(row + p, block, n);
    }
}

}  // namespace brelin::gf256
