// HzZl sessions against the fake device and the fake registration server:
// login table, address forms and device-ID lookup, live video and audio on
// either connection, alarms, keep-alive, PTZ, record search, playback to its end
// mark, seek and flow control; stops against a device gone silent, commands only
// in a session whose login the device accepted, quick stop/start cycles that
// send nothing out of order, and one stop that ends the calls queued behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VORudero/AllStreamParser/hzzl/HzZlParser.h"
#include "base/ProtocolSettings.h"
#include "tests/fakes/DvripWire.h"
#include "tests/fakes/HzZlFake.h"
#include "tests/kit/FrameProbe.h"
#include "tests/kit/HostileProxy.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/OneStopRows.h"
#include "tests/kit/Ports.h"
#include "tests/kit/QuickCycles.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"
#include "tests/parsers/SessionStops.h"

namespace {

using namespace std::chrono_literals;

std::string Fixture(const std::string& name) { return std::string(VOR_FIXTURE_DIR) + "/" + name; }

// Faster loops for the parser's fixed sleeps; the idle limit stays a few seconds.
kit::ScopedLimits::Values Fast() { return {2000, 2000, 2000, 25}; }

class HzZlSession : public ::testing::Test {
protected:
    void SetUp() override {
        m_host = vor::ProtocolSetting(vor::kRegistrationHost);
        m_port = vor::ProtocolSetting(vor::kRegistrationPort);
    }
    void TearDown() override {
        vor::SetProtocolSetting(vor::kRegistrationHost, m_host);
        vor::SetProtocolSetting(vor::kRegistrationPort, m_port);
    }
    fakes::HzZlFakeConfig Config() {
        fakes::HzZlFakeConfig c;
        c.password = "pw";
        return c;
    }
    std::unique_ptr<fakes::HzZlFake> Device(fakes::HzZlFakeConfig c) { return std::make_unique<fakes::HzZlFake>(fakes::FakeOptions{}, c); }
    int Prepare(HzZlParser& p, const std::string& address, int port, int channel = 1, std::string user = "admin",
                std::string password = "pw", int streamType = 1) {
        std::string a = address;
        return p.Prepare(a.data(), port, user.data(), password.data(), channel, streamType);
    }

    kit::ScopedLimits m_limits{Fast()};
    std::string m_host, m_port;
};

TEST_F(HzZlSession, LoginResultsGiveTheirStatus) {
    struct Case {
        uint8_t result, error;
        std::string user, password;
        int status;
    } cases[] = {
        {0, 0, "admin", "pw", Statue_CONNECTING},  // success: no status until a frame
        {1, 4, "admin", "pw", Statue_LOGIN_LOCKED},
        {3, 0, "admin", "pw", Statue_CONNECT_FAIL},
        {1, 5, "admin", "pw", Statue_NO_RIGHT},
        {0, 0, "admin", "wrong", Statue_LOGIN_FAIL},  // the fake refuses with error 2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.result) + "/" + std::to_string(c.error) + " " + c.password);
        auto cfg = Config();
        cfg.loginResult = c.result;
        cfg.loginError = c.error;
        cfg.syntheticFrames = 0;
        auto fake = Device(cfg);
        HzZlParser p;
        ASSERT_EQ(Prepare(p, "127.0.0.1", fake->port(), 1, c.user, c.password), 1);
        ASSERT_EQ(p.StartStream(), 1);
        ASSERT_TRUE(fake->waitRequests(0xD2, 1));
        if (c.status == Statue_CONNECTING) {
            ASSERT_TRUE(fake->waitRequests(0x68, 7));  // subscriptions follow a good login
        } else {
            ASSERT_TRUE(kit::waitFor([&] { return p.GetStatus() == c.status; })) << p.GetStatus();
        }
        EXPECT_EQ(p.GetStatus(), c.status);
        p.StopStream();
        EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
        if (c.status != Statue_CONNECTING) {
            // Read to their ends, both connections show all the refused session sent: no binding, no stream request.
            for (size_t k : {0, 1}) ASSERT_TRUE(fake->connection(k)->waitPeerClosed()) << k;
            EXPECT_TRUE(fake->requests(0x11).empty());
            EXPECT_TRUE(fake->requests(0xF1).empty());
        }
    }
}

// A long password goes in the body ("user&&password"); the device reads it back.
TEST_F(HzZlSession, LongCredentialsLogInThroughTheBody) {
    auto cfg = Config();
    cfg.password = "a-long-password";
    auto fake = Device(cfg);
    HzZlParser p;
    ASSERT_EQ(Prepare(p, "127.0.0.1", fake->port(), 0, "admin", "a-long-password"), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(fake->waitRequests(0x11, 1));
    const auto login = fake->requests(0xD2).at(0);
    EXPECT_EQ(std::string(login.body.begin(), login.body.end()), "admin&&a-long-password");
}

// The session's requests after login, and live video and audio from the fixture,
// with the media on the bound connection or on the command connection.
TEST_F(HzZlSession, LiveVideoAndAudioOnEitherConnection) {
    const kit::Bytes file = kit::ReadFixture("h264-cif.h264");
    const auto units = fakes::dvrip::CutAccessUnits(file);
    for (bool onFirst : {false, true}) {
        SCOPED_TRACE(onFirst ? "media on the command connection" : "media on the bound connection");
        auto cfg = Config();
        cfg.streamPath = Fixture("h264-cif.h264");
        cfg.framesPerSecond = 0;
        cfg.mediaOnFirst = onFirst;
        cfg.bodySize = 1000;
        cfg.split = kit::SplitPolicy::Random(onFirst ? 5 : 6, 3000);
        auto fake = Device(cfg);
        HzZlParser p;
        ASSERT_EQ(Prepare(p, "127.0.0.1", fake->port(), 2, "admin", "pw", 0), 1);
        ASSERT_EQ(p.StartStream(), 1);

        std::vector<kit::Bytes> video;
        std::vector<uint32_t> types;
        size_t audio = 0;
        ASSERT_TRUE(kit::waitFor([&] {
            while (FrameInfo* f = p.GetNextFrame()) {
                video.emplace_back(f->pContent, f->pContent + f->nLength);
                types.push_back(f->nFrameType);
                if (video.size() == 1) {
                    EXPECT_EQ(f->nTimeStamp, 36000000u);
                }
            }
            while (FrameInfo* a = p.GetNextAudioFrame()) {
                EXPECT_EQ(a->nCodecType, 11u);
                EXPECT_EQ(a->nLength, 320u);
                ++audio;
            }
            return video.size() >= units.size();
        }));
        EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
        ASSERT_EQ(video.size(), units.size());
        for (size_t i = 0; i < units.size(); ++i) {
            ASSERT_EQ(video[i], kit::Bytes(file.begin() + units[i].offset, file.begin() + units[i].offset + units[i].length)) << i;
            EXPECT_EQ(types[i], units[i].idr ? 1u : 0u);
        }
        EXPECT_GE(audio, units.size() - 1);

        // Binding on the second connection, stream request and seven subscriptions on the first.
        const auto bind = fake->requests(0xF1).at(0);
        const auto login = fake->requests(0xD2).at(0);
        EXPECT_NE(bind.connection, login.connection);
        kit::ByteReader b(bind.header);
        EXPECT_EQ(b.le32(8), 0x44332211u);
        EXPECT_EQ(b.u8(12), 1);
        EXPECT_EQ(b.u8(13), 3);
        const auto req = fake->requests(0x11).at(0);
        EXPECT_EQ(req.connection, login.connection);
        EXPECT_EQ(req.header[10], 1);
        EXPECT_EQ(req.body, kit::Bytes(16, 0));  // main stream: no stream-type byte
        ASSERT_TRUE(fake->waitRequests(0x68, 7));
        const auto subs = fake->requests(0x68);
        ASSERT_EQ(subs.size(), 7u);
        for (int k = 0; k < 7; ++k) EXPECT_EQ(subs[k].header[12], k + 1);
        p.StopStream();
    }
}

TEST_F(HzZlSession, ChannelBeyondTheDeviceCountIsRefused) {
    auto cfg = Config();
    cfg.channels = 4;
    auto fake = Device(cfg);
    HzZlParser p;
    ASSERT_EQ(Prepare(p, "127.0.0.1", fake->port(), 4), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_CHANNEL_ERROR; }));
    EXPECT_EQ(p.GetChannelNum(), 4);
    EXPECT_TRUE(fake->requests(0x11).empty());
    EXPECT_TRUE(fake->requests(0xF1).empty());
}

