// The record search page and the playback page with scripted players: pop-ups
// from the device list, the search request and its answer handed over from the
// search thread, alerts, the play request of a row; per-tile players, the old
// player stopped first, frame times of the selected tile only, and pause,
// resume and seek reaching the selected tile's protocol object.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <cstring>
#include <thread>

#include "AppTestSupport.h"
#include "GuiTestSupport.h"
#include "app/DisplayManager.h"
#include "app/NewDeviceManager.h"
#include "app/NotificationNames.h"
#include "app/PellorVodViewController.h"
#include "app/PlaybackViewController.h"
#include "app/QVControls.h"
#include "app/QVVodViewController.h"
#include "host/AlertPresenter.h"
#include "host/NotificationCenter.h"
#include "tests/fakes/ScriptedParser.h"
#include "tests/kit/Times.h"

namespace {

using kit::Time;

// Compares all bytes of the structure, so both sides need every field set, not just the hour,
// minute and second.
bool sameTime(const TimeInfo& a, const TimeInfo& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Makes a record from the full hour to the given minute of the same hour, so minutes must stay
// below 60: file(8, 30) runs from 08:00:00 to 08:30:00. The copy of the name leaves the last byte
// of the zeroed array alone, so even a name that is too long ends with a zero.
VideoFileInfo file(int hour, int minutes, int16_t channel = 0, const char* name = "rec") {
    VideoFileInfo f{};
    f.StartTime = Time(2013, 5, 7, hour, 0, 0);
    f.EndTime = Time(2013, 5, 7, hour, minutes, 0);
    f.Channel = channel;
    f.nFileSize = 1572864;
    f.nFileType = 3;
    std::strncpy(reinterpret_cast<char*>(f.VideoFileName), name, sizeof f.VideoFileName - 1);
    return f;
}

// A protocol object that answers searches and plays records, noting every call.
class VodParser : public fakes::ScriptedParser {
public:
    std::vector<VideoFileInfo> found;
    // Guards calls. The other fields are plain, so a test should read them after it has seen the
    // matching entry in the log or the end of the search.
    std::mutex mutex;
    std::vector<std::string> calls;
    TimeInfo searchStart{}, searchEnd{}, seekTo{};
    int searchChannel = -1, searchType = -1;
    int prepareChannel = -1;
    VideoFileInfo played{};
    std::thread::id searchThread;

    int Prepare(char* a, int p, char* u, char* pw, int channel, int st) override {
        prepareChannel = channel;
        return ScriptedParser::Prepare(a, p, u, pw, channel, st);
    }
    // Returns just the number of records; the records themselves are fetched one by one through
    // GetNextVideoFile. The request is stored before it is noted, and the thread id lets a test
    // prove that the search left the GUI thread.
    int SearchVideoFile(TimeInfo start, TimeInfo end, int channel, int type) override {
        searchStart = start;
        searchEnd = end;
        searchChannel = channel;
        searchType = type;
        searchThread = std::this_thread::get_id();
        note("search");
        return int(found.size());
    }
    // Hands out pointers into found, so that list must not change while it is being read. A null
    // pointer marks the end, and the position is not rewound, so one parser serves a single pass.
    VideoFileInfo* GetNextVideoFile() override { return next < found.size() ? &found[next++] : nullptr; }
    // The record is stored before "play" is noted. A test that finds the entry through log() has
    // taken the same lock and can then read played whole.
    int PlayVideoFile(VideoFileInfo f) override {
        played = f;
        note("play");
        SetStatus(Statue_PLAYING);
        return 1;
    }
    // Pause and resume move the status as well as noting the call, so code that asks for the
    // status afterwards sees the change.
    int PausePlayBack() override {
        note("pause");
        SetStatus(Statue_PAUSE);
        return 0;
    }
    int ResumePlayBack() override {
        note("resume");
        SetStatus(Statue_PLAYING);
        return 0;
    }
    int SeekPlayBack(TimeInfo t) override {
        note("seek");
        seekTo = t;
        return 0;
    }
    // Noted before the base class stops the stream, so a stop shows in the log even when the
    // stream had already ended.
    void StopStream() override {
        note("stop");
        ScriptedParser::StopStream();
    }
    // Returns a copy taken under the lock, so a test can look through it while other threads go on
    // noting calls.
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> l(mutex);
        return calls;
    }

private:
    void note(const char* what) {
        std::lock_guard<std::mutex> l(mutex);
        calls.push_back(what);
    }
    size_t next = 0;
};

// Builds the pages' players and keeps a shared pointer to each one. That keeps the raw parser
// pointers valid after a page has dropped its player, and the tests rely on this when they read a
// log after a stop.
struct Players {
    std::mutex mutex;
    std::vector<std::pair<std::shared_ptr<VORudero>, VodParser*>> made;
    std::vector<VideoFileInfo> found;

