#pragma once

// The host's H.264 layer as the capture loop sees it: the decision to send a busy frame as video
// instead of lossless cells, the acknowledgement and loss handling of video fragments, key-frame
// requests, the choice of lossy cells to refine losslessly, and what a new cell grid resets.
//
// A video frame is one H.264 picture of the whole desktop (scaled down at poor quality levels);
// the cell mask sent with it says which cells the viewer shows from it. Those cells become lossy
// and are re-sent losslessly once they stop changing. Loss recovery: lost fragments are sent again
// while they are still useful; otherwise the cells of the lost frame and every later one are
// re-dirtied and the next picture predicts from a long-term reference (LTR) the viewer is known to
// hold (every data fragment of its frame acknowledged), or is an IDR.
//
// The encoder is openh264, a software encoder: the layer runs only with BRELIN_SOFTWARE_VIDEO or
// BRELIN_FORCE_VIDEO set.
//
// Everything runs on the capture thread, except the environment read in the session's Initialize.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/LogLimiter.h"
#include "codec/TavrelMessages.h"
#include "host/CaptureState.h"
#include "host/CongestionController.h"
#include "host/FragmentQueue.h"
#include "host/QualityLevel.h"
#include "host_media/CapturedFrame.h"
#include "host_media/OpenH264Encoder.h"
#include "transport/HostMessageDispatcher.h"
#include "transport/VideoFragments.h"

namespace brelin {

class HostVideoLayer {
public:
    // What the layer works on, owned by the session.
    struct Context {
        CaptureState& cells;
        FragmentQueue& fragments;  // guarded by sendLock
        std::mutex& sendLock;
        const HostReceiveState& viewer;  // capabilities and round-trip time from the viewer
        const CongestionController& congestion;
        // Encodes every dirty cell losslessly, in the loop's selection order (with the tile cache
        // unless it is disabled), without sending anything; false when nothing was selected or
        // the encoder failed. For the cost probe of the video decision.
        std::function<bool(std::vector<EncodedCell>&)> trialEncode;
        // Options of the H.264 encoder (threads; a clock for tests).
        OpenH264Encoder::Options encoderOptions = {};
    };

    explicit HostVideoLayer(Context context);
    ~HostVideoLayer();
    HostVideoLayer(const HostVideoLayer&) = delete;
    HostVideoLayer& operator=(const HostVideoLayer&) = delete;

    // BRELIN_NO_VIDEO_LAYER, BRELIN_FORCE_VIDEO, BRELIN_SOFTWARE_VIDEO, BRELIN_NO_LTR (presence).
    void ReadEnvironment();

    // A new cell grid: the frame history, its sequence map and the recovery state start afresh
    // (the session empties the fragment queue itself).
    void OnGridReset();
    // The viewer asked for every cell again.
    void OnResyncRequest();
    // KeyframeRequest with the last frame the viewer decoded.
    void HandleKeyframeRequest(uint32_t lastGoodFrame);
    // Sequence numbers acknowledged in this pass.
    void AcknowledgeFragments(std::span<const uint32_t> sequences);
    // Sequence numbers lost in this pass (possibly none: the history is pruned every pass).
    void HandleLoss(std::span<const uint32_t> sequences, uint64_t now);

    // The video layer may be used for this frame.
    bool Allowed(const CapturedFrame& frame, bool imageHeld) const;
    // Sends the dirty cells as one video frame when the layer is allowed and worth it; true when
    // a frame was sent (the dirty cells then became lossy).
    bool DecideAndSend(const CapturedFrame& frame, bool imageHeld, const QualityLevelRow& level, uint64_t targetBps,
                       bool fullRefreshBatch, uint64_t now);
    // Up to count lossy cells that stopped changing, to be sent losslessly.
    std::vector<uint32_t> SelectRefinement(size_t count, const QualityLevelRow& level, uint64_t now);

    // Releases the encoder (session shutdown).
    void Shutdown();

    bool recoveryNeeded() const { return recoveryNeeded_; }
    bool forceIdr() const { return forceIdr_; }
    bool unavailable() const { return unavailable_; }

