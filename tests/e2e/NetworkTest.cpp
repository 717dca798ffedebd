// Whole sessions on harder networks: relay-only through coturn, two network namespaces joined by
// a link that loses 5 % of its packets each way, and a signaling server that restarts while a
// session runs. Everything stays inside this test's own namespaces.
#include <gtest/gtest.h>

#include <chrono>

#include "E2eRig.h"
#include "XRig.h"

namespace orlith::e2e {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] ::testing::Environment* const kPrivateTmp =
    ::testing::AddGlobalTestEnvironment(new PrivateTmpEnvironment);

constexpr int kHostWidth = 832, kHostHeight = 512;

std::string Logs(OrlithApp& host, OrlithApp& viewer) {
    return "--- host\n" + host.output() + "--- viewer\n" + viewer.output();
}

struct Displays {
    test::XvfbServer host{kHostWidth, kHostHeight};
    test::XvfbServer viewer{1024, 640};
};

TEST(NetworkTest, RelayOnlyThroughCoturnWithCredentialsFromTheServer) {
    Displays x;
    ASSERT_TRUE(x.host.ok() && x.viewer.ok()) << x.host.error() << x.viewer.error();
    const std::string secret = "e2e-turn-shared-secret";
    TurnServer turn;
    std::string error;
    ASSERT_TRUE(turn.Start(secret, error)) << error;
    // The server hands out time-limited credentials for the TURN server, and nothing else.
    SignalServer signal;
    ASSERT_TRUE(signal.Start(0, {"--ice-server", "turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp",
                                 "--turn-secret", secret}))
        << signal.output();

    OrlithApp host, viewer;
    ASSERT_TRUE(host.Start({x.host.display(), HostArgs(host, signal.url(), true), {"BRELIN_FORCE_RELAY=1"}}));
    auto inv = host.WaitForInvitation(60s);
    ASSERT_TRUE(inv) << host.output();
    XClient hostClient(x.host.display());
    PictureWindow picture(hostClient, TestPicture(kHostWidth, kHostHeight, 7));
    ASSERT_TRUE(viewer.Start({x.viewer.display(),
                              {"--server", signal.url(), "--connect", inv->deskId, inv->pin},
                              {"BRELIN_FORCE_RELAY=1"}}));

    std::string detail;
    ASSERT_TRUE(WaitUntilSessionShowsScreen(x.viewer.display(), x.host.display(), 90s, detail, "relay"))
        << detail << "\n"
        << Logs(host, viewer) << "--- coturn\n"
        << turn.output();
    for (OrlithApp* app : {&host, &viewer}) {
        EXPECT_TRUE(app->WaitForLog("[ICE] path local=relay remote=relay relayed=yes", 10s)) << Logs(host, viewer);
    }
    // The credentials came from orlith-signal: coturn took them, for both peers.
    EXPECT_NE(turn.output().find("ALLOCATE processed, success"), std::string::npos) << turn.output();
}

