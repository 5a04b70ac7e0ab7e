// QQZM and BXS sessions against their fakes on loopback: the login (the QQZM
// block deciphered by openssl, the BXS lookup and login), the exact requests,
// live video and audio, PTZ, failures reported as statuses, and (QQZM) one stop
// that ends the starts queued behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VORudero/AllStreamParser/bxs/BxsParser.h"
#include "base/ProtocolSettings.h"
#include "VORudero/AllStreamParser/qqzm/QqzmParser.h"
#include "base/SysLayer.h"
#include "tests/fakes/BxsFake.h"
#include "tests/fakes/QqzmFake.h"
#include "tests/kit/FrameProbe.h"
#include "tests/kit/HostileProxy.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/OneStopRows.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/QuickCycles.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"
#include "tests/parsers/FakeInOrder.h"
#include "tests/parsers/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using kit::Bytes;

using Setting = kit::ScopedSetting;

char* text(const char* s) { return const_cast<char*>(s); }

// A port with nothing listening on it.
uint16_t closedPort() {
    auto server = std::make_unique<kit::LoopbackServer>();
    const uint16_t port = server->port();
    server.reset();
    return port;
}

// ---------------- QQZM ----------------

struct Qqzm {
    explicit Qqzm(fakes::QqzmFakeConfig cfg = {}) : fake(fakes::FakeOptions{}, cfg) {}
    int prepare(const char* password) {
        const std::string address = "http://127.0.0.1";
        std::string a = address;
        return parser.Prepare(a.data(), fake.port(), text("admin"), const_cast<char*>(password), 0, 0);
    }
    Setting key{vor::kQqzmLoginKey, fakes::kQqzmFakeKeyHex};
    fakes::QqzmFake fake;
    testorder::FakeInOrder inOrder{fake};
    QqzmParser parser;
};

TEST(QqzmSession, LoginVideoAudioPtzAndStop) {
    kit::ScopedLimits limits({2000, 2000, 2000, 100});
    testlog::LogCapture log;
    Qqzm s({.password = "secret7", .syntheticFrames = 20, .framesPerSecond = 0, .fragment = 700, .noise = true,
            .split = kit::SplitPolicy::Random(4, 900)});
    ASSERT_EQ(s.prepare("secret7"), 1);  // "http://" dropped from the address
    EXPECT_EQ(s.parser.GetStatus(), Statue_CONNECTING);
    ASSERT_EQ(s.parser.StartStream(), 1);
    ASSERT_TRUE(s.fake.waitRequests(2, 1));

    // The block deciphered under the configured key holds six password bytes and two zeros.
    ASSERT_EQ(s.fake.loginBlocks().size(), 1u);
    EXPECT_EQ(s.fake.loginBlocks()[0], (Bytes{'s', 'e', 'c', 'r', 'e', 't', 0, 0}));
    const auto requests = s.fake.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes.size(), 15u);
    EXPECT_EQ(requests[1].bytes, (Bytes{0x40, 0x21, 0x08, 0x00, 0x02, 0x03, 0x6E, 0x23}));

    // 20 frames sent: the last waits for a next number that never comes.
    std::vector<Bytes> got;
    ASSERT_TRUE(kit::waitFor([&] {
        while (FrameInfo* f = s.parser.GetNextFrame()) got.emplace_back(f->pContent, f->pContent + f->nLength);
        return got.size() >= 19;
    }));
    const auto sent = s.fake.framesSent();
    EXPECT_EQ(got, std::vector<Bytes>(sent.begin(), sent.begin() + 19));
    EXPECT_EQ(s.parser.GetStatus(), Statue_PLAYING);
    EXPECT_GE(s.parser.GetAudioFrameLeft(), 1);

    EXPECT_EQ(s.parser.DoPtzControlEx(9, 0, 0), 1);
    EXPECT_EQ(s.parser.DoPtzControl(4, 0, 0), 1);  // not in the table: the previous code again
    ASSERT_TRUE(s.fake.waitRequests(0x46, 2));
    for (const auto& q : s.fake.requests()) {
        if (q.command != 0x46) continue;
        EXPECT_EQ(q.bytes, (Bytes{0x40, 0x21, 0x0E, 0x00, 0x46, 0x01, 0x02, 0x03, 0x02, 0x02, 0xFF, 0x00, 0xBE, 0x23}));
    }

    s.parser.StopStream();
    EXPECT_EQ(s.parser.GetStatus(), Statue_STOPPED);
    EXPECT_EQ(s.parser.GetVideoFrameLeft(), 0);
    EXPECT_EQ(s.parser.GetAudioFrameLeft(), 0);
    // Nothing of the password or the key reaches the log.
    EXPECT_EQ(log.text().find("secret"), std::string::npos);
    EXPECT_EQ(log.text().find(fakes::kQqzmFakeKeyHex), std::string::npos);
}

