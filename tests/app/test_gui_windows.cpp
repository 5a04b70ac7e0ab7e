// Each edition's main window under X: toolbar, menus, pages, the password
// start, resizing, closing through the exit hook, and the help window.
#include <gtest/gtest.h>

#include <QMenu>
#include <QMenuBar>
#include <QPdfDocument>
#include <QPdfView>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <functional>

#include "AppTestSupport.h"
#include "GuiTestSupport.h"
#include "app/FilePathManager.h"
#include "app/HelpWindowController.h"
#include "app/NewQVSWindowController.h"
#include "app/QVSAppDelegate.h"
#include "app/XMWindowController.h"
#include "host/ExitHook.h"
#include "host/FileOpener.h"

namespace {

using guitest::at;
using guitest::Rgb;

// An edition started in a fresh home, its exit recorded instead of taken.
struct Launch {
    // The order matters: the exit handler comes first so an exit during start-up is recorded, then
    // the user file is written, and only then does the delegate launch, so a password start finds
    // its file in place.
    explicit Launch(const QString& edition, bool passwordOn = false) : home(edition) {
        host::setExitHandler([this](int status) { exitStatus = status; });
        if (passwordOn) {
            const QString path = FilePathManager::userFilePath();
            // The home is fresh, so the folders above the user file may not exist yet; mkpath
            // creates the missing ones before Python opens the file for writing.
            QDir().mkpath(QFileInfo(path).absolutePath());
            apptest::python("plistlib.dump({'kLoginUserCheck': 1, 'kLoginUserItem': [{'kLoginUserName': 'admin'}]},"
                            " open(sys.argv[1], 'wb'))\n",
                            {path});
        }
        delegate.applicationDidFinishLaunching();
        // A launch without a window is let through here; tests that need one check for null
        // themselves. EXPECT is used because the fatal ASSERT macros return from the function and
        // do not compile in a constructor.
        if (delegate.windowController()) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(delegate.windowController()));
        }
        QCoreApplication::processEvents();
    }
    // The handler captures this, so it is removed before the object goes. Exit tasks still
    // registered run here, in the destructor body, while the delegate and the home exist.
    ~Launch() {
        host::setExitHandler(nullptr);
        host::runExitTasks();
    }
    // Null when the delegate has no window or one of another class, so tests assert on the result
    // before using it.
    QVP2PWindowController* window() const { return qobject_cast<QVP2PWindowController*>(delegate.windowController()); }

    // Declared before the delegate, so the home is set up before the delegate is constructed and
    // outlives it on destruction.
    apptest::TempHome home;
    QVSAppDelegate delegate;
    // Stays -1 until the program asks to exit, so a check for 0 also proves that the exit was
    // requested.
    int exitStatus = -1;
};

using apptest::Counter;

// Accent-coloured pixels in the button that shows the item (its image is drawn).
int imagePixels(QToolBar* bar, QAction* item) {
    // widgetForAction gives null for an action that is not in this toolbar; that counts as 0
    // pixels and fails the caller's check for more than 5.
    QWidget* button = bar->widgetForAction(item);
    return button ? guitest::countNear(guitest::grab(button), guitest::kAccent, 40) : 0;
}

// What one edition's window must look like: its toolbar identifiers in order, whether the window
// is an XMWindowController, and whether the toolbar is fixed, meaning it can be neither moved nor
// switched off.
struct EditionWindow {
    const char* edition;
    QStringList toolbar;
    bool xm;
    bool fixedToolbar;
};

// GoogleTest picks this overload up by argument lookup and shows the edition's name for a
// parameter instead of its raw bytes.
void PrintTo(const EditionWindow& e, std::ostream* os) { *os << e.edition; }

class EditionWindows : public testing::TestWithParam<EditionWindow> {};

