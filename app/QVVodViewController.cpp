/*
 * Runs the remote record search page: the user picks device, channel, type and day, and the
 * results fill a table from which playback starts. onSearch creates a player and makes this page
 * its delegate; the player's answer arrives in playerFeedbackStatusVideoFiles, which copies the
 * records and hands them to the GUI thread, where handleResult fills the table and releases the
 * player. _searching is set from the start of a search until its answer is handled, and blocks a
 * second one meanwhile. Playback is only requested, through a notification holding the record and
 * the device searched.
 */
#include "QVVodViewController.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QGroupBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "base/Log.h"
#include "app/Categories.h"
#include "app/ConfigParamTool.h"
#include "app/NewDeviceManager.h"
#include "app/NotificationNames.h"
#include "app/StoredKeys.h"
#include "app/TableFit.h"
#include "host/GuiThread.h"
#include "host/Localized.h"
#include "host/NotificationCenter.h"

namespace {

QString tr_(const char* key) { return QString::fromStdString(host::Localized("", key)); }

}  // namespace

QVVodViewController::QVVodViewController(QWidget* parent) : QVVodViewController(vod::commonSearchTypes(), parent) {}

// The player comes from a factory called at each search, so a change of the configured player type
// applies from the next search on.
QVVodViewController::QVVodViewController(const vod::SearchTypeTable& types, QWidget* parent)
    : QWidget(parent), _types(types), _factory([](int type) { return VORudero::create(type); }) {
    // Search settings.
    _searchSettingBox = new QGroupBox(tr_("Search Setting"), this);
    _devicesPB = new QComboBox(_searchSettingBox);
    _channelsPB = new QComboBox(_searchSettingBox);
    _vodTypePB = new QComboBox(_searchSettingBox);
    _dayDatePicker = new QDateEdit(_searchSettingBox);
    _dayDatePicker->setCalendarPopup(true);
    _dayDatePicker->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    _startTimeTextField = new QLabel(tr_("Start Time"), _searchSettingBox);
    _endTimeTextField = new QLabel(tr_("End Time"), _searchSettingBox);
    _startTimeDataPicker = new QTimeEdit(_searchSettingBox);
    _endTimeDataPicker = new QTimeEdit(_searchSettingBox);
    for (QTimeEdit* t : {_startTimeDataPicker, _endTimeDataPicker}) {
        t->setDisplayFormat(QStringLiteral("HH:mm:ss"));
        // Shown for orientation only: the search always covers the whole day.
        t->setReadOnly(true);
        t->setButtonSymbols(QAbstractSpinBox::NoButtons);
    }
    _searchButton = new QPushButton(tr_("Search"), _searchSettingBox);
    _searchIndicator = new QProgressBar(_searchSettingBox);
    _searchIndicator->setRange(0, 0);  // spins
    _searchIndicator->setTextVisible(false);
    _searchIndicator->setMaximumHeight(10);
    _searchIndicator->hide();

    auto* form = new QGridLayout(_searchSettingBox);
    int row = 0;
    form->addWidget(new QLabel(tr_("Device"), _searchSettingBox), row, 0);
    form->addWidget(_devicesPB, row++, 1);
    form->addWidget(new QLabel(tr_("Channel"), _searchSettingBox), row, 0);
    form->addWidget(_channelsPB, row++, 1);
    form->addWidget(new QLabel(tr_("Type"), _searchSettingBox), row, 0);
    form->addWidget(_vodTypePB, row++, 1);
    form->addWidget(new QLabel(tr_("Date"), _searchSettingBox), row, 0);
    form->addWidget(_dayDatePicker, row++, 1);
    form->addWidget(_startTimeTextField, row, 0);
    form->addWidget(_startTimeDataPicker, row++, 1);
    form->addWidget(_endTimeTextField, row, 0);
    form->addWidget(_endTimeDataPicker, row++, 1);
    form->addWidget(_searchIndicator, row++, 0, 1, 2);
    form->addWidget(_searchButton, row++, 0, 1, 2);

    // Results.
    _searchResultBox = new QGroupBox(this);
    _model = new vod::ResultTableModel(this);
    _vodListView = new QTableView(_searchResultBox);
    _vodListView->setModel(_model);
    _vodListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    _vodListView->setSelectionMode(QAbstractItemView::SingleSelection);
    _vodListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _vodListView->verticalHeader()->hide();
    // A temporary model holding the widest texts sizes the columns once, so the widths need not
    // follow each result list.
    vod::ResultTableModel widest;
    widest.setRecords(vod::widestRecords());
    fitColumnsToTexts(_vodListView, &widest);
    _downloadButton = new QPushButton(tr_("Download"), _searchResultBox);
    _playButton = new QPushButton(tr_("REPLAY"), _searchResultBox);
    auto* resultLayout = new QVBoxLayout(_searchResultBox);
    resultLayout->addWidget(_vodListView, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(_downloadButton);
    buttons->addWidget(_playButton);
    resultLayout->addLayout(buttons);
    // The group box was made without a title; this gives it the first one, with a count of 0.
    setResultCount(0);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(_searchSettingBox, 0);
    layout->addWidget(_searchResultBox, 1);

    // Added in table order, with the titles translated in the same way as searchTypeWithTitle does
    // when it looks them up.
    for (const vod::SearchType& t : _types) _vodTypePB->addItem(tr_(t.title));
    _vodTypePB->setCurrentIndex(0);

    _dayDatePicker->setDate(QDate::currentDate());
    // The zone is matched as plain text and shifts nothing. Only the time of day is kept, 00:00:00
    // and 23:59:59, so the date in the strings has no effect.
    const QString format = QStringLiteral("yyyy-MM-dd HH:mm:ss +0800");
    _startTimeDataPicker->setTime(QDateTime::fromString(QStringLiteral("2011-11-16 00:00:00 +0800"), format).time());
    _endTimeDataPicker->setTime(QDateTime::fromString(QStringLiteral("2011-11-16 23:59:59 +0800"), format).time());

    // Fires on the user's choice only; deviceDidChange fills the channels itself when it rebuilds
    // the lists.
    connect(_devicesPB, &QComboBox::activated, this, [this](int) { refreshChannel(); });
    // Unlike activated, this signal also fires on changes made by code, so the button follows when
    // the channel list is cleared or filled.
    connect(_channelsPB, &QComboBox::currentIndexChanged, this, [this](int) { updateSearchButton(); });
    connect(_searchButton, &QPushButton::clicked, this, [this] { onSearch(); });
    connect(_playButton, &QPushButton::clicked, this, [this] { onPlayback(); });
    connect(_downloadButton, &QPushButton::clicked, this, [this] { onDowload(); });
    connect(_vodListView, &QTableView::doubleClicked, this, [this](const QModelIndex&) { onPlayback(); });

    // The handle is kept because the destructor needs it to unregister.
    _deviceObserver = host::NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(notification::kDeviceDidChange), this, [this](const host::Notification&) { deviceDidChange(); });
    // The notification reports later changes only, so the first fill is done by hand.
    deviceDidChange();
}

