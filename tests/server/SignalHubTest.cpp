#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "server/DeskStore.h"
#include "server/SignalHub.h"
#include "support/TestSupport.h"

namespace brelin::server {
namespace {

using json = nlohmann::json;

struct RecordingTransport : HubTransport {
    std::map<ConnId, std::vector<json>> sent;
    std::vector<ConnId> closed;
    void Send(ConnId id, std::string text) override { sent[id].push_back(json::parse(text)); }
    void Close(ConnId id) override { closed.push_back(id); }
    json Last(ConnId id) { return sent[id].empty() ? json() : sent[id].back(); }
};

class HubTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(store.Open(dir.file("desks.db"), &error)) << error;
        hub = std::make_unique<SignalHub>(
            store, HubConfig{}, [this] { return nowMs; }, [] { return int64_t{1700000000}; });
        hub->SetTransport(&transport);
    }
    json Say(ConnId id, const json& m) {
        hub->OnText(id, m.dump());
        return transport.Last(id);
    }

    orlith::test::TempDir dir;
    DeskStore store;
    RecordingTransport transport;
    std::unique_ptr<SignalHub> hub;
    int64_t nowMs = 1000;
};

TEST_F(HubTest, DeskLockoutEndsWhenTheFailuresAgeOut) {
    hub->OnOpen(1, "127.0.0.1");
    json reg = Say(1, {{"type", "register"}});
    const std::string desk = reg["id"], pin = reg["pin"];
    const std::string wrong = pin == "000000" ? "111111" : "000000";
    // Each attempt from its own address, so only the per-desk limit is in play.
    for (ConnId c = 10; c < 15; ++c) {
        hub->OnOpen(c, "10.0.0." + std::to_string(c));
        EXPECT_EQ(Say(c, {{"type", "join"}, {"id", desk}, {"pin", wrong}})["message"], "Invalid Desk ID or PIN.");
        nowMs += 1000;
    }
    hub->OnOpen(20, "10.0.1.1");
    EXPECT_EQ(Say(20, {{"type", "join"}, {"id", desk}, {"pin", pin}})["message"],
              "Too many wrong PINs. Try again later.");
    nowMs += 15 * 60 * 1000 - 5000;  // the first failure ages out, four remain
    EXPECT_EQ(Say(20, {{"type", "join"}, {"id", desk}, {"pin", pin}}), json({{"type", "waiting_approval"}}));
}

TEST_F(HubTest, RestartedServerKeepsTheDeskOfAKnownToken) {
    hub->OnOpen(1, "127.0.0.1");
    json first = Say(1, {{"type", "register"}});
    hub->OnClosed(1);

    DeskStore reopened;
    std::string error;
    ASSERT_TRUE(reopened.Open(dir.file("desks.db"), &error)) << error;
    SignalHub restarted(
        reopened, HubConfig{}, [] { return int64_t{0}; }, [] { return int64_t{1700000100}; });
    RecordingTransport t2;
    restarted.SetTransport(&t2);
    restarted.OnOpen(7, "127.0.0.1");
    restarted.OnText(7, json({{"type", "register"}, {"id", first["id"]}, {"token", first["token"]}}).dump());
    json again = t2.Last(7);
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(again["token"], first["token"]);
    EXPECT_EQ(again["pin"].get<std::string>().size(), 6u);

    // The file holds the token's hash, never the token.
    EXPECT_EQ(orlith::test::ReadFile(dir.file("desks.db")).find(first["token"].get<std::string>()), std::string::npos);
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

}  // namespace
}  // namespace brelin::server
