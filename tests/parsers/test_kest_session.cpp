// Kest sessions against the fake device: login, live video and audio with the
// wire order of a stop, failures reported as statuses, alarms, device
// information, record search, playback with seek, pause and resume, and PTZ.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "VORudero/AllStreamParser/kest/Kest.h"
#include "VORudero/AllStreamParser/kest/KestParser.h"
#include "base/SysLayer.h"
#include "tests/fakes/KestFake.h"
#include "tests/kit/FrameProbe.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/QuickCycles.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Times.h"
#include "tests/kit/Wait.h"
#include "tests/parsers/FakeInOrder.h"
#include "tests/parsers/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Session {
    explicit Session(fakes::KestFakeConfig cfg = {}) : fake(fakes::FakeOptions{}, withDefaults(cfg)) {
        parser.InitSetupPort(fake.commandPort());
    }
    static fakes::KestFakeConfig withDefaults(fakes::KestFakeConfig c) {
        c.password = "pw";
        return c;
    }
    int prepare(const char* password = "pw", int channel = 1) {
        return parser.Prepare(const_cast<char*>("127.0.0.1"), fake.port(), const_cast<char*>("admin"),
                              const_cast<char*>(password), channel, 0);
    }
    // Plays the record that starts at 10:00 on the fake's day.
    int play() {
        VideoFileInfo file{};
        file.StartTime = kit::Time(2013, 5, 1, 10, 0, 0);
        return parser.PlayVideoFile(file);
    }
    fakes::KestFake fake;
    testorder::FakeInOrder inOrder{fake};
    KestParser parser;
};

std::vector<uint8_t> cmds(const fakes::KestFake& fake) {
    std::vector<uint8_t> out;
    for (const auto& r : fake.requests()) out.push_back(r.cmd());
    return out;
}

uint32_t le32(const kit::Bytes& b, size_t at) { return kit::ByteReader(b).le32(at); }

TEST(KestSession, LiveVideoAndAudioArriveAndStopKeepsTheWireOrder) {
    kit::ScopedLimits limits({2000, 2000, 2000, 100});
    for (const auto& split : {kit::SplitPolicy::Whole(), kit::SplitPolicy::Random(7, 300)}) {
        fakes::KestFakeConfig cfg;
        cfg.framesPerSecond = 0;
        cfg.syntheticFrames = 40;
        cfg.split = split;
        cfg.garbageBetweenPackets = true;
        Session s(cfg);
        ASSERT_EQ(s.prepare(), 1);
        ASSERT_EQ(s.parser.StartStream(), 1);
        size_t video = 0, audio = 0;
        ASSERT_TRUE(kit::waitFor([&] {
            while (FrameInfo* f = s.parser.GetNextFrame()) {
                // The fake's synthetic frame i: 200 + 37i mod 900 bytes of i*7 + k.
                const size_t i = video++;
                EXPECT_EQ(f->nLength, 200 + (i * 37) % 900);
                EXPECT_EQ(static_cast<uint8_t>(f->pContent[f->nLength - 1]), static_cast<uint8_t>(i * 7 + f->nLength - 1));
                EXPECT_EQ(f->nFrameType, i % 25 == 0 ? 1u : 0u);
                EXPECT_EQ(f->nTimeStamp, static_cast<uint32_t>(i * 40));  // 3600 ticks per frame
            }
            while (FrameInfo* a = s.parser.GetNextAudioFrame()) {
                EXPECT_EQ(a->nLength, 256u);
                ++audio;
            }
            return video == 40 && audio == 40;
        })) << split.name() << " video " << video << " audio " << audio;
        EXPECT_EQ(s.parser.GetStatus(), Statue_PLAYING);

        const auto login = s.fake.requests(0x18).at(0).bytes;
        EXPECT_EQ(kit::ByteReader(login).text(4, 50), "admin");
        const auto start = s.fake.requests(0x05).at(0).bytes;
        EXPECT_EQ(start[4], 1);
        EXPECT_EQ(le32(start, 5), 6051u);
        EXPECT_EQ(le32(start, 142), 0x5A000000u);  // the key of the fake's first media greeting
        ASSERT_TRUE(s.fake.waitRequests(0x20, 1));

        const auto t0 = Clock::now();
        s.parser.StopStream();
        EXPECT_LT(Clock::now() - t0, kit::kStopBound);
        EXPECT_EQ(s.parser.GetStatus(), Statue_STOPPED);
        EXPECT_EQ(cmds(s.fake), (std::vector<uint8_t>{0x18, 0x05, 0x22, 0x20, 0x06, 0x21, 0x19}));
        EXPECT_EQ(s.fake.requests(0x06).at(0).bytes[10], 7);  // the connect id of the start reply
        EXPECT_EQ(s.parser.GetVideoFrameLeft(), 0);
    }
}

TEST(KestSession, RefusalsAndFailuresGiveStatusThree) {
    kit::ScopedLimits limits({1000, 500, 1000, 100});
    {
        Session s;
        EXPECT_EQ(s.prepare("wrong"), 0);
        EXPECT_EQ(s.parser.GetStatus(), Statue_CONNECT_FAIL);
    }
    {
        fakes::KestFakeConfig cfg;
        cfg.answerLogin = false;
        Session s(cfg);
        EXPECT_EQ(s.prepare(), 0);
        EXPECT_EQ(s.parser.GetStatus(), Statue_CONNECT_FAIL);
    }
    {
        fakes::KestFakeConfig cfg;
        cfg.startLiveResult = 0;
        Session s(cfg);
        ASSERT_EQ(s.prepare(), 1);
        EXPECT_EQ(s.parser.StartStream(), 0);
        EXPECT_EQ(s.parser.GetStatus(), Statue_CONNECT_FAIL);
    }
    {
        // Media port with nothing listening: no stream is started or reported.
        Session s;
        ASSERT_EQ(s.parser.Prepare(const_cast<char*>("127.0.0.1"), 1, const_cast<char*>("admin"), const_cast<char*>("pw"), 0, 0), 1);
        EXPECT_EQ(s.parser.StartStream(), 0);
        EXPECT_EQ(s.parser.GetStatus(), Statue_CONNECT_FAIL);
        s.parser.StopStream();
        EXPECT_EQ(s.parser.GetStatus(), Statue_STOPPED);
    }
}

TEST(KestSession, ShortStartReplyAndSplitRepliesStillStartTheStream) {
    kit::ScopedLimits limits({2000, 2000, 2000, 100});
    fakes::KestFakeConfig cfg;
    cfg.startLiveReplyLength = 10;
    cfg.replySplit = kit::SplitPolicy::SingleBytes();
    cfg.framesPerSecond = 0;
    Session s(cfg);
    ASSERT_EQ(s.prepare(), 1);
    EXPECT_EQ(s.parser.GetChannelNum(), 4);
    ASSERT_EQ(s.parser.StartStream(), 1);
    EXPECT_TRUE(kit::waitFor([&] { return s.parser.GetVideoFrameLeft() > 0; }));
    s.parser.StopStream();
}