    // The function captures this, so Players must outlive the page that uses it. found is copied
    // into each parser as it is made, so a test has to fill it before the page asks for a player.
    std::function<std::shared_ptr<VORudero>(int)> factory() {
        return [this](int type) {
            auto parser = std::make_unique<VodParser>();
            parser->found = found;
            VodParser* raw = parser.get();
            auto p = VORudero::create(type, std::move(parser));
            std::lock_guard<std::mutex> l(mutex);
            made.push_back({p, raw});
            return p;
        };
    }
    // The index is the order in which players were made, not a tile number. An index that has not
    // been reached gives null.
    VodParser* parser(size_t i) {
        std::lock_guard<std::mutex> l(mutex);
        return i < made.size() ? made[i].second : nullptr;
    }
    std::shared_ptr<VORudero> player(size_t i) {
        std::lock_guard<std::mutex> l(mutex);
        return i < made.size() ? made[i].first : nullptr;
    }
};

// Collects alert texts instead of showing them. Both methods lock, as an alert may be presented on
// one thread while the test reads on another.
class RecordingAlerts : public host::AlertPresenter {
public:
    void present(host::Alert a) override {
        std::lock_guard<std::mutex> l(mutex);
        texts.push_back(a.informativeText);
    }
    QStringList all() {
        std::lock_guard<std::mutex> l(mutex);
        return texts;
    }
    std::mutex mutex;
    QStringList texts;
};

std::shared_ptr<RMPDeviceItem> deviceItem(const QString& name, const QString& address, int channels) {
    auto d = std::make_shared<RMPDeviceItem>();
    d->name = name;
    d->address = address;
    d->port = 34567;
    d->user = "admin";
    d->password = "pw";
    d->numChannel = channels;
    d->streamType = 0;
    return d;
}

QStringList items(QComboBox* box) {
    QStringList l;
    for (int i = 0; i < box->count(); ++i) l << box->itemText(i);
    return l;
}

class SearchPage : public ::testing::Test {
protected:
    // The presenter is installed before the page exists, so no alert of the page can miss it.
    void SetUp() override {
        host::setAlertPresenter(alerts);
        page = std::make_unique<QVVodViewController>();
        page->setPlayerFactory(players.factory());
        page->resize(280, 600);
    }
    // The page goes first, while the recording presenter is still in place, and the presenter is
    // taken out for the next test afterwards.
    void TearDown() override {
        page.reset();
        host::setAlertPresenter(nullptr);
    }
    // Two devices: "Gate" (listed first, 2 channels, the second renamed to nothing) and "Yard".
    void addDevices() {
        NewDeviceManager& m = NewDeviceManager::shareMananger();
        // "Yard" is added first although the tests expect "Gate" first in the pop-up, so the order
        // shown cannot simply be the order of adding.
        m.addDevice(deviceItem("Yard", "10.0.0.9", 4));
        m.addDevice(deviceItem("Gate", "10.0.0.5", 2));
        // Channel numbers count from zero here, so 1 is the second channel. The device passed is a
        // new object with the same fields, not the one added above.
        m.editChannel(std::make_shared<ChannelItem>(QString(), 1), *deviceItem("Gate", "10.0.0.5", 2));
        // The page learns of the change through this notification, posted once after both devices
        // and the edit are in.
        host::NotificationCenter::defaultCenter().post(notification::kDeviceDidChange);
    }

