/*
 * Builds the device form in code, moves its fields to and from plain text input, and turns valid
 * input into a new device record. setDevice decides the mode: a record given there is remembered
 * and makes onOK report an edit, while none leaves the form reporting an add. onOK reads the
 * fields through input(), checks them with isValid and then calls the delegate. The stream-type
 * control exists in one layout and not in the other, so code that uses it tests its pointer first.
 */
#include "DeviceInfoWindowController.h"

#include <QButtonGroup>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "host/AlertPresenter.h"
#include "host/Localized.h"

namespace {

QString tr_(const char* key) { return QString::fromStdString(host::Localized("", key)); }

// Measured in UTF-8 bytes, not characters: 200 two-byte letters make 400 bytes and are refused.
constexpr int kMaxAddressBytes = 255;
constexpr int kMaxPort = 65535;  // 16 bits on the wire
constexpr int kMaxChannels = 32;

}  // namespace

QString DeviceInfoWindowController::layoutForEdition(const QString& edition) {
    return edition == QLatin1String("Pellor") ? QStringLiteral("DeviceInfoWindowControllerVT")
                                              : QStringLiteral("DeviceInfoWindowController");
}

DeviceInfoWindowController::DeviceInfoWindowController(const QString& layoutName, QWidget* parent)
    : QWidget(parent, Qt::Window) {
    setObjectName(layoutName);
    auto* form = new QFormLayout;
    // Takes the member pointers by reference and sets them; they have no initialiser in the class,
    // so each needs its row before anything reads it.
    auto row = [&](QLabel*& label, QLineEdit*& field, const char* text) {
        label = new QLabel(tr_(text), this);
        field = new QLineEdit(this);
        form->addRow(label, field);
    };
    row(_nameLabel, _nameTextField, "Device name");
    row(_addressLabel, _addressTextField, "Address");
    row(_portLabel, _portTextField, "Port");
    row(_usernameLabel, _usernameTextField, "User name");
    row(_passwordLabel, _passwordTextField, "Password");
    row(_maxChannelLabel, _maxChannelTextField, "Max channel");
    _passwordTextField->setEchoMode(QLineEdit::Password);
    // In the VT layout the stream-type label and button group stay null, and input() then reports
    // stream type 0.
    if (layoutName != QLatin1String("DeviceInfoWindowControllerVT")) {
        _streamTypeLabel = new QLabel(tr_("Stream type"), this);
        auto* segments = new QWidget(this);
        auto* h = new QHBoxLayout(segments);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(0);
        _streamTypeSegCtl = new QButtonGroup(this);
        int id = 0;
        // The ids follow the order of this list, 0 for MainStream and 1 for SubStream, and are
        // stored as the device's stream type. Reordering the texts would change the meaning of
        // records already saved.
        for (const char* text : {"MainStream", "SubStream"}) {
            auto* b = new QPushButton(tr_(text), segments);
            b->setCheckable(true);
            h->addWidget(b);
            _streamTypeSegCtl->addButton(b, id++);
        }
        _streamTypeSegCtl->button(0)->setChecked(true);
        form->addRow(_streamTypeLabel, segments);
    }
    _okButton = new QPushButton(tr_("OK"), this);
    _cancelButton = new QPushButton(tr_("Cancel"), this);
    _okButton->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(_cancelButton);
    buttons->addWidget(_okButton);
    auto* v = new QVBoxLayout(this);
    v->addLayout(form);
    v->addLayout(buttons);
    connect(_okButton, &QPushButton::clicked, this, [this] { onOK(); });
    connect(_cancelButton, &QPushButton::clicked, this, [this] { onCancel(); });
}

// Skips outer spaces, takes one optional sign, then reads digits up to the first other character.
// " -12a" is trimmed to "-12a", collects 12 and returns -12; a text with no leading digits returns
// 0.
int DeviceInfoWindowController::intValue(const QString& text) {
    const QString t = text.trimmed();
    int i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == QLatin1Char('-') || t[i] == QLatin1Char('+'))) negative = t[i++] == QLatin1Char('-');
    long long v = 0;
    // isDigit also accepts digits of other scripts, for which subtracting '0' would give a wrong
    // value, so the loop stops at them.
    for (; i < t.size() && t[i].isDigit() && t[i].unicode() < 128; ++i) {
        v = v * 10 + (t[i].unicode() - '0');
        // Clamping after each digit keeps the next multiplication within long long however long
        // the text is. "99999999999" ends as 2147483647.
        if (v > 0x7fffffff) v = 0x7fffffff;  // saturates like the text reading it replaces
    }
    return static_cast<int>(negative ? -v : v);
}

