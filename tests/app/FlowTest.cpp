// The connection flow's state machine through its posted events, with the real windows and
// stand-in sessions (signaling clients present but not connected).
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QSystemTrayIcon>
#include <thread>

#include "FlowRig.h"

namespace brelin {
namespace {

using apptest::FlowRig;
using apptest::Pump;
using orlith::test::LogCapture;

TEST(FlowTest, RequestShowsTheBannerAndTheCountdownDeclinesAtZero) {
    FlowRig rig;
    LogCapture log;
    rig.Registered("123456789", "654321");
    EXPECT_EQ(rig.hostStatus(), "Ready for incoming connections");
    EXPECT_EQ(rig.mainWindow->hostStatusKind(), 0);

    rig.Post(kHostConnectionRequest);
    ASSERT_EQ(rig.factory.hostCount(), 1u);
    auto host = rig.host(0);
    EXPECT_EQ(host->Calls(), (std::vector<std::string>{"ice", "approval", "initialize"}));
    EXPECT_TRUE(rig.flow->hostSession());
    MainWindow& w = *rig.mainWindow;
    EXPECT_TRUE(w.approvalPending());
    EXPECT_EQ(w.approvalSecondsLeft(), 30);
    EXPECT_TRUE(w.TimerActive(kApprovalTimer));
    EXPECT_EQ(w.TimerInterval(kApprovalTimer), 1000);
    EXPECT_TRUE(w.acceptButton()->isVisible());
    EXPECT_TRUE(w.declineButton()->isVisible());
    EXPECT_FALSE(w.copyButton()->isVisible());
    EXPECT_FALSE(w.disconnectButton()->isVisible());
    EXPECT_TRUE(log.Contains("Incoming connection request. Displaying approval prompt."));

    for (int tick = 1; tick < 30; ++tick) w.FireTimer(kApprovalTimer);
    EXPECT_TRUE(w.approvalPending());
    EXPECT_EQ(w.approvalSecondsLeft(), 1);
    EXPECT_FALSE(host->accepted);

    w.FireTimer(kApprovalTimer);
    EXPECT_FALSE(w.approvalPending());
    EXPECT_FALSE(w.TimerActive(kApprovalTimer));
    EXPECT_EQ(rig.hostStatus(), "Connection request timed out.");
    EXPECT_EQ(w.hostStatusKind(), 3);
    EXPECT_FALSE(w.acceptButton()->isVisible());
    EXPECT_TRUE(w.copyButton()->isVisible());
    EXPECT_EQ(host->shutdowns, 1);
    EXPECT_FALSE(rig.flow->hostSession());
    EXPECT_TRUE(log.Contains("Connection request timed out. Declining."));
    // The Desk ID and PIN stay: the PIN is still valid after a request that was not accepted.
    EXPECT_EQ(w.ownDeskId(), "123456789");
}

TEST(FlowTest, AutoAcceptGoesStraightToTheTrayWithoutBanner) {
    AppConfig config;
    config.autoAccept = true;
    FlowRig rig(config);
    LogCapture log;
    rig.Post(kHostConnectionRequest);
    auto host = rig.host(0);
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->accepted);
    MainWindow& w = *rig.mainWindow;
    EXPECT_FALSE(w.approvalPending());
    EXPECT_FALSE(w.TimerActive(kApprovalTimer));
    EXPECT_FALSE(w.acceptButton()->isVisible());
    EXPECT_TRUE(w.disconnectButton()->isEnabled());
    EXPECT_TRUE(rig.flow->trayIconShown());
    EXPECT_EQ(rig.hostStatus(), "Connecting peer...");
    EXPECT_EQ(w.hostStatusKind(), 2);
    EXPECT_TRUE(log.Contains("--auto-accept: accepting incoming session automatically."));
    EXPECT_TRUE(log.Contains("Host session active. Minimised to tray."));
    // Put away: hidden where a tray can bring it back, minimised where none exists.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        EXPECT_FALSE(w.isVisible());
    } else {
        EXPECT_TRUE(w.isMinimized());
    }

