// RmParser against the fake RM device on loopback: sequence numbers and byte
// orders, the control connection's messages, live media, remote playback with
// pause, resume and seek, record search, PTZ and the channel settings.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "VORudero/AllStreamParser/IUSParser.h"
#include "base/Log.h"
#include "VORudero/AllStreamParser/rm/RmParser.h"
#include "tests/fakes/RmFake.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/QuickCycles.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"
#include "tests/parsers/SessionDrills.h"

namespace {

using namespace std::chrono_literals;
using drills::ThreadCount;
using fakes::RmFake;
using fakes::RmFakeConfig;

class RmSession : public ::testing::Test {
protected:
    void SetUp() override { vor::SetLogLevel(vor::LogLevel::Error); }
    void prepare(RmParser& p, const RmFake& fake, int channel = 0, int streamType = 0) {
        char host[] = "127.0.0.1", user[] = "admin", pw[] = "secret";
        ASSERT_EQ(p.Prepare(host, fake.port(), user, pw, channel, streamType), 1);
    }
    kit::ScopedLimits limits{{.connectMs = 2000, .recvMs = 1500, .sendMs = 2000, .sleepPercent = 20}};
};

std::vector<FrameInfo> collect(RmParser& p, size_t n, std::vector<kit::Bytes>* payloads, std::chrono::milliseconds t = kit::kWaitLimit) {
    std::vector<FrameInfo> out;
    kit::waitFor([&] {
        while (FrameInfo* f = p.GetNextFrame()) {
            out.push_back(*f);
            payloads->emplace_back(f->pContent, f->pContent + f->nLength);
        }
        return out.size() >= n;
    }, t);
    return out;
}

TEST_F(RmSession, LiveSequenceByteOrdersAndFrames) {
    RmFake fake({}, {.syntheticFrames = 30, .framesPerSecond = 0});
    RmParser p;
    prepare(p, fake, 0, 0);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECTING);
    ASSERT_EQ(p.StartStream(), 1);

    const auto login = fake.requests(0x30);
    const auto media = fake.requests(3);
    ASSERT_EQ(login.size(), 1u);
    ASSERT_EQ(media.size(), 1u);
    kit::ByteReader l(login[0].bytes), m(media[0].bytes);
    EXPECT_EQ(l.slice(8, 4), (kit::Bytes{25, 0, 0, 0}));  // little-endian
    EXPECT_EQ(m.slice(8, 4), (kit::Bytes{0, 0, 0, 26}));  // the media login: big-endian
    EXPECT_EQ(l.be32(16), 164u);
    EXPECT_EQ(l.text(20, 32), "admin");
    EXPECT_EQ(l.text(52, 32), "secret");
    EXPECT_EQ(l.slice(84, 10), (kit::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x31, 0}));
    EXPECT_EQ(m.be32(28), 1u);
    EXPECT_EQ(m.be32(36), 1u);
    EXPECT_EQ(m.text(40, 32), "admin");
    EXPECT_NE(login[0].connection, media[0].connection);

    std::vector<kit::Bytes> payloads;
    const auto frames = collect(p, 30, &payloads);
    ASSERT_EQ(frames.size(), 30u);
    EXPECT_EQ(payloads, fake.framesOut());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].nFrameType, i % 25 == 0 ? 1u : 0u) << i;
        EXPECT_EQ(frames[i].nTimeStamp, 37230000u + 40u * static_cast<uint32_t>(i)) << i;
    }
    EXPECT_EQ(p.GetStatus(), Statue_PLAYING);

    // The heartbeat comes back byte for byte; a status message before it does not.
    const kit::Bytes hb = fakes::RmHeartbeat(7);
    ASSERT_TRUE(fake.sendControl(kit::Coalesce({fakes::RmDevStatus(), kit::Bytes(48, 0), hb}), kit::SplitPolicy::Random(3, 9)));
    ASSERT_TRUE(kit::waitFor([&] { return fake.controlReceived().size() >= hb.size(); }));
    EXPECT_EQ(fake.controlReceived(), hb);

    ASSERT_TRUE(fake.sendControl(fakes::RmAlarmMessage({fakes::RmAlarmRecord(36, 0x5, 0x4)})));
    AlarmInfo alarm{};
    ASSERT_TRUE(kit::waitFor([&] {
        if (AlarmInfo* a = p.GetNextAlarm()) alarm = *a;
        return alarm.nAlarmType != 0;
    }));
    EXPECT_EQ(alarm.nAlarmType, ALARM_MOTION);
    EXPECT_EQ(alarm.Channel, 2);
    EXPECT_EQ(p.GetNextAlarm(), nullptr);

    p.StopStream();
    EXPECT_TRUE(fake.connection(login[0].connection)->waitPeerClosed());
    EXPECT_TRUE(fake.connection(media[0].connection)->waitPeerClosed());
    EXPECT_EQ(p.GetVideoFrameLeft(), 0);
}

