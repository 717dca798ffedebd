#pragma once

// One data channel of a peer connection. Created by PeerConnection::createDataChannel or handed
// over by onDataChannel; always held through a shared pointer. Every call is safe from any
// thread; callbacks run on the peer connection's callback thread. Messages that arrive before
// onMessage is set are kept and delivered when it is set.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rtc/Callback.h"
#include "rtc/Common.h"
#include "rtc/Reliability.h"

namespace brelin::rtc {

class SctpTransport;
class PeerConnectionCore;

struct DataChannelInit {
    Reliability reliability;
    bool negotiated = false;  // both ends create the channel with the same id; no DCEP
    std::optional<uint16_t> id;
    std::string protocol;
};

class DataChannel : public std::enable_shared_from_this<DataChannel> {
public:
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    // True when the message was handed to the transport (sent or queued behind earlier ones);
    // false when the channel is not open or the message exceeds maxMessageSize().
    bool send(binary data);
    bool send(const std::byte* data, size_t size);
    bool send(std::string text);

    bool isOpen() const { return state_.load() == State::Open; }
    bool isClosed() const { return state_.load() == State::Closed; }
    // Bytes of this channel's messages waiting for room in the SCTP send buffer.
    size_t bufferedAmount() const;
    size_t maxMessageSize() const { return maxMessageSize_.load(); }
    std::string label() const { return label_; }
    std::string protocol() const { return protocol_; }
    Reliability reliability() const { return reliability_; }
    std::optional<uint16_t> id() const;

    // Resets the channel's stream; onClosed follows once the peer has reset its side.
    void close();

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onError(std::function<void(std::string)> callback);
    void onMessage(std::function<void(message_variant)> callback);
    void onBufferedAmountLow(std::function<void()> callback);
    void setBufferedAmountLowThreshold(size_t amount);

private:
    friend class PeerConnectionCore;
    enum class State { Connecting, Open, Closing, Closed };
    using Post = std::function<void(std::function<void()>)>;

    DataChannel(std::string label, std::string protocol, Reliability reliability, bool negotiated, Post post);

    // Called by the peer connection (its processor thread, except assign). Lock order: the peer
    // connection's mutex, then this channel's, then the SCTP transport's.
    void assign(uint16_t stream, std::weak_ptr<SctpTransport> sctp, size_t maxMessageSize);
    void triggerOpen();
    void triggerClosed();
    void triggerError(const std::string& error);
    void incoming(message_variant message);
    void triggerBufferedAmountLow();
    bool sendRaw(uint32_t ppid, binary data);
    bool negotiated() const { return negotiated_; }
    bool opener() const { return opener_; }

    const std::string label_;
    const std::string protocol_;
    const Reliability reliability_;
    const bool negotiated_;
    bool opener_ = true;  // this end sent DATA_CHANNEL_OPEN
    Post post_;

    mutable std::mutex mutex_;
    std::optional<uint16_t> stream_;
    std::weak_ptr<SctpTransport> sctp_;
    std::atomic<State> state_{State::Connecting};
    std::atomic<size_t> maxMessageSize_{65536};
    size_t lowThreshold_ = 0;  // kept here until the channel has a stream, then in the transport
    bool openDelivered_ = false;
    bool openPending_ = false;  // opened while no onOpen callback was set
    bool closedDelivered_ = false;
    std::deque<message_variant> pending_;  // received before onMessage was set
    size_t pendingBytes_ = 0;
    bool pendingLimitLogged_ = false;

    CallbackSlot<> onOpen_;
    CallbackSlot<> onClosed_;
    CallbackSlot<std::string> onError_;
    CallbackSlot<message_variant> onMessage_;
    CallbackSlot<> onBufferedAmountLow_;
};

}  // namespace brelin::rtc
