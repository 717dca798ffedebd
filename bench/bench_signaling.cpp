// Signaling costs without a network: the server's handling of relayed messages, a join with
// its PIN check, and the client's parsing of an offer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "server/LocalDirectory.h"
#include "server/SignalHub.h"
#include "server/SqliteRegistry.h"
#include "signaling/SignalingClient.h"

namespace {

using namespace brelin;
using namespace brelin::server;
using json = nlohmann::json;

struct CountingTransport : HubTransport {
    size_t messages = 0, bytes = 0;
    std::string last;
    void Send(ConnId, std::string text) override {
        ++messages;
        bytes += text.size();
        last = std::move(text);
    }
    void Close(ConnId) override {}
};

// The hub with its real registry; the registry's completions run on this thread.
struct HubFixture {
    HubFixture()
        : path(std::filesystem::temp_directory_path() / ("bench_signaling_" + std::to_string(getpid()) + ".db")),
          registry([this](std::function<void()> fn) { posted.push_back(std::move(fn)); }, nullptr, 0,
                   [] { return int64_t{0}; }),
          directory(DirectoryLimits{}, [this] { return nowMs; }) {
        std::string error;
        if (!registry.Open(path.string(), &error)) std::abort();
        hub = std::make_unique<SignalHub>(
            registry, directory, HubConfig{}, [this] { return nowMs; }, [] { return int64_t{0}; });
        hub->SetTransport(&transport);
        hub->SetLog([](LogLevel, const std::string&) {});
        hub->OnOpen(1, "127.0.0.1");
        hub->OnText(1, R"({"type":"register"})");
        Settle();
        registered = json::parse(transport.last);
    }
    ~HubFixture() {
        hub.reset();
        std::filesystem::remove(path);
        std::filesystem::remove(path.string() + "-wal");
        std::filesystem::remove(path.string() + "-shm");
    }
    void Settle() {
        registry.WaitIdle();
        for (auto& fn : posted) fn();
        posted.clear();
    }
    int64_t nowMs = 0;
    std::filesystem::path path;
    std::vector<std::function<void()>> posted;  // only touched while the worker is idle
    SqliteRegistry registry;
    LocalDirectory directory;
    CountingTransport transport;
    std::unique_ptr<SignalHub> hub;
    json registered;
};

const std::string kCandidate =
    R"({"type":"candidate","candidate":"candidate:1 1 UDP 2122260223 192.168.1.20 50000 typ host generation 0","mid":"0"})";

void BM_HubRelayCandidate(benchmark::State& state) {
    HubFixture f;
    f.hub->OnOpen(2, "127.0.0.2");
    f.hub->OnText(2, json({{"type", "join"}, {"id", f.registered["id"]}, {"pin", f.registered["pin"]}}).dump());
    f.hub->OnText(1, R"({"type":"accept"})");
    for (auto _ : state) f.hub->OnText(1, kCandidate);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HubRelayCandidate);

void BM_HubJoinRejectCycle(benchmark::State& state) {
    HubFixture f;
    f.hub->OnOpen(2, "127.0.0.2");
    const std::string join = json({{"type", "join"}, {"id", f.registered["id"]}, {"pin", f.registered["pin"]}}).dump();
    for (auto _ : state) {
        f.hub->OnText(2, join);                    // PIN check, waiting_approval, request_connection
        f.hub->OnText(1, R"({"type":"reject"})");  // rejected; the viewer may join again...
        f.nowMs += 16 * 60 * 1000;                 // ...once its back-off (and its window) has passed
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HubJoinRejectCycle);

void BM_ClientParseOffer(benchmark::State& state) {
    std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    while (sdp.size() < 1500) sdp += "a=candidate:1 1 UDP 2122260223 192.168.1.20 50000 typ host\r\n";
    const std::string text =
        json({{"type", "offer"},
              {"sdp", sdp},
              {"iceServers", json::array({json{{"urls", json::array({"stun:127.0.0.1:3478"})}},
                                          json{{"urls", json::array({"turn:127.0.0.1:3478?transport=udp"})},
                                               {"username", "1700000000:123456789"},
                                               {"credential", "abcdefghijklmnopqrstuvwxyz0="}}})}})
            .dump();
    SignalingClient client;
    size_t got = 0;
    client.onOffer = [&](const std::string& s) { got += s.size(); };
    for (auto _ : state) client.HandleMessage(text);
    benchmark::DoNotOptimize(got);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClientParseOffer);

}  // namespace

BENCHMARK_MAIN();
