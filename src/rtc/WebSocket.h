#pragma once

// WebSocket client (ws:// and wss://) with its own I/O thread. wss verifies the server's
// certificate against the system trust store (OpenSSL's default paths, so SSL_CERT_FILE and
// SSL_CERT_DIR apply) and its host name, and sends SNI for host names.
//
// Callbacks run on the socket's I/O thread. Every public call is safe from any thread. Once
// close() has returned no callback runs (close() waits for one already running, unless it is
// called from a callback, which simply finishes). Dropping the last reference inside a
// callback is safe.

#include <functional>
#include <memory>
#include <string>

#include "rtc/Common.h"

namespace brelin::rtc {

class WebSocket {
public:
    WebSocket();
    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Starts connecting; the outcome arrives as onOpen, or onError followed by onClosed.
    // Throws std::invalid_argument for a URL that is not ws://host[:port][/path] or wss://...,
    // and std::logic_error when the socket was already opened once.
    void open(const std::string& url);

    // Queue a text or binary message; false when the socket is not open.
    bool send(std::string text);
    bool send(binary data);
    bool send(const std::byte* data, size_t size);

    // Sends a normal close frame and stops; no callback runs once this returns.
    void close();

    bool isOpen() const;
    bool isClosed() const;

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onError(std::function<void(std::string)> callback);
    void onMessage(std::function<void(message_variant)> callback);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

namespace detail {
// The parts of a WebSocket URL; exposed for tests.
struct WebSocketUrl {
    bool secure = false;
    std::string host;    // without brackets for IPv6 literals
    std::string port;    // "80"/"443" when the URL has none
    std::string target;  // path and query, at least "/"
};
// Throws std::invalid_argument on anything that is not a usable ws/wss URL.
WebSocketUrl ParseWebSocketUrl(const std::string& url);
}  // namespace detail

}  // namespace brelin::rtc
