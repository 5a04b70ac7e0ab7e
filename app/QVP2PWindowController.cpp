/*
 * Builds the main window and switches the pages inside it. The constructor sets up the toolbar
 * with unlabelled items; windowDidLoad then adds labels and menus and picks the first page.
 * Toolbar handlers go through showPage, which hides the page in view, makes the wanted one on
 * first use and hands it to showView; onLogin follows the same path for the password page but also
 * sets _locked and hides the toolbar. Pages are hidden, not deleted, so their slots keep them for
 * the next visit. A notification, received in channgeUserCheck, adds or removes the Exit item.
 */
#include "QVP2PWindowController.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QShortcut>
#include <QWidgetAction>
#include <cstdio>

#include "app/ConfigParamTool.h"
#include "app/MainMenu.h"
#include "app/UserManager.h"
#include "host/ExitHook.h"
#include "host/FileOpener.h"
#include "host/Localized.h"
#include "base/Log.h"
#include "app/NotificationNames.h"

namespace {

QString localized(const char* key) { return QString::fromStdString(host::Localized("", key)); }

QString menuString(const QString& key) {
    return QString::fromStdString(host::Localized("MenuStrings", key.toStdString()));
}

// The content area: the shown page always fills it, and every change of its
// size tells the pages.
class ContentView : public QWidget {
public:
    using QWidget::QWidget;
    // The page that follows this widget's size; null while none is shown.
    QWidget* page = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // The page gets its new geometry before the notification goes out, so observers that
        // measure it see the new size. The notification is posted even when no page is set.
        if (page) page->setGeometry(rect());
        host::NotificationCenter::defaultCenter().post(QString::fromLatin1(notification::kWindowDidResize));
    }
};

}  // namespace

