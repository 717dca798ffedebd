#include "host/HostVideoLayer.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "base/Clock.h"
#include "base/Env.h"
#include "base/Log.h"
#include "diagnostics/SessionStats.h"
#include "transport/VideoFramePayload.h"
#include "transport/WireProtocol.h"

namespace brelin {

namespace {

constexpr const char* kTag = "HostSession";

// The encoder is configured for 30 pictures a second; each picture's share of the bit rate is set
// from the real frame interval instead.
constexpr uint32_t kEncoderFrameRate = 30;
// A lossless cell message beyond its payload: framing, cell header and cache slot.
constexpr size_t kCellMessageOverhead = 19;
constexpr uint64_t kDecisionHoldUs = 300'000;
constexpr uint64_t kProbeIntervalUs = 500'000;
constexpr uint64_t kMarkIntervalUs = 1'000'000;
constexpr uint64_t kScaleDownHoldUs = 1'000'000;
constexpr uint64_t kScaleUpHoldUs = 5'000'000;
constexpr uint64_t kScaleChangeGapUs = 5'000'000;
constexpr double kMaxIntervalUs = 100'000;
constexpr uint64_t kHistoryAgeUs = 8'000'000;
constexpr size_t kHistoryFrames = 256;
constexpr unsigned kMaxRetransmissions = 2;
constexpr uint64_t kRetransmitMaxRttUs = 100'000;
constexpr uint64_t kRetransmitWindowUs = 600'000;
constexpr uint64_t kRetransmitWindowIdrUs = 5'000'000;
constexpr size_t kRefinementLogs = 5;

// Serial-number order of video frame numbers.
int32_t FrameDiff(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b);
}

}  // namespace

HostVideoLayer::HostVideoLayer(Context context) : ctx_(std::move(context)), encoder_(ctx_.encoderOptions) {}

HostVideoLayer::~HostVideoLayer() {
    Shutdown();
}

void HostVideoLayer::ReadEnvironment() {
    noVideoLayer_ = EnvIsSet("BRELIN_NO_VIDEO_LAYER");
    forceVideo_ = EnvIsSet("BRELIN_FORCE_VIDEO");
    softwareVideo_ = EnvIsSet("BRELIN_SOFTWARE_VIDEO");
    noLtr_ = EnvIsSet("BRELIN_NO_LTR");
}

std::shared_ptr<const std::vector<uint8_t>> HostVideoLayer::Share(std::vector<uint8_t>&& message) {
    // The buffer goes back to the pool when its last holder (the history or the fragment queue)
    // lets go of it.
    std::weak_ptr<FragmentBufferPool> pool = pool_;
    auto* buffer = new std::vector<uint8_t>(std::move(message));
    return std::shared_ptr<const std::vector<uint8_t>>(buffer, [pool](const std::vector<uint8_t>* p) {
        auto* b = const_cast<std::vector<uint8_t>*>(p);
        if (auto locked = pool.lock()) locked->Return(std::move(*b));
        delete b;
    });
}

void HostVideoLayer::ClearSlots() {
    slots_[0] = {};
    slots_[1] = {};
}

void HostVideoLayer::ResetRecovery() {
    recoveryNeeded_ = true;
    forceIdr_ = true;
    ClearSlots();
    lastMarkTime_.reset();
    markPending_ = false;
    lastGoodValid_ = false;
}

void HostVideoLayer::DropRecord(FrameRecord& record) {
    for (uint32_t s : record.sequences) sequenceMap_.erase(s);
    record.fragments.clear();
}

void HostVideoLayer::OnGridReset() {
    for (FrameRecord& r : history_) DropRecord(r);
    history_.clear();
    sequenceMap_.clear();
    ResetRecovery();
}

void HostVideoLayer::OnResyncRequest() {
    recoveryNeeded_ = true;
    forceIdr_ = true;
}

HostVideoLayer::FrameRecord* HostVideoLayer::FindFrame(uint32_t number) {
    for (auto it = history_.rbegin(); it != history_.rend(); ++it)
        if (it->number == number) return &*it;
    return nullptr;
}

