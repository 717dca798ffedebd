#pragma once

// The signaling server's network side: a WebSocket listener (ws, or wss with a certificate)
// that feeds a SignalHub, on one I/O thread that also runs the hub's timers and the Redis
// client's socket. Runs on the calling thread until SIGINT or SIGTERM.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/EventLoop.h"
#include "server/ServerLog.h"
#include "server/SignalHub.h"

namespace brelin::server {

class StaticFiles;

struct WsServerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 8443;
    std::string tlsCertFile, tlsKeyFile;  // both set: wss
    int registerTimeoutSeconds = 30;
    int pingIntervalSeconds = 30;             // a peer silent for twice this long is dropped
    size_t maxFrameBytes = 1024 * 1024;       // larger frames close the connection
    size_t maxQueuedBytes = 4 * 1024 * 1024;  // a peer that does not read this much is dropped
    // Descriptors kept free for the store, the log and Redis: no new connection is taken while
    // fewer than this many remain under the open-file limit.
    int reservedDescriptors = 64;
    const StaticFiles* web = nullptr;  // set: requests that are no upgrade get these files
};

class WsServer : public EventLoop {
public:
    WsServer(const WsServerOptions& options, LogSink log);
    ~WsServer() override;
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    // Binds and listens (connections are taken once Run runs). False with error set.
    // onListening receives the bound address and port.
    bool Listen(SignalHub& hub, std::string* error,
                const std::function<void(const std::string& address, uint16_t port)>& onListening);
    // Serves until SIGINT or SIGTERM (or Stop); returns 0.
    int Run();
    // Thread-safe.
    void Stop();
    // Runs on the I/O thread when a stop begins, before the connections are dropped; the loop
    // then keeps running for grace, so that what the stop sends (to Redis) can leave.
    void SetStopping(std::function<void()> fn, std::chrono::milliseconds grace);

    // EventLoop
    void Post(std::function<void()> fn) override;
    void After(std::chrono::milliseconds delay, std::function<void()> fn) override;
    std::unique_ptr<FdWatch> Watch(int fd) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Raises the soft open-file limit to the hard one. Returns the limit in force afterwards and
// sets before to the one at start.
long RaiseOpenFileLimit(long* before);

}  // namespace brelin::server
