#pragma once
// The password page: the lock screen the main window shows at start while the
// local password is switched on, and after "Logout". A registered password
// (whatever the user name) unlocks: the page tells its delegate, the window.
#include <QPointer>

#include "app/BaseViewController.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

class LoginViewController : public BaseViewController, public LoginResultSource {
    Q_OBJECT
public:
    explicit LoginViewController(QWidget* parent = nullptr);

    void setLoginDelegate(LoginResultDelegate* delegate) override { _delegate = delegate; }

    void onLogin();
    // Ends the application with status 0.
    void onExit();
    // Does nothing: users are registered on the settings page.
    void onRegister() {}

    QLineEdit* userNameTextField() const { return _userNameTextField; }
    QLineEdit* passwordTextField() const { return _passwordTextField; }
    QPushButton* loginButton() const { return _loginButton; }
    QPushButton* exitButton() const { return _exitButton; }
    QLabel* appnameLabel() const { return _appnameLabel; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void fillUserName();

    QGroupBox* _userInfoBox = nullptr;
    QLineEdit* _userNameTextField = nullptr;
    QLineEdit* _passwordTextField = nullptr;
    QLabel* _passwordLabel = nullptr;
    QPushButton* _loginButton = nullptr;
    QPushButton* _exitButton = nullptr;
    QPushButton* _registerButton = nullptr;
    LoginResultDelegate* _delegate = nullptr;  // not owned
    QLabel* _appnameLabel = nullptr;
};