    // For tests and diagnostics.
    struct LtrSlot {
        uint32_t frame = 0;
        bool valid = false;
        bool acknowledged = false;
    };
    const LtrSlot& ltrSlot(int i) const { return slots_[size_t(i & 1)]; }
    std::optional<uint32_t> lastGoodFrame() const {
        return lastGoodValid_ ? std::optional<uint32_t>(lastGoodFrame_) : std::nullopt;
    }
    uint32_t frameCounter() const { return frameCounter_; }
    double currentScale() const { return scaleCurrent_; }
    double frameIntervalEstimateUs() const { return intervalEstimate_; }
    size_t historySize() const { return history_.size(); }
    const OpenH264Encoder& encoder() const { return encoder_; }

private:
    struct FrameRecord {
        uint32_t number = 0;
        uint32_t firstSequence = 0;
        uint32_t lastSequence = 0;
        uint64_t sendTime = 0;
        bool idr = false;
        std::vector<uint32_t> mask;  // the cells the picture covered
        std::vector<std::shared_ptr<const std::vector<uint8_t>>> fragments;
        std::vector<uint8_t> acked;
        size_t ackedCount = 0;
        std::vector<uint8_t> retransmissions;
        std::vector<uint32_t> sequences;  // every number sent for the frame
    };
    struct FragmentRef {
        uint32_t frame = 0;
        uint16_t index = 0;
    };

    bool Decide(size_t dirty, uint64_t targetBps, bool fullRefreshBatch, uint64_t now) const;
    bool SendVideoFrame(const CapturedFrame& frame, const QualityLevelRow& level, uint64_t targetBps, uint64_t now);
    bool EnsureEncoder(uint32_t desktopWidth, uint32_t desktopHeight, uint32_t width, uint32_t height,
                       uint64_t targetBps);
    void ResetRecovery();
    void OnEncoderRefused();
    void ClearSlots();
    void DropRecord(FrameRecord& record);
    void Prune(uint64_t now);
    FrameRecord* FindFrame(uint32_t number);
    std::shared_ptr<const std::vector<uint8_t>> Share(std::vector<uint8_t>&& message);

    Context ctx_;
    bool noVideoLayer_ = false;
    bool forceVideo_ = false;
    bool softwareVideo_ = false;
    bool noLtr_ = false;
    bool unavailable_ = false;

    OpenH264Encoder encoder_;
    bool encoderReady_ = false;
    uint32_t encoderDesktopWidth_ = 0, encoderDesktopHeight_ = 0;

    bool recoveryNeeded_ = true;
    bool forceIdr_ = true;
    uint32_t lastGoodFrame_ = 0;
    bool lastGoodValid_ = false;
    LtrSlot slots_[2];
    bool markPending_ = false;
    std::optional<uint64_t> lastMarkTime_;
    uint32_t frameCounter_ = 0;

    bool scaleInitialised_ = false;
    double scaleCurrent_ = 1.0;
    double scaleCandidate_ = 1.0;
    std::optional<uint64_t> candidateSince_;
    uint64_t lastScaleChange_ = 0;

    double intervalEstimate_ = 100'000;
    std::optional<uint64_t> lastVideoFrameTime_;
    std::optional<uint64_t> lastDecision_;
    std::optional<uint64_t> lastProbe_;

    std::deque<FrameRecord> history_;
    std::unordered_map<uint32_t, FragmentRef> sequenceMap_;
    std::shared_ptr<FragmentBufferPool> pool_ = std::make_shared<FragmentBufferPool>();
    std::vector<EncodedVideoFrame> samples_;
    std::vector<uint8_t> covered_;
    size_t refinementLogs_ = 0;
    // Lines the viewer's reports trigger; the viewer decides how often.
    LogLimiter keyframeLog_{"Viewer requested a key frame"};
    LogLimiter givenUpLog_{"Video fragment lost beyond recovery"};
    LogLimiter ltrRefusedLog_{"Encoder did not use LTR slot"};
};

}  // namespace brelin
