// The only translation unit of the server that sees Boost.Beast (it compiles slowly).
#include "server/WsServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "server/StaticFiles.h"

namespace brelin::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// Sockets and timers bound to the I/O context's own executor type, not the type-erased
// any_io_executor: every completion would otherwise copy and destroy a polymorphic executor.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;
using Timer =
    net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Executor>;

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// The request header (up to its blank line) of a connection that may fetch a page file instead of
// upgrading; larger headers are refused.
constexpr size_t kMaxRequestHeaderBytes = 16 * 1024;
// A read buffer that grew past this for one large message is given back afterwards, so a
// socket that once carried a big frame does not keep its memory for the rest of its life.
constexpr size_t kKeptReadBuffer = 16 * 1024;
constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(50);
constexpr auto kMaxAcceptBackoff = std::chrono::milliseconds(1000);

int64_t NowMs() {
    return static_cast<int64_t>(SteadyMillis());
}

class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void Send(std::string text) = 0;
    virtual void Close() = 0;
    virtual void Abort() = 0;
    // Liveness, checked once a second for every connection: a ping after pingMs of silence,
    // and the end after twice that.
    virtual void CheckAlive(int64_t nowMs, int64_t pingMs) = 0;
};

}  // namespace

struct WsServer::Impl : public HubTransport {
    Impl(const WsServerOptions& o, LogSink l) : options(o), log(l ? std::move(l) : LogSink(LogDirect)) {}
    // Sessions still queued in the I/O context die with it, after the members declared below
    // it: from here on their SocketGone only counts.
    ~Impl() override { stopped = true; }

    bool Listen(SignalHub& h, std::string* error, const std::function<void(const std::string&, uint16_t)>& onListening);
    void DoAccept();
    void OnAcceptFailed(const beast::error_code& ec);
    void ScheduleTick();
    void Stop();
    void SocketGone();  // a connection's socket was closed: taking new ones may resume

    void Send(ConnId id, std::string text) override {
        if (auto s = Find(id)) s->Send(std::move(text));
    }
    void Close(ConnId id) override {
        if (auto s = Find(id)) s->Close();
    }
    ConnId Add(std::weak_ptr<SessionBase> session) {
        ConnId id = nextId++;
        sessions[id] = std::move(session);
        return id;
    }
    void Remove(ConnId id) { sessions.erase(id); }
    std::shared_ptr<SessionBase> Find(ConnId id) {
        auto it = sessions.find(id);
        return it == sessions.end() ? nullptr : it->second.lock();
    }
    void Note(LogLimiter& limiter, LogLevel level, const std::function<std::string()>& text) {
        if (limiter.Admit(level, "SignalServer", SteadyMicros())) log(level, text());
    }

    // Declared before the I/O context, so they outlive the sessions it destroys.
    size_t openSockets = 0;  // accepted sockets not yet closed
    bool pausedForLimit = false;
    bool stopped = false;

    net::io_context io{1};
    WsServerOptions options;
    LogSink log;
    SignalHub* hub = nullptr;
    std::optional<ssl::context> tls;
    Acceptor acceptor{io.get_executor()};
    std::unordered_map<ConnId, std::weak_ptr<SessionBase>> sessions;
    ConnId nextId = 1;
    long openFileLimit = 0;
    bool accepting = false;  // an accept is armed
    std::chrono::milliseconds acceptBackoff{0};
    Timer acceptTimer{io.get_executor()};
    Timer tickTimer{io.get_executor()};
    net::signal_set signals{io, SIGINT, SIGTERM};
    std::function<void()> onStopping;
    std::chrono::milliseconds stopGrace{0};
    LogLimiter acceptLines{"accept failed", 1, kRemoteLineIntervalMicros, Through(log)};
    LogLimiter frameLines{"frame too large", 5, kRemoteLineIntervalMicros, Through(log)};
    LogLimiter slowLines{"peer does not read", 5, kRemoteLineIntervalMicros, Through(log)};
};

