// ZSXW sessions against the fake device: login variants, device information in
// pieces after junk, the media request, program-stream frames reaching
// GetNextFrame, heartbeat timing, PTZ pairs, the statuses of a dead
// connection, stops against a device gone silent, camera commands that cannot
// pile up, and quick stop/start cycles that send nothing out of order. Fixed
// waits run on a shrunk clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "VORudero/AllStreamParser/zsxw/ZsxwParser.h"
#include "tests/fakes/ZsxwFake.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/QuickCycles.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"
#include "tests/parsers/SessionStops.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kit::Bytes;

struct Session {
    explicit Session(fakes::ZsxwFakeConfig cfg = {}) : fake(fakes::FakeOptions{}, cfg) {}
    int prepare(const char* password = "1234", int channel = 1, int streamType = 0) {
        return parser.Prepare(const_cast<char*>("127.0.0.1"), fake.port(), const_cast<char*>("admin"),
                              const_cast<char*>(password), channel, streamType);
    }
    fakes::ZsxwFake fake;
    ZsxwParser parser;
};

Bytes drain(ZsxwParser& p, size_t* frames = nullptr) {
    Bytes all;
    while (FrameInfo* f = p.GetNextFrame()) {
        all.insert(all.end(), f->pContent, f->pContent + f->nLength);
        if (frames) ++*frames;
    }
    return all;
}

TEST(ZsxwSession, LoginDeviceInformationMediaRequestAndPictures) {
    kit::ScopedLimits limits({2000, 2000, 2000, 10});
    fakes::ZsxwFakeConfig cfg;
    cfg.framesPerSecond = 0;
    cfg.channels = 8;
    Session s(cfg);
    ASSERT_EQ(s.prepare("1234", 3, 1), 1);
    EXPECT_EQ(s.parser.GetStatus(), Statue_READY);
    ASSERT_EQ(s.parser.StartStream(), 1);
    const int afterStart = s.parser.GetStatus();
    EXPECT_TRUE(afterStart == Statue_CONNECTED || afterStart == Statue_PLAYING);

    const auto login = s.fake.packets(0x45).at(0).bytes;
    EXPECT_EQ(login, (Bytes{0x45, 0x01, 0x04, 0x00, 0x00, 0x00, 0x04, 0xD2}));
    EXPECT_EQ(s.fake.packets(0x46).at(0).bytes, (Bytes{0x46, 0x03, 0x00, 0x00}));
    ASSERT_TRUE(s.fake.waitMediaRequest());
    const Bytes req = s.fake.mediaRequests().at(0);
    kit::ByteReader r(req);
    EXPECT_EQ(r.be32(8), 8u);  // channel 3 of 8
    EXPECT_EQ(r.be32(12), 2u);  // sub stream
    EXPECT_EQ(s.parser.DeviceInfo().MediaPort(), s.fake.mediaPort());
    EXPECT_EQ(s.parser.DeviceInfo().ChannelCount(), 8);

    // The fake's pictures, wrapped one per program-stream picture, come out one
    // frame each; the last waits for a next picture to begin.
    const std::vector<Bytes> pictures(s.fake.pictures().begin(), s.fake.pictures().end() - 1);
    std::vector<Bytes> got;
    ASSERT_TRUE(kit::waitFor([&] {
        while (FrameInfo* f = s.parser.GetNextFrame()) got.emplace_back(f->pContent, f->pContent + f->nLength);
        return got.size() >= pictures.size();
    })) << got.size();
    EXPECT_EQ(got, pictures);
    EXPECT_EQ(s.parser.GetStatus(), Statue_PLAYING);

    const auto t0 = Clock::now();
    s.parser.StopStream();
    EXPECT_LT(Clock::now() - t0, kit::kStopBound);
    EXPECT_EQ(s.parser.GetStatus(), Statue_PLAYING);  // a stop leaves the status as it is
}