TEST_P(EditionWindows, OpenWithTheirToolbarAndMenus) {
    const EditionWindow& e = GetParam();
    Launch app(e.edition);
    QVP2PWindowController* w = app.window();
    ASSERT_NE(w, nullptr);
    // Compared in both directions: an edition with xm false fails if it gets an
    // XMWindowController, just as one with xm true fails without it.
    EXPECT_EQ(dynamic_cast<XMWindowController*>(w) != nullptr, e.xm);
    EXPECT_EQ(w->objectName(), "QVP2PWindow");
    EXPECT_EQ(w->windowTitle(), e.edition);
    EXPECT_EQ(w->geometry().size(), QGuiApplication::primaryScreen()->availableGeometry().size());

    EXPECT_EQ(w->toolbarIdentifiers(), e.toolbar);
    QToolBar* bar = w->mainToolBar();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->isMovable(), !e.fixedToolbar);
    EXPECT_EQ(bar->toggleViewAction()->isEnabled(), !e.fixedToolbar);
    const std::map<QString, QString> labels = {{"live", "Surveillance"}, {"record", "Record"},
                                               {"image", "Snap-shot"},   {"config", "Config"},
                                               {"playback", "Playback"}, {"alert", "Alarm"}};
    // Items without an entry in labels, such as "home" and "flexibleSpace", are skipped. A missing
    // item would not show up in this loop; the comparison of the identifiers above catches that.
    for (QAction* item : bar->actions()) {
        const auto label = labels.find(item->objectName());
        if (label == labels.end()) continue;
        SCOPED_TRACE(qPrintable(item->objectName()));
        EXPECT_EQ(item->text(), label->second);
        auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(item));
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(button->isVisible());
        // Text and frame alone could pass for a button, so the image is proved by its
        // accent-coloured pixels in a grab of the button.
        EXPECT_GT(imagePixels(bar, item), 5);
    }

    // The live page is shown and fills the content area.
    ASSERT_NE(w->mainViewController(), nullptr);
    EXPECT_EQ(w->mainViewController(), w->liveController());
    EXPECT_EQ(w->mainViewController()->className(), "LiveViewController");
    EXPECT_EQ(w->mainViewController()->geometry(), w->contentView()->rect());
    EXPECT_EQ(w->currentItem(), w->liveToolbarItem());

    const QList<QAction*> menus = w->menuBar()->actions();
    ASSERT_EQ(menus.size(), 2);
    EXPECT_EQ(menus[0]->text(), e.edition);
    const QList<QAction*> items = menus[0]->menu()->actions();
    // The 11 entries include the separators at 1, 3, 5 and 9, which is why the texts sit at 0, 2,
    // 4, 6, 7, 8 and 10. Being an ASSERT, it also keeps the indexing below within the list.
    ASSERT_EQ(items.size(), 11);
    const QString name = e.edition;
    EXPECT_EQ(items[0]->text(), "About " + name);
    EXPECT_EQ(items[2]->text(), "Preferences...");
    EXPECT_EQ(items[4]->text(), "Services");
    EXPECT_EQ(items[6]->text(), "Hide " + name);
    EXPECT_EQ(items[7]->text(), "Hide Others");
    EXPECT_EQ(items[8]->text(), "Show All");
    EXPECT_EQ(items[10]->text(), "Quit " + name);
    for (int sep : {1, 3, 5, 9}) EXPECT_TRUE(items[sep]->isSeparator());
    EXPECT_EQ(menus[1]->text(), "Help");
    EXPECT_EQ(menus[1]->menu()->actions().first()->text(), name + " Help");

    guitest::saveScreenshot(guitest::grab(w), QString("window-") + e.edition);
}

// The edition becomes the test's name suffix, so it may hold only letters, digits and underscores.
// ZavikPro is the row without "playback" and with xm false; Pellor is the one with a fixed toolbar
// and "alert" in place of "home".
INSTANTIATE_TEST_SUITE_P(
    Editions, EditionWindows,
    testing::Values(
        EditionWindow{"ZavikPro", {"live", "record", "image", "config", "flexibleSpace", "home"}, false, false},
        EditionWindow{"vZavikSuper", {"live", "record", "image", "playback", "config", "flexibleSpace", "home"}, true,
                      false},
        EditionWindow{"KEST", {"live", "record", "image", "playback", "config", "flexibleSpace", "home"}, true, false},
        EditionWindow{"Pellor", {"live", "record", "image", "playback", "config", "flexibleSpace", "alert"}, true,
                      true}),
    [](const auto& info) { return std::string(info.param.edition); });

TEST(PlatformEditionWindow, OpensWithToolbarHiddenAndClosingEnds) {
    Launch app("ZavikQVS");
    // Launch::window() casts to QVP2PWindowController, so this test takes the delegate's
    // controller and casts it to the platform edition's class itself.
    auto* w = qobject_cast<NewQVSWindowController*>(app.delegate.windowController());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->objectName(), "NewQVSWindow");
    EXPECT_EQ(w->windowTitle(), "ZavikQVS");
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->mainToolBar()->isVisible());
    const QImage shot = guitest::grab(w);
    // No toolbar images anywhere in the window.
    EXPECT_EQ(guitest::countNear(shot, guitest::kAccent, 40), 0);
    guitest::saveScreenshot(shot, "window-ZavikQVS");
    w->close();
    EXPECT_EQ(app.exitStatus, 0);
}

