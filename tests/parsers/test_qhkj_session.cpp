// Qhkj sessions against the fake device: greeting variants, the login and its
// refusals, live requests for both stream kinds, acknowledgements, keep-alives,
// silence, audio through the player's ADPCM decoding, alarms and the channel
// count, record search, playback with pause, resume and seek, and PTZ; stops
// against a device gone silent, playback controls and PTZ only in an open
// session, and quick stop/start cycles that send nothing out of order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "VORudero/AllStreamParser/IUSParser.h"
#include "VORudero/AllStreamParser/qhkj/Qhkj.h"
#include "VORudero/AllStreamParser/qhkj/QhkjParser.h"
#include "VORudero/AudioPlayer.h"
#include "VORudero/ImaAdpcm.h"
#include "tests/fakes/QhkjFake.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/HostileProxy.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/QuickCycles.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Times.h"
#include "tests/kit/Wait.h"
#include "tests/parsers/LogCapture.h"
#include "tests/parsers/SessionStops.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakes::QhkjFake;
using fakes::QhkjFakeConfig;

kit::ScopedLimits::Values scaled(int percent) {
    return {.connectMs = 2000, .recvMs = 2000, .sendMs = 2000, .sleepPercent = percent};
}

using kit::Time;

// Local time is UTC+8 without daylight saving.
class QhkjSession : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "QST-8", 1);
        ::tzset();
    }
};

QhkjFakeConfig Quiet() {
    QhkjFakeConfig c;
    c.password = "pw";
    c.framesPerSecond = 0;
    return c;
}

struct Rig {
    QhkjFake fake;
    QhkjParser p;
    explicit Rig(QhkjFakeConfig cfg = Quiet()) : fake(fakes::FakeOptions{}, std::move(cfg)) {}
    int prepare(int channel = 0, int streamType = 0, std::string user = "admin", std::string password = "pw") {
        std::string a = "http://127.0.0.1";
        return p.Prepare(a.data(), fake.port(), user.data(), password.data(), channel, streamType);
    }
    int start(int channel = 0, int streamType = 0) {
        if (prepare(channel, streamType) != 1) return -100;
        return p.StartStream();
    }
    std::vector<FrameInfo> frames(size_t n, std::vector<kit::Bytes>* payloads = nullptr) {
        std::vector<FrameInfo> out;
        kit::waitFor([&] {
            while (FrameInfo* f = p.GetNextFrame()) {
                out.push_back(*f);
                if (payloads) payloads->emplace_back(f->pContent, f->pContent + f->nLength);
            }
            return out.size() >= n;
        });
        return out;
    }
};

// A request as the table lays it out: "AAAA", length, header, body.
kit::ByteWriter Request(uint32_t command, uint32_t bodyLength) {
    kit::ByteWriter w;
    w.text("AAAA").le32(16 + bodyLength).le32(command).le32(0).le32(10).le32(bodyLength);
    return w;
}

TEST_F(QhkjSession, GreetingVariants) {
    // The receive limit holds a greeting sent a byte at a time, whose pauses a
    // loaded machine stretches.
    kit::ScopedLimits limits({.connectMs = 2000, .recvMs = 1000 * kit::kSlow, .sendMs = 2000, .sleepPercent = 10});
    struct Case {
        const char* name;
        std::function<void(QhkjFakeConfig&)> set;
        int result;
        int status;
    } cases[] = {
        {"16 bytes", [](auto&) {}, 1, Statue_PLAYING},
        {"1024 bytes in pieces", [](auto& c) { c.greetingSize = 1024; c.greetingSplit = kit::SplitPolicy::Random(2, 60); }, 1,
         Statue_PLAYING},
        {"16 bytes one by one", [](auto& c) { c.greetingSplit = kit::SplitPolicy::SingleBytes(); }, 1, Statue_PLAYING},
        {"version 9", [](auto& c) { c.protocolVersion = 9; }, 0, Statue_CONNECT_FAIL},
        {"another tag", [](auto& c) { c.greetingTag = "HEAD"; }, 0, Statue_CONNECT_FAIL},
        {"no greeting", [](auto& c) { c.greet = false; }, 0, Statue_CONNECT_FAIL},
        {"closed at once", [](auto& c) { c.greet = false; c.closeAfterGreeting = true; }, 0, Statue_CONNECT_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testlog::LogCapture log;
        QhkjFakeConfig cfg = Quiet();
        cfg.syntheticFrames = 3;
        c.set(cfg);
        Rig rig(cfg);
        EXPECT_EQ(rig.start(), c.result);
        if (c.result == 1) {
            EXPECT_EQ(rig.frames(3).size(), 3u);
            EXPECT_EQ(rig.p.GetStatus(), Statue_PLAYING);  // nothing of the greeting was taken for a frame
        } else {
            EXPECT_EQ(rig.p.GetStatus(), c.status);
            EXPECT_TRUE(rig.fake.requests(0x1101).empty());
            EXPECT_NE(log.text().find("------------------"), std::string::npos);
        }
        rig.p.StopStream();
        EXPECT_EQ(rig.p.GetStatus(), Statue_STOPPED);
    }
}

TEST_F(QhkjSession, LoginAndLiveRequestBytes) {
    kit::ScopedLimits limits(scaled(10));
    for (int streamType : {0, 1}) {
        QhkjFakeConfig cfg = Quiet();
        cfg.syntheticFrames = 2;
        Rig rig(cfg);
        ASSERT_EQ(rig.start(2, streamType), 1);
        ASSERT_TRUE(rig.fake.waitRequests(0x1201, 1));
        EXPECT_EQ(rig.fake.requests(0x1101)[0].frame,
                  kit::Bytes(Request(0x1101, 140).le32(1).le32(0).fixedText("admin", 36).fixedText("pw", 36).zeros(60)));
        kit::ByteWriter live = Request(0x1201, 36).le32(0);
        if (streamType == 0)
            live.le64(4).le64(0);
        else
            live.le64(0).le64(4);
        EXPECT_EQ(rig.fake.requests(0x1201)[0].frame, kit::Bytes(live.zeros(8).le64(4))) << streamType;
        // The login went out first.
        const auto reqs = rig.fake.requests();
        ASSERT_GE(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].command, 0x1101u);
        EXPECT_EQ(reqs[1].command, 0x1201u);
    }
}

