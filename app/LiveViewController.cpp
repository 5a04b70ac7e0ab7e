/*
 * Runs a grid of video tiles, each backed by a slot that holds a player and the device it plays.
 * Notifications subscribed to in the constructor reach the handlers, which end in stopLocked and
 * startLocked; both expect the caller to hold that slot's operation lock, while the shorter
 * pointer lock guards just the slot's player and device. Some handlers pass the work to runWorker,
 * whose threads the destructor joins. The first start also creates the status timer, whose
 * getStatue counts failed polls per tile and restarts a player through the same two functions.
 */
#include "LiveViewController.h"

#include <QShortcut>
#include <QSplitter>
#include <QThread>
#include <QVBoxLayout>
#include <thread>

#include "VORudero/OpenDisplay.h"
#include "VORudero/ZVAudioPlayer.h"
#include "app/ConfigParamTool.h"
#include "app/DeviceManagerViewController.h"
#include "app/DisplayManager.h"
#include "app/QVAlarmManager.h"
#include "app/QVPTZViewController.h"
#include "app/FilePathManager.h"
#include "app/NotificationNames.h"
#include "app/StoredKeys.h"
#include "app/RMPDeviceItem.h"
#include "host/AlertPresenter.h"
#include "host/GuiThread.h"
#include "host/Localized.h"
#include "host/NotificationCenter.h"
#include "host/PathComponent.h"

namespace {

QString tr_(const char* key) { return QString::fromStdString(host::Localized("", key)); }

// Equality is decided by RMPDeviceItem, not by comparing the maps key by key. onStopChannel
// compares the channel number itself in addition to this.
bool sameDevice(const QVariantMap& a, const QVariantMap& b) {
    return RMPDeviceItem::fromDictionary(a).isEqualTo(RMPDeviceItem::fromDictionary(b));
}

}  // namespace

