/*
 * Builds the settings page and writes changes straight to the stored settings, posting a
 * notification where other pages have to react. The constructor creates the widgets, fills them
 * from the stored state and connects the actions last, so filling them writes nothing back. A path
 * control shows a folder as a row of clickable components and reports only what the user picks.
 * The record length appears in a text field and a spin box, which onSetMaxRecordTime keeps in
 * step. The password forms share one stack, and the height of their box decides whether it shows.
 */
#include "LocalConfigViewController.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdlib>
#include <mutex>

#include "app/ConfigParamTool.h"
#include "app/FilePathManager.h"
#include "app/NotificationNames.h"
#include "app/UserManager.h"
#include "host/AlertPresenter.h"
#include "host/FileOpener.h"
#include "host/Localized.h"
#include "host/NotificationCenter.h"

namespace {

QString tr_(const char* key) { return QString::fromStdString(host::Localized("", key)); }

// Guards g_chooser, which setFolderChooser replaces and chooseFolder copies.
std::mutex g_chooserMutex;
LocalConfigViewController::FolderChooser g_chooser;

// The leading integer of a text, as a text-to-integer conversion reads it (0 without digits).
int leadingInt(const QString& text) {
    // Text after the number is ignored: " 12abc" gives 12, and "abc" or an empty text gives 0. The
    // clamp to a million either way keeps the later conversion of minutes to seconds within an
    // int, at 60,000,000 at most.
    const QByteArray b = text.trimmed().toLatin1();
    const long v = std::strtol(b.constData(), nullptr, 10);
    return int(std::clamp<long>(v, -1000000, 1000000));
}

void post(const char* name, const QVariant& object = {}) {
    host::NotificationCenter::defaultCenter().post(QString::fromLatin1(name), object);
}

}  // namespace

// ---- path control ----

PathControl::PathControl(QWidget* parent) : QWidget(parent) {
    // rebuild() relies on this layout being there and being a QHBoxLayout.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // The menu lives on the stack, which works because exec() returns only after it has
        // closed.
        QMenu menu(this);
        menu.addAction(tr_("Choose") + QStringLiteral("…"), this, [this] {
            const QString chosen = LocalConfigViewController::chooseFolder(this, _openPanelTitle, _path);
            // An empty result means the user cancelled; the path stays and no signal goes out.
            if (chosen.isEmpty()) return;
            setPath(chosen);
            // The signal is sent here and in clickComponent, not in setPath, so a path set by the
            // program is shown without being stored again.
            emit pathChosen(chosen);
        });
        menu.addAction(tr_("Show in File Manager"), this, [this] { emit showInFileManager(); });
        menu.exec(mapToGlobal(at));
    });
}

void PathControl::setPath(const QString& path) {
    // Cleaning drops doubled and trailing slashes and resolves "..", so "/a//b/../c/" becomes
    // "/a/c" before it is split into components.
    _path = QDir::cleanPath(path);
    rebuild();
}

// The root counts as a component of its own: "/home/media" has 3 (the root, home, media), the
// relative "a/b" has 2.
int PathControl::componentCount() const {
    return int(_path.split(QLatin1Char('/'), Qt::SkipEmptyParts).size()) + (_path.startsWith('/') ? 1 : 0);
}

// Gives the path from the start up to and including component i. For "/home/media", 0 is "/", 1 is
// "/home" and 2 is "/home/media"; for the relative "a/b", 0 is "a". An index out of range gives an
// empty string, which clickComponent takes as nothing to do.
QString PathControl::pathOfComponent(int i) const {
    const QStringList parts = _path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const bool absolute = _path.startsWith('/');
    if (absolute && i == 0) return QStringLiteral("/");
    // An absolute path has the root at index 0, so index i covers i names; a relative path starts
    // with a name and covers i + 1.
    const int upto = absolute ? i : i + 1;
    if (upto <= 0 || upto > parts.size()) return {};
    return (absolute ? QStringLiteral("/") : QString()) + parts.mid(0, upto).join('/');
}

