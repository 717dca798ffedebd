#pragma once

// Randomness, hashing and comparisons for the signaling server (OpenSSL).

#include <cstdint>
#include <string>
#include <string_view>

namespace brelin::server {

// Cryptographically random bytes as lower-case hex (2 characters per byte). Throws
// std::runtime_error when the random generator fails.
std::string RandomHex(size_t bytes);
// A uniformly random integer in [0, bound).
uint64_t RandomBelow(uint64_t bound);
// n random decimal digits, leading zeros kept.
std::string RandomDigits(int n);

std::string Sha256Hex(std::string_view data);
// Equality whose time does not depend on where the inputs differ (nor on their lengths).
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// coturn's use-auth-secret scheme: the password is base64(HMAC-SHA1(secret, username)).
std::string TurnPassword(std::string_view secret, std::string_view username);

}  // namespace brelin::server
