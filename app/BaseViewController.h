#pragma once
// The base of the main window's pages: it hears "WindowDidResizeNotification"
// (posted after the window was resized, after a page was shown, and after the
// grid left full screen) and calls windowDidResize(), which pages replace to
// lay themselves out again.
//
// Pages are made once, on first use, by class name through the page registry;
// a page that has no maker registered yet shows as an empty placeholder.
#include <QString>
#include <QWidget>
#include <functional>

#include "host/NotificationCenter.h"

class BaseViewController : public QWidget {
    Q_OBJECT
public:
    explicit BaseViewController(QWidget* parent = nullptr);
    ~BaseViewController() override;

    // The page's class name, also its object name.
    QString className() const { return objectName(); }

protected:
    virtual void windowDidResize() {}

private:
    host::NotificationCenter::Token _resizeToken = 0;
};

// The password page reports a correct password to its delegate (the main window).
class LoginResultDelegate {
public:
    virtual ~LoginResultDelegate() = default;
    virtual void loginSuccess(bool success) = 0;
};

// Implemented by the password page, so the window can make itself its delegate.
class LoginResultSource {
public:
    virtual ~LoginResultSource() = default;
    virtual void setLoginDelegate(LoginResultDelegate* delegate) = 0;
};

using PageMaker = std::function<BaseViewController*(QWidget* parent)>;

// Registers the maker of a page class ("LiveViewController", "LoginViewController",
// "LocalRecordViewController", "LocalImageViewControllerEx",
// "LocalConfigViewController", "PlaybackViewController", "AlertViewController").
void registerPage(const QString& className, PageMaker maker);
// Makes the page of that class (its object name set to the class name), or an
// empty placeholder page when no maker is registered.
BaseViewController* makePage(const QString& className, QWidget* parent);
