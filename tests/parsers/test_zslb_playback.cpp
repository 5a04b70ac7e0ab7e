// ZSLB record search, remote playback and PTZ against the fake device: the
// request bytes, the record mapping, playback statuses, seeking, frames kept
// under back-pressure, and the PTZ code table with its timed stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VORudero/AllStreamParser/zslb/ZslbParser.h"
#include "tests/fakes/ZslbFake.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Times.h"
#include "tests/kit/Wait.h"
#include "tests/parsers/ZslbRig.h"

namespace {

using namespace std::chrono_literals;
using fakes::ZslbFake;
using fakes::ZslbFakeConfig;
using fakes::ZslbRecordFile;

using zslbrig::fast;
using zslbrig::Rig;

using kit::Time;

std::string nameOf(const VideoFileInfo& f) {
    return std::string(reinterpret_cast<const char*>(f.VideoFileName), strnlen(reinterpret_cast<const char*>(f.VideoFileName), 128));
}

ZslbFakeConfig searchConfig(kit::SplitPolicy split = kit::SplitPolicy::Whole()) {
    ZslbFakeConfig c;
    c.split = split;
    c.files = {
        {1000, 2, 0x08, "ch3-motion.264", {8, 0, 1}, {8, 30, 2}},
        {2000, 1, 0x01, "ch0-timer.264", {9, 1, 2}, {9, 59, 59}},
        {3, 3, 0x8001, "alarm", {0, 0, 0}, {0, 0, 1}},
        {4, 4, 0x00, "manual", {23, 59, 58}, {23, 59, 59}},
        {5, 9, 0x10, std::string(140, 'n'), {1, 2, 3}, {4, 5, 6}},
    };
    return c;
}

TEST(ZslbSearch, RequestAndRecordMappingUnderEverySplit) {
    kit::ScopedLimits limits(fast());
    const kit::SplitPolicy splits[] = {kit::SplitPolicy::Whole(), kit::SplitPolicy::SingleBytes(),
                                       kit::SplitPolicy::AtOffset(8), kit::SplitPolicy::AtOffset(150),
                                       kit::SplitPolicy::Random(7, 40)};
    for (const auto& split : splits) {
        SCOPED_TRACE(split.name());
        Rig rig(searchConfig(split));
        ASSERT_EQ(rig.prepare(), 1);
        ASSERT_EQ(rig.p.SearchVideoFile(Time(2013, 5, 1, 0, 0, 0), Time(2013, 5, 2, 23, 59, 59), 255, 7), 5);
        const kit::Bytes request = rig.fake.binaryRequests(9).at(0).bytes;
        kit::ByteReader r(request);
        EXPECT_EQ(r.be32(4), 9u);
        EXPECT_EQ(r.be32(16), 40u);
        EXPECT_EQ(r.le32(20), 7u);        // the caller's type, passed through
        EXPECT_EQ(r.le32(24), 0xffffu);   // channel 255: all
        EXPECT_EQ(r.slice(28, 12), (kit::Bytes{13, 5, 1, 0, 0, 0, 23, 59, 59, 0, 0, 0}));

        struct Want {
            std::string name;
            int type, channel;
            uint32_t size;
        };
        const Want want[] = {{"ch3-motion.264", 1, 3, 1000}, {"ch0-timer.264", 3, 0, 2000}, {"alarm", 6, 15, 3},
                             {"manual", 7, 0, 4}, {std::string(127, 'n'), 0, 4, 5}};
        std::vector<VideoFileInfo> got;
        while (VideoFileInfo* f = rig.p.GetNextVideoFile()) got.push_back(*f);
        ASSERT_EQ(got.size(), 5u);
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(nameOf(got[i]), want[i].name);
            EXPECT_EQ(got[i].nFileNameLength, want[i].name.size());
            EXPECT_EQ(got[i].nFileType, want[i].type) << i;
            EXPECT_EQ(got[i].Channel, want[i].channel) << i;
            EXPECT_EQ(got[i].nFileSize, want[i].size);
            EXPECT_EQ(got[i].pFileName, nullptr);
        }
        // Start and end days from the search, times from the record.
        EXPECT_EQ(got[0].StartTime.year, 2013);
        EXPECT_EQ(got[0].StartTime.day, 1);
        EXPECT_EQ(got[0].StartTime.hour, 8);
        EXPECT_EQ(got[0].StartTime.second, 1);
        EXPECT_EQ(got[0].EndTime.day, 2);
        EXPECT_EQ(got[0].EndTime.minute, 30);
        EXPECT_EQ(got[0].EndTime.second, 2);
    }
}