TEST(KestSession, DeadMediaConnectionIsReported) {
    kit::ScopedLimits limits({1000, 400, 1000, 100});
    struct Case {
        const char* what;
        bool silent;
        size_t closeAfter;
        int status;
    } cases[] = {{"idle", true, 0, Statue_NODATA_ERROR}, {"closed", false, 3, Statue_NET_ERROR}};
    for (const auto& c : cases) {
        fakes::KestFakeConfig cfg;
        cfg.silentMedia = c.silent;
        cfg.closeMediaAfter = c.closeAfter;
        cfg.framesPerSecond = 0;
        Session s(cfg);
        ASSERT_EQ(s.prepare(), 1);
        ASSERT_EQ(s.parser.StartStream(), 1);
        EXPECT_TRUE(kit::waitFor([&] { return s.parser.GetStatus() == c.status; })) << c.what << " " << s.parser.GetStatus();
        const auto t0 = Clock::now();
        s.parser.StopStream();
        EXPECT_LT(Clock::now() - t0, kit::kStopBound) << c.what;
    }
}

TEST(KestSession, CorruptLengthCostsOnePacketNotTheStream) {
    kit::ScopedLimits limits({1000, 1000, 1000, 100});
    fakes::KestFakeConfig cfg;
    cfg.framesPerSecond = 0;
    cfg.syntheticFrames = 60;
    cfg.corruptLengthAt = 5;
    cfg.corruptLength = 512 * 1024;
    Session s(cfg);
    ASSERT_EQ(s.prepare(), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    std::vector<uint32_t> lengths;
    EXPECT_TRUE(kit::waitFor([&] {
        while (FrameInfo* f = s.parser.GetNextFrame()) lengths.push_back(f->nLength);
        return lengths.size() >= 59;
    })) << lengths.size() << " frames";
    ASSERT_EQ(lengths.size(), 59u);
    EXPECT_EQ(lengths[3], 200u + 3 * 37);
    EXPECT_EQ(lengths[4], 200u + 5 * 37);  // the fifth packet is the one lost
    EXPECT_EQ(s.parser.GetStatus(), Statue_PLAYING);
    s.parser.StopStream();
}

TEST(KestSession, LiveBytesThatCutNoFrameAreReportedIdle) {
    kit::ScopedLimits limits({1000, 400, 1000, 100});
    fakes::KestFakeConfig cfg;
    cfg.framesPerSecond = 100;
    cfg.loop = true;
    cfg.junkAfter = 10;
    Session s(cfg);
    ASSERT_EQ(s.prepare(), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    ASSERT_TRUE(kit::waitFor([&] { return s.parser.GetStatus() == Statue_PLAYING; }));
    EXPECT_TRUE(kit::waitFor([&] {
        while (s.parser.GetNextFrame()) {
        }
        return s.parser.GetStatus() == Statue_NODATA_ERROR;
    })) << s.parser.GetStatus();
    const auto t0 = Clock::now();
    s.parser.StopStream();
    EXPECT_LT(Clock::now() - t0, kit::kStopBound);
}

TEST(KestSession, AlarmsFromTheCommandConnection) {
    kit::ScopedLimits limits({2000, 2000, 2000, 100});
    Session s;
    ASSERT_EQ(s.prepare(), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    ASSERT_TRUE(s.fake.waitRequests(0x20, 1));
    s.fake.sendAlarm(4, 2, kit::SplitPolicy::SingleBytes());
    s.fake.sendAlarm(3, 0);
    std::vector<std::pair<int, int>> got;
    EXPECT_TRUE(kit::waitFor([&] {
        while (AlarmInfo* a = s.parser.GetNextAlarm()) got.emplace_back(a->nAlarmType, a->Channel);
        return got.size() >= 2;
    }));
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{5, 2}, {2, 0}}));
    s.parser.StopStream();
}