TEST_F(QhkjSession, RefusedLoginsKeepTheSessionUp) {
    kit::ScopedLimits limits(scaled(10));
    const struct {
        uint32_t reason;
        int status;
    } cases[] = {{2, Statue_PASSWORD_ERROR}, {3, -6}, {4, Statue_LOGIN_LOCKED}};
    for (const auto& c : cases) {
        QhkjFakeConfig cfg = Quiet();
        cfg.refuseReason = c.reason;
        Rig rig(cfg);
        ASSERT_EQ(rig.start(), 1);
        ASSERT_TRUE(kit::waitFor([&] { return rig.p.GetStatus() == c.status; })) << c.reason;
        // Still connected and read: an alarm behind the refusal is queued.
        rig.fake.sendMessage(0x9000002, kit::ByteWriter().le32(0).le64(1));
        EXPECT_TRUE(kit::waitFor([&] { return rig.p.GetNextAlarm() != nullptr; })) << c.reason;
        EXPECT_EQ(rig.p.GetStatus(), c.status);
    }
    // Wrong credentials are refused by the device with reason 2.
    Rig rig;
    ASSERT_EQ(rig.prepare(0, 0, "admin", "wrong"), 1);
    ASSERT_EQ(rig.p.StartStream(), 1);
    EXPECT_TRUE(kit::waitFor([&] { return rig.p.GetStatus() == Statue_PASSWORD_ERROR; }));
}

TEST_F(QhkjSession, LiveFramesAndAcknowledgements) {
    kit::ScopedLimits limits(scaled(5));
    QhkjFakeConfig cfg = Quiet();
    cfg.syntheticFrames = 45;  // a key frame every 10: runs of nine P frames
    cfg.split = kit::SplitPolicy::Random(11, 700);
    Rig rig(cfg);
    ASSERT_EQ(rig.start(), 1);
    std::vector<kit::Bytes> payloads;
    const auto frames = rig.frames(45, &payloads);
    ASSERT_EQ(frames.size(), 45u);
    EXPECT_EQ(payloads, rig.fake.payloadsSent());
    const auto sent = rig.fake.videoSent();
    std::vector<uint32_t> expectedAcks;
    int pCount = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(frames[i].nFrameType, sent[i].key ? 1u : 0u);
        EXPECT_EQ(frames[i].nCodecType, 0u);
        // 10:00:00.123456 UTC + 40 ms a frame, as local time of day (UTC+8) in whole seconds.
        EXPECT_EQ(frames[i].nTimeStamp, (18u * 3600 + static_cast<uint32_t>(0.123456 + i * 0.04)) * 1000) << i;
        if (sent[i].key) {
            expectedAcks.push_back(sent[i].echo);
        } else if (++pCount == 8) {
            expectedAcks.push_back(sent[i].echo);
            pCount = 0;
        }
    }
    ASSERT_TRUE(rig.fake.waitRequests(0x150B, expectedAcks.size()));
    std::this_thread::sleep_for(50ms);
    std::vector<uint32_t> acks;
    for (const auto& q : rig.fake.requests(0x150B)) {
        EXPECT_EQ(q.frame, kit::Bytes(Request(0x150B, 44).le32(0).le32(1).zeros(24).le32(kit::ByteReader(q.frame).le32(24 + 32)).zeros(8)));
        acks.push_back(kit::ByteReader(q.frame).le32(24 + 32));
    }
    EXPECT_EQ(acks, expectedAcks);
    EXPECT_EQ(rig.p.GetStatus(), Statue_PLAYING);
    rig.p.StopStream();
    EXPECT_EQ(rig.p.GetStatus(), Statue_STOPPED);
    EXPECT_EQ(rig.p.GetVideoFrameLeft(), 0);
}

