#include "rtc/Crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace brelin::rtc {
namespace {

constexpr size_t kSctpHeader = 12;
constexpr size_t kChecksumOffset = 8;

constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kTable = MakeTable();

// Both update a running (not inverted at the end) CRC register.
uint32_t ExtendTable(uint32_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t ExtendHardware(uint32_t crc, const uint8_t* p, size_t n) {
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
        p += 8;
        n -= 8;
    }
    uint32_t c32 = static_cast<uint32_t>(c);
    while (n > 0) {
        c32 = _mm_crc32_u8(c32, *p++);
        --n;
    }
    return c32;
}

using ExtendFunction = uint32_t (*)(uint32_t, const uint8_t*, size_t);
ExtendFunction ChooseExtend() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") ? &ExtendHardware : &ExtendTable;
}
#endif

uint32_t Extend(uint32_t crc, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
    static const ExtendFunction extend = ChooseExtend();
    return extend(crc, p, n);
#else
    return ExtendTable(crc, p, n);
#endif
}

// The checksum with the checksum field itself taken as zero.
uint32_t PacketCrc(const uint8_t* packet, size_t size) {
    static constexpr uint8_t kZero[4] = {};
    uint32_t crc = Extend(0xFFFFFFFFu, packet, kChecksumOffset);
    crc = Extend(crc, kZero, sizeof kZero);
    crc = Extend(crc, packet + kSctpHeader, size - kSctpHeader);
    return ~crc;
}

}  // namespace

uint32_t Crc32c(const uint8_t* data, size_t size) {
    return ~Extend(0xFFFFFFFFu, data, size);
}

void SetSctpChecksum(uint8_t* packet, size_t size) {
    if (size < kSctpHeader) return;
    uint32_t crc = PacketCrc(packet, size);
    // The reflected CRC goes out least significant byte first.
    for (int i = 0; i < 4; ++i) packet[kChecksumOffset + i] = static_cast<uint8_t>(crc >> (8 * i));
}

bool SctpChecksumValid(const uint8_t* packet, size_t size) {
    if (size < kSctpHeader) return false;
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored |= static_cast<uint32_t>(packet[kChecksumOffset + i]) << (8 * i);
    return stored == PacketCrc(packet, size);
}

}  // namespace brelin::rtc
