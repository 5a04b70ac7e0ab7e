// One stop ends every call that waits on the device when it is given, whatever
// lock the call holds or not. Each class logs in to its fake, the device goes
// mute (it takes what it is sent and answers nothing), and a call goes out on
// a thread of its own: a record search, a settings read, a playback's open,
// a Prepare, StartStream or DoLogin that sets up a session (a channel count
// that logs in only once the stop has ended the session enters while the stop
// runs).
// Once the call is under way (it has entered the session frame: the session
// lock, or a call of its own without it) and the device has taken its request,
// one StopStream from the test's thread, not repeated, ends it within the
// stop bound. A call that waits without the session lock is also held at its
// start until the stop has ended: its waits, which had not looked yet, still
// end at once. A call under the lock is also made twice on two threads, the
// second queued for the lock behind the stop's body, and every call is made
// once while the stop's body runs: one stop ends them all. The download lives in the
// player: its start waits on a mute device, and the player's stop ends the
// class's call within the bound of the first StopStream it gives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "VORudero/AllStreamParser/ConfigRecords.h"
#include "VORudero/VORudero.h"
#include "tests/fakes/Rigs.h"
#include "tests/kit/FrameProbe.h"
#include "tests/kit/InertParser.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/OneStopRows.h"
#include "tests/kit/QuietDelegate.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using rigs::Protocol;
using rigs::Reach;
using vor::FramePoint;

// Connects, sends and receives give up after this: a wait the stop misses
// runs on to it, well past the stop bound.
constexpr int kLimitMs = 2 * static_cast<int>(kit::kStopBound.count()) + 2000;


// A call that meets the device, as the application makes it.
struct Op {
    std::string name;
    std::function<int(IUSParser&, int channel)> call;
    bool withoutTheLock = false;  // it waits on a call of its own, not under the session lock
    // A call that needs the rig (the device's address): in place of call.
    std::function<int(rigs::Rig&)> onRig = nullptr;
    // It waits on the device only once a stop has ended the session: only a
    // call that enters while the stop runs meets it.
    bool onlyOnceStopped = false;
};

int run(const Op& op, rigs::Rig& rig) { return op.onRig ? op.onRig(rig) : op.call(rig.parser(), rig.channel); }

// File type 3: every kind of record, in every class.
const Op kSearch{"search", [](IUSParser& p, int channel) {
                     return p.SearchVideoFile({2026, 12, 14, 0, 0, 0, 0}, {2026, 12, 14, 23, 59, 59, 0}, channel, 3);
                 }};
const Op kPlaybackOpen{"playback open", [](IUSParser& p, int channel) { return p.PlayVideoFile(rigs::RecordFile(channel)); }};

// The settings reads of each class that ask the device (the others answer
// from what they hold).
std::vector<Op> settingsReads(const Protocol& proto) {
    const Op channels{"GetDeviceChanelInfo", [](IUSParser& p, int) { return p.GetDeviceChanelInfo(); }};
    switch (proto.reads) {
    case rigs::SettingsReads::None: return {};
    case rigs::SettingsReads::ChannelInfo: return {channels};
    case rigs::SettingsReads::Every: break;
    }
    return {channels,
            {"GetNetwork", [](IUSParser& p, int) { return p.GetNetwork(0); }},
            {"GetRecordSet",
             [](IUSParser& p, int) {
                 auto set = std::make_unique<_RecordSet_>();
                 return p.GetRecordSet(set.get());
             }},
            {"GetSystemInfo",
             [](IUSParser& p, int) {
                 _SystemInfo_ info{};
                 return p.GetSystemInfo(&info);
             }},
            {"GetUserInfo",
             [](IUSParser& p, int) {
                 _UserManage_ users{};
                 return p.GetUserInfo(&users);
             }},
            {"GetHDDInfo",
             [](IUSParser& p, int) {
                 hiCFG_HDD_INFO_S disks{};
                 return p.GetHDDInfo(&disks);
             }},
            {"GetDeviceAlarm", [](IUSParser& p, int) {
                 hiCFG_ALARM_OUT_ATTR_S out{};
                 hiCFG_ALARM_IN_ATTR_S in{};
                 auto motion = std::make_unique<_QV_ZSLB_MOTION>();
                 return p.GetDeviceAlarm(&out, &in, motion.get());
             }}};
}

