// The only translation unit of the server that sees Boost.Beast (it compiles slowly).
#include "server/WsServer.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "base/Log.h"
#include "server/StaticFiles.h"

namespace brelin::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr const char* kTag = "SignalServer";
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void Send(std::string text) = 0;
    virtual void Close() = 0;
    virtual void Abort() = 0;
};

class Server;

template <bool Tls>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Tls>> {
public:
    using Lower = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

    Session(Server& server, tcp::socket socket, ssl::context* tls, std::string address);
    void Run();
    void Send(std::string text) override;
    void Close() override;
    void Abort() override;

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

    Server& server_;
    websocket::stream<Lower> ws_;
    std::string address_;
    beast::flat_buffer buffer_;
    net::steady_timer registerTimer_;
    ConnId id_ = 0;
    std::deque<std::string> queue_;
    size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    bool closeStarted_ = false;
    bool finished_ = false;
    std::shared_ptr<http::response<http::string_body>> fileResponse_;
};

// The request header (up to its blank line) of a connection that may fetch a page file instead of
// upgrading; larger headers are refused.
constexpr size_t kMaxRequestHeaderBytes = 16 * 1024;

class Server : public HubTransport {
public:
    Server(net::io_context& io, SignalHub& hub, const WsServerOptions& options)
        : io_(io), hub_(hub), options_(options) {}

    bool Start(std::string* error, const std::function<void(const std::string&, uint16_t)>& onListening) {
        beast::error_code ec;
        auto address = net::ip::make_address(options_.address, ec);
        if (ec) return Fail(error, "bad listen address " + options_.address);
        const bool secure = !options_.tlsCertFile.empty();
        if (!secure && !address.is_loopback()) {
            return Fail(error,
                        "plain ws is allowed only on a loopback address; give --tls-cert and --tls-key to listen on " +
                            options_.address);
        }
        if (secure) {
            tls_.emplace(ssl::context::tls_server);
            tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                              ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            tls_->use_certificate_chain_file(options_.tlsCertFile, ec);
            if (ec) return Fail(error, "cannot load TLS certificate " + options_.tlsCertFile + ": " + ec.message());
            tls_->use_private_key_file(options_.tlsKeyFile, ssl::context::pem, ec);
            if (ec) return Fail(error, "cannot load TLS key " + options_.tlsKeyFile + ": " + ec.message());
            if (SSL_CTX_check_private_key(tls_->native_handle()) != 1) {
                return Fail(error, "the TLS key does not match the certificate");
            }
        }
        tcp::endpoint endpoint(address, options_.port);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec)
            return Fail(error, "cannot listen on " + options_.address + ":" + std::to_string(options_.port) + ": " +
                                   ec.message());
        auto bound = acceptor_.local_endpoint(ec);
        std::string shown = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
        std::ostringstream msg;
        msg << "Listening on " << shown << ":" << bound.port() << (secure ? " (wss)" : " (ws, loopback only)") << ".";
        Log(Info, kTag, msg.str());
        DoAccept();
        if (onListening) onListening(shown, bound.port());
        return true;
    }

    void Stop() {
        beast::error_code ec;
        acceptor_.close(ec);
        for (auto& [id, weak] : sessions_) {
            if (auto s = weak.lock()) s->Abort();
        }
    }

    // HubTransport
    void Send(ConnId id, std::string text) override {
        if (auto s = Find(id)) s->Send(std::move(text));
    }
    void Close(ConnId id) override {
        if (auto s = Find(id)) s->Close();
    }

    ConnId Add(std::weak_ptr<SessionBase> session) {
        ConnId id = nextId_++;
        sessions_[id] = std::move(session);
        return id;
    }
    void Remove(ConnId id) { sessions_.erase(id); }

    SignalHub& hub() { return hub_; }
    const WsServerOptions& options() const { return options_; }
    net::io_context& io() { return io_; }

private:
    static bool Fail(std::string* error, const std::string& text) {
        if (error) *error = text;
        return false;
    }

    std::shared_ptr<SessionBase> Find(ConnId id) {
        auto it = sessions_.find(id);
        return it == sessions_.end() ? nullptr : it->second.lock();
    }

    void DoAccept() {
        acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
            if (!ec) {
                beast::error_code ignored;
                auto remote = socket.remote_endpoint(ignored).address();
                if (remote.is_v6() && remote.to_v6().is_v4_mapped()) {
                    remote = net::ip::make_address_v4(net::ip::v4_mapped, remote.to_v6());
                }
                if (tls_) {
                    std::make_shared<Session<true>>(*this, std::move(socket), &*tls_, remote.to_string())->Run();
                } else {
                    std::make_shared<Session<false>>(*this, std::move(socket), nullptr, remote.to_string())->Run();
                }
            } else {
                std::ostringstream msg;
                msg << "Accept failed: " << ec.message();
                Log(Warn, kTag, msg.str());
            }
            DoAccept();
        });
    }

    net::io_context& io_;
    SignalHub& hub_;
    WsServerOptions options_;
    std::optional<ssl::context> tls_;
    tcp::acceptor acceptor_{io_};
    std::unordered_map<ConnId, std::weak_ptr<SessionBase>> sessions_;
    ConnId nextId_ = 1;
};

