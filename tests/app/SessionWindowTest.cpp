// The session window's input capture on Qt's offscreen platform, with a stand-in viewer session
// that records what would go to the host.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>

#include "AppTestSupport.h"
#include "app/FlowEvents.h"
#include "app/SessionWindow.h"

namespace brelin {
namespace {

using apptest::App;
using apptest::FakeViewerSession;
using apptest::Pump;

// X keycodes (evdev + 8).
constexpr quint32 kKeyA = 38, kKeyZ = 52, kKeyS = 39, kKeyQ = 24, kCtrlL = 37, kShiftL = 50, kAltL = 64;

class PostedCounter : public QObject {
public:
    std::vector<int> messages;

protected:
    bool event(QEvent* e) override {
        if (e->type() > QEvent::User) {
            messages.push_back(static_cast<FlowEvent*>(e)->message());
            return true;
        }
        return QObject::event(e);
    }
};

class SessionWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        unsetenv("BRELIN_DISCONNECT_CHORD");
        Make();
    }
    void TearDown() override { unsetenv("BRELIN_DISCONNECT_CHORD"); }

    void Make() {
        window = std::make_unique<SessionWindow>();
        SessionWindow::Links links;
        links.currentSession = [this]() -> std::shared_ptr<ViewerSessionPort> { return connected ? session : nullptr; };
        links.remoteSize = [this] { return remote; };
        links.mainWindow = &main;
        window->SetLinks(std::move(links));
        window->clock = [this] { return now; };
        window->prompt = [this](QWidget*, const QString& title, const QString& text) {
            asked.push_back(title.toStdString() + "|" + text.toStdString());
            return answer;
        };
        window->resize(1280, 720);
        window->show();
        Pump();
    }

    void Key(QEvent::Type type, int key, Qt::KeyboardModifiers mods, quint32 keycode, bool autoRepeat = false) {
        QKeyEvent e(type, key, mods, keycode, 0, 0, QString(), autoRepeat);
        QCoreApplication::sendEvent(window.get(), &e);
    }
    void Press(int key, Qt::KeyboardModifiers mods, quint32 keycode) { Key(QEvent::KeyPress, key, mods, keycode); }
    void Release(int key, Qt::KeyboardModifiers mods, quint32 keycode) { Key(QEvent::KeyRelease, key, mods, keycode); }
    // Ctrl (+ Shift, + Alt) then the letter, as a keyboard delivers them.
    void Chord(bool shift, bool alt, int key, quint32 keycode) {
        Qt::KeyboardModifiers m = Qt::ControlModifier;
        Press(Qt::Key_Control, Qt::NoModifier, kCtrlL);
        if (shift) {
            Press(Qt::Key_Shift, m, kShiftL);
            m |= Qt::ShiftModifier;
        }
        if (alt) {
            Press(Qt::Key_Alt, m, kAltL);
            m |= Qt::AltModifier;
        }
        Press(key, m, keycode);
        Release(key, m, keycode);
    }
    // The scan codes of the key-down events sent so far.
    std::vector<uint16_t> DownScans() {
        std::vector<uint16_t> out;
        for (const auto& e : session->Inputs())
            if (e.kind == static_cast<uint8_t>(InputKind::KeyDown)) out.push_back(e.scanCode);
        return out;
    }
    void Mouse(QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent e(type, QPointF(p), window->mapToGlobal(QPointF(p)), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(window.get(), &e);
    }

    std::shared_ptr<FakeViewerSession> session = std::make_shared<FakeViewerSession>();
    uint64_t now = 10'000'000;  // µs
    bool connected = true;
    std::pair<int32_t, int32_t> remote{1920, 1200};
    PostedCounter main;
    std::vector<std::string> asked;
    bool answer = false;
    std::unique_ptr<SessionWindow> window;
};

TEST(MapClientToHostTest, LetterboxedPictureEdges) {
    struct Case {
        int cx, cy, cw, ch, w, h, x, y;
    } cases[] = {
        // 1920 x 1200 in 1280 x 720: scale 0.6, bars of 64 pixels left and right.
        {1215, 360, 1280, 720, 1920, 1200, 1919, 600},   // last picture column
        {1279, 719, 1280, 720, 1920, 1200, 1919, 1199},  // in the right bar: the picture's edge
        {0, 0, 1280, 720, 1920, 1200, 0, 0},             // in the left bar
        {64, 0, 1280, 720, 1920, 1200, 0, 0},
        {640, 360, 1280, 720, 1920, 1200, 960, 600},
        // Bars above and below: 1920 x 1080 in 1000 x 1000.
        {999, 999, 1000, 1000, 1920, 1080, 1919, 1079},
        {500, 10, 1000, 1000, 1920, 1080, 960, 0},
        // Nothing to map onto.
        {10, 10, 0, 720, 1920, 1080, 0, 0},
        {10, 10, 1280, 720, 0, 1080, 0, 0},
        {10, 10, 1280, 720, 1920, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const QPoint p = MapClientToHost(c.cx, c.cy, c.cw, c.ch, c.w, c.h);
        EXPECT_EQ(p, QPoint(c.x, c.y)) << c.cx << "," << c.cy << " in " << c.cw << "x" << c.ch << " for " << c.w << "x"
                                       << c.h;
    }
}

TEST_F(SessionWindowTest, ClickAtTheFarRightOfTheLetterboxedPicture) {
    ASSERT_EQ(window->size(), QSize(1280, 720));
    Mouse(QEvent::MouseButtonPress, QPoint(1279, 300), Qt::LeftButton, Qt::LeftButton);
    Mouse(QEvent::MouseButtonRelease, QPoint(1279, 300), Qt::LeftButton, Qt::NoButton);
    const auto inputs = session->Inputs();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].kind, static_cast<uint8_t>(InputKind::ButtonDown));
    EXPECT_EQ(inputs[0].button, 1);
    EXPECT_EQ(inputs[0].x, 1919);
    EXPECT_EQ(inputs[0].y, 500);
    EXPECT_EQ(inputs[1].kind, static_cast<uint8_t>(InputKind::ButtonUp));
    EXPECT_EQ(window->pressedButtons(), 0);
}