TEST_F(QhkjSession, KeepAlivesEvery201CyclesWhileMediaFlows) {
    kit::ScopedLimits limits(scaled(10));  // a cycle of 2.5 ms: 201 cycles are at least 0.5 s
    QhkjFakeConfig cfg = Quiet();
    cfg.framesPerSecond = 25;
    cfg.loop = true;
    Rig rig(cfg);
    ASSERT_EQ(rig.start(), 1);
    kit::Lateness lateness;
    ASSERT_TRUE(rig.fake.waitRequests(0, 3, 10s * kit::kSlow));
    const auto ka = rig.fake.requests(0);
    for (const auto& q : ka) EXPECT_EQ(q.frame, kit::Bytes(kit::ByteWriter().text("AAAA").le32(0)));
    for (size_t i = 1; i < ka.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(ka[i].at - ka[i - 1].at);
        EXPECT_GE(gap, 480ms);
        EXPECT_LE(gap, lateness.stretch(3000ms)) << lateness.told();  // far below a keep-alive every 1000 cycles
    }
    EXPECT_EQ(rig.p.GetStatus(), Statue_PLAYING);
}

TEST_F(QhkjSession, SilenceEndsTheSession) {
    kit::ScopedLimits limits(scaled(5));
    QhkjFakeConfig cfg = Quiet();
    cfg.syntheticFrames = 1;
    Rig rig(cfg);
    ASSERT_EQ(rig.start(), 1);
    EXPECT_TRUE(kit::waitFor([&] { return rig.p.GetStatus() == Statue_PLAYING; }));
    // 401 cycles of 1.25 ms without a receipt above 32 bytes; keep-alives do not count.
    EXPECT_TRUE(kit::waitFor([&] { return rig.p.GetStatus() == Statue_NODATA_ERROR; }));
}

// Bytes that never make a frame are no better than silence: a playing session
// fed endless junk ends in -10 within the idle limit, not in -11 for ever (which
// the live page would never restart) nor in 1.
TEST_F(QhkjSession, JunkInsteadOfFramesEndsTheSession) {
    kit::ScopedLimits limits(scaled(5));
    QhkjFakeConfig cfg = Quiet();
    cfg.framesPerSecond = 100;
    cfg.loop = true;
    QhkjFake fake(fakes::FakeOptions{}, cfg);
    kit::HostileProxy proxy(fake.port(), {}, {});
    QhkjParser p;
    std::string a = "127.0.0.1", u = "admin", pw = "pw";
    ASSERT_EQ(p.Prepare(a.data(), proxy.port(), u.data(), pw.data(), 0, 0), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_PLAYING; }));
    proxy.startJunk();
    kit::Lateness lateness;
    const auto t0 = Clock::now();
    EXPECT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_NODATA_ERROR; })) << p.GetStatus();
    // 401 cycles of 1.25 ms, with room for the polls.
    EXPECT_LT(Clock::now() - t0, lateness.stretch(3s)) << lateness.told();
}

TEST_F(QhkjSession, AudioBlocksPlayThroughTheAdpcmDecoder) {
    kit::ScopedLimits limits(scaled(5));
    QhkjFakeConfig cfg = Quiet();
    cfg.syntheticFrames = 30;
    cfg.audioCodes = kit::ReadFixture("tone-440.ima");
    cfg.audioBlocks = 2;
    cfg.audioTail = 80;  // 416 bytes: two whole blocks
    cfg.bundle = true;
    Rig rig(cfg);
    ASSERT_EQ(rig.start(), 1);
    ASSERT_TRUE(kit::waitFor([&] { return rig.p.GetAudioFrameLeft() >= 30; }));
    // The player's path: each frame's codes decoded with the state carried over.
    ImaAdpcmState state;
    std::vector<int16_t> played;
    kit::Bytes codes;
    while (FrameInfo* f = rig.p.GetNextAudioFrame()) {
        ASSERT_EQ(f->nLength, 320u);
        ASSERT_EQ(f->nCodecType, static_cast<uint32_t>(CODEC_IMA_ADPCM));
        AudioFrame frame{kit::Bytes(f->pContent, f->pContent + f->nLength), f->nCodecType};
        codes.insert(codes.end(), frame.payload.begin(), frame.payload.end());
        PrepareAudioFrame(frame, state);
        ASSERT_EQ(frame.payload.size(), 4 * 320u);
        const auto* s = reinterpret_cast<const int16_t*>(frame.payload.data());
        played.insert(played.end(), s, s + 640);
    }
    // The tone's codes without the block heads, decoded in one piece.
    const kit::Bytes& tone = cfg.audioCodes;
    kit::Bytes expectedCodes(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) expectedCodes[i] = tone[i % tone.size()];
    EXPECT_EQ(codes, expectedCodes);
    std::vector<int16_t> expected(2 * expectedCodes.size());
    ImaAdpcmState fresh;
    ImaAdpcmDecode(expectedCodes.data(), expectedCodes.size(), expected.data(), &fresh);
    EXPECT_EQ(played, expected);
}

