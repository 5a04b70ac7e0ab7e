/*
 * Builds the playback page and keeps one player slot per tile. A start notification leads to
 * startPlayback, which empties the selected slot, notes the tile's record and position, and fills
 * the slot with a new player. From then on that player's frame times update _curPTS, and
 * setcontrolValue brings the result to the slider and labels. _playersMutex guards the slots
 * alone: players are taken out under it but stopped outside it. The buttons and the slider look up
 * the selected tile's player at the moment of use.
 */
#include "PlaybackViewController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>

#include "base/Log.h"
#include "VORudero/OpenDisplay.h"
#include "VORudero/ZVAudioPlayer.h"
#include "app/ConfigParamTool.h"
#include "app/DisplayManager.h"
#include "app/NotificationNames.h"
#include "app/PellorVodViewController.h"
#include "app/QVControls.h"
#include "app/QVVodModel.h"
#include "app/QVVodViewController.h"
#include "app/RMPDeviceItem.h"
#include "app/StoredKeys.h"
#include "host/GuiThread.h"
#include "host/Localized.h"
#include "host/NotificationCenter.h"

namespace {

QString tr_(const char* key) { return QString::fromStdString(host::Localized("", key)); }

}  // namespace

PlaybackViewController::PlaybackViewController(QWidget* parent)
    : BaseViewController(parent),
      _factory([](int type) { return VORudero::create(type); }),
      _audioFactory(ZVAudioPlayer::outputFactory()) {
    _splitView = new QSplitter(Qt::Horizontal, this);
    _searchView = new QWidget(_splitView);
    // runProgram sets this name from the one the program was started under, before the pages are
    // registered. The match is exact, case included.
    if (ConfigParamTool::appName() == QLatin1String("Pellor"))
        _searchViewController = new PellorVodViewController(_searchView);
    else
        _searchViewController = new QVVodViewController(_searchView);
    // Both editions' pages carry the same object name, so a look-up by that name finds either.
    _searchViewController->setObjectName(QStringLiteral("QVVodViewController"));
    auto* searchLayout = new QVBoxLayout(_searchView);
    searchLayout->setContentsMargins(0, 0, 0, 0);
    searchLayout->addWidget(_searchViewController);

    auto* right = new QWidget(_splitView);
    _displayView = new QVDisplayManager(right);
    _timeSlider = new QVSlider(Qt::Horizontal, right);
    _startTimeLabel = new QLabel(vod::stringFromSecond(0), right);
    _endTimeLabel = new QLabel(vod::stringFromSecond(0), right);
    _playButton = new QPushButton(tr_("Play"), right);
    _pauseButton = new QPushButton(tr_("Pause"), right);
    _stopButton = new QPushButton(tr_("Stop"), right);
    auto* controls = new QHBoxLayout;
    controls->addWidget(_playButton);
    controls->addWidget(_pauseButton);
    controls->addWidget(_stopButton);
    controls->addWidget(_startTimeLabel);
    controls->addWidget(_timeSlider, 1);
    controls->addWidget(_endTimeLabel);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->addWidget(_displayView, 1);
    rightLayout->addLayout(controls);

    _splitView->addWidget(_searchView);
    _splitView->addWidget(right);
    // The search column keeps its width, wide enough for the whole result
    // table: the divider cannot be moved.
    _searchView->setFixedWidth(std::max(kColumnWidth, _searchView->minimumSizeHint().width()));
    _splitView->setChildrenCollapsible(false);
    // handle(1) is the divider between the two columns; Qt keeps handle(0) hidden. It needs both
    // widgets in the splitter.
    _splitView->handle(1)->setEnabled(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_splitView);

    // Four tiles, and no paging beyond them.
    _displayView->setMaxDisplayNum(kTiles);
    _displayView->setLayout(kTiles);
    // The slider and labels exist by now, which matters because selectChangeFrom writes to them.
    _displayView->setDelegate(this);
    _displayView->reshape();
    _selected = int(_displayView->currentSelected());

    // Holding the slider stops it following the frame times; letting go seeks there.
    _timeSlider->setTouchDownAction([this] { timeSliderSeekStart(); });
    _timeSlider->setTouchUpAction([this] {
        // Both calls sit in one GUI-thread handler, so an update posted by a decode thread cannot
        // run between them, and onSeek still reads the value the user left.
        timeSliderSeekEnd();
        onSeek();
    });
    connect(_playButton, &QPushButton::clicked, this, [this] { onPlay(); });
    connect(_pauseButton, &QPushButton::clicked, this, [this] { onPause(); });
    connect(_stopButton, &QPushButton::clicked, this, [this] { onStop(); });

    // An object that is not a VideoFileInfo is ignored; userInfo is the device map from which the
    // player's endpoint is made. The id is kept because the handler captures the page and has to
    // be removed with it.
    _observer = host::NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(notification::kStartRemoteRecord), this, [this](const host::Notification& n) {
            if (!n.object.canConvert<VideoFileInfo>()) return;
            startPlayback(n.object.value<VideoFileInfo>(), n.userInfo);
        });
}

