#pragma once

// The viewer's end of one connection to a host. The application builds it when the host's offer
// arrives, gives it the ICE servers and the callbacks that lead to the renderer and the user
// interface, and hands it the offer; the session answers, accepts the host's three data channels
// and runs the receive path until the application shuts it down: lossless cells ordered into
// frames and decoded into tiles, the H.264 video layer reassembled, repaired and decoded, the
// per-cell ownership map that tells the compositor which layer to show, transport feedback,
// round trips and clock offset, key-frame and resynchronisation requests. It also carries the
// viewer's input events and pointer moves.
//
// Always owned through a shared pointer; Shutdown (or the destructor) stops everything before the
// members go.
//
// Threads: the WebRTC layer's callback thread (channel events, every received message), the
// application's window thread (construction, the set-up calls, the senders, Shutdown) and the
// session's own ticker (every 50 ms). Locks, in the order they may nest: the video reassembly
// lock, the sequencer lock (the frame sequencer and the ownership map; frame delivery and every
// onTile, onMove and onMask call run under it), then the renderer's own locks inside those
// callbacks. The cell lock (the cell decoder) comes before the sequencer lock; the tile pool lock
// and the latency lock are taken last and briefly. The send lock
// serialises every send; the feedback lock is released before it is taken. The callbacks must not
// call back into the session.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/LogLimiter.h"
#include "codec/CellGrid.h"
#include "codec/TavrelDecoder.h"
#include "codec/ViewerTileCache.h"
#include "diagnostics/Latency.h"
#include "transport/PeerConfig.h"
#include "transport/PeerSetup.h"
#include "transport/VideoReassembly.h"
#include "transport/WireTypes.h"
#include "viewer/CellOwnershipMap.h"
#include "viewer/FeedbackRecorder.h"
#include "viewer/FrameSequencer.h"
#include "viewer_media/AvDecoder.h"

namespace brelin {

namespace rtc {
class DataChannel;
class PeerConnection;
}  // namespace rtc

// One decoded cell on its way to the renderer: BGRA pixels, pitch width * 4.
struct ViewerTile {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

class ViewerSession {
public:
    using LocalDescriptionCallback = std::function<void(const std::string& type, const std::string& sdp)>;
    using LocalCandidateCallback = std::function<void(const std::string& candidate, const std::string& mid)>;
    using StateChangeCallback = std::function<void(const std::string& state)>;
    // NV12: width * height luma bytes, then width * (height / 2) bytes of interleaved U and V.
    using FrameCallback = std::function<void(std::span<const uint8_t> nv12, uint32_t width, uint32_t height)>;
    using TextureCallback = std::function<void(void* texture, uint32_t subresource, uint32_t width, uint32_t height)>;
    using CursorCallback = std::function<void(const CursorUpdatePacket& packet, std::span<const uint8_t> shape)>;
    using LatencyCallback = std::function<void(const LatencyStats& stats)>;
    // Each tile of a delivered frame, then once without pixels and with endOfFrame set.
    using TileCallback =
        std::function<void(std::span<const uint8_t> bgra, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                           uint32_t desktopWidth, uint32_t desktopHeight, bool endOfFrame)>;
    using MoveCallback = std::function<void(const MoveRect& move)>;
    using MaskCallback = std::function<void(std::span<const uint8_t> owners, uint32_t columns, uint32_t rows,
                                            uint32_t desktopWidth, uint32_t desktopHeight)>;

    static constexpr uint64_t kTickIntervalUs = 50'000;
    static constexpr uint64_t kResyncAfterUs = 3'000'000;
    static constexpr uint64_t kRttWindowUs = 5'000'000;
    static constexpr uint64_t kVideoSkipUs = 600'000;
    static constexpr size_t kLtrListSize = 8;
    static constexpr size_t kTilePoolBuffers = 512;
    static constexpr size_t kTilePoolBufferBytes = kCellSize * kCellSize * 4;

    ViewerSession();
    ~ViewerSession();
    ViewerSession(const ViewerSession&) = delete;
    ViewerSession& operator=(const ViewerSession&) = delete;

    // ---- Set by the application before Initialize --------------------------------------------
    void SetIceServers(std::vector<IceServerDescription> servers);
    // The GPU decode path: a device handle and onTexture. This platform's decoder has no GPU
    // output, so onTexture is never invoked; the device is only passed on when onTexture is set.
    void* device = nullptr;
    TextureCallback onTexture;

