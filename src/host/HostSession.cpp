#include "host/HostSession.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>
#include <system_error>
#include <variant>

#include "base/Clock.h"
#include "base/Env.h"
#include "base/Log.h"
#include "diagnostics/SessionStats.h"
#include "host/BweLog.h"
#include "host/QualityLevel.h"
#include "host_media/DesktopDuplicator.h"
#include "host_media/InputInjector.h"
#include "rtc/DataChannel.h"
#include "transport/WireProtocol.h"

namespace brelin {

namespace {

constexpr const char* kTag = "HostSession";
constexpr uint64_t kInitialLastSendOffsetUs = 33'333;
constexpr size_t kMaxPendingMoves = 256;
constexpr int kNearPointerCells = 3;
// How early a send may come before its slot: wake-up jitter, and the whole-millisecond waits of
// screen capture, would otherwise cost a frame an extra wait for a few microseconds.
constexpr uint64_t kSendSlackUs = 1000;
constexpr auto kChannelClosedSleep = std::chrono::milliseconds(33);
constexpr auto kShortReturnSleep = std::chrono::milliseconds(2);
constexpr auto kFallbackSleep = std::chrono::milliseconds(16);

std::shared_ptr<FrameSource> DefaultFrameSource(const HostSessionSettings& s) {
    if (s.frameSource) return s.frameSource;
    return std::make_shared<DesktopDuplicator>();
}

std::shared_ptr<InputSink> DefaultInputSink(const HostSessionSettings& s) {
    if (s.inputSink) return s.inputSink;
    return std::make_shared<InputInjector>();
}

}  // namespace

HostSession::HostSession(HostSessionSettings settings)
    : settings_(std::move(settings)),
      capture_(DefaultFrameSource(settings_)),
      input_(DefaultInputSink(settings_)),
      video_(HostVideoLayer::Context{cells_, fragments_, sendMutex_, receive_, congestion_,
                                     [this](std::vector<EncodedCell>& out) { return TrialEncode(out); }}) {}

HostSession::~HostSession() {
    shutdown();
}

void HostSession::setIceServers(std::vector<IceServerDescription> servers) {
    iceServers_ = std::move(servers);
}

void HostSession::setApprovalMode(bool approval) {
    approvalMode_ = approval;
}

// ---- Initialisation and channel events ---------------------------------------------------------

bool HostSession::Initialize(SendLocalDescription sendLocalDescription, SendLocalCandidate sendLocalCandidate,
                             StateChanged stateChanged) {
    sendLocalDescription_ = std::move(sendLocalDescription);
    sendLocalCandidate_ = std::move(sendLocalCandidate);
    stateChanged_ = std::move(stateChanged);

    if (!capture_->Initialize()) {
        Log(Error, kTag, "Failed to initialize DesktopDuplicator on display adapter.");
        return false;
    }
    // The X capture engines hand over CPU images; there is no graphics device to share.
    const uint32_t width = capture_->DesktopWidth(), height = capture_->DesktopHeight();
    InitializeEncoder(width, height);
    input_->Initialize(width, height);
    video_.ReadEnvironment();

    PeerSetup::Callbacks callbacks;
    callbacks.sendLocalDescription = [this](const std::string& type, const std::string& sdp) {
        if (sendLocalDescription_) sendLocalDescription_(type, sdp);
    };
    callbacks.sendLocalCandidate = [this](const std::string& candidate, const std::string& mid) {
        if (sendLocalCandidate_) sendLocalCandidate_(candidate, mid);
    };
    callbacks.stateChanged = [this](const std::string& state) {
        if (state == "Connected") {
            connected_ = true;
        } else if (state == "Disconnected" || state == "Failed" || state == "Closed") {
            connected_ = false;
        }
        if (stateChanged_) stateChanged_(state);
    };
    peer_.Create(iceServers_, std::move(callbacks));
    for (const char* label : kChannelLabels) {
        auto channel = peer_.CreateChannel(label);
        if (!channel) continue;
        InstallChannel(channel);
        std::lock_guard<std::mutex> lock(sendMutex_);
        const std::string l = label;
        (l == "video" ? videoChannel_ : l == "input" ? inputChannel_ : pointerChannel_) = channel;
    }
    peer_.CreateOffer();
    initialized_ = true;
    return true;
}

void HostSession::InstallChannel(const std::shared_ptr<rtc::DataChannel>& channel) {
    const std::string label = channel->label();
    channel->onOpen([this, label] {
        if (label == "video") {
            Log(Info, kTag, "Video DataChannel opened.");
            OnVideoOpen();
        } else if (label == "input") {
            Log(Info, kTag, "Input DataChannel opened. Ready to receive input events!");
            SendHello(capture_->DesktopWidth(), capture_->DesktopHeight());
        } else {
            Log(Info, kTag, "Pointer DataChannel opened.");
        }
    });
    channel->onClosed([this, label] {
        if (label == "video") {
            Log(Warn, kTag, "Video DataChannel closed.");
            connected_ = false;
            // A closed "video" channel does not come back: a later accept must not stream into it.
            videoOpen_ = false;
            try {
                stopStreaming();
            } catch (const std::exception& e) {
                Log(Error, kTag, std::string("Stopping the capture thread failed: ") + e.what());
            }
        } else if (label == "input") {
            Log(Warn, kTag, "Input DataChannel closed.");
        } else {
            Log(Warn, kTag, "Pointer DataChannel closed.");
        }
    });
    channel->onMessage([this](rtc::message_variant message) {
        const auto* data = std::get_if<rtc::binary>(&message);
        if (!data) return;  // text is not part of the protocol
        HandleIncomingMessage(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
    });
}

void HostSession::OnVideoOpen() {
    connected_ = true;
    videoOpen_ = true;
    if (approvalMode_ && !accepted_) return;
    try {
        startStreaming();
    } catch (const std::exception& e) {
        Log(Error, kTag, std::string("Cannot start the capture thread: ") + e.what());
    }
}

void HostSession::applyRemoteDescription(const std::string& sdp, const std::string& type) {
    peer_.ApplyRemoteDescription(sdp, type);
}

void HostSession::addRemoteCandidate(const std::string& candidate, const std::string& mid) {
    peer_.AddRemoteCandidate(candidate, mid);
}

void HostSession::accept() {
    accepted_ = true;
    if (!approvalMode_ || videoOpen_) {
        Log(Info, kTag, "Connection accepted; starting streaming.");
        startStreaming();
    } else {
        Log(Info, kTag, "Connection accepted; streaming starts when the video channel opens.");
        // The channel may have opened between the two reads above.
        if (videoOpen_) startStreaming();
    }
}

// ---- Streaming ----------------------------------------------------------------------------------

void HostSession::startStreaming() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (shuttingDown_ || !initialized_) return;
    if (streaming_.exchange(true)) return;
    try {
        // A loop whose stop could not join it (the stop ran on its own thread) has ended or is
        // ending: join it before its thread object is replaced.
        JoinCaptureThreadLocked();
        captureThread_ = std::thread([this] { CaptureLoop(); });
    } catch (...) {
        streaming_ = false;
        throw;
    }
    counters_.captureThreadsStarted.fetch_add(1);
}

void HostSession::stopStreaming() {
    bool wasStreaming = false;
    {
        // Held while joining, so that a start cannot run a second loop beside the one ending.
        std::lock_guard<std::mutex> lock(threadMutex_);
        wasStreaming = streaming_.exchange(false);
        // Also when streaming was already cleared: a stop that ran on the capture thread itself
        // cleared it but could not join, and the thread object must not outlive its owner joinable.
        JoinCaptureThreadLocked();
    }
    if (wasStreaming) input_->ReleaseAll();
}

void HostSession::JoinCaptureThreadLocked() {
    if (!captureThread_.joinable()) return;
    if (captureThread_.get_id() == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "stopStreaming on the capture thread");
    captureThread_.join();
    captureThread_ = std::thread();
}

void HostSession::shutdown() {
    shuttingDown_ = true;
    stopStreaming();
    input_->ReleaseAll();
    std::shared_ptr<rtc::DataChannel> video, input, pointer;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        video = std::move(videoChannel_);
        input = std::move(inputChannel_);
        pointer = std::move(pointerChannel_);
    }
    for (auto* channel : {&input, &pointer, &video}) {
        if (*channel) (*channel)->close();
        channel->reset();
    }
    peer_.Close();
    connected_ = false;
    videoOpen_ = false;
    // A capture thread that a late channel event started before the connection closed.
    stopStreaming();
    encoder_.Release();
    video_.Shutdown();
    capture_->Reset();
}

