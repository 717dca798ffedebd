#pragma once

// ICE server descriptions handed out by the signaling server, and the URL parser that accepts
// only what the peer connection's ICE back end can use: STUN and TURN over UDP.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "transport/PeerConfig.h"

namespace brelin {

enum class IceServerKind : uint8_t { Stun = 0, Turn = 1 };

struct IceServerEntry {
    IceServerKind kind = IceServerKind::Stun;
    std::string host;
    uint16_t port = 3478;
    std::string username;    // TURN only
    std::string credential;  // TURN only

    bool operator==(const IceServerEntry&) const = default;
};

// Parses "stun:host[:port]" or "turn:host[:port][?transport=udp]" into kind, host and port of
// entry. On failure returns false and, when error is given, stores the reason.
bool ParseIceServerUrl(const std::string& url, IceServerEntry& entry, std::string* error = nullptr);

// Reads message["iceServers"]. Returns false (and leaves out alone) when the key is missing or
// not an array; otherwise fills out with the usable entries, logging each bad URL. A
// "username" or "credential" of the wrong JSON type throws nlohmann::json::type_error.
bool ParseIceServers(const nlohmann::json& message, std::vector<IceServerEntry>& out);

// The entries as the peer connection set-up takes them.
std::vector<IceServerDescription> ToIceServerDescriptions(const std::vector<IceServerEntry>& entries);

}  // namespace brelin
