#pragma once

// A deterministic simulation of one host-to-viewer path for the congestion controller: a virtual
// clock, a bottleneck (rate, drop-tail queue, one-way delay, seeded random loss) carrying host
// messages to a viewer FeedbackRecorder, and a loss-free reverse path carrying its reports back.
// The host side runs what the capture loop runs for pacing: expiry, quality level, pacer,
// admission and batch cutting, with a screen that always has dirty cells.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "host/CongestionController.h"
#include "host/Pacer.h"
#include "host/QualityLevel.h"
#include "host/SendAdmission.h"
#include "viewer/FeedbackRecorder.h"

namespace brelin::netsim {

// splitmix64: the same sequence on every platform and standard library.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t Next();
    double Uniform();                          // [0, 1)
    uint64_t Range(uint64_t lo, uint64_t hi);  // [lo, hi]

private:
    uint64_t state_;
};

struct LinkConfig {
    double rateBps = 5'000'000;
    uint64_t delayUs = 40'000;  // one way, each direction
    uint64_t queueBytes = 96 * 1024;
    double lossRate = 0;  // per message, after the bottleneck
    uint64_t seed = 1;
};

// One message through the bottleneck.
struct MessageTrace {
    uint64_t sent = 0;  // host time
    uint32_t size = 0;
    uint64_t departure = 0;   // end of transmission (0 when dropped at the queue)
    uint64_t queueDelay = 0;  // time spent waiting behind other messages
    uint64_t txTime = 0;      // serialisation time
    bool queueDrop = false;
    bool randomLoss = false;
};

// Drop-tail bottleneck. A rate change applies to messages queued after it.
class Bottleneck {
public:
    explicit Bottleneck(const LinkConfig& cfg) : cfg_(cfg), rate_(cfg.rateBps), rng_(cfg.seed) {}
    void SetRate(double bps) { rate_ = bps; }
    double rate() const { return rate_; }
    // Returns the trace; a delivered message reaches the far end at departure + delay.
    MessageTrace Send(uint64_t now, uint32_t size);
    uint64_t QueuedBytes(uint64_t now);

private:
    struct InQueue {
        uint64_t departure;
        uint32_t size;
    };
    LinkConfig cfg_;
    double rate_;
    Rng rng_;
    std::deque<InQueue> queue_;
    uint64_t queued_ = 0;
    uint64_t busyUntil_ = 0;
};

struct WorkloadConfig {
    uint32_t cells = 510;       // 1920 x 1080 in 64-pixel cells
    uint32_t minPayload = 600;  // encoded cell payload bytes, uniform
    uint32_t maxPayload = 3000;
    uint32_t batchHeaderBytes = 34;  // TavrelBatch without moves, header included
    uint64_t seed = 7;
};

struct RateChange {
    uint64_t at = 0;  // us since the start
    double rateBps = 0;
};

struct SessionConfig {
    LinkConfig link;
    WorkloadConfig workload;
    std::vector<RateChange> rateChanges;
    uint64_t durationUs = 60'000'000;
    uint64_t viewerClockOffsetUs = 123'456'789;  // viewer clock = host clock + offset
    uint64_t startUs = 1'000'000'000;            // host clock at the start
    uint64_t sampleEveryUs = 100'000;
};

// Host state sampled at a fixed interval.
struct Sample {
    uint64_t t = 0;  // us since the start
    uint64_t targetBps = 0;
    uint64_t ackedBps = 0;
    int level = 0;
    uint64_t inFlight = 0;
    double capacityBps = 0;
};

struct SessionTrace {
    std::vector<MessageTrace> messages;  // sent times relative to the start
    std::vector<Sample> samples;
    uint64_t reports = 0;
    uint64_t malformedReports = 0;
    uint64_t pacedPasses = 0;
    uint64_t sendPasses = 0;
    uint64_t cellsLost = 0;  // cells the history reported lost
    uint64_t maxTargetBps = 0;
};

// Runs one simulated session to its end. Deterministic for a given configuration.
SessionTrace RunSession(const SessionConfig& cfg);

// Figures over a window [from, to) of a trace (times since the start).
struct WindowStats {
    double utilization = 0;  // busy fraction of the bottleneck
    double goodputBps = 0;   // bytes delivered per second, x 8
    double queueDelayP50Ms = 0;
    double queueDelayP95Ms = 0;
    double lossFraction = 0;  // messages dropped at the queue or lost on the wire / sent
    double queueDropFraction = 0;
    double meanTargetBps = 0;
    double meanCapacityBps = 0;
};
WindowStats Measure(const SessionTrace& trace, uint64_t from, uint64_t to);

// Time after ref until the 1 s average target stays within +-band of its mean over the last
// `tail` us of the trace, or -1 when it never does.
double SettleSeconds(const SessionTrace& trace, uint64_t ref, uint64_t tail, double band);

// Time after ref from which every 500 ms window up to the end has bottleneck utilization of at
// least minUtilization and a queueing delay p95 of at most maxP95Ms, or -1 when never.
double TimeToMeetSeconds(const SessionTrace& trace, uint64_t ref, uint64_t end, double minUtilization, double maxP95Ms);

}  // namespace brelin::netsim