// ---- Receiving ----------------------------------------------------------------------------------

void HostSession::HandleIncomingMessage(std::span<const uint8_t> message) {
    dispatcher_.HandleIncomingMessage(message);
}

void HostSession::InjectInput(const InputEvent& event) {
    input_->Inject(event);
}

void HostSession::MovePointer(int32_t x, int32_t y) {
    input_->MovePointer(x, y);
}

void HostSession::SendPong(std::vector<uint8_t> message) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    SendIfOpenLocked(inputChannel_, message);
}

void HostSession::ApplyTransportFeedback(std::span<const uint8_t> payload) {
    congestion_.ApplyFeedbackPayload(payload, SteadyMicros());
}

// ---- Sending ------------------------------------------------------------------------------------

bool HostSession::SendIfOpenLocked(const std::shared_ptr<rtc::DataChannel>& channel, std::span<const uint8_t> message) {
    if (!channel || !channel->isOpen() || message.empty()) return false;
    bool sent = false;
    try {
        sent = channel->send(reinterpret_cast<const std::byte*>(message.data()), message.size());
    } catch (const std::exception& e) {
        Log(Debug, kTag, std::string("Send failed: ") + e.what());
        return false;
    } catch (...) {
        return false;
    }
    if (sent) {
        SessionStats::Get().AddTxBytes(message[0], message.size());
        if (channel == videoChannel_) counters_.videoBytes.fetch_add(message.size(), std::memory_order_relaxed);
    }
    return sent;
}

