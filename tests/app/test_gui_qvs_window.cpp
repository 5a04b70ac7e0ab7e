// The account edition's window and live page with an in-test platform client:
// the form, the sign-in on a worker, and the failures that leave the form.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>

#include "AppTestSupport.h"
#include "GuiTestSupport.h"
#include "QvsTestSupport.h"
#include "app/DisplayManager.h"
#include "app/NewQVSWindowController.h"
#include "app/platform/NewQVSLiveViewController.h"
#include "host/ExitHook.h"

namespace {

using qvstest::scriptTree;

struct Window {
    Window() : home("ZavikQVS") {
        host::setExitHandler([this](int status) { exitStatus = status; });
        w.show();
        w.windowDidLoad();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
    }
    ~Window() { host::setExitHandler(nullptr); }
    // Fills the form and presses "Login"; true once the sign-in has ended.
    bool signIn(const QString& server, const QString& user = "alice", const QString& password = "secret") {
        QSignalSpy done(&w, &NewQVSWindowController::signInFinished);
        w.serverTextFiled()->setText(server);
        w.userIdTextFiled()->setText(user);
        w.passwordTextFiled()->setText(password);
        QTest::mouseClick(w.loginButton(), Qt::LeftButton);
        return done.count() > 0 || done.wait(5000);
    }
    apptest::TempHome home;
    NewQVSWindowController w;
    int exitStatus = -1;
};

TEST(QvsWindow, FormWithPasswordEchoAndHiddenToolbar) {
    qvstest::ScriptedPlatform p;
    Window win;
    EXPECT_EQ(win.w.objectName(), "NewQVSWindow");
    EXPECT_FALSE(win.w.mainToolBar()->isVisible());
    EXPECT_TRUE(win.w.serverTextFiled()->isVisible());
    EXPECT_TRUE(win.w.userIdTextFiled()->isVisible());
    EXPECT_EQ(win.w.passwordTextFiled()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(win.w.cancelButton()->isVisible());
    // Cancel does nothing.
    QTest::mouseClick(win.w.cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(win.w.layoutView()->isVisible());
    EXPECT_EQ(p.creates, 0);
    win.w.close();
    EXPECT_EQ(win.exitStatus, 0);
}

TEST(QvsWindow, SignInShowsTheTreeBesideSixteenTiles) {
    qvstest::ScriptedPlatform p;
    scriptTree(p);
    Window win;
    ASSERT_TRUE(win.signIn("127.0.0.1:9000"));
    EXPECT_EQ(p.lastUser, "alice");
    EXPECT_EQ(p.lastFlag, "iphone");
    NewQVSLiveViewController* live = win.w.liveViewController();
    ASSERT_NE(live, nullptr);
    EXPECT_EVENTUALLY(live->isVisible());
    EXPECT_FALSE(win.w.layoutView()->isVisible());
    EXPECT_TRUE(win.w.mainToolBar()->isVisible());
    EXPECT_EQ(live->displayManager()->currentLayout(), 16);
    QTreeView* outline = live->devOutlineView();
    ASSERT_EQ(outline->model()->rowCount(), 2);
    EXPECT_EQ(outline->model()->index(0, 0).data().toString(), QString::fromUtf8("监控中心"));
    // The outline shows the Chinese name: some of its pixels are text.
    outline->expandAll();
    const QRect row = outline->visualRect(outline->model()->index(0, 0));
    ASSERT_TRUE(row.isValid());
    int dark = 0;
    // Until the row is drawn with its text.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        const QImage rowImage = guitest::grab(outline->viewport()).copy(row);
        dark = 0;
        for (int y = 0; y < rowImage.height(); ++y)
            for (int x = 0; x < rowImage.width(); ++x) dark += qGray(rowImage.pixel(x, y)) < 110;
        return dark > 20;
    }, kit::kWaitLimitMs)) << dark << " dark pixels in the row";
    // Double-clicking a camera does nothing; no tile gets a player.
    const QModelIndex camera = outline->model()->index(0, 0, outline->model()->index(0, 0));
    QTest::mouseDClick(outline->viewport(), Qt::LeftButton, {}, outline->visualRect(camera).center());
    EXPECT_EQ(win.w.liveViewController(), live);
    guitest::saveScreenshot(guitest::grab(&win.w), "qvs-live-scripted");
    EXPECT_EQ(p.overlaps, 0);
}

TEST(QvsWindow, FailuresLeaveTheForm) {
    qvstest::ScriptedPlatform p;
    scriptTree(p);
    Window win;
    // No ":": nothing is asked of the platform.
    ASSERT_TRUE(win.signIn("127.0.0.1"));
    EXPECT_EQ(p.creates, 0);
    // A refused login: the download finds nothing.
    p.loginResult = 0;
    ASSERT_TRUE(win.signIn("127.0.0.1:9000", "alice", "wrong"));
    EXPECT_EQ(p.logins, 1);
    // A platform with an empty tree.
    p.loginResult = 1;
    p.tree.clear();
    ASSERT_TRUE(win.signIn("127.0.0.1:9000"));
    for (bool shown : {win.w.layoutView()->isVisible(), !win.w.mainToolBar()->isVisible(),
                       win.w.liveViewController() == nullptr, win.w.loginButton()->isEnabled()})
        EXPECT_TRUE(shown);
    // Then a tree: the same handle signs in again and the page shows.
    scriptTree(p);
    ASSERT_TRUE(win.signIn("127.0.0.1:9000"));
    EXPECT_NE(win.w.liveViewController(), nullptr);
    EXPECT_EQ(p.creates, 1);
    EXPECT_EQ(p.connects, 3);
}

TEST(QvsWindow, SignInRunsOnAWorkerOneAtATime) {
    qvstest::ScriptedPlatform p;
    scriptTree(p);
    p.loginDelay = std::chrono::milliseconds(400);
    Window win;
    QSignalSpy done(&win.w, &NewQVSWindowController::signInFinished);
    win.w.serverTextFiled()->setText("127.0.0.1:9000");
    win.w.userIdTextFiled()->setText("alice");
    win.w.onLogin();
    EXPECT_TRUE(win.w.isSigningIn());
    EXPECT_FALSE(win.w.loginButton()->isEnabled());
    // The GUI thread keeps turning while the login waits, and a second press is ignored.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(20);
    win.w.onLogin();
    ASSERT_TRUE(done.wait(5000));
    EXPECT_GE(ticks, 5);
    EXPECT_EQ(p.logins, 1);
    EXPECT_EQ(done.count(), 1);
    EXPECT_NE(win.w.liveViewController(), nullptr);
    EXPECT_EQ(p.overlaps, 0);
}

}  // namespace
