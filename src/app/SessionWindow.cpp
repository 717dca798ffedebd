#include "app/SessionWindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/FlowEvents.h"
#include "base/Clock.h"
#include "diagnostics/SessionStats.h"
#include "host_media/KeyboardTable.h"
#include "viewer_media/GlRenderer.h"

namespace brelin {

const QString SessionWindow::kConnectedTitle = QString::fromUtf8("Orlith Remote Session \u2014 Connected");

namespace {

constexpr uint64_t kCoalesceUs = 8000;
constexpr uint64_t kHistoryUs = 1000000;
constexpr uint64_t kEchoRestUs = 250000;
constexpr int32_t kEchoSlack = 4;
constexpr uint32_t kNumLockMask = 0x10;  // X11 Mod2, where every common layout puts Num Lock

// Keys that arrive without a native scan code (synthesised events): the virtual-key code from
// the key itself.
uint16_t VirtualKeyFromQtKey(int key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<uint16_t>('A' + (key - Qt::Key_A));
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<uint16_t>('0' + (key - Qt::Key_0));
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return static_cast<uint16_t>(vk::kF1 + (key - Qt::Key_F1));
    switch (key) {
        case Qt::Key_Escape:
            return vk::kEscape;
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            return vk::kTab;
        case Qt::Key_Backspace:
            return vk::kBack;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return vk::kReturn;
        case Qt::Key_Space:
            return vk::kSpace;
        case Qt::Key_Shift:
            return vk::kShift;
        case Qt::Key_Control:
            return vk::kControl;
        case Qt::Key_Alt:
            return vk::kMenu;
        case Qt::Key_Left:
            return vk::kLeft;
        case Qt::Key_Right:
            return vk::kRight;
        case Qt::Key_Up:
            return vk::kUp;
        case Qt::Key_Down:
            return vk::kDown;
        case Qt::Key_Home:
            return vk::kHome;
        case Qt::Key_End:
            return vk::kEnd;
        case Qt::Key_PageUp:
            return vk::kPrior;
        case Qt::Key_PageDown:
            return vk::kNext;
        case Qt::Key_Insert:
            return vk::kInsert;
        case Qt::Key_Delete:
            return vk::kDelete;
        default:
            return 0;
    }
}

uint8_t ButtonNumber(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton:
            return 1;
        case Qt::RightButton:
            return 2;
        case Qt::MiddleButton:
            return 3;
        default:
            return 0;
    }
}

}  // namespace

QPoint MapClientToHost(int clientX, int clientY, int clientWidth, int clientHeight, int hostWidth, int hostHeight) {
    if (clientWidth <= 0 || clientHeight <= 0 || hostWidth <= 0 || hostHeight <= 0) return {0, 0};
    const float scale = std::min(static_cast<float>(clientHeight) / static_cast<float>(hostHeight),
                                 static_cast<float>(clientWidth) / static_cast<float>(hostWidth));
    if (!(scale > 0.0f)) return {0, 0};
    const float offX = (static_cast<float>(clientWidth) - scale * static_cast<float>(hostWidth)) / 2.0f;
    const float offY = (static_cast<float>(clientHeight) - scale * static_cast<float>(hostHeight)) / 2.0f;
    const float fx = (static_cast<float>(clientX) + 0.5f - offX) / scale;
    const float fy = (static_cast<float>(clientY) + 0.5f - offY) / scale;
    // Truncated toward zero, then clamped (a point in the letterbox lands on the picture's edge).
    auto clampTrunc = [](float v, int limit) {
        if (!std::isfinite(v)) return 0;
        const double t = std::trunc(static_cast<double>(v));
        return static_cast<int>(std::clamp(t, 0.0, static_cast<double>(limit - 1)));
    };
    return {clampTrunc(fx, hostWidth), clampTrunc(fy, hostHeight)};
}

SessionWindow::SessionWindow() {
    setWindowTitle(QStringLiteral("Orlith Remote Session"));
    // The renderer owns every pixel of this window: Qt neither paints nor clears it.
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_PaintOnScreen);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    resize(kInitialWidth, kInitialHeight);
    for (int n = kStatsTitleTimer; n <= kMoveRepeatTimer; ++n) {
        auto* timer = new QTimer(this);
        timer->setObjectName(QStringLiteral("timer%1").arg(n));
        connect(timer, &QTimer::timeout, this, [this, n] { OnTimerExpired(n); });
        timers_[n] = timer;
    }
}

