#pragma once

// A WebRTC peer connection carrying data channels only: ICE (libnice), DTLS (OpenSSL) and SCTP
// (usrsctp) stacked in that order. Always held through a shared pointer. Every public call is
// safe from any thread; every callback runs on the connection's own callback thread, one at a
// time and in order. After close() returns no callback runs; dropping the last reference from
// inside a callback is safe.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rtc/Candidate.h"
#include "rtc/Configuration.h"
#include "rtc/DataChannel.h"
#include "rtc/Description.h"

namespace brelin::rtc {

class PeerConnectionCore;

class PeerConnection {
public:
    enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
    enum class GatheringState { New, InProgress, Complete };

    PeerConnection();
    explicit PeerConnection(Configuration config);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Creates the offer, or the answer once a remote offer is set; the description arrives
    // through onLocalDescription and candidates through onLocalCandidate. A second call does
    // nothing (no renegotiation).
    void setLocalDescription(Description::Type type = Description::Type::Unspec);
    // Throws std::invalid_argument for a description this end cannot use (no data channel
    // section, no ICE credentials, no fingerprint) and std::logic_error out of turn. A remote
    // offer is answered at once (the answer arrives through onLocalDescription).
    void setRemoteDescription(Description description);
    // Accepted before or after the remote description. Throws std::invalid_argument for a
    // candidate the ICE agent cannot use.
    void addRemoteCandidate(Candidate candidate);

    std::shared_ptr<DataChannel> createDataChannel(std::string label, DataChannelInit init = {});

    void onLocalDescription(std::function<void(Description)> callback);
    void onLocalCandidate(std::function<void(Candidate)> callback);
    void onStateChange(std::function<void(State)> callback);
    void onGatheringStateChange(std::function<void(GatheringState)> callback);
    void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback);

    bool getSelectedCandidatePair(Candidate* local, Candidate* remote);
    State state() const;
    GatheringState gatheringState() const;
    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;

    void close();

private:
    std::shared_ptr<PeerConnectionCore> core_;
};

// "New", "Connecting", "Connected", "Disconnected", "Failed", "Closed".
std::string ToString(PeerConnection::State state);
// "New", "InProgress", "Complete".
std::string ToString(PeerConnection::GatheringState state);

}  // namespace brelin::rtc
