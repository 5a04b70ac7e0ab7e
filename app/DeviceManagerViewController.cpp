/*
 * Shows the shared device list as a two-level tree and turns the user's actions on it into list
 * changes and notifications. The tree model holds no copy: it reads NewDeviceManager each time, so
 * code that adds, removes or replaces a device must call reloadOutline afterwards. The device form
 * reports back through the delegate methods at the end, which change the list, save it, reload the
 * tree, close the form and then announce the change. Connect and disconnect change nothing here;
 * they post the selected row's device information for others to act on.
 */
#include "DeviceManagerViewController.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <cmath>

#include "app/ConfigParamTool.h"
#include "app/NotificationNames.h"
#include "app/StoredKeys.h"
#include "host/AlertPresenter.h"
#include "host/Localized.h"
#include "host/NotificationCenter.h"

namespace {

QString tr_(const char* key) { return QString::fromStdString(host::Localized("", key)); }

void post(const char* name, const QVariant& object, const QVariantMap& info) {
    host::NotificationCenter::defaultCenter().post(QString::fromLatin1(name), object, info);
}

QIcon rowIcon(bool device) {
    // Static locals put off loading the icons until a row first asks for one, and the rows then
    // share them.
    static const QIcon dvr(QStringLiteral(":/resources/device_dvr.png"));
    static const QIcon cap(QStringLiteral(":/resources/device_cap.png"));
    return device ? dvr : cap;
}

}  // namespace

// ---- the model ----

DeviceTreeModel::DeviceTreeModel(QObject* parent) : QAbstractItemModel(parent) {}

// With no data of its own to refresh, the model needs just the reset, which makes views drop their
// indexes and read the rows again. Expansion and selection are lost with it.
void DeviceTreeModel::reload() {
    beginResetModel();
    endResetModel();
}

// Finds the device for either kind of row: a channel index with internal id 3 belongs to device
// row 2, while a device index has id 0 and uses its own row. The result points into the manager's
// list, so do not hold it across a change of that list.
const DeviceNode* DeviceTreeModel::deviceNode(const QModelIndex& index) const {
    if (!index.isValid()) return nullptr;
    const auto& root = NewDeviceManager::shareMananger().deviceTreeNode();
    const int row = index.internalId() ? int(index.internalId()) - 1 : index.row();
    return row >= 0 && row < root.size() ? &root[row] : nullptr;
}

// Null for a device row, and for a channel row that the list no longer has.
std::shared_ptr<ChannelItem> DeviceTreeModel::channel(const QModelIndex& index) const {
    if (!index.isValid() || !index.internalId()) return nullptr;
    const DeviceNode* node = deviceNode(index);
    return node && index.row() < node->channels.size() ? node->channels[index.row()] : nullptr;
}

QModelIndex DeviceTreeModel::index(int row, int column, const QModelIndex& parent) const {
    // A channel parent has a row count of 0, so no index can be made below a channel.
    if (column != 0 || row < 0 || row >= rowCount(parent)) return {};
    // Channel rows carry their device's row + 1; device rows carry 0.
    return createIndex(row, column, parent.isValid() ? quintptr(parent.row() + 1) : quintptr(0));
}

QModelIndex DeviceTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || !child.internalId()) return {};
    // Undoes the + 1 of index(). The id must be 0 as in index(), or the result would not compare
    // equal to the device's own index.
    return createIndex(int(child.internalId()) - 1, 0, quintptr(0));
}

int DeviceTreeModel::rowCount(const QModelIndex& parent) const {
    const auto& root = NewDeviceManager::shareMananger().deviceTreeNode();
    if (!parent.isValid()) return int(root.size());
    // Without this test a channel in row 1 would be taken for the device in row 1 and show that
    // device's channels as its children.
    if (parent.internalId()) return 0;
    return parent.row() < root.size() ? int(root[parent.row()].channels.size()) : 0;
}

QVariant DeviceTreeModel::data(const QModelIndex& index, int role) const {
    const DeviceNode* node = deviceNode(index);
    if (!node) return {};
    const bool device = isDevice(index);
    if (role == Qt::DecorationRole) return rowIcon(device);
    // The edit role gives the same text as the display role, so an editor opens with the name
    // currently shown.
    if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
    if (device) return node->device ? node->device->name.value_or(QString()) : QString();
    const auto ch = channel(index);
    if (!ch) return {};
    const QString name = ch->channelName.value_or(QString());
    if (!name.isEmpty()) return name;
    // An unnamed channel gets a default name from its channel number, or from its row when it has
    // no number.
    return defaultChannelName(ch->channelNumber.value_or(index.row()));
}