namespace {

template <bool Tls>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Tls>> {
public:
    // The plain socket, not Beast's timed tcp_stream: the WebSocket layer keeps its own
    // handshake and idle timers, and the per-operation timer bookkeeping of tcp_stream cost
    // more than a relay's own work. The TLS handshake has a timer of its own below.
    using Lower = std::conditional_t<Tls, beast::ssl_stream<Socket>, Socket>;

    Session(WsServer::Impl& server, Socket socket, ssl::context* tls, std::string address);
    ~Session() override { server_.SocketGone(); }
    void Run();
    void Send(std::string text) override;
    void Close() override;
    void Abort() override;
    void CheckAlive(int64_t nowMs, int64_t pingMs) override;

private:
    void Accept();
    void ReadRequestHeader();
    void OnRequestHeader();
    void ServeFile(const http::request<http::empty_body>& request);
    void OnAccepted(beast::error_code ec);
    void DoRead();
    void OnRead(beast::error_code ec);
    void DoWrite();
    void OnWrite(beast::error_code ec);
    void DoClose();
    void Finish();
    void CloseSocket();

    WsServer::Impl& server_;
    websocket::stream<Lower> ws_;
    std::string address_;
    beast::flat_buffer buffer_;
    Timer registerTimer_;
    ConnId id_ = 0;
    // What waits to be written; the front one is being written. A vector, not a deque: an idle
    // connection's empty vector costs no memory.
    std::vector<std::string> queue_;
    size_t queueHead_ = 0;
    size_t queuedBytes_ = 0;
    bool tlsDone_ = false;     // the TLS handshake finished (its time-out no longer applies)
    bool headerDone_ = false;  // the page request header was read (its time-out no longer applies)
    std::shared_ptr<http::response<http::string_body>> fileResponse_;
    int64_t lastHeard_ = 0;  // when the peer last sent anything, a pong included
    bool pinging_ = false;
    bool writing_ = false;
    bool closing_ = false;
    bool closeStarted_ = false;
    bool finished_ = false;
};

template <bool Tls>
Session<Tls>::Session(WsServer::Impl& server, Socket socket, ssl::context* tls, std::string address)
    : server_(server),
      ws_([&]() -> websocket::stream<Lower> {
          if constexpr (Tls) {
              return websocket::stream<Lower>(std::move(socket), *tls);
          } else {
              (void)tls;
              return websocket::stream<Lower>(std::move(socket));
          }
      }()),
      address_(std::move(address)),
      registerTimer_(server.io.get_executor()) {}

template <bool Tls>
void Session<Tls>::Run() {
    if constexpr (Tls) {
        registerTimer_.expires_after(kHandshakeTimeout);
        registerTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            if (auto self = weak.lock(); self && !ec && !self->tlsDone_) self->CloseSocket();
        });
        ws_.next_layer().async_handshake(ssl::stream_base::server,
                                         [self = this->shared_from_this()](beast::error_code ec) {
                                             self->tlsDone_ = true;
                                             self->registerTimer_.cancel();
                                             if (ec) return self->Finish();
                                             self->Accept();
                                         });
    } else {
        Accept();
    }
}

template <bool Tls>
void Session<Tls>::Accept() {
    // Beast reads the upgrade request itself, so bytes a client sends right behind it (its
    // first frame) stay in the stream's buffer; it answers a request that is no upgrade with 400.
    const auto& options = server_.options;
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeTimeout;
    // A registered host may wait for days: liveness comes from pings, not from traffic. The
    // server's once-a-second sweep sends them (CheckAlive); the stream's own idle timer would
    // be re-armed on every read, which costs more than the relay itself.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { lastHeard_ = NowMs(); });
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "orlith-signal"); }));
    ws_.read_message_max(options.maxFrameBytes);
    if (options.web) {
        registerTimer_.expires_after(kHandshakeTimeout);
        registerTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            if (auto self = weak.lock(); self && !ec && !self->headerDone_) self->CloseSocket();
        });
        return ReadRequestHeader();
    }
    ws_.async_accept([self = this->shared_from_this()](beast::error_code ec) { self->OnAccepted(ec); });
}

