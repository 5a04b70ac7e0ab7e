/*
 * Signs in to the platform server and puts the live page over the form once a device tree has
 * arrived. onLogin reads and checks the form on the GUI thread and starts _worker, which logs in,
 * downloads the tree and queues signInDone back to the GUI thread. The widgets and _signingIn are
 * touched on the GUI thread only; the worker uses copies of the texts and the client pointer. Each
 * attempt that is not ignored ends with signInFinished.
 */
#include "NewQVSWindowController.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "base/Log.h"
#include "app/ConfigParamTool.h"
#include "app/MainMenu.h"
#include "app/platform/NewQVSClientCore.h"
#include "app/platform/NewQVSLiveViewController.h"
#include "host/ExitHook.h"
#include "host/Localized.h"

namespace {

QString tr_(const char* key) { return QString::fromStdString(host::Localized("", key)); }

// What the edition tells the platform it is.
constexpr const char* kDeviceFlag = "iphone";

// Reads one directory's list and calls itself for each subdirectory. path holds the ids from the
// starting directory down to the current one: with 0, 5, 9 on it, a child directory 5 is left out,
// while a child directory 7 is entered.
std::unique_ptr<QVTreeNode> downloadTree(VORuderoClient& client, uint32_t parentNodeId,
                                         std::shared_ptr<const QVDeviceItem> item, std::vector<uint32_t>& path) {
    auto node = std::make_unique<QVTreeNode>(std::move(item));
    const quintptr list = client.devListQuery(parentNodeId);
    client.devListMoveFirst(list);
    path.push_back(parentNodeId);
    while (std::shared_ptr<QVDeviceItem> child = client.devListGetNextNodeEx(list)) {
        if (!child->isDirectory()) {
            node->appendChild(std::make_unique<QVTreeNode>(std::move(child)));
            continue;
        }
        // A directory that is its own ancestor would be downloaded for ever.
        if (std::find(path.begin(), path.end(), child->dwNodeId) != path.end()) {
            VOR_LOG_WARN("device tree: directory %u repeats on its own path, left out", child->dwNodeId);
            continue;
        }
        // The id is copied first because child is moved from in the call below, where the order of
        // evaluating the arguments is not fixed.
        const uint32_t id = child->dwNodeId;
        node->appendChild(downloadTree(client, id, std::move(child), path));
    }
    // Taking the id off again lets the same directory appear in another branch; only a repeat on
    // one path is a cycle.
    path.pop_back();
    // Released after the subdirectories are done, so during the download one list is open for each
    // level of the current path.
    if (list) client.devListRelease(list);
    return node;
}

}  // namespace

NewQVSWindowController::NewQVSWindowController(QWidget* parent) : QMainWindow(parent) {
    setObjectName("NewQVSWindow");
    setWindowTitle(ConfigParamTool::appName());
    _toolBar = new QToolBar("Toolbar", this);
    _toolBar->setObjectName("mainToolBar");
    addToolBar(_toolBar);

    _contentView = new QStackedWidget(this);
    _contentView->setObjectName("contentView");
    _layoutView = new QWidget(_contentView);
    _layoutView->setObjectName("layoutView");
    _serverTextFiled = new QLineEdit(_layoutView);
    _serverTextFiled->setObjectName("serverTextFiled");
    _serverTextFiled->setPlaceholderText("host:port");
    _userIdTextFiled = new QLineEdit(_layoutView);
    _userIdTextFiled->setObjectName("userIdTextFiled");
    _passwordTextFiled = new QLineEdit(_layoutView);
    _passwordTextFiled->setObjectName("passwordTextFiled");
    _passwordTextFiled->setEchoMode(QLineEdit::Password);
    _loginButton = new QPushButton(tr_("Login"), _layoutView);
    _loginButton->setObjectName("loginButton");
    _loginButton->setDefault(true);
    _cancelButton = new QPushButton(tr_("Cancel"), _layoutView);
    _cancelButton->setObjectName("cancelButton");

    auto* box = new QWidget(_layoutView);
    auto* form = new QFormLayout;
    form->addRow(tr_("Server"), _serverTextFiled);
    form->addRow(tr_("User"), _userIdTextFiled);
    form->addRow(tr_("Password"), _passwordTextFiled);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(_cancelButton);
    buttons->addWidget(_loginButton);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->addLayout(form);
    boxLayout->addLayout(buttons);
    box->setFixedWidth(380);
    auto* layout = new QVBoxLayout(_layoutView);
    layout->addStretch(1);
    layout->addWidget(box, 0, Qt::AlignHCenter);
    layout->addStretch(2);
    _contentView->addWidget(_layoutView);
    setCentralWidget(_contentView);

    connect(_loginButton, &QPushButton::clicked, this, [this] { onLogin(); });
    // Return in the password field signs in directly, as the default button takes Return only in
    // dialogs.
    connect(_passwordTextFiled, &QLineEdit::returnPressed, this, [this] { onLogin(); });
    connect(_cancelButton, &QPushButton::clicked, this, [this] { onCancel(); });

    MainMenuActions actions;
    // No preferences callback is set, so buildMainMenu disables that item.
    actions.help = [this] { emit helpRequested(); };
    buildMainMenu(menuBar(), this, actions);
    resize(1024, 700);
}

