// The connection flow against the real orlith-signal on 127.0.0.1 (in a loopback-only network
// namespace): registration, the prompt and its time-out as the viewer sees them, a whole
// attempt from the viewer's Connect to the host's own end, and re-registration.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FlowRig.h"
#include "signaling/ServerProcess.h"

namespace brelin {
namespace {

using apptest::FlowRig;
using apptest::Pump;
using apptest::WaitFor;
using orlith::test::LogCapture;
using orlith::test::ReadFile;
using orlith::test::ServerProcess;
using orlith::test::TempDir;

class FlowServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::App();
        ASSERT_TRUE(server.Start({orlith::test::BuildDir() + "/src/server/orlith-signal", "--listen", "127.0.0.1:0",
                                  "--db", serverDir.file("desks.db")}))
            << server.output();
        url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
    }
    AppConfig Config() {
        AppConfig c;
        c.signalingUrl = url;
        return c;
    }
    // Starts the host side and waits for its Desk ID and PIN.
    void Register(FlowRig& host) {
        host.flow->StartHostRegistration();
        ASSERT_TRUE(WaitFor([&] { return !host.mainWindow->ownPin().empty(); })) << server.output();
    }

    TempDir serverDir;
    ServerProcess server;
    std::string url;
};

TEST_F(FlowServerTest, RegistersAndShowsDeskIdAndPin) {
    TempDir dir;
    AppConfig config = Config();
    config.invitationFile = dir.file("invitation.json");
    LogCapture log;
    FlowRig host(config);
    Register(host);
    const std::string id = host.mainWindow->ownDeskId(), pin = host.mainWindow->ownPin();
    EXPECT_EQ(id.size(), 9u);
    EXPECT_EQ(pin.size(), 6u);
    EXPECT_EQ(host.hostStatus(), "Ready for incoming connections");
    EXPECT_EQ(host.mainWindow->hostStatusKind(), 0);
    EXPECT_EQ(host.mainWindow->serverPill().toStdString(), "127.0.0.1");
    EXPECT_EQ(host.mainWindow->serverPillKind(), 0);
    auto invitation = nlohmann::json::parse(ReadFile(config.invitationFile));
    EXPECT_EQ(invitation, (nlohmann::json{{"deskId", id}, {"pin", pin}, {"server", url}}));
    EXPECT_TRUE(log.Contains("Registered on signaling server: ID=" + id));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(pin), std::string::npos) << line;
    host.mainWindow->grab().save(apptest::ScreenshotDir() + "/main_window_registered_offscreen.png");
}

TEST_F(FlowServerTest, TheCountdownDeclinesAndTheViewerHearsWhy) {
    FlowRig host(Config());
    Register(host);
    FlowRig viewer(Config());
    viewer.mainWindow->deskIdField()->setText(QString::fromStdString(host.mainWindow->ownDeskId()));
    viewer.mainWindow->pinField()->setText(QString::fromStdString(host.mainWindow->ownPin()));
    viewer.Command(kConnectId);
    ASSERT_TRUE(WaitFor([&] { return host.mainWindow->approvalPending(); }));
    ASSERT_TRUE(WaitFor([&] { return viewer.viewerStatus() == "Waiting for remote user to accept..."; }))
        << viewer.viewerStatus();
    for (int tick = 0; tick < 30; ++tick) host.mainWindow->FireTimer(kApprovalTimer);
    EXPECT_FALSE(host.mainWindow->approvalPending());
    ASSERT_TRUE(WaitFor([&] { return viewer.viewerStatus() == "Declined: Connection request timed out."; }))
        << viewer.viewerStatus();
    EXPECT_TRUE(viewer.mainWindow->connectButton()->isEnabled());
    EXPECT_EQ(host.hostStatus(), "Connection request timed out.");
}