TEST(QqzmSession, LoginAnswersBecomeStatusesAndTheFieldIsClearedEachTime) {
    kit::ScopedLimits limits({2000, 2000, 2000, 100});
    Qqzm s({.password = "ab", .syntheticFrames = 0});
    ASSERT_EQ(s.prepare("longpassword"), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    EXPECT_TRUE(kit::waitFor([&] { return s.parser.GetStatus() == Statue_PASSWORD_ERROR; }));
    s.parser.StopStream();
    // The shorter password leaves nothing of the longer one in the block.
    ASSERT_EQ(s.prepare("ab"), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    ASSERT_TRUE(kit::waitFor([&] { return s.fake.loginBlocks().size() == 2; }));
    EXPECT_EQ(s.fake.loginBlocks()[1], (Bytes{'a', 'b', 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.parser.GetStatus(), Statue_CONNECTED);  // verified; no video yet
    s.parser.StopStream();

    Qqzm busy({.loginStatus = 2, .syntheticFrames = 0});
    ASSERT_EQ(busy.prepare("123456"), 1);
    ASSERT_EQ(busy.parser.StartStream(), 1);
    EXPECT_TRUE(kit::waitFor([&] { return busy.parser.GetStatus() == Statue_MAX_USER; }));
}

TEST(QqzmSession, StopDuringTheStartEndsItAtOnceWithoutTheStartVideo) {
    // The pause between login and start-video stretched to 2 s (more under the
    // sanitizers, past their stop bound): a stop must not wait it out.
    kit::ScopedLimits limits({2000, 2000, 2000, 1000 * kit::kSlow});
    Qqzm s({.syntheticFrames = 0});
    ASSERT_EQ(s.prepare("123456"), 1);
    std::atomic<int> started{-1};
    std::thread start([&] { started = s.parser.StartStream(); });
    ASSERT_TRUE(s.fake.waitRequests(qqzm::kLogin, 1));
    const auto t0 = std::chrono::steady_clock::now();
    s.parser.StopStream();
    start.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
    EXPECT_EQ(started.load(), 0);
    EXPECT_EQ(s.parser.GetStatus(), Statue_STOPPED);  // the stop comes after the start it ended
    ASSERT_TRUE(s.fake.connection(0)->waitPeerClosed());  // read to its end
    for (const auto& q : s.fake.requests()) EXPECT_NE(q.command, qqzm::kStartVideo);
}

size_t LoginsTaken(const fakes::QqzmFake& fake) {
    const auto all = fake.requests();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const fakes::QqzmRequest& q) {
        return q.command == qqzm::kLogin;
    }));
}

// One StopStream, not repeated, while a start waits out its pause after the
// login (stretched past the stop bound), ends it and a second start queued for
// the session lock behind the stop's body (held at its entry until the body has
// the lock); and a start that enters while the stop's body runs. Neither of
// those opens a session at the device: a stop that missed them let each connect
// anew, log in and wait out the pause.
TEST(QqzmSession, OneStopEndsTheStartsQueuedBehindIt) {
    using kit::MsOf;
    kit::ScopedLimits limits({2000, 2000, 2000, 1000 * kit::kSlow});
    {
        Qqzm s({.syntheticFrames = 0});
        ASSERT_EQ(s.prepare("123456"), 1);
        const kit::QueuedStop r = kit::StopWithACallQueued([&] { return s.parser.StartStream(); },
                                                           [&] { return s.fake.waitRequests(qqzm::kLogin, 1); },
                                                           [&] { s.parser.StopStream(); });
        ASSERT_EQ(r.fault, "");
        EXPECT_LT(r.stopTook, r.bound) << "the stop took " << MsOf(r.stopTook) << " ms; " << r.told;
        EXPECT_LT(r.firstEnded, r.bound)
            << "the first start ended " << MsOf(r.firstEnded) << " ms after the stop; " << r.told;
        EXPECT_LT(r.secondEnded, r.bound) << "the queued start ended " << MsOf(r.secondEnded)
                                          << " ms after the stop, giving " << r.secondResult << "; " << r.told;
        EXPECT_EQ(r.firstResult, 0);
        EXPECT_EQ(r.secondResult, 0);
        EXPECT_EQ(LoginsTaken(s.fake), 1u) << "the queued start logged in after the stop";
        for (const auto& q : s.fake.requests()) EXPECT_NE(q.command, qqzm::kStartVideo);
        std::printf("[ one stop ] QQZM StartStream queued for the lock: starts ended %lld and %lld ms after the stop\n",
                    MsOf(r.firstEnded), MsOf(r.secondEnded));
    }
    {
        Qqzm s({.syntheticFrames = 0});
        ASSERT_EQ(s.prepare("123456"), 1);
        const kit::EnteringStop r =
            kit::StopWithACallEntering([&] { return s.parser.StartStream(); }, [&] { s.parser.StopStream(); });
        ASSERT_EQ(r.fault, "");
        EXPECT_LT(r.callRan, r.bound) << "the start that entered during the stop ran " << MsOf(r.callRan)
                                      << " ms, giving " << r.result << "; " << r.told;
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(LoginsTaken(s.fake), 0u) << "the start that entered during the stop logged in";
        std::printf("[ one stop ] QQZM StartStream entering while the stop runs: the start ran %lld ms\n",
                    MsOf(r.callRan));
    }
}

TEST(QqzmSession, FailuresBecomeStatuses) {
    kit::ScopedLimits limits({1000, 1000, 1000, 5});  // the 10 s no-data rule in about half a second
    {
        // No key configured: a clean failure with a log line, nothing sent.
        testlog::LogCapture log;
        Qqzm s;
        Setting none(vor::kQqzmLoginKey, "");
        ASSERT_EQ(s.prepare("123456"), 1);
        EXPECT_EQ(s.parser.StartStream(), 0);
        EXPECT_EQ(s.parser.GetStatus(), Statue_CONNECT_FAIL);
        EXPECT_NE(log.text().find("QqzmLoginKey"), std::string::npos);
        EXPECT_TRUE(s.fake.requests().empty());
    }
    {
        QqzmParser p;
        std::string a = "127.0.0.1";
        ASSERT_EQ(p.Prepare(a.data(), closedPort(), text("u"), text("p"), 0, 0), 1);
        EXPECT_EQ(p.StartStream(), 0);
        EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
    }
    {
        // A device that closes reads as empty polls: -10, not -9.
        Setting key(vor::kQqzmLoginKey, fakes::kQqzmFakeKeyHex);
        kit::LoopbackServer server([](kit::Connection& c, const Bytes&) { c.close(); });
        QqzmParser p;
        std::string a = "127.0.0.1";
        ASSERT_EQ(p.Prepare(a.data(), server.port(), text("u"), text("p"), 0, 0), 1);
        p.StartStream();
        EXPECT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_NODATA_ERROR; }));
    }
    {
        // A connection reset once video was asked for is a receive error.
        Setting key(vor::kQqzmLoginKey, fakes::kQqzmFakeKeyHex);
        kit::LoopbackServer server([](kit::Connection& c, const Bytes&) {
            if (c.received().size() >= 15 + 8) c.reset();
        });
        QqzmParser p;
        std::string a = "127.0.0.1";
        ASSERT_EQ(p.Prepare(a.data(), server.port(), text("u"), text("p"), 0, 0), 1);
        p.StartStream();
        EXPECT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_NET_ERROR; }));
    }
}

