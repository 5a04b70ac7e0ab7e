#pragma once
// The search form of the local recordings page: a device, a channel ("All" or
// one) and a day; the recordings found under the record folder in a table
// ("name", "time", "size"). A double click or "Preview" posts
// "StartLocalRecordNotification" with the row's record as its object.
#include <QAbstractTableModel>
#include <QDate>
#include <QWidget>

#include "app/NewDeviceManager.h"
#include "app/QVLocalFolderEntity.h"
#include "host/NotificationCenter.h"

class QComboBox;
class QDateEdit;
class QLabel;
class QPushButton;
class QTableView;

class RecResultModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static const QStringList& columnIdentifiers();
    using QAbstractTableModel::QAbstractTableModel;

    void setResults(const QList<BoxedVideoFileInfo>& results);
    const QList<BoxedVideoFileInfo>& results() const { return _results; }
    // The cell text of a row by column identifier; empty for other columns.
    QString objectValue(const QString& columnIdentifier, int row) const;
    // "%.1fKB" below 1 MiB, else "%.1fM".
    static QString sizeText(quint64 bytes);
    // Results whose cells are the widest each column shows for the recordings
    // the program makes: their names ("%02d-yyyyMMdd-HHmmss" with either
    // extension), a time, and the widest size of either unit.
    static QList<BoxedVideoFileInfo> widestResults();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QList<BoxedVideoFileInfo> _results;
};

class RecSearchViewController : public QWidget {
    Q_OBJECT
public:
    explicit RecSearchViewController(QWidget* parent = nullptr);
    ~RecSearchViewController() override;

    // Refills the device pop-up from the device list, then the channel pop-up.
    void deviceDidChannge();
    // Refills the channel pop-up for the chosen device ("All", then its channels).
    void userChangeDeviceSelected();
    // Searches the date shown in the date picker.
    void onSearch();
    // Searches the recordings of that day.
    void searchFilesWithDate(const QDate& date);
    // Plays the selected row (nothing without a selection).
    void onPlayback();
    void tableViewSelectionDidChange();

    QComboBox* devicePopUpButton() const { return _devicePopUpButton; }
    QComboBox* channelPopUpButton() const { return _channelPopUpButton; }
    QDateEdit* searchDatePicker() const { return _searchDatePicker; }
    QTableView* recResultTableView() const { return _recResultTableView; }
    RecResultModel* model() const { return _model; }
    QPushButton* searchButton() const { return _searchButton; }
    QPushButton* previewButton() const { return _previewButton; }

private:
    QTableView* _recResultTableView = nullptr;
    RecResultModel* _model = nullptr;
    QDateEdit* _searchDatePicker = nullptr;
    QComboBox* _devicePopUpButton = nullptr;
    QComboBox* _channelPopUpButton = nullptr;
    QList<DeviceNode> _searchDeviceTreeNode;
    std::optional<DeviceNode> _selectedTreeNode;
    QLabel* _dateLabel = nullptr;
    QLabel* _deviceLabel = nullptr;
    QLabel* _channelLabel = nullptr;
    QPushButton* _searchButton = nullptr;
    QPushButton* _previewButton = nullptr;
    host::NotificationCenter::Token _token = 0;
};
