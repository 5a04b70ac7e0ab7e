// The player's life cycle, live session and decode thread against a scripted
// protocol object, and its pacing on an injected clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "VORudero/AllStreamParser/FrameList.h"
#include "VORudero/OpenDisplay.h"
#include "VORudero/VORudero.h"
#include "tests/fakes/DvripWire.h"
#include "tests/fakes/ScriptedParser.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/QuietDelegate.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"

namespace {

using namespace std::chrono_literals;
using fakes::ScriptedParser;

class Recorder : public kit::QuietDelegate {
public:
    void playerFeedbackStatusPts(VORudero*, int status, long pts) override {
        std::lock_guard<std::mutex> l(m);
        ptsSeen.push_back(pts);
        EXPECT_EQ(status, 1);
    }
    void playerFeedbackAlert(VORudero*, const std::vector<AlarmInfo>& a) override {
        std::lock_guard<std::mutex> l(m);
        alerts.push_back(a);
    }
    std::mutex m;
    std::vector<long> ptsSeen;
    std::vector<std::vector<AlarmInfo>> alerts;
};

DeviceEndpoint device(int streamType = 0) {
    DeviceEndpoint e;
    e.address = "192.168.1.10";
    e.port = 34567;
    e.user = "admin";
    e.password = "pw";
    e.channel = 2;
    e.streamType = streamType;
    e.playerType = PLAYER_HZXM;
    return e;
}

// Tests take it apart into named locals, not a structured binding: their lambdas
// capture the parts, which clang 14 refuses for bindings.
struct Made {
    std::shared_ptr<VORudero> player;
    ScriptedParser* parser;
};

Made make(int type = PLAYER_HZXM) {
    auto p = std::make_unique<ScriptedParser>();
    ScriptedParser* raw = p.get();
    return {VORudero::create(type, std::move(p)), raw};
}

TEST(Player, StartIsRefusedWhileConnectingAndAcceptedAgainAfterStop) {
    Made made = make();
    auto& player = made.player;
    auto parser = made.parser;
    parser->holdPrepare = true;
    parser->prepareStatus = 0;  // connecting, but the status does not say so yet
    player->start(device());
    ASSERT_TRUE(parser->waitInPrepare());
    EXPECT_EQ(player->getChannelName(), "192.168.1.10/CH3");
    testing::internal::CaptureStderr();
    player->start(device());
    // The status read just before clears the connecting flag (the status is not 4).
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "connect 0,thread 1,protocol 0\n");
    EXPECT_EQ(parser->prepares, 1);

    parser->release();
    ASSERT_TRUE(kit::waitFor([&] { return player->isDecoding(); }));
    EXPECT_EQ(player->status(), Statue_PLAYING);
    player->start(device());  // status 1: nothing
    EXPECT_EQ(parser->prepares, 1);

    player->stop();
    EXPECT_FALSE(player->isDecoding());
    EXPECT_FALSE(player->isSessionRunning());
    EXPECT_EQ(player->status(), Statue_STOPPED);
    parser->holdPrepare = false;
    player->start(device(1));
    EXPECT_TRUE(kit::waitFor([&] { return parser->starts == 2; }));
    player->stop();
}

TEST(Player, StopDuringPrepareEndsTheSessionInStatus0And4) {
    for (int statusInPrepare : {0, int(Statue_CONNECTING)}) {
        Made made = make();
        auto& player = made.player;
        auto parser = made.parser;
        parser->holdPrepare = true;
        parser->prepareStatus = statusInPrepare;
        player->start(device());
        ASSERT_TRUE(parser->waitInPrepare());
        EXPECT_EQ(player->status(), statusInPrepare);
        const auto begin = std::chrono::steady_clock::now();
        player->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, kit::kStopBound);
        EXPECT_FALSE(player->isSessionRunning()) << statusInPrepare;
        EXPECT_FALSE(player->isDecoding()) << statusInPrepare;
        EXPECT_EQ(parser->starts, 0) << statusInPrepare;
        EXPECT_EQ(player->status(), Statue_STOPPED);
        // Startable again.
        parser->holdPrepare = false;
        player->start(device());
        EXPECT_TRUE(kit::waitFor([&] { return player->isDecoding(); })) << statusInPrepare;
        player->stop();
    }
}

TEST(Player, NeverStartedPlayerIgnoresStopAndTypeWithoutClassDoesNothing) {
    Made made = make();
    auto& player = made.player;
    auto parser = made.parser;
    player->stop();
    EXPECT_EQ(parser->stops, 0);
    auto none = VORudero::create(5);
    EXPECT_EQ(none->parser(), nullptr);
    EXPECT_EQ(none->status(), 0);
    EXPECT_EQ(none->login(device()), -1);
    none->start(device());
    EXPECT_TRUE(kit::waitFor([&] { return !none->isSessionRunning(); }));
    none->stop();
}

