#pragma once
// The main window of the platform-account edition "ZavikQVS". Its pages come
// with that edition's own work; until then it shows an empty content area. Its
// toolbar is hidden once the window has loaded. Closing it ends the program.
#include <QMainWindow>

class NewQVSWindowController : public QMainWindow {
    Q_OBJECT
public:
    explicit NewQVSWindowController(QWidget* parent = nullptr);
    void windowDidLoad();

    QToolBar* mainToolBar() const { return _toolBar; }

signals:
    void helpRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QToolBar* _toolBar;
};
