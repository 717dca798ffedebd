#include "rtc/SctpTransport.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "rtc/Crc32c.h"
#include "rtc/Logging.h"

namespace brelin::rtc {
namespace {

constexpr size_t kMaxHeldPackets = 128;
constexpr uint16_t kMaxStreams = 1024;
// A long run of packets still wakes the processor now and then, so that the first messages
// of the run are not held back until its end.
constexpr unsigned kMaxDeferredPackets = 16;

std::mutex g_initMutex;
bool g_initialized = false;
SctpSettings g_settings;

std::shared_mutex g_registryMutex;
std::unordered_map<uintptr_t, SctpTransport*> g_registry;
std::atomic<uintptr_t> g_nextId{1};

// The transport whose usrsctp_conninput runs on this thread, if any.
thread_local const SctpTransport* t_input = nullptr;

void ApplySettingsLocked() {
    const SctpSettings& s = g_settings;
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_recvspace(static_cast<uint32_t>(s.recvBufferSize.value_or(1024 * 1024)));
    usrsctp_sysctl_set_sctp_sendspace(static_cast<uint32_t>(s.sendBufferSize.value_or(1024 * 1024)));
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(static_cast<uint32_t>(s.maxChunksOnQueue.value_or(10 * 1024)));
    usrsctp_sysctl_set_sctp_initial_cwnd(static_cast<uint32_t>(s.initialCongestionWindow.value_or(10)));
    usrsctp_sysctl_set_sctp_max_burst_default(static_cast<uint32_t>(s.maxBurst.value_or(10)));
    usrsctp_sysctl_set_sctp_default_cc_module(s.congestionControlModule.value_or(0));
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(
        static_cast<uint32_t>(s.delayedSackTime.value_or(std::chrono::milliseconds(20)).count()));
    usrsctp_sysctl_set_sctp_rto_min_default(
        static_cast<uint32_t>(s.minRetransmitTimeout.value_or(std::chrono::milliseconds(200)).count()));
    usrsctp_sysctl_set_sctp_rto_initial_default(
        static_cast<uint32_t>(s.initialRetransmitTimeout.value_or(std::chrono::milliseconds(1000)).count()));
    uint32_t rtoMax = static_cast<uint32_t>(s.maxRetransmitTimeout.value_or(std::chrono::milliseconds(10000)).count());
    usrsctp_sysctl_set_sctp_rto_max_default(rtoMax);
    usrsctp_sysctl_set_sctp_init_rto_max_default(rtoMax);
    uint32_t rtx = s.maxRetransmitAttempts.value_or(5);
    usrsctp_sysctl_set_sctp_init_rtx_max_default(rtx);
    usrsctp_sysctl_set_sctp_assoc_rtx_max_default(rtx);
    usrsctp_sysctl_set_sctp_path_rtx_max_default(rtx);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(
        static_cast<uint32_t>(s.heartbeatInterval.value_or(std::chrono::milliseconds(10000)).count()));
}

template <typename T>
bool SetOption(struct socket* sock, int level, int name, const T& value, const char* what) {
    if (usrsctp_setsockopt(sock, level, name, &value, sizeof(value)) == 0) return true;
    RTC_ERROR("SCTP socket option " << what << " failed: " << std::strerror(errno));
    return false;
}

}  // namespace

void SctpTransport::SetSettings(SctpSettings settings) {
    std::lock_guard<std::mutex> lock(g_initMutex);
    g_settings = std::move(settings);
    if (g_initialized) ApplySettingsLocked();
}

void SctpTransport::GlobalInit() {
    std::lock_guard<std::mutex> lock(g_initMutex);
    if (g_initialized) return;
    // The stack stays up for the life of the process: its settings are process-wide and its
    // timer thread is shared by every association.
    usrsctp_init(0, &SctpTransport::WriteCallback, nullptr);
    // Checksums are computed and verified here (WriteCallback, incoming) with the CRC32
    // instruction instead of the stack's own software loop.
    usrsctp_enable_crc32c_offload();
    ApplySettingsLocked();
    g_initialized = true;
}

SctpTransport::SctpTransport(std::shared_ptr<DtlsTransport> lower, uint16_t localPort, uint16_t remotePort,
                             size_t maxMessageSize, Post post, Callbacks callbacks)
    : lower_(std::move(lower)),
      localPort_(localPort),
      remotePort_(remotePort),
      maxMessageSize_(maxMessageSize),
      post_(std::move(post)),
      callbacks_(std::move(callbacks)),
      id_(g_nextId.fetch_add(1)) {
    GlobalInit();
}

SctpTransport::~SctpTransport() {
    stop();
}

void SctpTransport::start() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_ || sock_) return;
    {
        std::unique_lock<std::shared_mutex> reg(g_registryMutex);
        g_registry[id_] = this;
    }
    usrsctp_register_address(reinterpret_cast<void*>(id_));
    struct socket* sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!sock) throw std::runtime_error(std::string("Cannot create the SCTP socket: ") + std::strerror(errno));
    sock_ = sock;
    usrsctp_set_upcall(sock, &SctpTransport::UpcallCallback, reinterpret_cast<void*>(id_));
    usrsctp_set_non_blocking(sock, 1);

    linger lin{};
    lin.l_onoff = 1;
    lin.l_linger = 0;
    SetOption(sock, SOL_SOCKET, SO_LINGER, lin, "SO_LINGER");

    sctp_assoc_value reset{};
    reset.assoc_id = SCTP_ALL_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    SetOption(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset, "SCTP_ENABLE_STREAM_RESET");
    int on = 1;
    SetOption(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, on, "SCTP_RECVRCVINFO");
    SetOption(sock, IPPROTO_SCTP, SCTP_NODELAY, on, "SCTP_NODELAY");
    SetOption(sock, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, on, "SCTP_EXPLICIT_EOR");
    int interleave = 0;
    SetOption(sock, IPPROTO_SCTP, SCTP_FRAGMENT_INTERLEAVE, interleave, "SCTP_FRAGMENT_INTERLEAVE");

    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_SENDER_DRY_EVENT, SCTP_STREAM_RESET_EVENT}) {
        sctp_event ev{};
        ev.se_assoc_id = SCTP_ALL_ASSOC;
        ev.se_on = 1;
        ev.se_type = type;
        SetOption(sock, IPPROTO_SCTP, SCTP_EVENT, ev, "SCTP_EVENT");
    }

    sctp_paddrparams spp{};
    spp.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
    spp.spp_pathmtu = kPathMtu;
    SetOption(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, spp, "SCTP_PEER_ADDR_PARAMS");

    uint16_t streams;
    {
        std::lock_guard<std::mutex> settingsLock(g_initMutex);
        streams = std::clamp<uint16_t>(g_settings.maxStreams.value_or(kMaxStreams), 1, kMaxStreams);
    }
    sctp_initmsg init{};
    init.sinit_num_ostreams = streams;
    init.sinit_max_instreams = streams;
    SetOption(sock, IPPROTO_SCTP, SCTP_INITMSG, init, "SCTP_INITMSG");

    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(localPort_);
    local.sconn_addr = reinterpret_cast<void*>(id_);
    if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error(std::string("Cannot bind the SCTP socket: ") + std::strerror(errno));

    sockaddr_conn remote{};
    remote.sconn_family = AF_CONN;
    remote.sconn_port = htons(remotePort_);
    remote.sconn_addr = reinterpret_cast<void*>(id_);
    state_ = State::Connecting;
    int ret = usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    if (ret != 0 && errno != EINPROGRESS)
        throw std::runtime_error(std::string("SCTP connect failed: ") + std::strerror(errno));
    connectCalled_ = true;
    // An INIT that arrives before the local connect would be answered with an ABORT: packets
    // are held until now.
    std::deque<std::vector<uint8_t>> held;
    held.swap(held_);
    lock.unlock();
    for (auto& p : held) usrsctp_conninput(reinterpret_cast<void*>(id_), p.data(), p.size(), 0);
}

