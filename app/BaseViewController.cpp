/*
 * Ties each page's resize subscription to its own lifetime through a token, and builds pages from
 * a table of maker functions keyed by class name.
 */
#include "BaseViewController.h"

#include <QHash>
#include <QPalette>

#include "app/NotificationNames.h"

namespace {

// The table is built on the first call, so registering from a static initialiser in another file
// works too.
QHash<QString, PageMaker>& makers() {
    static QHash<QString, PageMaker> m;
    return m;
}

}  // namespace

BaseViewController::BaseViewController(QWidget* parent) : QWidget(parent) {
    _resizeToken = host::NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(notification::kWindowDidResize), this, [this](const host::Notification&) { windowDidResize(); });
}

BaseViewController::~BaseViewController() { host::NotificationCenter::defaultCenter().removeObserver(_resizeToken); }

void registerPage(const QString& className, PageMaker maker) { makers().insert(className, std::move(maker)); }

BaseViewController* makePage(const QString& className, QWidget* parent) {
    const auto it = makers().constFind(className);
    // Calling an empty std::function throws, hence the second test. A maker that returns null also
    // ends in the plain base widget.
    BaseViewController* page = it != makers().constEnd() && *it ? (*it)(parent) : nullptr;
    if (!page) page = new BaseViewController(parent);
    page->setObjectName(className);
    return page;
}