    apptest::TempHome home;
    std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
    Players players;
    std::unique_ptr<QVVodViewController> page;
};

TEST_F(SearchPage, PopUpsFollowTheDeviceListAndSearchNeedsADevice) {
    EXPECT_EQ(page->devicesPopUp()->count(), 0);
    EXPECT_FALSE(page->searchButton()->isEnabled());
    // Called directly, which gets past the disabled button. The method itself has to cope with an
    // empty device list, and the check after it shows that no player was made.
    page->onSearch();  // nothing to search
    EXPECT_EQ(players.player(0), nullptr);

    addDevices();
    EXPECT_EQ(items(page->devicesPopUp()), QStringList({"Gate", "Yard"}));
    // Channel names from the list; one without a name reads as in the device
    // tree, "Channel <n>".
    EXPECT_EQ(items(page->channelsPopUp()), QStringList({"Channel 1", "Channel 2"}));
    EXPECT_TRUE(page->searchButton()->isEnabled());
    // Another device chosen: plain numbered channels, in the same form.
    page->devicesPopUp()->setCurrentIndex(1);
    // Qt sends the activated signal of a combo box for a user's choice and not for
    // setCurrentIndex, so the test refreshes the channels itself.
    page->refreshChannel();
    EXPECT_EQ(items(page->channelsPopUp()), QStringList({"Channel 1", "Channel 2", "Channel 3", "Channel 4"}));
    EXPECT_EQ(page->channelsPopUp()->currentIndex(), 0);

    EXPECT_EQ(items(page->typePopUp()), QStringList({"ALL TYPE", "COMMON ALARM", "MOTION ALARM", "I/O ALARM"}));
    EXPECT_EQ(page->typePopUp()->currentIndex(), 0);
    EXPECT_EQ(page->resultBox()->title(), "Search Result:0");
}

TEST_F(SearchPage, RecordTypesOfBothPages) {
    PellorVodViewController pellor;
    const struct {
        QVVodViewController* page;
        std::vector<int> types;
    } rows[] = {{page.get(), {3, 2, 6, 7}}, {&pellor, {3, 7, 6, 2}}};
    for (const auto& r : rows)
        for (int i = 0; i < int(r.types.size()); ++i)
            EXPECT_EQ(r.page->searchTypeWithTitle(r.page->typePopUp()->itemText(i)), r.types[size_t(i)])
                << qPrintable(r.page->typePopUp()->itemText(i));
    // The argument is a position in the list, not a record type. Position 3 of this list is "ALL
    // ALARM", whose type is 2, whereas type 3 belongs to "ALL TYPE".
    EXPECT_EQ(pellor.titleForSearchType(3), "ALL ALARM");
}

TEST_F(SearchPage, SearchRunsOnItsPlayerAndTheAnswerFillsTheTable) {
    addDevices();
    // Filled before the click, because the parser gets its copy when the page makes the search
    // player.
    players.found = {file(8, 30, 1, "one"), file(9, 15, 1, "two")};
    page->devicesPopUp()->setCurrentIndex(1);
    page->refreshChannel();
    // The third entry, "Channel 3", stands for channel 2 in the request; the fourth entry of the
    // type list, chosen next, is "I/O ALARM" with type 7.
    page->channelsPopUp()->setCurrentIndex(2);
    page->typePopUp()->setCurrentIndex(3);
    page->dayPicker()->setDate(QDate(2013, 5, 7));
    // A child widget counts as visible only when its window is shown, so the check of the search
    // indicator needs this.
    page->show();
    QTest::mouseClick(page->searchButton(), Qt::LeftButton);

    // Checked before the event loop runs again. The answer is handed over through that loop, so
    // the page must still be in its searching state however quickly the scripted parser has
    // finished.
    EXPECT_FALSE(page->searchButton()->isEnabled());
    EXPECT_TRUE(page->searchIndicator()->isVisible());
    ASSERT_NE(page->searchPlayer(), nullptr);
    // Runs the event loop while it waits, which lets the answer from the search thread reach the
    // page.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->results().size() == 2; }, 15000 * kit::kSlow));
    VodParser* p = players.parser(0);
    EXPECT_TRUE(sameTime(p->searchStart, Time(2013, 5, 7, 0, 0, 0)));
    EXPECT_TRUE(sameTime(p->searchEnd, Time(2013, 5, 7, 23, 59, 59)));
    EXPECT_EQ(p->searchChannel, 2);
    EXPECT_EQ(p->prepareChannel, 2);
    EXPECT_EQ(p->searchType, 7);
    EXPECT_NE(p->searchThread, std::this_thread::get_id());
    EXPECT_EQ(page->resultBox()->title(), "Search Result:2");
    EXPECT_EQ(page->resultTable()->model()->index(1, 0).data().toString(), "09:00:00-09:15:00");
    EXPECT_TRUE(page->searchButton()->isEnabled());
    EXPECT_FALSE(page->searchIndicator()->isVisible());
    EXPECT_EQ(page->searchPlayer(), nullptr);
    EXPECT_TRUE(alerts->all().isEmpty());
    // The page remembers the device it searched apart from the pop-up's selection. The results
    // belong to that device, so a later play request must name it even after the pop-ups have been
    // refilled.
    ASSERT_TRUE(page->deviceSearch());
    EXPECT_EQ(page->deviceSearch()->address, "10.0.0.9");

    // A change of the device list refills the pop-ups but keeps the results.
    NewDeviceManager::shareMananger().addDevice(deviceItem("New", "10.0.0.1", 1));
    host::NotificationCenter::defaultCenter().post(notification::kDeviceDidChange);
    EXPECT_EQ(page->devicesPopUp()->count(), 3);
    EXPECT_EQ(page->results().size(), 2u);
    EXPECT_EQ(page->deviceSearch()->address, "10.0.0.9");

    // A double click on a row asks for it, with the searched device and no channel.
    std::vector<host::Notification> asked;
    // The observer refers to the local vector, so it is removed again as soon as the clicks are
    // done.
    const auto token = host::NotificationCenter::defaultCenter().addObserver(
        notification::kStartRemoteRecord, [&](const host::Notification& n) { asked.push_back(n); });
    QTableView* table = page->resultTable();
    const QRect row = table->visualRect(table->model()->index(1, 1));
    // A real double click begins with a plain one, and Qt's item views report a double click on
    // the item that was pressed before it. The single entry in asked also shows that the plain
    // click requests nothing.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, row.center());
    host::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_TRUE(asked[0].object.canConvert<VideoFileInfo>());
    EXPECT_STREQ(reinterpret_cast<const char*>(asked[0].object.value<VideoFileInfo>().VideoFileName), "two");
    EXPECT_EQ(asked[0].userInfo.value("kAddress").toString(), "10.0.0.9");
    EXPECT_EQ(asked[0].userInfo.value("kName").toString(), "Yard");
    EXPECT_FALSE(asked[0].userInfo.contains("kChannelNumber"));
}

TEST_F(SearchPage, EmptyAndFailedAnswersAlertAndEmptyTheTable) {
    addDevices();
    // Zero means an empty answer and has its own text, while different negative codes share one.
    // The negative rows pass a null list, so the page has to look at the result before it touches
    // the list.
    const struct {
        int result;
        const char* alert;
    } rows[] = {{0, "No remote record file"}, {-1, "Search remote record fail"}, {-9, "Search remote record fail"}};
    for (const auto& r : rows) {
        // Answers come on the search thread.
        std::vector<VideoFileInfo> none;
        std::thread([&] { page->playerFeedbackStatusVideoFiles(nullptr, r.result, r.result < 0 ? nullptr : &none); }).join();
        ASSERT_EVENTUALLY(alerts->all().size() == 1);
        EXPECT_EQ(alerts->all().value(0), r.alert);
        EXPECT_TRUE(page->results().empty());
        EXPECT_EQ(page->resultBox()->title(), "Search Result:0");
        // Each round expects exactly one alert, so the texts are cleared under the presenter's
        // lock before the next answer.
        std::lock_guard<std::mutex> l(alerts->mutex);
        alerts->texts.clear();
    }
    // Without a selected row nothing is asked for.
    int asked = 0;
    const auto token = host::NotificationCenter::defaultCenter().addObserver(
        notification::kStartRemoteRecord, [&](const host::Notification&) { ++asked; });
    page->onPlayback();
    host::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(asked, 0);
}

// ---- the playback page ----

class PlaybackPage : public ::testing::Test {
protected:
    void SetUp() override {
        page = std::make_unique<PlaybackViewController>();
        page->setPlayerFactory(players.factory());
        page->setAudioOutputFactory(nullptr);
        page->resize(1000, 600);
    }
    void TearDown() override { page.reset(); }

