#include "demo/DemoHost.h"

#include <algorithm>
#include <exception>
#include <numeric>
#include <sstream>
#include <variant>

#include "base/Clock.h"
#include "base/Log.h"
#include "codec/TavrelMessages.h"
#include "diagnostics/SessionStats.h"
#include "rtc/Candidate.h"
#include "rtc/DataChannel.h"
#include "transport/TransportFeedback.h"
#include "transport/WireProtocol.h"

namespace brelin::demo {
namespace {

constexpr const char* kTag = "HostSession";

// The "video" channel is unordered with a short lifetime: a message that waits long in a queue
// expires. The sender keeps the channel's own queue (on top of the SCTP send buffer) below the
// high mark and resumes when the buffered-amount-low callback reports the low mark.
constexpr size_t kHighWater = 128 * 1024;
constexpr size_t kLowWater = 32 * 1024;
constexpr auto kDrainBound = std::chrono::seconds(20);

std::string Describe(const rtc::Candidate& c) {
    std::ostringstream s;
    s << c.typeString() << " " << c.address() << ":" << c.port();
    return s.str();
}

}  // namespace

DemoHost::DemoHost(Signals& signals) : signals_(signals) {
    signaling_.onConnected = [this] { signaling_.SendRegister(); };
    signaling_.onRegistered = [this](const std::string& id, const std::string& pin) {
        {
            std::lock_guard<std::mutex> lock(infoMutex_);
            deskId_ = id;
            pin_ = pin;
        }
        registered_ = true;
        signals_.Changed();
    };
    signaling_.onConnectionRequest = [this](const std::string&) {
        requested_ = true;
        signals_.Changed();
    };
    signaling_.onAnswer = [this](const std::string& sdp) { peer_.ApplyRemoteDescription(sdp, "answer"); };
    signaling_.onCandidate = [this](const std::string& candidate, const std::string& mid) {
        peer_.AddRemoteCandidate(candidate, mid);
    };
    signaling_.onPeerDisconnected = [this](const std::string& reason) {
        {
            std::lock_guard<std::mutex> lock(infoMutex_);
            disconnectReason_ = reason;
        }
        // The viewer is leaving: its channels and connection closing from now on are expected.
        ending_ = true;
        peerDisconnected_ = true;
        signals_.Changed();
    };
    signaling_.onError = [this](const std::string& message) {
        if (!ending_) signals_.Fail("host signaling error: " + message);
    };
    signaling_.onDisconnected = [this] {
        if (!ending_) signals_.Fail("the host lost its connection to the signaling server");
    };
}

DemoHost::~DemoHost() {
    Shutdown();
}

bool DemoHost::Connect(const std::string& url) {
    return signaling_.Connect(url);
}

std::string DemoHost::deskId() {
    std::lock_guard<std::mutex> lock(infoMutex_);
    return deskId_;
}

std::string DemoHost::pin() {
    std::lock_guard<std::mutex> lock(infoMutex_);
    return pin_;
}

std::string DemoHost::peerDisconnectReason() {
    std::lock_guard<std::mutex> lock(infoMutex_);
    return disconnectReason_;
}

bool DemoHost::Prepare(const DesktopImage& desktop, std::string& error) {
    desktop_ = desktop;
    encoder_.Initialize(desktop_.width, desktop_.height);

    // The servers the signaling server handed out with the request. The program's built-in
    // defaults are public hosts, which this loopback demo must never contact.
    std::vector<IceServerDescription> servers = ToIceServerDescriptions(signaling_.GetIceServers());
    if (servers.empty()) {
        error = "the signaling server sent no ICE servers with the request (the public defaults are not used here)";
        return false;
    }
    PeerSetup::Callbacks callbacks;
    callbacks.sendLocalDescription = [this](const std::string&, const std::string& sdp) { signaling_.SendOffer(sdp); };
    callbacks.sendLocalCandidate = [this](const std::string& candidate, const std::string& mid) {
        signaling_.SendCandidate(candidate, mid);
    };
    callbacks.stateChanged = [this](const std::string& state) {
        if (!ending_ && (state == "Failed" || state == "Disconnected" || state == "Closed")) {
            signals_.Fail("the host's peer connection became " + state);
        }
        signals_.Changed();
    };
    try {
        peer_.Create(servers, std::move(callbacks));
        std::vector<std::shared_ptr<rtc::DataChannel>> channels;
        for (const char* label : kChannelLabels) {
            auto channel = peer_.CreateChannel(label);
            if (!channel) {
                error = std::string("cannot create the \"") + label + "\" channel";
                return false;
            }
            InstallChannel(channel);
            channels.push_back(channel);
        }
        {
            std::lock_guard<std::mutex> lock(sendMutex_);
            video_ = channels[0];
            input_ = channels[1];
            pointer_ = channels[2];
        }
        peer_.CreateOffer();
    } catch (const std::exception& e) {
        error = std::string("peer connection set-up failed: ") + e.what();
        return false;
    }
    return true;
}

void DemoHost::InstallChannel(const std::shared_ptr<rtc::DataChannel>& channel) {
    const std::string label = channel->label();
    channel->onOpen([this, label] {
        if (label == "video") {
            Log(Info, kTag, "Video DataChannel opened.");
            videoOpen_ = true;
            if (accepted_) streaming_ = true;
        } else if (label == "input") {
            Log(Info, kTag, "Input DataChannel opened. Ready to receive input events!");
            HelloMessage hello;
            hello.capabilities = kHostCapabilities;
            hello.screenWidth = desktop_.width;
            hello.screenHeight = desktop_.height;
            std::lock_guard<std::mutex> lock(sendMutex_);
            SendOn(input_, BuildHello(hello));
        } else {
            Log(Info, kTag, "Pointer DataChannel opened.");
        }
        ++openChannels_;
        signals_.Changed();
    });
    channel->onClosed([this, label] {
        if (label == "video") {
            Log(Warn, kTag, "Video DataChannel closed.");
            videoOpen_ = false;
            streaming_ = false;
        } else if (label == "input") {
            Log(Warn, kTag, "Input DataChannel closed.");
        } else {
            Log(Warn, kTag, "Pointer DataChannel closed.");
        }
        // While the demo runs a closing channel ends it; during shutdown it is expected.
        if (!ending_) signals_.Fail("the host's \"" + label + "\" channel closed");
        {
            std::lock_guard<std::mutex> lock(roomMutex_);
            roomSignalled_ = true;
        }
        roomCv_.notify_all();
    });
    channel->onMessage([this](rtc::message_variant message) {
        auto* data = std::get_if<rtc::binary>(&message);
        if (!data) return;
        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data->data()), data->size());
        dispatcher_.HandleIncomingMessage(bytes);
        if (!bytes.empty() && bytes[0] == static_cast<uint8_t>(MessageType::Hello) &&
            receiveState_.viewerCapabilities.load() != 0) {
            viewerHello_ = true;
            signals_.Changed();
        }
    });
    if (label == "video") {
        channel->setBufferedAmountLowThreshold(kLowWater);
        channel->onBufferedAmountLow([this] {
            {
                std::lock_guard<std::mutex> lock(roomMutex_);
                roomSignalled_ = true;
            }
            roomCv_.notify_all();
        });
    }
}

