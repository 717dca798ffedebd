// Loopback throughput of the WebRTC layer, side by side with node-datachannel (libdatachannel)
// in the same run: 1096-byte unordered messages with a 150 ms lifetime, and 64 KiB reliable
// messages, each sent for 10 s as fast as bufferedAmount allows.
//
// bench_rtc [--json] [--seconds N]. Peer connections run inside a loopback-only network
// namespace: the program installs node-datachannel (npm) when missing, then runs itself again
// through scripts/netns-run.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Paths.h"
#include "rtc/rtc.h"

namespace rtc = brelin::rtc;
using namespace std::chrono_literals;

namespace {

struct Result {
    std::string stack, run;
    size_t messageBytes = 0;
    double seconds = 0;
    uint64_t sent = 0, received = 0;
    double mbPerSecond = 0, loss = 0;
};

std::string ToJson(const Result& r) {
    std::ostringstream s;
    s << "{\"stack\":\"" << r.stack << "\",\"run\":\"" << r.run << "\",\"messageBytes\":" << r.messageBytes
      << ",\"seconds\":" << r.seconds << ",\"sent\":" << r.sent << ",\"received\":" << r.received
      << ",\"mbPerSecond\":" << r.mbPerSecond << ",\"loss\":" << r.loss << "}";
    return s.str();
}

struct Signal {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    void set() {
        std::lock_guard<std::mutex> l(m);
        ++count;
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds bound, int atLeast = 1) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, bound, [&] { return count >= atLeast; });
    }
};

Result RunOurs(const std::string& name, size_t size, rtc::DataChannelInit init, double seconds) {
    auto a = std::make_shared<rtc::PeerConnection>();
    auto b = std::make_shared<rtc::PeerConnection>();
    a->onLocalDescription([&](rtc::Description d) { b->setRemoteDescription(d); });
    b->onLocalDescription([&](rtc::Description d) { a->setRemoteDescription(d); });
    a->onLocalCandidate([&](rtc::Candidate c) { b->addRemoteCandidate(c); });
    b->onLocalCandidate([&](rtc::Candidate c) { a->addRemoteCandidate(c); });
    std::atomic<uint64_t> received{0}, receivedBytes{0};
    Signal opened, remote, low;
    std::shared_ptr<rtc::DataChannel> remoteChannel;
    b->onDataChannel([&](std::shared_ptr<rtc::DataChannel> dc) {
        remoteChannel = dc;
        dc->onMessage([&](rtc::message_variant m) {
            ++received;
            receivedBytes += std::get<rtc::binary>(m).size();
        });
        remote.set();
    });
    auto dc = a->createDataChannel(name, init);
    dc->onOpen([&] { opened.set(); });
    const size_t high = 1024 * 1024;
    dc->setBufferedAmountLowThreshold(256 * 1024);
    dc->onBufferedAmountLow([&] { low.set(); });
    a->setLocalDescription();
    Result r{"brelin", name, size};
    if (!opened.wait(20s) || !remote.wait(20s)) {
        std::cerr << "bench_rtc: our peers did not connect\n";
        return r;
    }
    rtc::binary payload(size, std::byte{7});
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    uint64_t sent = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (dc->bufferedAmount() >= high) {
            int seen = low.count;
            low.wait(20ms, seen + 1);
            continue;
        }
        if (dc->send(payload)) ++sent;
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(1s);  // let what is in flight arrive
    r.seconds = elapsed;
    r.sent = sent;
    r.received = received.load();
    r.mbPerSecond = static_cast<double>(receivedBytes.load()) / elapsed / 1e6;
    r.loss = sent ? 1.0 - static_cast<double>(r.received) / static_cast<double>(sent) : 0;
    a->close();
    b->close();
    return r;
}

int Run(bool json, double seconds, const std::string& buildDir) {
    std::vector<Result> results;
    rtc::DataChannelInit video;
    video.reliability.unordered = true;
    video.reliability.maxPacketLifeTime = 150ms;
    results.push_back(RunOurs("video", 1096, video, seconds));
    results.push_back(RunOurs("reliable", 65536, {}, seconds));

    std::string cmd = "NDC_PREFIX=" + buildDir + "/node node " + std::string(ORLITH_SOURCE_DIR) +
                      "/bench/rtc/bench_ndc.mjs " + std::to_string(seconds);
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> ndcLines;
    if (p) {
        char line[4096];
        while (fgets(line, sizeof line, p)) {
            std::string l = line;
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            if (!l.empty() && l.front() == '{') ndcLines.push_back(l);
        }
        pclose(p);
    }
    for (auto& r : results) {
        if (json) {
            std::cout << ToJson(r) << "\n";
        } else {
            std::printf("%-16s %-9s %6zu B  %8.2f MB/s  sent %9llu  received %9llu  loss %.4f\n", r.stack.c_str(),
                        r.run.c_str(), r.messageBytes, r.mbPerSecond, static_cast<unsigned long long>(r.sent),
                        static_cast<unsigned long long>(r.received), r.loss);
        }
    }
    for (auto& l : ndcLines) std::cout << (json ? "" : "node-datachannel ") << l << "\n";
    if (ndcLines.size() < 2) {
        std::cerr << "bench_rtc: node-datachannel run produced no figures\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    double seconds = 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0)
            json = true;
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof(argv[++i]);
    }
    std::string buildDir = brelin::ExecutableDir() + "/..";
    if (!std::getenv("ORLITH_BENCH_IN_NETNS")) {
        std::string install =
            std::string(ORLITH_SOURCE_DIR) + "/tests/rtc/interop/install-node-datachannel.sh " + buildDir + "/node";
        if (std::system(install.c_str()) != 0) {
            std::cerr << "bench_rtc: cannot install node-datachannel\n";
            return 1;
        }
        setenv("ORLITH_BENCH_IN_NETNS", "1", 1);
        std::string netns = std::string(ORLITH_SOURCE_DIR) + "/scripts/netns-run";
        std::vector<char*> args{const_cast<char*>(netns.c_str())};
        char selfPath[4096] = {};
        ssize_t n = readlink("/proc/self/exe", selfPath, sizeof selfPath - 1);
        std::string self = n > 0 ? std::string(selfPath, static_cast<size_t>(n)) : std::string(argv[0]);
        args.push_back(const_cast<char*>(self.c_str()));
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(netns.c_str(), args.data());
        std::perror("bench_rtc: netns-run");
        return 1;
    }
    return Run(json, seconds, buildDir);
}
