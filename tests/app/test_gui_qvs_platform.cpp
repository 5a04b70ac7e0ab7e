// The account edition against the fake monitoring platform on loopback: sign
// in through the real platform library, see the tree with its GB18030 names
// beside the grid, and the failures that leave the form.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolBar>
#include <QTreeView>

#include "AppTestSupport.h"
#include "GuiTestSupport.h"
#include "QvsTestSupport.h"
#include "app/DisplayManager.h"
#include "app/NewQVSWindowController.h"
#include "app/QVSAppDelegate.h"
#include "app/platform/NewQVSLiveViewController.h"
#include "host/ExitHook.h"
#include "plq/PLQ_LOG.h"
#include "tests/fakes/PlatformFakeAccount.h"

namespace {

// Message ids handed to fake.requests(), so a test can count how many directory listings and
// logins reached the platform.
constexpr uint32_t kDevList = 0x3020A;
constexpr uint32_t kLogin = 0x30103;

QString utf8(const char* s) { return QString::fromUtf8(s); }

// The edition started as the program starts it, with a fake platform beside it.
struct Platform {
    // The log directory and the fake account are set up before applicationDidFinishLaunching(), so
    // the edition starts with both in place. GoogleTest's ASSERT macros cannot be used in a
    // constructor, so a missing window is only recorded here and each test asserts p.window again
    // before using it.
    explicit Platform(fakes::PlatformAccountConfig config = fakes::PlatformAccount::Demo())
        : home("ZavikQVS"), account(std::make_shared<fakes::PlatformAccount>(std::move(config))) {
        PLQ_F_LOG_SetLogDir(qPrintable(home.path()));
        fakes::PlatformAccount::Install(fake, account);
        // The handler captures this object, so it has to be taken out again before the object
        // dies; the destructor does that.
        host::setExitHandler([this](int status) { exitStatus = status; });
        delegate.applicationDidFinishLaunching();
        window = qobject_cast<NewQVSWindowController*>(delegate.windowController());
        EXPECT_NE(window, nullptr);
        if (window) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        }
    }
    // The body runs before any member is destroyed, so the logout still finds the fake platform
    // and the delegate alive. The exit handler is cleared before the exit tasks run, and the log
    // directory is reset last because the setting is global and would outlast this fixture's home.
    ~Platform() {
        VORuderoClient::playerClient().logout();
        host::setExitHandler(nullptr);
        host::runExitTasks();
        PLQ_F_LOG_SetLogDir(nullptr);
    }
    QString server() const { return QString("127.0.0.1:%1").arg(fake.port()); }
    // Fills the form and presses "Login"; the sign-in's outcome (live page shown).
    bool signIn(const QString& serverText, const QString& user = "admin", const QString& password = "admin") {
        // The spy has to exist before the click, or an outcome signalled during the click would be
        // missed.
        QSignalSpy done(window, &NewQVSWindowController::signInFinished);
        window->serverTextFiled()->setText(serverText);
        window->userIdTextFiled()->setText(user);
        window->passwordTextFiled()->setText(password);
        QTest::mouseClick(window->loginButton(), Qt::LeftButton);
        // wait() returns true only for a new signal, so an outcome that already came during the
        // click is looked for first; without that check such a case would sit out the 10 seconds
        // and fail.
        EXPECT_TRUE(done.count() > 0 || done.wait(10000));
        // A timeout also gives false, but the expectation above has then already failed the test,
        // so it cannot pass for a refused login.
        return !done.isEmpty() && done.last().at(0).toBool();
    }
    int lastError(std::string* text) const {
        char buffer[512] = {};
        const int code = plqPlatformApi().lastError(NewQVSClientCore::client(), sizeof buffer, buffer);
        *text = buffer;
        return code;
    }
    // The missing live page is part of the condition: a form shown while a live page exists does
    // not count.
    bool showsForm() const {
        return window->layoutView()->isVisible() && !window->mainToolBar()->isVisible() &&
               window->liveViewController() == nullptr;
    }

