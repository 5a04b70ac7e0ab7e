// The player's stop and its destruction while one of its threads is between
// the player's own "in a call" mark and the protocol class, as a busy
// scheduler may hold it there: the call reaches the class only once the first
// StopStream has ended (the abort lowered again), against a device that
// accepts and never answers or a listener that never accepts. The player's
// whole stop still ends within the stop bound. Every class, every way the
// player calls into one: the live session, a playback, a search, a download.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

#include "VORudero/VORudero.h"
#include "tests/fakes/Rigs.h"
#include "tests/kit/InertParser.h"
#include "tests/kit/QuietDelegate.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"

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
    explicit Hold(Held held) : held(held) {}
    const Held held;
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, released = false;  // the call came, and went on after the first stop
    int stops = 0;
    std::atomic<int> heldPrepareResult{0};  // what a held Prepare gave (0 until it returned)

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
        hold(Held::Prepare);
        const int r = m_rig.prepare(m_port);
        if (m_hold.held == Held::Prepare) m_hold.heldPrepareResult = r;
        return r;
    }
    int StartStream() override {
        hold(Held::CallAfter);
        return cls().StartStream();
    }
    int PlayVideoFile(VideoFileInfo f) override {
        hold(Held::CallAfter);
        return cls().PlayVideoFile(f);
    }
    int SearchVideoFile(TimeInfo a, TimeInfo b, int channel, int type) override {
        hold(Held::CallAfter);
        return cls().SearchVideoFile(a, b, channel, type);
    }
    void StopStream() override {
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
    void hold(Held which) {
        if (which != m_hold.held) return;
        std::unique_lock<std::mutex> l(m_hold.mutex);
        m_hold.holding = true;
        m_hold.changed.notify_all();
        m_hold.changed.wait_for(l, kit::kWaitLimit, [&] { return m_hold.stops > 0; });
        m_hold.released = true;
    }

    rigs::Rig& m_rig;
    const uint16_t m_port;
    Hold& m_hold;
};

VideoFileInfo file(int channel) {
    VideoFileInfo f{};
    f.StartTime = {2026, 12, 14, 10, 0, 0};
    f.EndTime = {2026, 12, 14, 10, 30, 0};
    f.Channel = static_cast<int16_t>(channel);
    std::snprintf(reinterpret_cast<char*>(f.VideoFileName), sizeof f.VideoFileName, "20261214100000.h264");
    f.nFileNameLength = 19;
    f.nFileSize = 1 << 20;
    return f;
}

struct Outcome {
    bool held = false;       // the call came to its hold
    bool released = false;   // and went on into the class after the first stop
    int heldPrepare = 0;     // what a held Prepare gave
    Clock::duration ended{};  // the stop or the destruction
};

Outcome runCase(const Protocol& proto, Path path, Reach reach, Held held, End end) {
    Outcome out;
    const std::unique_ptr<rigs::Rig> rig = proto.make({});
    const uint16_t port = rig->reach(reach);
    Hold hold(held);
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
    case Path::Playback: player->playFile(device, file(rig->channel)); break;
    case Path::Search: player->searchVideoFile(device, {2026, 12, 14, 0, 0, 0}, {2026, 12, 14, 23, 59, 59}, 0); break;
    case Path::Download:
        player->onStartDownloadRemoteFile(device, file(rig->channel), std::string(folder) + "/download.mp4");
        break;
    }
    out.held = hold.awaitHolding();
    const auto t0 = Clock::now();
    if (end == End::Stop) player->stop();
    else player.reset();
    out.ended = Clock::now() - t0;
    player.reset();
    {
        std::lock_guard<std::mutex> l(hold.mutex);
        out.released = hold.released;
    }
    out.heldPrepare = hold.heldPrepareResult;
    if (made) std::filesystem::remove_all(folder);
    return out;
}

class PlayerHeldCall : public ::testing::TestWithParam<Protocol> {};

TEST_P(PlayerHeldCall, TheStopEndsACallThatReachesTheClassAfterIt) {
    const Protocol& proto = GetParam();
    rigs::Settings settings;
    kit::ScopedLimits limits{{.connectMs = kLimitMs,
                              .recvMs = kLimitMs,
                              .sendMs = kLimitMs,
                              .sleepPercent = proto.sleepPercent * kit::kSlow,
                              .stopMs = 500}};
    // A held Prepare that gives 1 against the dead device did not wait for it
    // (it kept the address, or a connect the listener accepted is all it
    // makes): the call after it is the one that waits on the device. The first
    // case of each device tells.
    std::map<Reach, bool> preparePasses;
    for (const Path path : {Path::Live, Path::Playback, Path::Search, Path::Download}) {
        if (path != Path::Live && !proto.playback) continue;
        for (const Reach reach : {Reach::Mute, Reach::NoAccept})
            for (const Held held : {Held::Prepare, Held::CallAfter})
                for (const End end : {End::Stop, End::Destruction}) {
                    if (held == Held::CallAfter && !preparePasses[reach]) continue;
                    const std::string what = std::string(name(path)) +
                                             (reach == Reach::Mute ? ", a mute device" : ", a listener that never accepts") +
                                             (held == Held::Prepare ? ", Prepare held" : ", the call after Prepare held") +
                                             (end == End::Stop ? ", stop" : ", destruction");
                    const Outcome o = runCase(proto, path, reach, held, end);
                    EXPECT_TRUE(o.held) << what << ": the call never came to its hold";
                    EXPECT_TRUE(o.released) << what << ": the call never went on after the stop";
                    EXPECT_LT(o.ended, kit::kStopBound)
                        << what << ": "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(o.ended).count() << " ms";
                    if (path == Path::Live && held == Held::Prepare && end == End::Stop)
                        preparePasses[reach] = o.heldPrepare == 1;
                }
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, PlayerHeldCall, ::testing::ValuesIn(rigs::AllProtocols()),
                         [](const ::testing::TestParamInfo<Protocol>& i) { return i.param.name; });

}  // namespace
