#include "host/HostVideoLayer.h"

#include <sstream>

#include "base/Env.h"
#include "base/Log.h"
#include "transport/WireProtocol.h"

namespace brelin {

namespace {
constexpr const char* kTag = "HostSession";
}

HostVideoLayer::HostVideoLayer(Context context) : ctx_(std::move(context)) {}

HostVideoLayer::~HostVideoLayer() {
    Shutdown();
}

void HostVideoLayer::ReadEnvironment() {
    noVideoLayer_ = EnvIsSet("BRELIN_NO_VIDEO_LAYER");
    forceVideo_ = EnvIsSet("BRELIN_FORCE_VIDEO");
    softwareVideo_ = EnvIsSet("BRELIN_SOFTWARE_VIDEO");
    noLtr_ = EnvIsSet("BRELIN_NO_LTR");
}

void HostVideoLayer::OnGridReset() {
    recoveryNeeded_ = true;
    forceIdr_ = true;
    lastGoodValid_ = false;
}

void HostVideoLayer::OnResyncRequest() {
    recoveryNeeded_ = true;
    forceIdr_ = true;
}

void HostVideoLayer::HandleKeyframeRequest(uint32_t lastGoodFrame) {
    // No video frame was sent, so none after the reported one has cells to re-dirty.
    const size_t redirtied = 0;
    recoveryNeeded_ = true;
    if (!lastGoodValid_ || static_cast<int32_t>(lastGoodFrame - lastGoodFrame_) < 0) lastGoodFrame_ = lastGoodFrame;
    lastGoodValid_ = true;
    std::ostringstream s;
    s << "Viewer requested a key frame after video frame #" << lastGoodFrame
      << ": next video frame is an LTR recovery frame or an IDR, " << redirtied << " cell(s) re-dirtied.";
    keyframeLog_.Log(Info, kTag, s.str());
}

void HostVideoLayer::AcknowledgeFragments(std::span<const uint32_t> sequences) {
    // Only data fragments of sent video frames are tracked; none were sent.
    (void)sequences;
}

void HostVideoLayer::HandleLoss(std::span<const uint32_t> sequences, uint64_t now) {
    // Lost numbers that belong to no video frame (cells, batch headers) are the loop's business.
    (void)sequences;
    (void)now;
}

bool HostVideoLayer::Allowed(const CapturedFrame& frame, bool imageHeld) const {
    return !noVideoLayer_ && !unavailable_ && imageHeld && frame.cpuImage != nullptr &&
           (ctx_.viewer.viewerCapabilities.load(std::memory_order_acquire) & kCapVideoLayer) != 0;
}

bool HostVideoLayer::DecideAndSend(const CapturedFrame& frame, bool imageHeld, const QualityLevelRow& level,
                                   uint64_t targetBps, bool fullRefreshBatch, uint64_t now) {
    (void)level;
    (void)targetBps;
    (void)fullRefreshBatch;
    (void)now;
    // Without an encoder the layer is never allowed, and the loop sends the frame as lossless cells.
    if (!Allowed(frame, imageHeld)) return false;
    return false;
}

std::vector<uint32_t> HostVideoLayer::SelectRefinement(size_t count, const QualityLevelRow& level, uint64_t now) {
    (void)count;
    (void)level;
    (void)now;
    // A cell becomes lossy only through a sent video frame.
    return {};
}

void HostVideoLayer::Shutdown() {}

}  // namespace brelin
