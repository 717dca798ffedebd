#pragma once

// DTLS 1.2 on OpenSSL over the ICE transport. The handshake runs with a memory BIO for input
// and a datagram-preserving BIO for output; the peer certificate must match one of the
// fingerprints of the remote description before the transport counts as connected.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/Certificate.h"
#include "rtc/Description.h"
#include "rtc/IceTransport.h"
#include "rtc/Logging.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace brelin::rtc {

class DtlsTransport : public std::enable_shared_from_this<DtlsTransport> {
public:
    enum class State { New, Connecting, Connected, Disconnected, Failed };
    // Runs a function after a delay on some thread (the peer connection's processor).
    using Scheduler = std::function<void(std::chrono::microseconds, std::function<void()>)>;
    // Both run on the thread that delivered the datagram (ICE) or the scheduler's thread, never
    // with this transport's lock held.
    struct Callbacks {
        std::function<void(const uint8_t* data, size_t size)> onData;
        std::function<void(State)> onState;
        // After a run of datagrams from ICE (see IceTransport::BatchEndCallback).
        std::function<void()> onBatchEnd;
    };

    static constexpr std::chrono::milliseconds kInitialRetransmit{200};
    static constexpr std::chrono::seconds kHandshakeTimeout{30};

    // Throws std::runtime_error when the TLS context cannot be set up.
    DtlsTransport(std::shared_ptr<IceTransport> lower, std::shared_ptr<Certificate> certificate, bool client,
                  std::vector<Description::Fingerprint> expected, Scheduler scheduler, Callbacks callbacks);
    ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    // Takes datagrams from ICE from now on; the client sends its ClientHello.
    void start();
    // Encrypts one datagram of application data; false unless connected.
    bool send(const uint8_t* data, size_t size);
    // Sends close_notify when connected; nothing is delivered afterwards.
    void stop();

    State state() const { return state_.load(); }
    bool isClient() const { return client_; }

private:
    static int VerifyCallback(X509_STORE_CTX* store, void* arg);
    static unsigned int TimerCallback(SSL* ssl, unsigned int previousUs);
    void incoming(const uint8_t* data, size_t size);
    void onTimer(uint64_t generation);
    // Under mutex_: runs the handshake one step and reports whether it finished or failed.
    void handshakeLocked(std::vector<State>& changes);
    void armTimerLocked();
    void setStateLocked(State state, std::vector<State>& changes);
    void notify(const std::vector<State>& changes);
    std::string opensslError();

    std::shared_ptr<IceTransport> lower_;
    std::shared_ptr<Certificate> certificate_;
    const bool client_;
    std::vector<Description::Fingerprint> expected_;
    Scheduler scheduler_;
    Callbacks callbacks_;

    std::mutex mutex_;  // guards the SSL object; never held while calling up
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    bool started_ = false;
    bool stopped_ = false;
    bool fingerprintOk_ = false;
    uint64_t timerGeneration_ = 0;
    // Decrypted records of the datagram being handled: incoming() calls never overlap (ICE
    // delivers one datagram at a time), so one buffer serves all of them.
    std::vector<uint8_t> plain_;
    std::vector<size_t> recordEnds_;
    std::atomic<State> state_{State::New};
    detail::RemoteWarning unreadableLog_{"DTLS dropped an unreadable record"};
};

}  // namespace brelin::rtc
