#pragma once
// The main window of the platform-account edition "ZavikQVS": a form for the
// platform server ("host:port"), user id and password. A sign-in downloads the
// platform's device tree; when it has at least one top-level node the live page
// covers the form and the toolbar shows. Failures leave the form as it was.
//
// The sign-in runs on a worker (the connection, login and download may take
// many seconds); its tree comes back to the GUI thread. One sign-in runs at a
// time. Closing the window ends the program.
#include <QMainWindow>
#include <QPointer>
#include <memory>
#include <thread>

#include "app/platform/NewQVSLiveViewController.h"
#include "app/platform/QVDeviceItem.h"

class QLineEdit;
class QPushButton;
class QStackedWidget;
class VORuderoClient;

class NewQVSWindowController : public QMainWindow {
    Q_OBJECT
public:
    explicit NewQVSWindowController(QWidget* parent = nullptr);
    ~NewQVSWindowController() override;

    // Hides the toolbar.
    void windowDidLoad();
    // Starts a sign-in with the form's texts (ignored while one runs).
    void onLogin();
    void onCancel() {}
    void test() {}

    // Splits "host:port"; false when the text has no ":" or the port is no
    // port number.
    static bool parseServerText(const QString& text, QString* host, int* port);
    // The tree node of the item with the subtree below parentNodeId, depth first
    // in the server's order. Each list is released once read; a directory
    // already on the path from the root is left out.
    static std::unique_ptr<QVTreeNode> getDeviceList(VORuderoClient& client, uint32_t parentNodeId,
                                                     std::shared_ptr<const QVDeviceItem> item);

    QToolBar* mainToolBar() const { return _toolBar; }
    QLineEdit* serverTextFiled() const { return _serverTextFiled; }
    QLineEdit* userIdTextFiled() const { return _userIdTextFiled; }
    QLineEdit* passwordTextFiled() const { return _passwordTextFiled; }
    QPushButton* loginButton() const { return _loginButton; }
    QPushButton* cancelButton() const { return _cancelButton; }
    QWidget* layoutView() const { return _layoutView; }
    // The live page, once a tree was downloaded.
    NewQVSLiveViewController* liveViewController() const { return _liveViewController; }
    bool isSigningIn() const { return _signingIn; }

signals:
    void helpRequested();
    // A sign-in ended; shown: the live page covers the form.
    void signInFinished(bool shown);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void signInDone(std::shared_ptr<QVTreeNode> root);
    void joinWorker();

    QToolBar* _toolBar;
    QStackedWidget* _contentView;
    QWidget* _layoutView;
    QLineEdit* _serverTextFiled;
    QLineEdit* _userIdTextFiled;
    QLineEdit* _passwordTextFiled;
    QPushButton* _loginButton;
    QPushButton* _cancelButton;
    VORuderoClient* _client = nullptr;
    QPointer<NewQVSLiveViewController> _liveViewController;
    bool _signingIn = false;
    std::thread _worker;
};