    // ---- Set-up, in this order ---------------------------------------------------------------
    // Initialises the H.264 decoder and creates the peer connection. False (and nothing created)
    // when the decoder or the connection cannot be made.
    bool Initialize(LocalDescriptionCallback onLocalDescription, LocalCandidateCallback onLocalCandidate,
                    StateChangeCallback onStateChange, FrameCallback onFrame, CursorCallback onCursor,
                    LatencyCallback onLatency);
    // The video layer is received only when both are installed (and announced in Hello then).
    void SetVideoCallbacks(FrameCallback onVideoFrame, MaskCallback onMask);
    // Assigned after SetVideoCallbacks, before SetRemoteDescription.
    TileCallback onTile;
    MoveCallback onMove;

    // What signaling delivers. An "offer" is answered; the answer leaves through onLocalDescription.
    void SetRemoteDescription(const std::string& sdp, const std::string& type);
    void AddRemoteCandidate(const std::string& candidate, const std::string& mid);

    // ---- During the session (any thread) -------------------------------------------------------
    // False when the channel is not open or the send failed; nothing is sent then.
    bool SendInputEvent(const InputEvent& event);
    bool SendPointerMove(int32_t x, int32_t y);

    // Stops the ticker (joined first), closes the channels and the peer connection, shuts the
    // decoder down. Safe to call twice and before any channel arrived. Call from the application's
    // thread, never from inside a session callback.
    void Shutdown();

    // ---- The receive path --------------------------------------------------------------------
    // A data channel the host opened: "video", "input" and "pointer" are kept, any other ignored.
    void HandleDataChannel(std::shared_ptr<rtc::DataChannel> channel);
    // One binary message from "video" or "input".
    void HandleMessage(std::span<const uint8_t> message);
    // Runs the video layer's emission rules at time now (the ticker calls it every 50 ms).
    void RecheckVideo(uint64_t nowUs);
    // Asks the host for a key frame, at most once per clamp(smoothed round trip, 200 ms, 2 s).
    void SendKeyframeRequest(uint64_t nowUs);
    void SendFeedbackIfDue(uint64_t nowUs);
    void SendPing();
    void SendResyncRequest();

    // ---- State, for the application's diagnostics and for tests ------------------------------
    std::shared_ptr<rtc::PeerConnection> peerConnection() const;
    uint32_t desktopWidth() const { return desktopWidth_.load(); }
    uint32_t desktopHeight() const { return desktopHeight_.load(); }
    int64_t clockOffsetUs() const { return clockOffsetUs_.load(); }
    uint64_t smoothedRttUs() const { return smoothedRttUs_.load(); }
    uint32_t lastDeliveredFrame();
    bool videoBroken();
    uint32_t lastGoodVideoFrame();
    std::vector<uint32_t> ltrFrames();
    LatencyStats latencyStats();
    size_t tilePoolSize();
    // Messages that arrived after a feedback report had already covered them.
    uint64_t feedbackLateArrivals() const { return feedback_.lateArrivals(); }
    // Cells that arrived after their frame had been delivered without them (not applied, not
    // acknowledged: the host sends them again).
    uint64_t lateCells() const { return lateCells_.load(); }
    bool tickerRunning();

private:
    using Sequencer = FrameSequencer<ViewerTile>;

    struct RttSample {
        uint64_t timeUs;
        uint64_t rttUs;
        int64_t offsetUs;
    };

    // Sends a whole message on one channel under the send lock; false when not sent.
    bool SendOn(const std::shared_ptr<rtc::DataChannel>& channel, std::span<const uint8_t> message);
    bool SendOnInput(std::span<const uint8_t> message);
    void SendHello();
    void OnChannelOpen(const std::string& label);

