#pragma once

// The connection flow: ties the two signaling clients to the two session kinds and to what the
// user sees. The host side registers, waits, asks its user (30 s, then declines by itself),
// streams and registers again; the viewer side connects, joins, waits, takes the host's offer,
// shows the session window on the first picture and returns to the main window at the end.
//
// Signaling and session callbacks run on library threads: they log, call the thread-safe sends
// and session operations directly, and post everything else to the main window, where the flow
// state changes (main thread only, apart from the atomics below).

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/AppConfig.h"
#include "app/FlowEvents.h"
#include "app/MainWindow.h"
#include "app/SessionPorts.h"

class QSystemTrayIcon;
class QMenu;

namespace brelin {

class GlRenderer;
class InvitationFile;
class SessionWindow;
class SignalingClient;

class ConnectionFlow : public MainWindowHandler {
public:
    struct Parts {
        AppConfig* config = nullptr;
        SignalingClient* hostSignaling = nullptr;
        SignalingClient* viewerSignaling = nullptr;
        MainWindow* mainWindow = nullptr;
        SessionWindow* sessionWindow = nullptr;
        GlRenderer* renderer = nullptr;  // may be absent (tests without a window system)
        InvitationFile* invitation = nullptr;
        SessionFactory factory;
        QIcon* appIcon = nullptr;
    };

    explicit ConnectionFlow(Parts parts);
    ~ConnectionFlow() override;
    ConnectionFlow(const ConnectionFlow&) = delete;
    ConnectionFlow& operator=(const ConnectionFlow&) = delete;

    // Start-up: the signaling callbacks, the first host connection (with its retry timer when
    // opening fails) and the automatic connection from the command line.
    void WireSignaling();
    void StartHostRegistration();
    void AutoConnect();
    // Shutdown: both clients disconnected and closed, both sessions shut down.
    void Shutdown();

    // MainWindowHandler
    void OnFlowEvent(FlowEvent& event) override;
    void OnCommand(int id) override;
    void OnTimer(int timer) override;

    // User actions (also reached through commands).
    void ConnectToDesktop();
    void AcceptPendingRequest(bool fromButton);
    void DeclineRequest();
    void EndHostSessionLocally();

    // Observers for tests.
    std::shared_ptr<HostSessionPort> hostSession();
    std::shared_ptr<ViewerSessionPort> viewerSession();
    int retryBackoffSeconds() const { return retryBackoffSeconds_; }
    bool trayIconShown() const { return trayIconShown_; }
    bool offerHandled() const { return offerHandled_.load(); }
    bool viewerAccepted() const { return viewerAccepted_.load(); }
    bool firstFrameShown() const { return firstFrameShown_.load(); }
    std::pair<int32_t, int32_t> remoteSize() const { return {remoteWidth_.load(), remoteHeight_.load()}; }
    QSystemTrayIcon* trayIcon() const { return tray_; }
    QMenu* trayMenu() const { return trayMenu_.get(); }
    // The Desk ID and PIN the viewer joins with (what the Connect action stored).
    std::pair<std::string, std::string> viewerTarget();

    // Session callbacks, public so tests can drive them as the session would.
    void OnViewerStateChange(const std::string& state);
    void OnViewerOffer(const std::string& sdp);

private:
    // Host side, main thread.
    void HandleIncomingRequest();
    bool PrepareHostSession();
    void StopHostSession();
    void HostSessionEndedByViewer();
    void ReRegister();
    void HideApprovalPrompt();
    void AddTrayIcon();
    void RemoveTrayIcon();
    void OnTrayMessage(int reason);
    void ShowMainWindow();

    // Viewer side.
    void ShowSessionWindow();
    void ViewerRejected(const std::optional<QString>& reason);
    void ViewerDisconnect();
    void FirstFrameCheck();
    ViewerSessionPort::Callbacks ViewerCallbacks();

    void SetHostStatus(const QString& text, int kind);
    void SetViewerStatus(const QString& text, int kind);
    void Post(int message, int param = 0, std::optional<QString> text = std::nullopt);

    Parts parts_;
    QString serverHost_;

    // Host role (main thread).
    int approvalSecondsLeft_ = 0;
    int retryBackoffSeconds_ = 1;
    bool trayIconShown_ = false;
    QSystemTrayIcon* tray_ = nullptr;
    std::unique_ptr<QMenu> trayMenu_;
    std::atomic<bool> hostSignalingClosing_{false};
    // Numbers the host sessions, so state reports of an old one are told apart.
    std::atomic<int> hostGeneration_{0};

    // Viewer role.
    std::atomic<bool> offerHandled_{false};
    std::atomic<bool> viewerAccepted_{false};
    std::atomic<bool> firstFrameShown_{false};
    std::atomic<int32_t> remoteWidth_{1920};
    std::atomic<int32_t> remoteHeight_{1080};
    // Numbers the viewer sessions (and ends the number at a disconnect or rejection).
    std::atomic<int> viewerGeneration_{0};
    // The viewer's join target: written by the Connect action, read by the onConnected callback.
    std::mutex targetMutex_;

    // Session slots: copy the pointer under the mutex, call the session outside it.
    std::mutex hostSlotMutex_;
    std::shared_ptr<HostSessionPort> hostSlot_;
    std::mutex viewerSlotMutex_;
    std::shared_ptr<ViewerSessionPort> viewerSlot_;
};

}  // namespace brelin