void DemoHost::Accept() {
    accepted_ = true;
    if (videoOpen_) {
        Log(Info, kTag, "Connection accepted; starting streaming.");
        streaming_ = true;
    } else {
        Log(Info, kTag, "Connection accepted; streaming starts when the video channel opens.");
    }
    signaling_.SendAccept();
}

bool DemoHost::SelectedPair(std::string& local, std::string& remote) {
    auto pc = peer_.peerConnection();
    if (!pc) return false;
    // The interface fills existing objects; these placeholders are overwritten.
    rtc::Candidate l("candidate:0 1 UDP 0 0.0.0.0 9 typ host"), r("candidate:0 1 UDP 0 0.0.0.0 9 typ host");
    if (!pc->getSelectedCandidatePair(&l, &r)) return false;
    local = Describe(l);
    remote = Describe(r);
    return true;
}

// Call with the send lock held.
bool DemoHost::SendOn(const std::shared_ptr<rtc::DataChannel>& channel, const std::vector<uint8_t>& message) {
    if (!channel || !channel->isOpen()) return false;
    try {
        if (!channel->send(reinterpret_cast<const std::byte*>(message.data()), message.size())) return false;
    } catch (const std::exception& e) {
        std::ostringstream s;
        s << "Send on \"" << channel->label() << "\" threw: " << e.what();
        Log(Warn, kTag, s.str());
        return false;
    }
    if (!message.empty()) SessionStats::Get().AddTxBytes(message[0], message.size());
    return true;
}

void DemoHost::SendPong(std::vector<uint8_t> message) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (SendOn(input_, message)) ++pongs_;
}