TEST(KestSession, CommandConnectionLostGivesReadErrorAndStopIsPrompt) {
    kit::ScopedLimits limits({1000, 2000, 1000, 10});
    Session s;
    ASSERT_EQ(s.prepare(), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    ASSERT_TRUE(s.fake.waitRequests(0x20, 1));
    s.fake.closeCommand();
    // A closed command connection reads as empty: 400 of them, then -10.
    EXPECT_TRUE(kit::waitFor([&] { return s.parser.GetStatus() == Statue_NODATA_ERROR || s.parser.GetStatus() == Statue_NET_ERROR; }, 20s * kit::kSlow))
        << s.parser.GetStatus();
    const auto t0 = Clock::now();
    s.parser.StopStream();
    EXPECT_LT(Clock::now() - t0, kit::kStopBound);
}

// Runs `at` on the thread that writes the first debug line holding `text`,
// before that thread goes on: a mark inside an operation for a test to act at.
class AtLogLine {
public:
    AtLogLine(std::string text, std::function<void()> at)
        : m_saved(vor::GetLogLevel()), m_text(std::move(text)), m_at(std::move(at)) {
        vor::SetLogLevel(vor::LogLevel::Debug);
        vor::SetLogSink([this](vor::LogLevel, const std::string& line) {
            if (line.find(m_text) != std::string::npos && !m_done.exchange(true)) m_at();
        });
    }
    ~AtLogLine() {
        vor::SetLogSink({});
        vor::SetLogLevel(m_saved);
    }
    AtLogLine(const AtLogLine&) = delete;
    AtLogLine& operator=(const AtLogLine&) = delete;

private:
    vor::LogLevel m_saved;
    std::string m_text;
    std::function<void()> m_at;
    std::atomic<bool> m_done{false};
};

// The commands the device took, a stop-playback (0x48 of six bytes) as kStopPlayback.
constexpr int kStopPlayback = 0x148;
std::vector<int> took(const fakes::KestFake& fake) {
    std::vector<int> out;
    for (const auto& r : fake.requests()) out.push_back(r.cmd() == 0x48 && r.bytes.size() == 6 ? kStopPlayback : r.cmd());
    return out;
}

// A stop names a stream only by an id the device gave in this session (an
// accepting answer long enough to carry it), or awaits the answer a start still
// owes; otherwise the unsubscription and the logout end the session. The exact
// sign-off the device took, and the fake flags a stop naming an id it never gave.
TEST(KestSessionStop, AStopNamesOnlyWhatTheDeviceGave) {
    kit::ScopedLimits limits({15000, 15000, 15000, 100});
    enum class Before { Prepared, GreetingAwaited, StartSendCut, StartRefused, ShortStartAnswer, PlaybackRefused, Named };
    const struct {
        const char* what;
        Before before;
        std::vector<int> took;
    } rows[] = {
        {"only prepared", Before::Prepared, {0x18, 0x21, 0x19}},
        {"the stop comes while the media connection awaits its greeting", Before::GreetingAwaited, {0x18, 0x21, 0x19}},
        {"the stop cuts the start-live's send", Before::StartSendCut, {0x18, 0x21, 0x19}},
        {"the start refused", Before::StartRefused, {0x18, 0x05, 0x21, 0x19}},
        {"a start answer too short for an id", Before::ShortStartAnswer, {0x18, 0x05, 0x22, 0x20, 0x21, 0x19}},
        {"a playback refused", Before::PlaybackRefused, {0x18, 0x48, 0x21, 0x19}},
        {"a live stream the device named", Before::Named, {0x18, 0x05, 0x22, 0x20, 0x06, 0x21, 0x19}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fakes::KestFakeConfig cfg;
        cfg.greetMedia = row.before != Before::GreetingAwaited;
        if (row.before == Before::StartRefused) cfg.startLiveResult = 0;
        if (row.before == Before::ShortStartAnswer) cfg.startLiveReplyLength = 10;
        if (row.before == Before::PlaybackRefused) cfg.openResult = 0;
        Session s(cfg);
        ASSERT_EQ(s.prepare(), 1);
        switch (row.before) {
        case Before::GreetingAwaited: {
            std::thread start([&] { EXPECT_EQ(s.parser.StartStream(), 0); });
            EXPECT_TRUE(kit::waitFor([&] { return s.fake.mediaConnections() == 1; }));
            s.parser.StopStream();
            start.join();
            break;
        }
        case Before::StartSendCut: {
            // Once the greeting is read the stop begins, and the start-live's send
            // finds it begun.
            kit::ScopedFrameProbe probe({});
            std::thread stopper;
            {
                const AtLogLine mark("Media Packet ID", [&] {
                    stopper = std::thread([&] { s.parser.StopStream(); });
                    EXPECT_TRUE(probe.awaitCounted(1));
                });
                EXPECT_EQ(s.parser.StartStream(), 0);
            }
            ASSERT_TRUE(stopper.joinable()) << "no greeting logged";
            stopper.join();
            break;
        }
        case Before::PlaybackRefused: EXPECT_EQ(s.play(), 0); break;
        case Before::StartRefused: EXPECT_EQ(s.parser.StartStream(), 0); break;
        case Before::ShortStartAnswer:
        case Before::Named: EXPECT_EQ(s.parser.StartStream(), 1); break;
        case Before::Prepared: break;
        }
        if (row.before != Before::GreetingAwaited && row.before != Before::StartSendCut) s.parser.StopStream();
        EXPECT_EQ(s.parser.GetStatus(), Statue_STOPPED);
        ASSERT_TRUE(s.fake.waitRequests(0x19, 1));
        EXPECT_EQ(took(s.fake), row.took);  // the logout is the last: the rest was read before it
    }
}

TEST(KestSession, DestroyingARunningParserStopsItsThreads) {
    kit::ScopedLimits limits({1000, 2000, 1000, 100});
    fakes::KestFakeConfig cfg;
    cfg.loop = true;
    fakes::KestFake fake(fakes::FakeOptions{}, Session::withDefaults(cfg));
    const auto t0 = Clock::now();
    {
        KestParser p;
        p.InitSetupPort(fake.commandPort());
        ASSERT_EQ(p.Prepare(const_cast<char*>("127.0.0.1"), fake.port(), const_cast<char*>("admin"), const_cast<char*>("pw"), 0, 0), 1);
        ASSERT_EQ(p.StartStream(), 1);
        ASSERT_TRUE(kit::waitFor([&] { return p.GetVideoFrameLeft() > 0; }));
    }
    EXPECT_LT(Clock::now() - t0, 3s * kit::kSlow);
    EXPECT_TRUE(fake.waitRequests(0x19, 1));
}

using kit::Time;

TEST(KestSession, RecordSearchReadsWholeRecordsOnly) {
    kit::ScopedLimits limits({1000, 1000, 1000, 100});
    fakes::KestFakeConfig cfg;
    for (int i = 0; i < 5; ++i) {
        fakes::KestRecord r;
        r.name = "file" + std::to_string(i) + ".264";
        r.type = static_cast<uint32_t>(i);
        r.start = 1367366400 + static_cast<uint32_t>(i) * 600;
        r.end = r.start + 600;
        cfg.records.push_back(r);
    }
    cfg.recordsPerReply = 2;
    cfg.extraRecordBytes = 56;  // 600 bytes per full reply: the tail is ignored
    cfg.replySplit = kit::SplitPolicy::Random(3, 100);
    Session s(cfg);
    ASSERT_EQ(s.prepare(), 1);
    EXPECT_EQ(s.parser.SearchVideoFile(Time(2013, 5, 1, 0, 0, 0), Time(2013, 5, 1, 23, 59, 59), 2, 4), 0);
    EXPECT_TRUE(s.fake.requests(0x44).empty());

    EXPECT_EQ(s.parser.SearchVideoFile(Time(2013, 5, 1, 0, 0, 0), Time(2013, 5, 1, 23, 59, 59), 2, 3), 5);
    const auto search = s.fake.requests(0x44).at(0).bytes;
    EXPECT_EQ(le32(search, 4), 2u);
    EXPECT_EQ(le32(search, 8), 0u);
    EXPECT_EQ(le32(search, 12), 1367308800u);
    EXPECT_EQ(le32(search, 16), 1367452799u - 57600u);  // 23:59:59 UTC
    const auto media = s.fake.mediaRequests();
    ASSERT_EQ(media.size(), 4u);  // three pages, then the empty one
    for (size_t i = 0; i < media.size(); ++i) {
        EXPECT_EQ(le32(media[i], 0), i + 1);
        EXPECT_EQ(le32(media[i], 4), 0x00612150u);
    }
    EXPECT_TRUE(s.fake.waitRequests(0x45, 1));
    for (int i = 0; i < 5; ++i) {
        VideoFileInfo* f = s.parser.GetNextVideoFile();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(f->VideoFileName)), "file" + std::to_string(i) + ".264");
        EXPECT_EQ(f->nFileType, i);
        EXPECT_EQ(f->Channel, 2);
        EXPECT_EQ(f->StartTime.minute, i * 10 % 60);
        EXPECT_EQ(f->StartTime.day, 1);
    }
    EXPECT_EQ(s.parser.GetNextVideoFile(), nullptr);
}

std::vector<uint32_t> controlCmds(const std::vector<kit::Bytes>& requests) {
    std::vector<uint32_t> out;
    for (const auto& r : requests) out.push_back(le32(r, 4));
    return out;
}