TEST(ZslbSearch, ChannelsRefusalsAndShortReplies) {
    kit::ScopedLimits limits(fast());
    {
        Rig rig(searchConfig());
        ASSERT_EQ(rig.prepare(), 1);
        EXPECT_EQ(rig.p.SearchVideoFile(Time(2020, 1, 2, 0, 0, 0), Time(2020, 1, 2, 1, 0, 0), 3, 1), 5);
        EXPECT_EQ(kit::ByteReader(rig.fake.binaryRequests(9).at(0).bytes).le32(24), 0x08u);
        EXPECT_EQ(kit::ByteReader(rig.fake.binaryRequests(9).at(0).bytes).u8(28), 20u);
        for (int channel : {16, -1, 254}) EXPECT_EQ(rig.p.SearchVideoFile({}, {}, channel, 1), -1) << channel;
        EXPECT_EQ(rig.fake.binaryRequests(9).size(), 1u);  // refused before any connection
    }
    {
        ZslbFakeConfig c = searchConfig();
        c.searchError = 4;
        Rig rig(c);
        ASSERT_EQ(rig.prepare(), 1);
        EXPECT_EQ(rig.p.SearchVideoFile({}, {}, 0, 1), -1);
        EXPECT_EQ(rig.p.GetNextVideoFile(), nullptr);
    }
    {
        // A reply that declares more than it sends: what came is listed once the wait ends.
        kit::ScopedLimits shorter({.connectMs = 2000, .recvMs = 200, .sendMs = 2000, .sleepPercent = 5});
        ZslbFakeConfig c = searchConfig();
        c.searchLengthExtra = 148 * 3;
        Rig rig(c);
        ASSERT_EQ(rig.prepare(), 1);
        EXPECT_EQ(rig.p.SearchVideoFile({}, {}, 0, 1), 5);
    }
}

VideoFileInfo recording() {
    VideoFileInfo f{};
    std::memcpy(f.VideoFileName, "rec.264", 7);
    f.Channel = 3;
    f.StartTime = Time(2013, 5, 1, 8, 0, 0);
    f.EndTime = Time(2013, 5, 1, 11, 45, 50);
    return f;
}

std::vector<uint32_t> words(const kit::Bytes& request) {
    kit::ByteReader r(request);
    std::vector<uint32_t> w;
    for (size_t i = 0; i < 17; ++i) w.push_back(r.be32(20 + 4 * i));
    return w;
}

