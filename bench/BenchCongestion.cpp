// Runs the simulated congestion-controlled session on the link scenarios of the performance
// targets and prints, per scenario, bottleneck utilization, queueing delay, loss, settle time and
// the final quality level. --json prints one JSON object per scenario instead of the table;
// --trace NAME prints one scenario's 100 ms samples.
//
// Figures over the steady window (from 20 s, or 5 s after a capacity change, to the end):
//   util        busy fraction of the bottleneck
//   qd_p50/p95  time messages waited in the bottleneck queue
//   loss        messages dropped by the queue or lost on the wire / messages sent
// From the start (or the capacity change):
//   settle_s    time after which the 1 s mean target stays within 25 % of its mean over the
//               last 10 s (-1: never)
//   meets_s     time after which every 500 ms has utilization >= 85 % and queueing p95 <= 100 ms
//               (-1: never)
//   backoff_s   after a capacity change, time until the target first falls to the new capacity

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "netsim/NetworkSimulator.h"

using namespace brelin;
using namespace brelin::netsim;

namespace {

struct Scenario {
    std::string name;
    SessionConfig cfg;
    uint64_t ref;          // settle and target times count from here (the capacity change)
    uint64_t measureFrom;  // steady-state window start
};

std::vector<Scenario> Scenarios() {
    std::vector<Scenario> out;
    auto base = [](double rate, uint64_t queue, double loss, uint64_t seconds) {
        SessionConfig c;
        c.link.rateBps = rate;
        c.link.delayUs = 40'000;
        c.link.queueBytes = queue;
        c.link.lossRate = loss;
        c.link.seed = 42;
        c.durationUs = seconds * 1'000'000;
        return c;
    };
    out.push_back({"5mbps_40ms", base(5e6, 96 * 1024, 0, 60), 0, 20'000'000});
    {
        SessionConfig c = base(5e6, 96 * 1024, 0, 70);
        c.rateChanges.push_back({30'000'000, 2.5e6});
        out.push_back({"5mbps_halving_at_30s", c, 30'000'000, 35'000'000});
    }
    out.push_back({"5mbps_loss_2pct", base(5e6, 96 * 1024, 0.02, 60), 0, 20'000'000});
    out.push_back({"5mbps_loss_10pct", base(5e6, 96 * 1024, 0.10, 60), 0, 20'000'000});
    out.push_back({"300kbps_40ms", base(3e5, 16 * 1024, 0, 60), 0, 20'000'000});
    // How the standing queue depends on the bottleneck's buffer.
    out.push_back({"5mbps_40ms_queue32k", base(5e6, 32 * 1024, 0, 60), 0, 20'000'000});
    out.push_back({"5mbps_40ms_queue512k", base(5e6, 512 * 1024, 0, 60), 0, 20'000'000});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    std::string trace;  // --trace NAME: the 100 ms samples of one scenario, for inspection
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) json = true;
        if (std::strcmp(argv[i], "--trace") == 0 && i + 1 < argc) trace = argv[++i];
    }
    if (!trace.empty()) {
        for (const Scenario& s : Scenarios()) {
            if (s.name != trace) continue;
            const SessionTrace tr = RunSession(s.cfg);
            std::printf("t_s target_kbps acked_kbps level inflight_kb capacity_kbps util qd_p95_ms\n");
            for (const Sample& x : tr.samples) {
                const WindowStats w = Measure(tr, x.t, x.t + s.cfg.sampleEveryUs);
                std::printf("%.1f %llu %llu %d %llu %.0f %.2f %.1f\n", x.t / 1e6,
                            static_cast<unsigned long long>(x.targetBps / 1000),
                            static_cast<unsigned long long>(x.ackedBps / 1000), x.level,
                            static_cast<unsigned long long>(x.inFlight / 1024), x.capacityBps / 1000, w.utilization,
                            w.queueDelayP95Ms);
            }
            return 0;
        }
        std::fprintf(stderr, "unknown scenario %s\n", trace.c_str());
        return 2;
    }

    if (!json)
        std::printf("%-22s %8s %9s %8s %8s %7s %9s %9s %6s %9s %8s\n", "scenario", "capacity", "util", "qd_p50",
                    "qd_p95", "loss", "settle_s", "meets_s", "level", "target", "wall_ms");
    for (const Scenario& s : Scenarios()) {
        const auto w0 = std::chrono::steady_clock::now();
        const SessionTrace tr = RunSession(s.cfg);
        const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
        const uint64_t end = s.cfg.durationUs;
        const WindowStats w = Measure(tr, s.measureFrom, end);
        const double settle = SettleSeconds(tr, s.ref, 10'000'000, 0.25);
        const double meets = TimeToMeetSeconds(tr, s.ref, end, 0.85, 100);
        // After a capacity change: how long until the target first drops to the new capacity.
        double backoff = -1;
        if (!s.cfg.rateChanges.empty())
            for (const Sample& x : tr.samples)
                if (x.t >= s.ref && static_cast<double>(x.targetBps) <= x.capacityBps) {
                    backoff = static_cast<double>(x.t - s.ref) / 1e6;
                    break;
                }
        const int level = tr.samples.empty() ? -1 : tr.samples.back().level;
        const double finalTarget = tr.samples.empty() ? 0 : static_cast<double>(tr.samples.back().targetBps);
        const double capacity = w.meanCapacityBps;
        if (json) {
            std::printf(
                "{\"scenario\":\"%s\",\"capacity_kbps\":%.0f,\"delay_ms\":%.0f,\"queue_kb\":%.0f,"
                "\"random_loss\":%.3f,\"virtual_s\":%.0f,\"window_s\":[%.0f,%.0f],\"utilization\":%.4f,"
                "\"goodput_kbps\":%.0f,\"queue_delay_p50_ms\":%.1f,\"queue_delay_p95_ms\":%.1f,\"loss\":%.4f,"
                "\"queue_drops\":%.4f,\"settle_s\":%.1f,\"meets_targets_s\":%.1f,\"backoff_s\":%.1f,\"final_level\":%d,"
                "\"final_target_kbps\":%.0f,\"mean_target_kbps\":%.0f,\"max_target_kbps\":%.0f,"
                "\"reports\":%llu,\"wall_ms\":%.1f}\n",
                s.name.c_str(), capacity / 1000, s.cfg.link.delayUs / 1000.0, s.cfg.link.queueBytes / 1024.0,
                s.cfg.link.lossRate, end / 1e6, s.measureFrom / 1e6, end / 1e6, w.utilization, w.goodputBps / 1000,
                w.queueDelayP50Ms, w.queueDelayP95Ms, w.lossFraction, w.queueDropFraction, settle, meets, backoff,
                level, finalTarget / 1000, w.meanTargetBps / 1000, tr.maxTargetBps / 1000.0,
                static_cast<unsigned long long>(tr.reports), wallMs);
        } else {
            std::printf("%-22s %7.0fk %8.1f%% %6.1fms %6.1fms %6.2f%% %9.1f %9.1f %6d %8.0fk %8.1f\n", s.name.c_str(),
                        capacity / 1000, w.utilization * 100, w.queueDelayP50Ms, w.queueDelayP95Ms,
                        w.lossFraction * 100, settle, meets, level, finalTarget / 1000, wallMs);
        }
    }
    return 0;
}
