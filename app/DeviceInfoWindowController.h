#pragma once
// The device form: one device entered or changed in a window of its own. It
// checks the input and hands a new device record to its delegate, which closes
// the form after a successful add or edit.
#include <QWidget>
#include <memory>

#include "app/RMPDeviceItem.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QButtonGroup;
class DeviceInfoWindowController;

class DeviceInfoDelegate {
public:
    virtual ~DeviceInfoDelegate() = default;
    virtual void deviceInfoWindowControllerAddDevice(DeviceInfoWindowController* form,
                                                     std::shared_ptr<RMPDeviceItem> device) = 0;
    virtual void deviceInfoWindowControllerEditDevice(DeviceInfoWindowController* form,
                                                      std::shared_ptr<RMPDeviceItem> device,
                                                      std::shared_ptr<RMPDeviceItem> from) = 0;
};

class DeviceInfoWindowController : public QWidget {
    Q_OBJECT
public:
    // The form of the edition: "DeviceInfoWindowControllerVT" for Pellor, without
    // the stream-type control; "DeviceInfoWindowController" with it otherwise.
    static QString layoutForEdition(const QString& edition);
    explicit DeviceInfoWindowController(const QString& layoutName, QWidget* parent = nullptr);

    void setDelegate(DeviceInfoDelegate* delegate) { _delegate = delegate; }
    DeviceInfoDelegate* delegate() const { return _delegate; }
    // None: a new device, named "<Device> <count + 1>"; a record: its values.
    void setDevice(std::shared_ptr<RMPDeviceItem> device, int deviceCount = 0);
    std::shared_ptr<RMPDeviceItem> device() const { return _device; }

    void onOK();
    void onCancel();

    // The form's input as entered, and whether it makes a device.
    struct Input {
        QString name, address, port, user, password, maxChannel;
        int streamType = 0;
    };
    Input input() const;
    void setInput(const Input& input);
    static bool isValid(const Input& input);
    // A text's leading whole number ("80x" reads 80, "abc" 0), as forms read numbers.
    static int intValue(const QString& text);
    bool hasStreamTypeControl() const { return _streamTypeSegCtl != nullptr; }

private:
    DeviceInfoDelegate* _delegate = nullptr;
    QLabel *_nameLabel, *_addressLabel, *_portLabel, *_usernameLabel, *_passwordLabel, *_maxChannelLabel;
    QLabel* _streamTypeLabel = nullptr;
    QLineEdit *_nameTextField, *_addressTextField, *_portTextField, *_usernameTextField, *_passwordTextField,
        *_maxChannelTextField;
    QButtonGroup* _streamTypeSegCtl = nullptr;
    QPushButton *_okButton, *_cancelButton;
    std::shared_ptr<RMPDeviceItem> _device;
};