// Writes the new name straight into the shared record and saves the list at once, so the page
// needs no save of its own after a rename. When it returns false, nothing was changed or saved.
bool DeviceTreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole) return false;
    const QString text = value.toString();
    if (text.isEmpty()) return false;  // an empty name keeps the old one
    const DeviceNode* node = deviceNode(index);
    if (!node) return false;
    if (isDevice(index)) {
        if (!node->device) return false;
        node->device->name = text;
    } else if (const auto ch = channel(index)) {
        ch->channelName = text;
    } else {
        return false;
    }
    NewDeviceManager::shareMananger().save();
    emit dataChanged(index, index);
    return true;
}

Qt::ItemFlags DeviceTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // The flag works together with the view's edit triggers: an editor opens on a user's action
    // when both allow it, so onLockOrUnlockDevice sets the two.
    if (_editable) f |= Qt::ItemIsEditable;
    return f;
}

// ---- the row cell ----

QRectF QVDeviceItemCell::imageFrameForInteriorFrame(const QRectF& frame) {
    // The icon strip is twice as wide as the row is high: a row 20 high gives a strip 40 wide. The
    // title's left edge uses the same sum, so change both together.
    return QRectF(frame.x(), frame.y(), std::ceil(2 * frame.height()), frame.height());
}

// Places the title right of the icon strip and centres it vertically. For a frame at 0,0 of 200 by
// 20 and a text height of 14, left is 40, top is 10 - 7 = 3 and the width is 160.
QRectF QVDeviceItemCell::titleFrameForInteriorFrame(const QRectF& frame, qreal textHeight) {
    const qreal left = frame.x() + std::ceil(2 * frame.height());
    const qreal top = std::floor(frame.y() + frame.height() * 0.5 - textHeight * 0.5);
    return QRectF(left, top, frame.x() + frame.width() - left, textHeight);
}

void QVDeviceItemCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    // Fills the copy with the row's text, icon and state from the model; the option passed in does
    // not have to hold them yet.
    initStyleOption(&opt, index);
    // Background and selection as the style draws them, then icon and title ourselves.
    const QString text = opt.text;
    const QIcon icon = opt.icon;
    const QWidget* view = opt.widget;
    QStyle* style = view ? view->style() : QApplication::style();
    // This primitive draws the row's panel without icon or text, so neither appears twice.
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, view);
    const QRectF frame = option.rect;
    const QRectF image = imageFrameForInteriorFrame(frame);
    if (!icon.isNull()) {
        // The icon is a square centred in its strip: a 40 by 20 strip at x 0 gives a side of 20,
        // drawn from x 10 to 30.
        const int side = int(std::min(image.width(), image.height()));
        const QRect square(int(image.center().x() - side / 2.0), int(image.y()), side, side);
        icon.paint(painter, square);
    }
    const qreal textHeight = opt.fontMetrics.height();
    // The view goes on using this painter for other rows, so the pen change must not outlast this
    // one.
    painter->save();
    painter->setPen(opt.state & QStyle::State_Selected ? opt.palette.highlightedText().color() : opt.palette.text().color());
    painter->drawText(titleFrameForInteriorFrame(frame, textHeight), Qt::AlignLeft | Qt::AlignVCenter, text);
    painter->restore();
}

// ---- the page ----

