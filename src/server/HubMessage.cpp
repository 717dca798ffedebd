#include "server/HubMessage.h"

#include <nlohmann/json.hpp>

namespace brelin::server {

namespace {

using json = nlohmann::json;

std::optional<std::string>* Slot(HubMessage& m, std::string_view key) {
    switch (key.size()) {
        case 2:
            if (key == "id") return &m.id;
            break;
        case 3:
            if (key == "pin") return &m.pin;
            if (key == "sdp") return &m.sdp;
            if (key == "mid") return &m.mid;
            break;
        case 5:
            if (key == "token") return &m.token;
            break;
        case 6:
            if (key == "reason") return &m.reason;
            break;
        case 9:
            if (key == "candidate") return &m.candidate;
            break;
        case 15:
            if (key == "viewerSessionId") return &m.viewerSessionId;
            break;
        default:
            break;
    }
    return nullptr;
}

constexpr const char* kStringKeys[] = {"id", "pin", "token", "reason", "sdp", "candidate", "mid", "viewerSessionId"};

class Scanner {
public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    void SkipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool Eat(char c) {
        SkipSpace();
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    bool AtEnd() {
        SkipSpace();
        return p_ == end_;
    }
    // A string of printable ASCII with the simple escapes; anything else: false.
    bool String(std::string& out) {
        SkipSpace();
        if (p_ >= end_ || *p_ != '"') return false;
        ++p_;
        out.clear();
        const char* run = p_;
        while (p_ < end_) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out.append(run, p_);
                ++p_;
                return true;
            }
            if (c < 0x20 || c >= 0x80) return false;
            if (c != '\\') {
                ++p_;
                continue;
            }
            out.append(run, p_);
            if (++p_ >= end_) return false;
            switch (*p_) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                default:
                    return false;  // \u escapes go to the full parser
            }
            run = ++p_;
        }
        return false;
    }

private:
    const char* p_;
    const char* end_;
};

}  // namespace

namespace detail {

bool ScanFlatAscii(std::string_view text, HubMessage& out) {
    Scanner s(text);
    if (!s.Eat('{')) return false;
    HubMessage m;
    std::string key, value;
    bool haveType = false;
    if (!s.Eat('}')) {
        do {
            if (!s.String(key) || !s.Eat(':') || !s.String(value)) return false;
            if (key == "type") {
                m.type = value;
                haveType = true;
            } else if (auto* slot = Slot(m, key)) {
                *slot = value;  // a repeated key: the last one counts, as with the full parser
            }
        } while (s.Eat(','));
        if (!s.Eat('}')) return false;
    }
    if (!s.AtEnd() || !haveType) return false;
    out = std::move(m);
    return true;
}

}  // namespace detail

bool ParseHubMessage(std::string_view text, HubMessage& out, std::string& error) {
    if (detail::ScanFlatAscii(text, out)) return true;
    json m = json::parse(text, nullptr, false);
    if (m.is_discarded()) {
        error = "Malformed message: not valid JSON.";
        return false;
    }
    if (!m.is_object()) {
        error = "Malformed message: expected a JSON object.";
        return false;
    }
    auto type = m.find("type");
    if (type == m.end() || !type->is_string()) {
        error = "Malformed message: \"type\" must be a string.";
        return false;
    }
    for (const char* key : kStringKeys) {
        auto k = m.find(key);
        if (k != m.end() && !k->is_string()) {
            error = std::string("Malformed message: \"") + key + "\" must be a string.";
            return false;
        }
    }
    HubMessage parsed;
    parsed.type = type->get<std::string>();
    for (const char* key : kStringKeys) {
        auto k = m.find(key);
        if (k != m.end()) *Slot(parsed, key) = k->get<std::string>();
    }
    out = std::move(parsed);
    return true;
}

void AppendJsonString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    const char* run = s.data();
    const char* end = s.data() + s.size();
    for (const char* p = run; p < end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(run, p);
        run = p + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
                break;
        }
    }
    out.append(run, end);
    out += '"';
}

}  // namespace brelin::server
