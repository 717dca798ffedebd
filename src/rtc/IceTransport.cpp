#include "rtc/IceTransport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <pthread.h>
#include <sys/socket.h>

#include <condition_variable>
#include <stdexcept>

#include "rtc/Logging.h"

namespace brelin::rtc {
namespace {

constexpr size_t kMaxHeldDatagrams = 64;

// A source that is never ready: GLib prepares it at the start of every main-loop iteration, that
// is once the previous iteration has dispatched every datagram the sockets had.
struct BatchSource {
    GSource source;
    IceTransport* owner;
};

// Numeric IPv4 (preferred) or IPv6 address of a host name; empty when it does not resolve.
std::string Resolve(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return {};
    std::string best;
    for (addrinfo* a = res; a; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
            best = buf;
            break;
        }
        if (a->ai_family == AF_INET6 && best.empty()) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
            best = buf;
        }
    }
    freeaddrinfo(res);
    return best;
}

std::string CandidateText(NiceAgent* agent, NiceCandidate* c) {
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, c);
    std::string s = sdp ? sdp : "";
    g_free(sdp);
    return s;
}

}  // namespace

IceTransport::IceTransport(const Configuration& config, bool controlling, Callbacks callbacks)
    : callbacks_(std::move(callbacks)), controlling_(controlling) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    agent_ = nice_agent_new_full(
        context_, NICE_COMPATIBILITY_RFC5245,
        static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_REGULAR_NOMINATION));
    if (!agent_) {
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        throw std::runtime_error("Failed to create the ICE agent");
    }
    g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, NULL);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent_), "upnp")) g_object_set(agent_, "upnp", FALSE, NULL);
    relayOnly_ = config.iceTransportPolicy == TransportPolicy::Relay;
    if (relayOnly_) g_object_set(agent_, "force-relay", TRUE, NULL);
    connectTimeout_ = config.iceConnectTimeout;

    // libnice skips loopback unless it is given explicitly, and giving any address replaces its
    // own enumeration: add every local IPv4 address and the global IPv6 ones.
    GList* ips = nice_interfaces_get_local_ips(TRUE);
    for (GList* i = ips; i; i = i->next) {
        std::string ip = static_cast<const char*>(i->data);
        if (ip == "::1" || ip.rfind("fe80", 0) == 0) continue;
        NiceAddress addr;
        nice_address_init(&addr);
        if (nice_address_set_from_string(&addr, ip.c_str())) nice_agent_add_local_address(agent_, &addr);
    }
    g_list_free_full(ips, g_free);

    g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(&IceTransport::OnCandidate), this);
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&IceTransport::OnGatheringDone), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&IceTransport::OnComponentState), this);

    streamId_ = nice_agent_add_stream(agent_, 1);
    if (streamId_ == 0) {
        g_object_unref(agent_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        throw std::runtime_error("Failed to add an ICE stream");
    }
    nice_agent_set_stream_name(agent_, streamId_, "application");
    if (config.portRangeBegin > 1024 || config.portRangeEnd < 65535) {
        nice_agent_set_port_range(agent_, streamId_, 1, config.portRangeBegin, config.portRangeEnd);
    }
    resolveServers(config);

    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (nice_agent_get_local_credentials(agent_, streamId_, &ufrag, &pwd)) {
        localUfrag_ = ufrag;
        localPwd_ = pwd;
    }
    g_free(ufrag);
    g_free(pwd);

    nice_agent_attach_recv(agent_, streamId_, 1, context_, &IceTransport::OnRecv, this);
    static GSourceFuncs batchFuncs = {
        [](GSource* source, gint* timeout) -> gboolean {
            *timeout = -1;
            reinterpret_cast<BatchSource*>(source)->owner->endBatch();
            return FALSE;
        },
        [](GSource*) -> gboolean { return FALSE; },
        [](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
        nullptr,
        nullptr,
        nullptr,
    };
    batchSource_ = g_source_new(&batchFuncs, sizeof(BatchSource));
    reinterpret_cast<BatchSource*>(batchSource_)->owner = this;
    // Prepared before the agent's own sources, which could otherwise keep it waiting.
    g_source_set_priority(batchSource_, G_PRIORITY_HIGH);
    g_source_attach(batchSource_, context_);
    thread_ = std::thread([context = context_, loop = loop_] {
        // Asynchronous agent operations complete on the thread-default context.
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    pthread_setname_np(thread_.native_handle(), "rtc-ice");
}

IceTransport::~IceTransport() {
    stop();
}

void IceTransport::resolveServers(const Configuration& config) {
    bool stunSet = false;
    for (const auto& server : config.iceServers) {
        if (server.hostname.empty()) continue;
        std::string ip = Resolve(server.hostname, server.port);
        if (ip.empty()) {
            RTC_WARN("ICE server " << server.hostname << " does not resolve; skipped");
            continue;
        }
        if (server.type == IceServer::Type::Stun) {
            if (stunSet) {
                RTC_INFO("Only one STUN server is used; skipping " << server.hostname);
                continue;
            }
            g_object_set(agent_, "stun-server", ip.c_str(), "stun-server-port", static_cast<guint>(server.port), NULL);
            stunSet = true;
        } else {
            NiceRelayType type = NICE_RELAY_TYPE_TURN_UDP;
            if (server.relayType == IceServer::RelayType::TurnTcp) type = NICE_RELAY_TYPE_TURN_TCP;
            if (server.relayType == IceServer::RelayType::TurnTls) type = NICE_RELAY_TYPE_TURN_TLS;
            hasRelays_ = true;
            if (!nice_agent_set_relay_info(agent_, streamId_, 1, ip.c_str(), server.port, server.username.c_str(),
                                           server.password.c_str(), type)) {
                RTC_WARN("TURN server " << server.hostname << " rejected by the ICE agent");
            }
        }
    }
}

void IceTransport::setRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
    std::shared_lock<std::shared_mutex> lock(agentMutex_);
    if (stopped_) return;
    nice_agent_set_remote_credentials(agent_, streamId_, ufrag.c_str(), pwd.c_str());
    // From here on the checks can run; they get a bounded time to succeed.
    std::lock_guard<std::mutex> timerLock(timerMutex_);
    if (!connectTimer_) {
        connectTimer_ = g_timeout_source_new(static_cast<guint>(connectTimeout_.count()));
        g_source_set_callback(connectTimer_, reinterpret_cast<GSourceFunc>(&IceTransport::OnConnectTimeout), this,
                              nullptr);
        g_source_attach(connectTimer_, context_);
    }
}

int IceTransport::OnConnectTimeout(void* data) {
    auto* self = static_cast<IceTransport*>(data);
    if (!self->everConnected_) {
        RTC_WARN("ICE did not connect within " << self->connectTimeout_.count() << " ms");
        self->changeState(State::Failed);
    }
    return G_SOURCE_REMOVE;
}

void IceTransport::gather() {
    if (gatheringStarted_.exchange(true)) return;
    if (callbacks_.onGatheringState) callbacks_.onGatheringState(GatheringState::InProgress);
    std::shared_lock<std::shared_mutex> lock(agentMutex_);
    if (stopped_) return;
    if (!nice_agent_gather_candidates(agent_, streamId_)) {
        RTC_ERROR("ICE candidate gathering failed to start");
        changeState(State::Failed);
    }
}

bool IceTransport::addRemoteCandidate(const Candidate& candidate) {
    if (candidate.isMdns()) {
        RTC_DEBUG("Ignoring mDNS candidate " << candidate.candidate());
        return false;
    }
    if (candidate.transportType() != Candidate::TransportType::Udp) {
        RTC_DEBUG("Ignoring non-UDP candidate " << candidate.candidate());
        return false;
    }
    std::shared_lock<std::shared_mutex> lock(agentMutex_);
    if (stopped_) return false;
    // libnice's parser wants the attribute form with its "a=" prefix.
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, streamId_, std::string(candidate).c_str());
    if (!c) throw std::invalid_argument("ICE agent cannot use candidate \"" + candidate.candidate() + "\"");
    GSList* list = g_slist_append(nullptr, c);
    int added = nice_agent_set_remote_candidates(agent_, streamId_, 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    if (added < 0) throw std::invalid_argument("ICE agent refused candidate \"" + candidate.candidate() + "\"");
    return added > 0;
}

void IceTransport::remoteGatheringDone() {
    std::shared_lock<std::shared_mutex> lock(agentMutex_);
    if (stopped_) return;
    nice_agent_peer_candidate_gathering_done(agent_, streamId_);
}

bool IceTransport::send(const uint8_t* data, size_t size) {
    std::shared_lock<std::shared_mutex> lock(agentMutex_);
    if (stopped_) return false;
    int sent = nice_agent_send(agent_, streamId_, 1, static_cast<guint>(size), reinterpret_cast<const gchar*>(data));
    return sent == static_cast<int>(size);
}

void IceTransport::setDataCallback(DataCallback callback, BatchEndCallback batchEnd) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    dataCallback_ = std::move(callback);
    batchEnd_ = std::move(batchEnd);
    // Replayed under the lock so that no newer datagram overtakes a held one.
    bool replayed = false;
    while (dataCallback_ && !held_.empty()) {
        auto d = std::move(held_.front());
        held_.pop_front();
        dataCallback_(d.data(), d.size());
        replayed = true;
    }
    if (replayed && batchEnd_) batchEnd_();
}

void IceTransport::endBatch() {
    std::lock_guard<std::mutex> lock(dataMutex_);
    if (!batchOpen_) return;
    batchOpen_ = false;
    if (batchEnd_) batchEnd_();
}

bool IceTransport::selectedPair(std::string* local, std::string* remote) {
    std::shared_lock<std::shared_mutex> lock(agentMutex_);
    if (stopped_) return false;
    NiceCandidate* l = nullptr;
    NiceCandidate* r = nullptr;
    if (!nice_agent_get_selected_pair(agent_, streamId_, 1, &l, &r) || !l || !r) return false;
    if (local) *local = CandidateText(agent_, l);
    if (remote) *remote = CandidateText(agent_, r);
    return true;
}

void IceTransport::stop() {
    std::lock_guard<std::mutex> stopLock(stopMutex_);
    {
        std::unique_lock<std::shared_mutex> lock(agentMutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    nice_agent_attach_recv(agent_, streamId_, 1, context_, nullptr, nullptr);
    g_signal_handlers_disconnect_by_data(agent_, this);
    // Release TURN allocations (a refresh with lifetime 0) before the agent goes. The close runs
    // on the agent's own thread, where its completion is dispatched.
    if (hasRelays_) {
        struct Closed {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
            NiceAgent* agent = nullptr;
        };
        auto closed = std::make_shared<Closed>();
        closed->agent = agent_;
        auto* token = new std::shared_ptr<Closed>(closed);
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<std::shared_ptr<Closed>*>(data);
                nice_agent_close_async((*c)->agent,
                                       [](GObject*, GAsyncResult*, gpointer d) {
                                           auto* c = static_cast<std::shared_ptr<Closed>*>(d);
                                           {
                                               std::lock_guard<std::mutex> lock((*c)->m);
                                               (*c)->done = true;
                                           }
                                           (*c)->cv.notify_all();
                                           delete c;
                                       },
                                       c);
                return G_SOURCE_REMOVE;
            },
            token);
        std::unique_lock<std::mutex> lock(closed->m);
        if (!closed->cv.wait_for(lock, std::chrono::seconds(1), [&] { return closed->done; }))
            RTC_DEBUG("ICE agent close did not finish in time");
    }
    // Quit from inside the loop: a quit that lands before g_main_loop_run has started is lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard<std::mutex> timerLock(timerMutex_);
        if (connectTimer_) {
            g_source_destroy(connectTimer_);
            g_source_unref(connectTimer_);
            connectTimer_ = nullptr;
        }
    }
    g_source_destroy(batchSource_);
    g_source_unref(batchSource_);
    batchSource_ = nullptr;
    g_object_unref(agent_);
    agent_ = nullptr;
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    loop_ = nullptr;
    context_ = nullptr;
    std::lock_guard<std::mutex> lock(dataMutex_);
    dataCallback_ = nullptr;
    batchEnd_ = nullptr;
    held_.clear();
}

