#pragma once

// Peer connection configuration: ICE servers, transport policy, local port range, message size.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brelin::rtc {

struct IceServer {
    enum class Type { Stun, Turn };
    enum class RelayType { TurnUdp, TurnTcp, TurnTls };

    // "stun:host[:port]", "turn:user:pass@host[:port][?transport=udp|tcp]", "turns:..." (user
    // name and password may be percent-encoded). Throws std::invalid_argument on anything else.
    IceServer(const std::string& url);
    IceServer(std::string hostname, uint16_t port);
    IceServer(std::string hostname, uint16_t port, std::string username, std::string password,
              RelayType relayType = RelayType::TurnUdp);

    std::string hostname;
    uint16_t port = 3478;
    Type type = Type::Stun;
    std::string username;
    std::string password;
    RelayType relayType = RelayType::TurnUdp;
};

enum class TransportPolicy { All, Relay };

struct Configuration {
    std::vector<IceServer> iceServers;
    TransportPolicy iceTransportPolicy = TransportPolicy::All;
    uint16_t portRangeBegin = 1024;
    uint16_t portRangeEnd = 65535;
    // The largest message this end accepts (announced as a=max-message-size); 262144 when unset.
    std::optional<size_t> maxMessageSize;
    // How long connectivity checks may run, from the remote description on, before a connection
    // that never connected counts as failed (a peer whose candidates never arrive, or paths that
    // all stay silent, would otherwise leave it connecting for ever).
    std::chrono::milliseconds iceConnectTimeout{30000};
};

}  // namespace brelin::rtc
