#pragma once

// The session window: the remote desktop, drawn by the renderer straight into this window's own
// native X11 window, and the local input that goes back to the host. Mouse positions are mapped
// into host pixels through the same letterboxing the renderer draws with; pointer moves are
// coalesced to one per 8 ms with the resting position repeated after 60 ms; keys travel as the
// Windows virtual-key and scan codes of the shared keyboard table; whatever is held down is
// released towards the host when focus goes or the session ends. The host's pointer shapes
// become the local cursor (a cache of 24), and the renderer draws the host's pointer itself only
// when the local one cannot stand in for it.

#include <QCursor>
#include <QImage>
#include <QTimer>
#include <QWidget>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "app/Prompt.h"
#include "app/SessionPorts.h"
#include "transport/WireTypes.h"

namespace brelin {

class GlRenderer;

// Session-window timers: 4 statistics title (1000 ms), 5 coalesced move (8 ms), 6 resting
// position repeat (60 ms).
constexpr int kStatsTitleTimer = 4;
constexpr int kCoalescedMoveTimer = 5;
constexpr int kMoveRepeatTimer = 6;
constexpr size_t kCursorCacheLimit = 24;

// Client point -> host pixel for a picture of w x h letterboxed and centred in cw x ch.
QPoint MapClientToHost(int clientX, int clientY, int clientWidth, int clientHeight, int hostWidth, int hostHeight);

class SessionWindow : public QWidget {
public:
    struct Links {
        // The current viewer session (copied from its slot), or none.
        std::function<std::shared_ptr<ViewerSessionPort>()> currentSession;
        // The host's desktop size as last delivered.
        std::function<std::pair<int32_t, int32_t>()> remoteSize;
        // Where the confirmed disconnect is posted (the main window).
        QObject* mainWindow = nullptr;
        GlRenderer* renderer = nullptr;
    };

    struct KeyRecord {
        uint16_t virtualKey = 0;
        uint16_t scanCode = 0;
        bool extended = false;
        bool operator==(const KeyRecord&) const = default;
    };

    static constexpr int kInitialWidth = 1280;
    static constexpr int kInitialHeight = 720;
    static const QString kConnectedTitle;

    SessionWindow();
    ~SessionWindow() override;
    void SetLinks(Links links) { links_ = std::move(links); }

    // Sends a release for every key and button still held, then forgets them.
    void ReleaseAllInput();
    // The viewer session's pointer-shape callback (any thread).
    void OnCursorShape(const CursorUpdatePacket& packet, std::span<const uint8_t> shape);
    // Empties the cursor cache and resets the current shape serial.
    void ResetCursorCache();
    void StartStatsTimer();
    void KillSessionTimers();

    void StartTimer(int timer, int milliseconds);
    void KillTimer(int timer);
    bool TimerActive(int timer) const;
    void FireTimer(int timer);

    // Test access.
    std::vector<uint32_t> CachedCursorSerials() const;
    uint32_t currentCursorSerial() const;
    const std::map<int, KeyRecord>& pressedKeys() const { return pressedKeys_; }
    uint8_t pressedButtons() const { return pressedButtons_; }
    bool statsTitleOn() const { return statsTitleOn_.load(); }
    bool hostPointerMoved() const { return hostPointerMoved_.load(); }
    bool cursorVisible() const { return cursorVisible_.load(); }
    // The text timer 4 writes into the title.
    static QString StatsTitle();

    YesNoPrompt prompt = AskYesNo;
    // The steady clock in microseconds (tests step it by hand).
    std::function<uint64_t()> clock;

protected:
    QPaintEngine* paintEngine() const override { return nullptr; }
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent*) override {}
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    struct CachedShape {
        QImage image;
        QPoint hotSpot;
    };
    struct HistoryEntry {
        uint64_t timeUs;
        int32_t x, y;
    };

    std::shared_ptr<ViewerSessionPort> Session() const;
    uint64_t Now() const;
    QPoint MapPoint(QPointF client) const;
    void OnTimerExpired(int timer);
    void SendMove();
    void AppendHistory(uint64_t now, int32_t x, int32_t y);
    void HandleButton(QMouseEvent* event, bool down);
    void SendInput(const InputEvent& event);
    void UpdateOverlay();
    void ApplyLocalCursor();
    bool IsDisconnectChord(const QKeyEvent* event);
    // The key record and key id of a key message; none for keys the table does not know.
    std::optional<std::pair<int, KeyRecord>> KeyOf(const QKeyEvent* event) const;

    Links links_;
    std::array<QTimer*, 7> timers_{};  // index = timer number; 4..6 used

    std::map<int, KeyRecord> pressedKeys_;
    uint8_t pressedButtons_ = 0;  // bit n for button n
    QPoint lastButtonPos_;
    QPoint pendingMove_;
    bool movePending_ = false;
    QPoint lastSentMove_;
    uint64_t lastSentMoveUs_ = 0;
    bool sentAnyMove_ = false;
    std::atomic<uint64_t> lastLocalMoveUs_{0};
    std::mutex historyMutex_;
    std::deque<HistoryEntry> pointerHistory_;
    std::atomic<bool> mouseInside_{false};
    std::atomic<bool> hostPointerMoved_{false};
    std::atomic<bool> cursorVisible_{true};
    mutable std::mutex cursorMutex_;
    std::map<uint32_t, CachedShape> cursorCache_;
    uint32_t currentCursorSerial_ = 0;
    std::atomic<bool> statsTitleOn_{false};
    std::optional<bool> quitChordVariant_;  // read from the environment on first use
};

}  // namespace brelin