    // The session reports its state in the host status line.
    host->callbacks.stateChanged("Connected");
    Pump();
    EXPECT_EQ(rig.hostStatus(), "Session: Connected");
    EXPECT_TRUE(log.Contains("Host session state: Connected"));
}

TEST(FlowTest, SecondRequestReplacesTheSession) {
    FlowRig rig;
    LogCapture log;
    rig.Post(kHostConnectionRequest);
    for (int i = 0; i < 5; ++i) rig.mainWindow->FireTimer(kApprovalTimer);
    rig.Post(kHostConnectionRequest);
    ASSERT_EQ(rig.factory.hostCount(), 2u);
    EXPECT_EQ(rig.host(0)->shutdowns, 1);
    EXPECT_EQ(rig.host(1)->shutdowns, 0);
    EXPECT_EQ(rig.flow->hostSession(), rig.host(1));
    EXPECT_TRUE(log.Contains("Shutting down existing HostSession before starting new session."));
    // The new request has its own full countdown.
    EXPECT_EQ(rig.mainWindow->approvalSecondsLeft(), 30);

    // What the replaced session still reports does not reach the status line; the current one does.
    rig.host(0)->callbacks.stateChanged("Closed");
    Pump();
    EXPECT_EQ(rig.hostStatus(), "Connecting to network...");
    rig.host(1)->callbacks.stateChanged("Connecting");
    Pump();
    EXPECT_EQ(rig.hostStatus(), "Session: Connecting");
    // Nor after the viewer left and the session was shut down.
    rig.Post(kHostPeerDisconnected);
    rig.host(1)->callbacks.stateChanged("Disconnected");
    Pump();
    EXPECT_EQ(rig.hostStatus(), "Viewer disconnected. Re-registering...");
}

TEST(FlowTest, SessionThatCannotStartIsDeclined) {
    struct Case {
        bool throws;
        const char* logLine;
    } cases[] = {{false, "Failed to initialize HostSession for incoming request."},
                 {true, "Exception during HostSession::Initialize: no capture device"}};
    for (const Case& c : cases) {
        FlowRig rig;
        LogCapture log;
        rig.factory.configureHost = [&](apptest::FakeHostSession& s) {
            s.initializeResult = false;
            s.throwOnInitialize = c.throws;
        };
        rig.Post(kHostConnectionRequest);
        ASSERT_EQ(rig.factory.hostCount(), 1u);
        EXPECT_EQ(rig.host(0)->shutdowns, 1);
        EXPECT_FALSE(rig.flow->hostSession());
        EXPECT_FALSE(rig.mainWindow->approvalPending());
        EXPECT_EQ(rig.hostStatus(), "Session failed. Ready.");
        EXPECT_EQ(rig.mainWindow->hostStatusKind(), 3);
        EXPECT_TRUE(log.Contains(c.logLine));
        EXPECT_TRUE(log.Contains("Failed to initialize HostSession for incoming request."));
    }
}

