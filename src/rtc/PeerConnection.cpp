#include "rtc/PeerConnection.h"

#include <openssl/rand.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "rtc/Callback.h"
#include "rtc/Certificate.h"
#include "rtc/Dcep.h"
#include "rtc/DtlsTransport.h"
#include "rtc/IceTransport.h"
#include "rtc/Logging.h"
#include "rtc/Processor.h"
#include "rtc/SctpTransport.h"

namespace brelin::rtc {
namespace {

constexpr uint16_t kLocalSctpPort = 5000;
constexpr size_t kDefaultMaxMessageSize = 262144;
constexpr size_t kRemoteDefaultMaxMessageSize = 65536;  // when the peer announces nothing
// Remote candidates this end checks, from the description and trickled: every one costs
// connectivity checks to an address the peer chose. Stacks send a handful per network interface.
constexpr size_t kMaxRemoteCandidates = 48;
constexpr uint16_t kMaxStreamId = 1023;
// Channels the peer opens that the application does not keep (no onDataChannel, or it lets them
// go): each costs an acknowledgement and a stream reset, so a peer gets only a few per connection.
constexpr size_t kMaxUntakenChannels = 16;

// ICE skips these (mDNS names it cannot resolve, TCP): they take no candidate place.
bool IceTakes(const Candidate& c) {
    return !c.isMdns() && c.transportType() == Candidate::TransportType::Udp;
}

std::string RandomSessionId() {
    uint64_t v = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    return std::to_string(v >> 2);
}

}  // namespace

std::string ToString(PeerConnection::State state) {
    switch (state) {
        case PeerConnection::State::New:
            return "New";
        case PeerConnection::State::Connecting:
            return "Connecting";
        case PeerConnection::State::Connected:
            return "Connected";
        case PeerConnection::State::Disconnected:
            return "Disconnected";
        case PeerConnection::State::Failed:
            return "Failed";
        case PeerConnection::State::Closed:
            return "Closed";
    }
    return "Unknown";
}

std::string ToString(PeerConnection::GatheringState state) {
    switch (state) {
        case PeerConnection::GatheringState::New:
            return "New";
        case PeerConnection::GatheringState::InProgress:
            return "InProgress";
        case PeerConnection::GatheringState::Complete:
            return "Complete";
    }
    return "Unknown";
}

class PeerConnectionCore : public std::enable_shared_from_this<PeerConnectionCore> {
public:
    using State = PeerConnection::State;
    using GatheringState = PeerConnection::GatheringState;

    explicit PeerConnectionCore(Configuration config)
        : config_(std::move(config)),
          processor_(std::make_unique<Processor>("rtc-pc")),
          certificate_(Certificate::Generate()) {}

    ~PeerConnectionCore() { close(false); }

    void setLocalDescription(Description::Type type);
    void setRemoteDescription(Description description);
    void addRemoteCandidate(Candidate candidate);
    std::shared_ptr<DataChannel> createDataChannel(std::string label, DataChannelInit init);
    bool getSelectedCandidatePair(Candidate* local, Candidate* remote);
    std::optional<Description> localDescription() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return local_;
    }
    std::optional<Description> remoteDescription() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return remote_;
    }
    State state() const { return state_.load(); }
    GatheringState gatheringState() const { return gathering_.load(); }
    void close(bool withCallbacks);

    CallbackSlot<Description> onLocalDescription;
    CallbackSlot<Candidate> onLocalCandidate;
    CallbackSlot<State> onStateChange;
    CallbackSlot<GatheringState> onGatheringStateChange;
    CallbackSlot<std::shared_ptr<DataChannel>> onDataChannel;

