// Whole sessions between two orlith processes, each on a private Xvfb display, through a real
// orlith-signal on 127.0.0.1, all inside this test's loopback-only network namespace. The tests
// act as the two users would: clicks on the host's main window, input in the viewer's session
// window, and they look at both screens from outside.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "E2eRig.h"
#include "XRig.h"

namespace orlith::e2e {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] ::testing::Environment* const kPrivateTmp =
    ::testing::AddGlobalTestEnvironment(new PrivateTmpEnvironment);

// Places in the host's main window (its layout is fixed: 760 x 470).
const QPoint kAcceptButton(116, 310);
const QPoint kDeclineButton(280, 310);
const QPoint kDisconnectButton(294, 310);

class SessionTest : public ::testing::Test {
protected:
    static constexpr int kHostWidth = 1024, kHostHeight = 640;

    void SetUp() override {
        ASSERT_TRUE(hostX.ok()) << hostX.error();
        ASSERT_TRUE(viewerX.ok()) << viewerX.error();
        // A loopback STUN address keeps both programs away from their default public servers.
        ASSERT_TRUE(signal.Start(0, {"--ice-server", "stun:127.0.0.1:3478"})) << signal.output();
    }

    Invitation StartHost(OrlithApp& host, bool autoAccept) {
        EXPECT_TRUE(host.Start({hostX.display(), HostArgs(host, signal.url(), autoAccept)}));
        auto inv = host.WaitForInvitation(60s);
        EXPECT_TRUE(inv.has_value()) << host.output() << signal.output();
        return inv.value_or(Invitation{});
    }

    void StartViewer(OrlithApp& viewer, const Invitation& inv) {
        ASSERT_TRUE(viewer.Start({viewerX.display(), {"--server", signal.url(), "--connect", inv.deskId, inv.pin}}));
    }

    // A line on the test's output with the time since the test began (for slow machines' logs).
    void Step(const char* what) {
        std::fprintf(stderr, "[e2e %6.2f s] %s\n", std::chrono::duration<double>(Clock::now() - start_).count(), what);
    }

    static std::string Logs(OrlithApp& host, OrlithApp& viewer) {
        return "--- host\n" + host.output() + "--- viewer\n" + viewer.output();
    }

    test::XvfbServer hostX{kHostWidth, kHostHeight};
    // Larger than the host's screen, so the session window shows it at full size.
    test::XvfbServer viewerX{1280, 800};
    SignalServer signal;
    Clock::time_point start_ = Clock::now();
};