// The views are built first, the stored settings are applied next and the observers are added
// last, so a notification handler does not meet a view pointer that is still null.
LiveViewController::LiveViewController(QWidget* parent)
    : BaseViewController(parent),
      _factory([](int type) { return VORudero::create(type); }),
      _audioFactory(ZVAudioPlayer::outputFactory()) {
    _mainLayoutSplitView = new QSplitter(Qt::Horizontal, this);
    auto* column = new QWidget(_mainLayoutSplitView);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    _deviceLayoutView = new QWidget(column);
    _ptzLayoutView = new QWidget(column);
    columnLayout->addWidget(_deviceLayoutView, 1);
    columnLayout->addWidget(_ptzLayoutView, 0);
    _displayManger = new QVDisplayManager(_mainLayoutSplitView);
    _mainLayoutSplitView->addWidget(column);
    _mainLayoutSplitView->addWidget(_displayManger);
    // The column keeps its width: the divider cannot be moved.
    column->setFixedWidth(kColumnWidth);
    _mainLayoutSplitView->setChildrenCollapsible(false);
    // Handle 1 is the divider between the two widgets, and it exists only after both have been
    // added to the splitter.
    _mainLayoutSplitView->handle(1)->setEnabled(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_mainLayoutSplitView);

    // The panel stores the default layouts when they are missing, so it comes
    // before the grid reads the current one.
    _ptzViewController = new QVPTZViewController(_ptzLayoutView);
    auto* ptzLayout = new QVBoxLayout(_ptzLayoutView);
    ptzLayout->setContentsMargins(0, 0, 0, 0);
    ptzLayout->addWidget(_ptzViewController);

    // F11 enters and leaves full screen from the main window or the full-screen
    // grid (Escape in the grid still leaves it).
    auto* fullScreenKey = new QShortcut(QKeySequence(Qt::Key_F11), this);
    // The default shortcut context needs this widget's own window to be active; the
    // application-wide one also works while the full-screen grid has the focus.
    fullScreenKey->setContext(Qt::ApplicationShortcut);
    connect(fullScreenKey, &QShortcut::activated, this, [this] { onFullScreen(); });

    // Without a stored layout the grid starts with layout 6.
    _displayManger->setLayout(int(ConfigParamTool::settings()->integer(kDefaultSreemLayout).value_or(6)));
    _displayManger->setDelegate(this);
    _displayManger->reshape();

    _deviceViewController = new DeviceManagerViewController(_deviceLayoutView);
    auto* deviceLayout = new QVBoxLayout(_deviceLayoutView);
    deviceLayout->setContentsMargins(0, 0, 0, 0);
    deviceLayout->addWidget(_deviceViewController);
    // The title notification arrives only on a change, so the stored setting has to be applied to
    // the tiles once here.
    changeShowTitle();

    auto& nc = host::NotificationCenter::defaultCenter();
    auto observe = [&](const char* name, std::function<void(const host::Notification&)> handler) {
        // The tokens are kept because the destructor needs them to remove the observers; the
        // handlers capture this and must not outlive the page.
        _observers.push_back(nc.addObserver(QString::fromLatin1(name), this, std::move(handler)));
    };
    using namespace notification;
    observe(kNewDeviceStartLive, [this](const host::Notification& n) { onStartDeviceLive(n.userInfo); });
    observe(kStopDeviceLive, [this](const host::Notification& n) { onStopDeviceLive(n.userInfo); });
    // An empty dictionary is dropped here, unlike in onStopDeviceLive, where it means every tile.
    observe(kNewPlayerStartLive, [this](const host::Notification& n) {
        if (!n.userInfo.isEmpty()) onStartChannel(n.userInfo);
    });
    observe(kStopChannelLive, [this](const host::Notification& n) { onStopChannel(n.userInfo); });
    observe(kChangeScreenMode, [this](const host::Notification& n) { onDisplayMode(QVTagOf(n.object)); });
    observe(kPTZController, [this](const host::Notification& n) { onPTZControl(n.userInfo); });
    observe(kCaptureImage, [this](const host::Notification&) { onCapturnImage(); });
    observe(kCaptureRecord, [this](const host::Notification&) { onCapturnRecord(); });
    observe(kChangeShowTitle, [this](const host::Notification&) { changeShowTitle(); });
    observe(kChangePriority, [this](const host::Notification&) { changePriority(); });
}

// The order matters: resetting _alive turns calls already posted to the GUI thread into no-ops,
// and removing the observers and stopping the timer cuts off the sources of new work. Only then
// are the workers drained, because one still running could put a fresh player into a slot after
// stopTiles had passed it.
LiveViewController::~LiveViewController() {
    _alive.reset();
    for (auto token : _observers) host::NotificationCenter::defaultCenter().removeObserver(token);
    if (_timer) _timer->stop();
    waitForWorkers();
    // Players draw into the grid's tiles: they go before the grid does.
    std::vector<int> all(kTiles);
    for (int i = 0; i < kTiles; ++i) all[i] = i;
    stopTiles(all);
}

void LiveViewController::setPlayerFactory(PlayerFactory factory) { _factory = std::move(factory); }

void LiveViewController::setAudioOutputFactory(AudioOutputFactory factory) { _audioFactory = std::move(factory); }

void LiveViewController::windowDidResize() {
    // The second size is clamped because a page narrower than the column would give a negative
    // one: a width of 200 gives 200 - 280 = -80, which becomes 0.
    _mainLayoutSplitView->setSizes({kColumnWidth, std::max(0, width() - kColumnWidth)});
    _displayManger->reshape();
}

std::shared_ptr<OpenDisplay> LiveViewController::tile(int index) const {
    // The grid owns its tiles and outlives every player of the page.
    OpenDisplay* d = _displayManger->displayAtChannel(index);
    // The aliasing constructor with an empty owner gives a pointer that counts no references and
    // deletes nothing, so a player that drops it leaves the tile alone.
    return std::shared_ptr<OpenDisplay>(std::shared_ptr<void>(), d);
}

