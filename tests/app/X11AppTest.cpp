// The program's windows on a private Xvfb (the xcb platform, a real X server, the real renderer),
// with the real orlith-signal on 127.0.0.1 in a loopback-only network namespace and stand-in
// sessions. The main window's three states are read back from the X server into the build folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <cstring>
#include <nlohmann/json.hpp>

#include "FlowRig.h"
#include "app/AppShell.h"
#include "app/RealSessions.h"
#include "signaling/ServerProcess.h"

namespace brelin {
namespace {

using apptest::FlowRig;
using apptest::Pump;
using apptest::WaitFor;
using orlith::test::ServerProcess;
using orlith::test::TempDir;

constexpr int kScreenWidth = 1600, kScreenHeight = 1000;

// One Xvfb for the process, started before the QApplication that connects to it.
const std::string& Display() {
    static orlith::test::XvfbServer* xvfb = apptest::StartXvfb(kScreenWidth, kScreenHeight).release();
    return xvfb->display();
}

// What the X server holds in a window, as an image (a window must be mapped and unobscured).
QImage ReadWindow(WId window) {
    xcb_connection_t* conn = xcb_connect(Display().c_str(), nullptr);
    QImage out;
    if (!xcb_connection_has_error(conn)) {
        auto* geometry =
            xcb_get_geometry_reply(conn, xcb_get_geometry(conn, static_cast<xcb_window_t>(window)), nullptr);
        if (geometry) {
            auto* image =
                xcb_get_image_reply(conn,
                                    xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_window_t>(window), 0,
                                                  0, geometry->width, geometry->height, ~0u),
                                    nullptr);
            if (image && xcb_get_image_data_length(image) >= geometry->width * geometry->height * 4) {
                out = QImage(xcb_get_image_data(image), geometry->width, geometry->height, geometry->width * 4,
                             QImage::Format_RGB32)
                          .copy();
            }
            std::free(image);
            std::free(geometry);
        }
    }
    xcb_disconnect(conn);
    return out;
}

// Waits until the X server shows what the widget paints (Qt's own picture of it), then keeps
// the server's copy.
QImage ServerPicture(QWidget& w) {
    QImage shown;
    WaitFor([&] {
        w.repaint();
        Pump();
        shown = ReadWindow(w.winId());
        const QImage painted = w.grab().toImage();
        return !shown.isNull() && apptest::CompareImages(shown, painted, 8).differingShare < 0.001;
    });
    return shown;
}

// A notification area of the smallest kind: it owns the tray selection of screen 0 and says so,
// which is what makes a system tray available to Qt's xcb platform (it never embeds the icons).
class TrayHost {
public:
    explicit TrayHost(const std::string& display) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(conn_)) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const xcb_atom_t selection = Atom("_NET_SYSTEM_TRAY_S0");
        xcb_set_selection_owner(conn_, window_, selection, XCB_CURRENT_TIME);
        xcb_client_message_event_t manager{};
        manager.response_type = XCB_CLIENT_MESSAGE;
        manager.format = 32;
        manager.window = screen->root;
        manager.type = Atom("MANAGER");
        manager.data.data32[0] = XCB_CURRENT_TIME;
        manager.data.data32[1] = selection;
        manager.data.data32[2] = window_;
        xcb_send_event(conn_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&manager));
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // all of it processed
    }
    ~TrayHost() {
        if (conn_) xcb_disconnect(conn_);
    }

private:
    xcb_atom_t Atom(const char* name) {
        auto* reply =
            xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return atom;
    }
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
};

class X11AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(Display().empty()) << "no Xvfb";
        setenv("DISPLAY", Display().c_str(), 1);
        apptest::App();
        ASSERT_EQ(QGuiApplication::platformName().toStdString(), "xcb");
        // Sessions get a loopback STUN server from signaling, never the public defaults.
        ASSERT_TRUE(server.Start({orlith::test::BuildDir() + "/src/server/orlith-signal", "--listen", "127.0.0.1:0",
                                  "--db", serverDir.file("desks.db"), "--ice-server", "stun:127.0.0.1:3478"}))
            << server.output();
        config.signalingUrl = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
    }

    TempDir serverDir;
    ServerProcess server;
    AppConfig config;
    apptest::FakeFactory factory;
};

