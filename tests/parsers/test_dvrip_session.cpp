// The DVRIP session against the fake device: login and its results, keep-alives,
// the device-serial lookup, alarms, a stream replaced by a playback, and stopping.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <json/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VORudero/AllStreamParser/dvrip/HzxmParser.h"
#include "base/Log.h"
#include "base/Md5.h"
#include "base/ProtocolSettings.h"
#include "base/SysLayer.h"
#include "tests/fakes/DvripFake.h"
#include "tests/fakes/DvripWire.h"
#include "tests/kit/FrameProbe.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/Ports.h"
#include "tests/kit/QuickCycles.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Split.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"
#include "tests/parsers/LogCapture.h"
#include "tests/parsers/SessionStops.h"

namespace {

using namespace std::chrono_literals;
using fakes::DvripFake;
using fakes::DvripFakeConfig;

fakes::FakeOptions options(const std::string& password = "secret") {
    fakes::FakeOptions o;
    o.user = "admin";
    o.password = password;
    return o;
}

int prepare(HzxmParser& p, const std::string& address, int port, const std::string& password = "secret",
            int channel = 0, const std::string& user = "admin") {
    std::string a = address, u = user, pw = password;
    return p.Prepare(a.data(), port, u.data(), pw.data(), channel, 0);
}

Json::Value body(const fakes::DvripRequest& r) {
    Json::Value v;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    reader->parse(r.body.data(), r.body.data() + r.body.size(), &v, nullptr);
    return v;
}

// Faster sleeps and waits; connects stay quick on loopback anyway.
kit::ScopedLimits::Values fastClock() { return {.connectMs = 2000, .recvMs = 2000, .sendMs = 2000, .sleepPercent = 10}; }

TEST(DvripSession, LoginSendsTheDigestAndStartsKeepAlives) {
    kit::ScopedLimits clock({.sleepPercent = 5});  // keep-alive every 20 s becomes 1 s
    DvripFake fake(options("secret"), {.aliveIntervalSeconds = 20, .channels = 4, .sessionId = 0x1234});
    HzxmParser p;
    testlog::LogCapture log;  // every level, debug included
    ASSERT_EQ(prepare(p, "127.0.0.1", fake.port()), 1);
    const std::string printed = log.text();
    EXPECT_EQ(printed.find("PassWord"), std::string::npos);
    EXPECT_EQ(printed.find("secret"), std::string::npos);
    char digest[8];
    MakePasswordDigest(digest, "secret");
    EXPECT_EQ(printed.find(std::string(digest, 8)), std::string::npos);
    EXPECT_NE(printed.find("login response len:"), std::string::npos);  // the capture did see the session's lines
    EXPECT_EQ(p.GetStatus(), Statue_CONNECTED);
    EXPECT_EQ(p.GetChannelNum(), 4);

    const auto logins = fake.requests(1000);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].sessionId, 0);
    const Json::Value login = body(logins[0]);
    EXPECT_EQ(login["LoginType"].asString(), "DVRIP-Mobile");
    EXPECT_EQ(login["EncryptType"].asString(), "MD5");
    EXPECT_EQ(login["UserName"].asString(), "admin");
    EXPECT_EQ(login["PassWord"].asString().size(), 8u);

    ASSERT_TRUE(fake.waitRequests(1006, 2));
    const auto alive = fake.requests(1006);
    EXPECT_EQ(alive[0].sessionId, 0x1234);
    EXPECT_EQ(alive[0].body, "{ \"Name\" : \"KeepAlive\", \"session_id\" : \"0x00001234\" }\n");
    EXPECT_GE(alive[1].at - alive[0].at, 700ms);
    p.StopStream();
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
    const int after = fake.keepAlives();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(fake.keepAlives(), after);  // the command thread has ended
}

TEST(DvripSession, NoOrAbsurdIntervalKeepsTheDefaultCadence) {
    kit::ScopedLimits clock({.sleepPercent = 10});
    // None, none that makes sense, and one whose milliseconds overflow an int.
    for (const int seconds : {0, -20, 3000000}) {
        SCOPED_TRACE(seconds);
        DvripFake fake(options(), {.aliveIntervalSeconds = seconds});
        HzxmParser p;
        ASSERT_EQ(prepare(p, "127.0.0.1", fake.port()), 1);
        ASSERT_TRUE(fake.waitRequests(1006, 3)) << "never";
        // The default's 3 s apart on this clock (300 ms), not every cycle.
        const auto alive = fake.requests(1006);
        for (size_t i = 1; i < alive.size(); ++i) EXPECT_GE(alive[i].at - alive[i - 1].at, 250ms) << i;
    }
}