TEST_F(HzZlSession, AlarmsKeepAlivesAndPtz) {
    auto cfg = Config();
    cfg.syntheticFrames = 0;
    auto fake = Device(cfg);
    HzZlParser p;
    ASSERT_EQ(Prepare(p, "127.0.0.1", fake->port(), 1), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(fake->waitRequests(0x68, 7));

    fake->sendAlarm(2, 2, 0, kit::ByteWriter().le32(0x0C));
    fake->sendAlarm(1, 2, 0, kit::ByteWriter().u8(1));  // no whole mask: ignored
    fake->sendAlarm(1, 6, 0, kit::ByteWriter().le32(0x1));
    std::vector<std::pair<int, int>> alarms;
    ASSERT_TRUE(kit::waitFor([&] {
        while (AlarmInfo* a = p.GetNextAlarm()) alarms.push_back({a->nAlarmType, a->Channel});
        return alarms.size() >= 2;
    }));
    EXPECT_EQ(alarms, (std::vector<std::pair<int, int>>{{ALARM_MOTION, 2}, {ALARM_DISK_FULL, 0}}));

    // Keep-alives every 50 loops of the first thread.
    EXPECT_TRUE(fake->waitRequests(0xA1, 2));

    // PTZ: 9 up (code 0), 0 stops with the last code, 3 sends nothing, 6 zooms (code 4).
    p.DoPtzControl(9, 5, 3);
    ASSERT_TRUE(fake->waitRequests(0x12, 1));
    p.DoPtzControl(0, 0, 3);
    ASSERT_TRUE(fake->waitRequests(0x12, 2));
    p.DoPtzControl(3, 0, 3);
    p.DoPtzControlEx(6, 0, 3);
    ASSERT_TRUE(fake->waitRequests(0x12, 3));
    p.StopStream();
    ASSERT_TRUE(fake->connection(0)->waitPeerClosed());  // read to its end: nothing more came
    const auto ptz = fake->requests(0x12);
    ASSERT_EQ(ptz.size(), 3u);
    const hzzl::Header up = {0x12, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 10, 5};
    const hzzl::Header stop = {0x12, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0};
    const hzzl::Header zoom = {0x12, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 10, 5};
    EXPECT_EQ(ptz[0].header, kit::Bytes(up.begin(), up.end()));
    EXPECT_EQ(ptz[1].header, kit::Bytes(stop.begin(), stop.end()));
    EXPECT_EQ(ptz[2].header, kit::Bytes(zoom.begin(), zoom.end()));
}

// A device that sends nothing: the first thread's idle limit gives -10.
TEST_F(HzZlSession, SilentDeviceEndsWithNoData) {
    kit::ScopedLimits faster({2000, 2000, 2000, 5});
    auto cfg = Config();
    cfg.answerLogin = false;
    cfg.answerKeepAlive = false;
    auto fake = Device(cfg);
    HzZlParser p;
    ASSERT_EQ(Prepare(p, "127.0.0.1", fake->port(), 1), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_NODATA_ERROR; }, 10s * kit::kSlow));
}

