/*
 * Formats a device item as one line of text and links tree nodes to their parent.
 */
#include "QVDeviceItem.h"

QString QVDeviceItem::description() const {
    const char* type = iNodeType == Directory ? "DIR   " : iNodeType == Recorder ? "DVR   " : "CAMERA";
    return QString::asprintf("level %d,Id %3d,ParentId %3d,Type %s,Name ", level, int(dwNodeId), int(dwParentNodeId), type) +
           nodeName + QStringLiteral(",devId ") + devId;
}

void QVTreeNode::appendChild(std::unique_ptr<QVTreeNode> child) {
    child->_parent = this;
    // Taken before the push, so the third child gets index 2.
    child->_index = int(_children.size());
    _children.push_back(std::move(child));
}