bool HostSession::SendNumbered(std::span<const uint8_t> message, uint32_t sequence, uint32_t cell, uint64_t now) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return congestion_.SendAndRecord(sequence, cell, static_cast<uint32_t>(message.size()), now,
                                     [&] { return SendIfOpenLocked(videoChannel_, message); });
}

void HostSession::SendHello(uint32_t width, uint32_t height) {
    HelloMessage hello;
    hello.version = kProtocolVersion;
    hello.capabilities = kHostCapabilities;
    hello.screenWidth = width;
    hello.screenHeight = height;
    const auto message = BuildHello(hello);
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (SendIfOpenLocked(inputChannel_, message)) counters_.hellosSent.fetch_add(1);
}

// ---- Capture loop -------------------------------------------------------------------------------

void HostSession::InitializeEncoder(uint32_t width, uint32_t height) {
    if (settings_.encoderWorkers > 0) {
        // The encoder leaves one hardware thread to its caller.
        encoder_.Initialize(width, height, std::min(settings_.encoderWorkers, 6u) + 1);
    } else {
        encoder_.Initialize(width, height);
    }
}

void HostSession::SetUpGrid(uint32_t width, uint32_t height) {
    cells_.Reset(width, height);
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        fragments_.Clear();
    }
    video_.OnGridReset();
    counters_.gridSetups.fetch_add(1);
    std::ostringstream s;
    s << "Cell grid: " << cells_.grid.columns() << "x" << cells_.grid.rows() << " (" << cells_.cellCount()
      << " cells at " << kCellSize << " px each)";
    Log(Info, kTag, s.str());
}