TEST(MainWindow, ClosingEndsThroughTheExitHook) {
    Launch app("KEST");
    std::vector<std::string> ran;
    // The tasks are added in the reverse of the expected order: "settings" goes in first but must
    // run second. This shows that the stage decides the order, not the registration.
    host::addExitTask(host::ExitStage::SyncSettings, [&] { ran.push_back("settings"); });
    host::addExitTask(host::ExitStage::FinishRecordings, [&] { ran.push_back("recordings"); });
    app.window()->close();
    EXPECT_EQ(app.exitStatus, 0);
    EXPECT_EQ(ran, (std::vector<std::string>{"recordings", "settings"}));
}

// Without a stand-in exit handler: closing ends the running event loop with 0.
TEST(MainWindow, ClosingEndsTheEventLoop) {
    Launch app("Pellor");
    // Launch has just installed its recording handler; removing it lets the close take the real
    // exit path. The destructor clears the handler once more, which changes nothing.
    host::setExitHandler(nullptr);
    bool ran = false;
    host::addExitTask(host::ExitStage::SyncSettings, [&] { ran = true; });
    // The close is queued so that it happens inside exec(). Closing before the loop runs would
    // leave no loop to end.
    QTimer::singleShot(0, app.window(), [&] { app.window()->close(); });
    // A loop that would not end by itself fails the test instead of hanging it.
    QTimer guard;
    guard.setSingleShot(true);
    // 99 differs from the expected 0, so a loop ended by the guard after 5 s fails the check on
    // exec()'s result.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(ran);
}

TEST(MainWindow, PagesAreMadeOnceAndShownOneAtATime) {
    Launch app("vZavikSuper");
    auto* w = qobject_cast<XMWindowController*>(app.window());
    ASSERT_NE(w, nullptr);
    // Created after the launch, so resize notifications from start-up are not counted.
    Counter resized("WindowDidResizeNotification");

    // The shown page's item changes nothing.
    w->liveToolbarItem()->trigger();
    EXPECT_EQ(resized.count, 0);

    w->recordToolbarItem()->trigger();
    BaseViewController* record = w->mainViewController();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->className(), "LocalRecordViewController");
    EXPECT_TRUE(record->isVisible());
    EXPECT_FALSE(w->liveController()->isVisible());
    EXPECT_EQ(record->geometry(), w->contentView()->rect());
    // Switching the page posts the notification once though the window keeps its size; triggering
    // the shown page's item above posted none.
    EXPECT_EQ(resized.count, 1);

    QAction* playback = nullptr;
    for (QAction* a : w->mainToolBar()->actions())
        if (a->objectName() == "playback") playback = a;
    ASSERT_NE(playback, nullptr);
    playback->trigger();
    EXPECT_EQ(w->mainViewController(), w->playbackController());
    EXPECT_EQ(w->mainViewController()->className(), "PlaybackViewController");
    // Config comes last, so it is the page whose class name is checked after the loop.
    for (QAction* a : {w->imageToolbarItem(), w->configToolbarItem()}) {
        a->trigger();
        EXPECT_EQ(w->currentItem(), a);
    }
    EXPECT_EQ(w->mainViewController()->className(), "LocalConfigViewController");
    w->recordToolbarItem()->trigger();
    EXPECT_EQ(w->mainViewController(), record);  // the same page again
    // Counts visible pages among the content view's direct children; each true adds 1, so a page
    // left showing beneath another would give 2.
    int shownPages = 0;
    for (QObject* child : w->contentView()->children())
        if (auto* page = qobject_cast<BaseViewController*>(child)) shownPages += page->isVisible();
    EXPECT_EQ(shownPages, 1);
}

TEST(MainWindow, ResizingFitsThePageAndTellsThePagesOnce) {
    Launch app("ZavikPro");
    QVP2PWindowController* w = app.window();
    Counter resized("WindowDidResizeNotification");
    w->resize(1000, 700);
    // Under X the window manager may apply a resize later, so the window's size and then the
    // page's geometry are waited for rather than read at once.
    ASSERT_EVENTUALLY((w->size()) == (QSize(1000, 700)));
    ASSERT_EVENTUALLY((w->mainViewController()->geometry()) == (w->contentView()->rect()));
    // Leaves time for a surplus notification to arrive; without the wait, a second one could come
    // after the count was checked.
    QTest::qWait(50);
    EXPECT_EQ(resized.count, 1);
    EXPECT_LT(w->contentView()->height(), 700);  // the toolbar takes its part
}

