#pragma once

// The program's start-up and shutdown around the event loop: configuration, the icon and logo,
// the two windows, the renderer bound to the session window, the two signaling clients wired to
// the connection flow, the first registration and the automatic connection; afterwards the
// teardown in a fixed order (signaling clients, host session, viewer session, renderer,
// statistics).

#include <functional>
#include <memory>

#include "app/AppAssets.h"
#include "app/AppConfig.h"
#include "app/SessionPorts.h"

namespace brelin {

class ConnectionFlow;
class GlRenderer;
class InvitationFile;
class MainWindow;
class SessionWindow;
class SignalingClient;

class AppShell {
public:
    struct Options {
        // Tests that run without a window system leave the renderer out.
        bool withRenderer = true;
        AssetSearch assets = DefaultAssetSearch();
        // How a start-up failure is shown (an error box).
        std::function<void(const QString& text)> showError;
    };

    AppShell(AppConfig config, SessionFactory factory);
    ~AppShell();
    AppShell(const AppShell&) = delete;
    AppShell& operator=(const AppShell&) = delete;

    // Everything from the icon to the automatic connection; needs a QApplication. Returns 0, or
    // the exit code 1 when the renderer cannot start (nothing is shown then).
    int Start(Options options);
    // The shutdown steps after the loop; safe to call more than once.
    void Shutdown();

    AppConfig& config() { return config_; }
    MainWindow& mainWindow() { return *mainWindow_; }
    SessionWindow& sessionWindow() { return *sessionWindow_; }
    ConnectionFlow& flow() { return *flow_; }
    SignalingClient& hostSignaling() { return *hostSignaling_; }
    SignalingClient& viewerSignaling() { return *viewerSignaling_; }
    const std::string& iconSource() const { return iconSource_; }
    const std::string& logoSource() const { return logoSource_; }

private:
    AppConfig config_;
    SessionFactory factory_;
    std::unique_ptr<SignalingClient> hostSignaling_;
    std::unique_ptr<SignalingClient> viewerSignaling_;
    std::unique_ptr<InvitationFile> invitation_;
    std::unique_ptr<GlRenderer> renderer_;
    std::unique_ptr<MainWindow> mainWindow_;
    std::unique_ptr<SessionWindow> sessionWindow_;
    std::unique_ptr<ConnectionFlow> flow_;
    std::unique_ptr<QIcon> icon_;
    std::string iconSource_;
    std::string logoSource_;
    bool started_ = false;
    bool shutDown_ = false;
};

// The whole program: main's body. Returns the process exit code (0, or 1 after a start-up failure).
int RunOrlith(int argc, char** argv, SessionFactory factory);

}  // namespace brelin
