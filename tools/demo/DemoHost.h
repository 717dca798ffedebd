#pragma once

// The host half of the demo: what a host session will do, wired from the parts that exist. It
// registers with signaling, prepares the peer connection with its three channels when a viewer
// asks, accepts, sends its Hello, answers Pings, encodes its desktop picture into Tavrel cells
// and sends them on "video" without letting the channel's queue grow, and learns from the
// viewer's TransportFeedback which messages arrived.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "codec/HostTileCache.h"
#include "codec/TavrelEncoder.h"
#include "demo/Signals.h"
#include "signaling/SignalingClient.h"
#include "transport/HostMessageDispatcher.h"
#include "transport/PeerSetup.h"

namespace brelin::demo {

// Cells by codec, for the report.
struct CodecMix {
    uint32_t counts[kTavrelCodecCount] = {};
    void Add(uint8_t codec) {
        if (codec < kTavrelCodecCount) ++counts[codec];
    }
};

struct SendReport {
    uint32_t frameNumber = 0;
    uint32_t cells = 0;
    uint32_t slotsReserved = 0;
    uint64_t bytes = 0;  // every message sent for the frame, framing included
    double encodeMs = 0;
    double sendMs = 0;
    size_t peakBuffered = 0;
    uint32_t waits = 0;  // times the sender waited for the channel's queue to drain
    CodecMix mix;
};

struct FeedbackOutcome {
    size_t acknowledged = 0;          // of the messages sent so far
    std::vector<uint32_t> lostCells;  // cell indices whose message was never acknowledged
    bool batchLost = false;           // a TavrelBatch header was never acknowledged
    bool quiet = false;               // ended because no feedback came for the quiet period
};

class DemoHost : private HostMessageHandler {
public:
    explicit DemoHost(Signals& signals);
    ~DemoHost() override;
    DemoHost(const DemoHost&) = delete;
    DemoHost& operator=(const DemoHost&) = delete;

    // Signaling: connects and registers as soon as the socket is open.
    bool Connect(const std::string& url);
    bool registered() const { return registered_.load(); }
    std::string deskId();
    std::string pin();
    bool requestReceived() const { return requested_.load(); }
    bool peerDisconnected() const { return peerDisconnected_.load(); }
    std::string peerDisconnectReason();

    // What PrepareHostSession will do: the desktop picture, the encoder and the peer connection
    // with "video", "input" and "pointer", and the offer. The ICE servers come from the request.
    bool Prepare(const DesktopImage& desktop, std::string& error);
    // The host's user said yes.
    void Accept();

    bool connected() const { return peer_.connected(); }
    bool channelsOpen() const { return openChannels_.load() == 3; }
    bool viewerHelloReceived() const { return viewerHello_.load(); }
    uint32_t viewerCapabilities() const { return receiveState_.viewerCapabilities.load(); }
    uint32_t pongsSent() const { return pongs_.load(); }
    // "host 127.0.0.1:40000" for both ends of the selected pair; false when there is none.
    bool SelectedPair(std::string& local, std::string& remote);

    // Encodes the listed cells of the picture as one frame and sends its TavrelBatch and cells.
    bool SendCells(const std::vector<uint32_t>& cells, SendReport& report, std::string& error);
    // Waits until the viewer acknowledged everything sent, or until no feedback came for the
    // quiet period (what is unacknowledged then is lost), within the bound. Lost messages are
    // forgotten, so each is reported once.
    FeedbackOutcome WaitForFeedback(std::chrono::milliseconds quiet, std::chrono::milliseconds bound);

    uint32_t cellsSent() const { return cellsSent_; }
    // Wire size of the cell's last TavrelCell message, 0 before it was sent.
    size_t cellWireBytes(uint32_t cell) const { return cell < cellWireBytes_.size() ? cellWireBytes_[cell] : 0; }
    uint64_t messagesSent() const { return messagesSent_; }
    const CellGrid& grid() const { return encoder_.grid(); }

    void SendDisconnect();
    // Closes the channels, the peer connection and signaling; no callback runs afterwards.
    void Shutdown();

private:
    // HostMessageHandler
    void SendPong(std::vector<uint8_t> message) override;
    void ApplyTransportFeedback(std::span<const uint8_t> payload) override;

    void InstallChannel(const std::shared_ptr<rtc::DataChannel>& channel);
    bool SendOn(const std::shared_ptr<rtc::DataChannel>& channel, const std::vector<uint8_t>& message);
    bool SendVideo(const std::vector<uint8_t>& message, SendReport& report, std::string& error);
    bool WaitForRoom(SendReport& report, std::string& error);
    void ConfirmAcknowledged();

    Signals& signals_;
    SignalingClient signaling_;
    PeerSetup peer_{"HostSession"};

    std::mutex infoMutex_;
    std::string deskId_, pin_, disconnectReason_;
    std::atomic<bool> registered_{false}, requested_{false}, peerDisconnected_{false};
    std::atomic<bool> ending_{false};  // the session is being ended: closing parts are no failure

    // Send lock: every channel send and the channel pointers.
    std::mutex sendMutex_;
    std::shared_ptr<rtc::DataChannel> video_, input_, pointer_;
    std::atomic<int> openChannels_{0};
    std::atomic<bool> accepted_{false}, videoOpen_{false}, streaming_{false}, viewerHello_{false};
    std::atomic<uint32_t> pongs_{0};
    HostReceiveState receiveState_;
    HostMessageDispatcher dispatcher_{*this, streaming_, receiveState_};

    // Room in the "video" channel's queue, signalled by its buffered-amount-low callback.
    std::mutex roomMutex_;
    std::condition_variable roomCv_;
    bool roomSignalled_ = false;

    // Feedback lock: what was sent and what the viewer acknowledged.
    std::mutex feedbackMutex_;
    std::condition_variable feedbackCv_;
    std::map<uint32_t, int64_t> outstanding_;  // sequence -> cell index, -1 for a batch header
    std::vector<uint32_t> newlyAcknowledged_;  // for the tile cache, taken by the sending thread
    size_t acknowledged_ = 0;
    uint64_t lastFeedbackUs_ = 0;
    uint64_t lastSendUs_ = 0;

    // Sending thread only (the demo's main thread, in the place of the capture loop).
    DesktopImage desktop_;
    TavrelEncoder encoder_;
    HostTileCache cache_;
    uint32_t sequence_ = 1;
    uint32_t lastBatchFrame_ = 0;
    uint32_t cellsSent_ = 0;
    std::vector<size_t> cellWireBytes_;
    uint64_t messagesSent_ = 0;
};

}  // namespace brelin::demo