DeviceManagerViewController::DeviceManagerViewController(QWidget* parent)
    : QWidget(parent), _factory([](int type) { return VORudero::create(type); }) {
    setObjectName(QStringLiteral("DeviceManagerViewController"));
    NewDeviceManager::shareMananger();  // reads the device file on first use
    _titleLabel = new QLabel(tr_("Device List"), this);
    _model = new DeviceTreeModel(this);
    _deviceOutlineView = new QTreeView(this);
    _deviceOutlineView->setModel(_model);
    _deviceOutlineView->setHeaderHidden(true);
    // A view does not take ownership of its delegate; making the view its parent gets it deleted
    // with the view.
    _deviceOutlineView->setItemDelegate(new QVDeviceItemCell(_deviceOutlineView));
    _deviceOutlineView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _deviceOutlineView->setSelectionMode(QAbstractItemView::SingleSelection);

    // SP_CustomBase serves as the mark for "no icon", since it names no standard picture.
    auto button = [this](const char* tip, const QString& label, QStyle::StandardPixmap icon = QStyle::SP_CustomBase) {
        auto* b = new QPushButton(label, this);
        if (icon != QStyle::SP_CustomBase) b->setIcon(style()->standardIcon(icon));
        b->setToolTip(tr_(tip));
        return b;
    };
    _addButton = button("Add device", QStringLiteral("+"));
    _delButton = button("Delete device", QString(QChar(0x2212)));
    _edlButton = button("Edit device", QString(QChar(0x270E)));
    _lockButton = button("Lock", tr_("Lock"));
    _lockButton->setCheckable(true);
    _connectBtn = button("Connect", QString(), QStyle::SP_MediaPlay);
    _disconnBtn = button("Disconnect", QString(), QStyle::SP_MediaStop);

    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {_addButton, _delButton, _edlButton, _lockButton, _connectBtn, _disconnBtn}) buttons->addWidget(b);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(4, 4, 4, 4);
    v->addWidget(_titleLabel);
    v->addWidget(_deviceOutlineView, 1);
    v->addLayout(buttons);

    connect(_addButton, &QPushButton::clicked, this, [this] { onAddDevice(); });
    connect(_delButton, &QPushButton::clicked, this, [this] { onDelDevice(); });
    connect(_edlButton, &QPushButton::clicked, this, [this] { onEditDevice(); });
    // toggled also fires when code changes the button's state, so the page's lock state follows in
    // both cases.
    connect(_lockButton, &QPushButton::toggled, this, [this](bool on) { onLockOrUnlockDevice(on); });
    connect(_connectBtn, &QPushButton::clicked, this, [this] { onConnectDevice(); });
    connect(_disconnBtn, &QPushButton::clicked, this, [this] { onDisconnectDevice(); });
    // A double-click connects (or edits, unlocked); it leaves the tree as it was.
    _deviceOutlineView->setExpandsOnDoubleClick(false);
    connect(_deviceOutlineView, &QTreeView::doubleClicked, this, [this] {
        if (!_deviceEditable) onConnectDevice();
    });
    _deviceOutlineView->expandAll();
}

// The forms are windows without a parent and can outlive the page. Clearing their delegate keeps a
// later OK from calling a destroyed object; forms already closed and deleted read as null here.
DeviceManagerViewController::~DeviceManagerViewController() {
    for (auto& f : _forms)
        if (f) f->setDelegate(nullptr);
}

void DeviceManagerViewController::reloadOutline() {
    _model->reload();
    // The reset leaves every device collapsed, so the tree has to be expanded again after it.
    _deviceOutlineView->expandAll();
}

// A negative channel selects the device's own row; selectRow(1, 2) selects the third channel of
// the second device.
void DeviceManagerViewController::selectRow(int device, int channel) {
    QModelIndex index = _model->index(device, 0);
    if (channel >= 0) index = _model->index(channel, 0, index);
    _deviceOutlineView->setCurrentIndex(index);
}

// Describes the selected row by its device's information, with the channel number added for a
// channel row. It returns false without writing either output when no device is selected, so
// callers must test the result first.
bool DeviceManagerViewController::selectedDictionary(QVariantMap* dictionary, bool* isChannel) const {
    const QModelIndex index = _deviceOutlineView->currentIndex();
    const DeviceNode* node = _model->deviceNode(index);
    if (!node || !node->device) return false;
    *dictionary = node->device->deviceInformation();
    *isChannel = !_model->isDevice(index);
    if (*isChannel) {
        const auto ch = _model->channel(index);
        (*dictionary)[QLatin1String(key::kChannelNumber)] = ch ? ch->channelNumber.value_or(index.row()) : index.row();
    }
    return true;
}

// Opens the form as a window of its own for a new device (null) or an existing one. It deletes
// itself on closing, so the page keeps guarded pointers, and several forms can be open at once.
void DeviceManagerViewController::openForm(std::shared_ptr<RMPDeviceItem> device) {
    auto* form = new DeviceInfoWindowController(DeviceInfoWindowController::layoutForEdition(ConfigParamTool::appName()));
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->setWindowTitle(tr_(device ? "Edit Device" : "Add Device"));
    // The count matters for a new device alone, where it numbers the suggested name: with 3
    // devices listed the form proposes number 4.
    form->setDevice(device, NewDeviceManager::shareMananger().count());
    form->setDelegate(this);
    _forms.append(form);
    form->show();
}

QList<DeviceInfoWindowController*> DeviceManagerViewController::openForms() const {
    QList<DeviceInfoWindowController*> out;
    for (const auto& f : _forms)
        if (f) out.append(f.data());
    return out;
}

void DeviceManagerViewController::onAddDevice() { openForm(nullptr); }

void DeviceManagerViewController::onEditDevice() {
    const QModelIndex index = _deviceOutlineView->currentIndex();
    // Channels have no form of their own, so a selected channel row does nothing.
    if (!_model->isDevice(index)) return;
    if (const DeviceNode* node = _model->deviceNode(index)) openForm(node->device);
}