    // Carries the keys the page reads for a device. There is no kChannelNumber, just as in the
    // search page's request, so the page has to take the channel from the record.
    QVariantMap device() const {
        return {{"kName", "Yard"}, {"kAddress", "10.0.0.9"}, {"kPort", 34567}, {"kUserName", "admin"},
                {"kPassword", "pw"}, {"kMaxChannelNumber", 4}, {"kStreamType", 0}};
    }
    // Asked for as the search page asks: by notification.
    void ask(const VideoFileInfo& f) {
        // The observers run inside post, so the tile's player exists when this returns, and the
        // tests look at playerAt straight away.
        host::NotificationCenter::defaultCenter().post(notification::kStartRemoteRecord, QVariant::fromValue(f), device());
    }

    apptest::TempHome home;
    Players players;
    std::unique_ptr<PlaybackViewController> page;
};

TEST_F(PlaybackPage, AFilePlaysInTheSelectedTileAndReplacesItsOldPlayer) {
    ASSERT_EQ(page->displayManager()->currentLayout(), 4);
    page->displayManager()->changeSelectedToChannel(2);
    ask(file(8, 30, 3, "first"));
    // Holding the first player keeps its memory in use, so the later comparison cannot be misled
    // by a new player at the same address.
    const auto first = page->playerAt(2);
    ASSERT_NE(first, nullptr);
    for (int i : {0, 1, 3}) EXPECT_EQ(page->playerAt(i), nullptr) << i;
    EXPECT_TRUE(page->isStatusTimerRunning());
    VodParser* p1 = players.parser(0);
    // The play call is made on another thread, so the test waits for it, while the tile and its
    // controls are checked without waiting.
    ASSERT_EVENTUALLY(p1->log().size() >= 1 && p1->log()[0] == "play");
    EXPECT_STREQ(reinterpret_cast<const char*>(p1->played.VideoFileName), "first");
    // The record's own channel, as the request carries none.
    EXPECT_EQ(p1->prepareChannel, 3);
    // The controls show the record.
    EXPECT_EQ(page->timeSlider()->minimum(), 28800);
    EXPECT_EQ(page->timeSlider()->maximum(), 30600);
    EXPECT_EQ(page->timeSlider()->value(), 28800);
    EXPECT_EQ(page->startTimeLabel()->text(), "08:00:00");
    EXPECT_EQ(page->endTimeLabel()->text(), "08:30:00");

    // The next file for the same tile: the first player is stopped before the second plays.
    ask(file(9, 15, 3, "second"));
    ASSERT_NE(page->playerAt(2), first);
    // Read without waiting: the old player's stop has to be complete by the time the request
    // returns.
    EXPECT_EQ(p1->log().back(), "stop");
    VodParser* p2 = players.parser(1);
    ASSERT_EVENTUALLY(!p2->log().empty() && p2->log()[0] == "play");
    EXPECT_EQ(page->endTimeLabel()->text(), "09:15:00");

    // A player that has ended by itself (stopped) is still stopped before it goes.
    p2->SetStatus(Statue_STOPPED);
    // Polls the status directly instead of waiting for the page's timer, so the page has noticed
    // the ended player before the next request.
    page->getStatue();
    // The length is compared as well as the last entry, since the poll may already have logged a
    // stop; a further one must follow when the tile is replaced.
    const size_t before = p2->log().size();
    ask(file(10, 5, 3, "third"));
    EXPECT_GT(p2->log().size(), before);
    EXPECT_EQ(p2->log().back(), "stop");
}

TEST_F(PlaybackPage, FrameTimesMoveOnlyTheSelectedTilesControls) {
    page->displayManager()->changeSelectedToChannel(0);
    ask(file(8, 30));
    page->displayManager()->changeSelectedToChannel(1);
    ask(file(10, 45));
    const auto tile0 = page->playerAt(0);
    const auto tile1 = page->playerAt(1);
    ASSERT_TRUE(tile0 && tile1);

    // Frame times come on decode threads.
    auto report = [&](const std::shared_ptr<VORudero>& p, long pts) {
        // Calls the page from a foreign thread and waits for that call to end. The position is
        // stored within the call and can be checked at once, but the label and slider change later
        // on the GUI thread, hence the waiting checks.
        std::thread([&] { page->playerFeedbackStatusPts(p.get(), 1, pts); }).join();
    };
    // 36015500 ms is position 36015, which is 10 * 3600 + 15 and so reads 10:00:15.
    report(tile1, 36015500);
    EXPECT_EQ(page->positionAt(1), 36015);
    ASSERT_EVENTUALLY(page->startTimeLabel()->text() == "10:00:15");
    EXPECT_EQ(page->timeSlider()->value(), 36015);
    // Tile 0 is not selected: its times are not followed.
    report(tile0, 28815500);
    // The position stays at the start of the record, 28800, because the report came while tile 1
    // was selected. The same report counts once tile 0 is selected below.
    EXPECT_EQ(page->positionAt(0), 28800);
    // Selecting it shows its last followed position and its record.
    page->displayManager()->changeSelectedToChannel(0);
    EXPECT_EQ(page->startTimeLabel()->text(), "08:00:00");
    EXPECT_EQ(page->endTimeLabel()->text(), "08:30:00");
    report(tile0, 28815500);
    ASSERT_EVENTUALLY(page->startTimeLabel()->text() == "08:00:15");

    // While the user holds the slider it does not follow.
    page->timeSliderSeekStart();
    report(tile0, 28820000);
    EXPECT_EQ(page->positionAt(0), 28820);
    // Gives any queued update the chance to run; without the wait, an unchanged slider would prove
    // nothing.
    QTest::qWait(50);
    EXPECT_EQ(page->timeSlider()->value(), 28815);
    page->timeSliderSeekEnd();
    report(tile0, 28821000);
    ASSERT_EVENTUALLY(page->timeSlider()->value() == 28821);
}

TEST_F(PlaybackPage, PauseResumeSeekAndStopActOnTheSelectedTile) {
    page->onPause();  // no player: nothing
    page->onSeek();
    page->onStop();
    ask(file(8, 30));
    const auto p = page->playerAt(int(page->displayManager()->currentSelected()));
    ASSERT_NE(p, nullptr);
    VodParser* parser = players.parser(0);
    // The log is compared as a whole below, so the play must have gone through before the buttons
    // are used.
    ASSERT_EVENTUALLY(p->isDecoding());

    page->onPlay();   // playing: no resume
    page->onPause();
    page->onPause();  // paused already
    page->onPlay();
    page->timeSlider()->setValue(29000);
    page->onSeek();
    // Five button calls leave three entries after the initial play, since onPlay while playing and
    // the second onPause do nothing. The position of 29000 lies 200 seconds into the record, which
    // gives 08:03:20.
    EXPECT_EQ(parser->log(), std::vector<std::string>({"play", "pause", "resume", "seek"}));
    EXPECT_TRUE(sameTime(parser->seekTo, Time(2013, 5, 7, 8, 3, 20)));

    page->onStop();
    EXPECT_EQ(page->playerAt(int(page->displayManager()->currentSelected())), nullptr);
    // The page has let go of the player, but Players still owns it, so its parser can be read.
    EXPECT_EQ(parser->log().back(), "stop");
    // The tile's record and the controls stay.
    EXPECT_EQ(page->endTimeLabel()->text(), "08:30:00");
    EXPECT_EQ(page->fileAt(int(page->displayManager()->currentSelected())).EndTime.minute, 30);
}

TEST_F(PlaybackPage, AClickOnTheSliderGrooveSeeksToThePointClicked) {
    page->show();
    // The clicks depend on the slider's real width, so the window has to be laid out and on screen
    // first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    const struct Case {
        int minutes;      // a record from 08:00:00 on
        double fraction;  // of the slider's width
    } cases[] = {{30, 0.75}, {30, 0.2}, {1, 0.3}};
    // Counts the players made: each request replaces the tile's player, so each case has a parser
    // of its own.
    size_t made = 0;
    for (const Case& c : cases) {
        ask(file(8, c.minutes));
        VodParser* parser = players.parser(made++);
        ASSERT_NE(parser, nullptr);
        ASSERT_EVENTUALLY(!parser->log().empty());
        QVSlider* slider = page->timeSlider();
        const int range = c.minutes * 60;
        ASSERT_EQ(slider->maximum() - slider->minimum(), range);
        QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(int(slider->width() * c.fraction), slider->height() / 2));
        ASSERT_EVENTUALLY(parser->log().back() == "seek");
        const TimeInfo& t = parser->seekTo;
        const int seconds = t.hour * 3600 + t.minute * 60 + t.second;
        // Where the mouse was, give or take the handle's width on the groove.
        const double expected = 28800 + c.fraction * range;
        // For 30 minutes at 0.75 the target is 28800 + 0.75 * 1800 = 30150, give or take 90
        // seconds. For one minute at 0.3 it is 28818, give or take 3.
        EXPECT_NEAR(seconds, expected, range * 0.05) << c.minutes << " minutes at " << c.fraction;
        EXPECT_EQ(slider->value(), seconds);
    }
}