TEST(Player, FailedPrepareLeavesItStoppableAndLoginResults) {
    Made made = make();
    auto& player = made.player;
    auto parser = made.parser;
    parser->prepareResult = -3;
    player->start(device());
    EXPECT_TRUE(kit::waitFor([&] { return !player->isSessionRunning(); }));
    player->start(device());  // refused until stopped
    EXPECT_EQ(parser->prepares, 1);
    player->stop();
    EXPECT_EQ(parser->stops, 1);
    player->start(device());
    EXPECT_TRUE(kit::waitFor([&] { return parser->prepares == 2 && !player->isSessionRunning(); }));
    player->stop();
    EXPECT_EQ(player->login(device()), -1);  // a negative Prepare is a failed login
    parser->prepareResult = 1;
    EXPECT_EQ(player->login(device()), 1);   // the default DoLogin
}

// Counts the alarm polls that found none.
class AlarmPolls : public ScriptedParser {
public:
    AlarmInfo* GetNextAlarm() override {
        AlarmInfo* a = ScriptedParser::GetNextAlarm();
        if (!a) ++emptyPolls;
        return a;
    }
    std::atomic<int> emptyPolls{0};
};

TEST(Player, ThreeAlarmsArriveInOneCallbackInQueueOrder) {
    auto owned = std::make_unique<AlarmPolls>();
    AlarmPolls* parser = owned.get();
    const std::shared_ptr<VORudero> player = VORudero::create(PLAYER_HZXM, std::move(owned));
    Recorder r;
    player->setDelegate(&r);
    parser->queueAlarm(ALARM_MOTION, 0);
    parser->queueAlarm(ALARM_VIDEO_LOSS, 1);
    parser->queueAlarm(ALARM_IO_INPUT, 2);
    player->start(device());
    ASSERT_TRUE(kit::waitFor([&] {
        std::lock_guard<std::mutex> l(r.m);
        return !r.alerts.empty();
    }));
    // Another pass, with nothing queued (its poll is the second to find none): no
    // message. The stop joins it, with whatever it would tell.
    ASSERT_TRUE(kit::waitFor([&] { return parser->emptyPolls >= 2; }));
    player->stop();
    std::lock_guard<std::mutex> l(r.m);
    ASSERT_EQ(r.alerts.size(), 1u);
    ASSERT_EQ(r.alerts[0].size(), 3u);
    EXPECT_EQ(r.alerts[0][0].nAlarmType, ALARM_MOTION);
    EXPECT_EQ(r.alerts[0][1].Channel, 1);
    EXPECT_EQ(r.alerts[0][2].nAlarmType, ALARM_IO_INPUT);
}

TEST(Player, DecodingWaitsForTheFirstKeyFrameAndReportsFrameTimes) {
    const kit::Bytes file = kit::ReadFixture("h264-cif.h264");
    const auto units = fakes::dvrip::CutAccessUnits(file);
    ASSERT_EQ(units.size(), 12u);
    for (int type : {PLAYER_HZXM, PLAYER_ZSXW}) {
        Made made = make(type);
        auto& player = made.player;
        auto parser = made.parser;
        Recorder r;
        player->setDelegate(&r);
        // Two pictures from the middle first: not key frames, dropped unseen (type 6 tries them).
        for (size_t i : {5u, 6u}) parser->queueVideo(file.data() + units[i].offset, units[i].length, false, 100 + i);
        for (size_t i = 0; i < units.size(); ++i)
            parser->queueVideo(file.data() + units[i].offset, units[i].length, units[i].idr, 1000 + i);
        player->start(device());
        // The last frame decoded and reported: the frames before it were too.
        ASSERT_TRUE(kit::waitFor([&] {
            std::lock_guard<std::mutex> l(r.m);
            return !r.ptsSeen.empty() && r.ptsSeen.back() == 1011;
        }, 5s * kit::kSlow));
        player->stop();
        std::lock_guard<std::mutex> l(r.m);
        if (type == PLAYER_HZXM) {
            ASSERT_EQ(r.ptsSeen.size(), 12u);
            EXPECT_EQ(r.ptsSeen.front(), 1000);
            EXPECT_EQ(r.ptsSeen.back(), 1011);
        } else {
            // Shown from the first frame: the P pictures without their reference fail to
            // decode until a picture exists, and nothing is reported for them.
            EXPECT_GE(r.ptsSeen.size(), 12u);
            EXPECT_EQ(r.ptsSeen.back(), 1011);
        }
    }
}

// A delegate that stops its player from inside a callback on the player's thread.
class StoppingDelegate : public Recorder {
public:
    void playerFeedbackStatusPts(VORudero* player, int status, long pts) override {
        Recorder::playerFeedbackStatusPts(player, status, pts);
        player->stop();
    }
};

