#include "transport/PeerSetup.h"

#include <exception>
#include <sstream>

#include "base/Log.h"
#include "diagnostics/SessionStats.h"
#include "rtc/Global.h"

namespace brelin {

void RtcInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        SctpEnvironment env = ReadSctpEnvironment();
        rtc::SctpSettings settings;
        settings.sendBufferSize = env.sendBufferKiB * 1024;
        if (env.delayedSackMs) settings.delayedSackTime = std::chrono::milliseconds(*env.delayedSackMs);
        rtc::SetSctpSettings(settings);
        Log(Info, "RtcInit", SctpLogText(env));
    });
}

rtc::Configuration BuildConfiguration(const std::vector<IceServerDescription>& servers, const std::string& tag) {
    IcePlan plan = PlanIceServers(servers, tag);
    rtc::Configuration config;
    for (const auto& s : plan.servers) {
        if (s.turn) {
            config.iceServers.emplace_back(s.host, s.port, s.username, s.password, rtc::IceServer::RelayType::TurnUdp);
        } else {
            config.iceServers.emplace_back(s.host, s.port);
        }
    }
    if (!plan.extraServerUrl.empty()) config.iceServers.emplace_back(plan.extraServerUrl);
    if (plan.relayOnly) config.iceTransportPolicy = rtc::TransportPolicy::Relay;
    return config;
}

rtc::DataChannelInit ChannelInit(const std::string& label) {
    rtc::DataChannelInit init;
    if (label == "video") {
        init.reliability.unordered = true;
        init.reliability.maxPacketLifeTime = std::chrono::milliseconds(VideoTtlMs());
    } else if (label == "pointer") {
        init.reliability.unordered = true;
        init.reliability.maxRetransmits = 0;
    }
    return init;  // "input": the defaults, ordered and reliable
}

std::string StateName(rtc::PeerConnection::State state) {
    switch (state) {
        case rtc::PeerConnection::State::New:
            return "New";
        case rtc::PeerConnection::State::Connecting:
            return "Connecting";
        case rtc::PeerConnection::State::Connected:
            return "Connected";
        case rtc::PeerConnection::State::Disconnected:
            return "Disconnected";
        case rtc::PeerConnection::State::Failed:
            return "Failed";
        case rtc::PeerConnection::State::Closed:
            return "Closed";
    }
    return "Unknown";
}

std::string GatheringStateName(rtc::PeerConnection::GatheringState state) {
    switch (state) {
        case rtc::PeerConnection::GatheringState::New:
            return "New";
        case rtc::PeerConnection::GatheringState::InProgress:
            return "InProgress";
        case rtc::PeerConnection::GatheringState::Complete:
            return "Complete";
    }
    return "Unknown";
}

PeerSetup::PeerSetup(std::string tag) : tag_(std::move(tag)) {}

PeerSetup::~PeerSetup() {
    Close();
}

std::shared_ptr<rtc::PeerConnection> PeerSetup::Create(const std::vector<IceServerDescription>& servers,
                                                       Callbacks callbacks) {
    rtc::InitLogger(rtc::LogLevel::Warning);
    RtcInit();
    callbacks_ = std::move(callbacks);
    localDescriptionSent_ = false;
    connected_ = false;
    auto pc = std::make_shared<rtc::PeerConnection>(BuildConfiguration(servers, tag_));

    pc->onLocalDescription([this](rtc::Description description) { OnLocalDescription(description); });
    pc->onLocalCandidate([this](rtc::Candidate candidate) {
        const std::string text = candidate.candidate();
        std::ostringstream msg;
        msg << "Local ICE candidate: " << text;
        Log(Debug, tag_, msg.str());
        if (callbacks_.sendLocalCandidate) callbacks_.sendLocalCandidate(text, candidate.mid());
    });
    pc->onGatheringStateChange([this](rtc::PeerConnection::GatheringState state) {
        std::ostringstream msg;
        msg << "ICE gathering state: " << GatheringStateName(state);
        Log(Info, tag_, msg.str());
    });
    pc->onStateChange([this](rtc::PeerConnection::State state) { OnStateChange(state); });

    std::lock_guard<std::mutex> lock(mutex_);
    peerConnection_ = pc;
    return pc;
}

