// The only translation unit of the client that sees Boost.Beast (it compiles slowly: every
// asynchronous operation is instantiated once per stream type, so the streams are Asio's plain
// socket and Asio's TLS stream, without Beast's timeout and write-flattening layers, which the
// WebSocket's own time-outs make unnecessary here and which cost more compile time than the rest).
#include "rtc/WebSocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace brelin::rtc {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace detail {

WebSocketUrl ParseWebSocketUrl(const std::string& url) {
    auto fail = [&](const char* why) -> WebSocketUrl {
        throw std::invalid_argument(std::string("Invalid WebSocket URL (") + why + "): " + url);
    };
    WebSocketUrl out;
    size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return fail("no scheme");
    std::string scheme = url.substr(0, schemeEnd);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "ws") {
        out.secure = false;
    } else if (scheme == "wss") {
        out.secure = true;
    } else {
        return fail("scheme must be ws or wss");
    }
    std::string rest = url.substr(schemeEnd + 3);
    if (size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
    size_t authorityEnd = rest.find_first_of("/?");
    std::string authority = rest.substr(0, authorityEnd);
    std::string target = authorityEnd == std::string::npos ? "/" : rest.substr(authorityEnd);
    if (target.front() == '?') target.insert(target.begin(), '/');
    if (authority.find('@') != std::string::npos) return fail("user information is not supported");

    std::string portText;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return fail("unclosed IPv6 literal");
        out.host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("junk after IPv6 literal");
            portText = after.substr(1);
            if (portText.empty()) return fail("empty port");
        }
    } else {
        size_t colon = authority.find(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return fail("empty port");
        }
    }
    if (out.host.empty()) return fail("empty host");
    for (char c : out.host) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') return fail("bad host");
    }
    if (!portText.empty()) {
        if (portText.size() > 5) return fail("bad port");
        long value = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') return fail("bad port");
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) return fail("bad port");
        out.port = portText;
    } else {
        out.port = out.secure ? "443" : "80";
    }
    out.target = target;
    return out;
}

}  // namespace detail

namespace {

using PlainStream = websocket::stream<tcp::socket>;
using TlsStream = websocket::stream<ssl::stream<tcp::socket>>;

enum class State { Idle, Connecting, Open, Closing, Closed };

bool IsIpLiteral(const std::string& host) {
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<Impl> {
    net::io_context io{1};
    net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    std::thread::id threadId;

    std::atomic<State> state{State::Idle};
    std::atomic<bool> userClosed{false};

    // dispatchMutex is held while a user callback runs, so close() can wait for it.
    std::mutex dispatchMutex;
    std::mutex callbackMutex;  // guards the stored callbacks only
    std::function<void()> openCallback;
    std::function<void()> closedCallback;
    std::function<void(std::string)> errorCallback;
    std::function<void(message_variant)> messageCallback;

    // I/O-thread state.
    detail::WebSocketUrl url;
    std::unique_ptr<ssl::context> tlsContext;
    std::unique_ptr<PlainStream> plain;
    std::unique_ptr<TlsStream> tls;
    tcp::resolver resolver{io};
    net::steady_timer closeTimer{io};
    beast::flat_buffer readBuffer;
    std::deque<message_variant> outgoing;
    bool writing = false;

    template <class F>
    void WithStream(F&& f) {
        if (tls) {
            f(*tls);
        } else if (plain) {
            f(*plain);
        }
    }

    tcp::socket* Lowest() {
        if (tls) return &beast::get_lowest_layer(*tls);
        if (plain) return &beast::get_lowest_layer(*plain);
        return nullptr;
    }

    template <class Copy, class Call>
    void Fire(Copy copy, Call call) {
        if (userClosed.load()) return;
        auto fn = [&] {
            std::lock_guard<std::mutex> l(callbackMutex);
            return copy();
        }();
        if (!fn) return;
        std::lock_guard<std::mutex> l(dispatchMutex);
        if (userClosed.load()) return;
        try {
            call(fn);
        } catch (...) {
            // A throwing callback must not take the I/O thread down.
        }
    }

    void FireOpen() {
        Fire([&] { return openCallback; }, [](auto& f) { f(); });
    }
    void FireClosed() {
        Fire([&] { return closedCallback; }, [](auto& f) { f(); });
    }
    void FireError(const std::string& text) {
        Fire([&] { return errorCallback; }, [&](auto& f) { f(text); });
    }
    void FireMessage(message_variant&& message) {
        Fire([&] { return messageCallback; }, [&](auto& f) { f(std::move(message)); });
    }

    // Connection failed or broke: report it and end.
    void Fail(const std::string& text) {
        State previous = state.exchange(State::Closed);
        Teardown();
        if (previous == State::Closed) return;
        FireError(text);
        FireClosed();
    }

    void Teardown() {
        closeTimer.cancel();
        resolver.cancel();
        if (auto* lowest = Lowest()) {
            boost::system::error_code ignored;
            lowest->shutdown(tcp::socket::shutdown_both, ignored);
            lowest->close(ignored);
        }
        DropQueued();
    }

    // The message being written stays until its handler runs: the write still refers to it.
    void DropQueued() {
        while (outgoing.size() > (writing ? 1u : 0u)) outgoing.pop_back();
    }

    bool Aborted() { return userClosed.load() || state.load() != State::Connecting; }

    void Start() {
        if (Aborted()) return;
        if (url.secure) {
            tlsContext = std::make_unique<ssl::context>(ssl::context::tls_client);
            tlsContext->set_default_verify_paths();
            tlsContext->set_verify_mode(ssl::verify_peer);
            tls = std::make_unique<TlsStream>(io, *tlsContext);
        } else {
            plain = std::make_unique<PlainStream>(io);
        }
        resolver.async_resolve(url.host, url.port,
                               [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                                   self->OnResolved(ec, results);
                               });
    }

    void OnResolved(beast::error_code ec, const tcp::resolver::results_type& results) {
        if (Aborted()) return Teardown();
        if (ec) return Fail("DNS resolution failed for " + url.host + ": " + ec.message());
        net::async_connect(
            *Lowest(), results,
            [self = shared_from_this()](beast::error_code ec2, const tcp::endpoint&) { self->OnConnected(ec2); });
    }

    void OnConnected(beast::error_code ec) {
        if (Aborted()) return Teardown();
        if (ec) return Fail("TCP connection failed: " + ec.message());
        Lowest()->set_option(tcp::no_delay(true), ec);
        if (!tls) return StartHandshake();

        SSL* native = tls->next_layer().native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(native);
        if (IsIpLiteral(url.host)) {
            // Certificates name addresses in IP SANs; SNI carries host names only.
            X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0);
            SSL_set_tlsext_host_name(native, url.host.c_str());
        }
        tls->next_layer().async_handshake(ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec2) {
            self->OnTlsHandshake(ec2);
        });
    }

