// rtc::WebSocket against a WebSocket server that is not ours (python3-websockets).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Recorder.h"
#include "ServerProcess.h"
#include "StdoutCapture.h"
#include "rtc/WebSocket.h"
#include "signaling/SignalingClient.h"

namespace brelin::rtc {
namespace {

using orlith::test::Event;
using orlith::test::Recorder;
using orlith::test::ServerProcess;

class WebSocketEcho : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(echo.Start({"/usr/bin/python3", orlith::test::SourceDir() + "/tests/signaling/ws_echo_server.py"}))
            << echo.output();
        url = "ws://127.0.0.1:" + std::to_string(echo.port()) + "/echo";
    }
    void Wire(WebSocket& ws, Recorder& r) {
        ws.onOpen([&r] { r.Add("open"); });
        ws.onClosed([&r] { r.Add("closed"); });
        ws.onError([&r](std::string e) { r.Add("error " + e); });
        ws.onMessage([&r](message_variant m) {
            if (auto* s = std::get_if<std::string>(&m)) {
                r.Add("text " + *s);
            } else {
                std::string hex;
                for (std::byte b : std::get<binary>(m)) hex += " " + std::to_string(static_cast<int>(b));
                r.Add("binary" + hex);
            }
        });
    }

    ServerProcess echo;
    std::string url;
};

TEST_F(WebSocketEcho, TextAndBinaryKeepTheirKind) {
    auto ws = std::make_shared<WebSocket>();
    Recorder r;
    Wire(*ws, r);
    EXPECT_FALSE(ws->send(std::string("too early")));
    ws->open(url);
    ASSERT_TRUE(r.WaitFor("open"));
    EXPECT_TRUE(ws->isOpen());
    EXPECT_TRUE(ws->send(std::string("h\xc3\xa9llo")));
    EXPECT_TRUE(ws->send(binary{std::byte{0}, std::byte{1}, std::byte{255}}));
    const std::byte raw[] = {std::byte{7}};
    EXPECT_TRUE(ws->send(raw, 1));
    ASSERT_TRUE(r.WaitFor("binary 7"));
    EXPECT_EQ(r.events(), (std::vector<std::string>{"open", "text h\xc3\xa9llo", "binary 0 1 255", "binary 7"}));
    ws->close();
    EXPECT_FALSE(ws->isOpen());
    EXPECT_TRUE(ws->isClosed());
    EXPECT_FALSE(ws->send(std::string("after close")));
    EXPECT_THROW(ws->open(url), std::logic_error);
}

TEST_F(WebSocketEcho, ServerCloseRaisesClosedOnly) {
    WebSocket ws;
    Recorder r;
    Wire(ws, r);
    ws.open(url);
    ASSERT_TRUE(r.WaitFor("open"));
    ws.send(std::string("bye"));
    ASSERT_TRUE(r.WaitFor("closed"));
    EXPECT_EQ(r.events(), (std::vector<std::string>{"open", "closed"}));
    EXPECT_TRUE(ws.isClosed());
}

TEST_F(WebSocketEcho, NoCallbackRunsOnceCloseReturned) {
    auto ws = std::make_shared<WebSocket>();
    std::atomic<bool> closeReturned{false};
    std::atomic<int> late{0};
    Event firstMessage;
    ws->onMessage([&](message_variant) {
        if (closeReturned) ++late;
        firstMessage.Set();
    });
    ws->onClosed([&] {
        if (closeReturned) ++late;
    });
    Event opened;
    ws->onOpen([&] { opened.Set(); });
    ws->open(url);
    ASSERT_TRUE(opened.Wait(std::chrono::seconds(20)));
    ws->send(std::string("flood"));
    ASSERT_TRUE(firstMessage.Wait(std::chrono::seconds(20)));
    ws->close();  // while messages are still streaming in
    closeReturned = true;
    ws.reset();  // joins the I/O thread: whatever could still run has run
    EXPECT_EQ(late.load(), 0);
}

