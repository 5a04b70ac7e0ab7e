/*
 * Builds a page with a device outline and a display grid side by side in a splitter. The
 * constructor creates the widgets and the model, then calls awakeFromNib, which needs them all to
 * exist, to set the grid layout and connect the outline. Later, setDevTreeNode hands a new tree to
 * the model, which makes the outline reload.
 */
#include "NewQVSLiveViewController.h"

#include <QHeaderView>
#include <QSplitter>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/DisplayManager.h"
#include "app/platform/QVDeviceTreeModel.h"

namespace {
constexpr int kOutlineWidth = 220;
}

NewQVSLiveViewController::NewQVSLiveViewController(QWidget* parent) : QWidget(parent) {
    setObjectName("NewQVSLiveViewController");
    _splitter = new QSplitter(Qt::Horizontal, this);
    _devOutlineView = new QTreeView(_splitter);
    _devOutlineView->setObjectName("devOutlineView");
    _devOutlineView->header()->hide();
    _devOutlineView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Without this a double click would also expand or collapse the entry, besides emitting
    // doubleClicked.
    _devOutlineView->setExpandsOnDoubleClick(false);
    _model = new QVDeviceTreeModel(this);
    _displayManager = new QVDisplayManager(_splitter);
    _displayManager->setObjectName("displayManager");
    _splitter->addWidget(_devOutlineView);
    _splitter->addWidget(_displayManager);
    _splitter->setChildrenCollapsible(false);
    // Extra width goes to the grid, while the outline keeps its width when the page grows.
    _splitter->setStretchFactor(0, 0);
    _splitter->setStretchFactor(1, 1);
    _splitter->setSizes({kOutlineWidth, 800});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_splitter);
    awakeFromNib();
}

NewQVSLiveViewController::~NewQVSLiveViewController() {
    // The view goes before the model it shows.
    _devOutlineView->setModel(nullptr);
}

// The grid follows the page's size (the layout does that here) and shows all
// 16 tiles; the outline reads the page's tree.
void NewQVSLiveViewController::awakeFromNib() {
    _displayManager->setLayout(16);
    _devOutlineView->setModel(_model);
    connect(_devOutlineView, &QTreeView::doubleClicked, this, &NewQVSLiveViewController::outlineViewDoubleAction);
}

void NewQVSLiveViewController::setDevTreeNode(std::shared_ptr<const QVTreeNode> root) {
    // Copied before the move below, which leaves root empty.
    _devTreeNode = root;
    _model->setRoot(std::move(root));
}

void NewQVSLiveViewController::outlineViewDoubleAction(const QModelIndex&) {}