// Bytes that never make a frame are no better than silence: a playing session
// fed endless junk ends in -10 by its idle limit, not at 1.
TEST(QqzmSession, JunkInsteadOfFramesEndsWithNoData) {
    // The idle limit at its full 6 s until the session is seen playing, however
    // slowly a loaded machine brings the first frame.
    kit::ScopedLimits limits({1000, 1000, 1000, 100});
    Setting key(vor::kQqzmLoginKey, fakes::kQqzmFakeKeyHex);
    fakes::QqzmFake fake(fakes::FakeOptions{}, {.password = "secret7", .framesPerSecond = 100, .loop = true});
    kit::HostileProxy proxy(fake.port(), {}, {});
    QqzmParser p;
    std::string a = "127.0.0.1";
    ASSERT_EQ(p.Prepare(a.data(), proxy.port(), text("admin"), text("secret7"), 0, 0), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_PLAYING; }, 10s * kit::kSlow)) << p.GetStatus();
    // Then 201 polls of 30 ms in about 0.3 s: junk that cut frames would keep it playing.
    kit::ScopedLimits fast({1000, 1000, 1000, 5});
    proxy.startJunk();
    EXPECT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_NODATA_ERROR; }, 10s * kit::kSlow)) << p.GetStatus();
}

// A device gone silent mid-stream holds neither a stop nor a destruction: the
// session ends with its connection, with no message to wait for.
TEST(QqzmSessionStop, SilentDeviceHoldsNeitherTheStopNorTheDestruction) {
    kit::ScopedLimits limits({15000, 15000, 15000, 100});
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destruction" : "stop");
        auto s = std::make_unique<Qqzm>(fakes::QqzmFakeConfig{.framesPerSecond = 50, .loop = true});
        ASSERT_EQ(s->prepare("123456"), 1);
        ASSERT_EQ(s->parser.StartStream(), 1);
        ASSERT_TRUE(kit::waitFor([&] { return s->parser.GetStatus() == Statue_PLAYING; }));
        s->fake.freeze();
        const auto t0 = std::chrono::steady_clock::now();
        if (destroy) s.reset();  // the parser first, then the fake
        else s->parser.StopStream();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
    }
}

