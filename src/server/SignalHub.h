#pragma once

// The signaling server's rules, free of any network code: which connection is which desk's
// host or viewer, pairing through the directory, what is held until the host accepts, and what
// is relayed to whom. The network layer feeds it connection events and carries out its sends
// and closes; every call comes from the I/O thread.
//
// With several instances a host and its viewer may sit on different ones: what one side sends
// then travels as a BusMessage to the other side's instance, which applies the same checks
// before it delivers. Messages from one instance to another keep their order, so a couple sees
// the same order whether its two ends share an instance or not.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/DeskRegistry.h"
#include "server/Directory.h"
#include "server/HubMessage.h"
#include "server/ServerLog.h"

namespace brelin::server {

class HubTransport {
public:
    virtual ~HubTransport() = default;
    virtual void Send(ConnId id, std::string text) = 0;
    // Closes after what was sent before has gone out.
    virtual void Close(ConnId id) = 0;
};

// One step of a session handed from one instance to another.
struct BusMessage {
    enum class Kind : char {
        Request = 'R',     // to the host's instance: a viewer was paired with the desk
        Accepted = 'A',    // to the viewer's instance: "accepted"
        ToViewer = 'V',    // a relayed host message
        EndViewer = 'E',   // the viewer's session ended; text is what the viewer hears
        ToHost = 'H',      // a relayed viewer message
        ViewerLeft = 'L',  // to the host's instance: the viewer went; text is the reason
        Displace = 'D',    // to the old host's instance: the desk registered again elsewhere
    };
    Kind kind = Kind::ToViewer;
    ConnId to = 0;  // the connection on the receiving instance
    std::string deskId, sessionId;
    Location from;        // Request: the viewer
    std::string address;  // Request: the viewer's address
    std::string text;
};

class HubBus {
public:
    virtual ~HubBus() = default;
    virtual void Send(const std::string& instance, BusMessage message) = 0;
};

struct HubLimits {
    size_t maxMessageBytes = 64 * 1024;
    // What the host may send before its user accepted, held for the viewer: per couple (count
    // and bytes), per host address over all its couples, and over the whole server. All of it
    // stays below the viewer's send bound, so "accept" can hand it on at once.
    size_t maxHeldMessages = 256;
    size_t maxHeldBytesPerCouple = 256 * 1024;
    size_t maxHeldBytesPerAddress = 2 * 1024 * 1024;
    size_t maxHeldBytesTotal = 64 * 1024 * 1024;
    DirectoryLimits directory;
};

struct HubConfig {
    std::vector<std::string> stunUrls;
    std::vector<std::string> turnUrls;   // "turn:" and "turns:" URLs
    std::string turnSecret;              // time-limited credentials (coturn use-auth-secret)
    std::string turnUser, turnPassword;  // or static ones
    int64_t turnCredentialSeconds = 24 * 3600;
    HubLimits limits;
    int64_t refreshIntervalMs = 12 * 3600 * 1000;  // online desks are marked as seen this often
};

class SignalHub {
public:
    using Clock = std::function<int64_t()>;
    // steadyMs: a monotonic clock in milliseconds; unixSeconds: wall-clock time.
    SignalHub(DeskRegistry& registry, Directory& directory, HubConfig config, Clock steadyMs, Clock unixSeconds);

    void SetTransport(HubTransport* transport) { transport_ = transport; }
    void SetBus(HubBus* bus) { bus_ = bus; }
    void SetLog(LogSink log);

    void OnOpen(ConnId id, const std::string& address);
    void OnText(ConnId id, std::string_view text);
    void OnBinary(ConnId id);
    void OnClosed(ConnId id);
    // The registration time-out ran out: closes the connection unless it registered or joined.
    void OnRegisterTimeout(ConnId id, int seconds);
    // About once a second: rate-limited log counts, directory housekeeping, refreshes.
    void OnTick();
    // From another instance.
    void OnBusMessage(const BusMessage& message);
    // Another instance is gone: the sessions that reached into it end.
    void OnInstanceDown(const std::string& instance);
    // The way to the other instances was lost (what was on its way may be gone): every session
    // that reaches into another instance ends.
    void OnBusLost();
    // The shared store is back after an outage: the desks online here are stated again.
    void ReassertOnline();

    // The "iceServers" array handed to the peers (empty array when nothing is configured).
    nlohmann::json IceServersJson(const std::string& deskId) const;

