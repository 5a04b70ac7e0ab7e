#pragma once
// The live page of the platform-account edition: the downloaded tree in an
// outline beside the 16-tile grid. This edition plays no video: no tile gets a
// player and activating an outline entry does nothing.
#include <QWidget>
#include <memory>

#include "app/platform/QVDeviceItem.h"

class QSplitter;
class QTreeView;
class QVDeviceTreeModel;
class QVDisplayManager;

class NewQVSLiveViewController : public QWidget {
    Q_OBJECT
public:
    explicit NewQVSLiveViewController(QWidget* parent = nullptr);
    ~NewQVSLiveViewController() override;

    // Replaces the tree (its root stands for the "root" item) and reloads the outline.
    void setDevTreeNode(std::shared_ptr<const QVTreeNode> root);
    std::shared_ptr<const QVTreeNode> devTreeNode() const { return _devTreeNode; }

    QVDisplayManager* displayManager() const { return _displayManager; }
    QTreeView* devOutlineView() const { return _devOutlineView; }
    QVDeviceTreeModel* model() const { return _model; }

private:
    void awakeFromNib();
    void outlineViewDoubleAction(const QModelIndex& index);

    QSplitter* _splitter;
    QTreeView* _devOutlineView;
    QVDeviceTreeModel* _model;
    QVDisplayManager* _displayManager;
    std::shared_ptr<const QVTreeNode> _devTreeNode;
};