void HostSession::CaptureLoop() {
    pthread_setname_np(pthread_self(), "orlith-capture");
    Log(Info, kTag, "CaptureLoop thread started (event-driven, max 60 FPS, Tavrel cell encoding).");
    try {
        RunCaptureLoop();
    } catch (const std::exception& e) {
        Log(Error, kTag, std::string("Exception in CaptureLoop: ") + e.what());
    } catch (...) {
        Log(Error, kTag, "Unknown exception in CaptureLoop!");
    }
    Log(Info, kTag, "CaptureLoop thread exited.");
    heldFrame_ = CapturedFrame{};
    imageHeld_ = false;
}

void HostSession::RunCaptureLoop() {
    SessionStats& stats = SessionStats::Get();
    const uint32_t width = capture_->DesktopWidth(), height = capture_->DesktopHeight();
    // The desktop may have changed size between Initialize and the start of streaming.
    if (encoder_.grid().width() != width || encoder_.grid().height() != height) {
        InitializeEncoder(width, height);
        input_->Initialize(width, height);
    }
    SetUpGrid(width, height);

    const uint64_t start = SteadyMicros();
    heldFrame_ = CapturedFrame{};
    imageHeld_ = false;
    fullResyncPending_ = true;
    fullRefreshBatch_ = false;
    pointerKnown_ = false;
    pointerX_ = pointerY_ = -1;
    lastSendTime_ = start - kInitialLastSendOffsetUs;
    passCounter_ = 0;
    tileCacheDisabled_ = EnvIsSet("BRELIN_NO_TILE_CACHE");
    quality_ = QualityLevelSelector();
    bweLog_ = BweLog(start);

    while (streaming_.load(std::memory_order_acquire)) {
        // 1-3: what the viewer asked for.
        if (receive_.resyncRequested.exchange(false)) {
            resyncLog_.Log(Info, kTag, "Viewer requested resync \xE2\x80\x94 resending every cell.");
            fullResyncPending_ = true;
            video_.OnResyncRequest();
        }
        if (fullResyncPending_) cells_.MarkAllDirty();
        if (receive_.keyframeRequested.exchange(false))
            video_.HandleKeyframeRequest(receive_.requestedFrame.load(std::memory_order_acquire));

        // 4: acknowledgements and losses.
        uint64_t now = SteadyMicros();
        TakeAcknowledgementsAndLosses(now);

        // 5-6: the "video" channel.
        bool videoOpen = false;
        uint64_t buffered = 0;
        {
            std::lock_guard<std::mutex> lock(sendMutex_);
            videoOpen = videoChannel_ && videoChannel_->isOpen();
            if (videoOpen) buffered = videoChannel_->bufferedAmount();
            ++passCounter_;
        }
        stats.bufferedBytes.store(buffered, std::memory_order_relaxed);
        if (!videoOpen) {
            if (passCounter_ % 30 == 1) {
                std::ostringstream s;
                s << "CaptureLoop: video channel not open yet (isConnected=" << (connected_ ? 1 : 0) << ")";
                Log(Warn, kTag, s.str());
            }
            std::this_thread::sleep_for(kChannelClosedSleep);
            continue;
        }

        // 7-9: quality level, pacer, queued video, the once-a-second line.
        const uint64_t target = congestion_.TargetBps();
        const int level = quality_.Update(double(target), now);
        const QualityLevelRow& row = kQualityLevels[size_t(level)];
        const uint64_t frameIntervalUs = 1'000'000 / uint64_t(std::max(1, row.maxFps));
        frameIntervalUs_ = frameIntervalUs;
        pacer_.SetRate(double(target), 2);
        pacer_.Refill(now);
        DrainFragments(now);
        stats.estimatedBitrateBps.store(target, std::memory_order_relaxed);
        size_t dirtyCount = cells_.DirtyCount();
        bweLog_.MaybeLog(
            now, BweLog::Values{target, congestion_.AckedBps(), level, buffered, congestion_.InFlight(), dirtyCount});

        // 10: admission.
        SendAdmission::Inputs in;
        {
            std::lock_guard<std::mutex> lock(sendMutex_);
            in.fragmentsQueued = !fragments_.Empty();
        }
        in.availableMedia = pacer_.Available(PacerClass::Media);
        in.inFlight = congestion_.InFlight();
        in.buffered = buffered;
        in.targetBps = target;
        const SendAdmission::Decision admission = SendAdmission::Evaluate(in);
        if (admission.paced) bweLog_.MarkPaced();
        passInFlight_ = in.inFlight;
        passBuffered_ = buffered;

        // 11-12: wait for a frame.
        uint32_t timeoutMs;
        // Without an image nothing can be sent, so there is no slot to keep: a screen that keeps
        // failing to deliver one would otherwise be asked again at once, pass after pass.
        if ((dirtyCount == 0 || !imageHeld_) && !in.fragmentsQueued) {
            timeoutMs = 16;
        } else if (admission.paced) {
            timeoutMs = 4;
        } else {
            const uint64_t due = lastSendTime_ + frameIntervalUs;
            const uint64_t left = now + kSendSlackUs >= due ? 0 : due - (now + kSendSlackUs);
            timeoutMs = uint32_t(std::min<uint64_t>(16, (left + 999) / 1000));
        }
        const uint64_t t0 = SteadyMicros();
        const bool got = capture_->CaptureFrame(timeoutMs, heldFrame_, fullResyncPending_);
        const uint64_t t1 = SteadyMicros();

        // 13: a new desktop size.
        const uint32_t w = capture_->DesktopWidth(), h = capture_->DesktopHeight();
        if (w != 0 && h != 0 && (w != cells_.grid.width() || h != cells_.grid.height())) {
            HandleSizeChange(w, h);
            continue;
        }

        // 14: what the frame changed.
        if (got) {
            stats.captureTimeSumUs.fetch_add(t1 - t0, std::memory_order_relaxed);
            stats.captureCount.fetch_add(1, std::memory_order_relaxed);
            AcceptFrame(t1);
        }

        // 15: do not spin on a source that returns at once.
        if (!got && timeoutMs != 0 && t1 - t0 < 1000) std::this_thread::sleep_for(kShortReturnSleep);
        if (capture_->IsFallbackMode()) std::this_thread::sleep_for(kFallbackSleep);

        // 16: send, at most once per frame interval and only when pacing allows.
        now = SteadyMicros();
        if (imageHeld_ && heldFrame_.cpuImage && !admission.paced &&
            now + kSendSlackUs >= lastSendTime_ + frameIntervalUs)
            SendStep(admission, row, target, now);
    }
}

