#include "app/MainWindow.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>
#include <algorithm>

#include "app/UiStyle.h"

namespace brelin {

std::string FormatDeskId(const std::string& deskId) {
    if (deskId.size() != 9) return deskId;
    return deskId.substr(0, 3) + " " + deskId.substr(3, 3) + " " + deskId.substr(6, 3);
}

QString InvitationText(const std::string& deskId, const std::string& pin) {
    return QString::fromUtf8("Orlith Remote Access\nDesk ID: ") + QString::fromStdString(FormatDeskId(deskId)) +
           QString::fromUtf8("\nPIN: ") + QString::fromStdString(pin);
}

namespace {

constexpr QRectF kDeskIdBox{404, 158, 316, 56};
constexpr QRectF kPinBox{404, 222, 316, 56};

// Where a click or the pointer selects one of the remote fields (x from 404 to 720).
bool InFieldBox(const QPointF& p, double top, double bottom) {
    return p.x() >= 404 && p.x() <= 720 && p.y() >= top && p.y() <= bottom;
}

QPainterPath RoundedBox(const QRectF& r, double radius) {
    QPainterPath path;
    const double rr = std::min({radius, r.width() / 2, r.height() / 2});
    path.addRoundedRect(r, rr, rr);
    return path;
}

void DrawBox(QPainter& p, const QRectF& r, double radius, const QColor& fill, const QColor& border,
             double borderWidth = 1.0) {
    QPainterPath path = RoundedBox(r, radius);
    p.fillPath(path, fill);
    p.setPen(QPen(border, borderWidth));
    p.drawPath(path);
}

class Painter {
public:
    explicit Painter(QPainter& p, double dpi) : p_(p), dpi_(dpi) {}

    // Text with its top-left corner at the point.
    void Text(double x, double y, const QString& text, const QString& family, double points, bool bold,
              const QColor& colour) {
        p_.setFont(ui::Font(family, points, bold, dpi_));
        p_.setPen(colour);
        p_.drawText(QRectF(x, y, 2000, 200), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
    }
    void TextIn(const QRectF& box, int flags, const QString& text, const QString& family, double points, bool bold,
                const QColor& colour) {
        p_.setFont(ui::Font(family, points, bold, dpi_));
        p_.setPen(colour);
        p_.drawText(box, flags | Qt::TextSingleLine, text);
    }
    void Dot(double x, double y, const QColor& colour) {
        p_.setPen(Qt::NoPen);
        p_.setBrush(colour);
        p_.drawEllipse(QRectF(x, y, 8, 8));
        p_.setBrush(Qt::NoBrush);
    }
    void Line(QPointF a, QPointF b, const QColor& colour, double width = 1.0) {
        p_.setPen(QPen(colour, width));
        p_.drawLine(a, b);
    }

private:
    QPainter& p_;
    double dpi_;
};

}  // namespace

QRectF MainWindow::BannerRect() {
    // Taller than the button row it lies under, so that the countdown line below the buttons
    // stays readable.
    return QRectF(40, 286, 316, 72);
}

MainWindow::MainWindow() {
    setWindowTitle(QStringLiteral("Orlith"));
    setFixedSize(kWidth, kHeight);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ui::kWindowBackground);
    setPalette(pal);

    hostStatus_ = QStringLiteral("Connecting to network...");
    hostKind_ = 1;
    viewerStatus_ = QStringLiteral("Ready to connect.");
    viewerKind_ = 0;

    // Created in the order of the tab chain: Copy Invitation, Disconnect, Accept, Decline, the
    // two fields, Connect.
    copyButton_ =
        new StyledButton(ButtonKind::Secondary, kCopyInvitationId, QStringLiteral("Copy Invitation"), this, this);
    copyButton_->setGeometry(40, 292, 184, 36);
    disconnectButton_ = new StyledButton(ButtonKind::Danger, kDisconnectId, QStringLiteral("Disconnect"), this, this);
    disconnectButton_->setGeometry(232, 292, 124, 36);
    disconnectButton_->setEnabled(false);
    acceptButton_ = new StyledButton(ButtonKind::Success, kAcceptId, QStringLiteral("Accept Connection"), this, this);
    acceptButton_->setGeometry(40, 292, 152, 36);
    acceptButton_->hide();
    declineButton_ = new StyledButton(ButtonKind::Danger, kDeclineId, QStringLiteral("Decline"), this, this);
    declineButton_->setGeometry(204, 292, 152, 36);
    declineButton_->hide();

