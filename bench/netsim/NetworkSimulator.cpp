#include "netsim/NetworkSimulator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "transport/WireTypes.h"

namespace brelin::netsim {

uint64_t Rng::Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double Rng::Uniform() {
    return static_cast<double>(Next() >> 11) * 0x1.0p-53;
}

uint64_t Rng::Range(uint64_t lo, uint64_t hi) {
    return lo + Next() % (hi - lo + 1);
}

uint64_t Bottleneck::QueuedBytes(uint64_t now) {
    while (!queue_.empty() && queue_.front().departure <= now) {
        queued_ -= queue_.front().size;
        queue_.pop_front();
    }
    return queued_;
}

MessageTrace Bottleneck::Send(uint64_t now, uint32_t size) {
    MessageTrace m;
    m.sent = now;
    m.size = size;
    if (QueuedBytes(now) + size > cfg_.queueBytes) {
        m.queueDrop = true;
        return m;
    }
    m.txTime = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(size * 8.0 * 1e6 / rate_)));
    const uint64_t start = std::max(now, busyUntil_);
    m.queueDelay = start - now;
    m.departure = start + m.txTime;
    busyUntil_ = m.departure;
    queue_.push_back(InQueue{m.departure, size});
    queued_ += size;
    m.randomLoss = cfg_.lossRate > 0 && rng_.Uniform() < cfg_.lossRate;
    return m;
}

namespace {

struct Delivery {
    uint64_t at;
    uint32_t sequence;
};
struct Report {
    uint64_t at;
    std::vector<uint8_t> payload;
};

constexpr uint64_t kTickUs = 50'000;
constexpr uint64_t kPacedRetryUs = 4000;
constexpr uint64_t kMaxWaitUs = 16'000;
constexpr uint32_t kCellOverhead = SendAdmission::kCellOverheadBytes;

}  // namespace

SessionTrace RunSession(const SessionConfig& cfg) {
    SessionTrace tr;
    Bottleneck link(cfg.link);
    Rng work(cfg.workload.seed);
    CongestionController cc;
    Pacer pacer;
    QualityLevelSelector quality(false);
    SendAdmission admission;
    FeedbackRecorder recorder;

    const uint64_t t0 = cfg.startUs;
    const uint64_t end = t0 + cfg.durationUs;
    std::deque<Delivery> toViewer;
    std::deque<Report> toHost;
    uint64_t now = t0;
    recorder.sendReport = [&](std::vector<uint8_t> message) {
        message.erase(message.begin(), message.begin() + kMessageHeaderSize);
        toHost.push_back(Report{now + cfg.link.delayUs, std::move(message)});
    };

    uint32_t sequence = 1;
    uint32_t nextCell = 0;
    uint64_t lastSend = t0 - 33'333;
    uint64_t nextPass = t0;
    uint64_t nextTick = t0 + kTickUs;
    uint64_t nextSample = t0;
    size_t nextChange = 0;
    std::vector<size_t> payloads;

    auto send = [&](uint32_t size, uint32_t cell) {
        MessageTrace m = link.Send(now, size);
        cc.Record(sequence, cell, size, now);
        if (!m.queueDrop && !m.randomLoss) toViewer.push_back(Delivery{m.departure + cfg.link.delayUs, sequence});
        m.sent -= t0;
        if (m.departure) m.departure -= t0;
        tr.messages.push_back(m);
        ++sequence;
        pacer.Consume(size);
    };

    auto hostPass = [&] {
        auto results = cc.ExpireAndTakeResults(now);
        tr.cellsLost += results.lostCells.size();
        const uint64_t target = cc.TargetBps();
        tr.maxTargetBps = std::max(tr.maxTargetBps, target);
        const int level = quality.Update(static_cast<double>(target), now);
        const uint64_t interval = 1'000'000 / static_cast<uint64_t>(kQualityLevels[static_cast<size_t>(level)].maxFps);
        pacer.SetRate(static_cast<double>(target), 2);
        pacer.Refill(now);
        const auto d = SendAdmission::Evaluate({false, pacer.Available(PacerClass::Media), cc.InFlight(), 0, target});
        if (d.paced) {
            ++tr.pacedPasses;
            nextPass = now + kPacedRetryUs;
            return;
        }
        if (now - lastSend >= interval) {
            const size_t n = std::min<size_t>(admission.CellsToEncode(d.byteBudget), cfg.workload.cells);
            payloads.resize(n);
            for (auto& p : payloads) p = work.Range(cfg.workload.minPayload, cfg.workload.maxPayload);
            const size_t taken = SendAdmission::CutBatch(0, payloads, d.byteBudget);
            lastSend = now;
            if (taken == 0) {
                ++tr.pacedPasses;
            } else {
                ++tr.sendPasses;
                send(cfg.workload.batchHeaderBytes, kNoCell);
                uint64_t bytes = 0;
                for (size_t i = 0; i < taken; ++i) {
                    const auto size = static_cast<uint32_t>(payloads[i] + kCellOverhead);
                    send(size, nextCell);
                    nextCell = (nextCell + 1) % cfg.workload.cells;
                    bytes += size;
                }
                admission.OnBatchSent(bytes, taken);
            }
        }
        const uint64_t due = lastSend + interval;
        uint64_t wait = due > now ? (due - now + 999) / 1000 * 1000 : 1000;
        nextPass = now + std::clamp<uint64_t>(wait, 1000, kMaxWaitUs);
    };

    constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
    while (true) {
        const uint64_t change = nextChange < cfg.rateChanges.size() ? t0 + cfg.rateChanges[nextChange].at : kNever;
        const uint64_t delivery = toViewer.empty() ? kNever : toViewer.front().at;
        const uint64_t report = toHost.empty() ? kNever : toHost.front().at;
        const uint64_t t = std::min({change, delivery, report, nextTick, nextPass, nextSample});
        if (t >= end) break;
        now = t;
        if (t == change) {
            link.SetRate(cfg.rateChanges[nextChange++].rateBps);
        } else if (t == delivery) {
            const uint32_t s = toViewer.front().sequence;
            toViewer.pop_front();
            recorder.RecordReceived(s, now + cfg.viewerClockOffsetUs);
        } else if (t == report) {
            Report r = std::move(toHost.front());
            toHost.pop_front();
            ++tr.reports;
            if (!cc.ApplyFeedbackPayload(r.payload, now)) ++tr.malformedReports;
        } else if (t == nextTick) {
            recorder.SendFeedbackIfDue(now + cfg.viewerClockOffsetUs);
            nextTick += kTickUs;
        } else if (t == nextPass) {
            hostPass();
        } else {
            tr.samples.push_back(
                Sample{t - t0, cc.TargetBps(), cc.AckedBps(), quality.level(), cc.InFlight(), link.rate()});
            nextSample += cfg.sampleEveryUs;
        }
    }
    return tr;
}