SessionWindow::~SessionWindow() = default;

uint64_t SessionWindow::Now() const {
    return clock ? clock() : SteadyMicros();
}

std::shared_ptr<ViewerSessionPort> SessionWindow::Session() const {
    return links_.currentSession ? links_.currentSession() : nullptr;
}

QPoint SessionWindow::MapPoint(QPointF client) const {
    const auto [w, h] = links_.remoteSize ? links_.remoteSize() : std::pair<int32_t, int32_t>{0, 0};
    return MapClientToHost(static_cast<int>(std::floor(client.x())), static_cast<int>(std::floor(client.y())), width(),
                           height(), w, h);
}

void SessionWindow::StartTimer(int timer, int milliseconds) {
    if (timer >= kStatsTitleTimer && timer <= kMoveRepeatTimer) timers_[timer]->start(milliseconds);
}

void SessionWindow::KillTimer(int timer) {
    if (timer >= kStatsTitleTimer && timer <= kMoveRepeatTimer) timers_[timer]->stop();
}

bool SessionWindow::TimerActive(int timer) const {
    return timer >= kStatsTitleTimer && timer <= kMoveRepeatTimer && timers_[timer]->isActive();
}

void SessionWindow::FireTimer(int timer) {
    if (timer >= kStatsTitleTimer && timer <= kMoveRepeatTimer) OnTimerExpired(timer);
}

void SessionWindow::StartStatsTimer() {
    StartTimer(kStatsTitleTimer, 1000);
}

void SessionWindow::KillSessionTimers() {
    KillTimer(kStatsTitleTimer);
    KillTimer(kCoalescedMoveTimer);
    KillTimer(kMoveRepeatTimer);
}

QString SessionWindow::StatsTitle() {
    SessionStats& stats = SessionStats::Get();
    const SessionStats::Snapshot s = stats.GetSnapshot();
    return QStringLiteral("Orlith | RTT %1 ms | %2 kbps | %3 fps | g2g p50 %4 / p95 %5 ms | mode tiles")
        .arg(stats.rttUs.load() / 1000)
        .arg(static_cast<long long>(s.rxKbps))
        .arg(static_cast<long long>(s.fps))
        .arg(static_cast<long long>(s.g2gP50))
        .arg(static_cast<long long>(s.g2gP95));
}

void SessionWindow::OnTimerExpired(int timer) {
    switch (timer) {
        case kStatsTitleTimer:
            if (statsTitleOn_.load()) setWindowTitle(StatsTitle());
            break;
        case kCoalescedMoveTimer:
            KillTimer(kCoalescedMoveTimer);
            if (movePending_) SendMove();
            break;
        case kMoveRepeatTimer:
            KillTimer(kMoveRepeatTimer);
            // The pointer channel drops what it cannot deliver at once: repeat where it came to rest.
            if (auto session = Session()) session->SendPointerMove(lastSentMove_.x(), lastSentMove_.y());
            break;
        default:
            break;
    }
}

void SessionWindow::AppendHistory(uint64_t now, int32_t x, int32_t y) {
    std::lock_guard<std::mutex> lock(historyMutex_);
    pointerHistory_.push_back({now, x, y});
    while (!pointerHistory_.empty() && now - pointerHistory_.front().timeUs > kHistoryUs) pointerHistory_.pop_front();
}

void SessionWindow::SendMove() {
    movePending_ = false;
    const uint64_t now = Now();
    lastSentMoveUs_ = now;
    sentAnyMove_ = true;
    lastSentMove_ = pendingMove_;
    AppendHistory(now, pendingMove_.x(), pendingMove_.y());
    auto session = Session();
    bool sent = session && session->SendPointerMove(pendingMove_.x(), pendingMove_.y());
    if (!sent && session) {
        InputEvent e;
        e.kind = static_cast<uint8_t>(InputKind::MouseMove);
        e.x = pendingMove_.x();
        e.y = pendingMove_.y();
        session->SendInputEvent(e);
    }
    StartTimer(kMoveRepeatTimer, 60);
}

void SessionWindow::SendInput(const InputEvent& event) {
    if (auto session = Session()) session->SendInputEvent(event);
}

void SessionWindow::UpdateOverlay() {
    if (links_.renderer) links_.renderer->SetCursorOverlayVisible(!mouseInside_.load() || hostPointerMoved_.load());
}