void DemoHost::ApplyTransportFeedback(std::span<const uint8_t> payload) {
    auto report = ParseTransportFeedback(payload);
    if (!report) return;
    {
        std::lock_guard<std::mutex> lock(feedbackMutex_);
        for (size_t i = 0; i < report->received.size(); ++i) {
            if (!report->received[i]) continue;
            auto it = outstanding_.find(report->base + static_cast<uint32_t>(i));
            if (it == outstanding_.end()) continue;  // declared lost already, or never sent
            if (it->second >= 0) newlyAcknowledged_.push_back(it->first);
            outstanding_.erase(it);
            ++acknowledged_;
        }
        lastFeedbackUs_ = SteadyMicros();
    }
    feedbackCv_.notify_all();
    signals_.Changed();
}

bool DemoHost::WaitForRoom(SendReport& report, std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + kDrainBound;
    bool waited = false;
    for (;;) {
        size_t buffered;
        {
            std::lock_guard<std::mutex> lock(sendMutex_);
            if (!video_ || !video_->isOpen()) {
                error = "the \"video\" channel is not open";
                return false;
            }
            buffered = video_->bufferedAmount();
        }
        report.peakBuffered = std::max(report.peakBuffered, buffered);
        SessionStats::Get().bufferedBytes.store(buffered, std::memory_order_relaxed);
        // Past the high mark, wait for the queue to drain to the low mark.
        if (buffered <= (waited ? kLowWater : kHighWater)) return true;
        if (!waited) ++report.waits;
        waited = true;
        std::unique_lock<std::mutex> lock(roomMutex_);
        // The flag survives a callback that fired before this wait; the bound slices cover a
        // queue that drains without crossing the low mark from above.
        roomCv_.wait_for(lock, std::chrono::milliseconds(250), [&] { return roomSignalled_; });
        roomSignalled_ = false;
        if (std::chrono::steady_clock::now() > deadline) {
            std::ostringstream s;
            s << "the \"video\" channel's queue did not drain below " << kLowWater / 1024 << " KB within "
              << kDrainBound.count() << " s (" << buffered / 1024 << " KB buffered)";
            error = s.str();
            return false;
        }
    }
}

bool DemoHost::SendVideo(const std::vector<uint8_t>& message, SendReport& report, std::string& error) {
    if (!WaitForRoom(report, error)) return false;
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!SendOn(video_, message)) {
        error = "the \"video\" channel refused a message";
        return false;
    }
    report.bytes += message.size();
    ++messagesSent_;
    return true;
}

void DemoHost::ConfirmAcknowledged() {
    std::vector<uint32_t> acked;
    {
        std::lock_guard<std::mutex> lock(feedbackMutex_);
        acked.swap(newlyAcknowledged_);
    }
    for (uint32_t sequence : acked) cache_.Confirm(sequence);
}

