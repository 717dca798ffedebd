// Transport feedback, round trips and clock offset, and the session ticker that sends due
// feedback, delivers timed-out frames, re-runs video emission, pings the host and asks for a
// resynchronisation when nothing arrives.

#include <algorithm>
#include <exception>
#include <sstream>

#include "base/Clock.h"
#include "base/Log.h"
#include "diagnostics/SessionStats.h"
#include "rtc/DataChannel.h"
#include "transport/WireProtocol.h"
#include "viewer/ViewerSession.h"

namespace brelin {
namespace {

constexpr const char* kTag = "ViewerSession";
constexpr uint64_t kPingEveryTicks = 5;

}  // namespace

void ViewerSession::RecordReceived(uint32_t sequence) {
    feedback_.RecordReceived(sequence, SteadyMicros());
}

void ViewerSession::SendFeedbackIfDue(uint64_t nowUs) {
    feedback_.SendFeedbackIfDue(nowUs);
}

void ViewerSession::SendPing() {
    SendOnInput(BuildPing(SteadyMicros(), smoothedRttUs_.load()));
}

void ViewerSession::HandlePong(std::span<const uint8_t> payload) {
    auto pong = ParsePong(payload);
    if (!pong) return;
    const uint64_t now = SteadyMicros();
    const uint64_t e = pong->echoedUs, h = pong->hostUs;
    if (now < e) return;  // a time from the future is not one of ours
    const uint64_t rtt = now - e;
    // Host time plus the offset is viewer time: the Pong left the host about half a round trip ago.
    const int64_t offset = static_cast<int64_t>(rtt / 2 + e - h);
    {
        std::lock_guard<std::mutex> lock(rttMutex_);
        rttSamples_.push_back({now, rtt, offset});
        while (!rttSamples_.empty() && now - rttSamples_.front().timeUs > kRttWindowUs) rttSamples_.pop_front();
        const RttSample* best = nullptr;
        for (const RttSample& s : rttSamples_) {
            if (!best || s.rttUs < best->rttUs) best = &s;  // the oldest wins a tie
        }
        if (best) clockOffsetUs_ = best->offsetUs;
    }
    uint64_t next = 0, min = 0;
    {
        std::lock_guard<std::mutex> lock(rttMutex_);
        const uint64_t smoothed = smoothedRttUs_.load();
        next = smoothed == 0 ? rtt : (7 * smoothed + rtt) / 8;
        smoothedRttUs_ = next;
        min = minRttUs_.load();
        if (min == 0 || rtt < min) minRttUs_ = min = rtt;
    }
    {
        std::lock_guard<std::mutex> lock(latencyMutex_);
        latency_.roundTripMs = static_cast<double>(rtt) / 1000.0;
    }
    SessionStats& stats = SessionStats::Get();
    stats.rttUs.store(next, std::memory_order_relaxed);
    stats.minRttUs.store(min, std::memory_order_relaxed);
}

void ViewerSession::SendResyncRequest() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!input_ || !input_->isOpen()) {
        Log(Warn, kTag, "SendResyncRequest: input channel not open.");
        return;
    }
    const std::vector<uint8_t> message = BuildResyncRequest();
    try {
        if (!input_->send(reinterpret_cast<const std::byte*>(message.data()), message.size())) {
            Log(Warn, kTag, "SendResyncRequest: input channel not open.");
            return;
        }
        SessionStats::Get().AddTxBytes(message[0], message.size());
        Log(Info, kTag, "Sent ResyncRequest to host.");
    } catch (const std::exception&) {
        Log(Warn, kTag, "SendResyncRequest: send threw exception.");
    }
}

// ---- Ticker -----------------------------------------------------------------------------------

void ViewerSession::StartTicker() {
    std::lock_guard<std::mutex> lock(tickerMutex_);
    if (ticker_.joinable()) return;
    tickerStop_ = false;
    ticker_ = std::thread([this] { TickerLoop(); });
}

void ViewerSession::StopTicker() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(tickerMutex_);
        tickerStop_ = true;
        thread = std::move(ticker_);
    }
    tickerCv_.notify_all();
    if (thread.joinable()) thread.join();
}

bool ViewerSession::tickerRunning() {
    std::lock_guard<std::mutex> lock(tickerMutex_);
    return ticker_.joinable();
}

void ViewerSession::TickerLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(tickerMutex_);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kTickIntervalUs);
            if (tickerCv_.wait_until(lock, deadline, [this] { return tickerStop_; })) return;
        }
        try {
            Tick(SteadyMicros());
        } catch (const std::exception& e) {
            std::ostringstream s;
            s << "Exception in the session ticker: " << e.what();
            Log(Error, kTag, s.str());
        }
    }
}

void ViewerSession::Tick(uint64_t nowUs) {
    SendFeedbackIfDue(nowUs);
    {
        std::lock_guard<std::mutex> lock(sequencerMutex_);
        sequencer_.Flush(nowUs);
    }
    RecheckVideo(nowUs);
    if (++ticks_ % kPingEveryTicks == 0) SendPing();

    // Nothing at all since "video" opened: the host may have missed our Hello or its first frame.
    const uint64_t opened = videoOpenedUs_.load();
    if (opened != 0 && feedback_.LastRecordTime() == 0 && nowUs > opened && nowUs - opened > kResyncAfterUs &&
        (lastAutoResyncUs_ == 0 || nowUs - lastAutoResyncUs_ > kResyncAfterUs)) {
        lastAutoResyncUs_ = nowUs;
        SendResyncRequest();
    }
}

}  // namespace brelin
