// The main window as drawn and as it reacts, on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QTest>

#include "AppTestSupport.h"
#include "app/AppAssets.h"
#include "app/MainWindow.h"

namespace brelin {
namespace {

using apptest::App;
using apptest::Pump;

// Counts the commands that reach the main window.
class CommandCounter : public QObject {
public:
    std::vector<int> ids;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == FlowEventType(kCommandMessage)) ids.push_back(static_cast<FlowEvent*>(event)->param);
        return false;
    }
};

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        window = std::make_unique<MainWindow>();
        window->SetLogo(LoadLogo({std::string(), {}, EmbeddedLogoPng()}).image);
        window->installEventFilter(&commands);
    }

    // The "ready" state with fixed values, as the reference picture shows it.
    void ShowReady() {
        window->SetServerPill(QStringLiteral("signal.orlith.net"), 0);
        window->SetOwnIdentity("123456789", "654321");
        window->SetHostStatus(QStringLiteral("Ready for incoming connections"), 0);
        window->SetViewerStatus(QStringLiteral("Ready to connect."), 0);
        window->show();
        Pump();
    }

    QColor PixelAt(int x, int y) { return window->grab().toImage().pixelColor(x, y); }
    // Anti-aliased one-pixel lines on whole coordinates fall half on each neighbour.
    static bool Near(const QColor& c, const char* expected, int tolerance) {
        const QColor e(expected);
        return std::abs(c.red() - e.red()) <= tolerance && std::abs(c.green() - e.green()) <= tolerance &&
               std::abs(c.blue() - e.blue()) <= tolerance;
    }

    std::unique_ptr<MainWindow> window;
    CommandCounter commands;
};

TEST_F(MainWindowTest, PaintMatchesTheReferencePicture) {
    ShowReady();
    const QImage shot = window->grab().toImage();
    ASSERT_EQ(shot.size(), QSize(760, 470));
    shot.save(apptest::ScreenshotDir() + "/main_window_offscreen_ready.png");
    const QString reference =
        QString::fromStdString(orlith::test::SourceDir()) + "/tests/app/reference/main_window_ready.png";
    if (std::getenv("ORLITH_UPDATE_REFERENCE")) {
        ASSERT_TRUE(shot.save(reference));
    }
    const QImage expected(reference);
    ASSERT_FALSE(expected.isNull()) << "missing " << reference.toStdString();
    const auto d = apptest::CompareImages(shot, expected, 48);
    ASSERT_TRUE(d.sameSize);
    // Font rasterisers differ a little between machines: text edges may move, the layout may not.
    EXPECT_LT(d.differingShare, 0.01) << "mean difference " << d.meanDifference;
    EXPECT_LT(d.meanDifference, 2.0);
}

TEST_F(MainWindowTest, PaintedElementsSitWhereTheLayoutPutsThem) {
    ShowReady();
    const QImage shot = window->grab().toImage();
    auto at = [&](int x, int y) { return shot.pixelColor(x, y).name().toStdString(); };
    EXPECT_EQ(at(5, 5), "#ffffff");                                             // background
    EXPECT_EQ(at(30, 120), "#f8fafc");                                          // host card fill
    EXPECT_TRUE(Near(shot.pixelColor(24, 240), "#e2e8f0", 12)) << at(24, 240);  // host card border
    EXPECT_EQ(at(350, 200), "#ffffff");                                         // Desk ID box fill
    EXPECT_EQ(at(56, 386), "#16a34a");                                          // host status dot, kind 0
    EXPECT_EQ(at(420, 386), "#16a34a");                                         // viewer status dot
    EXPECT_EQ(at(526, 31), "#16a34a");                                          // server pill dot
    EXPECT_TRUE(Near(shot.pixelColor(500, 56), "#f1f5f9", 8)) << at(500, 56);   // header divider
    EXPECT_EQ(at(500, 60), "#ffffff");
    EXPECT_EQ(at(28, 449), "#64748b");  // lock glyph body

    window->SetHostStatus(QStringLiteral("Connection request timed out."), 3);
    window->SetViewerStatus(QStringLiteral("Connecting to network..."), 1);
    window->SetServerPill(QStringLiteral("Reconnecting..."), 1);
    const QImage after = window->grab().toImage();
    EXPECT_EQ(after.pixelColor(56, 386).name().toStdString(), "#dc2626");
    EXPECT_EQ(after.pixelColor(420, 386).name().toStdString(), "#d97706");
    EXPECT_EQ(after.pixelColor(526, 31).name().toStdString(), "#d97706");
}

