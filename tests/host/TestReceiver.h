#pragma once

// A small viewer for host-session tests and benchmarks, built from the wire-protocol and codec
// pieces: it answers the host's offer, takes the three channels, sends its Hello, orders the
// Tavrel batches and cells into frames with the frame sequencer, decodes the cells (through the
// viewer cell cache) into a canvas, applies moves, and reports every received message in real
// TransportFeedback from its 50 ms ticker. It can drop chosen messages, to exercise the host's
// loss repair, and it sends the viewer's control and input messages on request.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "codec/CellGrid.h"
#include "codec/TavrelDecoder.h"
#include "codec/TavrelMessages.h"
#include "codec/ViewerTileCache.h"
#include "host_media/FramePlayer.h"
#include "transport/PeerSetup.h"
#include "transport/WireProtocol.h"
#include "viewer/FeedbackRecorder.h"
#include "viewer/FrameSequencer.h"

namespace brelin::test {

struct ReceivedTile {
    CellRect rect;
    std::vector<uint8_t> pixels;
};

struct DeliveredFrame {
    uint32_t frameNumber = 0;
    bool headerPresent = false;
    uint32_t announcedCells = 0;
    uint32_t tiles = 0;
    size_t moves = 0;
    uint64_t captureTimeUs = 0;  // host clock (this process's steady clock)
    uint64_t deliveredUs = 0;
    uint64_t firstPieceUs = 0;
};

struct ReceivedBatch {
    uint32_t sequence = 0;
    uint32_t frameNumber = 0;
    uint16_t cellCount = 0;
    size_t moves = 0;
    uint64_t arrivalUs = 0;
};

class TestReceiver {
public:
    struct Options {
        uint32_t capabilities = kViewerCapabilitiesWithoutVideo;
        bool sendHello = true;
        std::chrono::milliseconds tick{50};
    };
    // Decides per numbered message whether to drop it (not decoded, not acknowledged). cell is
    // set for TavrelCell messages.
    using DropFilter = std::function<bool(uint8_t type, uint32_t sequence, const TavrelCellView* cell)>;

    TestReceiver();
    explicit TestReceiver(Options options);
    ~TestReceiver();
    TestReceiver(const TestReceiver&) = delete;
    TestReceiver& operator=(const TestReceiver&) = delete;

    // Where the answer and the local candidates go (the host session's applyRemoteDescription and
    // addRemoteCandidate). Set before the offer arrives.
    std::function<void(const std::string& sdp)> sendAnswer;
    std::function<void(const std::string& candidate, const std::string& mid)> sendCandidate;

    // The host's offer and candidates (the session's Initialize callbacks call these).
    void OnOffer(const std::string& sdp);
    void OnCandidate(const std::string& candidate, const std::string& mid);

    void SetDropFilter(DropFilter filter);

    // Viewer messages. False when the channel is not open.
    bool SendResyncRequest();
    bool SendInput(const InputEvent& event);
    bool SendPointerMove(uint32_t sequence, int32_t x, int32_t y);
    bool SendKeyframeRequest(uint32_t frame);
    bool SendPing(uint64_t sentUs, uint64_t rttUs);
    bool SendRaw(const std::string& channel, const std::vector<uint8_t>& message);

    bool connected() const { return peer_.connected(); }
    bool channelsOpen() const { return openChannels_.load() == 3; }

    // Waits with a bound until pred() holds; pred runs under the receiver's state lock and may
    // use the accessors below that end in Locked.
    bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound);

    // State (each takes the state lock).
    uint32_t desktopWidth();
    uint32_t desktopHeight();
    std::vector<HelloMessage> hellos();
    std::vector<ReceivedBatch> batches();
    std::vector<DeliveredFrame> delivered();
    size_t pongs();
    size_t cursorUpdates();
    size_t cursorShapes();
    uint64_t cellsDecoded();
    uint64_t cellsDropped();
    // VideoFragment messages received (counted and acknowledged, never decoded).
    size_t videoFragments();
    // Pixels whose blue, green or red differ from the frame (the whole frame when the size differs
    // or a cell was never painted).
    uint64_t DifferingPixels(const PlayerFrame& frame);
    bool CanvasEquals(const PlayerFrame& frame) { return DifferingPixels(frame) == 0; }

    // Locked variants for WaitFor predicates.
    uint64_t DifferingPixelsLocked(const PlayerFrame& frame) const;
    size_t deliveredCountLocked() const { return delivered_.size(); }
    size_t pongsLocked() const { return pongs_; }
    size_t cursorUpdatesLocked() const { return cursorUpdates_; }
    size_t videoFramesLocked() const { return videoFrameNumbers_.size(); }
    const std::vector<DeliveredFrame>& deliveredLocked() const { return delivered_; }
    const std::vector<ReceivedBatch>& batchesLocked() const { return batches_; }
    const std::vector<HelloMessage>& hellosLocked() const { return hellos_; }
    // Tiles painted per cell index since the last reset (the grid of the current size).
    const std::vector<uint32_t>& tileCountsLocked() const { return tileCounts_; }
    void ResetTileCounts();
    std::vector<uint32_t> tileCounts();
    // Stops (or resumes) sending feedback reports; arrivals are still recorded.
    void PauseFeedback(bool paused) { feedbackPaused_ = paused; }

    void Shutdown();

private:
    using Sequencer = FrameSequencer<ReceivedTile>;

    void HandleChannel(std::shared_ptr<rtc::DataChannel> channel);
    void HandleMessage(std::span<const uint8_t> message);
    void HandleCell(std::span<const uint8_t> body);
    void HandleVideo(uint8_t type, std::span<const uint8_t> body);
    void HandleBatch(std::span<const uint8_t> body);
    void Deliver(Sequencer::Frame& frame);
    bool SendOn(const std::shared_ptr<rtc::DataChannel>& channel, const std::vector<uint8_t>& message);
    void TickerLoop();

    Options options_;
    PeerSetup peer_{"ViewerSession"};
    std::atomic<int> openChannels_{0};

    std::mutex sendMutex_;
    std::shared_ptr<rtc::DataChannel> video_, input_, pointer_;

    // Receive path (the connection's callback thread): decoder, cache, drop filter.
    TavrelDecoder decoder_;
    ViewerTileCache cache_;
    std::mutex filterMutex_;
    DropFilter filter_;
    FeedbackRecorder feedback_;

    // State lock: sizes, grid, sequencer, canvas and the records.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    uint32_t width_ = 0, height_ = 0;
    CellGrid grid_;
    Sequencer sequencer_;
    std::vector<uint8_t> canvas_;
    std::vector<uint8_t> painted_;
    std::vector<uint32_t> tileCounts_;
    std::vector<HelloMessage> hellos_;
    std::vector<ReceivedBatch> batches_;
    std::vector<DeliveredFrame> delivered_;
    size_t pongs_ = 0;
    size_t cursorUpdates_ = 0;
    size_t cursorShapes_ = 0;
    uint64_t cellsDecoded_ = 0;
    uint64_t cellsDropped_ = 0;
    size_t videoFragments_ = 0;
    std::set<uint32_t> videoFrameNumbers_;

    std::mutex tickerMutex_;
    std::condition_variable tickerCv_;
    bool tickerStop_ = false;
    std::thread ticker_;
    std::atomic<bool> shutDown_{false};
    std::atomic<bool> feedbackPaused_{false};
};

}  // namespace brelin::test
