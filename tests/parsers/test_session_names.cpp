// A session looks each name it uses up once: every class given its device by
// a name (and the servers it finds the device through, which the rigs name
// alike) asks the name server for it at its first connection and no more, for
// all the connections of a session that plays, searches, moves a camera and
// stops (a stop's sign-off on a connection of its own among them); a new
// Prepare begins a new session, which asks again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/fakes/Rigs.h"
#include "tests/kit/HeldNames.h"
#include "tests/kit/QuickCycles.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"

namespace {

using namespace std::chrono_literals;
using rigs::Protocol;

constexpr auto kPlayWait = 5000ms * kit::kSlow;

// One session against the fake: start, frames, a record search where the class
// has one, a camera move left owed to the stop, and the stop.
void playOneSession(rigs::Rig& rig, const Protocol& proto, const std::string& row) {
    ASSERT_EQ(rig.prepare(rig.devicePort()), 1) << row;
    ASSERT_EQ(rig.parser().StartStream(), 1) << row;
    ASSERT_TRUE(kit::AwaitFrames(rig.parser(), 3, kPlayWait)) << row << ": no session played";
    if (proto.playback) {
        rig.parser().SearchVideoFile({2026, 12, 14, 0, 0, 0, 0}, {2026, 12, 14, 23, 59, 59, 0}, rig.channel, 3);
    }
    rig.parser().DoPtzControl(1, 4, rig.channel);  // up: its stop form is owed at the stop
    rig.parser().StopStream();
}

class SessionNames : public ::testing::TestWithParam<Protocol> {};

TEST_P(SessionNames, ASessionAsksForEachNameOnce) {
    const Protocol& proto = GetParam();
    rigs::Settings settings;
    kit::ScopedLimits limits{{.sleepPercent = proto.sleepPercent * kit::kSlow}};
    const kit::ScopedHeldLookup held;
    held->answerFromNow();  // a name server that answers
    const std::unique_ptr<rigs::Rig> rig = proto.make({});
    rig->host = "device-" + proto.name + ".names.test";
    playOneSession(*rig, proto, proto.name + ", first session");
    EXPECT_EQ(held->timesAsked(rig->host), 1u) << proto.name << ": the first session asked for its device's name";
    playOneSession(*rig, proto, proto.name + ", second session");
    EXPECT_EQ(held->timesAsked(rig->host), 2u) << proto.name << ": the second session asked for its device's name";
    for (const std::string& m : rig->misordered()) ADD_FAILURE() << "the fake took a message out of order: " << m;
}

std::vector<Protocol> overTcp() {
    std::vector<Protocol> out;
    for (const Protocol& p : rigs::Protocols())
        if (p.overTcp) out.push_back(p);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Classes, SessionNames, ::testing::ValuesIn(overTcp()),
                         [](const ::testing::TestParamInfo<Protocol>& i) { return i.param.name; });

}  // namespace