TEST_F(RmSession, RefusedControlLoginStillStreams) {
    RmFake fake({}, {.loginCode = 3, .syntheticFrames = 5, .framesPerSecond = 0});
    RmParser p;
    prepare(p, fake);
    ASSERT_EQ(p.StartStream(), 1);
    const auto login = fake.requests(0x30);
    ASSERT_EQ(login.size(), 1u);
    EXPECT_TRUE(fake.connection(login[0].connection)->waitPeerClosed());
    std::vector<kit::Bytes> payloads;
    EXPECT_GE(collect(p, 5, &payloads).size(), 5u);
    EXPECT_EQ(fake.requests(3).size(), 1u);
    p.StopStream();
}

TEST_F(RmSession, MediaLoginReplies) {
    struct Case {
        const char* name;
        uint32_t w0, w1;
        size_t bytes;
        int result, status;
    } cases[] = {
        {"accepted", 16, 0, 8, 1, Statue_CONNECTED},
        {"refused", 16, 1, 8, 0, Statue_PASSWORD_ERROR},
        {"shorter than 8 bytes", 16, 0, 4, 0, Statue_CONNECT_FAIL},
    };
    for (const Case& c : cases) {
        kit::ScopedLimits quick({.connectMs = 2000, .recvMs = 300, .sendMs = 2000, .sleepPercent = 20});
        RmFake fake({}, {.mediaWord0 = c.w0, .mediaWord1 = c.w1, .mediaReplyBytes = c.bytes, .syntheticFrames = 0});
        RmParser p;
        prepare(p, fake);
        EXPECT_EQ(p.StartStream(), c.result) << c.name;
        EXPECT_EQ(p.GetStatus(), c.status) << c.name;
        p.StopStream();
    }
}

VideoFileInfo recordFile(int channel) {
    VideoFileInfo f{};
    f.Channel = static_cast<int16_t>(channel);
    f.nFileSize = 4096;
    f.StartTime = TimeInfo{2013, 5, 7, 10, 0, 0, 0};
    f.EndTime = TimeInfo{2013, 5, 7, 11, 30, 0, 0};
    return f;
}