TEST(DvripSession, AnnouncedIntervalIsUsedAsSentEvenAtOneSecond) {
    kit::ScopedLimits clock({.sleepPercent = 20});  // 1 s becomes 200 ms; the 3 s floor would be 600 ms
    DvripFake fake(options(), {.aliveIntervalSeconds = 1});
    HzxmParser p;
    ASSERT_EQ(prepare(p, "127.0.0.1", fake.port()), 1);
    kit::Lateness lateness;
    ASSERT_TRUE(fake.waitRequests(1006, 4));
    const auto alive = fake.requests(1006);
    for (size_t i = 1; i < alive.size(); ++i) {
        EXPECT_GE(alive[i].at - alive[i - 1].at, 150ms) << i;
        EXPECT_LT(alive[i].at - alive[i - 1].at, lateness.stretch(400ms)) << i << ": " << lateness.told();
    }
}

TEST(DvripSession, LoginResultsTable) {
    kit::ScopedLimits clock(fastClock());
    const struct {
        const char* name;
        int ret;
        std::string password;
        int channel;
        int channels;
        int expectReturn;
        int expectStatus;
    } rows[] = {
        {"accepted", 100, "secret", 3, 4, 1, Statue_CONNECTED},
        {"no channel count: any channel", 100, "secret", 9, 0, 1, Statue_CONNECTED},
        {"channel beyond the device", 100, "secret", 4, 4, -3, Statue_CHANNEL_ERROR},
        {"wrong password", 100, "wrong", 0, 4, -3, Statue_PASSWORD_ERROR},
        {"104", 104, "secret", 0, 4, -3, -4},
        {"106", 106, "secret", 0, 4, -3, Statue_USER_ERROR},
        {"107", 107, "secret", 0, 4, -3, Statue_NO_RIGHT},
        {"203", 203, "secret", 0, 4, -3, Statue_PASSWORD_ERROR},
        {"205", 205, "secret", 0, 4, -3, Statue_USER_ERROR},
        {"206", 206, "secret", 0, 4, -3, Statue_NO_RIGHT},
        {"212", 212, "secret", 0, 4, -3, -4},
        {"215", 215, "secret", 0, 4, -3, Statue_PASSWORD_ERROR},
        {"101", 101, "secret", 0, 4, -3, Statue_CONNECT_FAIL},
        {"999", 999, "secret", 0, 4, -3, Statue_CONNECT_FAIL},
    };
    for (const auto& r : rows) {
        DvripFake fake(options("secret"), {.loginResult = r.ret, .channels = r.channels});
        HzxmParser p;
        EXPECT_EQ(prepare(p, "127.0.0.1", fake.port(), r.password, r.channel), r.expectReturn) << r.name;
        EXPECT_EQ(p.GetStatus(), r.expectStatus) << r.name;
        p.StopStream();
        EXPECT_EQ(p.GetStatus(), Statue_STOPPED) << r.name;
    }
}

TEST(DvripSession, ReplyInPiecesNoReplyAndRefusedConnect) {
    kit::ScopedLimits clock(fastClock());
    {
        DvripFake fake(options(), {.loginReplySplitAt = 23});
        HzxmParser p;
        EXPECT_EQ(prepare(p, "127.0.0.1", fake.port()), 1);  // gathered from two reads
    }
    {
        DvripFake fake(options(), {.answerLogin = false});
        HzxmParser p;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(prepare(p, "127.0.0.1", fake.port()), -2);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);  // 170 x 30 ms on this clock
        EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
    }
    // A refused connect: the parser must not keep (and later close) the closed descriptor.
    int port;
    {
        DvripFake gone(options());
        port = gone.port();
    }
    HzxmParser p;
    EXPECT_EQ(prepare(p, "127.0.0.1", port), -1);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // likely takes the number the failed socket had
    p.StopStream();
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
    EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(DvripSession, OverlongTextsAreRefused) {
    HzxmParser p;
    std::string overlongHost(258, '1');  // 256 digits, a dot, a digit
    overlongHost[256] = '.';
    EXPECT_EQ(prepare(p, overlongHost, 80), 0);
    EXPECT_EQ(prepare(p, "127.0.0.1", 80, std::string(300, 'p')), 0);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
}