    size_t OnlineHosts() const { return desks_.size(); }
    size_t HeldBytes() const { return heldTotal_; }

private:
    enum class Role { None, Host, Viewer };
    struct Conn {
        std::string address;
        Role role = Role::None;
        bool identified = false;  // registered or joined at least once
        bool waiting = false;     // a register or join waits for the registry or the directory
        std::string deskId;       // host: its desk; viewer: the desk it is paired with
        // A viewer's session.
        std::string sessionId;
        Location host;
        bool accepted = false;
    };
    struct Desk {
        ConnId host = 0;
        std::string pin;  // empty once used (kept to state the desk again after a store outage)
        Location viewer;  // empty: no viewer
        std::string sessionId, viewerAddress;
        bool accepted = false;
        std::vector<std::string> held;
        size_t heldBytes = 0;
    };

    void SendError(ConnId id, const std::string& message);
    void Send(ConnId id, const nlohmann::json& message);
    void SendText(ConnId id, std::string text);
    void HandleRegister(ConnId id, Conn& conn, const HubMessage& m);
    void FinishRegister(ConnId id, const std::string& askedId, Registration r, int attempt);
    void HandleJoin(ConnId id, Conn& conn, const HubMessage& m);
    void FinishJoin(ConnId id, const std::string& deskId, const std::string& sessionId, const JoinOutcome& out);
    void HandleHostMessage(ConnId id, Conn& conn, const std::string& type, const HubMessage& m);
    void HandleViewerMessage(ConnId id, Conn& conn, const std::string& type, const HubMessage& m);

    bool IsLocal(const Location& l) const { return l.instance == directory_.InstanceId(); }
    Location Here(ConnId id) const { return Location{directory_.InstanceId(), id}; }
    void Route(const Location& to, BusMessage m);

    // The host's side: a viewer was paired with one of its desks.
    void HostRequest(const BusMessage& m);
    // The viewer's side.
    void ViewerAccepted(ConnId viewer, const std::string& sessionId);
    void ViewerDeliver(ConnId viewer, const std::string& sessionId, std::string text);
    void ViewerEnd(ConnId viewer, const std::string& sessionId, const std::string& text);
    // The host's side again.
    void HostDeliver(ConnId host, const std::string& deskId, const std::string& sessionId, std::string text);
    void HostViewerLeft(ConnId host, const std::string& deskId, const std::string& sessionId,
                        const std::string& reason);
    void Displace(ConnId host, const std::string& deskId);

    // Ends the desk's pairing: the viewer hears viewerText (nothing when empty), the directory
    // frees the desk, what was held is dropped.
    void EndPairing(const std::string& deskId, Desk& desk, const std::string& viewerText);
    void ClearHeld(Desk& desk);
    void DropHeldAccounting(const std::string& address, size_t bytes);

    // Builds and writes a line caused by remote input when its limiter lets it through.
    void Note(LogLimiter& limiter, LogLevel level, const std::function<std::string()>& text);

    DeskRegistry& registry_;
    Directory& directory_;
    HubConfig config_;
    Clock steadyMs_, unixSeconds_;
    HubTransport* transport_ = nullptr;
    HubBus* bus_ = nullptr;
    LogSink log_ = LogDirect;
    std::unordered_map<ConnId, Conn> conns_;
    std::unordered_map<std::string, Desk> desks_;  // the hosts on this instance, by Desk ID
    std::unordered_map<std::string, size_t> heldByAddress_;
    size_t heldTotal_ = 0;
    int64_t lastRefresh_ = 0;

    LogLimiter registerLines_{"registration", 5, kRemoteLineIntervalMicros, Through(log_)};
    LogLimiter tokenLines_{"unknown desk or wrong token", 5, kRemoteLineIntervalMicros, Through(log_)};
    LogLimiter joinLines_{"join", 5, kRemoteLineIntervalMicros, Through(log_)};
    LogLimiter refusedLines_{"join refused", 5, kRemoteLineIntervalMicros, Through(log_)};
    LogLimiter wrongPinLines_{"wrong Desk ID or PIN", 5, kRemoteLineIntervalMicros, Through(log_)};
    LogLimiter sessionLines_{"session", 5, kRemoteLineIntervalMicros, Through(log_)};
    LogLimiter staleLines_{"answer to an earlier request", 5, kRemoteLineIntervalMicros, Through(log_)};
    LogLimiter* const limiters_[7] = {&registerLines_, &tokenLines_,   &joinLines_, &refusedLines_,
                                      &wrongPinLines_, &sessionLines_, &staleLines_};
};

}  // namespace brelin::server