TEST(FlowTest, AcceptDeclineAndTheLocalEnd) {
    FlowRig rig;
    LogCapture log;
    MainWindow& w = *rig.mainWindow;
    rig.Registered("111222333", "444555");
    rig.Post(kHostConnectionRequest);
    rig.Command(kDeclineId);
    EXPECT_EQ(rig.hostStatus(), "Connection request declined.");
    EXPECT_EQ(rig.host(0)->shutdowns, 1);
    EXPECT_FALSE(w.approvalPending());
    EXPECT_TRUE(log.Contains("User declined connection request."));
    // A late Accept click, queued behind the decline, accepts nothing.
    rig.Command(kAcceptId);
    EXPECT_FALSE(rig.host(0)->accepted);

    rig.Post(kHostConnectionRequest);
    rig.Command(kAcceptId);
    auto host = rig.host(1);
    EXPECT_TRUE(host->accepted);
    EXPECT_FALSE(w.TimerActive(kApprovalTimer));
    EXPECT_TRUE(w.disconnectButton()->isEnabled());
    EXPECT_TRUE(rig.flow->trayIconShown());
    EXPECT_TRUE(log.Contains("User accepted connection request."));
    EXPECT_EQ(rig.hostStatus(), "Connecting peer...");

    // The answer and candidates from signaling reach the session.
    rig.hostSignaling.HandleMessage(R"({"type":"answer","sdp":"v=0 answer"})");
    rig.hostSignaling.HandleMessage(R"({"type":"candidate","candidate":"a=candidate:1","mid":"0"})");
    const auto calls = host->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "remote answer v=0 answer"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "candidate a=candidate:1 0"), calls.end());

    // Disconnect asks first; No keeps the session.
    std::vector<std::string> asked;
    bool answer = false;
    w.prompt = [&](QWidget*, const QString& title, const QString& text) {
        asked.push_back(title.toStdString() + "|" + text.toStdString());
        return answer;
    };
    rig.Command(kDisconnectId);
    EXPECT_EQ(asked, (std::vector<std::string>{"Orlith|Stop streaming and disconnect remote viewer?"}));
    EXPECT_EQ(host->shutdowns, 0);
    answer = true;
    rig.Command(kDisconnectId);
    EXPECT_EQ(host->shutdowns, 1);
    EXPECT_FALSE(rig.flow->trayIconShown());
    EXPECT_FALSE(w.disconnectButton()->isEnabled());
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.isMinimized());
    EXPECT_EQ(rig.hostStatus(), "Session ended. Re-registering desk...");
    EXPECT_EQ(w.hostStatusKind(), 1);
    // The own end keeps the old Desk ID and PIN until the new registration.
    EXPECT_EQ(w.ownDeskId(), "111222333");
    EXPECT_EQ(w.ownPin(), "444555");
}

TEST(FlowTest, ViewerLeavingClearsTheDeskIdAndTheTray) {
    AppConfig config;
    config.autoAccept = true;
    FlowRig rig(config);
    rig.Registered("123456789", "000111");
    rig.Post(kHostConnectionRequest);
    ASSERT_TRUE(rig.flow->trayIconShown());
    rig.Post(kHostPeerDisconnected);
    EXPECT_EQ(rig.host(0)->shutdowns, 1);
    EXPECT_FALSE(rig.flow->hostSession());
    EXPECT_FALSE(rig.flow->trayIconShown());
    EXPECT_TRUE(rig.mainWindow->ownDeskId().empty());
    EXPECT_TRUE(rig.mainWindow->ownPin().empty());
    EXPECT_EQ(rig.hostStatus(), "Viewer disconnected. Re-registering...");
    EXPECT_FALSE(rig.mainWindow->disconnectButton()->isEnabled());
    EXPECT_TRUE(rig.mainWindow->isVisible());
}

TEST(FlowTest, ViewerLeavingDuringThePromptTakesThePromptAway) {
    FlowRig rig;
    rig.Post(kHostConnectionRequest);
    ASSERT_TRUE(rig.mainWindow->approvalPending());
    rig.Post(kHostPeerDisconnected);
    EXPECT_FALSE(rig.mainWindow->approvalPending());
    EXPECT_FALSE(rig.mainWindow->TimerActive(kApprovalTimer));
    EXPECT_TRUE(rig.mainWindow->copyButton()->isVisible());
}