// Register, join, approve, stream, input, disconnect, register again.
TEST_F(SessionTest, TheRoadOfOneSession) {
    OrlithApp host, viewer;
    const Invitation inv = StartHost(host, /*autoAccept=*/false);
    ASSERT_EQ(inv.deskId.size(), 9u);
    StartViewer(viewer, inv);

    // The host's user sees the request and accepts it.
    ASSERT_TRUE(host.WaitForLog("Incoming connection request. Displaying approval prompt.", 60s)) << Logs(host, viewer);
    ASSERT_TRUE(viewer.WaitForLog("Waiting for remote host approval...", 20s)) << Logs(host, viewer);
    auto mainWindow = WaitForWindow(hostX.display(), kMainWindowTitle, 20s);
    ASSERT_TRUE(mainWindow);
    XClient hostClient(hostX.display());
    FakeInput hostHands(hostClient);
    hostHands.Click(mainWindow->x + kAcceptButton.x(), mainWindow->y + kAcceptButton.y());
    ASSERT_TRUE(host.WaitForLog("User accepted connection request.", 20s)) << Logs(host, viewer);
    Step("accepted");

    // The viewer's session window shows the host's screen pixel for pixel.
    PictureWindow picture(hostClient, TestPicture(kHostWidth, kHostHeight, 1));
    auto sessionWindow = WaitForWindow(viewerX.display(), kSessionWindowTitle, 60s);
    ASSERT_TRUE(sessionWindow) << Logs(host, viewer);
    EXPECT_EQ(sessionWindow->width, kHostWidth);
    EXPECT_EQ(sessionWindow->height, kHostHeight);
    EXPECT_FALSE(FindExact(viewerX.display(), kMainWindowTitle)) << "the viewer's main window is still shown";
    std::string detail;
    ASSERT_TRUE(WaitUntilSessionShowsScreen(viewerX.display(), hostX.display(), 60s, detail, "road"))
        << detail << "\n"
        << Logs(host, viewer);
    Step("picture shown");

    // A click and a word in the session window reach a window on the host's screen as X events.
    EventWindow target(hostX.display(), QRect(200, 150, 320, 200), 0x3366cc);
    ASSERT_TRUE(target.ok());
    target.Raise();
    XClient viewerClient(viewerX.display());
    FakeInput viewerHands(viewerClient);
    viewerHands.Focus(sessionWindow->id);
    viewerHands.Click(sessionWindow->x + 200 + 111, sessionWindow->y + 150 + 77);
    QPoint where;
    ASSERT_TRUE(target.WaitForButton(1, 20s, &where)) << Logs(host, viewer);
    EXPECT_EQ(where, QPoint(111, 77));
    target.Focus();
    viewerHands.Focus(sessionWindow->id);
    viewerHands.Type("orlith");
    std::string typed;
    EXPECT_TRUE(target.WaitForText("orlith", 20s, &typed)) << "typed on the host: " << typed;

    Step("input arrived");
    // The viewer leaves with its disconnect chord and returns to its main window.
    viewerHands.Tap('z', {kControlL});
    auto question = WaitForWindow(viewerX.display(), "Orlith Remote Session", 20s);
    ASSERT_TRUE(question) << "no disconnect question\n" << Logs(host, viewer);
    viewerHands.Focus(question->id);
    viewerHands.Tap('y');
    EXPECT_TRUE(WaitUntilNoWindow(viewerX.display(), "Orlith Remote Session", 30s));
    EXPECT_TRUE(WaitForWindow(viewerX.display(), kMainWindowTitle, 30s));
    EXPECT_FALSE(target.WaitForText("z", 0ms, &typed)) << "the chord reached the host: " << typed;

    Step("viewer back");
    // The host hears of it and registers again: the same Desk ID with a new PIN.
    ASSERT_TRUE(host.WaitForLog("Host: viewer disconnected", 30s)) << Logs(host, viewer);
    ASSERT_TRUE(host.WaitForLog("Registered on signaling server: ID=" + inv.deskId, 30s, 2)) << Logs(host, viewer);
    auto again = host.WaitForInvitation(30s, inv.pin);
    ASSERT_TRUE(again) << Logs(host, viewer);
    EXPECT_EQ(again->deskId, inv.deskId);

    std::string error;
    EXPECT_TRUE(viewer.Quit(60s, error)) << error;
    EXPECT_TRUE(host.Quit(60s, error)) << error;
    for (OrlithApp* app : {&host, &viewer}) {
        EXPECT_EQ(app->logFile().find(inv.pin), std::string::npos) << "the PIN is in a log file";
        EXPECT_EQ(app->output().find(inv.pin), std::string::npos) << "the PIN is on a console";
    }
}

// A declined request, one turned away by the server's back-off, then one nobody answers: the host declines it by itself
// after 30 s.
TEST_F(SessionTest, TheHostDeclinesARequestAndLetsTheNextOneTimeOut) {
    OrlithApp host, first, second, third;
    const Invitation inv = StartHost(host, /*autoAccept=*/false);
    StartViewer(first, inv);
    ASSERT_TRUE(host.WaitForLog("Displaying approval prompt.", 60s)) << Logs(host, first);
    auto mainWindow = WaitForWindow(hostX.display(), kMainWindowTitle, 20s);
    ASSERT_TRUE(mainWindow);
    XClient hostClient(hostX.display());
    FakeInput hostHands(hostClient);
    hostHands.Click(mainWindow->x + kDeclineButton.x(), mainWindow->y + kDeclineButton.y());
    EXPECT_TRUE(host.WaitForLog("User declined connection request.", 20s)) << Logs(host, first);
    EXPECT_TRUE(first.WaitForLog("Connection declined by host: Host declined connection request.", 30s))
        << Logs(host, first);

    const auto declined = Clock::now();

    // Asking again at once is turned away by the server without bothering the host's user.
    StartViewer(second, inv);
    EXPECT_TRUE(second.WaitForLog("The host declined a request from here a moment ago. Try again later.", 30s))
        << Logs(host, second);
    EXPECT_EQ(host.CountLog("Displaying approval prompt."), 1u);

    // Once the server's short back-off (5 s after a first decline) has passed, the PIN still works.
    std::this_thread::sleep_until(declined + 6s);
    StartViewer(third, inv);
    ASSERT_TRUE(host.WaitForLog("Displaying approval prompt.", 60s, 2)) << Logs(host, third);
    const auto asked = Clock::now();
    ASSERT_TRUE(third.WaitForLog("Connection declined by host: Connection request timed out.", 60s))
        << Logs(host, third);
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - asked);
    EXPECT_GE(waited.count(), 28);
    EXPECT_LE(waited.count(), 45);
    EXPECT_TRUE(host.WaitForLog("Connection request timed out. Declining.", 10s));
    EXPECT_FALSE(FindExact(viewerX.display(), kSessionWindowTitle));
    EXPECT_FALSE(host.WaitForLog("CaptureLoop thread started", 0ms)) << "the host streamed without acceptance";
}

