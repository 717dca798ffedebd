#pragma once

// One ICE candidate as carried by signaling: "candidate:<foundation> <component> <transport>
// <priority> <address> <port> typ <type> ..." and the media id it belongs to.

#include <cstdint>
#include <string>

namespace brelin::rtc {

class Candidate {
public:
    enum class Type { Unknown, Host, ServerReflexive, PeerReflexive, Relayed };
    enum class TransportType { Unknown, Udp, TcpActive, TcpPassive, TcpSo };

    // Accepts the text with or without the "a=" prefix; throws std::invalid_argument when the
    // text is not a well-formed candidate line.
    explicit Candidate(std::string candidate, std::string mid = "");

    std::string candidate() const;  // "candidate:..."
    std::string mid() const { return mid_; }
    operator std::string() const;  // "a=candidate:..."

    Type type() const { return type_; }
    TransportType transportType() const { return transport_; }
    std::string typeString() const { return typeString_; }  // "host", "srflx", "prflx", "relay"
    std::string address() const { return address_; }
    uint16_t port() const { return port_; }
    uint32_t priority() const { return priority_; }
    int component() const { return component_; }
    bool isMdns() const;  // a ".local" host name hidden by the browser

    void setMid(std::string mid) { mid_ = std::move(mid); }

private:
    std::string text_;  // without "a="
    std::string mid_;
    std::string address_;
    std::string typeString_;
    Type type_ = Type::Unknown;
    TransportType transport_ = TransportType::Unknown;
    uint16_t port_ = 0;
    uint32_t priority_ = 0;
    int component_ = 0;
};

}  // namespace brelin::rtc