TEST_F(MainWindowTest, WithoutLogoAFilledSquareStandsInItsPlace) {
    window->SetLogo(QImage());
    ShowReady();
    EXPECT_EQ(PixelAt(41, 29).name().toStdString(), "#4f46e5");
    // The separator moves 6 pixels to the left with the title (x = 68 instead of 74).
    EXPECT_NE(PixelAt(68, 30).name().toStdString(), "#ffffff");
    EXPECT_EQ(PixelAt(74, 30).name().toStdString(), "#ffffff");
}

TEST_F(MainWindowTest, PlaceholdersBeforeRegistrationAndDeskIdGroups) {
    EXPECT_EQ(FormatDeskId("123456789"), "123 456 789");
    EXPECT_EQ(FormatDeskId("12345678"), "12345678");
    EXPECT_EQ(FormatDeskId("1234567890"), "1234567890");
    EXPECT_EQ(FormatDeskId(""), "");
    EXPECT_EQ(InvitationText("123456789", "654321").toStdString(),
              "Orlith Remote Access\nDesk ID: 123 456 789\nPIN: 654321");
    // The unregistered card paints the dash placeholders in the accent colours.
    window->show();
    Pump();
    const QImage shot = window->grab().toImage();
    bool deskAccent = false, pinAccent = false;
    for (int x = 52; x < 150; ++x) {
        for (int y = 180; y < 205; ++y) deskAccent |= shot.pixelColor(x, y).name() == "#0284c7";
        for (int y = 244; y < 269; ++y) pinAccent |= shot.pixelColor(x, y).name() == "#7c3aed";
    }
    EXPECT_TRUE(deskAccent);
    EXPECT_TRUE(pinAccent);
}

TEST_F(MainWindowTest, CopyInvitationOnlyWithIdentityAndShowsCopiedForAMoment) {
    window->show();
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    PostCommand(window.get(), kCopyInvitationId);
    Pump();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "before");
    EXPECT_EQ(window->copyButton()->text().toStdString(), "Copy Invitation");
    EXPECT_FALSE(window->TimerActive(kCopiedTimer));

    window->SetOwnIdentity("987654321", "123456");
    PostCommand(window.get(), kCopyInvitationId);
    Pump();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "Orlith Remote Access\nDesk ID: 987 654 321\nPIN: 123456");
    EXPECT_EQ(window->copyButton()->text().toStdString(), "Copied!");
    EXPECT_TRUE(window->TimerActive(kCopiedTimer));
    EXPECT_EQ(window->TimerInterval(kCopiedTimer), 1500);
    window->FireTimer(kCopiedTimer);
    EXPECT_EQ(window->copyButton()->text().toStdString(), "Copy Invitation");
    EXPECT_FALSE(window->TimerActive(kCopiedTimer));
}

TEST_F(MainWindowTest, ButtonPressDragOffAndReleasePostsNothing) {
    window->show();
    Pump();
    StyledButton* connect = window->connectButton();
    const QPoint inside(20, 18), outside(20, 80);
    QTest::mousePress(connect, Qt::LeftButton, {}, inside);
    EXPECT_TRUE(connect->pressed());
    QTest::mouseMove(connect, outside);
    QTest::mouseRelease(connect, Qt::LeftButton, {}, outside);
    Pump();
    EXPECT_TRUE(commands.ids.empty());
    EXPECT_FALSE(connect->pressed());

    QTest::mouseClick(connect, Qt::LeftButton, {}, inside);
    Pump();
    EXPECT_EQ(commands.ids, (std::vector<int>{kConnectId}));

    // A disabled button takes no press and posts nothing; keyboard activation posts the command.
    commands.ids.clear();
    connect->setEnabled(false);
    QTest::mouseClick(connect, Qt::LeftButton, {}, inside);
    Pump();
    EXPECT_TRUE(commands.ids.empty());
    EXPECT_EQ(connect->cursor().shape(), Qt::ArrowCursor);
    connect->setEnabled(true);
    EXPECT_EQ(connect->cursor().shape(), Qt::PointingHandCursor);
    connect->setFocus();
    QTest::keyClick(connect, Qt::Key_Space);
    Pump();
    EXPECT_EQ(commands.ids, (std::vector<int>{kConnectId}));
}

