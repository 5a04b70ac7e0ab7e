#pragma once
// The live page: the device outline and the PTZ panel in a fixed column beside
// the video grid, and one player per tile. It acts on notifications (start or
// stop a device or a channel, layout, title and smoothing changes), polls every
// player's status twice a second (which keeps the captions current) and restarts
// a player that keeps failing.
//
// Threads: notifications and the status timer arrive on the GUI thread; a
// one-channel start and each tile stop of a device run on worker threads. Start
// and stop of one tile are serialised by that tile's lock, and taking a player
// out of its slot is one step, so each player is stopped and released once.
#include <QPointer>
#include <QTimer>
#include <QVariantMap>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "VORudero/VORudero.h"
#include "app/BaseViewController.h"
#include "app/DisplayGrid.h"

class QVDisplayManager;
class QSplitter;
class DeviceManagerViewController;
class QVPTZViewController;
class OpenDisplay;

class LiveViewController : public BaseViewController, public VORuderoDelegate, public DisplayManagerDelegate {
    Q_OBJECT
public:
    static constexpr int kTiles = 16;
    static constexpr int kRestartPolls = 21;
    // The status poll: every player's status (and so its caption) this often.
    static constexpr int kStatusPollMs = 500;
    static constexpr int kColumnWidth = 280;

    using PlayerFactory = std::function<std::shared_ptr<VORudero>(int playerType)>;

    explicit LiveViewController(QWidget* parent = nullptr);
    ~LiveViewController() override;

    // Where players come from (tests put scripted ones in).
    void setPlayerFactory(PlayerFactory factory);
    // Where the page's players get their audio output (the sound card by default).
    void setAudioOutputFactory(AudioOutputFactory factory);

    QVDisplayManager* displayManager() const { return _displayManger; }
    DeviceManagerViewController* deviceViewController() const { return _deviceViewController; }
    QVPTZViewController* ptzViewController() const { return _ptzViewController; }
    std::shared_ptr<VORudero> playerAt(int index) const;
    // The device dictionary (with "kChannelNumber") tile index plays; empty when none.
    QVariantMap deviceAt(int index) const;
    int reconnectTime(int index) const { return _reconnectTime[index]; }
    bool isStatusTimerRunning() const { return _timer && _timer->isActive(); }

    // What the notifications do (public for tests).
    void onStartDeviceLive(const QVariantMap& device);
    void onStopDeviceLive(const QVariantMap& device);  // empty: every tile
    void onStartChannel(const QVariantMap& device);
    void onStopChannel(const QVariantMap& device);
    void onDisplayMode(int tag);
    // Camera control of the panel ("kPTZCmd", "kPTZData") to the selected tile's player.
    void onPTZControl(const QVariantMap& info);
    void onFullScreen();
    void onCapturnRecord();
    void onCapturnImage();
    void changeShowTitle();
    void changePriority();
    // One status poll of every tile.
    void getStatue();
    // Waits until no worker thread of the page runs (tests).
    void waitForWorkers();

    // The folder of a device's channel recordings under the record folder: the
    // address as one safe path component, then the channel counted from 1.
    static QString recordSubfolder(const QVariantMap& device);

    // DisplayManagerDelegate
    void selectChangeFrom(int from, int to) override;
    // VORuderoDelegate: the live page neither searches nor configures.
    void playerFeedbackStatusVideoFiles(VORudero*, int, const std::vector<VideoFileInfo>*) override {}
    void playerFeedbackStatusSettings(VORudero*, int, const BoxedSettings&) override {}
    void playerFeedbackSettingsTypeError(VORudero*, const BoxedSettings&, int, const std::optional<SettingsError>&) override {}
    void playerFeedbackStatusNetworkSettingsType(VORudero*, int, const BoxedSettings&, int) override {}
    void playerFeedbackAlert(VORudero* player, const std::vector<AlarmInfo>& alarms) override;
    // A recording that cannot begin or breaks off: an alert (the tile's mark is already off).
    void playerFeedbackRecordFailed(VORudero* player, RecordFailure why, const std::string& path) override;

protected:
    void windowDidResize() override;

private:
    struct Slot {
        std::mutex operation;          // start and stop of this tile, one at a time
        mutable std::mutex pointer;    // the slot's player and its device
        std::shared_ptr<VORudero> player;
        QVariantMap device;
    };

    void startGetStatue();
    void startPlayerAtIndex(int index, const QVariantMap& device);
    void stopPlayerAtIndex(int index);
    void startLocked(int index, const QVariantMap& device);
    void stopLocked(int index);
    std::shared_ptr<VORudero> takePlayer(int index);
    // Stops the players of the tiles at once and waits for all of them.
    void stopTiles(const std::vector<int>& indexes);
    QVariantMap deviceOf(const VORudero* player) const;
    void runWorker(std::function<void()> work);
    std::shared_ptr<OpenDisplay> tile(int index) const;

    QSplitter* _mainLayoutSplitView = nullptr;
    QWidget* _deviceLayoutView = nullptr;
    DeviceManagerViewController* _deviceViewController = nullptr;
    QWidget* _ptzLayoutView = nullptr;
    QVPTZViewController* _ptzViewController = nullptr;
    QVDisplayManager* _displayManger = nullptr;
    std::array<Slot, kTiles> _players;
    std::array<std::atomic<int>, kTiles> _reconnectTime{};
    QPointer<QTimer> _timer;
    bool _fullScreen = false;

    PlayerFactory _factory;
    AudioOutputFactory _audioFactory;  // set before players start
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);  // for work handed to the GUI thread
    std::vector<std::uint64_t> _observers;
    // One-shot start/stop work off the GUI thread; finished threads are joined
    // when the next one starts, the rest by waitForWorkers().
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex _workerMutex;
    std::vector<Worker> _workers;
};

// Registers the live page and the pages it holds with the window's page registry.
void registerLivePages();