private:
    // Runs f on the processor with the connection alive, unless it is gone by then.
    template <typename F>
    void post(F f) {
        std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
        processor_->post([weak, f = std::move(f)]() mutable {
            if (auto self = weak.lock()) f(*self);
        });
    }
    DataChannel::Post channelPost() {
        std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
        return [weak](std::function<void()> task) {
            if (auto self = weak.lock()) self->processor_->post(std::move(task));
        };
    }

    void ensureIceLocked(bool controlling);
    void createTransportsLocked();
    void maybeStartDtls();
    std::optional<uint16_t> allocateStreamLocked(bool client) const;

    void handleIceState(IceTransport::State s);
    void handleGathering(IceTransport::GatheringState s);
    void handleLocalCandidate(Candidate c);
    void handleDtlsState(DtlsTransport::State s);
    void handleSctpState(SctpTransport::State s);
    void handleSctpMessage(uint16_t stream, uint32_t ppid, binary data);
    void handleDcep(uint16_t stream, const binary& data);
    void handleStreamReset(uint16_t stream);
    void handleBufferedAmountLow(uint16_t stream);
    void handleSendFailed(uint16_t stream, const std::string& error);
    // Under mutex_: takes one of the connection's remote candidate places, logging once when
    // there are none left.
    bool takeCandidatePlaceLocked();
    void openPendingChannels();
    void closeAllChannels();
    void changeState(State s);
    std::shared_ptr<DataChannel> channelFor(uint16_t stream);
    size_t remoteMaxMessageSize() const;

    const Configuration config_;
    std::unique_ptr<Processor> processor_;
    std::shared_ptr<Certificate> certificate_;

    mutable std::mutex mutex_;
    std::shared_ptr<IceTransport> ice_;
    std::shared_ptr<DtlsTransport> dtls_;
    std::shared_ptr<SctpTransport> sctp_;
    std::atomic<SctpTransport*> sctpRaw_{nullptr};
    std::optional<Description> local_, remote_;
    std::vector<Candidate> pendingCandidates_;
    size_t remoteCandidates_ = 0;  // handed to ICE or waiting in pendingCandidates_
    bool candidateLimitLogged_ = false;
    size_t untakenChannels_ = 0;
    bool untakenLimitLogged_ = false;
    std::map<uint16_t, std::weak_ptr<DataChannel>> channels_;
    std::vector<std::weak_ptr<DataChannel>> unassigned_;
    bool closed_ = false;

    std::atomic<bool> closing_{false};
    std::mutex closeMutex_;
    std::atomic<State> state_{State::New};
    std::atomic<GatheringState> gathering_{GatheringState::New};
    detail::RemoteWarning dcepLog_{"DCEP open refused"};
    detail::RemoteWarning ppidLog_{"Message with unknown payload protocol"};
};

void PeerConnectionCore::ensureIceLocked(bool controlling) {
    if (ice_) return;
    Processor* processor = processor_.get();
    std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
    // These run on libnice's threads: they only hand work to the processor (never lock the
    // connection there, whose last owner could then be that thread).
    IceTransport::Callbacks cb;
    cb.onLocalCandidate = [processor, weak](Candidate c) {
        processor->post([weak, c = std::move(c)]() mutable {
            if (auto self = weak.lock()) self->handleLocalCandidate(std::move(c));
        });
    };
    cb.onGatheringState = [processor, weak](IceTransport::GatheringState s) {
        processor->post([weak, s] {
            if (auto self = weak.lock()) self->handleGathering(s);
        });
    };
    cb.onState = [processor, weak](IceTransport::State s) {
        processor->post([weak, s] {
            if (auto self = weak.lock()) self->handleIceState(s);
        });
    };
    ice_ = std::make_shared<IceTransport>(config_, controlling, std::move(cb));
}

