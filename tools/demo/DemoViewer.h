#pragma once

// The viewer half of the demo: what a viewer session will do, wired from the parts that exist.
// It joins with Desk ID and PIN, answers the host's offer when it arrives, takes the host's
// channels, sends its Hello and Pings, runs the receive path for Hello, Pong, TavrelBatch and
// TavrelCell (decoding cells through its cell cache and ordering them into frames with the
// frame sequencer), reports what arrived in TransportFeedback, and paints delivered frames into
// a canvas and, when one is attached, into the renderer.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "codec/CellGrid.h"
#include "codec/TavrelDecoder.h"
#include "codec/ViewerTileCache.h"
#include "demo/Signals.h"
#include "signaling/SignalingClient.h"
#include "transport/PeerSetup.h"
#include "viewer/FeedbackRecorder.h"
#include "viewer/FrameSequencer.h"

namespace brelin {
class GlRenderer;
}

namespace brelin::demo {

struct ViewerTile {
    CellRect rect;
    std::vector<uint8_t> pixels;
};

struct DeliveredFrame {
    uint32_t frameNumber = 0;
    bool headerPresent = false;
    uint32_t announcedCells = 0;  // from the header, 0 without one
    uint32_t tiles = 0;
    double waitedMs = 0;  // from the frame's first piece to its delivery
};

class DemoViewer {
public:
    explicit DemoViewer(Signals& signals);
    ~DemoViewer();
    DemoViewer(const DemoViewer&) = delete;
    DemoViewer& operator=(const DemoViewer&) = delete;

    // Signaling: connects and joins as soon as the socket is open.
    bool Connect(const std::string& url, const std::string& deskId, const std::string& pin);
    bool waitingApproval() const { return waiting_.load(); }
    bool accepted() const { return accepted_.load(); }

    bool connected() const { return peer_.connected(); }
    bool channelsOpen() const { return openChannels_.load() == 3; }
    bool hostHelloReceived() const { return desktopWidth_.load() != 0; }
    uint32_t desktopWidth() const { return desktopWidth_.load(); }
    uint32_t desktopHeight() const { return desktopHeight_.load(); }

    // "host 127.0.0.1:40000" for both ends of the selected pair, seen from this side; false when
    // there is none.
    bool SelectedPair(std::string& local, std::string& remote);

    // One Ping on "input"; false when the channel is not open.
    bool SendPing();
    size_t pongCount();
    std::vector<uint64_t> RoundTrips();  // µs, in arrival order
    uint64_t smoothedRttUs() const { return smoothedRttUs_.load(); }

    // Tiles of delivered frames go to this renderer as well (null: the canvas only).
    void AttachRenderer(GlRenderer* renderer);

    uint32_t lastDeliveredFrame() const { return lastDelivered_.load(); }
    std::vector<DeliveredFrame> DeliveredFrames();
    // The canvas and which cells have been painted at least once.
    void Canvas(std::vector<uint8_t>& pixels, std::vector<uint8_t>& painted);
    uint32_t cellsReceived() const { return cellsReceived_.load(); }
    uint32_t cellsRejected() const { return cellsRejected_.load(); }
    // Cells that arrived after their frame had been delivered without them.
    uint32_t cellsLate() const { return cellsLate_.load(); }
    // Accepted pieces whose sequence number was already below the feedback report base when they
    // arrived (reordered behind a report): never acknowledged, so the host counts them as lost.
    uint32_t unreportable() const { return unreportable_.load(); }
    // Milliseconds from the first to the last piece of the frame that reached the receive path.
    double ArrivalSpanMs(uint32_t frame);
    double decodeMs() const { return decodeUs_.load() / 1000.0; }

    void SendDisconnect();
    // Stops the ticker and closes the channels, the peer connection and signaling.
    void Shutdown();

private:
    using Sequencer = FrameSequencer<ViewerTile>;

    void OnOffer(const std::string& sdp);
    void HandleDataChannel(std::shared_ptr<rtc::DataChannel> channel);
    void HandleMessage(std::span<const uint8_t> message);
    void HandleHello(std::span<const uint8_t> payload);
    void HandlePong(std::span<const uint8_t> payload);
    void HandleBatch(std::span<const uint8_t> body);
    void HandleCell(std::span<const uint8_t> body);
    void Deliver(Sequencer::Frame& frame);
    void NoteArrival(uint32_t frame);
    bool SendOnInput(const std::vector<uint8_t>& message);
    void StartTicker();
    void TickerLoop();

    Signals& signals_;
    SignalingClient signaling_;
    PeerSetup peer_{"ViewerSession"};
    std::string deskId_, pin_;  // set before Connect, read by the signaling thread
    std::atomic<bool> waiting_{false}, accepted_{false}, offerHandled_{false};
    std::atomic<bool> ending_{false};  // the session is being ended: closing parts are no failure

    // Send lock: every send and the channel pointers.
    std::mutex sendMutex_;
    std::shared_ptr<rtc::DataChannel> video_, input_, pointer_;
    std::atomic<int> openChannels_{0};

    // Round trips (the Pong handler runs on the callback thread).
    std::mutex rttMutex_;
    std::deque<uint64_t> roundTrips_;
    std::atomic<uint64_t> smoothedRttUs_{0};

    // Receive path. The desktop size comes with the host's Hello; the grid, decoder and cache
    // are used by the "video" channel's callback only.
    std::atomic<uint32_t> desktopWidth_{0}, desktopHeight_{0};
    CellGrid grid_;
    TavrelDecoder decoder_;
    ViewerTileCache cache_;
    std::atomic<uint32_t> cellsReceived_{0}, cellsRejected_{0}, cellsLate_{0}, unreportable_{0};
    std::atomic<uint64_t> decodeUs_{0};
    FeedbackRecorder feedback_;
    // Tile buffers for reuse, so that steady receiving allocates no pixel memory.
    std::mutex poolMutex_;
    std::vector<std::vector<uint8_t>> pool_;
    std::mutex arrivalMutex_;
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> arrivals_;  // frame -> first, last piece (µs)

    // Sequencer lock: the frame sequencer, the canvas and what was delivered.
    std::mutex sequencerMutex_;
    Sequencer sequencer_;
    std::vector<uint8_t> canvas_;
    std::vector<uint8_t> painted_;
    uint32_t canvasWidth_ = 0, canvasHeight_ = 0;
    std::vector<DeliveredFrame> delivered_;
    GlRenderer* renderer_ = nullptr;
    std::atomic<uint32_t> lastDelivered_{0};

    // The session ticker: feedback due and timed-out frames, every 50 ms.
    std::mutex tickerMutex_;
    std::condition_variable tickerCv_;
    bool tickerStop_ = false;
    std::thread ticker_;
};

}  // namespace brelin::demo
