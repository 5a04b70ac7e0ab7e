#pragma once
// The outline's data source: the downloaded tree below its root, one column
// (the node name). Only directories are expandable; recorders and cameras are
// leaves.
#include <QAbstractItemModel>
#include <memory>

#include "app/platform/QVDeviceItem.h"

class QVDeviceTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit QVDeviceTreeModel(QObject* parent = nullptr);
    ~QVDeviceTreeModel() override;

    // Replaces the whole tree (null: empty).
    void setRoot(std::shared_ptr<const QVTreeNode> root);
    const QVTreeNode* root() const { return _root.get(); }
    // The tree node behind an index; the root for an invalid index.
    const QVTreeNode* nodeForIndex(const QModelIndex& index) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::shared_ptr<const QVTreeNode> _root;
};
