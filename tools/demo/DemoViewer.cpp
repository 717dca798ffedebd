#include "demo/DemoViewer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <sstream>
#include <variant>

#include "base/Clock.h"
#include "base/Log.h"
#include "codec/TavrelMessages.h"
#include "diagnostics/SessionStats.h"
#include "rtc/Candidate.h"
#include "rtc/DataChannel.h"
#include "transport/WireProtocol.h"
#include "viewer_media/GlRenderer.h"

namespace brelin::demo {
namespace {

constexpr const char* kTag = "ViewerSession";
constexpr auto kTickInterval = std::chrono::milliseconds(50);
constexpr size_t kPoolBuffers = 512;
constexpr size_t kPoolBufferBytes = kCellSize * kCellSize * 4;

}  // namespace

DemoViewer::DemoViewer(Signals& signals) : signals_(signals) {
    sequencer_.SetDeliveryCallback([this](Sequencer::Frame& frame) { Deliver(frame); });
    feedback_.sendReport = [this](std::vector<uint8_t> report) { SendOnInput(report); };

    signaling_.onConnected = [this] { signaling_.SendJoin(deskId_, pin_); };
    signaling_.onWaitingApproval = [this] {
        waiting_ = true;
        signals_.Changed();
    };
    signaling_.onAccepted = [this] {
        accepted_ = true;
        signals_.Changed();
    };
    signaling_.onRejected = [this](const std::string& reason) {
        signals_.Fail("the host rejected the request: " + reason);
    };
    signaling_.onOffer = [this](const std::string& sdp) { OnOffer(sdp); };
    signaling_.onCandidate = [this](const std::string& candidate, const std::string& mid) {
        peer_.AddRemoteCandidate(candidate, mid);
    };
    signaling_.onPeerDisconnected = [this](const std::string&) {
        ending_ = true;
        signals_.Changed();
    };
    signaling_.onError = [this](const std::string& message) {
        if (!ending_) signals_.Fail("viewer signaling error: " + message);
    };
    signaling_.onDisconnected = [this] {
        if (!ending_) signals_.Fail("the viewer lost its connection to the signaling server");
    };
}

DemoViewer::~DemoViewer() {
    Shutdown();
}

bool DemoViewer::Connect(const std::string& url, const std::string& deskId, const std::string& pin) {
    deskId_ = deskId;
    pin_ = pin;
    return signaling_.Connect(url);
}

// On the signaling thread, as the viewer session is built when the host's offer arrives.
void DemoViewer::OnOffer(const std::string& sdp) {
    if (offerHandled_.exchange(true)) return;
    std::vector<IceServerDescription> servers = ToIceServerDescriptions(signaling_.GetIceServers());
    if (servers.empty()) {
        signals_.Fail("the offer came without ICE servers (the public defaults are not used here)");
        return;
    }
    PeerSetup::Callbacks callbacks;
    callbacks.sendLocalDescription = [this](const std::string&, const std::string& answer) {
        signaling_.SendAnswer(answer);
    };
    callbacks.sendLocalCandidate = [this](const std::string& candidate, const std::string& mid) {
        signaling_.SendCandidate(candidate, mid);
    };
    callbacks.stateChanged = [this](const std::string& state) {
        if (!ending_ && (state == "Failed" || state == "Disconnected" || state == "Closed")) {
            signals_.Fail("the viewer's peer connection became " + state);
        }
        signals_.Changed();
    };
    try {
        auto pc = peer_.Create(servers, std::move(callbacks));
        pc->onDataChannel([this](std::shared_ptr<rtc::DataChannel> channel) { HandleDataChannel(std::move(channel)); });
    } catch (const std::exception& e) {
        signals_.Fail(std::string("the viewer's peer connection set-up failed: ") + e.what());
        return;
    }
    peer_.ApplyRemoteDescription(sdp, "offer");
}

void DemoViewer::HandleDataChannel(std::shared_ptr<rtc::DataChannel> channel) {
    const std::string label = channel->label();
    if (label != "video" && label != "input" && label != "pointer") return;
    {
        std::ostringstream s;
        s << (label == "video"   ? "Video"
              : label == "input" ? "Input"
                                 : "Pointer")
          << " DataChannel received from Host.";
        Log(Info, kTag, s.str());
    }
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        (label == "video" ? video_ : label == "input" ? input_ : pointer_) = channel;
    }
    channel->onOpen([this, label] {
        if (label == "video") {
            Log(Info, kTag, "Video DataChannel opened. Ready to receive stream!");
            StartTicker();
        } else if (label == "input") {
            Log(Info, kTag, "Input DataChannel opened. Ready to send input events!");
            HelloMessage hello;
            hello.capabilities = kViewerCapabilitiesWithoutVideo;  // no H.264 layer in this build
            SendOnInput(BuildHello(hello));
        } else {
            Log(Info, kTag, "Pointer DataChannel opened.");
        }
        ++openChannels_;
        signals_.Changed();
    });
    channel->onClosed([this, label] {
        std::ostringstream s;
        s << (label == "video" ? "Video" : label == "input" ? "Input" : "Pointer") << " DataChannel closed.";
        Log(Warn, kTag, s.str());
        if (!ending_) signals_.Fail("the viewer's \"" + label + "\" channel closed");
    });
    if (label == "pointer") return;  // the viewer only sends on it
    channel->onMessage([this](rtc::message_variant message) {
        auto* data = std::get_if<rtc::binary>(&message);
        if (!data) return;
        HandleMessage(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
    });
}

bool DemoViewer::SendOnInput(const std::vector<uint8_t>& message) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!input_ || !input_->isOpen()) return false;
    try {
        return input_->send(reinterpret_cast<const std::byte*>(message.data()), message.size());
    } catch (const std::exception&) {
        return false;
    }
}