void PeerConnectionCore::createTransportsLocked() {
    if (dtls_ || !local_ || !remote_ || !ice_) return;
    bool client;
    if (local_->type() == Description::Type::Offer) {
        // An answer without a=setup means active (RFC 4145), making this end the server.
        client = remote_->role() == Description::Role::Passive;
    } else {
        client = local_->role() == Description::Role::Active;
    }
    Processor* processor = processor_.get();
    std::weak_ptr<PeerConnectionCore> weak = weak_from_this();
    DtlsTransport::Callbacks dcb;
    // The DTLS data path runs on the ICE thread, which close() ends before the connection can go;
    // holding the connection there could make that thread its last owner.
    PeerConnectionCore* raw = this;
    dcb.onData = [raw](const uint8_t* data, size_t size) {
        if (auto* sctp = raw->sctpRaw_.load()) sctp->incoming(data, size);
    };
    dcb.onBatchEnd = [raw] {
        if (auto* sctp = raw->sctpRaw_.load()) sctp->incomingDone();
    };
    dcb.onState = [processor, weak](DtlsTransport::State s) {
        processor->post([weak, s] {
            if (auto self = weak.lock()) self->handleDtlsState(s);
        });
    };
    auto scheduler = [processor](std::chrono::microseconds delay, std::function<void()> f) {
        processor->postDelayed(delay, std::move(f));
    };
    dtls_ =
        std::make_shared<DtlsTransport>(ice_, certificate_, client, remote_->fingerprints(), scheduler, std::move(dcb));

    // These run on the processor inside the SCTP receive and flush work, which holds only the
    // transport: each call holds the connection itself, since the application may drop its last
    // reference inside a channel callback while one notification still has streams to report.
    SctpTransport::Callbacks scb;
    scb.onState = [weak](SctpTransport::State s) {
        if (auto self = weak.lock()) self->handleSctpState(s);
    };
    scb.onMessage = [weak](uint16_t stream, uint32_t ppid, binary data) {
        if (auto self = weak.lock()) self->handleSctpMessage(stream, ppid, std::move(data));
    };
    scb.onStreamReset = [weak](uint16_t stream) {
        if (auto self = weak.lock()) self->handleStreamReset(stream);
    };
    scb.onBufferedAmountLow = [weak](uint16_t stream) {
        if (auto self = weak.lock()) self->handleBufferedAmountLow(stream);
    };
    scb.onSendFailed = [weak](uint16_t stream, std::string error) {
        if (auto self = weak.lock()) self->handleSendFailed(stream, error);
    };
    auto sctpPost = [processor](std::function<void()> f) { processor->post(std::move(f)); };
    sctp_ = std::make_shared<SctpTransport>(dtls_, kLocalSctpPort, remote_->sctpPort().value_or(5000),
                                            local_->maxMessageSize().value_or(kDefaultMaxMessageSize), sctpPost,
                                            std::move(scb));
    sctpRaw_ = sctp_.get();
    if (!client) dtls_->start();
}

void PeerConnectionCore::maybeStartDtls() {
    std::shared_ptr<DtlsTransport> dtls;
    std::shared_ptr<IceTransport> ice;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        dtls = dtls_;
        ice = ice_;
    }
    if (dtls && ice && ice->state() == IceTransport::State::Connected) dtls->start();
}

void PeerConnectionCore::setLocalDescription(Description::Type type) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_ || local_) return;
    bool answer = remote_ && remote_->type() == Description::Type::Offer;
    if (type == Description::Type::Offer && answer) throw std::logic_error("Cannot offer while answering an offer");
    if ((type == Description::Type::Answer || type == Description::Type::Pranswer) && !answer)
        throw std::logic_error("No remote offer to answer");
    if (type == Description::Type::Rollback) throw std::logic_error("Rollback is not supported");
    ensureIceLocked(!answer);

    Description::LocalParams p;
    p.type = answer ? Description::Type::Answer : Description::Type::Offer;
    p.sessionId = RandomSessionId();
    p.iceUfrag = ice_->localUfrag();
    p.icePwd = ice_->localPwd();
    p.fingerprint = {"sha-256", certificate_->fingerprint()};
    p.maxMessageSize = config_.maxMessageSize.value_or(kDefaultMaxMessageSize);
    p.sctpPort = kLocalSctpPort;
    if (answer) {
        p.mid = remote_->mid();
        p.legacySctpmap = remote_->legacySctpmap();
        p.rejected = remote_->otherMedia();
        p.role = remote_->role() == Description::Role::Active ? Description::Role::Passive : Description::Role::Active;
    } else {
        p.role = Description::Role::ActPass;
    }
    local_ = Description::Local(p);
    if (answer) createTransportsLocked();
    Description desc = *local_;
    auto ice = ice_;
    lock.unlock();

    RTC_INFO("Local description created (" << desc.typeString() << ")");
    post([desc](PeerConnectionCore& self) { self.onLocalDescription(desc); });
    ice->gather();
    if (answer) maybeStartDtls();
}

