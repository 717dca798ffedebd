// DCEP messages from a peer: parse, and an open rebuilt from what was read parses the same.
#include <cstddef>
#include <cstdint>

#include "rtc/Dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace dcep = brelin::rtc::dcep;
    brelin::rtc::binary message(reinterpret_cast<const std::byte*>(data),
                                reinterpret_cast<const std::byte*>(data) + size);
    dcep::Parsed p = dcep::Parse(message);
    if (p.kind != dcep::Parsed::Kind::Open) return 0;
    dcep::Parsed again = dcep::Parse(dcep::BuildOpen(p.open));
    if (again.kind != dcep::Parsed::Kind::Open || again.open.label != p.open.label ||
        again.open.protocol != p.open.protocol || again.open.channelType != p.open.channelType)
        __builtin_trap();
    dcep::ToReliability(p.open.channelType, p.open.reliabilityParameter);
    return 0;
}
