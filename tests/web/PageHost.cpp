#include "PageHost.h"

#include <cstring>
#include <numeric>
#include <variant>

#include "base/Clock.h"
#include "codec/TavrelMessages.h"
#include "rtc/DataChannel.h"
#include "signaling/IceServers.h"
#include "transport/TransportFeedback.h"
#include "transport/VideoFragments.h"
#include "transport/VideoFramePayload.h"
#include "transport/WireProtocol.h"

namespace orlith::test {

using namespace brelin;

namespace {
// The "video" channel's own queue is kept below this, so that its messages do not outlive their
// lifetime in the queue.
constexpr size_t kHighWater = 128 * 1024;
constexpr uint32_t kBatch = 0xFFFFFFFF;
constexpr uint32_t kBatchWithMoves = 0xFFFFFFFE;
constexpr size_t kCellsPerFrame = 64;
}  // namespace

PageHost::PageHost() {
    signaling_.onConnected = [this] { signaling_.SendRegister(); };
    signaling_.onRegistered = [this](const std::string& id, const std::string& pin) {
        std::lock_guard<std::mutex> lock(mutex_);
        deskId_ = id;
        pin_ = pin;
        registered_ = true;
        cv_.notify_all();
    };
    signaling_.onConnectionRequest = [this](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_ = true;
        cv_.notify_all();
    };
    signaling_.onAnswer = [this](const std::string& sdp) { peer_.ApplyRemoteDescription(sdp, "answer"); };
    signaling_.onCandidate = [this](const std::string& c, const std::string& mid) { peer_.AddRemoteCandidate(c, mid); };
}

PageHost::~PageHost() {
    Shutdown();
}

void PageHost::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ending_) return;
        ending_ = true;
        video_.reset();
        input_.reset();
        pointer_.reset();
    }
    cv_.notify_all();
    peer_.Close();
    signaling_.Close();
}

bool PageHost::WaitRegistered(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return registered_; });
}

bool PageHost::WaitRequest(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return requested_; });
}

std::string PageHost::deskId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deskId_;
}

std::string PageHost::pin() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pin_;
}

bool PageHost::Prepare(const HostPicture& picture, std::string& error) {
    picture_ = picture;
    encoder_.Initialize(picture_.width, picture_.height);
    auto servers = ToIceServerDescriptions(signaling_.GetIceServers());
    PeerSetup::Callbacks cb;
    cb.sendLocalDescription = [this](const std::string&, const std::string& sdp) { signaling_.SendOffer(sdp); };
    cb.sendLocalCandidate = [this](const std::string& c, const std::string& mid) { signaling_.SendCandidate(c, mid); };
    try {
        peer_.Create(servers, std::move(cb));
        for (const char* label : kChannelLabels) {
            auto ch = peer_.CreateChannel(label);
            if (!ch) {
                error = std::string("cannot create channel ") + label;
                return false;
            }
            const std::string l = label;
            ch->onOpen([this, l] {
                std::lock_guard<std::mutex> lock(mutex_);
                ++openChannels_;
                if (l == "input" && input_) {
                    HelloMessage hello;
                    hello.capabilities = kHostCapabilities;
                    hello.screenWidth = picture_.width;
                    hello.screenHeight = picture_.height;
                    auto m = BuildHello(hello);
                    input_->send(reinterpret_cast<const std::byte*>(m.data()), m.size());
                }
                cv_.notify_all();
            });
            ch->onMessage([this](rtc::message_variant message) {
                auto* data = std::get_if<rtc::binary>(&message);
                if (!data) return;
                dispatcher_.HandleIncomingMessage(
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
                std::lock_guard<std::mutex> lock(mutex_);
                cv_.notify_all();
            });
            if (l == "video") {
                ch->setBufferedAmountLowThreshold(kHighWater / 4);
                ch->onBufferedAmountLow([this] {
                    std::lock_guard<std::mutex> lock(mutex_);
                    cv_.notify_all();
                });
            }
            std::lock_guard<std::mutex> lock(mutex_);
            (l == "video" ? video_ : l == "input" ? input_ : pointer_) = ch;
        }
        peer_.CreateOffer();
    } catch (const std::exception& e) {
        error = std::string("peer connection set-up failed: ") + e.what();
        return false;
    }
    return true;
}

bool PageHost::WaitStreaming(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return openChannels_ == 3 && state_.viewerCapabilities.load() != 0; });
}

void PageHost::InjectInput(const InputEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back({false, event});
    cv_.notify_all();
}