void PeerConnectionCore::setRemoteDescription(Description description) {
    auto reject = [](const std::string& why) {
        RTC_WARN("Remote description rejected: " << why);
        throw std::invalid_argument(why);
    };
    if (!description.hasApplication()) reject("the description has no data channel (SCTP) section");
    if (!description.iceUfrag() || !description.icePwd()) reject("the description has no ICE credentials");
    if (description.fingerprints().empty()) reject("the description has no usable DTLS fingerprint");

    bool isOffer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        if (remote_) {
            RTC_WARN("Remote description already set; renegotiation is not supported");
            return;
        }
        if (description.type() == Description::Type::Unspec) {
            description.hintType(local_ && local_->type() == Description::Type::Offer ? Description::Type::Answer
                                                                                      : Description::Type::Offer);
        }
        Description::Type type = description.type();
        if (type == Description::Type::Rollback) throw std::logic_error("Rollback is not supported");
        isOffer = type == Description::Type::Offer;
        if (isOffer && local_) throw std::logic_error("Remote offer while a local offer is outstanding");
        if (!isOffer && !(local_ && local_->type() == Description::Type::Offer))
            throw std::logic_error("Remote answer without a local offer");

        remote_ = description;
        ensureIceLocked(!isOffer);
        ice_->setRemoteCredentials(*remote_->iceUfrag(), *remote_->icePwd());
        // Trickled ones first: they hold their places already.
        std::vector<Candidate> candidates;
        candidates.swap(pendingCandidates_);
        const size_t trickled = candidates.size();
        remoteCandidates_ = 0;
        candidates.insert(candidates.end(), remote_->candidates().begin(), remote_->candidates().end());
        for (size_t i = 0; i < candidates.size(); ++i) {
            const Candidate& c = candidates[i];
            if ((!c.mid().empty() && c.mid() != remote_->mid()) || !IceTakes(c)) continue;
            if (i >= trickled && remoteCandidates_ >= kMaxRemoteCandidates) {
                takeCandidatePlaceLocked();  // logs once
                break;
            }
            bool used = false;
            try {
                used = ice_->addRemoteCandidate(c);
            } catch (const std::invalid_argument& e) {
                RTC_DEBUG("Remote candidate ignored: " << e.what());
            }
            if (used) ++remoteCandidates_;
        }
        if (remote_->endOfCandidates()) ice_->remoteGatheringDone();
        createTransportsLocked();
    }
    RTC_INFO("Remote description set (" << description.typeString() << ")");
    if (isOffer) {
        setLocalDescription(Description::Type::Answer);
    } else {
        maybeStartDtls();
    }
}

bool PeerConnectionCore::takeCandidatePlaceLocked() {
    if (remoteCandidates_ < kMaxRemoteCandidates) {
        ++remoteCandidates_;
        return true;
    }
    if (!candidateLimitLogged_) {
        candidateLimitLogged_ = true;
        RTC_WARN("The peer sent more than " << kMaxRemoteCandidates << " remote candidates; ignoring the rest of them");
    }
    return false;
}

void PeerConnectionCore::addRemoteCandidate(Candidate candidate) {
    std::shared_ptr<IceTransport> ice;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        if (!IceTakes(candidate)) {
            RTC_DEBUG("Ignoring remote candidate " << candidate.candidate());
            return;
        }
        if (!remote_ || !ice_) {
            if (takeCandidatePlaceLocked()) pendingCandidates_.push_back(std::move(candidate));
            return;
        }
        if (!candidate.mid().empty() && candidate.mid() != remote_->mid()) {
            RTC_DEBUG("Ignoring a candidate for media section \"" << candidate.mid() << "\"");
            return;
        }
        if (!takeCandidatePlaceLocked()) return;
        ice = ice_;
    }
    // A candidate ICE does not use after all (one it already has) gives its place back.
    bool used = false;
    try {
        used = ice->addRemoteCandidate(candidate);
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        --remoteCandidates_;
        throw;
    }
    if (!used) {
        std::lock_guard<std::mutex> lock(mutex_);
        --remoteCandidates_;
    }
}