// The class's own pauses, stretched once the device is mute (the rigs prepare
// at a shrunk scale): a pause that a stop misses then runs well past the stop
// bound, where a second-long one shrunk would pass for a prompt end.
class StretchedPauses {
public:
    StretchedPauses() : m_saved(vor::Limits().sleepPercent.load()) { vor::Limits().sleepPercent = 300; }
    ~StretchedPauses() { vor::Limits().sleepPercent = m_saved; }
    StretchedPauses(const StretchedPauses&) = delete;
    StretchedPauses& operator=(const StretchedPauses&) = delete;

private:
    const int m_saved;
};

// Where the call stands, as the frame's probe saw it on the call's thread.
bool entered(const std::vector<kit::ScopedFrameProbe::Event>& events, std::thread::id call) {
    for (const auto& e : events)
        if (e.thread == call &&
            (e.point == FramePoint::Locked || e.point == FramePoint::Replaced || e.point == FramePoint::CallBegun))
            return true;
    return false;
}

// When the one stop comes: once the call waits on the device, or (a call
// without the session lock) while it is held at its start, before its first
// wait looks, until the stop has ended.
enum class Moment { Waiting, BeforeItLooks };

// The class logs in to its fake; the device goes mute; the call goes out; one
// stop. Failures name the row.
void oneStopEndsTheCall(const Protocol& proto, const Op& op, Moment moment) {
    const bool held = moment == Moment::BeforeItLooks;
    const std::string row = proto.name + ", " + op.name + (held ? ", held before it looks" : "");
    const std::unique_ptr<rigs::Rig> rig = proto.make({.proxyMedia = true, .p2pTimeScale = 0.2 * kit::kSlow});
    ASSERT_EQ(rig->prepareTo(Reach::Device), 1) << row << ": Prepare against the device";
    rig->mute();
    const StretchedPauses stretched;
    kit::ScopedFrameProbe probe({.record = true, .holdCalls = held});
    probe.takeEvents();
    std::atomic<bool> returned{false};
    Clock::time_point callEnded;
    int result = 0;
    const auto began = Clock::now();
    std::thread caller([&] {
        result = run(op, *rig);
        callEnded = Clock::now();
        returned = true;
    });
    const std::thread::id callThread = caller.get_id();

    std::vector<kit::ScopedFrameProbe::Event> events;
    const bool waits = kit::waitFor([&] {
        for (const auto& e : probe.takeEvents()) events.push_back(e);
        return returned || (entered(events, callThread) && (held || rig->takenSinceMute() > 0));
    });
    kit::Lateness lateness;
    const auto stopped = Clock::now();
    rig->parser().StopStream();
    const auto stopTook = Clock::now() - stopped;
    probe.release();
    caller.join();
    EXPECT_TRUE(waits && !(returned && callEnded < stopped))
        << row << ": the call "
        << (waits ? "returned before the stop" : held ? "never began" : "never waited on the device") << ", giving "
        << result << " after " << kit::MsOf(callEnded - began) << " ms";
    EXPECT_LT(stopTook, lateness.stopBound())
        << row << ": the stop took " << kit::MsOf(stopTook) << " ms; " << lateness.told();
    EXPECT_LT(callEnded - stopped, lateness.stopBound())
        << row << ": the call ended " << kit::MsOf(callEnded - stopped) << " ms after the one stop; " << lateness.told();
    std::printf("[ one stop ] %-8s %-20s %-18s call ended %lld ms after the stop\n", proto.name.c_str(),
                op.name.c_str(), held ? "held before it looks" : "waiting", kit::MsOf(callEnded - stopped));
}

// Two calls on two threads: the first holds the session lock and waits on the
// mute device; the second has entered the frame and is held there until the
// stop's body has the lock, so it takes the lock only after the stop has left.
// The one stop ends both.
void oneStopEndsACallQueuedForTheLock(const Protocol& proto, const Op& op) {
    const std::string row = proto.name + ", " + op.name + ", a second call queued for the lock";
    const std::unique_ptr<rigs::Rig> rig = proto.make({.proxyMedia = true, .p2pTimeScale = 0.2 * kit::kSlow});
    ASSERT_EQ(rig->prepareTo(Reach::Device), 1) << row << ": Prepare against the device";
    rig->mute();
    const StretchedPauses stretched;
    const kit::QueuedStop r = kit::StopWithACallQueued([&] { return run(op, *rig); },
                                                       [&] { return rig->takenSinceMute() > 0; },
                                                       [&] { rig->parser().StopStream(); });
    ASSERT_EQ(r.fault, "") << row << ", giving " << r.firstResult << " and " << r.secondResult;
    EXPECT_LT(r.stopTook, r.bound) << row << ": the stop took " << kit::MsOf(r.stopTook) << " ms; " << r.told;
    EXPECT_LT(r.firstEnded, r.bound) << row << ": the first call ended " << kit::MsOf(r.firstEnded)
                                     << " ms after the one stop, giving " << r.firstResult << "; " << r.told;
    EXPECT_LT(r.secondEnded, r.bound) << row << ": the second call ended " << kit::MsOf(r.secondEnded)
                                      << " ms after the one stop, giving " << r.secondResult << "; " << r.told;
    std::printf("[ one stop ] %-8s %-20s %-18s calls ended %lld and %lld ms after the stop\n", proto.name.c_str(),
                op.name.c_str(), "queued for the lock", kit::MsOf(r.firstEnded), kit::MsOf(r.secondEnded));
}