class SerialLookup : public ::testing::Test {
protected:
    void SetUp() override {
        m_host = vor::ProtocolSetting(vor::kDvripLookupHost);
        m_port = vor::ProtocolSetting(vor::kDvripLookupPort);
    }
    void TearDown() override {
        vor::SetProtocolSetting(vor::kDvripLookupHost, m_host);
        vor::SetProtocolSetting(vor::kDvripLookupPort, m_port);
    }
    static void use(const fakes::SerialLookupFake& f) {
        vor::SetProtocolSetting(vor::kDvripLookupHost, "localhost");
        vor::SetProtocolSetting(vor::kDvripLookupPort, std::to_string(f.port()));
    }
    std::string m_host, m_port;
};

TEST_F(SerialLookup, SerialIsLookedUpThenTheDeviceConnected) {
    kit::ScopedLimits clock(fastClock());
    DvripFake device(options());
    fakes::SerialLookupFake lookup({.mediaPort = device.port()});
    use(lookup);
    HzxmParser p;
    EXPECT_EQ(prepare(p, "ab&c<d", 1), 1);  // the port given is not used
    EXPECT_EQ(device.logins(), 1);

    const auto reqs = lookup.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const kit::Bytes& r = reqs[0];
    const std::string text = "<?xml version=\"1.0 \" encoding=\"utf-8\" ?>\n<DeviceMessage>\n"
                             "    <DeviceID>ab&amp;c&lt;d</DeviceID>\n</DeviceMessage>\n";
    kit::Bytes expected = kit::ByteWriter().be32(201).be32(1042).be32(static_cast<uint32_t>(text.size())).be32(0).text(text);
    EXPECT_EQ(r, expected);
}

TEST_F(SerialLookup, FailuresEndCleanly) {
    kit::ScopedLimits clock(fastClock());
    {
        vor::SetProtocolSetting(vor::kDvripLookupHost, "");
        HzxmParser p;
        EXPECT_EQ(prepare(p, "serial1", 80), 0);
        EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
    }
    const struct {
        const char* name;
        fakes::SerialLookupFakeConfig cfg;
        int status;
    } rows[] = {
        {"not found", {.fourthWord = 0}, Statue_CONNECT_FAIL},
        {"no address", {.includeIp = false}, Statue_CONNECT_FAIL},
        {"no port", {.includePort = false}, Statue_CONNECT_FAIL},
        {"port out of range", {.mediaPort = 70000}, Statue_CONNECT_FAIL},
        {"port zero", {.mediaPort = 0}, Statue_CONNECT_FAIL},
        {"address too long", {.deviceIp = std::string(300, '1')}, Statue_CONNECT_FAIL},
        {"short text", {.rawText = "<a/>"}, Statue_CONNECT_FAIL},
        {"not xml", {.rawText = std::string(100, '<')}, Statue_CONNECT_FAIL},
        {"values too deep", {.rawText = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><M><B><C><DeviceIP>1.2.3.4</DeviceIP>"
                                        "<MediaPort>80</MediaPort></C></B></M>"}, Statue_CONNECT_FAIL},
        {"no answer", {.answer = false}, Statue_NET_ERROR},
    };
    for (const auto& r : rows) {
        fakes::SerialLookupFake lookup(r.cfg);
        use(lookup);
        HzxmParser p;
        EXPECT_EQ(prepare(p, "serial1", 80), 0) << r.name;
        EXPECT_EQ(p.GetStatus(), r.status) << r.name;
    }
}

TEST(DvripSession, AlarmsAreHandedOutOnceTheStreamRuns) {
    kit::ScopedLimits clock(fastClock());
    DvripFake fake(options());
    HzxmParser p;
    ASSERT_EQ(prepare(p, "127.0.0.1", fake.port()), 1);
    fake.sendAlarm(2, "VideoMotion", "2013-05-20 13:10:08");
    fake.sendAlarm(1, "Unheard", "2013-05-20 13:10:09");
    fake.sendAlarm(3, "StorageNotExist", "2013-05-20 13:10:10");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(p.GetNextAlarm(), nullptr);  // not before the stream starts
    ASSERT_EQ(p.StartStream(), 1);
    std::vector<AlarmInfo> got;
    EXPECT_TRUE(kit::waitFor([&] {
        while (AlarmInfo* a = p.GetNextAlarm()) got.push_back(*a);
        return got.size() >= 2;
    }));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].nAlarmType, ALARM_MOTION);
    EXPECT_EQ(got[0].Channel, 2);
    EXPECT_EQ(got[0].AlarmTime.year, 2013);
    EXPECT_EQ(got[0].AlarmTime.second, 8);
    EXPECT_EQ(got[1].nAlarmType, ALARM_SD_CARD_ERROR);
    EXPECT_EQ(got[1].Channel, 3);
    p.StopStream();
    EXPECT_EQ(p.GetNextAlarm(), nullptr);
}