bool DemoHost::SendCells(const std::vector<uint32_t>& cells, SendReport& report, std::string& error) {
    ConfirmAcknowledged();
    std::vector<EncodedCell> encoded;
    const uint64_t encodeStart = SteadyMicros();
    if (!encoder_.EncodeCells(desktop_.pixels.data(), cells, encoded, &cache_) || encoded.empty()) {
        Log(Error, kTag, "TavrelEncoder EncodeCells failed!");
        error = "the Tavrel encoder failed";
        return false;
    }
    const uint64_t encodeUs = SteadyMicros() - encodeStart;
    report.encodeMs = encodeUs / 1000.0;
    SessionStats& stats = SessionStats::Get();
    stats.encodeTimeSumUs.fetch_add(encodeUs, std::memory_order_relaxed);
    stats.encodeCount.fetch_add(1, std::memory_order_relaxed);

    const uint64_t sendStart = SteadyMicros();
    TavrelBatchHeader batch;
    batch.sequence = sequence_++;
    batch.frameNumber = encoded.front().frameNumber;
    batch.previousFrame = lastBatchFrame_;
    batch.cellCount = static_cast<uint16_t>(encoded.size());
    batch.captureTimeUs = sendStart;
    report.frameNumber = batch.frameNumber;
    std::vector<uint8_t> message;
    BuildTavrelBatch(batch, message);
    {
        std::lock_guard<std::mutex> lock(feedbackMutex_);
        outstanding_[batch.sequence] = -1;  // before the send: the viewer may acknowledge at once
        lastSendUs_ = SteadyMicros();
    }
    if (!SendVideo(message, report, error)) return false;
    lastBatchFrame_ = batch.frameNumber;
    stats.hostFrames.fetch_add(1, std::memory_order_relaxed);

    for (EncodedCell& cell : encoded) {
        cell.sequence = sequence_++;
        if (cell.codec != static_cast<uint8_t>(TavrelCodec::CacheHit) &&
            cell.payload.size() >= kTavrelMinReservePayload) {
            if (auto slot = cache_.Reserve(cell.contentHash, cell.sequence)) {
                cell.flags |= kTavrelFlagCacheSlot;
                cell.cacheSlot = *slot;
                ++report.slotsReserved;
            }
        }
        message.clear();
        BuildTavrelCell(cell, message);
        {
            std::lock_guard<std::mutex> lock(feedbackMutex_);
            outstanding_[cell.sequence] = cell.fullCellIndex;
            lastSendUs_ = SteadyMicros();
        }
        if (!SendVideo(message, report, error)) {
            cache_.Drop(cell.sequence);
            std::lock_guard<std::mutex> lock(feedbackMutex_);
            outstanding_.erase(cell.sequence);
            return false;
        }
        report.mix.Add(cell.codec);
        if (cell.fullCellIndex >= cellWireBytes_.size()) cellWireBytes_.resize(cell.fullCellIndex + 1, 0);
        cellWireBytes_[cell.fullCellIndex] = message.size();
        ++report.cells;
        ++cellsSent_;
        stats.tilesSent.fetch_add(1, std::memory_order_relaxed);
    }
    {
        std::lock_guard<std::mutex> lock(feedbackMutex_);
        lastSendUs_ = SteadyMicros();
    }
    report.sendMs = (SteadyMicros() - sendStart) / 1000.0;

    std::ostringstream s;
    s << "Tavrel batch #" << stats.hostFrames.load() << " (" << report.cells << " sent, "
      << report.mix.counts[static_cast<uint8_t>(TavrelCodec::CacheHit)]
      << " cache hits, 0 deferred, 0 moves, key=" << (batch.previousFrame == 0 ? 1 : 0)
      << ", buf=" << report.peakBuffered / 1024 << " KB)";
    Log(Info, kTag, s.str());
    return true;
}

FeedbackOutcome DemoHost::WaitForFeedback(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) {
    FeedbackOutcome outcome;
    const uint64_t deadline = SteadyMicros() + static_cast<uint64_t>(bound.count()) * 1000;
    const uint64_t quietUs = static_cast<uint64_t>(quiet.count()) * 1000;
    for (;;) {
        bool all;
        uint64_t quietSince, seenFeedback;
        {
            std::lock_guard<std::mutex> lock(feedbackMutex_);
            all = outstanding_.empty();
            seenFeedback = lastFeedbackUs_;
            quietSince = std::max(lastFeedbackUs_, lastSendUs_);
        }
        if (all) break;
        const uint64_t now = SteadyMicros();
        if (now >= quietSince + quietUs) {
            outcome.quiet = true;
            break;
        }
        if (now >= deadline) break;
        const uint64_t wakeAt = std::min(deadline, quietSince + quietUs);
        auto result = signals_.WaitFor(
            [&] {
                std::lock_guard<std::mutex> lock(feedbackMutex_);
                return outstanding_.empty() || lastFeedbackUs_ != seenFeedback;
            },
            std::chrono::milliseconds((wakeAt - now + 999) / 1000));
        if (result == Signals::Outcome::Failed) break;
    }
    ConfirmAcknowledged();
    std::lock_guard<std::mutex> lock(feedbackMutex_);
    outcome.acknowledged = acknowledged_;
    for (const auto& [sequence, cell] : outstanding_) {
        if (cell < 0) {
            outcome.batchLost = true;
        } else {
            outcome.lostCells.push_back(static_cast<uint32_t>(cell));
            cache_.Drop(sequence);
        }
    }
    SessionStats::Get().tilesLost.fetch_add(outcome.lostCells.size(), std::memory_order_relaxed);
    outstanding_.clear();
    return outcome;
}

void DemoHost::SendDisconnect() {
    ending_ = true;
    signaling_.SendDisconnect();
}

void DemoHost::Shutdown() {
    // From here on closing channels and connections are expected, not failures.
    ending_ = true;
    signaling_.Close();
    std::shared_ptr<rtc::DataChannel> video, input, pointer;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        video = std::move(video_);
        input = std::move(input_);
        pointer = std::move(pointer_);
    }
    streaming_ = false;
    for (auto* channel : {&input, &pointer, &video}) {
        if (*channel) (*channel)->close();
    }
    // Closing the connection runs its last callbacks and then stops its callback thread.
    peer_.Close();
}

}  // namespace brelin::demo
