// The live page with scripted players: which tiles a device or channel start
// fills, the restart rule, muting by selection, stopping, snapshots, recording
// folders and alarms; and one tile hammered from several threads.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <thread>

#include "AppTestSupport.h"
#include "GuiTestSupport.h"
#include "app/DeviceManagerViewController.h"
#include "app/DisplayManager.h"
#include "app/FilePathManager.h"
#include "app/LiveViewController.h"
#include "app/NewDeviceManager.h"
#include "app/QVAlarmManager.h"
#include "VORudero/OpenDisplay.h"
#include "app/RMPDeviceItem.h"
#include "host/AlertPresenter.h"
#include "host/NotificationCenter.h"
#include "tests/fakes/DvripWire.h"
#include "tests/fakes/ScriptedParser.h"

namespace {

using fakes::ScriptedParser;

// Players whose protocol objects the test reaches.
struct ScriptedPlayers {
    // Held whenever made is read or extended, because threads other than the test's own can ask
    // for a player while the test looks a parser up.
    std::mutex mutex;
    // Each shared pointer keeps its player alive after the page has dropped it. The raw parser
    // pointer beside it was moved into that player, so a test can still read its stop count after
    // the tile has been refilled or emptied.
    std::vector<std::pair<std::shared_ptr<VORudero>, ScriptedParser*>> made;
    int initialStatus = Statue_PLAYING;

    // The returned function captures this object by address, so the object has to outlive the page
    // that is given the function.
    LiveViewController::PlayerFactory factory() {
        return [this](int type) {
            auto parser = std::make_unique<ScriptedParser>();
            parser->startResult = 1;
            // Taken before the move below, which leaves the unique pointer empty.
            ScriptedParser* raw = parser.get();
            auto player = VORudero::create(type, std::move(parser));
            // Locked just for the append, so two threads can create players at the same time. The
            // order of made is therefore the order of the appends, not of the starts.
            std::lock_guard<std::mutex> l(mutex);
            made.push_back({player, raw});
            return player;
        };
    }
    // Searches by player identity and returns null for a player this factory did not make. The
    // tests use the result without a null check, so they pass players they took from the page.
    ScriptedParser* parserOf(const std::shared_ptr<VORudero>& p) {
        std::lock_guard<std::mutex> l(mutex);
        for (auto& [player, parser] : made)
            if (player == p) return parser;
        return nullptr;
    }
    size_t count() {
        std::lock_guard<std::mutex> l(mutex);
        return made.size();
    }
};

// Builds the dictionary that a device start takes. It has no kChannelNumber; a test adds that
// zero-based number when it starts or stops a single channel.
QVariantMap device(int channels, const QString& address = "10.0.0.5") {
    return {{"kName", "Yard"}, {"kAddress", address}, {"kPort", 34567}, {"kUserName", "admin"}, {"kPassword", "pw"},
            {"kMaxChannelNumber", channels}, {"kStreamType", 1}};
}

// Gives -1 for an empty tile, so that a comparison with channel 0 fails as an expectation instead
// of dereferencing null.
int channelOf(const std::shared_ptr<VORudero>& p) {
    return p ? p->information().channel : -1;
}

class LivePage : public ::testing::Test {
protected:
    void SetUp() override {
        page = std::make_unique<LiveViewController>();
        // Set before the first start, so that the tiles get players with scripted parsers.
        page->setPlayerFactory(players.factory());
        page->resize(1200, 700);
    }
    void TearDown() override { page.reset(); }

