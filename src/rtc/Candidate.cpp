#include "rtc/Candidate.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace brelin::rtc {
namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool ParseUnsigned(const std::string& s, uint64_t maxValue, uint64_t& out) {
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > maxValue) return false;
    out = v;
    return true;
}

bool ValidToken(const std::string& s) {
    if (s.empty() || s.size() > 256) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

[[noreturn]] void Fail(const std::string& why) {
    throw std::invalid_argument("Invalid candidate: " + why);
}

}  // namespace

Candidate::Candidate(std::string candidate, std::string mid) : mid_(std::move(mid)) {
    while (!candidate.empty() && (candidate.back() == '\r' || candidate.back() == '\n' || candidate.back() == ' '))
        candidate.pop_back();
    size_t start = 0;
    while (start < candidate.size() && candidate[start] == ' ') ++start;
    candidate.erase(0, start);
    if (candidate.rfind("a=", 0) == 0) candidate.erase(0, 2);
    if (candidate.size() > 1024) Fail("too long");
    if (candidate.rfind("candidate:", 0) != 0) Fail("missing \"candidate:\" prefix");

    std::vector<std::string> tokens;
    {
        std::istringstream in(candidate.substr(10));
        std::string t;
        while (in >> t) tokens.push_back(t);
    }
    if (tokens.size() < 8) Fail("too few fields");
    for (auto& t : tokens)
        if (!ValidToken(t)) Fail("bad characters");

    uint64_t v = 0;
    if (!ParseUnsigned(tokens[1], 256, v) || v == 0) Fail("bad component");
    component_ = static_cast<int>(v);
    std::string transport = Lower(tokens[2]);
    if (!ParseUnsigned(tokens[3], 0xffffffffULL, v)) Fail("bad priority");
    priority_ = static_cast<uint32_t>(v);
    address_ = tokens[4];
    if (!ParseUnsigned(tokens[5], 65535, v)) Fail("bad port");
    port_ = static_cast<uint16_t>(v);
    if (tokens[6] != "typ") Fail("missing \"typ\"");
    typeString_ = tokens[7];
    if (typeString_ == "host") {
        type_ = Type::Host;
    } else if (typeString_ == "srflx") {
        type_ = Type::ServerReflexive;
    } else if (typeString_ == "prflx") {
        type_ = Type::PeerReflexive;
    } else if (typeString_ == "relay") {
        type_ = Type::Relayed;
    } else {
        Fail("unknown type \"" + typeString_ + "\"");
    }
    if ((tokens.size() - 8) % 2 != 0) Fail("unpaired extension attribute");

    if (transport == "udp") {
        transport_ = TransportType::Udp;
        if (port_ == 0) Fail("bad port");
    } else if (transport == "tcp") {
        transport_ = TransportType::Unknown;
        for (size_t i = 8; i + 1 < tokens.size(); i += 2) {
            if (tokens[i] != "tcptype") continue;
            if (tokens[i + 1] == "active")
                transport_ = TransportType::TcpActive;
            else if (tokens[i + 1] == "passive")
                transport_ = TransportType::TcpPassive;
            else if (tokens[i + 1] == "so")
                transport_ = TransportType::TcpSo;
        }
    } else {
        Fail("unknown transport \"" + tokens[2] + "\"");
    }
    text_ = std::move(candidate);
}

std::string Candidate::candidate() const {
    return text_;
}

Candidate::operator std::string() const {
    return "a=" + text_;
}

bool Candidate::isMdns() const {
    return address_.size() > 6 && Lower(address_.substr(address_.size() - 6)) == ".local";
}

}  // namespace brelin::rtc