// The result is a shared copy made under the pointer lock, so the caller can go on using the
// player even if another thread empties the slot meanwhile. An index outside 0 to 15 gives null,
// which lets callers skip their own check.
std::shared_ptr<VORudero> LiveViewController::playerAt(int index) const {
    if (index < 0 || index >= kTiles) return nullptr;
    std::lock_guard<std::mutex> l(_players[index].pointer);
    return _players[index].player;
}

// The map can be empty although the slot has a player: startLocked stores a new player first and
// its device a little later.
QVariantMap LiveViewController::deviceAt(int index) const {
    if (index < 0 || index >= kTiles) return {};
    std::lock_guard<std::mutex> l(_players[index].pointer);
    return _players[index].player ? _players[index].device : QVariantMap();
}

// Finds the slot by player instead of by index, for callbacks that know just the player. Once
// takePlayer has emptied the slot the result is an empty map, so callers must expect that.
QVariantMap LiveViewController::deviceOf(const VORudero* player) const {
    for (const Slot& s : _players) {
        std::lock_guard<std::mutex> l(s.pointer);
        if (s.player.get() == player) return s.device;
    }
    return {};
}

// Player and device leave the slot under one lock, so of two threads that try, one gets the player
// and the other gets null. The caller stops the player after the lock has been released.
std::shared_ptr<VORudero> LiveViewController::takePlayer(int index) {
    std::lock_guard<std::mutex> l(_players[index].pointer);
    _players[index].device.clear();
    return std::exchange(_players[index].player, nullptr);
}

void LiveViewController::stopTiles(const std::vector<int>& indexes) {
    // Each stop waits for its player's threads; side by side, the slowest one
    // bounds the whole, not the sum.
    std::vector<std::thread> stops;
    for (int i : indexes) {
        // Empty tiles get no thread. A tile emptied between this check and the thread's run does
        // no harm, since stopLocked then finds no player.
        if (i < 0 || i >= kTiles || !playerAt(i)) continue;
        stops.emplace_back([this, i] { stopPlayerAtIndex(i); });
    }
    for (std::thread& t : stops) t.join();
}

// Threads that have finished are collected under the mutex but joined after it is released. The
// finished flag is set as the last step of a worker, so those joins return almost at once and the
// caller does not wait for work still in progress.
void LiveViewController::runWorker(std::function<void()> work) {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> l(_workerMutex);
        for (auto it = _workers.begin(); it != _workers.end();) {
            if (it->finished->load()) {
                done.push_back(std::move(it->thread));
                it = _workers.erase(it);
            } else {
                ++it;
            }
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        _workers.push_back({std::thread([work = std::move(work), finished] {
                                work();
                                finished->store(true);
                            }),
                            finished});
    }
    for (std::thread& t : done) t.join();
}

void LiveViewController::waitForWorkers() {
    // Work may start more work (a start that stops first), so drain until none is left.
    for (;;) {
        std::vector<Worker> all;
        {
            std::lock_guard<std::mutex> l(_workerMutex);
            // Swapping the list out lets the joins run without the mutex; a worker that calls
            // runWorker itself would otherwise block on it while being waited for.
            all.swap(_workers);
        }
        if (all.empty()) return;
        for (Worker& w : all) w.thread.join();
    }
}

// ---- starting and stopping tiles ----

void LiveViewController::startLocked(int index, const QVariantMap& device) {
    // The caller holds the tile's operation lock. A player still in the slot is stopped and used
    // again; after stopLocked the slot is empty, so a new one comes from the factory.
    std::shared_ptr<VORudero> player = playerAt(index);
    if (player) {
        player->stop();
    } else {
        player = _factory(ConfigParamTool::playerType());
        // When the factory gives no player, the slot stays empty and the start ends quietly.
        if (!player) return;
        // The player gets its display, delegate and audio factory before it enters the slot, so
        // other threads cannot pick up one that is half set up.
        player->setOpenDisplay(tile(index));
        player->setDelegate(this);
        player->setAudioOutputFactory(_audioFactory);
        std::lock_guard<std::mutex> l(_players[index].pointer);
        _players[index].player = player;
    }
    player->setSmooth(ConfigParamTool::priority() == 1);
    // Sound comes from the selected tile alone; selectChangeFrom moves it when the selection
    // changes.
    player->setMute(unsigned(index) != _displayManger->currentSelected());
    {
        // The device is stored before start(), so that an alarm raised early in the session
        // already finds its device name through deviceOf.
        std::lock_guard<std::mutex> l(_players[index].pointer);
        _players[index].device = device;
    }
    // The endpoint depends on the type of the player, so it is taken from the player in use and
    // not from the setting, which may have changed since a reused one was made.
    player->start(RMPDeviceItem::endpointOf(device, player->playerType()));
}

