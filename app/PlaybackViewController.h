#pragma once
// The remote playback page: the record search page in a fixed column beside a
// four-tile grid, a position slider with the current position and the record's
// end time, and play, pause and stop. A record asked for by the search page
// plays in the selected tile with a player of its own; the controls act on,
// and show, the selected tile.
//
// Threads: notifications, actions, the status timer and every change of the
// controls run on the GUI thread. Frame times arrive on the players' decode
// threads and only update the selected tile's position, handing the control
// update to the GUI thread.
#include <QPointer>
#include <QTimer>
#include <QVariantMap>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "VORudero/VORudero.h"
#include "app/BaseViewController.h"
#include "app/DisplayGrid.h"

class QLabel;
class QPushButton;
class QSplitter;
class QVDisplayManager;
class QVSlider;
class QVVodViewController;
class OpenDisplay;

class PlaybackViewController : public BaseViewController, public VORuderoDelegate, public DisplayManagerDelegate {
    Q_OBJECT
public:
    static constexpr int kTiles = 4;
    static constexpr int kStatusPollMs = 500;
    // The narrowest the search column gets; it is wider when its result table needs it.
    static constexpr int kColumnWidth = 280;

    using PlayerFactory = std::function<std::shared_ptr<VORudero>(int playerType)>;

    explicit PlaybackViewController(QWidget* parent = nullptr);
    ~PlaybackViewController() override;

    // Where tile players come from (tests put scripted ones in).
    void setPlayerFactory(PlayerFactory factory) { _factory = std::move(factory); }
    void setAudioOutputFactory(AudioOutputFactory factory) { _audioFactory = std::move(factory); }

    QVVodViewController* searchViewController() const { return _searchViewController; }
    QVDisplayManager* displayManager() const { return _displayView; }
    QVSlider* timeSlider() const { return _timeSlider; }
    QLabel* startTimeLabel() const { return _startTimeLabel; }
    QLabel* endTimeLabel() const { return _endTimeLabel; }
    QPushButton* playButton() const { return _playButton; }
    QPushButton* pauseButton() const { return _pauseButton; }
    QPushButton* stopButton() const { return _stopButton; }
    std::shared_ptr<VORudero> playerAt(int index) const;
    VideoFileInfo fileAt(int index) const { return _files[size_t(index)]; }
    int positionAt(int index) const { return _curPTS[size_t(index)]; }
    bool isUserSeeking() const { return _bUserSeeking; }
    bool isStatusTimerRunning() const { return _timer && _timer->isActive(); }

    // What the notification and the controls do (public for tests).
    void startPlayback(const VideoFileInfo& file, const QVariantMap& device);
    void onPlay();
    void onPause();
    void onStop();
    void onSeek();
    void timeSliderSeekStart() { _bUserSeeking = true; }
    void timeSliderSeekEnd() { _bUserSeeking = false; }
    // One status poll of every tile.
    void getStatue();

    // DisplayManagerDelegate
    void selectChangeFrom(int from, int to) override;
    // VORuderoDelegate: frame times of the tiles' players; nothing is searched or configured here.
    void playerFeedbackStatusPts(VORudero* player, int status, long pts) override;
    void playerFeedbackStatusVideoFiles(VORudero*, int, const std::vector<VideoFileInfo>*) override {}
    void playerFeedbackStatusSettings(VORudero*, int, const BoxedSettings&) override {}
    void playerFeedbackSettingsTypeError(VORudero*, const BoxedSettings&, int, const std::optional<SettingsError>&) override {}
    void playerFeedbackStatusNetworkSettingsType(VORudero*, int, const BoxedSettings&, int) override {}

protected:
    void windowDidResize() override;

private:
    void setcontrolValue(int tile);
    void setValue(int tile);
    void startGetStatue();
    int selectedTile() const;
    std::shared_ptr<VORudero> takePlayer(int tile);
    std::shared_ptr<OpenDisplay> tile(int index) const;

    QVVodViewController* _searchViewController = nullptr;
    QSplitter* _splitView = nullptr;
    QWidget* _searchView = nullptr;
    QVDisplayManager* _displayView = nullptr;
    mutable std::mutex _playersMutex;  // the slots, against the decode threads' look-ups
    std::array<std::shared_ptr<VORudero>, kTiles> _players;
    std::array<VideoFileInfo, kTiles> _files{};  // GUI thread
    std::array<std::atomic<int>, kTiles> _curPTS{};
    QVSlider* _timeSlider = nullptr;
    QLabel* _startTimeLabel = nullptr;
    QLabel* _endTimeLabel = nullptr;
    QPushButton* _playButton = nullptr;
    QPushButton* _pauseButton = nullptr;
    QPushButton* _stopButton = nullptr;
    QPointer<QTimer> _timer;
    std::atomic<bool> _bUserSeeking{false};
    std::atomic<int> _selected{0};  // the grid's selection, for the decode threads

    PlayerFactory _factory;
    AudioOutputFactory _audioFactory;
    std::uint64_t _observer = 0;
    // Work handed to the GUI thread runs only while the page exists.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    const std::weak_ptr<bool> _aliveWeak = _alive;
};

// Registers the playback page with the window's page registry.
void registerPlaybackPages();
