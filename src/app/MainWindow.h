#pragma once

// The main window: a fixed 760 x 470 surface painted entirely by hand (header with the server
// indicator, the host card with this computer's Desk ID and PIN, the viewer card with the remote
// fields, two status lines, a footer), two edit fields and five custom-painted buttons. It shows
// what the connection flow tells it and hands every action, posted event and timer to the flow.

#include <QImage>
#include <QLineEdit>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <array>
#include <string>

#include "app/FlowEvents.h"
#include "app/Prompt.h"
#include "app/StyledButton.h"

namespace brelin {

// Control ids, the commands the buttons, the Enter key and the tray menu post.
enum ControlId : int {
    kCopyInvitationId = 104,
    kDisconnectId = 105,
    kDeskIdFieldId = 201,
    kPinFieldId = 202,
    kConnectId = 203,
    kAcceptId = 401,
    kDeclineId = 402,
    kTrayOpenId = 501,
    kTrayDisconnectViewerId = 502,
};

// Main-window timers: 1 host registration retry, 2 "Copied!" reset, 3 approval countdown.
constexpr int kRetryTimer = 1;
constexpr int kCopiedTimer = 2;
constexpr int kApprovalTimer = 3;

// A Desk ID of exactly nine characters as three groups of three; any other one unchanged.
std::string FormatDeskId(const std::string& deskId);
// The clipboard text of "Copy Invitation".
QString InvitationText(const std::string& deskId, const std::string& pin);

// What the flow gives the main window to act on.
class MainWindowHandler {
public:
    virtual ~MainWindowHandler() = default;
    virtual void OnFlowEvent(FlowEvent& event) = 0;
    virtual void OnCommand(int id) = 0;
    virtual void OnTimer(int timer) = 0;
};

class MainWindow : public QWidget {
public:
    static constexpr int kWidth = 760;
    static constexpr int kHeight = 470;

    MainWindow();
    ~MainWindow() override;

    void SetHandler(MainWindowHandler* handler) { handler_ = handler; }
    void SetLogo(QImage logo) { logo_ = std::move(logo); }
    bool HasLogo() const { return !logo_.isNull(); }

    // What the window shows; each setter repaints.
    void SetHostStatus(const QString& text, int kind);
    void SetViewerStatus(const QString& text, int kind);
    void SetServerPill(const QString& text, int kind);
    void SetOwnIdentity(const std::string& deskId, const std::string& pin);
    void SetApprovalBanner(bool pending, int secondsLeft);
    // The host's tray icon exists: closing the window then only puts it away.
    void SetTrayMode(bool on) { trayMode_ = on; }
    // Swaps Accept/Decline in for Copy Invitation/Disconnect (true) or back.
    void ShowApprovalButtons(bool approval);

    const QString& hostStatus() const { return hostStatus_; }
    int hostStatusKind() const { return hostKind_; }
    const QString& viewerStatus() const { return viewerStatus_; }
    int viewerStatusKind() const { return viewerKind_; }
    const QString& serverPill() const { return pillText_; }
    int serverPillKind() const { return pillKind_; }
    const std::string& ownDeskId() const { return ownDeskId_; }
    const std::string& ownPin() const { return ownPin_; }
    bool approvalPending() const { return approvalPending_; }
    int approvalSecondsLeft() const { return approvalSeconds_; }

    StyledButton* copyButton() const { return copyButton_; }
    StyledButton* disconnectButton() const { return disconnectButton_; }
    StyledButton* acceptButton() const { return acceptButton_; }
    StyledButton* declineButton() const { return declineButton_; }
    StyledButton* connectButton() const { return connectButton_; }
    QLineEdit* deskIdField() const { return deskIdField_; }
    QLineEdit* pinField() const { return pinField_; }

    // Window timers by number; an active timer restarted takes the new interval.
    void StartTimer(int timer, int milliseconds);
    void KillTimer(int timer);
    bool TimerActive(int timer) const;
    int TimerInterval(int timer) const;
    // Runs a timer's expiry now, as if it had fired (tests).
    void FireTimer(int timer);

    // Puts the window away while a host session runs: hidden when a tray icon can bring it back,
    // minimised otherwise.
    void PutAway();
    // Shows, restores and raises the window.
    void Summon();

    YesNoPrompt prompt = AskYesNo;

    // Test access to what paint draws the banner with.
    static QRectF BannerRect();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnTimerExpired(int timer);
    void CopyInvitation();

    MainWindowHandler* handler_ = nullptr;
    QImage logo_;

    QString hostStatus_;
    int hostKind_ = 1;
    QString viewerStatus_;
    int viewerKind_ = 0;
    QString pillText_;
    int pillKind_ = 0;
    std::string ownDeskId_;
    std::string ownPin_;
    bool approvalPending_ = false;
    int approvalSeconds_ = 0;
    bool trayMode_ = false;
    bool deskIdFocused_ = false;
    bool pinFocused_ = false;

    StyledButton* copyButton_ = nullptr;
    StyledButton* disconnectButton_ = nullptr;
    StyledButton* acceptButton_ = nullptr;
    StyledButton* declineButton_ = nullptr;
    QLineEdit* deskIdField_ = nullptr;
    QLineEdit* pinField_ = nullptr;
    StyledButton* connectButton_ = nullptr;
    std::array<QTimer*, 4> timers_{};  // index = timer number; 0 unused
};

}  // namespace brelin