// In the page's fixed search pane, every header and every cell of the results
// reads whole: the longest record types, a dated time, sizes of thousands of
// mebibytes.
TEST_F(PlaybackPage, ResultTableShowsEveryHeaderAndCellWhole) {
    std::vector<VideoFileInfo> found;
    for (int type = 1; type <= 7; ++type) {
        VideoFileInfo f = file(8 + type, 30, int16_t(type + 8));
        // Channels 9 to 15 are shown as 10 to 16, so the channel cells have two digits.
        f.nFileType = type;
        // The factor runs from 1 to 3, and three times the number is 3703703670, which still fits
        // in 32 bits and shows as about 3532 mebibytes.
        f.nFileSize = 1234567890u * uint32_t(type % 3 + 1);
        f.nParam1 = type == 1 ? 1 : 0;
        found.push_back(f);
    }
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    QVVodViewController* search = page->searchViewController();
    std::thread([&] { search->playerFeedbackStatusVideoFiles(nullptr, int(found.size()), &found); }).join();
    ASSERT_EVENTUALLY(search->results().size() == found.size());
    QTableView* table = search->resultTable();
    // Rows keep the order of the answer, so row 5 holds type 6 and row 0 holds type 1, the one
    // record with a dated time.
    EXPECT_EQ(table->model()->index(5, 2).data().toString(), "Motion detection video");
    EXPECT_EQ(table->model()->index(0, 0).data().toString(), "2013-05-07-09:00:00");
    guitest::expectColumnsShowTheirTextsWhole(table);
    guitest::saveScreenshot(guitest::grab(search), "playback-results");
}

TEST_F(PlaybackPage, TheSearchPaneIsTheEditionsVariant) {
    EXPECT_EQ(dynamic_cast<PellorVodViewController*>(page->searchViewController()), nullptr);
    // Must come before the second page is built, as the search pane is chosen during construction;
    // the fixture's page was built earlier and has the other variant.
    home.use("Pellor");
    PlaybackViewController pellor;
    auto* search = dynamic_cast<PellorVodViewController*>(pellor.searchViewController());
    ASSERT_NE(search, nullptr);
    // Here too the argument is a position: the second entry is "I/O ALARM", although its type is
    // 7.
    EXPECT_EQ(search->titleForSearchType(1), "I/O ALARM");
    EXPECT_EQ(search->searchTypeWithTitle("I/O ALARM"), 7);
}

}  // namespace