TEST_F(RmSession, PlaybackPauseResumeSeek) {
    RmFake fake({}, {.syntheticFrames = 400, .framesPerSecond = 100});
    RmParser p;
    prepare(p, fake, 2, 1);  // a sub stream: playback still takes the time base
    ASSERT_EQ(p.PlayVideoFile(recordFile(2)), 1);  // the playback thread runs
    const auto play = fake.requests(0x34);
    ASSERT_EQ(play.size(), 1u);
    kit::ByteReader r(play[0].bytes);
    EXPECT_EQ(r.u8(21), 0);
    EXPECT_EQ(r.le32(40), 4u);
    EXPECT_EQ(r.slice(44, 16), (kit::Bytes{13, 5, 7, 0, 10, 0, 0, 0, 13, 5, 7, 0, 11, 30, 0, 0}));
    EXPECT_EQ(r.slice(8, 4), (kit::Bytes{25, 0, 0, 0}));

    std::vector<kit::Bytes> payloads;
    const auto frames = collect(p, 10, &payloads);
    ASSERT_GE(frames.size(), 10u);
    EXPECT_EQ(frames[0].nFrameType, 1u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(frames[i].nTimeStamp, 37230000u + 10u * static_cast<uint32_t>(i)) << i;
    EXPECT_EQ(p.GetStatus(), Statue_PLAYING);

    EXPECT_EQ(p.PausePlayBack(), 0);
    EXPECT_TRUE(fake.playbackPaused());
    EXPECT_EQ(p.GetStatus(), Statue_PAUSE);
    {
        // Paused, the device sends nothing: longer than the idle limit is still no silence.
        kit::ScopedLimits shortReads({.connectMs = 2000, .recvMs = 5, .sendMs = 2000, .sleepPercent = 2});
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(p.GetStatus(), Statue_PAUSE);
    }
    while (p.GetNextFrame()) {
    }
    EXPECT_EQ(p.ResumePlayBack(), 0);
    EXPECT_FALSE(fake.playbackPaused());
    EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
    EXPECT_GE(collect(p, 5, &payloads).size(), 5u);  // frames again (one read may bring more than one)
    EXPECT_EQ(p.SeekPlayBack(TimeInfo{0, 0, 0, 10, 15, 0, 0}), 0);
    const auto controls = fake.requests(0x34);
    ASSERT_EQ(controls.size(), 4u);
    EXPECT_EQ(controls[1].bytes[21], 1);
    EXPECT_EQ(controls[2].bytes[21], 0);
    EXPECT_EQ(controls[3].bytes[21], 2);
    EXPECT_EQ(kit::Bytes(controls[3].bytes.begin() + 44, controls[3].bytes.begin() + 51),
              (kit::Bytes{13, 5, 7, 0, 10, 15, 0}));
    for (size_t i = 1; i < 4; ++i) EXPECT_NE(controls[i].connection, play[0].connection);  // one-shot connections
    EXPECT_NE(p.GetStatus(), Statue_NET_ERROR);

    // A new playback closes the running one's connection first.
    ASSERT_EQ(p.PlayVideoFile(recordFile(2)), 1);
    EXPECT_TRUE(fake.connection(play[0].connection)->peerClosed());
    const int second = fake.requests(0x34).back().connection;
    p.StopStream();
    EXPECT_TRUE(fake.connection(second)->waitPeerClosed());
}

TEST_F(RmSession, RefusedPlaybackAndSeek) {
    RmFake fake({}, {.syntheticFrames = 0, .playWord1 = 1});
    RmParser p;
    prepare(p, fake);
    EXPECT_EQ(p.PlayVideoFile(recordFile(0)), 0);
    EXPECT_EQ(p.GetStatus(), Statue_NET_ERROR);
    p.SetStatus(Statue_PLAYING);
    EXPECT_EQ(p.SeekPlayBack(TimeInfo{0, 0, 0, 1, 2, 3, 0}), 0);
    EXPECT_EQ(p.GetStatus(), Statue_NET_ERROR);
}

TEST_F(RmSession, SearchHeadAndRecordsInOneSend) {
    fakes::RmSearchFile a{.size = 1000, .type = 0x10005, .channelMask = 0x6, .name = "rec-a.264", .start = {8, 1, 2}, .end = {8, 30, 0}};
    fakes::RmSearchFile b{.size = 2000, .type = 1, .channelMask = 0, .name = std::string(128, 'N'), .start = {9, 0, 0}, .end = {9, 59, 59}};
    for (bool apart : {false, true}) {
        RmFake fake({}, {.syntheticFrames = 0, .files = {a, b}, .searchHeadApart = apart});
        RmParser p;
        prepare(p, fake, 1);
        const TimeInfo start{2013, 5, 7, 0, 0, 0, 0}, end{2013, 5, 7, 23, 59, 59, 0};
        ASSERT_EQ(p.SearchVideoFile(start, end, 1, 5), 2) << apart;
        EXPECT_EQ(p.GetStatus(), Statue_CONNECTING);
        const auto q = fake.requests(9);
        ASSERT_EQ(q.size(), 1u);
        kit::ByteReader r(q[0].bytes);
        EXPECT_EQ(r.le32(20), 2u);
        EXPECT_EQ(r.le32(24), 2u);
        std::vector<VideoFileInfo> files;
        std::vector<std::string> names;
        while (VideoFileInfo* f = p.GetNextVideoFile()) {
            files.push_back(*f);
            names.emplace_back(f->pFileName);  // terminated, also after 128 name bytes
        }
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(names[0], "rec-a.264");
        EXPECT_EQ(names[1], std::string(128, 'N'));
        EXPECT_EQ(files[0].nFileNameLength, 128u);
        EXPECT_EQ(files[0].nFileSize, 1000u);
        EXPECT_EQ(files[0].nFileType, 5);
        EXPECT_EQ(files[0].Channel, 2);
        EXPECT_EQ(files[1].Channel, 1);  // no channel bit: the searched channel
        EXPECT_EQ(files[0].StartTime.year, 2013);
        EXPECT_EQ(files[0].StartTime.day, 7);
        EXPECT_EQ(files[0].StartTime.hour, 8);
        EXPECT_EQ(files[0].StartTime.minute, 1);
        EXPECT_EQ(files[0].StartTime.second, 2);
        EXPECT_EQ(files[0].EndTime.minute, 30);
        EXPECT_EQ(files[1].EndTime.second, 59);
    }
}

TEST_F(RmSession, SearchFailures) {
    kit::ScopedLimits quick({.connectMs = 2000, .recvMs = 300, .sendMs = 2000, .sleepPercent = 20});
    fakes::RmSearchFile a{.name = "x"};
    struct Case {
        const char* name;
        RmFakeConfig cfg;
    } cases[] = {
        {"total below the head", {.syntheticFrames = 0, .files = {a}, .searchTotal = 4}},
        {"total zero", {.syntheticFrames = 0, .files = {a}, .searchTotal = 0}},
        {"status not 0", {.syntheticFrames = 0, .files = {a}, .searchStatus = 1}},
        {"total beyond the buffer", {.syntheticFrames = 0, .files = {a}, .searchTotal = 8 + 204800 + 148}},
        {"records missing", {.syntheticFrames = 0, .files = {a}, .searchTotal = 8 + 3 * 148}},
    };
    for (const Case& c : cases) {
        RmFake fake({}, c.cfg);
        RmParser p;
        prepare(p, fake);
        EXPECT_EQ(p.SearchVideoFile({2013, 5, 7, 0, 0, 0, 0}, {2013, 5, 7, 1, 0, 0, 0}, 0, 1), -1) << c.name;
        EXPECT_EQ(p.GetStatus(), Statue_NET_ERROR) << c.name;
        EXPECT_EQ(p.GetNextVideoFile(), nullptr) << c.name;
    }
}

TEST_F(RmSession, PtzBlocksOnSeparateConnections) {
    kit::ScopedLimits realTime({.connectMs = 2000, .recvMs = 1500, .sendMs = 2000, .sleepPercent = 100});
    RmFake fake({}, {.syntheticFrames = 0});
    RmParser p;
    prepare(p, fake, 1);
    EXPECT_EQ(p.DoPtzControl(9, 0, 2), 0);  // no session yet: nothing to send it in
    ASSERT_EQ(p.StartStream(), 1);          // control login 25, media login 26
    kit::Lateness lateness;
    ASSERT_EQ(p.DoPtzControl(9, 0, 2), 1);
    ASSERT_TRUE(fake.waitRequests(0x18, 2));
    auto q = fake.requests(0x18);
    kit::ByteReader start(q[0].bytes), stop(q[1].bytes);
    EXPECT_EQ(start.le32(20), 4u);
    EXPECT_EQ(start.le32(24), 1u);
    EXPECT_EQ(stop.le32(20), 2u);  // the session's channel
    EXPECT_EQ(stop.le32(24), 20u);
    EXPECT_NE(q[0].connection, q[1].connection);
    EXPECT_EQ(start.slice(8, 4), (kit::Bytes{27, 0, 0, 0}));
    EXPECT_EQ(stop.slice(8, 4), (kit::Bytes{28, 0, 0, 0}));
    const auto gap = q[1].at - q[0].at;
    EXPECT_GE(gap, 480ms);
    EXPECT_LT(gap, lateness.stretch(1500ms)) << lateness.told();

    ASSERT_EQ(p.DoPtzControl(0, 0, 2), 1);  // command 0: the stop block alone
    ASSERT_TRUE(fake.waitRequests(0x18, 3));
    std::this_thread::sleep_for(600ms);
    q = fake.requests(0x18);
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(kit::ByteReader(q[2].bytes).le32(24), 20u);
    p.StopStream();
    EXPECT_EQ(p.DoPtzControl(9, 0, 2), 0);  // the session is over

    // A command still in its hold when the object goes: the destructor cuts the
    // hold short instead of waiting it out, and the camera still gets its stop block.
    kit::ScopedLimits slow({.connectMs = 2000, .recvMs = 1500, .sendMs = 2000, .sleepPercent = 1000});  // a 5 s hold
    auto held = std::make_unique<RmParser>();
    prepare(*held, fake, 1);
    ASSERT_EQ(held->StartStream(), 1);
    ASSERT_EQ(held->DoPtzControl(9, 0, 2), 1);
    ASSERT_TRUE(fake.waitRequests(0x18, 4));
    const auto t0 = std::chrono::steady_clock::now();
    held.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
    q = fake.requests(0x18);
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(kit::ByteReader(q[4].bytes).le32(24), 20u);
    EXPECT_TRUE(fake.misordered().empty());
}

kit::Bytes patternBlock(size_t n) {
    kit::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
    return b;
}

TEST_F(RmSession, ChannelSettingsReadAndWrite) {
    // The pauses between the pieces of a write at 4 %: they pace the device, which
    // this fake does not need.
    kit::ScopedLimits paced({.connectMs = 2000, .recvMs = 1500, .sendMs = 2000, .sleepPercent = 4});
    // A block longer than 40,448 bytes goes back whole.
    RmFake fake({}, {.syntheticFrames = 0, .model = 0x00010854, .configSize = 50000});
    kit::Bytes block = patternBlock(50000);
    for (int i = 0; i < 16; ++i) {
        block[148 + i] = static_cast<uint8_t>(i % 3);
        block[13480 + i] = static_cast<uint8_t>(i);
        std::memcpy(&block[3612 + 20 * i], ("cam-" + std::to_string(i)).c_str(), 6);
    }
    fake.setConfigBlock(block);
    RmParser p;
    prepare(p, fake);
    ASSERT_EQ(p.GetDeviceChanelInfo(), 16);
    std::vector<_ChannelInfoSetting> read;
    while (_ChannelInfoSetting* s = p.GetNextChanelInfo()) read.push_back(*s);
    ASSERT_EQ(read.size(), 16u);
    const int levels[] = {6, 4, 3};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(read[i].nChannel, i);
        EXPECT_EQ(read[i].stMain.nLevel, levels[i % 3]) << i;
        EXPECT_EQ(read[i].stSub.nFrameRate, i == 0 ? 25 : i) << i;
        EXPECT_EQ(std::string(read[i].szName).substr(0, 4), "cam-");
    }
    ASSERT_EQ(fake.requests(10).size(), 1u);
    ASSERT_EQ(fake.requests(14).size(), 1u);
    EXPECT_NE(fake.requests(10)[0].connection, fake.requests(14)[0].connection);

    _ChannelInfoSetting s = read[3];
    std::strcpy(s.szName, "porch-camera");
    s.stMain.nLevel = 3;
    s.stMain.nFrameRate = 12;
    ASSERT_EQ(p.SetDeviceChanelInfo(s), 1);
    const auto w = fake.requests(15);
    ASSERT_EQ(w.size(), 1u);
    kit::ByteReader wr(w[0].bytes);
    EXPECT_EQ(wr.text(20, 16), "RMCFG-1.0");
    EXPECT_EQ(wr.le32(40), 50000u);
    const kit::Bytes after = fake.configBlock();
    ASSERT_EQ(after.size(), 50000u);
    EXPECT_EQ(after[148 + 3], 2);
    EXPECT_EQ(after[164 + 3], 12);
    EXPECT_EQ(std::string(after.begin() + 3612 + 60, after.begin() + 3620 + 60), "porch-ca");
    size_t changed = 0;
    for (size_t i = 0; i < after.size(); ++i) changed += after[i] != block[i];
    EXPECT_LE(changed, 20u);
    EXPECT_EQ(kit::Bytes(after.begin() + 40448, after.end()), kit::Bytes(block.begin() + 40448, block.end()));
}