TEST(Player, StopFromItsOwnCallbackEndsThePlayer) {
    const kit::Bytes file = kit::ReadFixture("h264-cif.h264");
    const auto units = fakes::dvrip::CutAccessUnits(file);
    Made made = make();
    auto& player = made.player;
    auto parser = made.parser;
    StoppingDelegate d;
    player->setDelegate(&d);
    for (const auto& u : units) parser->queueVideo(file.data() + u.offset, u.length, u.idr);
    player->start(device());
    EXPECT_TRUE(kit::waitFor([&] { return parser->stops >= 1 && player->status() == Statue_STOPPED; }));
    EXPECT_TRUE(kit::waitFor([&] { return !player->isDecoding() && !player->isSessionRunning(); }));
    player->stop();  // the owner's own stop afterwards finds nothing left to wait for
    player->setDelegate(nullptr);
}

TEST(Player, DestructionStopsTheProtocolObjectFirst) {
    bool stoppedBeforeDelete = false;
    {
        Made made = make();
        auto& player = made.player;
        auto parser = made.parser;
        parser->destroyedFlag = &stoppedBeforeDelete;
        EXPECT_EQ(player->login(device()), 1);  // the throw-away player of the device form
    }
    EXPECT_TRUE(stoppedBeforeDelete);
}

// Sixteen players decoding, each fed by a producer thread, stopped side by side
// in the middle of their frames and released at once (run under ThreadSanitizer).
TEST(Player, SixteenPlayersStopAndReleaseMidFrame) {
    const kit::Bytes file = kit::ReadFixture("h264-cif.h264");
    const auto units = fakes::dvrip::CutAccessUnits(file);
    constexpr int kPlayers = 16;
    std::vector<Made> made;
    std::vector<std::shared_ptr<OpenDisplay>> tiles;
    Recorder r;
    for (int i = 0; i < kPlayers; ++i) {
        made.push_back(make());
        tiles.push_back(std::make_shared<OpenDisplay>());
        made.back().player->setOpenDisplay(tiles.back());
        made.back().player->setDelegate(&r);
        made.back().player->start(device());
    }
    std::atomic<bool> feeding{true};
    std::vector<std::thread> producers;
    for (int i = 0; i < kPlayers; ++i)
        producers.emplace_back([&, parser = made[i].parser] {
            for (size_t n = 0; feeding; n = (n + 1) % units.size()) {
                parser->queueVideo(file.data() + units[n].offset, units[n].length, units[n].idr, uint32_t(n));
                std::this_thread::sleep_for(2ms);
            }
        });
    ASSERT_TRUE(kit::waitFor([&] {
        for (auto& t : tiles)
            if (t->pictureCount() < 3) return false;
        return true;
    }, 10s * kit::kSlow));
    std::vector<std::thread> stops;
    for (auto& m : made) stops.emplace_back([p = m.player] { p->stop(); });
    for (auto& t : stops) t.join();
    for (auto& m : made) {
        EXPECT_FALSE(m.player->isDecoding());
        EXPECT_FALSE(m.player->isSessionRunning());
        EXPECT_EQ(m.parser->stops, 1);
    }
    for (auto& t : tiles) EXPECT_TRUE(t->isCleared());
    feeding = false;
    for (auto& t : producers) t.join();
    made.clear();  // the lists go with their players
}

// Whether a thread of this process sleeps in the kernel (state S).
bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name = line.rfind(')');  // the state follows the name in parentheses
    return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S';
}

// The decode thread sleeps on its frame list: a push wakes the consumer that
// popped from it, and only that one.
TEST(FrameWaiter, APushWakesTheThreadThatPopped) {
    CFrameList list;
    auto waiter = std::make_shared<vor::FrameWaiter>();
    auto push = [&] {
        FrameInfo* f = list.GetFreeNote();
        f->pContent = static_cast<char*>(std::malloc(1));
        f->nLength = 1;
        list.AddDataNote(f);
    };
    push();  // nobody has popped yet: nobody to wake
    EXPECT_FALSE(waiter->WaitFor(0ms));
    {
        const vor::FrameWaiter::Binding binding(waiter);
        EXPECT_NE(list.GetNextNote(), nullptr);
    }
    push();
    EXPECT_TRUE(waiter->WaitFor(0ms));
    EXPECT_FALSE(waiter->WaitFor(0ms));  // one push, one wake
    // From another thread, while the consumer waits: pushed once the consumer
    // sleeps in its wait, which the push then ends, long before its time-out.
    std::atomic<pid_t> consumer{0};
    std::atomic<bool> woken{false};
    std::thread waiting([&] {
        consumer = gettid();
        woken = waiter->WaitFor(4 * kit::kWaitLimit);
    });
    EXPECT_TRUE(kit::waitFor([&] { return consumer != 0 && sleeping(consumer); }));
    const auto pushed = std::chrono::steady_clock::now();
    push();
    waiting.join();
    EXPECT_TRUE(woken);
    EXPECT_LT(std::chrono::steady_clock::now() - pushed, 2 * kit::kWaitLimit) << "woken by its time-out, not the push";
}

