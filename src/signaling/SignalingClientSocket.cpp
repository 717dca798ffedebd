// Opening the signaling WebSocket and sending on it (the rest of SignalingClient is in
// SignalingClient.cpp).
#include <exception>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/Log.h"
#include "rtc/WebSocket.h"
#include "signaling/HostIdentity.h"
#include "signaling/SignalingClient.h"

namespace brelin {

namespace {

constexpr const char* kTag = "SignalingClient";

using json = nlohmann::json;

}  // namespace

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

}  // namespace brelin
