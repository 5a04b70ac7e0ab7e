/*
 * Searches the recordings kept in a local folder per device and lists those of one day and channel
 * in a table. A change of the device list refills the device pop-up, which in turn refills the
 * channel pop-up; picking a device or channel does not search by itself. A new day or the Search
 * button scans the folder within the call and replaces the table's rows. Preview and a double
 * click both post the selected record in a notification for whoever plays it.
 */
#include "RecSearchViewController.h"

#include <QComboBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "app/FilePathManager.h"
#include "app/NotificationNames.h"
#include "app/TableFit.h"
#include "host/Localized.h"
#include "host/PathComponent.h"

namespace {

QString tr_(const char* key) { return QString::fromStdString(host::Localized("", key)); }

}  // namespace

// ---- results ----

const QStringList& RecResultModel::columnIdentifiers() {
    // The order here is the column order, and the titles in headerData must follow it.
    static const QStringList ids{"name", "time", "size"};
    return ids;
}

// The reset also clears the selection in an attached view, so after each search a row has to be
// picked again before Preview does anything.
void RecResultModel::setResults(const QList<BoxedVideoFileInfo>& results) {
    beginResetModel();
    _results = results;
    endResetModel();
}

QString RecResultModel::sizeText(quint64 bytes) {
    // The unit changes at 1048576 bytes: 1536 gives "1.5KB", 1048575 rounds up to "1024.0KB", and
    // 1048576 gives "1.0M".
    if (bytes < 1048576) return QString::asprintf("%.1fKB", double(bytes) / 1024.0);
    return QString::asprintf("%.1fM", double(bytes) / 1048576.0);
}

// Sample rows for measuring the columns. The two sizes give the longest text of each unit,
// "1024.0KB" and "4096.0M"; which is wider depends on the font, so both are there, as are both
// file endings.
QList<BoxedVideoFileInfo> RecResultModel::widestResults() {
    QList<BoxedVideoFileInfo> rows;
    const struct {
        const char* name;
        uint32_t size;
    } widest[] = {{"/32-20001228-235858.mp4", 1048575u}, {"/32-20001228-235858.MOV", UINT32_MAX}};
    for (const auto& w : widest) {
        VideoFileInfo r{};
        r.StartTime.hour = 23, r.StartTime.minute = 58, r.StartTime.second = 58;
        r.nFileSize = w.size;
        rows.append(BoxedVideoFileInfo(r, QByteArray(w.name)));
    }
    return rows;
}

QString RecResultModel::objectValue(const QString& id, int row) const {
    if (row < 0 || row >= _results.size()) return {};
    const VideoFileInfo& r = _results[row].record();
    // Only the part after the last slash is shown, so "/a/b.mp4" reads "b.mp4".
    if (id == "name") return _results[row].path().section(QLatin1Char('/'), -1);
    if (id == "time") return QString::asprintf("%02d:%02d:%02d", r.StartTime.hour, r.StartTime.minute, r.StartTime.second);
    if (id == "size") return sizeText(r.nFileSize);
    return {};
}

// A flat table: Qt expects a table model to report no children under a valid parent.
int RecResultModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(_results.size()); }

int RecResultModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(columnIdentifiers().size());
}

QVariant RecResultModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    // A column outside the list gives an empty id, which matches none of the cases in objectValue
    // and so yields an empty text.
    return objectValue(columnIdentifiers().value(index.column()), index.row());
}

QVariant RecResultModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
    static const char* const titles[] = {"Name", "Time", "Size"};
    if (section < 0 || section >= int(std::size(titles))) return {};
    return tr_(titles[section]);
}

// ---- the form ----