std::optional<uint16_t> PeerConnectionCore::allocateStreamLocked(bool client) const {
    for (uint16_t id = client ? 0 : 1; id <= kMaxStreamId; id += 2) {
        if (!channels_.count(id)) return id;
    }
    return std::nullopt;
}

size_t PeerConnectionCore::remoteMaxMessageSize() const {
    size_t v =
        remote_ ? remote_->maxMessageSize().value_or(kRemoteDefaultMaxMessageSize) : kRemoteDefaultMaxMessageSize;
    // RFC 8841: zero means the peer accepts messages of any size.
    return v == 0 ? 64 * 1024 * 1024 : v;
}

std::shared_ptr<DataChannel> PeerConnectionCore::createDataChannel(std::string label, DataChannelInit init) {
    if (init.reliability.maxPacketLifeTime && init.reliability.maxRetransmits)
        throw std::invalid_argument("maxPacketLifeTime and maxRetransmits are mutually exclusive");
    if (label.size() > 65535 || init.protocol.size() > 65535) throw std::invalid_argument("label too long");
    std::shared_ptr<DataChannel> channel(
        new DataChannel(std::move(label), init.protocol, init.reliability, init.negotiated, channelPost()));
    std::shared_ptr<SctpTransport> sctp;
    uint16_t stream = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) throw std::logic_error("Peer connection is closed");
        if (init.id) {
            if (*init.id > kMaxStreamId) throw std::invalid_argument("Data channel id out of range");
            if (channels_.count(*init.id)) throw std::invalid_argument("Data channel id already in use");
        }
        bool connected = sctp_ && sctp_->state() == SctpTransport::State::Connected && dtls_;
        if (!connected) {
            if (init.id) channels_[*init.id] = channel;
            unassigned_.push_back(channel);
            if (init.id) channel->assign(*init.id, {}, remoteMaxMessageSize());
            return channel;
        }
        auto id = init.id ? init.id : allocateStreamLocked(dtls_->isClient());
        if (!id) throw std::runtime_error("No free data channel stream");
        stream = *id;
        channels_[stream] = channel;
        sctp = sctp_;
        channel->assign(stream, sctp, remoteMaxMessageSize());
    }
    if (channel->negotiated()) {
        std::weak_ptr<DataChannel> weak = channel;
        processor_->post([weak] {
            if (auto c = weak.lock()) c->triggerOpen();
        });
    } else {
        channel->sendRaw(SctpTransport::Dcep, dcep::BuildOpen(dcep::FromReliability(
                                                  channel->reliability(), channel->label(), channel->protocol())));
    }
    return channel;
}

void PeerConnectionCore::openPendingChannels() {
    std::vector<std::shared_ptr<DataChannel>> toOpen;
    std::shared_ptr<SctpTransport> sctp;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!sctp_ || !dtls_) return;
        sctp = sctp_;
        for (auto& weak : unassigned_) {
            auto ch = weak.lock();
            if (!ch || ch->isClosed()) continue;
            std::optional<uint16_t> id = ch->id();
            if (!id) {
                id = allocateStreamLocked(dtls_->isClient());
                if (!id) {
                    RTC_ERROR("No free stream for data channel \"" << ch->label() << "\"");
                    continue;
                }
            }
            channels_[*id] = ch;
            ch->assign(*id, sctp, remoteMaxMessageSize());
            toOpen.push_back(ch);
        }
        unassigned_.clear();
    }
    for (auto& ch : toOpen) {
        if (ch->negotiated()) {
            ch->triggerOpen();
        } else {
            ch->sendRaw(SctpTransport::Dcep,
                        dcep::BuildOpen(dcep::FromReliability(ch->reliability(), ch->label(), ch->protocol())));
        }
    }
}

std::shared_ptr<DataChannel> PeerConnectionCore::channelFor(uint16_t stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = channels_.find(stream);
    return it == channels_.end() ? nullptr : it->second.lock();
}