TEST_F(WebSocketEcho, ReleasingTheLastReferenceInsideACallbackIsSafe) {
    auto ws = std::make_shared<WebSocket>();
    Event released;
    std::shared_ptr<WebSocket> holder = ws;
    ws->onMessage([&holder, &released](message_variant) {
        holder.reset();  // the last reference goes here, on the socket's own thread
        released.Set();
    });
    Event opened;
    ws->onOpen([&] { opened.Set(); });
    ws->open(url);
    ASSERT_TRUE(opened.Wait(std::chrono::seconds(20)));
    ws->send(std::string("ping"));
    ws.reset();
    ASSERT_TRUE(released.Wait(std::chrono::seconds(20)));
}

TEST_F(WebSocketEcho, SignalingClientIgnoresBinaryMessages) {
    orlith::test::StdoutCapture log;
    SignalingClient client;
    Recorder r;
    client.onConnected = [&] { client.SendReject("send-binary"); };
    client.onRejected = [&r](const std::string& reason) { r.Add("rejected " + reason); };
    ASSERT_TRUE(client.Connect(url));
    ASSERT_TRUE(r.WaitFor("rejected"));
    client.Close();
    EXPECT_EQ(r.events(), std::vector<std::string>{"rejected as text"});
    EXPECT_FALSE(log.Contains("Failed to parse signaling message"));
}

TEST(WebSocketTest, RefusedConnection) {
    WebSocket ws;
    Recorder r;
    ws.onError([&r](std::string e) { r.Add("error " + e); });
    ws.onClosed([&r] { r.Add("closed"); });
    ws.open("ws://127.0.0.1:1/");
    ASSERT_TRUE(r.WaitFor("closed"));
    EXPECT_EQ(r.events(), (std::vector<std::string>{"error TCP connection failed: Connection refused", "closed"}));
}

// A handshake cut short by the owner must not keep the socket's thread, and the owner releasing
// it, waiting for the handshake's own time-out.
TEST(WebSocketTest, ReleasingItDuringTheHandshakeReturnsPromptly) {
    // A server that takes the connection and the upgrade request and never answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);

    auto ws = std::make_unique<WebSocket>();
    ws->open("ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn, POLLIN, 0};
        ASSERT_EQ(::poll(&c, 1, 20000), 1) << "no upgrade request: " << request;
        char buf[1024];
        const ssize_t n = ::read(conn, buf, sizeof buf);
        ASSERT_GT(n, 0);
        request.append(buf, static_cast<size_t>(n));
    }

    Event released;
    std::thread releaser([&] {
        ws.reset();
        released.Set();
    });
    EXPECT_TRUE(released.Wait(std::chrono::seconds(10))) << "the release waited for the handshake's time-out";
    releaser.join();
    ::close(conn);
    ::close(listener);
}

TEST(WebSocketUrlTest, Parts) {
    struct Case {
        const char* url;
        bool secure;
        const char* host;
        const char* port;
        const char* target;
    };
    const Case good[] = {
        {"ws://example.org", false, "example.org", "80", "/"},
        {"wss://example.org", true, "example.org", "443", "/"},
        {"WSS://example.org:8443/signal?x=1#frag", true, "example.org", "8443", "/signal?x=1"},
        {"ws://127.0.0.1:9?q", false, "127.0.0.1", "9", "/?q"},
        {"ws://[::1]:8443/", false, "::1", "8443", "/"},
        {"ws://[::1]", false, "::1", "80", "/"},
    };
    for (const auto& c : good) {
        auto u = detail::ParseWebSocketUrl(c.url);
        EXPECT_EQ(u.secure, c.secure) << c.url;
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.target, c.target) << c.url;
    }
    for (const char* bad :
         {"", "example.org", "http://example.org", "ws://", "ws://:80", "ws://host:", "ws://host:0", "ws://host:65536",
          "ws://host:8a", "ws://user@host", "ws://[::1", "ws://[::1]x", "ws://a b"}) {
        EXPECT_THROW(detail::ParseWebSocketUrl(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace brelin::rtc