TEST_F(RmSession, AllChannelWriteTouchesOnlyTheModelsChannels) {
    kit::ScopedLimits paced({.connectMs = 2000, .recvMs = 1500, .sendMs = 2000, .sleepPercent = 4});  // as above
    RmFake fake({}, {.syntheticFrames = 0, .model = 0x0852});  // four channels
    const kit::Bytes block = patternBlock(20000);
    fake.setConfigBlock(block);
    RmParser p;
    prepare(p, fake);
    _ChannelInfoSetting s{};
    s.nChannel = 255;
    std::strcpy(s.szName, "all");
    s.stMain.nLevel = 4;
    s.stMain.nFormat = 5;
    s.stMain.nFrameRate = 20;
    s.stSub.nLevel = 6;
    s.stSub.nFormat = 3;
    s.stSub.nFrameRate = 7;
    ASSERT_EQ(p.SetDeviceChanelInfo(s), 1);
    const kit::Bytes after = fake.configBlock();
    for (int i = 0; i < 16; ++i) {
        const bool touched = i < 4;
        EXPECT_EQ(after[148 + i], touched ? 1 : block[148 + i]) << i;
        EXPECT_EQ(after[164 + i], touched ? 20 : block[164 + i]) << i;
        EXPECT_EQ(after[13480 + i], touched ? 7 : block[13480 + i]) << i;
        EXPECT_EQ(after[13496 + 4 * i], touched ? 0 : block[13496 + 4 * i]) << i;
    }
    EXPECT_EQ(kit::Bytes(after.begin() + 3612, after.begin() + 3612 + 320), kit::Bytes(block.begin() + 3612, block.begin() + 3612 + 320));

    // Another channel outside 0-15 is refused before anything is sent.
    const size_t reads = fake.requests(14).size();
    s.nChannel = 20;
    EXPECT_LT(p.SetDeviceChanelInfo(s), 0);
    EXPECT_EQ(p.GetStatus(), Statue_NET_ERROR);
    EXPECT_EQ(fake.requests(14).size(), reads);
}