TEST(MainWindow, HomeItemOpensTheConfiguredAddressOnly) {
    // Records the addresses instead of opening a browser. The test keeps its own shared pointer so
    // it can read the list while the opener is installed.
    struct Opener : host::FileOpener {
        bool openUrl(const QUrl& url) override {
            opened << url;
            return true;
        }
        QList<QUrl> opened;
    };
    auto opener = std::make_shared<Opener>();
    host::setFileOpener(opener);
    Launch app("ZavikPro");
    app.window()->homeToolbarItem()->trigger();
    EXPECT_TRUE(opener->opened.isEmpty());  // no address set: nothing opens
    // Set while the window is already open: the second trigger must use the new address without a
    // restart.
    ConfigParamTool::settings()->setText(kHomePageAddress, "https://example.org/home");
    app.window()->homeToolbarItem()->trigger();
    EXPECT_EQ(opener->opened, QList<QUrl>{QUrl("https://example.org/home")});
    host::setFileOpener(nullptr);
}

TEST(MainWindow, PasswordOnStartsOnThePasswordPage) {
    // Both counters exist before the launch because the notifications they count are posted during
    // start-up.
    Counter stopped("StopDeviceLiveNotification");
    Counter userCheck("ChanngeUserLoginCheck");
    Launch app("vZavikSuper", true);
    QVP2PWindowController* w = app.window();
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w->mainViewController(), nullptr);
    EXPECT_EQ(w->mainViewController()->className(), "LoginViewController");
    EXPECT_EQ(w->mainViewController(), w->loginViewController());
    EXPECT_FALSE(w->mainToolBar()->isVisible());
    EXPECT_EQ(w->currentItem(), nullptr);
    EXPECT_EQ(stopped.count, 1);
    EXPECT_EQ(userCheck.count, 1);
    EXPECT_EQ(userCheck.last.toInt(), 1);
    EXPECT_EQ(w->toolbarIdentifiers().last(), "Exit");
    guitest::saveScreenshot(guitest::grab(w), "window-vZavikSuper-password");

    // A correct password (reported from any thread) brings the live page back.
    std::thread([w] { w->loginSuccess(true); }).join();
    ASSERT_EVENTUALLY((w->currentItem()) == (w->liveToolbarItem()));
    EXPECT_EQ(w->mainViewController(), w->liveController());
    EXPECT_TRUE(w->mainToolBar()->isVisible());
    EXPECT_EQ(w->toolbarIdentifiers(),
              (QStringList{"live", "record", "image", "playback", "config", "flexibleSpace", "home", "Exit"}));
    guitest::saveScreenshot(guitest::grab(w), "window-vZavikSuper-unlocked");

    // Switched on again: still one "Exit"; off: gone; off again: nothing more removed.
    host::NotificationCenter::defaultCenter().post("ChanngeUserLoginCheck", 1);
    EXPECT_EQ(w->toolbarIdentifiers().count("Exit"), 1);
    host::NotificationCenter::defaultCenter().post("ChanngeUserLoginCheck", 0);
    EXPECT_EQ(w->toolbarIdentifiers().count("Exit"), 0);
    host::NotificationCenter::defaultCenter().post("ChanngeUserLoginCheck", 0);
    // A repeated "off" must not take away the item that now stands last, "home".
    EXPECT_EQ(w->toolbarIdentifiers().last(), "home");

    // The log-out item leads back to the password page.
    w->loginToolbarItem()->trigger();
    EXPECT_EQ(w->mainViewController(), w->loginViewController());
    EXPECT_FALSE(w->mainToolBar()->isVisible());
    // The first stop came from the password start, the second from logging out, so each way to the
    // password page stops the live channels once.
    EXPECT_EQ(stopped.count, 2);
    // A wrong password must change nothing. Events are processed first so that a page change
    // queued by the call would be seen.
    w->loginSuccess(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(w->mainViewController(), w->loginViewController());
}