// With the page served on the same listener, the request header is read here first. An upgrade
// request is then handed whole (with any bytes behind it) to the WebSocket accept; any other
// request gets a file and the connection is closed.
template <bool Tls>
void Session<Tls>::ReadRequestHeader() {
    ws_.next_layer().async_read_some(buffer_.prepare(4096),
                                     [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                                         if (ec) return self->Finish();
                                         self->buffer_.commit(n);
                                         self->OnRequestHeader();
                                     });
}

template <bool Tls>
void Session<Tls>::OnRequestHeader() {
    const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (data.find("\r\n\r\n") == std::string_view::npos) {
        if (buffer_.size() >= kMaxRequestHeaderBytes) return Finish();
        return ReadRequestHeader();
    }
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxRequestHeaderBytes);
    beast::error_code ec;
    parser.put(buffer_.data(), ec);
    if (ec && ec != http::error::need_more) return Finish();
    if (!parser.is_header_done()) return Finish();
    headerDone_ = true;
    registerTimer_.cancel();
    if (websocket::is_upgrade(parser.get())) {
        ws_.async_accept(buffer_.data(),
                         [self = this->shared_from_this()](beast::error_code e) { self->OnAccepted(e); });
        buffer_.consume(buffer_.size());  // the accept has copied what it needs
        return;
    }
    ServeFile(parser.get());
}

template <bool Tls>
void Session<Tls>::ServeFile(const http::request<http::empty_body>& request) {
    const StaticResponse found =
        server_.options.web->Lookup(std::string(request.method_string()), std::string(request.target()));
    auto res =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(found.status), request.version());
    res->set(http::field::server, "orlith-signal");
    res->set(http::field::content_type, found.contentType);
    res->set("Content-Security-Policy", StaticFiles::ContentSecurityPolicy());
    res->set("X-Content-Type-Options", "nosniff");
    res->set("X-Frame-Options", "DENY");
    res->set("Referrer-Policy", "no-referrer");
    res->set("Cross-Origin-Opener-Policy", "same-origin");
    res->set(http::field::cache_control, "no-cache");
    if (found.status == 405) res->set(http::field::allow, "GET, HEAD");
    if (found.body && !found.headOnly) res->body() = *found.body;
    res->content_length(found.body ? found.body->size() : 0);
    res->keep_alive(false);
    fileResponse_ = res;
    http::async_write(ws_.next_layer(), *res, [self = this->shared_from_this()](beast::error_code, size_t) {
        self->fileResponse_.reset();
        self->Finish();
    });
}

template <bool Tls>
void Session<Tls>::OnAccepted(beast::error_code ec) {
    if (ec) return Finish();
    id_ = server_.Add(this->weak_from_this());
    lastHeard_ = NowMs();
    server_.hub->OnOpen(id_, address_);
    const int seconds = server_.options.registerTimeoutSeconds;
    registerTimer_.expires_after(std::chrono::seconds(seconds));
    registerTimer_.async_wait([self = this->shared_from_this(), seconds](beast::error_code timerEc) {
        if (!timerEc && !self->finished_) self->server_.hub->OnRegisterTimeout(self->id_, seconds);
    });
    DoRead();
}

template <bool Tls>
void Session<Tls>::DoRead() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
}

template <bool Tls>
void Session<Tls>::OnRead(beast::error_code ec) {
    if (ec) {
        if (ec == websocket::error::message_too_big) {
            server_.Note(server_.frameLines, Warn, [&] {
                std::ostringstream msg;
                msg << "Closing connection from " << address_ << ": frame over " << server_.options.maxFrameBytes
                    << " bytes.";
                return msg.str();
            });
        }
        return Finish();
    }
    lastHeard_ = NowMs();
    if (ws_.got_text()) {
        // A flat buffer holds the message in one piece: the hub reads it where it lies.
        const auto data = buffer_.data();
        server_.hub->OnText(id_, std::string_view(static_cast<const char*>(data.data()), data.size()));
    } else {
        server_.hub->OnBinary(id_);
    }
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
    if (!finished_) DoRead();
}

