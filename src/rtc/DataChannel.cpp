#include "rtc/DataChannel.h"

#include "rtc/Logging.h"
#include "rtc/SctpTransport.h"

namespace brelin::rtc {
namespace {
// What a channel keeps for the application before it sets onMessage: a peer can send at once.
constexpr size_t kMaxPendingMessages = 1024;
constexpr size_t kMaxPendingBytes = 1024 * 1024;

size_t SizeOf(const message_variant& m) {
    return std::visit([](const auto& v) { return v.size(); }, m);
}
}  // namespace

DataChannel::DataChannel(std::string label, std::string protocol, Reliability reliability, bool negotiated, Post post)
    : label_(std::move(label)),
      protocol_(std::move(protocol)),
      reliability_(reliability),
      negotiated_(negotiated),
      post_(std::move(post)) {}

DataChannel::~DataChannel() {
    State s = state_.load();
    if (s != State::Open && s != State::Connecting) return;
    std::shared_ptr<SctpTransport> sctp;
    std::optional<uint16_t> stream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sctp = sctp_.lock();
        stream = stream_;
    }
    if (sctp && stream) sctp->closeStream(*stream);
}

std::optional<uint16_t> DataChannel::id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_;
}

bool DataChannel::send(binary data) {
    if (state_.load() != State::Open) return false;
    if (data.size() > maxMessageSize_.load()) {
        RTC_WARN("DataChannel \"" << label_ << "\": message of " << data.size() << " bytes exceeds the limit of "
                                  << maxMessageSize_.load());
        return false;
    }
    if (data.empty()) return sendRaw(SctpTransport::BinaryEmpty, binary{std::byte{0}});
    return sendRaw(SctpTransport::Binary, std::move(data));
}

bool DataChannel::send(const std::byte* data, size_t size) {
    return send(binary(data, data + size));
}

bool DataChannel::send(std::string text) {
    if (state_.load() != State::Open) return false;
    if (text.size() > maxMessageSize_.load()) {
        RTC_WARN("DataChannel \"" << label_ << "\": message of " << text.size() << " bytes exceeds the limit of "
                                  << maxMessageSize_.load());
        return false;
    }
    if (text.empty()) return sendRaw(SctpTransport::StringEmpty, binary{std::byte{0}});
    auto* p = reinterpret_cast<const std::byte*>(text.data());
    return sendRaw(SctpTransport::String, binary(p, p + text.size()));
}

bool DataChannel::sendRaw(uint32_t ppid, binary data) {
    std::shared_ptr<SctpTransport> sctp;
    uint16_t stream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sctp = sctp_.lock();
        if (!sctp || !stream_) return false;
        stream = *stream_;
    }
    // DCEP messages always go ordered and reliable.
    Reliability reliability = ppid == SctpTransport::Dcep ? Reliability{} : reliability_;
    return sctp->send(stream, ppid, reliability, std::move(data));
}

size_t DataChannel::bufferedAmount() const {
    std::shared_ptr<SctpTransport> sctp;
    uint16_t stream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sctp = sctp_.lock();
        if (!sctp || !stream_) return 0;
        stream = *stream_;
    }
    return sctp->bufferedAmount(stream);
}

void DataChannel::close() {
    State s = state_.load();
    if (s == State::Closing || s == State::Closed) return;
    std::shared_ptr<SctpTransport> sctp;
    std::optional<uint16_t> stream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sctp = sctp_.lock();
        stream = stream_;
    }
    if (sctp && stream && sctp->state() == SctpTransport::State::Connected) {
        state_ = State::Closing;
        sctp->closeStream(*stream);
        return;
    }
    state_ = State::Closed;
    std::weak_ptr<DataChannel> weak = weak_from_this();
    post_([weak] {
        if (auto self = weak.lock()) self->triggerClosed();
    });
}

void DataChannel::onOpen(std::function<void()> callback) {
    onOpen_.set(std::move(callback));
    std::lock_guard<std::mutex> lock(mutex_);
    if (!openPending_) return;
    std::weak_ptr<DataChannel> weak = weak_from_this();
    post_([weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (!self->openPending_ || self->openDelivered_) return;
        }
        if (self->onOpen_()) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->openPending_ = false;
            self->openDelivered_ = true;
        }
    });
}

void DataChannel::onClosed(std::function<void()> callback) {
    onClosed_.set(std::move(callback));
}
void DataChannel::onError(std::function<void(std::string)> callback) {
    onError_.set(std::move(callback));
}
void DataChannel::onBufferedAmountLow(std::function<void()> callback) {
    onBufferedAmountLow_.set(std::move(callback));
}
void DataChannel::setBufferedAmountLowThreshold(size_t amount) {
    // Under the lock, so that a concurrent assign cannot hand the transport an older value.
    std::lock_guard<std::mutex> lock(mutex_);
    lowThreshold_ = amount;
    auto sctp = sctp_.lock();
    if (sctp && stream_) sctp->setBufferedAmountLowThreshold(*stream_, amount);
}

void DataChannel::onMessage(std::function<void(message_variant)> callback) {
    onMessage_.set(std::move(callback));
    std::weak_ptr<DataChannel> weak = weak_from_this();
    post_([weak] {
        auto self = weak.lock();
        if (!self) return;
        while (true) {
            message_variant m;
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                if (self->pending_.empty() || !self->onMessage_.isSet()) return;
                m = std::move(self->pending_.front());
                self->pending_.pop_front();
                self->pendingBytes_ -= SizeOf(m);
            }
            self->onMessage_(std::move(m));
        }
    });
}

void DataChannel::assign(uint16_t stream, std::weak_ptr<SctpTransport> sctp, size_t maxMessageSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_ = stream;
    sctp_ = std::move(sctp);
    maxMessageSize_ = maxMessageSize;
    if (auto s = sctp_.lock()) s->setBufferedAmountLowThreshold(stream, lowThreshold_);
}

void DataChannel::triggerOpen() {
    State expected = State::Connecting;
    if (!state_.compare_exchange_strong(expected, State::Open)) return;
    if (onOpen_()) {
        std::lock_guard<std::mutex> lock(mutex_);
        openDelivered_ = true;
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        openPending_ = true;
    }
}

void DataChannel::triggerClosed() {
    state_ = State::Closed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closedDelivered_) return;
        closedDelivered_ = true;
        openPending_ = false;
    }
    onClosed_();
}

void DataChannel::triggerError(const std::string& error) {
    onError_(error);
}

void DataChannel::incoming(message_variant message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Keep arrival order: while older messages wait for a callback, newer ones wait too.
        if (!pending_.empty() || !onMessage_.isSet()) {
            const size_t size = SizeOf(message);
            if (pending_.size() >= kMaxPendingMessages || pendingBytes_ + size > kMaxPendingBytes) {
                if (!pendingLimitLogged_) {
                    pendingLimitLogged_ = true;
                    RTC_WARN("DataChannel \"" << label_ << "\": no message callback and " << pending_.size()
                                              << " messages (" << pendingBytes_
                                              << " bytes) waiting; dropping messages until one is set");
                }
                return;
            }
            pendingBytes_ += size;
            pending_.push_back(std::move(message));
            return;
        }
    }
    onMessage_(std::move(message));
}

void DataChannel::triggerBufferedAmountLow() {
    onBufferedAmountLow_();
}

}  // namespace brelin::rtc
