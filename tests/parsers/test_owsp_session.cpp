// The OWSP session against the fake device and the fake DDNS services: login and
// its results, the live stream, alarms, PTZ and channel switch, idle and overflow
// statuses, stopping (also against a device gone silent), commands that cannot
// pile up, quick stop/start cycles that send nothing out of order, and both
// look-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "VORudero/AllStreamParser/owsp/Owsp.h"
#include "VORudero/AllStreamParser/owsp/OwspParser.h"
#include "base/ProtocolSettings.h"
#include "tests/fakes/OwspFake.h"
#include "tests/kit/HostileProxy.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/QuickCycles.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"
#include "tests/parsers/LogCapture.h"
#include "tests/parsers/SessionStops.h"

namespace {

using namespace std::chrono_literals;
using fakes::OwspFake;
using fakes::OwspFakeConfig;
namespace wire = fakes::owsp;

const std::string kCif = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264";

fakes::FakeOptions options(const std::string& password = "secret") {
    fakes::FakeOptions o;
    o.user = "admin";
    o.password = password;
    return o;
}

int start(OwspParser& p, const std::string& address, int port, const std::string& password = "secret", int channel = 0,
          const std::string& user = "admin") {
    std::string a = address, u = user, pw = password;
    if (p.Prepare(a.data(), port, u.data(), pw.data(), channel, 0) != 1) return -100;
    return p.StartStream();
}

bool waitStatus(OwspParser& p, int status, std::chrono::milliseconds timeout = kit::kWaitLimit) {
    return kit::waitFor([&] { return p.GetStatus() == status; }, timeout);
}

// Polls every 1 ms instead of 25: the idle limit is 0.4 s instead of 10.
kit::ScopedLimits::Values fastPolls() { return {.connectMs = 2000, .recvMs = 2000, .sendMs = 2000, .sleepPercent = 4}; }

TEST(OwspSession, LoginPacketAndStatuses) {
    kit::ScopedLimits clock(fastPolls());
    OwspFake fake(options(), {.deviceChannels = 8});
    OwspParser p;
    testlog::LogCapture log;
    ASSERT_EQ(start(p, "http://127.0.0.1", fake.port(), "secret", 2), 1);
    EXPECT_EQ(p.Address(), "127.0.0.1");
    EXPECT_EQ(p.GetStatus(), Statue_CONNECTED);
    ASSERT_TRUE(fake.waitRequests(41, 1));
    const auto login = fake.requests(41);
    kit::ByteReader r(login[0].packet);
    EXPECT_EQ(r.size(), 76u);
    EXPECT_EQ(r.be32(0), 72u);
    EXPECT_EQ(r.le32(4), 1u);
    EXPECT_EQ(r.text(20, 32), "admin");
    EXPECT_EQ(r.text(52, 16), "secret");
    EXPECT_EQ(r.u8(73), 2);
    ASSERT_TRUE(kit::waitFor([&] { return p.GetChannelNum() == 8; }));
    EXPECT_EQ(p.GetStatus(), Statue_CONNECTED);  // result 1 changes nothing
    EXPECT_EQ(log.text().find("secret"), std::string::npos);
    p.StopStream();
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
}

TEST(OwspSession, LoginResultsAndWhichOfThemEndTheSession) {
    kit::ScopedLimits clock(fastPolls());
    struct Case {
        int code;
        int status;
        bool ends;
    };
    const Case cases[] = {{2, Statue_USER_ERROR, false}, {5, Statue_MAX_USER, false}, {9, Statue_CHANNEL_ERROR, false},
                          {20, Statue_CHANNEL_ERROR, false}, {7, Statue_NET_ERROR, true}};
    for (const Case& c : cases) {
        OwspFake fake(options(), {.loginResult = c.code, .deviceChannels = 0});
        OwspParser p;
        ASSERT_EQ(start(p, "127.0.0.1", fake.port()), 1);
        ASSERT_TRUE(waitStatus(p, c.status)) << c.code;
        if (c.ends) {
            EXPECT_TRUE(fake.waitClientClosed()) << c.code;
            EXPECT_EQ(p.SwitchChannel(1), 0) << "no session socket after -9";
        } else {
            // Still reading: an alarm that follows is queued.
            fake.sendAlarm({.channel = 1, .code = 4, .state = 1});
            EXPECT_TRUE(kit::waitFor([&] { return p.GetNextAlarm() != nullptr; })) << c.code;
            EXPECT_EQ(p.GetStatus(), c.status) << c.code;
        }
    }
}

TEST(OwspSession, WrongPasswordAndRefusedTexts) {
    kit::ScopedLimits clock(fastPolls());
    OwspFake fake(options("secret"));
    {
        OwspParser p;
        ASSERT_EQ(start(p, "127.0.0.1", fake.port(), "wrong"), 1);
        EXPECT_TRUE(waitStatus(p, Statue_USER_ERROR));
    }
    // Texts too long for the login fields: refused before anything is sent.
    const int before = fake.logins();
    for (auto [user, pw] : {std::pair{std::string(32, 'u'), std::string("secret")},
                            std::pair{std::string("admin"), std::string(16, 'p')}}) {
        OwspParser p;
        EXPECT_EQ(start(p, "127.0.0.1", fake.port(), pw, 0, user), 0);
        EXPECT_EQ(p.GetStatus(), Statue_LOGIN_FAIL);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake.logins(), before);
}

TEST(OwspSession, ConnectFailureIsStatusThree) {
    kit::ScopedLimits clock(fastPolls());
    uint16_t closedPort;
    {
        OwspFake gone(options());
        closedPort = gone.port();
    }
    OwspParser p;
    EXPECT_EQ(start(p, "127.0.0.1", closedPort), 0);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
    EXPECT_EQ(p.DoPtzControlEx(9, 0, 0), 0);  // no session: nothing starts
    EXPECT_EQ(p.DoPtzControl(9, 0, 0), 0);
}

// The fixture's twelve frames arrive whole and in order, however the device cuts
// its packets into TCP segments; ffprobe reads the received frames as the stream.
TEST(OwspSession, LiveFramesIntactUnderSplits) {
    kit::ScopedLimits clock(fastPolls());
    const kit::SplitPolicy policies[] = {kit::SplitPolicy::Whole(), kit::SplitPolicy::SingleBytes(),
                                         kit::SplitPolicy::AtOffset(3), kit::SplitPolicy::AtOffset(9),
                                         kit::SplitPolicy::Random(7, 300), kit::SplitPolicy::Random(8, 5000)};
    for (const kit::SplitPolicy& split : policies) {
        for (bool alt : {false, true}) {
            OwspFake fake(options(), {.streamPath = kCif, .framesPerSecond = 200, .altTypes = alt, .firstStamp = 500,
                                      .stampStep = 40, .segmentSplit = split});
            const std::vector<kit::Bytes> sent = fake.frames();
            ASSERT_EQ(sent.size(), 12u);
            OwspParser p;
            ASSERT_EQ(start(p, "127.0.0.1", fake.port()), 1);
            std::vector<kit::Bytes> got;
            std::vector<uint32_t> stamps, keys;
            ASSERT_TRUE(kit::waitFor([&] {
                while (FrameInfo* f = p.GetNextFrame()) {
                    got.emplace_back(reinterpret_cast<uint8_t*>(f->pContent),
                                     reinterpret_cast<uint8_t*>(f->pContent) + f->nLength);
                    stamps.push_back(f->nTimeStamp);
                    keys.push_back(f->nFrameType);
                }
                return got.size() >= sent.size();
            }, 10s * kit::kSlow)) << split.name() << " got " << got.size();
            EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
            ASSERT_EQ(got, sent) << split.name();
            for (size_t i = 0; i < stamps.size(); ++i) EXPECT_EQ(stamps[i], 500 + 40 * i);
            EXPECT_EQ(keys[0], 1u);
            EXPECT_EQ(keys[1], 0u);
            if (split.kind == kit::SplitPolicy::Kind::Whole && !alt) {
                char path[] = "/tmp/owsp-framesXXXXXX";
                const int fd = mkstemp(path);
                ASSERT_GE(fd, 0);
                FILE* f = fdopen(fd, "wb");
                for (const kit::Bytes& b : got) std::fwrite(b.data(), 1, b.size(), f);
                std::fclose(f);
                const std::string cmd = std::string("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                                    "stream=width,height,nb_read_frames -of csv=p=0 -f h264 ") + path;
                FILE* probe = popen(cmd.c_str(), "r");
                ASSERT_NE(probe, nullptr);
                char out[128] = {};
                const size_t n = std::fread(out, 1, sizeof out - 1, probe);
                pclose(probe);
                std::remove(path);
                EXPECT_EQ(std::string(out, n), "352,288,12\n");
            }
        }
    }
}

TEST(OwspSession, AlarmsStateZeroAndOne) {
    kit::ScopedLimits clock(fastPolls());
    OwspFake fake(options());
    OwspParser p;
    ASSERT_EQ(start(p, "127.0.0.1", fake.port()), 1);
    ASSERT_TRUE(fake.waitRequests(41, 1));
    fake.sendAlarm({.channel = 2, .code = 9, .state = 0});
    fake.sendAlarm({.channel = 3, .code = 17, .state = 1, .year = 2015, .month = 2, .day = 3, .hour = 4, .minute = 5,
                    .second = 6});
    AlarmInfo got{};
    ASSERT_TRUE(kit::waitFor([&] {
        AlarmInfo* a = p.GetNextAlarm();
        if (a) got = *a;
        return a != nullptr;
    }));
    EXPECT_EQ(got.Channel, 3);
    EXPECT_EQ(got.nAlarmType, 17);
    EXPECT_EQ(got.AlarmTime.year, 2015);
    EXPECT_EQ(got.AlarmTime.second, 6);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(p.GetNextAlarm(), nullptr);  // the state-0 alarm was never queued
}

TEST(OwspSession, PtzPacketsAndTheDelayedStop) {
    OwspFake fake(options());
    OwspParser p;
    ASSERT_EQ(start(p, "127.0.0.1", fake.port(), "secret", 5), 1);
    ASSERT_TRUE(fake.waitRequests(41, 1));

    EXPECT_EQ(p.DoPtzControlEx(9, 77, 12), 1);
    ASSERT_TRUE(fake.waitRequests(51, 1));
    std::this_thread::sleep_for(400ms);
    auto ptz = fake.requests(51);
    ASSERT_EQ(ptz.size(), 1u);  // Ex sends once
    EXPECT_EQ(ptz[0].packet,
              kit::Bytes(kit::ByteWriter().be32(16).le32(0).le16(51).le16(8).le32(1).u8(5).u8(9).le16(0)));

    // The stop packet comes 200 ms after the command. The fake stamps a packet
    // when it reads it, which a loaded machine may delay: the hold is counted
    // from before the call, and the stamps bound it from above.
    const auto called = std::chrono::steady_clock::now();
    EXPECT_EQ(p.DoPtzControl(9, 77, 12), 1);
    ASSERT_TRUE(fake.waitRequests(51, 3));
    ptz = fake.requests(51);
    EXPECT_EQ(ptz[1].packet[17], 9);
    EXPECT_EQ(ptz[2].packet,
              kit::Bytes(kit::ByteWriter().be32(16).le32(0).le16(51).le16(8).le32(1).u8(5).u8(0).le16(0)));
    EXPECT_GE(ptz[2].at - called, 200ms);
    EXPECT_LT(ptz[2].at - ptz[1].at, 200ms + 400ms * kit::kSlow);

    // Channel switch: previous and new channel; unchanged channel sends nothing.
    EXPECT_EQ(p.SwitchChannel(5), 0);
    EXPECT_EQ(p.SwitchChannel(1), 1);
    ASSERT_TRUE(fake.waitRequests(64, 1));
    EXPECT_EQ(fake.requests(64)[0].packet,
              kit::Bytes(kit::ByteWriter().be32(16).le32(0).le16(64).le16(8).le32(0).u8(5).u8(1).le16(0)));
    EXPECT_EQ(fake.brokenConnections(), 0);

    // A stop right after DoPtzControl cuts the wait short (4 s here, far from a
    // stop's bound), and the stop packet still goes before the connection closes;
    // nothing after it.
    const kit::ScopedLimits longHold({.sleepPercent = 2000});
    EXPECT_EQ(p.DoPtzControl(3, 0, 0), 1);
    ASSERT_TRUE(fake.waitRequests(51, 4));
    const auto t0 = std::chrono::steady_clock::now();
    p.StopStream();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
    ASSERT_TRUE(fake.waitRequests(51, 5));
    EXPECT_EQ(fake.requests(51).back().packet[17], 0);
    EXPECT_EQ(p.DoPtzControlEx(9, 0, 0), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fake.requests(51).size(), 5u);
    for (const auto& m : fake.misordered()) ADD_FAILURE() << m;
}

// A device that falls silent mid-stream (reads, answers and closes nothing)
// while a camera command is in its delay: a stop ends within a second, and so
// does a second stop from another thread; a parser destroyed then goes as quickly.
TEST(OwspSession, ASilentDeviceHoldsNeitherAStopNorTheDestruction) {
    for (const bool destroy : {false, true}) {
        OwspFake fake(options(), {.streamPath = kCif, .loop = true});
        auto p = std::make_unique<OwspParser>();
        ASSERT_EQ(start(*p, "127.0.0.1", fake.port()), 1);
        ASSERT_TRUE(waitStatus(*p, Statue_PLAYING));
        kit::ScopedLimits longDelay({.sleepPercent = 1000});  // a delay of 2 s
        ASSERT_EQ(p->DoPtzControl(9, 0, 0), 1);
        ASSERT_TRUE(fake.waitRequests(51, 1));
        fake.freeze();
        stops::EndAgainstASilentDevice("OWSP", p, destroy);
    }
}

// A held arrow key at 20 commands a second while each holds 100 ms, and channel
// switches among them: each kind keeps one running and one waiting, a switch is
// never dropped for a camera command, and the latest command goes last.
TEST(OwspSession, CommandsAndSwitchesAtTwentyASecondDoNotPileUp) {
    kit::ScopedLimits halfDelay({.sleepPercent = 50});
    OwspFake fake(options());
    OwspParser p;
    ASSERT_EQ(start(p, "127.0.0.1", fake.port()), 1);
    int most = 0;
    for (int i = 0; i < 30; ++i) {
        p.DoPtzControl(i == 29 ? 14 : 9 + i % 4, 0, 0);
        if (i % 10 == 5) { EXPECT_EQ(p.SwitchChannel(i / 10 + 1), 1); }
        most = std::max({most, p.PendingPtz(), p.PendingSwitches()});
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(most, 2);
    ASSERT_TRUE(fake.waitRequests(64, 3));
    ASSERT_TRUE(kit::waitFor([&] {
        const auto ptz = fake.requests(51);
        return p.PendingPtz() == 0 && ptz.size() >= 2 && ptz[ptz.size() - 2].packet[17] == 14 && ptz.back().packet[17] == 0;
    }));
    const auto switches = fake.requests(64);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(switches[i].packet[17], i + 1);
    p.StopStream();
    for (const auto& m : fake.misordered()) ADD_FAILURE() << m;
}

// Quick cycles with the stop from another thread at any point of the start, and
// camera commands and switches all along: the device sees no message out of order.
TEST(OwspSession, QuickCyclesSendNothingOutOfOrder) {
    kit::ScopedLimits clock(fastPolls());
    OwspFake fake(options(), {.streamPath = kCif, .loop = true});
    OwspParser p;
    auto prepare = [&] {
        std::string a = "127.0.0.1", u = "admin", pw = "secret";
        return p.Prepare(a.data(), fake.port(), u.data(), pw.data(), 0, 0);
    };
    auto commandsAndSwitches = [&](int n) {
        p.DoPtzControl(9, 0, 0);
        p.SwitchChannel((n + 1) % 4);
    };
    // The last cycle reaches the device, however loaded the machine.
    auto commandTaken = [&] { kit::waitFor([&] { return !fake.requests(51).empty(); }, 10s * kit::kSlow); };
    const kit::CyclesRun run = kit::RunQuickCycles(
        {.parser = &p, .prepare = prepare, .cycles = 30, .maxPauseMs = 40, .load = commandsAndSwitches, .awaitUp = commandTaken});
    EXPECT_LT(run.longestStopMs(), static_cast<double>(kit::kStopBound.count()));
    EXPECT_GT(fake.requests(51).size(), 0u);
    for (const auto& m : fake.misordered()) ADD_FAILURE() << m;
}

TEST(OwspSession, IdleTimesOutWithMinusTen) {
    kit::ScopedLimits clock(fastPolls());
    // Playing, then the device goes quiet: -10 and the thread ends.
    {
        OwspFake fake(options(), {.streamPath = kCif, .framesPerSecond = 100});
        OwspParser p;
        ASSERT_EQ(start(p, "127.0.0.1", fake.port()), 1);
        ASSERT_TRUE(waitStatus(p, Statue_PLAYING));
        fake.pauseStream();
        ASSERT_TRUE(waitStatus(p, Statue_NODATA_ERROR, 10s * kit::kSlow));
        // The receive thread has ended: frames sent now stay unread.
        while (p.GetNextFrame()) {
        }
        fake.resumeStream();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(p.GetVideoFrameLeft(), 0);
        EXPECT_EQ(p.GetStatus(), Statue_NODATA_ERROR);
    }
    // Refused (-2): the idle limit ends the thread but keeps the status.
    {
        std::atomic<int> hours{0};
        testlog::LogCapture log;
        log.setClock([&hours] { return std::chrono::steady_clock::time_point(std::chrono::hours(++hours)); });  // every line written
        OwspFake fake(options(), {.loginResult = 2});
        OwspParser p;
        ASSERT_EQ(start(p, "127.0.0.1", fake.port()), 1);
        ASSERT_TRUE(waitStatus(p, Statue_USER_ERROR));
        ASSERT_TRUE(kit::waitFor([&] { return log.text().find("OWSP: no frame, the stream timed out") != std::string::npos; },
                                 5s * kit::kSlow));
        EXPECT_EQ(p.GetStatus(), Statue_USER_ERROR);
        fake.sendAlarm({.state = 1});
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(p.GetNextAlarm(), nullptr);
    }
}

// Bytes that never make a frame are no better than silence: a playing session
// fed endless junk ends in -10 within the idle limit, not in -11 for ever (which
// the live page would never restart) nor in 1.
TEST(OwspSession, JunkInsteadOfFramesEndsInMinusTen) {
    kit::ScopedLimits clock(fastPolls());
    OwspFake fake(options(), {.streamPath = kCif, .framesPerSecond = 100, .loop = true});
    kit::HostileProxy proxy(fake.port(), {}, {});
    OwspParser p;
    ASSERT_EQ(start(p, "127.0.0.1", proxy.port()), 1);
    ASSERT_TRUE(waitStatus(p, Statue_PLAYING));
    proxy.startJunk();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitStatus(p, Statue_NODATA_ERROR, 3s * kit::kSlow)) << p.GetStatus();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s * kit::kSlow);  // 10 s at 4 %, with room for the polls
}

TEST(OwspSession, OverflowIsMinusElevenAndTheSessionRecovers) {
    kit::ScopedLimits clock(fastPolls());
    OwspFake fake(options());
    OwspParser p;
    ASSERT_EQ(start(p, "127.0.0.1", fake.port()), 1);
    ASSERT_TRUE(fake.waitRequests(41, 1));
    fake.sendRaw(kit::ByteWriter().be32(524288).le32(0).zeros(64));
    ASSERT_TRUE(waitStatus(p, Statue_BUFFER_OVERFLOW));
    // Every byte of the bad packet read (and dropped) before the next one comes,
    // which would otherwise go with it: a later chunk starts afresh.
    ASSERT_TRUE(kit::waitFor([&] { return fake.clientReadAll(); }));
    const kit::Bytes frame(30, 0x42);
    fake.sendPacket({wire::FrameInfoItem(9), wire::FrameItem(100, frame.data(), frame.size())});
    ASSERT_TRUE(waitStatus(p, Statue_PLAYING));
    // Playing is reported as the packet arrives; the frame is queued just after.
    FrameInfo* f = nullptr;
    ASSERT_TRUE(kit::waitFor([&] { return (f = p.GetNextFrame()) != nullptr; }));
    EXPECT_EQ(f->nLength, 30u);
}

TEST(OwspSession, ResetIsNetworkErrorAndStopClosesTheSocket) {
    kit::ScopedLimits clock(fastPolls());
    {
        OwspFake fake(options());
        OwspParser p;
        ASSERT_EQ(start(p, "127.0.0.1", fake.port()), 1);
        ASSERT_TRUE(fake.waitRequests(41, 1));
        fake.resetConnections();
        ASSERT_TRUE(waitStatus(p, Statue_NET_ERROR));
        EXPECT_EQ(p.DoPtzControlEx(1, 0, 0), 0);  // the socket is gone
    }
    {
        OwspFake fake(options());
        OwspParser p;
        ASSERT_EQ(start(p, "127.0.0.1", fake.port()), 1);
        ASSERT_TRUE(fake.waitRequests(41, 1));
        kit::Lateness lateness;
        const auto t0 = std::chrono::steady_clock::now();
        fake.dropConnections();  // an orderly close is a network error at once, not silence
        ASSERT_TRUE(waitStatus(p, Statue_NET_ERROR));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, lateness.stretch(1s)) << lateness.told();
    }
    {
        OwspFake fake(options());
        OwspParser p;
        ASSERT_EQ(start(p, "127.0.0.1", fake.port()), 1);
        ASSERT_TRUE(fake.waitRequests(41, 1));
        p.StopStream();
        EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
        EXPECT_TRUE(fake.waitClientClosed());
        EXPECT_EQ(p.DoPtzControlEx(1, 0, 0), 0);
        // Stopping twice, and deleting after a stop, are harmless.
        p.StopStream();
    }
}

