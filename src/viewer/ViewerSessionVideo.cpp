// The video layer's receive side: fragments and parity into the reassembly store, the choice of
// the next complete frame, H.264 decoding under the reassembly lock, the ownership map from the
// frame's cell mask, and recovery of a broken reference chain (long-term-reference recovery
// frames, key-frame requests).

#include <algorithm>
#include <sstream>

#include "base/Clock.h"
#include "base/Log.h"
#include "diagnostics/SessionStats.h"
#include "transport/VideoFragments.h"
#include "transport/VideoFramePayload.h"
#include "transport/WireProtocol.h"
#include "viewer/ViewerSession.h"

namespace brelin {
namespace {

constexpr const char* kTag = "ViewerSession";
constexpr uint64_t kKeyframeSpacingMinUs = 200'000;
constexpr uint64_t kKeyframeSpacingMaxUs = 2'000'000;

bool Newer(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}

}  // namespace

void ViewerSession::HandleVideoMessage(uint8_t type, std::span<const uint8_t> payload) {
    ArrivalContext context;
    context.videoPathReady = videoPathReady();
    context.hostScreenKnown = desktopWidth_.load() != 0 && desktopHeight_.load() != 0;
    if (!context.videoPathReady) return;
    ArrivalResult result;
    {
        std::lock_guard<std::mutex> lock(videoMutex_);
        context.nowUs = SteadyMicros();
        const auto deliver = [this, &context] { EmitVideoLocked(context.nowUs); };
        switch (static_cast<MessageType>(type)) {
            case MessageType::VideoFragment:
                result = reassembly_.OnFragment(payload, context, deliver);
                break;
            case MessageType::XorParity:
                result = reassembly_.OnXorParity(payload, context, deliver);
                break;
            default:
                result = reassembly_.OnRsParity(payload, context, deliver);
                break;
        }
    }
    if (result.report) RecordReceived(result.sequence);
}

void ViewerSession::RecheckVideo(uint64_t nowUs) {
    if (!videoPathReady()) return;
    std::lock_guard<std::mutex> lock(videoMutex_);
    EmitVideoLocked(nowUs);
}

void ViewerSession::EmitVideoLocked(uint64_t nowUs) {
    for (;;) {
        const bool started = reassembly_.started();
        const uint32_t last = reassembly_.lastHandedOn();
        const auto& frames = reassembly_.frames();

        // 1. The newest complete IDR (or, once started, recovery frame) newer than the last one.
        const ReassemblyFrame* pick = nullptr;
        uint32_t pickNumber = 0;
        for (const auto& [n, f] : frames) {
            if (!f.complete()) continue;
            const bool key = (f.flags & kFrameFlagIdr) || (started && (f.flags & kFrameFlagLtrRecovery));
            if (!key || (started && !Newer(n, last))) continue;
            if (!pick || Newer(n, pickNumber)) {
                pick = &f;
                pickNumber = n;
            }
        }
        // 2. Nothing is shown before the first IDR.
        if (!pick && !started) return;
        // 3. The direct successor.
        if (!pick) {
            auto it = frames.find(last + 1);
            if (it != frames.end() && it->second.complete()) {
                pick = &it->second;
                pickNumber = last + 1;
            }
        }
        // 4. The oldest complete frame past a gap, once it has waited long enough.
        if (!pick) {
            for (const auto& [n, f] : frames) {
                if (!f.complete() || !Newer(n, last + 1)) continue;
                if (!pick || Newer(pickNumber, n)) {
                    pick = &f;
                    pickNumber = n;
                }
            }
            if (!pick || nowUs < pick->completedUs || nowUs - pick->completedUs < kVideoSkipUs) return;
        }

        const bool keyFlags = pick->flags & (kFrameFlagIdr | kFrameFlagLtrRecovery);
        const bool gap = !keyFlags && (!started || pickNumber != last + 1);
        auto handed = reassembly_.HandOn(pickNumber);
        if (!handed) return;
        DecodeVideoLocked(std::move(*handed), gap);
    }
}

void ViewerSession::DecodeVideoLocked(HandedOnFrame&& frame, bool gap) {
    const uint32_t n = frame.frameNumber;
    auto view = ParseVideoFramePayload(frame.payload, frame.flags);
    if (!view) return;  // dropped without any state change

    bool usableRecovery = false;
    bool referenceMissing = false;
    uint32_t reference = 0;
    if (frame.flags & kFrameFlagIdr) {
        broken_ = false;
    } else if (frame.flags & kFrameFlagLtrRecovery) {
        reference = view->ltrReference.value_or(0);
        if (std::find(ltrList_.begin(), ltrList_.end(), reference) != ltrList_.end()) {
            broken_ = false;
            usableRecovery = true;
        } else {
            broken_ = true;
            referenceMissing = true;
        }
    } else if (gap) {
        broken_ = true;
    }

    if (broken_) {
        if (referenceMissing) {
            std::ostringstream s;
            s << "Recovery frame #" << n << " references frame #" << reference
              << ", which was not decoded; asking for an IDR.";
            videoLog_.Log(Info, kTag, s.str());
        }
        SendKeyframeRequestLocked(SteadyMicros());
        return;
    }
    if (usableRecovery) {
        std::ostringstream s;
        s << "Recovery frame #" << n << " from LTR frame #" << reference << ".";
        videoLog_.Log(Info, kTag, s.str());
    }

    // The mask is read against the grid of the current desktop size.
    const uint32_t width = desktopWidth_.load(), height = desktopHeight_.load();
    const size_t cells = width == 0 || height == 0 ? 0 : size_t{CellGrid(width, height).cellCount()};
    if (!DecodeCellMask(view->codedMask, cells, covered_)) return;

    SessionStats& stats = SessionStats::Get();
    decoded_.clear();
    const uint64_t start = SteadyMicros();
    const bool ok = decoder_.DecodePacket(view->accessUnit.data(), view->accessUnit.size(), view->captureUs,
                                          view->width, view->height, decoded_);
    stats.decodeTimeSumUs.fetch_add(SteadyMicros() - start, std::memory_order_relaxed);
    stats.decodeCount.fetch_add(1, std::memory_order_relaxed);
    if (!ok) {
        broken_ = true;
        ltrList_.clear();
        videoLog_.Log(Warn, kTag, "Video decode failed; requesting a key frame.");
        SendKeyframeRequestLocked(SteadyMicros());
        return;
    }
    lastGoodFrame_ = n;
    if (frame.flags & kFrameFlagIdr) ltrList_.clear();
    if (frame.flags & kFrameFlagLtrStored) {
        ltrList_.push_back(n);
        while (ltrList_.size() > kLtrListSize) ltrList_.pop_front();
    }
    if (decoded_.empty()) return;

    const AvDecoder::OutputFrame& out = decoded_.back();
    // No GPU-resident pictures on this platform: the CPU picture always goes to onVideoFrame.
    onVideoFrame_(out.nv12, out.width, out.height);
    {
        std::lock_guard<std::mutex> lock(sequencerMutex_);
        ownership_.Size(width, height);
        videoShown_ = true;
        ownership_.ApplyVideo(covered_, view->tavrelFrame);
        HandMaskLocked();
    }
    for (auto& picture : decoded_) decoder_.Recycle(std::move(picture));
    decoded_.clear();
    RecordLatency(view->captureUs, LatencyVariant::Tavrel);
}

void ViewerSession::SendKeyframeRequest(uint64_t nowUs) {
    std::lock_guard<std::mutex> lock(videoMutex_);
    SendKeyframeRequestLocked(nowUs);
}

void ViewerSession::SendKeyframeRequestLocked(uint64_t nowUs) {
    const uint64_t spacing = std::clamp(smoothedRttUs_.load(), kKeyframeSpacingMinUs, kKeyframeSpacingMaxUs);
    if (keyframeRequested_ && nowUs >= lastKeyframeRequestUs_ && nowUs - lastKeyframeRequestUs_ < spacing) return;
    keyframeRequested_ = true;
    lastKeyframeRequestUs_ = nowUs;
    if (SendOnInput(BuildKeyframeRequest(lastGoodFrame_))) {
        std::ostringstream s;
        s << "Sent KeyframeRequest (last good video frame #" << lastGoodFrame_ << ").";
        Log(Info, kTag, s.str());
    }
}

}  // namespace brelin
