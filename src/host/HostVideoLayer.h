#pragma once

// The host's H.264 layer as the capture loop sees it: the decision to send a busy frame as video
// instead of lossless cells, the acknowledgement and loss handling of video fragments, key-frame
// requests, the choice of lossy cells to refine losslessly, and what a new cell grid resets.
//
// The H.264 encoder is not connected to the capture loop yet: the layer counts as unavailable,
// so the allowed check fails, no video frame is ever sent, and every operation that depends on
// sent video (the frame history, its fragments, lossy cells) has nothing to act on. The session
// runs tiles only.
//
// Everything runs on the capture thread, except the environment read in the session's Initialize.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "base/LogLimiter.h"
#include "codec/TavrelMessages.h"
#include "host/CaptureState.h"
#include "host/CongestionController.h"
#include "host/FragmentQueue.h"
#include "host/QualityLevel.h"
#include "host_media/CapturedFrame.h"
#include "transport/HostMessageDispatcher.h"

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

private:
    Context ctx_;
    bool noVideoLayer_ = false;
    bool forceVideo_ = false;
    bool softwareVideo_ = false;
    bool noLtr_ = false;
    // No encoder is connected: the layer is off for every session.
    bool unavailable_ = true;
    bool recoveryNeeded_ = true;
    bool forceIdr_ = true;
    uint32_t lastGoodFrame_ = 0;
    bool lastGoodValid_ = false;
    LogLimiter keyframeLog_{"Viewer requested a key frame"};  // the viewer decides how often
};

}  // namespace brelin
