/*
 * Looks up the edition by the program's name, opens its main window and connects that window's
 * help request to onShowHelp. Windows have no parent and are deleted in the destructor; weak
 * pointers turn null if one is destroyed earlier, which makes the delete harmless.
 */
#include "QVSAppDelegate.h"

#include <csignal>

#include "app/ConfigParamTool.h"
#include "app/Edition.h"
#include "app/HelpWindowController.h"
#include "app/NewQVSWindowController.h"
#include "app/XMWindowController.h"

QVSAppDelegate::QVSAppDelegate(QObject* parent) : QObject(parent) {}

QVSAppDelegate::~QVSAppDelegate() {
    delete _windowController.data();
    for (auto& w : _helpWindows) delete w.data();
}

void QVSAppDelegate::applicationDidFinishLaunching() {
    // Writing to a socket closed by the peer then returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    const Edition* edition = findEdition(ConfigParamTool::appName());
    if (!edition) return;
    switch (edition->window) {
    case MainWindowKind::QVP2P:
    case MainWindowKind::XM: {
        QVP2PWindowController* w =
            edition->window == MainWindowKind::XM ? new XMWindowController() : new QVP2PWindowController();
        connect(w, &QVP2PWindowController::helpRequested, this, &QVSAppDelegate::onShowHelp);
        _windowController = w;
        w->windowDidLoad();
        w->show();
        break;
    }
    case MainWindowKind::NewQVS: {
        auto* w = new NewQVSWindowController();
        connect(w, &NewQVSWindowController::helpRequested, this, &QVSAppDelegate::onShowHelp);
        _windowController = w;
        w->show();
        // Here loading follows showing, the reverse of the other windows.
        w->windowDidLoad();
        break;
    }
    }
}

void QVSAppDelegate::onShowHelp() {
    auto* help = new HelpWindowController();
    _helpWindows.append(help);
    help->show();
}

QList<HelpWindowController*> QVSAppDelegate::helpWindows() const {
    QList<HelpWindowController*> open;
    // Entries of destroyed windows stay in the list as null and are skipped.
    for (const auto& w : _helpWindows)
        if (w) open.append(w.data());
    return open;
}