QVP2PWindowController::QVP2PWindowController(QWidget* parent) : QMainWindow(parent) {
    setObjectName("QVP2PWindow");
    // The callback captures this window, so the token is kept for the destructor to remove the
    // observer.
    _userCheckToken = host::NotificationCenter::defaultCenter().addObserver(
        "ChanngeUserLoginCheck", this, [this](const host::Notification& n) { channgeUserCheck(n); });

    // Kept as a plain QWidget pointer, but showView and removeAllSubview cast it back to
    // ContentView without a check, so it must stay of that type.
    _contentView = new ContentView(this);
    _contentView->setObjectName("contentView");
    setCentralWidget(_contentView);

    // The window layout: its toolbar with the default items.
    _mainToolBar = new QToolBar("Toolbar", this);
    _mainToolBar->setObjectName("mainToolBar");
    _mainToolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    _mainToolBar->setIconSize(QSize(32, 32));
    addToolBar(Qt::TopToolBarArea, _mainToolBar);

    // The empty labels are filled in by windowDidLoad.
    _liveToolbarItem = makeItem("live", "", ":/resources/Menu_live.png", &QVP2PWindowController::onLive);
    _recordToolbarItem = makeItem("record", "", ":/resources/Menu_record.png", &QVP2PWindowController::onLocalRecord);
    _imageToolbarItem = makeItem("image", "", ":/resources/Menu_image.png", &QVP2PWindowController::onLocalImage);
    _configToolbarItem = makeItem("config", "", ":/resources/Menu_config.png", &QVP2PWindowController::onConfig);
    _homeToolbarItem = new QAction(QIcon(":/resources/Menu_home.png"), "Home", this);
    _homeToolbarItem->setObjectName("home");
    connect(_homeToolbarItem, &QAction::triggered, this, [this] { onHomeWeb(); });
    _loginToolbarItem = makeItem("Exit", "", ":/resources/Menu_logout.png", &QVP2PWindowController::onLogin);

    // The Exit item is left out here: channgeUserCheck appends it when the password is on.
    for (QAction* a : {_liveToolbarItem, _recordToolbarItem, _imageToolbarItem, _configToolbarItem})
        _mainToolBar->addAction(a);
    // The expanding spacer takes the free width and so pushes Home to the far end of the toolbar.
    auto* spacer = new QWidget(_mainToolBar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    QAction* space = _mainToolBar->addWidget(spacer);
    space->setObjectName("flexibleSpace");
    _mainToolBar->addAction(_homeToolbarItem);
}

QVP2PWindowController::~QVP2PWindowController() {
    host::NotificationCenter::defaultCenter().removeObserver(_userCheckToken);
}

// The window owns the item, so taking it off the toolbar does not delete it. The handler receives
// the item itself, which showPage uses to tell which page is current.
QAction* QVP2PWindowController::makeItem(const QString& identifier, const QString& label, const QString& image,
                                         void (QVP2PWindowController::*action)(QAction*)) {
    auto* item = new QAction(QIcon(image), label, this);
    item->setObjectName(identifier);
    if (action) connect(item, &QAction::triggered, this, [this, item, action] { (this->*action)(item); });
    return item;
}

// The item goes before the one now at that position. With the six default items, 1 puts it between
// live and record, while 6 or -1 appends it.
void QVP2PWindowController::insertToolbarItem(QAction* item, int position) {
    const QList<QAction*> items = _mainToolBar->actions();
    if (position >= 0 && position < items.size())
        _mainToolBar->insertAction(items[position], item);
    else
        _mainToolBar->addAction(item);
}

QStringList QVP2PWindowController::toolbarIdentifiers() const {
    QStringList ids;
    for (const QAction* a : _mainToolBar->actions()) ids << a->objectName();
    return ids;
}

void QVP2PWindowController::windowDidLoad() {
    setWindowTitle(ConfigParamTool::appName());
    initMainMenu();
    const std::pair<QAction*, const char*> labels[] = {{_loginToolbarItem, "Logout"},
                                                       {_liveToolbarItem, "Surveillance"},
                                                       {_recordToolbarItem, "Record"},
                                                       {_imageToolbarItem, "Snap-shot"},
                                                       {_configToolbarItem, "Config"}};
    for (const auto& [item, text] : labels) {
        // The label is also what the toolbar shows when it is customised.
        item->setText(localized(text));
        item->setIconText(localized(text));
    }
    // With the password on, the live page (and with it the device list file) waits
    // for the password: it is made when it is first shown.
    const bool passwordOn = UserManager::defaultUserManager().loginUserCheck();
    // Made ahead and kept hidden; onLive below finds the slot filled and only shows it.
    if (!passwordOn) {
        _liveController = makePage("LiveViewController", _contentView);
        _liveController->hide();
    }
    if (const QScreen* screen = QGuiApplication::primaryScreen()) setGeometry(screen->availableGeometry());
    update();

    if (passwordOn)
        onLogin(nullptr);
    else
        onLive(_liveToolbarItem);
    // Comes back to channgeUserCheck, which brings the Exit item in line with the setting at
    // startup.
    host::NotificationCenter::defaultCenter().post("ChanngeUserLoginCheck", passwordOn ? 1 : 0);
}

void QVP2PWindowController::initMainMenu() {
    MainMenuActions actions;
    actions.preferences = [this] {
        // The lock is tested here because showPage lifts it for whoever calls: without the test,
        // Preferences would open a page past the password.
        if (!_locked) onConfig(_configToolbarItem);
    };
    actions.help = [this] { emit helpRequested(); };
    buildMainMenu(menuBar(), this, actions);

    const QString name = ConfigParamTool::appName();
    const QList<QAction*> menus = menuBar()->actions();
    if (menus.isEmpty()) return;
    menus.first()->setText(name);
    const QList<QAction*> items = menus.first()->menu()->actions();
    // Titles are matched by position in the application menu, so a change of order in
    // buildMainMenu must be followed here. Positions not listed, such as 1 and 3, keep their text,
    // and those past the end are skipped.
    const std::pair<int, QString> titles[] = {
        {0, menuString("About") + " " + name}, {2, menuString("Preferences...")}, {4, menuString("Services")},
        {6, menuString("Hide") + " " + name},  {7, menuString("Hide Others")},    {8, menuString("Show All")},
        {10, menuString("Quit") + " " + name}};
    for (const auto& [at, title] : titles)
        if (at < items.size()) items[at]->setText(title);
    QMenu* help = menus.last()->menu();
    menus.last()->setText(menuString("Help"));
    if (help && !help->actions().isEmpty()) help->actions().first()->setText(name + " " + menuString("Help"));
}

void QVP2PWindowController::removeAllSubview() {
    if (!_mainViewController) return;
    _mainViewController->hide();
    // Cleared so that later resizes leave the hidden page alone; showView fits it again when it
    // returns.
    static_cast<ContentView*>(_contentView)->page = nullptr;
    _mainViewController = nullptr;
}

void QVP2PWindowController::showView() {
    if (!_mainViewController) return;
    static_cast<ContentView*>(_contentView)->page = _mainViewController;
    _mainViewController->setGeometry(_contentView->rect());
    _mainViewController->show();
    // Posted although the content area kept its size, since a page coming into view may have
    // missed earlier resizes.
    host::NotificationCenter::defaultCenter().post(QString::fromLatin1(notification::kWindowDidResize));
}

// The slot is a reference to the member for that page, so the page made here is remembered there.
void QVP2PWindowController::showPage(QAction* item, BaseViewController*& slot, const QString& className) {
    // A second click on the current item does nothing. A null item passes this test and shows the
    // page again.
    if (item && item == _currentItem) return;
    _currentItem = item;
    if (_locked) {
        _locked = false;
        for (QShortcut* s : findChildren<QShortcut*>()) s->setEnabled(true);
    }
    removeAllSubview();
    _mainToolBar->show();
    if (!slot) slot = makePage(className, _contentView);
    _mainViewController = slot;
    showView();
}

void QVP2PWindowController::onLive(QAction* item) { showPage(item, _liveController, "LiveViewController"); }

void QVP2PWindowController::onLocalRecord(QAction* item) {
    showPage(item, _localRecordController, "LocalRecordViewController");
}

void QVP2PWindowController::onLocalImage(QAction* item) {
    showPage(item, _localImageViewControllerEx, "LocalImageViewControllerEx");
}

void QVP2PWindowController::onConfig(QAction* item) {
    showPage(item, _localConfigController, "LocalConfigViewController");
}

// Also the way back to the password page during use: it stops the live view first, then locks.
void QVP2PWindowController::onLogin(QAction*) {
    host::NotificationCenter::defaultCenter().post(QString::fromLatin1(notification::kStopDeviceLive));
    // Until the password is given, no menu item or shortcut reaches a page.
    _locked = true;
    for (QShortcut* s : findChildren<QShortcut*>()) s->setEnabled(false);
    removeAllSubview();
    _mainToolBar->hide();
    if (!_loginViewController) _loginViewController = makePage("LoginViewController", _contentView);
    // Set on each visit; a page that is no LoginResultSource is shown without a delegate.
    if (auto* source = dynamic_cast<LoginResultSource*>(_loginViewController)) source->setLoginDelegate(this);
    _mainViewController = _loginViewController;
    showView();
    // Without this, logging out from the live page and in again would fail: onLive would find its
    // item still current and return with the window locked.
    _currentItem = nullptr;
}

void QVP2PWindowController::loginSuccess(bool success) {
    if (!success) return;
    // Queued even when called on the GUI thread, so the password page is not hidden in the middle
    // of its own call.
    QMetaObject::invokeMethod(this, [this] { onLive(_liveToolbarItem); }, Qt::QueuedConnection);
}

void QVP2PWindowController::onHomeWeb() {
    // A missing setting and an empty one are treated alike: a warning and no page.
    const QString address = ConfigParamTool::settings()->text(kHomePageAddress).value_or(QString());
    if (address.isEmpty()) {
        VOR_LOG_WARN("home page: no address set (setting %s)", kHomePageAddress);
        return;
    }
    if (!host::openWebAddress(address)) VOR_LOG_WARN("home page: cannot open %s", qPrintable(address));
}

void QVP2PWindowController::channgeUserCheck(const host::Notification& n) {
    const QList<QAction*> items = _mainToolBar->actions();
    // Looking at the last item first makes repeats harmless: two notifications with 1 leave one
    // Exit item, and 0 without one changes nothing.
    const bool lastIsExit = !items.isEmpty() && items.last()->objectName().toLower() == "exit";
    if (n.object.toLongLong() != 0) {
        if (!lastIsExit) _mainToolBar->addAction(_loginToolbarItem);
    } else if (lastIsExit) {
        _mainToolBar->removeAction(items.last());
    }
}

void QVP2PWindowController::closeEvent(QCloseEvent* event) {
    event->accept();
    host::exitApplication(0);
}