// A call that enters while the stop's body runs (the stop holds its body until
// the call has entered): it begins stopped, and ends at once, wherever it
// waits, the lock or the device.
void aCallThatEntersDuringTheStopEnds(const Protocol& proto, const Op& op) {
    const std::string row = proto.name + ", " + op.name + ", entering while the stop runs";
    const std::unique_ptr<rigs::Rig> rig = proto.make({.proxyMedia = true, .p2pTimeScale = 0.2 * kit::kSlow});
    ASSERT_EQ(rig->prepareTo(Reach::Device), 1) << row << ": Prepare against the device";
    rig->mute();
    const StretchedPauses stretched;
    const kit::EnteringStop r =
        kit::StopWithACallEntering([&] { return run(op, *rig); }, [&] { rig->parser().StopStream(); });
    ASSERT_EQ(r.fault, "") << row;
    EXPECT_LT(r.stopTook, r.bound) << row << ": the stop took " << kit::MsOf(r.stopTook) << " ms; " << r.told;
    EXPECT_LT(r.callRan, r.bound) << row << ": the call ran " << kit::MsOf(r.callRan) << " ms, giving " << r.result << "; "
                                  << r.told;
    std::printf("[ one stop ] %-8s %-20s %-18s call ran %lld ms\n", proto.name.c_str(), op.name.c_str(),
                "enters during it", kit::MsOf(r.callRan));
}

// The rig's class behind the player, keeping when the first stop came and
// when the player's last call into the class returned.
class Forward : public kit::InertParser {
public:
    Forward(rigs::Rig& rig, uint16_t port) : m_rig(rig), m_port(port) {}
    int Prepare(char*, int, char*, char*, int, int) override { return timed([&] { return m_rig.prepare(m_port); }); }
    int PlayVideoFile(VideoFileInfo f) override { return timed([&] { return cls().PlayVideoFile(f); }); }
    void StopStream() override {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (!m_firstStop) m_firstStop = Clock::now();
        }
        cls().StopStream();
    }
    int GetStatus() override { return cls().GetStatus(); }
    void SetStatus(int s) override { cls().SetStatus(s); }
    int ClearAllList() override { return cls().ClearAllList(); }
    FrameInfo* GetNextFrame() override { return cls().GetNextFrame(); }
    int GetVideoFrameLeft() override { return cls().GetVideoFrameLeft(); }

    // The last call's end after the first stop; none when no stop came or no call ran.
    std::optional<Clock::duration> lastCallAfterFirstStop() const {
        std::lock_guard<std::mutex> l(m_mutex);
        if (!m_firstStop || !m_lastCallEnded) return std::nullopt;
        return *m_lastCallEnded - *m_firstStop;
    }

private:
    IUSParser& cls() { return m_rig.parser(); }
    template <class F>
    int timed(F&& f) {
        const int r = f();
        std::lock_guard<std::mutex> l(m_mutex);
        m_lastCallEnded = Clock::now();
        return r;
    }

    rigs::Rig& m_rig;
    const uint16_t m_port;
    mutable std::mutex m_mutex;
    std::optional<Clock::time_point> m_firstStop, m_lastCallEnded;
};