// The fake takes the first Cmd 1 after a pause as the resume and answers only the
// requests after it, so the resume must go out as a request of its own.
TEST(KestSession, PlaybackResumesAfterPauseAndRunsTheSeekAskedWhilePaused) {
    kit::ScopedLimits limits({1000, 400, 1000, 100});
    fakes::KestFakeConfig cfg;
    cfg.playbackFrames = 100000;
    Session s(cfg);
    ASSERT_EQ(s.prepare(), 1);
    VideoFileInfo file{};
    std::strcpy(reinterpret_cast<char*>(file.VideoFileName), "ch01_100000.264");
    file.StartTime = Time(2013, 5, 1, 10, 0, 0);
    ASSERT_EQ(s.parser.PlayVideoFile(file), 1);
    const auto open = s.fake.requests(0x48).at(0).bytes;
    EXPECT_EQ(kit::ByteReader(open).text(5, 16), "ch01_100000.264");
    EXPECT_EQ(le32(open, 5 + 16), 0x5A000000u);

    FrameInfo* f = nullptr;
    ASSERT_TRUE(kit::waitFor([&] { return (f = s.parser.GetNextFrame()) != nullptr; }));
    EXPECT_EQ(f->nTimeStamp, 36000000u);  // milliseconds of the day at the file's start

    ASSERT_EQ(s.parser.PausePlayBack(), 1);
    EXPECT_EQ(s.parser.GetStatus(), Statue_PAUSE);
    ASSERT_TRUE(kit::waitFor([&] {
        const auto m = s.fake.mediaRequests();
        return !m.empty() && le32(m.back(), 4) == 3;
    }));
    const size_t atPause = s.fake.mediaRequests().size();
    ASSERT_EQ(s.parser.SeekPlayBack(Time(2013, 5, 1, 10, 20, 31)), 1);
    // Longer than the receive limit: a pause is not idleness.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(s.fake.mediaRequests().size(), atPause);  // nothing is sent while paused
    EXPECT_EQ(s.parser.GetStatus(), Statue_PAUSE);

    ASSERT_EQ(s.parser.ResumePlayBack(), 1);
    EXPECT_EQ(s.parser.GetStatus(), Statue_PLAYING);
    uint32_t stamp = 0;
    ASSERT_TRUE(kit::waitFor([&] {
        while (FrameInfo* g = s.parser.GetNextFrame()) stamp = g->nTimeStamp;
        return stamp >= 37224000u;
    })) << "status " << s.parser.GetStatus() << ", last frame at " << stamp;
    EXPECT_LT(stamp, 37224000u + 2000u);
    size_t frames = 0;
    EXPECT_TRUE(kit::waitFor([&] {
        while (s.parser.GetNextFrame()) ++frames;
        return frames >= 10;
    }));
    EXPECT_EQ(s.parser.GetStatus(), Statue_PLAYING);

    // After the pause: the resume, the seek (length, then 34 %), then data requests.
    const auto m = s.fake.mediaRequests();
    ASSERT_GT(m.size(), atPause + 4);
    const std::vector<uint32_t> after = controlCmds({m.begin() + static_cast<long>(atPause - 1), m.begin() + static_cast<long>(atPause + 5)});
    EXPECT_EQ(after, (std::vector<uint32_t>{3, 1, 17, 12, 1, 1}));
    EXPECT_EQ(le32(m[atPause + 2], 8), 34u);
    // Sequence numbers rise by one per request, pause and resume included.
    for (size_t i = 1; i < m.size(); ++i) EXPECT_EQ(le32(m[i], 0), le32(m[i - 1], 0) + 1);

    const auto t0 = Clock::now();
    s.parser.StopStream();
    EXPECT_LT(Clock::now() - t0, kit::kStopBound);
    const auto stop = s.fake.requests(0x48);
    ASSERT_EQ(stop.size(), 2u);
    EXPECT_EQ(stop[1].bytes, (kit::Bytes{0, 0x48, 0, 0, 0x34, 0x12}));
    EXPECT_EQ(s.parser.GetStatus(), Statue_STOPPED);
}

// The playback thread paces the frames of each answer and the media and alarm
// threads pause between reads; a stop ends those pauses instead of waiting them out.
TEST(KestSession, StopCutsThePlaybackPacingShort) {
    kit::ScopedLimits limits({1000, 400, 1000, 100});
    fakes::KestFakeConfig cfg;
    cfg.playbackFrames = 100000;
    Session s(cfg);
    ASSERT_EQ(s.prepare(), 1);
    ASSERT_EQ(s.play(), 1);
    size_t queued = 0;  // frames queued so far, taken as they come
    const auto take = [&] {
        while (s.parser.GetVideoFrameLeft() > 0 && s.parser.GetNextFrame()) ++queued;
        return queued;
    };
    ASSERT_TRUE(kit::waitFor([&] { return take() > 0; }));
    // From here each pause lasts 100 times as long, 3 s a frame, and a receive
    // waits up to five.
    kit::ScopedLimits slow({1000, 5000, 1000, 10000});
    // The playback thread paces after each frame it queues: once it has queued
    // one from now on, it is in that long pause, or about to begin it (which the
    // stop then finds cut). The frame may come after a pause between requests.
    const size_t before = take();
    ASSERT_TRUE(kit::waitFor([&] { return take() > before; }, 3s + kit::kWaitLimit));
    const auto t0 = Clock::now();
    s.parser.StopStream();
    EXPECT_LT(Clock::now() - t0, kit::kStopBound);
    EXPECT_EQ(s.parser.GetStatus(), Statue_STOPPED);
}

// Answers that carry no frames (the file's end) are idleness too; the thread
// keeps asking, so a seek back still plays.
TEST(KestSession, PlaybackAnsweredWithoutFramesIsReportedIdleAndASeekPlaysOn) {
    kit::ScopedLimits limits({1000, 300, 1000, 100});
    fakes::KestFakeConfig cfg;
    cfg.playbackFrames = 20;
    Session s(cfg);
    ASSERT_EQ(s.prepare(), 1);
    ASSERT_EQ(s.play(), 1);
    size_t frames = 0;
    EXPECT_TRUE(kit::waitFor([&] {
        while (s.parser.GetNextFrame()) ++frames;
        return s.parser.GetStatus() == Statue_NODATA_ERROR;
    })) << s.parser.GetStatus();
    EXPECT_EQ(frames, 20u);
    ASSERT_EQ(s.parser.SeekPlayBack(Time(2013, 5, 1, 10, 0, 0)), 1);
    EXPECT_TRUE(kit::waitFor([&] { return s.parser.GetNextFrame() != nullptr; }));
    EXPECT_EQ(s.parser.GetStatus(), Statue_PLAYING);
    s.parser.StopStream();
}

TEST(KestSession, PlaybackWithoutDataAnswersIsReportedIdle) {
    kit::ScopedLimits limits({1000, 400, 1000, 100});
    fakes::KestFakeConfig cfg;
    cfg.answerData = false;
    Session s(cfg);
    ASSERT_EQ(s.prepare(), 1);
    ASSERT_EQ(s.play(), 1);
    EXPECT_TRUE(kit::waitFor([&] { return s.parser.GetStatus() == Statue_NODATA_ERROR; })) << s.parser.GetStatus();
    const auto t0 = Clock::now();
    s.parser.StopStream();
    EXPECT_LT(Clock::now() - t0, kit::kStopBound);
}

