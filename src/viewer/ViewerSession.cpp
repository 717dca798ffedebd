#include "viewer/ViewerSession.h"

#include <exception>
#include <sstream>
#include <variant>

#include "base/Clock.h"
#include "base/Env.h"
#include "base/Log.h"
#include "diagnostics/SessionStats.h"
#include "rtc/DataChannel.h"
#include "rtc/PeerConnection.h"
#include "transport/WireProtocol.h"

namespace brelin {
namespace {

constexpr const char* kTag = "ViewerSession";
constexpr uint32_t kInitialDecodeWidth = 1920;
constexpr uint32_t kInitialDecodeHeight = 1080;

}  // namespace

ViewerSession::ViewerSession()
    : barcodeBench_(EnvEquals("BRELIN_BARCODE", "1")),
      sequencer_([this](Sequencer::Frame& frame) { DeliverFrame(frame); }, kFrameSequencerTimeoutUs) {
    feedback_.sendReport = [this](std::vector<uint8_t> report) { SendOnInput(report); };
    // A "video" message can arrive behind later ones for as long as the channel may still
    // deliver it: its lifetime.
    feedback_.SetReorderWindow(static_cast<uint64_t>(VideoTtlMs()) * 1000);
}

ViewerSession::~ViewerSession() {
    Shutdown();
}

void ViewerSession::SetIceServers(std::vector<IceServerDescription> servers) {
    iceServers_ = std::move(servers);
}

bool ViewerSession::Initialize(LocalDescriptionCallback onLocalDescription, LocalCandidateCallback onLocalCandidate,
                               StateChangeCallback onStateChange, FrameCallback onFrame, CursorCallback onCursor,
                               LatencyCallback onLatency) {
    onLocalDescription_ = std::move(onLocalDescription);
    onLocalCandidate_ = std::move(onLocalCandidate);
    onStateChange_ = std::move(onStateChange);
    onFrame_ = std::move(onFrame);
    onCursor_ = std::move(onCursor);
    onLatency_ = std::move(onLatency);

    {
        std::lock_guard<std::mutex> lock(videoMutex_);
        if (!decoder_.Initialize(kInitialDecodeWidth, kInitialDecodeHeight, onTexture ? device : nullptr)) {
            Log(Error, kTag, "Failed to initialize AvDecoder.");
            return false;
        }
    }

    PeerSetup::Callbacks callbacks;
    callbacks.sendLocalDescription = [this](const std::string& type, const std::string& sdp) {
        if (onLocalDescription_) onLocalDescription_(type, sdp);
    };
    callbacks.sendLocalCandidate = [this](const std::string& candidate, const std::string& mid) {
        if (onLocalCandidate_) onLocalCandidate_(candidate, mid);
    };
    callbacks.stateChanged = [this](const std::string& state) {
        if (onStateChange_) onStateChange_(state);
    };
    try {
        auto pc = peer_.Create(iceServers_, std::move(callbacks));
        pc->onDataChannel([this](std::shared_ptr<rtc::DataChannel> channel) { HandleDataChannel(std::move(channel)); });
    } catch (const std::exception& e) {
        std::ostringstream s;
        s << "Failed to create the peer connection: " << e.what();
        Log(Error, kTag, s.str());
        peer_.Close();
        std::lock_guard<std::mutex> lock(videoMutex_);
        decoder_.Shutdown();
        return false;
    }
    initialized_ = true;
    return true;
}

void ViewerSession::SetVideoCallbacks(FrameCallback onVideoFrame, MaskCallback onMask) {
    onVideoFrame_ = std::move(onVideoFrame);
    onMask_ = std::move(onMask);
}

bool ViewerSession::videoPathReady() const {
    return onVideoFrame_ && onMask_;
}

void ViewerSession::SetRemoteDescription(const std::string& sdp, const std::string& type) {
    peer_.ApplyRemoteDescription(sdp, type);
}

void ViewerSession::AddRemoteCandidate(const std::string& candidate, const std::string& mid) {
    peer_.AddRemoteCandidate(candidate, mid);
}

std::shared_ptr<rtc::PeerConnection> ViewerSession::peerConnection() const {
    return peer_.peerConnection();
}

// ---- Data channels ----------------------------------------------------------------------------

void ViewerSession::HandleDataChannel(std::shared_ptr<rtc::DataChannel> channel) {
    if (!channel) return;
    const std::string label = channel->label();
    const char* name = label == "video"     ? "Video"
                       : label == "input"   ? "Input"
                       : label == "pointer" ? "Pointer"
                                            : nullptr;
    if (!name) return;  // not one of ours: not kept, no handler
    {
        std::ostringstream s;
        s << name << " DataChannel received from Host.";
        Log(Info, kTag, s.str());
    }
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        (label == "video" ? video_ : label == "input" ? input_ : pointer_) = channel;
    }
    channel->onOpen([this, label] { OnChannelOpen(label); });
    channel->onClosed([label, name] {
        std::ostringstream s;
        s << name << " DataChannel closed.";
        Log(Warn, kTag, s.str());
    });
    if (label == "pointer") return;  // the viewer only sends on it
    channel->onMessage([this](rtc::message_variant message) {
        const auto* data = std::get_if<rtc::binary>(&message);
        if (!data) return;  // text messages are not part of the protocol
        HandleMessage(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
    });
}

void ViewerSession::OnChannelOpen(const std::string& label) {
    if (label == "video") {
        Log(Info, kTag, "Video DataChannel opened. Ready to receive stream!");
        videoOpenedUs_ = SteadyMicros();
        SendPing();
        StartTicker();
    } else if (label == "input") {
        Log(Info, kTag, "Input DataChannel opened. Ready to send input events!");
        SendHello();
    } else {
        Log(Info, kTag, "Pointer DataChannel opened.");
    }
}

// ---- Senders ----------------------------------------------------------------------------------

bool ViewerSession::SendOn(const std::shared_ptr<rtc::DataChannel>& channel, std::span<const uint8_t> message) {
    if (!channel || !channel->isOpen() || message.empty()) return false;
    bool sent = false;
    try {
        sent = channel->send(reinterpret_cast<const std::byte*>(message.data()), message.size());
    } catch (const std::exception&) {
        return false;
    }
    if (sent) SessionStats::Get().AddTxBytes(message[0], message.size());
    return sent;
}

bool ViewerSession::SendOnInput(std::span<const uint8_t> message) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return SendOn(input_, message);
}

