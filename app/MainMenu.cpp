/*
 * Fills a menu bar with the application and Help menus, connecting each usable item to an alert,
 * the window, the exit hook or a callback of the caller. Separators count as positions in the
 * application menu, so adding or moving an item shifts those after it.
 */
#include "MainMenu.h"

#include <QAction>
#include <QMenu>
#include <QWidget>

#include "app/ConfigParamTool.h"
#include "host/AlertPresenter.h"
#include "host/ExitHook.h"

void buildMainMenu(QMenuBar* bar, QWidget* window, const MainMenuActions& actions) {
    // Starting from an empty bar keeps a second call from adding the menus twice.
    bar->clear();
    QMenu* app = bar->addMenu(ConfigParamTool::appName());
    app->setObjectName("applicationMenu");
    QObject::connect(app->addAction("About"), &QAction::triggered, [] {
        host::Alert about;
        about.style = host::Alert::Style::Informational;
        about.messageText = ConfigParamTool::appName();
        about.informativeText = "Version " + ConfigParamTool::version();
        host::alertPresenter()->present(about);
    });
    app->addSeparator();
    QAction* preferences = app->addAction("Preferences...");
    // By default Qt may move an item with such a title to another menu on some platforms; NoRole
    // keeps it here.
    preferences->setMenuRole(QAction::NoRole);
    // An empty std::function throws when called, so it must not be connected.
    if (actions.preferences)
        QObject::connect(preferences, &QAction::triggered, actions.preferences);
    else
        preferences->setEnabled(false);
    app->addSeparator();
    // No desktop-wide services or hiding of other programs here.
    app->addMenu("Services")->setEnabled(false);
    app->addSeparator();
    QObject::connect(app->addAction("Hide"), &QAction::triggered, window, &QWidget::showMinimized);
    app->addAction("Hide Others")->setEnabled(false);
    app->addAction("Show All")->setEnabled(false);
    app->addSeparator();
    QAction* quit = app->addAction("Quit");
    quit->setShortcut(QKeySequence::Quit);
    QObject::connect(quit, &QAction::triggered, [] { host::exitApplication(0); });

    QMenu* help = bar->addMenu("Help");
    help->setObjectName("helpMenu");
    QAction* showHelp = help->addAction("Help");
    if (actions.help) QObject::connect(showHelp, &QAction::triggered, actions.help);
}