    // Receive path.
    void HandleHello(std::span<const uint8_t> payload);
    void HandleBatch(std::span<const uint8_t> body);
    void HandleCell(std::span<const uint8_t> body);
    void HandleCursor(std::span<const uint8_t> payload);
    void HandleVideoFrame(std::span<const uint8_t> payload);
    void HandlePong(std::span<const uint8_t> payload);
    void HandleVideoMessage(uint8_t type, std::span<const uint8_t> payload);
    void RecordReceived(uint32_t sequence);
    void DeliverFrame(Sequencer::Frame& frame);  // under the sequencer lock
    void HandMaskLocked();                       // under the sequencer lock
    std::vector<uint8_t> TakeTileBuffer();
    void RecordLatency(uint64_t captureUs, LatencyVariant variant, std::optional<uint64_t> nowUs = std::nullopt);
    bool videoPathReady() const;

    // Video layer, under the video reassembly lock.
    void EmitVideoLocked(uint64_t nowUs);
    void DecodeVideoLocked(HandedOnFrame&& frame, bool gap);
    void SendKeyframeRequestLocked(uint64_t nowUs);

    // Ticker.
    void StartTicker();
    void StopTicker();
    void TickerLoop();
    void Tick(uint64_t nowUs);

    // Set-up.
    std::vector<IceServerDescription> iceServers_;
    LocalDescriptionCallback onLocalDescription_;
    LocalCandidateCallback onLocalCandidate_;
    StateChangeCallback onStateChange_;
    FrameCallback onFrame_;
    CursorCallback onCursor_;
    LatencyCallback onLatency_;
    FrameCallback onVideoFrame_;
    MaskCallback onMask_;
    const bool barcodeBench_;
    PeerSetup peer_{"ViewerSession"};
    std::atomic<bool> initialized_{false};
    std::mutex shutdownMutex_;  // one Shutdown at a time

    // Send lock: every send, the three channels and the pointer sequence counter.
    std::mutex sendMutex_;
    std::shared_ptr<rtc::DataChannel> video_, input_, pointer_;
    uint32_t pointerSequence_ = 0;

    // Desktop size from the host's Hello; 0 until the first one.
    std::atomic<uint32_t> desktopWidth_{0};
    std::atomic<uint32_t> desktopHeight_{0};

    // Cells: decoded outside the session's other locks. The cell lock keeps the decoder's state
    // to one thread should a host send cells on two channels at once.
    std::mutex cellMutex_;
    CellGrid grid_;
    TavrelDecoder tavrel_;
    ViewerTileCache tileCache_;
    std::mutex poolMutex_;
    std::vector<std::vector<uint8_t>> tilePool_;
    std::atomic<uint64_t> lateCells_{0};

    // Sequencer lock: the sequencer, the ownership map, the video-shown flag.
    std::mutex sequencerMutex_;
    Sequencer sequencer_;
    CellOwnershipMap ownership_;
    bool videoShown_ = false;

    // Video reassembly lock: the store, the H.264 decoder and the recovery state.
    std::mutex videoMutex_;
    VideoReassemblyStore reassembly_{"ViewerSession"};
    AvDecoder decoder_;
    std::vector<AvDecoder::OutputFrame> decoded_;
    bool broken_ = false;
    std::deque<uint32_t> ltrList_;
    uint32_t lastGoodFrame_ = 0;
    bool keyframeRequested_ = false;
    uint64_t lastKeyframeRequestUs_ = 0;
    std::vector<uint8_t> covered_;  // the current frame's decoded cell mask

    // Feedback (its own lock inside), round trips and clock offset.
    FeedbackRecorder feedback_;
    std::mutex rttMutex_;
    std::deque<RttSample> rttSamples_;
    std::atomic<int64_t> clockOffsetUs_{0};
    std::atomic<uint64_t> smoothedRttUs_{0};
    std::atomic<uint64_t> minRttUs_{0};

    std::mutex latencyMutex_;
    LatencyStats latency_;

    // Lines the host's messages can trigger, at a bounded rate.
    LogLimiter helloLog_{"Host Hello"};
    LogLimiter badHelloLog_{"Dropped Hello"};
    LogLimiter videoLog_{"video decode"};
    LogLimiter receiveErrorLog_{"HandleMessage exception"};

    // Ticker.
    std::mutex tickerMutex_;
    std::condition_variable tickerCv_;
    bool tickerStop_ = false;
    std::thread ticker_;
    std::atomic<uint64_t> videoOpenedUs_{0};
    uint64_t lastAutoResyncUs_ = 0;  // ticker thread only
    uint64_t ticks_ = 0;             // ticker thread only
};

}  // namespace brelin
