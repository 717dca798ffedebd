#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brelin {

// UTF-8 helpers. Text is UTF-8 everywhere inside the program.

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool IsValidUtf8(std::string_view s);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view s);

// At most maxBytes bytes of s, cut at a code point boundary.
std::string_view TruncateUtf8(std::string_view s, size_t maxBytes);

// Conversions at platform boundaries that use UTF-16; ill-formed input becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

// The text as a JSON string literal, quotes included: quote, backslash and control characters
// escaped; ill-formed UTF-8 replaced by U+FFFD so the result is always valid JSON.
std::string JsonQuote(std::string_view s);

// Lower-case hexadecimal without leading zeros ("0" for 0).
std::string HexLower(uint64_t v);

}  // namespace brelin
