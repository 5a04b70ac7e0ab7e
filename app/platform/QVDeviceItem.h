#pragma once
// One node of the platform's device tree (directory, recorder or camera), and
// the tree node that holds it with its children. Plain values, so a sign-in
// worker can build the tree and hand it whole to the GUI thread.
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

class QVDeviceItem {
public:
    enum NodeType { Directory = 0, Recorder = 1 };  // any other value: camera

    uint32_t dwNodeId = 0;
    uint32_t dwParentNodeId = 0;
    int iNodeType = Directory;
    QString nodeName;
    QString devId;
    int level = 0;  // never set: always 0

    bool isDirectory() const { return iNodeType == Directory; }
    // "level %d,Id %3d,ParentId %3d,Type %@,Name %@,devId %@", the type as
    // "DIR   ", "DVR   " or "CAMERA".
    QString description() const;
};

// A tree node: the item it represents and its children in the server's order.
class QVTreeNode {
public:
    explicit QVTreeNode(std::shared_ptr<const QVDeviceItem> item) : _item(std::move(item)) {}
    QVTreeNode(const QVTreeNode&) = delete;
    QVTreeNode& operator=(const QVTreeNode&) = delete;

    const QVDeviceItem* representedObject() const { return _item.get(); }
    const QVTreeNode* parentNode() const { return _parent; }
    const std::vector<std::unique_ptr<QVTreeNode>>& childNodes() const { return _children; }
    // Index of this node among its parent's children (0 for the root).
    int indexInParent() const { return _index; }

    void appendChild(std::unique_ptr<QVTreeNode> child);

private:
    std::shared_ptr<const QVDeviceItem> _item;
    QVTreeNode* _parent = nullptr;
    int _index = 0;
    std::vector<std::unique_ptr<QVTreeNode>> _children;
};