void PeerConnectionCore::handleSctpMessage(uint16_t stream, uint32_t ppid, binary data) {
    if (ppid == SctpTransport::Dcep) {
        handleDcep(stream, data);
        return;
    }
    auto channel = channelFor(stream);
    if (!channel) {
        RTC_DEBUG("Message on stream " << stream << " without a data channel dropped");
        return;
    }
    switch (ppid) {
        case SctpTransport::String:
            channel->incoming(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
            break;
        case SctpTransport::StringEmpty:
            channel->incoming(std::string());
            break;
        case SctpTransport::Binary:
            channel->incoming(std::move(data));
            break;
        case SctpTransport::BinaryEmpty:
            channel->incoming(binary());
            break;
        default:
            RTC_WARN_REMOTE(ppidLog_,
                            "Message with unknown payload protocol " << ppid << " on stream " << stream << " dropped");
    }
}

void PeerConnectionCore::handleDcep(uint16_t stream, const binary& data) {
    dcep::Parsed parsed = dcep::Parse(data);
    std::shared_ptr<SctpTransport> sctp;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sctp = sctp_;
    }
    if (!sctp) return;
    if (parsed.kind == dcep::Parsed::Kind::Ack) {
        if (auto ch = channelFor(stream)) ch->triggerOpen();
        return;
    }
    if (parsed.kind == dcep::Parsed::Kind::Invalid) {
        RTC_WARN_REMOTE(dcepLog_,
                        "Bad DCEP message on stream " << stream << ": " << parsed.error << "; closing the stream");
        if (auto ch = channelFor(stream)) {
            ch->triggerError("bad DCEP message: " + parsed.error);
            ch->close();
        } else {
            sctp->closeStream(stream);
        }
        return;
    }
    const dcep::OpenMessage& open = parsed.open;
    auto reliability = dcep::ToReliability(open.channelType, open.reliabilityParameter);
    if (!reliability) {
        RTC_WARN_REMOTE(dcepLog_, "DCEP open for unknown channel type 0x"
                                      << std::hex << int(open.channelType) << std::dec << " on stream " << stream
                                      << " (\"" << open.label.substr(0, 64) << "\"); closing the stream");
        sctp->closeStream(stream);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (untakenChannels_ >= kMaxUntakenChannels) {
            if (!untakenLimitLogged_) {
                untakenLimitLogged_ = true;
                RTC_WARN("The peer opened " << kMaxUntakenChannels
                                            << " data channels that the application did not take; refusing its "
                                               "further channels");
            }
            sctp->closeStream(stream);
            return;
        }
    }
    std::shared_ptr<DataChannel> channel(
        new DataChannel(open.label, open.protocol, *reliability, false, channelPost()));
    channel->opener_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = channels_.find(stream);
        if (it != channels_.end() && !it->second.expired()) {
            RTC_WARN_REMOTE(dcepLog_, "DCEP open on stream " << stream << ", which is already in use; ignored");
            return;
        }
        channels_[stream] = channel;
        channel->assign(stream, sctp, remoteMaxMessageSize());
    }
    sctp->send(stream, SctpTransport::Dcep, Reliability{}, dcep::BuildAck());
    RTC_DEBUG("Data channel \"" << open.label.substr(0, 64) << "\" opened by the peer on stream " << stream);
    onDataChannel(channel);
    channel->triggerOpen();
    // Only this function holds it now unless the application took it; it is closed as it goes.
    if (channel.use_count() == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++untakenChannels_;
    }
}

void PeerConnectionCore::handleStreamReset(uint16_t stream) {
    std::shared_ptr<DataChannel> channel;
    std::shared_ptr<SctpTransport> sctp;
    bool wasOpen = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sctp = sctp_;
        auto it = channels_.find(stream);
        if (it != channels_.end()) {
            channel = it->second.lock();
            channels_.erase(it);
        }
    }
    if (channel)
        wasOpen = channel->state_.load() == DataChannel::State::Open ||
                  channel->state_.load() == DataChannel::State::Connecting;
    // The peer closed the channel: reset our side too, as RFC 8831 asks.
    if ((wasOpen || !channel) && sctp) sctp->closeStream(stream);
    if (channel) channel->triggerClosed();
}

void PeerConnectionCore::handleBufferedAmountLow(uint16_t stream) {
    if (auto ch = channelFor(stream)) ch->triggerBufferedAmountLow();
}

