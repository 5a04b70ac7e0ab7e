// The player's stop and its destruction while one of its threads is between
// the player's own "in a call" mark and the protocol class, as a busy
// scheduler may hold it there: the call reaches the class only once the first
// StopStream has ended (so it enters the object uncut), against a device that
// accepts and never answers or a listener that never accepts. The player's
// whole stop still ends within the stop bound. Every class, every way the
// player calls into one: the live session, a playback, a search, a download.
// And against a device that answers, the call then runs whole between two of
// the stops the player gives again: the stop the player gives once more after
// the join ends the session that call set up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>
#include <unistd.h>

#include "VORudero/CallerStop.h"
#include "VORudero/VORudero.h"
#include "tests/fakes/Rigs.h"
#include "tests/kit/InertParser.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/QuietDelegate.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using rigs::Protocol;
using rigs::Reach;

// Connects and receives give up after this: a call the stop does not cut
// outlasts the stop bound several times.
constexpr int kLimitMs = 4000;

enum class Path { Live, Playback, Search, Download };
// Prepare, or the call after it (StartStream, PlayVideoFile, SearchVideoFile),
// which is the first to meet the device in a class whose Prepare only keeps the
// address.
enum class Held { Prepare, CallAfter };
enum class End { Stop, Destruction };

// What a class's Prepare waits for at the device: nothing (it keeps the
// address, or makes a socket), the connection alone, or an answer (a login, a
// link). A held Prepare that waits for nothing the dead device withholds gives
// 1 against it, and the call after it is the one that waits on that device.
enum class PrepareWaits { Nothing, Accept, Answer };

bool preparePasses(PrepareWaits w, Reach reach) {
    return w == PrepareWaits::Nothing || (w == PrepareWaits::Accept && reach == Reach::Mute);
}

// What a class does, as the rows need to know it.
struct Facts {
    PrepareWaits prepare = PrepareWaits::Answer;
    // A stop undoes what a Prepare that waits for nothing made ready (the
    // socket it made): the call after it, reaching the class after the stop,
    // starts nothing, and no session is left for the player's last stop to end.
    bool stopUndoesPrepare = false;
};

// One class of the table: its rig and its facts (none: not in the table yet).
struct ClassRow {
    Protocol proto;
    std::optional<Facts> facts;
};
void PrintTo(const ClassRow& r, std::ostream* os) { *os << r.proto.name; }

std::vector<ClassRow> classRows() {
    const std::map<std::string, Facts> facts = {
        {"Dvrip", {.prepare = PrepareWaits::Answer}},
        {"Owsp", {.prepare = PrepareWaits::Nothing, .stopUndoesPrepare = true}},
        {"HzZl", {.prepare = PrepareWaits::Nothing}},
        {"Kest", {.prepare = PrepareWaits::Answer}},
        {"Zslb", {.prepare = PrepareWaits::Accept}},
        {"Sdvr", {.prepare = PrepareWaits::Answer}},
        {"Rm", {.prepare = PrepareWaits::Nothing}},
        {"Zsxw", {.prepare = PrepareWaits::Nothing, .stopUndoesPrepare = true}},
        {"Qhkj", {.prepare = PrepareWaits::Nothing, .stopUndoesPrepare = true}},
        {"Qqzm", {.prepare = PrepareWaits::Nothing}},
        {"Bxs", {.prepare = PrepareWaits::Nothing}},
        {"HzxmNet", {.prepare = PrepareWaits::Answer}},
    };
    std::vector<ClassRow> rows;
    for (const Protocol& p : rigs::AllProtocols()) {
        const auto it = facts.find(p.name);
        rows.push_back({p, it == facts.end() ? std::nullopt : std::optional<Facts>(it->second)});
    }
    return rows;
}

const char* name(Path p) {
    switch (p) {
    case Path::Live: return "live";
    case Path::Playback: return "playback";
    case Path::Search: return "search";
    case Path::Download: return "download";
    }
    return "?";
}

// Where the held call stands; the test's own, as the player may delete the
// class in front of the rig's before the test reads it.
struct Hold {
    Hold(Held held, bool runsWhole) : held(held), runsWhole(runsWhole) {}
    const Held held;
    // The released call runs whole between two stops: the stops given while it
    // is in the class do not reach it.
    const bool runsWhole;
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, released = false;  // the call came, and went on after the first stop
    bool returned = false;                   // and came back from the class
    Clock::time_point returnedAt{};
    int heldResult = 0;                      // what the held call gave
    int stops = 0;

    bool awaitHolding() {
        std::unique_lock<std::mutex> l(mutex);
        return changed.wait_for(l, kit::kWaitLimit, [&] { return holding; });
    }
};

// The rig's class behind the player; the held call waits at its entry until a
// StopStream has returned.
class HeldCall : public kit::InertParser {
public:
    HeldCall(rigs::Rig& rig, uint16_t port, Hold& hold) : m_rig(rig), m_port(port), m_hold(hold) {}