RecSearchViewController::RecSearchViewController(QWidget* parent) : QWidget(parent) {
    _dateLabel = new QLabel(tr_("Date"), this);
    _deviceLabel = new QLabel(tr_("Device"), this);
    _channelLabel = new QLabel(tr_("Channel"), this);
    _searchDatePicker = new QDateEdit(this);
    _searchDatePicker->setCalendarPopup(true);
    _searchDatePicker->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    _devicePopUpButton = new QComboBox(this);
    _channelPopUpButton = new QComboBox(this);
    _searchButton = new QPushButton(tr_("Search"), this);
    _previewButton = new QPushButton(tr_("Preview"), this);
    _model = new RecResultModel(this);
    _recResultTableView = new QTableView(this);
    _recResultTableView->setModel(_model);
    _recResultTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    _recResultTableView->setSelectionMode(QAbstractItemView::SingleSelection);
    _recResultTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _recResultTableView->verticalHeader()->hide();
    // The samples sit in a model of their own, so the table's real model stays empty until the
    // first search.
    RecResultModel widest;
    widest.setResults(RecResultModel::widestResults());
    fitColumnsToTexts(_recResultTableView, &widest);

    auto* form = new QGridLayout;
    form->addWidget(_dateLabel, 0, 0);
    form->addWidget(_searchDatePicker, 0, 1);
    form->addWidget(_deviceLabel, 1, 0);
    form->addWidget(_devicePopUpButton, 1, 1);
    form->addWidget(_channelLabel, 2, 0);
    form->addWidget(_channelPopUpButton, 2, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(_searchButton);
    buttons->addWidget(_previewButton);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    layout->addWidget(_recResultTableView, 1);

    // The callback captures this page, so the token is kept for the destructor to unregister it.
    _token = host::NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(notification::kDeviceDidChange), this, [this](const host::Notification&) { deviceDidChannge(); });
    // Fills both pop-ups once, since the observer only hears of later changes.
    deviceDidChannge();
    // The activated signal comes only from a choice by the user, not from clear or addItem, which
    // is why deviceDidChannge calls the handler itself.
    connect(_devicePopUpButton, &QComboBox::activated, this, [this] { userChangeDeviceSelected(); });
    // Set before dateChanged is connected, so opening the page does not start a search.
    _searchDatePicker->setDate(QDate::currentDate());
    // Every change of the day searches at once.
    connect(_searchDatePicker, &QDateEdit::dateChanged, this, [this](const QDate& d) { searchFilesWithDate(d); });
    connect(_searchButton, &QPushButton::clicked, this, [this] { onSearch(); });
    connect(_previewButton, &QPushButton::clicked, this, [this] { onPlayback(); });
    connect(_recResultTableView, &QTableView::doubleClicked, this, [this] { tableViewSelectionDidChange(); });
}

RecSearchViewController::~RecSearchViewController() { host::NotificationCenter::defaultCenter().removeObserver(_token); }

// Each node gets one row, even one without a device, because the row index is used to look the
// node up again. After the refill the combo box stands on its first row, whichever device was
// chosen before.
void RecSearchViewController::deviceDidChannge() {
    _searchDeviceTreeNode = NewDeviceManager::shareMananger().deviceTreeNode();
    _devicePopUpButton->clear();
    for (const DeviceNode& node : _searchDeviceTreeNode)
        _devicePopUpButton->addItem(node.device ? node.device->name.value_or(QString()) : QString());
    userChangeDeviceSelected();
}

void RecSearchViewController::userChangeDeviceSelected() {
    const int i = _devicePopUpButton->currentIndex();
    if (i < 0 || i >= _searchDeviceTreeNode.size()) return;
    _selectedTreeNode = _searchDeviceTreeNode[i];
    _channelPopUpButton->clear();
    // "All" takes row 0, so the first channel of the list is row 1. The search passes this row
    // index on, so the order of the rows matters.
    _channelPopUpButton->addItem(tr_("All"));
    for (const auto& channel : _selectedTreeNode->channels) {
        const QString name = channel ? channel->channelName.value_or(QString()) : QString();
        // A channel without a name is shown under a default name made from its number, with 0
        // standing in for a missing number.
        _channelPopUpButton->addItem(!name.isEmpty() ? name : defaultChannelName(channel ? channel->channelNumber.value_or(0) : 0));
    }
}

void RecSearchViewController::onSearch() { searchFilesWithDate(_searchDatePicker->date()); }

void RecSearchViewController::searchFilesWithDate(const QDate& date) {
    // No device chosen: nothing to find.
    if (!_selectedTreeNode || !_selectedTreeNode->device) {
        // Clears the table so that rows of an earlier search don't stay under the new day.
        _model->setResults({});
        return;
    }
    // The device's folder: its address as one path component.
    const QString folder = FilePathManager::videoFolderPath() + QLatin1Char('/') +
                           host::SafePathComponent(_selectedTreeNode->device->address.value_or(QString()));
    QVLocalFolderEntity scanner(folder);
    scanner.setFilters({"mp4", "mov", "MOV", "MP4"});
    // Both times start zeroed, so only the end needs a clock time: for 5 March 2024 the range runs
    // from 00:00:00 to 23:59:59 of that day.
    TimeInfo start{}, end{};
    start.year = end.year = int16_t(date.year());
    start.month = end.month = int16_t(date.month());
    start.day = end.day = uint8_t(date.day());
    end.hour = 23, end.minute = 59, end.second = 59;
    // An empty channel pop-up has the index -1, which is raised to 0 and so searches like "All".
    _model->setResults(scanner.childrenWithStart(start, end, std::max(0, _channelPopUpButton->currentIndex())));
}

void RecSearchViewController::onPlayback() { tableViewSelectionDidChange(); }

void RecSearchViewController::tableViewSelectionDidChange() {
    const QModelIndexList rows = _recResultTableView->selectionModel()->selectedRows();
    // Preview can be pressed with no row selected, and then nothing is posted.
    if (rows.isEmpty()) return;
    // The table allows a single selected row, so the first is the only one.
    const int row = rows.first().row();
    if (row < 0 || row >= _model->results().size()) return;
    // The variant holds a BoxedVideoFileInfo, so an observer has to take out that same type.
    host::NotificationCenter::defaultCenter().post(QString::fromLatin1(notification::kStartLocalRecord),
                                                   QVariant::fromValue(_model->results()[row]));
}