TEST_F(FlowServerTest, AWholeAttemptFromConnectToTheHostsOwnEnd) {
    FlowRig host(Config());
    // The stand-in host session offers as soon as it starts; the server holds the offer until
    // the host's user accepts.
    host.factory.configureHost = [](apptest::FakeHostSession& s) { s.initializeResult = true; };
    Register(host);
    const std::string id = host.mainWindow->ownDeskId(), pin = host.mainWindow->ownPin();
    FlowRig viewer(Config());
    // Typed with blanks between the groups: joined without them.
    viewer.mainWindow->deskIdField()->setText(QString::fromStdString(FormatDeskId(id)));
    viewer.mainWindow->pinField()->setText(QString::fromStdString(" " + pin + " "));
    viewer.Command(kConnectId);
    ASSERT_TRUE(WaitFor([&] { return host.mainWindow->approvalPending(); })) << viewer.viewerStatus();
    EXPECT_EQ(viewer.flow->viewerTarget().first, id);
    auto hostSession = host.host(0);
    ASSERT_TRUE(hostSession);
    hostSession->callbacks.sendLocalDescription("offer", "v=0 from the host");
    hostSession->callbacks.sendLocalCandidate("candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0");

    host.Command(kAcceptId);
    EXPECT_TRUE(hostSession->accepted);
    ASSERT_TRUE(WaitFor([&] { return viewer.factory.viewerCount() == 1; })) << viewer.viewerStatus();
    auto viewerSession = viewer.viewer(0);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> l(viewerSession->m);
        return viewerSession->calls.size() >= 3;
    }));
    {
        std::lock_guard<std::mutex> l(viewerSession->m);
        EXPECT_EQ(viewerSession->calls[0], "initialize");
        EXPECT_EQ(viewerSession->calls[1], "remote offer v=0 from the host");
        EXPECT_EQ(viewerSession->calls[2], "candidate candidate:1 1 udp 1 127.0.0.1 5000 typ host 0");
    }
    EXPECT_TRUE(viewer.flow->viewerAccepted());
    // The viewer's answer reaches the host session through the server.
    viewerSession->callbacks.onLocalDescription("answer", "v=0 from the viewer");
    ASSERT_TRUE(WaitFor([&] {
        auto calls = hostSession->Calls();
        return std::find(calls.begin(), calls.end(), "remote answer v=0 from the viewer") != calls.end();
    }));

    // The host's user ends it: the viewer returns to its main window.
    host.mainWindow->prompt = [](QWidget*, const QString&, const QString&) { return true; };
    host.Command(kDisconnectId);
    EXPECT_EQ(hostSession->shutdowns, 1);
    ASSERT_TRUE(WaitFor([&] { return viewer.viewerStatus() == "Disconnected. Ready to connect."; }))
        << viewer.viewerStatus();
    EXPECT_EQ(viewerSession->shutdowns, 1);
    // Re-registration keeps the Desk ID; the used PIN is replaced.
    ASSERT_TRUE(WaitFor([&] { return host.hostStatus() == "Ready for incoming connections"; })) << host.hostStatus();
    EXPECT_EQ(host.mainWindow->ownDeskId(), id);
    EXPECT_NE(host.mainWindow->ownPin(), pin);
}

TEST_F(FlowServerTest, AViewerThatLeavesMakesTheHostRegisterAgain) {
    AppConfig config = Config();
    config.autoAccept = true;
    FlowRig host(config);
    Register(host);
    const std::string id = host.mainWindow->ownDeskId(), pin = host.mainWindow->ownPin();
    FlowRig viewer(Config());
    viewer.mainWindow->deskIdField()->setText(QString::fromStdString(id));
    viewer.mainWindow->pinField()->setText(QString::fromStdString(pin));
    viewer.Command(kConnectId);
    ASSERT_TRUE(WaitFor([&] { return host.flow->trayIconShown(); }));
    ASSERT_TRUE(WaitFor([&] { return viewer.flow->viewerAccepted(); }));
    viewer.Post(kViewerUserDisconnect);
    ASSERT_TRUE(WaitFor([&] { return !host.flow->trayIconShown(); }));
    EXPECT_EQ(host.host(0)->shutdowns, 1);
    ASSERT_TRUE(WaitFor([&] { return !host.mainWindow->ownPin().empty(); }));
    EXPECT_EQ(host.mainWindow->ownDeskId(), id);
    EXPECT_NE(host.mainWindow->ownPin(), pin);
    EXPECT_EQ(host.hostStatus(), "Ready for incoming connections");
}

}  // namespace
}  // namespace brelin
