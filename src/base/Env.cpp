#include "base/Env.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace brelin {

std::optional<std::string> EnvValue(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool EnvIsSet(const char* name) {
    return std::getenv(name) != nullptr;
}

bool EnvEquals(const char* name, const char* exact) {
    const char* v = std::getenv(name);
    return v && std::string(v) == exact;
}

std::optional<int64_t> ParseDecimal(const std::string& s) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && s[i] == '-') {
        negative = true;
        ++i;
    }
    if (i == s.size()) return std::nullopt;
    int64_t v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        int d = s[i] - '0';
        if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return negative ? -v : v;
}

int64_t EnvInt(const char* name, int64_t minValue, int64_t maxValue, int64_t defaultValue) {
    auto raw = EnvValue(name);
    if (!raw) return defaultValue;
    auto v = ParseDecimal(*raw);
    if (!v || *v < minValue || *v > maxValue) return defaultValue;
    return *v;
}

}  // namespace brelin

namespace brelin {

int64_t EnvIntLeading(const char* name, int64_t minValue, int64_t maxValue, int64_t defaultValue) {
    const char* raw = std::getenv(name);
    if (!raw) return defaultValue;
    errno = 0;
    long long v = std::strtoll(raw, nullptr, 10);
    if (errno == ERANGE || v < minValue || v > maxValue) return defaultValue;
    return v;
}

}  // namespace brelin