PlaybackViewController::~PlaybackViewController() {
    // Start requests are cut off first, so none can fill a slot that the loop below has already
    // emptied.
    host::NotificationCenter::defaultCenter().removeObserver(_observer);
    if (_timer) _timer->stop();
    // Players draw into the grid's tiles and report to this page: they go first.
    for (int i = 0; i < kTiles; ++i)
        if (std::shared_ptr<VORudero> p = takePlayer(i)) p->stop();
    // Control updates handed over before that find the page gone.
    _alive.reset();
}

std::shared_ptr<OpenDisplay> PlaybackViewController::tile(int index) const {
    // The grid owns its tiles and outlives every player of the page.
    return std::shared_ptr<OpenDisplay>(std::shared_ptr<void>(), _displayView->displayAtChannel(index));
}

// The copy made under the lock keeps the player alive for the caller even if the slot is emptied
// right after. An index outside 0 to 3 gives null, so callers need only the null test.
std::shared_ptr<VORudero> PlaybackViewController::playerAt(int index) const {
    if (index < 0 || index >= kTiles) return nullptr;
    std::lock_guard<std::mutex> l(_playersMutex);
    return _players[size_t(index)];
}

// The slot is empty before the caller stops the player. Frame times still coming from it then fail
// the pointer comparison in playerFeedbackStatusPts, and stop() runs without the lock, so a
// callback waiting for _playersMutex cannot hold it up.
std::shared_ptr<VORudero> PlaybackViewController::takePlayer(int index) {
    std::lock_guard<std::mutex> l(_playersMutex);
    return std::exchange(_players[size_t(index)], nullptr);
}

int PlaybackViewController::selectedTile() const { return _selected; }

void PlaybackViewController::windowDidResize() {
    const int column = _searchView->width();
    // The grid gets what the fixed column leaves. A page 200 wide with a column of 280 gives 0,
    // not -80.
    _splitView->setSizes({column, std::max(0, width() - column)});
    _displayView->reshape();
}

// ---- playing a record ----

void PlaybackViewController::startPlayback(const VideoFileInfo& file, const QVariantMap& device) {
    const int s = selectedTile();
    if (s < 0 || s >= kTiles) return;
    // The old player is always stopped before it goes (a stop of a player that
    // never started, or has ended, does nothing more than that).
    if (std::shared_ptr<VORudero> old = takePlayer(s)) old->stop();

    // Record and position are set before the new player exists, so the controls can show the
    // record's start at once, and do so even when the factory gives no player.
    _files[size_t(s)] = vod::detached(file);
    _curPTS[size_t(s)] = vod::time2Second(file.StartTime);
    setcontrolValue(s);

    std::shared_ptr<VORudero> player = _factory(ConfigParamTool::playerType());
    if (!player) return;
    player->setDelegate(this);
    player->setOpenDisplay(tile(s));
    player->setAudioOutputFactory(_audioFactory);
    DeviceEndpoint endpoint = RMPDeviceItem::endpointOf(device, player->playerType());
    // The search page leaves the channel out; the record names its own.
    if (!device.contains(QLatin1String(key::kChannelNumber)) && file.Channel >= 0) endpoint.channel = file.Channel;
    {
        // The slot is filled before playFile because playerFeedbackStatusPts drops frame times
        // whose sender is not in the selected slot; the other order could lose the first ones.
        std::lock_guard<std::mutex> l(_playersMutex);
        _players[size_t(s)] = player;
    }
    player->playFile(endpoint, _files[size_t(s)]);
    startGetStatue();
}