TEST_F(SessionWindowTest, ReleaseWithoutPressAndInputWithoutSessionSendNothing) {
    // Pressed outside, released inside: not ours.
    Mouse(QEvent::MouseButtonRelease, QPoint(100, 100), Qt::RightButton, Qt::NoButton);
    EXPECT_TRUE(session->Inputs().empty());
    connected = false;
    Mouse(QEvent::MouseButtonPress, QPoint(100, 100), Qt::LeftButton, Qt::LeftButton);
    Press(Qt::Key_A, Qt::NoModifier, kKeyA);
    connected = true;
    Mouse(QEvent::MouseButtonRelease, QPoint(100, 100), Qt::LeftButton, Qt::NoButton);
    EXPECT_TRUE(session->Inputs().empty());
    EXPECT_TRUE(session->Moves().empty());
}

TEST_F(SessionWindowTest, KeysCarryTheirWindowsCodesAndReleasesMatchPresses) {
    Press(Qt::Key_A, Qt::NoModifier, kKeyA);
    Press(Qt::Key_A, Qt::NoModifier, kKeyA);                          // auto-repeat: sent again
    Key(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, kKeyA, true);  // X's repeat release: not sent
    Press(Qt::Key_Right, Qt::NoModifier, 114);                        // an E0 key
    Release(Qt::Key_Right, Qt::NoModifier, 114);
    Release(Qt::Key_A, Qt::NoModifier, kKeyA);
    Release(Qt::Key_B, Qt::NoModifier, 56);  // never pressed: dropped
    const auto inputs = session->Inputs();
    ASSERT_EQ(inputs.size(), 5u);
    EXPECT_EQ(inputs[0].kind, static_cast<uint8_t>(InputKind::KeyDown));
    EXPECT_EQ(inputs[0].virtualKey, 'A');
    EXPECT_EQ(inputs[0].scanCode, 0x1E);
    EXPECT_EQ(inputs[0].keyFlags, 0);
    EXPECT_EQ(inputs[1].kind, static_cast<uint8_t>(InputKind::KeyDown));
    EXPECT_EQ(inputs[2].virtualKey, 0x27);
    EXPECT_EQ(inputs[2].scanCode, 0x4D);
    EXPECT_EQ(inputs[2].keyFlags, kKeyFlagExtended);
    EXPECT_EQ(inputs[3].kind, static_cast<uint8_t>(InputKind::KeyUp));
    EXPECT_EQ(inputs[3].scanCode, 0x4D);
    EXPECT_EQ(inputs[3].keyFlags, kKeyFlagExtended);
    EXPECT_EQ(inputs[4].kind, static_cast<uint8_t>(InputKind::KeyUp));
    EXPECT_EQ(inputs[4].virtualKey, 'A');
    EXPECT_TRUE(window->pressedKeys().empty());
}