// Bytes that never make a frame are no better than silence: a playing session
// fed endless junk on both connections ends in -10 by its own idle limit (the
// player asks for no frame here, so the empty-call count of GetNextFrame plays no part).
TEST_F(HzZlSession, JunkInsteadOfFramesEndsWithNoData) {
    kit::ScopedLimits faster({2000, 2000, 2000, 5});  // 201 loops of 110 ms in about 1.1 s
    auto cfg = Config();
    cfg.streamPath = Fixture("h264-cif.h264");
    cfg.framesPerSecond = 100;
    cfg.loop = true;
    auto fake = Device(cfg);
    kit::HostileProxy proxy(fake->port(), {}, {});
    HzZlParser p;
    ASSERT_EQ(Prepare(p, "127.0.0.1", proxy.port(), 1), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_PLAYING; }));
    proxy.startJunk();
    kit::Lateness lateness;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_NODATA_ERROR; }, 6s * kit::kSlow)) << p.GetStatus();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, lateness.stretch(4s)) << lateness.told();
}

// ---- device-ID lookup ----

TEST_F(HzZlSession, AddressFormsAndDeviceIdLookup) {
    auto fake = Device(Config());
    fakes::RegistrationFakeConfig rc;
    rc.port = fake->port();
    fakes::RegistrationFake reg(rc);
    vor::SetProtocolSetting(vor::kRegistrationHost, "LocalHost");
    vor::SetProtocolSetting(vor::kRegistrationPort, std::to_string(reg.port()));

    // "host:ID" with the registration host (any case), and a bare ID without '.'.
    const std::pair<std::string, std::string> forms[] = {{"localhost:DEV123456", "DEV123456"}, {"ABCDEF123", "ABCDEF123"}};
    for (size_t i = 0; i < std::size(forms); ++i) {
        SCOPED_TRACE(forms[i].first);
        HzZlParser p;
        ASSERT_EQ(Prepare(p, forms[i].first, 1), 1);
        ASSERT_EQ(p.StartStream(), 1);
        EXPECT_TRUE(fake->waitRequests(0xD2, i + 1));
        EXPECT_EQ(p.ResolvedAddress(), "127.0.0.1");
        EXPECT_EQ(p.ResolvedPort(), fake->port());
        ASSERT_EQ(reg.requests().size(), i + 1);
        const kit::Bytes want = kit::ByteWriter().le32(101).fixedText(forms[i].second, 200).text("pc").zeros(394);
        EXPECT_EQ(reg.requests()[i], want);
        p.StopStream();
    }

    // Another host before ':' is the address itself; the text after it is dropped.
    {
        HzZlParser p;
        ASSERT_EQ(Prepare(p, "127.0.0.1:whatever", fake->port()), 1);
        ASSERT_EQ(p.StartStream(), 1);
        EXPECT_TRUE(fake->waitRequests(0xD2, 3));
        EXPECT_EQ(reg.requests().size(), 2u);
    }

    // A foreign reply type: -17, nothing connected.
    rc.replyType = 106;
    reg.setConfig(rc);
    {
        HzZlParser p;
        ASSERT_EQ(Prepare(p, "ABCDEF123", 1), 1);
        EXPECT_EQ(p.StartStream(), 0);
        EXPECT_EQ(p.GetStatus(), Statue_DEVICE_NOT_FOUND);
    }
    // Found, but no port: no connection, status 3.
    rc.replyType = 107;
    rc.port = 0;
    reg.setConfig(rc);
    {
        HzZlParser p;
        ASSERT_EQ(Prepare(p, "ABCDEF123", 1), 1);
        EXPECT_EQ(p.StartStream(), 0);
        EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
    }
    // A short reply followed by a close reads its missing bytes as 0.
    rc.port = fake->port();
    rc.replySize = 100;
    reg.setConfig(rc);
    {
        HzZlParser p;
        ASSERT_EQ(Prepare(p, "ABCDEF123", 1), 1);
        EXPECT_EQ(p.StartStream(), 0);
        EXPECT_EQ(p.ResolvedAddress(), "127.0.0.1");
        EXPECT_EQ(p.ResolvedPort(), 0);
    }
    EXPECT_EQ(fake->requests(0xD2).size(), 3u);
}

TEST_F(HzZlSession, LookupWithoutAServerFailsCleanly) {
    HzZlParser p;
    vor::SetProtocolSetting(vor::kRegistrationHost, "");
    ASSERT_EQ(Prepare(p, "ABCDEF123", 1), 1);
    EXPECT_EQ(p.StartStream(), 0);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);

    // An ID that does not fit the request's field is refused, not cut.
    vor::SetProtocolSetting(vor::kRegistrationHost, "localhost");
    char addr[vor::kResolvedAddressSize];
    int port = 5;
    const std::string id(200, 'X');
    EXPECT_EQ(vor::LookupDeviceId(&p, id.c_str(), addr, &port, {"localhost", 1}), 0);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
    EXPECT_EQ(port, 0);
}

// ---- records ----

fakes::HzZlFileRecord Record(int minute, int lengthMinutes = 1) {
    fakes::HzZlFileRecord r;
    r.startHour = 10;
    r.startMinute = minute;
    r.endHour = 10 + (minute + lengthMinutes) / 60;
    r.endMinute = (minute + lengthMinutes) % 60;
    r.sizeKb = 2048 + static_cast<uint32_t>(minute);
    r.kindFlag = minute % 2;
    return r;
}