template <bool Tls>
void Session<Tls>::Send(std::string text) {
    if (finished_ || closing_) return;
    queuedBytes_ += text.size();
    if (queuedBytes_ > server_.options.maxQueuedBytes) {
        server_.Note(server_.slowLines, Warn, [&] {
            std::ostringstream msg;
            msg << "Dropping connection from " << address_ << ": it does not read what it is sent.";
            return msg.str();
        });
        return Abort();
    }
    queue_.push_back(std::move(text));
    if (!writing_) DoWrite();
}

template <bool Tls>
void Session<Tls>::DoWrite() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(queue_[queueHead_]),
                    [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnWrite(ec); });
}

template <bool Tls>
void Session<Tls>::OnWrite(beast::error_code ec) {
    writing_ = false;
    queuedBytes_ -= queue_[queueHead_].size();
    ++queueHead_;
    if (queueHead_ == queue_.size()) {
        queue_.clear();
        queueHead_ = 0;
        if (queue_.capacity() > 64) queue_.shrink_to_fit();
    }
    if (ec) return Abort();
    if (queueHead_ < queue_.size()) return DoWrite();
    if (closing_) DoClose();
}

template <bool Tls>
void Session<Tls>::Close() {
    if (finished_ || closing_) return;
    closing_ = true;
    if (!writing_) DoClose();
}

template <bool Tls>
void Session<Tls>::DoClose() {
    if (closeStarted_ || finished_) return;
    closeStarted_ = true;
    ws_.async_close(websocket::close_code::policy_error,
                    [self = this->shared_from_this()](beast::error_code) { self->CloseSocket(); });
}

template <bool Tls>
void Session<Tls>::Abort() {
    closing_ = true;
    CloseSocket();
}

template <bool Tls>
void Session<Tls>::CheckAlive(int64_t nowMs, int64_t pingMs) {
    if (finished_ || closing_) return;
    const int64_t silent = nowMs - lastHeard_;
    if (silent >= 2 * pingMs) return Abort();
    if (silent >= pingMs && !pinging_) {
        pinging_ = true;
        ws_.async_ping({}, [self = this->shared_from_this()](beast::error_code ec) {
            self->pinging_ = false;
            if (ec) self->Abort();
        });
    }
}

template <bool Tls>
void Session<Tls>::CloseSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
}

template <bool Tls>
void Session<Tls>::Finish() {
    if (finished_) return;
    finished_ = true;
    registerTimer_.cancel();
    CloseSocket();
    if (id_ != 0) {
        server_.Remove(id_);
        server_.hub->OnClosed(id_);
    }
}

// A descriptor owned elsewhere (hiredis), watched on the I/O thread.
class AsioFdWatch : public FdWatch {
public:
    AsioFdWatch(net::io_context& io, int fd) : state_(std::make_shared<State>(io, fd)) {}
    ~AsioFdWatch() override {
        Cancel();
        state_->descriptor.release();  // not closed: its owner does that
    }
    void WaitReadable(std::function<void()> onReady) override { Arm(true, std::move(onReady)); }
    void WaitWritable(std::function<void()> onReady) override { Arm(false, std::move(onReady)); }
    void Cancel() override {
        state_->onRead = nullptr;
        state_->onWrite = nullptr;
        ++state_->generation;
    }

private:
    struct State {
        State(net::io_context& io, int fd) : descriptor(io, fd) {}
        net::posix::stream_descriptor descriptor;
        std::function<void()> onRead, onWrite;
        bool readArmed = false, writeArmed = false;
        uint64_t generation = 0;
    };
    void Arm(bool read, std::function<void()> onReady) {
        auto& slot = read ? state_->onRead : state_->onWrite;
        bool& armed = read ? state_->readArmed : state_->writeArmed;
        slot = std::move(onReady);
        if (armed) return;
        armed = true;
        std::weak_ptr<State> weak = state_;
        const uint64_t generation = state_->generation;
        state_->descriptor.async_wait(
            read ? net::posix::stream_descriptor::wait_read : net::posix::stream_descriptor::wait_write,
            [weak, read, generation](const beast::error_code& ec) {
                auto state = weak.lock();
                if (!state) return;
                (read ? state->readArmed : state->writeArmed) = false;
                if (ec || state->generation != generation) return;
                auto fn = std::move(read ? state->onRead : state->onWrite);
                (read ? state->onRead : state->onWrite) = nullptr;
                if (fn) fn();
            });
    }
    std::shared_ptr<State> state_;
};

}  // namespace

