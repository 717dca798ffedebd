#include "host/QualityLevel.h"

#include <sstream>

#include "base/Log.h"

namespace brelin {

int QualityLevelFor(double targetBps) {
    for (size_t i = 0; i + 1 < kQualityLevels.size(); ++i)
        if (targetBps >= static_cast<double>(kQualityLevels[i].minTargetBps)) return static_cast<int>(i);
    return static_cast<int>(kQualityLevels.size() - 1);
}

int QualityLevelSelector::Update(double targetBps, uint64_t now) {
    const int c = QualityLevelFor(targetBps);
    if (c > level_) {
        level_ = c;
        timerStart_.reset();
    } else if (c == level_) {
        timerStart_.reset();
    } else if (QualityLevelFor(targetBps / kUpgradeMargin) > level_ - 1) {
        timerStart_.reset();
    } else if (!timerStart_) {
        timerStart_ = now;
    } else if (now >= *timerStart_ && now - *timerStart_ >= kUpgradeHoldUs) {
        --level_;
        timerStart_.reset();
    }

    if (logChanges_ && lastLogged_ != level_) {
        lastLogged_ = level_;
        std::ostringstream msg;
        msg << "Quality level " << level_ << ": max " << row().maxFps << " fps at target "
            << static_cast<uint64_t>(targetBps) / 1000 << " kbps";
        Log(LogLevel::Info, "HostSession", msg.str());
    }
    return level_;
}

}  // namespace brelin