TEST_F(HzZlSession, SearchReadsPageAfterPage) {
    auto cfg = Config();
    for (int m = 0; m < 19; ++m) cfg.records.push_back(Record(m * 2));
    auto fake = Device(cfg);
    HzZlParser p;
    ASSERT_EQ(Prepare(p, "127.0.0.1", fake->port(), 0), 1);
    const TimeInfo from{2013, 5, 1, 10, 0, 0, 0}, to{2013, 5, 1, 12, 0, 0, 0};
    EXPECT_EQ(p.SearchVideoFile(from, to, 1, 6), 19);
    const auto searches = fake->requests(0xA5);
    ASSERT_EQ(searches.size(), 2u);
    const hzzl::Header first = {0xA5, 0, 0, 0, 0, 0, 0, 0, 2, 0xDD, 0x07, 5, 1, 10, 0, 0, 2};
    EXPECT_EQ(searches[0].header, kit::Bytes(first.begin(), first.end()));
    // The next page from the 16th record's end (10:31:00), its second raised by one.
    EXPECT_EQ(searches[1].header[13], 10);
    EXPECT_EQ(searches[1].header[14], 31);
    EXPECT_EQ(searches[1].header[15], 1);
    int n = 0;
    while (VideoFileInfo* f = p.GetNextVideoFile()) {
        EXPECT_EQ(f->StartTime.minute, n * 2);
        EXPECT_EQ(f->nFileSize, (2048u + n * 2) * 1000u);
        EXPECT_EQ(f->nFileType, 1);
        EXPECT_EQ(f->Channel, 1);
        ++n;
    }
    EXPECT_EQ(n, 19);
}

TEST_F(HzZlSession, SearchStopsAtARecordAfterTheRange) {
    auto cfg = Config();
    for (int m = 0; m < 16; ++m) cfg.records.push_back(Record(m * 3));
    auto fake = Device(cfg);
    HzZlParser p;
    ASSERT_EQ(Prepare(p, "127.0.0.1", fake->port(), 0), 1);
    // Ends at 10:20:30: the record starting 10:21 and those after it are not taken.
    EXPECT_EQ(p.SearchVideoFile({2013, 5, 1, 10, 0, 0, 0}, {2013, 5, 1, 10, 20, 30, 0}, 0, 1), 7);
    EXPECT_EQ(fake->requests(0xA5).size(), 1u);
    EXPECT_EQ(fake->requests(0xA5)[0].header[16], 0);

    // A refused login ends the search with its status and no records.
    cfg.loginResult = 1;
    cfg.loginError = 4;
    auto refusing = Device(cfg);
    ASSERT_EQ(Prepare(p, "127.0.0.1", refusing->port(), 0), 1);
    EXPECT_EQ(p.SearchVideoFile({2013, 5, 1, 10, 0, 0, 0}, {2013, 5, 1, 12, 0, 0, 0}, 0, 1), 0);
    EXPECT_EQ(p.GetStatus(), Statue_LOGIN_LOCKED);
}

VideoFileInfo PlayRecord(uint32_t sizeKb, int seconds) {
    VideoFileInfo f{};
    f.Channel = 1;
    f.StartTime = {2013, 5, 1, 10, 0, 0, 0};
    f.EndTime = {2013, 5, 1, 10, static_cast<uint8_t>(seconds / 60), static_cast<uint8_t>(seconds % 60), 0};
    f.nFileSize = sizeKb * 1000;
    f.nParam1 = 7;
    f.nParam2 = 9;
    return f;
}

TEST_F(HzZlSession, PlaybackRunsToItsEndMark) {
    auto cfg = Config();
    cfg.playbackFrames = 60;
    cfg.split = kit::SplitPolicy::Random(11, 500);
    auto fake = Device(cfg);
    HzZlParser p;
    ASSERT_EQ(Prepare(p, "127.0.0.1", fake->port(), 0), 1);
    EXPECT_EQ(p.PlayVideoFile(PlayRecord(2048, 120)), 32);
    ASSERT_TRUE(fake->waitRequests(0xC2, 1));
    const auto open = fake->requests(0xC9).at(0), start = fake->requests(0xC2).at(0);
    EXPECT_EQ(open.header[8], 2);
    const hzzl::Header want = {0xC2, 0, 0, 0, 0, 0, 0, 0, 2, 0xDD, 0x07, 5, 1, 10, 0, 0, 7, 0, 0, 0, 0, 0, 9};
    EXPECT_EQ(start.header, kit::Bytes(want.begin(), want.end()));
    EXPECT_TRUE(fake->requests(0xF1).empty());

    size_t frames = 0, audio = 0;
    ASSERT_TRUE(kit::waitFor([&] {
        while (FrameInfo* f = p.GetNextFrame()) {
            EXPECT_EQ(f->nFrameType, frames % 25 == 0 ? 1u : 0u);
            ++frames;
        }
        while (p.GetNextAudioFrame()) ++audio;
        return p.GetStatus() == Statue_FILE_OVER;
    }, 15s * kit::kSlow)) << p.GetStatus();
    EXPECT_EQ(frames, 60u);
    EXPECT_EQ(audio, 60u);
}