TEST(OwspSession, FactoryMakesIt) {
    IUSParser* p = CreateStreamParser(PLAYER_OWSP);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetStatus(), Statue_READY);
    EXPECT_EQ(p->GetChannelNum(), 16);
    EXPECT_EQ(p->GetAudioFrameLeft(), 0);
    EXPECT_EQ(p->SearchVideoFile({}, {}, 0, 0), 0);
    EXPECT_EQ(p->SetDeviceChanelInfo({}), 1);
    DestroyStreamParser(p, PLAYER_OWSP);
}

// ---- DDNS look-ups ----

class OwspDdns : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* k : kKeys) m_saved.emplace_back(k, vor::ProtocolSetting(k));
        // Test names resolve to loopback.
        owsp::SetHostResolver([](const std::string& name, std::string* dotted) {
            if (name.size() < 5 || name.compare(name.size() - 5, 5, ".test") != 0) return false;
            *dotted = "127.0.0.1";
            return true;
        });
        vor::SetProtocolSetting(vor::kOwspHttpDdnsDomain, ".one-ddns.test");
        vor::SetProtocolSetting(vor::kOwspHttpDdnsHost, "www.one-ddns.test");
        vor::SetProtocolSetting(vor::kOwspHttpDdnsPort, std::to_string(m_http.port()));
        vor::SetProtocolSetting(vor::kOwspQueryDdnsDomain, ".two-ddns.test");
        vor::SetProtocolSetting(vor::kOwspQueryDdnsPort, std::to_string(m_query.port()));
        vor::SetProtocolSetting(vor::kOwspQueryAnswerRule, "mul:3,xor:0x55AA");
        m_http.config().names["cam1.one-ddns.test"] = "127.0.0.1";
        m_query.config().names["cam7.two-ddns.test"] = "127.0.0.1";
        m_query.config().answer = [](uint32_t c) { return (c * 3) ^ 0x55AAu; };
    }
    void TearDown() override {
        for (auto& [k, v] : m_saved) vor::SetProtocolSetting(k, v);
        owsp::SetHostResolver(nullptr);
    }

    static constexpr const char* kKeys[] = {vor::kOwspHttpDdnsDomain, vor::kOwspHttpDdnsHost, vor::kOwspHttpDdnsPort,
                                            vor::kOwspQueryDdnsDomain, vor::kOwspQueryDdnsPort, vor::kOwspQueryAnswerRule};
    kit::ScopedLimits m_clock{fastPolls()};
    std::vector<std::pair<std::string, std::string>> m_saved;
    fakes::HttpDdnsFake m_http;
    fakes::QueryDdnsFake m_query;
    OwspFake m_device{options()};
};