TEST(KestSession, PlaybackRefusedReturnsZero) {
    kit::ScopedLimits limits({1000, 1000, 1000, 100});
    fakes::KestFakeConfig cfg;
    cfg.openResult = 0;
    Session s(cfg);
    ASSERT_EQ(s.prepare(), 1);
    VideoFileInfo file{};
    EXPECT_EQ(s.parser.PlayVideoFile(file), 0);
    EXPECT_EQ(s.parser.GetStatus(), Statue_READY);
}

// The command connection carries the device's acknowledgements of the alarm
// messages and its alarms besides the answers. Whether the acknowledgements come
// at once or only just before the device's next message, each request takes the
// answer of its own command and the alarm walker stays in step.
using Acks = fakes::KestFakeConfig::AlarmAcks;
class KestReplies : public ::testing::TestWithParam<Acks> {
protected:
    static fakes::KestFakeConfig Config() {
        fakes::KestFakeConfig cfg;
        cfg.alarmAcks = GetParam();
        return cfg;
    }
    // A live session whose alarm messages the device has taken.
    static void StartLive(Session& s) {
        ASSERT_EQ(s.prepare(), 1);
        ASSERT_EQ(s.parser.StartStream(), 1);
        ASSERT_TRUE(s.fake.waitRequests(0x20, 1));
    }
    kit::ScopedLimits limits{{1000, 1000, 1000, 100}};
    // An alarm sent now arrives as itself.
    static void ExpectAlarmInStep(Session& s) {
        s.fake.sendAlarm(4, 2);
        std::vector<std::pair<int, int>> got;
        EXPECT_TRUE(kit::waitFor([&] {
            while (AlarmInfo* a = s.parser.GetNextAlarm()) got.emplace_back(a->nAlarmType, a->Channel);
            return !got.empty();
        }));
        EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{5, 2}}));
    }
};

TEST_P(KestReplies, BackToBackPlaybacksAreStoppedByTheSecondId) {
    Session s(Config());
    ASSERT_EQ(s.prepare(), 1);
    VideoFileInfo first{}, second{};
    std::strcpy(reinterpret_cast<char*>(first.VideoFileName), "first.264");
    std::strcpy(reinterpret_cast<char*>(second.VideoFileName), "second.264");
    ASSERT_EQ(s.parser.PlayVideoFile(first), 1);
    ASSERT_EQ(s.parser.PlayVideoFile(second), 1);
    s.parser.StopStream();
    std::vector<unsigned> stopped;
    for (const auto& r : s.fake.requests(0x48))
        if (r.bytes.size() == 6) stopped.push_back(kit::ByteReader(r.bytes).le16(4));
    EXPECT_EQ(stopped, std::vector<unsigned>{0x1235});  // the fake's second id
    EXPECT_EQ(s.fake.misordered(), std::vector<std::string>{});
}

TEST_P(KestReplies, DeviceInformationDuringLiveView) {
    Session s(Config());
    ASSERT_NO_FATAL_FAILURE(StartLive(s));
    EXPECT_EQ(s.parser.GetChannelNum(), 4);
    ExpectAlarmInStep(s);
    s.parser.StopStream();
}

TEST_P(KestReplies, SearchDuringLiveViewKeepsTheAlarmsInStep) {
    fakes::KestFakeConfig cfg = Config();
    cfg.records.resize(3);
    Session s(cfg);
    ASSERT_NO_FATAL_FAILURE(StartLive(s));
    TimeInfo day{};
    day.year = 2013, day.month = 5, day.day = 1;
    EXPECT_EQ(s.parser.SearchVideoFile(day, day, 0, 3), 3);
    ExpectAlarmInStep(s);
    s.parser.StopStream();
}