QVVodViewController::~QVVodViewController() {
    // Unregistered first, so that no device change reaches a page that is being taken down.
    host::NotificationCenter::defaultCenter().removeObserver(_deviceObserver);
    // A search still under way answers no more once its player has stopped.
    if (_player) {
        _player->stop();
        _player->setDelegate(nullptr);
        _player.reset();
    }
    // An answer handed over before that finds the page gone.
    _alive.reset();
}

QString QVVodViewController::titleForSearchType(int index) const {
    if (index < 0 || size_t(index) >= _types.size()) return QString();
    return tr_(_types[size_t(index)].title);
}

// Compares translated titles, since the pop-up holds those. "MOTION ALARM" gives 6 in both tables;
// an unknown title gives the first entry's type and an empty table gives 0.
int QVVodViewController::searchTypeWithTitle(const QString& title) const {
    for (const vod::SearchType& t : _types)
        if (tr_(t.title) == title) return t.fileType;
    return _types.empty() ? 0 : _types.front().fileType;
}

// The pop-up's index is used directly as the tree's index, so both must have the same length and
// order. With nothing selected the index is -1 and the result is null.
std::shared_ptr<RMPDeviceItem> QVVodViewController::deviceAtIndex(int index) const {
    const QList<DeviceNode>& root = NewDeviceManager::shareMananger().deviceTreeNode();
    if (index < 0 || index >= root.size()) return nullptr;
    return root[index].device;
}

void QVVodViewController::setResultCount(int count) {
    _searchResultBox->setTitle(QStringLiteral("%1:%2").arg(tr_("Search Result")).arg(count));
}

void QVVodViewController::updateSearchButton() {
    // A search needs a device and one of its channels.
    _searchButton->setEnabled(!_searching && _devicesPB->currentIndex() >= 0 && _channelsPB->currentIndex() >= 0);
}

// Rebuilds both pop-ups from the device tree. The user's earlier selection is not kept: after the
// clear, the first item added becomes current, or none if the tree is empty.
void QVVodViewController::deviceDidChange() {
    const QList<DeviceNode>& root = NewDeviceManager::shareMananger().deviceTreeNode();
    _devicesPB->clear();
    for (const DeviceNode& node : root)
        _devicesPB->addItem(node.device && node.device->name ? *node.device->name : QString());
    _channelsPB->clear();
    const int selected = _devicesPB->currentIndex();
    if (selected >= 0 && selected < root.size()) {
        for (const std::shared_ptr<ChannelItem>& c : root[selected].channels) {
            if (!c) continue;
            const QString name = c->channelName.value_or(QString());
            // An empty stored name counts as no name and is replaced by the default one for the
            // channel's number.
            _channelsPB->addItem(name.isEmpty() ? defaultChannelName(c->channelNumber.value_or(0)) : name);
        }
    }
    updateSearchButton();
}