template <bool Tls>
Session<Tls>::Session(Server& server, tcp::socket socket, ssl::context* tls, std::string address)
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
      registerTimer_(server.io()) {}

template <bool Tls>
void Session<Tls>::Run() {
    beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
    if constexpr (Tls) {
        ws_.next_layer().async_handshake(ssl::stream_base::server,
                                         [self = this->shared_from_this()](beast::error_code ec) {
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
    beast::get_lowest_layer(ws_).expires_never();
    const auto& options = server_.options();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeTimeout;
    // A registered host may wait for days: liveness comes from pings, not from traffic.
    timeouts.idle_timeout = std::chrono::seconds(2 * options.pingIntervalSeconds);
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "orlith-signal"); }));
    ws_.read_message_max(options.maxFrameBytes);
    if (options.web) return ReadRequestHeader();
    ws_.async_accept([self = this->shared_from_this()](beast::error_code ec) { self->OnAccepted(ec); });
}

// With the page served on the same listener, the request header is read here first. An upgrade
// request is then handed whole (with any bytes behind it) to the WebSocket accept; any other
// request gets a file and the connection is closed.
template <bool Tls>
void Session<Tls>::ReadRequestHeader() {
    beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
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
    if (websocket::is_upgrade(parser.get())) {
        beast::get_lowest_layer(ws_).expires_never();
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
        server_.options().web->Lookup(std::string(request.method_string()), std::string(request.target()));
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
    server_.hub().OnOpen(id_, address_);
    const int seconds = server_.options().registerTimeoutSeconds;
    registerTimer_.expires_after(std::chrono::seconds(seconds));
    registerTimer_.async_wait([self = this->shared_from_this(), seconds](beast::error_code timerEc) {
        if (!timerEc && !self->finished_) self->server_.hub().OnRegisterTimeout(self->id_, seconds);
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
            std::ostringstream msg;
            msg << "Closing connection from " << address_ << ": frame over " << server_.options().maxFrameBytes
                << " bytes.";
            Log(Warn, kTag, msg.str());
        }
        return Finish();
    }
    if (ws_.got_text()) {
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        server_.hub().OnText(id_, text);
    } else {
        buffer_.consume(buffer_.size());
        server_.hub().OnBinary(id_);
    }
    if (!finished_) DoRead();
}

template <bool Tls>
void Session<Tls>::Send(std::string text) {
    if (finished_ || closing_) return;
    queuedBytes_ += text.size();
    if (queuedBytes_ > server_.options().maxQueuedBytes) {
        std::ostringstream msg;
        msg << "Dropping connection from " << address_ << ": it does not read what it is sent.";
        Log(Warn, kTag, msg.str());
        return Abort();
    }
    queue_.push_back(std::move(text));
    if (!writing_) DoWrite();
}

template <bool Tls>
void Session<Tls>::DoWrite() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()),
                    [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnWrite(ec); });
}

template <bool Tls>
void Session<Tls>::OnWrite(beast::error_code ec) {
    writing_ = false;
    queuedBytes_ -= queue_.front().size();
    queue_.pop_front();
    if (ec) return Abort();
    if (!queue_.empty()) return DoWrite();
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
    ws_.async_close(websocket::close_code::policy_error, [self = this->shared_from_this()](beast::error_code) {
        beast::get_lowest_layer(self->ws_).close();
    });
}

template <bool Tls>
void Session<Tls>::Abort() {
    closing_ = true;
    beast::get_lowest_layer(ws_).close();
}

template <bool Tls>
void Session<Tls>::Finish() {
    if (finished_) return;
    finished_ = true;
    registerTimer_.cancel();
    beast::get_lowest_layer(ws_).close();
    if (id_ != 0) {
        server_.Remove(id_);
        server_.hub().OnClosed(id_);
    }
}

}  // namespace

int RunWsServer(const WsServerOptions& options, SignalHub& hub, std::string* error,
                const std::function<void(const std::string& address, uint16_t port)>& onListening) {
    net::io_context io{1};
    Server server(io, hub, options);
    hub.SetTransport(&server);
    if (!server.Start(error, onListening)) {
        hub.SetTransport(nullptr);
        return 1;
    }
    net::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code ec, int) {
        if (ec) return;
        Log(Info, kTag, "Stopping.");
        server.Stop();
        io.stop();
    });
    io.run();
    hub.SetTransport(nullptr);
    return 0;
}

}  // namespace brelin::server