    // The member order counts: the temporary home exists before the page is built, and both it and
    // players outlive the page, which was handed a factory pointing into players.
    apptest::TempHome home;
    ScriptedPlayers players;
    std::unique_ptr<LiveViewController> page;
};

TEST_F(LivePage, DeviceStartFillsTheSmallerOfLayoutAndChannels) {
    page->displayManager()->setLayout(4);
    page->onStartDeviceLive(device(16));
    // The smaller of 4 tiles and 16 channels is 4, and tile i shows channel i.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(channelOf(page->playerAt(i)), i) << i;
    for (int i = 4; i < 16; ++i) EXPECT_EQ(page->playerAt(i), nullptr) << i;
    EXPECT_TRUE(page->isStatusTimerRunning());
    EXPECT_EQ(page->playerAt(0)->information().streamType, 1);

    // Layout 9, a 9-channel device, then a 4-channel one: tiles 4..8 keep theirs.
    page->displayManager()->setLayout(9);
    page->onStartDeviceLive(device(9, "10.0.0.9"));
    // Holding the old players also makes the later comparison reliable: while they live, no new
    // player can be allocated at one of their addresses.
    std::vector<std::shared_ptr<VORudero>> before;
    for (int i = 0; i < 9; ++i) before.push_back(page->playerAt(i));
    // The smaller of 9 tiles and 4 channels is 4, so tiles 0 to 3 change over to the new address.
    page->onStartDeviceLive(device(4, "10.0.0.4"));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(page->playerAt(i)->information().address, "10.0.0.4") << i;
    for (int i = 4; i < 9; ++i) EXPECT_EQ(page->playerAt(i), before[i]) << i;
}

TEST_F(LivePage, SelectedTileAloneIsUnmutedAndFollowsTheSelection) {
    page->displayManager()->setLayout(4);
    page->onStartDeviceLive(device(4));
    // Read from the display manager, so the muting check does not assume which tile is selected at
    // first.
    const unsigned selected = page->displayManager()->currentSelected();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(page->playerAt(i)->isMuted(), unsigned(i) != selected) << i;
    // The handler is called directly with the old and the new tile, which moves the sound without
    // a click on a display.
    page->selectChangeFrom(int(selected), 3);
    EXPECT_TRUE(page->playerAt(int(selected))->isMuted());
    EXPECT_FALSE(page->playerAt(3)->isMuted());
    page->selectChangeFrom(3, 12);  // no player there: skipped
    // The tile that loses the selection is muted even when the new one is empty, which leaves none
    // of the four players unmuted.
    EXPECT_TRUE(page->playerAt(3)->isMuted());
}

TEST_F(LivePage, ChannelStartOnAWorkerReplacesTheSelectedTile) {
    page->displayManager()->setLayout(4);
    page->onStartDeviceLive(device(4));
    const int selected = int(page->displayManager()->currentSelected());
    // Keeps the replaced player at hand, both for the comparison and for finding its parser
    // afterwards.
    const auto old = page->playerAt(selected);
    QVariantMap one = device(4, "10.0.0.7");
    one["kChannelNumber"] = 2;
    page->onStartChannel(one);
    // The replacement happens on a worker thread; reading the tile before this wait could still
    // give the old player.
    page->waitForWorkers();
    const auto now = page->playerAt(selected);
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, old);
    EXPECT_EQ(channelOf(now), 2);
    // Replacing a tile has to stop the player that was in it, once.
    EXPECT_EQ(players.parserOf(old)->stops, 1);
}

TEST_F(LivePage, RestartRuleTable) {
    page->displayManager()->setLayout(1);
    page->onStartDeviceLive(device(1));
    // Each poll: the status the protocol reports. Restart after the 21st failing
    // poll; status 1 resets the count, other statuses leave it.
    const struct {
        const char* name;
        std::vector<int> statuses;
        bool restarted;
    } rows[] = {
        {"20 network errors", std::vector<int>(20, Statue_NET_ERROR), false},
        {"21 network errors", std::vector<int>(21, Statue_NET_ERROR), true},
        {"errors and connecting mixed", [] {
             // Gives 42 polls: 21 failures, each followed by a connecting status. The 21st failure
             // is poll 41, so a restart here shows that connecting neither adds to the count nor
             // clears it.
             std::vector<int> v;
             for (int i = 0; i < 21; ++i) {
                 // Even steps give 11 connect failures and odd steps 10 missing-data errors.
                 // Neither kind reaches 21 alone, so the restart shows that they share one count.
                 v.push_back(i % 2 ? Statue_NODATA_ERROR : Statue_CONNECT_FAIL);
                 v.push_back(Statue_CONNECTING);
             }
             return v;
         }(), true},
        {"playing in between", [] {
             // There are 40 failures, but the playing status at poll 21 clears the count, which
             // therefore never passes 20.
             std::vector<int> v(20, Statue_NET_ERROR);
             v.push_back(Statue_PLAYING);
             v.insert(v.end(), 20, Statue_NET_ERROR);
             return v;
         }(), false},
        {"login errors do not count", std::vector<int>(30, Statue_PASSWORD_ERROR), false},
    };
    for (const auto& r : rows) {
        // Fetched again for each row, because a row that restarts leaves a different player in
        // tile 0.
        auto player = page->playerAt(0);
        // The start's own statuses (connecting, then playing) land before the
        // row's: the player decodes once its start's calls are done.
        ASSERT_TRUE(QTest::qWaitFor([&] { return player->isDecoding(); }, kit::kWaitLimitMs)) << r.name;
        ScriptedParser* parser = players.parserOf(player);
        // The rows share one page, so the count left by the row before is cleared by a poll that
        // sees playing. The first row ends at 20; without this step the second would restart at
        // its first error.
        parser->SetStatus(Statue_PLAYING);
        page->getStatue();
        ASSERT_EQ(page->reconnectTime(0), 0) << r.name;
        for (int s : r.statuses) {
            // This stays the parser of the row's first player, even after a restart. In the mixed
            // row the last connecting status goes to the player already replaced, whose parser is
            // alive because players.made holds its player.
            parser->SetStatus(s);
            page->getStatue();
        }
        EXPECT_EQ(page->playerAt(0) != player, r.restarted) << r.name;
        if (r.restarted) {
            // The new player starts with a count of its own rather than inheriting 21.
            EXPECT_EQ(page->reconnectTime(0), 0) << r.name;
            EXPECT_EQ(parser->stops, 1) << r.name;
            EXPECT_EQ(channelOf(page->playerAt(0)), 0) << r.name;  // the same dictionary again
        }
    }
}

