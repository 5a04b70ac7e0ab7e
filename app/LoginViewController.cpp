/*
 * Builds the password form and turns its controls into calls of onLogin and onExit. The
 * constructor makes and wires the widgets, then fills in a stored user name; after that the page
 * only reacts to clicks, Return and being shown. onLogin lets UserManager judge the typed password
 * and either presents an alert or reports success to the delegate, leaving what follows to it.
 */
#include "LoginViewController.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ConfigParamTool.h"
#include "app/UserManager.h"
#include "host/AlertPresenter.h"
#include "host/ExitHook.h"
#include "host/Localized.h"

namespace {

QString tr_(const char* key) { return QString::fromStdString(host::Localized("", key)); }

}  // namespace

LoginViewController::LoginViewController(QWidget* parent) : BaseViewController(parent) {
    _appnameLabel = new QLabel(QStringLiteral("%1 For Linux").arg(ConfigParamTool::appName()), this);
    _appnameLabel->setObjectName("appnameLabel");
    QFont big = _appnameLabel->font();
    big.setPointSize(big.pointSize() * 2);
    _appnameLabel->setFont(big);
    _appnameLabel->setAlignment(Qt::AlignCenter);

    _userInfoBox = new QGroupBox(this);
    _userInfoBox->setObjectName("userInfoBox");
    _userNameTextField = new QLineEdit(_userInfoBox);
    _userNameTextField->setObjectName("userNameTextField");
    _passwordTextField = new QLineEdit(_userInfoBox);
    _passwordTextField->setObjectName("passwordTextField");
    _passwordTextField->setEchoMode(QLineEdit::Password);
    _passwordLabel = new QLabel(tr_("Password"), _userInfoBox);
    _loginButton = new QPushButton(tr_("Login"), _userInfoBox);
    _loginButton->setObjectName("loginButton");
    _loginButton->setDefault(true);
    _exitButton = new QPushButton(tr_("Exit"), _userInfoBox);
    _exitButton->setObjectName("exitButton");
    // Part of the layout, without a use: registering is done on the settings page.
    _registerButton = new QPushButton(_userInfoBox);
    // The button has a parent but is added to no layout, so if it were not hidden it would appear
    // in the corner of the box.
    _registerButton->hide();

    auto* form = new QFormLayout;
    form->addRow(tr_("User"), _userNameTextField);
    form->addRow(_passwordLabel, _passwordTextField);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(_exitButton);
    buttons->addWidget(_loginButton);
    auto* box = new QVBoxLayout(_userInfoBox);
    box->addLayout(form);
    box->addLayout(buttons);
    _userInfoBox->setFixedWidth(360);

    auto* layout = new QVBoxLayout(this);
    // The spare height is split 1 to 2 with the stretch at the end: of 300 spare pixels 100 go
    // above the name and 200 below the box.
    layout->addStretch(1);
    layout->addWidget(_appnameLabel);
    layout->addSpacing(20);
    layout->addWidget(_userInfoBox, 0, Qt::AlignHCenter);
    layout->addStretch(2);

    connect(_loginButton, &QPushButton::clicked, this, [this] { onLogin(); });
    // Qt gives Return to a default button only in dialogs, so the password field calls onLogin
    // itself.
    connect(_passwordTextField, &QLineEdit::returnPressed, this, [this] { onLogin(); });
    connect(_exitButton, &QPushButton::clicked, this, [this] { onExit(); });
    connect(_registerButton, &QPushButton::clicked, this, [this] { onRegister(); });
    fillUserName();
}

// Takes the first user of the list; without users the field stays empty. The name is only a
// display aid, since onLogin does not read it.
void LoginViewController::fillUserName() {
    const QVariantList users = UserManager::defaultUserManager().allUser();
    if (!users.isEmpty()) _userNameTextField->setText(users.first().toMap().value("kLoginUserName").toString());
}

// Runs each time the page is shown, so the user can type the password at once when the page comes
// back.
void LoginViewController::showEvent(QShowEvent* event) {
    BaseViewController::showEvent(event);
    _passwordTextField->setFocus();
}

void LoginViewController::onLogin() {
    UserManager& users = UserManager::defaultUserManager();
    if (users.userCount() == 0) {
        // Presented as the platform presents an error of that domain and code 0.
        host::Alert a;
        a.messageText = QStringLiteral("The operation couldn't be completed. (%1 error 0.)").arg(QStringLiteral("请先注册用户"));
        a.buttons = {tr_("OK")};
        a.style = host::Alert::Style::Critical;
        host::alertPresenter()->present(std::move(a));
        return;
    }
    // Only the password is passed on; the text of the user name field plays no part in the check.
    if (users.checkUser({{"kLoginPassword", _passwordTextField->text()}})) {
        // Cleared before the delegate is told, so the page holds no password when it is shown
        // again. After a wrong password the text stays in the field.
        _passwordTextField->clear();
        // The delegate is null until setLoginDelegate is called.
        if (_delegate) _delegate->loginSuccess(true);
        return;
    }
    host::Alert a;
    a.informativeText = tr_("Password error");
    a.buttons = {QStringLiteral("Ok")};
    host::alertPresenter()->present(std::move(a));
}

void LoginViewController::onExit() { host::exitApplication(0); }