TEST_F(RmSession, WriteRefusals) {
    struct Case {
        const char* name;
        RmFakeConfig cfg;
        int result;
    } cases[] = {
        {"read refused", {.syntheticFrames = 0, .configStatus = 1}, -9},
        {"write refused", {.syntheticFrames = 0, .writeStatus = 1}, -1},
        {"final status refused", {.syntheticFrames = 0, .writeFinalStatus = 1}, -1},
    };
    for (const Case& c : cases) {
        kit::ScopedLimits quick({.connectMs = 2000, .recvMs = 300, .sendMs = 2000, .sleepPercent = 1});
        RmFake fake({}, c.cfg);
        RmParser p;
        prepare(p, fake);
        _ChannelInfoSetting s{};
        s.nChannel = 1;
        EXPECT_EQ(p.SetDeviceChanelInfo(s), c.result) << c.name;
        EXPECT_EQ(p.GetStatus(), Statue_NET_ERROR) << c.name;
    }
}

TEST_F(RmSession, PrepareEndsTheRunningSession) {
    RmFake fake({}, {.syntheticFrames = 1000, .framesPerSecond = 50});
    RmParser p;
    prepare(p, fake);
    ASSERT_EQ(p.StartStream(), 1);
    const int control = fake.requests(0x30)[0].connection;
    const int media = fake.requests(3)[0].connection;
    prepare(p, fake);
    EXPECT_TRUE(fake.connection(control)->waitPeerClosed());
    EXPECT_TRUE(fake.connection(media)->waitPeerClosed());
    ASSERT_EQ(p.StartStream(), 1);
    EXPECT_EQ(kit::ByteReader(fake.requests(0x30).back().bytes).le32(8), 25u);  // numbering starts again
    p.StopStream();
}

TEST_F(RmSession, QuietConnectionsEndTheSession) {
    kit::ScopedLimits quick({.connectMs = 2000, .recvMs = 300, .sendMs = 2000, .sleepPercent = 2});
    RmFake fake({}, {.syntheticFrames = 0});
    RmParser p;
    prepare(p, fake);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_NODATA_ERROR; }));
    // The media thread closed its connection when it gave up.
    EXPECT_TRUE(fake.connection(fake.requests(3)[0].connection)->waitPeerClosed());
    p.StopStream();
    EXPECT_EQ(p.GetStatus(), Statue_NODATA_ERROR);  // a stop leaves the status
}

TEST_F(RmSession, BytesWithoutFramesEndTheLiveSession) {
    kit::ScopedLimits quick({.connectMs = 2000, .recvMs = 300, .sendMs = 2000, .sleepPercent = 2});
    RmFake fake({}, {.syntheticFrames = 3, .framesPerSecond = 0, .foreignChunks = false});
    RmParser p;
    prepare(p, fake);
    ASSERT_EQ(p.StartStream(), 1);
    std::vector<kit::Bytes> payloads;
    ASSERT_EQ(collect(p, 3, &payloads).size(), 3u);
    // Then only bytes that never make a frame: another channel's chunks and noise.
    auto media = fake.connection(fake.requests(3)[0].connection);
    const kit::Bytes junk = kit::Coalesce({fakes::RmChunk(5, true, kit::Bytes(200, 1), 0), kit::Bytes(800, 'n')});
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; p.GetStatus() == Statue_PLAYING && std::chrono::steady_clock::now() - t0 < 5s; ++i) {
        media->send(junk);
        if (i % 20 == 0) fake.sendControl(fakes::RmHeartbeat());  // the control connection stays alive
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(p.GetStatus(), Statue_NODATA_ERROR);
    EXPECT_TRUE(media->waitPeerClosed());
    p.StopStream();
}