TEST_F(QhkjSession, AlarmsAndChannelCount) {
    kit::ScopedLimits limits(scaled(20));  // no video: 401 silent cycles take 2 s
    QhkjFakeConfig cfg = Quiet();
    cfg.syntheticFrames = 0;
    cfg.announceChannels = 8;
    Rig rig(cfg);
    ASSERT_EQ(rig.start(2), 1);
    ASSERT_TRUE(kit::waitFor([&] { return rig.p.GetChannelNum() == 8; }));
    EXPECT_EQ(rig.p.GetStatus(), Statue_CONNECTED);
    const std::time_t before = std::time(nullptr);
    for (uint32_t cmd : {0x9000001u, 0x9000002u, 0x9000003u}) {
        rig.fake.sendMessage(cmd, kit::ByteWriter().le32(0).le64(0), kit::SplitPolicy::SingleBytes());  // nothing
        rig.fake.sendMessage(cmd, kit::ByteWriter().le32(0).le64(1ull << 40), kit::SplitPolicy::AtOffset(13));
    }
    std::vector<AlarmInfo> alarms;
    ASSERT_TRUE(kit::waitFor([&] {
        while (AlarmInfo* a = rig.p.GetNextAlarm()) alarms.push_back(*a);
        return alarms.size() >= 3;
    }));
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(alarms.size(), 3u);
    const int16_t types[] = {ALARM_VIDEO_LOSS, ALARM_MOTION, ALARM_IO_INPUT};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(alarms[i].nAlarmType, types[i]);
        EXPECT_EQ(alarms[i].Channel, 2);
        EXPECT_EQ(alarms[i].AlarmTime.year, 0);
        EXPECT_EQ(alarms[i].AlarmTime.day, 0);
        const int secondOfDay = alarms[i].AlarmTime.hour * 3600 + alarms[i].AlarmTime.minute * 60 + alarms[i].AlarmTime.second;
        const int lo = static_cast<int>((before + 8 * 3600) % 86400), hi = static_cast<int>((after + 8 * 3600) % 86400);
        EXPECT_TRUE(lo <= hi ? secondOfDay >= lo && secondOfDay <= hi : secondOfDay >= lo || secondOfDay <= hi);
    }
    rig.fake.sendMessage(0x9000004, kit::ByteWriter().le32(2));
    EXPECT_TRUE(kit::waitFor([&] { return rig.p.GetStatus() == Statue_CHANNEL_ERROR; }));
    EXPECT_EQ(rig.p.GetChannelNum(), 2);
}

TEST_F(QhkjSession, RecordSearch) {
    kit::ScopedLimits limits(scaled(5));
    QhkjFakeConfig cfg = Quiet();
    cfg.records = {{1, 1367402400, 1367403000}, {0x20004, 1367406000, 1367409600}, {8, 1367409600, 1367409660}};
    Rig rig(cfg);
    ASSERT_EQ(rig.prepare(2), 1);
    const TimeInfo from = Time(2013, 5, 1, 0, 0, 0), to = Time(2013, 5, 1, 23, 59, 59);
    EXPECT_EQ(rig.p.SearchVideoFile(from, to, 9, 9), 3);
    EXPECT_EQ(rig.p.GetStatus(), Statue_CONNECTED);
    const auto q = rig.fake.requests(0x1501);
    ASSERT_EQ(q.size(), 1u);
    // 2013-05-01 00:00:00 at UTC+8 is 2013-04-30 16:00:00 UTC.
    EXPECT_EQ(q[0].frame, kit::Bytes(Request(0x1501, 44).le32(3).le32(1).le64(3).le64(3).le32(1367337600).le32(1367423999)
                                         .le32(0).le32(0xFFFFFFFF).le32(0)));
    std::vector<VideoFileInfo> files;
    for (int i = 0; i < 4; ++i)
        if (VideoFileInfo* f = rig.p.GetNextVideoFile()) files.push_back(*f);
    ASSERT_EQ(files.size(), 3u);
    const int16_t types[] = {1, 4, 8};
    const int startHours[] = {18, 19, 20};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(files[i].nFileType, types[i]);
        EXPECT_EQ(files[i].Channel, 2);
        EXPECT_EQ(files[i].StartTime.year, 2013);
        EXPECT_EQ(files[i].StartTime.hour, startHours[i]);
        EXPECT_EQ(files[i].pFileName, nullptr);
        EXPECT_EQ(files[i].nFileSize, 0u);
    }
    EXPECT_EQ(files[1].EndTime.hour, 20);
    EXPECT_EQ(files[2].EndTime.minute, 1);
}

