#pragma once

// The host side of one remote-control session. The application creates one per incoming request,
// gives it the ICE servers from signaling, initialises it (which captures the screen, creates the
// peer connection with its "video", "input" and "pointer" channels and sends the offer through the
// callbacks), relays the answer and candidates to it, and tells it when the host's user accepted.
// Streaming starts at the later of acceptance and the "video" channel opening (at the opening when
// no approval is needed); the capture thread then runs CaptureLoop until the channel closes or the
// session shuts down.
//
// Threads: the application's thread constructs, initialises, accepts and shuts down; the WebRTC
// layer's threads deliver channel events, messages and feedback; the capture thread runs the loop.
// Locks: the send lock around every channel send and the fragment queue; the feedback lock (inside
// CongestionController) around the sent-packet history; the send lock is always taken first.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/LogLimiter.h"
#include "codec/HostTileCache.h"
#include "codec/TavrelEncoder.h"
#include "codec/TavrelMessages.h"
#include "host/BweLog.h"
#include "host/CaptureState.h"
#include "host/CongestionController.h"
#include "host/FragmentQueue.h"
#include "host/HostVideoLayer.h"
#include "host/Pacer.h"
#include "host/QualityLevel.h"
#include "host_media/CapturedFrame.h"
#include "host_media/FrameSource.h"
#include "host_media/InputSink.h"
#include "transport/CursorShapeRepeater.h"
#include "transport/HostMessageDispatcher.h"
#include "transport/PeerConfig.h"
#include "transport/PeerSetup.h"

namespace brelin {

namespace rtc {
class DataChannel;
}

struct HostSessionSettings {
    // Where the desktop comes from; empty: the X display (DesktopDuplicator on DISPLAY).
    std::shared_ptr<FrameSource> frameSource;
    // Where the viewer's input goes; empty: the X display (InputInjector on DISPLAY).
    std::shared_ptr<InputSink> inputSink;
    // Compression workers of the Tavrel encoder, 1 to 6; 0: from the machine's hardware threads.
    unsigned encoderWorkers = 0;
    // Start, lowest and highest rate of the bandwidth estimate.
    BandwidthEstimatorConfig bandwidth;
};

// Running totals of what the session sent, readable from any thread.
struct HostSessionCounters {
    std::atomic<uint64_t> batches{0};
    std::atomic<uint64_t> cellsSent{0};
    std::atomic<uint64_t> cacheHits{0};
    std::atomic<uint64_t> cellsDeferred{0};
    std::atomic<uint64_t> cellsLost{0};
    std::atomic<uint64_t> videoBytes{0};  // every message sent on "video"
    std::atomic<uint64_t> hellosSent{0};
    std::atomic<uint64_t> cursorUpdates{0};
    std::atomic<uint64_t> captureThreadsStarted{0};
    std::atomic<uint64_t> gridSetups{0};
};

class HostSession : private HostMessageHandler {
public:
    using SendLocalDescription = std::function<void(const std::string& type, const std::string& sdp)>;
    using SendLocalCandidate = std::function<void(const std::string& candidate, const std::string& mid)>;
    using StateChanged = std::function<void(const std::string& state)>;

    explicit HostSession(HostSessionSettings settings = {});
    ~HostSession() override;
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // The ICE servers signaling handed out with the request (set before Initialize).
    void setIceServers(std::vector<IceServerDescription> servers);
    // Streaming waits for accept() (the application always sets it).
    void setApprovalMode(bool approval);

    // Starts screen capture, the encoder and input, then the peer connection with its channels
    // and the offer. False when screen capture cannot start. Exceptions of the WebRTC layer pass.
    bool Initialize(SendLocalDescription sendLocalDescription, SendLocalCandidate sendLocalCandidate,
                    StateChanged stateChanged);

    // What signaling delivers (the application passes type "answer"); errors are logged.
    void applyRemoteDescription(const std::string& sdp, const std::string& type);
    void addRemoteCandidate(const std::string& candidate, const std::string& mid);

    // The host's user accepted the request.
    void accept();

    // Stops streaming, releases held input, closes the channels and the connection and releases
    // capture and the encoders. Idempotent; also run by the destructor.
    void shutdown();

    bool isStreaming() const { return streaming_.load(); }
    bool isConnected() const { return connected_.load(); }
    bool isVideoOpen() const { return videoOpen_.load(); }
    bool isAccepted() const { return accepted_.load(); }
    uint32_t viewerCapabilities() const { return receive_.viewerCapabilities.load(); }
    uint64_t viewerRttUs() const { return receive_.viewerRttUs.load(); }
    uint64_t TargetBps() const { return congestion_.TargetBps(); }
    uint64_t AckedBps() const { return congestion_.AckedBps(); }
    const HostSessionCounters& counters() const { return counters_; }
    const CongestionController& congestion() const { return congestion_; }

private:
    // HostMessageHandler (data-channel threads)
    void InjectInput(const InputEvent& event) override;
    void MovePointer(int32_t x, int32_t y) override;
    void SendPong(std::vector<uint8_t> message) override;
    void ApplyTransportFeedback(std::span<const uint8_t> payload) override;

