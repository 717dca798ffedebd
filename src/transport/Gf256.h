#pragma once

// Arithmetic in GF(2^8) with the primitive polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D) and
// generator 2, shared by the host's parity encoder and the viewer's rebuild so both ends agree
// bit for bit.

#include <cstddef>
#include <cstdint>

namespace brelin::gf256 {

struct Tables {
    uint8_t exp[512];  // exp[i] = 2^i for i < 255, exp[i] = exp[i - 255] above
    uint8_t log[256];  // log[exp[i]] = i for i < 255; log[0] is unused (0)
};

// Built once per process on first use; safe to call from any thread.
const Tables& GetTables();

inline uint8_t Mul(uint8_t a, uint8_t b) {
    if (a == 0 || b == 0) return 0;
    const Tables& t = GetTables();
    return t.exp[t.log[a] + t.log[b]];
}

// The inverse of a nonzero element (0 yields 0).
inline uint8_t Inv(uint8_t a) {
    if (a == 0) return 0;
    const Tables& t = GetTables();
    return t.exp[255 - t.log[a]];
}

// The coefficient parity shard j of a group of n data shards applies to data shard i (i < n):
// the inverse of ((n + j) XOR i) taken as bytes; never zero because i < n <= n + j.
inline uint8_t CauchyCoefficient(unsigned n, unsigned j, unsigned i) {
    return Inv(static_cast<uint8_t>(static_cast<uint8_t>(n + j) ^ static_cast<uint8_t>(i)));
}

// dst[p] ^= src[p] for p < length: addition in the field. The ranges must not overlap.
void AddRow(uint8_t* dst, const uint8_t* src, size_t length);

// dst[p] ^= c * src[p] for p < length. The ranges must not overlap.
void MulAddRow(uint8_t* dst, const uint8_t* src, size_t length, uint8_t c);

// row[p] = c * row[p] for p < length.
void ScaleRow(uint8_t* row, size_t length, uint8_t c);

}  // namespace brelin::gf256
