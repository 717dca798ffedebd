#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brelin {

// Environment switches. Presence counts unless a caller asks for an exact value; numbers are
// decimal and fall back to the default when missing, malformed or out of range.

std::optional<std::string> EnvValue(const char* name);
bool EnvIsSet(const char* name);
bool EnvEquals(const char* name, const char* exact);
int64_t EnvInt(const char* name, int64_t minValue, int64_t maxValue, int64_t defaultValue);

// As EnvInt, but the value is read the way atol reads it: leading blanks, an optional sign and
// the leading digits ("12x" is 12, "x" is 0).
int64_t EnvIntLeading(const char* name, int64_t minValue, int64_t maxValue, int64_t defaultValue);

// Strict decimal parse of a whole string (optional leading '-'); nothing else accepted.
std::optional<int64_t> ParseDecimal(const std::string& s);

}  // namespace brelin