TEST_F(SessionWindowTest, CtrlZDisconnectsUnlessTheChordVariableSaysOtherwise) {
    // Unset: Ctrl+Z asks and is not sent; Ctrl+Shift+Z is sent.
    answer = true;
    Chord(false, false, Qt::Key_Z, kKeyZ);
    Pump();
    EXPECT_EQ(asked, (std::vector<std::string>{"Orlith Remote Session|Disconnect from remote desktop?"}));
    EXPECT_EQ(main.messages, (std::vector<int>{kViewerUserDisconnect}));
    EXPECT_EQ(DownScans(), (std::vector<uint16_t>{0x1D}));  // only Ctrl went to the host
    window->ReleaseAllInput();
    session->ClearSent();
    Chord(true, false, Qt::Key_Z, kKeyZ);
    EXPECT_EQ(DownScans(), (std::vector<uint16_t>{0x1D, 0x2A, 0x2C}));
    EXPECT_EQ(asked.size(), 1u);

    // "ctrl+alt+shift+q": Ctrl+Z is an ordinary key, the chord is Ctrl+Alt+Shift+Q.
    setenv("BRELIN_DISCONNECT_CHORD", "ctrl+alt+shift+q", 1);
    Make();
    asked.clear();
    main.messages.clear();
    session->ClearSent();
    answer = false;
    Chord(false, false, Qt::Key_Z, kKeyZ);
    EXPECT_EQ(DownScans(), (std::vector<uint16_t>{0x1D, 0x2C}));
    EXPECT_TRUE(asked.empty());
    window->ReleaseAllInput();
    session->ClearSent();
    Chord(true, true, Qt::Key_Q, kKeyQ);
    Pump();
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_TRUE(main.messages.empty());  // answered No
    EXPECT_EQ(DownScans(), (std::vector<uint16_t>{0x1D, 0x2A, 0x38}));

    // Any other value keeps Ctrl+Z.
    setenv("BRELIN_DISCONNECT_CHORD", "ctrl+alt+shift+Q", 1);
    Make();
    asked.clear();
    session->ClearSent();
    Chord(false, false, Qt::Key_Z, kKeyZ);
    EXPECT_EQ(asked.size(), 1u);
}

TEST_F(SessionWindowTest, StatisticsTitleTogglesWithCtrlAltShiftS) {
    window->setWindowTitle(SessionWindow::kConnectedTitle);
    Chord(true, true, Qt::Key_S, kKeyS);
    EXPECT_TRUE(window->statsTitleOn());
    window->FireTimer(kStatsTitleTimer);
    const std::string title = window->windowTitle().toStdString();
    EXPECT_EQ(title.rfind("Orlith | RTT ", 0), 0u) << title;
    EXPECT_NE(title.find(" kbps | "), std::string::npos);
    EXPECT_NE(title.find(" fps | g2g p50 "), std::string::npos);
    EXPECT_EQ(title.substr(title.size() - 16), " ms | mode tiles");
    // S was not sent.
    EXPECT_EQ(DownScans(), (std::vector<uint16_t>{0x1D, 0x2A, 0x38}));
    window->ReleaseAllInput();
    Chord(true, true, Qt::Key_S, kKeyS);
    EXPECT_FALSE(window->statsTitleOn());
    EXPECT_EQ(window->windowTitle(), SessionWindow::kConnectedTitle);
    window->FireTimer(kStatsTitleTimer);
    EXPECT_EQ(window->windowTitle(), SessionWindow::kConnectedTitle);
}