TEST(ZslbPlayback, RequestStatusesPauseResumeAndSeek) {
    kit::ScopedLimits limits(fast());
    ZslbFakeConfig c;
    c.playbackLength = 40;  // the rest of the head is drained, the stream follows
    c.syntheticFrames = 2000;
    c.framesPerSecond = 200;
    c.audio = false;
    Rig rig(c);
    ASSERT_EQ(rig.prepare("Admin", "pw", 3), 1);
    ASSERT_EQ(rig.p.PlayVideoFile(recording()), 1);
    const int first = rig.p.GetStatus();
    EXPECT_TRUE(first == Statue_CONNECTED || first == Statue_PLAYING) << first;
    const kit::Bytes q = rig.fake.binaryRequests(29).at(0).bytes;
    kit::ByteReader r(q);
    EXPECT_EQ(r.be32(4), 29u);
    EXPECT_EQ(r.slice(8, 4), (kit::Bytes{0xff, 0, 0, 0}));
    EXPECT_EQ(r.be32(16), 88u);
    EXPECT_EQ(words(q), (std::vector<uint32_t>{1, 68, 2, 0, 0, 0, 3, 1, 2013, 5, 1, 8, 0, 0, 11, 45, 50}));
    EXPECT_EQ(r.slice(88, 412), kit::Bytes(412, 0));

    EXPECT_TRUE(kit::waitFor([&] { return rig.p.GetStatus() == Statue_PLAYING; }));
    ASSERT_TRUE(kit::waitFor([&] { return rig.p.GetNextFrame() != nullptr; }));
    EXPECT_EQ(rig.p.PausePlayBack(), 0);
    EXPECT_EQ(rig.p.GetStatus(), Statue_PAUSE);
    const size_t sent = rig.fake.framesSent();
    EXPECT_TRUE(kit::waitFor([&] { return rig.fake.framesSent() > sent + 3; }));
    EXPECT_EQ(rig.p.GetStatus(), Statue_PAUSE);  // frames keep coming, the pause stays
    EXPECT_EQ(rig.p.ResumePlayBack(), 0);
    EXPECT_EQ(rig.p.GetStatus(), Statue_PLAYING);

    // Seeking re-sends the request from the new start to the file's end, on a new connection.
    ASSERT_EQ(rig.p.SeekPlayBack(Time(2013, 5, 1, 10, 30, 0)), 1);
    ASSERT_TRUE(rig.fake.waitBinary(29, 2));
    const auto both = rig.fake.binaryRequests(29);
    EXPECT_EQ(words(both[1].bytes), (std::vector<uint32_t>{1, 68, 2, 0, 0, 0, 3, 1, 2013, 5, 1, 10, 30, 0, 11, 45, 50}));
    EXPECT_NE(both[0].connection, both[1].connection);
    EXPECT_TRUE(kit::waitFor([&] { return rig.p.GetStatus() == Statue_PLAYING; }));
    rig.p.StopStream();
    EXPECT_EQ(rig.p.GetStatus(), Statue_STOPPED);
}

TEST(ZslbPlayback, RefusalsAndHeadsCutShort) {
    kit::ScopedLimits limits(fast());
    {
        Rig rig({.playbackError = 7});
        ASSERT_EQ(rig.prepare(), 1);
        EXPECT_EQ(rig.p.PlayVideoFile(recording()), -7);
        EXPECT_EQ(rig.p.GetStatus(), Statue_CONNECT_FAIL);
        EXPECT_EQ(rig.p.SeekPlayBack(Time(2013, 5, 1, 9, 0, 0)), 0);
    }
    {
        // Five bytes are no reply head: neither the start nor a seek counts it as playing.
        Rig rig({.playbackRaw = kit::Bytes{8, 0, 0, 0, 0}});
        ASSERT_EQ(rig.prepare(), 1);
        EXPECT_EQ(rig.p.PlayVideoFile(recording()), 5);
        EXPECT_EQ(rig.p.GetStatus(), Statue_CONNECT_FAIL);
        EXPECT_EQ(rig.p.SeekPlayBack(Time(2013, 5, 1, 9, 0, 0)), 0);
        EXPECT_EQ(rig.p.GetStatus(), Statue_CONNECT_FAIL);
    }
    {
        // A seek before any playback sends an empty record with the new start.
        Rig rig({.syntheticFrames = 0});
        ASSERT_EQ(rig.prepare(), 1);
        EXPECT_EQ(rig.p.SeekPlayBack(Time(2014, 2, 3, 4, 5, 6)), 1);
        EXPECT_EQ(words(rig.fake.binaryRequests(29).at(0).bytes),
                  (std::vector<uint32_t>{1, 68, 2, 0, 0, 0, 0, 1, 2014, 2, 3, 4, 5, 6, 0, 0, 0}));
        rig.p.StopStream();
    }
}