// Share of dark (text) pixels in an image.
double darkShare(const QImage& image) {
    // Each pixel with a grey value below 80 adds 1. In a 400 by 300 image, 600 dark pixels give
    // 0.005. An empty image gives 0/0, which is not a number, so a "greater than" check on it is
    // false.
    int dark = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) dark += qGray(image.pixel(x, y)) < 80;
    return double(dark) / (image.width() * image.height());
}

TEST(HelpWindow, ShowsTheHelpDocumentOnEveryRequest) {
    Launch app("ZavikPro");
    app.delegate.onShowHelp();
    // The Help menu's item asks for another one.
    app.window()->menuBar()->actions().last()->menu()->actions().first()->trigger();
    const QList<HelpWindowController*> windows = app.delegate.helpWindows();
    // One window from the direct call and one from the menu item: a request opens a new window
    // even while another is open.
    ASSERT_EQ(windows.size(), 2);
    EXPECT_NE(windows[0], windows[1]);
    for (HelpWindowController* help : windows) {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(help));
        EXPECT_EQ(help->windowTitle(), "Help");
        EXPECT_EQ(help->document()->status(), QPdfDocument::Status::Ready);
        EXPECT_GE(help->document()->pageCount(), 1);
        EXPECT_EQ(help->view()->document(), help->document());
        EXPECT_EQ(help->document()->metaData(QPdfDocument::MetaDataField::Title).toString(), "Help");
    }
    // The page is drawn: mostly white paper with dark text on it.
    QImage shot;
    // The comma expression takes a new grab at each attempt and keeps it in shot, so the
    // white-paper check below uses the very image that passed the test for text.
    ASSERT_EVENTUALLY((shot = guitest::grab(windows[0]->view()->viewport()), darkShare(shot) > 0.005));
    EXPECT_GT(guitest::countNear(shot, Rgb{255, 255, 255}, 3), shot.width() * shot.height() / 4);
    guitest::saveScreenshot(guitest::grab(windows[0]), "help-window");
    for (HelpWindowController* help : windows) help->close();
    // Closed windows may leave the delegate's list only after further events, so the empty list is
    // waited for.
    ASSERT_EVENTUALLY(app.delegate.helpWindows().isEmpty());
}

// The help window closes without the window manager's title bar: by its
// "Close" button, Escape or Ctrl+W, with the keys pressed while reading.
TEST(HelpWindow, CloseButtonEscapeAndCtrlWCloseIt) {
    const struct {
        const char* way;
        std::function<void(HelpWindowController*)> close;
    } ways[] = {
        {"button", [](HelpWindowController* h) { QTest::mouseClick(h->closeButton(), Qt::LeftButton); }},
        {"Escape", [](HelpWindowController* h) { QTest::keyClick(h->view(), Qt::Key_Escape); }},
        {"Ctrl+W", [](HelpWindowController* h) { QTest::keyClick(h->view(), Qt::Key_W, Qt::ControlModifier); }},
    };
    for (const auto& w : ways) {
        SCOPED_TRACE(w.way);
        // QPointer turns null when the window is deleted, so the check after closing proves that
        // the window is gone and not merely hidden.
        QPointer<HelpWindowController> help = new HelpWindowController;
        help->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(help));
        // The keys are sent to the document view, as they would be while reading. The window is
        // made active and the view focused first, so that shortcuts can apply.
        help->activateWindow();
        help->view()->setFocus();
        ASSERT_TRUE(QTest::qWaitForWindowActive(help));
        // The button is in sight, below the document, and reads as a word.
        QPushButton* button = help->closeButton();
        EXPECT_TRUE(button->isVisible());
        EXPECT_EQ(button->text(), "Close");
        EXPECT_TRUE(help->rect().contains(button->geometry()));
        EXPECT_GE(button->geometry().top(), help->view()->geometry().bottom());
        // The button must be wider than its text, so that "Close" is not cut off.
        EXPECT_GT(button->width(), button->fontMetrics().horizontalAdvance(button->text()));
        w.close(help);
        EXPECT_EVENTUALLY(help.isNull());
        // Does nothing when the window has deleted itself, since the pointer is null by then.
        // After a failed close it removes the window, so the next way starts without it.
        delete help.data();
    }
}

// A failed load must return false and must also leave the view without a document, not with an
// empty or broken one.
TEST(HelpWindow, MissingDocumentLeavesTheViewEmpty) {
    host::PdfWindow window;
    EXPECT_FALSE(window.load(":/resources/no-such-document.pdf"));
    EXPECT_EQ(window.view()->document(), nullptr);
}

}  // namespace
