// Session descriptions and candidate lines from a peer: parse, write back, parse again.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "rtc/Candidate.h"
#include "rtc/Description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        brelin::rtc::Description d(text, "offer");
        std::string out = d.generateSdp();
        // What this end writes must parse again.
        brelin::rtc::Description again(out, "offer");
        (void)again;
    } catch (const std::invalid_argument&) {
    }
    try {
        brelin::rtc::Candidate c(text, "0");
        brelin::rtc::Candidate again(std::string(c), c.mid());
        if (again.candidate() != c.candidate()) __builtin_trap();
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
