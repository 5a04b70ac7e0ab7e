// The SDVR session against the fake device: the challenge login and its
// refusals, live video of both packet kinds under split deliveries, keep-alives,
// alarm edges, remote playback with pause, resume and seek, record search
// paging, PTZ with its delayed stop, and channel settings with interleaved alarms.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VORudero/AllStreamParser/sdvr/HbParser.h"
#include "VORudero/AllStreamParser/IUSParser.h"
#include "tests/fakes/SdvrFake.h"
#include "tests/kit/FrameProbe.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/Ports.h"
#include "tests/kit/QuickCycles.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Times.h"
#include "tests/kit/Wait.h"
#include "tests/parsers/LogCapture.h"
#include "tests/parsers/SessionDrills.h"
#include "tests/parsers/SessionStops.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>

namespace {

using namespace std::chrono_literals;
using drills::ThreadCount;
using fakes::SdvrFake;
using fakes::SdvrFakeConfig;
using kit::Bytes;

// The tests' shrunk limits, stretched by the sanitizers' factor: a loaded
// machine's slow exchange is not cut, and a device that never answers is given
// up on soon.
kit::ScopedLimits::Values shrunk(int sleepPercent, int recvMs = 1500) {
    return {.connectMs = 2000 * kit::kSlow, .recvMs = recvMs * kit::kSlow, .sendMs = 2000 * kit::kSlow, .sleepPercent = sleepPercent};
}

// Fixed sleeps at 1 % (3 % under the sanitizers): the 100-poll silence limit is
// about 0.13 s, the keep-alive 0.06 s.
kit::ScopedLimits::Values fast() { return shrunk(kit::kSlow); }

using kit::Time;

SdvrFakeConfig withPassword(SdvrFakeConfig c = {}) {
    c.password = "pw1234";
    return c;
}

struct Rig {
    SdvrFake fake;
    // On the heap: ThreadSanitizer forgets the mutexes of freed memory, but not
    // those of a stack object, and would take a later test's parser at the same
    // stack address, laid out at another offset, for a lock-order inversion.
    std::unique_ptr<HbParser> owned = std::make_unique<HbParser>();
    HbParser& p = *owned;
    explicit Rig(SdvrFakeConfig cfg = withPassword()) : fake(fakes::FakeOptions{}, std::move(cfg)) {}
    int prepare(int channel = 1, const std::string& user = "admin", const std::string& password = "pw1234") {
        std::string a = "127.0.0.1", u = user, pw = password;
        return p.Prepare(a.data(), fake.port(), u.data(), pw.data(), channel, 1);
    }
    std::vector<Bytes> frames() {
        std::vector<Bytes> out;
        while (FrameInfo* f = p.GetNextFrame()) out.emplace_back(f->pContent, f->pContent + f->nLength);
        return out;
    }
};

TEST(SdvrSession, LoginWithTheChallengeDigest) {
    kit::ScopedLimits limits(fast());
    Rig r;
    ASSERT_EQ(r.prepare(), 1);
    EXPECT_EQ(r.p.GetStatus(), Statue_CONNECTING);
    EXPECT_TRUE(r.p.LoggedIn());
    EXPECT_EQ(r.p.ChannelCount(), 4);
    EXPECT_EQ(r.p.SavedSessionId(), 0x5e551017u);
    const auto challenge = r.fake.requests(64);
    const auto login = r.fake.requests(0);
    ASSERT_EQ(challenge.size(), 1u);
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(challenge[0].bytes, (Bytes{'S', 'D', 'V', 'R', 0, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0}));
    // A second connection carries the login; the challenge connection is closed.
    EXPECT_NE(login[0].connection, challenge[0].connection);
    EXPECT_TRUE(r.fake.connectionClosed(challenge[0].connection));
    // The login request copies the challenge reply's header fields.
    kit::ByteReader q(login[0].bytes);
    EXPECT_EQ(login[0].bytes.size(), 1024u);
    EXPECT_EQ(q.le32(4), 0x0c0c0c0cu);
    EXPECT_EQ(q.le16(10), 56);
    EXPECT_EQ(q.le16(12), 1);
    EXPECT_EQ(q.text(16, 32), "admin");
    EXPECT_EQ(q.le32(64), 5u);
    EXPECT_EQ(q.le32(68), 16u);
    // The digest is the MD5 of challenge, password and salt, as md5sum computes it.
    Bytes in = r.fake.digestInput();
    char path[] = "/tmp/sdvr-login-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    ::close(fd);
    std::string hex;
    if (FILE* p = ::popen((std::string("md5sum ") + path).c_str(), "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, p)) hex.assign(line, 32);
        ::pclose(p);
    }
    ::unlink(path);
    Bytes md5;
    for (int i = 0; i < 16; ++i) md5.push_back(static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16)));
    EXPECT_EQ(q.slice(48, 16), md5);

    // The keep-alive carries the login reply's session id.
    ASSERT_TRUE(r.fake.waitRequests(255, 1));
    const auto keep = r.fake.requests(255)[0];
    EXPECT_EQ(keep.bytes, (Bytes{'S', 'D', 'V', 'R', 0x17, 0x10, 0x55, 0x5e, 255, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(keep.connection, login[0].connection);

    r.p.StopStream();
    ASSERT_TRUE(r.fake.waitRequests(3, 1));
    const auto stop = r.fake.requests(3);
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].body(), (Bytes{1, 1, 0, 0}));
    ASSERT_TRUE(r.fake.waitRequests(2, 1));
    EXPECT_EQ(r.fake.requests(2)[0].bytes.size(), 16u);
    EXPECT_EQ(r.p.GetStatus(), Statue_STOPPED);
    EXPECT_FALSE(r.p.LoggedIn());
    EXPECT_TRUE(r.fake.connectionClosed(login[0].connection));
}

TEST(SdvrSession, RefusalTable) {
    kit::ScopedLimits limits(fast());
    struct Case {
        int8_t code;
        const char* user;
        const char* password;
        int status;
        const char* logged;
    } cases[] = {
        {1, "admin", "pw1234", Statue_CONNECT_FAIL, "ip not match"},
        {2, "admin", "pw1234", Statue_CONNECT_FAIL, "mac is not match"},
        {0, "admin", "wrong", Statue_PASSWORD_ERROR, nullptr},  // the fake finds the digest wrong: code 3
        {0, "nobody", "pw1234", Statue_USER_ERROR, nullptr},    // unknown user: code 4
        {5, "admin", "pw1234", Statue_MAX_USER, "user is full"},
        {9, "admin", "pw1234", Statue_CONNECT_FAIL, nullptr},
    };
    for (const Case& c : cases) {
        testlog::LogCapture log;
        SdvrFakeConfig cfg = withPassword();
        cfg.loginError = c.code;
        Rig r(cfg);
        EXPECT_EQ(r.prepare(1, c.user, c.password), -1) << int(c.code);
        EXPECT_EQ(r.p.GetStatus(), c.status) << int(c.code);
        EXPECT_FALSE(r.p.LoggedIn());
        if (c.logged) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.logged;
        }
        EXPECT_EQ(log.text().find("pw1234"), std::string::npos);
        std::this_thread::sleep_for(30ms);
        EXPECT_TRUE(r.fake.requests(255).empty());  // no alarm thread after a refusal
    }
    // Nobody listening: status 3.
    HbParser p;
    std::string a = "127.0.0.1", u = "admin", pw = "x";
    uint16_t closedPort;
    {
        SdvrFake gone(fakes::FakeOptions{});
        closedPort = gone.port();
    }
    EXPECT_EQ(p.Prepare(a.data(), closedPort, u.data(), pw.data(), 0, 0), -1);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
}