void LiveViewController::stopLocked(int index) {
    // The slot is emptied before the stop, which may wait for the player's threads. The pointer
    // lock is free during that wait, so a callback on one of those threads can still call deviceOf
    // instead of blocking the stop.
    if (std::shared_ptr<VORudero> player = takePlayer(index)) player->stop();
}

void LiveViewController::startPlayerAtIndex(int index, const QVariantMap& device) {
    if (index < 0 || index >= kTiles) return;
    std::lock_guard<std::mutex> op(_players[index].operation);
    startLocked(index, device);
}

void LiveViewController::stopPlayerAtIndex(int index) {
    if (index < 0 || index >= kTiles) return;
    std::lock_guard<std::mutex> op(_players[index].operation);
    stopLocked(index);
}

// Channels are placed on tiles of the same index: with a current layout of 9 and a device of 4
// channels, n is 4 and tiles 0 to 3 get channels 0 to 3. Tiles from n on keep what they play, and
// a device without a channel count starts nothing. The stops and starts run on the calling thread.
void LiveViewController::onStartDeviceLive(const QVariantMap& device) {
    startGetStatue();
    QVariantMap c = device;
    const int n = std::min(_displayManger->currentLayout(), device.value(key::kMaxChannelNumber).toInt());
    for (int i = 0; i < n && i < kTiles; ++i) {
        c[QLatin1String(key::kChannelNumber)] = i;
        std::lock_guard<std::mutex> op(_players[i].operation);
        // The stop empties the slot first, so startLocked builds a new player, of the type set
        // now, rather than using the old one again.
        stopLocked(i);
        startLocked(i, c);
    }
}

void LiveViewController::onStartChannel(const QVariantMap& device) {
    startGetStatue();
    // The tile is fixed here, before the worker starts, so a later change of selection does not
    // redirect the start.
    const int selected = int(_displayManger->currentSelected());
    runWorker([this, device, selected] {
        std::lock_guard<std::mutex> op(_players[selected].operation);
        stopLocked(selected);
        startLocked(selected, device);
    });
}

void LiveViewController::onStopDeviceLive(const QVariantMap& device) {
    if (device.isEmpty()) {
        std::vector<int> all(kTiles);
        for (int i = 0; i < kTiles; ++i) all[i] = i;
        stopTiles(all);
        return;
    }
    // The larger of the two numbers is used, because the device may play on tiles the present
    // layout does not show: a layout of 4 and a device of 8 channels check 8 tiles. kTiles caps
    // the result at 16.
    const int n = std::min(std::max(_displayManger->currentLayout(), device.value(key::kMaxChannelNumber).toInt()), kTiles);
    for (int i = 0; i < n; ++i) {
        const std::shared_ptr<VORudero> p = playerAt(i);
        if (!p) continue;
        if (sameDevice(deviceAt(i), device)) {
            // Holding p keeps the old player alive until the worker has run, so a new player
            // cannot get the same address and pass the comparison by accident.
            runWorker([this, i, p] {
                // Only the player that matched: the tile may have a new one by now.
                std::lock_guard<std::mutex> op(_players[i].operation);
                if (playerAt(i) == p) stopLocked(i);
            });
        }
    }
}