// ---- stops, commands and cycles ----

uint32_t PtzCodeOf(const fakes::RmRequest& q) { return kit::ByteReader(q.bytes).le32(24); }

// A device that goes silent mid-stream while a camera move waits for its reply:
// the stop, or the destruction, ends within a second, and the camera still gets
// the stop block, which the stop sends and waits for no longer than its deadline.
TEST_F(RmSession, ASilentDeviceHoldsNoStopAndNoDestruction) {
    kit::ScopedLimits production({.connectMs = 15000, .recvMs = 15000, .sendMs = 15000, .sleepPercent = 100});
    for (const bool destroy : {false, true}) {
        RmFake fake({}, {.syntheticFrames = 25, .framesPerSecond = 100, .loop = true});
        auto p = std::make_unique<RmParser>();
        prepare(*p, fake);
        ASSERT_EQ(p->StartStream(), 1);
        ASSERT_TRUE(kit::waitFor([&] { return p->GetStatus() == Statue_PLAYING; }));
        fake.freeze();
        ASSERT_EQ(p->DoPtzControl(9, 0, 0), 1);
        ASSERT_TRUE(fake.waitRequests(0x18, 1));
        const auto t0 = std::chrono::steady_clock::now();
        if (destroy) p.reset();
        else p->StopStream();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound) << destroy;
        ASSERT_TRUE(fake.waitRequests(0x18, 2)) << destroy;
        EXPECT_EQ(PtzCodeOf(fake.requests(0x18)[1]), 20u);
        if (!destroy) { EXPECT_EQ(p->CameraCommands(), 0); }
        EXPECT_TRUE(fake.misordered().empty()) << fake.misordered().front();
    }
}

// The stop block's reply is waited for until the stop deadline; a second stop
// from another thread, or the destruction, ends that wait at once.
TEST_F(RmSession, ASecondStopCutsTheFirstStopsWait) {
    kit::ScopedLimits longStop({.connectMs = 15000, .recvMs = 15000, .sendMs = 15000, .sleepPercent = 100, .stopMs = 10000});
    for (const bool destroy : {false, true}) {
        RmFake fake({}, {.syntheticFrames = 0});
        auto p = std::make_unique<RmParser>();
        prepare(*p, fake);
        ASSERT_EQ(p->StartStream(), 1);
        fake.freeze();
        ASSERT_EQ(p->DoPtzControl(9, 0, 0), 1);
        ASSERT_TRUE(fake.waitRequests(0x18, 1));
        auto first = std::async(std::launch::async, [&, parser = p.get()] { parser->StopStream(); });
        ASSERT_TRUE(fake.waitRequests(0x18, 2));  // the stop block went; its reply never comes
        ASSERT_EQ(first.wait_for(100ms), std::future_status::timeout);
        const auto t0 = std::chrono::steady_clock::now();
        if (destroy) p.reset();
        else p->StopStream();
        EXPECT_EQ(first.wait_for(kit::kWaitLimit), std::future_status::ready) << destroy;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound) << destroy;
    }
}

// A held arrow key: commands at 20 a second. At most one runs and one waits, the
// newest replacing it, so no thread piles up and a restart is not held; the
// latest command is the last the camera gets, and none goes after the stop.
TEST_F(RmSession, CameraCommandsAtTwentyASecondDoNotPileUp) {
    kit::ScopedLimits realTime({.connectMs = 2000, .recvMs = 1500, .sendMs = 2000, .sleepPercent = 100});
    RmFake fake({}, {.syntheticFrames = 25, .framesPerSecond = 50, .loop = true});
    RmParser p;
    prepare(p, fake);
    ASSERT_EQ(p.StartStream(), 1);
    const int threads = ThreadCount();
    std::atomic<bool> held{true};
    std::thread key([&] {
        for (int i = 0; held; ++i) {
            p.DoPtzControl(i % 2 ? 9 : 10, 0, 0);
            std::this_thread::sleep_for(50ms);
        }
        p.DoPtzControl(11, 0, 0);  // the last: device code 3
    });
    int most = 0, mostThreads = 0;
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        most = std::max(most, p.CameraCommands());
        mostThreads = std::max(mostThreads, ThreadCount());
        std::this_thread::sleep_for(5ms);
    }
    kit::Lateness lateness;
    const auto t0 = std::chrono::steady_clock::now();  // a restart while the key is held
    EXPECT_EQ(p.StartStream(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, lateness.stretch(1s * kit::kSlow)) << lateness.told();
    std::this_thread::sleep_for(300ms);
    most = std::max(most, p.CameraCommands());
    held = false;
    key.join();
    EXPECT_LE(most, 2);
    // The key's thread, one command's, and at most one just ended (joined, but
    // not yet gone from the system's list).
    EXPECT_LE(mostThreads, threads + 3);
    ASSERT_TRUE(kit::waitFor([&] { return p.CameraCommands() == 0; }));
    auto q = fake.requests(0x18);
    ASSERT_GE(q.size(), 2u);
    EXPECT_EQ(PtzCodeOf(q[q.size() - 2]), 3u);  // the latest command, then its stop block
    EXPECT_EQ(PtzCodeOf(q.back()), 20u);
    p.StopStream();
    EXPECT_EQ(p.DoPtzControl(9, 0, 0), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake.requests(0x18).size(), q.size());
    EXPECT_TRUE(fake.misordered().empty()) << fake.misordered().front();
}