class SdvrLive : public ::testing::TestWithParam<kit::SplitPolicy> {};

TEST_P(SdvrLive, FramesOfBothPacketKinds) {
    kit::ScopedLimits limits(fast());
    SdvrFakeConfig cfg = withPassword();
    cfg.framesPerSecond = 0;
    cfg.syntheticFrames = 30;
    cfg.split = GetParam();
    Rig r(cfg);
    ASSERT_EQ(r.prepare(2), 1);
    ASSERT_EQ(r.p.StartStream(), 1);
    EXPECT_EQ(r.fake.requests(0).size(), 1u);  // no second login
    const auto open = r.fake.requests(2);
    ASSERT_FALSE(open.empty());
    kit::ByteReader q(open[0].bytes);
    EXPECT_EQ(open[0].bytes.size(), 38u);
    EXPECT_EQ(q.le32(4), 0x5e551017u);
    EXPECT_EQ(q.le16(10), 22);
    EXPECT_EQ(open[0].body(), (Bytes{2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(r.fake.waitRequests(6, 1));
    EXPECT_EQ(r.fake.requests(6)[0].bytes.size(), 17u);
    EXPECT_EQ(r.fake.requests(6)[0].body(), Bytes{2});

    std::vector<Bytes> got;
    ASSERT_TRUE(kit::waitFor([&] {
        for (auto& f : r.frames()) got.push_back(f);
        return got.size() >= 30;
    }, 10s * kit::kSlow));
    EXPECT_EQ(got, r.fake.framesSent());
    EXPECT_EQ(r.p.GetStatus(), Statue_PLAYING);
    // Then silence: -10 after the idle polls.
    ASSERT_TRUE(kit::waitFor([&] { return r.p.GetStatus() == Statue_NODATA_ERROR; }));
    r.p.StopStream();
    EXPECT_EQ(r.p.GetStatus(), Statue_STOPPED);
}

INSTANTIATE_TEST_SUITE_P(Splits, SdvrLive,
                         ::testing::Values(kit::SplitPolicy::Whole(), kit::SplitPolicy::SingleBytes(),
                                           kit::SplitPolicy::AtOffset(7), kit::SplitPolicy::Random(3, 300)),
                         [](const auto& info) {
                             std::string n = info.param.name();
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

TEST(SdvrSession, LiveThroughCorruptedLengths) {
    // One frame packet in twenty with random length fields: every other frame
    // arrives, and the status stays 1 while they do.
    kit::ScopedLimits limits(fast());
    SdvrFakeConfig cfg = withPassword();
    cfg.syntheticFrames = 200;
    cfg.framesPerSecond = 250;
    cfg.corruptEvery = 20;
    Rig r(cfg);
    ASSERT_EQ(r.prepare(), 1);
    ASSERT_EQ(r.p.StartStream(), 1);
    std::vector<Bytes> got;
    ASSERT_TRUE(r.fake.waitRequests(6, 1));
    kit::waitFor([&] {
        for (auto& f : r.frames()) got.push_back(f);
        return got.size() >= 190 || r.p.GetStatus() < 0;
    }, 10s * kit::kSlow);
    EXPECT_EQ(r.p.GetStatus(), Statue_PLAYING);
    EXPECT_EQ(got, r.fake.framesSent());
    r.p.StopStream();
}

TEST(SdvrSession, BytesWithoutFramesEndInNoData) {
    // The device goes on sending packets, none of them a frame: that is no picture, so -10.
    kit::ScopedLimits limits(fast());
    SdvrFakeConfig cfg = withPassword();
    cfg.syntheticFrames = 5;
    cfg.framesPerSecond = 100;
    cfg.fillerAfterFrames = true;
    Rig r(cfg);
    ASSERT_EQ(r.prepare(), 1);
    ASSERT_EQ(r.p.StartStream(), 1);
    ASSERT_TRUE(kit::waitFor([&] { return r.p.GetStatus() == Statue_PLAYING; }));
    EXPECT_TRUE(kit::waitFor([&] { return r.p.GetStatus() == Statue_NODATA_ERROR; }));
    EXPECT_EQ(r.frames().size(), 5u);
    r.p.StopStream();
}

TEST(SdvrSession, LiveRefusedAndChannelError) {
    kit::ScopedLimits limits(fast());
    SdvrFakeConfig cfg = withPassword();
    cfg.liveResult = 0;
    Rig r(cfg);
    ASSERT_EQ(r.prepare(), 1);
    EXPECT_EQ(r.p.StartStream(), 0);
    EXPECT_EQ(r.p.GetStatus(), Statue_CONNECT_FAIL);
    r.p.StopStream();
    // After a stop the parser needs a new Prepare; a login failing for a channel
    // beyond the device's count gives -13.
    EXPECT_EQ(r.p.StartStream(), 0);
    EXPECT_EQ(r.p.GetStatus(), Statue_CONNECT_FAIL);
    SdvrFakeConfig refuse = withPassword();
    refuse.loginError = 9;
    Rig r2(refuse);
    r2.p.SetChannelCount(4);
    EXPECT_EQ(r2.prepare(6), -1);
    EXPECT_EQ(r2.p.StartStream(), -1);
    EXPECT_EQ(r2.p.GetStatus(), Statue_CHANNEL_ERROR);
}

TEST(SdvrSession, StopWithoutLoginSendsNothing) {
    SdvrFake fake(fakes::FakeOptions{});
    HbParser p;
    p.StopStream();
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
    EXPECT_EQ(fake.connections(), 0u);
}

TEST(SdvrSession, AlarmEdgesIncludingSplitMessages) {
    kit::ScopedLimits limits(fast());
    Rig r;
    ASSERT_EQ(r.prepare(), 1);
    ASSERT_TRUE(r.fake.waitRequests(255, 1));  // the alarm thread runs
    auto drain = [&](size_t want) {
        std::vector<std::pair<int, int>> out;
        kit::waitFor([&] {
            while (AlarmInfo* a = r.p.GetNextAlarm()) out.push_back({a->nAlarmType, a->Channel});
            return out.size() >= want;
        });
        std::this_thread::sleep_for(60ms);
        while (AlarmInfo* a = r.p.GetNextAlarm()) out.push_back({a->nAlarmType, a->Channel});
        return out;
    };
    Bytes s(528, 0);
    s[1] = 1;        // input, channel 1
    s[256 + 3] = 1;  // motion, channel 3
    s[128 + 7] = 1;  // loss, channel 7: beyond the 4 channels
    ASSERT_TRUE(r.fake.sendAlarmStatus(s, kit::SplitPolicy::SingleBytes()));
    using V = std::vector<std::pair<int, int>>;
    EXPECT_EQ(drain(2), (V{{20, 1}, {2, 3}}));
    ASSERT_TRUE(r.fake.sendAlarmStatus(s, kit::SplitPolicy::Random(5, 40)));  // unchanged: nothing
    s[512] = 1;
    s[384 + 0] = 1;
    ASSERT_TRUE(r.fake.sendAlarmStatus(s, kit::SplitPolicy::AtOffset(9)));
    EXPECT_EQ(drain(2), (V{{7, 0}, {5, 0}}));
    const time_t now = time(nullptr);
    struct tm lt{};
    localtime_r(&now, &lt);
    ASSERT_TRUE(r.fake.sendAlarmStatus(Bytes(528, 0)));
    s[512] = 0;
    ASSERT_TRUE(r.fake.sendAlarmStatus(s));
    std::vector<AlarmInfo> again;
    kit::waitFor([&] {
        while (AlarmInfo* a = r.p.GetNextAlarm()) again.push_back(*a);
        return again.size() >= 3;
    });
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0].nAlarmType, 5);  // channel by channel: 0 blind, 1 input, 3 motion
    EXPECT_EQ(again[1].nAlarmType, 20);
    EXPECT_EQ(again[2].nAlarmType, 2);
    EXPECT_EQ(again[0].AlarmTime.year, lt.tm_year + 1900);
    EXPECT_EQ(again[0].AlarmTime.month, lt.tm_mon + 1);
    r.p.StopStream();
}

TEST(SdvrSession, PlaybackOpenPauseResumeSeek) {
    kit::ScopedLimits limits(fast());
    SdvrFakeConfig cfg = withPassword();
    cfg.framesPerSecond = 0;
    cfg.syntheticFrames = 20;
    cfg.loop = false;
    Rig r(cfg);
    ASSERT_EQ(r.prepare(), 1);
    EXPECT_EQ(r.p.PausePlayBack(), 0);  // nothing plays: nothing sent
    EXPECT_TRUE(r.fake.requests(76).empty());
    VideoFileInfo f{};
    f.Channel = 3;
    f.StartTime = Time(2013, 5, 7, 10, 0, 0);
    f.EndTime = Time(2013, 5, 7, 10, 30, 0);
    ASSERT_EQ(r.p.PlayVideoFile(f), 1);
    const auto open = r.fake.requests(73);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].bytes.size(), 24u);
    EXPECT_EQ(open[0].body(), (Bytes{3, 0, 0x00, 0xA0, 0x4E, 0x35, 0, 0}));
    // The device sent its first packets in the same segment as the reply: none is lost.
    std::vector<Bytes> got;
    ASSERT_TRUE(kit::waitFor([&] {
        for (auto& b : r.frames()) got.push_back(b);
        return got.size() >= 20;
    }));
    EXPECT_EQ(got, r.fake.framesSent());

    EXPECT_EQ(r.p.PausePlayBack(), 0);
    EXPECT_EQ(r.p.GetStatus(), Statue_PAUSE);
    ASSERT_TRUE(r.fake.waitRequests(76, 2));
    EXPECT_EQ(r.fake.requests(76)[1].body(), (Bytes{0xea, 0x1d, 0xad, 0x0b, 1, 0, 0, 0}));
    EXPECT_EQ(r.p.ResumePlayBack(), 0);
    EXPECT_EQ(r.p.GetStatus(), Statue_PLAYING);
    ASSERT_TRUE(r.fake.waitRequests(76, 4));
    EXPECT_EQ(r.fake.requests(76)[3].body(), (Bytes{0xea, 0x1d, 0xad, 0x0b, 0, 0, 0, 0}));
    EXPECT_EQ(r.p.SeekPlayBack(Time(0, 0, 0, 10, 0, 0)), 0);
    EXPECT_EQ(r.fake.requests(76).size(), 5u);  // once
    EXPECT_EQ(r.fake.requests(76)[4].body(), (Bytes{0xea, 0x1d, 0xad, 0x0b, 0, 0, 1, 1}));
    EXPECT_EQ(r.p.SeekPlayBack(Time(0, 0, 0, 10, 30, 0)), 0);
    EXPECT_EQ(r.fake.requests(76)[5].body()[7], 100);
    EXPECT_EQ(r.p.GetVideoFrameLeft(), 0);  // flushed
    r.fake.configure([](SdvrFakeConfig& c) { c.seekResult = 0; });
    EXPECT_EQ(r.p.SeekPlayBack(Time(0, 0, 0, 10, 15, 0)), 0);  // a refusal still names command 76
    r.p.StopStream();
}

TEST(SdvrSession, PlaybackRefusals) {
    kit::ScopedLimits limits(fast());
    struct Case {
        uint16_t result, length;
        int expected;
    } cases[] = {{0, 4, -100}, {1, 3, -101}};
    for (const Case& c : cases) {
        SdvrFakeConfig cfg = withPassword();
        cfg.playbackResult = c.result;
        cfg.playbackLength = c.length;
        Rig r(cfg);
        ASSERT_EQ(r.prepare(), 1);
        VideoFileInfo f{};
        EXPECT_EQ(r.p.PlayVideoFile(f), c.expected);
        EXPECT_TRUE(r.fake.connectionClosed(r.fake.requests(73)[0].connection));
        r.p.StopStream();
    }
}

std::vector<fakes::SdvrSearchFile> Files(size_t n) {
    std::vector<fakes::SdvrSearchFile> out;
    for (size_t i = 0; i < n; ++i) {
        fakes::SdvrSearchFile f;
        f.start = SdvrFake::Packed(2013, 5, 7, 10, static_cast<int>(i % 60), 0);
        f.end = SdvrFake::Packed(2013, 5, 7, 10, static_cast<int>(i % 60), 30);
        f.size = static_cast<uint32_t>(1000 + i);
        f.param = static_cast<int8_t>(-1);
        f.code = i % 2 ? 8 : 3;
        out.push_back(f);
    }
    return out;
}

TEST(SdvrSession, SearchPagesWithInterleavedAlarms) {
    kit::ScopedLimits limits(fast());
    SdvrFakeConfig cfg = withPassword();
    cfg.files = Files(250);
    cfg.alarmsBeforeReply = 1;
    Rig r(cfg);
    ASSERT_EQ(r.prepare(), 1);
    EXPECT_EQ(r.p.SearchVideoFile(Time(2013, 5, 7, 0, 0, 0), Time(2013, 5, 7, 23, 59, 59), 2, 3), 250);
    const auto reqs = r.fake.requests(69);
    ASSERT_EQ(reqs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        kit::ByteReader q(reqs[i].bytes);
        EXPECT_EQ(q.le16(10), 14);
        EXPECT_EQ(q.u8(16), 2);
        EXPECT_EQ(q.u8(17), 15);
        EXPECT_EQ(q.le16(26), 100 * i);
        EXPECT_EQ(q.le16(28), 1000);
    }
    std::vector<VideoFileInfo> files;
    std::vector<std::string> names;
    while (VideoFileInfo* v = r.p.GetNextVideoFile()) {
        files.push_back(*v);
        names.emplace_back(v->pFileName ? v->pFileName : "");
    }
    ASSERT_EQ(files.size(), 250u);
    EXPECT_EQ(names[0], "channal:3:13-5-7:10:0.mp4");  // the page's first type code
    EXPECT_EQ(names[101], "channal:3:13-5-7:10:41.mp4");
    EXPECT_EQ(files[0].nFileType, 0);  // code 3 has no file type
    EXPECT_EQ(files[1].nFileType, 7);
    EXPECT_EQ(files[249].nFileSize, 1249u);
    EXPECT_EQ(files[5].Channel, 2);
    EXPECT_EQ(files[5].nParam1, 0xffffffffu);
    EXPECT_EQ(files[5].nFileNameLength, 10u);
    EXPECT_EQ(files[5].EndTime.second, 30);
    EXPECT_EQ(files[5].StartTime.year, 2013);
    r.p.StopStream();
}

TEST(SdvrSession, SearchCombinedTypesAndEmpty) {
    kit::ScopedLimits limits(fast());
    SdvrFakeConfig cfg = withPassword();
    cfg.files = Files(200);
    cfg.fullSearchPages = true;
    Rig r(cfg);
    ASSERT_EQ(r.prepare(), 1);
    EXPECT_EQ(r.p.SearchVideoFile(Time(2013, 5, 7, 0, 0, 0), Time(2013, 5, 7, 23, 0, 0), 0, 1), 400);
    const auto reqs = r.fake.requests(69);
    ASSERT_EQ(reqs.size(), 4u);  // two full pages per run
    EXPECT_EQ(reqs[0].bytes[17], 2);
    EXPECT_EQ(reqs[2].bytes[17], 1);
    int n = 0;
    while (r.p.GetNextVideoFile()) ++n;
    EXPECT_EQ(n, 400);
    r.fake.configure([](SdvrFakeConfig& c) { c.files.clear(); });
    EXPECT_EQ(r.p.SearchVideoFile(Time(2013, 5, 7, 0, 0, 0), Time(2013, 5, 7, 23, 0, 0), 0, 7), 0);
    EXPECT_EQ(r.p.GetNextVideoFile(), nullptr);
    r.p.StopStream();
}

TEST(SdvrSession, SearchStopsAtAnEmptyPage) {
    kit::ScopedLimits limits(fast());
    SdvrFakeConfig cfg = withPassword();
    cfg.files = Files(450);
    cfg.emptyFromPage = 2;
    Rig r(cfg);
    ASSERT_EQ(r.prepare(), 1);
    EXPECT_EQ(r.p.SearchVideoFile(Time(2013, 5, 7, 0, 0, 0), Time(2013, 5, 7, 23, 0, 0), 1, 6), 450);
    EXPECT_EQ(r.fake.requests(69).size(), 3u);  // pages 0, 1 and the empty page 2; not 3 and 4
    int n = 0;
    while (r.p.GetNextVideoFile()) ++n;
    EXPECT_EQ(n, 200);
    r.p.StopStream();
}

// A camera command's answer that comes in two pieces is taken whole: its tail is
// not the answer to the search that follows.
TEST(SdvrSession, ACameraAnswerInPiecesIsNotTheNextRequestsAnswer) {
    kit::ScopedLimits limits(fast());
    SdvrFakeConfig cfg = withPassword();
    cfg.files = Files(50);
    cfg.ptzReplySplit = kit::SplitPolicy::AtOffset(8);
    cfg.ptzReplyGap = 100ms;
    Rig r(cfg);
    ASSERT_EQ(r.prepare(), 1);
    ASSERT_EQ(r.p.DoPtzControlEx(5, 0, 0), 1);
    ASSERT_TRUE(r.fake.waitRequests(7, 1));  // the command holds the control connection's reading
    EXPECT_EQ(r.p.SearchVideoFile(Time(2013, 5, 7, 0, 0, 0), Time(2013, 5, 7, 23, 59, 59), 2, 3), 50);
    EXPECT_EQ(r.fake.misordered(), std::vector<std::string>{});
    r.p.StopStream();
}

TEST(SdvrSession, PtzTableWithDelayedStop) {
    kit::ScopedLimits limits(shrunk(100));
    Rig r;
    ASSERT_EQ(r.prepare(2), 1);
    ASSERT_EQ(r.p.DoPtzControl(9, 0, 7), 1);
    ASSERT_TRUE(r.fake.waitRequests(7, 2));
    auto reqs = r.fake.requests(7);
    const Bytes first = reqs[0].bytes, second = reqs[1].bytes;
    EXPECT_EQ(first.size(), 33u);
    kit::ByteReader a(first), b(second);
    EXPECT_EQ(a.u8(16), 2);  // the session's channel, not the argument
    EXPECT_EQ(a.le32(17), 0x1000Cu);
    EXPECT_EQ(a.le32(29), 100u);
    EXPECT_EQ(b.le32(17), 0x10028u);
    ASSERT_EQ(r.p.DoPtzControl(17, 5, 0), 1);
    ASSERT_TRUE(r.fake.waitRequests(7, 4));
    reqs = r.fake.requests(7);
    kit::ByteReader preset(reqs[2].bytes);
    EXPECT_EQ(preset.le32(17), 0x1001Au);
    EXPECT_EQ(preset.le32(25), 5u);
    // The extended form: one request, command 0 stops. One command at a time
    // (a newer one waiting would replace the older).
    ASSERT_TRUE(kit::waitFor([&] { return r.p.CameraCommands() == 0; }));
    ASSERT_EQ(r.p.DoPtzControlEx(0, 0, 0), 1);
    ASSERT_TRUE(r.fake.waitRequests(7, 5));
    ASSERT_TRUE(kit::waitFor([&] { return r.p.CameraCommands() == 0; }));
    ASSERT_EQ(r.p.DoPtzControlEx(3, 0, 0), 1);
    ASSERT_TRUE(r.fake.waitRequests(7, 6));
    std::this_thread::sleep_for(400ms);
    reqs = r.fake.requests(7);
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(kit::ByteReader(reqs[4].bytes).le32(17), 0x10028u);
    EXPECT_EQ(kit::ByteReader(reqs[5].bytes).le32(17), 0u);
    r.p.StopStream();
}

TEST(SdvrSession, PtzStopComesAbout300msLater) {
    kit::ScopedLimits limits(shrunk(100));
    Rig r;
    ASSERT_EQ(r.prepare(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(r.p.DoPtzControl(5, 0, 0), 1);
    ASSERT_TRUE(r.fake.waitRequests(7, 2));
    const auto dt = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(dt, 290ms);
    EXPECT_LT(dt, 300ms + kit::kStopBound);  // not a receive limit, however late the threads woke
    r.p.StopStream();
}

// A stop cuts short the pauses a session takes for its device: a camera move's
// hold (its stop code still goes, so the camera is not left moving) and the settle
// pause before a search, which then gives up at once. After the stop no command
// starts: there is no session to send it in.
TEST(SdvrSession, AStopCutsTheHoldsShort) {
    kit::ScopedLimits limits(shrunk(1000));
    SdvrFakeConfig cfg = withPassword();
    cfg.files = Files(3);
    Rig r(cfg);
    ASSERT_EQ(r.prepare(), 1);
    ASSERT_EQ(r.p.DoPtzControl(5, 0, 0), 1);
    // The device has answered and the thread has taken the answer: it is in its
    // 3 s hold (or about to begin it, which the stop then finds cut).
    ASSERT_TRUE(r.fake.waitAnswered(7, 1));
    ASSERT_TRUE(kit::waitFor([&] { return kit::UnreadFrom(r.fake.port()) == 0; }));
    auto start = std::chrono::steady_clock::now();
    r.p.StopStream();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kit::kStopBound);
    // The stop code, then stop-live and end-session close the control connection's traffic.
    ASSERT_TRUE(r.fake.waitRequests(2, 1));  // sent before the stop returned; the fake may still be reading them
    std::vector<int> tail;
    for (const auto& q : r.fake.requests())
        if (q.connection == r.fake.requests(0)[0].connection && q.command != 255) tail.push_back(q.command);
    EXPECT_EQ(tail, (std::vector<int>{0, 7, 7, 3, 2}));
    EXPECT_EQ(kit::ByteReader(r.fake.requests(7)[1].bytes).le32(17), 0x10028u);
    EXPECT_EQ(r.p.DoPtzControlEx(3, 0, 0), 0);

    ASSERT_EQ(r.prepare(), 1);
    const kit::ScopedFrameProbe probe({});
    auto search = std::async(std::launch::async, [&] {
        return r.p.SearchVideoFile(Time(2013, 5, 7, 0, 0, 0), Time(2013, 5, 7, 23, 0, 0), 1, 0);
    });
    // The search holds the session: it is in its 10 s settle pause, or about to
    // begin it, which the stop then finds cut.
    ASSERT_TRUE(probe.awaitReached(vor::FramePoint::Locked, 1));
    start = std::chrono::steady_clock::now();
    r.p.StopStream();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kit::kStopBound);
    ASSERT_EQ(search.wait_for(kit::kWaitLimit), std::future_status::ready);
    EXPECT_EQ(search.get(), 0);
    EXPECT_EQ(r.p.GetNextVideoFile(), nullptr);
}

// ---- stops, commands and cycles ----

// Fills the client's side of every connection to the device's port, whose
// device reads nothing more: the next send on them waits for room.
void FillSendBuffers(uint16_t port) {
    const std::vector<uint8_t> junk(65536, 0xee);
    const std::vector<int> toDevice = kit::SocketsTo(port);
    ASSERT_FALSE(toDevice.empty());
    // Room comes back for a while as the kernel moves what was queued to the
    // device's side: full once a few passes in a row find none.
    for (int quiet = 0; quiet < 3;) {
        bool took = false;
        for (const int fd : toDevice)
            while (::send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) took = true;
        quiet = took ? 0 : quiet + 1;
        std::this_thread::sleep_for(20ms);
    }
}

// Production time limits: nothing in a stop may wait them out.
kit::ScopedLimits::Values production(int stopMs = 500) {
    return {.connectMs = 15000, .recvMs = 15000, .sendMs = 15000, .sleepPercent = 100, .stopMs = stopMs};
}

SdvrFakeConfig streaming() {
    SdvrFakeConfig cfg = withPassword();
    cfg.loop = true;
    cfg.framesPerSecond = 100;
    return cfg;
}

// A device that goes silent mid-stream (neither answers nor closes; in the second
// row it also stops reading, so the stop's messages find no room) while a camera
// command waits for its reply: one stop, or the destruction, ends within a second.
TEST(SdvrSession, ASilentDeviceHoldsNoStopAndNoDestruction) {
    kit::ScopedLimits limits(production());
    for (const bool reading : {true, false}) {
        for (const bool destroy : {false, true}) {
            Rig r(streaming());
            ASSERT_EQ(r.prepare(), 1);
            ASSERT_EQ(r.p.StartStream(), 1);
            ASSERT_TRUE(kit::waitFor([&] { return r.p.GetStatus() == Statue_PLAYING; }));
            r.fake.freeze();
            ASSERT_EQ(r.p.DoPtzControl(5, 0, 0), 1);
            ASSERT_TRUE(r.fake.waitRequests(7, 1));  // the command waits for its reply
            if (!reading) {
                r.fake.stopReading();
                FillSendBuffers(r.fake.port());
            }
            const auto t0 = std::chrono::steady_clock::now();
            if (destroy) r.owned.reset();
            else r.p.StopStream();
            EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound) << "reading " << reading << ", destroy " << destroy;
            if (!destroy) {
                EXPECT_EQ(r.p.CameraCommands(), 0);
                EXPECT_EQ(r.p.GetStatus(), Statue_STOPPED);
            }
        }
    }
}