void HostVideoLayer::HandleKeyframeRequest(uint32_t lastGoodFrame) {
    size_t redirtied = 0;
    for (const FrameRecord& r : history_) {
        if (FrameDiff(r.number, lastGoodFrame) <= 0) continue;
        for (uint32_t c : r.mask)
            if (c < ctx_.cells.dirty.size() && !ctx_.cells.dirty[c]) {
                ctx_.cells.dirty[c] = 1;
                ++redirtied;
            }
    }
    recoveryNeeded_ = true;
    if (!lastGoodValid_ || FrameDiff(lastGoodFrame, lastGoodFrame_) < 0) lastGoodFrame_ = lastGoodFrame;
    lastGoodValid_ = true;
    for (LtrSlot& s : slots_)
        if (s.valid && FrameDiff(s.frame, lastGoodFrame) > 0) s = {};
    std::ostringstream m;
    m << "Viewer requested a key frame after video frame #" << lastGoodFrame
      << ": next video frame is an LTR recovery frame or an IDR, " << redirtied << " cell(s) re-dirtied.";
    keyframeLog_.Log(Info, kTag, m.str());
}

void HostVideoLayer::AcknowledgeFragments(std::span<const uint32_t> sequences) {
    for (uint32_t sequence : sequences) {
        const auto it = sequenceMap_.find(sequence);
        if (it == sequenceMap_.end()) continue;
        FrameRecord* record = FindFrame(it->second.frame);
        if (!record || it->second.index >= record->acked.size()) continue;
        if (record->acked[it->second.index]) continue;
        record->acked[it->second.index] = 1;
        if (++record->ackedCount != record->fragments.size()) continue;
        // The whole frame reached the viewer: an LTR stored by it can now serve for recovery,
        // and the encoder learns that its mark was received.
        for (int s = 0; s < 2; ++s) {
            LtrSlot& slot = slots_[s];
            if (slot.valid && slot.frame == record->number && !slot.acknowledged) {
                slot.acknowledged = true;
                encoder_.AcknowledgeLtr(s);
            }
        }
    }
}

void HostVideoLayer::Prune(uint64_t now) {
    while (!history_.empty() && (now - history_.front().sendTime > kHistoryAgeUs || history_.size() > kHistoryFrames)) {
        DropRecord(history_.front());
        history_.pop_front();
    }
}