TEST_F(MainWindowTest, ButtonFillFollowsHoverAndPress) {
    window->show();
    Pump();
    StyledButton* connect = window->connectButton();
    auto centreFill = [&] { return connect->grab().toImage().pixelColor(6, 6).name().toStdString(); };
    EXPECT_EQ(centreFill(), "#4f46e5");
    QTest::mouseMove(connect, QPoint(20, 18));
    Pump();
    EXPECT_TRUE(connect->hovered());
    EXPECT_EQ(centreFill(), "#4338ca");
    QTest::mousePress(connect, Qt::LeftButton, {}, QPoint(20, 18));
    EXPECT_EQ(centreFill(), "#3730a3");
    QTest::mouseRelease(connect, Qt::LeftButton, {}, QPoint(20, 18));
    connect->setEnabled(false);
    EXPECT_EQ(centreFill(), "#f1f5f9");
    StyledButton* accept = window->acceptButton();
    accept->show();
    EXPECT_EQ(accept->grab().toImage().pixelColor(6, 6).name().toStdString(), "#16a34a");
}

TEST_F(MainWindowTest, FieldBoxesFocusTheirFieldsAndEnterConnects) {
    window->show();
    window->activateWindow();
    Pump();
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(700, 165));
    EXPECT_TRUE(window->deskIdField()->hasFocus());
    // The focused box is outlined in the focus colour, the other one in the field border colour.
    const QImage focused = window->grab().toImage();
    EXPECT_TRUE(Near(focused.pixelColor(404, 190), "#4f46e5", 60)) << focused.pixelColor(404, 190).name().toStdString();
    EXPECT_TRUE(Near(focused.pixelColor(404, 250), "#cbd5e1", 40)) << focused.pixelColor(404, 250).name().toStdString();
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(410, 270));
    EXPECT_TRUE(window->pinField()->hasFocus());
    EXPECT_EQ(window->pinField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(window->deskIdField()->placeholderText().toStdString(), "e.g. 123 456 789");
    EXPECT_EQ(window->pinField()->placeholderText().toStdString(), "6-digit PIN");
    QTest::keyClicks(window->pinField(), "4242");
    QTest::keyClick(window->pinField(), Qt::Key_Return);
    Pump();
    EXPECT_EQ(commands.ids, (std::vector<int>{kConnectId}));
    // Enter is not passed on to the field.
    EXPECT_EQ(window->pinField()->text().toStdString(), "4242");
    // A click beside the boxes focuses nothing new.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(730, 165));
    EXPECT_TRUE(window->pinField()->hasFocus());
}

TEST_F(MainWindowTest, CloseAsksUnlessTheHostIsInTheTray) {
    std::vector<std::string> asked;
    bool answer = false;
    window->prompt = [&](QWidget*, const QString& title, const QString& text) {
        asked.push_back(title.toStdString() + "|" + text.toStdString());
        return answer;
    };
    window->show();
    Pump();
    window->close();
    Pump();
    EXPECT_EQ(asked, (std::vector<std::string>{"Orlith|Exit Orlith?"}));
    EXPECT_TRUE(window->isVisible());

    asked.clear();
    window->SetTrayMode(true);
    window->close();
    Pump();
    EXPECT_TRUE(asked.empty());
    // The offscreen platform has no tray: the window goes to the task bar instead of hiding.
    EXPECT_TRUE(window->isMinimized() || !window->isVisible());
    window->Summon();
    Pump();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
}

}  // namespace
}  // namespace brelin
