#include "app/ConnectionFlow.h"

#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>
#include <algorithm>
#include <exception>
#include <sstream>

#include "app/InvitationFile.h"
#include "app/SessionWindow.h"
#include "base/Log.h"
#include "diagnostics/Barcode.h"
#include "signaling/SignalingClient.h"
#include "viewer_media/GlRenderer.h"

namespace brelin {

namespace {

constexpr const char* kTag = "Brelin";

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// ASCII white space removed anywhere in the text (Desk IDs are often typed in groups).
std::string WithoutBlanks(const QString& field) {
    std::string text = field.left(255).toStdString();
    text.erase(std::remove_if(text.begin(), text.end(),
                              [](unsigned char c) {
                                  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
                              }),
               text.end());
    return text;
}

void LogLine(LogLevel level, const std::string& text, const char* tag = kTag) {
    std::ostringstream msg;
    msg << text;
    Log(level, tag, msg.str());
}

}  // namespace

ConnectionFlow::ConnectionFlow(Parts parts) : parts_(std::move(parts)) {
    serverHost_ = Q(SignalingHostName(parts_.config->signalingUrl));
    parts_.mainWindow->SetHandler(this);
    parts_.mainWindow->SetHostStatus(QStringLiteral("Connecting to network..."), 1);
    parts_.mainWindow->SetViewerStatus(QStringLiteral("Ready to connect."), 0);
    parts_.mainWindow->SetServerPill(serverHost_, 0);
    SessionWindow::Links links;
    links.currentSession = [this] { return viewerSession(); };
    links.remoteSize = [this] { return remoteSize(); };
    links.mainWindow = parts_.mainWindow;
    links.renderer = parts_.renderer;
    parts_.sessionWindow->SetLinks(std::move(links));
}

ConnectionFlow::~ConnectionFlow() {
    RemoveTrayIcon();
    if (parts_.mainWindow) parts_.mainWindow->SetHandler(nullptr);
}

void ConnectionFlow::Post(int message, int param, std::optional<QString> text) {
    PostFlowMessage(parts_.mainWindow, message, param, std::move(text));
}

std::shared_ptr<HostSessionPort> ConnectionFlow::hostSession() {
    std::lock_guard<std::mutex> lock(hostSlotMutex_);
    return hostSlot_;
}

std::shared_ptr<ViewerSessionPort> ConnectionFlow::viewerSession() {
    std::lock_guard<std::mutex> lock(viewerSlotMutex_);
    return viewerSlot_;
}

std::pair<std::string, std::string> ConnectionFlow::viewerTarget() {
    std::lock_guard<std::mutex> lock(targetMutex_);
    return {parts_.config->connectDeskId, parts_.config->connectPin};
}

void ConnectionFlow::SetHostStatus(const QString& text, int kind) {
    parts_.mainWindow->SetHostStatus(text, kind);
}

void ConnectionFlow::SetViewerStatus(const QString& text, int kind) {
    parts_.mainWindow->SetViewerStatus(text, kind);
}

// ---------------------------------------------------------------------------------------------
// Signaling callbacks (library threads)

void ConnectionFlow::WireSignaling() {
    SignalingClient& host = *parts_.hostSignaling;
    host.onConnected = [this] {
        LogLine(Info, "Host signaling connected. Registering desk...");
        parts_.hostSignaling->SendRegister();
        Post(kHostConnected);
    };
    host.onRegistered = [this](const std::string& id, const std::string& pin) {
        // The PIN is never logged.
        LogLine(Info, "Registered on signaling server: ID=" + id, "Brelin_Host");
        auto* event = new FlowEvent(kHostRegistered);
        event->deskId = id;
        event->pin = pin;
        PostFlowEvent(parts_.mainWindow, event);
    };
    host.onConnectionRequest = [this](const std::string& viewerId) {
        LogLine(Info, "Host connection request from viewer " + viewerId);
        Post(kHostConnectionRequest);
    };
    host.onAnswer = [this](const std::string& sdp) {
        LogLine(Info, "Host received answer SDP. Applying remote description...");
        if (auto session = hostSession()) session->ApplyRemoteDescription(sdp, "answer");
    };
    host.onCandidate = [this](const std::string& candidate, const std::string& mid) {
        if (auto session = hostSession()) session->AddRemoteCandidate(candidate, mid);
    };
    host.onPeerDisconnected = [this](const std::string& reason) {
        LogLine(Warn, "Host: viewer disconnected: " + reason);
        Post(kHostPeerDisconnected);
    };
    host.onError = [this](const std::string& message) {
        LogLine(Error, "Host signaling error: " + message);
        Post(kHostError, 0, Q(message));
    };
    host.onDisconnected = [this] {
        if (hostSignalingClosing_.load()) return;
        LogLine(Warn, "Host signaling connection closed unexpectedly.");
        Post(kHostDisconnected);
    };

    SignalingClient& viewer = *parts_.viewerSignaling;
    viewer.onConnected = [this] {
        auto [deskId, pin] = viewerTarget();
        LogLine(Info, "Viewer connected to signaling. Joining host " + deskId + "...");
        parts_.viewerSignaling->SendJoin(deskId, pin);
        Post(kViewerProgress, 0, QStringLiteral("Connected. Requesting remote session..."));
    };
    viewer.onWaitingApproval = [this] {
        LogLine(Info, "Waiting for remote host approval...");
        Post(kViewerProgress, 0, QStringLiteral("Waiting for remote user to accept..."));
    };
    viewer.onAccepted = [this] {
        viewerAccepted_.store(true);
        LogLine(Info, "Host accepted! Establishing WebRTC peer connection...");
        Post(kViewerProgress, 0, QStringLiteral("Accepted. Initialising stream..."));
    };
    viewer.onRejected = [this](const std::string& reason) {
        LogLine(Warn, "Connection declined by host: " + reason);
        Post(kViewerRejected, 0, Q(reason));
    };
    viewer.onOffer = [this](const std::string& sdp) { OnViewerOffer(sdp); };
    viewer.onCandidate = [this](const std::string& candidate, const std::string& mid) {
        if (auto session = viewerSession()) session->AddRemoteCandidate(candidate, mid);
    };
    viewer.onPeerDisconnected = [this](const std::string& reason) {
        LogLine(Warn, "Viewer: remote host ended session: " + reason);
        Post(kViewerSessionEnded);
    };
    viewer.onError = [this](const std::string& message) {
        LogLine(Error, "Viewer signaling error: " + message);
        Post(kViewerFailure, 0, Q(message));
    };
    // The viewer client has no close handler: a lost viewer connection shows through its session.
}

void ConnectionFlow::StartHostRegistration() {
    if (!parts_.hostSignaling->Connect(parts_.config->signalingUrl)) {
        parts_.mainWindow->StartTimer(kRetryTimer, 2000);
    }
}

void ConnectionFlow::AutoConnect() {
    const AppConfig& c = *parts_.config;
    if (c.connectDeskId.empty() || c.connectPin.empty()) return;
    parts_.mainWindow->deskIdField()->setText(Q(c.connectDeskId));
    parts_.mainWindow->pinField()->setText(Q(c.connectPin));
    PostCommand(parts_.mainWindow, kConnectId);
}

void ConnectionFlow::Shutdown() {
    hostSignalingClosing_.store(true);
    parts_.mainWindow->KillTimer(kRetryTimer);
    parts_.mainWindow->KillTimer(kCopiedTimer);
    parts_.mainWindow->KillTimer(kApprovalTimer);
    parts_.hostSignaling->SendDisconnect();
    parts_.hostSignaling->Close();
    {
        std::lock_guard<std::mutex> lock(hostSlotMutex_);
        if (hostSlot_) {
            hostSlot_->Shutdown();
            hostSlot_.reset();
        }
    }
    parts_.viewerSignaling->SendDisconnect();
    parts_.viewerSignaling->Close();
    {
        std::lock_guard<std::mutex> lock(viewerSlotMutex_);
        if (viewerSlot_) {
            viewerSlot_->Shutdown();
            viewerSlot_.reset();
        }
    }
    parts_.sessionWindow->KillSessionTimers();
    RemoveTrayIcon();
}

// ---------------------------------------------------------------------------------------------
// Main thread: posted events, commands, timers

void ConnectionFlow::OnFlowEvent(FlowEvent& event) {
    MainWindow& w = *parts_.mainWindow;
    switch (event.message()) {
        case kHostConnected:
            SetHostStatus(QStringLiteral("Connected. Registering desk..."), 1);
            w.SetServerPill(serverHost_, 0);
            break;
        case kHostRegistered:
            w.SetOwnIdentity(event.deskId, event.pin);
            if (parts_.invitation) parts_.invitation->Write(event.deskId, event.pin, parts_.config->signalingUrl);
            SetHostStatus(QStringLiteral("Ready for incoming connections"), 0);
            break;
        case kHostConnectionRequest:
            HandleIncomingRequest();
            break;
        case kHostPeerDisconnected:
            HostSessionEndedByViewer();
            break;
        case kHostSessionState:
            // A session that has been shut down (or replaced) meanwhile no longer speaks for the host.
            if (event.param != hostGeneration_.load() || !hostSession()) break;
            SetHostStatus(QStringLiteral("Session: ") + event.text.value_or(QString()), 2);
            break;
        case kTrayIconMessage:
            OnTrayMessage(event.param);
            break;
        case kHostError:
            SetHostStatus(QStringLiteral("Network error: ") + event.text.value_or(QString()), 3);
            w.SetServerPill(QStringLiteral("Signaling Offline"), 3);
            break;
        case kHostDisconnected:
            if (hostSignalingClosing_.load()) break;
            SetHostStatus(QStringLiteral("Reconnecting to network..."), 1);
            w.SetServerPill(QStringLiteral("Reconnecting..."), 1);
            w.StartTimer(kRetryTimer, retryBackoffSeconds_ * 1000);
            break;
        case kHostSessionFailed:
            ShowMainWindow();
            RemoveTrayIcon();
            w.disconnectButton()->setEnabled(false);
            SetHostStatus(QStringLiteral("Session failed. Ready."), 3);
            break;
        case kViewerProgress:
            if (event.text) SetViewerStatus(*event.text, event.param == 0 ? 1 : event.param);
            break;
        case kViewerFirstFrame:
            ShowSessionWindow();
            break;
        case kViewerSessionEnded:
        case kViewerUserDisconnect:
            ViewerDisconnect();
            break;
        case kViewerRejected:
            ViewerRejected(event.text);
            break;
        case kViewerFailure:
            if (event.text) SetViewerStatus(QStringLiteral("Network error: ") + *event.text, 3);
            w.connectButton()->setEnabled(true);
            break;
        default:
            break;
    }
}

void ConnectionFlow::OnCommand(int id) {
    MainWindow& w = *parts_.mainWindow;
    switch (id) {
        case kDisconnectId:
            if (w.prompt && w.prompt(&w, QStringLiteral("Orlith"),
                                     QStringLiteral("Stop streaming and disconnect remote viewer?"))) {
                EndHostSessionLocally();
            }
            break;
        case kConnectId:
            ConnectToDesktop();
            break;
        case kAcceptId:
            // Only while the prompt is up: a click that was queued behind its end is stale.
            if (w.approvalPending()) AcceptPendingRequest(true);
            break;
        case kDeclineId:
            if (w.approvalPending()) DeclineRequest();
            break;
        case kTrayOpenId:
            ShowMainWindow();
            break;
        case kTrayDisconnectViewerId:
            EndHostSessionLocally();
            break;
        default:
            break;
    }
}

void ConnectionFlow::OnTimer(int timer) {
    MainWindow& w = *parts_.mainWindow;
    if (timer == kRetryTimer) {
        if (hostSignalingClosing_.load()) return;  // keeps running until the program's own close is over
        w.KillTimer(kRetryTimer);
        LogLine(Info, "Retrying host registration to signaling server...");
        parts_.hostSignaling->Close();
        if (parts_.hostSignaling->Connect(parts_.config->signalingUrl)) {
            retryBackoffSeconds_ = 1;
        } else {
            retryBackoffSeconds_ = std::min(2 * retryBackoffSeconds_, 30);
            w.StartTimer(kRetryTimer, retryBackoffSeconds_ * 1000);
        }
    } else if (timer == kApprovalTimer) {
        const int before = approvalSecondsLeft_;
        --approvalSecondsLeft_;
        w.SetApprovalBanner(w.approvalPending(), approvalSecondsLeft_);
        if (before <= 1) {
            HideApprovalPrompt();
            LogLine(Info, "Connection request timed out. Declining.");
            StopHostSession();
            parts_.hostSignaling->SendReject("Connection request timed out.");
            SetHostStatus(QStringLiteral("Connection request timed out."), 3);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Host role

void ConnectionFlow::HideApprovalPrompt() {
    MainWindow& w = *parts_.mainWindow;
    w.KillTimer(kApprovalTimer);
    w.SetApprovalBanner(false, approvalSecondsLeft_);
    w.ShowApprovalButtons(false);
}

void ConnectionFlow::HandleIncomingRequest() {
    if (!PrepareHostSession()) return;
    MainWindow& w = *parts_.mainWindow;
    if (parts_.config->autoAccept) {
        LogLine(Info, "--auto-accept: accepting incoming session automatically.");
        SetHostStatus(QStringLiteral("Connecting peer..."), 2);
        AcceptPendingRequest(false);
        return;
    }
    LogLine(Info, "Incoming connection request. Displaying approval prompt.");
    approvalSecondsLeft_ = 30;
    w.SetApprovalBanner(true, approvalSecondsLeft_);
    w.StartTimer(kApprovalTimer, 1000);
    w.ShowApprovalButtons(true);
    w.Summon();
    QApplication::alert(&w, 1000);
    w.update();
}

bool ConnectionFlow::PrepareHostSession() {
    {
        std::lock_guard<std::mutex> lock(hostSlotMutex_);
        if (hostSlot_) {
            LogLine(Info, "Shutting down existing HostSession before starting new session.");
            hostSlot_->Shutdown();
            hostSlot_.reset();
        }
    }
    std::shared_ptr<HostSessionPort> session = parts_.factory.makeHost ? parts_.factory.makeHost() : nullptr;
    bool ok = false;
    if (session) {
        session->SetIceServers(parts_.hostSignaling->GetIceServers());
        session->SetApprovalMode(true);
        HostSessionPort::Callbacks callbacks;
        callbacks.sendLocalDescription = [this](const std::string& type, const std::string& sdp) {
            LogLine(Info, "Host sending " + type + " via signaling...");
            parts_.hostSignaling->SendOffer(sdp);
        };
        callbacks.sendLocalCandidate = [this](const std::string& candidate, const std::string& mid) {
            parts_.hostSignaling->SendCandidate(candidate, mid);
        };
        const int generation = ++hostGeneration_;
        callbacks.stateChanged = [this, generation](const std::string& state) {
            LogLine(Info, "Host session state: " + state);
            Post(kHostSessionState, generation, Q(state));
        };
        try {
            ok = session->Initialize(std::move(callbacks));
        } catch (const std::exception& e) {
            LogLine(Error, std::string("Exception during HostSession::Initialize: ") + e.what());
            ok = false;
        }
    }
    if (ok) {
        std::lock_guard<std::mutex> lock(hostSlotMutex_);
        hostSlot_ = session;
        return true;
    }
    LogLine(Error, "Failed to initialize HostSession for incoming request.");
    if (session) session->Shutdown();
    parts_.hostSignaling->SendReject("Host failed to initialize screen capture.");
    Post(kHostSessionFailed);
    return false;
}

void ConnectionFlow::StopHostSession() {
    std::shared_ptr<HostSessionPort> session;
    {
        std::lock_guard<std::mutex> lock(hostSlotMutex_);
        session = std::move(hostSlot_);
    }
    if (session) session->Shutdown();
}

void ConnectionFlow::AcceptPendingRequest(bool fromButton) {
    MainWindow& w = *parts_.mainWindow;
    if (fromButton) {
        HideApprovalPrompt();
        LogLine(Info, "User accepted connection request.");
        SetHostStatus(QStringLiteral("Connecting peer..."), 2);
    }
    if (auto session = hostSession()) {
        session->Accept();
        parts_.hostSignaling->SendAccept();
        w.disconnectButton()->setEnabled(true);
        if (!trayIconShown_) AddTrayIcon();
        w.PutAway();
        LogLine(Info, "Host session active. Minimised to tray.");
    } else {
        parts_.hostSignaling->SendReject("Host session is not available.");
        Post(kHostSessionFailed);
    }
    w.update();
}

void ConnectionFlow::DeclineRequest() {
    HideApprovalPrompt();
    LogLine(Info, "User declined connection request.");
    StopHostSession();
    parts_.hostSignaling->SendReject("Host declined connection request.");
    SetHostStatus(QStringLiteral("Connection request declined."), 3);
}

void ConnectionFlow::ReRegister() {
    hostSignalingClosing_.store(false);
    retryBackoffSeconds_ = 1;
    parts_.hostSignaling->Close();
    if (!parts_.hostSignaling->Connect(parts_.config->signalingUrl)) {
        parts_.mainWindow->StartTimer(kRetryTimer, 2000);
    }
}

void ConnectionFlow::EndHostSessionLocally() {
    MainWindow& w = *parts_.mainWindow;
    hostSignalingClosing_.store(true);
    w.KillTimer(kRetryTimer);
    {
        std::lock_guard<std::mutex> lock(hostSlotMutex_);
        if (hostSlot_) {
            hostSlot_->Shutdown();
            hostSlot_.reset();
        }
    }
    parts_.hostSignaling->SendDisconnect();
    RemoveTrayIcon();
    ShowMainWindow();
    w.disconnectButton()->setEnabled(false);
    SetHostStatus(QStringLiteral("Session ended. Re-registering desk..."), 1);
    ReRegister();
}

void ConnectionFlow::HostSessionEndedByViewer() {
    MainWindow& w = *parts_.mainWindow;
    {
        std::lock_guard<std::mutex> lock(hostSlotMutex_);
        if (hostSlot_) {
            hostSlot_->Shutdown();
            hostSlot_.reset();
        }
    }
    // A viewer that leaves while its request is still on screen takes the request with it.
    if (w.approvalPending()) HideApprovalPrompt();
    RemoveTrayIcon();
    ShowMainWindow();
    w.disconnectButton()->setEnabled(false);
    w.SetOwnIdentity({}, {});
    SetHostStatus(QStringLiteral("Viewer disconnected. Re-registering..."), 1);
    ReRegister();
}

void ConnectionFlow::ShowMainWindow() {
    parts_.mainWindow->Summon();
}

void ConnectionFlow::AddTrayIcon() {
    trayIconShown_ = true;
    parts_.mainWindow->SetTrayMode(true);
    if (!tray_) {
        QIcon icon = parts_.appIcon && !parts_.appIcon->isNull()
                         ? *parts_.appIcon
                         : QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
        tray_ = new QSystemTrayIcon(icon, parts_.mainWindow);
        tray_->setToolTip(QString::fromUtf8("Orlith Host \u2014 Sharing Desktop"));
        QObject::connect(
            tray_, &QSystemTrayIcon::activated, parts_.mainWindow,
            [this](QSystemTrayIcon::ActivationReason reason) { Post(kTrayIconMessage, static_cast<int>(reason)); });
        trayMenu_ = std::make_unique<QMenu>();
        QObject::connect(trayMenu_->addAction(QStringLiteral("Open Orlith")), &QAction::triggered, parts_.mainWindow,
                         [this] { PostCommand(parts_.mainWindow, kTrayOpenId); });
        trayMenu_->addSeparator();
        QObject::connect(trayMenu_->addAction(QStringLiteral("Disconnect Viewer")), &QAction::triggered,
                         parts_.mainWindow, [this] { PostCommand(parts_.mainWindow, kTrayDisconnectViewerId); });
    }
    tray_->show();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_->showMessage(QStringLiteral("Orlith"), QStringLiteral("Your screen is being controlled"),
                           QSystemTrayIcon::Information);
    }
}

void ConnectionFlow::RemoveTrayIcon() {
    if (tray_) {
        tray_->hide();
        delete tray_;
        tray_ = nullptr;
    }
    trayMenu_.reset();
    trayIconShown_ = false;
    if (parts_.mainWindow) parts_.mainWindow->SetTrayMode(false);
}

void ConnectionFlow::OnTrayMessage(int reason) {
    switch (static_cast<QSystemTrayIcon::ActivationReason>(reason)) {
        case QSystemTrayIcon::Context:
            if (trayMenu_) trayMenu_->popup(QCursor::pos());
            break;
        case QSystemTrayIcon::DoubleClick:
            ShowMainWindow();
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// Viewer role

void ConnectionFlow::ConnectToDesktop() {
    MainWindow& w = *parts_.mainWindow;
    const std::string deskId = WithoutBlanks(w.deskIdField()->text());
    const std::string pin = WithoutBlanks(w.pinField()->text());
    {
        std::lock_guard<std::mutex> lock(targetMutex_);
        parts_.config->connectDeskId = deskId;
        parts_.config->connectPin = pin;
    }
    if (deskId.empty() || pin.empty()) {
        SetViewerStatus(QStringLiteral("Please enter both Desk ID and PIN."), 3);
        w.connectButton()->setEnabled(true);
        return;
    }
    SetViewerStatus(QStringLiteral("Connecting to network..."), 1);
    w.connectButton()->setEnabled(false);
    offerHandled_.store(false);
    viewerAccepted_.store(false);
    firstFrameShown_.store(false);
    parts_.viewerSignaling->Close();
    if (parts_.viewerSignaling->Connect(parts_.config->signalingUrl)) return;
    SetViewerStatus(QStringLiteral("Connection to server failed."), 3);
    w.connectButton()->setEnabled(true);
}

void ConnectionFlow::FirstFrameCheck() {
    if (!firstFrameShown_.exchange(true)) Post(kViewerFirstFrame);
}

ViewerSessionPort::Callbacks ConnectionFlow::ViewerCallbacks() {
    ViewerSessionPort::Callbacks c;
    GlRenderer* renderer = parts_.renderer;
    const bool barcode = parts_.config->barcodeBench;
    c.onLocalDescription = [this](const std::string& type, const std::string& sdp) {
        LogLine(Info, "Viewer sending " + type + " via signaling...");
        parts_.viewerSignaling->SendAnswer(sdp);
    };
    c.onLocalCandidate = [this](const std::string& candidate, const std::string& mid) {
        parts_.viewerSignaling->SendCandidate(candidate, mid);
    };
    const int generation = ++viewerGeneration_;
    c.onStateChange = [this, generation](const std::string& state) {
        // The states of a session that was replaced or ended are its own affair.
        if (generation != viewerGeneration_.load()) {
            LogLine(Info, "Viewer session state (ended session): " + state);
            return;
        }
        OnViewerStateChange(state);
    };
    c.onFrame = [this, renderer](std::span<const uint8_t> nv12, uint32_t width, uint32_t height) {
        if (width > 0 && height > 0) {
            remoteWidth_.store(static_cast<int32_t>(width));
            remoteHeight_.store(static_cast<int32_t>(height));
        }
        if (renderer) renderer->PresentVideoFrame(nv12, width, height);
        FirstFrameCheck();
    };
    c.onCursor = [this](const CursorUpdatePacket& packet, std::span<const uint8_t> shape) {
        parts_.sessionWindow->OnCursorShape(packet, shape);
    };
    c.onLatency = [](const LatencyStats&) {};
    c.onVideoFrame = [this, renderer, barcode](std::span<const uint8_t> nv12, uint32_t width, uint32_t height) {
        if (barcode) {
            const size_t luma = size_t{width} * height;
            ProbeVideoFrame(nv12.first(std::min(luma, nv12.size())), width, height,
                            static_cast<uint32_t>(remoteWidth_.load()), static_cast<uint32_t>(remoteHeight_.load()));
        }
        if (renderer) renderer->UploadVideoFrame(nv12, width, height);
    };
    c.onMask = [this, renderer](std::span<const uint8_t> owners, uint32_t columns, uint32_t rows, uint32_t desktopWidth,
                                uint32_t desktopHeight) {
        if (desktopWidth > 0 && desktopHeight > 0) {
            remoteWidth_.store(static_cast<int32_t>(desktopWidth));
            remoteHeight_.store(static_cast<int32_t>(desktopHeight));
        }
        if (renderer) renderer->UploadMask(owners, columns, rows, desktopWidth, desktopHeight);
        if (desktopWidth > 0 && desktopHeight > 0) FirstFrameCheck();
    };
    c.onTile = [this, renderer, barcode](std::span<const uint8_t> bgra, uint32_t x, uint32_t y, uint32_t width,
                                         uint32_t height, uint32_t desktopWidth, uint32_t desktopHeight,
                                         bool endOfFrame) {
        if (desktopWidth > 0 && desktopHeight > 0) {
            remoteWidth_.store(static_cast<int32_t>(desktopWidth));
            remoteHeight_.store(static_cast<int32_t>(desktopHeight));
        }
        if (barcode && !bgra.empty()) ProbeTile(bgra, x, y, width, height);
        if (renderer) renderer->UploadTile(bgra, x, y, width, height, desktopWidth, desktopHeight, endOfFrame);
        // A desktop sent as cells alone (no video layer) shows the window with its first whole frame.
        // A frame that ends before the host's Hello told the desktop size drew nothing and cannot size
        // the window: the cells of the video channel can overtake the Hello on the input channel.
        if (endOfFrame && desktopWidth > 0 && desktopHeight > 0) FirstFrameCheck();
    };
    c.onMove = [renderer](const MoveRect& m) {
        if (renderer) renderer->ApplyMove(m.srcX, m.srcY, m.width, m.height, m.dstX, m.dstY);
    };
    return c;
}

void ConnectionFlow::OnViewerOffer(const std::string& sdp) {
    if (offerHandled_.exchange(true)) return;
    LogLine(Info, "Viewer received offer SDP. Initialising ViewerSession...");
    std::shared_ptr<ViewerSessionPort> session = parts_.factory.makeViewer ? parts_.factory.makeViewer() : nullptr;
    bool ok = false;
    if (session) {
        session->SetIceServers(parts_.viewerSignaling->GetIceServers());
        // The renderer takes decoded video from system memory only, so the session decodes there.
        try {
            ok = session->Initialize(ViewerCallbacks());
        } catch (const std::exception& e) {
            LogLine(Error, std::string("Exception during ViewerSession::Initialize: ") + e.what());
            ok = false;
        }
    }
    if (!ok) {
        LogLine(Error, "Failed to initialise ViewerSession.");
        if (session) session->Shutdown();
        Post(kViewerFailure, 0, QStringLiteral("Session initialization failed."));
        return;  // offerHandled stays set: later offers of this attempt are ignored
    }
    std::shared_ptr<ViewerSessionPort> previous;
    {
        std::lock_guard<std::mutex> lock(viewerSlotMutex_);
        previous = std::move(viewerSlot_);
        viewerSlot_ = session;
    }
    // A failed session of an earlier attempt still held the slot.
    if (previous) previous->Shutdown();
    session->SetRemoteDescription(sdp, "offer");
}

void ConnectionFlow::OnViewerStateChange(const std::string& state) {
    LogLine(Info, "Viewer session state: " + state);
    if (state == "Connecting") {
        if (viewerAccepted_.load()) Post(kViewerProgress, 2, QStringLiteral("Connecting peer (NAT / ICE)..."));
    } else if (state == "Connected") {
        if (viewerAccepted_.load()) Post(kViewerProgress, 2, QStringLiteral("Peer connected. Initialising video..."));
    } else if (state == "Failed") {
        Post(kViewerProgress, 3, QStringLiteral("Connection failed (NAT / firewall blocked)."));
        Post(kViewerFailure);
    } else if (state == "Disconnected" || state == "Closed") {
        Post(kViewerProgress, 3, QStringLiteral("Peer disconnected."));
        Post(kViewerSessionEnded);
    } else if (state == "VersionMismatch") {
        Post(kViewerProgress, 3, QStringLiteral("Remote side uses a different Orlith version."));
        Post(kViewerSessionEnded);
    }
}

void ConnectionFlow::ShowSessionWindow() {
    MainWindow& main = *parts_.mainWindow;
    SessionWindow& s = *parts_.sessionWindow;
    main.hide();
    const int w = remoteWidth_.load(), h = remoteHeight_.load();
    QScreen* screen = main.screen() ? main.screen() : QGuiApplication::primaryScreen();
    if (w > 0 && h > 0 && screen) {
        const QRect work = screen->availableGeometry();
        const QSize frame = s.frameGeometry().size() - s.geometry().size();
        const QSize outer(w + frame.width(), h + frame.height());
        if (outer.width() > work.width() || outer.height() > work.height()) {
            // Without a window manager nothing acts on the maximised state: the work area is set too,
            // so the window never hangs off the screen.
            s.setGeometry(QRect(work.topLeft(), work.size() - frame));
            s.showMaximized();
        } else {
            s.resize(w, h);
            s.move(work.x() + (work.width() - outer.width()) / 2, work.y() + (work.height() - outer.height()) / 2);
            s.setAttribute(Qt::WA_ShowWithoutActivating, true);
            s.showNormal();
            s.setAttribute(Qt::WA_ShowWithoutActivating, false);
        }
    } else {
        s.show();
    }
    s.raise();
    s.activateWindow();
    s.setFocus(Qt::ActiveWindowFocusReason);
    s.setWindowTitle(SessionWindow::kConnectedTitle);
    s.StartStatsTimer();
}

void ConnectionFlow::ViewerRejected(const std::optional<QString>& reason) {
    const QString text = reason ? *reason : QStringLiteral("Remote host declined the connection.");
    SetViewerStatus(QStringLiteral("Declined: ") + text, 3);
    ++viewerGeneration_;
    std::shared_ptr<ViewerSessionPort> session;
    {
        std::lock_guard<std::mutex> lock(viewerSlotMutex_);
        session = std::move(viewerSlot_);
    }
    if (session) session->Shutdown();
    offerHandled_.store(false);
    viewerAccepted_.store(false);
    parts_.mainWindow->connectButton()->setEnabled(true);
}

void ConnectionFlow::ViewerDisconnect() {
    SessionWindow& s = *parts_.sessionWindow;
    s.ReleaseAllInput();
    auto takeSession = [this] {
        std::shared_ptr<ViewerSessionPort> session;
        {
            std::lock_guard<std::mutex> lock(viewerSlotMutex_);
            session = std::move(viewerSlot_);
        }
        if (session) session->Shutdown();
    };
    ++viewerGeneration_;
    takeSession();
    s.ResetCursorCache();
    parts_.viewerSignaling->SendDisconnect();
    parts_.viewerSignaling->Close();
    // An offer that was being taken while we closed may have filled the slot again.
    takeSession();
    offerHandled_.store(false);
    viewerAccepted_.store(false);
    firstFrameShown_.store(false);
    s.KillSessionTimers();
    s.hide();
    ShowMainWindow();
    SetViewerStatus(QStringLiteral("Disconnected. Ready to connect."), 0);
    parts_.mainWindow->connectButton()->setEnabled(true);
}

}  // namespace brelin
