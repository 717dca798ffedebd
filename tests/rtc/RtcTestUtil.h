#pragma once

// Helpers for tests that run two peer connections of this layer against each other.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/rtc.h"
#include "support/TestSupport.h"

namespace orlith::test {

using namespace std::chrono_literals;
namespace rtc = brelin::rtc;

// Captures the layer's log lines so tests can look for a message.
class RtcLogCapture {
public:
    RtcLogCapture() {
        rtc::InitLogger(rtc::LogLevel::Debug, [this](rtc::LogLevel, std::string message) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(std::move(message));
            }
            cv_.notify_all();
        });
    }
    ~RtcLogCapture() { rtc::InitLogger(rtc::LogLevel::Warning); }
    bool contains(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    bool waitFor(const std::string& text, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, bound, [&] {
            for (auto& l : lines_)
                if (l.find(text) != std::string::npos) return true;
            return false;
        });
    }
    std::string all() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (auto& l : lines_) out += l + "\n";
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// Two connections of this layer that signal each other directly. The offerer creates channels;
// the answerer's arrive in `received`.
struct PeerPair {
    std::shared_ptr<rtc::PeerConnection> offerer, answerer;
    Event offererConnected, answererConnected, offererFailed, answererFailed;
    Event channelArrived;
    std::mutex mutex;
    std::vector<std::shared_ptr<rtc::DataChannel>> received;
    // Applied to the offer's SDP text before the answerer sees it.
    std::function<std::string(std::string)> mangleOffer;
    bool answererTakesChannels = true;  // false: the answerer keeps none of the peer's channels

    explicit PeerPair(rtc::Configuration config = {}) {
        offerer = std::make_shared<rtc::PeerConnection>(config);
        answerer = std::make_shared<rtc::PeerConnection>(config);
        std::weak_ptr<rtc::PeerConnection> o = offerer, a = answerer;
        offerer->onLocalDescription([this, a](rtc::Description d) {
            std::string sdp = d.generateSdp();
            if (mangleOffer) sdp = mangleOffer(sdp);
            if (auto p = a.lock()) {
                try {
                    p->setRemoteDescription(rtc::Description(sdp, d.typeString()));
                } catch (const std::exception&) {
                    answererFailed.Set();
                }
            }
        });
        answerer->onLocalDescription([o](rtc::Description d) {
            if (auto p = o.lock()) p->setRemoteDescription(d);
        });
        offerer->onLocalCandidate([a](rtc::Candidate c) {
            if (auto p = a.lock()) p->addRemoteCandidate(c);
        });
        answerer->onLocalCandidate([o](rtc::Candidate c) {
            if (auto p = o.lock()) p->addRemoteCandidate(c);
        });
        offerer->onStateChange([this](rtc::PeerConnection::State s) {
            if (s == rtc::PeerConnection::State::Connected) offererConnected.Set();
            if (s == rtc::PeerConnection::State::Failed) offererFailed.Set();
        });
        answerer->onStateChange([this](rtc::PeerConnection::State s) {
            if (s == rtc::PeerConnection::State::Connected) answererConnected.Set();
            if (s == rtc::PeerConnection::State::Failed) answererFailed.Set();
        });
        answerer->onDataChannel([this](std::shared_ptr<rtc::DataChannel> dc) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (answererTakesChannels) received.push_back(dc);
            }
            channelArrived.Set();
        });
    }
    ~PeerPair() {
        if (offerer) offerer->close();
        if (answerer) answerer->close();
    }
    std::shared_ptr<rtc::DataChannel> receivedChannel(const std::string& label) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& c : received)
            if (c->label() == label) return c;
        return nullptr;
    }
};

inline rtc::binary Bytes(const std::string& s) {
    auto* p = reinterpret_cast<const std::byte*>(s.data());
    return rtc::binary(p, p + s.size());
}

}  // namespace orlith::test
