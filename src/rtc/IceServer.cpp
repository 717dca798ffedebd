#include <cctype>
#include <stdexcept>

#include "rtc/Configuration.h"

namespace brelin::rtc {
namespace {

[[noreturn]] void Fail(const std::string& url, const std::string& why) {
    throw std::invalid_argument("Invalid ICE server URL \"" + url.substr(0, 200) + "\": " + why);
}

bool PercentDecode(const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
            return false;
        out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return true;
}

bool ValidHostname(const std::string& h) {
    if (h.empty() || h.size() > 253) return false;
    for (unsigned char c : h)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    return h.front() != '.' && h.front() != '-';
}

bool ValidIpv6(const std::string& h) {
    if (h.empty() || h.size() > 45) return false;
    for (unsigned char c : h)
        if (!std::isxdigit(c) && c != ':' && c != '.') return false;
    return h.find(':') != std::string::npos;
}

}  // namespace

IceServer::IceServer(const std::string& url) {
    std::string rest;
    bool tls = false;
    auto colon = url.find(':');
    std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "stun" || scheme == "stuns") {
        type = Type::Stun;
        tls = scheme == "stuns";
    } else if (scheme == "turn" || scheme == "turns") {
        type = Type::Turn;
        tls = scheme == "turns";
    } else {
        Fail(url, "unknown scheme");
    }
    rest = url.substr(colon + 1);
    if (rest.rfind("//", 0) == 0) rest.erase(0, 2);

    std::string query;
    if (auto q = rest.find('?'); q != std::string::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (auto at = rest.rfind('@'); at != std::string::npos) {
        std::string credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        auto c = credentials.find(':');
        if (c == std::string::npos) Fail(url, "credentials need user:password");
        if (!PercentDecode(credentials.substr(0, c), username) || !PercentDecode(credentials.substr(c + 1), password))
            Fail(url, "bad percent-encoding");
    }

    std::string host = rest;
    std::string portText;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) Fail(url, "unclosed IPv6 address");
        std::string after = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!ValidIpv6(host)) Fail(url, "bad IPv6 address");
        if (!after.empty()) {
            if (after.front() != ':') Fail(url, "junk after the address");
            portText = after.substr(1);
            if (portText.empty()) Fail(url, "bad port");
        }
    } else {
        if (auto c = host.rfind(':'); c != std::string::npos) {
            portText = host.substr(c + 1);
            host = host.substr(0, c);
            if (portText.empty()) Fail(url, "bad port");
        }
        if (!ValidHostname(host)) Fail(url, "bad host name");
    }
    hostname = host;
    port = tls ? 5349 : 3478;
    if (!portText.empty()) {
        if (portText.size() > 5) Fail(url, "bad port");
        unsigned long p = 0;
        for (char ch : portText) {
            if (ch < '0' || ch > '9') Fail(url, "bad port");
            p = p * 10 + static_cast<unsigned long>(ch - '0');
        }
        if (p == 0 || p > 65535) Fail(url, "bad port");
        port = static_cast<uint16_t>(p);
    }

    relayType = tls ? RelayType::TurnTls : RelayType::TurnUdp;
    if (!query.empty()) {
        if (query == "transport=udp") {
            if (tls) Fail(url, "TLS relay over UDP");
        } else if (query == "transport=tcp") {
            if (!tls) relayType = RelayType::TurnTcp;
        } else {
            Fail(url, "unknown URL parameter");
        }
    }
    if (type == Type::Stun && (!username.empty() || !password.empty())) Fail(url, "STUN takes no credentials");
}

IceServer::IceServer(std::string hostname_, uint16_t port_) : hostname(std::move(hostname_)), port(port_) {
    if (hostname.empty()) throw std::invalid_argument("ICE server host name is empty");
}

IceServer::IceServer(std::string hostname_, uint16_t port_, std::string username_, std::string password_,
                     RelayType relayType_)
    : hostname(std::move(hostname_)),
      port(port_),
      type(Type::Turn),
      username(std::move(username_)),
      password(std::move(password_)),
      relayType(relayType_) {
    if (hostname.empty()) throw std::invalid_argument("ICE server host name is empty");
}

}  // namespace brelin::rtc