bool WsServer::Impl::Listen(SignalHub& h, std::string* error,
                            const std::function<void(const std::string&, uint16_t)>& onListening) {
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        return false;
    };
    hub = &h;
    beast::error_code ec;
    auto address = net::ip::make_address(options.address, ec);
    if (ec) return fail("bad listen address " + options.address);
    const bool secure = !options.tlsCertFile.empty();
    if (!secure && !address.is_loopback()) {
        return fail("plain ws is allowed only on a loopback address; give --tls-cert and --tls-key to listen on " +
                    options.address);
    }
    if (secure) {
        tls.emplace(ssl::context::tls_server);
        tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        tls->use_certificate_chain_file(options.tlsCertFile, ec);
        if (ec) return fail("cannot load TLS certificate " + options.tlsCertFile + ": " + ec.message());
        tls->use_private_key_file(options.tlsKeyFile, ssl::context::pem, ec);
        if (ec) return fail("cannot load TLS key " + options.tlsKeyFile + ": " + ec.message());
        if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
            return fail("the TLS key does not match the certificate");
        }
    }
    tcp::endpoint endpoint(address, options.port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        return fail("cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " + ec.message());
    }
    rlimit limit{};
    openFileLimit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<long>(limit.rlim_cur)
                        : 0;
    hub->SetTransport(this);
    auto bound = acceptor.local_endpoint(ec);
    std::string shown = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    std::ostringstream msg;
    msg << "Listening on " << shown << ":" << bound.port() << (secure ? " (wss)" : " (ws, loopback only)") << ".";
    log(Info, msg.str());
    DoAccept();
    ScheduleTick();
    signals.async_wait([this](beast::error_code sigEc, int) {
        if (sigEc) return;
        log(Info, "Stopping.");
        Stop();
    });
    if (onListening) onListening(shown, bound.port());
    return true;
}

void WsServer::Impl::DoAccept() {
    if (accepting || stopped || !acceptor.is_open()) return;
    // Leave descriptors for the store, the log and Redis: a server at its limit stops taking
    // connections (and resumes as they close) instead of failing everything else.
    if (openFileLimit > 0 && static_cast<long>(openSockets) + options.reservedDescriptors >= openFileLimit) {
        if (!pausedForLimit) {
            pausedForLimit = true;
            Note(acceptLines, Warn, [&] {
                std::ostringstream msg;
                msg << "Not taking new connections: " << openSockets << " are open, near the open-file limit of "
                    << openFileLimit << ".";
                return msg.str();
            });
        }
        return;
    }
    pausedForLimit = false;
    accepting = true;
    acceptor.async_accept([this](beast::error_code ec, Socket socket) {
        accepting = false;
        if (ec == net::error::operation_aborted || !acceptor.is_open() || stopped) return;
        if (ec) return OnAcceptFailed(ec);
        acceptBackoff = std::chrono::milliseconds(0);
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto remote = socket.remote_endpoint(ignored).address();
        if (remote.is_v6() && remote.to_v6().is_v4_mapped()) {
            remote = net::ip::make_address_v4(net::ip::v4_mapped, remote.to_v6());
        }
        ++openSockets;
        if (tls) {
            std::make_shared<Session<true>>(*this, std::move(socket), &*tls, remote.to_string())->Run();
        } else {
            std::make_shared<Session<false>>(*this, std::move(socket), nullptr, remote.to_string())->Run();
        }
        DoAccept();
    });
}

