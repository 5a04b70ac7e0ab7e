/*
 * Shows the pictures of the snapshot folder as an icon grid backed by an in-memory list model. A
 * load scans the folder and replaces the model's list; the view then asks the model for titles and
 * icons, and the icons are decoded on demand through a cache. Drops and the delete keys edit the
 * same list through the model, so the next load undoes those edits. A selection change goes the
 * other way, from the view's rows back to a path that is handed to the desktop.
 */
#include "LocalImageViewControllerEx.h"

#include <QAction>
#include <QDataStream>
#include <QFileInfo>
#include <QDateTime>
#include <QImageReader>
#include <QListView>
#include <QMimeData>
#include <QPixmap>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/FilePathManager.h"
#include "host/FileOpener.h"

namespace {

constexpr char kRowsMime[] = "application/x-vorudero-image-rows";

}  // namespace

// ---- the list ----

void ImageBrowserModel::setImages(const QList<LocalFileItem>& images) {
    beginResetModel();
    _images = images;
    endResetModel();
}

// Moves in two passes, removing first and inserting after, so the target has to be corrected for
// the rows taken out before it. With A B C D E, rows {3, 1} and dest 4, both rows lie below 4, the
// rest is A C E, and B D go in at 4 - 2 = 2, giving A C B D E. Rows out of range and duplicates
// are dropped at the start.
bool ImageBrowserModel::moveItemsAtIndexes(const QList<int>& rows, int dest) {
    QList<int> sorted;
    for (int r : rows)
        if (r >= 0 && r < _images.size() && !sorted.contains(r)) sorted.append(r);
    std::sort(sorted.begin(), sorted.end());
    QList<LocalFileItem> moving;
    for (int r : sorted) moving.append(_images[r]);
    const int below = int(std::count_if(sorted.begin(), sorted.end(), [dest](int r) { return r < dest; }));
    beginResetModel();
    // Going from the highest row down keeps the lower row numbers valid while the list shrinks.
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) _images.removeAt(*it);
    int at = std::clamp(dest - below, 0, int(_images.size()));
    for (const LocalFileItem& item : moving) _images.insert(at++, item);
    endResetModel();
    return true;
}

void ImageBrowserModel::removeItemsAtIndexes(const QList<int>& rows) {
    QList<int> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    // A repeated row must go, or the second removal would take the neighbour that moved into its
    // place.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    beginResetModel();
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
        if (*it >= 0 && *it < _images.size()) _images.removeAt(*it);
    endResetModel();
}

// The decoding happens at most once per key while the entry stays cached. A file that cannot be
// read is cached too, with a null image and icon, so it is not tried again until its size or time
// changes or the entry is evicted.
const ImageBrowserModel::Thumbnail& ImageBrowserModel::cachedThumbnail(const QString& path) const {
    const QFileInfo info(path);
    // A changed file has another key, so its old thumbnail is never shown.
    const QString key = QStringLiteral("%1|%2|%3").arg(path).arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch());
    if (const Thumbnail* cached = _thumbnails.object(key)) return *cached;
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    // The scaled size is set before reading, so the reader returns the small image directly:
    // 4000x3000 becomes 256x192. Smaller pictures are enlarged to the same bounding square.
    if (full.isValid()) reader.setScaledSize(full.scaled(kThumbnailSide, kThumbnailSide, Qt::KeepAspectRatio));
    auto* t = new Thumbnail{reader.read(), QIcon()};
    if (!t->image.isNull()) t->icon = QIcon(QPixmap::fromImage(t->image));
    ++_decoded;
    _thumbnails.insert(key, t);
    // The cache owns the entry and may delete it on a later insert, so callers must use the
    // reference at once and not keep it. At the default cost of 1 the new entry fits within the
    // limit of 400.
    return *_thumbnails.object(key);
}

QImage ImageBrowserModel::thumbnail(const QString& path) const { return cachedThumbnail(path).image; }

int ImageBrowserModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(_images.size()); }

QVariant ImageBrowserModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= _images.size()) return {};
    const LocalFileItem& item = _images[index.row()];
    switch (role) {
    case Qt::DisplayRole: return item.imageTitle();
    case Qt::ToolTipRole: return item.imageUID();
    case Qt::DecorationRole: {
        const Thumbnail& t = cachedThumbnail(item.imageRepresentation());
        // An invalid variant leaves an unreadable picture in the list without an icon.
        return t.icon.isNull() ? QVariant() : QVariant(t.icon);
    }
    default: return {};
    }
}

Qt::ItemFlags ImageBrowserModel::flags(const QModelIndex& index) const {
    const Qt::ItemFlags f = QAbstractListModel::flags(index);
    // Items can be dragged but not dropped on; only the root accepts drops, so a drop means a
    // position between items.
    return index.isValid() ? f | Qt::ItemIsDragEnabled : f | Qt::ItemIsDropEnabled;
}