void HostVideoLayer::HandleLoss(std::span<const uint32_t> sequences, uint64_t now) {
    Prune(now);
    if (sequences.empty() || history_.empty()) return;
    const uint64_t rtt = ctx_.viewer.viewerRttUs.load(std::memory_order_relaxed);
    std::optional<size_t> oldestGivenUp;  // position in the history
    std::vector<QueuedMessage> resend;
    for (uint32_t sequence : sequences) {
        const auto it = sequenceMap_.find(sequence);
        if (it == sequenceMap_.end()) continue;
        const FragmentRef ref = it->second;
        size_t pos = history_.size();
        for (size_t i = history_.size(); i-- > 0;)
            if (history_[i].number == ref.frame) {
                pos = i;
                break;
            }
        if (pos == history_.size()) continue;
        // A later IDR makes this frame irrelevant.
        bool laterIdr = false;
        for (size_t i = pos + 1; i < history_.size() && !laterIdr; ++i) laterIdr = history_[i].idr;
        if (laterIdr) continue;
        FrameRecord& record = history_[pos];
        if (ref.index >= record.fragments.size()) continue;
        const bool giveUp = record.retransmissions[ref.index] >= kMaxRetransmissions ||
                            (!record.idr && rtt > kRetransmitMaxRttUs) ||
                            now - record.sendTime >= (record.idr ? kRetransmitWindowIdrUs : kRetransmitWindowUs);
        if (giveUp) {
            if (!oldestGivenUp || pos < *oldestGivenUp) oldestGivenUp = pos;
            continue;
        }
        const uint32_t newSequence = ctx_.cells.sequence++;
        std::vector<uint8_t> copy = pool_->Take();
        const std::vector<uint8_t>& original = *record.fragments[ref.index];
        copy.assign(original.begin(), original.end());
        // The sequence number is the first field of the payload.
        for (int b = 0; b < 4; ++b) copy[kMessageHeaderSize + size_t(b)] = static_cast<uint8_t>(newSequence >> (8 * b));
        resend.push_back({newSequence, Share(std::move(copy))});
        sequenceMap_[newSequence] = ref;
        record.sequences.push_back(newSequence);
        record.lastSequence = newSequence;
        ++record.retransmissions[ref.index];
    }
    if (!resend.empty()) {
        std::lock_guard<std::mutex> lock(ctx_.sendLock);
        for (QueuedMessage& m : resend) ctx_.fragments.Push(std::move(m));
    }
    if (!oldestGivenUp) return;

    const uint32_t first = history_[*oldestGivenUp].number;
    if (!lastGoodValid_ || FrameDiff(first - 1, lastGoodFrame_) < 0) lastGoodFrame_ = first - 1;
    lastGoodValid_ = true;
    for (LtrSlot& s : slots_)
        if (s.valid && FrameDiff(s.frame, first) >= 0) s = {};
    for (size_t i = *oldestGivenUp; i < history_.size(); ++i) {
        for (uint32_t c : history_[i].mask) ctx_.cells.MarkDirty(c);
        DropRecord(history_[i]);
    }
    history_.erase(history_.begin() + static_cast<ptrdiff_t>(*oldestGivenUp), history_.end());
    recoveryNeeded_ = true;
    givenUpLog_.Log(Info, kTag,
                    "Video fragment lost beyond recovery: re-sending its cells, next video frame is an LTR recovery "
                    "frame or an IDR.");
}

bool HostVideoLayer::Allowed(const CapturedFrame& frame, bool imageHeld) const {
    return !noVideoLayer_ && !unavailable_ && imageHeld && frame.cpuImage != nullptr &&
           (ctx_.viewer.viewerCapabilities.load(std::memory_order_acquire) & kCapVideoLayer) != 0;
}

bool HostVideoLayer::Decide(size_t dirty, uint64_t targetBps, bool fullRefreshBatch, uint64_t now) const {
    const double cost = double(dirty) * ctx_.cells.admission.averageCellBytes();
    const double allowance = double(targetBps) / 8.0 * (fullRefreshBatch ? 1.0 : 0.1);
    if (cost > allowance) return true;
    return lastDecision_ && now - *lastDecision_ < kDecisionHoldUs && dirty > 4;
}

bool HostVideoLayer::DecideAndSend(const CapturedFrame& frame, bool imageHeld, const QualityLevelRow& level,
                                   uint64_t targetBps, bool fullRefreshBatch, uint64_t now) {
    if (!Allowed(frame, imageHeld)) return false;
    const size_t dirty = ctx_.cells.DirtyCount();
    if (dirty == 0) return false;
    if (!forceVideo_) {
        bool chosen = Decide(dirty, targetBps, fullRefreshBatch, now);
        if (chosen) {
            lastDecision_ = now;
            if (!lastProbe_ || now - *lastProbe_ >= kProbeIntervalUs) {
                lastProbe_ = now;
                // What the dirty cells would really cost losslessly; the cells themselves are not sent.
                std::vector<EncodedCell> trial;
                if (ctx_.trialEncode && ctx_.trialEncode(trial)) {
                    size_t bytes = 0;
                    for (const EncodedCell& c : trial) bytes += c.payload.size() + kCellMessageOverhead;
                    const double average = trial.empty() ? 1.0 : std::max(1.0, double(bytes) / double(trial.size()));
                    ctx_.cells.admission.SetAverageCellBytes(average);
                    lastDecision_.reset();
                    chosen = Decide(dirty, targetBps, fullRefreshBatch, now);
                    if (chosen) lastDecision_ = now;
                }
            }
        }
        if (!chosen) return false;
    }
    return SendVideoFrame(frame, level, targetBps, now);
}