namespace {

double Percentile(std::vector<uint64_t>& v, double p) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return static_cast<double>(v[k]);
}

}  // namespace

WindowStats Measure(const SessionTrace& trace, uint64_t from, uint64_t to) {
    WindowStats w;
    if (to <= from) return w;
    const double span = static_cast<double>(to - from);
    double busy = 0, delivered = 0;
    uint64_t sent = 0, lost = 0, drops = 0;
    std::vector<uint64_t> delays;
    for (const MessageTrace& m : trace.messages) {
        if (!m.queueDrop) {
            const uint64_t a = std::max(m.departure - m.txTime, from), b = std::min(m.departure, to);
            if (b > a) busy += static_cast<double>(b - a);
            if (!m.randomLoss && m.departure >= from && m.departure < to) delivered += m.size;
        }
        if (m.sent < from || m.sent >= to) continue;
        ++sent;
        if (m.queueDrop) {
            ++drops;
            ++lost;
        } else {
            if (m.randomLoss) ++lost;
            delays.push_back(m.queueDelay);
        }
    }
    w.utilization = busy / span;
    w.goodputBps = delivered * 8 * 1e6 / span;
    w.queueDelayP50Ms = Percentile(delays, 0.50) / 1000;
    w.queueDelayP95Ms = Percentile(delays, 0.95) / 1000;
    w.lossFraction = sent ? static_cast<double>(lost) / static_cast<double>(sent) : 0;
    w.queueDropFraction = sent ? static_cast<double>(drops) / static_cast<double>(sent) : 0;
    double targets = 0, caps = 0;
    size_t n = 0;
    for (const Sample& s : trace.samples) {
        if (s.t < from || s.t >= to) continue;
        targets += static_cast<double>(s.targetBps);
        caps += s.capacityBps;
        ++n;
    }
    if (n) {
        w.meanTargetBps = targets / static_cast<double>(n);
        w.meanCapacityBps = caps / static_cast<double>(n);
    }
    return w;
}

double SettleSeconds(const SessionTrace& trace, uint64_t ref, uint64_t tail, double band) {
    const auto& s = trace.samples;
    if (s.empty()) return -1;
    const uint64_t last = s.back().t;
    const uint64_t tailFrom = last > tail ? last - tail : 0;
    double sum = 0;
    size_t n = 0;
    for (const Sample& x : s)
        if (x.t >= tailFrom) {
            sum += static_cast<double>(x.targetBps);
            ++n;
        }
    const double mean = sum / static_cast<double>(n);
    // avg[i]: mean target over [t_i, t_i + 1 s), for windows that end inside the trace.
    std::vector<double> avg;
    std::vector<uint64_t> at;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i].t < ref || s[i].t + 1'000'000 > last) continue;
        double a = 0;
        size_t k = 0;
        for (size_t j = i; j < s.size() && s[j].t < s[i].t + 1'000'000; ++j, ++k)
            a += static_cast<double>(s[j].targetBps);
        avg.push_back(a / static_cast<double>(k));
        at.push_back(s[i].t);
    }
    if (avg.empty()) return -1;
    size_t first = avg.size();
    for (size_t i = avg.size(); i-- > 0;) {
        if (std::fabs(avg[i] - mean) > band * mean) break;
        first = i;
    }
    if (first == avg.size()) return -1;
    return static_cast<double>(at[first] - ref) / 1e6;
}

double TimeToMeetSeconds(const SessionTrace& trace, uint64_t ref, uint64_t end, double minUtilization,
                         double maxP95Ms) {
    constexpr uint64_t kStep = 500'000;
    if (end < ref + kStep) return -1;
    const uint64_t windows = (end - ref) / kStep;
    uint64_t first = windows;
    for (uint64_t i = windows; i-- > 0;) {
        const WindowStats w = Measure(trace, ref + i * kStep, ref + (i + 1) * kStep);
        if (w.utilization < minUtilization || w.queueDelayP95Ms > maxP95Ms) break;
        first = i;
    }
    return first == windows ? -1 : static_cast<double>(first * kStep) / 1e6;
}

}  // namespace brelin::netsim