TEST(DvripSession, StopFromAnotherThreadCutsAPrepareShort) {
    DvripFake fake(options(), {.answerLogin = false});  // the login wait would last 5.1 s
    HzxmParser p;
    int result = 1;
    std::thread session([&] { result = prepare(p, "127.0.0.1", fake.port()); });
    ASSERT_TRUE(fake.waitRequests(1000, 1));
    const auto start = std::chrono::steady_clock::now();
    p.StopStream();
    session.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kit::kStopBound);
    EXPECT_LT(result, 1);
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
    // And the parser is usable again.
    fake.config().answerLogin = true;
    EXPECT_EQ(prepare(p, "127.0.0.1", fake.port()), 1);
}

TEST(DvripSession, PreparedAgainAfterAStopOrWhileRunning) {
    kit::ScopedLimits clock(fastClock());
    DvripFake fake(options());
    HzxmParser p;
    ASSERT_EQ(prepare(p, "127.0.0.1", fake.port()), 1);
    ASSERT_EQ(prepare(p, "127.0.0.1", fake.port()), 1);  // the running session ends first
    EXPECT_EQ(fake.logins(), 2);
    p.StopStream();
    // Replies that come with the login reply are not lost after a stop.
    fake.config().fileEntries = {};
    ASSERT_EQ(prepare(p, "127.0.0.1", fake.port()), 1);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECTED);
    EXPECT_EQ(p.GetChannelNum(), 4);
}

TEST(DvripSession, PrepareOverARunningSessionKeepsTheNewChannelAndStream) {
    kit::ScopedLimits clock(fastClock());
    DvripFake fake(options(), {.channels = 8});
    HzxmParser p;
    ASSERT_EQ(prepare(p, "127.0.0.1", fake.port(), "secret", 0), 1);
    std::string a = "127.0.0.1", u = "admin", pw = "secret";
    ASSERT_EQ(p.Prepare(a.data(), fake.port(), u.data(), pw.data(), 5, 1), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(fake.waitRequests(1410, 1));
    const Json::Value claim = body(fake.requests(1413).at(0));
    const Json::Value start = body(fake.requests(1410).at(0));
    for (const Json::Value& v : {claim, start}) {
        EXPECT_EQ(v["OPMonitor"]["Parameter"]["Channel"].asInt(), 5);
        EXPECT_EQ(v["OPMonitor"]["Parameter"]["StreamType"].asString(), "Extra");
    }
    p.StopStream();
}

// A camera move is its start form, then its stop form 100 ms later (a tour
// command only the first); a stop during the hold cuts it short, and the stop
// form still goes so the camera is not left moving.
TEST(DvripSession, CameraCommandHoldAndAStopDuringIt) {
    DvripFake fake(options(), {.channels = 8});
    HzxmParser p;
    ASSERT_EQ(prepare(p, "127.0.0.1", fake.port(), "secret", 2), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_EQ(p.DoPtzControlEx(9, 4, 0), 1);
    ASSERT_TRUE(fake.waitRequests(1400, 2));
    auto ptz = fake.requests(1400);
    EXPECT_GE(ptz[1].at - ptz[0].at, 90ms);
    for (int i = 0; i < 2; ++i) {
        const Json::Value v = body(ptz[i]);
        EXPECT_EQ(v["OPPTZControl"]["Command"].asString(), "DirectionUp");
        EXPECT_EQ(v["OPPTZControl"]["Parameter"]["Channel"].asInt(), 2);
        EXPECT_EQ(v["OPPTZControl"]["Parameter"]["Step"].asInt(), 4);
        EXPECT_EQ(v["OPPTZControl"]["Parameter"]["Preset"].asInt(), i == 0 ? 65535 : -1);
    }
    ASSERT_EQ(p.DoPtzControlEx(15, 0, 0), 1);
    ASSERT_TRUE(fake.waitRequests(1400, 3));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fake.requests(1400).size(), 3u);

    kit::ScopedLimits slow({.sleepPercent = 2000 * kit::kSlow});  // a hold of 2 s, past the stop bound
    ASSERT_EQ(p.DoPtzControlEx(10, 1, 0), 1);
    ASSERT_TRUE(fake.waitRequests(1400, 4));
    const auto start = std::chrono::steady_clock::now();
    p.StopStream();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kit::kStopBound);
    ASSERT_TRUE(fake.waitRequests(1400, 5));  // sent before the stop returned; the fake may still be reading it
    ptz = fake.requests(1400);
    ASSERT_EQ(ptz.size(), 5u);
    EXPECT_EQ(body(ptz[4])["OPPTZControl"]["Command"].asString(), "DirectionDown");
    EXPECT_EQ(body(ptz[4])["OPPTZControl"]["Parameter"]["Preset"].asInt(), -1);
    EXPECT_EQ(p.DoPtzControlEx(9, 4, 0), 0);  // stopped: no command starts
}

