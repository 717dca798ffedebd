#include "host/BweLog.h"

#include <sstream>

#include "base/Log.h"

namespace brelin {

std::string BweLog::Format(const Values& v, bool paced) {
    std::ostringstream msg;
    msg << "BWE: target=" << v.targetBps / 1000 << " kbps"
        << " acked=" << v.ackedBps / 1000 << " kbps"
        << " | level=" << v.level << " | buffered=" << v.buffered / 1024 << " KB"
        << " | inflight=" << v.inFlight / 1024 << " KB"
        << " | dirty=" << v.dirtyCells << " cells";
    if (paced) msg << " | paced";
    return msg.str();
}

bool BweLog::MaybeLog(uint64_t now, const Values& v) {
    if (now < last_ || now - last_ < kIntervalUs) return false;
    Log(LogLevel::Info, "HostSession", Format(v, paced_));
    last_ = now;
    paced_ = false;
    return true;
}

}  // namespace brelin
