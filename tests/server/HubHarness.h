#pragma once

// A SignalHub with its real SQLite registry and in-memory directory, driven from the test's
// thread: the registry's completions are queued here and run when the test asks, so every
// exchange is deterministic. The clocks are the test's.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server/LocalDirectory.h"
#include "server/SignalHub.h"
#include "server/SqliteRegistry.h"
#include "support/TestSupport.h"

namespace brelin::server::test {

using json = nlohmann::json;

struct RecordingTransport : HubTransport {
    std::map<ConnId, std::vector<json>> sent;
    std::vector<ConnId> closed;
    void Send(ConnId id, std::string text) override { sent[id].push_back(json::parse(text)); }
    void Close(ConnId id) override { closed.push_back(id); }
    json Last(ConnId id) { return sent[id].empty() ? json() : sent[id].back(); }
    std::vector<json> Take(ConnId id) {
        std::vector<json> out = std::move(sent[id]);
        sent[id].clear();
        return out;
    }
};

class PostQueue {
public:
    void Post(std::function<void()> fn) {
        std::lock_guard<std::mutex> l(m_);
        q_.push_back(std::move(fn));
    }
    void RunAll() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard<std::mutex> l(m_);
                if (q_.empty()) return;
                fn = std::move(q_.front());
                q_.pop_front();
            }
            fn();
        }
    }

private:
    std::mutex m_;
    std::deque<std::function<void()>> q_;
};

struct HubHarness {
    explicit HubHarness(const std::string& dbPath, HubConfig config = {}, int64_t expirySeconds = 0)
        : registry([this](std::function<void()> fn) { posted.Post(std::move(fn)); },
                   [this](LogLevel level, const std::string& m) { AddLine(level, m); }, expirySeconds,
                   [this] { return unixNow; }),
          directory(config.limits.directory, [this] { return nowMs; }) {
        std::string error;
        opened = registry.Open(dbPath, &error);
        EXPECT_TRUE(opened) << error;
        hub = std::make_unique<SignalHub>(
            registry, directory, config, [this] { return nowMs; }, [this] { return unixNow; });
        hub->SetTransport(&transport);
        hub->SetLog([this](LogLevel level, const std::string& m) { AddLine(level, m); });
    }
    ~HubHarness() {
        Settle();
        hub.reset();
    }
    // Runs what the registry has finished (after waiting for it).
    void Settle() {
        registry.WaitIdle();
        posted.RunAll();
    }
    json Say(ConnId id, const json& m) {
        hub->OnText(id, m.dump());
        Settle();
        return transport.Last(id);
    }
    void Open(ConnId id, const std::string& address) { hub->OnOpen(id, address); }
    // A registered host: its "registered" message.
    json Register(ConnId id, const std::string& address = "127.0.0.1") {
        Open(id, address);
        return Say(id, {{"type", "register"}});
    }
    // A viewer that joined desk with pin; the host's "request_connection".
    json Join(ConnId viewer, ConnId host, const json& registered, const std::string& address = "127.0.0.2") {
        Open(viewer, address);
        json answer = Say(viewer, {{"type", "join"}, {"id", registered["id"]}, {"pin", registered["pin"]}});
        EXPECT_EQ(answer, json({{"type", "waiting_approval"}}));
        return transport.Last(host);
    }
    void AddLine(LogLevel level, const std::string& m) {
        std::lock_guard<std::mutex> l(logMutex);  // the registry logs from its own thread
        logLines.push_back(std::to_string(level) + "|" + m);
    }
    size_t Count(const std::string& fragment) {
        std::lock_guard<std::mutex> l(logMutex);
        size_t n = 0;
        for (const auto& l : logLines) n += l.find(fragment) != std::string::npos;
        return n;
    }

    int64_t nowMs = 1000;
    int64_t unixNow = 1700000000;
    PostQueue posted;
    std::mutex logMutex;
    std::vector<std::string> logLines;
    SqliteRegistry registry;
    LocalDirectory directory;
    RecordingTransport transport;
    std::unique_ptr<SignalHub> hub;
    bool opened = false;
};

}  // namespace brelin::server::test