TEST(FlowTest, HostConnectionTroubleAndTheRetryBackoff) {
    AppConfig config;
    config.signalingUrl = "no scheme at all";  // opening throws: Connect returns false
    FlowRig rig(config);
    MainWindow& w = *rig.mainWindow;
    rig.flow->StartHostRegistration();
    EXPECT_TRUE(w.TimerActive(kRetryTimer));
    EXPECT_EQ(w.TimerInterval(kRetryTimer), 2000);
    std::vector<int> intervals;
    for (int i = 0; i < 6; ++i) {
        w.FireTimer(kRetryTimer);
        intervals.push_back(w.TimerInterval(kRetryTimer));
        EXPECT_TRUE(w.TimerActive(kRetryTimer));
    }
    EXPECT_EQ(intervals, (std::vector<int>{2000, 4000, 8000, 16000, 30000, 30000}));

    rig.Post(kHostError, 0, QStringLiteral("TCP connection failed"));
    EXPECT_EQ(rig.hostStatus(), "Network error: TCP connection failed");
    EXPECT_EQ(w.serverPill().toStdString(), "Signaling Offline");
    EXPECT_EQ(w.serverPillKind(), 3);
    w.KillTimer(kRetryTimer);
    rig.Post(kHostDisconnected);
    EXPECT_EQ(rig.hostStatus(), "Reconnecting to network...");
    EXPECT_EQ(w.serverPill().toStdString(), "Reconnecting...");
    EXPECT_EQ(w.serverPillKind(), 1);
    EXPECT_EQ(w.TimerInterval(kRetryTimer), rig.flow->retryBackoffSeconds() * 1000);
    rig.Post(kHostConnected);
    EXPECT_EQ(rig.hostStatus(), "Connected. Registering desk...");
    EXPECT_EQ(w.serverPill().toStdString(), "no scheme at all");
    EXPECT_EQ(w.serverPillKind(), 0);
}

TEST(FlowTest, ConnectRemovesBlanksAndNeedsBothFields) {
    AppConfig config;
    config.signalingUrl = "ws://127.0.0.1:9/";
    FlowRig rig(config);
    MainWindow& w = *rig.mainWindow;
    w.deskIdField()->setText(QStringLiteral(" 123 456\t789 "));
    w.pinField()->setText(QString());
    rig.Command(kConnectId);
    EXPECT_EQ(rig.viewerStatus(), "Please enter both Desk ID and PIN.");
    EXPECT_EQ(w.viewerStatusKind(), 3);
    EXPECT_TRUE(w.connectButton()->isEnabled());

    w.pinField()->setText(QStringLiteral("65 43 21"));
    rig.flow->ConnectToDesktop();  // directly: the refusal must not be taken in before the checks
    EXPECT_EQ(rig.viewerStatus(), "Connecting to network...");
    EXPECT_EQ(rig.flow->viewerTarget(), (std::pair<std::string, std::string>{"123456789", "654321"}));
    EXPECT_FALSE(w.connectButton()->isEnabled());
    // Nothing listens on port 9: the attempt fails through the viewer's error event.
    ASSERT_TRUE(apptest::WaitFor([&] { return w.connectButton()->isEnabled(); }));
    EXPECT_EQ(rig.viewerStatus().rfind("Network error: ", 0), 0u) << rig.viewerStatus();
}

TEST(FlowTest, ViewerStateMapping) {
    FlowRig rig;
    MainWindow& w = *rig.mainWindow;
    rig.Post(kViewerProgress, 0, QStringLiteral("Waiting for remote user to accept..."));
    EXPECT_EQ(w.viewerStatusKind(), 1);

    // Before "accepted", the session's early states change nothing on screen.
    rig.flow->OnViewerStateChange("Connecting");
    rig.flow->OnViewerStateChange("Connected");
    Pump();
    EXPECT_EQ(rig.viewerStatus(), "Waiting for remote user to accept...");

    rig.viewerSignaling.HandleMessage(R"({"type":"accepted"})");
    Pump();
    EXPECT_TRUE(rig.flow->viewerAccepted());
    EXPECT_EQ(rig.viewerStatus(), "Accepted. Initialising stream...");
    rig.flow->OnViewerStateChange("Connecting");
    Pump();
    EXPECT_EQ(rig.viewerStatus(), "Connecting peer (NAT / ICE)...");
    EXPECT_EQ(w.viewerStatusKind(), 2);
    rig.flow->OnViewerStateChange("Connected");
    Pump();
    EXPECT_EQ(rig.viewerStatus(), "Peer connected. Initialising video...");

    w.connectButton()->setEnabled(false);
    rig.flow->OnViewerStateChange("Failed");
    Pump();
    EXPECT_EQ(rig.viewerStatus(), "Connection failed (NAT / firewall blocked).");
    EXPECT_EQ(w.viewerStatusKind(), 3);
    EXPECT_TRUE(w.connectButton()->isEnabled());

    rig.flow->OnViewerStateChange("VersionMismatch");
    Pump();
    // The disconnect that follows the message replaces it.
    EXPECT_EQ(rig.viewerStatus(), "Disconnected. Ready to connect.");
    EXPECT_EQ(w.viewerStatusKind(), 0);
}