void DeviceManagerViewController::onDelDevice() {
    const QModelIndex index = _deviceOutlineView->currentIndex();
    if (!_model->isDevice(index)) return;
    const DeviceNode* node = _model->deviceNode(index);
    if (!node || !node->device) return;
    // The answer comes later, when the node pointer may no longer be valid, so the callback holds
    // the record itself.
    const std::shared_ptr<RMPDeviceItem> device = node->device;
    host::Alert a;
    a.informativeText = tr_("Do you want delete it?");
    a.buttons = {tr_("Cancel"), tr_("Delete")};
    // The page can be destroyed while the alert is waiting; the guarded pointer then reads null
    // and the answer is dropped.
    QPointer<DeviceManagerViewController> self(this);
    a.done = [self, device](int button) {
        // The number is the button's place in the list above: 0 is Cancel and 1 is Delete.
        if (!self || button != 1) return;
        // Saving, reloading and both notifications depend on a device having really been removed.
        if (NewDeviceManager::shareMananger().delDevice(*device) > 0) {
            NewDeviceManager::shareMananger().save();
            self->reloadOutline();
            // The device's tiles stop with it: no row is left to disconnect them from.
            post(notification::kStopDeviceLive, {}, device->deviceInformation());
            // The page is sent as the notification's object here, whereas the add and edit paths
            // send an empty one.
            post(notification::kDeviceDidChange, QVariant::fromValue(static_cast<QObject*>(self.data())), {});
        }
    };
    host::alertPresenter()->present(std::move(a));
}

// Unlocked means names can be edited in the tree and connecting is switched off; locked is the
// reverse.
void DeviceManagerViewController::onLockOrUnlockDevice(bool editable) {
    _deviceEditable = editable;
    _model->setEditable(editable);
    _deviceOutlineView->setEditTriggers(editable ? QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed
                                                 : QAbstractItemView::NoEditTriggers);
    _lockButton->setToolTip(tr_(editable ? "Unlock" : "Lock"));
    _lockButton->setText(tr_(editable ? "Unlock" : "Lock"));
    // Brings the button into line when this is called from code. setChecked fires toggled and so
    // enters this method again, but the second call finds the states equal and stops.
    if (_lockButton->isChecked() != editable) _lockButton->setChecked(editable);
}

void DeviceManagerViewController::onConnectDevice() {
    // While unlocked a double-click opens the name editor, so neither it nor the Connect button
    // starts a player.
    if (_deviceEditable) return;
    QVariantMap d;
    bool isChannel = false;
    if (!selectedDictionary(&d, &isChannel)) return;
    // A channel row starts that channel, a device row the whole device; the notification name
    // tells the receiver which.
    post(isChannel ? notification::kNewPlayerStartLive : notification::kNewDeviceStartLive, {}, d);
}

// Unlike connecting, this also works while the list is unlocked.
void DeviceManagerViewController::onDisconnectDevice() {
    QVariantMap d;
    bool isChannel = false;
    if (!selectedDictionary(&d, &isChannel)) return;
    post(isChannel ? notification::kStopChannelLive : notification::kStopDeviceLive, {}, d);
}

void DeviceManagerViewController::deviceInfoWindowControllerAddDevice(DeviceInfoWindowController* form,
                                                                      std::shared_ptr<RMPDeviceItem> device) {
    {
        // The device is added whatever the login says; the player ends its session
        // before it goes.
        std::shared_ptr<VORudero> player = _factory(ConfigParamTool::playerType());
        if (player) player->login(device->endpoint(0, ConfigParamTool::playerType()));
    }
    // The tree reads the manager's list, so the device has to be in it before the reload.
    NewDeviceManager::shareMananger().addDevice(device);
    NewDeviceManager::shareMananger().save();
    reloadOutline();
    // With WA_DeleteOnClose the form is deleted later from the event loop, so its onOK, which is
    // still running, can return normally.
    if (form) form->close();
    // Posted last, so receivers find the list already changed and saved.
    post(notification::kDeviceDidChange, {}, {});
}

void DeviceManagerViewController::deviceInfoWindowControllerEditDevice(DeviceInfoWindowController* form,
                                                                       std::shared_ptr<RMPDeviceItem> device,
                                                                       std::shared_ptr<RMPDeviceItem> from) {
    // A result other than 1 means the record was not replaced: nothing is saved, and the form
    // stays open with its input for another try.
    if (!from || NewDeviceManager::shareMananger().editDevice(device, *from) != 1) return;
    NewDeviceManager::shareMananger().save();
    reloadOutline();
    if (form) form->close();
    post(notification::kDeviceDidChange, {}, {});
}
