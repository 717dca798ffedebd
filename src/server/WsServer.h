#pragma once

// The signaling server's network side: a WebSocket listener (ws, or wss with a certificate)
// that feeds a SignalHub. Runs on the calling thread until SIGINT or SIGTERM.

#include <cstdint>
#include <functional>
#include <string>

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
    const StaticFiles* web = nullptr;         // set: requests that are no upgrade get these files
};

// Returns the process exit code: 0 after a signal, 1 when it cannot start (error set). onListening
// receives the bound address and port once connections are accepted.
int RunWsServer(const WsServerOptions& options, SignalHub& hub, std::string* error,
                const std::function<void(const std::string& address, uint16_t port)>& onListening);

}  // namespace brelin::server