    int Prepare(char*, int, char*, char*, int, int) override {
        return held(Held::Prepare, [&] { return m_rig.prepare(m_port); });
    }
    int StartStream() override {
        return held(Held::CallAfter, [&] { return cls().StartStream(); });
    }
    int PlayVideoFile(VideoFileInfo f) override {
        return held(Held::CallAfter, [&] { return cls().PlayVideoFile(f); });
    }
    int SearchVideoFile(TimeInfo a, TimeInfo b, int channel, int type) override {
        return held(Held::CallAfter, [&] { return cls().SearchVideoFile(a, b, channel, type); });
    }
    void StopStream() override {
        {
            std::lock_guard<std::mutex> l(m_hold.mutex);
            if (m_hold.runsWhole && m_hold.released && !m_hold.returned) return;
        }
        cls().StopStream();
        {
            std::lock_guard<std::mutex> l(m_hold.mutex);
            ++m_hold.stops;
        }
        m_hold.changed.notify_all();
    }
    int GetStatus() override { return cls().GetStatus(); }
    void SetStatus(int s) override { cls().SetStatus(s); }
    int ClearAllList() override { return cls().ClearAllList(); }
    FrameInfo* GetNextFrame() override { return cls().GetNextFrame(); }
    FrameInfo* GetNextAudioFrame() override { return cls().GetNextAudioFrame(); }
    AlarmInfo* GetNextAlarm() override { return cls().GetNextAlarm(); }
    VideoFileInfo* GetNextVideoFile() override { return cls().GetNextVideoFile(); }
    int GetVideoFrameLeft() override { return cls().GetVideoFrameLeft(); }

private:
    IUSParser& cls() { return m_rig.parser(); }
    // The call `which`, held at its entry until a StopStream has returned when
    // it is the held one.
    template <class Call>
    int held(Held which, Call&& call) {
        if (which != m_hold.held) return call();
        {
            std::unique_lock<std::mutex> l(m_hold.mutex);
            m_hold.holding = true;
            m_hold.changed.notify_all();
            m_hold.changed.wait_for(l, kit::kWaitLimit, [&] { return m_hold.stops > 0; });
            m_hold.released = true;
        }
        const int r = call();
        std::lock_guard<std::mutex> l(m_hold.mutex);
        m_hold.returned = true;
        m_hold.returnedAt = Clock::now();
        m_hold.heldResult = r;
        return r;
    }

    rigs::Rig& m_rig;
    const uint16_t m_port;
    Hold& m_hold;
};

struct Outcome {
    bool held = false;       // the call came to its hold
    bool released = false;   // and went on into the class after the first stop
    int heldResult = 0;      // what the held call gave (0 until it returned)
    // The stop or the destruction; against the device, from when the held call
    // came back (it ran whole meanwhile).
    Clock::duration ended{};
    bool sessionEnded = false;  // against the device: nothing of a session left once the stop returned
};

Outcome runCase(const Protocol& proto, Path path, Reach reach, Held held, End end) {
    Outcome out;
    // The P2P class's links come up on timers shrunk as the fixed sleeps are.
    const std::unique_ptr<rigs::Rig> rig = proto.make({.p2pTimeScale = 0.2 * kit::kSlow});
    // The device is the fake itself, with no proxy before it.
    const uint16_t port = reach == Reach::Device ? rig->devicePort() : rig->reach(reach);
    Hold hold(held, reach == Reach::Device);
    kit::QuietDelegate delegate;
    std::shared_ptr<VORudero> player = VORudero::create(PLAYER_HZXM, std::make_unique<HeldCall>(*rig, port, hold));
    player->setDelegate(&delegate);
    DeviceEndpoint device;
    device.address = "127.0.0.1";
    device.port = port;
    device.channel = rig->channel;
    char folder[] = "/tmp/vor-held-XXXXXX";
    const bool made = mkdtemp(folder) != nullptr;
    switch (path) {
    case Path::Live: player->start(device); break;
    case Path::Playback: player->playFile(device, rigs::RecordFile(rig->channel)); break;
    case Path::Search: player->searchVideoFile(device, {2026, 12, 14, 0, 0, 0, 0}, {2026, 12, 14, 23, 59, 59, 0}, 0); break;
    case Path::Download:
        player->onStartDownloadRemoteFile(device, rigs::RecordFile(rig->channel), std::string(folder) + "/download.mp4");
        break;
    }
    out.held = hold.awaitHolding();
    const auto t0 = Clock::now();
    if (end == End::Stop) player->stop();
    else player.reset();
    const Clock::time_point stopped = Clock::now();
    if (reach == Reach::Device) out.sessionEnded = kit::waitFor([&] { return rig->sessionsEnded(); });
    player.reset();
    {
        std::lock_guard<std::mutex> l(hold.mutex);
        out.released = hold.released;
        out.heldResult = hold.heldResult;
        out.ended = stopped - (reach == Reach::Device && hold.returned ? std::max(t0, hold.returnedAt) : t0);
    }
    if (made) std::filesystem::remove_all(folder);
    return out;
}