    // The order of these members matters: home, fake and account are built before delegate, and
    // being destroyed in reverse they outlive it.
    apptest::TempHome home;
    fakes::PlatformFake fake;
    std::shared_ptr<fakes::PlatformAccount> account;
    QVSAppDelegate delegate;
    NewQVSWindowController* window = nullptr;
    // Starts at -1 so that a later 0 proves the exit handler ran.
    int exitStatus = -1;
};

// Names of the direct children only, from column 0; the default parent gives the top level.
QStringList childNames(const QAbstractItemModel* model, const QModelIndex& parent = {}) {
    QStringList names;
    for (int r = 0; r < model->rowCount(parent); ++r) names << model->index(r, 0, parent).data().toString();
    return names;
}

TEST(QvsPlatform, SignInShowsTheTreeAndTheGrid) {
    // Declared before the platform, so it captures the start and the sign-in and is still there
    // while the fixture shuts down.
    qvstest::LogCapture log;
    Platform p;
    ASSERT_NE(p.window, nullptr);
    EXPECT_TRUE(p.showsForm());
    ASSERT_TRUE(p.signIn(p.server()));
    EXPECT_EQ(p.account->lastUser(), "admin");
    EXPECT_EQ(p.account->lastDeviceFlag(), "iphone");

    NewQVSLiveViewController* live = p.window->liveViewController();
    ASSERT_NE(live, nullptr);
    EXPECT_EVENTUALLY(live->isVisible());
    EXPECT_TRUE(p.window->mainToolBar()->isVisible());
    EXPECT_FALSE(p.window->layoutView()->isVisible());
    // The live page takes the form's place in the window.
    EXPECT_EQ(live->parentWidget(), p.window->layoutView()->parentWidget());
    EXPECT_EQ(live->geometry(), p.window->centralWidget()->rect());

    const QAbstractItemModel* model = live->devOutlineView()->model();
    EXPECT_EQ(childNames(model), (QStringList{utf8("总部"), utf8("仓库录像机")}));
    const QModelIndex hq = model->index(0, 0);
    EXPECT_EQ(childNames(model, hq), QStringList{utf8("一楼")});
    const QModelIndex floor1 = model->index(0, 0, hq);
    EXPECT_EQ(childNames(model, floor1), (QStringList{utf8("大厅录像机"), utf8("门口摄像机")}));
    EXPECT_TRUE(model->hasChildren(floor1));
    // The second top-level entry is a device, not a directory, so it must not offer to expand.
    EXPECT_FALSE(model->hasChildren(model->index(1, 0)));
    // One list per directory level: the root, 总部 and 一楼.
    EXPECT_EQ(p.fake.requests(kDevList).size(), 3u);
    EXPECT_TRUE(log.contains("==============1,Longitude:116.23,Latitude:39.54"));

    // The grid: 16 tiles, none playing.
    QVDisplayManager* grid = live->displayManager();
    EXPECT_EQ(grid->currentLayout(), 16);
    EXPECT_TRUE(grid->isVisible());
    EXPECT_GT(grid->width(), live->devOutlineView()->width());

    live->devOutlineView()->expandAll();
    QTest::qWait(200);
    const QImage shot = guitest::grab(p.window);
    // The grid's black background fills most of its area.
    const QImage gridShot = guitest::grab(grid);
    EXPECT_GT(guitest::countNear(gridShot, guitest::kBlack, 8), gridShot.width() * gridShot.height() / 2);
    guitest::saveScreenshot(shot, "qvs-live-platform");
    p.window->close();
    // Read straight after close(), so the exit handler has to be called within it.
    EXPECT_EQ(p.exitStatus, 0);
}

