#pragma once

// One WebSocket to the signaling server per role: typed calls become JSON text messages and
// the server's JSON messages become typed callbacks. Callbacks run on the WebSocket's thread;
// every operation may be called from any thread, including from inside a callback.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "signaling/IceServers.h"

namespace brelin {

namespace rtc {
class WebSocket;
}

class SignalingClient {
public:
    SignalingClient();
    ~SignalingClient();
    SignalingClient(const SignalingClient&) = delete;
    SignalingClient& operator=(const SignalingClient&) = delete;

    // Opens a new WebSocket to url (the outcome arrives as onConnected or onError and
    // onDisconnected); false only when opening throws, e.g. for a malformed URL.
    bool Connect(const std::string& url);
    // Drops the current WebSocket; nothing from it reaches the callbacks afterwards.
    void Close();

    // Fire-and-forget sends; each logs a warning and drops the message when not open.
    //
    // What a host sends answers one connection request: it carries that request's
    // "viewerSessionId", so the server drops it instead of handing it to a later viewer when the
    // request has gone meanwhile. The forms without an identifier use the one of the latest
    // "request_connection" received; a caller that keeps the identifier with its session (from
    // onConnectionRequest) passes it, so that a late message of an older session is never sent
    // under a newer request's name. An empty identifier sends the message untagged.
    void SendRegister();
    void SendJoin(const std::string& deskId, const std::string& pin);
    void SendAccept();
    void SendAccept(const std::string& viewerSessionId);
    void SendReject(const std::string& reason);
    void SendReject(const std::string& reason, const std::string& viewerSessionId);
    void SendOffer(const std::string& sdp);
    void SendOffer(const std::string& sdp, const std::string& viewerSessionId);
    void SendAnswer(const std::string& sdp);
    void SendCandidate(const std::string& candidate, const std::string& mid);
    void SendCandidate(const std::string& candidate, const std::string& mid, const std::string& viewerSessionId);
    void SendDisconnect();
    void SendDisconnect(const std::string& viewerSessionId);

    // The "viewerSessionId" of the latest connection request on this connection (empty before one).
    std::string CurrentViewerSessionId() const;

    std::vector<IceServerEntry> GetIceServers() const;

    // The text of one WebSocket message as the server sent it (public for tests).
    void HandleMessage(const std::string& text);

private:
    std::shared_ptr<rtc::WebSocket> webSocket_;
    std::mutex socketMutex_;
    std::atomic<uint32_t> connectionGeneration_{0};
    mutable std::mutex iceServerMutex_;
    std::vector<IceServerEntry> iceServers_;
    mutable std::mutex requestMutex_;
    std::string viewerSessionId_;  // of the latest request; reset by Connect

public:
    // Assigned before Connect; an empty callback is skipped. Arguments are valid during the call only.
    std::function<void()> onConnected;
    std::function<void()> onDisconnected;
    std::function<void(const std::string& message)> onError;
    std::function<void(const std::string& deskId, const std::string& pin)> onRegistered;
    std::function<void(const std::string& viewerSessionId)> onConnectionRequest;
    std::function<void()> onWaitingApproval;
    std::function<void()> onAccepted;
    std::function<void(const std::string& reason)> onRejected;
    std::function<void(const std::string& sdp)> onOffer;
    std::function<void(const std::string& sdp)> onAnswer;
    std::function<void(const std::string& candidate, const std::string& mid)> onCandidate;
    std::function<void(const std::string& reason)> onPeerDisconnected;

private:
    template <class Object>
    void Send(const Object& message);
};

}  // namespace brelin
