#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/Log.h"

namespace brelin {

// Bounds the rate of one kind of log line that outside input can trigger (a malformed message, a
// stale reference from a peer), so a hostile or broken peer cannot fill the disk through the log.
//
// Lines pass unchanged while a small budget lasts: `burst` lines at once, refilled by one line per
// interval. Lines beyond the budget are counted, and at most once per interval the count is written
// as one line of its own at the same level and tag:
//     Suppressed 1234 more "<kind>" lines in the last 1.0 s.
// So a storm writes its first few lines, then about one line and one count per interval; every text
// still appears. A count still pending when the storm ends is written by the next call after the
// interval, by Flush, or by the destructor.
//
// One object per kind: typically a function-local static beside the Log call, or a member of the
// session that owns the input. Thread-safe; Log itself is called without the limiter's lock held.
class LogLimiter {
public:
    static constexpr unsigned kDefaultBurst = 5;
    static constexpr uint64_t kDefaultIntervalMicros = 1'000'000;

    // Where Log and the count lines go; by default the program's Log. A layer with a log of its
    // own (the WebRTC layer's) passes its writer so the counts land beside the lines they count.
    using Sink = std::function<void(LogLevel level, std::string_view tag, std::string_view message)>;

    explicit LogLimiter(std::string kind, unsigned burst = kDefaultBurst,
                        uint64_t intervalMicros = kDefaultIntervalMicros, Sink sink = nullptr);
    ~LogLimiter();
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // Writes the line when the budget allows, else counts it. True when the line was written.
    bool Log(LogLevel level, std::string_view tag, std::string_view message);
    bool Log(LogLevel level, std::string_view tag, std::string_view message, uint64_t nowMicros);

    // Whether a line would be written now, taking its share of the budget when it would; a caller
    // with a costly message may ask first and build it only on true (then write it itself).
    // A false counts the line as suppressed.
    bool Admit(LogLevel level, std::string_view tag, uint64_t nowMicros);

    // Writes the pending count when one interval has passed since the last count line (a periodic
    // tick calls this so the count of a storm that just ended is not held back).
    void Flush(uint64_t nowMicros);

    const std::string& kind() const { return kind_; }
    uint64_t suppressedTotal() const;  // lines counted instead of written, over the object's life

private:
    struct Pending {
        uint64_t count = 0;
        uint64_t sinceMicros = 0;
        LogLevel level = Warn;
        std::string tag;
    };
    // Takes what is due for a count line out of the state (count 0: nothing due). Under mutex_.
    Pending TakeDueCountLocked(uint64_t nowMicros, bool force);
    void WriteCount(const Pending& p, uint64_t nowMicros) const;

    const std::string kind_;
    const unsigned burst_;
    const uint64_t interval_;
    const Sink sink_;

    mutable std::mutex mutex_;
    bool started_ = false;
    uint64_t refillMicros_ = 0;  // the budget gains one line at each interval after this time
    unsigned tokens_ = 0;
    uint64_t suppressed_ = 0;       // counted since the last count line
    uint64_t suppressedSince_ = 0;  // when the first of those was counted
    uint64_t lastSeenMicros_ = 0;
    LogLevel pendingLevel_ = Warn;
    std::string pendingTag_;
    uint64_t suppressedTotal_ = 0;
};

}  // namespace brelin