// ---- pacing on an injected clock ----

class ManualClock : public PlayerClock {
public:
    uint64_t nowNs() override { return now; }
    void sleepMs(int ms) override {
        slept.push_back(ms);
        now += static_cast<uint64_t>(ms) * 1000000;
    }
    uint64_t now = 1000000000;
    std::vector<int> slept;
};

TEST(PlayerPacing, SmoothingSettlesBetween13And14WithTwentyQueued) {
    Made made = make();
    auto& player = made.player;
    auto parser = made.parser;
    auto clock = std::make_shared<ManualClock>();
    player->setClock(clock);
    player->setSmooth(true);
    parser->queuedOverride = 20;
    std::vector<int> rates;
    for (int i = 0; i < 9; ++i) {
        player->markDecodeStart();
        player->videoSmoothHandle();
        rates.push_back(player->frameRate());
    }
    EXPECT_EQ(rates, (std::vector<int>{10, 11, 12, 13, 14, 13, 14, 13, 14}));
    EXPECT_EQ(clock->slept.front(), 100);  // a whole interval at 10 per second

    parser->queuedOverride = 0;
    for (int i = 0; i < 20; ++i) {
        player->markDecodeStart();
        clock->now += 40 * 1000000ull;  // decoding took 40 ms
        player->videoSmoothHandle();
    }
    EXPECT_EQ(player->frameRate(), 3);
    EXPECT_EQ(clock->slept.back(), 333 - 40);
}

// A clock for the player's own threads: sleeps advance it and are recorded.
class SharedManualClock : public PlayerClock {
public:
    uint64_t nowNs() override { return now; }
    void sleepMs(int ms) override {
        std::lock_guard<std::mutex> l(m);
        slept.push_back(ms);
        now += static_cast<uint64_t>(ms) * 1000000;
    }
    std::vector<int> sleeps() {
        std::lock_guard<std::mutex> l(m);
        return slept;
    }
    std::atomic<uint64_t> now{1000000000};
    std::mutex m;
    std::vector<int> slept;
};

TEST(PlayerPacing, PlaybackWaitsTheRestOfAFrameAtTheStampRateAndSeekingHidesFrameTimes) {
    const kit::Bytes file = kit::ReadFixture("h264-cif.h264");
    const auto units = fakes::dvrip::CutAccessUnits(file);
    Made made = make();
    auto& player = made.player;
    auto parser = made.parser;
    auto clock = std::make_shared<SharedManualClock>();
    player->setClock(clock);
    Recorder r;
    player->setDelegate(&r);
    player->setBRecord(true);
    player->setBSeeking(true);
    // Three runs of the fixture, 40 ms apart: the stamps span more than a second.
    uint32_t stamp = 5000;
    for (int run = 0; run < 3; ++run)
        for (const auto& u : units) {
            parser->queueVideo(file.data() + u.offset, u.length, u.idr, stamp);
            stamp += 40;
        }
    player->start(device());
    ASSERT_TRUE(kit::waitFor([&] { return parser->video.GetLeftSize() == 0 && player->videoFPS() == 25; }));
    player->stop();
    const std::vector<int> slept = clock->sleeps();
    // Before the first window closes, the rate of creation (8 per second); after it, 25.
    EXPECT_NE(std::find(slept.begin(), slept.end(), 125), slept.end());
    EXPECT_NE(std::find(slept.begin(), slept.end(), 40), slept.end()) << ::testing::PrintToString(slept);
    std::lock_guard<std::mutex> l(r.m);
    EXPECT_TRUE(r.ptsSeen.empty());
}

TEST(PlayerPacing, RateEstimates) {
    Made made = make();
    auto& player = made.player;
    FrameInfo f{};
    // Smoothing off: nothing announced gives 0; an announced rate wins.
    EXPECT_EQ(player->computerDynamicFPS(f), 0);
    f.nFrameRate = 15;
    EXPECT_EQ(player->computerDynamicFPS(f), 15);
    f.nFrameRate = 0;

    // By time stamps, 40 ms apart: the old estimate until a window of one second closes.
    std::vector<int> got;
    for (uint32_t t = 1000; t <= 2000; t += 40) {
        f.nTimeStamp = t;
        got.push_back(player->computerDynamicFPSByTimeStamp(f));
    }
    EXPECT_EQ(got.front(), 8);
    EXPECT_EQ(got[got.size() - 2], 8);
    EXPECT_EQ(got.back(), 25);
    f.nTimeStamp = 500;  // backwards
    EXPECT_EQ(player->computerDynamicFPSByTimeStamp(f), 0);
}

}  // namespace