DeviceInfoWindowController::Input DeviceInfoWindowController::input() const {
    Input in;
    in.name = _nameTextField->text();
    in.address = _addressTextField->text();
    in.port = _portTextField->text();
    in.user = _usernameTextField->text();
    in.password = _passwordTextField->text();
    in.maxChannel = _maxChannelTextField->text();
    // checkedId() is -1 when no button is checked, which becomes 0 here.
    in.streamType = _streamTypeSegCtl ? std::max(0, _streamTypeSegCtl->checkedId()) : 0;
    return in;
}

void DeviceInfoWindowController::setInput(const Input& in) {
    _nameTextField->setText(in.name);
    _addressTextField->setText(in.address);
    _portTextField->setText(in.port);
    _usernameTextField->setText(in.user);
    _passwordTextField->setText(in.password);
    _maxChannelTextField->setText(in.maxChannel);
    // An id without a button leaves the present choice as it is.
    if (_streamTypeSegCtl && _streamTypeSegCtl->button(in.streamType)) _streamTypeSegCtl->button(in.streamType)->setChecked(true);
}

// Numbers are judged by their leading digits, so port "80x" passes as 80, while "70000" fails, as
// does a channel count of "33". User name and password may be empty.
bool DeviceInfoWindowController::isValid(const Input& in) {
    const int port = intValue(in.port);
    const int channels = intValue(in.maxChannel);
    return !in.name.isEmpty() && !in.address.isEmpty() && in.address.toUtf8().size() <= kMaxAddressBytes && port > 0 &&
           port <= kMaxPort && channels >= 1 && channels <= kMaxChannels;
}

void DeviceInfoWindowController::setDevice(std::shared_ptr<RMPDeviceItem> device, int deviceCount) {
    if (!device) {
        _nameTextField->setText(QStringLiteral("%1 %2").arg(tr_("Device")).arg(deviceCount + 1));
        return;
    }
    // Kept as the record to replace: its presence makes onOK call the edit method instead of the
    // add method.
    _device = device;
    _nameTextField->setText(device->name.value_or(QString()));
    _addressTextField->setText(device->address.value_or(QString()));
    _usernameTextField->setText(device->user.value_or(QString()));
    _passwordTextField->setText(device->password.value_or(QString()));
    // An absent port shows as an empty field, which reads as 0, so OK is refused until a port is
    // entered.
    _portTextField->setText(device->port ? QString::number(*device->port) : QString());
    _maxChannelTextField->setText(device->numChannel ? QString::number(*device->numChannel) : QString());
    const int type = device->streamType.value_or(0);
    if (_streamTypeSegCtl && _streamTypeSegCtl->button(type)) _streamTypeSegCtl->button(type)->setChecked(true);
}

void DeviceInfoWindowController::onOK() {
    const Input in = input();
    if (!isValid(in)) {
        host::Alert a;
        a.informativeText = tr_("Please iuput the right device information!");
        a.buttons = {tr_("OK")};
        host::alertPresenter()->present(std::move(a));
        return;
    }
    // A fresh record is filled and the one in _device stays unchanged, so the delegate can still
    // use the old values to find what to replace.
    auto device = std::make_shared<RMPDeviceItem>();
    device->name = in.name;
    device->address = in.address;
    device->user = in.user;
    device->password = in.password;
    device->port = intValue(in.port);
    device->numChannel = intValue(in.maxChannel);
    device->streamType = in.streamType;
    if (!_delegate) return;
    if (_device) _delegate->deviceInfoWindowControllerEditDevice(this, device, _device);
    else _delegate->deviceInfoWindowControllerAddDevice(this, device);
}

void DeviceInfoWindowController::onCancel() { close(); }
