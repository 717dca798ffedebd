#pragma once

// The WebRTC peer connection of one session, as both roles set it up: the once-per-process
// library initialisation, the configuration from the ICE server list, the three data channels,
// the callbacks with their log lines, and the selected candidate pair report. Every log line
// carries the session's tag ("HostSession" or "ViewerSession").

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/PeerConnection.h"
#include "transport/PeerConfig.h"

namespace brelin {

// Once per process, for both roles: the SCTP settings from the environment (tag "RtcInit").
void RtcInit();

// The configuration for a list from signaling (PlanIceServers, then the WebRTC layer's types).
rtc::Configuration BuildConfiguration(const std::vector<IceServerDescription>& servers, const std::string& tag);

// The channels in the order the host creates them, and their delivery settings: "video"
// unordered with the video lifetime, "input" ordered and reliable, "pointer" unordered without
// retransmission.
inline constexpr const char* kChannelLabels[] = {"video", "input", "pointer"};
rtc::DataChannelInit ChannelInit(const std::string& label);

std::string StateName(rtc::PeerConnection::State state);
std::string GatheringStateName(rtc::PeerConnection::GatheringState state);

class PeerSetup {
public:
    // What the session hands to the application (which relays through signaling).
    struct Callbacks {
        std::function<void(const std::string& type, const std::string& sdp)> sendLocalDescription;
        std::function<void(const std::string& candidate, const std::string& mid)> sendLocalCandidate;
        std::function<void(const std::string& state)> stateChanged;
    };

    explicit PeerSetup(std::string tag);
    ~PeerSetup();
    PeerSetup(const PeerSetup&) = delete;
    PeerSetup& operator=(const PeerSetup&) = delete;

    // Library logger, RtcInit, configuration, the connection and its four callbacks. Throws what
    // the WebRTC layer throws (for example for a malformed BRELIN_ICE_SERVER).
    std::shared_ptr<rtc::PeerConnection> Create(const std::vector<IceServerDescription>& servers, Callbacks callbacks);
    // Host: one channel with its settings (handlers are installed by the caller right after).
    std::shared_ptr<rtc::DataChannel> CreateChannel(const std::string& label);
    // Host: creates the offer once the channels exist.
    void CreateOffer();

    // What signaling delivers; errors are logged and swallowed, nothing happens without a connection.
    void ApplyRemoteDescription(const std::string& sdp, const std::string& type);
    void AddRemoteCandidate(const std::string& candidate, const std::string& mid);

    // Logs the selected pair and stores the candidate types in the statistics record.
    void LogSelectedPair();

    bool connected() const { return connected_.load(); }
    std::shared_ptr<rtc::PeerConnection> peerConnection() const;
    // Closes and releases the connection; no callback runs afterwards.
    void Close();

private:
    void OnLocalDescription(const rtc::Description& description);
    void OnStateChange(rtc::PeerConnection::State state);

    const std::string tag_;
    Callbacks callbacks_;
    mutable std::mutex mutex_;  // guards the pointer only; calls are made outside it
    std::shared_ptr<rtc::PeerConnection> peerConnection_;
    std::atomic<bool> localDescriptionSent_{false};
    std::atomic<bool> connected_{false};
};

}  // namespace brelin
