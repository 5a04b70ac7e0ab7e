#pragma once
// The snapshot page: every image file of the snapshot folder as a thumbnail,
// with a zoom slider. Selecting a thumbnail opens its file in the desktop's
// application for it. Moving and removing thumbnails changes the list only,
// never the files; the list is read from the folder again whenever the window
// announces a resize or a page change (rebuilds coming in a burst run once).
// Thumbnails are cached by path, size and modification time.
#include <QAbstractListModel>
#include <QCache>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QSet>

#include "app/BaseViewController.h"
#include "app/QVLocalFolderEntity.h"

class QListView;
class QSlider;
class QTimer;

class ImageBrowserModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int kThumbnailSide = 256;

    using QAbstractListModel::QAbstractListModel;
    void setImages(const QList<LocalFileItem>& images);
    const QList<LocalFileItem>& images() const { return _images; }

    // Moves the items at those rows, in row order, to start at dest less the
    // number of them below dest. Always true.
    bool moveItemsAtIndexes(const QList<int>& rows, int dest);
    // Removes the items at those rows from the list (not from the disk).
    void removeItemsAtIndexes(const QList<int>& rows);

    // The thumbnail of a file, from the cache when it is current.
    QImage thumbnail(const QString& path) const;
    int thumbnailsDecoded() const { return _decoded; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column, const QModelIndex& parent) override;

private:
    QList<LocalFileItem> _images;
    struct Thumbnail {
        QImage image;
        QIcon icon;  // what the browser draws, scaled to its icon size
    };
    const Thumbnail& cachedThumbnail(const QString& path) const;

    mutable QCache<QString, Thumbnail> _thumbnails{400};
    mutable int _decoded = 0;
};

class LocalImageViewControllerEx : public BaseViewController {
    Q_OBJECT
public:
    explicit LocalImageViewControllerEx(QWidget* parent = nullptr);

    // Reads the list from the snapshot folder ("jpeg", "png", "bmp") and reloads.
    void loadImages();
    // Opens the file of the first selected item (unless it is a folder).
    void imageBrowserSelectionDidChange();
    void zoomSliderDidChange(int value);

    ImageBrowserModel* model() const { return _model; }
    QListView* imageBrowser() const { return _imageBrowser; }
    QSlider* zoomSlider() const { return _zoomSlider; }
    int loads() const { return _loads; }

protected:
    void windowDidResize() override;

private:
    QListView* _imageBrowser = nullptr;
    QSlider* _zoomSlider = nullptr;
    ImageBrowserModel* _model = nullptr;
    QTimer* _reload = nullptr;
    int _loads = 0;
};