bool SessionWindow::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::ShortcutOverride:
            // Every key belongs to the host: no local shortcut may take it.
            event->accept();
            return true;
        case QEvent::KeyPress:
            // Straight to the key handler, so Tab is not taken for focus changes.
            keyPressEvent(static_cast<QKeyEvent*>(event));
            return true;
        case QEvent::KeyRelease:
            keyReleaseEvent(static_cast<QKeyEvent*>(event));
            return true;
        case QEvent::WindowDeactivate:
            ReleaseAllInput();
            break;
        default:
            if (event->type() == FlowEventType(kCursorChanged)) {
                ApplyLocalCursor();
                return true;
            }
            break;
    }
    return QWidget::event(event);
}

void SessionWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (links_.renderer) {
        const double ratio = devicePixelRatioF();
        links_.renderer->RequestResize(static_cast<uint32_t>(std::lround(width() * ratio)),
                                       static_cast<uint32_t>(std::lround(height() * ratio)));
    }
}

void SessionWindow::enterEvent(QEnterEvent* event) {
    if (!mouseInside_.exchange(true)) UpdateOverlay();
    QWidget::enterEvent(event);
}

void SessionWindow::leaveEvent(QEvent* event) {
    mouseInside_.store(false);
    UpdateOverlay();
    QWidget::leaveEvent(event);
}

void SessionWindow::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    if (!mouseInside_.exchange(true)) UpdateOverlay();
    if (!Session()) return;
    const QPoint p = MapPoint(event->position());
    const uint64_t now = Now();
    lastLocalMoveUs_.store(now);
    if (hostPointerMoved_.exchange(false)) UpdateOverlay();
    pendingMove_ = p;
    if (sentAnyMove_ && now - lastSentMoveUs_ < kCoalesceUs) {
        if (!movePending_) {
            movePending_ = true;
            StartTimer(kCoalescedMoveTimer, 8);
        }
    } else {
        KillTimer(kCoalescedMoveTimer);
        SendMove();
    }
}

void SessionWindow::HandleButton(QMouseEvent* event, bool down) {
    event->accept();
    const uint8_t button = ButtonNumber(event->button());
    if (button == 0) return;  // extra buttons are not sent
    if (!Session()) return;
    const QPoint p = MapPoint(event->position());
    const uint8_t bit = static_cast<uint8_t>(1u << button);
    // A release whose press happened elsewhere is not ours to send.
    if (!down && !(pressedButtons_ & bit)) return;
    KillTimer(kCoalescedMoveTimer);
    movePending_ = false;
    AppendHistory(Now(), p.x(), p.y());
    lastButtonPos_ = p;
    // Qt keeps delivering to this window while a button is held (its implicit grab), which is
    // the capture a press needs.
    if (down) {
        pressedButtons_ |= bit;
    } else {
        pressedButtons_ &= static_cast<uint8_t>(~bit);
    }
    InputEvent e;
    e.kind = static_cast<uint8_t>(down ? InputKind::ButtonDown : InputKind::ButtonUp);
    e.button = button;
    e.x = p.x();
    e.y = p.y();
    SendInput(e);
}

void SessionWindow::mousePressEvent(QMouseEvent* event) {
    HandleButton(event, true);
}

void SessionWindow::mouseDoubleClickEvent(QMouseEvent* event) {
    // A second click is an ordinary press for the host.
    HandleButton(event, true);
}

void SessionWindow::mouseReleaseEvent(QMouseEvent* event) {
    HandleButton(event, false);
}

void SessionWindow::wheelEvent(QWheelEvent* event) {
    event->accept();
    const int delta = event->angleDelta().y();
    if (delta == 0) return;  // horizontal wheels are not sent
    if (!Session()) return;
    const QPoint p = MapPoint(event->position());
    InputEvent e;
    e.kind = static_cast<uint8_t>(InputKind::Wheel);
    e.x = p.x();
    e.y = p.y();
    e.wheelDelta = static_cast<int16_t>(std::clamp(delta, -32768, 32767));
    SendInput(e);
}