bool HostVideoLayer::EnsureEncoder(uint32_t desktopWidth, uint32_t desktopHeight, uint32_t width, uint32_t height,
                                   uint64_t targetBps) {
    if (unavailable_) return false;
    // The source size counts too: a new desktop size with the same encode size needs a new encoder.
    if (encoderReady_ && encoder_.EncodeWidth() == width && encoder_.EncodeHeight() == height &&
        encoderDesktopWidth_ == desktopWidth && encoderDesktopHeight_ == desktopHeight)
        return true;
    encoder_.Shutdown();
    encoderReady_ = false;
    const bool softwareAllowed = softwareVideo_ || forceVideo_;
    const auto bitRate = static_cast<uint32_t>(std::clamp<uint64_t>(targetBps * 85 / 100, 150'000, 20'000'000));
    if (encoder_.Initialize(desktopWidth, desktopHeight, kEncoderFrameRate, bitRate, width, height, !softwareAllowed)) {
        if (encoder_.IsHardware() || softwareAllowed) {
            encoderReady_ = true;
            encoderDesktopWidth_ = desktopWidth;
            encoderDesktopHeight_ = desktopHeight;
            ResetRecovery();
            return true;
        }
        Log(Info, kTag,
            "No hardware H.264 encoder on the capture adapter: the video layer stays off (set BRELIN_SOFTWARE_VIDEO=1 "
            "to use the software encoder).");
    } else {
        std::ostringstream m;
        m << "Video encoder unavailable (" << width << "x" << height
          << "): the video layer is off for this session, tiles only.";
        Log(Warn, kTag, m.str());
        // The only encoder here is a software one.
        if (!softwareAllowed)
            Log(Info, kTag,
                "No hardware H.264 encoder on the capture adapter: the video layer stays off (set "
                "BRELIN_SOFTWARE_VIDEO=1 to use the software encoder).");
    }
    encoder_.Shutdown();
    unavailable_ = true;
    return false;
}

void HostVideoLayer::OnEncoderRefused() {
    ClearSlots();
    recoveryNeeded_ = true;
    lastMarkTime_.reset();
    markPending_ = false;
}

bool HostVideoLayer::SendVideoFrame(const CapturedFrame& frame, const QualityLevelRow& level, uint64_t targetBps,
                                    uint64_t now) {
    if (!frame.cpuImage) return false;
    CaptureState& cells = ctx_.cells;
    const uint32_t desktopWidth = cells.grid.width(), desktopHeight = cells.grid.height();
    if (frame.width != desktopWidth || frame.height != desktopHeight) return false;

    // Resolution scale, with hysteresis: a lower scale must hold for 1 s, a higher one for 5 s,
    // and changes are at least 5 s apart.
    const double s = level.videoScale;
    if (!scaleInitialised_) {
        scaleInitialised_ = true;
        scaleCurrent_ = s;
        lastScaleChange_ = now;
    }
    if (s == scaleCurrent_) {
        candidateSince_.reset();
    } else {
        if (s != scaleCandidate_ || !candidateSince_) {
            scaleCandidate_ = s;
            candidateSince_ = now;
        }
        const uint64_t hold = s < scaleCurrent_ ? kScaleDownHoldUs : kScaleUpHoldUs;
        if (now - *candidateSince_ >= hold && now - lastScaleChange_ >= kScaleChangeGapUs) {
            scaleCurrent_ = s;
            lastScaleChange_ = now;
            candidateSince_.reset();
        }
    }
    uint32_t width = desktopWidth, height = desktopHeight;
    if (scaleCurrent_ < 1.0) {
        auto scaled = [&](uint32_t d) {
            const auto v = static_cast<uint32_t>(std::llround(double(d) * scaleCurrent_)) & ~1u;
            return std::max<uint32_t>(v, 16);
        };
        width = scaled(desktopWidth);
        height = scaled(desktopHeight);
    }
    if (!EnsureEncoder(desktopWidth, desktopHeight, width, height, targetBps)) return false;

    // Frame interval estimate: falls quickly, rises slowly.
    const double minInterval = 1'000'000.0 / double(level.maxFps > 0 ? level.maxFps : 1);
    double measured = lastVideoFrameTime_ ? double(now - *lastVideoFrameTime_) : kMaxIntervalUs;
    measured = std::clamp(measured, std::min(minInterval, kMaxIntervalUs), kMaxIntervalUs);
    lastVideoFrameTime_ = now;
    intervalEstimate_ += (measured - intervalEstimate_) * (intervalEstimate_ > measured ? 0.5 : 0.25);
    intervalEstimate_ = std::clamp(intervalEstimate_, std::min(minInterval, kMaxIntervalUs), kMaxIntervalUs);

    // Each picture gets 85 % of what the target carries in the real interval; the encoder counts
    // 30 pictures a second.
    const uint64_t perSecond = (targetBps * 85 / 100) * uint64_t(intervalEstimate_) / 1'000'000 * kEncoderFrameRate;
    encoder_.SetTargetBitrate(static_cast<uint32_t>(std::clamp<uint64_t>(perSecond, 150'000, 60'000'000)), 0);

    const bool ltrUsable = !noLtr_ && encoder_.LtrSlots() >= 1 &&
                           (ctx_.viewer.viewerCapabilities.load(std::memory_order_acquire) & kCapLtrRecovery) != 0;
    EncodeOptions options;
    bool ltrRecovery = false;
    int referenceSlot = -1;
    if (recoveryNeeded_) {
        if (forceIdr_) {
            options.keyFrame = true;
        } else if (ltrUsable) {
            const uint32_t limit = lastGoodValid_ ? lastGoodFrame_ : frameCounter_;
            for (int i = 0; i < 2; ++i) {
                const LtrSlot& slot = slots_[i];
                if (!slot.valid || !slot.acknowledged || FrameDiff(slot.frame, limit) > 0) continue;
                if (referenceSlot < 0 || FrameDiff(slot.frame, slots_[referenceSlot].frame) > 0) referenceSlot = i;
            }
            if (referenceSlot >= 0) {
                options.ltrUseMask = static_cast<uint16_t>(1u << referenceSlot);
                ltrRecovery = true;
            } else {
                options.keyFrame = options.smallKeyFrame = true;
            }
        } else {
            options.keyFrame = options.smallKeyFrame = true;
        }
    }
    if (!recoveryNeeded_ && ltrUsable && !markPending_ && (!lastMarkTime_ || now - *lastMarkTime_ >= kMarkIntervalUs)) {
        int slot = -1;
        if (!slots_[0].valid)
            slot = 0;
        else if (!slots_[1].valid)
            slot = 1;
        else if (!slots_[0].acknowledged)
            slot = 0;
        else if (!slots_[1].acknowledged)
            slot = 1;
        else if (slots_[0].frame != slots_[1].frame)
            slot = FrameDiff(slots_[0].frame, slots_[1].frame) < 0 ? 0 : 1;
        if (slot >= 0) {
            options.ltrMarkSlot = slot;
            markPending_ = true;
            lastMarkTime_ = now;
        }
    }

    SessionStats& stats = SessionStats::Get();
    samples_.clear();
    const uint64_t encodeStart = SteadyMicros();
    const bool encoded =
        encoder_.Encode(frame.cpuImage, frame.width, frame.height, frame.captureTime, samples_, options);
    stats.encodeTimeSumUs.fetch_add(SteadyMicros() - encodeStart, std::memory_order_relaxed);
    stats.encodeCount.fetch_add(1, std::memory_order_relaxed);
    if (!encoded || samples_.empty()) {
        OnEncoderRefused();
        return false;
    }

    bool idr = false;
    uint16_t usedMask = 0;
    int storedSlot = -1;
    for (const EncodedVideoFrame& f : samples_) {
        idr = idr || f.key;
        if (!f.ltrInfoPresent) continue;
        usedMask |= f.ltrInfoHigh;
        if (f.ltrInfoLow < 2) storedSlot = f.ltrInfoLow;
    }
    if (ltrRecovery && idr) ltrRecovery = false;
    if (ltrRecovery && !(usedMask & (1u << referenceSlot))) {
        std::ostringstream m;
        m << "Encoder did not use LTR slot " << referenceSlot << " for the recovery frame: sending an IDR.";
        ltrRefusedLog_.Log(Warn, kTag, m.str());
        forceIdr_ = true;
        OnEncoderRefused();
        return false;
    }

    cells.ConvertPendingMovesToDirty();
    covered_.assign(cells.dirty.begin(), cells.dirty.end());
    std::vector<uint32_t> mask;
    for (uint32_t c = 0; c < covered_.size(); ++c)
        if (covered_[c]) mask.push_back(c);

    const std::vector<uint8_t> codedMask = EncodeCellMask(covered_);
    VideoFramePayloadHeader header;
    header.captureUs = frame.captureTime;
    header.tavrelFrame = cells.lastBatchFrame;
    header.width = static_cast<uint16_t>(samples_.front().width);
    header.height = static_cast<uint16_t>(samples_.front().height);
    header.codedMask = codedMask;
    if (ltrRecovery) header.ltrReference = slots_[referenceSlot].frame;
    std::vector<uint8_t> payload;
    const bool headerOk = AppendVideoFramePayloadHeader(payload, header);
    for (const EncodedVideoFrame& f : samples_) payload.insert(payload.end(), f.bytes.begin(), f.bytes.end());
    uint8_t flags = 0;
    if (idr) flags |= kFrameFlagIdr;
    if (ltrRecovery) flags |= kFrameFlagLtrRecovery;
    if (storedSlot >= 0) flags |= kFrameFlagLtrStored;

    const uint32_t number = ++frameCounter_;
    if (idr) ClearSlots();
    if (storedSlot >= 0) {
        slots_[storedSlot] = {number, true, false};
        lastMarkTime_ = now;
    }
    markPending_ = false;
    if (ltrRecovery) slots_[1 - referenceSlot] = {};

    std::vector<std::vector<uint8_t>> fragments;
    if (headerOk) fragments = FragmentVideoFrame(payload, number, flags, cells.sequence, pool_.get());
    if (fragments.empty()) {
        recoveryNeeded_ = true;
        return false;
    }

    FrameRecord record;
    record.number = number;
    record.firstSequence = cells.sequence;
    record.sendTime = now;
    record.idr = idr;
    record.mask = std::move(mask);
    record.acked.assign(fragments.size(), 0);
    record.retransmissions.assign(fragments.size(), 0);
    std::vector<QueuedMessage> queued;
    queued.reserve(fragments.size());
    for (size_t i = 0; i < fragments.size(); ++i) {
        const uint32_t sequence = cells.sequence + static_cast<uint32_t>(i);
        auto shared = Share(std::move(fragments[i]));
        sequenceMap_[sequence] = {number, static_cast<uint16_t>(i)};
        record.fragments.push_back(shared);
        record.sequences.push_back(sequence);
        queued.push_back({sequence, std::move(shared)});
    }
    cells.sequence += static_cast<uint32_t>(record.fragments.size());

    const uint32_t capabilities = ctx_.viewer.viewerCapabilities.load(std::memory_order_acquire);
    const ParityChoice choice = SelectParity(ctx_.congestion.LossFraction() * 100.0,
                                             ctx_.viewer.viewerRttUs.load(std::memory_order_relaxed), capabilities);
    std::vector<std::span<const uint8_t>> views;
    views.reserve(record.fragments.size());
    for (const auto& f : record.fragments) views.emplace_back(*f);
    std::vector<std::vector<uint8_t>> parity = BuildParity(choice, views, cells.sequence, pool_.get());
    for (size_t i = 0; i < parity.size(); ++i) {
        const uint32_t sequence = cells.sequence + static_cast<uint32_t>(i);
        record.sequences.push_back(sequence);
        queued.push_back({sequence, Share(std::move(parity[i]))});
    }
    cells.sequence += static_cast<uint32_t>(parity.size());
    record.lastSequence = cells.sequence - 1;
    const size_t fragmentCount = record.fragments.size();
    {
        std::lock_guard<std::mutex> lock(ctx_.sendLock);
        for (QueuedMessage& m : queued) ctx_.fragments.Push(std::move(m));
    }
    history_.push_back(std::move(record));

    const bool wasRecovery = recoveryNeeded_;
    if (idr || ltrRecovery) {
        recoveryNeeded_ = false;
        forceIdr_ = false;
        lastGoodValid_ = false;
    }

    std::fill(cells.dirty.begin(), cells.dirty.end(), uint8_t{0});
    for (uint32_t c : history_.back().mask) {
        if (!cells.lossy[c]) {
            cells.lossy[c] = 1;
            ++cells.lossyCount;
        }
        cells.changeTime[c] = now;
    }
    stats.hostFrames.fetch_add(1, std::memory_order_relaxed);

    if (ltrRecovery) {
        std::ostringstream m;
        m << "Video frame #" << number << ": LTR recovery from frame #" << *header.ltrReference << " (slot "
          << referenceSlot << "), " << payload.size() << " B instead of an IDR.";
        Log(Info, kTag, m.str());
    } else if (idr && wasRecovery && options.smallKeyFrame) {
        std::ostringstream m;
        m << "Video frame #" << number << ": recovery IDR, " << payload.size() << " B (no usable LTR).";
        Log(Info, kTag, m.str());
    }
    if (number <= 5 || number % 60 == 0) {
        std::ostringstream m;
        m << "Video frame #" << number << (idr ? " (IDR)" : "") << (storedSlot >= 0 ? " (LTR)" : "") << ": "
          << payload.size() << " B in " << fragmentCount << " fragments + " << parity.size() << " parity, "
          << header.width << "x" << header.height << ", cells=" << history_.back().mask.size() << ", "
          << (encoder_.IsHardware() ? "hardware" : "software") << (encoder_.IsZeroCopy() ? " zero-copy" : "")
          << " encoder, target=" << targetBps / 1000 << " kbps";
        Log(Info, kTag, m.str());
    }
    return true;
}

std::vector<uint32_t> HostVideoLayer::SelectRefinement(size_t count, const QualityLevelRow& level, uint64_t now) {
    std::vector<uint32_t> out;
    const CaptureState& cells = ctx_.cells;
    if (count == 0 || cells.lossyCount == 0) return out;
    const uint64_t age = uint64_t(std::max(0, level.refineAfterMs)) * 1000;
    std::vector<uint32_t> candidates;
    size_t motion = 0;
    const size_t n = cells.cellCount();
    for (uint32_t c = 0; c < n; ++c) {
        const uint64_t t = cells.changeTime[c];
        const bool recent = t != 0 && now - t < age;
        if (recent) ++motion;
        if (cells.lossy[c] && !cells.dirty[c] && !recent) candidates.push_back(c);
    }
    if (level.holdRefinementDuringMotion && motion > std::max<size_t>(8, n / 50)) return out;
    std::sort(candidates.begin(), candidates.end(), [&](uint32_t a, uint32_t b) {
        return cells.changeTime[a] != cells.changeTime[b] ? cells.changeTime[a] < cells.changeTime[b] : a < b;
    });
    if (candidates.size() > count) candidates.resize(count);
    out = std::move(candidates);
    if (!out.empty() && refinementLogs_ < kRefinementLogs) {
        ++refinementLogs_;
        std::ostringstream m;
        m << "Refining " << out.size() << " video cells to lossless (" << cells.lossyCount << " still lossy).";
        Log(Info, kTag, m.str());
    }
    return out;
}

void HostVideoLayer::Shutdown() {
    encoder_.Shutdown();
    encoderReady_ = false;
    for (FrameRecord& r : history_) DropRecord(r);
    history_.clear();
    sequenceMap_.clear();
}

}  // namespace brelin