void PlaybackViewController::startGetStatue() {
    // One timer serves all tiles: the first playback makes it and later ones return here. It runs
    // on after onStop, until the page is destroyed.
    if (_timer) return;
    _timer = new QTimer(this);
    _timer->setInterval(kStatusPollMs);
    connect(_timer, &QTimer::timeout, this, [this] { getStatue(); });
    _timer->start();
}

void PlaybackViewController::getStatue() {
    // The poll is what keeps each tile's status caption current; nothing is restarted.
    for (int i = 0; i < kTiles; ++i)
        if (std::shared_ptr<VORudero> p = playerAt(i)) p->refreshStatus();
}

// ---- the controls ----

void PlaybackViewController::setcontrolValue(int index) {
    // Updates are dropped while the slider is held, whichever thread asks. _curPTS keeps moving
    // meanwhile, so a frame time after the release can bring the controls up to date.
    if (_bUserSeeking) return;
    if (QThread::currentThread() == thread()) {
        setValue(index);
        return;
    }
    // The lambda holds a copy of the weak pointer, not a share in the page. It runs on the GUI
    // thread, where the page is also destroyed, so a page found alive stays so through setValue.
    host::postToGuiThread([this, alive = _aliveWeak, index] {
        if (alive.lock()) setValue(index);
    });
}

void PlaybackViewController::setValue(int index) {
    if (index < 0 || index >= kTiles) return;
    const vod::SliderState st = vod::sliderState(_files[size_t(index)], _curPTS[size_t(index)]);
    // The blocker keeps these changes from sending the slider's signals. The bounds go in before
    // the value because a slider clamps to its current range: 50 set while the range is still 0 to
    // 10 would end as 10.
    const QSignalBlocker block(_timeSlider);
    _timeSlider->setMinimum(st.minimum);
    _timeSlider->setMaximum(st.maximum);
    _timeSlider->setValue(st.value);
    _startTimeLabel->setText(st.startLabel);
    _endTimeLabel->setText(st.endLabel);
}

void PlaybackViewController::selectChangeFrom(int, int to) {
    // Stored before the refresh, so decode threads already follow the new tile's player. The
    // controls then show that tile's kept record and position, even when its slot is empty.
    _selected = to;
    setcontrolValue(to);
}

void PlaybackViewController::playerFeedbackStatusPts(VORudero* player, int, long pts) {
    const int s = selectedTile();
    if (s < 0 || s >= kTiles) return;
    {
        // Only the selected tile's player is followed.
        std::lock_guard<std::mutex> l(_playersMutex);
        if (_players[size_t(s)].get() != player) return;
    }
    // pts counts milliseconds and _curPTS whole seconds. At position 61, a pts of 61000 returns
    // here, while 62400 is stored as 62 by the integer division.
    if (static_cast<long long>(pts) == static_cast<long long>(_curPTS[size_t(s)]) * 1000) return;
    _curPTS[size_t(s)] = static_cast<int>(pts / 1000);
    setcontrolValue(s);
}

void PlaybackViewController::onPlay() {
    const std::shared_ptr<VORudero> p = playerAt(selectedTile());
    // The state is asked for at the click, and only a paused player resumes. After onStop the slot
    // is empty, so Play does nothing until a record is started again.
    if (p && p->refreshStatus() == Statue_PAUSE) p->resume();
}

void PlaybackViewController::onPause() {
    const std::shared_ptr<VORudero> p = playerAt(selectedTile());
    if (p && p->refreshStatus() == Statue_PLAYING) p->pause();
}

void PlaybackViewController::onStop() {
    // The tile's record and position stay, and so do the controls.
    if (std::shared_ptr<VORudero> p = takePlayer(selectedTile())) p->stop();
}

void PlaybackViewController::onSeek() {
    const int s = selectedTile();
    const std::shared_ptr<VORudero> p = playerAt(s);
    // Without a player the slider stays where the user left it until the next control update.
    if (!p) return;
    const int v = _timeSlider->value();
    const TimeInfo position = vod::seekPosition(_files[size_t(s)], v);
    VOR_LOG_DEBUG("playback seek: tile %d to %02d:%02d:%02d", s, position.hour, position.minute, position.second);
    p->seek(position);
}

void registerPlaybackPages() {
    // Only the function is stored here; a page is built each time it is called with a parent.
    registerPage(QStringLiteral("PlaybackViewController"), [](QWidget* parent) { return new PlaybackViewController(parent); });
}
