#include "NewQVSWindowController.h"

#include <QCloseEvent>
#include <QMenuBar>
#include <QToolBar>

#include "app/BaseViewController.h"
#include "app/ConfigParamTool.h"
#include "app/MainMenu.h"
#include "host/ExitHook.h"

NewQVSWindowController::NewQVSWindowController(QWidget* parent) : QMainWindow(parent) {
    setObjectName("NewQVSWindow");
    setWindowTitle(ConfigParamTool::appName());
    _toolBar = new QToolBar("Toolbar", this);
    _toolBar->setObjectName("mainToolBar");
    addToolBar(_toolBar);
    setCentralWidget(makePage("NewQVSLiveViewController", this));
    MainMenuActions actions;
    actions.help = [this] { emit helpRequested(); };
    buildMainMenu(menuBar(), this, actions);
    resize(1024, 700);
}

void NewQVSWindowController::windowDidLoad() { _toolBar->hide(); }

void NewQVSWindowController::closeEvent(QCloseEvent* event) {
    event->accept();
    host::exitApplication(0);
}
