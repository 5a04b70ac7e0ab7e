#pragma once
// The record search page: device and channel pop-ups, a day, a record type,
// "Search", and the device's record files of that day in a table. A double
// click (or "REPLAY") on a row posts "StartRemoteRecordNotificaiton" with the
// record and the device of the last search, which the playback page plays.
//
// Each search runs on a player of the edition's type made for it; the answer
// comes on that player's thread and is handled on the GUI thread, where the
// player is then released.
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "VORudero/VORudero.h"
#include "app/QVVodModel.h"
#include "app/RMPDeviceItem.h"

class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableView;
class QTimeEdit;

class QVVodViewController : public QWidget, public VORuderoDelegate {
    Q_OBJECT
public:
    using PlayerFactory = std::function<std::shared_ptr<VORudero>(int playerType)>;

    explicit QVVodViewController(QWidget* parent = nullptr);
    ~QVVodViewController() override;

    // Where search players come from (tests put scripted ones in).
    void setPlayerFactory(PlayerFactory factory) { _factory = std::move(factory); }

    // The record-type pop-up: its titles in order, and the file type a title searches for.
    QString titleForSearchType(int index) const;
    int searchTypeWithTitle(const QString& title) const;

    void onSearch();
    void refreshChannel();
    void onPlayback();
    void onDowload() {}
    void deviceDidChange();

    // VORuderoDelegate: the search answer, on the search player's thread.
    void playerFeedbackStatusVideoFiles(VORudero* player, int result, const std::vector<VideoFileInfo>* files) override;
    void playerFeedbackStatusSettings(VORudero*, int, const BoxedSettings&) override {}
    void playerFeedbackSettingsTypeError(VORudero*, const BoxedSettings&, int, const std::optional<SettingsError>&) override {}
    void playerFeedbackStatusNetworkSettingsType(VORudero*, int, const BoxedSettings&, int) override {}

    // The widgets and state, for tests.
    QComboBox* devicesPopUp() const { return _devicesPB; }
    QComboBox* channelsPopUp() const { return _channelsPB; }
    QComboBox* typePopUp() const { return _vodTypePB; }
    QDateEdit* dayPicker() const { return _dayDatePicker; }
    QPushButton* searchButton() const { return _searchButton; }
    QPushButton* playButton() const { return _playButton; }
    QProgressBar* searchIndicator() const { return _searchIndicator; }
    QTableView* resultTable() const { return _vodListView; }
    QGroupBox* resultBox() const { return _searchResultBox; }
    const std::vector<VideoFileInfo>& results() const { return _model->records(); }
    std::shared_ptr<VORudero> searchPlayer() const { return _player; }
    std::optional<RMPDeviceItem> deviceSearch() const { return _deviceSearch; }

    // The titles and file types of the record-type pop-up.
    const vod::SearchTypeTable& searchTypes() const { return _types; }

protected:
    // A variant with its own record-type list.
    QVVodViewController(const vod::SearchTypeTable& types, QWidget* parent);

private:
    void handleResult(VORudero* player, int result, std::vector<VideoFileInfo> files);
    void updateSearchButton();
    void setResultCount(int count);
    std::shared_ptr<RMPDeviceItem> deviceAtIndex(int index) const;

    QTableView* _vodListView = nullptr;
    QComboBox* _devicesPB = nullptr;
    QComboBox* _channelsPB = nullptr;
    QComboBox* _vodTypePB = nullptr;
    QDateEdit* _dayDatePicker = nullptr;
    QTimeEdit* _startTimeDataPicker = nullptr;
    QTimeEdit* _endTimeDataPicker = nullptr;
    QGroupBox* _searchSettingBox = nullptr;
    QGroupBox* _searchResultBox = nullptr;
    QLabel* _startTimeTextField = nullptr;
    QLabel* _endTimeTextField = nullptr;
    QPushButton* _searchButton = nullptr;
    QProgressBar* _searchIndicator = nullptr;
    QPushButton* _downloadButton = nullptr;
    QPushButton* _playButton = nullptr;
    std::shared_ptr<VORudero> _player;
    vod::ResultTableModel* _model = nullptr;
    std::optional<RMPDeviceItem> _deviceSearch;

    // Work handed to the GUI thread runs only while the page exists.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    const std::weak_ptr<bool> _aliveWeak = _alive;
    const vod::SearchTypeTable& _types;
    PlayerFactory _factory;
    bool _searching = false;
    std::uint64_t _deviceObserver = 0;
};