// The receive threads pause between chunks and pace playback frames by their
// ticks; a stop ends those pauses instead of waiting them out.
TEST_F(HzZlSession, StopCutsThePlaybackPacingShort) {
    auto cfg = Config();
    cfg.playbackFrames = 2000;
    auto fake = Device(cfg);
    HzZlParser p;
    ASSERT_EQ(Prepare(p, "127.0.0.1", fake->port(), 0), 1);
    ASSERT_GT(p.PlayVideoFile(PlayRecord(2048, 120)), 0);
    // Frames queued so far; taken as they come, so flow control never pauses the device.
    size_t queued = 0;
    const auto take = [&] {
        while (p.GetVideoFrameLeft() > 0 && p.GetNextFrame()) ++queued;
        return queued;
    };
    ASSERT_TRUE(kit::waitFor([&] { return take() > 0; }));
    // From here each pause lasts 100 times as long: 3 s a frame, 3 s between
    // chunks, 8 s after an empty poll.
    kit::ScopedLimits slow({5000, 5000, 5000, 10000});
    // The thread that queues a frame from now on paces the next one or pauses
    // after its chunk: it is in a long pause then, or about to begin one (which
    // the stop then finds cut). The frame may itself come after such pauses.
    const size_t before = take();
    ASSERT_TRUE(kit::waitFor([&] { return take() > before; }, 8s + 3s + kit::kWaitLimit));
    const auto t0 = std::chrono::steady_clock::now();
    p.StopStream();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
}

// Pause, seek and resume go out in that order; frames of the old position are
// dropped and playback goes on from a key frame near the target.
TEST_F(HzZlSession, SeekLandsOnAKeyFrameNearTheTarget) {
    auto cfg = Config();
    cfg.playbackFrames = 25 * 120;
    cfg.keyEvery = 250;  // every 10 s
    cfg.playbackSendRate = 100;  // the old position stays far from the target
    cfg.playbackSizeKb = 2048;
    cfg.audio = false;
    auto fake = Device(cfg);
    HzZlParser p;
    ASSERT_EQ(Prepare(p, "127.0.0.1", fake->port(), 0), 1);
    const VideoFileInfo rec = PlayRecord(2048, 120);
    ASSERT_GT(p.PlayVideoFile(rec), 0);
    ASSERT_TRUE(kit::waitFor([&] { return p.GetVideoFrameLeft() > 3; }));

    p.SeekPlayBack({2013, 5, 1, 10, 1, 15, 0});  // 75 s in
    ASSERT_TRUE(fake->waitRequests(0xCA, 1));
    ASSERT_TRUE(fake->waitRequests(0xCC, 2));
    // The seek sits between a pause and a resume (flow control may add its own around them).
    const auto all = fake->requests();
    const auto at = std::find_if(all.begin(), all.end(), [](const fakes::HzZlRequest& q) { return q.code() == 0xCA; });
    ASSERT_TRUE(at != all.begin() && at + 1 != all.end());
    EXPECT_EQ((at - 1)->code(), 0xCC);
    EXPECT_EQ((at - 1)->header[1], 0);
    EXPECT_EQ((at + 1)->code(), 0xCC);
    EXPECT_EQ((at + 1)->header[1], 1);
    const auto seek = fake->requests(0xCA).at(0);
    kit::ByteReader s(seek.header);
    EXPECT_EQ(s.le32(16), 2048000u / 120 * 75 / 1000);
    EXPECT_EQ(s.le32(9), 0xFFFFFFFFu);

    // Everything before the seek's key frame is gone; the first frame after it is that key frame.
    FrameInfo* f = nullptr;
    ASSERT_TRUE(kit::waitFor([&] {
        while ((f = p.GetNextFrame()) && f->nTimeStamp < 36000000u + 60000u) {
        }
        return f != nullptr;
    }));
    EXPECT_EQ(f->nFrameType, 1u);
    EXPECT_EQ(f->nTimeStamp, 36000000u + 70000u);  // the key frame at 70 s
    EXPECT_EQ(fake->lastSeekFrame(), 25 * 70);
    p.StopStream();
}

// The key-frame window while a seek is pending: 30 s from the target is taken,
// 50 s away is dropped with everything queued.
TEST_F(HzZlSession, SeekWindowTakesKeyFramesWithinFortySeconds) {
    auto cfg = Config();
    cfg.playbackFrames = 0;
    cfg.endMark = false;
    auto fake = Device(cfg);
    HzZlParser p;
    ASSERT_EQ(Prepare(p, "127.0.0.1", fake->port(), 0), 1);
    ASSERT_GT(p.PlayVideoFile(PlayRecord(2048, 600)), 0);
    ASSERT_TRUE(fake->waitRequests(0xC2, 1));
    p.SeekPlayBack({2013, 5, 1, 10, 5, 0, 0});
    ASSERT_TRUE(fake->waitRequests(0xCA, 1));
    auto frame = [](uint8_t kind, int second, uint8_t tag) {
        const uint32_t packed = (13u << 26) | (5u << 22) | (1u << 17) | (10u << 12) | uint32_t(second / 60) << 6 | uint32_t(second % 60);
        kit::ByteWriter w;
        w.text("ZLAV").u8(kind).zeros(7).le32(33).le32(packed).le16(0).u8(0).u8(0).u8(tag).zeros(8);
        return kit::Bytes(w);
    };
    kit::ByteWriter body;
    body.bytes(frame(0xFD, 300 - 50, 1)).bytes(frame(0xFC, 300, 2)).bytes(frame(0xFD, 300 + 30, 3)).bytes(frame(0xFC, 331, 4));
    kit::ByteWriter m;
    m.u8(0xBB).zeros(3).le32(static_cast<uint32_t>(body.size())).zeros(24).bytes(body.data());
    fake->sendRaw(1, m);
    std::vector<uint8_t> tags;
    ASSERT_TRUE(kit::waitFor([&] {
        while (FrameInfo* f = p.GetNextFrame()) tags.push_back(static_cast<uint8_t>(f->pContent[0]));
        return tags.size() >= 2;
    }));
    EXPECT_EQ(tags, (std::vector<uint8_t>{3, 4}));
}