// A device that stops reading with its window shut while the keep-alive goes
// out: the keep-alive waits for room holding the control connection's send lock,
// and a camera command, or a search under the session lock, queues behind it.
// The stop and the destruction end them within their bound, not at the send
// limit.
TEST(SdvrSession, AKeepAliveBlockedOnADeviceThatReadsNothingHoldsNeitherAStopNorTheDestruction) {
    // Keep-alives every 0.6 s; every wait on the device at its production limit.
    kit::ScopedLimits limits({.connectMs = 15000, .recvMs = 15000, .sendMs = 15000, .sleepPercent = 10, .stopMs = 500});
    // The search's call runs on the object: only a stop may end it.
    const struct {
        bool search;
        bool destroy;
    } rows[] = {{false, false}, {false, true}, {true, false}};
    for (const auto [search, destroy] : rows) {
        {
            SCOPED_TRACE(std::string(search ? "search" : "camera command") + (destroy ? ", destruction" : ", stop"));
            Rig r(streaming());
            ASSERT_EQ(r.prepare(), 1);
            ASSERT_EQ(r.p.StartStream(), 1);
            ASSERT_TRUE(kit::waitFor([&] { return r.p.GetStatus() == Statue_PLAYING; }));
            r.fake.freeze();
            r.fake.stopReading();
            const std::vector<int> sockets = kit::SocketsTo(r.fake.port());
            ASSERT_EQ(sockets.size(), 2u);
            const bool blocked = kit::BlockASend(sockets);
            ASSERT_TRUE(blocked) << "no keep-alive waited on the full connection";
            const int queuedBefore = kit::ThreadsWaitingForALock();
            std::future<int> searched;
            if (search) {
                searched = std::async(std::launch::async, [&p = r.p] {
                    return p.SearchVideoFile(Time(2013, 5, 7, 0, 0, 0), Time(2013, 5, 7, 23, 59, 59), 2, 3);
                });
            } else {
                ASSERT_EQ(r.p.DoPtzControl(5, 0, 0), 1);
            }
            ASSERT_TRUE(kit::waitFor([&] { return kit::ThreadsWaitingForALock() > queuedBefore; }))
                << "nothing queued behind the keep-alive";
            stops::EndAgainstASilentDevice("SDVR keep-alive", r.owned, destroy);
            if (search) {
                EXPECT_EQ(searched.wait_for(kit::kStopBound), std::future_status::ready);
            }
        }
    }
}