// Quick Prepare/Start/Stop cycles with random pauses, a held key, stops from
// another thread and destructions right after a start: the device finds every
// block where its tables allow it, and no thread is left behind.
TEST_F(RmSession, QuickCyclesLeaveNothingOutOfOrder) {
    kit::ScopedLimits quick({.connectMs = 2000, .recvMs = 1500, .sendMs = 2000, .sleepPercent = 10});
    RmFake fake({}, {.syntheticFrames = 25, .framesPerSecond = 100, .loop = true});
    const int threads = ThreadCount();
    auto p = std::make_unique<RmParser>();
    auto prepare = [&] {
        char host[] = "127.0.0.1", user[] = "admin", pw[] = "secret";
        return p->Prepare(host, fake.port(), user, pw, 0, 0);
    };
    const kit::CyclesRun run = kit::RunQuickCycles({.parser = p.get(),
                                                    .prepare = prepare,
                                                    .cycles = 40,
                                                    .maxPauseMs = 40,
                                                    .load = [&](int n) { p->DoPtzControl(n % 2 ? 9 : 0, 0, 0); },
                                                    .loadEveryMs = 50,
                                                    .destroyEvery = 5,
                                                    .remake = [&]() -> IUSParser& { return *(p = std::make_unique<RmParser>()); }});
    p.reset();
    EXPECT_TRUE(kit::waitFor([&] { return ThreadCount() <= threads; }));
    EXPECT_EQ(run.failedPrepares, 0);
    EXPECT_GE(fake.requests(0x30).size(), static_cast<size_t>(run.started));  // a control login for every stream
    const auto flagged = fake.misordered();
    EXPECT_TRUE(flagged.empty()) << flagged.size() << " flagged, the first: " << flagged.front();
}

// The fake's own reading of the tables: each row a client that breaks one rule,
// and what the fake says of it.
TEST(RmFake, FlagsWhatTheTablesForbid) {
    auto block = [](uint32_t command, uint32_t length, uint32_t number, bool bigEndianNumber = false,
                    uint32_t session = 0, uint32_t first = 1) {
        kit::ByteWriter w;
        w.be32(first).be32(command);
        if (bigEndianNumber) w.be32(number);
        else w.le32(number);
        w.le32(session).be32(length).zeros(480);
        return kit::Bytes(w);
    };
    const kit::Bytes login = block(0x30, 164, 25);
    struct Row {
        const char* rule;
        std::vector<std::vector<kit::Bytes>> connections;  // the blocks of each connection, one after another
        const char* flagged;
    } rows[] = {
        {"a camera command before the control login", {{block(0x18, 52, 25)}}, "before the control login"},
        {"a media login without the control login", {{block(3, 104, 25, true)}}, "without a control login"},
        {"a length the table does not have", {{login}, {block(9, 41, 26)}}, "length 41 where 40 belongs"},
        {"a block that does not begin with 1", {{login}, {block(10, 32, 26, false, 0, 2)}}, "does not begin with 1"},
        {"a session word no login gave", {{login}, {block(10, 32, 26, false, 7)}}, "session word 7"},
        {"a number below a session's first", {{block(10, 32, 3)}}, "request number 3"},
        {"a second request on a one-shot connection", {{login}, {block(10, 32, 26), block(10, 32, 27)}}, "a second request"},
    };
    for (const Row& row : rows) {
        RmFake fake({}, {.syntheticFrames = 0});
        std::vector<int> fds;
        for (const auto& blocks : row.connections) {
            const int fd = drills::ConnectLoopback(fake.port());
            ASSERT_GE(fd, 0);
            const kit::Bytes out = kit::Coalesce(blocks);
            const size_t before = fake.requests().size();
            ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
            ASSERT_TRUE(kit::waitFor([&] { return fake.requests().size() >= before + blocks.size(); })) << row.rule;
            fds.push_back(fd);
        }
        // The fake takes a request in before it judges it.
        EXPECT_TRUE(kit::waitFor([&] { return !fake.misordered().empty(); })) << row.rule;
        const auto flagged = fake.misordered();
        EXPECT_EQ(flagged.size(), 1u) << row.rule;
        if (!flagged.empty()) {
            EXPECT_NE(flagged[0].find(row.flagged), std::string::npos) << row.rule << ": " << flagged[0];
        }
        for (const int fd : fds) ::close(fd);
    }
}

