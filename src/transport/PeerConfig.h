#pragma once

// The parts of the peer connection set-up that depend only on plain inputs: the environment
// values, the ICE server plan (defaults, TURN limit, extra server, relay policy) and the
// candidate type parser. PeerSetup turns them into the WebRTC layer's objects.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brelin {

// One STUN or TURN server as the signaling layer hands it over.
struct IceServerDescription {
    bool turn = false;
    std::string host;
    uint16_t port = 3478;
    std::string username;  // TURN only
    std::string password;  // TURN only

    bool operator==(const IceServerDescription&) const = default;
};

constexpr int kDefaultVideoTtlMs = 150;
constexpr size_t kDefaultSctpSendBufferKiB = 128;
constexpr int kMaxTurnServers = 2;  // what the ICE back end uses

// BRELIN_VIDEO_TTL_MS read like atol: 20..5000, otherwise 150.
int VideoTtlMs();

struct SctpEnvironment {
    size_t sendBufferKiB = kDefaultSctpSendBufferKiB;  // BRELIN_SCTP_SENDBUF, 16..8192
    std::optional<int> delayedSackMs;                  // BRELIN_SCTP_DELAYED_SACK_MS, 0..500
};
SctpEnvironment ReadSctpEnvironment();
// "SCTP send buffer set to 128 KB." or "SCTP send buffer set to 256 KB, delayed SACK 20 ms."
std::string SctpLogText(const SctpEnvironment& sctp);

struct IcePlan {
    std::vector<IceServerDescription> servers;
    std::string extraServerUrl;  // BRELIN_ICE_SERVER, in the WebRTC layer's URL syntax
    bool relayOnly = false;      // BRELIN_FORCE_RELAY exactly "1"
};
// The servers to configure, with the log lines of the set-up (under tag): the two default STUN
// servers when the list is empty, at most two TURN servers, the environment's additions.
IcePlan PlanIceServers(const std::vector<IceServerDescription>& given, const std::string& tag);
// The default list used when signaling gave none (public servers: never used by tests).
std::vector<IceServerDescription> DefaultIceServers();

// "host", "srflx", "prflx" or "relay" from the token after " typ "; anything else "unknown".
std::string CandidateType(const std::string& candidate);

}  // namespace brelin