TEST_F(SessionWindowTest, FocusLossReleasesEveryKeyAndButton) {
    Press(Qt::Key_Shift, Qt::NoModifier, kShiftL);
    Press(Qt::Key_Right, Qt::ShiftModifier, 114);
    Press(Qt::Key_A, Qt::ShiftModifier, kKeyA);
    Mouse(QEvent::MouseButtonPress, QPoint(640, 360), Qt::LeftButton, Qt::LeftButton);
    Mouse(QEvent::MouseButtonPress, QPoint(700, 400), Qt::MiddleButton, Qt::LeftButton | Qt::MiddleButton);
    session->ClearSent();
    QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QCoreApplication::sendEvent(window.get(), &out);
    const auto inputs = session->Inputs();
    ASSERT_EQ(inputs.size(), 5u);
    // Keys in key-id order (scan code, extended keys after), then buttons 1 to 3 at the last
    // button position.
    EXPECT_EQ(inputs[0].scanCode, 0x1E);
    EXPECT_EQ(inputs[1].scanCode, 0x2A);
    EXPECT_EQ(inputs[2].scanCode, 0x4D);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(inputs[i].kind, static_cast<uint8_t>(InputKind::KeyUp));
    EXPECT_EQ(inputs[3].kind, static_cast<uint8_t>(InputKind::ButtonUp));
    EXPECT_EQ(inputs[3].button, 1);
    EXPECT_EQ(inputs[4].button, 3);
    const QPoint last = MapClientToHost(700, 400, 1280, 720, 1920, 1200);
    EXPECT_EQ(QPoint(inputs[3].x, inputs[3].y), last);
    EXPECT_TRUE(window->pressedKeys().empty());
    EXPECT_EQ(window->pressedButtons(), 0);
    // The releases that follow find nothing held.
    Release(Qt::Key_A, Qt::NoModifier, kKeyA);
    Mouse(QEvent::MouseButtonRelease, QPoint(640, 360), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(session->Inputs().size(), 5u);
}

TEST_F(SessionWindowTest, PointerMovesAreCoalescedAndTheRestingPositionRepeated) {
    Mouse(QEvent::MouseMove, QPoint(100, 100), Qt::NoButton, Qt::NoButton);
    ASSERT_EQ(session->Moves().size(), 1u);
    EXPECT_TRUE(window->TimerActive(kMoveRepeatTimer));
    // Within 8 ms of the last one: held, newest wins.
    Mouse(QEvent::MouseMove, QPoint(110, 100), Qt::NoButton, Qt::NoButton);
    Mouse(QEvent::MouseMove, QPoint(120, 100), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(session->Moves().size(), 1u);
    EXPECT_TRUE(window->TimerActive(kCoalescedMoveTimer));
    window->FireTimer(kCoalescedMoveTimer);
    auto moves = session->Moves();
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[1], (std::pair<int32_t, int32_t>{MapClientToHost(120, 100, 1280, 720, 1920, 1200).x(),
                                                     MapClientToHost(120, 100, 1280, 720, 1920, 1200).y()}));
    EXPECT_FALSE(window->TimerActive(kCoalescedMoveTimer));
    window->FireTimer(kMoveRepeatTimer);
    moves = session->Moves();
    ASSERT_EQ(moves.size(), 3u);
    EXPECT_EQ(moves[2], moves[1]);
    EXPECT_FALSE(window->TimerActive(kMoveRepeatTimer));

    // With the pointer channel closed, a move falls back to a mouse-move input event.
    session->pointerChannelOpen = false;
    session->ClearSent();
    now += 8000;
    Mouse(QEvent::MouseMove, QPoint(300, 300), Qt::NoButton, Qt::NoButton);
    const auto inputs = session->Inputs();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].kind, static_cast<uint8_t>(InputKind::MouseMove));
    EXPECT_EQ(QPoint(inputs[0].x, inputs[0].y), MapClientToHost(300, 300, 1280, 720, 1920, 1200));
}

TEST_F(SessionWindowTest, WheelSendsItsDelta) {
    QWheelEvent wheel(QPointF(640, 360), window->mapToGlobal(QPointF(640, 360)), QPoint(), QPoint(0, -240),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window.get(), &wheel);
    QWheelEvent sideways(QPointF(640, 360), window->mapToGlobal(QPointF(640, 360)), QPoint(), QPoint(120, 0),
                         Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window.get(), &sideways);
    const auto inputs = session->Inputs();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].kind, static_cast<uint8_t>(InputKind::Wheel));
    EXPECT_EQ(inputs[0].wheelDelta, -240);
    EXPECT_EQ(QPoint(inputs[0].x, inputs[0].y), QPoint(960, 600));
}