TEST_F(QhkjSession, SearchEndsOnRefusalSilenceAndRefusedLogin) {
    kit::ScopedLimits limits(scaled(5));
    struct Case {
        const char* name;
        std::function<void(QhkjFakeConfig&)> set;
        int status;
    } cases[] = {
        {"refused", [](auto& c) { c.refuseSearch = true; }, Statue_CONNECTED},
        {"no reply", [](auto& c) { c.answerSearch = false; }, Statue_NODATA_ERROR},
        {"login refused", [](auto& c) { c.refuseReason = 2; c.answerSearch = false; }, Statue_PASSWORD_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QhkjFakeConfig cfg = Quiet();
        cfg.records = {{1, 1367402400, 1367403000}};
        c.set(cfg);
        Rig rig(cfg);
        ASSERT_EQ(rig.prepare(), 1);
        kit::Lateness lateness;
        const auto t0 = Clock::now();
        EXPECT_EQ(rig.p.SearchVideoFile(Time(2013, 5, 1, 0, 0, 0), Time(2013, 5, 2, 0, 0, 0), 0, 0), 0);
        EXPECT_LT(Clock::now() - t0, lateness.stretch(4s)) << lateness.told();
        EXPECT_EQ(rig.p.GetStatus(), c.status);
        EXPECT_EQ(rig.p.GetNextVideoFile(), nullptr);
    }
    // A search on a closed connection, and a stop from another thread, end it as well.
    QhkjFakeConfig cfg = Quiet();
    cfg.answerSearch = false;
    Rig rig(cfg);
    ASSERT_EQ(rig.prepare(), 1);
    std::thread stopper([&] {
        rig.fake.waitRequests(0x1501, 1);
        rig.fake.closeConnections();
    });
    EXPECT_EQ(rig.p.SearchVideoFile(Time(2013, 5, 1, 0, 0, 0), Time(2013, 5, 2, 0, 0, 0), 0, 0), 0);
    stopper.join();
}

TEST_F(QhkjSession, PlaybackPauseResumeAndSeek) {
    kit::ScopedLimits limits(scaled(10));
    QhkjFakeConfig cfg = Quiet();
    cfg.syntheticFrames = 40;
    cfg.partSize = 300;
    cfg.framesPerSecond = 100;
    Rig rig(cfg);
    ASSERT_EQ(rig.prepare(2), 1);
    VideoFileInfo file{};
    file.StartTime = Time(2013, 5, 1, 18, 0, 0);  // 10:00:00 UTC
    file.EndTime = Time(2013, 5, 1, 18, 10, 0);
    ASSERT_EQ(rig.p.PlayVideoFile(file), 1);
    EXPECT_EQ(rig.p.GetStatus(), Statue_CONNECTED);
    ASSERT_TRUE(rig.fake.waitRequests(0x1502, 1));
    EXPECT_EQ(rig.fake.requests(0x1502)[0].frame,
              kit::Bytes(Request(0x1502, 44).le32(0xFFFFFFFF).le32(1).le64(4).le64(4).le32(1367402400).le32(1367403000)
                             .le32(0).le32(15).le32(0)));
    std::vector<kit::Bytes> payloads;
    const auto frames = rig.frames(10, &payloads);
    ASSERT_GE(frames.size(), 10u);
    const auto sent = rig.fake.payloadsSent();
    for (size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(payloads[i], sent[i]) << i;  // parts of 300 bytes put together
        EXPECT_EQ(frames[i].nFrameType, 1u);
        EXPECT_EQ(frames[i].nTimeStamp, (18u * 3600 + static_cast<uint32_t>(i * 0.04)) * 1000);
    }
    EXPECT_NE(rig.p.GetStatus(), Statue_PLAYING);  // playback data leaves the status

    EXPECT_EQ(rig.p.PausePlayBack(), 68);
    EXPECT_EQ(rig.p.GetStatus(), Statue_PAUSE);
    ASSERT_TRUE(rig.fake.waitRequests(0x1507, 1));
    EXPECT_EQ(rig.fake.requests(0x1507)[0].frame, kit::Bytes(Request(0x1507, 44).le32(0).le32(1).zeros(36)));
    ASSERT_TRUE(kit::waitFor([&] { return !rig.fake.playbackRunning(); }));
    // Whatever was on its way is taken before the resume asks from the last frame on.
    size_t got = frames.size();
    ASSERT_TRUE(kit::waitFor([&] {
        while (rig.p.GetNextFrame()) ++got;
        return got == rig.fake.playbackFramesSent();
    }));
    std::this_thread::sleep_for(20ms);
    const uint32_t last = 1367402400 + static_cast<uint32_t>((got - 1) * 0.04);

    EXPECT_EQ(rig.p.ResumePlayBack(), 68);
    EXPECT_EQ(rig.p.GetStatus(), Statue_PLAYING);
    ASSERT_TRUE(rig.fake.waitRequests(0x1502, 2));
    EXPECT_EQ(rig.fake.requests(0x1502)[1].frame,
              kit::Bytes(Request(0x1502, 44).le32(0xFFFFFFFF).le32(1).le64(3).le64(3).le32(last).le32(1367403000)
                             .le32(0).le32(15).le32(0)));

    const auto seekAt = Clock::now();
    EXPECT_EQ(rig.p.SeekPlayBack(Time(2013, 5, 1, 18, 5, 0)), 68);
    EXPECT_EQ(rig.p.GetStatus(), Statue_PLAYING);
    ASSERT_TRUE(rig.fake.waitRequests(0x1502, 3));
    const auto reqs = rig.fake.requests();
    const auto seek = std::find_if(reqs.rbegin(), reqs.rend(), [](const auto& r) { return r.command == 0x1502; });
    ASSERT_NE(seek, reqs.rend());
    EXPECT_EQ((seek + 1)->command, 0x1507u);  // the stop right before it
    EXPECT_GE(seek->at - seekAt, 18ms);  // 200 ms scaled after the stop
    EXPECT_EQ(seek->frame, kit::Bytes(Request(0x1502, 44).le32(0xFFFFFFFF).le32(1).le64(3).le64(3).le32(1367402700)
                                          .le32(1367403000).le32(0).le32(15).le32(0)));
    rig.p.StopStream();
    EXPECT_EQ(rig.p.PlaybackFill(), 0u);
}

// A pause, resume or seek after the stop (the player's, on the thread that owns
// it, racing the stop it just made): no session is open, so nothing goes out, the
// status stays the stop's and a seek does not wait out its pause.
TEST_F(QhkjSession, PlaybackControlsAfterAStop) {
    struct Row {
        const char* control;
        std::function<int(QhkjParser&)> call;
    } rows[] = {
        {"pause", [](QhkjParser& p) { return p.PausePlayBack(); }},
        {"resume", [](QhkjParser& p) { return p.ResumePlayBack(); }},
        {"seek", [](QhkjParser& p) { return p.SeekPlayBack(Time(2013, 5, 1, 18, 5, 0)); }},
    };
    for (const Row& row : rows) {
        kit::ScopedLimits limits(scaled(10));
        Rig rig;
        ASSERT_EQ(rig.prepare(), 1) << row.control;
        VideoFileInfo file{};
        file.StartTime = Time(2013, 5, 1, 18, 0, 0);
        file.EndTime = Time(2013, 5, 1, 18, 10, 0);
        ASSERT_EQ(rig.p.PlayVideoFile(file), 1) << row.control;
        ASSERT_TRUE(rig.fake.waitRequests(0x1502, 1)) << row.control;
        rig.p.StopStream();
        const size_t before = rig.fake.requests().size();
        kit::ScopedLimits slow(scaled(2500));  // a seek's pause would be 5 s
        const auto t0 = Clock::now();
        EXPECT_EQ(row.call(rig.p), -1) << row.control;
        EXPECT_LT(Clock::now() - t0, kit::kStopBound) << row.control;
        EXPECT_EQ(rig.p.GetStatus(), Statue_STOPPED) << row.control;
        EXPECT_EQ(rig.fake.requests().size(), before) << row.control;
    }
}

TEST_F(QhkjSession, PtzCommands) {
    kit::ScopedLimits limits(scaled(10));
    QhkjFakeConfig cfg = Quiet();
    cfg.syntheticFrames = 0;
    Rig rig(cfg);
    ASSERT_EQ(rig.start(3), 1);
    const auto t0 = Clock::now();
    EXPECT_EQ(rig.p.DoPtzControl(7, 5, 9), 1);
    ASSERT_TRUE(rig.fake.waitRequests(0x1702, 2));
    auto ptz = rig.fake.requests(0x1702);
    EXPECT_EQ(ptz[0].frame, kit::Bytes(Request(0x1702, 16).le32(3).le32(5).le32(10).le32(5)));
    EXPECT_EQ(ptz[1].frame, kit::Bytes(Request(0x1702, 16).le32(3).le32(5).le32(0).le32(5)));
    EXPECT_GE(ptz[1].at - t0, 45ms);  // 500 ms scaled

    EXPECT_EQ(rig.p.DoPtzControlEx(0, 2, 9), 0);
    ASSERT_TRUE(rig.fake.waitRequests(0x1702, 3));
    // An unmapped command sends nothing, whatever came before.
    EXPECT_NE(rig.p.DoPtzControlEx(3, 2, 9), 0);
    EXPECT_EQ(rig.p.DoPtzControl(15, 2, 9), 0);
    EXPECT_EQ(rig.p.DoPtzControlEx(13, 4, 9), 0);
    ASSERT_TRUE(rig.fake.waitRequests(0x1702, 4));
    std::this_thread::sleep_for(100ms);
    ptz = rig.fake.requests(0x1702);
    ASSERT_EQ(ptz.size(), 4u);
    EXPECT_EQ(ptz[2].frame, kit::Bytes(Request(0x1702, 16).le32(3).le32(2).le32(0).le32(2)));
    EXPECT_EQ(ptz[3].frame, kit::Bytes(Request(0x1702, 16).le32(3).le32(4).le32(13).le32(4)));
}

// A stop ends the class's pauses at once: a PTZ command in its delay is cut and
// the stop sends its stop form before the socket closes, and a StartStream in its
// pause before the live request lets the stop through without waiting it out.
TEST_F(QhkjSession, AStopCutsThePtzDelayAndTheRequestPause) {
    kit::ScopedLimits limits(scaled(2000));  // a PTZ delay of 10 s, a request pause of 4 s: far from a stop's bound
    QhkjFakeConfig cfg = Quiet();
    cfg.syntheticFrames = 0;
    {
        Rig rig(cfg);
        std::thread starter([&] { rig.start(1); });
        ASSERT_TRUE(rig.fake.waitRequests(0x1101, 1));
        const auto t0 = Clock::now();
        rig.p.StopStream();
        EXPECT_LT(Clock::now() - t0, kit::kStopBound);
        starter.join();
        EXPECT_EQ(rig.p.GetStatus(), Statue_STOPPED);
    }
    auto rig = std::make_unique<Rig>(cfg);
    {
        kit::ScopedLimits quick(scaled(10));
        ASSERT_EQ(rig->start(1), 1);
    }
    EXPECT_EQ(rig->p.DoPtzControl(7, 5, 9), 1);
    ASSERT_TRUE(rig->fake.waitRequests(0x1702, 1));
    const auto t0 = Clock::now();
    rig->p.StopStream();
    EXPECT_LT(Clock::now() - t0, kit::kStopBound);
    ASSERT_TRUE(rig->fake.waitRequests(0x1702, 2));
    EXPECT_EQ(rig->fake.requests(0x1702)[1].frame, kit::Bytes(Request(0x1702, 16).le32(1).le32(5).le32(0).le32(5)));
    EXPECT_EQ(rig->p.DoPtzControl(7, 5, 9), 1);  // no session: nothing goes out
    rig.reset();  // the parser waits for no PTZ thread
    EXPECT_LT(Clock::now() - t0, 2 * kit::kStopBound);
}

// A device that falls silent mid-stream (reads, answers and closes nothing)
// while a camera command is in its delay: a stop ends within a second, and so
// does a second stop from another thread; a parser destroyed then goes as quickly.
TEST_F(QhkjSession, ASilentDeviceHoldsNeitherAStopNorTheDestruction) {
    for (const bool destroy : {false, true}) {
        kit::ScopedLimits limits(scaled(10));
        QhkjFakeConfig cfg = Quiet();
        cfg.framesPerSecond = 25;
        cfg.loop = true;
        QhkjFake fake(fakes::FakeOptions{}, cfg);
        auto p = std::make_unique<QhkjParser>();
        std::string a = "127.0.0.1", u = "admin", pw = "pw";
        ASSERT_EQ(p->Prepare(a.data(), fake.port(), u.data(), pw.data(), 0, 0), 1);
        ASSERT_EQ(p->StartStream(), 1);
        ASSERT_TRUE(kit::waitFor([&] { return p->GetStatus() == Statue_PLAYING; }));
        kit::ScopedLimits longDelay(scaled(1000));  // a delay of 5 s
        ASSERT_EQ(p->DoPtzControl(7, 5, 9), 1);
        ASSERT_TRUE(fake.waitRequests(0x1702, 1));
        fake.freeze();
        stops::EndAgainstASilentDevice("QHKJ", p, destroy);
    }
}

// Playback controls and PTZ while a start is connecting, waiting for the
// greeting or pausing after the login go out nowhere: nothing lands on the
// socket before its login, and nothing of an earlier session in a later one.
TEST_F(QhkjSession, ControlsDuringAStartWaitForItsSession) {
    kit::ScopedLimits limits(scaled(100));  // the greeting waits, the pause after the login is 200 ms
    QhkjFakeConfig cfg = Quiet();
    cfg.greetingSplit = kit::SplitPolicy::SingleBytes();
    Rig rig(cfg);
    ASSERT_EQ(rig.prepare(), 1);
    std::atomic<bool> started{false};
    std::thread starter([&] { started = rig.p.StartStream() == 1; });
    for (int i = 0; i < 40 && !started; ++i) {
        rig.p.SeekPlayBack(Time(2013, 5, 1, 18, 5, 0));
        rig.p.PausePlayBack();
        rig.p.ResumePlayBack();
        rig.p.DoPtzControlEx(7, 5, 9);
        std::this_thread::sleep_for(5ms);
    }
    starter.join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(rig.fake.waitRequests(0x1201, 1));  // the start went out; the fake may take it later
    const auto reqs = rig.fake.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].command, 0x1101u);
    EXPECT_EQ(reqs[1].command, 0x1201u);
    // In the session, once it is open, they go.
    EXPECT_EQ(rig.p.DoPtzControlEx(7, 5, 9), 0);
    ASSERT_TRUE(rig.fake.waitRequests(0x1702, 1));
    rig.p.StopStream();
    for (const auto& m : rig.fake.misordered()) ADD_FAILURE() << m;
}

