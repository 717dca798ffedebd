#include "base/LogLimiter.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <utility>

#include "base/Clock.h"

namespace brelin {

LogLimiter::LogLimiter(std::string kind, unsigned burst, uint64_t intervalMicros, Sink sink)
    : kind_(std::move(kind)),
      burst_(std::max(1u, burst)),
      interval_(std::max<uint64_t>(1, intervalMicros)),
      sink_(std::move(sink)) {}

LogLimiter::~LogLimiter() {
    Pending p;
    uint64_t now;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now = lastSeenMicros_;  // the span ends at the last line counted, on the caller's clock
        p = TakeDueCountLocked(now, true);
    }
    if (p.count) WriteCount(p, now);
}

bool LogLimiter::Log(LogLevel level, std::string_view tag, std::string_view message) {
    return Log(level, tag, message, SteadyMicros());
}

bool LogLimiter::Log(LogLevel level, std::string_view tag, std::string_view message, uint64_t nowMicros) {
    if (!Admit(level, tag, nowMicros)) return false;
    if (sink_)
        sink_(level, tag, message);
    else
        brelin::Log(level, tag, message);
    return true;
}

bool LogLimiter::Admit(LogLevel level, std::string_view tag, uint64_t nowMicros) {
    Pending due;
    bool admit = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        due = TakeDueCountLocked(nowMicros, false);
        lastSeenMicros_ = std::max(lastSeenMicros_, nowMicros);
        if (!started_) {
            started_ = true;
            tokens_ = burst_;
            refillMicros_ = nowMicros;
        } else if (nowMicros > refillMicros_) {
            uint64_t gained = (nowMicros - refillMicros_) / interval_;
            if (gained) {
                tokens_ = static_cast<unsigned>(std::min<uint64_t>(burst_, tokens_ + gained));
                refillMicros_ += gained * interval_;
            }
        }
        if (tokens_ > 0) {
            --tokens_;
            admit = true;
        } else {
            if (suppressed_ == 0) suppressedSince_ = nowMicros;
            ++suppressed_;
            ++suppressedTotal_;
            pendingLevel_ = level;
            pendingTag_.assign(tag);
        }
    }
    // The count goes first: it covers lines that came before this one.
    if (due.count) WriteCount(due, nowMicros);
    return admit;
}

void LogLimiter::Flush(uint64_t nowMicros) {
    Pending due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        due = TakeDueCountLocked(nowMicros, false);
        lastSeenMicros_ = std::max(lastSeenMicros_, nowMicros);
    }
    if (due.count) WriteCount(due, nowMicros);
}

uint64_t LogLimiter::suppressedTotal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return suppressedTotal_;
}

LogLimiter::Pending LogLimiter::TakeDueCountLocked(uint64_t nowMicros, bool force) {
    Pending p;
    if (suppressed_ == 0) return p;
    if (!force && (nowMicros < suppressedSince_ || nowMicros - suppressedSince_ < interval_)) return p;
    p.count = suppressed_;
    p.sinceMicros = suppressedSince_;
    p.level = pendingLevel_;
    p.tag = pendingTag_;
    suppressed_ = 0;
    return p;
}

void LogLimiter::WriteCount(const Pending& p, uint64_t nowMicros) const {
    uint64_t span = nowMicros > p.sinceMicros ? nowMicros - p.sinceMicros : 0;
    std::ostringstream msg;
    msg << "Suppressed " << p.count << " more \"" << kind_ << "\" line" << (p.count == 1 ? "" : "s") << " in the last "
        << std::fixed << std::setprecision(1) << static_cast<double>(span) / 1e6 << " s.";
    if (sink_)
        sink_(p.level, p.tag, msg.str());
    else
        brelin::Log(p.level, p.tag, msg.str());
}

}  // namespace brelin
