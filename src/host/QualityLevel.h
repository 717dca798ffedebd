#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace brelin {

struct QualityLevelRow {
    uint64_t minTargetBps;  // the level applies from this target up
    int maxFps;             // bounds the capture loop's frame interval
    int refineAfterMs;      // lossy video cells become lossless after this quiet time
    bool holdRefinementDuringMotion;
    double videoScale;  // resolution factor of the video layer
};

inline constexpr std::array<QualityLevelRow, 5> kQualityLevels = {{
    {8'000'000, 60, 0, false, 1.0},
    {3'000'000, 60, 100, false, 1.0},
    {1'000'000, 30, 300, false, 1.0},
    {300'000, 20, 1000, true, 0.75},
    {0, 10, 1000, true, 0.5},
}};

// Level index for a target: 0 (best) to 4.
int QualityLevelFor(double targetBps);

// The applied level with hysteresis: a worse level applies at once; a better one only after the
// target has stayed good enough for 2 s with a 10 % margin, one step at a time.
class QualityLevelSelector {
public:
    static constexpr int kStartLevel = 2;
    static constexpr uint64_t kUpgradeHoldUs = 2'000'000;
    static constexpr double kUpgradeMargin = 1.1;

    // logChanges false keeps it silent (simulations); the capture loop logs.
    explicit QualityLevelSelector(bool logChanges = true) : logChanges_(logChanges) {}

    // Updates and returns the level. Logs (tag HostSession) "Quality level L: max F fps at target
    // T kbps" on the first call and whenever the applied level changes.
    int Update(double targetBps, uint64_t now);

    int level() const { return level_; }
    const QualityLevelRow& row() const { return kQualityLevels[static_cast<size_t>(level_)]; }
    bool timerRunning() const { return timerStart_.has_value(); }

private:
    bool logChanges_;
    int level_ = kStartLevel;
    std::optional<uint64_t> timerStart_;
    std::optional<int> lastLogged_;
};

}  // namespace brelin