// Pause, resume or seek after the stop (the player's, racing the stop it just
// made): the session is over. A seek opened a playback of its own there, which
// nothing would end; pause and resume set the stopped session's status.
TEST(ZslbPlayback, ControlsAfterAStop) {
    kit::ScopedLimits limits(fast());
    struct Row {
        const char* control;
        std::function<int(ZslbParser&)> call;
    } rows[] = {
        {"pause", [](ZslbParser& p) { return p.PausePlayBack(); }},
        {"resume", [](ZslbParser& p) { return p.ResumePlayBack(); }},
        {"seek", [](ZslbParser& p) { return p.SeekPlayBack(Time(2013, 5, 1, 10, 30, 0)); }},
    };
    for (const Row& row : rows) {
        Rig rig({.syntheticFrames = 0});
        ASSERT_EQ(rig.prepare(), 1) << row.control;
        ASSERT_EQ(rig.p.PlayVideoFile(recording()), 1) << row.control;
        rig.p.StopStream();
        EXPECT_EQ(row.call(rig.p), 0) << row.control;
        EXPECT_EQ(rig.p.GetStatus(), Statue_STOPPED) << row.control;
        EXPECT_EQ(rig.fake.binaryRequests(29).size(), 1u) << row.control;
        rig.p.StopStream();
    }
}

TEST(ZslbPlayback, NoFrameLostWhilePausedOrSlow) {
    kit::ScopedLimits limits(fast());
    ZslbFakeConfig c;
    c.syntheticFrames = 400;  // 16 key frames: a live list would have flushed and trimmed
    c.framesPerSecond = 0;
    Rig rig(c);
    ASSERT_EQ(rig.prepare(), 1);
    ASSERT_EQ(rig.p.PlayVideoFile(recording()), 1);
    rig.p.PausePlayBack();
    // The socket is held at 96 queued frames while nobody reads.
    ASSERT_TRUE(kit::waitFor([&] { return rig.p.GetVideoFrameLeft() >= ZslbParser::kBackPressureFrames; }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(rig.p.GetVideoFrameLeft(), ZslbParser::kBackPressureFrames);
    EXPECT_EQ(rig.p.GetStatus(), Statue_PAUSE);
    rig.p.ResumePlayBack();
    std::vector<kit::Bytes> got;
    ASSERT_TRUE(kit::waitFor([&] {
        if (FrameInfo* f = rig.p.GetNextFrame()) got.emplace_back(f->pContent, f->pContent + f->nLength);
        else std::this_thread::sleep_for(1ms);  // a slow reader
        return got.size() >= 400;
    }, 10s * kit::kSlow));
    EXPECT_EQ(got, rig.fake.liveFrames());
    rig.p.StopStream();
}

TEST(ZslbPtz, CodeTableTimedStopAndTheLatestCommandWins) {
    kit::ScopedLimits limits({.connectMs = 2000, .recvMs = 2000, .sendMs = 2000, .sleepPercent = 20});
    Rig rig;
    ASSERT_EQ(rig.prepare(), 1);
    struct Case {
        int cmd, data;
        uint32_t code, parameter;
        bool stop, sent;
    };
    const Case cases[] = {
        {0, 0, 0, 0, false, true},    {5, 0, 9, 0, true, true},     {6, 0, 10, 0, true, true},
        {7, 0, 11, 0, true, true},    {8, 0, 12, 0, true, true},    {9, 0, 1, 0, true, true},
        {10, 0, 5, 0, true, true},    {11, 0, 7, 0, true, true},    {12, 0, 3, 0, true, true},
        {13, 0, 14, 0, true, true},   {14, 0, 13, 0, true, true},   {15, 9, 18, 0, false, true},
        {16, 255, 17, 255, false, true}, {17, 3, 15, 3, false, true}, {18, 1, 16, 1, false, true},
        {21, 0, 8, 0, true, true},    {22, 0, 6, 0, true, true},    {23, 0, 2, 0, true, true},
        {24, 0, 4, 0, true, true},    {99, 5, 0, 0, false, true},
        {17, 0, 0, 0, false, false},  {16, 256, 0, 0, false, false},
    };
    // Each command in turn, each on a channel of its own.
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(rig.p.DoPtzControl(cases[i].cmd, cases[i].data, static_cast<int>(i)), 1);
        ASSERT_TRUE(kit::waitFor([&] { return rig.p.PtzCommandsHeld() == 0; }));
    }
    // Three at once: the first runs with its stop, the second is replaced by the
    // third, which keeps its own values and goes after the first one's stop.
    for (int channel : {100, 101, 102}) EXPECT_EQ(rig.p.DoPtzControl(9, 0, channel), 1);
    std::vector<std::pair<uint32_t, uint32_t>> burst;  // channel, code
    EXPECT_TRUE(kit::waitFor([&] {
        burst.clear();
        for (const auto& q : rig.fake.binaryRequests(24)) {
            kit::ByteReader r(q.bytes);
            if (r.le32(20) >= 100) burst.emplace_back(r.le32(20), r.le32(24));
        }
        return burst.size() >= 4 && rig.p.PtzCommandsHeld() == 0;
    }));
    EXPECT_EQ(burst, (std::vector<std::pair<uint32_t, uint32_t>>{{100, 1}, {100, 0}, {102, 1}, {102, 0}}));
    std::map<uint32_t, std::vector<fakes::ZslbBinaryRequest>> byChannel;
    for (const auto& q : rig.fake.binaryRequests(24)) byChannel[kit::ByteReader(q.bytes).le32(20)].push_back(q);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("command " + std::to_string(c.cmd) + " data " + std::to_string(c.data));
        const auto& got = byChannel[static_cast<uint32_t>(i)];
        ASSERT_EQ(got.size(), c.sent ? (c.stop ? 2u : 1u) : 0u);
        if (!c.sent) continue;
        kit::ByteReader r(got[0].bytes);
        EXPECT_EQ(r.slice(8, 4), (kit::Bytes{0x53, 0, 0, 0}));
        EXPECT_EQ(r.be32(16), 52u);
        EXPECT_EQ(r.le32(24), c.code);
        EXPECT_EQ(r.le32(28), c.parameter);
        EXPECT_EQ(r.slice(32, 20), kit::Bytes(20, 0));
        if (c.stop) {
            kit::ByteReader s(got[1].bytes);
            EXPECT_EQ(s.le32(24), 0u);
            EXPECT_EQ(s.le32(28), 0u);
            // 500 ms on the test's clock (20 %), less the arrival jitter.
            EXPECT_GE(got[1].at - got[0].at, 80ms);
        }
    }
    EXPECT_EQ(rig.p.DoPtzControlEx(9, 0, 0), 0);  // the panel's call is not served
}

