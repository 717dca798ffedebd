// What needs no socket: the messages the server sends, and closing. Nothing here may call into
// rtc::WebSocket (the fuzz build links this file without the WebSocket client); opening the
// socket and sending are in SignalingClientSocket.cpp.
#include "signaling/SignalingClient.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/Log.h"
#include "signaling/HostIdentity.h"

namespace brelin {

namespace {

constexpr const char* kTag = "SignalingClient";

using json = nlohmann::json;

}  // namespace

SignalingClient::SignalingClient() = default;

SignalingClient::~SignalingClient() {
    Close();
}

void SignalingClient::Close() {
    std::shared_ptr<rtc::WebSocket> ws;
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        ++connectionGeneration_;
        ws = std::move(webSocket_);
    }
    // Released outside the mutex: the last reference closes the socket, and its destructor waits
    // for a callback of this socket that is still running, which may be sending through this client.
    ws.reset();
}

std::string SignalingClient::CurrentViewerSessionId() const {
    std::lock_guard<std::mutex> lock(requestMutex_);
    return viewerSessionId_;
}

std::vector<IceServerEntry> SignalingClient::GetIceServers() const {
    std::lock_guard<std::mutex> lock(iceServerMutex_);
    return iceServers_;
}

void SignalingClient::HandleMessage(const std::string& text) {
    // Everything that can fail on bad input happens before any state changes or callbacks;
    // the callback itself runs outside the parse-error handler.
    std::function<void()> raise;
    try {
        json m = json::parse(text);
        if (!m.is_object() || !m.contains("type")) return;
        const std::string type = m["type"].get<std::string>();
        auto field = [&](const char* key, const char* fallback) { return m.value(key, std::string(fallback)); };
        auto updateIceServers = [&] {
            std::vector<IceServerEntry> list;
            if (!ParseIceServers(m, list)) return;
            std::lock_guard<std::mutex> lock(iceServerMutex_);
            iceServers_ = std::move(list);
        };

        if (type == "registered") {
            std::string id = field("id", ""), pin = field("pin", ""), token = field("token", "");
            if (!id.empty() && !token.empty()) SaveHostIdentity(id, token);
            if (onRegistered) raise = [this, id, pin] { onRegistered(id, pin); };
        } else if (type == "request_connection") {
            std::string viewerSessionId = field("viewerSessionId", "");
            updateIceServers();
            {
                std::lock_guard<std::mutex> lock(requestMutex_);
                viewerSessionId_ = viewerSessionId;
            }
            if (onConnectionRequest) raise = [this, viewerSessionId] { onConnectionRequest(viewerSessionId); };
        } else if (type == "waiting_approval") {
            if (onWaitingApproval) raise = [this] { onWaitingApproval(); };
        } else if (type == "accepted") {
            if (onAccepted) raise = [this] { onAccepted(); };
        } else if (type == "rejected") {
            std::string reason = field("reason", "Connection rejected.");
            if (onRejected) raise = [this, reason] { onRejected(reason); };
        } else if (type == "offer") {
            std::string sdp = field("sdp", "");
            updateIceServers();
            if (onOffer) raise = [this, sdp] { onOffer(sdp); };
        } else if (type == "answer") {
            std::string sdp = field("sdp", "");
            if (onAnswer) raise = [this, sdp] { onAnswer(sdp); };
        } else if (type == "candidate") {
            std::string candidate = field("candidate", ""), mid = field("mid", "");
            if (onCandidate) raise = [this, candidate, mid] { onCandidate(candidate, mid); };
        } else if (type == "peer_disconnected") {
            std::string reason = field("reason", "Remote peer disconnected.");
            if (onPeerDisconnected) raise = [this, reason] { onPeerDisconnected(reason); };
        } else if (type == "error") {
            std::string message = field("message", "Unknown error from signaling server.");
            std::ostringstream msg;
            msg << "Server error message: " << message;
            Log(Error, kTag, msg.str());
            if (onError) raise = [this, message] { onError(message); };
        }
    } catch (const std::exception& e) {
        std::ostringstream msg;
        msg << "Failed to parse signaling message: " << e.what();
        Log(Error, kTag, msg.str());
        return;
    }
    if (raise) raise();
}

}  // namespace brelin
