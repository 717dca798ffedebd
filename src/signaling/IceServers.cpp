#include "signaling/IceServers.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/Log.h"

namespace brelin {

namespace {

bool Fail(std::string* error, const char* text) {
    if (error) *error = text;
    return false;
}

}  // namespace

bool ParseIceServerUrl(const std::string& url, IceServerEntry& entry, std::string* error) {
    IceServerKind kind;
    std::string rest;
    if (url.rfind("stun:", 0) == 0) {
        kind = IceServerKind::Stun;
        rest = url.substr(5);
    } else if (url.rfind("turn:", 0) == 0) {
        kind = IceServerKind::Turn;
        rest = url.substr(5);
    } else if (url.rfind("turns:", 0) == 0) {
        return Fail(error, "turns: (TLS) is not supported by the libjuice backend");
    } else {
        return Fail(error, "unknown scheme");
    }

    std::string hostPort = rest;
    if (size_t q = rest.find('?'); q != std::string::npos) {
        hostPort = rest.substr(0, q);
        std::string query = rest.substr(q + 1);
        if (!query.empty() && query != "transport=udp") {
            if (query.rfind("transport=", 0) == 0)
                return Fail(error, "TCP TURN is not supported by the libjuice backend");
            return Fail(error, "unknown URL parameter");
        }
    }

    std::string host = hostPort;
    uint16_t port = 3478;
    size_t colon = hostPort.rfind(':');
    // A bracketed IPv6 literal is taken whole: its colons are not a port separator.
    if (colon != std::string::npos && hostPort.find(']') == std::string::npos) {
        host = hostPort.substr(0, colon);
        std::string portText = hostPort.substr(colon + 1);
        if (portText.empty() || portText.size() > 5) return Fail(error, "bad port");
        unsigned value = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') return Fail(error, "bad port");
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value < 1 || value > 65535) return Fail(error, "bad port");
        port = static_cast<uint16_t>(value);
    }
    if (host.empty()) return Fail(error, "empty host");

    entry.kind = kind;
    entry.host = host;
    entry.port = port;
    return true;
}

bool ParseIceServers(const nlohmann::json& message, std::vector<IceServerEntry>& out) {
    auto it = message.find("iceServers");
    if (it == message.end() || !it->is_array()) return false;

    std::vector<IceServerEntry> list;
    for (const auto& element : *it) {
        if (!element.is_object() || !element.contains("urls")) continue;
        std::vector<std::string> urls;
        const auto& value = element["urls"];
        if (value.is_string()) {
            urls.push_back(value.get<std::string>());
        } else if (value.is_array()) {
            for (const auto& u : value) {
                if (u.is_string()) urls.push_back(u.get<std::string>());
            }
        }
        for (const auto& url : urls) {
            IceServerEntry entry;
            std::string error;
            if (!ParseIceServerUrl(url, entry, &error)) {
                std::ostringstream msg;
                msg << "Skipping ICE server (" << error << ")";
                Log(Warn, "SignalingClient", msg.str());
                continue;
            }
            if (entry.kind == IceServerKind::Turn) {
                entry.username = element.value("username", std::string());
                entry.credential = element.value("credential", std::string());
                if (entry.username.empty() || entry.credential.empty()) continue;
            }
            list.push_back(std::move(entry));
        }
    }
    out = std::move(list);
    return true;
}

std::vector<IceServerDescription> ToIceServerDescriptions(const std::vector<IceServerEntry>& entries) {
    std::vector<IceServerDescription> out;
    out.reserve(entries.size());
    for (const auto& e : entries)
        out.push_back({e.kind == IceServerKind::Turn, e.host, e.port, e.username, e.credential});
    return out;
}

}  // namespace brelin