bool DemoViewer::SelectedPair(std::string& local, std::string& remote) {
    auto pc = peer_.peerConnection();
    if (!pc) return false;
    // The interface fills existing objects; these placeholders are overwritten.
    rtc::Candidate l("candidate:0 1 UDP 0 0.0.0.0 9 typ host"), r("candidate:0 1 UDP 0 0.0.0.0 9 typ host");
    if (!pc->getSelectedCandidatePair(&l, &r)) return false;
    auto describe = [](const rtc::Candidate& c) {
        std::ostringstream s;
        s << c.typeString() << " " << c.address() << ":" << c.port();
        return s.str();
    };
    local = describe(l);
    remote = describe(r);
    return true;
}

bool DemoViewer::SendPing() {
    return SendOnInput(BuildPing(SteadyMicros(), smoothedRttUs_.load()));
}

size_t DemoViewer::pongCount() {
    std::lock_guard<std::mutex> lock(rttMutex_);
    return roundTrips_.size();
}

std::vector<uint64_t> DemoViewer::RoundTrips() {
    std::lock_guard<std::mutex> lock(rttMutex_);
    return {roundTrips_.begin(), roundTrips_.end()};
}

void DemoViewer::HandleMessage(std::span<const uint8_t> message) {
    if (message.size() <= 4) return;
    const uint8_t type = message[0];
    SessionStats::Get().AddRxBytes(type, message.size());
    auto view = SplitMessage(message);
    if (!view) return;
    switch (static_cast<MessageType>(type)) {
        case MessageType::Pong:
            if (message.size() >= 21) HandlePong(view->payload);
            break;
        case MessageType::Hello:
            HandleHello(view->payload);
            break;
        case MessageType::TavrelCell:
            HandleCell(view->payload);
            break;
        case MessageType::TavrelBatch:
            HandleBatch(view->payload);
            break;
        default:
            break;  // pointer shapes and the video layer are not part of this demo
    }
}

void DemoViewer::HandleHello(std::span<const uint8_t> payload) {
    auto hello = ParseHello(payload);
    if (!hello) {
        std::ostringstream s;
        s << "Dropped malformed Hello (" << payload.size() << " bytes).";
        Log(Warn, kTag, s.str());
        return;
    }
    if (hello->version != kProtocolVersion) {
        std::ostringstream s;
        s << "Host protocol version " << hello->version << " != viewer " << kProtocolVersion << ".";
        Log(Error, kTag, s.str());
        signals_.Fail("VersionMismatch: " + s.str());
        return;
    }
    if (hello->screenWidth == 0 || hello->screenHeight == 0) {
        signals_.Fail("the host's Hello carried no desktop size");
        return;
    }
    const uint32_t oldWidth = desktopWidth_.exchange(hello->screenWidth);
    const uint32_t oldHeight = desktopHeight_.exchange(hello->screenHeight);
    if (oldWidth != 0 && (oldWidth != hello->screenWidth || oldHeight != hello->screenHeight)) {
        std::ostringstream s;
        s << "Host desktop resized " << oldWidth << "x" << oldHeight << " -> " << hello->screenWidth << "x"
          << hello->screenHeight << "; waiting for the full repaint.";
        Log(Info, kTag, s.str());
    }
    {
        std::ostringstream s;
        s << "Host Hello: protocol v" << hello->version << ", caps=0x" << std::hex << hello->capabilities << std::dec
          << ", screen " << hello->screenWidth << "x" << hello->screenHeight;
        Log(Info, kTag, s.str());
    }
    {
        std::lock_guard<std::mutex> lock(sequencerMutex_);
        if (canvasWidth_ != hello->screenWidth || canvasHeight_ != hello->screenHeight) {
            canvasWidth_ = hello->screenWidth;
            canvasHeight_ = hello->screenHeight;
            canvas_.assign(size_t{canvasWidth_} * canvasHeight_ * 4, 0);
            painted_.assign(CellGrid(canvasWidth_, canvasHeight_).cellCount(), 0);
        }
    }
    signals_.Changed();
}

