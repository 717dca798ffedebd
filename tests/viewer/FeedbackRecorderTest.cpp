#include <gtest/gtest.h>

#include <vector>

#include "transport/TransportFeedback.h"
#include "transport/WireTypes.h"
#include "viewer/FeedbackRecorder.h"

using namespace brelin;

namespace {

// A recorder whose reports are decoded as the host decodes them. Viewer times start near 0,
// so nothing is due by time until 50 ms have passed (the recorder's last report time starts at 0).
// Without a reordering window unless one is given, so that the tests of the report rules do not
// depend on it.
struct Viewer {
    FeedbackRecorder rec;
    std::vector<TransportFeedbackReport> reports;
    explicit Viewer(uint64_t reorderWindowUs = 0) {
        rec.SetReorderWindow(reorderWindowUs);
        rec.sendReport = [this](std::vector<uint8_t> m) {
            ASSERT_GE(m.size(), kMessageHeaderSize);
            EXPECT_EQ(m[0], static_cast<uint8_t>(MessageType::TransportFeedback));
            auto r = DecodeTransportFeedback(std::span<const uint8_t>(m).subspan(kMessageHeaderSize));
            ASSERT_TRUE(r) << "the viewer built a report the host rejects";
            reports.push_back(*r);
        };
    }
    std::vector<uint32_t> ReceivedSequences(const TransportFeedbackReport& r) const {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < r.statusCount; ++i)
            if (r.received[i]) out.push_back(r.base + i);
        return out;
    }
};

}  // namespace