void HostSession::TakeAcknowledgementsAndLosses(uint64_t now) {
    CongestionController::Results results = congestion_.ExpireAndTakeResults(now);
    for (uint32_t sequence : results.acknowledged) tileCache_.Confirm(sequence);
    video_.AcknowledgeFragments(results.acknowledged);
    for (uint32_t sequence : results.lost) tileCache_.Drop(sequence);
    video_.HandleLoss(results.lost, now);

    const size_t lost = cells_.RepairLosses(results.lost, results.lostCells);
    if (lost == 0) return;
    counters_.cellsLost.fetch_add(lost, std::memory_order_relaxed);
    SessionStats::Get().tilesLost.fetch_add(lost, std::memory_order_relaxed);
}

void HostSession::DrainFragments(uint64_t now) {
    FragmentQueue::DrainResult result;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (fragments_.Empty()) return;
        result = fragments_.Drain(pacer_, [&](const QueuedMessage& m) {
            return congestion_.SendAndRecord(m.sequence, kNoCell, static_cast<uint32_t>(m.message->size()), now,
                                             [&] { return SendIfOpenLocked(videoChannel_, *m.message); });
        });
    }
    if (result.lostHead) {
        const uint32_t head = *result.lostHead;
        video_.HandleLoss(std::span<const uint32_t>(&head, 1), now);
    }
}