TEST_F(OwspDdns, SelectionByDomainText) {
    struct Case {
        const char* address;
        bool http;
        bool query;
        int result;
    };
    const Case cases[] = {
        {"cam1.one-ddns.test", true, false, 1},
        {"cam7.two-ddns.test", false, true, 1},
        {"cam1.one-ddns.test.two-ddns.test", true, false, 0},  // both: the first service only (it knows no such name)
        {"127.0.0.1", false, false, 1},                        // neither: straight to the device
        {"unknown.one-ddns.test", true, false, 0},
        {"unknown.two-ddns.test", false, true, 0},
    };
    for (const Case& c : cases) {
        const size_t http = m_http.requests().size(), query = m_query.queries().size();
        OwspParser p;
        EXPECT_EQ(start(p, c.address, m_device.port()), c.result) << c.address;
        EXPECT_EQ(p.GetStatus(), c.result ? Statue_CONNECTED : Statue_CONNECT_FAIL) << c.address;
        EXPECT_EQ(m_http.requests().size(), http + (c.http ? 1 : 0)) << c.address;
        EXPECT_TRUE(kit::waitFor([&] { return m_query.queries().size() == query + (c.query ? 1 : 0); })) << c.address;
        if (c.result) {
            EXPECT_TRUE(kit::waitFor([&] { return p.GetChannelNum() == 4; })) << c.address;
        }
    }
    EXPECT_EQ(m_http.requests()[0],
              "GET / HTTP/1.1\r\nAccept-Language: zh-cn\r\nAccept-Encoding: gzip, deflate\r\nUser-Agent: DDNS-dvr-v2.0\r\n"
              "Host: cam1.one-ddns.test\r\nConnection: Keep-Alive\r\n\r\n\r\n");
}