// Fills the list from the device's channel count with default names, where deviceDidChange uses
// the channel items and their own names. A missing device or count leaves the list empty, which
// disables the search button.
void QVVodViewController::refreshChannel() {
    _channelsPB->clear();
    const std::shared_ptr<RMPDeviceItem> device = deviceAtIndex(_devicesPB->currentIndex());
    const int n = device ? device->numChannel.value_or(0) : 0;
    for (int i = 0; i < n; ++i) _channelsPB->addItem(defaultChannelName(i));
    if (n > 0) _channelsPB->setCurrentIndex(0);
    updateSearchButton();
}

void QVVodViewController::onSearch() {
    const std::shared_ptr<RMPDeviceItem> device = deviceAtIndex(_devicesPB->currentIndex());
    const int channel = _channelsPB->currentIndex();
    // Repeats the button's conditions, because the method can be called without a click and the
    // device may have gone since the button was enabled.
    if (_searching || !device || channel < 0) return;
    _searching = true;
    updateSearchButton();

    const QDate day = _dayDatePicker->date();
    // A copy, so that playback later addresses the device these results came from, even if the
    // user has chosen another or the device has been edited.
    _deviceSearch = *device;
    QVariantMap dictionary = device->deviceInformation();
    // The channel goes into this local map only; the device item is left unchanged.
    dictionary[QLatin1String(key::kChannelNumber)] = channel;

    if (_player) {
        _player->stop();
        _player.reset();
    }
    _player = _factory(ConfigParamTool::playerType());
    if (!_player) {
        // Without a player no answer would ever come. Reporting -1 by hand takes the usual failure
        // path, which shows the alert, empties the table and enables the button again.
        handleResult(nullptr, -1, {});
        return;
    }
    // Set before the search starts, so that the answer finds its receiver.
    _player->setDelegate(this);
    _searchIndicator->show();
    const int fileType = searchTypeWithTitle(_vodTypePB->currentText());
    _player->searchVideoFile(RMPDeviceItem::endpointOf(dictionary, _player->playerType()), vod::dayStart(day),
                             vod::dayEnd(day), fileType);
}

// The list belongs to the player and is copied before returning. A null list is treated as an
// empty one.
void QVVodViewController::playerFeedbackStatusVideoFiles(VORudero* player, int result,
                                                         const std::vector<VideoFileInfo>* files) {
    std::vector<VideoFileInfo> copies;
    if (files) {
        copies.reserve(files->size());
        for (const VideoFileInfo& f : *files) copies.push_back(vod::detached(f));
    }
    // The table, the alerts and the player's release belong to the GUI thread.
    host::postToGuiThread([this, alive = _aliveWeak, player, result, copies = std::move(copies)]() mutable {
        if (alive.lock()) handleResult(player, result, std::move(copies));
    });
}

void QVVodViewController::handleResult(VORudero* player, int result, std::vector<VideoFileInfo> files) {
    // Only the answer of the search under way counts.
    if (player && player != _player.get()) return;
    _searchIndicator->hide();
    if (result == 0) showAlertOnlyMessage(tr_("No remote record file"));
    else if (result < 0) showAlertOnlyMessage(tr_("Search remote record fail"));
    // Zero means nothing found and a negative result a failure; both empty the table, so an
    // earlier search's rows do not remain under the new alert.
    if (result <= 0) files.clear();
    VOR_LOG_DEBUG("record search: result %d, %zu files", result, files.size());
    _model->setRecords(std::move(files));
    setResultCount(_model->rowCount());
    // Must be cleared before the button is updated, which would otherwise stay disabled.
    _searching = false;
    updateSearchButton();
    // The search thread has delivered its answer and is ending; releasing joins it.
    if (_player) {
        _player->setDelegate(nullptr);
        _player.reset();
    }
}

// Serves the button and the double click alike, and takes the selected row in both cases. Nothing
// happens without a selection or before the first search.
void QVVodViewController::onPlayback() {
    const QModelIndexList rows = _vodListView->selectionModel()->selectedRows();
    if (rows.isEmpty() || !_deviceSearch) return;
    const int row = rows.first().row();
    if (row < 0 || size_t(row) >= results().size()) return;
    // The device information sent is that of the device searched, without the channel onSearch
    // added to its own map; the record carries its channel itself.
    host::NotificationCenter::defaultCenter().post(QString::fromLatin1(notification::kStartRemoteRecord),
                                                   QVariant::fromValue(results()[size_t(row)]),
                                                   _deviceSearch->deviceInformation());
}