TEST(QvsPlatform, RefusedLoginLeavesTheFormWithItsLastError) {
    Platform p;
    ASSERT_NE(p.window, nullptr);
    EXPECT_FALSE(p.signIn(p.server(), "admin", "wrong"));
    EXPECT_TRUE(p.showsForm());
    EXPECT_EQ(p.account->lastPassword(), "wrong");
    std::string text;
    EXPECT_EQ(p.lastError(&text), 4);
    EXPECT_EQ(text, "Client login fail, [4]Pwd error.");
    // A refused login must not go on to ask for the tree.
    EXPECT_TRUE(p.fake.requests(kDevList).empty());
    // A second press with the right password signs in on the same handle.
    const QVPlatformHandle first = NewQVSClientCore::client();
    EXPECT_TRUE(p.signIn(p.server()));
    EXPECT_EQ(NewQVSClientCore::client(), first);
    // The refused login and the accepted one.
    EXPECT_EQ(p.fake.requests(kLogin).size(), 2u);
    EXPECT_NE(p.window->liveViewController(), nullptr);
}

TEST(QvsPlatform, ServerTextWithoutPortOrWithAnotherServer) {
    Platform p;
    ASSERT_NE(p.window, nullptr);
    EXPECT_FALSE(p.signIn("127.0.0.1"));
    EXPECT_TRUE(p.showsForm());
    // Text without a port is turned down before any connection is made.
    EXPECT_EQ(p.fake.connectionCount(), 0u);
    EXPECT_FALSE(NewQVSClientCore::isLogined());

    // A server that is not there, then the right one: the sign-in reaches the
    // new server, so it did not keep the handle made for the first.
    uint16_t freePort = 0;
    {
        // Takes a port and gives it up at the end of the block, which leaves a number nobody is
        // expected to listen on. It differs from p.fake's port, which is in use meanwhile.
        fakes::PlatformFake gone;
        freePort = gone.port();
    }
    EXPECT_FALSE(p.signIn(QString("127.0.0.1:%1").arg(freePort)));
    // True although the sign-in just failed, and false after the text without a port, so this does
    // not tell whether a user is signed in.
    EXPECT_TRUE(NewQVSClientCore::isLogined());
    EXPECT_TRUE(p.showsForm());
    EXPECT_TRUE(p.signIn(p.server()));
    // Only the last attempt reached this platform.
    EXPECT_EQ(p.fake.requests(kLogin).size(), 1u);
}

TEST(QvsPlatform, TreeWithACycleEnds) {
    fakes::PlatformAccountConfig c;
    // Makes a directory entry listed under parent; the same id may be listed under several
    // parents, which is how the cycle is built.
    auto dir = [](uint32_t id, uint32_t parent, const char* name) {
        fakes::PlatformAccountNode n;
        n.id = id;
        n.parent = parent;
        n.type = 0;
        n.name = fakes::PlatformAccount::Gb18030(name);
        return n;
    };
    fakes::PlatformAccountNode camera;
    camera.id = 3;
    camera.parent = 2;
    camera.type = 2;
    camera.name = "cam";
    camera.devId = "CAM3";
    // 1 lists itself and 2; 2 lists 1 again and the root.
    c.nodes = {dir(1, 0, "甲"), dir(1, 1, "甲 again"), dir(2, 1, "乙"), dir(1, 2, "甲 below 乙"), dir(0, 2, "root"),
               camera};
    Platform p(c);
    ASSERT_NE(p.window, nullptr);
    ASSERT_TRUE(p.signIn(p.server()));
    const QAbstractItemModel* model = p.window->liveViewController()->devOutlineView()->model();
    EXPECT_EQ(childNames(model), QStringList{utf8("甲")});
    const QModelIndex a = model->index(0, 0);
    EXPECT_EQ(childNames(model, a), QStringList{utf8("乙")});
    EXPECT_EQ(childNames(model, model->index(0, 0, a)), QStringList{"cam"});
    // One list each for 0, 1 and 2. Listing 1 gives 1 again, which is dropped, and 2; listing 2
    // gives 1 and 0, both dropped, and the camera. Following a repeated id would ask for the same
    // lists without end.
    EXPECT_EQ(p.fake.requests(kDevList).size(), 3u);
}

}  // namespace