// Looks only at tiles within the current layout and stops matches on the calling thread. A
// dictionary without a channel number reads as channel 0.
void LiveViewController::onStopChannel(const QVariantMap& device) {
    const int channel = device.value(key::kChannelNumber).toInt();
    for (int i = 0; i < _displayManger->currentLayout() && i < kTiles; ++i) {
        if (!playerAt(i)) continue;
        const QVariantMap d = deviceAt(i);
        if (sameDevice(d, device) && d.value(key::kChannelNumber).toInt() == channel) stopPlayerAtIndex(i);
    }
}

// ---- status ----

void LiveViewController::startGetStatue() {
    // The timer lives on the GUI thread, whichever thread asks for it.
    if (QThread::currentThread() != thread()) {
        // The posted call may run after the page is gone; the weak pointer then fails to lock and
        // the page is not touched.
        std::weak_ptr<bool> alive = _alive;
        host::postToGuiThread([this, alive] {
            if (alive.lock()) startGetStatue();
        });
        return;
    }
    // Later starts find the timer in place, so there is one timer per page however many tiles are
    // started.
    if (_timer) return;
    _timer = new QTimer(this);
    _timer->setInterval(kStatusPollMs);
    connect(_timer, &QTimer::timeout, this, [this] { getStatue(); });
    _timer->start();
}

void LiveViewController::getStatue() {
    for (int i = 0; i < kTiles; ++i) {
        const std::shared_ptr<VORudero> p = playerAt(i);
        if (!p) continue;
        // The poll is what keeps the tile's status caption current.
        const int s = p->refreshStatus();
        // Failures add up until the player is seen playing; a status that is neither leaves the
        // count as it is, so a short spell in another state does not restart the wait.
        if (s == Statue_NODATA_ERROR || s == Statue_NET_ERROR || s == Statue_CONNECT_FAIL) ++_reconnectTime[i];
        else if (s == Statue_PLAYING) _reconnectTime[i] = 0;
        // With 21 polls at 500 ms, a tile is restarted after about ten seconds of failure.
        if (_reconnectTime[i] < kRestartPolls) continue;
        // A worker busy with this tile counts as the restart: try again next poll.
        std::unique_lock<std::mutex> op(_players[i].operation, std::try_to_lock);
        if (!op.owns_lock()) continue;
        _reconnectTime[i] = 0;
        const QVariantMap device = deviceAt(i);
        // The player was read before the lock was taken, so the slot is checked again under it: if
        // the tile was stopped or given another player, restarting would bring back the wrong
        // stream.
        if (playerAt(i) != p || device.isEmpty()) continue;
        stopLocked(i);
        startLocked(i, device);
    }
}

// ---- selection, layout, titles ----

void LiveViewController::selectChangeFrom(int from, int to) {
    // playerAt gives null for an empty tile or an index out of range, so neither needs a check
    // here.
    if (auto p = playerAt(from)) p->setMute(true);
    if (auto p = playerAt(to)) p->setMute(false);
}

void LiveViewController::onDisplayMode(int tag) {
    // The tag -1 stands for full screen; other tags are passed on as layouts.
    if (tag == -1) onFullScreen();
    else _displayManger->setLayout(tag);
}

void LiveViewController::onPTZControl(const QVariantMap& info) {
    if (info.isEmpty()) return;
    auto player = playerAt(_displayManger->currentSelected());
    if (!player) return;
    player->ptzControlEXWithCmd(info.value("kPTZCmd").toInt(), info.value("kPTZData").toInt());
}

void LiveViewController::onFullScreen() {
    _fullScreen = !_fullScreen;
    _displayManger->fullScreen();
}

void LiveViewController::changeShowTitle() {
    const bool show = ConfigParamTool::isShowTitle();
    for (int i = 0; i < kTiles; ++i) {
        if (OpenDisplay* d = _displayManger->displayAtChannel(i)) {
            d->setShowTitle(show);
            // The repaint is asked for explicitly, so the change does not depend on a new picture
            // arriving.
            d->setNeedsDisplay();
        }
    }
}