// A stop or a destruction that comes while a camera move is in its hold cuts the
// hold short, and the camera's stop still goes so the camera is not left moving:
// within the stop, which leaves no command thread behind (none sends after it).
TEST(ZslbPtz, AStopDuringTheHoldStopsTheCameraWithinIt) {
    kit::ScopedLimits limits({.connectMs = 2000, .recvMs = 2000, .sendMs = 2000, .sleepPercent = 1000});  // a hold of 5 s
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destruction" : "StopStream");
        ZslbFake fake(fakes::FakeOptions{}, {});
        auto p = std::make_unique<ZslbParser>();
        std::string a = "127.0.0.1", u = "Admin", pw = "pw";
        ASSERT_EQ(p->Prepare(a.data(), fake.port(), u.data(), pw.data(), 0, 0), 1);
        ASSERT_EQ(p->DoPtzControl(9, 0, 2), 1);
        ASSERT_TRUE(fake.waitBinary(24, 1));
        const auto start = std::chrono::steady_clock::now();
        if (destroy) {
            p.reset();
        } else {
            p->StopStream();
            EXPECT_EQ(p->PtzThreadsLeft(), 0);
            EXPECT_EQ(p->DoPtzControl(9, 0, 2), 0);  // none until the next Prepare
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, kit::kStopBound);
        ASSERT_TRUE(fake.waitBinary(24, 2));
        const auto ptz = fake.binaryRequests(24);
        ASSERT_EQ(ptz.size(), 2u);
        kit::ByteReader first(ptz[0].bytes), stop(ptz[1].bytes);
        EXPECT_EQ(first.le32(24), 1u);
        EXPECT_EQ(stop.le32(20), 2u);  // the command's channel
        EXPECT_EQ(stop.le32(24), 0u);
        EXPECT_EQ(stop.le32(28), 0u);
    }
}

}  // namespace
