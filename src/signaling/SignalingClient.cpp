#include "signaling/SignalingClient.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/Log.h"
#include "rtc/WebSocket.h"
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

bool SignalingClient::Connect(const std::string& url) {
    std::shared_ptr<rtc::WebSocket> previous;  // released after the mutex: its destructor waits for its thread
    std::lock_guard<std::mutex> lock(socketMutex_);
    {
        std::lock_guard<std::mutex> request(requestMutex_);
        viewerSessionId_.clear();  // requests belong to the connection that received them
    }
    try {
        uint32_t generation = ++connectionGeneration_;
        auto ws = std::make_shared<rtc::WebSocket>();
        previous = std::move(webSocket_);
        webSocket_ = ws;

        ws->onOpen([this, generation] {
            if (connectionGeneration_.load() != generation) return;
            Log(Info, kTag, "Connected to signaling server.");
            if (onConnected) onConnected();
        });
        ws->onClosed([this, generation] {
            if (connectionGeneration_.load() != generation) return;
            Log(Warn, kTag, "Disconnected from signaling server.");
            if (onDisconnected) onDisconnected();
        });
        ws->onError([this, generation](std::string text) {
            if (connectionGeneration_.load() != generation) return;
            std::ostringstream msg;
            msg << "WebSocket error: " << text;
            Log(Error, kTag, msg.str());
            if (onError) onError(text);
        });
        ws->onMessage([this, generation](rtc::message_variant message) {
            if (connectionGeneration_.load() != generation) return;
            if (auto* text = std::get_if<std::string>(&message)) HandleMessage(*text);
        });

        std::ostringstream msg;
        msg << "Opening connection to " << url << "...";
        Log(Info, kTag, msg.str());
        ws->open(url);
        return true;
    } catch (const std::exception& e) {
        std::ostringstream msg;
        msg << "Exception opening WebSocket: " << e.what();
        Log(Error, kTag, msg.str());
        return false;
    }
}

void SignalingClient::Close() {
    std::shared_ptr<rtc::WebSocket> ws;
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        ++connectionGeneration_;
        ws = std::move(webSocket_);
    }
    // Closed outside the mutex: close() waits for a callback of this socket that is still
    // running, and such a callback may be sending through this client.
    if (ws) {
        try {
            ws->close();
        } catch (...) {
        }
    }
}

template <class Object>
void SignalingClient::Send(const Object& message) {
    std::string text;
    try {
        text = message.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception& e) {
        std::ostringstream msg;
        msg << "Failed to serialise signaling message: " << e.what();
        Log(Error, kTag, msg.str());
        return;
    }
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (webSocket_ && webSocket_->isOpen()) {
        webSocket_->send(std::move(text));
    } else {
        Log(Warn, kTag, "Cannot send message, WebSocket is not open.");
    }
}

void SignalingClient::SendRegister() {
    HostIdentity identity = LoadHostIdentity();
    json m = {{"type", "register"}};
    if (!identity.deskId.empty() && !identity.token.empty()) {
        m["id"] = identity.deskId;
        m["token"] = identity.token;
    }
    Send(m);
}

void SignalingClient::SendJoin(const std::string& deskId, const std::string& pin) {
    Send(json{{"type", "join"}, {"id", deskId}, {"pin", pin}});
}

namespace {

json Tagged(json m, const std::string& viewerSessionId) {
    if (!viewerSessionId.empty()) m["viewerSessionId"] = viewerSessionId;
    return m;
}

}  // namespace

std::string SignalingClient::CurrentViewerSessionId() const {
    std::lock_guard<std::mutex> lock(requestMutex_);
    return viewerSessionId_;
}

void SignalingClient::SendAccept() {
    SendAccept(CurrentViewerSessionId());
}

void SignalingClient::SendAccept(const std::string& viewerSessionId) {
    Send(Tagged(json{{"type", "accept"}}, viewerSessionId));
}

void SignalingClient::SendReject(const std::string& reason) {
    SendReject(reason, CurrentViewerSessionId());
}

void SignalingClient::SendReject(const std::string& reason, const std::string& viewerSessionId) {
    Send(Tagged(json{{"type", "reject"}, {"reason", reason}}, viewerSessionId));
}

void SignalingClient::SendOffer(const std::string& sdp) {
    SendOffer(sdp, CurrentViewerSessionId());
}

void SignalingClient::SendOffer(const std::string& sdp, const std::string& viewerSessionId) {
    Send(Tagged(json{{"type", "offer"}, {"sdp", sdp}}, viewerSessionId));
}

void SignalingClient::SendAnswer(const std::string& sdp) {
    Send(json{{"type", "answer"}, {"sdp", sdp}});
}

void SignalingClient::SendCandidate(const std::string& candidate, const std::string& mid) {
    SendCandidate(candidate, mid, CurrentViewerSessionId());
}

void SignalingClient::SendCandidate(const std::string& candidate, const std::string& mid,
                                    const std::string& viewerSessionId) {
    Send(Tagged(json{{"type", "candidate"}, {"candidate", candidate}, {"mid", mid}}, viewerSessionId));
}

void SignalingClient::SendDisconnect() {
    SendDisconnect(CurrentViewerSessionId());
}

void SignalingClient::SendDisconnect(const std::string& viewerSessionId) {
    Send(Tagged(json{{"type", "disconnect"}}, viewerSessionId));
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
