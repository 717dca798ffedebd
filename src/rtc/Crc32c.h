#pragma once

// The CRC32c (Castagnoli) checksum of SCTP packets. The SCTP stack runs with its own checksum
// work switched off: it is an unoptimised software loop in the stack, run twice per packet, while
// the processor's CRC32 instruction does the same in a fraction of the time.

#include <cstddef>
#include <cstdint>

namespace brelin::rtc {

// CRC32c of data: initial value and final inversion as in RFC 9260 Appendix B.
uint32_t Crc32c(const uint8_t* data, size_t size);

// Writes the checksum of an SCTP packet into its common header (bytes 8..11, in the byte order
// RFC 9260 prescribes). Packets shorter than the common header are left alone.
void SetSctpChecksum(uint8_t* packet, size_t size);
// True when the packet's stored checksum matches its contents.
bool SctpChecksumValid(const uint8_t* packet, size_t size);

}  // namespace brelin::rtc
