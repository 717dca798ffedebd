#pragma once

// SCTP on usrsctp over the DTLS transport (AF_CONN). One association per peer connection; both
// ends connect (simultaneous open). Messages are queued in order when the SCTP send buffer is
// full, so a reliable message is never dropped and an ordered stream never reordered; the bytes
// waiting per stream are its buffered amount.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rtc/Common.h"
#include "rtc/DtlsTransport.h"
#include "rtc/Global.h"
#include "rtc/Logging.h"
#include "rtc/Reliability.h"

struct socket;

namespace brelin::rtc {

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
public:
    enum class State { New, Connecting, Connected, Disconnected, Failed };
    // Payload protocol identifiers of WebRTC data channels (RFC 8831).
    enum Ppid : uint32_t { Dcep = 50, String = 51, Binary = 53, StringEmpty = 56, BinaryEmpty = 57 };

    using Post = std::function<void(std::function<void()>)>;
    // All run on the processor given by post (one at a time, in order).
    struct Callbacks {
        std::function<void(State)> onState;
        std::function<void(uint16_t stream, uint32_t ppid, binary data)> onMessage;
        std::function<void(uint16_t stream)> onStreamReset;  // the peer reset its outgoing stream
        // The stream's buffered amount fell to its low threshold after a send left it above.
        std::function<void(uint16_t stream)> onBufferedAmountLow;
        // A reliable message that send() had queued could not be handed to the stack later on;
        // it and whatever the stream still had queued are gone, so the channel must fail.
        std::function<void(uint16_t stream, std::string error)> onSendFailed;
    };

    static void SetSettings(SctpSettings settings);

    // maxMessageSize: the largest message this end accepts (what its description announces);
    // larger ones are dropped as they arrive.
    SctpTransport(std::shared_ptr<DtlsTransport> lower, uint16_t localPort, uint16_t remotePort, size_t maxMessageSize,
                  Post post, Callbacks callbacks);
    ~SctpTransport();
    SctpTransport(const SctpTransport&) = delete;
    SctpTransport& operator=(const SctpTransport&) = delete;

    // Creates the socket and connects; call once DTLS is connected. Throws std::runtime_error.
    void start();
    // An SCTP packet from DTLS (any thread). Held until start() has connected. Messages it
    // completes are read on the processor after the next incomingDone().
    void incoming(const uint8_t* data, size_t size);
    // Ends a run of incoming() calls.
    void incomingDone();
    // Queues one message; false when the transport is not running.
    bool send(uint16_t stream, uint32_t ppid, const Reliability& reliability, binary data);
    // Resets the outgoing stream after everything queued on it has gone.
    void closeStream(uint16_t stream) { closeStreams({stream}); }
    void closeStreams(std::vector<uint16_t> streams);
    size_t bufferedAmount(uint16_t stream) const;
    void setBufferedAmountLowThreshold(uint16_t stream, size_t threshold);
    void stop();
    State state() const { return state_.load(); }

    // Bytes of DATA chunks a packet may carry: the 1200-byte path MTU less the SCTP common
    // header, DTLS record overhead (AES-GCM), UDP and IPv4 headers.
    static constexpr uint32_t kPathMtu = 1200 - 12 - 37 - 8 - 20;

private:
    struct Outgoing {
        uint16_t stream = 0;
        uint32_t ppid = 0;
        Reliability reliability;
        binary data;
        size_t offset = 0;
        bool reset = false;  // a stream reset request instead of a message
        std::vector<uint16_t> resetStreams;
    };
    enum class SendResult { Done, Blocked, Failed };
    // What a flush leaves for the callbacks, run once the lock is released.
    struct FlushEvents {
        std::vector<uint16_t> lows;
        std::vector<std::pair<uint16_t, std::string>> failed;
    };
    struct StreamBuffer {
        size_t amount = 0;        // bytes queued here, not yet taken by the SCTP stack
        size_t lowThreshold = 0;  // onBufferedAmountLow fires when amount falls to this
        bool above = false;       // amount went above lowThreshold since the last notification
    };

    static int WriteCallback(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t df);
    static void UpcallCallback(struct socket* sock, void* arg, int flags);
    static void GlobalInit();

    void handleUpcall();
    void doRecv();
    void postRecv();
    void doFlush();
    // Hands queued messages to the stack; on any thread that holds no stack lock.
    void flush();
    SendResult sendLocked(Outgoing& msg);
    void flushLocked(FlushEvents& events);
    // Drops every message still queued for the stream (not its resets).
    void dropQueuedLocked(uint16_t stream);
    void notify(FlushEvents events);
    void processNotification(const uint8_t* data, size_t size);
    void changeState(State state);

    std::shared_ptr<DtlsTransport> lower_;
    uint16_t localPort_, remotePort_;
    const size_t maxMessageSize_;
    Post post_;
    Callbacks callbacks_;
    uintptr_t id_;

    mutable std::mutex mutex_;  // socket use, the send queue and the buffered amounts
    struct socket* sock_ = nullptr;
    bool connectCalled_ = false;
    bool stopped_ = false;
    std::deque<std::vector<uint8_t>> held_;
    std::deque<Outgoing> queue_;
    std::map<uint16_t, StreamBuffer> buffered_;
    std::map<uint16_t, binary> partial_;  // messages larger than one receive call
    std::set<uint16_t> discarding_;       // streams skipping the rest of an oversized message
    std::atomic<bool> recvPending_{false};
    std::atomic<bool> flushPending_{false};
    // Room appeared in the send buffer while a packet was being fed in: incoming() flushes
    // on its own thread once the stack has returned, with no hand-off to the processor.
    std::atomic<bool> writable_{false};
    // Data arrived while a packet was being fed in: incomingDone() wakes the processor once
    // for the whole run (or sooner after kMaxDeferredPackets).
    std::atomic<bool> readable_{false};
    unsigned deferredPackets_ = 0;  // used by the incoming() thread only
    int lastSendErrno_ = 0;         // under mutex_: why the last sendLocked failed
    std::atomic<State> state_{State::New};
    detail::RemoteWarning oversizedLog_{"SCTP message exceeds"};
    detail::RemoteWarning noInfoLog_{"SCTP message without receive information"};
    detail::RemoteWarning resetRefusedLog_{"SCTP stream reset refused"};
    detail::RemoteWarning unreliableLostLog_{"SCTP unreliable message not sent"};
};

}  // namespace brelin::rtc