// Quick live cycles with the stop from another thread at any point of the start,
// and PTZ, seeks and pauses all along: the device sees no message out of order.
TEST_F(QhkjSession, QuickCyclesSendNothingOutOfOrder) {
    kit::ScopedLimits limits(scaled(5));
    QhkjFakeConfig cfg = Quiet();
    cfg.framesPerSecond = 100;
    cfg.loop = true;
    Rig rig(cfg);
    auto ptzSeeksAndPauses = [&](int) {
        rig.p.DoPtzControl(7, 5, 9);
        rig.p.SeekPlayBack(Time(2013, 5, 1, 18, 5, 0));
        rig.p.PausePlayBack();
    };
    // The last cycle's start reaches the device, however loaded the machine.
    auto liveAsked = [&] { kit::waitFor([&] { return !rig.fake.requests(0x1201).empty(); }, 10s * kit::kSlow); };
    const kit::CyclesRun run = kit::RunQuickCycles({.parser = &rig.p,
                                                    .prepare = [&] { return rig.prepare(); },
                                                    .cycles = 30,
                                                    .maxPauseMs = 40,
                                                    .load = ptzSeeksAndPauses,
                                                    .awaitUp = liveAsked});
    EXPECT_LT(run.longestStopMs(), static_cast<double>(kit::kStopBound.count()));
    EXPECT_GT(rig.fake.requests(0x1201).size(), 0u);
    for (const auto& m : rig.fake.misordered()) ADD_FAILURE() << m;
}