TEST_F(LivePage, StoppingDevicesChannelsAndEverything) {
    page->displayManager()->setLayout(16);
    QVariantMap a = device(4, "10.0.0.1"), b = device(4, "10.0.0.2");
    page->onStartDeviceLive(a);
    // Device b into tiles 4..7 one channel at a time.
    for (int ch = 0; ch < 4; ++ch) {
        // A channel start goes into the selected tile, so the selection moves first: channel 2 of
        // device b lands in tile 6.
        page->displayManager()->changeSelectedToChannel(4 + ch);
        QVariantMap one = b;
        one["kChannelNumber"] = ch;
        page->onStartChannel(one);
        // Finishes each start before the selection moves on, so it does not matter when the worker
        // looks at the selection.
        page->waitForWorkers();
    }
    // Without this check the later expectations of empty tiles would also hold for tiles that were
    // never filled.
    for (int i = 0; i < 8; ++i) ASSERT_NE(page->playerAt(i), nullptr) << i;

    QVariantMap channel2 = b;
    channel2["kChannelNumber"] = 2;
    page->onStopChannel(channel2);
    EXPECT_EQ(page->playerAt(6), nullptr);
    EXPECT_NE(page->playerAt(5), nullptr);

    page->onStopDeviceLive(a);  // a 4-channel device checks all 16 tiles at layout 16
    page->waitForWorkers();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(page->playerAt(i), nullptr) << i;
    EXPECT_NE(page->playerAt(4), nullptr);

    page->onStopDeviceLive({});  // the password page: everything
    // Read without waiting for workers, so stopping everything must have emptied the tiles by the
    // time it returns.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(page->playerAt(i), nullptr) << i;
    // Every player was stopped exactly once.
    std::lock_guard<std::mutex> l(players.mutex);
    // Eight players were made, five of them stopped before the last call. A tile stopped again by
    // that call would show a count of 2.
    for (auto& [player, parser] : players.made) EXPECT_EQ(parser->stops, 1);
}

// Answers an alert inside present() with a fixed button, so code that waits for a confirmation
// carries on without a dialog. An alert without a done function is ignored.
class AnsweringPresenter : public host::AlertPresenter {
public:
    explicit AnsweringPresenter(int button) : button(button) {}
    void present(host::Alert a) override {
        if (a.done) a.done(button);
    }
    int button;
};

TEST_F(LivePage, DeletingADeviceStopsItsTilesOnly) {
    for (const char* address : {"10.0.0.1", "10.0.0.2"}) {
        auto item = std::make_shared<RMPDeviceItem>(RMPDeviceItem::fromDictionary(device(2, address)));
        NewDeviceManager::shareMananger().addDevice(item);
    }
    DeviceManagerViewController* outline = page->deviceViewController();
    // The devices were added straight to the manager, so the outline's rows are refreshed before
    // one of them is selected.
    outline->model()->reload();
    page->displayManager()->setLayout(4);
    page->onStartDeviceLive(device(2, "10.0.0.1"));  // tiles 0, 1
    // Puts the second device outside tiles 0 and 1, where the first one plays.
    page->displayManager()->changeSelectedToChannel(2);
    QVariantMap other = device(2, "10.0.0.2");
    other["kChannelNumber"] = 1;
    page->onStartChannel(other);  // tile 2
    page->waitForWorkers();
    const auto kept = page->playerAt(2);
    ASSERT_NE(kept, nullptr);

    // Must be in place before the deletion asks its question; the test relies on button 1 to
    // confirm it.
    host::setAlertPresenter(std::make_shared<AnsweringPresenter>(1));
    const auto list = NewDeviceManager::shareMananger().devices();
    // Looks the row up by address, so the test does not depend on the order in which the manager
    // lists its devices.
    int row = 0;
    while (row < int(list.size()) && list[row]->address != QString("10.0.0.1")) ++row;
    outline->selectRow(row);
    outline->onDelDevice();
    host::setAlertPresenter(nullptr);
    page->waitForWorkers();
    EXPECT_EQ(NewDeviceManager::shareMananger().count(), 1);
    EXPECT_EQ(page->playerAt(0), nullptr);
    EXPECT_EQ(page->playerAt(1), nullptr);
    EXPECT_EQ(page->playerAt(2), kept);
    // Together with the identity check above this shows that the other device's player was left
    // running, not stopped and started again.
    EXPECT_EQ(players.parserOf(kept)->stops, 0);
}