// The stop's messages wait for room before the stop deadline; a second stop from
// another thread, or the destruction, ends that wait at once.
TEST(SdvrSession, ASecondStopCutsTheFirstStopsWait) {
    kit::ScopedLimits limits(production(10000));
    for (const bool destroy : {false, true}) {
        Rig r(streaming());
        ASSERT_EQ(r.prepare(), 1);
        ASSERT_EQ(r.p.StartStream(), 1);
        r.fake.freeze();
        r.fake.stopReading();
        FillSendBuffers(r.fake.port());
        const kit::ScopedFrameProbe probe({});
        auto first = std::async(std::launch::async, [&] { r.p.StopStream(); });
        ASSERT_TRUE(probe.awaitCounted(1));  // begun: a later stop cuts its waits, now or when they come
        ASSERT_EQ(first.wait_for(300ms), std::future_status::timeout);  // waiting for room
        const auto t0 = std::chrono::steady_clock::now();
        if (destroy) r.owned.reset();
        else r.p.StopStream();
        EXPECT_EQ(first.wait_for(kit::kStopBound), std::future_status::ready) << destroy;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound) << destroy;
    }
}

// A command whose reply never comes holds neither a new start nor a new session
// (before, StartStream waited behind it for the whole receive limit).
TEST(SdvrSession, ACommandAwaitingItsReplyHoldsNoStart) {
    kit::ScopedLimits limits(production());
    SdvrFakeConfig cfg = streaming();
    cfg.answerPtz = false;
    Rig r(cfg);
    ASSERT_EQ(r.prepare(), 1);
    ASSERT_EQ(r.p.StartStream(), 1);
    ASSERT_EQ(r.p.DoPtzControl(5, 0, 0), 1);
    ASSERT_TRUE(r.fake.waitRequests(7, 1));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r.p.StartStream(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r.prepare(), 1);  // ends the old session: the move gets its stop code
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
    EXPECT_EQ(kit::ByteReader(r.fake.requests(7).back().bytes).le32(17), 0x10028u);
    r.p.StopStream();
    EXPECT_TRUE(r.fake.misordered().empty()) << r.fake.misordered().front();
}