TEST(QhkjFactory, TypeFourteenMakesTheClass) {
    IUSParser* p = CreateStreamParser(PLAYER_QHKJ);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(dynamic_cast<QhkjParser*>(p), nullptr);
    EXPECT_EQ(p->GetChannelNum(), 0);
    DestroyStreamParser(p, PLAYER_QHKJ);
}

// A stop, a Prepare or an InitConnect from another thread while a search waits
// for a reply the device never sends: the search holds the session lock while
// its receive thread waits, and the operation ends both within a second.
TEST_F(QhkjSession, AnOperationThatEndsTheSessionEndsASearchUnderWay) {
    kit::ScopedLimits limits(scaled(100));  // a search without a reply would wait 10 s
    struct Case {
        const char* name;
        std::function<int(Rig&)> op;
    } cases[] = {
        {"StopStream", [](Rig& r) { r.p.StopStream(); return 1; }},
        {"Prepare", [](Rig& r) { return r.prepare(); }},
        {"InitConnect", [](Rig& r) { std::string a = "127.0.0.1"; return r.p.InitConnect(a.data(), r.fake.port()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QhkjFakeConfig cfg = Quiet();
        cfg.answerSearch = false;
        Rig rig(cfg);
        ASSERT_EQ(rig.prepare(), 1);
        std::atomic<int> found{-1};
        std::thread search([&] { found = rig.p.SearchVideoFile(Time(2013, 5, 1, 0, 0, 0), Time(2013, 5, 2, 0, 0, 0), 0, 0); });
        const bool asked = rig.fake.waitRequests(0x1501, 1);
        const auto t0 = Clock::now();
        EXPECT_EQ(c.op(rig), 1);
        EXPECT_LT(Clock::now() - t0, kit::kStopBound);
        search.join();
        EXPECT_LT(Clock::now() - t0, kit::kStopBound);
        EXPECT_TRUE(asked);
        EXPECT_EQ(found.load(), 0);
    }
}

}  // namespace