TEST(FeedbackRecorder, FirstReportAfterTwoOneThree) {
    Viewer v;
    v.rec.RecordReceived(2, 10'001);
    v.rec.RecordReceived(1, 10'500);
    v.rec.RecordReceived(3, 12'600);
    EXPECT_TRUE(v.reports.empty());
    v.rec.SendFeedbackIfDue(49'999);
    EXPECT_TRUE(v.reports.empty());
    v.rec.SendFeedbackIfDue(50'000);
    ASSERT_EQ(v.reports.size(), 1u);
    const auto& r = v.reports[0];
    EXPECT_EQ(r.base, 1u);
    EXPECT_EQ(r.statusCount, 3);
    EXPECT_EQ(r.referenceTime, 10'500u);  // message 1's arrival
    // 2 relative to 1: -499 / 250 rounds toward zero; 3 relative to 2: 2599 / 250.
    EXPECT_EQ(r.deltas, (std::vector<int16_t>{0, -1, 10}));
    EXPECT_EQ(v.rec.base(), 4u);
    EXPECT_EQ(v.rec.pending(), 0u);
}

// More than 4096 numbers from the base go out in consecutive reports from the base, so that no
// message that arrived is left out (and counted lost by the host).
TEST(FeedbackRecorder, RunsOfMoreThan4096NumbersGoOutInConsecutiveReports) {
    struct Case {
        uint32_t high;
        std::vector<std::pair<uint32_t, uint16_t>> reports;  // base, N
    } cases[] = {
        {5000, {{1, 4096}, {4097, 904}}},
        {4096, {{1, 4096}}},  // exactly 4096 status bits from the base
        {4097, {{1, 4096}, {4097, 1}}},
    };
    for (const auto& c : cases) {
        Viewer v;
        v.rec.RecordReceived(1, 1'000);
        v.rec.RecordReceived(c.high, 2'000);
        v.rec.SendFeedbackIfDue(60'000);
        ASSERT_EQ(v.reports.size(), c.reports.size()) << c.high;
        std::vector<uint32_t> received;
        for (size_t i = 0; i < c.reports.size(); ++i) {
            EXPECT_EQ(v.reports[i].base, c.reports[i].first) << c.high;
            EXPECT_EQ(v.reports[i].statusCount, c.reports[i].second) << c.high;
            for (uint32_t s : v.ReceivedSequences(v.reports[i])) received.push_back(s);
        }
        EXPECT_EQ(received, (std::vector<uint32_t>{1, c.high})) << c.high;
        EXPECT_EQ(v.rec.base(), c.high + 1);
    }
}

// The fault this guards against: message 2 overtaken by 3..31 on the unordered channel. The 30th
// entry makes a report due; it stops before 2, and 2 is reported received when it comes.
TEST(FeedbackRecorder, AMessageOvertakenInsideTheReorderingWindowIsNotReportedLost) {
    Viewer v(150'000);
    v.rec.RecordReceived(1, 100'000);  // due by time at once
    ASSERT_EQ(v.reports.size(), 1u);
    for (uint32_t s = 3; s <= 32; ++s) v.rec.RecordReceived(s, 100'000 + s * 100);
    ASSERT_EQ(v.reports.size(), 1u);  // held: 2 is missing and the gap is young
    EXPECT_EQ(v.rec.pending(), 30u);
    v.rec.SendFeedbackIfDue(200'000);
    EXPECT_EQ(v.reports.size(), 1u);
    v.rec.RecordReceived(2, 240'000);  // 140 ms late, inside the window
    ASSERT_EQ(v.reports.size(), 2u);
    const auto& r = v.reports[1];
    EXPECT_EQ(r.base, 2u);
    EXPECT_EQ(r.statusCount, 31);
    EXPECT_EQ(v.ReceivedSequences(r).size(), 31u);
    EXPECT_EQ(r.referenceTime, 240'000u);  // message 2 comes first by number
    EXPECT_EQ(v.rec.base(), 33u);
}

// A gap that stays open: what lies before it goes out at once, the gap and what lies behind it
// once the first message behind the gap arrived a whole window ago.
TEST(FeedbackRecorder, AGapIsReportedLostOnceTheWindowHasPassed) {
    Viewer v(150'000);
    v.rec.RecordReceived(1, 10'000);
    v.rec.RecordReceived(2, 10'100);
    v.rec.RecordReceived(5, 20'000);  // 3 and 4 missing
    v.rec.RecordReceived(6, 120'000);
    v.rec.SendFeedbackIfDue(60'000);
    ASSERT_EQ(v.reports.size(), 1u);
    EXPECT_EQ(v.reports[0].base, 1u);
    EXPECT_EQ(v.reports[0].statusCount, 2);
    v.rec.SendFeedbackIfDue(169'999);  // 5 arrived 149.999 ms ago
    EXPECT_EQ(v.reports.size(), 1u);
    v.rec.SendFeedbackIfDue(170'000);
    ASSERT_EQ(v.reports.size(), 2u);
    const auto& r = v.reports[1];
    EXPECT_EQ(r.base, 3u);
    EXPECT_EQ(r.statusCount, 4);
    EXPECT_EQ(r.received, (std::vector<uint8_t>{0, 0, 1, 1}));
    EXPECT_EQ(v.rec.base(), 7u);

    // A gap right at the base holds everything back, then goes out whole.
    v.rec.RecordReceived(9, 200'000);
    v.rec.SendFeedbackIfDue(300'000);
    EXPECT_EQ(v.reports.size(), 2u);
    v.rec.SendFeedbackIfDue(350'000);
    ASSERT_EQ(v.reports.size(), 3u);
    EXPECT_EQ(v.reports[2].base, 7u);
    EXPECT_EQ(v.reports[2].received, (std::vector<uint8_t>{0, 0, 1}));
}

TEST(FeedbackRecorder, LateDuplicatesBelowTheBaseAreIgnoredAndMakeNothingDue) {
    Viewer v;
    v.rec.RecordReceived(5, 1'000);
    v.rec.RecordReceived(5, 1'200);  // a duplicate in the same report counts once, first arrival
    v.rec.RecordReceived(6, 1'700);
    v.rec.SendFeedbackIfDue(50'000);
    ASSERT_EQ(v.reports.size(), 1u);
    EXPECT_EQ(v.ReceivedSequences(v.reports[0]), (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(v.reports[0].deltas, (std::vector<int16_t>{0, 2}));
    EXPECT_EQ(v.rec.base(), 7u);

    v.rec.RecordReceived(6, 200'000);  // long after the last report, but below the base
    v.rec.RecordReceived(3, 200'000);
    EXPECT_EQ(v.rec.pending(), 0u);
    EXPECT_EQ(v.rec.lateArrivals(), 2u);
    v.rec.SendFeedbackIfDue(300'000);
    EXPECT_EQ(v.reports.size(), 1u);
    EXPECT_EQ(v.rec.highest(), 6u);
}

TEST(FeedbackRecorder, ThirtyEntriesOrFiftyMilliseconds) {
    Viewer v;
    v.rec.RecordReceived(1, 100'000);  // due by time at once: the report clock starts here
    ASSERT_EQ(v.reports.size(), 1u);
    const uint64_t t = 100'000;
    for (uint32_t s = 2; s <= 30; ++s) v.rec.RecordReceived(s, t + (s - 1) * 1'000);  // 29 entries
    v.rec.SendFeedbackIfDue(t + 49'999);
    EXPECT_EQ(v.reports.size(), 1u);
    v.rec.RecordReceived(31, t + 49'999);  // the 30th
    ASSERT_EQ(v.reports.size(), 2u);
    EXPECT_EQ(v.reports[1].base, 2u);
    EXPECT_EQ(v.reports[1].statusCount, 30);
    EXPECT_EQ(v.reports[1].deltas.size(), 30u);
    // A clock reading from before the last report does not make the next entry due at once.
    v.rec.RecordReceived(32, t + 49'000);
    EXPECT_EQ(v.reports.size(), 2u);
    v.rec.SendFeedbackIfDue(t + 49'999 + 50'000);
    EXPECT_EQ(v.reports.size(), 3u);
}

TEST(FeedbackRecorder, DeltasClampToSixteenBitsBothWays) {
    Viewer v;
    v.rec.RecordReceived(1, 100'000);
    v.rec.RecordReceived(12, 101'000);
    v.rec.RecordReceived(11, 10'101'000);  // due: reported with 12 at once
    ASSERT_EQ(v.reports.size(), 2u);
    const auto& r = v.reports[1];
    EXPECT_EQ(r.referenceTime, 10'101'000u);  // 11 comes first by number
    EXPECT_EQ(r.deltas, (std::vector<int16_t>{0, -32768}));
    v.rec.RecordReceived(13, 10'102'000);
    v.rec.RecordReceived(14, 20'102'000);
    ASSERT_EQ(v.reports.size(), 3u);
    EXPECT_EQ(v.reports[2].deltas, (std::vector<int16_t>{0, 32767}));
}

TEST(FeedbackRecorder, SequenceZeroOnlyTouchesTheArrivalTime) {
    FeedbackRecorder rec;  // no sender: due reports are built and dropped
    rec.SetReorderWindow(0);
    EXPECT_EQ(rec.LastRecordTime(), 0u);
    rec.RecordReceived(0, 123'456);
    EXPECT_EQ(rec.LastRecordTime(), 123'456u);
    EXPECT_EQ(rec.pending(), 0u);
    EXPECT_EQ(rec.highest(), 0u);
    rec.RecordReceived(9, 200'000);
    EXPECT_EQ(rec.pending(), 0u);  // reported (and lost: nobody sends it)
    EXPECT_EQ(rec.base(), 10u);
}

// Sequence numbers compare modulo 2^32: after 0xFFFFFFFF reports go on from 0, a report may
// straddle the wrap, and a message from before the wrap is older than the base after it.
TEST(FeedbackRecorder, ReportsGoOnAcrossTheSequenceWrap) {
    struct Case {
        const char* what;
        std::vector<uint32_t> before;  // reported first (one report)
        std::vector<uint32_t> after;   // the report under test
        uint32_t base;
        uint16_t count;
        std::vector<uint32_t> received;
        uint32_t nextBase;
    } cases[] = {
        {"after 0xFFFFFFFF", {0xFFFFFFFE, 0xFFFFFFFF}, {1, 2, 3}, 0, 4, {1, 2, 3}, 4},
        {"straddling the wrap",
         {0xFFFFFFFD},
         {0xFFFFFFFE, 1, 0xFFFFFFFF},
         0xFFFFFFFE,
         4,
         {0xFFFFFFFE, 0xFFFFFFFF, 1},
         2},
        {"a late one from before the wrap", {0xFFFFFFF0, 2}, {0xFFFFFFF5, 5}, 3, 3, {5}, 6},
        {"the window across the wrap",
         {0xFFFFFF00},
         {0xFFFFFF01, 0x00000F00},
         0xFFFFFF01,
         4096,
         {0xFFFFFF01, 0xF00},
         0xF01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Viewer v;
        // Each report at a tick 60 ms after the one before, its messages in between.
        uint64_t t = 10'000;
        // Round to just before the wrap in two steps of less than 2^31: from the first base (1)
        // the numbers near 2^32 lie behind. Each step is one report: the numbers jumped over go
        // unreported, not in half a million empty reports.
        v.rec.RecordReceived(0x7FFFFFFF, t);
        v.rec.SendFeedbackIfDue(t = 60'000);
        v.rec.RecordReceived(0xFFFFFE00, t += 100);
        v.rec.SendFeedbackIfDue(t = 120'000);
        for (uint32_t s : c.before) v.rec.RecordReceived(s, t += 100);
        v.rec.SendFeedbackIfDue(t = 180'000);
        ASSERT_EQ(v.reports.size(), 3u);
        for (uint32_t s : c.after) v.rec.RecordReceived(s, t += 100);
        v.rec.SendFeedbackIfDue(t = 240'000);
        ASSERT_EQ(v.reports.size(), 4u);
        const auto& r = v.reports[3];
        EXPECT_EQ(r.base, c.base);
        EXPECT_EQ(r.statusCount, c.count);
        EXPECT_EQ(v.ReceivedSequences(r), c.received);
        EXPECT_EQ(r.deltas.size(), c.received.size());
        EXPECT_EQ(v.rec.base(), c.nextBase);
    }
}