void WsServer::Impl::OnAcceptFailed(const beast::error_code& ec) {
    // Out of descriptors (or kernel memory) the listen queue stays readable and a retry fails
    // at once: wait, longer each time, instead of spinning.
    acceptBackoff = acceptBackoff.count() == 0 ? kFirstAcceptBackoff : std::min(acceptBackoff * 2, kMaxAcceptBackoff);
    Note(acceptLines, Warn, [&] {
        std::ostringstream msg;
        msg << "Accept failed: " << ec.message() << " (" << openSockets << " connections open, open-file limit "
            << openFileLimit << "); retrying in " << acceptBackoff.count() << " ms.";
        return msg.str();
    });
    acceptTimer.expires_after(acceptBackoff);
    acceptTimer.async_wait([this](beast::error_code timerEc) {
        if (!timerEc) DoAccept();
    });
}

void WsServer::Impl::SocketGone() {
    if (openSockets > 0) --openSockets;
    if (pausedForLimit && !stopped) DoAccept();
}

void WsServer::Impl::ScheduleTick() {
    tickTimer.expires_after(std::chrono::seconds(1));
    tickTimer.async_wait([this](beast::error_code ec) {
        if (ec || stopped) return;
        const int64_t now = NowMs();
        const int64_t pingMs = int64_t{options.pingIntervalSeconds} * 1000;
        // Collected first: a check may end a connection, which leaves the map.
        std::vector<std::shared_ptr<SessionBase>> live;
        live.reserve(sessions.size());
        for (auto& [id, weak] : sessions) {
            if (auto s = weak.lock()) live.push_back(std::move(s));
        }
        for (auto& s : live) s->CheckAlive(now, pingMs);
        live.clear();
        for (LogLimiter* limiter : {&acceptLines, &frameLines, &slowLines}) limiter->Flush(SteadyMicros());
        hub->OnTick();
        ScheduleTick();
    });
}

void WsServer::Impl::Stop() {
    if (stopped) return;
    stopped = true;
    beast::error_code ec;
    acceptor.close(ec);
    acceptTimer.cancel();
    tickTimer.cancel();
    signals.cancel(ec);
    if (onStopping) onStopping();
    std::vector<std::shared_ptr<SessionBase>> live;
    for (auto& [id, weak] : sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->Abort();
    live.clear();
    if (stopGrace.count() == 0) return io.stop();
    auto timer = std::make_shared<Timer>(io.get_executor(), stopGrace);
    timer->async_wait([this, timer](beast::error_code) { io.stop(); });
}

WsServer::WsServer(const WsServerOptions& options, LogSink log) : impl_(std::make_unique<Impl>(options, log)) {}

WsServer::~WsServer() {
    if (impl_->hub) impl_->hub->SetTransport(nullptr);
}

bool WsServer::Listen(SignalHub& hub, std::string* error,
                      const std::function<void(const std::string&, uint16_t)>& onListening) {
    return impl_->Listen(hub, error, onListening);
}

int WsServer::Run() {
    impl_->io.run();
    // The hub usually goes before this object: nothing reaches it from here on.
    if (impl_->hub) impl_->hub->SetTransport(nullptr);
    impl_->hub = nullptr;
    return 0;
}

void WsServer::Stop() {
    net::post(impl_->io, [impl = impl_.get()] { impl->Stop(); });
}

void WsServer::SetStopping(std::function<void()> fn, std::chrono::milliseconds grace) {
    impl_->onStopping = std::move(fn);
    impl_->stopGrace = grace;
}

void WsServer::Post(std::function<void()> fn) {
    net::post(impl_->io, std::move(fn));
}

void WsServer::After(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<Timer>(impl_->io.get_executor(), delay);
    timer->async_wait([timer, fn = std::move(fn)](beast::error_code ec) {
        if (!ec) fn();
    });
}

std::unique_ptr<FdWatch> WsServer::Watch(int fd) {
    return std::make_unique<AsioFdWatch>(impl_->io, fd);
}

long RaiseOpenFileLimit(long* before) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (before) *before = limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

}  // namespace brelin::server