    void OnTlsHandshake(beast::error_code ec) {
        if (Aborted()) return Teardown();
        if (ec) {
            std::string text = "TLS handshake failed: " + ec.message();
            long verify = SSL_get_verify_result(tls->next_layer().native_handle());
            if (verify != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
            return Fail(text);
        }
        StartHandshake();
    }

    void StartHandshake() {
        std::string hostHeader = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
        if (url.port != (url.secure ? "443" : "80")) hostHeader += ":" + url.port;
        WithStream([&](auto& ws) {
            ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
            ws.set_option(websocket::stream_base::decorator(
                [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "Orlith"); }));
            ws.async_handshake(hostHeader, url.target,
                               [self = shared_from_this()](beast::error_code ec) { self->OnWsHandshake(ec); });
        });
    }

    void OnWsHandshake(beast::error_code ec) {
        if (Aborted()) return Teardown();
        if (ec) return Fail("WebSocket handshake failed: " + ec.message());
        State expected = State::Connecting;
        if (!state.compare_exchange_strong(expected, State::Open)) return Teardown();
        FireOpen();
        StartRead();
        if (!outgoing.empty() && !writing) DoWrite();
    }

    void StartRead() {
        if (state.load() != State::Open && state.load() != State::Closing) return;
        WithStream([&](auto& ws) {
            ws.async_read(readBuffer, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
        });
    }

    void OnRead(beast::error_code ec) {
        if (ec) {
            if (userClosed.load() || state.load() == State::Closing) return FinishClose();
            if (ec == websocket::error::closed || ec == net::error::eof) {
                if (state.exchange(State::Closed) == State::Closed) return;
                Teardown();
                FireClosed();
                return;
            }
            return Fail("WebSocket connection lost: " + ec.message());
        }
        bool text = false;
        WithStream([&](auto& ws) { text = ws.got_text(); });
        auto data = readBuffer.data();
        const auto* bytes = static_cast<const std::byte*>(data.data());
        message_variant message;
        if (text) {
            message = std::string(reinterpret_cast<const char*>(bytes), data.size());
        } else {
            message = binary(bytes, bytes + data.size());
        }
        readBuffer.consume(readBuffer.size());
        FireMessage(std::move(message));
        StartRead();
    }

    void Enqueue(message_variant&& message) {
        if (state.load() != State::Open) return;
        outgoing.push_back(std::move(message));
        if (!writing) DoWrite();
    }

    void DoWrite() {
        if (outgoing.empty() || state.load() != State::Open) {
            writing = false;
            return;
        }
        writing = true;
        message_variant& front = outgoing.front();
        WithStream([&](auto& ws) {
            auto done = [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWritten(ec); };
            if (auto* s = std::get_if<std::string>(&front)) {
                ws.text(true);
                ws.async_write(net::buffer(*s), std::move(done));
            } else {
                auto& b = std::get<binary>(front);
                ws.binary(true);
                ws.async_write(net::buffer(b.data(), b.size()), std::move(done));
            }
        });
    }

    void OnWritten(beast::error_code ec) {
        writing = false;
        if (!outgoing.empty()) outgoing.pop_front();
        if (ec) return;  // the pending read reports the broken connection
        DoWrite();
    }

    void DoClose() {
        State s = state.load();
        if (s == State::Open) {
            state = State::Closing;
            DropQueued();
            // A peer that never answers the close frame must not hold the socket for long.
            closeTimer.expires_after(std::chrono::seconds(2));
            closeTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (!ec) self->FinishClose();
            });
            WithStream([&](auto& ws) {
                ws.async_close(websocket::close_code::normal,
                               [self = shared_from_this()](beast::error_code) { self->FinishClose(); });
            });
        } else if (s == State::Connecting || s == State::Idle) {
            state = State::Closed;
            // A handshake cut short leaves the websocket stream's handshake timer (30 s) pending,
            // which would keep the I/O thread, and an owner joining it, waiting that long. Turning
            // the timeouts off cancels it; stopping the loop instead would strand the pending
            // handlers, and the implementation they hold, for good.
            websocket::stream_base::timeout off;
            off.handshake_timeout = websocket::stream_base::none();
            off.idle_timeout = websocket::stream_base::none();
            off.keep_alive_pings = false;
            WithStream([&](auto& ws) { ws.set_option(off); });
            Teardown();
        }
    }

    void FinishClose() {
        state = State::Closed;
        Teardown();
    }

    // Called by the owner's close(): marks the socket closed for callbacks, then closes on the
    // I/O thread.
    void RequestClose() {
        if (std::this_thread::get_id() == threadId) {
            userClosed = true;
        } else {
            std::lock_guard<std::mutex> l(dispatchMutex);
            userClosed = true;
        }
        net::post(io, [self = shared_from_this()] { self->DoClose(); });
    }
};