void PeerConnectionCore::handleSendFailed(uint16_t stream, const std::string& error) {
    std::shared_ptr<DataChannel> channel;
    std::shared_ptr<SctpTransport> sctp;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sctp = sctp_;
        auto it = channels_.find(stream);
        if (it == channels_.end()) return;
        channel = it->second.lock();
        channels_.erase(it);
    }
    if (!channel) return;
    RTC_ERROR("Data channel \"" << channel->label() << "\": a queued message could not be sent (" << error
                                << "); closing the channel");
    // Closed here and now: the stream may be one the peer cannot take, so no reset would answer.
    if (sctp) sctp->closeStream(stream);
    channel->triggerError("a queued message could not be sent: " + error);
    channel->triggerClosed();
}

void PeerConnectionCore::closeAllChannels() {
    std::vector<std::shared_ptr<DataChannel>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, weak] : channels_)
            if (auto ch = weak.lock()) all.push_back(ch);
        for (auto& weak : unassigned_)
            if (auto ch = weak.lock()) all.push_back(ch);
        channels_.clear();
        unassigned_.clear();
    }
    for (auto& ch : all) ch->triggerClosed();
}

void PeerConnectionCore::handleIceState(IceTransport::State s) {
    switch (s) {
        case IceTransport::State::Checking:
            changeState(State::Connecting);
            break;
        case IceTransport::State::Connected:
            changeState(State::Connecting);
            maybeStartDtls();
            break;
        case IceTransport::State::Failed:
            RTC_WARN("ICE failed");
            changeState(State::Failed);
            break;
        case IceTransport::State::Disconnected:
            RTC_WARN("ICE connectivity lost");
            closeAllChannels();
            changeState(State::Disconnected);
            break;
        default:
            break;
    }
}

void PeerConnectionCore::handleGathering(IceTransport::GatheringState s) {
    GatheringState g = s == IceTransport::GatheringState::Complete     ? GatheringState::Complete
                       : s == IceTransport::GatheringState::InProgress ? GatheringState::InProgress
                                                                       : GatheringState::New;
    if (gathering_.exchange(g) == g) return;
    if (g == GatheringState::Complete) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (local_) local_->setEndOfCandidates();
    }
    onGatheringStateChange(g);
}

void PeerConnectionCore::handleLocalCandidate(Candidate c) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        if (local_) {
            c.setMid(local_->mid());
            local_->addCandidate(c);
        }
    }
    onLocalCandidate(std::move(c));
}

void PeerConnectionCore::handleDtlsState(DtlsTransport::State s) {
    switch (s) {
        case DtlsTransport::State::Connected: {
            std::shared_ptr<SctpTransport> sctp;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (closed_) return;
                sctp = sctp_;
            }
            try {
                if (sctp) sctp->start();
            } catch (const std::exception& e) {
                RTC_ERROR("SCTP start failed: " << e.what());
                changeState(State::Failed);
            }
            break;
        }
        case DtlsTransport::State::Failed:
            changeState(State::Failed);
            break;
        case DtlsTransport::State::Disconnected:
            closeAllChannels();
            changeState(State::Disconnected);
            break;
        default:
            break;
    }
}

void PeerConnectionCore::handleSctpState(SctpTransport::State s) {
    switch (s) {
        case SctpTransport::State::Connected:
            openPendingChannels();
            changeState(State::Connected);
            break;
        case SctpTransport::State::Disconnected:
            closeAllChannels();
            changeState(State::Disconnected);
            break;
        case SctpTransport::State::Failed:
            closeAllChannels();
            changeState(State::Failed);
            break;
        default:
            break;
    }
}

void PeerConnectionCore::changeState(State s) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
    }
    State old = state_.load();
    while (true) {
        if (old == s || old == State::Closed || old == State::Failed) return;
        if (state_.compare_exchange_weak(old, s)) break;
    }
    RTC_INFO("Peer connection state: " << ToString(s));
    onStateChange(s);
}