void SctpTransport::incoming(const uint8_t* data, size_t size) {
    if (!SctpChecksumValid(data, size)) {
        RTC_VERBOSE("Dropping an SCTP packet of " << size << " bytes with a bad checksum");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        if (!connectCalled_) {
            if (held_.size() < kMaxHeldPackets) held_.emplace_back(data, data + size);
            return;
        }
    }
    const SctpTransport* outer = t_input;
    t_input = this;
    usrsctp_conninput(reinterpret_cast<void*>(id_), data, size, 0);
    t_input = outer;
    // A SACK that made room lets this thread send what waits, at once and without a wake-up.
    if (writable_.exchange(false)) flush();
    if (readable_.load(std::memory_order_relaxed) && ++deferredPackets_ >= kMaxDeferredPackets) incomingDone();
}

void SctpTransport::incomingDone() {
    deferredPackets_ = 0;
    if (readable_.exchange(false)) postRecv();
}

void SctpTransport::postRecv() {
    if (recvPending_.exchange(true)) return;
    std::weak_ptr<SctpTransport> weak = weak_from_this();
    post_([weak] {
        if (auto s = weak.lock()) s->doRecv();
    });
}

int SctpTransport::WriteCallback(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
    SetSctpChecksum(static_cast<uint8_t*>(buffer), length);
    std::shared_lock<std::shared_mutex> reg(g_registryMutex);
    auto it = g_registry.find(reinterpret_cast<uintptr_t>(addr));
    if (it == g_registry.end()) return -1;
    return it->second->lower_->send(static_cast<const uint8_t*>(buffer), length) ? 0 : -1;
}