TEST_F(OwspDdns, HttpLookUp) {
    OwspParser p;
    // The reply in pieces still gives the address.
    m_http.config().replySplit = kit::SplitPolicy::Random(3, 7);
    m_http.config().names["cam2.one-ddns.test"] = "10.9.8.7";
    EXPECT_EQ(p.ResolveByHttp("cam2.one-ddns.test"), 1);
    EXPECT_EQ(p.ResolvedAddress(), "10.9.8.7");
    m_http.config().replySplit = kit::SplitPolicy::Whole();

    struct Case {
        const char* name;
        std::string raw;
        bool answer;
        int result;
        std::string resolved;
    };
    const Case cases[] = {
        {"address in the line before the header", "HTTP/1.1 302\r\nLocation: http://1.2.3.4\r\nContent-Length: 5\r\n\r\n",
         true, 1, "1.2.3.4"},
        {"no address", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, -1, ""},
        {"no header", "HTTP/1.1 200 OK\r\nLocation: http://1.2.3.4\r\n\r\n", true, -1, ""},
        {"header first", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nhttp://1.2.3.4\r\n", true, -1, ""},
        {"over 1024 bytes", "HTTP/1.1 200 OK\r\n" + std::string(1100, 'x') + "http://1.2.3.4\r\nContent-Length: 0\r\n\r\n",
         true, -1, ""},
        {"silence", "", false, -1, ""},
    };
    for (const Case& c : cases) {
        kit::ScopedLimits quick({.connectMs = 2000, .recvMs = 300, .sendMs = 2000, .sleepPercent = 4});
        m_http.config().rawReply = c.raw;
        m_http.config().answer = c.answer;
        OwspParser q;
        EXPECT_EQ(q.ResolveByHttp("cam1.one-ddns.test"), c.result) << c.name;
        EXPECT_EQ(q.ResolvedAddress(), c.resolved) << c.name;
    }
    // A name that would add header lines is never sent.
    const size_t before = m_http.requests().size();
    EXPECT_EQ(p.ResolveByHttp("x.one-ddns.test\r\nX-Evil: 1"), -1);
    EXPECT_EQ(m_http.requests().size(), before);
    // No web host configured: fails cleanly.
    vor::SetProtocolSetting(vor::kOwspHttpDdnsHost, "");
    OwspParser r;
    EXPECT_EQ(r.ResolveByHttp("cam1.one-ddns.test"), -1);
    EXPECT_EQ(r.GetStatus(), Statue_CONNECT_FAIL);
}

TEST_F(OwspDdns, QueryLookUp) {
    OwspParser p;
    m_query.config().names["cam8.two-ddns.test"] = "172.16.5.9";
    m_query.config().replySplit = kit::SplitPolicy::Random(5, 40);
    EXPECT_EQ(p.ResolveByQuery("cam8.two-ddns.test"), 1);
    EXPECT_EQ(p.ResolvedAddress(), "172.16.5.9");
    ASSERT_EQ(m_query.queries().size(), 1u);
    const kit::Bytes query = m_query.queries()[0];
    kit::ByteReader q(query);
    EXPECT_EQ(q.le32(4), 3u);
    EXPECT_EQ(q.text(32, 64), "cam8.two-ddns.test");
    m_query.config().replySplit = kit::SplitPolicy::Whole();

    // A reply of 14 bytes: the missing bytes read as 0.
    m_query.config().replyLength = 14;
    EXPECT_EQ(p.ResolveByQuery("cam8.two-ddns.test"), 1);
    EXPECT_EQ(p.ResolvedAddress(), "172.16.0.0");
    m_query.config().replyLength = 288;

    // A greeting of 8 bytes: the challenge reads as 0.
    m_query.config().greeting = kit::ByteWriter().le32(1).le32(2);
    EXPECT_EQ(p.ResolveByQuery("cam8.two-ddns.test"), 1);
    m_query.config().greeting.clear();

    // Wrong answer word: the service hangs up.
    vor::SetProtocolSetting(vor::kOwspQueryAnswerRule, "copy");
    EXPECT_EQ(p.ResolveByQuery("cam8.two-ddns.test"), -1);

    // Too long for the query, or no rule: nothing is asked.
    vor::SetProtocolSetting(vor::kOwspQueryAnswerRule, "mul:3,xor:0x55AA");
    const size_t before = m_query.queries().size();
    EXPECT_EQ(p.ResolveByQuery((std::string(60, 'a') + ".two-ddns.test").c_str()), -1);
    vor::SetProtocolSetting(vor::kOwspQueryAnswerRule, "");
    OwspParser r;
    EXPECT_EQ(r.ResolveByQuery("cam8.two-ddns.test"), -1);
    EXPECT_EQ(r.GetStatus(), Statue_CONNECT_FAIL);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_query.queries().size(), before);
}

}  // namespace

namespace {

// A look-up that waits on a silent service is cut short by a stop.
TEST_F(OwspDdns, StopDuringALookUpIsQuick) {
    kit::ScopedLimits slow({.connectMs = 15000, .recvMs = 15000, .sendMs = 15000, .sleepPercent = 4});
    m_http.config().answer = false;
    OwspParser p;
    std::string a = "cam1.one-ddns.test", u = "admin", pw = "secret";
    ASSERT_EQ(p.Prepare(a.data(), m_device.port(), u.data(), pw.data(), 0, 0), 1);
    std::thread session([&] { EXPECT_EQ(p.StartStream(), 0); });
    ASSERT_TRUE(kit::waitFor([&] { return !m_http.requests().empty(); }));
    const auto t0 = std::chrono::steady_clock::now();
    p.StopStream();
    session.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
    EXPECT_EQ(m_device.logins(), 0);
}

}  // namespace
