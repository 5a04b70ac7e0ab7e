#pragma once
// The settings page: the snapshot and recording folders, the local password
// (first password, change, switch), title display on the tiles, the longest
// local recording and the live smoothing priority. Changes are stored at once
// and announced: "ChangeShowTitleNotification", "ChangePriorityNotification"
// and "ChanngeUserLoginCheck" (object 1 or 0).
#include <QString>
#include <functional>

#include "app/BaseViewController.h"

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;

// A folder shown as a row of its path components; a click on one makes its
// folder the control's folder. Its menu chooses another folder or shows the
// folder in the file manager.
class PathControl : public QWidget {
    Q_OBJECT
public:
    explicit PathControl(QWidget* parent = nullptr);
    void setPath(const QString& path);
    QString path() const { return _path; }
    // The folder of component i (counted from the root), as a click would choose it.
    QString pathOfComponent(int i) const;
    int componentCount() const;
    void clickComponent(int i);
    void setOpenPanelTitle(const QString& title) { _openPanelTitle = title; }

signals:
    // The user chose this folder (a component click or the menu's chooser).
    void pathChosen(const QString& path);
    void showInFileManager();

private:
    void rebuild();
    QString _path;
    QString _openPanelTitle;
};

class LocalConfigViewController : public BaseViewController {
    Q_OBJECT
public:
    // Box heights of the password box: collapsed, first-password form, change form.
    static constexpr int kCollapsed = 60, kNewPasswordForm = 140, kModifyForm = 180;

    // Asks the user for a folder (title, start folder); empty when cancelled.
    using FolderChooser = std::function<QString(QWidget* parent, const QString& title, const QString& start)>;
    // Replaces the folder dialog (tests); null restores it.
    static void setFolderChooser(FolderChooser chooser);
    static QString chooseFolder(QWidget* parent, const QString& title, const QString& start);

    explicit LocalConfigViewController(QWidget* parent = nullptr);

    void onChooseImagePath();
    void onChooseRecordPath();
    void onFinderImagePath();
    void onFinderRecordPath();
    void onChangeImagePath(const QString& path);
    void onChangeRecordPath(const QString& path);
    void onModifyLoginUserCheck(bool on);
    void onAddLoginUserPwd();
    void onClickModifyPwd();
    void onModifyLoginPwdOK();
    void onCancelModifyPwd();
    void onShowTittle(bool show);
    void onSetMaxRecordTime();
    void onOKSetMaxRecordTime() { onSetMaxRecordTime(); }
    void onSetPriorityType(int tag);
    void setPwdProtectBoxHeight(int height);

    QLineEdit* imageTextField() const { return _imageTextField; }
    QLineEdit* recordTextField() const { return _recordTextField; }
    PathControl* imagePathControl() const { return _imagePathControl; }
    PathControl* recordPathControl() const { return _recordPathControl; }
    QGroupBox* pwdProtectBox() const { return _pwdProtectBox; }
    QCheckBox* pwdProtectButton() const { return _pwdProtectButton; }
    QPushButton* modifyPwdButton() const { return _modifyPwdButton; }
    QPushButton* modifyCancelButton() const { return _modifyCancelButton; }
    QLineEdit* newPwdTextField() const { return _newPwdTextField; }
    QLineEdit* newConfirmPwdTextField() const { return _newConfirmPwdTextField; }
    QLineEdit* modifyOldPwdTF() const { return _modifyOldPwdTF; }
    QLineEdit* modifyNewPwdTF() const { return _modifyNewPwdTF; }
    QLineEdit* modifyConPwdTF() const { return _modifyConPwdTF; }
    QWidget* pwdLayoutView() const;
    QWidget* newPwdBox() const { return _newPwdBox; }
    QWidget* modifyBox() const { return _modifyBox; }
    QCheckBox* showTittleButton() const { return _showTittleButton; }
    QLineEdit* maxRecordTextField() const { return _maxRecordTextField; }
    QSpinBox* recordStepper() const { return _recordStepper; }
    QButtonGroup* priorityMatrix() const { return _priorityMatrix; }

private:
    void showPwdView(QWidget* view);
    void alert(const QString& text);

    QGroupBox* _pathManagerBox = nullptr;
    QLabel* _imageLabel = nullptr;
    QLabel* _videoLabel = nullptr;
    QLineEdit* _imageTextField = nullptr;
    QLineEdit* _recordTextField = nullptr;
    QPushButton* _imageButton = nullptr;
    QPushButton* _videoButton = nullptr;
    QStackedWidget* _pwdLayoutBox = nullptr;
    QGroupBox* _pwdProtectBox = nullptr;
    QCheckBox* _pwdProtectButton = nullptr;
    QPushButton* _modifyPwdButton = nullptr;
    QPushButton* _modifyCancelButton = nullptr;
    QWidget* _pwdContentView = nullptr;
    QWidget* _newPwdBox = nullptr;
    QLineEdit* _newPwdTextField = nullptr;
    QLineEdit* _newConfirmPwdTextField = nullptr;
    QWidget* _modifyBox = nullptr;
    QLineEdit* _modifyOldPwdTF = nullptr;
    QLineEdit* _modifyNewPwdTF = nullptr;
    QLineEdit* _modifyConPwdTF = nullptr;
    QGroupBox* _showTittleBox = nullptr;
    QCheckBox* _showTittleButton = nullptr;
    QGroupBox* _recordSetBox = nullptr;
    QLineEdit* _maxRecordTextField = nullptr;
    QSpinBox* _recordStepper = nullptr;
    QPushButton* _recordOKButton = nullptr;
    QGroupBox* _priorityBox = nullptr;
    QButtonGroup* _priorityMatrix = nullptr;
    PathControl* _imagePathControl = nullptr;
    PathControl* _recordPathControl = nullptr;
};