std::optional<std::pair<int, SessionWindow::KeyRecord>> SessionWindow::KeyOf(const QKeyEvent* event) const {
    // Qt's native scan code on X11 is the X keycode.
    if (const quint32 keycode = event->nativeScanCode(); keycode != 0) {
        const bool numLock = (event->nativeModifiers() & kNumLockMask) != 0;
        if (auto key = WindowsKeyFromXKeycode(keycode, numLock)) {
            KeyRecord r{key->virtualKey, key->scanCode, key->extended};
            return std::pair{(key->extended ? 256 : 0) + key->scanCode, r};
        }
        return std::nullopt;
    }
    if (const uint16_t vkCode = VirtualKeyFromQtKey(event->key()); vkCode != 0) {
        return std::pair{0x10000 + vkCode, KeyRecord{vkCode, 0, false}};
    }
    return std::nullopt;
}

bool SessionWindow::IsDisconnectChord(const QKeyEvent* event) {
    if (!quitChordVariant_) {
        const char* value = std::getenv("BRELIN_DISCONNECT_CHORD");
        quitChordVariant_ = value && std::strcmp(value, "ctrl+alt+shift+q") == 0;
    }
    const Qt::KeyboardModifiers m = event->modifiers();
    const bool ctrl = m & Qt::ControlModifier, alt = m & Qt::AltModifier, shift = m & Qt::ShiftModifier;
    if (*quitChordVariant_) return event->key() == Qt::Key_Q && ctrl && alt && shift;
    return event->key() == Qt::Key_Z && ctrl && !alt && !shift;
}

void SessionWindow::keyPressEvent(QKeyEvent* event) {
    event->accept();
    const Qt::KeyboardModifiers m = event->modifiers();
    if (event->key() == Qt::Key_S && (m & Qt::ControlModifier) && (m & Qt::AltModifier) && (m & Qt::ShiftModifier)) {
        const bool on = !statsTitleOn_.load();
        statsTitleOn_.store(on);
        if (!on) setWindowTitle(kConnectedTitle);
        return;
    }
    if (IsDisconnectChord(event)) {
        if (prompt &&
            prompt(this, QStringLiteral("Orlith Remote Session"), QStringLiteral("Disconnect from remote desktop?"))) {
            PostFlowMessage(links_.mainWindow, kViewerUserDisconnect);
        }
        return;
    }
    auto key = KeyOf(event);
    if (!key) return;
    pressedKeys_[key->first] = key->second;
    InputEvent e;
    e.kind = static_cast<uint8_t>(InputKind::KeyDown);
    e.virtualKey = key->second.virtualKey;
    e.scanCode = key->second.scanCode;
    e.keyFlags = key->second.extended ? kKeyFlagExtended : 0;
    SendInput(e);
}

void SessionWindow::keyReleaseEvent(QKeyEvent* event) {
    event->accept();
    // X11 auto-repeat arrives as release-press pairs; the host sees repeated presses only.
    if (event->isAutoRepeat()) return;
    auto key = KeyOf(event);
    if (!key) return;
    auto it = pressedKeys_.find(key->first);
    if (it == pressedKeys_.end()) return;
    InputEvent e;
    e.kind = static_cast<uint8_t>(InputKind::KeyUp);
    e.virtualKey = it->second.virtualKey;
    e.scanCode = it->second.scanCode;
    e.keyFlags = it->second.extended ? kKeyFlagExtended : 0;
    pressedKeys_.erase(it);
    SendInput(e);
}

void SessionWindow::ReleaseAllInput() {
    if (auto session = Session()) {
        for (const auto& [id, record] : pressedKeys_) {
            InputEvent e;
            e.kind = static_cast<uint8_t>(InputKind::KeyUp);
            e.virtualKey = record.virtualKey;
            e.scanCode = record.scanCode;
            e.keyFlags = record.extended ? kKeyFlagExtended : 0;
            session->SendInputEvent(e);
        }
        for (uint8_t button = 1; button <= 3; ++button) {
            if (!(pressedButtons_ & (1u << button))) continue;
            InputEvent e;
            e.kind = static_cast<uint8_t>(InputKind::ButtonUp);
            e.button = button;
            e.x = lastButtonPos_.x();
            e.y = lastButtonPos_.y();
            session->SendInputEvent(e);
        }
    }
    pressedKeys_.clear();
    pressedButtons_ = 0;
}

void SessionWindow::focusOutEvent(QFocusEvent* event) {
    ReleaseAllInput();
    QWidget::focusOutEvent(event);
}

