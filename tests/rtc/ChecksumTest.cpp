// The SCTP checksum computed by the layer itself in place of the SCTP stack's.

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rtc/Crc32c.h"

namespace orlith::test {
namespace {

namespace rtc = brelin::rtc;

TEST(Crc32c, KnownValues) {
    const std::string check = "123456789";
    EXPECT_EQ(rtc::Crc32c(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xE3069283u);
    EXPECT_EQ(rtc::Crc32c(nullptr, 0), 0u);
    std::vector<uint8_t> zeros(32, 0);
    EXPECT_EQ(rtc::Crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);  // RFC 3720 B.4
}

// Every length around the 8-byte steps of the fast path, against the SCTP stack's own checksum.
TEST(Crc32c, PacketChecksumMatchesTheSctpStack) {
    std::mt19937 rng(7);
    for (size_t size : {12, 13, 15, 16, 19, 20, 27, 28, 100, 1123, 1124, 1200, 65536}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> packet(size);
        for (auto& b : packet) b = static_cast<uint8_t>(rng());
        rtc::SetSctpChecksum(packet.data(), packet.size());
        ASSERT_TRUE(rtc::SctpChecksumValid(packet.data(), packet.size()));

        std::vector<uint8_t> zeroed = packet;
        std::fill(zeroed.begin() + 8, zeroed.begin() + 12, 0);
        uint32_t theirs = usrsctp_crc32c(zeroed.data(), zeroed.size());
        uint32_t ours;
        std::memcpy(&ours, packet.data() + 8, 4);
        EXPECT_EQ(ours, theirs);

        for (size_t at : {size_t{0}, size_t{9}, size - 1}) {
            std::vector<uint8_t> bad = packet;
            bad[at] ^= 0x10;
            EXPECT_FALSE(rtc::SctpChecksumValid(bad.data(), bad.size())) << "flipped byte " << at;
        }
    }
    uint8_t shortPacket[11] = {};
    EXPECT_FALSE(rtc::SctpChecksumValid(shortPacket, sizeof shortPacket));
}

}  // namespace
}  // namespace orlith::test
