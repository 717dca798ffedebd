#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brelin {

// The capture loop's once-a-second estimator line (tag HostSession), e.g.
// "BWE: target=4250 kbps acked=4012 kbps | level=1 | buffered=0 KB | inflight=96 KB | dirty=12 cells | paced".
class BweLog {
public:
    static constexpr uint64_t kIntervalUs = 1'000'000;

    struct Values {
        uint64_t targetBps = 0;
        uint64_t ackedBps = 0;
        int level = 0;
        uint64_t buffered = 0;  // bytes
        uint64_t inFlight = 0;  // bytes
        size_t dirtyCells = 0;
    };

    explicit BweLog(uint64_t start) : last_(start) {}

    // A pass was paced or deferred cells since the last line.
    void MarkPaced() { paced_ = true; }
    bool paced() const { return paced_; }

    // Writes the line when a second has passed since the last one and clears the paced mark.
    bool MaybeLog(uint64_t now, const Values& v);

    static std::string Format(const Values& v, bool paced);

private:
    uint64_t last_;
    bool paced_ = false;
};

}  // namespace brelin