void PeerSetup::OnLocalDescription(const rtc::Description& description) {
    // Only the session's first description goes out.
    if (localDescriptionSent_.exchange(true)) return;
    const std::string type = description.typeString();
    std::ostringstream msg;
    msg << "Local description generated (" << type << ")";
    Log(Info, tag_, msg.str());
    if (callbacks_.sendLocalDescription) callbacks_.sendLocalDescription(type, std::string(description));
}

void PeerSetup::OnStateChange(rtc::PeerConnection::State state) {
    const std::string name = StateName(state);
    std::ostringstream msg;
    msg << "PeerConnection state changed: " << name;
    Log(Info, tag_, msg.str());
    if (state == rtc::PeerConnection::State::Connected) {
        connected_ = true;
    } else if (state == rtc::PeerConnection::State::Disconnected || state == rtc::PeerConnection::State::Failed ||
               state == rtc::PeerConnection::State::Closed) {
        connected_ = false;
    }
    if (callbacks_.stateChanged) callbacks_.stateChanged(name);
    if (state == rtc::PeerConnection::State::Connected) LogSelectedPair();
}

std::shared_ptr<rtc::DataChannel> PeerSetup::CreateChannel(const std::string& label) {
    auto pc = peerConnection();
    if (!pc) return nullptr;
    return pc->createDataChannel(label, ChannelInit(label));
}

void PeerSetup::CreateOffer() {
    if (auto pc = peerConnection()) pc->setLocalDescription();
}

void PeerSetup::ApplyRemoteDescription(const std::string& sdp, const std::string& type) {
    auto pc = peerConnection();
    if (!pc) return;
    try {
        pc->setRemoteDescription(rtc::Description(sdp, type));
        // The viewer answers the offer it was given.
        if (type == "offer") pc->setLocalDescription();
    } catch (const std::exception& e) {
        std::ostringstream msg;
        msg << "SetRemoteDescription exception: " << e.what();
        Log(Warn, tag_, msg.str());
    }
}

void PeerSetup::AddRemoteCandidate(const std::string& candidate, const std::string& mid) {
    auto pc = peerConnection();
    if (!pc) return;
    try {
        pc->addRemoteCandidate(rtc::Candidate(candidate, mid));
    } catch (const std::exception& e) {
        std::ostringstream msg;
        msg << "AddRemoteCandidate exception: " << e.what();
        Log(Debug, tag_, msg.str());
    }
}

void PeerSetup::LogSelectedPair() {
    auto pc = peerConnection();
    if (!pc) return;
    // The interface fills existing objects; these placeholders are overwritten.
    rtc::Candidate local("candidate:0 1 UDP 0 0.0.0.0 9 typ host"), remote("candidate:0 1 UDP 0 0.0.0.0 9 typ host");
    if (!pc->getSelectedCandidatePair(&local, &remote)) {
        Log(Warn, tag_, "Connected but getSelectedCandidatePair returned false.");
        return;
    }
    const std::string localText = local.candidate(), remoteText = remote.candidate();
    const std::string localType = CandidateType(localText), remoteType = CandidateType(remoteText);
    std::ostringstream pair;
    pair << "Selected ICE pair: LOCAL=" << localText << " | REMOTE=" << remoteText;
    Log(Info, tag_, pair.str());
    std::ostringstream path;
    path << "[ICE] path local=" << localType << " remote=" << remoteType
         << " relayed=" << (localType == "relay" || remoteType == "relay" ? "yes" : "no");
    Log(Info, tag_, path.str());
    SessionStats::Get().SetIceInfo(localType, remoteType);
}

std::shared_ptr<rtc::PeerConnection> PeerSetup::peerConnection() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peerConnection_;
}

void PeerSetup::Close() {
    std::shared_ptr<rtc::PeerConnection> pc;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pc = std::move(peerConnection_);
    }
    if (pc) pc->close();
    connected_ = false;
}

}  // namespace brelin
