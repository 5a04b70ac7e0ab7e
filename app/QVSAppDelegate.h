#pragma once
// The application's start: when the application object is ready, opens the
// main window of the edition the program was started as, and opens help windows.
#include <QList>
#include <QMainWindow>
#include <QObject>
#include <QPointer>

class HelpWindowController;

class QVSAppDelegate : public QObject {
    Q_OBJECT
public:
    explicit QVSAppDelegate(QObject* parent = nullptr);
    ~QVSAppDelegate() override;

    void applicationWillFinishLaunching() {}
    // Ignores SIGPIPE, then makes, loads and shows the edition's main window
    // (none for a name that is no edition).
    void applicationDidFinishLaunching();
    // Opens a further help window on every call.
    void onShowHelp();

    QMainWindow* windowController() const { return _windowController; }
    QList<HelpWindowController*> helpWindows() const;

private:
    QPointer<QMainWindow> _windowController;
    QList<QPointer<HelpWindowController>> _helpWindows;
};