void SctpTransport::UpcallCallback(struct socket* sock, void* arg, int) {
    std::shared_lock<std::shared_mutex> reg(g_registryMutex);
    auto it = g_registry.find(reinterpret_cast<uintptr_t>(arg));
    if (it == g_registry.end()) return;
    int events = usrsctp_get_events(sock);
    SctpTransport* self = it->second;
    // The stack calls this with its own locks held: the work happens on the processor, or on
    // this thread once usrsctp_conninput has returned when the event came from inside it.
    if (events & SCTP_EVENT_READ) {
        if (t_input == self)
            self->readable_ = true;
        else
            self->postRecv();
    }
    if (events & SCTP_EVENT_WRITE) {
        if (t_input == self) {
            self->writable_ = true;
        } else if (!self->flushPending_.exchange(true)) {
            std::weak_ptr<SctpTransport> weak = self->weak_from_this();
            self->post_([weak] {
                if (auto s = weak.lock()) s->doFlush();
            });
        }
    }
}

void SctpTransport::doRecv() {
    recvPending_ = false;
    static thread_local std::vector<uint8_t> buffer(65536);
    while (true) {
        sctp_rcvinfo info{};
        socklen_t infoLen = sizeof info;
        unsigned int infoType = 0;
        int flags = 0;
        sockaddr_conn from{};
        socklen_t fromLen = sizeof from;
        ssize_t n;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_ || !sock_) return;
            n = usrsctp_recvv(sock_, buffer.data(), buffer.size(), reinterpret_cast<sockaddr*>(&from), &fromLen, &info,
                              &infoLen, &infoType, &flags);
        }
        if (n < 0) {
            if (errno == EWOULDBLOCK || errno == EAGAIN) return;
            if (errno == ECONNRESET || errno == ENOTCONN) {
                changeState(state_ == State::Connected ? State::Disconnected : State::Failed);
                return;
            }
            RTC_WARN("SCTP receive failed: " << std::strerror(errno));
            return;
        }
        if (n == 0) {
            changeState(state_ == State::Connected ? State::Disconnected : State::Failed);
            return;
        }
        if (flags & MSG_NOTIFICATION) {
            processNotification(buffer.data(), static_cast<size_t>(n));
            continue;
        }
        if (infoType != SCTP_RECVV_RCVINFO) {
            RTC_WARN_REMOTE(noInfoLog_, "SCTP message without receive information dropped");
            continue;
        }
        uint16_t stream = info.rcv_sid;
        uint32_t ppid = ntohl(info.rcv_ppid);
        if (discarding_.count(stream)) {
            if (flags & MSG_EOR) discarding_.erase(stream);
            continue;
        }
        binary& part = partial_[stream];
        // The peer was told the largest message this end takes (a=max-message-size).
        if (part.size() + static_cast<size_t>(n) > maxMessageSize_) {
            RTC_WARN_REMOTE(oversizedLog_,
                            "SCTP message on stream " << stream << " exceeds " << maxMessageSize_ << " bytes; dropped");
            partial_.erase(stream);
            if (!(flags & MSG_EOR)) discarding_.insert(stream);
            continue;
        }
        auto* bytes = reinterpret_cast<const std::byte*>(buffer.data());
        if (!(flags & MSG_EOR)) {
            part.insert(part.end(), bytes, bytes + n);
            continue;
        }
        binary message;
        if (part.empty()) {
            message.assign(bytes, bytes + n);
        } else {
            part.insert(part.end(), bytes, bytes + n);
            message.swap(part);
        }
        partial_.erase(stream);
        if (callbacks_.onMessage) callbacks_.onMessage(stream, ppid, std::move(message));
    }
}