// A held arrow key: commands at 20 a second. At most one runs and one waits, the
// newest replacing it, so no thread piles up and a restart is not held; the
// latest command is the last the camera gets, and none follows the end-session.
TEST(SdvrSession, CameraCommandsAtTwentyASecondDoNotPileUp) {
    kit::ScopedLimits limits(shrunk(100));
    Rig r(streaming());
    ASSERT_EQ(r.prepare(), 1);
    ASSERT_EQ(r.p.StartStream(), 1);
    const int threads = ThreadCount();
    std::atomic<bool> held{true};
    std::thread key([&] {
        for (int i = 0; held; ++i) {
            if (i % 2) r.p.DoPtzControl(5, 0, 0);
            else r.p.DoPtzControlEx(6, 0, 0);
            std::this_thread::sleep_for(50ms);
        }
        r.p.DoPtzControlEx(14, 0, 0);  // the last: zoom out
    });
    int most = 0, mostThreads = 0;
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        most = std::max(most, r.p.CameraCommands());
        mostThreads = std::max(mostThreads, ThreadCount());
        std::this_thread::sleep_for(5ms);
    }
    const auto t0 = std::chrono::steady_clock::now();  // a restart while the key is held
    EXPECT_EQ(r.p.StartStream(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s * kit::kSlow);  // not a command's reply limit
    std::this_thread::sleep_for(300ms);
    most = std::max(most, r.p.CameraCommands());
    held = false;
    key.join();
    EXPECT_LE(most, 2);
    // The key's thread, one command's, and at most one just ended (joined, but
    // not yet gone from the system's list).
    EXPECT_LE(mostThreads, threads + 3);
    ASSERT_TRUE(kit::waitFor([&] { return r.p.CameraCommands() == 0; }));
    ASSERT_TRUE(kit::waitFor([&] { return kit::ByteReader(r.fake.requests(7).back().bytes).le32(17) == 0x10019u; }));
    r.p.StopStream();
    ASSERT_TRUE(r.fake.waitRequests(2, 1));
    EXPECT_EQ(r.p.DoPtzControl(5, 0, 0), 0);
    EXPECT_TRUE(r.fake.misordered().empty()) << r.fake.misordered().front();
}