TEST(ZsxwSession, VobFixtureFramesReachGetNextFrame) {
    kit::ScopedLimits limits({2000, 2000, 2000, 10});
    fakes::ZsxwFakeConfig cfg;
    cfg.streamPath = std::string(VOR_FIXTURE_DIR) + "/ps-cif.vob";
    cfg.framesPerSecond = 0;
    cfg.loop = true;
    cfg.split = kit::SplitPolicy::Random(3, 700);
    Session s(cfg);
    ASSERT_EQ(s.prepare(), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    const Bytes reference = [] {
        Bytes b;
        FILE* f = std::fopen((std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264").c_str(), "rb");
        if (!f) return b;
        int c;
        while ((c = std::fgetc(f)) != EOF) b.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
        return b;
    }();
    // The last picture is complete once the next begins: the fixture goes round.
    Bytes all;
    size_t frames = 0;
    ASSERT_TRUE(kit::waitFor([&] {
        const Bytes more = drain(s.parser, &frames);
        all.insert(all.end(), more.begin(), more.end());
        return all.size() >= reference.size();
    }));
    EXPECT_TRUE(Bytes(all.begin(), all.begin() + reference.size()) == reference);
    EXPECT_GE(frames, 12u);
    s.parser.StopStream();
}

TEST(ZsxwSession, LoginVariants) {
    kit::ScopedLimits limits({1000, 300, 1000, 10});
    struct Case {
        const char* what;
        const char* password;
        Bytes reply;
        bool answer;
        int status;
    } cases[] = {
        // A refusal for the password fails even though the device still answers the information request.
        {"wrong password", "999", {}, true, Statue_PASSWORD_ERROR},
        {"refused", "1234", {0x45, 0x01, 0xFF, 0x05, 0, 0, 0, 0}, true, Statue_CONNECT_FAIL},
        {"not a login reply", "1234", {0x44, 0x01, 0x00, 0x00, 0, 0, 0, 0}, true, Statue_CONNECT_FAIL},
        {"short reply", "1234", {0x45, 0x01, 0x00}, true, Statue_CONNECT_FAIL},
        {"no reply", "1234", {}, false, Statue_CONNECT_FAIL},
    };
    for (const auto& c : cases) {
        fakes::ZsxwFakeConfig cfg;
        cfg.loginReply = c.reply;
        cfg.answerLogin = c.answer;
        cfg.deviceInfoWithLogin = c.status == Statue_PASSWORD_ERROR;
        Session s(cfg);
        ASSERT_EQ(s.prepare(c.password), 1);
        EXPECT_EQ(s.parser.StartStream(), 0) << c.what;
        EXPECT_EQ(s.parser.GetStatus(), c.status) << c.what;
        EXPECT_TRUE(s.fake.mediaRequests().empty()) << c.what;
        s.parser.StopStream();
    }
    // A password that is not a number goes as 0 in the login and the media request.
    fakes::ZsxwFakeConfig cfg;
    cfg.password = "0";
    cfg.framesPerSecond = 0;
    Session s(cfg);
    ASSERT_EQ(s.prepare("secret"), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    EXPECT_EQ(kit::ByteReader(s.fake.packets(0x45).at(0).bytes).be32(4), 0u);
    ASSERT_TRUE(s.fake.waitMediaRequest());
    EXPECT_EQ(kit::ByteReader(s.fake.mediaRequests().at(0)).be32(4), 0u);
    s.parser.StopStream();
}

TEST(ZsxwSession, DeviceInformationInPiecesAfterJunk) {
    // The pieces come within one receive limit, however slow a loaded machine.
    kit::ScopedLimits limits({1000, 5000, 1000, 10});
    for (const auto& split : {kit::SplitPolicy::SingleBytes(), kit::SplitPolicy::AtOffset(3), kit::SplitPolicy::Random(9, 20)}) {
        fakes::ZsxwFakeConfig cfg;
        cfg.junkBeforeInfo = {0x01, 0x02, 0x03};
        cfg.infoSplit = split;
        cfg.infoGap = 2ms;
        cfg.framesPerSecond = 0;
        Session s(cfg);
        ASSERT_EQ(s.prepare(), 1);
        EXPECT_EQ(s.parser.StartStream(), 1) << split.name();
        EXPECT_EQ(s.parser.DeviceInfo().ChannelCount(), 4);
        EXPECT_EQ(s.parser.DeviceInfo().raw[0], 0xA0);
        EXPECT_EQ(s.parser.DeviceInfo().raw[79], 0xA0 + 79);
        s.parser.StopStream();
    }
    // Stray bytes before the reply, thrown away a read at a time: the wait ends,
    // refused, within the receive limit however many there are.
    kit::ScopedLimits shortLimit({1000, 1000, 1000, 10});
    for (const size_t stray : {400, 4000}) {
        fakes::ZsxwFakeConfig cfg;
        cfg.junkBeforeInfo = Bytes(stray, 0x01);
        Session s(cfg);
        ASSERT_EQ(s.prepare(), 1);
        kit::Lateness lateness;
        const auto t0 = Clock::now();
        EXPECT_EQ(s.parser.StartStream(), 0) << stray;
        EXPECT_LT(Clock::now() - t0, lateness.stretch(2000ms)) << stray << ": " << lateness.told();  // a receive limit of 1000 ms
        EXPECT_EQ(s.parser.GetStatus(), Statue_CONNECT_FAIL);
        EXPECT_TRUE(s.fake.mediaRequests().empty());
    }
    // Media port 0, no channels, or no answer at all: the login fails.
    struct Case {
        int port;
        int8_t channels;
        bool answer;
    } cases[] = {{0, 4, true}, {-1, 0, true}, {-1, -3, true}, {-1, 4, false}};
    for (const auto& c : cases) {
        fakes::ZsxwFakeConfig cfg;
        cfg.mediaPortInInfo = c.port;
        cfg.channels = c.channels;
        cfg.answerDeviceInfo = c.answer;
        Session s(cfg);
        ASSERT_EQ(s.prepare(), 1);
        EXPECT_EQ(s.parser.StartStream(), 0);
        EXPECT_EQ(s.parser.GetStatus(), Statue_CONNECT_FAIL);
    }
}

TEST(ZsxwSession, HeartbeatsLongFirstThenShortEverySixCycles) {
    // 300 ms cycles at 10%: 30 ms.
    kit::ScopedLimits limits({2000, 2000, 2000, 10});
    fakes::ZsxwFakeConfig cfg;
    cfg.loop = true;
    cfg.framesPerSecond = 50;
    Session s(cfg);
    for (int session = 0; session < 2; ++session) {
        ASSERT_EQ(s.prepare(), 1);
        const size_t known = s.fake.packets(0x0D).size();
        const auto before = Clock::now();
        ASSERT_EQ(s.parser.StartStream(), 1);
        ASSERT_TRUE(s.fake.waitPackets(0x0D, known + 4));
        const auto beats = s.fake.packets(0x0D);
        EXPECT_EQ(beats[known].bytes, (Bytes{0x0D, 0x00, 0x04, 0x00, 0x00, 0x3C, 0x00, 0x00})) << session;
        for (size_t i = known + 1; i < known + 4; ++i) EXPECT_EQ(beats[i].bytes, (Bytes{0x0D, 0x00, 0x00, 0x00}));
        // The 7th cycle (the thread starts inside StartStream, after the login's
        // 50 ms and one information poll of 30 ms), then every 6th. The lower
        // bound counts from before the call: a loaded machine may return from
        // StartStream late, but never runs a cycle early.
        // The upper bounds allow a loaded machine's lateness, which the
        // sanitizers stretch.
        const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        constexpr double kLate = 200.0 * kit::kSlow;
        EXPECT_GT(ms(beats[known].at - before), 6.5 * 30);
        EXPECT_LT(ms(beats[known].at - before), 50 + 30 + 7 * 30.0 + kLate);
        // Each next beat six cycles on, counted from before the call, where it is
        // never early (a beat the fake took late would make the gap after it look
        // short): the login's 50 ms, the poll's 30, the first beat's 7 cycles.
        for (size_t i = known + 1; i < known + 4; ++i) {
            EXPECT_GT(ms(beats[i].at - before), 50 + 30 + (6.5 + 6.0 * double(i - known)) * 30) << i;
            EXPECT_LT(ms(beats[i].at - beats[i - 1].at), 6 * 30.0 + kLate) << i;
        }
        s.parser.StopStream();
    }
}

// A second StartStream over a running session is refused and leaves it as it
// is: its control connection and heartbeat go on, and no second login goes out.
TEST(ZsxwSession, ASecondStartOverARunningSessionLeavesItAsItIs) {
    kit::ScopedLimits limits({2000, 2000, 2000, 10});
    fakes::ZsxwFakeConfig cfg;
    cfg.loop = true;
    cfg.framesPerSecond = 50;
    Session s(cfg);
    ASSERT_EQ(s.prepare(), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    ASSERT_TRUE(s.fake.waitPackets(0x0D, 2));
    EXPECT_EQ(s.parser.StartStream(), 0);
    const size_t beats = s.fake.packets(0x0D).size();
    EXPECT_TRUE(s.fake.waitPackets(0x0D, beats + 2)) << "the heartbeat ended with the second start";
    size_t frames = 0;
    EXPECT_TRUE(kit::waitFor([&] {
        drain(s.parser, &frames);
        return frames > 0;
    }));
    EXPECT_EQ(s.fake.packets(0x45).size(), 1u);
    const auto t0 = Clock::now();
    s.parser.StopStream();
    EXPECT_LT(Clock::now() - t0, kit::kStopBound);
}

TEST(ZsxwSession, PtzCommandsGoInPairsWithTheStopCode) {
    kit::ScopedLimits limits({2000, 2000, 2000, 50});
    fakes::ZsxwFakeConfig cfg;
    cfg.loop = true;
    Session s(cfg);
    ASSERT_EQ(s.prepare("1234", 2), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    EXPECT_EQ(s.parser.DoPtzControlEx(9, 5, 0), 1);
    ASSERT_TRUE(s.fake.waitPackets(0x47, 2));
    EXPECT_EQ(s.parser.DoPtzControlEx(0, 0, 0), 1);
    ASSERT_TRUE(s.fake.waitPackets(0x47, 4));
    EXPECT_EQ(s.parser.DoPtzControlEx(3, 0, 0), 0);  // no device code
    const auto p = s.fake.packets(0x47);
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].bytes, (Bytes{0x47, 0x01, 0x03, 0x00, 0x03, 0x04, 0x00}));
    EXPECT_EQ(p[1].bytes, (Bytes{0x47, 0x11, 0x03, 0x00, 0x03, 0x04, 0x00}));
    EXPECT_EQ(p[2].bytes[1], 17);
    EXPECT_EQ(p[3].bytes[1], 17);
    const double gap = std::chrono::duration<double, std::milli>(p[1].at - p[0].at).count();
    EXPECT_GT(gap, 100.0);  // 300 ms at 50%

    // A stop during the hold cuts it short, and the stop code still goes before
    // the control connection closes.
    kit::ScopedLimits slow({2000, 2000, 2000, 1000});  // a hold of 3 s
    EXPECT_EQ(s.parser.DoPtzControlEx(10, 0, 0), 1);
    ASSERT_TRUE(s.fake.waitPackets(0x47, 5));
    const auto t0 = Clock::now();
    s.parser.StopStream();
    EXPECT_LT(Clock::now() - t0, kit::kStopBound);
    ASSERT_TRUE(s.fake.waitPackets(0x47, 6));
    EXPECT_EQ(s.fake.packets(0x47).at(4).bytes[1], 2);
    EXPECT_EQ(s.fake.packets(0x47).at(5).bytes[1], 17);
}

TEST(ZsxwSession, DeadConnectionsAreReported) {
    kit::ScopedLimits limits({1000, 1000, 1000, 10});
    {
        // An abortive close of the media connection: -9.
        fakes::ZsxwFakeConfig cfg;
        cfg.resetMediaAfter = 3;
        cfg.framesPerSecond = 100;
        Session s(cfg);
        ASSERT_EQ(s.prepare(), 1);
        ASSERT_EQ(s.parser.StartStream(), 1);
        EXPECT_TRUE(kit::waitFor([&] { return s.parser.GetStatus() == Statue_NET_ERROR; })) << s.parser.GetStatus();
        s.parser.StopStream();
    }
    {
        // No media for 201 cycles of 30 ms (3 ms here): -10, and both threads end.
        fakes::ZsxwFakeConfig cfg;
        cfg.silentMedia = true;
        Session s(cfg);
        ASSERT_EQ(s.prepare(), 1);
        ASSERT_EQ(s.parser.StartStream(), 1);
        EXPECT_TRUE(kit::waitFor([&] { return s.parser.GetStatus() == Statue_NODATA_ERROR; })) << s.parser.GetStatus();
        const auto t0 = Clock::now();
        s.parser.StopStream();
        EXPECT_LT(Clock::now() - t0, kit::kStopBound);
    }
}

// Only pictures reset the media idle count: bytes that complete none run it out
// (-10), while pictures that take many reads each keep the session playing.
TEST(ZsxwSession, MediaIdleCountRunsOnPicturesNotBytes) {
    // 201 cycles of 30 ms at 20%: about 1.2 s, several times what the first
    // picture takes to come whole (it waits for the second to begin). The
    // sanitizer builds take the sanitizers' factor more: a 300 KB picture in
    // hundreds of pieces, demuxed under ASan on a loaded machine, has been seen
    // to take longer than 1.2 s to come whole.
    kit::ScopedLimits limits({1000, 1000, 1000, 20 * kit::kSlow});
    const auto idleSpan = std::chrono::milliseconds(1200 * kit::kSlow);
    const std::string dir = ::testing::TempDir();
    const auto write = [&](const std::string& name, const Bytes& b) {
        const std::string path = dir + "zsxw-idle-" + std::to_string(::getpid()) + "-" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f) {
            std::fwrite(b.data(), 1, b.size(), f);
            std::fclose(f);
        }
        return path;
    };
    Bytes junk = fakes::PsPackHeader(0);  // a program stream that goes bad after its first pack
    for (size_t i = 0; i < 8192; ++i) junk.push_back(static_cast<uint8_t>(0x80 | (i * 13)));
    Bytes big;  // three 300 KB pictures: each comes in hundreds of reads
    for (int k = 0; k < 3; ++k) {
        const Bytes head = {0, 0, 0, 1, 0x65};
        big.insert(big.end(), head.begin(), head.end());
        for (size_t i = 0; i < 300000; ++i) big.push_back(static_cast<uint8_t>(0x80 | (i * 7 + k)));
    }
    const struct Case {
        const char* what;
        std::string path;
        double rate;
        kit::SplitPolicy split;
        int status;
    } cases[] = {
        {"junk after the first pack", write("junk.vob", junk), 50, kit::SplitPolicy::Whole(), Statue_NODATA_ERROR},
        {"large pictures in small pieces", write("big.h264", big), 10, kit::SplitPolicy::Random(4, 1400), Statue_PLAYING},
    };
    for (const Case& c : cases) {
        fakes::ZsxwFakeConfig cfg;
        cfg.streamPath = c.path;
        cfg.framesPerSecond = c.rate;
        cfg.split = c.split;
        cfg.loop = true;
        Session s(cfg);
        ASSERT_EQ(s.prepare(), 1);
        ASSERT_EQ(s.parser.StartStream(), 1);
        size_t frames = 0;
        if (c.status == Statue_NODATA_ERROR) {
            EXPECT_TRUE(kit::waitFor([&] { return s.parser.GetStatus() == Statue_NODATA_ERROR; }, 5 * idleSpan))
                << c.what << ": " << s.parser.GetStatus();
        } else {
            // Two and a half times the idle limit.
            for (const auto end = Clock::now() + idleSpan * 5 / 2; Clock::now() < end;) {
                drain(s.parser, &frames);
                std::this_thread::sleep_for(5ms);
            }
            EXPECT_EQ(s.parser.GetStatus(), Statue_PLAYING) << c.what;
            // Whole pictures come through, however slowly a loaded machine sends the pieces.
            EXPECT_TRUE(kit::waitFor([&] {
                drain(s.parser, &frames);
                return frames >= 3;
            }, 10s * kit::kSlow)) << c.what << ": " << frames << " pictures";
        }
        EXPECT_GT(s.fake.unitsSent(), 0u);
        s.parser.StopStream();
        std::remove(c.path.c_str());
    }
}

TEST(ZsxwSession, SilentControlConnectionGivesNoDataError) {
    // 201 cycles of 300 ms at 2%: about 1.2 s.
    kit::ScopedLimits limits({1000, 1000, 1000, 2});
    fakes::ZsxwFakeConfig cfg;
    cfg.answerHeartbeats = false;
    cfg.loop = true;
    Session s(cfg);
    ASSERT_EQ(s.prepare(), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    EXPECT_TRUE(kit::waitFor([&] { return s.parser.GetStatus() == Statue_NODATA_ERROR; })) << s.parser.GetStatus();
    s.parser.StopStream();
}

TEST(ZsxwSession, StopsAreImmediateWithoutASessionAndCutAConnectShort) {
    ZsxwParser p;
    auto t0 = Clock::now();
    p.StopStream();
    EXPECT_LT(Clock::now() - t0, kit::kStopBound);
    // Nothing listens: connect fails with status 3.
    kit::ScopedLimits limits({1000, 1000, 1000, 100});
    ASSERT_EQ(p.Prepare(const_cast<char*>("127.0.0.1"), 1, const_cast<char*>("u"), const_cast<char*>("1"), 0, 0), 1);
    EXPECT_EQ(p.StartStream(), 0);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
    // A stop from another thread ends a login wait at once.
    fakes::ZsxwFakeConfig cfg;
    cfg.answerLogin = false;
    fakes::ZsxwFake fake(fakes::FakeOptions{}, cfg);
    kit::ScopedLimits slow({5000, 5000, 5000, 100});
    ASSERT_EQ(p.Prepare(const_cast<char*>("127.0.0.1"), fake.port(), const_cast<char*>("u"), const_cast<char*>("1"), 0, 0), 1);
    std::thread stopper([&] {
        // The login has reached the device: the start waits for its answer.
        EXPECT_TRUE(fake.waitPackets(0x45, 1));
        p.StopStream();
    });
    t0 = Clock::now();
    EXPECT_EQ(p.StartStream(), 0);
    EXPECT_LT(Clock::now() - t0, 1500ms * kit::kSlow);  // not the 5 s receive limit
    stopper.join();
}

// A device that falls silent mid-stream (reads nothing, answers nothing, closes
// nothing) while a camera command is in its hold: a stop ends within a second,
// and so does a second stop from another thread; a parser destroyed then goes
// as quickly.
TEST(ZsxwSession, ASilentDeviceHoldsNeitherAStopNorTheDestruction) {
    for (const bool destroy : {false, true}) {
        kit::ScopedLimits limits({2000, 2000, 2000, 10});
        fakes::ZsxwFakeConfig cfg;
        cfg.loop = true;
        fakes::ZsxwFake fake(fakes::FakeOptions{}, cfg);
        auto p = std::make_unique<ZsxwParser>();
        ASSERT_EQ(p->Prepare(const_cast<char*>("127.0.0.1"), fake.port(), const_cast<char*>("admin"),
                             const_cast<char*>("1234"), 1, 0),
                  1);
        ASSERT_EQ(p->StartStream(), 1);
        ASSERT_TRUE(kit::waitFor([&] { return p->GetStatus() == Statue_PLAYING; }));
        kit::ScopedLimits longHold({2000, 2000, 2000, 1000});  // a hold of 3 s
        ASSERT_EQ(p->DoPtzControlEx(9, 0, 0), 1);
        ASSERT_TRUE(fake.waitPackets(0x47, 1));
        fake.freeze();
        stops::EndAgainstASilentDevice("ZSXW", p, destroy);
    }
}

// A held arrow key: commands at 20 a second while each holds 150 ms. One runs and
// one waits, the latest is the last to go, and after the stop nothing goes.
TEST(ZsxwSession, PtzAtTwentyASecondDoesNotPileUp) {
    kit::ScopedLimits limits({2000, 2000, 2000, 50});
    fakes::ZsxwFakeConfig cfg;
    cfg.loop = true;
    Session s(cfg);
    ASSERT_EQ(s.prepare(), 1);
    ASSERT_EQ(s.parser.StartStream(), 1);
    int most = 0;
    for (int i = 0; i < 30; ++i) {
        s.parser.DoPtzControlEx(i == 29 ? 14 : 9 + i % 4, 0, 0);  // the last: iris, code 10
        most = std::max(most, s.parser.PendingPtz());
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(most, 2);
    EXPECT_TRUE(kit::waitFor([&] {
        const auto sent = s.fake.packets(0x47);
        return s.parser.PendingPtz() == 0 && sent.size() >= 2 && sent[sent.size() - 2].bytes[1] == 10 &&
               sent.back().bytes[1] == 17;
    }));
    s.parser.StopStream();
    const size_t sent = s.fake.packets(0x47).size();
    EXPECT_LT(sent, 2u * 30);
    EXPECT_EQ(s.parser.DoPtzControlEx(9, 0, 0), 0);  // no session
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s.fake.packets(0x47).size(), sent);
    EXPECT_TRUE(s.fake.misordered().empty());
}

// Quick cycles with the stop from another thread at any point of the start, and
// camera commands all along: the device sees no message out of order (no PTZ
// before a login and information exchange, no media request without one).
TEST(ZsxwSession, QuickCyclesSendNothingOutOfOrder) {
    kit::ScopedLimits limits({2000, 2000, 2000, 5});  // a start of about 50 ms
    fakes::ZsxwFakeConfig cfg;
    cfg.loop = true;
    Session s(cfg);
    const kit::CyclesRun run = kit::RunQuickCycles({.parser = &s.parser,
                                                    .prepare = [&] { return s.prepare(); },
                                                    .cycles = 30,
                                                    .maxPauseMs = 150,
                                                    .load = [&](int) { s.parser.DoPtzControlEx(9, 0, 0); },
                                                    // The last cycle reaches the device, however loaded the machine.
                                                    .awaitUp = [&] { s.fake.waitMediaRequest(10s * kit::kSlow); }});
    EXPECT_LT(run.longestStopMs(), static_cast<double>(kit::kStopBound.count()));
    EXPECT_GT(s.fake.mediaRequests().size(), 0u);
    for (const auto& m : s.fake.misordered()) ADD_FAILURE() << m;
}

// A stop at once after a start: the device handles the media connection apart
// from the control one, and a control connection that closed before it took the
// media request leaves that request without a login. The stop lets the device
// take it first (it answers with media), and still ends quickly.
TEST(ZsxwSession, AStopRightAfterTheStartLetsTheDeviceTakeTheMediaRequest) {
    kit::ScopedLimits limits({2000, 2000, 2000, 5});
    fakes::ZsxwFakeConfig cfg;
    cfg.loop = true;
    Session s(cfg);
    double longest = 0;
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(s.prepare(), 1);
        ASSERT_EQ(s.parser.StartStream(), 1);
        longest = std::max(longest, stops::Millis([&] { s.parser.StopStream(); }));
    }
    EXPECT_EQ(s.fake.mediaRequests().size(), 40u);
    EXPECT_LT(longest, static_cast<double>(kit::kStopBound.count()));
    for (const auto& m : s.fake.misordered()) ADD_FAILURE() << m;
}

// Prepare replacing a running session while a StartStream comes on another
// thread: the start runs before the replacement or after it, never between its
// stop and its new fields, where it would start a session on the old device that
// the replacement then overwrites.
TEST(ZsxwSession, AStartDuringAReplacingPrepareRunsAfterIt) {
    kit::ScopedLimits limits({2000, 2000, 2000, 10});
    const kit::ScopedStopLinger linger(150);  // a stop's gap, were an operation to stop and lock again
    fakes::ZsxwFakeConfig cfg;
    cfg.syntheticFrames = 0;
    Session first(cfg), second(cfg);
    ZsxwParser& parser = first.parser;
    auto prepare = [&](uint16_t port) {
        return parser.Prepare(const_cast<char*>("127.0.0.1"), port, const_cast<char*>("admin"),
                              const_cast<char*>("1234"), 1, 0);
    };
    ASSERT_EQ(prepare(first.fake.port()), 1);
    ASSERT_EQ(parser.StartStream(), 1);
    const auto old = first.fake.controlConnection(0);
    ASSERT_NE(old, nullptr);
    std::thread replacing([&] { EXPECT_EQ(prepare(second.fake.port()), 1); });
    // The old session's control connection has closed: the Prepare is inside the frame.
    EXPECT_TRUE(old->waitPeerClosed());
    EXPECT_EQ(parser.StartStream(), 1);
    replacing.join();
    EXPECT_TRUE(second.fake.waitMediaRequest(10s * kit::kSlow));
    EXPECT_EQ(first.fake.packets(0x45).size(), 1u);
    parser.StopStream();
    for (const auto& m : first.fake.misordered()) ADD_FAILURE() << m;
    for (const auto& m : second.fake.misordered()) ADD_FAILURE() << m;
}

}  // namespace