// Priority 1 means smooth, as in startLocked; this brings players already running in line with the
// new setting.
void LiveViewController::changePriority() {
    const bool smooth = ConfigParamTool::priority() == 1;
    for (int i = 0; i < kTiles; ++i)
        if (auto p = playerAt(i)) p->setSmooth(smooth);
}

// ---- recording, snapshots, alarms ----

QString LiveViewController::recordSubfolder(const QVariantMap& device) {
    // The stored channel counts from 0, so channel 0 of a device goes to the folder "<address>/1".
    return QStringLiteral("%1/%2")
        .arg(host::SafePathComponent(device.value(key::kAddress).toString()))
        .arg(device.value(key::kChannelNumber).toInt() + 1);
}

// One command both starts and stops. A player that is recording, or one that is not playing, goes
// to the stop branch, so a recording starts only on a live picture.
void LiveViewController::onCapturnRecord() {
    const std::shared_ptr<VORudero> p = playerAt(int(_displayManger->currentSelected()));
    if (!p) return;
    if (p->bLocalRecing() || p->status() != Statue_PLAYING) {
        p->stopRecordToPath();
        return;
    }
    // The device is looked up by the player in hand, not by the selected index, since that tile
    // may have been given another player in between. An empty result means this one has left its
    // slot.
    const QVariantMap device = deviceOf(p.get());
    if (device.isEmpty()) return;
    const QString folder = FilePathManager::videoFolderPath() + QLatin1Char('/') + recordSubfolder(device);
    p->setMaxRecordTime(int(ConfigParamTool::maxSecondRecord()));
    p->startRecordToPath(folder.toStdString());
}

void LiveViewController::onCapturnImage() {
    const std::shared_ptr<VORudero> p = playerAt(int(_displayManger->currentSelected()));
    if (!p || p->status() != Statue_PLAYING) return;
    const std::optional<std::string> written = p->savePhotosToPath(FilePathManager::imageFolderPath().toStdString());
    // Only a picture that was written is announced.
    if (!written) return;
    const QString path = QString::fromStdString(*written);
    host::Alert a;
    a.messageText = tr_("Image save");
    // The alert shows just the file name, the part after the last slash.
    a.informativeText = path.section(QLatin1Char('/'), -1);
    a.buttons = {tr_("OK")};
    a.style = host::Alert::Style::Informational;
    host::alertPresenter()->present(std::move(a));
}

void LiveViewController::playerFeedbackRecordFailed(VORudero*, RecordFailure why, const std::string& path) {
    // From the player's threads: the presenter takes alerts from any thread.
    host::Alert a;
    a.messageText = tr_("Recording failed");
    const QString where = QString::fromStdString(path);
    // Only the CannotWrite text names the path; any other reason is reported as a stream that
    // cannot be recorded.
    a.informativeText = why == RecordFailure::CannotWrite
                            ? tr_("The recording could not be written to %1.").arg(where)
                            : tr_("The pictures of this stream cannot be recorded.");
    a.buttons = {tr_("OK")};
    a.style = host::Alert::Style::Warning;
    host::alertPresenter()->present(std::move(a));
}

void LiveViewController::playerFeedbackAlert(VORudero* player, const std::vector<AlarmInfo>& alarms) {
    if (!player || alarms.empty()) return;
    // The name is empty if the player has already left its slot; the alarms are still added.
    const QString name = deviceOf(player).value(key::kName).toString();
    // On the player's session thread: the manager guards its list and file itself.
    const std::shared_ptr<QVAlarmManager> manager = QVAlarmManager::shareManager();
    for (const AlarmInfo& a : alarms) {
        QVAlarmItem item(a);
        item.setDevName(name);
        // An alarm the manager does not take is neither saved nor announced. For the others the
        // save comes before the notification, so an observer that reacts finds the list already
        // stored.
        if (!manager->addAlarm(item)) continue;
        manager->save();
        host::NotificationCenter::defaultCenter().post(QString::fromLatin1(notification::kRemoteAlertChange));
    }
}

void registerLivePages() {
    registerPage(QStringLiteral("LiveViewController"), [](QWidget* parent) { return new LiveViewController(parent); });
}