void HostSession::AcceptFrame(uint64_t now) {
    imageHeld_ = heldFrame_.cpuImage != nullptr;
    if (fullResyncPending_) {
        cells_.MarkAllDirty();
        cells_.pendingMoves.clear();
        fullResyncPending_ = false;
        fullRefreshBatch_ = true;
    } else {
        touched_.clear();
        for (const MoveRect& m : heldFrame_.moves) {
            if (cells_.MoveFits(m) && cells_.MoveSourceClean(m)) {
                cells_.pendingMoves.push_back(m);
            } else {
                cells_.MarkMoveDestinationDirty(m, &touched_);
            }
        }
        for (const DirtyRect& r : heldFrame_.dirtyRects)
            cells_.MarkRectDirty(r.left, r.top, int64_t(r.right) - r.left, int64_t(r.bottom) - r.top, &touched_);
        for (uint32_t c : touched_) cells_.changeTime[c] = now;
    }
    if (heldFrame_.pointerUpdated) {
        pointerKnown_ = true;
        pointerX_ = heldFrame_.pointerX;
        pointerY_ = heldFrame_.pointerY;
        const auto message = cursor_.BuildMessage(heldFrame_.CursorPacket(), heldFrame_.shapePixels, now);
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (SendIfOpenLocked(videoChannel_, message)) counters_.cursorUpdates.fetch_add(1);
    }
}

void HostSession::HandleSizeChange(uint32_t width, uint32_t height) {
    std::ostringstream s;
    s << "Desktop size changed " << cells_.grid.width() << "x" << cells_.grid.height() << " -> " << width << "x"
      << height << ": resyncing.";
    Log(Info, kTag, s.str());
    InitializeEncoder(width, height);
    input_->Initialize(width, height);
    SetUpGrid(width, height);
    cells_.pendingMoves.clear();
    SendHello(width, height);
    heldFrame_ = CapturedFrame{};
    imageHeld_ = false;
    fullResyncPending_ = true;
    fullRefreshBatch_ = false;
}

void HostSession::SelectCells(size_t limit, std::vector<uint32_t>& out) const {
    out.clear();
    if (limit == 0) return;
    const uint32_t columns = cells_.grid.columns(), rows = cells_.grid.rows();
    const size_t n = cells_.cellCount();
    // Cells around the pointer first, nearest first: that is where the user is looking.
    struct Near {
        int d2;
        uint32_t cell;
    };
    Near near[(2 * kNearPointerCells + 1) * (2 * kNearPointerCells + 1)];
    size_t nearCount = 0;
    if (pointerKnown_ && pointerX_ >= 0 && pointerY_ >= 0) {
        const int64_t pc = pointerX_ / int64_t(kCellSize), pr = pointerY_ / int64_t(kCellSize);
        for (int dy = -kNearPointerCells; dy <= kNearPointerCells; ++dy) {
            for (int dx = -kNearPointerCells; dx <= kNearPointerCells; ++dx) {
                const int64_t c = pc + dx, r = pr + dy;
                if (c < 0 || r < 0 || c >= columns || r >= rows) continue;
                const auto cell = uint32_t(r * columns + c);
                if (cells_.dirty[cell]) near[nearCount++] = {dx * dx + dy * dy, cell};
            }
        }
        std::sort(near, near + nearCount,
                  [](const Near& a, const Near& b) { return a.d2 != b.d2 ? a.d2 < b.d2 : a.cell < b.cell; });
        for (size_t i = 0; i < nearCount && out.size() < limit; ++i) out.push_back(near[i].cell);
    }
    for (uint32_t cell = 0; cell < n && out.size() < limit; ++cell) {
        if (!cells_.dirty[cell]) continue;
        bool taken = false;
        for (size_t i = 0; i < nearCount && !taken; ++i) taken = near[i].cell == cell;
        if (!taken) out.push_back(cell);
    }
}

bool HostSession::TrialEncode(std::vector<EncodedCell>& out) {
    out.clear();
    if (!imageHeld_ || !heldFrame_.cpuImage) return false;
    std::vector<uint32_t> cells;
    SelectCells(cells_.cellCount(), cells);
    if (cells.empty()) return false;
    return encoder_.EncodeCells(heldFrame_.cpuImage, cells, out, tileCacheDisabled_ ? nullptr : &tileCache_);
}