void PageHost::MovePointer(int32_t x, int32_t y) {
    std::lock_guard<std::mutex> lock(mutex_);
    InputEvent e;
    e.kind = static_cast<uint8_t>(InputKind::MouseMove);
    e.x = x;
    e.y = y;
    received_.push_back({true, e});
    cv_.notify_all();
}

void PageHost::SendPong(std::vector<uint8_t> message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (input_ && input_->isOpen()) input_->send(reinterpret_cast<const std::byte*>(message.data()), message.size());
}

void PageHost::ApplyTransportFeedback(std::span<const uint8_t> payload) {
    auto report = ParseTransportFeedback(payload);
    if (!report) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < report->received.size(); ++i)
        if (report->received[i]) outstanding_.erase(report->base + static_cast<uint32_t>(i));
    reportedUpTo_ = std::max(reportedUpTo_, report->base + report->statusCount);
    cv_.notify_all();
}

std::vector<ReceivedInput> PageHost::input() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool PageHost::WaitInput(const std::function<bool(const std::vector<ReceivedInput>&)>& pred,
                         std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return pred(received_); });
}

bool PageHost::SendVideo(const std::vector<uint8_t>& message, std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            return ending_ || !video_ || !video_->isOpen() || video_->bufferedAmount() < kHighWater;
        })) {
        error = "the video channel's queue did not drain";
        return false;
    }
    if (ending_ || !video_ || !video_->isOpen()) {
        error = "the video channel is not open";
        return false;
    }
    video_->send(reinterpret_cast<const std::byte*>(message.data()), message.size());
    return true;
}

bool PageHost::SendFrame(const std::vector<uint32_t>& cells, std::string& error, std::vector<MoveRect> moves) {
    std::vector<EncodedCell> encoded;
    if (!cells.empty() && !encoder_.EncodeCells(picture_.pixels.data(), cells, encoded, nullptr)) {
        error = "the encoder failed";
        return false;
    }
    TavrelBatchHeader batch;
    std::vector<uint8_t> message;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.sequence = sequence_++;
        batch.frameNumber = ++frameCounter_;
        batch.moves = std::move(moves);
        batch.previousFrame = lastFrame_;
        batch.cellCount = static_cast<uint16_t>(encoded.size());
        batch.captureTimeUs = SteadyMicros();
        lastFrame_ = batch.frameNumber;
        // A lost header takes its moves with it: then the whole picture goes again.
        outstanding_[batch.sequence] = batch.moves.empty() ? kBatch : kBatchWithMoves;
        for (auto& c : encoded) {
            c.frameNumber = batch.frameNumber;
            c.sequence = sequence_++;
            outstanding_[c.sequence] = c.fullCellIndex;
        }
    }
    BuildTavrelBatch(batch, message);
    if (!SendVideo(message, error)) return false;
    for (const auto& c : encoded) {
        message.clear();
        BuildTavrelCell(c, message);
        if (!SendVideo(message, error)) return false;
    }
    return true;
}

bool PageHost::SendVideoFrame(uint32_t frameNumber, uint8_t flags, const std::vector<uint8_t>& accessUnit,
                              const std::vector<uint32_t>& coveredCells, bool loseOne, std::string& error) {
    std::vector<uint8_t> covered(encoder_.grid().cellCount(), 0);
    for (uint32_t c : coveredCells) covered.at(c) = 1;
    auto mask = EncodeCellMask(covered);
    VideoFramePayloadHeader h;
    h.captureUs = SteadyMicros();
    h.width = static_cast<uint16_t>(picture_.width);
    h.height = static_cast<uint16_t>(picture_.height);
    h.codedMask = mask;
    std::vector<std::vector<uint8_t>> fragments, parity;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        h.tavrelFrame = lastFrame_;
        std::vector<uint8_t> payload;
        if (!AppendVideoFramePayloadHeader(payload, h)) {
            error = "the video payload header does not fit";
            return false;
        }
        payload.insert(payload.end(), accessUnit.begin(), accessUnit.end());
        fragments = FragmentVideoFrame(payload, frameNumber, flags, sequence_);
        sequence_ += static_cast<uint32_t>(fragments.size());
        parity = BuildXorParity(MessageSpans(fragments), 4, sequence_);
        sequence_ += static_cast<uint32_t>(parity.size());
    }
    if (fragments.empty()) {
        error = "the video frame could not be cut into fragments";
        return false;
    }
    for (size_t i = 0; i < fragments.size(); ++i)
        if (!(loseOne && i % 4 == 1) && !SendVideo(fragments[i], error)) return false;
    for (const auto& m : parity)
        if (!SendVideo(m, error)) return false;
    return true;
}