// Destroying a std::thread that is still joinable terminates the program, and the worker uses this
// object. The wait can last as long as the running sign-in.
NewQVSWindowController::~NewQVSWindowController() { joinWorker(); }

// The toolbar stays hidden until signInDone shows it together with the live page.
void NewQVSWindowController::windowDidLoad() { _toolBar->hide(); }

void NewQVSWindowController::closeEvent(QCloseEvent* event) {
    event->accept();
    host::exitApplication(0);
}

// Blocks until the worker function has returned. Does nothing before the first sign-in or after an
// earlier join, so it can be called repeatedly.
void NewQVSWindowController::joinWorker() {
    if (_worker.joinable()) _worker.join();
}

// Writes host and port only on success. "host: 8000/x" gives port 8000, and text after a second
// colon is ignored.
bool NewQVSWindowController::parseServerText(const QString& text, QString* host, int* port) {
    const QStringList parts = text.split(':');
    if (parts.size() < 2) return false;
    // The port reads like an integer value: leading blanks, a sign, the digits
    // up to the first other character.
    const QString p = parts.at(1).trimmed();
    qsizetype end = 0;
    if (end < p.size() && (p[end] == '+' || p[end] == '-')) ++end;
    while (end < p.size() && p[end].isDigit() && p[end].unicode() < 0x80) ++end;
    // With no digits, as in "host:" or "host:abc", the conversion fails and ok stays false;
    // "host:70000" converts but fails the range check.
    bool ok = false;
    const int value = p.left(end).toInt(&ok);
    if (!ok || value < 1 || value > 65535) return false;
    *host = parts.at(0);
    *port = value;
    return true;
}

// Starts each download with an empty path, so calls share no state here.
std::unique_ptr<QVTreeNode> NewQVSWindowController::getDeviceList(VORuderoClient& client, uint32_t parentNodeId,
                                                                  std::shared_ptr<const QVDeviceItem> item) {
    std::vector<uint32_t> path;
    return downloadTree(client, parentNodeId, std::move(item), path);
}

void NewQVSWindowController::onLogin() {
    if (_signingIn) return;
    QString host;
    int port = 0;
    if (!parseServerText(_serverTextFiled->text(), &host, &port)) {
        VOR_LOG_WARN("sign-in: the server must be given as host:port");
        emit signInFinished(false);
        return;
    }
    // The texts are copied here because widgets must not be read from the worker.
    const QString user = _userIdTextFiled->text();
    const QString password = _passwordTextFiled->text();
    // Assigning to a std::thread that is still joinable would terminate the program.
    joinWorker();
    _signingIn = true;
    _loginButton->setEnabled(false);
    _client = &VORuderoClient::playerClient();
    VORuderoClient* client = _client;
    _worker = std::thread([this, client, host, port, user, password] {
        client->initParam(host, port, user, password, QString::fromLatin1(kDeviceFlag));
        // Without a signed-in user there is no tree to ask for: the form stays.
        std::shared_ptr<QVTreeNode> root;
        if (client->login() == 1) {
            auto rootItem = std::make_shared<QVDeviceItem>();
            rootItem->nodeName = QStringLiteral("root");
            root = getDeviceList(*client, 0, std::move(rootItem));
        }
        // Queued to the thread of this window. Calling signInDone directly would run it on the
        // worker, which would then try to join itself.
        QMetaObject::invokeMethod(this, [this, root] { signInDone(root); }, Qt::QueuedConnection);
    });
}

void NewQVSWindowController::signInDone(std::shared_ptr<QVTreeNode> root) {
    // Posting this call was the worker's last step, so the join hardly waits.
    joinWorker();
    _signingIn = false;
    _loginButton->setEnabled(true);
    // Covers a failed login (no root), an empty tree and a live page that already exists. In the
    // last case the new tree is dropped and the signal still reports true, because the page covers
    // the form.
    if (!root || root->childNodes().empty() || _liveViewController) {
        emit signInFinished(bool(_liveViewController));
        return;
    }
    auto* page = new NewQVSLiveViewController(_contentView);
    page->setDevTreeNode(std::move(root));
    _contentView->addWidget(page);
    _contentView->setCurrentWidget(page);
    _liveViewController = page;
    _toolBar->show();
    emit signInFinished(true);
}