// With nobody draining the queue the device is paused once; once drained it is
// resumed once, and playback still reaches its end. Pause and resume alternate.
TEST_F(HzZlSession, FlowControlPausesAndResumesOnce) {
    auto cfg = Config();
    cfg.playbackFrames = 150;
    cfg.playbackSendRate = 200;  // faster than the ticks, slow enough for the pause to take hold
    cfg.keyEvery = 1000;         // one key frame: a long queue is never flushed at a key frame
    cfg.audio = false;
    auto fake = Device(cfg);
    HzZlParser p;
    ASSERT_EQ(Prepare(p, "127.0.0.1", fake->port(), 0), 1);
    ASSERT_GT(p.PlayVideoFile(PlayRecord(2048, 6)), 0);
    auto pauses = [&](uint8_t resume) {
        size_t n = 0;
        for (const auto& q : fake->requests(0xCC)) n += q.header[1] == resume;
        return n;
    };
    ASSERT_TRUE(kit::waitFor([&] { return pauses(0) == 1; }, 10s * kit::kSlow)) << pauses(0) << " " << p.GetVideoFrameLeft() << " " << fake->videoFramesSent() << " status " << p.GetStatus();
    // Two keep-alives after the pause: the first thread has been round its loop
    // 50 times since, looking at the queue each time.
    const auto keepAlivesAfterThePause = [&] {
        const auto all = fake->requests();
        auto at = std::find_if(all.begin(), all.end(), [](const fakes::HzZlRequest& q) { return q.code() == 0xCC; });
        return std::count_if(at, all.end(), [](const fakes::HzZlRequest& q) { return q.code() == 0xA1; });
    };
    ASSERT_TRUE(kit::waitFor([&] { return keepAlivesAfterThePause() >= 2; }, 10s * kit::kSlow));
    EXPECT_EQ(pauses(0), 1u);
    EXPECT_EQ(pauses(1), 0u);
    EXPECT_GT(p.GetVideoFrameLeft(), 30);

    // Drained below the low mark but not empty (an empty queue after the end
    // mark ends the playback, and a resume with it): the device is resumed.
    size_t frames = 0;
    while (p.GetVideoFrameLeft() > 20 && p.GetNextFrame()) ++frames;
    ASSERT_TRUE(kit::waitFor([&] { return pauses(1) == 1; }));
    ASSERT_TRUE(kit::waitFor([&] {
        while (p.GetNextFrame()) ++frames;
        return p.GetStatus() == Statue_FILE_OVER;
    }, 20s * kit::kSlow)) << p.GetStatus();
    EXPECT_EQ(frames, 150u);
    // A message only when the state changes: pause, resume, pause...
    const auto cc = fake->requests(0xCC);
    for (size_t i = 0; i < cc.size(); ++i) EXPECT_EQ(cc[i].header[1], i % 2) << i;
}

TEST_F(HzZlSession, PauseAndResumeOnlyDuringPlayback) {
    auto cfg = Config();
    cfg.playbackFrames = 0;
    cfg.endMark = false;
    auto fake = Device(cfg);
    HzZlParser p;
    ASSERT_EQ(Prepare(p, "127.0.0.1", fake->port(), 3), 1);
    EXPECT_EQ(p.PausePlayBack(), 0);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECTING);
    ASSERT_GT(p.PlayVideoFile(PlayRecord(2048, 60)), 0);
    ASSERT_TRUE(fake->waitRequests(0xC2, 1));
    p.PausePlayBack();
    EXPECT_EQ(p.GetStatus(), Statue_PAUSE);
    p.ResumePlayBack();
    EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
    ASSERT_TRUE(fake->waitRequests(0xCC, 2));
    const auto cc = fake->requests(0xCC);
    const hzzl::Header pause = {0xCC, 0, 0, 0, 0, 0, 0, 0, 4}, resume = {0xCC, 1, 0, 0, 0, 0, 0, 0, 4};
    EXPECT_EQ(cc[0].header, kit::Bytes(pause.begin(), pause.end()));
    EXPECT_EQ(cc[1].header, kit::Bytes(resume.begin(), resume.end()));
}

// A device that falls silent mid-stream (reads, answers and closes nothing): a
// stop ends within a second, and so does a second stop from another thread; a
// parser destroyed then goes as quickly.
TEST_F(HzZlSession, ASilentDeviceHoldsNeitherAStopNorTheDestruction) {
    for (const bool destroy : {false, true}) {
        auto cfg = Config();
        cfg.loop = true;
        auto fake = Device(cfg);
        auto p = std::make_unique<HzZlParser>();
        ASSERT_EQ(Prepare(*p, "127.0.0.1", fake->port(), 1), 1);
        ASSERT_EQ(p->StartStream(), 1);
        ASSERT_TRUE(kit::waitFor([&] { return p->GetStatus() == Statue_PLAYING; }));
        fake->freeze();
        stops::EndAgainstASilentDevice("HzZl", p, destroy);
    }
}

