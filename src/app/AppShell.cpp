#include "app/AppShell.h"

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "app/ConnectionFlow.h"
#include "app/InvitationFile.h"
#include "app/MainWindow.h"
#include "app/SessionWindow.h"
#include "base/Clock.h"
#include "base/Log.h"
#include "diagnostics/Barcode.h"
#include "diagnostics/SessionStats.h"
#include "signaling/SignalingClient.h"
#include "viewer_media/GlRenderer.h"

namespace brelin {

namespace {
constexpr const char* kTag = "Brelin";

void ShowErrorBox(const QString& text) {
    QMessageBox::critical(nullptr, QStringLiteral("Error"), text);
}
}  // namespace

AppShell::AppShell(AppConfig config, SessionFactory factory)
    : config_(std::move(config)), factory_(std::move(factory)) {}

AppShell::~AppShell() {
    Shutdown();
}

int AppShell::Start(Options options) {
    if (!options.showError) options.showError = ShowErrorBox;
    hostSignaling_ = std::make_unique<SignalingClient>();
    viewerSignaling_ = std::make_unique<SignalingClient>();
    invitation_ = std::make_unique<InvitationFile>(config_.invitationFile);

    LoadedIcon icon = LoadAppIcon(options.assets);
    icon_ = std::make_unique<QIcon>(icon.icon);
    iconSource_ = icon.source;
    QApplication::setWindowIcon(*icon_);
    LoadedLogo logo = LoadLogo(options.assets);
    logoSource_ = logo.source;

    mainWindow_ = std::make_unique<MainWindow>();
    mainWindow_->setWindowIcon(*icon_);
    mainWindow_->SetLogo(std::move(logo.image));
    sessionWindow_ = std::make_unique<SessionWindow>();
    sessionWindow_->setWindowIcon(*icon_);

    if (options.withRenderer) {
        renderer_ = std::make_unique<GlRenderer>();
        const bool barcode = config_.barcodeBench;
        renderer_->onPresented = [barcode](uint64_t durationUs) {
            OnPresented(durationUs, barcode, static_cast<uint32_t>(SteadyMillis()));
        };
        const auto window = static_cast<uint32_t>(sessionWindow_->winId());
        if (!renderer_->Initialize(window, SessionWindow::kInitialWidth, SessionWindow::kInitialHeight)) {
            Log(Error, kTag, "Failed to initialise OpenGL Renderer.");
            options.showError(QStringLiteral("OpenGL initialization failed."));
            renderer_.reset();
            return 1;
        }
    }

    ConnectionFlow::Parts parts;
    parts.config = &config_;
    parts.hostSignaling = hostSignaling_.get();
    parts.viewerSignaling = viewerSignaling_.get();
    parts.mainWindow = mainWindow_.get();
    parts.sessionWindow = sessionWindow_.get();
    parts.renderer = renderer_.get();
    parts.invitation = invitation_.get();
    parts.factory = factory_;
    parts.appIcon = icon_.get();
    flow_ = std::make_unique<ConnectionFlow>(std::move(parts));

    mainWindow_->show();
    flow_->WireSignaling();
    started_ = true;
    flow_->StartHostRegistration();
    flow_->AutoConnect();
    return 0;
}

void AppShell::Shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    if (started_) {
        Log(Info, kTag, "Shutting down Orlith...");
        flow_->Shutdown();
    }
    if (renderer_) renderer_->Shutdown();
    if (started_) SessionStats::Get().Stop();
    if (invitation_) invitation_->Remove();
    flow_.reset();
    if (started_) Log(Info, kTag, "Orlith terminated.");
}

namespace {

int gSignalPipe[2] = {-1, -1};

void OnTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the program the ordinary way: the loop quits and the shutdown runs.
void InstallQuitOnSignals() {
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char buf[16];
        while (::read(gSignalPipe[0], buf, sizeof buf) > 0) {
        }
        // exit, not quit: quit would first ask every window to close, and the main window asks
        // its user before it agrees.
        QCoreApplication::exit(0);
    });
    struct sigaction sa {};
    sa.sa_handler = OnTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

// Qt aborts the process when it cannot reach the display; this asks first, so the program can
// end with its own message and exit code.
bool WindowSystemReachable() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb")) return true;
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    const bool ok = conn && !xcb_connection_has_error(conn);
    if (conn) xcb_disconnect(conn);
    return ok;
}

}  // namespace

int RunOrlith(int argc, char** argv, SessionFactory factory) {
    Log(Info, kTag, "=== Orlith Starting ===");
    AppConfig config = LoadAppConfig(argc, argv);
    {
        std::ostringstream msg;
        msg << "Using signaling server: " << config.signalingUrl;
        Log(Info, kTag, msg.str());
    }
    SessionStats::Get().Start("app");
    if (config.barcodeBench) Log(Info, kTag, "BRELIN_BARCODE=1: g2g histogram fed from the bench_scene barcode.");

    if (!WindowSystemReachable()) {
        Log(Error, kTag, "Failed to create main window.");
        std::fprintf(stderr, "Failed to create main window.\n");
        SessionStats::Get().Stop();
        return 1;
    }
    // Qt reads only the options it knows; ours are read from the original list above.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    QApplication::setApplicationName(QStringLiteral("Orlith"));
    QApplication::setQuitOnLastWindowClosed(false);
    InstallQuitOnSignals();

    int code = 0;
    {
        AppShell shell(std::move(config), std::move(factory));
        code = shell.Start({});
        if (code == 0) code = app.exec() == 0 ? 0 : 1;
        shell.Shutdown();
    }
    SessionStats::Get().Stop();
    return code;
}

}  // namespace brelin
