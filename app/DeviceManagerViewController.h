#pragma once
// The device outline: the shared device list as devices with their channels.
// The user adds, edits, deletes and renames devices, locks the list against
// editing, and connects or disconnects a device or one channel; connecting and
// disconnecting only post notifications, which the live page acts on.
#include <QAbstractItemModel>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <memory>

#include "VORudero/VORudero.h"
#include "app/DeviceInfoWindowController.h"
#include "app/NewDeviceManager.h"

class QLabel;
class QPushButton;
class QTreeView;

// The list as a tree model: top-level rows are devices, their children channels.
class DeviceTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit DeviceTreeModel(QObject* parent = nullptr);

    void setEditable(bool editable) { _editable = editable; }
    void reload();

    // The device of a row (a channel row gives its parent device).
    const DeviceNode* deviceNode(const QModelIndex& index) const;
    // The channel of a channel row, null for a device row.
    std::shared_ptr<ChannelItem> channel(const QModelIndex& index) const;
    bool isDevice(const QModelIndex& index) const { return index.isValid() && !index.internalId(); }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override { Q_UNUSED(parent); return 1; }
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    bool _editable = false;
};

// One outline row: the icon in a frame twice as wide as the row is high, then
// the title, centred vertically.
class QVDeviceItemCell : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static QRectF imageFrameForInteriorFrame(const QRectF& frame);
    static QRectF titleFrameForInteriorFrame(const QRectF& frame, qreal textHeight);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class DeviceManagerViewController : public QWidget, public DeviceInfoDelegate {
    Q_OBJECT
public:
    using PlayerFactory = std::function<std::shared_ptr<VORudero>(int playerType)>;

    explicit DeviceManagerViewController(QWidget* parent = nullptr);
    ~DeviceManagerViewController() override;

    // The throw-away player of a new device's login (tests put a scripted one in).
    void setPlayerFactory(PlayerFactory factory) { _factory = std::move(factory); }

    QTreeView* outlineView() const { return _deviceOutlineView; }
    DeviceTreeModel* model() const { return _model; }
    bool isDeviceEditable() const { return _deviceEditable; }
    // Selects a device row, or one of its channel rows (channel >= 0).
    void selectRow(int device, int channel = -1);

    void onAddDevice();
    void onEditDevice();
    void onDelDevice();
    void onLockOrUnlockDevice(bool editable);
    void onConnectDevice();
    void onDisconnectDevice();
    // The forms opened by this page and still open.
    QList<DeviceInfoWindowController*> openForms() const;

    void deviceInfoWindowControllerAddDevice(DeviceInfoWindowController* form,
                                             std::shared_ptr<RMPDeviceItem> device) override;
    void deviceInfoWindowControllerEditDevice(DeviceInfoWindowController* form, std::shared_ptr<RMPDeviceItem> device,
                                              std::shared_ptr<RMPDeviceItem> from) override;

private:
    void reloadOutline();
    void openForm(std::shared_ptr<RMPDeviceItem> device);
    // The device dictionary of the selected row, plus "kChannelNumber" for a channel row.
    bool selectedDictionary(QVariantMap* dictionary, bool* isChannel) const;

    QLabel* _titleLabel;
    QTreeView* _deviceOutlineView;
    DeviceTreeModel* _model;
    QPushButton *_addButton, *_delButton, *_edlButton, *_lockButton, *_connectBtn, *_disconnBtn;
    bool _deviceEditable = false;
    PlayerFactory _factory;
    QList<QPointer<DeviceInfoWindowController>> _forms;
};