TEST(FlowTest, TwoOffersMakeOneSession) {
    FlowRig rig;
    std::thread a([&] { rig.viewerSignaling.HandleMessage(R"({"type":"offer","sdp":"v=0 first"})"); });
    std::thread b([&] { rig.viewerSignaling.HandleMessage(R"({"type":"offer","sdp":"v=0 second"})"); });
    a.join();
    b.join();
    ASSERT_EQ(rig.factory.viewerCount(), 1u);
    auto viewer = rig.viewer(0);
    ASSERT_EQ(viewer->calls.size(), 2u);
    EXPECT_EQ(viewer->calls[0], "initialize");
    EXPECT_TRUE(viewer->calls[1] == "remote offer v=0 first" || viewer->calls[1] == "remote offer v=0 second");
    EXPECT_TRUE(rig.flow->offerHandled());
    EXPECT_EQ(rig.flow->viewerSession(), viewer);

    // A session that cannot start: the attempt reports it and takes no further offer.
    FlowRig failing;
    failing.factory.configureViewer = [](apptest::FakeViewerSession& s) { s.initializeResult = false; };
    failing.mainWindow->connectButton()->setEnabled(false);
    failing.viewerSignaling.HandleMessage(R"({"type":"offer","sdp":"v=0"})");
    failing.viewerSignaling.HandleMessage(R"({"type":"offer","sdp":"v=0"})");
    Pump();
    EXPECT_EQ(failing.factory.viewerCount(), 1u);
    EXPECT_EQ(failing.viewer(0)->shutdowns, 1);
    EXPECT_FALSE(failing.flow->viewerSession());
    EXPECT_EQ(failing.viewerStatus(), "Network error: Session initialization failed.");
    EXPECT_TRUE(failing.mainWindow->connectButton()->isEnabled());
}

TEST(FlowTest, FirstFrameShowsTheSessionWindowAndDisconnectReturns) {
    FlowRig rig;
    rig.viewerSignaling.HandleMessage(R"({"type":"offer","sdp":"v=0"})");
    auto viewer = rig.viewer(0);
    ASSERT_TRUE(viewer);
    // A frame that ended before the host's Hello gave the desktop size drew nothing: no window yet.
    viewer->callbacks.onTile({}, 0, 0, 0, 0, 0, 0, true);
    viewer->callbacks.onMask({}, 0, 0, 0, 0);
    EXPECT_FALSE(rig.flow->firstFrameShown());
    // Cells only (no video layer): the end of the first frame shows the window, once.
    std::vector<uint8_t> cell(64 * 64 * 4, 0x80);
    viewer->callbacks.onTile(cell, 0, 0, 64, 64, 800, 600, false);
    EXPECT_FALSE(rig.flow->firstFrameShown());
    viewer->callbacks.onTile({}, 0, 0, 0, 0, 800, 600, true);
    viewer->callbacks.onTile({}, 0, 0, 0, 0, 800, 600, true);
    EXPECT_TRUE(rig.flow->firstFrameShown());
    EXPECT_EQ(rig.flow->remoteSize(), (std::pair<int32_t, int32_t>{800, 600}));
    Pump();
    SessionWindow& s = *rig.sessionWindow;
    EXPECT_TRUE(s.isVisible());
    EXPECT_FALSE(rig.mainWindow->isVisible());
    EXPECT_EQ(s.size(), QSize(800, 600));
    EXPECT_EQ(s.windowTitle(), SessionWindow::kConnectedTitle);
    EXPECT_TRUE(s.TimerActive(kStatsTitleTimer));

    // A key held when the session ends is released towards the host first.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0x61, 0);
    QCoreApplication::sendEvent(&s, &press);
    ASSERT_EQ(viewer->Inputs().size(), 1u);
    rig.Post(kViewerUserDisconnect);
    const auto inputs = viewer->Inputs();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[1].kind, static_cast<uint8_t>(InputKind::KeyUp));
    EXPECT_EQ(inputs[1].scanCode, 0x1E);
    EXPECT_EQ(viewer->shutdowns, 1);
    EXPECT_FALSE(rig.flow->viewerSession());
    EXPECT_FALSE(s.isVisible());
    EXPECT_FALSE(s.TimerActive(kStatsTitleTimer));
    EXPECT_TRUE(rig.mainWindow->isVisible());
    EXPECT_EQ(rig.viewerStatus(), "Disconnected. Ready to connect.");
    EXPECT_FALSE(rig.flow->offerHandled());
    EXPECT_FALSE(rig.flow->firstFrameShown());
    // The last desktop size is kept for the next session.
    EXPECT_EQ(rig.flow->remoteSize(), (std::pair<int32_t, int32_t>{800, 600}));
}