void DemoViewer::HandlePong(std::span<const uint8_t> payload) {
    auto pong = ParsePong(payload);
    if (!pong) return;
    const uint64_t now = SteadyMicros();
    if (now < pong->echoedUs) return;  // a time from the future is not ours
    const uint64_t rtt = now - pong->echoedUs;
    const uint64_t smoothed = smoothedRttUs_.load();
    const uint64_t next = smoothed == 0 ? rtt : (7 * smoothed + rtt) / 8;
    smoothedRttUs_ = next;
    SessionStats& stats = SessionStats::Get();
    stats.rttUs.store(next, std::memory_order_relaxed);
    const uint64_t min = stats.minRttUs.load(std::memory_order_relaxed);
    if (min == 0 || rtt < min) stats.minRttUs.store(rtt, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(rttMutex_);
        roundTrips_.push_back(rtt);
    }
    signals_.Changed();
}

void DemoViewer::HandleBatch(std::span<const uint8_t> body) {
    auto header = ParseTavrelBatch(body);
    if (!header) return;
    NoteArrival(header->frameNumber);
    bool accepted = false;
    {
        std::lock_guard<std::mutex> lock(sequencerMutex_);
        if (header->frameNumber > sequencer_.lastDelivered()) {
            sequencer_.AddHeader(*header, SteadyMicros());
            accepted = true;
        }
    }
    if (accepted) {
        if (header->sequence < feedback_.base()) ++unreportable_;
        feedback_.RecordReceived(header->sequence, SteadyMicros());
    }
    signals_.Changed();
}

void DemoViewer::HandleCell(std::span<const uint8_t> body) {
    auto cell = ParseTavrelCell(body);
    if (!cell) return;
    NoteArrival(cell->frameNumber);
    const uint32_t width = desktopWidth_.load(), height = desktopHeight_.load();
    if (width == 0 || height == 0) return;
    if (grid_.width() != width || grid_.height() != height) grid_.Reset(width, height);
    auto rect = grid_.Rect(cell->cellIndex);
    if (!rect) return;
    {
        std::lock_guard<std::mutex> lock(sequencerMutex_);
        if (cell->frameNumber <= sequencer_.lastDelivered()) {
            ++cellsLate_;
            return;
        }
    }
    ViewerTile tile{*rect, {}};
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        if (!pool_.empty()) {
            tile.pixels = std::move(pool_.back());
            pool_.pop_back();
        }
    }
    const uint64_t start = SteadyMicros();
    const bool ok = decoder_.DecodeCell(*cell, *rect, cache_, tile.pixels);
    const uint64_t took = SteadyMicros() - start;
    decodeUs_.fetch_add(took);
    SessionStats& stats = SessionStats::Get();
    stats.decodeTimeSumUs.fetch_add(took, std::memory_order_relaxed);
    stats.decodeCount.fetch_add(1, std::memory_order_relaxed);
    if (!ok) {
        // Not recorded as received: the host sees the message as lost and sends the cell again.
        ++cellsRejected_;
        return;
    }
    bool added = false;
    {
        std::lock_guard<std::mutex> lock(sequencerMutex_);
        if (cell->frameNumber > sequencer_.lastDelivered()) {
            sequencer_.AddTile(cell->frameNumber, std::move(tile), SteadyMicros());
            added = true;
        }
    }
    if (!added) ++cellsLate_;
    if (added) {
        ++cellsReceived_;
        stats.tilesReceived.fetch_add(1, std::memory_order_relaxed);
        if (cell->sequence < feedback_.base()) ++unreportable_;
        feedback_.RecordReceived(cell->sequence, SteadyMicros());
    }
    signals_.Changed();
}