// The caller's stop itself, with a stop and a join that only note their turn.
// With a call under way when the stop begins: stopped again until the call
// leaves (here during the second stop), joined, stopped once more; without
// one: only joined. Either way no call enters until a start opens them again.
TEST(CallerStop, StopsWhileACallBegunBeforeItIsUnderWayThenJoinsAndStopsOnceMore) {
    for (const bool inCall : {true, false}) {
        std::mutex m;
        std::condition_variable changed;
        vor::CallerStop calls(m, changed);
        std::string turns;
        if (inCall) {
            ASSERT_TRUE(calls.enter());
        }
        EXPECT_EQ(calls.refuse(), inCall);
        EXPECT_FALSE(calls.enter()) << "a call entered after the stop began";
        calls.end(
            [&] {
                turns += 's';
                if (inCall && turns == "ss") calls.leave();
            },
            [&] { turns += 'j'; });
        EXPECT_EQ(turns, inCall ? "ssjs" : "j") << (inCall ? "a call under way" : "no call");
        {
            std::lock_guard<std::mutex> l(m);
            EXPECT_TRUE(calls.stoppingLocked());
            calls.reopenLocked();
        }
        EXPECT_TRUE(calls.enter()) << "a start did not open the calls again";
        calls.leave();
    }
}

class PlayerHeldCall : public ::testing::TestWithParam<ClassRow> {};

TEST_P(PlayerHeldCall, TheStopEndsACallThatReachesTheClassAfterIt) {
    const Protocol& proto = GetParam().proto;
    ASSERT_TRUE(GetParam().facts) << proto.name << " is not in the table of facts";
    const PrepareWaits prepare = GetParam().facts->prepare;
    // Against the device the held call is the first that meets it; no row when
    // a stop leaves nothing for it to start.
    const bool deviceRows = prepare != PrepareWaits::Nothing || !GetParam().facts->stopUndoesPrepare;
    const Held deviceHeld = prepare != PrepareWaits::Nothing ? Held::Prepare : Held::CallAfter;
    rigs::Settings settings;
    kit::ScopedLimits limits{{.connectMs = kLimitMs,
                              .recvMs = kLimitMs,
                              .sendMs = kLimitMs,
                              .sleepPercent = proto.sleepPercent * kit::kSlow,
                              .stopMs = 500}};
    // Against a dead device: a held Prepare, and the call after a Prepare that
    // waits for nothing the device withholds. Against the device that answers:
    // the first call that meets it, and the player's stop (its destructor stops
    // the class once more of its own).
    for (const Path path : {Path::Live, Path::Playback, Path::Search, Path::Download}) {
        if (path != Path::Live && !proto.playback) continue;
        for (const Reach reach : {Reach::Mute, Reach::NoAccept, Reach::Device})
            for (const Held held : {Held::Prepare, Held::CallAfter})
                for (const End end : {End::Stop, End::Destruction}) {
                    const bool passes = reach == Reach::Device || preparePasses(prepare, reach);
                    if (held == Held::CallAfter && !passes) continue;
                    if (reach == Reach::Device && (!deviceRows || end == End::Destruction || held != deviceHeld))
                        continue;
                    const std::string what = std::string(name(path)) +
                                             (reach == Reach::Mute       ? ", a mute device"
                                              : reach == Reach::NoAccept ? ", a listener that never accepts"
                                                                         : ", a device that answers") +
                                             (held == Held::Prepare ? ", Prepare held" : ", the call after Prepare held") +
                                             (end == End::Stop ? ", stop" : ", destruction");
                    const Outcome o = runCase(proto, path, reach, held, end);
                    EXPECT_TRUE(o.held) << what << ": the call never came to its hold";
                    EXPECT_TRUE(o.released) << what << ": the call never went on after the stop";
                    EXPECT_LT(o.ended, kit::kStopBound)
                        << what << ": "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(o.ended).count() << " ms";
                    if (reach == Reach::Device) {
                        // A search gives the files it found; the other calls 1.
                        const bool search = path == Path::Search && held == Held::CallAfter;
                        EXPECT_GE(o.heldResult, search ? 0 : 1) << what << ": the call set up no session";
                        EXPECT_TRUE(o.sessionEnded) << what << ": the session the call set up outlived the stop";
                    } else if (held == Held::Prepare && !passes) {
                        // The column against what the held Prepare gave: one that
                        // waits for what the device withholds never gives 1; one
                        // that waits for nothing always does (a connect alone may
                        // be cut by a stop).
                        EXPECT_NE(o.heldResult, 1) << what << ": Prepare gave 1, so it waits for less than its column says";
                    } else if (held == Held::Prepare && prepare == PrepareWaits::Nothing) {
                        EXPECT_EQ(o.heldResult, 1) << what << ": Prepare failed, so it waits for more than its column says";
                    }
                }
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, PlayerHeldCall, ::testing::ValuesIn(classRows()),
                         [](const ::testing::TestParamInfo<ClassRow>& i) { return i.param.proto.name; });

}  // namespace