// Stores alerts without answering them, so a test can read their texts afterwards.
class RecordingPresenter : public host::AlertPresenter {
public:
    void present(host::Alert a) override {
        std::lock_guard<std::mutex> l(m);
        alerts.push_back(std::move(a));
    }
    std::mutex m;
    std::vector<host::Alert> alerts;
};

TEST_F(LivePage, SnapshotAlertOnlyForAWrittenFileAndRecordFolders) {
    auto presenter = std::make_shared<RecordingPresenter>();
    host::setAlertPresenter(presenter);
    page->displayManager()->setLayout(1);
    page->onStartDeviceLive(device(1));
    const auto player = page->playerAt(0);
    // The status arrives after the start call has returned, so the test waits for it before it
    // asks for pictures or recordings.
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->status() == Statue_PLAYING; }, kit::kWaitLimitMs));

    // No picture yet: nothing written, nothing announced.
    page->onCapturnImage();
    EXPECT_TRUE(presenter->alerts.empty());
    QFile file(QStringLiteral(VOR_FIXTURE_DIR "/h264-cif.h264"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const kit::Bytes cif(bytes.begin(), bytes.end());
    // The parser is fed one access unit at a time, each with its key-frame mark, so the recorded
    // stream is cut up first.
    for (const auto& au : fakes::dvrip::CutAccessUnits(cif))
        players.parserOf(player)->queueVideo(cif.data() + au.offset, au.length, au.idr);
    // Decoding runs on its own time; a capture before the first picture would write nothing, as
    // the call above did.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !player->currentImage().isNull(); }, kit::kWaitLimitMs));
    page->onCapturnImage();
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].messageText, "Image save");
    // The alert carries just the file name, so the image folder is put in front of it to find the
    // file.
    EXPECT_TRUE(QFileInfo::exists(FilePathManager::imageFolderPath() + "/" + presenter->alerts[0].informativeText))
        << presenter->alerts[0].informativeText.toStdString();
    host::setAlertPresenter(nullptr);

    page->onCapturnRecord();
    EXPECT_TRUE(player->bLocalRecing());
    // In seconds: the default of 15 minutes times 60.
    EXPECT_EQ(player->maxRecordTime(), 900);
    // The folder is the address followed by the channel number plus one, so channel 0 records into
    // 1.
    EXPECT_TRUE(QString::fromStdString(player->localRecPath()).endsWith("/10.0.0.5/1")) << player->localRecPath();
    // The same action ends a recording that is running.
    page->onCapturnRecord();
    EXPECT_FALSE(player->bLocalRecing());

    // The address becomes exactly one folder name. Slashes turn into underscores, and an empty
    // address or a bare ".." becomes a single underscore, so an address cannot lead out of the
    // record folder. Channel 2 gives the 3.
    const std::pair<QString, QString> folders[] = {
        {"192.168.1.10", "192.168.1.10/3"}, {"cam.example", "cam.example/3"}, {"../..", ".._../3"},
        {"..", "_/3"}, {"a/b", "a_b/3"}, {"", "_/3"},
    };
    for (const auto& [address, folder] : folders)
        EXPECT_EQ(LiveViewController::recordSubfolder({{"kAddress", address}, {"kChannelNumber", 2}}), folder)
            << address.toStdString();
}