TEST_F(RmSession, FactoryMakesTheClassForType3) {
    IUSParser* parser = CreateStreamParser(PLAYER_RM);
    ASSERT_NE(dynamic_cast<RmParser*>(parser), nullptr);
    EXPECT_EQ(parser->GetChannelNum(), 16);
    EXPECT_EQ(parser->DoPtzControlEx(9, 0, 0), 0);
    EXPECT_EQ(parser->GetAudioFrameLeft(), 0);
    DestroyStreamParser(parser, PLAYER_RM);
}

// A stop ends every request to the device under way: a search, a playback
// control, a settings read or write waiting for a device that does not answer
// gives up at once, however briefly the stop takes: the request's own signal
// stays raised once the stop has ended.
TEST_F(RmSession, AStopEndsTheRequestsUnderWay) {
    _ChannelInfoSetting setting{};
    setting.nChannel = 1;
    struct Row {
        const char* request;
        uint32_t command;  // the block the device takes first
        std::function<int(RmParser&)> call;
        int cut;  // what the call gives when the stop cuts it
        bool playing = false;  // a playback control: one runs before the device goes quiet
    } rows[] = {
        {"record search", 9, [](RmParser& p) { return p.SearchVideoFile(TimeInfo{2013, 5, 7, 0, 0, 0, 0}, TimeInfo{2013, 5, 7, 23, 0, 0, 0}, 0, 1); }, -1},
        {"pause", 0x34, [](RmParser& p) { return p.PausePlayBack(); }, 0, true},
        {"seek", 0x34, [](RmParser& p) { return p.SeekPlayBack(TimeInfo{0, 0, 0, 10, 15, 0, 0}); }, 0, true},
        {"settings read", 10, [](RmParser& p) { return p.GetDeviceChanelInfo(); }, -1},
        {"settings write", 14, [&](RmParser& p) { return p.SetDeviceChanelInfo(setting); }, -3},
    };
    for (const Row& row : rows) {
        RmFake fake({}, {.syntheticFrames = 0});
        RmParser p;
        prepare(p, fake);
        if (row.playing) { ASSERT_EQ(p.PlayVideoFile(recordFile(0)), 1) << row.request; }
        fake.freeze();  // requests are taken and never answered
        const size_t before = fake.requests(row.command).size();
        auto call = std::async(std::launch::async, [&] { return row.call(p); });
        ASSERT_TRUE(fake.waitRequests(row.command, before + 1)) << row.request;
        std::this_thread::sleep_for(20ms);  // waiting for the answer
        kit::Lateness lateness;
        p.StopStream();
        const auto stopped = std::chrono::steady_clock::now();
        ASSERT_EQ(call.wait_for(kit::kWaitLimit), std::future_status::ready) << row.request;
        // Not the receive limit's 1.5 s for the device.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, lateness.stretch(300ms))
            << row.request << " outlived the stop; " << lateness.told();
        EXPECT_EQ(call.get(), row.cut) << row.request;
        EXPECT_TRUE(fake.misordered().empty()) << row.request;
    }
}

// A pause, resume or seek that waited for the session lock behind a stop finds
// no playback once it has it: it returns at once, sends nothing and leaves the
// status, where it would open a connection of its own and wait the receive
// limit on a device that has gone quiet. The stop holds the lock while it waits
// for the reply to the stop block a camera move left owed.
TEST_F(RmSession, PlaybackControlsThatWaitedBehindAStop) {
    struct Row {
        const char* control;
        std::function<int(RmParser&)> call;
    } rows[] = {
        {"pause", [](RmParser& p) { return p.PausePlayBack(); }},
        {"resume", [](RmParser& p) { return p.ResumePlayBack(); }},
        {"seek", [](RmParser& p) { return p.SeekPlayBack(TimeInfo{0, 0, 0, 10, 15, 0, 0}); }},
    };
    // Camera moves held 5 s; a receive limit far beyond a stop's bound.
    kit::ScopedLimits limits({.connectMs = 2000, .recvMs = 10000, .sendMs = 2000, .sleepPercent = 1000});
    for (const Row& row : rows) {
        RmFake fake({}, {.syntheticFrames = 0});
        RmParser p;
        prepare(p, fake);
        ASSERT_EQ(p.StartStream(), 1) << row.control;  // the session's camera commands may go from here
        ASSERT_EQ(p.PlayVideoFile(recordFile(0)), 1) << row.control;
        ASSERT_EQ(p.DoPtzControl(9, 0, 0), 1) << row.control;
        ASSERT_TRUE(fake.waitRequests(0x18, 1)) << row.control;
        fake.freeze();
        const int status = p.GetStatus();
        auto stop = std::async(std::launch::async, [&] { p.StopStream(); });
        // The stop sends the owed stop block under the session lock, and waits for its reply.
        ASSERT_TRUE(fake.waitRequests(0x18, 2)) << row.control;
        const size_t controls = fake.requests(0x34).size();
        auto control = std::async(std::launch::async, [&] { return row.call(p); });
        stop.get();
        EXPECT_EQ(control.wait_for(kit::kStopBound), std::future_status::ready) << row.control << " outlived the stop";
        EXPECT_EQ(control.get(), 0) << row.control;
        EXPECT_EQ(fake.requests(0x34).size(), controls) << row.control << " reached the device after the stop";
        EXPECT_EQ(p.GetStatus(), status) << row.control;
        EXPECT_TRUE(fake.misordered().empty()) << row.control;
    }
}

}  // namespace
