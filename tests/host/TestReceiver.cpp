#include "TestReceiver.h"

#include <algorithm>
#include <cstring>
#include <variant>

#include "base/Clock.h"
#include "rtc/DataChannel.h"
#include "transport/TransportFeedback.h"
#include "transport/VideoFragments.h"

namespace brelin::test {

TestReceiver::TestReceiver() : TestReceiver(Options{}) {}

TestReceiver::TestReceiver(Options options) : options_(options) {
    sequencer_.SetDeliveryCallback([this](Sequencer::Frame& frame) { Deliver(frame); });
    feedback_.sendReport = [this](std::vector<uint8_t> report) {
        if (feedbackPaused_) return;
        std::shared_ptr<rtc::DataChannel> input;
        {
            std::lock_guard<std::mutex> lock(sendMutex_);
            input = input_;
        }
        SendOn(input, report);
    };
    ticker_ = std::thread([this] { TickerLoop(); });
}

TestReceiver::~TestReceiver() {
    Shutdown();
}

void TestReceiver::Shutdown() {
    if (shutDown_.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(tickerMutex_);
        tickerStop_ = true;
    }
    tickerCv_.notify_all();
    if (ticker_.joinable()) ticker_.join();
    std::shared_ptr<rtc::DataChannel> v, i, p;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        v = std::move(video_);
        i = std::move(input_);
        p = std::move(pointer_);
    }
    for (auto* c : {&i, &p, &v})
        if (*c) (*c)->close();
    peer_.Close();
}

void TestReceiver::OnOffer(const std::string& sdp) {
    // Only 127.0.0.1: the program's defaults are public servers.
    const std::vector<IceServerDescription> servers = {{false, "127.0.0.1", 3478, "", ""}};
    PeerSetup::Callbacks callbacks;
    callbacks.sendLocalDescription = [this](const std::string&, const std::string& answer) {
        if (sendAnswer) sendAnswer(answer);
    };
    callbacks.sendLocalCandidate = [this](const std::string& candidate, const std::string& mid) {
        if (sendCandidate) sendCandidate(candidate, mid);
    };
    auto pc = peer_.Create(servers, std::move(callbacks));
    pc->onDataChannel([this](std::shared_ptr<rtc::DataChannel> channel) { HandleChannel(std::move(channel)); });
    peer_.ApplyRemoteDescription(sdp, "offer");
}

void TestReceiver::OnCandidate(const std::string& candidate, const std::string& mid) {
    peer_.AddRemoteCandidate(candidate, mid);
}

void TestReceiver::SetDropFilter(DropFilter filter) {
    std::lock_guard<std::mutex> lock(filterMutex_);
    filter_ = std::move(filter);
}

void TestReceiver::HandleChannel(std::shared_ptr<rtc::DataChannel> channel) {
    const std::string label = channel->label();
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (label == "video")
            video_ = channel;
        else if (label == "input")
            input_ = channel;
        else if (label == "pointer")
            pointer_ = channel;
        else
            return;
    }
    channel->onOpen([this, label] {
        if (label == "input" && options_.sendHello) {
            HelloMessage hello;
            hello.capabilities = options_.capabilities;
            std::shared_ptr<rtc::DataChannel> input;
            {
                std::lock_guard<std::mutex> lock(sendMutex_);
                input = input_;
            }
            SendOn(input, BuildHello(hello));
        }
        ++openChannels_;
        cv_.notify_all();
    });
    if (label == "pointer") return;
    channel->onMessage([this](rtc::message_variant message) {
        const auto* data = std::get_if<rtc::binary>(&message);
        if (!data) return;
        HandleMessage(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
    });
}

void TestReceiver::HandleMessage(std::span<const uint8_t> message) {
    auto view = SplitMessage(message);
    if (!view) return;
    switch (static_cast<MessageType>(view->type)) {
        case MessageType::Hello: {
            auto hello = ParseHello(view->payload);
            if (!hello || hello->version != kProtocolVersion) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                hellos_.push_back(*hello);
                if (hello->screenWidth != width_ || hello->screenHeight != height_) {
                    width_ = hello->screenWidth;
                    height_ = hello->screenHeight;
                    grid_.Reset(width_, height_);
                    canvas_.assign(size_t(width_) * height_ * 4, 0);
                    painted_.assign(grid_.cellCount(), 0);
                    tileCounts_.assign(grid_.cellCount(), 0);
                }
            }
            cv_.notify_all();
            return;
        }
        case MessageType::Pong: {
            std::lock_guard<std::mutex> lock(mutex_);
            ++pongs_;
            break;
        }
        case MessageType::CursorUpdatePacket: {
            auto cursor = ParseCursorUpdate(view->payload);
            if (!cursor) return;
            std::lock_guard<std::mutex> lock(mutex_);
            ++cursorUpdates_;
            if (!cursor->shape.empty()) ++cursorShapes_;
            break;
        }
        case MessageType::TavrelBatch:
            HandleBatch(view->payload);
            return;
        case MessageType::TavrelCell:
            HandleCell(view->payload);
            return;
        case MessageType::VideoFragment:
        case MessageType::XorParity:
        case MessageType::RsParity:
            HandleVideo(view->type, view->payload);
            return;
        default:
            return;
    }
    cv_.notify_all();
}