CursorUpdatePacket Shape(uint32_t serial, int32_t x = 10, int32_t y = 10) {
    CursorUpdatePacket p;
    p.visible = 1;
    p.x = x;
    p.y = y;
    p.shapeSerial = serial;
    p.width = p.height = 4;
    p.pitch = 16;
    p.type = 2;
    p.hotX = 1;
    p.hotY = 9;  // clamped to 3
    return p;
}

TEST_F(SessionWindowTest, TheTwentyFifthShapeEvictsTheSmallestSerialButNotTheCurrentOne) {
    const std::vector<uint8_t> pixels(4 * 4 * 4, 0xFF);
    for (uint32_t serial = 100; serial < 124; ++serial) window->OnCursorShape(Shape(serial), pixels);
    EXPECT_EQ(window->CachedCursorSerials().size(), 24u);
    EXPECT_EQ(window->currentCursorSerial(), 123u);
    window->OnCursorShape(Shape(124), pixels);
    auto cached = window->CachedCursorSerials();
    ASSERT_EQ(cached.size(), 24u);
    EXPECT_EQ(cached.front(), 101u);  // 100 went
    EXPECT_EQ(cached.back(), 124u);

    // The smallest serial is the current one: the next smallest goes instead.
    window->OnCursorShape(Shape(101), {});  // cached: becomes current without pixels
    EXPECT_EQ(window->currentCursorSerial(), 101u);
    window->OnCursorShape(Shape(200), pixels);
    cached = window->CachedCursorSerials();
    ASSERT_EQ(cached.size(), 24u);
    EXPECT_EQ(cached[0], 101u);
    EXPECT_EQ(cached[1], 103u);  // 102 went
    EXPECT_EQ(window->currentCursorSerial(), 200u);

    // A shape without its pixels is not cached and does not become current.
    window->OnCursorShape(Shape(300), {});
    EXPECT_EQ(window->currentCursorSerial(), 200u);
    Pump();
    EXPECT_NE(window->cursor().shape(), Qt::ArrowCursor);  // the host's shape
    CursorUpdatePacket hidden = Shape(200);
    hidden.visible = 0;
    window->OnCursorShape(hidden, {});
    Pump();
    EXPECT_EQ(window->cursor().shape(), Qt::BlankCursor);

    window->ResetCursorCache();
    EXPECT_TRUE(window->CachedCursorSerials().empty());
    EXPECT_EQ(window->currentCursorSerial(), 0u);
}

TEST_F(SessionWindowTest, HostPointerThatMovesByItselfIsFlagged) {
    const std::vector<uint8_t> pixels(4 * 4 * 4, 0xFF);
    // Our pointer went to client (640, 360) = host (960, 600).
    Mouse(QEvent::MouseMove, QPoint(640, 360), Qt::NoButton, Qt::NoButton);
    // The host's pointer echoes ours right away: within 250 ms of a local move nothing is judged.
    window->OnCursorShape(Shape(1, 2000, 2000), pixels);
    EXPECT_FALSE(window->hostPointerMoved());
    now += 250001;  // the local mouse rests
    // The packet's hot spot (1, 9) on top of the shape corner (959, 591): where we put it.
    window->OnCursorShape(Shape(1, 959, 591), pixels);
    EXPECT_FALSE(window->hostPointerMoved());
    // Somewhere we never were: the host moved it.
    window->OnCursorShape(Shape(1, 100, 100), pixels);
    EXPECT_TRUE(window->hostPointerMoved());
    // Moving the local mouse takes the flag back.
    Mouse(QEvent::MouseMove, QPoint(650, 360), Qt::NoButton, Qt::NoButton);
    EXPECT_FALSE(window->hostPointerMoved());
}

TEST_F(SessionWindowTest, CloseAsksAndNeverDestroysTheWindow) {
    answer = false;
    window->close();
    Pump();
    EXPECT_EQ(asked, (std::vector<std::string>{"Orlith Remote Session|Disconnect and return to Orlith?"}));
    EXPECT_TRUE(main.messages.empty());
    EXPECT_TRUE(window->isVisible());
    answer = true;
    window->close();
    Pump();
    EXPECT_EQ(main.messages, (std::vector<int>{kViewerUserDisconnect}));
    EXPECT_TRUE(window->isVisible());  // hidden by the disconnect, not by the close
}

}  // namespace
}  // namespace brelin