    void InstallChannel(const std::shared_ptr<rtc::DataChannel>& channel);
    void OnVideoOpen();
    void HandleIncomingMessage(std::span<const uint8_t> message);
    void startStreaming();
    void stopStreaming();
    // Joins the capture thread if there is one (under the thread mutex); raises a would-deadlock
    // system error on the capture thread itself, leaving the join to a later stop.
    void JoinCaptureThreadLocked();

    // Sends on a channel if it is open, with the send lock held; false when not sent (also when
    // the send threw).
    bool SendIfOpenLocked(const std::shared_ptr<rtc::DataChannel>& channel, std::span<const uint8_t> message);
    // A numbered message on "video", recorded in the sent-packet history when it went out. Takes
    // the send lock, then the feedback lock.
    bool SendNumbered(std::span<const uint8_t> message, uint32_t sequence, uint32_t cell, uint64_t now);
    void SendHello(uint32_t width, uint32_t height);

    // Capture thread.
    void CaptureLoop();
    void RunCaptureLoop();
    void InitializeEncoder(uint32_t width, uint32_t height);
    void SetUpGrid(uint32_t width, uint32_t height);
    void TakeAcknowledgementsAndLosses(uint64_t now);
    void DrainFragments(uint64_t now);
    void AcceptFrame(uint64_t now);
    void HandleSizeChange(uint32_t width, uint32_t height);
    void SendStep(const SendAdmission::Decision& admission, const QualityLevelRow& level, uint64_t target,
                  uint64_t now);
    void MarkSent(uint64_t now);
    void SelectCells(size_t limit, std::vector<uint32_t>& out) const;
    bool TrialEncode(std::vector<EncodedCell>& out);
    void SendBatch(std::vector<EncodedCell>& encoded, size_t taken, const SendAdmission::Decision& admission,
                   uint64_t now);

    const HostSessionSettings settings_;
    std::shared_ptr<FrameSource> capture_;
    std::shared_ptr<InputSink> input_;

    std::vector<IceServerDescription> iceServers_;
    SendLocalDescription sendLocalDescription_;
    SendLocalCandidate sendLocalCandidate_;
    StateChanged stateChanged_;

    std::atomic<bool> approvalMode_{false};
    std::atomic<bool> videoOpen_{false};
    std::atomic<bool> accepted_{false};
    std::atomic<bool> streaming_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> initialized_{false};
    std::atomic<bool> shuttingDown_{false};

    HostReceiveState receive_;
    HostMessageDispatcher dispatcher_{*this, streaming_, receive_, "HostSession"};
    CongestionController congestion_{settings_.bandwidth};
    HostSessionCounters counters_;

    std::mutex sendMutex_;  // the send lock
    std::shared_ptr<rtc::DataChannel> videoChannel_, inputChannel_, pointerChannel_;
    FragmentQueue fragments_;

    // Capture thread only (and Initialize / shutdown while it does not run).
    TavrelEncoder encoder_;
    HostTileCache tileCache_;
    CaptureState cells_;
    Pacer pacer_;
    CursorShapeRepeater cursor_;
    CapturedFrame heldFrame_;
    bool imageHeld_ = false;
    bool pointerKnown_ = false;
    int32_t pointerX_ = -1, pointerY_ = -1;
    bool tileCacheDisabled_ = false;
    bool fullResyncPending_ = true;
    bool fullRefreshBatch_ = false;
    uint64_t lastSendTime_ = 0;  // the slot of the last send
    uint64_t frameIntervalUs_ = 33'333;
    uint64_t passCounter_ = 0;
    std::vector<uint8_t> message_;  // reused for cell messages
    std::vector<uint32_t> selected_;
    std::vector<EncodedCell> encoded_;
    std::vector<uint32_t> touched_;
    std::vector<size_t> sizes_;
    QualityLevelSelector quality_;
    BweLog bweLog_{0};
    uint64_t passInFlight_ = 0;                        // read at this pass's admission
    uint64_t passBuffered_ = 0;                        // the "video" channel's buffered amount at the start of the pass
    LogLimiter resyncLog_{"Viewer requested resync"};  // the viewer decides how often

    HostVideoLayer video_;

    std::mutex threadMutex_;  // the capture thread object
    std::thread captureThread_;

    PeerSetup peer_{"HostSession"};
};

}  // namespace brelin