void SctpTransport::processNotification(const uint8_t* data, size_t size) {
    const auto* n = reinterpret_cast<const sctp_notification*>(data);
    if (size < sizeof(n->sn_header)) return;
    if (n->sn_header.sn_length > size) return;
    switch (n->sn_header.sn_type) {
        case SCTP_ASSOC_CHANGE: {
            if (size < sizeof(sctp_assoc_change)) return;
            const auto& ac = n->sn_assoc_change;
            switch (ac.sac_state) {
                case SCTP_COMM_UP:
                    RTC_INFO("SCTP association up");
                    changeState(State::Connected);
                    break;
                case SCTP_COMM_LOST:
                    RTC_INFO("SCTP association ended (aborted by the peer or timed out)");
                    changeState(state_ == State::Connected ? State::Disconnected : State::Failed);
                    break;
                case SCTP_SHUTDOWN_COMP:
                    RTC_INFO("SCTP association shut down");
                    changeState(State::Disconnected);
                    break;
                case SCTP_CANT_STR_ASSOC:
                    RTC_ERROR("SCTP association could not start");
                    changeState(State::Failed);
                    break;
                default:
                    break;
            }
            break;
        }
        case SCTP_STREAM_RESET_EVENT: {
            if (size < sizeof(sctp_stream_reset_event)) return;
            const auto& ev = n->sn_strreset_event;
            size_t length = std::min<size_t>(ev.strreset_length, size);
            size_t count = length > sizeof(sctp_stream_reset_event)
                               ? (length - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t)
                               : 0;
            if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
                RTC_WARN_REMOTE(resetRefusedLog_, "SCTP stream reset refused by the peer");
            } else if (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
                for (size_t i = 0; i < count; ++i) {
                    if (callbacks_.onStreamReset) callbacks_.onStreamReset(ev.strreset_stream_list[i]);
                }
            }
            // A reset queued behind this one may go now.
            doFlush();
            break;
        }
        default:
            break;
    }
}

bool SctpTransport::send(uint16_t stream, uint32_t ppid, const Reliability& reliability, binary data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || !sock_ || state_ != State::Connected) return false;
    Outgoing msg;
    msg.stream = stream;
    msg.ppid = ppid;
    msg.reliability = reliability;
    msg.data = std::move(data);
    if (queue_.empty()) {
        SendResult r = sendLocked(msg);
        if (r == SendResult::Done) return true;
        if (r == SendResult::Failed) return false;
    }
    StreamBuffer& b = buffered_[stream];
    b.amount += msg.data.size() - msg.offset;
    if (b.amount > b.lowThreshold) b.above = true;
    queue_.push_back(std::move(msg));
    return true;
}

void SctpTransport::closeStreams(std::vector<uint16_t> streams) {
    if (streams.empty()) return;
    FlushEvents events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || !sock_) return;
        Outgoing reset{};
        reset.stream = streams.front();
        reset.reset = true;
        reset.resetStreams = std::move(streams);
        queue_.push_back(std::move(reset));
        if (queue_.size() == 1) flushLocked(events);
    }
    notify(std::move(events));
}

size_t SctpTransport::bufferedAmount(uint16_t stream) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = buffered_.find(stream);
    return it == buffered_.end() ? 0 : it->second.amount;
}

void SctpTransport::setBufferedAmountLowThreshold(uint16_t stream, size_t threshold) {
    std::lock_guard<std::mutex> lock(mutex_);
    buffered_[stream].lowThreshold = threshold;
}

SctpTransport::SendResult SctpTransport::sendLocked(Outgoing& msg) {
    if (msg.reset) {
        size_t count = msg.resetStreams.size();
        std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + count * sizeof(uint16_t));
        auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
        srs->srs_assoc_id = SCTP_ALL_ASSOC;
        srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
        srs->srs_number_streams = static_cast<uint16_t>(count);
        for (size_t i = 0; i < count; ++i) srs->srs_stream_list[i] = msg.resetStreams[i];
        if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, static_cast<socklen_t>(buf.size())) != 0) {
            if (errno == EBUSY || errno == EAGAIN || errno == EINPROGRESS || errno == EALREADY)
                return SendResult::Blocked;
            // Already reset, or the association is gone: nothing left to close.
            RTC_DEBUG("SCTP stream reset of " << msg.stream << " failed: " << std::strerror(errno));
        }
        return SendResult::Done;
    }
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = msg.stream;
    spa.sendv_sndinfo.snd_ppid = htonl(msg.ppid);
    spa.sendv_sndinfo.snd_flags = SCTP_EOR | (msg.reliability.unordered ? SCTP_UNORDERED : 0);
    if (msg.reliability.maxPacketLifeTime) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = static_cast<uint32_t>(msg.reliability.maxPacketLifeTime->count());
    } else if (msg.reliability.maxRetransmits) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = *msg.reliability.maxRetransmits;
    }
    size_t remaining = msg.data.size() - msg.offset;
    ssize_t n =
        usrsctp_sendv(sock_, msg.data.data() + msg.offset, remaining, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    if (n >= 0) {
        msg.offset += static_cast<size_t>(n);
        return msg.offset >= msg.data.size() ? SendResult::Done : SendResult::Blocked;
    }
    if (errno == EWOULDBLOCK || errno == EAGAIN) return SendResult::Blocked;
    lastSendErrno_ = errno;
    RTC_WARN("SCTP send on stream " << msg.stream << " failed: " << std::strerror(lastSendErrno_));
    return SendResult::Failed;
}