void PathControl::clickComponent(int i) {
    const QString p = pathOfComponent(i);
    if (p.isEmpty()) return;
    // Picking a parent shortens the path to it, so the components below it disappear from the row.
    setPath(p);
    emit pathChosen(p);
}

void PathControl::rebuild() {
    QLayout* row = layout();
    while (QLayoutItem* item = row->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (int i = 0; i < componentCount(); ++i) {
        const QString p = pathOfComponent(i);
        auto* b = new QToolButton(this);
        // The root needs its own case, because the section after its last slash is empty and the
        // button would have no text.
        b->setText(p == "/" ? QStringLiteral("/") : p.section('/', -1));
        b->setAutoRaise(true);
        b->setToolTip(p);
        connect(b, &QToolButton::clicked, this, [this, i] { clickComponent(i); });
        row->addWidget(b);
    }
    // The stretch at the end keeps the buttons together on the left.
    static_cast<QHBoxLayout*>(row)->addStretch(1);
}

// ---- the page ----

void LocalConfigViewController::setFolderChooser(FolderChooser chooser) {
    std::lock_guard l(g_chooserMutex);
    g_chooser = std::move(chooser);
}

QString LocalConfigViewController::chooseFolder(QWidget* parent, const QString& title, const QString& start) {
    // The chooser is copied under the lock and called after it is released: it may stay open for
    // long, and it could itself call setFolderChooser without a deadlock. An empty chooser leads
    // to the Qt dialog below.
    FolderChooser chooser;
    {
        std::lock_guard l(g_chooserMutex);
        chooser = g_chooser;
    }
    if (chooser) return chooser(parent, title, start);
    QFileDialog dialog(parent, title, start);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, tr_("Choose"));
    // Cancelling the dialog gives an empty string, the value callers check before they store
    // anything.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

LocalConfigViewController::LocalConfigViewController(QWidget* parent) : BaseViewController(parent) {
    // Media folders.
    _pathManagerBox = new QGroupBox(tr_("Media path"), this);
    _imageLabel = new QLabel(tr_("Snap-shot"), _pathManagerBox);
    _videoLabel = new QLabel(tr_("Record"), _pathManagerBox);
    _imageTextField = new QLineEdit(_pathManagerBox);
    // The field only displays the folder; it changes through the button's dialog, so a typed path
    // is never stored unchecked by a choice.
    _imageTextField->setReadOnly(true);
    _recordTextField = new QLineEdit(_pathManagerBox);
    _recordTextField->setReadOnly(true);
    _imageButton = new QPushButton(tr_("Choose"), _pathManagerBox);
    _videoButton = new QPushButton(tr_("Choose"), _pathManagerBox);
    _imagePathControl = new PathControl(_pathManagerBox);
    _imagePathControl->setOpenPanelTitle(tr_("Choose a directory of images"));
    _recordPathControl = new PathControl(_pathManagerBox);
    _recordPathControl->setOpenPanelTitle(tr_("Choose a directory of record"));
    auto* paths = new QGridLayout(_pathManagerBox);
    paths->addWidget(_imageLabel, 0, 0);
    paths->addWidget(_imageTextField, 0, 1);
    paths->addWidget(_imageButton, 0, 2);
    paths->addWidget(_imagePathControl, 1, 1, 1, 2);
    paths->addWidget(_videoLabel, 2, 0);
    paths->addWidget(_recordTextField, 2, 1);
    paths->addWidget(_videoButton, 2, 2);
    paths->addWidget(_recordPathControl, 3, 1, 1, 2);

    // Password.
    _pwdProtectBox = new QGroupBox(tr_("Password settings"), this);
    _pwdProtectButton = new QCheckBox(tr_("Protection"), _pwdProtectBox);
    _modifyPwdButton = new QPushButton(tr_("Modify"), _pwdProtectBox);
    _modifyCancelButton = new QPushButton(tr_("Cancel"), _pwdProtectBox);
    // Cancel belongs to the modify form and is shown only while that is open.
    _modifyCancelButton->hide();
    auto passwordField = [](QWidget* parent) {
        auto* f = new QLineEdit(parent);
        f->setEchoMode(QLineEdit::Password);
        return f;
    };
    // The first page added is the current one, so the stack begins with the blank view and changes
    // to a form through showPwdView.
    _pwdLayoutBox = new QStackedWidget(_pwdProtectBox);
    _pwdContentView = new QWidget(_pwdLayoutBox);
    _newPwdBox = new QWidget(_pwdLayoutBox);
    _newPwdTextField = passwordField(_newPwdBox);
    _newConfirmPwdTextField = passwordField(_newPwdBox);
    auto* newOK = new QPushButton(tr_("OK"), _newPwdBox);
    auto* newForm = new QFormLayout(_newPwdBox);
    newForm->addRow(tr_("New password"), _newPwdTextField);
    newForm->addRow(tr_("Confirm password"), _newConfirmPwdTextField);
    newForm->addRow(QString(), newOK);
    _modifyBox = new QWidget(_pwdLayoutBox);
    _modifyOldPwdTF = passwordField(_modifyBox);
    _modifyNewPwdTF = passwordField(_modifyBox);
    _modifyConPwdTF = passwordField(_modifyBox);
    auto* modifyOK = new QPushButton(tr_("OK"), _modifyBox);
    auto* modifyForm = new QFormLayout(_modifyBox);
    modifyForm->addRow(tr_("Old password"), _modifyOldPwdTF);
    modifyForm->addRow(tr_("New password"), _modifyNewPwdTF);
    modifyForm->addRow(tr_("Confirm password"), _modifyConPwdTF);
    modifyForm->addRow(QString(), modifyOK);
    for (QWidget* v : {_pwdContentView, _newPwdBox, _modifyBox}) _pwdLayoutBox->addWidget(v);
    auto* pwdRow = new QHBoxLayout;
    pwdRow->addWidget(_pwdProtectButton);
    pwdRow->addStretch(1);
    pwdRow->addWidget(_modifyCancelButton);
    pwdRow->addWidget(_modifyPwdButton);
    auto* pwd = new QVBoxLayout(_pwdProtectBox);
    pwd->setContentsMargins(9, 2, 9, 2);
    pwd->addLayout(pwdRow);
    pwd->addWidget(_pwdLayoutBox, 1);

    // Title, record length, priority.
    _showTittleBox = new QGroupBox(this);
    _showTittleButton = new QCheckBox(tr_("Show title"), _showTittleBox);
    (new QHBoxLayout(_showTittleBox))->addWidget(_showTittleButton);

    _recordSetBox = new QGroupBox(tr_("Record settings"), this);
    _maxRecordTextField = new QLineEdit(_recordSetBox);
    _maxRecordTextField->setMaximumWidth(80);
    _recordStepper = new QSpinBox(_recordSetBox);
    // The spin box stops at 0 and 100000, while the text field has no such limit;
    // onSetMaxRecordTime deals with the difference.
    _recordStepper->setRange(0, 100000);
    _recordStepper->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    _recordOKButton = new QPushButton(tr_("OK"), _recordSetBox);
    auto* record = new QHBoxLayout(_recordSetBox);
    record->addWidget(new QLabel(tr_("Max record time"), _recordSetBox));
    record->addWidget(_maxRecordTextField);
    record->addWidget(_recordStepper);
    record->addWidget(new QLabel(tr_("Min"), _recordSetBox));
    record->addStretch(1);
    record->addWidget(_recordOKButton);

    _priorityBox = new QGroupBox(tr_("Priority type"), this);
    _priorityMatrix = new QButtonGroup(_priorityBox);
    auto* priority = new QHBoxLayout(_priorityBox);
    priority->addWidget(new QLabel(tr_("Priority type"), _priorityBox));
    // The ids of the buttons are the stored priority values themselves: idClicked passes them on
    // unchanged, and the same number selects the button when the page opens.
    const std::pair<int, const char*> cells[] = {{0, "RealTime"}, {1, "Fluency"}};
    for (const auto& [tag, text] : cells) {
        auto* b = new QRadioButton(tr_(text), _priorityBox);
        _priorityMatrix->addButton(b, tag);
        priority->addWidget(b);
    }
    priority->addStretch(1);

    // The column: boxes downwards with 20-point gaps.
    auto* column = new QVBoxLayout(this);
    column->setSpacing(20);
    column->setContentsMargins(20, 20, 20, 20);
    for (QWidget* box : {static_cast<QWidget*>(_pathManagerBox), static_cast<QWidget*>(_pwdProtectBox),
                         static_cast<QWidget*>(_showTittleBox), static_cast<QWidget*>(_recordSetBox),
                         static_cast<QWidget*>(_priorityBox)})
        column->addWidget(box);
    column->addStretch(1);

    // The stored state.
    const QString image = FilePathManager::imageFolderPath(), video = FilePathManager::videoFolderPath();
    _imageTextField->setText(image);
    _recordTextField->setText(video);
    // setPath sends no signal, so showing the stored folders does not save them again.
    _imagePathControl->setPath(image);
    _recordPathControl->setPath(video);
    UserManager& users = UserManager::defaultUserManager();
    _pwdProtectButton->setChecked(users.loginUserCheck());
    // Modify is offered whenever a user exists, even with the protection switched off.
    _modifyPwdButton->setVisible(users.userCount() != 0);
    // The boxes and the column layout are in place by now, so the collapsed height takes effect at
    // once.
    setPwdProtectBoxHeight(kCollapsed);
    _showTittleButton->setChecked(ConfigParamTool::isShowTitle());
    // The setting is in seconds and the page shows whole minutes; the division drops the rest, so
    // 90 seconds appear as 1.
    const int minutes = ConfigParamTool::maxSecondRecord() / 60;
    _maxRecordTextField->setText(QString::number(minutes));
    // This runs before valueChanged is connected below; otherwise opening the page could already
    // trigger the handler that stores the length.
    _recordStepper->setValue(minutes);
    // A stored priority with no matching button gives null, and then no radio button is checked.
    if (QAbstractButton* b = _priorityMatrix->button(ConfigParamTool::priority())) b->setChecked(true);

    // Actions.
    connect(_imageButton, &QPushButton::clicked, this, [this] { onChooseImagePath(); });
    connect(_videoButton, &QPushButton::clicked, this, [this] { onChooseRecordPath(); });
    connect(_imagePathControl, &PathControl::pathChosen, this, [this](const QString& p) { onChangeImagePath(p); });
    connect(_recordPathControl, &PathControl::pathChosen, this, [this](const QString& p) { onChangeRecordPath(p); });
    connect(_imagePathControl, &PathControl::showInFileManager, this, [this] { onFinderImagePath(); });
    connect(_recordPathControl, &PathControl::showInFileManager, this, [this] { onFinderRecordPath(); });
    // clicked comes from the user and not from setChecked, so setting the box in code does not run
    // the handler.
    connect(_pwdProtectButton, &QCheckBox::clicked, this, [this](bool on) { onModifyLoginUserCheck(on); });
    connect(newOK, &QPushButton::clicked, this, [this] { onAddLoginUserPwd(); });
    connect(_modifyPwdButton, &QPushButton::clicked, this, [this] { onClickModifyPwd(); });
    connect(modifyOK, &QPushButton::clicked, this, [this] { onModifyLoginPwdOK(); });
    connect(_modifyCancelButton, &QPushButton::clicked, this, [this] { onCancelModifyPwd(); });
    connect(_showTittleButton, &QCheckBox::clicked, this, [this](bool on) { onShowTittle(on); });
    // textEdited fires for typing but not for setText, which is why the spin box handler below
    // calls onSetMaxRecordTime itself.
    connect(_maxRecordTextField, &QLineEdit::textEdited, this, [this] { onSetMaxRecordTime(); });
    connect(_recordOKButton, &QPushButton::clicked, this, [this] { onOKSetMaxRecordTime(); });
    connect(_recordStepper, &QSpinBox::valueChanged, this, [this](int v) {
        // Stops when the text already has this number. Otherwise a step from 10 to 11 writes "11"
        // into the field, and onSetMaxRecordTime then stores 660 seconds.
        if (leadingInt(_maxRecordTextField->text()) == v) return;
        _maxRecordTextField->setText(QString::number(v));
        onSetMaxRecordTime();
    });
    connect(_priorityMatrix, &QButtonGroup::idClicked, this, [this](int tag) { onSetPriorityType(tag); });
}

// The stack has a current page even while the box is collapsed, so a result here does not mean the
// form can be seen.
QWidget* LocalConfigViewController::pwdLayoutView() const { return _pwdLayoutBox->currentWidget(); }

void LocalConfigViewController::alert(const QString& text) {
    host::Alert a;
    a.informativeText = text;
    a.buttons = {QStringLiteral("OK")};
    host::alertPresenter()->present(std::move(a));
}

// ---- folders ----

void LocalConfigViewController::onChooseImagePath() {
    // The dialog opens at the stored folder. After a choice the field, the stored setting and the
    // path control are all updated, so the three agree.
    const QString p = chooseFolder(this, tr_("Choose"), FilePathManager::imageFolderPath());
    if (p.isEmpty()) return;
    _imageTextField->setText(p);
    FilePathManager::saveImageFolderPath(p);
    _imagePathControl->setPath(p);
}

void LocalConfigViewController::onChooseRecordPath() {
    const QString p = chooseFolder(this, tr_("Choose"), FilePathManager::videoFolderPath());
    if (p.isEmpty()) return;
    _recordTextField->setText(p);
    FilePathManager::saveVideoFolderPath(p);
    // Since setPath is silent, onChangeRecordPath does not run and the folder is not saved twice.
    _recordPathControl->setPath(p);
}

void LocalConfigViewController::onFinderImagePath() { host::openFolder(FilePathManager::imageFolderPath()); }

void LocalConfigViewController::onFinderRecordPath() { host::openFolder(FilePathManager::videoFolderPath()); }

void LocalConfigViewController::onChangeImagePath(const QString& path) {
    // The text field above keeps what it shows.
    FilePathManager::saveImageFolderPath(path);
}

void LocalConfigViewController::onChangeRecordPath(const QString& path) { FilePathManager::saveVideoFolderPath(path); }

// ---- password ----

void LocalConfigViewController::setPwdProtectBoxHeight(int height) {
    // A fixed height sets both the minimum and the maximum, so the column layout can neither
    // stretch nor squeeze the box.
    _pwdProtectBox->setFixedHeight(height);
    // Collapsed, only the switch row shows; the swapped view stays as it is.
    _pwdLayoutBox->setVisible(height > kCollapsed);
    // The boxes below move with it at once.
    if (layout()) layout()->activate();
}

void LocalConfigViewController::showPwdView(QWidget* view) { _pwdLayoutBox->setCurrentWidget(view); }

// There are three cases. Switching on without a user just opens the new-password form, and
// onAddLoginUserPwd completes the change; switching on with a user stores it at once; switching
// off stores it and folds the box.
void LocalConfigViewController::onModifyLoginUserCheck(bool on) {
    UserManager& users = UserManager::defaultUserManager();
    if (on && users.userCount() == 0) {
        // The switch is stored once a password is set.
        _modifyPwdButton->hide();
        setPwdProtectBoxHeight(kNewPasswordForm);
        showPwdView(_newPwdBox);
        return;
    }
    if (on) {
        _modifyPwdButton->show();
        users.setLoginUserCheck(true);
        // The object carries the new state, 1 for on and 0 for off, and is posted after the
        // setting has been stored.
        post(notification::kChangeUserLoginCheck, 1);
        return;
    }
    // Only the switch changes; the user stays, so switching on again takes the second case and
    // asks for no new password.
    users.setLoginUserCheck(false);
    setPwdProtectBoxHeight(kCollapsed);
    post(notification::kChangeUserLoginCheck, 0);
}

void LocalConfigViewController::onAddLoginUserPwd() {
    const QString text = _newPwdTextField->text();
    // On a mismatch nothing is stored and the form stays open with its text, so the user can
    // correct it.
    if (text != _newConfirmPwdTextField->text()) {
        alert(QStringLiteral("The password you input are not identical."));
        return;
    }
    UserManager& users = UserManager::defaultUserManager();
    // The user has to be added before the switch is set, because that next call is what saves
    // both. The name is fixed, and onModifyLoginPwdOK uses the same one.
    users.addUser({{"kLoginPassword", text}, {"kLoginUserName", "admin"}});
    users.setLoginUserCheck(true);  // saves the user with the switch
    _newPwdTextField->clear();
    _newConfirmPwdTextField->clear();
    post(notification::kChangeUserLoginCheck, 1);
    // The form folds away, and Modify can appear now that there is a user whose password can be
    // changed.
    setPwdProtectBoxHeight(kCollapsed);
    _modifyPwdButton->show();
}

void LocalConfigViewController::onClickModifyPwd() {
    // Opens the box to the height of the modify form; Cancel appears with it as the way back
    // without a change.
    setPwdProtectBoxHeight(kModifyForm);
    _modifyCancelButton->show();
    showPwdView(_modifyBox);
}

void LocalConfigViewController::onModifyLoginPwdOK() {
    const QString fresh = _modifyNewPwdTF->text();
    // The two new entries are compared before the old password is checked, so a typing slip is
    // reported first. Either failure returns before anything is changed.
    if (fresh != _modifyConPwdTF->text()) {
        alert(QStringLiteral("The password you input are not identical."));
        return;
    }
    UserManager& users = UserManager::defaultUserManager();
    if (!users.checkUser({{"kLoginUserName", "admin"}, {"kLoginPassword", _modifyOldPwdTF->text()}})) {
        alert(QStringLiteral("Invalid old password."));
        return;
    }
    users.addUser({{"kLoginUserName", "admin"}, {"kLoginPassword", fresh}});
    // The switch is not touched here, so no setLoginUserCheck call saves the user as in
    // onAddLoginUserPwd; the save has to be asked for.
    users.saved();
    for (QLineEdit* f : {_modifyOldPwdTF, _modifyNewPwdTF, _modifyConPwdTF}) f->clear();
    setPwdProtectBoxHeight(kCollapsed);
    _modifyCancelButton->hide();
}

void LocalConfigViewController::onCancelModifyPwd() {
    setPwdProtectBoxHeight(kCollapsed);
    _modifyCancelButton->hide();
}

// ---- title, record length, priority ----

void LocalConfigViewController::onShowTittle(bool show) {
    // The setting is stored before the notification, because the live page reads it again when it
    // is told of the change.
    ConfigParamTool::setShowTitle(show);
    post(notification::kChangeShowTitle);
}

void LocalConfigViewController::onSetMaxRecordTime() {
    const int minutes = leadingInt(_maxRecordTextField->text());
    {
        // Without the blocker the spin box would answer by rewriting the text being typed: 200000
        // is cut to 100000 in the box, which differs from the text and would replace it. The same
        // would happen to "-5", which the box shows as 0.
        const QSignalBlocker block(_recordStepper);
        _recordStepper->setValue(std::max(0, minutes));
    }
    // No length is not a length: a recording would end after its first frame.
    if (minutes <= 0) return;
    // The length comes from the text and not from the spin box, and is stored in seconds: 5
    // becomes 300.
    ConfigParamTool::setMaxSecondRecord(minutes * 60);
}

void LocalConfigViewController::onSetPriorityType(int tag) {
    // Stored before the notification, since changePriority on the live page reads the value from
    // the settings and not from the message.
    ConfigParamTool::setPriority(tag);
    post(notification::kChangePriority);
}
