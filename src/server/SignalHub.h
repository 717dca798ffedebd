#pragma once

// The signaling server's rules, free of any network code: which connection is which desk's
// host or viewer, PIN checks and their limits, pairing, and what is relayed to whom. The
// network layer feeds it connection events and carries out its sends and closes; every call
// comes from one thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/DeskStore.h"

namespace brelin::server {

using ConnId = uint64_t;

class HubTransport {
public:
    virtual ~HubTransport() = default;
    virtual void Send(ConnId id, std::string text) = 0;
    // Closes after what was sent before has gone out.
    virtual void Close(ConnId id) = 0;
};

struct HubLimits {
    size_t maxMessageBytes = 64 * 1024;
    int pinFailuresPerDesk = 5;
    int pinFailuresPerAddress = 20;
    int64_t pinWindowMs = 15 * 60 * 1000;  // failures count for this long; a lockout lasts until they age out
    size_t maxHeldMessages = 256;          // host messages waiting for the viewer to be accepted
};

struct HubConfig {
    std::vector<std::string> stunUrls;
    std::vector<std::string> turnUrls;   // "turn:" and "turns:" URLs
    std::string turnSecret;              // time-limited credentials (coturn use-auth-secret)
    std::string turnUser, turnPassword;  // or static ones
    int64_t turnCredentialSeconds = 24 * 3600;
    HubLimits limits;
};

class SignalHub {
public:
    using Clock = std::function<int64_t()>;
    // steadyMs: a monotonic clock in milliseconds; unixSeconds: wall-clock time.
    SignalHub(DeskStore& store, HubConfig config, Clock steadyMs, Clock unixSeconds);

    void SetTransport(HubTransport* transport) { transport_ = transport; }

    void OnOpen(ConnId id, const std::string& address);
    void OnText(ConnId id, std::string_view text);
    void OnBinary(ConnId id);
    void OnClosed(ConnId id);
    // The registration time-out ran out: closes the connection unless it registered or joined.
    void OnRegisterTimeout(ConnId id, int seconds);

    // The "iceServers" array handed to the peers (empty array when nothing is configured).
    nlohmann::json IceServersJson(const std::string& deskId) const;

    size_t OnlineHosts() const { return desks_.size(); }

private:
    enum class Role { None, Host, Viewer };
    struct Conn {
        std::string address;
        Role role = Role::None;
        bool identified = false;  // registered or joined at least once
        std::string deskId;       // host: its desk; viewer: the desk it is paired with
    };
    struct Desk {
        ConnId host = 0;
        std::string pin;  // empty once used
        ConnId viewer = 0;
        std::string viewerSessionId;
        bool accepted = false;
        std::vector<std::string> held;
    };

    void SendError(ConnId id, const std::string& message);
    void Send(ConnId id, const nlohmann::json& message);
    void HandleRegister(ConnId id, Conn& conn, const nlohmann::json& m);
    void HandleJoin(ConnId id, Conn& conn, const nlohmann::json& m);
    void HandleHostMessage(ConnId id, Conn& conn, const std::string& type, const nlohmann::json& m);
    void HandleViewerMessage(ConnId id, Conn& conn, const std::string& type, const nlohmann::json& m);
    // Ends a pairing: the side that is still there hears "peer_disconnected" when notify is set.
    void Unpair(Desk& desk, bool notifyViewer, const std::string& viewerReason, bool notifyHost,
                const std::string& hostReason);
    bool LockedOut(const std::string& key);
    void RecordFailure(const std::string& key);
    void PruneFailures(bool force);
    std::string NewDeskId();

    DeskStore& store_;
    HubConfig config_;
    Clock steadyMs_, unixSeconds_;
    HubTransport* transport_ = nullptr;
    std::unordered_map<ConnId, Conn> conns_;
    std::map<std::string, Desk> desks_;                              // online hosts by Desk ID
    std::unordered_map<std::string, std::deque<int64_t>> failures_;  // "desk:<id>" / "addr:<ip>"
    int64_t lastPrune_ = 0;
};

}  // namespace brelin::server