void ViewerSession::SendHello() {
    HelloMessage hello;
    hello.version = kProtocolVersion;
    hello.capabilities = videoPathReady() && !EnvIsSet("BRELIN_NO_VIDEO_LAYER") ? kViewerCapabilitiesWithVideo
                                                                                : kViewerCapabilitiesWithoutVideo;
    SendOnInput(BuildHello(hello));
}

bool ViewerSession::SendInputEvent(const InputEvent& event) {
    return SendOnInput(BuildInputEvent(event));
}

bool ViewerSession::SendPointerMove(int32_t x, int32_t y) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!pointer_ || !pointer_->isOpen()) return false;
    return SendOn(pointer_, BuildPointerMove(NextPointerSequence(pointerSequence_), x, y));
}

// ---- Shutdown ---------------------------------------------------------------------------------

void ViewerSession::Shutdown() {
    std::lock_guard<std::mutex> once(shutdownMutex_);
    StopTicker();
    std::shared_ptr<rtc::DataChannel> input, pointer, video;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        input = std::move(input_);
        pointer = std::move(pointer_);
        video = std::move(video_);
    }
    for (auto* channel : {&input, &pointer, &video}) {
        if (!*channel) continue;
        try {
            (*channel)->close();
        } catch (const std::exception&) {
        }
        channel->reset();
    }
    peer_.Close();
    std::lock_guard<std::mutex> lock(videoMutex_);
    decoder_.Shutdown();
}

// ---- Diagnostics ------------------------------------------------------------------------------

uint32_t ViewerSession::lastDeliveredFrame() {
    std::lock_guard<std::mutex> lock(sequencerMutex_);
    return sequencer_.lastDelivered();
}

bool ViewerSession::videoBroken() {
    std::lock_guard<std::mutex> lock(videoMutex_);
    return broken_;
}

uint32_t ViewerSession::lastGoodVideoFrame() {
    std::lock_guard<std::mutex> lock(videoMutex_);
    return lastGoodFrame_;
}

std::vector<uint32_t> ViewerSession::ltrFrames() {
    std::lock_guard<std::mutex> lock(videoMutex_);
    return {ltrList_.begin(), ltrList_.end()};
}

LatencyStats ViewerSession::latencyStats() {
    std::lock_guard<std::mutex> lock(latencyMutex_);
    return latency_;
}

size_t ViewerSession::tilePoolSize() {
    std::lock_guard<std::mutex> lock(poolMutex_);
    return tilePool_.size();
}

}  // namespace brelin