TEST_F(X11AppTest, TheMainWindowInItsThreeStates) {
    AppShell shell(config, factory.Make());
    ASSERT_EQ(shell.Start({}), 0);
    MainWindow& w = shell.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.size(), QSize(760, 470));
    ASSERT_TRUE(WaitFor([&] { return w.hostStatus() == "Ready for incoming connections"; })) << server.output();
    const QString dir = apptest::ScreenshotDir();

    // Ready: this computer's Desk ID and PIN.
    const QImage ready = ServerPicture(w);
    ASSERT_FALSE(ready.isNull());
    ready.save(dir + "/main_window_ready.png");
    EXPECT_EQ(w.ownDeskId().size(), 9u);

    // Incoming request, three seconds into its countdown.
    FlowRig viewer(config);
    viewer.mainWindow->hide();
    viewer.mainWindow->deskIdField()->setText(QString::fromStdString(w.ownDeskId()));
    viewer.mainWindow->pinField()->setText(QString::fromStdString(w.ownPin()));
    viewer.Command(kConnectId);
    ASSERT_TRUE(WaitFor([&] { return w.approvalPending(); }));
    for (int i = 0; i < 3; ++i) w.FireTimer(kApprovalTimer);
    EXPECT_EQ(w.approvalSecondsLeft(), 27);
    const QImage request = ServerPicture(w);
    request.save(dir + "/main_window_incoming_request.png");
    // The banner's red fill below the buttons, and the green Accept button.
    EXPECT_EQ(request.pixelColor(60, 350).name().toStdString(), "#fef2f2");
    EXPECT_EQ(request.pixelColor(46, 298).name().toStdString(), "#16a34a");

    // Host active: accepted, the session connected, the window opened again from the tray menu.
    shell.mainWindow().acceptButton()->click();
    Pump();
    ASSERT_TRUE(factory.hostCount() == 1 && factory.hosts[0]->accepted);
    factory.hosts[0]->callbacks.stateChanged("Connected");
    Pump();
    EXPECT_EQ(w.hostStatus(), "Session: Connected");
    EXPECT_TRUE(shell.flow().trayIconShown());
    // Bare Xvfb has no tray: the window went to the task bar instead of hiding.
    EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_TRUE(w.isVisible());
    PostCommand(&w, kTrayOpenId);
    Pump();
    const QImage active = ServerPicture(w);
    active.save(dir + "/main_window_host_active.png");
    EXPECT_TRUE(w.disconnectButton()->isEnabled());
    EXPECT_EQ(active.pixelColor(240, 298).name().toStdString(), "#fef2f2");  // Disconnect, enabled (danger)
    EXPECT_EQ(active.pixelColor(56, 386).name().toStdString(), "#4f46e5");   // status kind 2
    shell.Shutdown();
}

