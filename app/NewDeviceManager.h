#pragma once
// The user's device list: a tree of devices (in list order, a device added
// later goes first) with their channels, read from "Config/Device.data" on
// first use and written whole by save(). None of the changing operations saves
// by itself: the caller saves after a change.
//
// Records are shared: a node holds the same record a page got from devices(),
// so renaming a record in place and then saving keeps the new name.
//
// GUI thread only (pages that run players elsewhere work on device dictionaries).
#include <QList>
#include <QString>
#include <QVariantMap>
#include <memory>

#include "app/RMPDeviceItem.h"

struct DeviceNode {
    std::shared_ptr<RMPDeviceItem> device;
    QList<std::shared_ptr<ChannelItem>> channels;
};

class NewDeviceManager {
public:
    // The shared manager of <application folder>/Config/Device.data; the first
    // call reads the file.
    static NewDeviceManager& shareMananger();
    // Drops the shared manager, so the next call reads the file again (tests).
    static void resetShared();

    // Reads the list from the file; a missing, empty or unreadable file gives
    // an empty list.
    explicit NewDeviceManager(const QString& filePath);

    QString filePath() const { return _path; }
    const QList<DeviceNode>& deviceTreeNode() const { return _root; }
    void setDeviceTreeNode(QList<DeviceNode> root) { _root = std::move(root); }

    QList<std::shared_ptr<RMPDeviceItem>> devices() const;
    int count() const { return int(_root.size()); }

    // Puts the device first, with channels 0 .. numChannel - 1 named
    // "Channel 1", "Channel 2", ... (the word localised). Returns 1.
    int addDevice(std::shared_ptr<RMPDeviceItem> device);
    // Removes every device equal to it; 1 when any was removed, else 0.
    int delDevice(const RMPDeviceItem& device);
    // Replaces the first device equal to `old` by `device` at the same place,
    // keeping the channels that both counts share; -1 when there is none.
    int editDevice(std::shared_ptr<RMPDeviceItem> device, const RMPDeviceItem& old);
    // Replaces the channel node at the channel's number in the first device
    // equal to `device`; -1 when there is no such device or node.
    int editChannel(std::shared_ptr<ChannelItem> channel, const RMPDeviceItem& device);

    // Writes the file atomically ("Config" made 0700, the file 0600). 1 on
    // success; -1 on failure, which is also shown to the user as an alert (the
    // list in memory stays as it is).
    int save();
    QString lastSaveError() const { return _lastSaveError; }

    static QList<DeviceNode> treeNodeFromDictionary(const QVariantMap& file);
    static QVariantMap arrayFromNSTreeNode(const QList<DeviceNode>& root);

private:
    int findDevice(const RMPDeviceItem& device) const;

    QString _path;
    QList<DeviceNode> _root;
    QString _lastSaveError;
};

// The name of a channel that the list makes, and what every page shows for a
// channel without a name: "<Channel> <number + 1>" (the number counted from 0).
QString defaultChannelName(int number);