TEST_F(SessionTest, TheHostEndsTheSessionAndTheViewerReturnsToItsMainWindow) {
    OrlithApp host, viewer;
    const Invitation inv = StartHost(host, /*autoAccept=*/true);
    StartViewer(viewer, inv);
    ASSERT_TRUE(WaitForWindow(viewerX.display(), kSessionWindowTitle, 60s)) << Logs(host, viewer);
    ASSERT_TRUE(host.WaitForLog("Host session active.", 20s)) << Logs(host, viewer);

    Step("session");
    // The host's user presses Disconnect and confirms.
    auto mainWindow = WaitForWindow(hostX.display(), kMainWindowTitle, 20s);
    ASSERT_TRUE(mainWindow);
    XClient hostClient(hostX.display());
    FakeInput hostHands(hostClient);
    hostHands.Click(mainWindow->x + kDisconnectButton.x(), mainWindow->y + kDisconnectButton.y());
    auto question = WaitForWindow(hostX.display(), kMainWindowTitle, 20s, mainWindow->id);
    ASSERT_TRUE(question) << "no confirmation question on the host\n" << Logs(host, viewer);
    hostHands.Focus(question->id);
    hostHands.Tap('y');

    Step("confirmed");
    // The viewer learns it from the server ("peer_disconnected") or from its channels closing,
    // whichever comes first; either way it returns to its main window.
    EXPECT_TRUE(WaitUntilNoWindow(viewerX.display(), "Orlith Remote Session", 30s)) << Logs(host, viewer);
    Step("no session window");
    EXPECT_TRUE(WaitForWindow(viewerX.display(), kMainWindowTitle, 30s));
    Step("main window");
    EXPECT_TRUE(viewer.CountLog("Viewer: remote host ended session") +
                    viewer.CountLog("Viewer session state: Disconnected") >
                0)
        << Logs(host, viewer);
    // The host keeps its desk: it registers again with the same Desk ID.
    EXPECT_TRUE(host.WaitForLog("Registered on signaling server: ID=" + inv.deskId, 30s, 2)) << Logs(host, viewer);
    std::string error;
    Step("quit");
    EXPECT_TRUE(viewer.Quit(60s, error)) << error;
    EXPECT_TRUE(host.Quit(60s, error)) << error;
    Step("end");
}

// The viewer's barcode mode: the bench scene's clock, read back from the picture after every
// present and compared with the same clock, becomes the glass-to-glass figures of its statistics.
TEST_F(SessionTest, TheViewerReadsTheBenchSceneClockBackAfterEachPresent) {
    OrlithApp host, viewer;
    const Invitation inv = StartHost(host, /*autoAccept=*/true);
    Program scene;
    ASSERT_TRUE(scene.Start({BenchScenePath(), "--display", hostX.display(), "--typing"}));
    ASSERT_TRUE(WaitForWindow(hostX.display(), "orlith-bench-scene", 20s)) << scene.output();
    ASSERT_TRUE(viewer.Start(
        {viewerX.display(), {"--server", signal.url(), "--connect", inv.deskId, inv.pin}, {"BRELIN_BARCODE=1"}}));
    EXPECT_TRUE(viewer.WaitForLog("BRELIN_BARCODE=1: g2g histogram fed from the bench_scene barcode.", 20s));
    ASSERT_TRUE(WaitForWindow(viewerX.display(), kSessionWindowTitle, 60s)) << Logs(host, viewer);
    std::vector<StatsLine> lines;
    const bool sampled = PollUntil(
        [&] {
            lines = ReadStats(viewer.statsPath());
            for (const auto& l : lines)
                if (l.g2gP50 >= 0 && l.viewerFps > 0) return true;
            return false;
        },
        60s, 500ms);
    ASSERT_TRUE(sampled) << "no glass-to-glass samples in " << viewer.statsPath() << "\n" << Logs(host, viewer);
    for (const auto& l : lines) {
        if (l.g2gP50 < 0) continue;
        // The clock is read back fresh: a stale or misread barcode would give seconds or more.
        EXPECT_LT(l.g2gP50, 1000);
        EXPECT_LE(l.g2gP50, l.g2gP95);
        EXPECT_LE(l.g2gP95, l.g2gP99);
    }
}

}  // namespace
}  // namespace orlith::e2e