TEST(DvripSession, StopWithoutSessionAndTwice) {
    HzxmParser p;
    kit::Lateness lateness;
    const auto start = std::chrono::steady_clock::now();
    p.StopStream();
    p.StopStream();
    EXPECT_LT(std::chrono::steady_clock::now() - start, lateness.stretch(200ms)) << "nothing to wait for; " << lateness.told();
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
    EXPECT_EQ(p.StartStream(), 0);
    EXPECT_EQ(p.DoPtzControlEx(9, 4, 0), 0);
}

// Quick Prepare/Start/Stop cycles against a streaming device, with random
// pauses, a stop from another thread while connecting or logging in, a playback
// taking over from a live stream, and destruction right after a start: the
// device sees every message of a session where its protocol allows it (no start
// without its claimed media connection, no claim for a session already logged out).
TEST(DvripSession, QuickCyclesSendNothingOutOfOrder) {
    kit::ScopedLimits clock(fastClock());
    DvripFake fake(options(), {.streamPath = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264", .loop = true});
    VideoFileInfo file{};
    std::memcpy(file.VideoFileName, "rec001", 7);
    auto p = std::make_unique<HzxmParser>();
    auto startAndPlayBack = [&](int i) {
        const int started = p->StartStream();
        if (started == 1 && i % 5 == 1) p->PlayVideoFile(file);
        return started;
    };
    kit::RunQuickCycles({.parser = p.get(),
                         .prepare = [&] { return prepare(*p, "127.0.0.1", fake.port()); },
                         .start = startAndPlayBack,
                         .cycles = 200,
                         .maxPauseMs = 15,
                         .destroyEvery = 3,  // destruction stops it
                         .remake = [&]() -> IUSParser& { return *(p = std::make_unique<HzxmParser>()); }});
    const auto flagged = fake.misordered();
    std::string all;
    for (const auto& f : flagged) all += f + "\n";
    EXPECT_TRUE(flagged.empty()) << all;
    EXPECT_GT(fake.requests(1410).size(), 0u) << "streams did start";  // however loaded the machine
}

// Holds the first thread that writes a line holding `mark` (debug chatter
// included) inside the log until release(): a point a thread reaches, for a
// test to order others by.
class LogHold {
public:
    explicit LogHold(std::string mark) : m_mark(std::move(mark)), m_level(vor::GetLogLevel()) {
        vor::SetLogSink([this](vor::LogLevel, const std::string& line) {
            if (line.find(m_mark) == std::string::npos) return;
            std::unique_lock<std::mutex> l(m_mutex);
            if (m_held) return;
            m_held = true;
            m_cv.notify_all();
            m_cv.wait(l, [&] { return m_released; });
        });
        vor::SetLogLevel(vor::LogLevel::Debug);
    }
    ~LogHold() {
        release();
        vor::SetLogSink({});
        vor::SetLogLevel(m_level);
    }
    bool awaitHeld(std::chrono::milliseconds within = kit::kWaitLimit) {
        std::unique_lock<std::mutex> l(m_mutex);
        const bool held = m_cv.wait_for(l, within, [&] { return m_held; });
        // The held thread keeps the log's lock: no other thread may wait for it.
        vor::SetLogLevel(vor::LogLevel::Error);
        return held;
    }
    void release() {
        std::lock_guard<std::mutex> l(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }

private:
    const std::string m_mark;
    const vor::LogLevel m_level;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_held = false;
    bool m_released = false;
};

// A stream replaced by a playback while the answer to its claim is still being
// cut: the media thread has taken the answer (the device then streams what
// follows it) when the playback begins to end the stream. No start of the old
// stream goes out from then on: it would reach the device with, or after, the
// close of the connection it names (a stop that cut the playback's wait for its
// answer closed it at once). Live and playback streams alike.
TEST(DvripSession, PlaybackReplacingAStreamWhoseClaimIsBeingAnswered) {
    kit::ScopedLimits clock(fastClock());
    VideoFileInfo first{}, next{};
    std::memcpy(first.VideoFileName, "rec001", 7);
    std::memcpy(next.VideoFileName, "rec002", 7);
    const struct {
        const char* stream;
        bool live;
        uint16_t answer, media, start;
    } rows[] = {
        {"live", true, 1414, 1412, 1410},
        {"playback", false, 1425, 1422, 1420},
    };
    for (const auto& row : rows) {
        DvripFake fake(options(), {.answerClaim = false});  // the test answers the old stream's claim
        HzxmParser p;
        ASSERT_EQ(prepare(p, "127.0.0.1", fake.port()), 1) << row.stream;
        ASSERT_EQ(row.live ? p.StartStream() : p.PlayVideoFile(first), 1) << row.stream;
        ASSERT_TRUE(fake.waitRequests(row.live ? 1413 : 1424, 1)) << row.stream;
        const int32_t session = fake.requests(row.live ? 1413 : 1424).at(0).sessionId;
        const std::string ok = "{ \"Name\" : \"\", \"Ret\" : 100, \"SessionID\" : " +
                               fakes::dvrip::Quoted(fakes::dvrip::SessionText(session)) + " }\n";
        const uint8_t picture[64] = {0x41, 0x9a};
        const kit::Bytes unit = fakes::dvrip::PFrameUnit(picture, sizeof picture);
        {
            // The media thread is held once it has cut the answer, in the unit after it.
            LogHold hold("cur_unhandled_frame_data");
            fake.sendRawMedia(kit::Coalesce({fakes::dvrip::TextMessage(row.answer, session, ok),
                                             fakes::dvrip::Message(row.media, session, unit.data(), unit.size())}));
            ASSERT_TRUE(hold.awaitHeld()) << row.stream;
            int replaced = 0;
            std::thread replacing([&] { replaced = p.PlayVideoFile(next); });
            p.WaitMediaStop();  // the playback has begun to end the stream
            hold.release();
            replacing.join();
            EXPECT_EQ(replaced, 1) << row.stream;
        }
        ASSERT_TRUE(fake.waitRequests(1424, row.live ? 1 : 2)) << row.stream;  // the playback's own claim
        EXPECT_EQ(fake.requests(row.start).size(), 0u) << row.stream << ": the old stream's start went out";
        p.StopStream();
        for (const auto& m : fake.misordered()) ADD_FAILURE() << row.stream << ": " << m;
    }
}

// A stop that comes while a playback replaces a live stream whose start the
// device has not read yet cuts the replacement's wait for its answer: the stop
// then awaits that answer itself, the media connection open until the device
// has taken the start, and no playback claim goes out.
TEST(DvripSession, AStopCuttingAReplacementAwaitsTheStartStillOwed) {
    // A long stop window: the fake judges strictly a start it reads sooner than
    // that after its arrival.
    kit::ScopedLimits clock({.connectMs = 2000, .recvMs = 2000, .sendMs = 2000, .stopMs = 5000});
    DvripFake fake(options(), {.streamPath = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264", .loop = true});
    HzxmParser p;
    ASSERT_EQ(prepare(p, "127.0.0.1", fake.port()), 1);
    fake.holdCommands();
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(fake.waitRequests(1413, 1));
    // The claim is answered; the start waits unread (no keep-alive is due for 20 s).
    ASSERT_TRUE(kit::waitFor([&] { return fake.commandBytesUnread() > 0; }, 5s * kit::kSlow));
    VideoFileInfo file{};
    std::memcpy(file.VideoFileName, "rec001", 7);
    int replaced = -1;
    std::thread replacing([&] { replaced = p.PlayVideoFile(file); });
    p.WaitMediaStop();  // the live stream is being ended, its start owed
    std::thread stopping([&] { p.StopStream(); });
    replacing.join();
    EXPECT_EQ(replaced, 0);
    fake.releaseCommands();
    stopping.join();
    EXPECT_EQ(fake.requests(1410).size(), 1u);
    EXPECT_EQ(fake.requests(1424).size(), 0u);
    for (const auto& m : fake.misordered()) ADD_FAILURE() << m;
}

// A stop that overtakes a playback's start: the device answers the claim only
// once the stop has begun, so the media thread sends no start. The stop names
// only what went out: the device takes no stop of a playback it never started.
TEST(DvripSession, AStopThatOvertakesAPlaybacksStartSendsNoStopOfIt) {
    kit::ScopedLimits clock(fastClock());
    DvripFake fake(options(), {.answerClaim = false});  // the test answers the claim
    HzxmParser p;
    ASSERT_EQ(prepare(p, "127.0.0.1", fake.port()), 1);
    VideoFileInfo file{};
    std::memcpy(file.VideoFileName, "rec001", 7);
    ASSERT_EQ(p.PlayVideoFile(file), 1);
    ASSERT_TRUE(fake.waitRequests(1424, 1));
    const int32_t session = fake.requests(1424).at(0).sessionId;
    {
        // The stop is counted, the operations' signals raised, and held before
        // the session lock until the claim's answer is on its way.
        kit::ScopedFrameProbe probe({.holdMs = kit::kWaitLimitMs});
        std::thread stopping([&] { p.StopStream(); });
        EXPECT_TRUE(probe.awaitCounted(1));
        fake.sendRawMedia(fakes::dvrip::TextMessage(
            1425, session,
            "{ \"Name\" : \"\", \"Ret\" : 100, \"SessionID\" : " +
                fakes::dvrip::Quoted(fakes::dvrip::SessionText(session)) + " }\n"));
        probe.release();
        stopping.join();
    }
    // The device has read every connection to its end: all the stop sent is logged.
    ASSERT_TRUE(kit::waitFor([] { return kit::LoopbackServer::AllConnectionsDone(); }));
    EXPECT_EQ(fake.playbackStarts().size(), 0u);
    EXPECT_EQ(fake.playbackStops(), 0u);
    for (const auto& m : fake.misordered()) ADD_FAILURE() << m;
}

// A stop ends within its deadline whatever the device does, and a healthy
// device still gets the stop of a playback before its connections close.
TEST(DvripSession, AStopEndsInTimeWhateverTheDeviceDoes) {
    const std::string stream = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264";
    auto timed = [](auto&& f) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::steady_clock::now() - t0;
    };
    {  // healthy, in playback: "Stop" goes out
        DvripFake fake(options(), {.streamPath = stream, .loop = true});
        HzxmParser p;
        ASSERT_EQ(prepare(p, "127.0.0.1", fake.port()), 1);
        VideoFileInfo file{};
        std::memcpy(file.VideoFileName, "rec001", 7);
        ASSERT_EQ(p.PlayVideoFile(file), 1);
        ASSERT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_PLAYING; }));
        EXPECT_LT(timed([&] { p.StopStream(); }), kit::kStopBound);
        ASSERT_TRUE(fake.waitRequests(1420, 2));
        EXPECT_EQ(body(fake.requests(1420).back())["OPPlayBack"]["Action"].asString(), "Stop");
        EXPECT_TRUE(fake.misordered().empty());
    }
    for (const bool destroy : {false, true}) {  // silent mid-stream: no answer, no close
        DvripFake fake(options(), {.streamPath = stream, .loop = true});
        auto p = std::make_unique<HzxmParser>();
        ASSERT_EQ(prepare(*p, "127.0.0.1", fake.port()), 1);
        ASSERT_EQ(p->StartStream(), 1);
        ASSERT_TRUE(kit::waitFor([&] { return p->GetStatus() == Statue_PLAYING; }));
        fake.freeze();
        EXPECT_LT(timed([&] { destroy ? p.reset() : p->StopStream(); }), kit::kStopBound) << destroy;
    }
    {  // a claim the device never answers keeps the session only until the deadline
        DvripFake fake(options(), {.answerClaim = false});
        HzxmParser p;
        ASSERT_EQ(prepare(p, "127.0.0.1", fake.port()), 1);
        ASSERT_EQ(p.StartStream(), 1);
        EXPECT_LT(timed([&] { p.StopStream(); }), kit::kStopBound);
        EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
    }
}

// A second stop cuts the wait of a first one, here for a claim's answer that
// never comes under a stop deadline of ten seconds.
TEST(DvripSession, ASecondStopCutsTheFirstOnesWait) {
    kit::ScopedLimits limits({.stopMs = 10000});
    DvripFake fake(options(), {.answerClaim = false});
    HzxmParser p;
    ASSERT_EQ(prepare(p, "127.0.0.1", fake.port()), 1);
    ASSERT_EQ(p.StartStream(), 1);
    stops::SecondStopCutsTheFirst(p);
}

// A device that stops reading with its window shut: a camera command or a
// keep-alive waits for room holding the command connection's send lock, and an
// operation under the session lock (a search, a playback replacing the live
// stream) queues behind that send. A stop, or a Prepare that replaces the
// session, ends both within the stop bound, not at the send limit.
TEST(DvripSession, ASendBlockedOnADeviceThatReadsNothingHoldsNeitherAStopNorARestart) {
    kit::ScopedLimits limits({.connectMs = 2000, .recvMs = 2000, .sendMs = 15000, .sleepPercent = 25});
    enum class Op { Search, Playback };
    struct Row {
        const char* send;
        Op op;
    };
    for (const Row& row : {Row{"camera command", Op::Search}, Row{"camera command", Op::Playback},
                           Row{"keep-alive", Op::Search}}) {
        for (const bool restart : {false, true}) {
            const bool camera = std::string(row.send) == "camera command";
            SCOPED_TRACE(std::string(row.send) + (row.op == Op::Search ? ", search" : ", playback") +
                         (restart ? ", restart" : ", stop"));
            DvripFake fake(options(), {.aliveIntervalSeconds = 1,
                                       .streamPath = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264",
                                       .loop = true});
            auto p = std::make_unique<HzxmParser>();
            ASSERT_EQ(prepare(*p, "127.0.0.1", fake.port()), 1);
            ASSERT_EQ(p->StartStream(), 1);
            ASSERT_TRUE(fake.waitRequests(1410, 1));  // the stream's start went: the media thread sends no more
            fake.freeze();
            const std::vector<int> sockets = kit::SocketsTo(fake.port());
            ASSERT_EQ(sockets.size(), 2u);
            // A keep-alive every quarter second.
            const bool blocked = camera ? kit::BlockASend(sockets, [&] { p->DoPtzControl(9, 5, 0); },
                                                          [&] { return p->PtzCommandsRunning() == 0; })
                                        : kit::BlockASend(sockets);
            ASSERT_TRUE(blocked) << "no send waited on the full connection";

            kit::ScopedFrameProbe probe({});
            std::thread op([&] {
                if (row.op == Op::Search) {
                    p->SearchVideoFile(TimeInfo{}, TimeInfo{}, 0, 1);
                } else {
                    VideoFileInfo file{};
                    std::memcpy(file.VideoFileName, "rec001", 7);
                    p->PlayVideoFile(file);
                }
            });
            const bool locked = probe.awaitReached(vor::FramePoint::Locked, 1);
            if (restart) {
                // The old session's end is timed; the new login meets the frozen device.
                const auto t0 = std::chrono::steady_clock::now();
                std::thread again([&] { prepare(*p, "127.0.0.1", fake.port()); });
                const bool replaced = probe.awaitReached(vor::FramePoint::Replaced, 1, 30s);
                const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                p->StopStream();
                again.join();
                EXPECT_TRUE(replaced);
                EXPECT_LT(ms, static_cast<double>(kit::kStopBound.count()));
                std::printf("[ stops ] DVRIP blocked send: restart %.1f ms\n", ms);
            } else {
                stops::EndAgainstASilentDevice("DVRIP blocked send", p, false);
            }
            op.join();
            EXPECT_TRUE(locked) << "the operation never took the session lock";
        }
    }
}

// Camera commands at 20 a second: one runs and one waits, the newest replacing
// the waiting one, so the last command sent is the last one asked for; none
// outlives the session.
TEST(DvripSession, CameraCommandsAtTwentyASecondDoNotPileUp) {
    DvripFake fake(options(), {.streamPath = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264", .loop = true});
    HzxmParser p;
    ASSERT_EQ(prepare(p, "127.0.0.1", fake.port()), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(fake.waitRequests(1413, 1));
    const int32_t session = fake.requests(1413).at(0).sessionId;
    int most = 0;
    for (int step = 1; step <= 30; ++step) {
        EXPECT_EQ(p.DoPtzControl(9, step, 0), 1);
        most = std::max(most, p.PtzCommandsRunning() + p.PtzCommandsWaiting());
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(most, 2);
    ASSERT_TRUE(kit::waitFor([&] {
        const auto ptz = fake.requests(1400);
        return !ptz.empty() && body(ptz.back())["OPPTZControl"]["Parameter"]["Step"].asInt() == 30 &&
               body(ptz.back())["OPPTZControl"]["Parameter"]["Preset"].asInt() == -1;
    })) << "the last command, with its stop form, is the last sent";
    EXPECT_LT(fake.requests(1400).size(), 2u * 30);
    p.DoPtzControl(10, 1, 0);
    p.StopStream();
    // A new session sees none of the old one's commands.
    ASSERT_EQ(prepare(p, "127.0.0.1", fake.port()), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(fake.waitRequests(1410, 2));
    for (const auto& r : fake.requests(1400)) EXPECT_EQ(r.sessionId, session);
    EXPECT_TRUE(fake.misordered().empty());
}

}  // namespace