bool PeerConnectionCore::getSelectedCandidatePair(Candidate* local, Candidate* remote) {
    std::shared_ptr<IceTransport> ice;
    std::string mid;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ice = ice_;
        mid = local_ ? local_->mid() : "0";
    }
    std::string l, r;
    if (!ice || !ice->selectedPair(&l, &r)) return false;
    try {
        Candidate lc(l, mid), rc(r, mid);
        if (local) *local = lc;
        if (remote) *remote = rc;
        return true;
    } catch (const std::invalid_argument& e) {
        RTC_WARN("Selected candidate pair unreadable: " << e.what());
        return false;
    }
}

void PeerConnectionCore::close(bool withCallbacks) {
    if (closing_.exchange(true)) {
        // Wait for a close running on another thread, except from inside a callback, which that
        // close may itself be waiting for.
        if (!processor_->onThread()) std::lock_guard<std::mutex> wait(closeMutex_);
        return;
    }
    std::lock_guard<std::mutex> closeLock(closeMutex_);
    std::shared_ptr<IceTransport> ice;
    std::shared_ptr<DtlsTransport> dtls;
    std::shared_ptr<SctpTransport> sctp;
    std::vector<std::shared_ptr<DataChannel>> channels;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        ice = ice_;
        dtls = dtls_;
        sctp = sctp_;
        for (auto& [id, weak] : channels_)
            if (auto ch = weak.lock()) channels.push_back(ch);
        for (auto& weak : unassigned_)
            if (auto ch = weak.lock()) channels.push_back(ch);
    }
    RTC_INFO("Closing peer connection");
    // Reset every open stream first so the peer sees each channel close, then end the association.
    if (sctp && sctp->state() == SctpTransport::State::Connected) {
        std::vector<uint16_t> streams;
        for (auto& ch : channels) {
            auto id = ch->id();
            if (id && ch->isOpen()) streams.push_back(*id);
        }
        sctp->closeStreams(std::move(streams));
    }
    if (sctp) sctp->stop();
    if (dtls) dtls->stop();
    if (ice) ice->stop();
    sctpRaw_ = nullptr;

    if (!withCallbacks) {
        processor_->stop(false);
        return;
    }
    auto finish = [this, channels] {
        for (auto& ch : channels) ch->triggerClosed();
        if (state_.exchange(State::Closed) != State::Closed) {
            RTC_INFO("Peer connection state: Closed");
            onStateChange(State::Closed);
        }
    };
    if (processor_->onThread()) {
        finish();
        processor_->stop(false);
    } else {
        processor_->post(finish);
        processor_->stop(true);
    }
}

PeerConnection::PeerConnection() : PeerConnection(Configuration{}) {}
PeerConnection::PeerConnection(Configuration config) : core_(std::make_shared<PeerConnectionCore>(std::move(config))) {}
PeerConnection::~PeerConnection() {
    core_->close(false);
}

void PeerConnection::setLocalDescription(Description::Type type) {
    core_->setLocalDescription(type);
}
void PeerConnection::setRemoteDescription(Description description) {
    core_->setRemoteDescription(std::move(description));
}
void PeerConnection::addRemoteCandidate(Candidate candidate) {
    core_->addRemoteCandidate(std::move(candidate));
}
std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label, DataChannelInit init) {
    return core_->createDataChannel(std::move(label), std::move(init));
}
void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
    core_->onLocalDescription.set(std::move(callback));
}
void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
    core_->onLocalCandidate.set(std::move(callback));
}
void PeerConnection::onStateChange(std::function<void(State)> callback) {
    core_->onStateChange.set(std::move(callback));
}
void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
    core_->onGatheringStateChange.set(std::move(callback));
}
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
    core_->onDataChannel.set(std::move(callback));
}
bool PeerConnection::getSelectedCandidatePair(Candidate* local, Candidate* remote) {
    return core_->getSelectedCandidatePair(local, remote);
}
PeerConnection::State PeerConnection::state() const {
    return core_->state();
}
PeerConnection::GatheringState PeerConnection::gatheringState() const {
    return core_->gatheringState();
}
std::optional<Description> PeerConnection::localDescription() const {
    return core_->localDescription();
}
std::optional<Description> PeerConnection::remoteDescription() const {
    return core_->remoteDescription();
}
void PeerConnection::close() {
    core_->close(true);
}

}  // namespace brelin::rtc