TEST(FlowTest, AnEndedViewerSessionCannotEndTheNextOne) {
    FlowRig rig;
    rig.viewerSignaling.HandleMessage(R"({"type":"offer","sdp":"v=0"})");
    auto first = rig.viewer(0);
    rig.Post(kViewerUserDisconnect);
    rig.viewerSignaling.HandleMessage(R"({"type":"offer","sdp":"v=0"})");
    auto second = rig.viewer(1);
    ASSERT_TRUE(second);
    rig.mainWindow->SetViewerStatus(QStringLiteral("Accepted. Initialising stream..."), 1);
    first->callbacks.onStateChange("Disconnected");
    Pump();
    EXPECT_EQ(rig.flow->viewerSession(), second);
    EXPECT_EQ(second->shutdowns, 0);
    EXPECT_EQ(rig.viewerStatus(), "Accepted. Initialising stream...");
    second->callbacks.onStateChange("Disconnected");
    Pump();
    EXPECT_EQ(second->shutdowns, 1);
    EXPECT_EQ(rig.viewerStatus(), "Disconnected. Ready to connect.");
}

TEST(FlowTest, RejectionEndsTheAttemptButKeepsTheClient) {
    FlowRig rig;
    rig.mainWindow->connectButton()->setEnabled(false);
    rig.viewerSignaling.HandleMessage(R"({"type":"rejected","reason":"Host declined connection request."})");
    Pump();
    EXPECT_EQ(rig.viewerStatus(), "Declined: Host declined connection request.");
    EXPECT_EQ(rig.mainWindow->viewerStatusKind(), 3);
    EXPECT_TRUE(rig.mainWindow->connectButton()->isEnabled());
    rig.Post(kViewerRejected);
    EXPECT_EQ(rig.viewerStatus(), "Declined: Remote host declined the connection.");
}

TEST(FlowTest, AutoConnectFromTheCommandLineNeedsBothValues) {
    AppConfig only;
    only.connectDeskId = "123456789";
    FlowRig idOnly(only);
    idOnly.flow->AutoConnect();
    Pump();
    EXPECT_TRUE(idOnly.mainWindow->deskIdField()->text().isEmpty());
    EXPECT_EQ(idOnly.viewerStatus(), "Ready to connect.");

    AppConfig both;
    both.connectDeskId = "123456789";
    both.connectPin = "654321";
    FlowRig rig(both);  // its server address cannot be opened
    rig.flow->AutoConnect();
    EXPECT_EQ(rig.mainWindow->deskIdField()->text().toStdString(), "123456789");
    EXPECT_EQ(rig.mainWindow->pinField()->text().toStdString(), "654321");
    Pump();  // the posted Connect runs
    EXPECT_EQ(rig.viewerStatus(), "Connection to server failed.");
    EXPECT_EQ(rig.mainWindow->viewerStatusKind(), 3);
    EXPECT_TRUE(rig.mainWindow->connectButton()->isEnabled());
}

}  // namespace
}  // namespace brelin