void SessionWindow::closeEvent(QCloseEvent* event) {
    // Never closed by its frame: the viewer disconnect hides it.
    event->ignore();
    if (prompt &&
        prompt(this, QStringLiteral("Orlith Remote Session"), QStringLiteral("Disconnect and return to Orlith?"))) {
        PostFlowMessage(links_.mainWindow, kViewerUserDisconnect);
    }
}

void SessionWindow::OnCursorShape(const CursorUpdatePacket& packet, std::span<const uint8_t> shape) {
    if (links_.renderer) links_.renderer->SetCursor(packet, shape);
    const bool visible = packet.visible != 0;
    bool changed = cursorVisible_.exchange(visible) != visible;

    if (packet.shapeSerial != 0 && packet.width != 0 && packet.height != 0) {
        const uint32_t w = std::min(packet.width, kMaxCursorDimension);
        const uint32_t h = std::min(packet.height, kMaxCursorDimension);
        const size_t bytes = size_t{w} * h * 4;
        std::lock_guard<std::mutex> lock(cursorMutex_);
        if (packet.width == w && packet.height == h && shape.size() >= bytes &&
            cursorCache_.find(packet.shapeSerial) == cursorCache_.end()) {
            // QImage, not QCursor: cursors are made on the main thread, where Qt wants them.
            QImage image(static_cast<int>(w), static_cast<int>(h), QImage::Format_ARGB32);
            if (!image.isNull()) {
                for (uint32_t row = 0; row < h; ++row) {
                    std::memcpy(image.scanLine(static_cast<int>(row)), shape.data() + size_t{row} * w * 4,
                                size_t{w} * 4);
                }
                const QPoint hot(std::clamp<int32_t>(packet.hotX, 0, static_cast<int32_t>(w) - 1),
                                 std::clamp<int32_t>(packet.hotY, 0, static_cast<int32_t>(h) - 1));
                cursorCache_.emplace(packet.shapeSerial, CachedShape{std::move(image), hot});
                while (cursorCache_.size() > kCursorCacheLimit) {
                    auto victim = cursorCache_.begin();
                    if (victim->first == currentCursorSerial_) ++victim;
                    cursorCache_.erase(victim);
                }
            }
        }
        if (packet.shapeSerial != currentCursorSerial_ && cursorCache_.count(packet.shapeSerial)) {
            currentCursorSerial_ = packet.shapeSerial;
            changed = true;
        }
    }

    // The host's pointer moved by itself (not following ours): the renderer must show it.
    if (visible && Now() - lastLocalMoveUs_.load() > kEchoRestUs) {
        const int64_t hx = int64_t{packet.x} + packet.hotX;
        const int64_t hy = int64_t{packet.y} + packet.hotY;
        bool near = false;
        {
            std::lock_guard<std::mutex> lock(historyMutex_);
            for (const auto& e : pointerHistory_) {
                if (std::llabs(e.x - hx) <= kEchoSlack && std::llabs(e.y - hy) <= kEchoSlack) {
                    near = true;
                    break;
                }
            }
        }
        if (hostPointerMoved_.exchange(!near) != !near) UpdateOverlay();
    }
    if (changed) PostFlowMessage(this, kCursorChanged);
}

void SessionWindow::ApplyLocalCursor() {
    if (!cursorVisible_.load()) {
        setCursor(Qt::BlankCursor);
        return;
    }
    std::lock_guard<std::mutex> lock(cursorMutex_);
    auto it = cursorCache_.find(currentCursorSerial_);
    if (it == cursorCache_.end()) {
        setCursor(Qt::ArrowCursor);
    } else {
        setCursor(QCursor(QPixmap::fromImage(it->second.image), it->second.hotSpot.x(), it->second.hotSpot.y()));
    }
}

void SessionWindow::ResetCursorCache() {
    {
        std::lock_guard<std::mutex> lock(cursorMutex_);
        cursorCache_.clear();
        currentCursorSerial_ = 0;
    }
    cursorVisible_.store(true);
    setCursor(Qt::ArrowCursor);
}

std::vector<uint32_t> SessionWindow::CachedCursorSerials() const {
    std::lock_guard<std::mutex> lock(cursorMutex_);
    std::vector<uint32_t> out;
    for (const auto& [serial, shape] : cursorCache_) out.push_back(serial);
    return out;
}

uint32_t SessionWindow::currentCursorSerial() const {
    std::lock_guard<std::mutex> lock(cursorMutex_);
    return currentCursorSerial_;
}

}  // namespace brelin