// A device that stops reading with its window shut: a camera command, or the
// first thread's keep-alive, waits for room under the send lock the stop's body
// takes first. The stop and the destruction end it within their bound, not at
// the send limit.
TEST_F(HzZlSession, ASendBlockedOnADeviceThatReadsNothingHoldsNeitherAStopNorTheDestruction) {
    kit::ScopedLimits limits({2000, 2000, 15000, 25});
    for (const bool camera : {true, false}) {
        for (const bool destroy : {false, true}) {
            SCOPED_TRACE(std::string(camera ? "camera command" : "keep-alive") + (destroy ? ", destruction" : ", stop"));
            auto cfg = Config();
            cfg.loop = true;  // frames until the freeze: the idle count starts there
            auto fake = Device(cfg);
            auto p = std::make_unique<HzZlParser>();
            ASSERT_EQ(Prepare(*p, "127.0.0.1", fake->port(), 1), 1);
            ASSERT_EQ(p->StartStream(), 1);
            ASSERT_TRUE(fake->waitRequests(0x68, 7));  // accepted: camera commands go out
            fake->freeze();
            const std::vector<int> sockets = kit::SocketsTo(fake->port());
            ASSERT_EQ(sockets.size(), 2u);
            // The keep-alive comes every 50 loops.
            const bool blocked = camera ? kit::BlockASend(sockets, [&] { p->DoPtzControl(9, 5, 1); },
                                                          [&] { return p->PtzCallsHeld() == 0; })
                                        : kit::BlockASend(sockets);
            ASSERT_TRUE(blocked) << "no send waited on the full connection";
            stops::EndAgainstASilentDevice("HzZl", p, destroy);
        }
    }
}

// PTZ calls go out only in a session whose login the device accepted: not before
// the login reply, not in a refused session, not after the stop; in between at
// 20 a second they go in order, the latest last.
TEST_F(HzZlSession, PtzOnlyInASessionWhoseLoginWasAccepted) {
    auto cfg = Config();
    cfg.syntheticFrames = 0;
    cfg.answerLogin = false;
    auto mute = Device(cfg);
    HzZlParser p;
    ASSERT_EQ(Prepare(p, "127.0.0.1", mute->port(), 1), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(mute->waitRequests(0xD2, 1));
    EXPECT_EQ(p.DoPtzControl(9, 0, 0), 1);  // no login reply yet
    cfg.answerLogin = true;
    auto fake = Device(cfg);
    ASSERT_EQ(Prepare(p, "127.0.0.1", fake->port(), 1, "admin", "wrong"), 1);
    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_LOGIN_FAIL; }));
    EXPECT_EQ(p.DoPtzControl(9, 0, 0), 1);  // refused
    ASSERT_EQ(Prepare(p, "127.0.0.1", fake->port(), 1), 1);
    // Both sessions' command connections read to their ends: no move reached either.
    ASSERT_TRUE(mute->connection(0)->waitPeerClosed());
    ASSERT_TRUE(fake->connection(0)->waitPeerClosed());
    EXPECT_TRUE(mute->requests(0x12).empty());
    EXPECT_TRUE(fake->requests(0x12).empty());

    ASSERT_EQ(p.StartStream(), 1);
    ASSERT_TRUE(fake->waitRequests(0x68, 7));
    for (int i = 0; i < 20; ++i) {
        p.DoPtzControl(9 + i % 4, 0, 0);
        std::this_thread::sleep_for(50ms);
    }
    p.DoPtzControl(14, 0, 0);  // iris, code 10
    ASSERT_TRUE(kit::waitFor([&] {
        const auto ptz = fake->requests(0x12);
        return !ptz.empty() && ptz.back().header[10] == 10;
    }));
    p.StopStream();
    EXPECT_EQ(p.DoPtzControl(9, 0, 0), 1);
    ASSERT_TRUE(fake->connection(2)->waitPeerClosed());  // the accepted session's, read to its end
    const auto ptz = fake->requests(0x12);
    ASSERT_FALSE(ptz.empty());
    EXPECT_EQ(ptz.back().header[10], 10) << "a move went out after the stop";
    for (const auto& m : fake->misordered()) ADD_FAILURE() << m;
}

// Quick cycles with the stop from another thread at any point of the start, and
// PTZ calls all along: the device sees no message out of order.
TEST_F(HzZlSession, QuickCyclesSendNothingOutOfOrder) {
    kit::ScopedLimits faster({2000, 2000, 2000, 5});
    auto cfg = Config();
    cfg.loop = true;
    auto fake = Device(cfg);
    HzZlParser p;
    const kit::CyclesRun run = kit::RunQuickCycles({.parser = &p,
                                                    .prepare = [&] { return Prepare(p, "127.0.0.1", fake->port(), 1); },
                                                    .cycles = 30,
                                                    .maxPauseMs = 60,
                                                    .load = [&](int) { p.DoPtzControl(9, 0, 0); },
                                                    // The last cycle reaches the device, however loaded the machine.
                                                    .awaitUp = [&] {
                                                        kit::waitFor([&] { return !fake->requests(0xF1).empty(); }, 10s * kit::kSlow);
                                                    }});
    EXPECT_LT(run.longestStopMs(), static_cast<double>(kit::kStopBound.count()));
    EXPECT_GT(fake->requests(0xF1).size(), 0u);
    for (const auto& m : fake->misordered()) ADD_FAILURE() << m;
}

