/*
 * Extends the base main window with a playback page and, under one application name, an alarm
 * page. windowDidLoad lets the base class load first, then inserts the actions that
 * toolbarItemForIdentifier makes. Triggering an action runs onPlayback or onAlert, which pass the
 * action, the page's controller member and its class name to showPage.
 */
#include "XMWindowController.h"

#include "app/ConfigParamTool.h"
#include "host/Localized.h"

XMWindowController::XMWindowController(QWidget* parent) : QVP2PWindowController(parent) {}

QAction* XMWindowController::toolbarItemForIdentifier(const QString& identifier) {
    const auto label = [](const char* key) { return QString::fromStdString(host::Localized("", key)); };
    if (identifier == "playback") {
        QAction* item = makeItem("playback", label("Playback"), ":/resources/Menu_playback.png", nullptr);
        // The action is captured because triggered does not pass it on, and showPage needs it.
        connect(item, &QAction::triggered, this, [this, item] { onPlayback(item); });
        return item;
    }
    if (identifier == "alert") {
        QAction* item = makeItem("alert", label("Alarm"), ":/resources/Menu_alert.png", nullptr);
        connect(item, &QAction::triggered, this, [this, item] { onAlert(item); });
        return item;
    }
    auto* item = new QAction(this);
    item->setObjectName(identifier);
    return item;
}

void XMWindowController::windowDidLoad() {
    QVP2PWindowController::windowDidLoad();
    insertToolbarItem(toolbarItemForIdentifier("playback"), 3);
    if (ConfigParamTool::appName() == "Pellor") {
        // Position 7 is counted with the playback item already inserted and the home item not yet
        // removed, so these steps must keep their order.
        insertToolbarItem(toolbarItemForIdentifier("alert"), 7);
        mainToolBar()->removeAction(homeToolbarItem());
        mainToolBar()->setMovable(false);
        mainToolBar()->setFloatable(false);
        // No menu to hide it either.
        mainToolBar()->toggleViewAction()->setEnabled(false);
        mainToolBar()->setContextMenuPolicy(Qt::PreventContextMenu);
        setContextMenuPolicy(Qt::NoContextMenu);
    }
}

void XMWindowController::onPlayback(QAction* item) { showPage(item, _playbackController, "PlaybackViewController"); }

void XMWindowController::onAlert(QAction* item) { showPage(item, _alertController, "AlertViewController"); }
