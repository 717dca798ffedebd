#pragma once

// orlith-signal as a child process of the demo: started on 127.0.0.1 with a port of its own
// choosing, its output read for the "listening on ADDRESS:PORT" line and then kept (so a chatty
// server never blocks on a full pipe), stopped with SIGTERM and, failing that, SIGKILL.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brelin::demo {

class SignalServer {
public:
    SignalServer() = default;
    ~SignalServer();
    SignalServer(const SignalServer&) = delete;
    SignalServer& operator=(const SignalServer&) = delete;

    // Starts the program with the arguments and waits up to the bound for its listening line.
    bool Start(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds bound,
               std::string& error);
    // Ends the process and the reader; the exit status text ("exit 0", "signal 9"), or empty
    // when it was not running.
    std::string Stop();

    uint16_t port() const { return port_; }
    std::string address() const { return address_; }
    // The last lines the server printed, for failure reports.
    std::string OutputTail(size_t maxBytes = 2000);

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::string address_;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

// The orlith-signal executable of this build: beside orlith-demo's build tree
// (tools/../src/server), else the path the build recorded.
std::string FindSignalServer();

}  // namespace brelin::demo
