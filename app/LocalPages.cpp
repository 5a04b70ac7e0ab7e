/*
 * Fills the page registry with name and factory pairs, so that a page can be created from its name
 * alone.
 */
#include "LocalPages.h"

#include "app/AlertViewController.h"
#include "app/LocalConfigViewController.h"
#include "app/LocalImageViewControllerEx.h"
#include "app/LocalRecordViewController.h"
#include "app/LoginViewController.h"

// Each factory passes the parent it receives to the new page, which leaves the page's lifetime to
// Qt's parent ownership.
void registerLocalPages() {
    registerPage(QStringLiteral("LoginViewController"), [](QWidget* p) { return new LoginViewController(p); });
    registerPage(QStringLiteral("LocalConfigViewController"), [](QWidget* p) { return new LocalConfigViewController(p); });
    registerPage(QStringLiteral("AlertViewController"), [](QWidget* p) { return new AlertViewController(p); });
    registerPage(QStringLiteral("LocalRecordViewController"), [](QWidget* p) { return new LocalRecordViewController(p); });
    registerPage(QStringLiteral("LocalImageViewControllerEx"), [](QWidget* p) { return new LocalImageViewControllerEx(p); });
}