    auto makeField = [this](const QString& cue, int y, bool password) {
        auto* field = new QLineEdit(this);
        field->setGeometry(416, y, 292, 24);
        field->setPlaceholderText(cue);
        field->setFrame(false);
        field->setFont(ui::Font(ui::TextFamily(), 11, false, logicalDpiY()));
        if (password) field->setEchoMode(QLineEdit::Password);
        QPalette fp = field->palette();
        fp.setColor(QPalette::Base, ui::kFieldFill);
        fp.setColor(QPalette::Text, ui::kFieldText);
        field->setPalette(fp);
        field->installEventFilter(this);
        return field;
    };
    deskIdField_ = makeField(QStringLiteral("e.g. 123 456 789"), 186, false);
    pinField_ = makeField(QStringLiteral("6-digit PIN"), 250, true);
    connectButton_ =
        new StyledButton(ButtonKind::Primary, kConnectId, QStringLiteral("Connect to Desktop"), this, this);
    connectButton_->setGeometry(404, 292, 316, 36);
    setTabOrder(copyButton_, disconnectButton_);
    setTabOrder(disconnectButton_, acceptButton_);
    setTabOrder(acceptButton_, declineButton_);
    setTabOrder(declineButton_, deskIdField_);
    setTabOrder(deskIdField_, pinField_);
    setTabOrder(pinField_, connectButton_);

    for (int n = 1; n <= 3; ++n) {
        auto* timer = new QTimer(this);
        timer->setObjectName(QStringLiteral("timer%1").arg(n));
        connect(timer, &QTimer::timeout, this, [this, n] { OnTimerExpired(n); });
        timers_[n] = timer;
    }
}

MainWindow::~MainWindow() = default;

void MainWindow::SetHostStatus(const QString& text, int kind) {
    hostStatus_ = text;
    hostKind_ = kind;
    update();
}

void MainWindow::SetViewerStatus(const QString& text, int kind) {
    viewerStatus_ = text;
    viewerKind_ = kind;
    update();
}

void MainWindow::SetServerPill(const QString& text, int kind) {
    pillText_ = text;
    pillKind_ = kind;
    update();
}

void MainWindow::SetOwnIdentity(const std::string& deskId, const std::string& pin) {
    ownDeskId_ = deskId;
    ownPin_ = pin;
    update();
}

void MainWindow::SetApprovalBanner(bool pending, int secondsLeft) {
    approvalPending_ = pending;
    approvalSeconds_ = secondsLeft;
    update();
}

void MainWindow::ShowApprovalButtons(bool approval) {
    copyButton_->setVisible(!approval);
    disconnectButton_->setVisible(!approval);
    acceptButton_->setVisible(approval);
    declineButton_->setVisible(approval);
}

void MainWindow::StartTimer(int timer, int milliseconds) {
    if (timer < 1 || timer > 3) return;
    timers_[timer]->start(milliseconds);
}

void MainWindow::KillTimer(int timer) {
    if (timer < 1 || timer > 3) return;
    timers_[timer]->stop();
}

bool MainWindow::TimerActive(int timer) const {
    return timer >= 1 && timer <= 3 && timers_[timer]->isActive();
}

int MainWindow::TimerInterval(int timer) const {
    return timer >= 1 && timer <= 3 ? timers_[timer]->interval() : 0;
}

void MainWindow::FireTimer(int timer) {
    if (timer >= 1 && timer <= 3) OnTimerExpired(timer);
}

void MainWindow::OnTimerExpired(int timer) {
    if (timer == kCopiedTimer) {
        KillTimer(kCopiedTimer);
        copyButton_->setText(QStringLiteral("Copy Invitation"));
        copyButton_->update();
        return;
    }
    if (handler_) handler_->OnTimer(timer);
}

void MainWindow::CopyInvitation() {
    if (ownDeskId_.empty() || ownPin_.empty()) return;
    QGuiApplication::clipboard()->setText(InvitationText(ownDeskId_, ownPin_));
    copyButton_->setText(QStringLiteral("Copied!"));
    copyButton_->update();
    StartTimer(kCopiedTimer, 1500);
}

void MainWindow::PutAway() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        hide();
    } else {
        // Without a tray nothing could bring a hidden window back.
        showMinimized();
    }
}