// Quick Prepare/Start/Stop cycles with random pauses, a held key, stops from
// another thread and destructions right after a start: the device finds every
// message where its tables allow it, and no thread is left behind.
TEST(SdvrSession, QuickCyclesLeaveNothingOutOfOrder) {
    kit::ScopedLimits limits(shrunk(10));
    SdvrFake fake(fakes::FakeOptions{}, streaming());
    const int threads = ThreadCount();
    auto p = std::make_unique<HbParser>();
    auto prepare = [&] {
        std::string a = "127.0.0.1", u = "admin", pw = "pw1234";
        return p->Prepare(a.data(), fake.port(), u.data(), pw.data(), 1, 1);
    };
    const kit::CyclesRun run = kit::RunQuickCycles({.parser = p.get(),
                                                    .prepare = prepare,
                                                    .cycles = 40,
                                                    .maxPauseMs = 40,
                                                    .load = [&](int n) { n % 2 ? p->DoPtzControl(5, 0, 0) : p->DoPtzControlEx(7, 0, 0); },
                                                    .loadEveryMs = 50,
                                                    .destroyEvery = 5,
                                                    .remake = [&]() -> IUSParser& { return *(p = std::make_unique<HbParser>()); },
                                                    .afterStop = [&](int) { EXPECT_EQ(p->GetStatus(), Statue_STOPPED); }});
    p.reset();
    EXPECT_TRUE(kit::waitFor([&] { return ThreadCount() <= threads; }));
    EXPECT_GE(fake.requests(2).size(), static_cast<size_t>(run.started));  // a media request for every stream
    const auto flagged = fake.misordered();
    EXPECT_TRUE(flagged.empty()) << flagged.size() << " flagged, the first: " << flagged.front();
}

