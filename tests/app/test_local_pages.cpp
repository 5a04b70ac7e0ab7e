// The settings page, the password page, the locked window, the alarm page and
// the snapshot browser under X, with the real widgets.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QTableView>
#include <QTest>
#include <thread>

#include "AppTestSupport.h"
#include "GuiTestSupport.h"
#include "VORudero/OpenDisplay.h"
#include "app/AlertViewController.h"
#include "app/DisplayManager.h"
#include "app/FilePathManager.h"
#include "app/LiveViewController.h"
#include "app/LocalConfigViewController.h"
#include "app/LocalImageViewControllerEx.h"
#include "app/LocalPages.h"
#include "app/LoginViewController.h"
#include "app/QVAlarmManager.h"
#include "app/QVSAppDelegate.h"
#include "app/XMWindowController.h"
#include "host/AlertPresenter.h"
#include "host/ExitHook.h"
#include "host/FileOpener.h"

namespace {

// Keeps alerts without answering them. It has no lock, so it suits pages that raise their alerts
// on the test's own thread.
struct RecordedAlerts : host::AlertPresenter {
    void present(host::Alert a) override { alerts.push_back(std::move(a)); }
    std::vector<host::Alert> alerts;
};

// Installs the recording presenter for the life of the object. The presenter member is initialised
// before the constructor body runs, although it is declared last, and the destructor takes it out
// again even when an assertion leaves the test early.
struct Alerts {
    Alerts() { host::setAlertPresenter(presenter); }
    ~Alerts() { host::setAlertPresenter(nullptr); }
    std::vector<host::Alert>& list() { return presenter->alerts; }
    std::shared_ptr<RecordedAlerts> presenter = std::make_shared<RecordedAlerts>();
};

using apptest::Counter;

// Notes the address and reports success, so no desktop application is started.
struct Opener : host::FileOpener {
    bool openUrl(const QUrl& url) override {
        opened << url;
        return true;
    }
    QList<QUrl> opened;
};

class SettingsPage : public ::testing::Test {
protected:
    // Asks for the manager at each call instead of keeping a reference, because a test resets the
    // default manager and has to reach the new one afterwards.
    UserManager& users() { return UserManager::defaultUserManager(); }
    apptest::TempHome home;
    Alerts alerts;
};

TEST_F(SettingsPage, FirstPasswordMismatchAndChange) {
    LocalConfigViewController page;
    page.resize(700, 700);
    page.show();
    // The checks with isVisible() need this: a widget in a window that is not shown always reports
    // false.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_FALSE(page.pwdProtectButton()->isChecked());
    EXPECT_FALSE(page.modifyPwdButton()->isVisible());
    // The height tells which form is open: 60 for none, 140 for the first password and 180 for the
    // change.
    EXPECT_EQ(page.pwdProtectBox()->height(), 60);
    for (QLineEdit* f : {page.newPwdTextField(), page.newConfirmPwdTextField(), page.modifyOldPwdTF(),
                         page.modifyNewPwdTF(), page.modifyConPwdTF()})
        EXPECT_EQ(f->echoMode(), QLineEdit::Password);

    // Counts the posts from here on and keeps the last value, which is the state of the switch.
    Counter check("ChanngeUserLoginCheck");
    // Switched on without a user: the first-password form; the switch is not stored yet.
    QTest::mouseClick(page.pwdProtectButton(), Qt::LeftButton);
    EXPECT_EQ(page.pwdProtectBox()->height(), 140);
    EXPECT_EQ(page.pwdLayoutView(), page.newPwdBox());
    EXPECT_FALSE(users().loginUserCheck());
    EXPECT_EQ(check.count, 0);

    // The two entries differ, so the attempt must end in an alert and leave the user list empty.
    page.newPwdTextField()->setText("abc");
    page.newConfirmPwdTextField()->setText("abd");
    page.onAddLoginUserPwd();
    ASSERT_EQ(alerts.list().size(), 1u);
    EXPECT_EQ(alerts.list()[0].informativeText, "The password you input are not identical.");
    EXPECT_TRUE(alerts.list()[0].messageText.isEmpty());
    EXPECT_EQ(users().userCount(), 0);

    // Just the confirmation is entered again: a refused attempt leaves the first field's text in
    // place.
    page.newConfirmPwdTextField()->setText("abc");
    page.onAddLoginUserPwd();
    EXPECT_EQ(users().userCount(), 1);
    EXPECT_TRUE(users().loginUserCheck());
    EXPECT_TRUE(users().checkUser({{"kLoginPassword", "abc"}}));
    // The form asks for a password alone; the user name is filled in as admin.
    EXPECT_EQ(users().allUser().first().toMap().value("kLoginUserName"), QVariant("admin"));
    // Adding the password and switching the protection on together post one notification.
    EXPECT_EQ(check.count, 1);
    EXPECT_EQ(check.last.toInt(), 1);
    EXPECT_EQ(page.pwdProtectBox()->height(), 60);
    EXPECT_TRUE(page.modifyPwdButton()->isVisible());

    // Change: a wrong old password keeps the old one.
    QTest::mouseClick(page.modifyPwdButton(), Qt::LeftButton);
    EXPECT_EQ(page.pwdProtectBox()->height(), 180);
    EXPECT_EQ(page.pwdLayoutView(), page.modifyBox());
    EXPECT_TRUE(page.modifyCancelButton()->isVisible());
    // The two new entries agree, so the old password is the one thing left to refuse.
    page.modifyOldPwdTF()->setText("wrong");
    page.modifyNewPwdTF()->setText("xyz");
    page.modifyConPwdTF()->setText("xyz");
    page.onModifyLoginPwdOK();
    ASSERT_EQ(alerts.list().size(), 2u);
    EXPECT_EQ(alerts.list()[1].informativeText, "Invalid old password.");
    EXPECT_TRUE(users().checkUser({{"kLoginPassword", "abc"}}));
    // Now both the old password and the confirmation are wrong, and the alert names the mismatch,
    // so the new pair is compared before the old password is looked at.
    page.modifyConPwdTF()->setText("xy");
    page.onModifyLoginPwdOK();
    EXPECT_EQ(alerts.list().back().informativeText, "The password you input are not identical.");
    page.modifyOldPwdTF()->setText("abc");
    page.modifyConPwdTF()->setText("xyz");
    page.onModifyLoginPwdOK();
    // Still three, so the successful change raises no alert.
    EXPECT_EQ(alerts.list().size(), 3u);
    EXPECT_TRUE(users().checkUser({{"kLoginPassword", "xyz"}}));
    EXPECT_FALSE(users().checkUser({{"kLoginPassword", "abc"}}));
    EXPECT_EQ(page.pwdProtectBox()->height(), 60);
    EXPECT_FALSE(page.modifyCancelButton()->isVisible());
    guitest::saveScreenshot(guitest::grab(&page), "settings-page");

    // Off, then on again without a new password.
    QTest::mouseClick(page.pwdProtectButton(), Qt::LeftButton);
    EXPECT_FALSE(users().loginUserCheck());
    EXPECT_EQ(check.last.toInt(), 0);
    QTest::mouseClick(page.pwdProtectButton(), Qt::LeftButton);
    EXPECT_TRUE(users().loginUserCheck());
    EXPECT_EQ(check.last.toInt(), 1);
    // One post for the first password, one for switching off and one for switching on. Changing
    // the password posted nothing.
    EXPECT_EQ(check.count, 3);
    // Stored for the next start.
    UserManager::resetDefaultUserManager();
    EXPECT_TRUE(users().loginUserCheck());
    EXPECT_TRUE(users().checkUser({{"kLoginPassword", "xyz"}}));
}

TEST_F(SettingsPage, RecordMinutesTitlePriorityAndFolders) {
    LocalConfigViewController page;
    EXPECT_EQ(page.maxRecordTextField()->text(), "15");
    // The field and the stepper both show minutes, while the setting is kept in seconds.
    EXPECT_EQ(page.recordStepper()->value(), 15);
    EXPECT_EQ(page.priorityMatrix()->checkedId(), 0);
    // The order of the rows matters: 20 minutes stores 1200 seconds, and the three refused entries
    // must leave that value standing. From "7x" the leading digit is read, which gives 7 times 60,
    // or 420.
    const std::pair<const char*, int> minutes[] = {{"20", 1200}, {"0", 1200}, {"abc", 1200}, {"-3", 1200}, {"7x", 420}};
    for (const auto& [text, stored] : minutes) {
        page.maxRecordTextField()->setText(text);
        page.onSetMaxRecordTime();
        EXPECT_EQ(ConfigParamTool::maxSecondRecord(), stored) << text;
    }
    // The stepper follows the last accepted text.
    EXPECT_EQ(page.recordStepper()->value(), 7);
    page.recordStepper()->setValue(9);  // the stepper edits the field
    EXPECT_EQ(page.maxRecordTextField()->text(), "9");
    EXPECT_EQ(ConfigParamTool::maxSecondRecord(), 540);

    Counter title("ChangeShowTitleNotification"), priority("ChangePriorityNotification");
    // A click made in code works although the page is not shown.
    page.showTittleButton()->click();
    EXPECT_TRUE(ConfigParamTool::isShowTitle());
    EXPECT_EQ(title.count, 1);
    page.priorityMatrix()->button(1)->click();
    EXPECT_EQ(ConfigParamTool::priority(), 1);
    EXPECT_EQ(priority.count, 1);

    // "Choose" stores and shows the folder; a path-control click only stores it.
    LocalConfigViewController::setFolderChooser([](QWidget*, const QString&, const QString&) { return QString("/tmp/shots"); });
    // The chooser set above answers in place of a dialog, so the call returns with a folder at
    // once.
    page.onChooseImagePath();
    EXPECT_EQ(page.imageTextField()->text(), "/tmp/shots");
    EXPECT_EQ(FilePathManager::imageFolderPath(), "/tmp/shots");
    // Component 0 is the root, so 1 is the first folder below it.
    page.imagePathControl()->clickComponent(1);  // "/tmp"
    EXPECT_EQ(FilePathManager::imageFolderPath(), "/tmp");
    EXPECT_EQ(page.imageTextField()->text(), "/tmp/shots");
    LocalConfigViewController::setFolderChooser([](QWidget*, const QString&, const QString&) { return QString(); });
    // An empty string from the chooser stands for a cancelled dialog.
    page.onChooseRecordPath();  // cancelled: nothing changes
    // Looks for the key itself, because a path read through a getter could be a default and hide a
    // stored value.
    EXPECT_FALSE(ConfigParamTool::settings()->contains(kRecordPath));
    // The chooser is shared by the whole class, so it is put back for later tests.
    LocalConfigViewController::setFolderChooser(nullptr);
}

// The page's notifications reach the live page's tiles.
TEST_F(SettingsPage, TitleSwitchReachesLiveTiles) {
    // Exists before the switch is clicked, since the title reaches its tiles through a
    // notification.
    LiveViewController live;
    LocalConfigViewController page;
    OpenDisplay* tile = live.displayManager()->displayAtChannel(0);
    ASSERT_NE(tile, nullptr);
    EXPECT_FALSE(tile->showTitle());
    page.showTittleButton()->click();
    EXPECT_TRUE(tile->showTitle());
    // Tile 15 is checked as well as tile 0, so the change is not limited to the first tile.
    EXPECT_TRUE(live.displayManager()->displayAtChannel(15)->showTitle());
    page.showTittleButton()->click();
    EXPECT_FALSE(tile->showTitle());
}

// The fixture is its own login delegate, and results holds what the page reported, in order.
class PasswordPage : public ::testing::Test, public LoginResultDelegate {
protected:
    void loginSuccess(bool ok) override { results.push_back(ok); }
    apptest::TempHome home;
    Alerts alerts;
    std::vector<bool> results;
};

TEST_F(PasswordPage, UnlocksWithTheRegisteredPasswordOnly) {
    {
        // This first page is built while no user is registered. The one below is built after the
        // user was added and shows the name from the start.
        LoginViewController page;
        page.setLoginDelegate(this);
        EXPECT_EQ(page.appnameLabel()->text(), "vZavikSuper For Linux");
        EXPECT_EQ(page.passwordTextField()->echoMode(), QLineEdit::Password);
        page.onLogin();
        ASSERT_EQ(alerts.list().size(), 1u);
        EXPECT_TRUE(alerts.list()[0].messageText.contains(QString("请先注册用户"))) << alerts.list()[0].messageText.toStdString();
        // With nobody registered the attempt ends in an alert and the delegate hears nothing.
        EXPECT_TRUE(results.empty());
    }
    UserManager::defaultUserManager().addUser({{"kLoginPassword", "open sesame"}, {"kLoginUserName", "admin"}});
    LoginViewController page;
    page.setLoginDelegate(this);
    EXPECT_EQ(page.userNameTextField()->text(), "admin");
    // A different name does not prevent the login below: the password alone decides.
    page.userNameTextField()->setText("anyone");
    // The beginning of the right password, which must not be enough.
    page.passwordTextField()->setText("open");
    QTest::mouseClick(page.loginButton(), Qt::LeftButton);
    ASSERT_EQ(alerts.list().size(), 2u);
    EXPECT_EQ(alerts.list()[1].informativeText, "Password error");
    EXPECT_EQ(alerts.list()[1].buttons, QStringList{"Ok"});
    // A wrong password stays in the field; after a successful login the field is cleared.
    EXPECT_EQ(page.passwordTextField()->text(), "open");
    // A failed attempt is not reported as false: the delegate is called for a success alone.
    EXPECT_TRUE(results.empty());
    page.passwordTextField()->setText("open sesame");
    // Return in the password field does the same as the login button.
    QTest::keyClick(page.passwordTextField(), Qt::Key_Return);
    EXPECT_EQ(results, std::vector<bool>{true});
    EXPECT_TRUE(page.passwordTextField()->text().isEmpty());

    int exitStatus = -1;
    // Takes the place of ending the process, which would otherwise end the test run at the click.
    // It writes to a local variable, so it is removed before the test returns.
    host::setExitHandler([&](int s) { exitStatus = s; });
    QTest::mouseClick(page.exitButton(), Qt::LeftButton);
    EXPECT_EQ(exitStatus, 0);
    host::setExitHandler(nullptr);
}

// Start with the password on: the live page and the device list wait for the
// password, and no menu item or shortcut reaches a page meanwhile.
TEST(LockedWindow, LivePageWaitsForThePassword) {
    // The pages are registered before the application object starts, so that the window can create
    // them.
    registerLivePages();
    registerLocalPages();
    apptest::TempHome home("vZavikSuper");
    UserManager::defaultUserManager().addUser({{"kLoginPassword", "pw"}, {"kLoginUserName", "admin"}});
    UserManager::defaultUserManager().setLoginUserCheck(true);
    // Makes the start below read the stored user and switch, as a new run of the program would.
    UserManager::resetDefaultUserManager();
    QVSAppDelegate delegate;
    delegate.applicationDidFinishLaunching();
    auto* w = qobject_cast<QVP2PWindowController*>(delegate.windowController());
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    EXPECT_TRUE(w->isLocked());
    // No live page exists while the window is locked, so there is nothing behind the password page
    // to reach.
    EXPECT_EQ(w->liveController(), nullptr);
    auto* login = qobject_cast<LoginViewController*>(w->loginViewController());
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(w->mainViewController(), login);
    guitest::saveScreenshot(guitest::grab(w), "password-page");

    // Preferences... from the application menu does not get past the password.
    QMenu* appMenu = w->menuBar()->actions().first()->menu();
    // Triggers the third entry directly, without opening the menu.
    appMenu->actions()[2]->trigger();
    EXPECT_EQ(w->mainViewController(), login);

    login->passwordTextField()->setText("pw");
    login->onLogin();
    // The live page may appear after the login call has returned, so the test waits both for its
    // creation and for its display.
    ASSERT_EVENTUALLY(w->liveController() != nullptr && w->mainViewController() == w->liveController());
    EXPECT_FALSE(w->isLocked());
    const QList<QShortcut*> shortcuts = w->findChildren<QShortcut*>();
    // Without this the loop below would pass with no shortcuts to look at.
    EXPECT_FALSE(shortcuts.isEmpty());
    for (QShortcut* s : shortcuts) EXPECT_TRUE(s->isEnabled());

    // Logged out again: the live page's full-screen key is out of reach.
    w->loginToolbarItem()->trigger();
    EXPECT_TRUE(w->isLocked());
    for (QShortcut* s : w->findChildren<QShortcut*>()) EXPECT_FALSE(s->isEnabled());
    appMenu->actions()[2]->trigger();
    EXPECT_EQ(w->mainViewController(), login);
    // Deleting the window may ask for the program's end, so an empty handler stands in while it is
    // taken down.
    host::setExitHandler([](int) {});
    delete w;
    host::setExitHandler(nullptr);
}

TEST(AlarmPage, ShowsTheListAndReloadsOnTheGuiThread) {
    apptest::TempHome home("Pellor");
    // Makes the folder that the later save() writes its file into.
    QDir().mkpath(QFileInfo(FilePathManager::alarmFilePath()).absolutePath());
    AlarmInfo a{};
    // A type with a text of its own in column 3. The second alarm below has type 9, which has
    // none, and its cell stays without data.
    a.nAlarmType = 2;
    a.AlarmTime = {2013, 5, 1, 10, 0, 0, 0};
    QVAlarmItem first(a);
    first.setDevName("Gate");
    // Added before the page is built, so the page has to show an existing list without a
    // notification.
    QVAlarmManager::shareManager()->addAlarm(first);

    AlertViewController page;
    page.resize(700, 300);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QAbstractItemModel* m = page.tableView()->model();
    ASSERT_EQ(m->rowCount(), 1);
    // Rows are numbered from 1.
    EXPECT_EQ(m->index(0, 0).data(), QVariant(1));
    EXPECT_EQ(m->index(0, 3).data(), QVariant(QString("移动侦测报警")));
    // Channels are shown plus one: channel 0 here gives 1, and channel 3 below gives 4.
    EXPECT_EQ(m->index(0, 4).data(), QVariant(1));

    // From a session thread, as the live page hands alarms over.
    std::thread([] {
        AlarmInfo b{};
        b.nAlarmType = 9;
        b.Channel = 3;
        b.AlarmTime = {2013, 5, 1, 10, 0, 5, 0};
        QVAlarmItem item(b);
        item.setDevName("Yard");
        // Saving and announcing depend on the alarm having been accepted.
        if (QVAlarmManager::shareManager()->addAlarm(item)) {
            QVAlarmManager::shareManager()->save();
            host::NotificationCenter::defaultCenter().post("RemoteAlertChanngeNotification");
        }
    }).join();
    // The thread has ended, but this thread ran no events while joining it, so the reload takes
    // place during this wait.
    ASSERT_EVENTUALLY(m->rowCount() == 2);
    EXPECT_EQ(m->index(1, 0).data(), QVariant(2));
    EXPECT_EQ(m->index(1, 2).data(), QVariant("Yard"));
    EXPECT_FALSE(m->index(1, 3).data().isValid());
    EXPECT_EQ(m->index(1, 4).data(), QVariant(4));
    guitest::saveScreenshot(guitest::grab(&page), "alarm-page");
}

// ---- snapshot browser ----

QList<LocalFileItem> items(const QStringList& names) {
    QList<LocalFileItem> out;
    for (const QString& n : names) {
        LocalFileItem i;
        i.setFileName("/x/" + n);
        out << i;
    }
    return out;
}

// Titles are the last part of the path, so "/x/K" reads as K.
QStringList titles(const ImageBrowserModel& m) {
    QStringList out;
    for (const LocalFileItem& i : m.images()) out << i.imageTitle();
    return out;
}

TEST(SnapshotBrowser, MovesAndRemovesInTheList) {
    struct Case {
        QList<int> rows;
        // A gap in the list as it was before the move: 0 is before the first item and 4 after the
        // last. Moving rows 0 and 1 to 3 puts K and L in front of N, which gives M, K, L, N.
        int dest;
        QStringList after;
    } cases[] = {
        {{1, 2}, 0, {"L", "M", "K", "N"}},
        {{0, 1}, 3, {"M", "K", "L", "N"}},
        {{3}, 0, {"N", "K", "L", "M"}},
        {{0}, 4, {"L", "M", "N", "K"}},
        {{2, 0}, 2, {"L", "K", "M", "N"}},
    };
    for (const Case& c : cases) {
        ImageBrowserModel m;
        m.setImages(items({"K", "L", "M", "N"}));
        // The last case names its rows as 2, 0 and still gets K before M: the moved items keep
        // their list order, not the order in which they were named.
        EXPECT_TRUE(m.moveItemsAtIndexes(c.rows, c.dest));
        EXPECT_EQ(titles(m), c.after) << c.dest;
    }
    ImageBrowserModel m;
    m.setImages(items({"K", "L", "M", "N"}));
    // Both rows count in the list before the removal, so N and L go.
    m.removeItemsAtIndexes({3, 1});
    EXPECT_EQ(titles(m), (QStringList{"K", "M"}));
}

class SnapshotPage : public ::testing::Test {
protected:
    void SetUp() override {
        folder = home.path() + "/shots";
        QDir().mkpath(folder);
        // Stored before a page is built, so that the page lists this folder.
        FilePathManager::saveImageFolderPath(folder);
        const std::pair<const char*, QColor> files[] = {
            {"Image-1.jpeg", Qt::red}, {"Image-2.png", Qt::green}, {"Image-3.bmp", Qt::blue}, {"Image-4.jpg", Qt::yellow}};
        for (const auto& [name, colour] : files) {
            QImage img(160, 120, QImage::Format_RGB32);
            img.fill(colour);
            // The extension decides the format in which the picture is written.
            ASSERT_TRUE(img.save(folder + "/" + name));
        }
        // The opener is shared by the program, so TearDown takes it out again.
        host::setFileOpener(opener);
    }
    void TearDown() override { host::setFileOpener(nullptr); }
    apptest::TempHome home;
    QString folder;
    std::shared_ptr<Opener> opener = std::make_shared<Opener>();
};

TEST_F(SnapshotPage, ListsOpensRemovesAndRebuildsOnce) {
    LocalImageViewControllerEx page;
    page.resize(800, 500);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // Sorted because the order of the folder listing is not part of what is tested.
    QStringList listed = titles(*page.model());
    listed.sort();
    EXPECT_EQ(listed, (QStringList{"Image-1.jpeg", "Image-2.png", "Image-3.bmp"}));  // not .jpg
    // Thumbnails are drawn: the browser shows the pictures' colours.
    QImage shot;
    // Each try takes a new picture of the view before counting, since thumbnails can appear late.
    // The distance of 30 leaves room for the colour loss of JPEG, and both the red and the blue
    // picture need more than 500 matching points.
    ASSERT_EVENTUALLY((shot = guitest::grab(page.imageBrowser()->viewport()),
                       guitest::countNear(shot, {255, 0, 0}, 30) > 500 && guitest::countNear(shot, {0, 0, 255}, 30) > 500));
    guitest::saveScreenshot(guitest::grab(&page), "snapshot-page");
    // Kept for the comparison after the rebuild, where no further decoding may have happened.
    const int decoded = page.model()->thumbnailsDecoded();
    EXPECT_GE(decoded, 3);

    // Selecting opens the file with the desktop's application.
    EXPECT_TRUE(opener->opened.isEmpty());
    // Making a row current is enough to open its file; no mouse click is involved.
    page.imageBrowser()->setCurrentIndex(page.model()->index(1));
    ASSERT_EQ(opener->opened.size(), 1);
    EXPECT_EQ(opener->opened[0], QUrl::fromLocalFile(page.model()->images()[1].fileName()));

    // Removed from the list only.
    const QString removed = page.model()->images()[0].fileName();
    page.model()->removeItemsAtIndexes({0});
    EXPECT_EQ(page.model()->rowCount(), 2);
    EXPECT_TRUE(QFileInfo::exists(removed));

    // A burst of resize notices rebuilds the list once, with the file back; the
    // thumbnails come from the cache.
    const int loads = page.loads();
    for (int i = 0; i < 5; ++i) host::NotificationCenter::defaultCenter().post("WindowDidResizeNotification");
    ASSERT_EVENTUALLY(page.loads() == loads + 1);
    // Waits on after the first rebuild, so that a second one arriving late would be noticed.
    QTest::qWait(200);
    EXPECT_EQ(page.loads(), loads + 1);
    // Two entries become three again, because the removed picture was still in the folder.
    EXPECT_EQ(page.model()->rowCount(), 3);
    // Drawing the view asks for the thumbnails again, which gives the unchanged decode count below
    // its meaning.
    guitest::grab(page.imageBrowser()->viewport());
    EXPECT_EQ(page.model()->thumbnailsDecoded(), decoded);

    page.zoomSlider()->setValue(64);
    // The slider's value is both the width and the height of a thumbnail.
    EXPECT_EQ(page.imageBrowser()->iconSize(), QSize(64, 64));
}

}  // namespace