void SctpTransport::flushLocked(FlushEvents& events) {
    while (!queue_.empty()) {
        Outgoing& msg = queue_.front();
        size_t before = msg.offset;
        SendResult r = sendLocked(msg);
        if (msg.reset) {
            if (r == SendResult::Blocked) return;
            queue_.pop_front();
            continue;
        }
        const uint16_t stream = msg.stream;
        size_t sent = r == SendResult::Failed ? msg.data.size() - before : msg.offset - before;
        if (sent > 0) {
            StreamBuffer& b = buffered_[stream];
            b.amount = b.amount > sent ? b.amount - sent : 0;
            if (b.above && b.amount <= b.lowThreshold) {
                b.above = false;
                events.lows.push_back(stream);
            }
        }
        if (r == SendResult::Blocked) return;
        if (r == SendResult::Failed) {
            const bool reliable = !msg.reliability.maxPacketLifeTime && !msg.reliability.maxRetransmits;
            queue_.pop_front();
            if (reliable) {
                // send() said yes to this message: it must not vanish. What the stream still has
                // queued would arrive after a gap, so it goes too, and the channel is failed.
                dropQueuedLocked(stream);
                events.failed.emplace_back(stream, std::strerror(lastSendErrno_));
            } else {
                RTC_WARN_REMOTE(unreliableLostLog_, "SCTP dropped an unreliable message on stream " << stream);
            }
            continue;
        }
        queue_.pop_front();
    }
}

void SctpTransport::dropQueuedLocked(uint16_t stream) {
    std::deque<Outgoing> kept;
    for (auto& m : queue_)
        if (m.reset || m.stream != stream) kept.push_back(std::move(m));
    queue_.swap(kept);
    auto it = buffered_.find(stream);
    if (it != buffered_.end()) {
        it->second.amount = 0;
        it->second.above = false;
    }
}

void SctpTransport::flush() {
    FlushEvents events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || !sock_ || queue_.empty()) return;
        flushLocked(events);
    }
    notify(std::move(events));
}

void SctpTransport::doFlush() {
    flushPending_ = false;
    flush();
}

void SctpTransport::notify(FlushEvents events) {
    if (events.lows.empty() && events.failed.empty()) return;
    std::weak_ptr<SctpTransport> weak = weak_from_this();
    post_([weak, events = std::move(events)] {
        auto self = weak.lock();
        if (!self) return;
        if (self->callbacks_.onSendFailed)
            for (const auto& [stream, error] : events.failed) self->callbacks_.onSendFailed(stream, error);
        if (self->callbacks_.onBufferedAmountLow)
            for (uint16_t stream : events.lows) self->callbacks_.onBufferedAmountLow(stream);
    });
}

void SctpTransport::stop() {
    struct socket* sock;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        sock = sock_;
        queue_.clear();
        held_.clear();
    }
    if (sock) {
        // Closing with a zero linger aborts the association, which tells the peer at once.
        usrsctp_shutdown(sock, SHUT_RDWR);
        usrsctp_close(sock);
    }
    {
        std::unique_lock<std::shared_mutex> reg(g_registryMutex);
        g_registry.erase(id_);
    }
    if (sock) usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    std::lock_guard<std::mutex> lock(mutex_);
    sock_ = nullptr;
}

void SctpTransport::changeState(State state) {
    State old = state_.exchange(state);
    if (old == state) return;
    if (callbacks_.onState) callbacks_.onState(state);
}

}  // namespace brelin::rtc
