// StopStream on an idle object, as a caller gives it again while a call of its
// own is on its way to the object: every class stopped twice before it was
// ever prepared, and twice right after the stop of a session that played. None
// of those stops sends anything to the device or opens a connection to it, and
// each returns within a few milliseconds, judged beside how late the machine
// runs threads just then.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/fakes/Rigs.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/QuickCycles.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using rigs::Protocol;

// An idle stop takes the session lock and finds nothing to end.
constexpr std::chrono::microseconds kIdleStopBound = 5ms * kit::kSlow;
constexpr auto kPlayWait = 5000ms * kit::kSlow;

// What the device side has been sent: the loopback servers' connections and
// bytes, and the P2P class's datagrams.
struct Sent {
    kit::LoopbackServer::Taken tcp;
    uint64_t datagrams = 0;
    bool operator==(const Sent&) const = default;
};

std::string told(const Sent& s) {
    return std::to_string(s.tcp.connections) + " connections, " + std::to_string(s.tcp.bytes) + " bytes, " +
           std::to_string(s.datagrams) + " datagrams";
}

// Two stops of the idle class, the device's servers paused meanwhile so that
// what they have been sent holds still to be counted.
void twoIdleStops(rigs::Rig& rig, const std::string& when) {
    struct Paused {
        Paused() { kit::LoopbackServer::PauseAll(); }
        ~Paused() { kit::LoopbackServer::ResumeAll(); }
    } paused;
    const Sent before{kit::LoopbackServer::AllTaken(), rig.datagramsTaken()};
    kit::Lateness lateness;
    for (int i = 1; i <= 2; ++i) {
        lateness.restart();
        const auto t0 = Clock::now();
        rig.parser().StopStream();
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
        lateness.catchUp();
        EXPECT_LT(took, lateness.stretch(kIdleStopBound))
            << when << ", stop " << i << ": " << took.count() << " us (" << lateness.told() << ")";
    }
    const Sent after{kit::LoopbackServer::AllTaken(), rig.datagramsTaken()};
    EXPECT_EQ(after, before) << when << ": the device was sent " << told(after) << " by then, against " << told(before)
                             << " before the stops";
}

class IdleStops : public ::testing::TestWithParam<Protocol> {};

TEST_P(IdleStops, SendNothingAndEndAtOnce) {
    const Protocol& proto = GetParam();
    rigs::Settings settings;
    kit::ScopedLimits limits{{.sleepPercent = proto.sleepPercent * kit::kSlow}};
    // The P2P class's links come up on timers shrunk as the fixed sleeps are.
    const std::unique_ptr<rigs::Rig> rig = proto.make({.p2pTimeScale = 0.2 * kit::kSlow});
    twoIdleStops(*rig, "never prepared");

    // The class talks to its fake directly: no proxy holds bytes on their way.
    ASSERT_EQ(rig->prepare(rig->devicePort()), 1);
    ASSERT_EQ(rig->parser().StartStream(), 1);
    ASSERT_TRUE(kit::AwaitFrames(rig->parser(), 3, kPlayWait)) << "no session played";
    const size_t signOffs = rig->signOffs();
    rig->parser().StopStream();
    // The P2P device takes its messages off its links on threads of its own:
    // the session's sign-off, the last of them, is in its log first.
    if (!proto.overTcp) {
        ASSERT_TRUE(kit::waitFor([&] { return rig->signOffs() > signOffs; }));
    }
    twoIdleStops(*rig, "after a stop of a playing session");
    for (const std::string& m : rig->misordered()) ADD_FAILURE() << "the fake took a message out of order: " << m;
}

INSTANTIATE_TEST_SUITE_P(Classes, IdleStops, ::testing::ValuesIn(rigs::AllProtocols()),
                         [](const ::testing::TestParamInfo<Protocol>& i) { return i.param.name; });

}  // namespace