// A stop just after the login reply, to a device busy for a moment after it
// answers: a command connection that closed before the device took the binding
// on the second one leaves that binding with a login id of no session. The stop
// lets the device take the binding first, and still ends quickly.
TEST_F(HzZlSession, AStopJustAfterTheLoginLetsTheDeviceTakeTheBinding) {
    // The device stays busy for a fifth of the stop's window once the stop has
    // begun: long enough for a stop that does not wait for it to end first.
    kit::ScopedLimits faster({2000, 2000, 2000, 5, 500 * kit::kSlow});
    const auto kBusy = std::chrono::milliseconds(100 * kit::kSlow);
    auto cfg = Config();
    cfg.loop = true;
    cfg.holdAfterLogin = true;
    auto fake = Device(cfg);
    HzZlParser p;
    double longest = 0;
    for (size_t i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(Prepare(p, "127.0.0.1", fake->port(), 1), 1);
        ASSERT_EQ(p.StartStream(), 1);
        ASSERT_TRUE(fake->waitRequests(0xD2, i));
        const auto second = fake->connection(static_cast<size_t>(fake->requests(0xD2).back().connection) + 1);
        ASSERT_NE(second, nullptr);
        // The reply is in and the binding out: it waits at the busy device, unread.
        ASSERT_TRUE(kit::waitFor([&] { return second->unread() >= hzzl::kHeaderSize; }));
        std::atomic<bool> stopped{false};
        size_t bindingsTaken = 0;
        double ms = 0;
        std::thread stop([&] {
            ms = stops::Millis([&] { p.StopStream(); });
            bindingsTaken = fake->requests(0xF1).size();
            stopped = true;
        });
        kit::waitFor([&] { return stopped.load(); }, kBusy);
        fake->release();
        stop.join();
        EXPECT_EQ(bindingsTaken, i) << "the stop ended before the device took the binding";
        longest = std::max(longest, ms);
    }
    EXPECT_LT(longest, static_cast<double>(kit::kStopBound.count()));
    for (const auto& m : fake->misordered()) ADD_FAILURE() << m;
}

// A seek on one thread while playbacks replace one another on another: the seek
// reads the file being played while the next playback sets its own.
TEST_F(HzZlSession, SeeksWhilePlaybacksReplaceOneAnother) {
    auto cfg = Config();
    cfg.playbackFrames = 0;
    cfg.endMark = false;
    auto fake = Device(cfg);
    HzZlParser p;
    std::atomic<bool> done{false};
    std::thread seeker([&] {
        while (!done) {
            p.SeekPlayBack({2013, 5, 1, 10, 0, 30, 0});
            std::this_thread::sleep_for(500us);
        }
    });
    size_t started = 0;
    for (int i = 0; i < 30; ++i) {
        if (Prepare(p, "127.0.0.1", fake->port(), 0) != 1 || p.PlayVideoFile(PlayRecord(2048 + i, 60)) <= 0) break;
        if (!fake->waitRequests(0xC2, ++started)) break;
        std::this_thread::sleep_for(2ms);
    }
    p.StopStream();
    done = true;
    seeker.join();
    EXPECT_EQ(started, 30u);
    EXPECT_GT(fake->requests(0xCA).size(), 0u);
    for (const auto& m : fake->misordered()) ADD_FAILURE() << m;
}

// ---- one stop, and a call queued behind it ----

// A device that never accepts (its SYNs go unanswered): every call of the class
// waits in its connect, whose limit lies well past the stop bound. One
// StopStream, not repeated, ends a call that holds the session lock there, and
// the same call on a second thread queued for the lock behind the stop's body
// (held at its entry until the body has the lock); and a call that enters while
// the stop's body runs. Each of them connects anew (the stop has closed the
// session's sockets): a stop that missed it would leave it in that connect.
TEST_F(HzZlSession, OneStopEndsTheCallsQueuedBehindIt) {
    using kit::MsOf;
    constexpr int kLimitMs = 2 * static_cast<int>(kit::kStopBound.count()) + 2000;
    kit::ScopedLimits limits({kLimitMs, kLimitMs, kLimitMs, 25});
    kit::FullListener device;
    const TimeInfo from{2013, 5, 1, 10, 0, 0, 0}, to{2013, 5, 1, 12, 0, 0, 0};
    const std::pair<const char*, std::function<int(HzZlParser&)>> calls[] = {
        {"StartStream", [](HzZlParser& p) { return p.StartStream(); }},
        {"SearchVideoFile", [&](HzZlParser& p) { return p.SearchVideoFile(from, to, 0, 1); }},
        {"PlayVideoFile", [](HzZlParser& p) { return p.PlayVideoFile(PlayRecord(2048, 60)); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        {
            HzZlParser p;
            ASSERT_EQ(Prepare(p, "127.0.0.1", device.port(), 0), 1);
            const kit::QueuedStop r = kit::StopWithACallQueued([&, &call = call] { return call(p); },
                                                               [] { return true; }, [&] { p.StopStream(); });
            ASSERT_EQ(r.fault, "");
            EXPECT_LT(r.stopTook, r.bound) << "the stop took " << MsOf(r.stopTook) << " ms; " << r.told;
            EXPECT_LT(r.firstEnded, r.bound)
                << "the first call ended " << MsOf(r.firstEnded) << " ms after the stop; " << r.told;
            EXPECT_LT(r.secondEnded, r.bound) << "the queued call ended " << MsOf(r.secondEnded)
                                              << " ms after the stop, giving " << r.secondResult << "; " << r.told;
            std::printf("[ one stop ] HzZl %-16s queued for the lock: calls ended %lld and %lld ms after the stop\n",
                        name, MsOf(r.firstEnded), MsOf(r.secondEnded));
        }
        {
            HzZlParser p;
            ASSERT_EQ(Prepare(p, "127.0.0.1", device.port(), 0), 1);
            const kit::EnteringStop r =
                kit::StopWithACallEntering([&, &call = call] { return call(p); }, [&] { p.StopStream(); });
            ASSERT_EQ(r.fault, "");
            EXPECT_LT(r.callRan, r.bound) << "the call that entered during the stop ran " << MsOf(r.callRan)
                                          << " ms, giving " << r.result << "; " << r.told;
            std::printf("[ one stop ] HzZl %-16s entering while the stop runs: the call ran %lld ms\n", name,
                        MsOf(r.callRan));
        }
    }
}

}  // namespace
