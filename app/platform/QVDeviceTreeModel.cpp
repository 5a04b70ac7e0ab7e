/*
 * Presents a device tree to Qt views as a read-only model with one column. Each index carries a
 * pointer to its node, which nodeForIndex reads back; the root has no row and is represented by
 * the invalid index. The shared pointer to the root keeps the nodes alive while indexes point at
 * them.
 */
#include "QVDeviceTreeModel.h"

QVDeviceTreeModel::QVDeviceTreeModel(QObject* parent) : QAbstractItemModel(parent) {}
QVDeviceTreeModel::~QVDeviceTreeModel() = default;

void QVDeviceTreeModel::setRoot(std::shared_ptr<const QVTreeNode> root) {
    beginResetModel();
    // May free the old tree, so it happens inside the reset, which tells views to drop their old
    // indexes.
    _root = std::move(root);
    endResetModel();
}

const QVTreeNode* QVDeviceTreeModel::nodeForIndex(const QModelIndex& index) const {
    if (!index.isValid()) return _root.get();
    return static_cast<const QVTreeNode*>(index.internalPointer());
}

QModelIndex QVDeviceTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0 || (parent.isValid() && parent.model() != this)) return {};
    const QVTreeNode* node = nodeForIndex(parent);
    if (!node || row >= int(node->childNodes().size())) return {};
    return createIndex(row, column, const_cast<QVTreeNode*>(node->childNodes()[size_t(row)].get()));
}

QModelIndex QVDeviceTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) return {};
    const QVTreeNode* up = nodeForIndex(child)->parentNode();
    // Top-level nodes report an invalid parent, because the root has no index of its own.
    if (!up || up == _root.get()) return {};
    return createIndex(up->indexInParent(), 0, const_cast<QVTreeNode*>(up));
}

int QVDeviceTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() && parent.column() != 0) return 0;
    const QVTreeNode* node = nodeForIndex(parent);
    return node ? int(node->childNodes().size()) : 0;
}

int QVDeviceTreeModel::columnCount(const QModelIndex&) const { return 1; }

// The root always shows its children; below it only a directory is expandable,
// also when it turned out empty.
bool QVDeviceTreeModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid()) return rowCount(parent) > 0;
    if (parent.column() != 0) return false;
    const QVTreeNode* node = nodeForIndex(parent);
    // A node without an item counts as not expandable.
    return node->representedObject() && node->representedObject()->isDirectory();
}

QVariant QVDeviceTreeModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole) return {};
    const QVDeviceItem* item = nodeForIndex(index)->representedObject();
    return item ? QVariant(item->nodeName) : QVariant();
}

Qt::ItemFlags QVDeviceTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Follows hasChildren rather than the row count, so an empty directory does not get this flag.
    if (!hasChildren(index)) f |= Qt::ItemNeverHasChildren;
    return f;
}