// PTZ at 20 calls a second: one call in flight and one waiting at most, the
// latest is the last sent, and none goes out before the next session's login.
TEST(QqzmSessionStop, PtzCallsDoNotPileUpOrGoBeforeTheLogin) {
    kit::ScopedLimits limits({2000, 2000, 2000, 100});
    Qqzm s({.framesPerSecond = 50, .loop = true});
    ASSERT_EQ(s.prepare("123456"), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    int mostHeld = 0;
    for (int i = 0; i < 20; ++i) {
        s.parser.DoPtzControl(9 + i % 4, 0, 0);
        for (int k = 0; k < 10; ++k) {
            mostHeld = std::max(mostHeld, s.parser.PtzCallsHeld());
            std::this_thread::sleep_for(5ms);
        }
    }
    EXPECT_LE(mostHeld, 2);
    // The last call (right, code 4) is the last the device takes.
    EXPECT_TRUE(kit::waitFor([&] {
        const auto r = s.fake.requests();
        return !r.empty() && r.back().command == 0x46 && r.back().bytes[5] == 4;
    }));
    std::atomic<bool> done{false};
    std::thread caller([&] {
        while (!done) {
            s.parser.DoPtzControl(9, 0, 0);
            std::this_thread::sleep_for(2ms);
        }
    });
    for (int i = 0; i < 5; ++i) {
        s.parser.StopStream();
        ASSERT_EQ(s.prepare("123456"), 1);
        s.parser.StartStream();
    }
    done = true;
    caller.join();
}

// Quick cycles with PTZ from another thread and stops from a third leave
// nothing out of order at the device.
TEST(QqzmSessionStop, QuickCyclesSendNothingOutOfOrder) {
    kit::ScopedLimits limits({2000, 2000, 2000, 10});
    Qqzm s({.framesPerSecond = 50, .loop = true});
    kit::RunQuickCycles({.parser = &s.parser,
                         .prepare = [&] { return s.prepare("123456"); },
                         .maxPauseMs = 40,
                         .load = kit::KeyAndStops(s.parser),
                         .loadEveryMs = 5});
    EXPECT_GE(s.fake.loginBlocks().size(), 1u);  // some cycles reached the device, however loaded the machine
    EXPECT_EQ(s.fake.misordered(), std::vector<std::string>{});
}

// The fake's own reading of the framing and the table, driven by hand-built packets.
TEST(QqzmFakeOrder, FlagsWhatTheTablesDoNotAllowWhereItCame) {
    Setting key(vor::kQqzmLoginKey, fakes::kQqzmFakeKeyHex);
    fakes::QqzmFake fake(fakes::FakeOptions{}, {.syntheticFrames = 0});
    const int fd = SysSocketCreate();
    ASSERT_EQ(SysConnectServer(fd, "127.0.0.1", fake.port()), 0);
    auto send = [&](const Bytes& b) { ASSERT_EQ(SysSend(fd, b.data(), static_cast<int>(b.size())), static_cast<int>(b.size())); };
    send(fakes::QqzmPacket(0x46, {1, 2, 3, 2, 2, 0xFF, 0}));  // PTZ before the login
    send(fakes::QqzmPacket(1, Bytes(8, 0)));                  // the login
    Bytes start = fakes::QqzmPacket(2, {3});
    start[6] ^= 1;  // a wrong sum
    send(start);
    send(fakes::QqzmPacket(2, {3, 0}));  // start video of total 9
    ASSERT_TRUE(kit::waitFor([&] { return fake.misordered().size() >= 3; })) << fake.misordered().size();
    SysCloseSocket(fd);
    const auto flagged = fake.misordered();
    ASSERT_EQ(flagged.size(), 3u);
    const char* expected[] = {"before the login", "with sum", "of total 9"};
    for (size_t i = 0; i < 3; ++i) EXPECT_NE(flagged[i].find(expected[i]), std::string::npos) << flagged[i];
}

// ---------------- BXS ----------------

// The BXS tests' shrunk limits, stretched by the sanitizers' factor: a loaded
// machine's slow exchange is not cut.
kit::ScopedLimits::Values bxsLimits(int sleepPercent) {
    return {2000 * kit::kSlow, 2000 * kit::kSlow, 2000 * kit::kSlow, sleepPercent};
}

struct Bxs {
    explicit Bxs(fakes::BxsFakeConfig cfg = {}) : fake(fakes::FakeOptions{}, cfg) {}
    int prepare(const char* address, const char* password = "pw", int channel = 0) {
        std::string a = address;
        return parser.Prepare(a.data(), 80, text("admin"), const_cast<char*>(password), channel, 0);
    }
    fakes::BxsFake fake;
    testorder::FakeInOrder inOrder{fake};
    Setting relay{vor::kBxsRelayHostName, "relay.test"};
    Setting loginHost{vor::kBxsLoginHost, "127.0.0.1"};
    Setting loginPort{vor::kBxsLoginPort, std::to_string(fake.port())};
    Setting regHost{vor::kBxsRegistrationHost, "127.0.0.1"};
    Setting regPort{vor::kBxsRegistrationPort, std::to_string(fake.registrationPort())};
    BxsParser parser;
};

Bytes lookupRequest(const std::string& id) {
    kit::ByteWriter w;
    w.le32(101).fixedText(id, 200).text("pc");
    return w.zeros(600 - w.size());
}

TEST(BxsSession, LookupLoginModeTwoStartVideoAndPtz) {
    kit::ScopedLimits limits(bxsLimits(100));
    Bxs s({.streamPath = "", .syntheticFrames = 12, .framesPerSecond = 0, .split = kit::SplitPolicy::Random(2, 700)});
    ASSERT_EQ(s.prepare("Relay.Test:BX0001", "pw", 2), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    ASSERT_EQ(s.fake.lookups().size(), 1u);
    EXPECT_EQ(s.fake.lookups()[0], lookupRequest("BX0001"));

    ASSERT_TRUE(s.fake.waitPackets(11, 1));
    const auto packets = s.fake.packets();
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(packets[0], Bytes(kit::ByteWriter().le32(18).le32(20).zeros(12).fixedText("admin", 10).fixedText("pw", 10)));
    EXPECT_EQ(packets[1], Bytes(kit::ByteWriter().le32(15).le32(100).le32(5).zeros(8)));
    EXPECT_EQ(packets[2], Bytes(kit::ByteWriter().le32(11).zeros(8).le32(4).zeros(4)));
    EXPECT_EQ(s.parser.StreamMode(), 2);

    std::vector<Bytes> got;
    ASSERT_TRUE(kit::waitFor([&] {
        while (FrameInfo* f = s.parser.GetNextFrame()) got.emplace_back(f->pContent, f->pContent + f->nLength);
        return got.size() >= 12;
    }));
    EXPECT_EQ(got, s.fake.framesSent());
    EXPECT_EQ(s.parser.GetStatus(), Statue_PLAYING);

    EXPECT_EQ(s.parser.DoPtzControlEx(12, 99, 5), -1);  // sent; the result is not read
    ASSERT_TRUE(s.fake.waitPackets(16, 1));
    EXPECT_EQ(s.fake.packets(16)[0], Bytes(kit::ByteWriter().le32(16).le32(11).le32(5).le32(3).le32(0)));

    s.parser.StopStream();
    EXPECT_EQ(s.parser.GetStatus(), Statue_PLAYING);  // a stop leaves the status
}

TEST(BxsSession, SeveralFramePacketsAndModeWithoutParameters) {
    kit::ScopedLimits limits(bxsLimits(100));
    Bxs s({.streamMode = 1, .syntheticFrames = 9, .framesPerSecond = 0, .framesPerPacket = 3});
    ASSERT_EQ(s.prepare("10.9.8.7"), 1);  // no lookup, the login server all the same
    ASSERT_EQ(s.parser.StartStream(), 1);
    EXPECT_TRUE(s.fake.lookups().empty());
    ASSERT_TRUE(s.fake.waitPackets(11, 1));
    EXPECT_TRUE(s.fake.packets(15).empty());  // a 20-byte start alone
    EXPECT_TRUE(kit::waitFor([&] { return s.parser.GetVideoFrameLeft() == 9; }));
    std::vector<Bytes> got;
    while (FrameInfo* f = s.parser.GetNextFrame()) got.emplace_back(f->pContent, f->pContent + f->nLength);
    EXPECT_EQ(got, s.fake.framesSent());
    // PTZ needs stream mode 2.
    s.parser.DoPtzControl(0, 0, 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(s.fake.packets(16).empty());
    s.parser.StopStream();
}

TEST(BxsSession, LookupAndLoginFailuresEndTheStart) {
    kit::ScopedLimits limits({1000 * kit::kSlow, 300 * kit::kSlow, 1000 * kit::kSlow, 100});
    using L = fakes::BxsFakeConfig::Lookup;
    struct Case {
        const char* name;
        fakes::BxsFakeConfig cfg;
        const char* address;
        const char* password;
        int status;
    };
    const std::vector<Case> cases = {
        {"unknown device", {}, "relay.test:NOPE", "pw", Statue_CONNECT_FAIL},
        {"lookup closed unanswered", {.lookup = L::Close}, "relay.test:BX0001", "pw", Statue_CONNECT_FAIL},
        {"lookup never answered", {.lookup = L::Silent}, "relay.test:BX0001", "pw", Statue_CONNECT_FAIL},
        {"refused password", {}, "relay.test:BX0001", "wrong", Statue_PASSWORD_ERROR},
        {"too many users", {.tooManyUsers = true}, "10.0.0.1", "pw", Statue_MAX_USER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bxs s(c.cfg);
        ASSERT_EQ(s.prepare(c.address, c.password), 1);
        EXPECT_EQ(s.parser.StartStream(), -1);
        EXPECT_EQ(s.parser.GetStatus(), c.status);
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(s.fake.packets(11).empty());  // no stream asked for
    }
    {
        // Registration server unreachable.
        Bxs s;
        Setting port(vor::kBxsRegistrationPort, std::to_string(closedPort()));
        ASSERT_EQ(s.prepare("relay.test:BX0001"), 1);
        EXPECT_EQ(s.parser.StartStream(), -1);
        EXPECT_EQ(s.parser.GetStatus(), Statue_CONNECT_FAIL);
        EXPECT_EQ(s.fake.loginConnections(), 0u);
    }
    {
        // Login server unreachable: the login returns -1 with status 3 and the start ends.
        Bxs s;
        Setting port(vor::kBxsLoginPort, std::to_string(closedPort()));
        ASSERT_EQ(s.prepare("10.0.0.1"), 1);
        EXPECT_EQ(s.parser.DoLogin(), -1);
        EXPECT_EQ(s.parser.GetStatus(), Statue_CONNECT_FAIL);
        ASSERT_EQ(s.prepare("10.0.0.1"), 1);
        EXPECT_EQ(s.parser.StartStream(), -1);
        EXPECT_EQ(s.parser.GetStatus(), Statue_CONNECT_FAIL);
    }
}

TEST(BxsSession, LoginReplyIsGatheredAcrossSegments) {
    kit::ScopedLimits limits(bxsLimits(100));
    // The refusal sits in word 1: a reply taken from its first segment alone would miss it.
    kit::LoopbackServer server([](kit::Connection& c, const Bytes&) {
        if (c.received().size() == 40)
            c.send(kit::ByteWriter().le32(0).le32(0xFFFFFFFE).le32(2).le32(0).le32(0), kit::SplitPolicy::SingleBytes(), 2ms);
    });
    Setting host(vor::kBxsLoginHost, "127.0.0.1");
    Setting port(vor::kBxsLoginPort, std::to_string(server.port()));
    BxsParser p;
    std::string a = "10.0.0.1";
    ASSERT_EQ(p.Prepare(a.data(), 80, text("admin"), text("pw"), 0, 0), 1);
    EXPECT_EQ(p.StartStream(), -1);
    EXPECT_EQ(p.GetStatus(), Statue_PASSWORD_ERROR);
    EXPECT_EQ(p.StreamMode(), 2);
}

// Bytes that never make a frame are no better than silence: a playing session
// fed endless junk ends in -10 by its idle limit, not at 1.
TEST(BxsSession, JunkInsteadOfFramesEndsWithNoData) {
    kit::ScopedLimits limits(bxsLimits(2));  // the 201 polls in about half a second
    Bxs s({.syntheticFrames = 5, .framesPerSecond = 100, .loop = true});
    kit::HostileProxy proxy(s.fake.port(), {}, {});
    Setting viaProxy(vor::kBxsLoginPort, std::to_string(proxy.port()));
    ASSERT_EQ(s.prepare("10.0.0.1"), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    ASSERT_TRUE(kit::waitFor([&] { return s.parser.GetStatus() == Statue_PLAYING; }));
    proxy.startJunk();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(kit::waitFor([&] { return s.parser.GetStatus() == Statue_NODATA_ERROR; }, 4s * kit::kSlow))
        << s.parser.GetStatus();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s * kit::kSlow);  // never, were junk taken for frames
    s.parser.StopStream();
}

// The receive thread's pause between polls is cut short by a stop.
TEST(BxsSession, AStopCutsTheReceivePause) {
    kit::ScopedLimits limits(bxsLimits(100));
    Bxs s({.syntheticFrames = 1, .framesPerSecond = 0});
    ASSERT_EQ(s.prepare("10.0.0.1"), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    ASSERT_TRUE(kit::waitFor([&] { return s.parser.GetVideoFrameLeft() == 1; }));
    // Pauses begun from now on last 3 s. The thread takes the next frame at its
    // next poll, then begins one (or is about to, which the stop then finds cut).
    kit::ScopedLimits longPauses(bxsLimits(10000));
    s.fake.sendRaw(fakes::BxsMediaPacket('V', false, 0, Bytes(64, 0x42)));
    ASSERT_TRUE(kit::waitFor([&] { return s.parser.GetVideoFrameLeft() == 2; }, 3s + 5s * kit::kSlow));
    const auto t0 = std::chrono::steady_clock::now();
    s.parser.StopStream();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
}

TEST(BxsSession, ReceiveErrorsNoDataAndDestructionWhileRunning) {
    kit::ScopedLimits limits(bxsLimits(2));  // the 201 empty polls in about half a second
    {
        Bxs s({.syntheticFrames = 0});
        ASSERT_EQ(s.prepare("10.0.0.1"), 1);
        ASSERT_EQ(s.parser.StartStream(), 1);
        EXPECT_TRUE(kit::waitFor([&] { return s.parser.GetStatus() == Statue_NODATA_ERROR; }));
        s.parser.StopStream();
    }
    {
        // Deleted with its receive thread running: the destructor stops it.
        Bxs s({.syntheticFrames = 5, .framesPerSecond = 0, .loop = true});
        auto p = std::make_unique<BxsParser>();
        std::string a = "10.0.0.1";
        ASSERT_EQ(p->Prepare(a.data(), 80, text("admin"), text("pw"), 0, 0), 1);
        ASSERT_EQ(p->StartStream(), 1);
        EXPECT_TRUE(kit::waitFor([&] { return p->GetVideoFrameLeft() > 0; }));
        p.reset();
    }
}

// Services gone silent mid-stream hold neither a stop nor a destruction: the
// session ends with its connection, with no message to wait for.
TEST(BxsSessionStop, SilentServiceHoldsNeitherTheStopNorTheDestruction) {
    kit::ScopedLimits limits({15000, 15000, 15000, 100});
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destruction" : "stop");
        Bxs s({.framesPerSecond = 50, .loop = true});
        auto p = std::make_unique<BxsParser>();
        std::string a = "Relay.Test:BX0001";
        ASSERT_EQ(p->Prepare(a.data(), 80, text("admin"), text("pw"), 0, 0), 1);
        ASSERT_EQ(p->StartStream(), 1);
        ASSERT_TRUE(kit::waitFor([&] { return p->GetStatus() == Statue_PLAYING; }));
        s.fake.freeze();
        const auto t0 = std::chrono::steady_clock::now();
        if (destroy) p.reset();
        else p->StopStream();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
    }
}

// A stop from another thread during the lookup or the login at services that
// accept and never answer ends the start at once, and nothing of it follows.
TEST(BxsSessionStop, AStopDuringTheLookupOrTheLoginEndsTheStart) {
    kit::ScopedLimits limits({15000, 15000, 15000, 100});
    for (const char* address : {"relay.test:BX0001", "10.0.0.1"}) {
        SCOPED_TRACE(address);
        Bxs s;
        s.fake.freeze();
        ASSERT_EQ(s.prepare(address), 1);
        std::atomic<int> started{0};
        std::thread start([&] { started = s.parser.StartStream(); });
        ASSERT_TRUE(kit::waitFor([&] { return s.fake.lookups().size() + s.fake.packets().size() == 1; }));
        const auto t0 = std::chrono::steady_clock::now();
        s.parser.StopStream();
        start.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
        EXPECT_EQ(started.load(), -1);
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(s.fake.packets(11).empty());
    }
}

// Quick cycles with PTZ from another thread (a held arrow key) and stops from a
// third: PTZ goes only on a logged-in session, and nothing is out of order.
TEST(BxsSessionStop, QuickCyclesSendNothingOutOfOrder) {
    kit::ScopedLimits limits(bxsLimits(10));
    Bxs s({.framesPerSecond = 50, .loop = true});
    kit::RunQuickCycles({.parser = &s.parser,
                         .prepare = [&] { return s.prepare("relay.test:BX0001"); },
                         .maxPauseMs = 40,
                         .load = kit::KeyAndStops(s.parser),
                         .loadEveryMs = 5});
    EXPECT_GE(s.fake.loginConnections(), 1u);  // some cycles reached the device, however loaded the machine
    EXPECT_FALSE(s.fake.packets(16).empty());
    EXPECT_EQ(s.fake.misordered(), std::vector<std::string>{});
}

// The fake's own reading of the table, driven by hand-built packets.
TEST(BxsFakeOrder, FlagsWhatTheTablesDoNotAllowWhereItCame) {
    fakes::BxsFake fake(fakes::FakeOptions{}, {.syntheticFrames = 0});
    // Each connection's packets, its flags awaited before the next.
    auto session = [&](std::initializer_list<Bytes> packets, size_t flags) {
        const int fd = SysSocketCreate();
        ASSERT_EQ(SysConnectServer(fd, "127.0.0.1", fake.port()), 0);
        for (const Bytes& b : packets) ASSERT_EQ(SysSend(fd, b.data(), static_cast<int>(b.size())), static_cast<int>(b.size()));
        EXPECT_TRUE(kit::waitFor([&] { return fake.misordered().size() >= flags; }));
        SysCloseSocket(fd);
    };
    auto login = [](uint32_t lengthWord) -> Bytes {
        return kit::ByteWriter().le32(18).le32(lengthWord).zeros(12).fixedText("admin", 10).fixedText("pw", 10);
    };
    session({login(21)}, 1);                                   // a login whose length word is 21
    session({login(20), kit::ByteWriter().le32(11).zeros(8).le32(1).zeros(4),  // a start without the parameter block
             kit::ByteWriter().le32(7).zeros(16)},             // no packet of the client
            3);
    const auto flagged = fake.misordered();
    ASSERT_EQ(flagged.size(), 3u);
    const char* expected[] = {"no login", "without its parameter block", "type 7"};
    for (size_t i = 0; i < 3; ++i) EXPECT_NE(flagged[i].find(expected[i]), std::string::npos) << flagged[i];
}

// Prepare replacing a running session while a StartStream comes on another
// thread: the start runs before the replacement or after it, never between its
// stop and its new fields, where it would start a session on the old device that
// the replacement then overwrites.
TEST(QqzmSessionStop, AStartDuringAReplacingPrepareRunsAfterIt) {
    kit::ScopedLimits limits({2000, 2000, 2000, 100});
    const kit::ScopedStopLinger linger(150);  // a stop's gap, were an operation to stop and lock again
    Setting key{vor::kQqzmLoginKey, fakes::kQqzmFakeKeyHex};
    fakes::QqzmFake first(fakes::FakeOptions{}, {.syntheticFrames = 0}), second(fakes::FakeOptions{}, {.syntheticFrames = 0});
    QqzmParser parser;
    auto prepare = [&](uint16_t port) {
        std::string a = "127.0.0.1";
        return parser.Prepare(a.data(), port, text("admin"), text("123456"), 0, 0);
    };
    ASSERT_EQ(prepare(first.port()), 1);
    ASSERT_EQ(parser.StartStream(), 1);
    const auto old = first.connection(0);
    ASSERT_NE(old, nullptr);
    std::thread replacing([&] { EXPECT_EQ(prepare(second.port()), 1); });
    // The old session's connection has closed: the Prepare is inside the frame.
    EXPECT_TRUE(old->waitPeerClosed());
    EXPECT_EQ(parser.StartStream(), 1);
    replacing.join();
    EXPECT_TRUE(second.waitRequests(2, 1, 10s * kit::kSlow));  // sent: the fake reads it behind its deciphering of the login
    EXPECT_EQ(first.loginBlocks().size(), 1u);
    parser.StopStream();
    EXPECT_EQ(first.misordered(), std::vector<std::string>{});
    EXPECT_EQ(second.misordered(), std::vector<std::string>{});
}

// Prepare while the session streams, from another thread (the receive thread
// reads the channel it sets); the next start streams the new channel.
TEST(BxsSessionStop, PrepareWhileTheSessionStreams) {
    kit::ScopedLimits limits(bxsLimits(10));
    Bxs s({.framesPerSecond = 200, .loop = true});
    ASSERT_EQ(s.prepare("relay.test:BX0001", "pw", 0), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    ASSERT_TRUE(kit::waitFor([&] { return s.parser.GetNextFrame() != nullptr; }));
    std::thread other([&] {
        for (int i = 0; i < 20; ++i) {
            s.prepare("relay.test:BX0001", "pw", i % 2);
            std::this_thread::sleep_for(2ms);
        }
    });
    other.join();
    ASSERT_EQ(s.prepare("relay.test:BX0001", "pw", 1), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    while (s.parser.GetNextFrame()) {}
    EXPECT_TRUE(kit::waitFor([&] { return s.parser.GetNextFrame() != nullptr; }));
    const auto starts = s.fake.packets(11);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(kit::ByteReader(starts[1]).le32(12), 2u);  // channel 1's bit
    s.parser.StopStream();
}

// DoLogin while a session streams replaces the session's login connection: the
// session ends first. Its receive thread would otherwise go on reading the new
// connection, where no frame comes, and report the stream gone.
TEST(BxsSessionStop, DoLoginDuringASessionEndsItFirst) {
    kit::ScopedLimits limits(bxsLimits(4));  // the idle limit is about a second
    Bxs s({.framesPerSecond = 100, .loop = true});
    ASSERT_EQ(s.prepare("relay.test:BX0001"), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    ASSERT_TRUE(kit::waitFor([&] { return s.parser.GetNextFrame() != nullptr; }));
    EXPECT_EQ(s.parser.DoLogin(), 1);
    EXPECT_EQ(s.fake.loginConnections(), 2u);
    EXPECT_FALSE(kit::waitFor([&] { return s.parser.GetStatus() == Statue_NODATA_ERROR; }, 3s));
    s.parser.StopStream();
}

}  // namespace
