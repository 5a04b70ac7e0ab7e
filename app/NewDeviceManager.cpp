/*
 * Holds the device tree in _root and converts it from and to the property list file. The
 * constructor reads the file through treeNodeFromDictionary, the editing methods change _root
 * only, and save writes the whole tree through arrayFromNSTreeNode. Devices are located by
 * isEqualTo, not by pointer, so a caller can pass any equal record.
 */
#include "NewDeviceManager.h"

#include <cstdio>

#include "app/Categories.h"
#include "app/FilePathManager.h"
#include "host/Localized.h"
#include "host/PropertyList.h"
#include "base/Log.h"

namespace {

std::unique_ptr<NewDeviceManager> g_shared;

}  // namespace

// Number 0 gives "Channel 1" when the word is not translated.
QString defaultChannelName(int number) {
    return QString("%1 %2").arg(QString::fromStdString(host::Localized("", "Channel"))).arg(number + 1);
}

NewDeviceManager& NewDeviceManager::shareMananger() {
    if (!g_shared) g_shared = std::make_unique<NewDeviceManager>(FilePathManager::deviceFilePath());
    return *g_shared;
}

// References obtained from shareMananger() before this call dangle afterwards.
void NewDeviceManager::resetShared() { g_shared.reset(); }

NewDeviceManager::NewDeviceManager(const QString& filePath) : _path(filePath) {
    const auto read = host::readPropertyListFile(_path);
    _root = treeNodeFromDictionary(read && read->typeId() == QMetaType::QVariantMap ? read->toMap() : QVariantMap());
}

// Copies the pointers, not the records. Entry i belongs to node i of deviceTreeNode().
QList<std::shared_ptr<RMPDeviceItem>> NewDeviceManager::devices() const {
    QList<std::shared_ptr<RMPDeviceItem>> list;
    for (const DeviceNode& n : _root) list.append(n.device);
    return list;
}

// A missing device or an unset numChannel gives a node without channels. With numChannel 4 the
// nodes get the numbers 0 to 3 and the names "Channel 1" to "Channel 4".
int NewDeviceManager::addDevice(std::shared_ptr<RMPDeviceItem> device) {
    DeviceNode node{std::move(device), {}};
    const int channels = node.device ? node.device->numChannel.value_or(0) : 0;
    for (int i = 0; i < channels; ++i) node.channels.append(std::make_shared<ChannelItem>(defaultChannelName(i), i));
    _root.prepend(std::move(node));
    return 1;
}

// Index in _root of the first equal device, or -1. Nodes without a device never match, so callers
// may use the device of the node found without a null check.
int NewDeviceManager::findDevice(const RMPDeviceItem& device) const {
    for (int i = 0; i < _root.size(); ++i)
        if (_root[i].device && _root[i].device->isEqualTo(device)) return i;
    return -1;
}

int NewDeviceManager::delDevice(const RMPDeviceItem& device) {
    const qsizetype removed =
        _root.removeIf([&](const DeviceNode& n) { return n.device && n.device->isEqualTo(device); });
    return removed > 0 ? 1 : 0;
}

// The channel nodes are carried over by position. With four nodes, going from 4 to 6 channels
// keeps them and appends numbers 4 and 5, named "Channel 5" and "Channel 6"; going from 4 to 2
// keeps the first two.
int NewDeviceManager::editDevice(std::shared_ptr<RMPDeviceItem> device, const RMPDeviceItem& old) {
    const int at = findDevice(old);
    if (at < 0) return -1;
    const DeviceNode& oldNode = _root[at];
    DeviceNode node{std::move(device), {}};
    const int oldCount = oldNode.device->numChannel.value_or(0);
    const int newCount = node.device ? node.device->numChannel.value_or(0) : 0;
    if (newCount > oldCount) {
        node.channels = oldNode.channels;
        for (int i = oldCount; i < newCount; ++i)
            node.channels.append(std::make_shared<ChannelItem>(defaultChannelName(i), i));
    } else {
        // mid() takes a negative length as "up to the end", so a negative count is raised to 0 to
        // keep no channels.
        node.channels = oldNode.channels.mid(0, qMax(newCount, 0));
    }
    // oldNode refers to this very slot, so everything needed from it must have been read by now.
    _root[at] = std::move(node);
    return 1;
}

// The channel's own number selects the slot, and an unset number counts as 0. It is read and
// checked before the pointer is moved into the list.
int NewDeviceManager::editChannel(std::shared_ptr<ChannelItem> channel, const RMPDeviceItem& device) {
    const int at = findDevice(device);
    if (at < 0 || !channel) return -1;
    const int number = channel->channelNumber.value_or(0);
    DeviceNode& node = _root[at];
    if (number < 0 || number >= node.channels.size()) return -1;
    node.channels[number] = std::move(channel);
    return 1;
}

int NewDeviceManager::save() {
    QString error;
    if (host::writePropertyListFile(_path, arrayFromNSTreeNode(_root), 0600, 0700, &error)) {
        _lastSaveError.clear();
        return 1;
    }
    // Kept for lastSaveError() until a later save succeeds and clears it.
    _lastSaveError = error;
    VOR_LOG_ERROR("device list: %s", qPrintable(error));
    showAlertOnlyMessage(QString::fromStdString(host::Localized("", "The device list could not be saved.")) + "\n" +
                         error);
    return -1;
}

// A missing or wrongly typed "kDeviceDvr" gives an empty tree. Channels are taken as the file
// lists them; their count is matched to numChannel only on writing.
QList<DeviceNode> NewDeviceManager::treeNodeFromDictionary(const QVariantMap& file) {
    QList<DeviceNode> root;
    const QVariant devices = file.value("kDeviceDvr");
    if (devices.typeId() != QMetaType::QVariantList) return root;
    for (const QVariant& entry : devices.toList()) {
        // An entry that is not a dictionary has nothing to read: skip it.
        if (entry.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap d = entry.toMap();
        DeviceNode node{std::make_shared<RMPDeviceItem>(RMPDeviceItem::fromDictionary(d)), {}};
        const QVariant cams = d.value("kDeviceCam");
        if (cams.typeId() == QMetaType::QVariantList)
            for (const QVariant& cam : cams.toList())
                if (cam.typeId() == QMetaType::QVariantMap)
                    node.channels.append(std::make_shared<ChannelItem>(ChannelItem::fromDictionary(cam.toMap())));
        root.append(std::move(node));
    }
    return root;
}

QVariantMap NewDeviceManager::arrayFromNSTreeNode(const QList<DeviceNode>& root) {
    QVariantList devices;
    for (const DeviceNode& node : root) {
        if (!node.device) continue;
        QVariantMap d = node.device->deviceInformation();
        QVariantList cams;
        const int count = node.device->numChannel.value_or(0);
        for (int c = 0; c < count; ++c) {
            // The file gets exactly numChannel entries per device. With a count of 4 and two
            // nodes, blank records numbered 2 and 3 are added; nodes beyond the count are not
            // written.
            if (c < node.channels.size() && node.channels[c])
                cams.append(node.channels[c]->channelInformation());
            else
                cams.append(QVariantMap{{"kCamName", QString("")}, {"kCamNumber", c}});
        }
        d.insert("kDeviceCam", cams);
        devices.append(d);
    }
    return {{"kDeviceDvr", devices}};
}