TEST_F(X11AppTest, TheRendererDrawsIntoTheSessionWindowSizedToTheRemoteDesktop) {
    AppShell shell(config, factory.Make());
    ASSERT_EQ(shell.Start({}), 0);
    shell.flow().OnViewerOffer("v=0");
    ASSERT_EQ(factory.viewerCount(), 1u);
    auto viewer = factory.viewers[0];
    // A 640 x 384 desktop: left half red, right half blue, sent as cells.
    std::vector<uint8_t> red(64 * 64 * 4), blue(64 * 64 * 4);
    for (size_t i = 0; i < red.size(); i += 4) {
        red[i + 2] = blue[i] = 255;
        red[i + 3] = blue[i + 3] = 255;
    }
    for (uint32_t y = 0; y < 384; y += 64)
        for (uint32_t x = 0; x < 640; x += 64)
            viewer->callbacks.onTile(x < 320 ? red : blue, x, y, 64, 64, 640, 384, false);
    viewer->callbacks.onTile({}, 0, 0, 0, 0, 640, 384, true);
    SessionWindow& s = shell.sessionWindow();
    ASSERT_TRUE(WaitFor([&] { return s.isVisible(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&s));
    EXPECT_EQ(s.size(), QSize(640, 384));
    EXPECT_FALSE(shell.mainWindow().isVisible());
    EXPECT_EQ(s.windowTitle(), SessionWindow::kConnectedTitle);
    // Centred in the work area (no window manager: no frame).
    const QRect work = s.screen()->availableGeometry();
    EXPECT_EQ(s.geometry().topLeft(),
              QPoint(work.x() + (work.width() - 640) / 2, work.y() + (work.height() - 384) / 2));
    QImage shown;
    ASSERT_TRUE(WaitFor([&] {
        shown = ReadWindow(s.winId());
        return !shown.isNull() && shown.pixelColor(10, 10).name() == "#ff0000" &&
               shown.pixelColor(630, 370).name() == "#0000ff";
    })) << (shown.isNull() ? "no picture" : shown.pixelColor(10, 10).name().toStdString());
    shown.save(apptest::ScreenshotDir() + "/session_window.png");

    // A desktop larger than the work area: the window is maximised.
    PostFlowMessage(&shell.mainWindow(), kViewerUserDisconnect);
    Pump();
    EXPECT_FALSE(s.isVisible());
    shell.flow().OnViewerOffer("v=0");
    factory.viewers[1]->callbacks.onTile({}, 0, 0, 0, 0, 2560, 1440, true);
    ASSERT_TRUE(WaitFor([&] { return s.isVisible(); }));
    EXPECT_TRUE(s.isMaximized() || s.windowState() & Qt::WindowMaximized);
    // No window manager maximises it here: the window itself takes the work area.
    EXPECT_EQ(s.geometry(), s.screen()->availableGeometry());
    shell.Shutdown();
}

TEST_F(X11AppTest, KeysFromTheServerAndTheirReleaseWhenFocusGoes) {
    AppShell shell(config, factory.Make());
    ASSERT_EQ(shell.Start({}), 0);
    shell.flow().OnViewerOffer("v=0");
    auto viewer = factory.viewers[0];
    viewer->callbacks.onTile({}, 0, 0, 0, 0, 800, 600, true);
    SessionWindow& s = shell.sessionWindow();
    ASSERT_TRUE(WaitFor([&] { return s.isVisible() && s.hasFocus(); }));
    // Real key presses through the X server (XTEST), as a keyboard makes them.
    orlith::test::ChildProcess xdotool;
    ASSERT_TRUE(xdotool.Start({"xdotool", "keydown", "shift", "keydown", "a"}, {"DISPLAY=" + Display()}));
    ASSERT_TRUE(xdotool.Wait(std::chrono::seconds(20)).has_value());
    ASSERT_TRUE(WaitFor([&] { return viewer->Inputs().size() >= 2; }));
    auto inputs = viewer->Inputs();
    EXPECT_EQ(inputs[0].scanCode, 0x2A);
    EXPECT_EQ(inputs[1].scanCode, 0x1E);
    EXPECT_EQ(inputs[1].virtualKey, 'A');
    // Focus moves to another window: both keys go up on the host.
    shell.mainWindow().show();
    shell.mainWindow().activateWindow();
    ASSERT_TRUE(WaitFor([&] { return viewer->Inputs().size() >= 4; }));
    inputs = viewer->Inputs();
    EXPECT_EQ(inputs[2].kind, static_cast<uint8_t>(InputKind::KeyUp));
    EXPECT_EQ(inputs[2].scanCode, 0x1E);
    EXPECT_EQ(inputs[3].kind, static_cast<uint8_t>(InputKind::KeyUp));
    EXPECT_EQ(inputs[3].scanCode, 0x2A);
    orlith::test::ChildProcess up;
    ASSERT_TRUE(up.Start({"xdotool", "keyup", "a", "keyup", "shift"}, {"DISPLAY=" + Display()}));
    ASSERT_TRUE(up.Wait(std::chrono::seconds(20)).has_value());
    shell.Shutdown();
}

TEST_F(X11AppTest, WithATrayTheHostHidesAndTheTrayMenuBringsItBack) {
    // Before the first window: the platform looks for the tray when it starts.
    static TrayHost tray(Display());
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        ASSERT_TRUE(WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    }
    config.autoAccept = true;
    AppShell shell(config, factory.Make());
    ASSERT_EQ(shell.Start({}), 0);
    MainWindow& w = shell.mainWindow();
    ASSERT_TRUE(WaitFor([&] { return !w.ownPin().empty(); }));
    FlowRig viewer(config);
    viewer.mainWindow->hide();
    viewer.mainWindow->deskIdField()->setText(QString::fromStdString(w.ownDeskId()));
    viewer.mainWindow->pinField()->setText(QString::fromStdString(w.ownPin()));
    viewer.Command(kConnectId);
    ASSERT_TRUE(WaitFor([&] { return shell.flow().trayIconShown(); }));
    ASSERT_TRUE(shell.flow().trayIcon());
    EXPECT_TRUE(shell.flow().trayIcon()->isVisible());
    EXPECT_EQ(shell.flow().trayIcon()->toolTip(), QString::fromUtf8("Orlith Host \u2014 Sharing Desktop"));
    QStringList actions;
    for (QAction* a : shell.flow().trayMenu()->actions()) actions << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(actions.join("|").toStdString(), "Open Orlith|-|Disconnect Viewer");
    // Hidden, not minimised: the tray brings it back.
    EXPECT_FALSE(w.isVisible());
    PostFlowMessage(&w, kTrayIconMessage, QSystemTrayIcon::DoubleClick);
    Pump();
    EXPECT_TRUE(w.isVisible());
    // Closing it while the host streams only hides it again, without a question.
    w.prompt = [](QWidget*, const QString&, const QString&) -> bool {
        ADD_FAILURE() << "asked";
        return false;
    };
    w.close();
    Pump();
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(factory.hosts[0]->shutdowns, 0);
    // "Disconnect Viewer" ends the session without a question and shows the window.
    shell.flow().trayMenu()->actions().last()->trigger();
    Pump();
    EXPECT_EQ(factory.hosts[0]->shutdowns, 1);
    EXPECT_FALSE(shell.flow().trayIconShown());
    EXPECT_TRUE(w.isVisible());
    ASSERT_TRUE(WaitFor([&] { return viewer.viewerStatus() == "Disconnected. Ready to connect."; }))
        << viewer.viewerStatus();
    shell.Shutdown();
}

TEST_F(X11AppTest, TheRealHostSessionCapturesAndOffersThroughTheServer) {
    orlith::test::LogCapture log;
    AppShell shell(config, RealSessionFactory());
    ASSERT_EQ(shell.Start({}), 0);
    MainWindow& w = shell.mainWindow();
    ASSERT_TRUE(WaitFor([&] { return !w.ownPin().empty(); }));
    FlowRig viewer(config);
    viewer.mainWindow->hide();
    viewer.mainWindow->deskIdField()->setText(QString::fromStdString(w.ownDeskId()));
    viewer.mainWindow->pinField()->setText(QString::fromStdString(w.ownPin()));
    viewer.Command(kConnectId);
    ASSERT_TRUE(WaitFor([&] { return w.approvalPending(); })) << w.hostStatus().toStdString();
    ASSERT_TRUE(shell.flow().hostSession());
    w.acceptButton()->click();
    Pump();
    // The host's offer, held by the server until the accept, reaches the viewer side.
    ASSERT_TRUE(WaitFor([&] { return viewer.factory.viewerCount() == 1; }));
    auto session = viewer.viewer(0);
    std::string offer;
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> l(session->m);
        for (const auto& c : session->calls)
            if (c.rfind("remote offer ", 0) == 0) offer = c;
        return !offer.empty();
    }));
    EXPECT_NE(offer.find("webrtc-datachannel"), std::string::npos) << offer;
    EXPECT_TRUE(log.Contains("Host sending offer via signaling..."));
    EXPECT_EQ(w.hostStatus().toStdString().rfind("Session: ", 0) == 0 || w.hostStatus() == "Connecting peer...", true)
        << w.hostStatus().toStdString();
    // The viewer leaves before answering: the host shuts its session down and registers again.
    viewer.Post(kViewerUserDisconnect);
    ASSERT_TRUE(WaitFor([&] { return !shell.flow().hostSession() && !w.ownPin().empty(); }));
    ASSERT_TRUE(WaitFor([&] { return w.hostStatus() == "Ready for incoming connections"; }))
        << w.hostStatus().toStdString();
    shell.Shutdown();
}