// Sends keep to the slots of the frame interval rather than to the moment of the last send: with
// a source that delivers at exactly the interval (a 60 Hz screen), a send that waited for its
// slot, or woke a little late, would otherwise push every later slot back by as much, frame after
// frame, until a frame is skipped. Slots advance by whole intervals, so the rate stays bounded.
void HostSession::MarkSent(uint64_t now) {
    const uint64_t due = lastSendTime_ + frameIntervalUs_;
    lastSendTime_ = (now < lastSendTime_ || now >= due + frameIntervalUs_) ? now : due;
}

void HostSession::SendStep(const SendAdmission::Decision& admission, const QualityLevelRow& level, uint64_t target,
                           uint64_t now) {
    SessionStats& stats = SessionStats::Get();
    if (heldFrame_.width != cells_.grid.width() || heldFrame_.height != cells_.grid.height()) return;
    // Moves whose records alone outgrow the pacer's burst (about 250 of them at a low rate) could
    // never be cut into a batch and would hold every later batch back with them.
    const size_t movesBytes = SendAdmission::kBatchHeaderBytes + SendAdmission::kMoveBytes * cells_.pendingMoves.size();
    if (cells_.pendingMoves.size() > kMaxPendingMoves ||
        (!cells_.pendingMoves.empty() && double(movesBytes) >= pacer_.BurstLimit()))
        cells_.ConvertPendingMovesToDirty();

    if (video_.DecideAndSend(heldFrame_, imageHeld_, level, target, fullRefreshBatch_, now)) {
        MarkSent(now);
        fullRefreshBatch_ = false;
        return;
    }

    const size_t cellsToEncode = cells_.admission.CellsToEncode(admission.byteBudget);
    SelectCells(cellsToEncode, selected_);
    if (selected_.size() < cellsToEncode && cells_.lossyCount > 0) {
        const size_t refine =
            cells_.admission.RefineCount(pacer_.Available(PacerClass::Refinement), cellsToEncode, selected_.size());
        if (refine > 0) {
            const auto chosen = video_.SelectRefinement(refine, level, now);
            selected_.insert(selected_.end(), chosen.begin(), chosen.end());
        }
    }
    if (selected_.empty()) {
        // Moves alone (content copied without anything else changing) still have to reach the
        // viewer, or it keeps the old picture until something else changes.
        if (!cells_.pendingMoves.empty() &&
            SendAdmission::kBatchHeaderBytes + SendAdmission::kMoveBytes * cells_.pendingMoves.size() <
                uint64_t(std::max<int64_t>(admission.byteBudget, 0))) {
            encoded_.clear();
            SendBatch(encoded_, 0, admission, now);
            MarkSent(now);
        }
        return;
    }

    encoded_.clear();
    const uint64_t encodeStart = SteadyMicros();
    const bool ok =
        encoder_.EncodeCells(heldFrame_.cpuImage, selected_, encoded_, tileCacheDisabled_ ? nullptr : &tileCache_);
    stats.encodeTimeSumUs.fetch_add(SteadyMicros() - encodeStart, std::memory_order_relaxed);
    stats.encodeCount.fetch_add(1, std::memory_order_relaxed);
    if (!ok && passCounter_ % 30 == 1) Log(Error, kTag, "TavrelEncoder EncodeCells failed!");
    if (!ok || encoded_.empty()) {
        MarkSent(now);
        return;
    }

    sizes_.clear();
    for (const auto& c : encoded_) sizes_.push_back(c.payload.size());
    const size_t taken = SendAdmission::CutBatch(cells_.pendingMoves.size(), sizes_, admission.byteBudget);
    if (taken == 0) {
        bweLog_.MarkPaced();
        MarkSent(now);
        return;
    }
    SendBatch(encoded_, taken, admission, now);
    MarkSent(now);
}