void TestReceiver::HandleVideo(uint8_t type, std::span<const uint8_t> body) {
    // The pictures are not decoded: a video frame is only counted and acknowledged, so that the
    // host's video layer sees its fragments arrive and later refines the cells to lossless.
    if (body.size() < 4) return;
    const uint32_t sequence =
        uint32_t(body[0]) | uint32_t(body[1]) << 8 | uint32_t(body[2]) << 16 | uint32_t(body[3]) << 24;
    {
        std::lock_guard<std::mutex> lock(filterMutex_);
        if (filter_ && filter_(type, sequence, nullptr)) return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (type == uint8_t(MessageType::VideoFragment)) {
            ++videoFragments_;
            if (auto header = ParseVideoFragment(body)) videoFrameNumbers_.insert(header->frameNumber);
        }
    }
    cv_.notify_all();
    feedback_.RecordReceived(sequence, SteadyMicros());
}

size_t TestReceiver::videoFragments() {
    std::lock_guard<std::mutex> lock(mutex_);
    return videoFragments_;
}

void TestReceiver::HandleBatch(std::span<const uint8_t> body) {
    auto header = ParseTavrelBatch(body);
    if (!header) return;
    {
        std::lock_guard<std::mutex> lock(filterMutex_);
        if (filter_ && filter_(uint8_t(MessageType::TavrelBatch), header->sequence, nullptr)) {
            std::lock_guard<std::mutex> l(mutex_);
            ++cellsDropped_;
            return;
        }
    }
    const uint64_t now = SteadyMicros();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batches_.push_back({header->sequence, header->frameNumber, header->cellCount, header->moves.size(), now});
        if (header->frameNumber <= sequencer_.lastDelivered()) return;
        sequencer_.AddHeader(*header, now);
    }
    cv_.notify_all();
    feedback_.RecordReceived(header->sequence, SteadyMicros());
}

void TestReceiver::HandleCell(std::span<const uint8_t> body) {
    auto cell = ParseTavrelCell(body);
    if (!cell) return;
    {
        std::lock_guard<std::mutex> lock(filterMutex_);
        if (filter_ && filter_(uint8_t(MessageType::TavrelCell), cell->sequence, &*cell)) {
            std::lock_guard<std::mutex> l(mutex_);
            ++cellsDropped_;
            return;
        }
    }
    std::optional<CellRect> rect;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (width_ == 0 || height_ == 0) return;
        rect = grid_.Rect(cell->cellIndex);
        if (!rect || cell->frameNumber <= sequencer_.lastDelivered()) return;
    }
    ReceivedTile tile;
    tile.rect = *rect;
    if (!decoder_.DecodeCell(*cell, *rect, cache_, tile.pixels)) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A size change in between makes the rectangle meaningless.
        if (!grid_.Rect(cell->cellIndex) || grid_.Rect(cell->cellIndex)->width != rect->width ||
            grid_.Rect(cell->cellIndex)->height != rect->height)
            return;
        if (cell->frameNumber <= sequencer_.lastDelivered()) return;
        ++cellsDecoded_;
        sequencer_.AddTile(cell->frameNumber, std::move(tile), SteadyMicros());
    }
    cv_.notify_all();
    feedback_.RecordReceived(cell->sequence, SteadyMicros());
}

// Under the state lock (the sequencer calls it).
void TestReceiver::Deliver(Sequencer::Frame& frame) {
    DeliveredFrame d;
    d.frameNumber = frame.frameNumber;
    d.headerPresent = frame.headerPresent;
    d.firstPieceUs = frame.firstArrivalUs;
    if (frame.headerPresent) {
        d.announcedCells = frame.header.cellCount;
        d.moves = frame.header.moves.size();
        d.captureTimeUs = frame.header.captureTimeUs;
        const size_t pitch = size_t(width_) * 4;
        for (const MoveRect& m : frame.header.moves) {
            if (uint32_t(m.srcX) + m.width > width_ || uint32_t(m.dstX) + m.width > width_ ||
                uint32_t(m.srcY) + m.height > height_ || uint32_t(m.dstY) + m.height > height_)
                continue;
            const size_t rowBytes = size_t(m.width) * 4;
            auto copyRow = [&](uint32_t r) {
                std::memmove(canvas_.data() + (m.dstY + r) * pitch + size_t(m.dstX) * 4,
                             canvas_.data() + (m.srcY + r) * pitch + size_t(m.srcX) * 4, rowBytes);
            };
            if (m.dstY <= m.srcY) {
                for (uint32_t r = 0; r < m.height; ++r) copyRow(r);
            } else {
                for (uint32_t r = m.height; r-- > 0;) copyRow(r);
            }
        }
    }
    for (const ReceivedTile& t : frame.tiles) {
        if (t.rect.x + t.rect.width > width_ || t.rect.y + t.rect.height > height_) continue;
        for (uint32_t y = 0; y < t.rect.height; ++y)
            std::memcpy(canvas_.data() + (size_t(t.rect.y + y) * width_ + t.rect.x) * 4,
                        t.pixels.data() + size_t(y) * t.rect.width * 4, size_t(t.rect.width) * 4);
        const uint32_t cell = (t.rect.y / kCellSize) * grid_.columns() + t.rect.x / kCellSize;
        if (cell < painted_.size()) {
            painted_[cell] = 1;
            ++tileCounts_[cell];
        }
    }
    d.tiles = uint32_t(frame.tiles.size());
    d.deliveredUs = SteadyMicros();
    delivered_.push_back(d);
}