// Runs inside the sequencer lock.
void DemoViewer::Deliver(Sequencer::Frame& frame) {
    const uint32_t width = desktopWidth_.load(), height = desktopHeight_.load();
    const uint64_t start = SteadyMicros();
    const bool canvasFits = width == canvasWidth_ && height == canvasHeight_ && width != 0;
    const uint32_t columns = (width + kCellSize - 1) / kCellSize;
    for (const ViewerTile& t : frame.tiles) {
        const CellRect& r = t.rect;
        if (!canvasFits || r.x + r.width > width || r.y + r.height > height) continue;
        for (uint32_t y = 0; y < r.height; ++y) {
            std::memcpy(canvas_.data() + (size_t{r.y + y} * width + r.x) * 4, t.pixels.data() + size_t{y} * r.width * 4,
                        size_t{r.width} * 4);
        }
        painted_[(r.y / kCellSize) * columns + r.x / kCellSize] = 1;
        if (renderer_) renderer_->UploadTile(t.pixels, r.x, r.y, r.width, r.height, width, height, false);
    }
    if (renderer_) renderer_->UploadTile({}, 0, 0, 0, 0, width, height, true);
    SessionStats& stats = SessionStats::Get();
    stats.uploadTimeSumUs.fetch_add(SteadyMicros() - start, std::memory_order_relaxed);
    stats.uploadCount.fetch_add(frame.tiles.empty() ? 1 : frame.tiles.size(), std::memory_order_relaxed);
    stats.viewerFrames.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(poolMutex_);
        for (ViewerTile& t : frame.tiles) {
            if (t.pixels.capacity() == 0 || t.pixels.capacity() > kPoolBufferBytes || pool_.size() >= kPoolBuffers)
                continue;
            t.pixels.clear();
            pool_.push_back(std::move(t.pixels));
        }
    }
    delivered_.push_back({frame.frameNumber, frame.headerPresent,
                          frame.headerPresent ? uint32_t{frame.header.cellCount} : 0u,
                          static_cast<uint32_t>(frame.tiles.size()), MillisBetween(frame.firstArrivalUs, start)});
    lastDelivered_ = frame.frameNumber;
}

void DemoViewer::NoteArrival(uint32_t frame) {
    const uint64_t now = SteadyMicros();
    std::lock_guard<std::mutex> lock(arrivalMutex_);
    auto [it, inserted] = arrivals_.try_emplace(frame, now, now);
    if (!inserted) it->second.second = now;
}

double DemoViewer::ArrivalSpanMs(uint32_t frame) {
    std::lock_guard<std::mutex> lock(arrivalMutex_);
    auto it = arrivals_.find(frame);
    return it == arrivals_.end() ? 0.0 : MillisBetween(it->second.first, it->second.second);
}

void DemoViewer::AttachRenderer(GlRenderer* renderer) {
    std::lock_guard<std::mutex> lock(sequencerMutex_);
    renderer_ = renderer;
}

std::vector<DeliveredFrame> DemoViewer::DeliveredFrames() {
    std::lock_guard<std::mutex> lock(sequencerMutex_);
    return delivered_;
}

void DemoViewer::Canvas(std::vector<uint8_t>& pixels, std::vector<uint8_t>& painted) {
    std::lock_guard<std::mutex> lock(sequencerMutex_);
    pixels = canvas_;
    painted = painted_;
}

void DemoViewer::StartTicker() {
    std::lock_guard<std::mutex> lock(tickerMutex_);
    if (tickerStop_ || ticker_.joinable()) return;
    ticker_ = std::thread([this] { TickerLoop(); });
}

void DemoViewer::TickerLoop() {
    std::unique_lock<std::mutex> lock(tickerMutex_);
    for (;;) {
        if (tickerCv_.wait_for(lock, kTickInterval, [this] { return tickerStop_; })) return;
        lock.unlock();
        const uint64_t now = SteadyMicros();
        feedback_.SendFeedbackIfDue(now);
        {
            std::lock_guard<std::mutex> seq(sequencerMutex_);
            sequencer_.Flush(now);
        }
        signals_.Changed();
        lock.lock();
    }
}

void DemoViewer::SendDisconnect() {
    ending_ = true;
    signaling_.SendDisconnect();
}

void DemoViewer::Shutdown() {
    ending_ = true;
    signaling_.Close();
    std::thread ticker;
    {
        std::lock_guard<std::mutex> lock(tickerMutex_);
        tickerStop_ = true;
        ticker = std::move(ticker_);
    }
    tickerCv_.notify_all();
    if (ticker.joinable()) ticker.join();
    std::shared_ptr<rtc::DataChannel> video, input, pointer;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        video = std::move(video_);
        input = std::move(input_);
        pointer = std::move(pointer_);
    }
    for (auto* channel : {&input, &pointer, &video}) {
        if (*channel) (*channel)->close();
    }
    peer_.Close();
    AttachRenderer(nullptr);
}

}  // namespace brelin::demo