bool PageHost::SendCursor(const CursorUpdatePacket& packet, const std::vector<uint8_t>& shape, std::string& error) {
    return SendVideo(BuildCursorUpdate(packet, shape), error);
}

int PageHost::SendPictureUntilAcknowledged(std::chrono::milliseconds bound, std::string& error) {
    std::vector<uint32_t> cells(encoder_.grid().cellCount());
    std::iota(cells.begin(), cells.end(), 0u);
    return SendUntilAcknowledged(std::move(cells), bound, error);
}

int PageHost::RepairUntilAcknowledged(std::chrono::milliseconds bound, std::string& error) {
    // After a sequence of moves a lost cell's wrong pixels have been moved on into other cells:
    // any loss then sends the whole picture again.
    repairAll_ = true;
    int rounds = SendUntilAcknowledged({}, bound, error);
    repairAll_ = false;
    return rounds == 0 && error.empty() ? 1 : rounds;
}

bool PageHost::SendScroll(uint32_t dy, std::string& error) {
    const uint32_t w = picture_.width, h = picture_.height;
    const size_t pitch = size_t{w} * 4;
    HostPicture next = picture_;
    for (uint32_t y = 0; y < h; ++y)
        std::memcpy(next.pixels.data() + y * pitch, picture_.pixels.data() + ((y + dy) % h) * pitch, pitch);
    // What the viewer's canvas holds after the move: compare per cell with the new picture.
    HostPicture moved = picture_;
    std::memmove(moved.pixels.data(), moved.pixels.data() + dy * pitch, (h - dy) * pitch);
    std::vector<uint32_t> cells;
    const CellGrid& grid = encoder_.grid();
    for (uint32_t i = 0; i < grid.cellCount(); ++i) {
        auto r = *grid.Rect(i);
        for (uint32_t y = r.y; y < r.y + r.height; ++y) {
            if (std::memcmp(moved.pixels.data() + y * pitch + r.x * 4, next.pixels.data() + y * pitch + r.x * 4,
                            size_t{r.width} * 4) != 0) {
                cells.push_back(i);
                break;
            }
        }
    }
    picture_ = std::move(next);
    MoveRect m{0, static_cast<uint16_t>(dy), 0, 0, static_cast<uint16_t>(w), static_cast<uint16_t>(h - dy)};
    return SendFrame(cells, error, {m});
}

int PageHost::SendUntilAcknowledged(std::vector<uint32_t> cells, std::chrono::milliseconds bound, std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Messages after the last one that arrives are never reported on: once feedback has been quiet
    // for this long, what is still unacknowledged counts as lost.
    constexpr auto kQuiet = std::chrono::milliseconds(500);
    int rounds = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // Frames of at most 64 cells, as a host budgets them: a frame must arrive and decode within
        // the viewer's 25 ms wait for its missing pieces, or its late cells are dropped.
        for (size_t at = 0; at < cells.size(); at += kCellsPerFrame) {
            std::vector<uint32_t> part(cells.begin() + at, cells.begin() + std::min(cells.size(), at + kCellsPerFrame));
            if (!SendFrame(part, error)) return 0;
        }
        if (!cells.empty()) ++rounds;
        std::unique_lock<std::mutex> lock(mutex_);
        const uint32_t sent = sequence_;
        for (;;) {
            const uint32_t before = reportedUpTo_;
            const size_t left = outstanding_.size();
            bool done = cv_.wait_for(lock, kQuiet, [&] {
                return ending_ || outstanding_.empty() || reportedUpTo_ >= sent || reportedUpTo_ != before ||
                       outstanding_.size() != left;
            });
            if (!done || ending_ || outstanding_.empty() || reportedUpTo_ >= sent) break;
            if (std::chrono::steady_clock::now() >= deadline) break;
        }
        if (ending_) break;
        if (outstanding_.empty()) return std::max(rounds, 1);
        cells.clear();
        bool all = false;
        for (const auto& [seq, cell] : outstanding_) {
            if (cell == kBatchWithMoves) all = true;
            if (cell < kBatchWithMoves) cells.push_back(cell);
        }
        if (all || (repairAll_ && !outstanding_.empty())) {
            repairAll_ = false;  // the picture sent again carries no moves
            cells.resize(encoder_.grid().cellCount());
            std::iota(cells.begin(), cells.end(), 0u);
        }
        outstanding_.clear();
        cellsResent_ += cells.size();
        if (cells.empty()) return std::max(rounds, 1);  // only headers were lost: their frames still showed
    }
    error = "the page did not acknowledge every cell in time";
    return 0;
}

}  // namespace orlith::test