// A fake that checks no digest, one raw client connection to it, and that
// client's login.
struct RawClient {
    SdvrFake fake{fakes::FakeOptions{}, [] {
                      SdvrFakeConfig c;
                      c.checkDigest = false;
                      return c;
                  }()};
    const int fd = drills::ConnectLoopback(fake.port());
    ~RawClient() {
        if (fd >= 0) ::close(fd);
    }
    // A further connection of the client's.
    struct Socket {
        int fd = -1;
        ~Socket() {
            if (fd >= 0) ::close(fd);
        }
    };
    bool send(const kit::Bytes& b) const {
        return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    static kit::Bytes login() {
        kit::ByteWriter w;
        w.text("SDVR").le32(0x0c0c0c0c).le16(0).le16(56).le16(0).le16(0).fixedText("admin", 32).zeros(1024 - 48);
        return w;
    }
    // A message of the session: its header with the given length, then body.
    static kit::Bytes message(uint32_t session, uint16_t command, uint16_t length, const kit::Bytes& body) {
        kit::ByteWriter w;
        w.text("SDVR").le32(session).le16(command).le16(length).le16(0).le16(0).bytes(body);
        return w;
    }
};

// The fake's own reading of the tables: each row a client that breaks one rule,
// and what the fake says of it.
TEST(SdvrFake, FlagsWhatTheTablesForbid) {
    auto msg = [](uint32_t session, uint16_t command, uint16_t length, size_t body) {
        kit::ByteWriter w;
        w.text("SDVR").le32(session).le16(command).le16(length).le16(0).le16(0).zeros(body);
        return kit::Bytes(w);
    };
    const uint32_t id = 0x5e551017;
    struct Row {
        const char* rule;
        bool loggedIn;
        std::vector<kit::Bytes> sent;
        const char* flagged;
    } rows[] = {
        {"a command before the login", false, {msg(id, 7, 17, 17)}, "a command before the login"},
        {"a media request before the login", false, {msg(id, 2, 22, 22)}, "no login gave"},
        {"a length the table does not have", true, {msg(id, 7, 16, 17)}, "header length 16 where 17 belongs"},
        {"a session id no login gave", true, {msg(0x1234, 255, 0, 0)}, "session id 00001234 where 5e551017 belongs"},
        {"a command after the end-session", true, {msg(id, 2, 598, 0), msg(id, 255, 0, 0)}, "after the end-session"},
        {"a stop with a length no request left", true, {msg(id, 3, 22, 4)}, "header length 22 where 598 belongs"},
    };
    for (const Row& row : rows) {
        RawClient c;
        ASSERT_GE(c.fd, 0);
        kit::ByteWriter out;
        if (row.loggedIn) out.bytes(RawClient::login());
        for (const auto& m : row.sent) out.bytes(m);
        ASSERT_TRUE(c.send(out));
        EXPECT_TRUE(kit::waitFor([&] { return !c.fake.misordered().empty(); })) << row.rule;
        const auto flagged = c.fake.misordered();
        EXPECT_EQ(flagged.size(), 1u) << row.rule;
        if (!flagged.empty()) {
            EXPECT_NE(flagged[0].find(row.flagged), std::string::npos) << row.rule << ": " << flagged[0];
        }
    }
}

TEST(SdvrSession, ChannelSettingsOnFourChannels) {
    kit::ScopedLimits limits(fast());
    SdvrFakeConfig cfg = withPassword();
    cfg.alarmsBeforeReply = 1;
    Rig r(cfg);
    ASSERT_EQ(r.prepare(), 1);
    ASSERT_EQ(r.p.GetDeviceChanelInfo(), 4);
    const auto reqs = r.fake.requests(44);
    ASSERT_EQ(reqs.size(), 4u);
    // The second request carries the first reply's bytes, with channel 1 and 0x0F.
    Bytes want = r.fake.settings(0);
    want[0] = 1;
    want[5] = 0x0F;
    EXPECT_EQ(reqs[1].body(), want);
    EXPECT_EQ(reqs[0].body(), (Bytes{0, 0, 0, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    std::vector<_ChannelInfoSetting> recs;
    while (_ChannelInfoSetting* c = r.p.GetNextChanelInfo()) recs.push_back(*c);
    ASSERT_EQ(recs.size(), 4u);
    const char* names[] = {"Gate", "Hall", "Yard", "Dock"};
    for (int i = 0; i < 4; ++i) {
        const Bytes s = r.fake.settings(i);
        kit::ByteReader sr(s);
        EXPECT_EQ(recs[i].nChannel, i);
        EXPECT_STREQ(recs[i].szName, names[i]);
        EXPECT_EQ(recs[i].stMain.nLevel, sdvr::FirstValueFromCode(s[9]));
        EXPECT_EQ(recs[i].stMain.nFormat, sdvr::SecondValueFromCode(s[7]));
        EXPECT_EQ(recs[i].stMain.nFrameRate, static_cast<int32_t>(sr.le32(14)));
        EXPECT_EQ(recs[i].stSub.nFrameRate, static_cast<int32_t>(sr.le32(26)));
        EXPECT_EQ(recs[i].stSub.abyOption2[0], 1);
        EXPECT_EQ(recs[i].stMain.abyOption2[2], 1);
        const uint8_t bit = (0x0005 >> i) & 1;
        EXPECT_EQ(recs[i].stAlarm.abyAlarm2[5], bit);
        EXPECT_EQ(recs[i].stAlarm.abyAlarm1[0], 0);
    }
    // Device code 3 reads as 4; record value 4 writes back as 3.
    EXPECT_EQ(recs[2].stMain.nLevel, 4);

    _ChannelInfoSetting w = recs[2];
    std::strcpy(w.szName, "Back yard");
    w.stSub.nLevel = 4;
    w.stSub.nFormat = 0;
    w.stSub.nFrameRate = 12;
    std::memset(w.stAlarm.abyAlarm2, 0, 6);
    w.stAlarm.abyAlarm2[3] = 1;
    const int sent = r.p.SetDeviceChanelInfo(w);
    EXPECT_EQ(sent, 46);
    const auto nameWrite = r.fake.requests(43);
    ASSERT_EQ(nameWrite.size(), 1u);
    kit::ByteReader nw(nameWrite[0].bytes);
    EXPECT_EQ(nw.le16(10), 1275);
    EXPECT_EQ(nw.le32(17), 1275u);
    EXPECT_EQ(nw.text(21, 64), "Back yard");
    // Only the size word and the name with its zero differ from the block the device sent.
    Bytes block = r.fake.lastNameBlock();
    ASSERT_EQ(block.size(), 1275u);
    const Bytes size1275 = kit::ByteWriter().le32(1275);
    std::copy(size1275.begin(), size1275.end(), block.begin() + 1);
    const std::string newName = "Back yard";
    std::copy(newName.begin(), newName.end(), block.begin() + 5);
    block[5 + newName.size()] = 0;
    EXPECT_EQ(nameWrite[0].body(), block);
    const auto sw = r.fake.requests(26);
    ASSERT_EQ(sw.size(), 1u);
    EXPECT_EQ(sw[0].body(), (Bytes{1, 4, 0}));
    ASSERT_TRUE(r.fake.waitRequests(45, 1));
    const Bytes body = r.fake.requests(45)[0].body();
    EXPECT_EQ(body[0], 2);
    EXPECT_EQ(body[19], 0);
    EXPECT_EQ(body[21], 3);
    EXPECT_EQ(kit::ByteReader(body).le32(22), 4u);
    EXPECT_EQ(kit::ByteReader(body).le32(26), 12u);
    // The fake records a request before it takes the settings in.
    EXPECT_TRUE(kit::waitFor([&] { return r.fake.settings(2) == body; }));

    // Channel 255: no name exchange, the full mask switched off.
    _ChannelInfoSetting all{};
    all.nChannel = 255;
    EXPECT_EQ(r.p.SetDeviceChanelInfo(all), 46);
    EXPECT_EQ(r.fake.requests(42).size(), 1u);
    EXPECT_EQ(r.fake.requests(26)[1].body(), (Bytes{0, 0xff, 0xff}));
    r.p.StopStream();
}

TEST(SdvrSession, SettingsWriteEndsWhenTheReplyNeverComes) {
    // A device that answers the name query or the name write only with other
    // messages: the write gives up within the receive limit and sends nothing more.
    kit::ScopedLimits limits(shrunk(5, 400));
    for (const int command : {42, 43}) {
        SdvrFakeConfig cfg = withPassword();
        cfg.chatterOn = command;
        Rig r(cfg);
        ASSERT_EQ(r.prepare(), 1);
        _ChannelInfoSetting w{};
        w.nChannel = 1;
        std::strcpy(w.szName, "Porch");
        auto write = std::async(std::launch::async, [&] { return r.p.SetDeviceChanelInfo(w); });
        const bool ended = write.wait_for(5s * kit::kSlow) == std::future_status::ready;
        if (!ended) r.p.StopStream();  // a stop releases the wait
        EXPECT_TRUE(ended) << command;
        EXPECT_EQ(write.get(), 0) << command;
        EXPECT_TRUE(r.fake.requests(26).empty()) << command;
        EXPECT_TRUE(r.fake.requests(45).empty()) << command;
        r.p.StopStream();
    }
}

TEST(SdvrSession, ChannelSettingsFailAfterThreeAlarms) {
    kit::ScopedLimits limits(fast());
    SdvrFakeConfig cfg = withPassword();
    cfg.alarmsBeforeReply = 3;
    cfg.answerMask = false;
    Rig r(cfg);
    ASSERT_EQ(r.prepare(), 1);
    EXPECT_EQ(r.p.GetDeviceChanelInfo(), -1);
    EXPECT_EQ(r.p.GetNextChanelInfo(), nullptr);
    r.p.StopStream();
}

// A playback asked for on the live stream's connection (which it reuses), its
// opening cut by a stop before the device took it: the stream's bytes still in
// the socket are no sign of that. The stop waits for the device's answer before
// its stop-live carries the playback request's length on the control connection.
TEST(SdvrSession, AStopCuttingAPlaybackOnTheLiveConnectionWaitsForItsAnswer) {
    kit::ScopedLimits limits(shrunk(100));
    SdvrFakeConfig cfg = withPassword();
    cfg.loop = true;
    Rig r(cfg);
    ASSERT_EQ(r.prepare(), 1);
    ASSERT_EQ(r.p.StartStream(), 1);
    ASSERT_TRUE(kit::waitFor([&] { return r.frames().size() >= 2; }));
    const auto live = r.fake.requests(2);
    ASSERT_EQ(live.size(), 1u);
    const auto media = r.fake.connection(live[0].connection);
    ASSERT_TRUE(media);
    media->stall();  // the device is slow to take what comes on the media connection
    const size_t unread = media->unread();
    VideoFileInfo f{};
    f.Channel = 1;
    f.StartTime = Time(2013, 5, 7, 10, 0, 0);
    f.EndTime = Time(2013, 5, 7, 10, 30, 0);
    auto play = std::async(std::launch::async, [&] { return r.p.PlayVideoFile(f); });
    // The request went out (it waits unread at the device); its answer is read 200 ms after it.
    EXPECT_TRUE(kit::waitFor([&] { return media->unread() > unread; }));
    const kit::ScopedFrameProbe probe({});
    const auto t0 = std::chrono::steady_clock::now();
    auto stop = std::async(std::launch::async, [&] { r.p.StopStream(); });
    ASSERT_TRUE(probe.awaitCounted(1));
    // The device takes the request late: until it does, the stop sends nothing on
    // the control connection.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(r.fake.requests(3).empty());
    media->resume();
    stop.get();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
    EXPECT_EQ(play.get(), 0);  // cut
    ASSERT_TRUE(r.fake.waitRequests(3, 1));
    ASSERT_EQ(r.fake.requests(73).size(), 1u);
    EXPECT_EQ(r.fake.requests(3)[0].length, 8);
    EXPECT_TRUE(r.fake.misordered().empty()) << r.fake.misordered().front();
}

// A live start whose answer a stop cut short, and a playback asked for on its
// connection meanwhile that sent nothing (it began stopped): the stop
// still waits for the device to take the live request, whose length its stop-live
// carries, before it sends that on the control connection.
TEST(SdvrSession, APlaybackThatSentNothingLeavesACutLiveStartAwaited) {
    kit::ScopedLimits::Values values = shrunk(100);
    values.stopMs = 2000 * kit::kSlow;  // the stop's window runs from its call, through the kit's hold
    kit::ScopedLimits limits(values);
    Rig r;
    ASSERT_EQ(r.prepare(), 1);
    const int media = static_cast<int>(r.fake.connections());  // the live start's connection is the next
    r.fake.holdNewConnections(true);
    auto start = std::async(std::launch::async, [&] { return r.p.StartStream(); });
    ASSERT_TRUE(kit::waitFor([&] { return static_cast<int>(r.fake.connections()) > media; }));
    // The live request went out (it waits unread at the device); its answer is awaited.
    EXPECT_TRUE(kit::waitFor([&] { return r.fake.connection(media)->unread() > 0; }));
    // The stop raises the operations' signals and is held before the session
    // lock: the start gives up, and the playback takes the lock ahead of the stop.
    kit::ScopedFrameProbe probe({.holdMs = 60000});
    auto stop = std::async(std::launch::async, [&] { r.p.StopStream(); });
    ASSERT_TRUE(probe.awaitCounted(1));
    EXPECT_EQ(start.get(), 0);
    VideoFileInfo f{};
    f.Channel = 1;
    f.StartTime = Time(2013, 5, 7, 10, 0, 0);
    f.EndTime = Time(2013, 5, 7, 10, 30, 0);
    EXPECT_LE(r.p.PlayVideoFile(f), 0);
    probe.release();
    // The device takes the live request late: until it does, the stop sends nothing
    // on the control connection.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(r.fake.requests(3).empty());
    r.fake.connection(media)->resume();
    stop.get();
    ASSERT_TRUE(r.fake.waitRequests(2, 2));  // the live request, the end-session
    EXPECT_TRUE(r.fake.requests(73).empty());
    EXPECT_TRUE(r.fake.misordered().empty()) << r.fake.misordered().front();
}

// After a seek the client's header holds the seek's reply when it read it, and
// the seek's own length when a stop cut that read: a stop-live may carry either,
// and nothing else.
TEST(SdvrFake, AStopAfterASeekMayCarryItsLengthOrItsReplys) {
    const uint32_t id = 0x5e551017;
    auto msg = [&](uint16_t command, uint16_t length, const kit::Bytes& body) {
        return RawClient::message(id, command, length, body);
    };
    const kit::Bytes seek = msg(76, 8, kit::Bytes{0xea, 0x1d, 0xad, 0x0b, 0, 0, 1, 50});
    struct Row {
        uint16_t stopLength;
        bool flagged;
    } rows[] = {{8, false}, {0, false}, {22, true}};
    for (const Row& row : rows) {
        RawClient c;
        ASSERT_GE(c.fd, 0);
        // A keep-alive behind the stop: once it is taken, the stop has been judged.
        ASSERT_TRUE(c.send(kit::Coalesce(
            {RawClient::login(), seek, msg(3, row.stopLength, kit::Bytes{1, 1, 0, 0}), msg(255, 0, {})})));
        ASSERT_TRUE(c.fake.waitRequests(255, 1)) << row.stopLength;
        const auto flagged = c.fake.misordered();
        EXPECT_EQ(flagged.size(), row.flagged ? 1u : 0u) << row.stopLength;
        if (row.flagged && !flagged.empty()) {
            EXPECT_NE(flagged[0].find("header length 22 where 0 belongs"), std::string::npos) << flagged[0];
        }
    }
}

// The device reads the stop and the end-session on the control connection before
// the playback request they follow, still on its way on the media connection (a
// loaded machine reads its connections in any order): the length they carry is
// that request's, which the media connection delivers within the fake's window.
// A length no connection leaves is flagged, and so is one whose request is still
// unread when the window has passed.
TEST(SdvrFake, AStopMayCarryALengthStillOnItsWayOnAnotherConnection) {
    const uint32_t id = 0x5e551017;
    auto msg = [&](uint16_t command, uint16_t length, const kit::Bytes& body) {
        return RawClient::message(id, command, length, body);
    };
    kit::ByteWriter record;
    record.u8(1).u8(0).le32(SdvrFake::Packed(2013, 5, 7, 10, 0, 0)).le16(0);
    const kit::Bytes playback = msg(73, 8, record);
    struct Row {
        const char* what;
        uint16_t stopLength;
        bool mediaRead;
        const char* flagged;  // in both the stop's and the end-session's line; null: none
    } rows[] = {
        {"the playback request read after the stop", 8, true, nullptr},
        {"a length no connection leaves", 22, true, "header length 22 where 598 belongs"},
        {"the playback request unread past the window", 8, false, "header length 8 where 598 belongs"},
    };
    struct Resumed {
        ~Resumed() { kit::LoopbackServer::ResumeAll(); }
    };
    for (const Row& row : rows) {
        RawClient c;
        ASSERT_GE(c.fd, 0);
        ASSERT_TRUE(c.send(RawClient::login()));
        ASSERT_TRUE(c.fake.waitAnswered(0, 1)) << row.what;
        c.fake.holdNewConnections(true);  // the media connection is read only once let go
        const RawClient::Socket media{drills::ConnectLoopback(c.fake.port())};
        ASSERT_GE(media.fd, 0);
        ASSERT_EQ(::send(media.fd, playback.data(), playback.size(), MSG_NOSIGNAL), static_cast<ssize_t>(playback.size()));
        ASSERT_TRUE(kit::waitFor([&] { return c.fake.connections() == 2 && c.fake.connection(1)->unread() >= playback.size(); }))
            << row.what;
        // The device paused, the stop and the end-session wait unread behind the
        // playback request; let go, it reads its connections in turn, the control
        // connection first.
        const Resumed resumed;
        kit::LoopbackServer::PauseAll();
        const kit::Bytes stop = kit::Coalesce({msg(3, row.stopLength, kit::Bytes{1, 1, 0, 0}), msg(2, row.stopLength, {})});
        ASSERT_TRUE(c.send(stop));
        ASSERT_TRUE(kit::waitFor([&] { return c.fake.connection(0)->unread() >= stop.size(); })) << row.what;
        if (row.mediaRead) c.fake.connection(1)->resume();
        kit::LoopbackServer::ResumeAll();
        ASSERT_TRUE(c.fake.waitRequests(2, 1)) << row.what;
        if (row.mediaRead) {
            ASSERT_TRUE(c.fake.waitRequests(73, 1)) << row.what;
            EXPECT_EQ(c.fake.requests().back().command, 73) << row.what;  // read after the stop
        }
        const auto flagged = c.fake.misordered();
        EXPECT_EQ(flagged.size(), row.flagged ? 2u : 0u) << row.what;
        for (const std::string& f : flagged)
            EXPECT_TRUE(row.flagged && f.find(row.flagged) != std::string::npos) << row.what << ": " << f;
    }
}

}  // namespace
