#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/CongestionController.h"
#include "transport/WireTypes.h"
#include "viewer/FeedbackRecorder.h"

using namespace brelin;

namespace {

std::vector<uint8_t> PayloadOf(std::vector<uint8_t> message) {
    message.erase(message.begin(), message.begin() + kMessageHeaderSize);
    return message;
}

}  // namespace

TEST(CongestionController, ViewerReportSettlesTheHistoryAndNamesLostCells) {
    CongestionController cc;
    const uint64_t t0 = 50'000'000;
    for (uint32_t s = 1; s <= 6; ++s) cc.Record(s, 10 + s, 1000, t0 + s * 1000);
    EXPECT_EQ(cc.InFlight(), 6000u);

    FeedbackRecorder viewer;
    viewer.SetReorderWindow(0);  // every gap is reported at once, so the host sees the losses now
    std::vector<std::vector<uint8_t>> reports;
    viewer.sendReport = [&](std::vector<uint8_t> m) { reports.push_back(std::move(m)); };
    const uint64_t v0 = 900'000'000;  // the viewer's clock has its own origin
    viewer.RecordReceived(1, v0);     // the very first arrival is reported at once
    ASSERT_EQ(reports.size(), 1u);
    viewer.RecordReceived(4, v0 + 3'000);  // out of order within one report is fine
    viewer.RecordReceived(2, v0 + 4'000);
    viewer.RecordReceived(6, v0 + 9'000);
    EXPECT_EQ(reports.size(), 1u);
    viewer.SendFeedbackIfDue(v0 + 50'000);
    ASSERT_EQ(reports.size(), 2u);

    for (auto& r : reports) EXPECT_TRUE(cc.ApplyFeedbackPayload(PayloadOf(r), t0 + 100'000));
    auto res = cc.ExpireAndTakeResults(t0 + 100'000);
    EXPECT_EQ(res.acknowledged, (std::vector<uint32_t>{1, 2, 4, 6}));
    EXPECT_EQ(res.lost, (std::vector<uint32_t>{3, 5}));
    EXPECT_EQ(res.lostCells, (std::vector<uint32_t>{13, 15}));
    EXPECT_EQ(cc.InFlight(), 0u);
    EXPECT_TRUE(cc.ExpireAndTakeResults(t0 + 200'000).acknowledged.empty());  // the lists were handed over

    // The same reports again: nothing is pending any more, nothing changes.
    const uint64_t target = cc.TargetBps();
    for (auto& r : reports) cc.ApplyFeedbackPayload(PayloadOf(r), t0 + 300'000);
    res = cc.ExpireAndTakeResults(t0 + 300'000);
    EXPECT_TRUE(res.acknowledged.empty() && res.lost.empty() && res.lostCells.empty());
    EXPECT_EQ(cc.TargetBps(), target);
}

TEST(CongestionController, MalformedReportChangesNothing) {
    CongestionController cc;
    cc.Record(1, 4, 500, 1'000'000);
    cc.Record(2, 5, 500, 1'000'000);
    TransportFeedbackReport rep;
    rep.base = 1;
    rep.statusCount = 2;
    rep.referenceTime = 77;
    rep.received = {0, 0};
    auto payload = PayloadOf(BuildTransportFeedback(rep));
    payload.push_back(0);  // one byte too long

    testing::internal::CaptureStdout();
    EXPECT_FALSE(cc.ApplyFeedbackPayload(payload, 1'100'000));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Dropped malformed TransportFeedback (18 bytes)."), std::string::npos) << out;
    EXPECT_EQ(cc.InFlight(), 1000u);
    auto res = cc.ExpireAndTakeResults(1'100'000);
    EXPECT_TRUE(res.acknowledged.empty() && res.lost.empty() && res.lostCells.empty());
    cc.Inspect([](const SentPacketHistory& h, const BandwidthEstimator& e) {
        EXPECT_EQ(h.Find(1)->state, SentPacketHistory::State::Pending);
        EXPECT_EQ(e.lossController().counted(), 0u);
    });

    payload.pop_back();  // the well-formed report declares both lost
    EXPECT_TRUE(cc.ApplyFeedbackPayload(payload, 1'100'000));
    EXPECT_EQ(cc.ExpireAndTakeResults(1'100'000).lostCells, (std::vector<uint32_t>{4, 5}));
}

TEST(CongestionController, WithoutFeedbackEverythingIsLostAfterASecondAndTheTargetStays) {
    CongestionController cc;
    const uint64_t t0 = 1'000'000;
    uint32_t seq = 1;
    std::vector<uint32_t> lost;
    for (uint64_t t = t0; t < t0 + 3'000'000; t += 10'000) {
        cc.Record(seq++, kNoCell, 1200, t);
        auto res = cc.ExpireAndTakeResults(t);
        for (uint32_t s : res.lost) {
            EXPECT_EQ(s, lost.size() + 1);  // in order
            lost.push_back(s);
        }
    }
    // At t0 + 2.99 s everything sent before t0 + 1.99 s (199 messages) has timed out.
    EXPECT_EQ(lost.size(), 199u);
    EXPECT_EQ(cc.TargetBps(), 1'000'000u);
    EXPECT_EQ(cc.AckedBps(), 0u);

    // Feedback for numbers the history has let go is ignored.
    TransportFeedbackReport rep;
    rep.base = 1;
    rep.statusCount = 3;
    rep.referenceTime = 5;
    rep.received = {1, 1, 1};
    rep.deltas = {0, 1, 1};
    EXPECT_TRUE(cc.ApplyFeedbackPayload(PayloadOf(BuildTransportFeedback(rep)), t0 + 3'000'000));
    EXPECT_TRUE(cc.ExpireAndTakeResults(t0 + 3'000'000).acknowledged.empty());
    EXPECT_EQ(cc.TargetBps(), 1'000'000u);
}
