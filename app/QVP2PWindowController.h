#pragma once
// The main window of the device-list editions: a toolbar whose items show one
// page each in the content area, one page at a time; the password page
// (without toolbar) when the local password is switched on; the application
// menu named after the edition. Closing the window ends the program.
//
// Toolbar items, by identifier (object name), in their default order:
//   "live" Surveillance, "record" Record, "image" Snap-shot, "config" Config,
//   "flexibleSpace", "home" (opens the home web page).
// "Exit" (Logout: shows the password page) is appended last while the password
// is switched on. XMWindowController inserts "playback" and "alert".
#include <QAction>
#include <QMainWindow>
#include <QToolBar>

#include "app/BaseViewController.h"
#include "host/NotificationCenter.h"

class QVP2PWindowController : public QMainWindow, public LoginResultDelegate {
    Q_OBJECT
public:
    explicit QVP2PWindowController(QWidget* parent = nullptr);
    ~QVP2PWindowController() override;

    // The loading steps: title, menus, labels, the live page, the frame, then
    // the password page or the live page. Run once by whoever made the window.
    virtual void windowDidLoad();

    void onLive(QAction* item);
    void onLocalRecord(QAction* item);
    void onLocalImage(QAction* item);
    void onConfig(QAction* item);
    void onLogin(QAction* item = nullptr);
    void onHomeWeb();
    // Any thread: a correct password shows the live page (on the GUI thread).
    void loginSuccess(bool success) override;

    QToolBar* mainToolBar() const { return _mainToolBar; }
    QAction* loginToolbarItem() const { return _loginToolbarItem; }
    QAction* liveToolbarItem() const { return _liveToolbarItem; }
    QAction* recordToolbarItem() const { return _recordToolbarItem; }
    QAction* imageToolbarItem() const { return _imageToolbarItem; }
    QAction* configToolbarItem() const { return _configToolbarItem; }
    QAction* homeToolbarItem() const { return _homeToolbarItem; }
    QAction* currentItem() const { return _currentItem; }
    BaseViewController* mainViewController() const { return _mainViewController; }
    BaseViewController* liveController() const { return _liveController; }
    BaseViewController* loginViewController() const { return _loginViewController; }
    QWidget* contentView() const { return _contentView; }
    // Whether the password page shows (no menu item or shortcut reaches a page).
    bool isLocked() const { return _locked; }
    // Identifiers of the toolbar's items, in order.
    QStringList toolbarIdentifiers() const;

signals:
    // The Help menu's item: the application opens a help window.
    void helpRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

    // Shows the page of a toolbar item, making it on first use.
    void showPage(QAction* item, BaseViewController*& slot, const QString& className);
    void removeAllSubview();
    void showView();
    void initMainMenu();
    // A toolbar item with label, image and action (none: the caller connects it).
    QAction* makeItem(const QString& identifier, const QString& label, const QString& image,
                      void (QVP2PWindowController::*action)(QAction*));
    void insertToolbarItem(QAction* item, int position);

private:
    void channgeUserCheck(const host::Notification& n);

    QToolBar* _mainToolBar = nullptr;
    QAction* _loginToolbarItem = nullptr;
    QAction* _liveToolbarItem = nullptr;
    QAction* _recordToolbarItem = nullptr;
    QAction* _imageToolbarItem = nullptr;
    QAction* _configToolbarItem = nullptr;
    QAction* _homeToolbarItem = nullptr;
    QAction* _currentItem = nullptr;
    QWidget* _contentView = nullptr;

    BaseViewController* _mainViewController = nullptr;
    BaseViewController* _liveController = nullptr;
    BaseViewController* _localRecordController = nullptr;
    BaseViewController* _localImageViewControllerEx = nullptr;
    BaseViewController* _localConfigController = nullptr;
    BaseViewController* _loginViewController = nullptr;

    host::NotificationCenter::Token _userCheckToken = 0;
    // The password page shows: pages are out of reach.
    bool _locked = false;
};