// An override-redirect window of one colour on the test's own connection (no window manager).
class ColourWindow {
public:
    ColourWindow(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t rgb) {
        conn_ = xcb_connect(Display().c_str(), nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        const uint32_t values[] = {rgb, 1};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, x, y, w, h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(conn_, window_);
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }
    ~ColourWindow() { xcb_disconnect(conn_); }
    void Raise() {
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(conn_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
};

TEST_F(X11AppTest, HostAndViewerWithTheRealSessionsShowTheDesktop) {
    // Something recognisable on the host's desktop, away from where the windows open.
    ColourWindow marker(1200, 700, 240, 160, 0xFF0000);
    // The host is a program of its own (each side of a real session has its own identity file);
    // the viewer is this process, so the test can look at its windows.
    TempDir hostData, hostRuntime;
    ::chmod(hostRuntime.path().c_str(), 0700);
    const std::string invitationPath = hostData.file("invitation.json");
    orlith::test::ChildProcess hostProcess;
    ASSERT_TRUE(hostProcess.Start({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\" > host.log 2>&1", hostData.path(),
                                   orlith::test::BuildDir() + "/src/app/orlith", "--server", config.signalingUrl, "-y",
                                   "--invitation-file", invitationPath},
                                  {"DISPLAY=" + Display(), "LOCALAPPDATA=" + hostData.path(),
                                   "XDG_RUNTIME_DIR=" + hostRuntime.path(), "QT_QPA_PLATFORM=xcb"}));
    std::string invitation;
    ASSERT_TRUE(WaitFor([&] {
        invitation = orlith::test::ReadFile(invitationPath);
        return !invitation.empty();
    })) << orlith::test::ReadFile(hostData.file("host.log"));
    const auto j = nlohmann::json::parse(invitation);

    AppConfig viewerConfig = config;
    viewerConfig.connectDeskId = j.at("deskId");
    viewerConfig.connectPin = j.at("pin");
    AppShell viewer(viewerConfig, RealSessionFactory());
    ASSERT_EQ(viewer.Start({}), 0);  // connects by itself, as "--connect" does
    SessionWindow& s = viewer.sessionWindow();
    ASSERT_TRUE(WaitFor([&] { return s.isVisible(); }, std::chrono::seconds(60)))
        << viewer.mainWindow().viewerStatus().toStdString() << "\n"
        << orlith::test::ReadFile(hostData.file("host.log"));
    EXPECT_EQ(viewer.flow().remoteSize(), (std::pair<int32_t, int32_t>{kScreenWidth, kScreenHeight}));
    EXPECT_FALSE(viewer.mainWindow().isVisible());
    // The desktop shown at half size in a smaller window, beside the marker: where the host's
    // screen has the marker the window must show it (a window showing its own screen at full size
    // would only show itself).
    s.showNormal();
    s.setGeometry(0, 0, kScreenWidth / 2, kScreenHeight / 2);
    marker.Raise();

    // The session window shows the host's desktop: the marker where the desktop has it.
    QImage shown;
    const bool markerShown = WaitFor(
        [&] {
            shown = ReadWindow(s.winId());
            if (shown.isNull()) return false;
            const double scale = std::min(double(s.width()) / kScreenWidth, double(s.height()) / kScreenHeight);
            return shown.pixelColor(int(1320 * scale), int(780 * scale)).name() == "#ff0000";
        },
        std::chrono::seconds(60));
    if (!shown.isNull()) shown.save(apptest::ScreenshotDir() + "/session_window_real_sessions.png");
    EXPECT_TRUE(markerShown) << orlith::test::ReadFile(hostData.file("host.log"));

    // The viewer leaves with its disconnect: the host registers again, the viewer is ready again.
    PostFlowMessage(&viewer.mainWindow(), kViewerUserDisconnect);
    ASSERT_TRUE(WaitFor([&] { return viewer.mainWindow().viewerStatus() == "Disconnected. Ready to connect."; }));
    EXPECT_FALSE(s.isVisible());
    ASSERT_TRUE(WaitFor([&] {
        return orlith::test::ReadFile(hostData.file("host.log")).find("Viewer disconnected") != std::string::npos ||
               orlith::test::ReadFile(hostData.file("Orlith.log")).find("Host: viewer disconnected") !=
                   std::string::npos;
    }));
    viewer.Shutdown();
    ::kill(hostProcess.pid(), SIGTERM);
    auto status = hostProcess.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << orlith::test::ReadFile(hostData.file("host.log"));
    const std::string hostLog = orlith::test::ReadFile(hostData.file("Orlith.log"));
    EXPECT_NE(hostLog.find("CaptureLoop thread started"), std::string::npos) << hostLog;
    EXPECT_EQ(hostLog.find(std::string(j.at("pin"))), std::string::npos);
}

TEST(X11AppStartTest, RendererThatCannotStartEndsWithCodeOne) {
    // The offscreen platform has no X window for the renderer to draw into.
    if (QGuiApplication::instance()) GTEST_SKIP() << "needs a process of its own";
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("DISPLAY");
    apptest::App();
    AppConfig config;
    config.signalingUrl = "not-a-url";
    apptest::FakeFactory factory;
    std::vector<std::string> errors;
    orlith::test::LogCapture log;
    AppShell shell(config, factory.Make());
    AppShell::Options options;
    options.showError = [&](const QString& text) { errors.push_back(text.toStdString()); };
    EXPECT_EQ(shell.Start(options), 1);
    EXPECT_EQ(errors, (std::vector<std::string>{"OpenGL initialization failed."}));
    EXPECT_TRUE(log.Contains("Failed to initialise OpenGL Renderer."));
    EXPECT_FALSE(shell.mainWindow().isVisible());
}

}  // namespace
}  // namespace brelin