void MainWindow::Summon() {
    if (isMinimized()) {
        showNormal();
    } else {
        show();
    }
    raise();
    activateWindow();
}

bool MainWindow::event(QEvent* event) {
    const int type = event->type();
    if (type > FlowEventType(0) && type <= FlowEventType(kCursorChanged)) {
        if (handler_) handler_->OnFlowEvent(static_cast<FlowEvent&>(*event));
        return true;
    }
    if (type == FlowEventType(kCommandMessage)) {
        const int id = static_cast<FlowEvent&>(*event).param;
        if (id == kCopyInvitationId) {
            CopyInvitation();
        } else if (handler_) {
            handler_->OnCommand(id);
        }
        return true;
    }
    return QWidget::event(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == deskIdField_ || watched == pinField_) {
        bool& focused = watched == deskIdField_ ? deskIdFocused_ : pinFocused_;
        switch (event->type()) {
            case QEvent::FocusIn:
                focused = true;
                update();
                break;
            case QEvent::FocusOut:
                focused = false;
                update();
                break;
            case QEvent::KeyPress: {
                auto* key = static_cast<QKeyEvent*>(event);
                if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                    PostCommand(this, kConnectId);
                    return true;  // not passed on
                }
                break;
            }
            default:
                break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void MainWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        const QPointF p = event->position();
        if (InFieldBox(p, 158, 214)) {
            deskIdField_->setFocus(Qt::MouseFocusReason);
        } else if (InFieldBox(p, 222, 278)) {
            pinField_->setFocus(Qt::MouseFocusReason);
        }
    }
    QWidget::mousePressEvent(event);
}

void MainWindow::mouseMoveEvent(QMouseEvent* event) {
    const QPointF p = event->position();
    const bool overField = InFieldBox(p, 158, 214) || InFieldBox(p, 222, 278);
    setCursor(overField ? Qt::IBeamCursor : Qt::ArrowCursor);
    QWidget::mouseMoveEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (trayMode_) {
        // The host keeps streaming; the tray (or the task bar) brings the window back.
        event->ignore();
        PutAway();
        return;
    }
    if (prompt && prompt(this, QStringLiteral("Orlith"), QStringLiteral("Exit Orlith?"))) {
        event->accept();
        QCoreApplication::exit(0);
    } else {
        event->ignore();
    }
}

void MainWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    Painter d(p, logicalDpiY());
    const QString& text = ui::TextFamily();
    const QString& display = ui::DisplayFamily();

    // 1 background
    p.fillRect(rect(), ui::kWindowBackground);

    // 2 logo, or its placeholder
    double L = 62;
    if (!logo_.isNull()) {
        p.drawImage(QRectF(26, 14, 36, 34.5), logo_);
    } else {
        L = 56;
        p.fillPath(RoundedBox(QRectF(26, 14, 30, 30), 8), ui::kFocusBorder);
    }
    // 3 title separator, 4 title, 5 subtitle
    d.Line(QPointF(L + 12, 18), QPointF(L + 12, 44), ui::kFieldBorder, 1.2);
    d.Text(L + 20, 16, QStringLiteral("Orlith"), display, 15, true, ui::kHeading);
    d.Text(L + 130, 24, QStringLiteral("Ultra-Low Latency Peer-to-Peer Desktop"), text, 8, false, ui::kSecondaryText);

    // 6 server pill
    DrawBox(p, QRectF(510, 18, 226, 26), 13, ui::kCardFill, ui::kCardBorder);
    d.Dot(522, 27, ui::StatusColor(pillKind_));
    d.Text(536, 24, pillText_, text, 8, true, ui::kSecondaryText);
    // 7 header divider
    d.Line(QPointF(24, 56), QPointF(736, 56), ui::kDivider);

    // 8..15 host card
    DrawBox(p, QRectF(24, 70, 348, 344), 10, ui::kCardFill, ui::kCardBorder);
    DrawBox(p, QRectF(40, 86, 108, 20), 10, ui::kHostChipFill, ui::kHostChipBorder);
    d.TextIn(QRectF(40, 86, 108, 20), Qt::AlignCenter, QStringLiteral("THIS COMPUTER"), text, 7.2, true,
             ui::kHostAccent);
    d.Text(40, 112, QStringLiteral("Share Screen"), text, 13, true, ui::kHeading);
    d.Text(40, 134, QStringLiteral("Share credentials to let someone control this PC."), text, 8, false,
           ui::kSecondaryText);
    DrawBox(p, QRectF(40, 158, 316, 56), 8, ui::kFieldFill, ui::kFieldBorder);
    d.Text(52, 166, QStringLiteral("YOUR DESK ID"), text, 7, true, ui::kLabelText);
    d.Text(52, 178,
           ownDeskId_.empty() ? QString::fromUtf8("\u2014 \u2014 \u2014")
                              : QString::fromStdString(FormatDeskId(ownDeskId_)),
           text, 16, true, ui::kHostAccent);
    DrawBox(p, QRectF(40, 222, 316, 56), 8, ui::kFieldFill, ui::kFieldBorder);
    d.Text(52, 230, QStringLiteral("ONE-TIME PIN"), text, 7, true, ui::kLabelText);
    d.Text(52, 242, ownPin_.empty() ? QString::fromUtf8("\u2014 \u2014") : QString::fromStdString(ownPin_), text, 16,
           true, ui::kViewerAccent);
    if (approvalPending_) {
        // 14 the request banner; the Accept/Decline buttons lie on top of it.
        DrawBox(p, BannerRect(), 8, ui::kBannerFill, ui::kBannerBorder, 1.2);
        d.Text(50, 337, QStringLiteral("Incoming Request! Auto-declining in %1s").arg(approvalSeconds_), text, 8.2,
               true, ui::kBannerText);
    }
    DrawBox(p, QRectF(40, 372, 316, 28), 14, ui::kFieldFill, ui::kFieldBorder);
    d.Dot(52, 382, ui::StatusColor(hostKind_));
    d.Text(66, 378, hostStatus_, text, 8, false, ui::kSecondaryText);

    // 16..22 viewer card
    DrawBox(p, QRectF(388, 70, 348, 344), 10, ui::kCardFill, ui::kCardBorder);
    DrawBox(p, QRectF(404, 86, 108, 20), 10, ui::kViewerChipFill, ui::kViewerChipBorder);
    d.TextIn(QRectF(404, 86, 108, 20), Qt::AlignCenter, QStringLiteral("REMOTE ACCESS"), text, 7.2, true,
             ui::kViewerAccent);
    d.Text(404, 112, QStringLiteral("Control Remote"), text, 13, true, ui::kHeading);
    d.Text(404, 134, QStringLiteral("Enter remote ID and PIN to start a direct session."), text, 8, false,
           ui::kSecondaryText);
    DrawBox(p, kDeskIdBox, 8, ui::kFieldFill, deskIdFocused_ ? ui::kFocusBorder : ui::kFieldBorder,
            deskIdFocused_ ? 1.5 : 1.0);
    d.Text(416, 166, QStringLiteral("REMOTE DESK ID"), text, 7, true, ui::kLabelText);
    DrawBox(p, kPinBox, 8, ui::kFieldFill, pinFocused_ ? ui::kFocusBorder : ui::kFieldBorder, pinFocused_ ? 1.5 : 1.0);
    d.Text(416, 230, QStringLiteral("REMOTE PIN"), text, 7, true, ui::kLabelText);
    DrawBox(p, QRectF(404, 372, 316, 28), 14, ui::kFieldFill, ui::kFieldBorder);
    d.Dot(416, 382, ui::StatusColor(viewerKind_));
    d.Text(430, 378, viewerStatus_, text, 8, false, ui::kSecondaryText);

    // 23 footer divider, 24 lock glyph, 25 and 26 footer texts
    d.Line(QPointF(24, 430), QPointF(736, 430), ui::kDivider);
    p.fillRect(QRectF(24, 445, 9, 7), ui::kLabelText);
    QPainterPath shackle;
    shackle.arcMoveTo(QRectF(25.5, 441.5, 6, 6), 180);
    shackle.arcTo(QRectF(25.5, 441.5, 6, 6), 180, -180);
    p.setPen(QPen(ui::kLabelText, 1.2));
    p.drawPath(shackle);
    d.Text(38, 442, QString::fromUtf8("End-to-End Encrypted (DTLS-SRTP) \u2022 WebRTC Direct & TURN"), text, 7.8, false,
           ui::kLabelText);
    d.TextIn(QRectF(400, 442, 336, 20), Qt::AlignRight | Qt::AlignTop,
             QString::fromUtf8("Hardware NV12 / H.264 \u2022 60 FPS"), text, 7.8, false, ui::kLabelText);
}

}  // namespace brelin