WebSocket::WebSocket() : impl_(std::make_shared<Impl>()) {
    // The thread keeps the implementation alive, so a socket released inside one of its own
    // callbacks finishes that callback safely.
    impl_->thread = std::thread([self = impl_] {
        for (;;) {
            try {
                self->io.run();
                break;
            } catch (...) {
                // A handler that throws ends only itself; the loop keeps serving the socket.
            }
        }
    });
    impl_->threadId = impl_->thread.get_id();
}

WebSocket::~WebSocket() {
    impl_->RequestClose();
    net::post(impl_->io, [self = impl_] { self->work.reset(); });
    if (std::this_thread::get_id() == impl_->threadId) {
        impl_->thread.detach();
    } else {
        impl_->thread.join();
    }
}

void WebSocket::open(const std::string& url) {
    detail::WebSocketUrl parsed = detail::ParseWebSocketUrl(url);
    State expected = State::Idle;
    if (impl_->userClosed.load() || !impl_->state.compare_exchange_strong(expected, State::Connecting)) {
        throw std::logic_error("WebSocket::open called twice");
    }
    net::post(impl_->io, [self = impl_, parsed = std::move(parsed)]() mutable {
        self->url = std::move(parsed);
        self->Start();
    });
}

bool WebSocket::send(std::string text) {
    if (!isOpen()) return false;
    net::post(impl_->io,
              [self = impl_, m = message_variant(std::move(text))]() mutable { self->Enqueue(std::move(m)); });
    return true;
}

bool WebSocket::send(binary data) {
    if (!isOpen()) return false;
    net::post(impl_->io,
              [self = impl_, m = message_variant(std::move(data))]() mutable { self->Enqueue(std::move(m)); });
    return true;
}

bool WebSocket::send(const std::byte* data, size_t size) {
    return send(binary(data, data + size));
}

void WebSocket::close() {
    impl_->RequestClose();
}

bool WebSocket::isOpen() const {
    return !impl_->userClosed.load() && impl_->state.load() == State::Open;
}

bool WebSocket::isClosed() const {
    return impl_->userClosed.load() || impl_->state.load() == State::Closed;
}

void WebSocket::onOpen(std::function<void()> callback) {
    std::lock_guard<std::mutex> l(impl_->callbackMutex);
    impl_->openCallback = std::move(callback);
}

void WebSocket::onClosed(std::function<void()> callback) {
    std::lock_guard<std::mutex> l(impl_->callbackMutex);
    impl_->closedCallback = std::move(callback);
}

void WebSocket::onError(std::function<void(std::string)> callback) {
    std::lock_guard<std::mutex> l(impl_->callbackMutex);
    impl_->errorCallback = std::move(callback);
}

void WebSocket::onMessage(std::function<void(message_variant)> callback) {
    std::lock_guard<std::mutex> l(impl_->callbackMutex);
    impl_->messageCallback = std::move(callback);
}

}  // namespace brelin::rtc
