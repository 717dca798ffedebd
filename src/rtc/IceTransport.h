#pragma once

// ICE on libnice: one stream with one component, its GLib main context run by a thread of its
// own. Local candidates trickle out as they are found; remote candidates are accepted at any time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/Candidate.h"
#include "rtc/Configuration.h"

typedef struct _NiceAgent NiceAgent;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _NiceCandidate NiceCandidate;
typedef struct _GSource GSource;

namespace brelin::rtc {

class IceTransport {
public:
    enum class State { New, Checking, Connected, Failed, Disconnected };
    enum class GatheringState { New, InProgress, Complete };

    // Called on libnice's threads (its main-context thread, or a thread inside a call into this
    // class): keep them short and never call back into this object's stop().
    struct Callbacks {
        std::function<void(Candidate)> onLocalCandidate;  // mid left empty
        std::function<void(GatheringState)> onGatheringState;
        std::function<void(State)> onState;
    };
    using DataCallback = std::function<void(const uint8_t* data, size_t size)>;
    // Runs after a run of datagrams has gone to the data callback, once the thread has none left
    // to hand over: work that a datagram leaves for another thread can be handed over once per
    // run instead of once per datagram.
    using BatchEndCallback = std::function<void()>;

    // Throws std::runtime_error when the agent cannot be created.
    IceTransport(const Configuration& config, bool controlling, Callbacks callbacks);
    ~IceTransport();
    IceTransport(const IceTransport&) = delete;
    IceTransport& operator=(const IceTransport&) = delete;

    std::string localUfrag() const { return localUfrag_; }
    std::string localPwd() const { return localPwd_; }
    bool controlling() const { return controlling_; }

    void setRemoteCredentials(const std::string& ufrag, const std::string& pwd);
    void gather();
    // Throws std::invalid_argument when libnice cannot use the candidate. mDNS (".local") and TCP
    // candidates are ignored (false).
    bool addRemoteCandidate(const Candidate& candidate);
    void remoteGatheringDone();

    // Sends one datagram on the selected pair; false before a pair works or after stop.
    bool send(const uint8_t* data, size_t size);
    // The receiver of incoming datagrams. Datagrams that arrive before it is set are held (a few
    // dozen at most) and replayed when it is set. Calls to both callbacks never overlap.
    void setDataCallback(DataCallback callback, BatchEndCallback batchEnd = nullptr);

    bool selectedPair(std::string* local, std::string* remote);
    State state() const { return state_.load(); }

    // Ends the main-context thread. No callback runs after this returns.
    void stop();

private:
    static void OnRecv(NiceAgent* agent, unsigned stream, unsigned component, unsigned len, char* buf, void* data);
    static void OnCandidate(NiceAgent* agent, NiceCandidate* candidate, void* data);
    static void OnGatheringDone(NiceAgent* agent, unsigned stream, void* data);
    static void OnComponentState(NiceAgent* agent, unsigned stream, unsigned component, unsigned state, void* data);
    void changeState(State state);
    void resolveServers(const Configuration& config);
    void endBatch();
    static int OnConnectTimeout(void* data);

    Callbacks callbacks_;
    bool controlling_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    NiceAgent* agent_ = nullptr;
    unsigned streamId_ = 0;
    std::string localUfrag_, localPwd_;
    std::thread thread_;

    std::shared_mutex agentMutex_;  // shared by users of agent_, exclusive to end its use
    bool stopped_ = false;
    bool hasRelays_ = false;
    bool relayOnly_ = false;
    std::chrono::milliseconds connectTimeout_{30000};
    std::mutex timerMutex_;
    GSource* connectTimer_ = nullptr;  // armed by the remote credentials
    std::atomic<int> localCandidates_{0};
    std::mutex stopMutex_;
    std::atomic<State> state_{State::New};
    std::atomic<bool> gatheringStarted_{false};
    std::atomic<bool> everConnected_{false};

    GSource* batchSource_ = nullptr;
    std::mutex dataMutex_;
    DataCallback dataCallback_;
    BatchEndCallback batchEnd_;
    bool batchOpen_ = false;  // datagrams went to dataCallback_ since batchEnd_ last ran
    std::deque<std::vector<uint8_t>> held_;
};

}  // namespace brelin::rtc
