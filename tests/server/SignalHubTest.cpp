#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "HubHarness.h"
#include "server/DeskStore.h"
#include "server/SignalHub.h"
#include "support/TestSupport.h"

namespace brelin::server {
namespace {

using json = nlohmann::json;
using test::HubHarness;

class HubTest : public ::testing::Test {
protected:
    orlith::test::TempDir dir;
};

TEST_F(HubTest, DeskLockoutEndsWhenTheFailuresAgeOut) {
    HubHarness h(dir.file("desks.db"));
    json reg = h.Register(1);
    const std::string desk = reg["id"], pin = reg["pin"];
    const std::string wrong = pin == "000000" ? "111111" : "000000";
    // Each attempt from its own address, so only the per-desk limit is in play.
    for (ConnId c = 10; c < 15; ++c) {
        h.Open(c, "10.0.0." + std::to_string(c));
        EXPECT_EQ(h.Say(c, {{"type", "join"}, {"id", desk}, {"pin", wrong}})["message"], "Invalid Desk ID or PIN.");
        h.nowMs += 1000;
    }
    h.Open(20, "10.0.1.1");
    EXPECT_EQ(h.Say(20, {{"type", "join"}, {"id", desk}, {"pin", pin}})["message"],
              "Too many wrong PINs. Try again later.");
    h.nowMs += 15 * 60 * 1000 - 5000;  // the first failure ages out, four remain
    EXPECT_EQ(h.Say(20, {{"type", "join"}, {"id", desk}, {"pin", pin}}), json({{"type", "waiting_approval"}}));
}

TEST_F(HubTest, RestartedServerKeepsTheDeskOfAKnownToken) {
    json first;
    {
        HubHarness h(dir.file("desks.db"));
        first = h.Register(1);
        h.hub->OnClosed(1);
    }
    HubHarness restarted(dir.file("desks.db"));
    restarted.Open(7, "127.0.0.1");
    json again = restarted.Say(7, {{"type", "register"}, {"id", first["id"]}, {"token", first["token"]}});
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(again["token"], first["token"]);
    EXPECT_EQ(again["pin"].get<std::string>().size(), 6u);

    // The files hold the token's hash, never the token.
    for (const char* suffix : {"", "-wal"}) {
        EXPECT_EQ(
            orlith::test::ReadFile(dir.file(std::string("desks.db") + suffix)).find(first["token"].get<std::string>()),
            std::string::npos);
    }
}

// What the host sends before its user decides is held, within bounds per couple (count and
// bytes), per host address and in total; the message past each bound gets the "error" answer.
TEST_F(HubTest, HeldMessagesStopAtTheirExactBounds) {
    HubHarness h(dir.file("desks.db"));
    const HubLimits limits;
    ASSERT_EQ(limits.maxHeldMessages, 256u);
    ASSERT_EQ(limits.maxHeldBytesPerCouple, 256u * 1024);
    ASSERT_EQ(limits.maxHeldBytesPerAddress, 2u * 1024 * 1024);
    ASSERT_EQ(limits.maxHeldBytesTotal, 64u * 1024 * 1024);
    // A candidate whose relayed form is exactly `bytes` long.
    auto candidate = [](size_t bytes) {
        const size_t overhead = json({{"type", "candidate"}, {"candidate", ""}, {"mid", ""}}).dump().size();
        return json{{"type", "candidate"}, {"candidate", std::string(bytes - overhead, 'c')}};
    };
    ConnId next = 100;
    // A couple waiting for the host's decision; returns the host.
    auto couple = [&](const std::string& hostAddress) {
        const ConnId host = next++, viewer = next++;
        json reg = h.Register(host, hostAddress);
        h.Join(viewer, host, reg, "10.9.9.9");
        return host;
    };
    auto hold = [&](ConnId host, size_t bytes) {
        h.transport.sent[host].clear();
        json answer = h.Say(host, candidate(bytes));
        return answer.is_null() ? std::string("held") : answer.value("message", answer.dump());
    };
    const std::string perCouple = "Too many messages before the viewer was accepted.";

    // Count: 256 are held, the 257th is refused.
    ConnId host = couple("10.0.0.1");
    for (int i = 0; i < 256; ++i) ASSERT_EQ(hold(host, 100), "held") << i;
    EXPECT_EQ(hold(host, 100), perCouple);

    // Bytes of one couple: up to 256 KiB exactly, not one byte more.
    host = couple("10.0.0.2");
    for (int i = 0; i < 5; ++i) ASSERT_EQ(hold(host, 50000), "held");
    EXPECT_EQ(hold(host, 262144 - 250000 + 1), perCouple);
    EXPECT_EQ(hold(host, 262144 - 250000), "held");
    EXPECT_EQ(hold(host, 100), perCouple);

    // One address over all its couples: 2 MiB exactly (10.0.0.2 holds 256 KiB already).
    for (int c = 0; c < 7; ++c) {
        host = couple("10.0.0.2");
        for (int i = 0; i < 4; ++i) ASSERT_EQ(hold(host, 65536), "held") << c;
    }
    host = couple("10.0.0.2");
    EXPECT_EQ(hold(host, 100), "Too many messages held for viewers from this address.");
    EXPECT_EQ(h.hub->HeldBytes(), 256u * 100 + 8 * 262144);

    // The whole server: 64 MiB exactly, from addresses that each stay within their own bound.
    size_t total = h.hub->HeldBytes();
    for (int a = 3; total < limits.maxHeldBytesTotal; ++a) {
        const std::string address = "10.0.1." + std::to_string(a);
        for (int c = 0; c < 8 && total < limits.maxHeldBytesTotal; ++c) {
            host = couple(address);
            for (int i = 0; i < 4 && total < limits.maxHeldBytesTotal; ++i) {
                const size_t bytes = std::min<size_t>(65536, limits.maxHeldBytesTotal - total);
                if (bytes < 100) {
                    // Too small for a candidate: the rest goes into the message before.
                    break;
                }
                ASSERT_EQ(hold(host, bytes), "held");
                total += bytes;
            }
        }
    }
    ASSERT_EQ(h.hub->HeldBytes(), limits.maxHeldBytesTotal);
    host = couple("10.0.2.1");
    EXPECT_EQ(hold(host, 100), "The server is holding too many messages. Try again later.");
}

TEST_F(HubTest, AcceptHandsOnWhatWasHeldInOrderAndGivesTheRoomBack) {
    HubHarness h(dir.file("desks.db"));
    json reg = h.Register(1);
    json request = h.Join(2, 1, reg);
    ASSERT_EQ(request["type"], "request_connection");
    h.Say(1, {{"type", "offer"}, {"sdp", "v=0"}});
    for (int i = 0; i < 3; ++i) h.Say(1, {{"type", "candidate"}, {"candidate", "c" + std::to_string(i)}, {"mid", "0"}});
    EXPECT_GT(h.hub->HeldBytes(), 0u);
    h.transport.Take(2);
    h.Say(1, {{"type", "accept"}});
    std::vector<json> got = h.transport.Take(2);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], json({{"type", "accepted"}}));
    EXPECT_EQ(got[1], json({{"type", "offer"}, {"sdp", "v=0"}}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[2 + i]["candidate"], "c" + std::to_string(i));
    EXPECT_EQ(h.hub->HeldBytes(), 0u);

    // A request that ends without an accept gives its room back too.
    json reg2 = h.Register(3);
    h.Join(4, 3, reg2, "10.1.1.1");
    h.Say(3, {{"type", "offer"}, {"sdp", "v=0"}});
    EXPECT_GT(h.hub->HeldBytes(), 0u);
    h.hub->OnClosed(4);
    EXPECT_EQ(h.hub->HeldBytes(), 0u);
}

// H registers; V1 joins and H gets its request; V1 leaves; V2 joins with the same PIN; H, not
// having read its socket yet, answers V1's request. V2 must hear none of it.
TEST_F(HubTest, AnswersToARequestThatHasGoneAreDropped) {
    HubHarness h(dir.file("desks.db"));
    json reg = h.Register(1);
    const std::string first = h.Join(2, 1, reg)["viewerSessionId"];
    h.hub->OnClosed(2);
    const std::string second = h.Join(3, 1, reg, "127.0.0.3")["viewerSessionId"];
    ASSERT_NE(first, second);
    h.transport.Take(3);

    h.Say(1, {{"type", "offer"}, {"sdp", "meant for V1"}, {"viewerSessionId", first}});
    h.Say(1, {{"type", "candidate"}, {"candidate", "meant for V1"}, {"viewerSessionId", first}});
    h.Say(1, {{"type", "accept"}, {"viewerSessionId", first}});
    h.Say(1, {{"type", "reject"}, {"viewerSessionId", first}, {"reason", "meant for V1"}});
    h.Say(1, {{"type", "disconnect"}, {"viewerSessionId", first}});
    EXPECT_TRUE(h.transport.Take(3).empty());

    // The answers to V2's own request go through.
    h.Say(1, {{"type", "offer"}, {"sdp", "for V2"}, {"viewerSessionId", second}});
    h.Say(1, {{"type", "accept"}, {"viewerSessionId", second}});
    EXPECT_EQ(h.transport.Take(3), (std::vector<json>{{{"type", "accepted"}}, {{"type", "offer"}, {"sdp", "for V2"}}}));
    // A host that names no request is taken to answer the current one (older clients).
    h.Say(1, {{"type", "candidate"}, {"candidate", "untagged"}, {"mid", "0"}});
    EXPECT_EQ(h.transport.Last(3)["candidate"], "untagged");
}

TEST_F(HubTest, RejectedAddressWaitsBeforeItMayAskAgain) {
    HubHarness h(dir.file("desks.db"));
    json reg = h.Register(1);
    const std::string backedOff = "The host declined a request from here a moment ago. Try again later.";
    auto join = [&](ConnId id) { return h.Say(id, {{"type", "join"}, {"id", reg["id"]}, {"pin", reg["pin"]}}); };
    h.Join(2, 1, reg, "10.0.0.5");
    h.Say(1, {{"type", "reject"}, {"reason", "Host declined connection request."}});
    EXPECT_EQ(h.transport.Last(2)["type"], "rejected");
    EXPECT_EQ(join(2)["message"], backedOff);
    // Another address may ask at once (the PIN is still valid after a rejection).
    h.Open(3, "10.0.0.6");
    EXPECT_EQ(join(3)["type"], "waiting_approval");
    h.Say(1, {{"type", "reject"}, {"reason", "Host declined connection request."}});
    // 5 s for the first rejection, then 10 s for the second one within the window.
    h.nowMs += 4999;
    EXPECT_EQ(join(2)["message"], backedOff);
    h.nowMs += 1;
    EXPECT_EQ(join(2)["type"], "waiting_approval");
    h.Say(1, {{"type", "reject"}, {"reason", "Connection request timed out."}});
    h.nowMs += 9999;
    EXPECT_EQ(join(2)["message"], backedOff);
    h.nowMs += 1;
    EXPECT_EQ(join(2)["type"], "waiting_approval");
    // The back-off never adds a wrong-PIN failure.
    EXPECT_EQ(h.Count("wrong Desk ID or PIN"), 0u);
}

TEST_F(HubTest, DesksUnseenForTheExpiryAreForgotten) {
    const int64_t day = 86400, now = 1700000000;
    {
        DeskStore store;
        std::string error;
        ASSERT_TRUE(store.Open(dir.file("desks.db"), &error)) << error;
        ASSERT_EQ(store.Insert("111111111", "hash-old", now - 181 * day), DeskStore::InsertResult::Inserted);
        ASSERT_EQ(store.Insert("222222222", "hash-recent", now - 179 * day), DeskStore::InsertResult::Inserted);
    }
    HubHarness h(dir.file("desks.db"), HubConfig{}, 180 * day);
    h.unixNow = now;
    h.Settle();  // the sweep at start
    DeskStore check;
    std::string error, hash;
    ASSERT_TRUE(check.Open(dir.file("desks.db"), &error)) << error;
    EXPECT_EQ(check.TokenHash("111111111", hash), DeskStore::Result::NotFound);
    EXPECT_EQ(check.TokenHash("222222222", hash), DeskStore::Result::Found);
    EXPECT_EQ(h.Count("Removed 1 desks unseen for more than 180 days."), 1u);
}

TEST_F(HubTest, AHostOnlineForMonthsIsKeptFresh) {
    HubConfig config;
    config.refreshIntervalMs = 1000;
    HubHarness h(dir.file("desks.db"), config, 180 * 86400);
    json reg = h.Register(1);
    h.unixNow += 200 * 86400;  // it stayed connected all along
    h.nowMs += 1000;
    h.hub->OnTick();
    h.Settle();
    DeskStore check;
    std::string error, hash;
    ASSERT_TRUE(check.Open(dir.file("desks.db"), &error)) << error;
    // A sweep now (200 days after the registration) leaves it alone.
    ASSERT_TRUE(check.Begin());
    EXPECT_EQ(check.DeleteUnseenSince(h.unixNow - 180 * 86400, 100), 0);
    ASSERT_TRUE(check.Commit());
    EXPECT_EQ(check.TokenHash(reg["id"], hash), DeskStore::Result::Found);
}

// The hub never waits for the disk: while another process holds the file's write lock, a
// registration stays pending and a paired couple keeps relaying; once the lock goes, the
// waiting registrations are committed together.
TEST_F(HubTest, RegistrationsWaitForTheStoreOffTheHubAndCommitTogether) {
    HubHarness h(dir.file("desks.db"));
    json reg = h.Register(1);
    h.Join(2, 1, reg);
    h.Say(1, {{"type", "accept"}});

    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("desks.db").c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const uint64_t commitsBefore = h.registry.Commits();
    for (ConnId c = 100; c < 300; ++c) {
        h.Open(c, "10.2.0.1");
        h.hub->OnText(c, R"({"type":"register"})");
    }
    // Relays flow while the registrations wait.
    h.hub->OnText(1, R"({"type":"candidate","candidate":"during","mid":"0"})");
    EXPECT_EQ(h.transport.Last(2)["candidate"], "during");
    h.posted.RunAll();
    EXPECT_TRUE(h.transport.sent[100].empty());

    ASSERT_EQ(sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);
    h.Settle();
    for (ConnId c = 100; c < 300; ++c) ASSERT_EQ(h.transport.Last(c)["type"], "registered") << c;
    EXPECT_LE(h.registry.Commits() - commitsBefore, 3u);
}

TEST_F(HubTest, LinesThatRemotePeersCauseAreRateLimited) {
    HubHarness h(dir.file("desks.db"));
    json reg = h.Register(1);
    const std::string wrong = reg["pin"] == "000000" ? "111111" : "000000";
    // One address hammering one desk: locked out after 5, every further try refused.
    h.Open(2, "10.3.0.1");
    for (int i = 0; i < 1000; ++i) h.Say(2, {{"type", "join"}, {"id", reg["id"]}, {"pin", wrong}});
    EXPECT_EQ(h.transport.Last(2)["message"], "Too many wrong PINs. Try again later.");
    EXPECT_EQ(h.Count("Join with a wrong Desk ID or PIN"), 5u);
    EXPECT_EQ(h.Count("Join refused (too many wrong PINs)"), 5u);
    h.nowMs += 10000;
    h.hub->OnTick();
    EXPECT_EQ(h.Count("Suppressed 990 more \"join refused\" lines in the last 10.0 s."), 1u);
}

TEST(DeskStoreTest, ForeignFileIsRefusedAndLeftAlone) {
    orlith::test::TempDir dir;
    const std::string path = dir.file("not-a-db");
    const std::string content(4096, 'x');
    std::ofstream(path) << content;
    DeskStore store;
    std::string error;
    EXPECT_FALSE(store.Open(path, &error));
    EXPECT_NE(error.find("not usable"), std::string::npos) << error;
    EXPECT_EQ(orlith::test::ReadFile(path), content);
}

TEST(DeskStoreTest, WriteAheadLogSyncedOnEveryCommit) {
    orlith::test::TempDir dir;
    DeskStore store;
    std::string error;
    ASSERT_TRUE(store.Open(dir.file("desks.db"), &error)) << error;
    EXPECT_EQ(store.JournalMode(), "wal");
    EXPECT_EQ(store.SynchronousLevel(), 2);  // FULL
}

}  // namespace
}  // namespace brelin::server