bool TestReceiver::SendOn(const std::shared_ptr<rtc::DataChannel>& channel, const std::vector<uint8_t>& message) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!channel || !channel->isOpen()) return false;
    try {
        return channel->send(reinterpret_cast<const std::byte*>(message.data()), message.size());
    } catch (...) {
        return false;
    }
}

bool TestReceiver::SendRaw(const std::string& label, const std::vector<uint8_t>& message) {
    std::shared_ptr<rtc::DataChannel> channel;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        channel = label == "video" ? video_ : label == "input" ? input_ : label == "pointer" ? pointer_ : nullptr;
    }
    return SendOn(channel, message);
}

bool TestReceiver::SendResyncRequest() {
    return SendRaw("input", BuildResyncRequest());
}
bool TestReceiver::SendInput(const InputEvent& event) {
    return SendRaw("input", BuildInputEvent(event));
}
bool TestReceiver::SendPointerMove(uint32_t sequence, int32_t x, int32_t y) {
    return SendRaw("pointer", BuildPointerMove(sequence, x, y));
}
bool TestReceiver::SendKeyframeRequest(uint32_t frame) {
    return SendRaw("input", BuildKeyframeRequest(frame));
}
bool TestReceiver::SendPing(uint64_t sentUs, uint64_t rttUs) {
    return SendRaw("input", BuildPing(sentUs, rttUs));
}

void TestReceiver::TickerLoop() {
    std::unique_lock<std::mutex> lock(tickerMutex_);
    while (!tickerStop_) {
        tickerCv_.wait_for(lock, options_.tick, [&] { return tickerStop_; });
        if (tickerStop_) break;
        lock.unlock();
        const uint64_t now = SteadyMicros();
        {
            std::lock_guard<std::mutex> state(mutex_);
            sequencer_.Flush(now);
        }
        cv_.notify_all();
        feedback_.SendFeedbackIfDue(now);
        lock.lock();
    }
}

bool TestReceiver::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, pred);
}

uint32_t TestReceiver::desktopWidth() {
    std::lock_guard<std::mutex> lock(mutex_);
    return width_;
}
uint32_t TestReceiver::desktopHeight() {
    std::lock_guard<std::mutex> lock(mutex_);
    return height_;
}
std::vector<HelloMessage> TestReceiver::hellos() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hellos_;
}
std::vector<ReceivedBatch> TestReceiver::batches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
}
std::vector<DeliveredFrame> TestReceiver::delivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
}
size_t TestReceiver::pongs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pongs_;
}
size_t TestReceiver::cursorUpdates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cursorUpdates_;
}
size_t TestReceiver::cursorShapes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cursorShapes_;
}
uint64_t TestReceiver::cellsDecoded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cellsDecoded_;
}
uint64_t TestReceiver::cellsDropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cellsDropped_;
}

void TestReceiver::ResetTileCounts() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fill(tileCounts_.begin(), tileCounts_.end(), 0u);
}

std::vector<uint32_t> TestReceiver::tileCounts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tileCounts_;
}

uint64_t TestReceiver::DifferingPixels(const PlayerFrame& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    return DifferingPixelsLocked(frame);
}

uint64_t TestReceiver::DifferingPixelsLocked(const PlayerFrame& frame) const {
    const uint64_t total = uint64_t(frame.width) * frame.height;
    if (frame.width != width_ || frame.height != height_ || !frame.pixels || canvas_.size() != total * 4) return total;
    for (uint8_t p : painted_)
        if (!p) return total;
    const uint8_t* a = canvas_.data();
    const uint8_t* b = frame.pixels->data();
    uint64_t differ = 0;
    for (uint64_t i = 0; i < total; ++i) differ += std::memcmp(a + i * 4, b + i * 4, 3) != 0;
    return differ;
}

}  // namespace brelin::test