TEST_F(LivePage, RecordingThatCannotBeginIsAnAlertNotARecMark) {
    auto presenter = std::make_shared<RecordingPresenter>();
    host::setAlertPresenter(presenter);
    const QString blocker = QDir(home.path()).filePath("file");
    // A plain file where the record folder should be makes creating folders below it fail,
    // whatever rights the test runs with. The temporary QFile creates it and closes it at the end
    // of the statement.
    QFile(blocker).open(QIODevice::WriteOnly);
    FilePathManager::saveVideoFolderPath(blocker);
    page->displayManager()->setLayout(1);
    page->onStartDeviceLive(device(1));
    const auto player = page->playerAt(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return player->status() == Statue_PLAYING; }, kit::kWaitLimitMs));

    page->onCapturnRecord();
    EXPECT_FALSE(player->bLocalRecing());
    // The tile's mark has to agree with the player: a failed start must not leave it showing a
    // recording.
    EXPECT_FALSE(page->displayManager()->displayAtChannel(0)->isRecording());
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].messageText, "Recording failed");
    EXPECT_EQ(presenter->alerts[0].informativeText,
              "The recording could not be written to " + blocker + "/10.0.0.5/1.");
    host::setAlertPresenter(nullptr);
}

TEST_F(LivePage, AlarmsGoToTheAlarmListWithTheDeviceName) {
    // The configuration folder exists once the window has read the password file.
    QDir().mkpath(QFileInfo(FilePathManager::alarmFilePath()).absolutePath());
    // Atomic because a notification may be posted from a thread other than the test's.
    std::atomic<int> posted{0};
    auto token = host::NotificationCenter::defaultCenter().addObserver("RemoteAlertChanngeNotification",
                                                                         [&](const host::Notification&) { ++posted; });
    page->displayManager()->setLayout(1);
    page->onStartDeviceLive(device(1));
    ScriptedParser* parser = players.parserOf(page->playerAt(0));
    parser->queueAlarm(ALARM_MOTION, 0);
    parser->queueAlarm(ALARM_MOTION, 0);  // a repeat: not added, not saved, not announced
    parser->queueAlarm(ALARM_IO_INPUT, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QVAlarmManager::shareManager()->alarms().size() == 2; }, kit::kWaitLimitMs));
    QTest::qWait(600);  // a further drain of the alarm list adds nothing
    const QVAlarmList held = QVAlarmManager::shareManager()->alarms();
    ASSERT_EQ(held.size(), 2);
    EXPECT_EQ(held[0].devName(), "Yard");
    EXPECT_EQ(held[0].typeCode(), QString::number(ALARM_MOTION));
    EXPECT_EQ(held[1].typeCode(), QString::number(ALARM_IO_INPUT));
    // Three alarms were queued and the repeat was dropped, so two were announced.
    EXPECT_EQ(posted, 2);
    // Saved after each addition: the file holds what the manager holds.
    EXPECT_EQ(readAlarmListFromFile(FilePathManager::alarmFilePath()), held);
    // The observer refers to the local counter and must be gone before the function returns.
    host::NotificationCenter::defaultCenter().removeObserver(token);
}

// Starts, stops and status polls of one tile from several threads at once.
TEST_F(LivePage, OneTileFromManyThreads) {
    page->displayManager()->setLayout(4);
    // Keeps the selection on tile 0, so that the starts from all three threads compete for the
    // same tile.
    page->displayManager()->changeSelectedToChannel(0);
    std::atomic<bool> go{true};
    std::vector<std::thread> threads;
    QVariantMap one = device(4);
    one["kChannelNumber"] = 0;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15 && go; ++i) {
                // For each i exactly one of the three threads stops while the other two start.
                // Over 15 passes a thread stops 5 times and starts 10 times, which gives 30 start
                // calls.
                if ((i + t) % 3 == 0) page->onStopChannel(one);
                else page->onStartChannel(one);
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    for (int i = 0; i < 40; ++i) {
        page->getStatue();
        // Runs the event loop between polls, so that work queued to this thread can take its turn
        // among the starts and stops.
        QTest::qWait(2);
    }
    // The order matters from here on: once the threads have ended no new start can be asked for,
    // then the workers finish, and the final stop finds whatever they left. Stopping earlier could
    // let a late start fill the tile again.
    for (auto& t : threads) t.join();
    page->waitForWorkers();
    page->onStopDeviceLive({});
    // Every player made was stopped and none is left running.
    EXPECT_EQ(page->playerAt(0), nullptr);
    std::lock_guard<std::mutex> l(players.mutex);
    EXPECT_GT(players.made.size(), 3u);
    for (auto& [player, parser] : players.made) {
        // At least once, not exactly once as in the single-threaded tests, since here a start and
        // a stop can reach the same player together.
        EXPECT_GE(parser->stops, 1);
        EXPECT_FALSE(player->isSessionRunning());
        EXPECT_FALSE(player->isDecoding());
    }
}

}  // namespace
