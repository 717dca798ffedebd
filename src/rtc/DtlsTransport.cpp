#include "rtc/DtlsTransport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "rtc/Logging.h"

namespace brelin::rtc {
namespace {

constexpr int kMtu = 1200;

// Output BIO: every write is one datagram handed to ICE, so records of one flight never merge
// into a datagram larger than the path allows.
int BioWrite(BIO* bio, const char* data, int len) {
    auto* lower = static_cast<IceTransport*>(BIO_get_data(bio));
    if (lower && len > 0) lower->send(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
    return len;
}

long BioCtrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
            return 0;
        case BIO_CTRL_WPENDING:
        case BIO_CTRL_PENDING:
            return 0;
        default:
            return 0;
    }
}

int BioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    BIO_set_data(bio, nullptr);
    return 1;
}

int BioDestroy(BIO* bio) {
    BIO_set_data(bio, nullptr);
    return 1;
}

BIO_METHOD* OutputMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brelin DTLS output");
        BIO_meth_set_write(m, &BioWrite);
        BIO_meth_set_ctrl(m, &BioCtrl);
        BIO_meth_set_create(m, &BioCreate);
        BIO_meth_set_destroy(m, &BioDestroy);
        return m;
    }();
    return method;
}

int g_exDataIndex = [] { return SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); }();

}  // namespace

DtlsTransport::DtlsTransport(std::shared_ptr<IceTransport> lower, std::shared_ptr<Certificate> certificate, bool client,
                             std::vector<Description::Fingerprint> expected, Scheduler scheduler, Callbacks callbacks)
    : lower_(std::move(lower)),
      certificate_(std::move(certificate)),
      client_(client),
      expected_(std::move(expected)),
      scheduler_(std::move(scheduler)),
      callbacks_(std::move(callbacks)) {
    ctx_ = SSL_CTX_new(DTLS_method());
    if (!ctx_) throw std::runtime_error("Failed to create the DTLS context");
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_read_ahead(ctx_, 1);
    SSL_CTX_set_quiet_shutdown(ctx_, 0);
    SSL_CTX_set_cipher_list(ctx_,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
                            "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384");
    SSL_CTX_set1_groups_list(ctx_, "P-256:X25519:P-384");
    if (!SSL_CTX_use_certificate(ctx_, certificate_->x509()) || !SSL_CTX_use_PrivateKey(ctx_, certificate_->key()) ||
        !SSL_CTX_check_private_key(ctx_)) {
        SSL_CTX_free(ctx_);
        throw std::runtime_error("Failed to load the DTLS certificate");
    }
    // Self-signed certificates: trust comes from the fingerprint alone, checked here.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx_, &DtlsTransport::VerifyCallback, this);

    ssl_ = SSL_new(ctx_);
    if (!ssl_) {
        SSL_CTX_free(ctx_);
        throw std::runtime_error("Failed to create the DTLS session");
    }
    SSL_set_ex_data(ssl_, g_exDataIndex, this);
    in_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    BIO* out = BIO_new(OutputMethod());
    BIO_set_data(out, lower_.get());
    SSL_set_bio(ssl_, in_, out);
    DTLS_set_link_mtu(ssl_, kMtu);
    DTLS_set_timer_cb(ssl_, &DtlsTransport::TimerCallback);
    if (client_)
        SSL_set_connect_state(ssl_);
    else
        SSL_set_accept_state(ssl_);
}

DtlsTransport::~DtlsTransport() {
    stop();
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
}

unsigned int DtlsTransport::TimerCallback(SSL*, unsigned int previousUs) {
    // OpenSSL starts at one second; handshakes over a lossy first flight recover much sooner this way.
    if (previousUs == 0) return static_cast<unsigned int>(kInitialRetransmit.count() * 1000);
    return std::min(previousUs * 2, 10u * 1000u * 1000u);
}

int DtlsTransport::VerifyCallback(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<DtlsTransport*>(arg);
    X509* cert = X509_STORE_CTX_get0_cert(store);
    if (!cert) {
        RTC_ERROR("DTLS peer sent no certificate");
        return 0;
    }
    if (self->expected_.empty()) {
        RTC_ERROR("DTLS peer certificate rejected: the remote description has no fingerprint");
        return 0;
    }
    for (const auto& f : self->expected_) {
        std::string actual = Certificate::Fingerprint(cert, f.algorithm);
        if (!actual.empty() && actual == f.value) {
            self->fingerprintOk_ = true;
            return 1;
        }
    }
    RTC_ERROR("DTLS peer certificate fingerprint " << Certificate::Fingerprint(cert, "sha-256")
                                                   << " does not match the remote description");
    return 0;
}

void DtlsTransport::start() {
    std::vector<State> changes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_ || stopped_) return;
        started_ = true;
        setStateLocked(State::Connecting, changes);
        handshakeLocked(changes);
    }
    notify(changes);
    std::weak_ptr<DtlsTransport> weak = weak_from_this();
    if (scheduler_) {
        scheduler_(kHandshakeTimeout, [weak] {
            auto self = weak.lock();
            if (!self) return;
            std::vector<State> changes;
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                if (self->stopped_ || self->state_ != State::Connecting) return;
                RTC_ERROR("DTLS handshake timed out");
                self->setStateLocked(State::Failed, changes);
            }
            self->notify(changes);
        });
    }
    // ICE may outlive this transport (it is shared, and stopped by its owner): its callbacks must
    // not reach a transport that is gone.
    lower_->setDataCallback(
        [weak](const uint8_t* data, size_t size) {
            if (auto self = weak.lock()) self->incoming(data, size);
        },
        [weak] {
            auto self = weak.lock();
            if (self && self->callbacks_.onBatchEnd) self->callbacks_.onBatchEnd();
        });
}