QStringList ImageBrowserModel::mimeTypes() const { return {QString::fromLatin1(kRowsMime)}; }

QMimeData* ImageBrowserModel::mimeData(const QModelIndexList& indexes) const {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    QList<int> rows;
    for (const QModelIndex& i : indexes) rows << i.row();
    out << rows;
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(kRowsMime), bytes);
    return data;
}

bool ImageBrowserModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int, const QModelIndex& parent) {
    if (action != Qt::MoveAction || !data || !data->hasFormat(QString::fromLatin1(kRowsMime))) return false;
    QList<int> rows;
    QDataStream in(data->data(QString::fromLatin1(kRowsMime)));
    in >> rows;
    // A row of -1 means that the drop hit no gap: it then goes before the item under it, or to the
    // end of the list on empty space.
    int dest = row >= 0 ? row : parent.isValid() ? parent.row() : int(_images.size());
    moveItemsAtIndexes(rows, dest);
    // Moved here already: the view must not remove the source rows.
    return false;
}

// ---- the page ----

LocalImageViewControllerEx::LocalImageViewControllerEx(QWidget* parent) : BaseViewController(parent) {
    _model = new ImageBrowserModel(this);
    _imageBrowser = new QListView(this);
    _imageBrowser->setObjectName("imageBrowser");
    _imageBrowser->setViewMode(QListView::IconMode);
    _imageBrowser->setResizeMode(QListView::Adjust);
    _imageBrowser->setUniformItemSizes(true);
    _imageBrowser->setSpacing(8);
    _imageBrowser->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _imageBrowser->setDragDropMode(QAbstractItemView::InternalMove);
    _imageBrowser->setDefaultDropAction(Qt::MoveAction);
    _imageBrowser->setMovement(QListView::Snap);
    _imageBrowser->setModel(_model);
    _zoomSlider = new QSlider(Qt::Horizontal, this);
    // The upper limit equals the decoded side, so icons are not asked for at more than the
    // thumbnails hold.
    _zoomSlider->setRange(32, ImageBrowserModel::kThumbnailSide);
    _zoomSlider->setValue(128);
    _zoomSlider->setMaximumWidth(200);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(_imageBrowser, 1);
    layout->addWidget(_zoomSlider, 0, Qt::AlignRight);
    // The slider got its value before its signal was connected, so the first sizes are applied by
    // hand.
    zoomSliderDidChange(_zoomSlider->value());

    // Removing from the list: the Delete key in the browser.
    auto* remove = new QAction(_imageBrowser);
    remove->setShortcuts({QKeySequence::Delete, QKeySequence(Qt::Key_Backspace)});
    // The keys act only while the browser itself has the focus.
    remove->setShortcutContext(Qt::WidgetShortcut);
    _imageBrowser->addAction(remove);
    connect(remove, &QAction::triggered, this, [this] {
        QList<int> rows;
        for (const QModelIndex& i : _imageBrowser->selectionModel()->selectedIndexes()) rows << i.row();
        _model->removeItemsAtIndexes(rows);
    });
    connect(_zoomSlider, &QSlider::valueChanged, this, [this](int v) { zoomSliderDidChange(v); });
    // Connected after setModel(), which gives the view a new selection model; an earlier
    // connection would watch the old one.
    connect(_imageBrowser->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { imageBrowserSelectionDidChange(); });

    // A burst of resize notices (a window being dragged larger) reads the folder once.
    _reload = new QTimer(this);
    _reload->setSingleShot(true);
    _reload->setInterval(100);
    connect(_reload, &QTimer::timeout, this, [this] { loadImages(); });
    loadImages();
}

// Starting a running timer restarts it: notices at 0, 60 and 120 ms lead to one load at about 220
// ms.
void LocalImageViewControllerEx::windowDidResize() { _reload->start(); }

void LocalImageViewControllerEx::loadImages() {
    ++_loads;
    QVLocalFolderEntity scanner(FilePathManager::imageFolderPath());
    scanner.setFilters({"jpeg", "png", "bmp"});
    // A scan without a result empties the list instead of keeping the old pictures.
    _model->setImages(scanner.childrenImage().value_or(QList<LocalFileItem>()));
}

void LocalImageViewControllerEx::imageBrowserSelectionDidChange() {
    const QModelIndexList selected = _imageBrowser->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) return;
    // The selected indexes come in no guaranteed order, so the first item is found as the lowest
    // row.
    int first = selected.first().row();
    for (const QModelIndex& i : selected) first = std::min(first, i.row());
    if (first >= _model->images().size()) return;
    const QString path = _model->images()[first].imageRepresentation();
    if (QFileInfo(path).isDir()) return;
    host::openFile(path);
}

void LocalImageViewControllerEx::zoomSliderDidChange(int value) {
    _imageBrowser->setIconSize(QSize(value, value));
    // The grid cell is larger than the icon to leave room around it: at 128 the cell is 152x160.
    _imageBrowser->setGridSize(QSize(value + 24, value + 32));
}
