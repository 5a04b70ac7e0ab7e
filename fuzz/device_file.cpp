// "Config/Device.data" through the device list's reader: any file loads as a
// list (empty when broken), channel counts stay within what the form allows,
// and what a save writes reads back as the same list.
#include <QByteArray>

#include "FuzzCheck.h"
#include "app/NewDeviceManager.h"
#include "host/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto read = host::propertyListFromData(bytes);
    const QVariantMap file = read && read->typeId() == QMetaType::QVariantMap ? read->toMap() : QVariantMap();
    const QList<DeviceNode> tree = NewDeviceManager::treeNodeFromDictionary(file);
    for (const DeviceNode& node : tree) {
        VOR_FUZZ_CHECK(node.device);
        if (node.device->numChannel)
            VOR_FUZZ_CHECK(*node.device->numChannel >= RMPDeviceItem::kMinChannels &&
                           *node.device->numChannel <= RMPDeviceItem::kMaxChannels);
    }

    const QVariantMap saved = NewDeviceManager::arrayFromNSTreeNode(tree);
    const auto xml = host::propertyListToXml(saved);
    VOR_FUZZ_CHECK(xml.has_value());
    // At most 32 channel entries a device: the file stays small.
    VOR_FUZZ_CHECK(xml->size() <= 4096 + 2 * bytes.size() + qsizetype(tree.size()) * 8192);
    const auto back = host::propertyListFromData(*xml);
    VOR_FUZZ_CHECK(back.has_value() && back->typeId() == QMetaType::QVariantMap);
    const QList<DeviceNode> reread = NewDeviceManager::treeNodeFromDictionary(back->toMap());
    VOR_FUZZ_CHECK(reread.size() == tree.size());
    for (qsizetype i = 0; i < reread.size(); ++i)
        VOR_FUZZ_CHECK(reread[i].channels.size() == reread[i].device->numChannel.value_or(0));
    VOR_FUZZ_CHECK(NewDeviceManager::arrayFromNSTreeNode(reread) == saved);
    return 0;
}