void DtlsTransport::handshakeLocked(std::vector<State>& changes) {
    if (state_ != State::Connecting) return;
    int ret = SSL_do_handshake(ssl_);
    if (ret == 1) {
        if (!fingerprintOk_) {
            // The verify callback runs for every handshake with a certificate; reaching here
            // without it means the peer sent none.
            RTC_ERROR("DTLS handshake finished without a verified peer certificate");
            setStateLocked(State::Failed, changes);
            return;
        }
        RTC_INFO("DTLS handshake done (" << (client_ ? "client" : "server") << ", " << SSL_get_cipher(ssl_) << ")");
        setStateLocked(State::Connected, changes);
        return;
    }
    int err = SSL_get_error(ssl_, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        armTimerLocked();
        return;
    }
    RTC_ERROR("DTLS handshake failed: " << opensslError());
    setStateLocked(State::Failed, changes);
}

void DtlsTransport::armTimerLocked() {
    timeval tv{};
    if (DTLSv1_get_timeout(ssl_, &tv) != 1 || !scheduler_) return;
    uint64_t generation = ++timerGeneration_;
    auto delay = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    std::weak_ptr<DtlsTransport> weak = weak_from_this();
    scheduler_(delay, [weak, generation] {
        if (auto self = weak.lock()) self->onTimer(generation);
    });
}

void DtlsTransport::onTimer(uint64_t generation) {
    std::vector<State> changes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || generation != timerGeneration_ || state_ != State::Connecting) return;
        int r = DTLSv1_handle_timeout(ssl_);
        if (r < 0) {
            RTC_ERROR("DTLS handshake retransmission failed: " << opensslError());
            setStateLocked(State::Failed, changes);
        } else {
            armTimerLocked();
        }
    }
    notify(changes);
}

void DtlsTransport::incoming(const uint8_t* data, size_t size) {
    // RFC 7983 demultiplexing: DTLS records start with 20..63; anything else is not for us.
    if (size == 0 || data[0] < 20 || data[0] > 63) {
        RTC_VERBOSE("Dropping a non-DTLS datagram of " << size << " bytes");
        return;
    }
    std::vector<State> changes;
    recordEnds_.clear();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        State s = state_;
        if (s != State::Connecting && s != State::Connected) return;
        BIO_write(in_, data, static_cast<int>(size));
        if (s == State::Connecting) handshakeLocked(changes);
        if (state_ == State::Connected) {
            // Room for the largest record after what this datagram already gave.
            constexpr size_t kMaxRecord = 16384 + 2048;
            size_t used = 0;
            while (true) {
                if (plain_.size() < used + kMaxRecord) plain_.resize(used + kMaxRecord);
                int n = SSL_read(ssl_, plain_.data() + used, static_cast<int>(plain_.size() - used));
                if (n > 0) {
                    used += static_cast<size_t>(n);
                    recordEnds_.push_back(used);
                    continue;
                }
                int err = SSL_get_error(ssl_, n);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
                if (err == SSL_ERROR_ZERO_RETURN) {
                    RTC_INFO("DTLS peer closed the connection");
                    setStateLocked(State::Disconnected, changes);
                    break;
                }
                if (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) {
                    RTC_WARN("DTLS connection ended by an alert: " << opensslError());
                    setStateLocked(State::Disconnected, changes);
                    break;
                }
                // A record that fails to decrypt or authenticate is dropped; the connection stays.
                std::string why = opensslError();
                RTC_WARN_REMOTE(unreadableLog_, "DTLS dropped an unreadable record: " << why);
                break;
            }
            // Drop whatever was left of a garbage datagram so it cannot poison the next one.
            BIO_reset(in_);
        }
    }
    notify(changes);
    if (callbacks_.onData) {
        size_t begin = 0;
        for (size_t end : recordEnds_) {
            callbacks_.onData(plain_.data() + begin, end - begin);
            begin = end;
        }
    }
}

bool DtlsTransport::send(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || state_ != State::Connected || size == 0) return false;
    int n = SSL_write(ssl_, data, static_cast<int>(size));
    if (n != static_cast<int>(size)) {
        ERR_clear_error();
        return false;
    }
    return true;
}

void DtlsTransport::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    ++timerGeneration_;
    if (state_ == State::Connected) {
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
}

void DtlsTransport::setStateLocked(State state, std::vector<State>& changes) {
    if (state_.exchange(state) != state) changes.push_back(state);
}

void DtlsTransport::notify(const std::vector<State>& changes) {
    if (!callbacks_.onState) return;
    for (State s : changes) callbacks_.onState(s);
}

std::string DtlsTransport::opensslError() {
    std::string out;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? "unknown error" : out;
}

}  // namespace brelin::rtc