TEST_P(KestReplies, TheStopTakesTheAnswersOfItsOwnRequests) {
    Session s(Config());
    ASSERT_NO_FATAL_FAILURE(StartLive(s));
    testlog::LogCapture log;
    s.parser.StopStream();
    EXPECT_NE(log.text().find("Logout\t\t DIR :1,TYPE :0,CMD :25,LEN :4,RESULT :1"), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(AlarmAcks, KestReplies, ::testing::Values(Acks::Prompt, Acks::Late),
                         [](const auto& info) { return info.param == Acks::Prompt ? "prompt" : "late"; });

TEST(KestSession, PtzMessagesCarryTheMappedCodes) {
    kit::ScopedLimits limits({1000, 1000, 1000, 100});
    Session s;
    ASSERT_EQ(s.prepare("pw", 3), 1);
    const std::pair<int, int> calls[] = {{15, 2}, {0, 2}, {9, 3}, {0, 3}, {0, 0}};
    for (auto [cmd, data] : calls) {
        const size_t before = s.fake.requests(0x15).size();
        ASSERT_EQ(s.parser.DoPtzControl(cmd, data, 99), 1);
        ASSERT_TRUE(s.fake.waitRequests(0x15, before + 1));
    }
    const auto ptz = s.fake.requests(0x15);
    const uint32_t expected[][3] = {{54, 2, 2}, {55, 2, 2}, {21, 1, 3}, {21, 0, 3}, {21, 0, 5}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(ptz[i].bytes.size(), 36u);
        EXPECT_EQ(le32(ptz[i].bytes, 8), 3u);  // the session's channel, not the argument
        EXPECT_EQ(le32(ptz[i].bytes, 16), expected[i][0]) << i;
        EXPECT_EQ(le32(ptz[i].bytes, 20), expected[i][1]) << i;
        EXPECT_EQ(le32(ptz[i].bytes, 24), expected[i][2]) << i;
    }
}

// A device that goes silent mid-stream (no answer, no close): the stop's
// courtesy messages still go, their answers are waited for within the stop
// deadline only, and a destruction ends as soon.
TEST(KestSessionStop, SilentDeviceHoldsNeitherTheStopNorTheDestruction) {
    kit::ScopedLimits limits({1000, 15000, 15000, 100});  // the production receive and send limits
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destruction" : "stop");
        fakes::KestFakeConfig cfg;
        cfg.loop = true;
        fakes::KestFake fake(fakes::FakeOptions{}, Session::withDefaults(cfg));
        auto p = std::make_unique<KestParser>();
        p->InitSetupPort(fake.commandPort());
        ASSERT_EQ(p->Prepare(const_cast<char*>("127.0.0.1"), fake.port(), const_cast<char*>("admin"), const_cast<char*>("pw"), 0, 0), 1);
        ASSERT_EQ(p->StartStream(), 1);
        ASSERT_TRUE(kit::waitFor([&] { return p->GetVideoFrameLeft() > 0; }));
        fake.freeze();
        const auto t0 = Clock::now();
        if (destroy) p.reset();
        else p->StopStream();
        EXPECT_LT(Clock::now() - t0, kit::kStopBound);
        EXPECT_TRUE(fake.waitRequests(0x19, 1));  // the stop-live and the logout went all the same
        EXPECT_EQ(fake.requests(0x06).size(), 1u);
        EXPECT_EQ(fake.misordered(), std::vector<std::string>{});
    }
}

// A second stop (the tile closed, then the program quit) cuts the first one's
// wait for a silent device's answers at once, however long the stop deadline.
TEST(KestSessionStop, ASecondStopCutsTheFirstOnesWait) {
    kit::ScopedLimits limits({1000, 15000, 15000, 100, 20000});
    Session s;
    ASSERT_EQ(s.prepare(), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    ASSERT_TRUE(s.fake.waitRequests(0x20, 1));
    s.fake.freeze();
    std::thread first([&] { s.parser.StopStream(); });
    ASSERT_TRUE(s.fake.waitRequests(0x06, 1));  // the first stop waits for the stop-live answer
    const auto t0 = Clock::now();
    s.parser.StopStream();
    first.join();
    EXPECT_LT(Clock::now() - t0, kit::kStopBound);
    EXPECT_EQ(s.parser.GetStatus(), Statue_STOPPED);
}

// A device that leaves a request of the stop unanswered, or holds the answer a
// call or the alarm reader is waiting for when the stop comes, or talks without
// pause, at the production limits: the stop ends within its bound (stretched by
// how late the machine runs threads; a stop that waited out the device would
// take its 15 s receive limit), a call it cut ends as soon, a later stop or the
// destruction cuts its waits at once, and the stop's later messages still reach
// the device.
TEST(KestSessionStop, AnAnswerTheDeviceHoldsHoldsNoStop) {
    kit::ScopedLimits limits({15000, 15000, 15000, 100});
    // What runs when the stop comes: a live session, or a call awaiting its answer.
    enum class Under { Live, StartStream, GetChannelNum, PlayVideoFile, SearchVideoFile, Prepare };
    // What comes while the stop waits for the stop-live answer.
    enum class Then { Nothing, SecondStop, Destruction };
    struct Row {
        const char* what;
        std::vector<uint8_t> unanswered;
        size_t unfinished;   // bytes of the held answer the device sends
        uint8_t floodFrom;   // status messages without pause from this request on
        bool alarmBegun;     // an alarm begun and not finished on the command connection
        bool replays;        // replays of its own messages without pause on both connections
        Under under;
        Then then;
        std::vector<uint8_t> reach;  // the stop's messages that must reach the device, in order
    };
    const std::vector<uint8_t> signOff = {0x06, 0x21, 0x19};
    // A start-live whose answer never came names no stream: no stop-live with
    // an id of another goes, the logout ends whatever the device started.
    const std::vector<uint8_t> noStreamNamed = {0x21, 0x19};
    const Row rows[] = {
        {"stop-live unanswered", {0x06}, 0, 0, false, false, Under::Live, Then::Nothing, signOff},
        {"alarm unsubscription unanswered", {0x21}, 0, 0, false, false, Under::Live, Then::Nothing, signOff},
        {"logout unanswered", {0x19}, 0, 0, false, false, Under::Live, Then::Nothing, signOff},
        {"stop-live unanswered, a second stop", {0x06}, 0, 0, false, false, Under::Live, Then::SecondStop, signOff},
        {"stop-live unanswered, the destruction", {0x06}, 0, 0, false, false, Under::Live, Then::Destruction, signOff},
        {"status without pause, stop-live unanswered", {0x06, 0x21}, 0, 0x06, false, false, Under::Live, Then::Nothing, signOff},
        {"replays without pause on both connections", {}, 0, 0, false, true, Under::Live, Then::Nothing, signOff},
        {"alarm begun, not finished", {}, 0, 0, true, false, Under::Live, Then::Nothing, signOff},
        {"start-live answer held", {0x05}, 0, 0, false, false, Under::StartStream, Then::Nothing, noStreamNamed},
        {"start-live answer begun, not finished", {0x05}, 6, 0, false, false, Under::StartStream, Then::Nothing, noStreamNamed},
        {"device information held", {0x15}, 0, 0, false, false, Under::GetChannelNum, Then::Nothing, signOff},
        {"open-playback answer held", {0x48}, 0, 0, false, false, Under::PlayVideoFile, Then::Nothing, {0x21, 0x19}},
        {"search answer held", {0x44}, 0, 0, false, false, Under::SearchVideoFile, Then::Nothing, {0x21, 0x19}},
        {"login answer held", {0x18}, 0, 0, false, false, Under::Prepare, Then::Nothing, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fakes::KestFakeConfig cfg;
        cfg.loop = true;
        cfg.alarmAcks = fakes::KestFakeConfig::AlarmAcks::Prompt;
        cfg.unanswered = row.unanswered;
        cfg.unfinishedBytes = row.unfinished;
        cfg.statusFloodFrom = row.floodFrom;
        cfg.replayFlood = row.replays;
        cfg.records.resize(2);
        kit::Lateness lateness;
        fakes::KestFake fake(fakes::FakeOptions{}, Session::withDefaults(cfg));
        auto p = std::make_unique<KestParser>();
        KestParser* parser = p.get();
        parser->InitSetupPort(fake.commandPort());
        auto prepare = [&] {
            return parser->Prepare(const_cast<char*>("127.0.0.1"), fake.port(), const_cast<char*>("admin"),
                                   const_cast<char*>("pw"), 1, 0);
        };
        if (row.under != Under::Prepare) { ASSERT_EQ(prepare(), 1); }
        if (row.under == Under::Live || row.under == Under::GetChannelNum) {
            ASSERT_EQ(parser->StartStream(), 1);
            ASSERT_TRUE(fake.waitRequests(0x20, 1));
        }
        if (row.alarmBegun) fake.sendCommandRaw({0x01, 0x25, 12, 0, 0, 0});
        // The call, on a thread of its own, waits for the answer the device holds.
        Clock::time_point callEnd;
        std::thread call;
        const std::pair<Under, uint8_t> awaited[] = {{Under::StartStream, 0x05}, {Under::GetChannelNum, 0x15},
                                                     {Under::PlayVideoFile, 0x48}, {Under::SearchVideoFile, 0x44},
                                                     {Under::Prepare, 0x18}};
        for (const auto& [under, cmd] : awaited) {
            if (row.under != under) continue;
            call = std::thread([&] {
                VideoFileInfo file{};
                TimeInfo day{};
                day.year = 2013, day.month = 5, day.day = 1;
                switch (row.under) {
                case Under::StartStream: parser->StartStream(); break;
                case Under::GetChannelNum: parser->GetChannelNum(); break;
                case Under::PlayVideoFile: parser->PlayVideoFile(file); break;
                case Under::SearchVideoFile: parser->SearchVideoFile(day, day, 0, 3); break;
                default: prepare(); break;
                }
                callEnd = Clock::now();
            });
            ASSERT_TRUE(fake.waitRequests(cmd, 1));
        }
        std::atomic<bool> stopEnded{false};
        Clock::time_point t0, stopEnd;
        lateness.restart();
        std::thread stopper([&] {
            t0 = Clock::now();  // from the stop's call, however late its thread began
            parser->StopStream();
            stopEnd = Clock::now();
            stopEnded = true;
        });
        if (row.then != Then::Nothing) {
            ASSERT_TRUE(fake.waitRequests(0x06, 1));  // the stop waits for its answer
            if (row.then == Then::SecondStop) parser->StopStream();
            else p.reset();
        }
        // A stop that does not end lets the test end all the same: the device's
        // command connection closes.
        if (!kit::waitFor([&] { return stopEnded.load(); })) fake.closeCommand();
        stopper.join();
        const auto bound = lateness.stopBound();
        EXPECT_LT(stopEnd - t0, bound) << lateness.told();
        if (call.joinable()) {
            call.join();
            EXPECT_LT(callEnd - t0, bound) << lateness.told();
        }
        for (uint8_t cmd : row.reach) EXPECT_TRUE(fake.waitRequests(cmd, 1)) << "command " << int(cmd);
        // The logout is the last: whatever else the stop sent has been read by now.
        std::vector<uint8_t> sent;
        for (const auto& r : fake.requests())
            if (std::find(signOff.begin(), signOff.end(), r.cmd()) != signOff.end()) sent.push_back(r.cmd());
        EXPECT_EQ(sent, row.reach);
        p.reset();
        EXPECT_EQ(fake.misordered(), std::vector<std::string>{});
    }
}

// A device that replays its own messages on both connections without pause, as
// long as they take them, its answers going between: the stop (or the
// destruction) reads through them to the answers of its own requests, the
// logout's among them, and ends within its bound. The stop's window is long
// here, so that however slowly a loaded machine reads, the answers come within
// it; a stop that read a message or two at a time would still be at the replays
// when the window ended, far past the bound.
TEST(KestSessionStop, ADeviceReplayingItsMessagesHoldsNoStop) {
    kit::ScopedLimits limits({15000, 15000, 15000, 100, 5000});
    const struct {
        const char* what;
        bool playback;
        bool destroy;
    } rows[] = {{"live", false, false}, {"playback", true, false}, {"live, the destruction", false, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fakes::KestFakeConfig cfg;
        cfg.replayFlood = true;
        cfg.playbackFrames = 100000;
        kit::Lateness lateness;
        fakes::KestFake fake(fakes::FakeOptions{}, Session::withDefaults(cfg));
        testorder::FakeInOrder inOrder{fake};
        auto p = std::make_unique<KestParser>();
        p->InitSetupPort(fake.commandPort());
        ASSERT_EQ(p->Prepare(const_cast<char*>("127.0.0.1"), fake.port(), const_cast<char*>("admin"), const_cast<char*>("pw"), 1, 0), 1);
        VideoFileInfo file{};
        file.StartTime = kit::Time(2013, 5, 1, 10, 0, 0);
        ASSERT_EQ(row.playback ? p->PlayVideoFile(file) : p->StartStream(), 1);
        ASSERT_TRUE(fake.waitRequests(0x22, 1));  // the command connection's replays begin
        // Frames cut from the replays: the media thread is at work on them.
        ASSERT_TRUE(kit::waitFor([&] { return p->GetVideoFrameLeft() > 0; }));
        testlog::LogCapture log;
        lateness.restart();
        const auto t0 = Clock::now();
        if (row.destroy) p.reset();
        else p->StopStream();
        EXPECT_LT(Clock::now() - t0, lateness.stopBound()) << lateness.told();
        EXPECT_NE(log.text().find("Logout\t\t DIR :1,TYPE :0,CMD :25,LEN :4,RESULT :1"), std::string::npos)
            << "the logout's answer was not read";
        EXPECT_TRUE(fake.waitRequests(0x19, 1));
    }
}

// PTZ at 20 calls a second (a held arrow key): one call in flight and one
// waiting at most, the latest call is the last sent, and none goes out after
// the logout or before the next login.
TEST(KestSessionStop, PtzCallsDoNotPileUpOrOutliveTheSession) {
    kit::ScopedLimits limits({1000, 1000, 1000, 100});
    Session s;
    ASSERT_EQ(s.prepare(), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    std::atomic<bool> done{false};
    std::atomic<int> mostHeld{0};
    std::thread watch([&] {
        while (!done) {
            mostHeld = std::max(mostHeld.load(), s.parser.PtzCallsHeld());
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(s.parser.DoPtzControl(9 + i % 4, i + 1, 0), 1);
        std::this_thread::sleep_for(50ms);
    }
    // The last call (its speed is 20) is the last the device takes.
    EXPECT_TRUE(kit::waitFor([&] {
        const auto ptz = s.fake.requests(0x15);
        return !ptz.empty() && le32(ptz.back().bytes, 24) == 20u;
    }));
    // Calls during and after the stop, and during the next login, send nothing out of order.
    std::thread caller([&] {
        for (int i = 0; i < 40; ++i) {
            s.parser.DoPtzControl(9, 1, 0);
            std::this_thread::sleep_for(5ms);
        }
    });
    s.parser.StopStream();
    ASSERT_EQ(s.prepare(), 1);
    s.parser.StopStream();
    caller.join();
    done = true;
    watch.join();
    EXPECT_LE(mostHeld.load(), 2);
    EXPECT_EQ(s.fake.misordered(), std::vector<std::string>{});
}

// A camera command given as a stop begins (the stop counted, the session still
// open) is accepted, then refused by the stop: it sets no code. The next
// session's stop form (command 0) or unmapped command repeats the last code
// that went out, never the refused one's; the device takes it after any
// earlier command (one call at a time).
TEST(KestSessionStop, ACameraCommandTheStopRefusedLeavesNoCode) {
    kit::ScopedLimits limits({1000, 1000, 1000, 100});
    const struct {
        const char* what;
        int opening;    // sent and taken in the first session, or -1
        int marker;     // the next session's only command
        uint32_t code;  // the code the marker must carry
    } rows[] = {
        {"a stop form before any code went", -1, 0, 0},
        {"a stop form repeats the last code sent", 9, 0, 21},
        {"an unmapped command repeats the last code sent", 16, 3, 42},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Session s;
        ASSERT_EQ(s.prepare(), 1);
        const size_t opened = row.opening >= 0 ? 1 : 0;
        if (opened) {
            ASSERT_EQ(s.parser.DoPtzControl(row.opening, 2, 0), 1);
            ASSERT_TRUE(s.fake.waitRequests(0x15, 1));
        }
        constexpr size_t kRounds = 8;
        int stale = 0;  // rounds whose next session carried a code never sent
        for (size_t i = 0; i < kRounds; ++i) {
            {
                // The stop held once counted: the signals raised, its body not begun.
                kit::ScopedFrameProbe probe({.holdMs = 60000});
                std::thread stopper([&] { s.parser.StopStream(); });
                const bool begun = probe.awaitCounted(1);
                // Down, left or right (codes 22 to 24), through either entry.
                const int move = 10 + static_cast<int>(i % 3);
                const int accepted = i % 2 ? s.parser.DoPtzControl(move, 4, 0) : s.parser.DoPtzControlEx(move, 4, 0);
                probe.release();
                stopper.join();
                ASSERT_TRUE(begun);
                EXPECT_EQ(accepted, 1);
            }
            ASSERT_EQ(s.prepare(), 1);
            ASSERT_EQ(s.parser.DoPtzControl(row.marker, 2, 0), 1);
            ASSERT_TRUE(s.fake.waitRequests(0x15, opened + i + 1)) << i;
            const auto ptz = s.fake.requests(0x15);
            ASSERT_EQ(ptz.size(), opened + i + 1) << "a refused command went out";
            stale += le32(ptz.back().bytes, 16) != row.code;
        }
        EXPECT_EQ(stale, 0) << "of " << kRounds << " rounds";
    }
}

// Pause, resume and seek after a playback's stop: nothing is open to take them,
// so they change nothing, and no seek waits for the next session (a live one
// would get no frame while it did).
TEST(KestSession, PlaybackControlsAfterAStopLeaveTheNextSessionAlone) {
    kit::ScopedLimits limits({1000, 1000, 1000, 100});
    fakes::KestFakeConfig cfg;
    cfg.loop = true;
    cfg.playbackFrames = 100000;
    Session s(cfg);
    ASSERT_EQ(s.prepare(), 1);
    ASSERT_EQ(s.play(), 1);
    ASSERT_TRUE(kit::waitFor([&] { return s.parser.GetNextFrame() != nullptr; }));
    s.parser.StopStream();
    const size_t mediaRequests = s.fake.mediaRequests().size();
    EXPECT_EQ(s.parser.PausePlayBack(), 1);
    EXPECT_EQ(s.parser.SeekPlayBack(Time(2013, 5, 1, 10, 20, 31)), 1);
    EXPECT_EQ(s.parser.GetStatus(), Statue_STOPPED);
    EXPECT_EQ(s.parser.ResumePlayBack(), 1);
    EXPECT_EQ(s.parser.GetStatus(), Statue_STOPPED);
    EXPECT_EQ(s.fake.mediaRequests().size(), mediaRequests);
    ASSERT_EQ(s.prepare(), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    EXPECT_TRUE(kit::waitFor([&] { return s.parser.GetNextFrame() != nullptr; })) << s.parser.GetStatus();
    s.parser.StopStream();
}

// Quick cycles, with PTZ calls from another thread and stops from a third, leave
// nothing out of order at the device.
TEST(KestSessionStop, QuickCyclesSendNothingOutOfOrder) {
    kit::ScopedLimits limits({1000, 1000, 1000, 100});
    fakes::KestFakeConfig cfg;
    cfg.loop = true;
    Session s(cfg);
    kit::RunQuickCycles({.parser = &s.parser,
                         .prepare = [&] { return s.prepare(); },
                         .maxPauseMs = 40,
                         .load = kit::KeyAndStops(s.parser, 1),
                         .loadEveryMs = 5});
    EXPECT_EQ(s.fake.misordered(), std::vector<std::string>{});
    EXPECT_GE(s.fake.requests(0x18).size(), 1u);  // some cycles reached the device, however loaded the machine
}

// The fake's own reading of the tables, driven by hand-built messages: what it
// flags, and that a well-ordered session between them is not flagged.
TEST(KestFakeOrder, FlagsWhatTheTablesDoNotAllowWhereItCame) {
    fakes::KestFake fake(fakes::FakeOptions{}, Session::withDefaults({}));
    const int fd = SysSocketCreate();
    ASSERT_EQ(SysConnectServer(fd, "127.0.0.1", fake.commandPort()), 0);
    auto send = [&](uint8_t byte0, uint8_t cmd, const kit::Bytes& body) {
        const kit::Bytes m = kit::ByteWriter().u8(byte0).u8(cmd).le16(static_cast<uint16_t>(body.size())).bytes(body);
        ASSERT_EQ(SysSend(fd, m.data(), static_cast<int>(m.size())), static_cast<int>(m.size()));
    };
    send(4, 0x15, kit::ByteWriter().u8(0x89).u8(2).zeros(30));           // PTZ before the login
    send(0, 0x18, kit::ByteWriter().fixedText("admin", 50).fixedText("pw", 50));
    send(0, 0x20, kit::Bytes(5, 0));                                     // LEN 5 where the table has 4
    send(0, 0x05, kit::ByteWriter().zeros(138).le32(0x1234));            // a key no greeting gave
    send(0, 0x19, {});
    send(0, 0x21, kit::Bytes(4, 0));                                     // after the logout
    ASSERT_TRUE(kit::waitFor([&] { return fake.misordered().size() >= 4; })) << fake.misordered().size();
    SysCloseSocket(fd);
    const auto flagged = fake.misordered();
    ASSERT_EQ(flagged.size(), 4u);
    const char* expected[] = {"before the login", "LEN 5", "key 1234", "after the logout"};
    for (size_t i = 0; i < 4; ++i) EXPECT_NE(flagged[i].find(expected[i]), std::string::npos) << flagged[i];
}

// A StartStream that comes while Prepare replaces a playing session waits for
// the whole of it and starts a stream in the new session. Were there a gap
// between the old session's logout and the new login (here a stop lingering
// after it leaves the frame, a limit for tests), the start would find no session.
TEST(KestSession, AStartDuringPrepareRunsAfterItAndPlays) {
    kit::ScopedLimits limits({2000, 2000, 2000, 100});
    const kit::ScopedStopLinger linger(200);
    fakes::KestFakeConfig cfg;
    cfg.loop = true;
    Session s(cfg);
    auto plays = [&] {
        int frames = 0;
        return kit::waitFor([&] {
            while (s.parser.GetNextFrame()) ++frames;
            return frames >= 3;
        });
    };
    ASSERT_EQ(s.prepare(), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    ASSERT_TRUE(plays());
    const size_t logouts = s.fake.requests(0x19).size();
    int prepared = -100;
    std::thread replacing([&] { prepared = s.prepare("pw", 2); });
    // The old session has logged out: the Prepare is under way.
    ASSERT_TRUE(kit::waitFor([&] { return s.fake.requests(0x19).size() > logouts; }));
    const int started = s.parser.StartStream();
    replacing.join();
    EXPECT_EQ(prepared, 1);
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(plays()) << "status " << s.parser.GetStatus();
}

}  // namespace