TEST(NetworkTest, FivePercentLossBetweenTwoNamespacesStillConverges) {
    Displays x;
    ASSERT_TRUE(x.host.ok() && x.viewer.ok()) << x.host.error() << x.viewer.error();
    SignalServer signal;
    ASSERT_TRUE(signal.Start(0, {"--ice-server", "stun:127.0.0.1:3478"})) << signal.output();

    // The viewer lives in a namespace of its own, joined to this one by a veth pair that drops 5 %
    // of the packets in each direction; its signaling reaches the server through a forwarder.
    NetNamespace far;
    std::string error;
    ASSERT_TRUE(far.Create(error)) << error;
    ASSERT_TRUE(ConnectNamespaces(far, "e2e-near", "10.77.0.1/24", "e2e-far", "10.77.0.2/24", error)) << error;
    ASSERT_TRUE(AddRandomLoss(far, "e2e-far", 5, error)) << error;
    LoopbackForwarder forwarder;
    ASSERT_TRUE(forwarder.Start(far, signal.port(), error)) << error;

    OrlithApp host, viewer;
    ASSERT_TRUE(host.Start({x.host.display(), HostArgs(host, signal.url(), true)}));
    auto inv = host.WaitForInvitation(60s);
    ASSERT_TRUE(inv) << host.output();
    XClient hostClient(x.host.display());
    PictureWindow picture(hostClient, TestPicture(kHostWidth, kHostHeight, 11));
    const std::string farUrl = "ws://127.0.0.1:" + std::to_string(forwarder.port()) + "/";
    ASSERT_TRUE(
        viewer.Start({x.viewer.display(), {"--server", farUrl, "--connect", inv->deskId, inv->pin}, {}, far.Enter()}));

    std::string detail;
    ASSERT_TRUE(WaitUntilSessionShowsScreen(x.viewer.display(), x.host.display(), 120s, detail, "loss-first"))
        << detail << "\n"
        << Logs(host, viewer);
    EXPECT_TRUE(viewer.WaitForLog("Selected ICE pair: LOCAL=", 10s));
    const std::string log = viewer.output();
    const size_t pair = log.find("Selected ICE pair: LOCAL=");
    ASSERT_NE(pair, std::string::npos);
    EXPECT_NE(log.substr(pair, log.find('\n', pair) - pair).find("10.77.0.2"), std::string::npos)
        << "the session does not run over the lossy link: " << log.substr(pair, 200);

    // A few seconds of motion on the host, then a new picture: the viewer ends on it exactly.
    Program scene;
    ASSERT_TRUE(scene.Start(
        {BenchScenePath(), "--display", x.host.display(), "--picture", "--scroll", "--typing", "--seconds", "4"}));
    ASSERT_TRUE(scene.Wait(60s)) << scene.output();
    picture.Show(TestPicture(kHostWidth, kHostHeight, 12));
    picture.Raise();
    ASSERT_TRUE(WaitUntilSessionShowsScreen(x.viewer.display(), x.host.display(), 120s, detail, "loss-second"))
        << detail << "\n"
        << Logs(host, viewer);

    // The link did lose packets.
    std::string rules;
    ASSERT_TRUE(RunCommand(
        [&] {
            auto argv = far.Enter();
            argv.insert(argv.end(), {"nft", "list", "table", "inet", "orlith_loss"});
            return argv;
        }(),
        &rules));
    uint64_t dropped = 0;
    for (size_t at = rules.find("counter packets "); at != std::string::npos;
         at = rules.find("counter packets ", at + 1)) {
        dropped += std::stoull(rules.substr(at + 16));
    }
    EXPECT_GT(dropped, 0u) << rules;
}

TEST(NetworkTest, ARestartOfTheSignalingServerLeavesTheSessionRunning) {
    Displays x;
    ASSERT_TRUE(x.host.ok() && x.viewer.ok()) << x.host.error() << x.viewer.error();
    SignalServer signal;
    ASSERT_TRUE(signal.Start(0, {"--ice-server", "stun:127.0.0.1:3478"})) << signal.output();
    OrlithApp host, viewer;
    ASSERT_TRUE(host.Start({x.host.display(), HostArgs(host, signal.url(), true)}));
    auto inv = host.WaitForInvitation(60s);
    ASSERT_TRUE(inv) << host.output();
    XClient hostClient(x.host.display());
    PictureWindow picture(hostClient, TestPicture(kHostWidth, kHostHeight, 21));
    ASSERT_TRUE(viewer.Start({x.viewer.display(), {"--server", signal.url(), "--connect", inv->deskId, inv->pin}}));
    std::string detail;
    ASSERT_TRUE(WaitUntilSessionShowsScreen(x.viewer.display(), x.host.display(), 60s, detail, "restart-first"))
        << detail << "\n"
        << Logs(host, viewer);

    // The server goes away: the peers keep their session, the host tries to get back.
    signal.Stop();
    ASSERT_TRUE(host.WaitForLog("Host signaling connection closed unexpectedly.", 30s)) << Logs(host, viewer);
    picture.Show(TestPicture(kHostWidth, kHostHeight, 22));
    ASSERT_TRUE(WaitUntilSessionShowsScreen(x.viewer.display(), x.host.display(), 60s, detail, "restart-away"))
        << detail << "\n"
        << Logs(host, viewer);

    // The server is back on the same port with the same database: the host gets its Desk ID back.
    ASSERT_TRUE(signal.Restart()) << signal.output();
    ASSERT_TRUE(host.WaitForLog("Registered on signaling server: ID=" + inv->deskId, 60s, 2)) << Logs(host, viewer);
    auto again = host.WaitForInvitation(30s, inv->pin);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->deskId, inv->deskId);
    picture.Show(TestPicture(kHostWidth, kHostHeight, 23));
    EXPECT_TRUE(WaitUntilSessionShowsScreen(x.viewer.display(), x.host.display(), 60s, detail, "restart-back"))
        << detail << "\n"
        << Logs(host, viewer);
    EXPECT_EQ(viewer.CountLog("Viewer session state: Disconnected"), 0u) << Logs(host, viewer);
    EXPECT_EQ(viewer.CountLog("Viewer session state: Closed"), 0u) << Logs(host, viewer);
}

}  // namespace
}  // namespace orlith::e2e