void HostSession::SendBatch(std::vector<EncodedCell>& encoded, size_t taken, const SendAdmission::Decision& admission,
                            uint64_t now) {
    SessionStats& stats = SessionStats::Get();
    TavrelBatchHeader header;
    header.sequence = cells_.sequence;
    header.frameNumber = encoded.empty() ? encoder_.TakeFrameNumber() : encoded.front().frameNumber;
    header.previousFrame = cells_.lastBatchFrame;
    header.cellCount = static_cast<uint16_t>(taken);
    header.captureTimeUs = heldFrame_.captureTime;
    header.moves = cells_.pendingMoves;
    message_.clear();
    if (!BuildTavrelBatch(header, message_) || !SendNumbered(message_, header.sequence, kNoCell, now)) {
        // Not sent: every encoded cell stays dirty and goes out with a later batch.
        bweLog_.MarkPaced();
        return;
    }
    uint64_t batchBytes = message_.size();
    if (!header.moves.empty()) cells_.RememberBatch(header.sequence, header.moves);
    ++cells_.sequence;
    cells_.lastBatchFrame = header.frameNumber;
    cells_.pendingMoves.clear();
    pacer_.Consume(double(message_.size()));
    const uint64_t batchNumber = ++cells_.batchCounter;
    counters_.batches.fetch_add(1, std::memory_order_relaxed);
    stats.hostFrames.fetch_add(1, std::memory_order_relaxed);

    size_t sent = 0, hits = 0, deferred = 0;
    uint64_t cellBytes = 0;
    for (size_t i = 0; i < taken; ++i) {
        EncodedCell& cell = encoded[i];
        cell.sequence = cells_.sequence;
        bool reserved = false;
        const bool hit = cell.codec == static_cast<uint8_t>(TavrelCodec::CacheHit);
        if (!tileCacheDisabled_ && !hit && cell.payload.size() >= kTavrelMinReservePayload) {
            if (auto slot = tileCache_.Reserve(cell.contentHash, cell.sequence)) {
                cell.flags |= kTavrelFlagCacheSlot;
                cell.cacheSlot = *slot;
                reserved = true;
            }
        }
        message_.clear();
        BuildTavrelCell(cell, message_);
        if (SendNumbered(message_, cell.sequence, cell.fullCellIndex, now)) {
            cells_.dirty[cell.fullCellIndex] = 0;
            if (cells_.lossy[cell.fullCellIndex]) {
                cells_.lossy[cell.fullCellIndex] = 0;
                --cells_.lossyCount;
            }
            ++cells_.sequence;
            pacer_.Consume(double(message_.size()));
            ++sent;
            hits += hit;
            cellBytes += message_.size();
        } else {
            if (reserved) tileCache_.Drop(cell.sequence);
            ++deferred;
            bweLog_.MarkPaced();
        }
    }
    if (encoded.size() > taken) {
        deferred += encoded.size() - taken;
        bweLog_.MarkPaced();
    }
    batchBytes += cellBytes;
    cells_.admission.OnBatchSent(cellBytes, sent);
    counters_.cellsSent.fetch_add(sent, std::memory_order_relaxed);
    counters_.cacheHits.fetch_add(hits, std::memory_order_relaxed);
    counters_.cellsDeferred.fetch_add(deferred, std::memory_order_relaxed);
    stats.tilesSent.fetch_add(sent, std::memory_order_relaxed);
    stats.tilesDeferred.fetch_add(deferred, std::memory_order_relaxed);

    if (batchNumber <= 5 || batchNumber % 60 == 0) {
        std::ostringstream s;
        s << "Tavrel batch #" << batchNumber << " (" << sent << " sent, " << hits << " cache hits, " << deferred
          << " deferred, " << header.moves.size() << " moves, key=" << (fullRefreshBatch_ ? 1 : 0)
          << ", buf=" << passBuffered_ / 1024 << " KB, inflight=" << (passInFlight_ + batchBytes) / 1024 << "/"
          << admission.cap / 1024 << " KB)";
        Log(Info, kTag, s.str());
    }
    fullRefreshBatch_ = false;
}

}  // namespace brelin