void IceTransport::changeState(State state) {
    State old = state_.exchange(state);
    if (old == state) return;
    if (callbacks_.onState) callbacks_.onState(state);
}

void IceTransport::OnRecv(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* data) {
    auto* self = static_cast<IceTransport*>(data);
    std::lock_guard<std::mutex> lock(self->dataMutex_);
    if (self->dataCallback_) {
        self->dataCallback_(reinterpret_cast<const uint8_t*>(buf), len);
        self->batchOpen_ = true;
    } else if (self->held_.size() < kMaxHeldDatagrams) {
        self->held_.emplace_back(reinterpret_cast<const uint8_t*>(buf), reinterpret_cast<const uint8_t*>(buf) + len);
    }
}

void IceTransport::OnCandidate(NiceAgent* agent, NiceCandidate* candidate, void* data) {
    auto* self = static_cast<IceTransport*>(data);
    std::string text = CandidateText(agent, candidate);
    if (text.empty()) return;
    try {
        Candidate c(text);
        self->localCandidates_.fetch_add(1);
        if (self->callbacks_.onLocalCandidate) self->callbacks_.onLocalCandidate(std::move(c));
    } catch (const std::invalid_argument& e) {
        RTC_WARN("Local candidate not signalled: " << e.what());
    }
}

void IceTransport::OnGatheringDone(NiceAgent*, unsigned, void* data) {
    auto* self = static_cast<IceTransport*>(data);
    if (self->callbacks_.onGatheringState) self->callbacks_.onGatheringState(GatheringState::Complete);
    // Without a single local candidate no check can ever be sent: say so now rather than after
    // the connect time-out.
    if (self->localCandidates_.load() == 0 && !self->everConnected_) {
        RTC_WARN("ICE gathering found no usable local candidate"
                 << (self->relayOnly_ ? " (relay-only, and no TURN server gave a relay address)" : ""));
        self->changeState(State::Failed);
    }
}

void IceTransport::OnComponentState(NiceAgent*, unsigned, unsigned, unsigned state, void* data) {
    auto* self = static_cast<IceTransport*>(data);
    switch (state) {
        case NICE_COMPONENT_STATE_CONNECTING:
            self->changeState(State::Checking);
            break;
        case NICE_COMPONENT_STATE_CONNECTED:
        case NICE_COMPONENT_STATE_READY:
            self->everConnected_ = true;
            self->changeState(State::Connected);
            break;
        case NICE_COMPONENT_STATE_FAILED:
            self->changeState(self->everConnected_ ? State::Disconnected : State::Failed);
            break;
        default:
            break;
    }
}

}  // namespace brelin::rtc