// The player's download against a device mute from the start: its start waits
// in the class (a login, or the playback's open), and the player's stop ends it.
void theDownloadsStopEndsIt(const Protocol& proto) {
    const std::string row = proto.name + ", download";
    const std::unique_ptr<rigs::Rig> rig = proto.make({.proxyMedia = true, .p2pTimeScale = 0.2 * kit::kSlow});
    const uint16_t port = rig->reach(Reach::Device);
    rig->mute();
    auto forward = std::make_unique<Forward>(*rig, port);
    Forward& calls = *forward;
    kit::QuietDelegate delegate;
    std::shared_ptr<VORudero> player = VORudero::create(PLAYER_HZXM, std::move(forward));
    player->setDelegate(&delegate);
    DeviceEndpoint device;
    device.address = "127.0.0.1";
    device.port = port;
    device.channel = rig->channel;
    char folder[] = "/tmp/vor-one-stop-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    player->onStartDownloadRemoteFile(device, rigs::RecordFile(rig->channel), std::string(folder) + "/download.mp4");
    const bool waits = kit::waitFor([&] { return rig->takenSinceMute() > 0; });
    kit::Lateness lateness;
    const auto t0 = Clock::now();
    player->onStopDownloadRemoteFile();
    const auto stopTook = Clock::now() - t0;
    const std::optional<Clock::duration> callEnded = calls.lastCallAfterFirstStop();
    player.reset();
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(waits) << row << ": the download never asked the device";
    EXPECT_LT(stopTook, lateness.stopBound()) << row << ": the player's stop took " << kit::MsOf(stopTook) << " ms; "
                                              << lateness.told();
    ASSERT_TRUE(callEnded.has_value()) << row << ": no call or no stop reached the class";
    EXPECT_LT(*callEnded, lateness.stopBound())
        << row << ": the call ended " << kit::MsOf(*callEnded) << " ms after the first stop; " << lateness.told();
    std::printf("[ one stop ] %-8s %-20s %-18s call ended %lld ms after the first stop\n", proto.name.c_str(),
                "download", "waiting", kit::MsOf(*callEnded));
}

// The calls of a class that wait on the device: its settings reads, and its
// search and playback where it has them, and those of its others that do. A
// playback whose open only sends its request has no wait in the call (its
// media thread waits for the answer, on a signal of its own that the stop
// raises).
std::vector<Op> waitingCalls(const Protocol& proto) {
    std::vector<Op> ops = settingsReads(proto);
    if (proto.playback) {
        ops.push_back(kSearch);
        if (proto.openWaits) ops.push_back(kPlaybackOpen);
    }
    // A class whose search and settings run without the session lock still
    // replaces the session under it for a playback.
    if (proto.callsWithoutLock)
        for (Op& op : ops) op.withoutTheLock = op.name != kPlaybackOpen.name;
    if (proto.otherWaits.prepare)
        ops.push_back({"Prepare", nullptr, false, [](rigs::Rig& rig) { return rig.prepareTo(Reach::Device); }});
    if (proto.otherWaits.start) ops.push_back({"StartStream", [](IUSParser& p, int) { return p.StartStream(); }});
    if (proto.otherWaits.login) ops.push_back({"DoLogin", [](IUSParser& p, int) { return p.DoLogin(); }});
    if (proto.otherWaits.channelCount)
        ops.push_back({"GetChannelNum", [](IUSParser& p, int) { return p.GetChannelNum(); }, false, nullptr, true});
    return ops;
}

std::vector<Protocol> classesWithWaitingCalls() {
    std::vector<Protocol> out;
    for (const Protocol& p : rigs::AllProtocols())
        if (!waitingCalls(p).empty()) out.push_back(p);
    return out;
}

class OneStop : public ::testing::TestWithParam<Protocol> {};

TEST_P(OneStop, EndsEveryCallWaitingOnTheDevice) {
    const Protocol& proto = GetParam();
    rigs::Settings settings;
    kit::ScopedLimits limits{{.connectMs = kLimitMs,
                              .recvMs = kLimitMs,
                              .sendMs = kLimitMs,
                              .sleepPercent = proto.sleepPercent * kit::kSlow,
                              .stopMs = 500}};
    for (const Op& op : waitingCalls(proto)) {
        if (!op.onlyOnceStopped) {
            oneStopEndsTheCall(proto, op, Moment::Waiting);
            if (op.withoutTheLock) oneStopEndsTheCall(proto, op, Moment::BeforeItLooks);
            if (!op.withoutTheLock) oneStopEndsACallQueuedForTheLock(proto, op);
        }
        aCallThatEntersDuringTheStopEnds(proto, op);
    }
    if (proto.playback) theDownloadsStopEndsIt(proto);
}

INSTANTIATE_TEST_SUITE_P(Classes, OneStop, ::testing::ValuesIn(classesWithWaitingCalls()),
                         [](const ::testing::TestParamInfo<Protocol>& i) { return i.param.name; });

}  // namespace
