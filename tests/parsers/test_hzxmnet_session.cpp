// DVRIP over P2P links end to end on loopback: the fake rendezvous server, the
// device peer (a second P2P client named by the serial) and the parser through
// the shared process-wide client.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VORudero/AllStreamParser/dvrip/Dvrip.h"
#include "VORudero/AllStreamParser/hzxmnet/HzxmNetParser.h"
#include "base/ProtocolSettings.h"
#include "VORudero/AllStreamParser/StatusCodes.h"
#include "p2p/wz_nat.h"
#include "tests/fakes/DvripWire.h"
#include "tests/fakes/HzxmNetFake.h"
#include "tests/fakes/P2pFakes.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/QuickCycles.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Times.h"
#include "tests/kit/Wait.h"
#include "tests/parsers/SessionStops.h"

namespace {

using namespace std::chrono_literals;

constexpr double kNatScale = 0.2;
const char* const kSerial = "HZXMNET0001";

p2p::NatConfig natConfig() {
    p2p::NatConfig c;
    c.timeScale = kNatScale;
    c.lanInterfaces = {};
    c.localIpInterfaces = {"lo"};
    c.bindAddress = htonl(INADDR_LOOPBACK);
    return c;
}

using kit::Time;

class HzxmNetSession : public ::testing::Test {
protected:
    kit::ScopedLimits limits{{15000, 15000, 15000, 20}};
    fakes::P2pServerFake server;
    std::unique_ptr<fakes::HzxmNetFake> device;

    void SetUp() override {
        p2p::SetProcessNatConfig(natConfig());
        vor::SetProtocolSetting(p2p::kP2pServerHost, "127.0.0.1");
        vor::SetProtocolSetting(p2p::kP2pServerPort, std::to_string(server.port()));
    }
    void TearDown() override {
        device.reset();
        EXPECT_EQ(p2p::ProcessNatUsers(), 0) << "the client stops with its last user";
        vor::SetProtocolSetting(p2p::kP2pServerHost, "");
    }
    fakes::HzxmNetFakeConfig deviceConfig() {
        fakes::HzxmNetFakeConfig c;
        c.serial = kSerial;
        c.serverPort = server.port();
        c.password = "pw";
        c.streamPath = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264";
        c.nat = natConfig();
        c.files = {{"2026-12-14 23:59:30", "2026-12-15 00:10:00", "/idea0/2026-12-14/003/23.59.30.h264", 0x400},
                   {"2026-12-14 10:00:50", "2026-12-14 10:30:00", "/idea0/2026-12-14/001/10.00.50.h264", 0x10}};
        return c;
    }
    // The device, once the server has its registration (a heartbeat from the
    // address the server now gives for its serial): a class that asks for it
    // earlier hears that it is not online, or is sent to a device gone.
    void startDevice(fakes::HzxmNetFakeConfig c) {
        device.reset();
        const auto t0 = std::chrono::steady_clock::now();
        device = std::make_unique<fakes::HzxmNetFake>(fakes::FakeOptions{}, c);
        EXPECT_TRUE(kit::waitFor([&] {
            const sockaddr_in at = server.mainAddress(c.serial);
            for (const fakes::P2pDatagram& d : server.received())
                if (d.id == 1002 && d.at >= t0 && d.from.sin_port == at.sin_port && d.from.sin_addr.s_addr == at.sin_addr.s_addr)
                    return true;
            return false;
        }, 10s * kit::kSlow)) << c.serial << " never registered";
    }
    int prepare(HzxmNetParser& p, int channel = 0, const char* password = "pw", const char* serial = kSerial) {
        std::string s = serial, u = "admin", w = password;
        return p.Prepare(s.data(), 0, u.data(), w.data(), channel, 0);
    }
    // A session that streams live.
    void startPlaying(HzxmNetParser& p) {
        ASSERT_EQ(prepare(p), 1);
        ASSERT_EQ(p.StartStream(), 1);
        ASSERT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_PLAYING; }, 10s * kit::kSlow));
    }
    std::vector<fakes::HzxmNetRequest> of(uint16_t id) const {
        std::vector<fakes::HzxmNetRequest> out;
        for (const auto& r : device->requests())
            if (r.id == id) out.push_back(r);
        return out;
    }
};

TEST_F(HzxmNetSession, LiveViewFramesAlarmsPtzAndStop) {
    startDevice(deviceConfig());
    HzxmNetParser p;
    ASSERT_EQ(prepare(p), 1);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECTING);
    EXPECT_EQ(p2p::ProcessNatUsers(), 1);

    ASSERT_EQ(p.StartStream(), 1);
    EXPECT_NE(p.sessionId(), 0);
    ASSERT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_PLAYING; }, 10s * kit::kSlow));

    // Login on link 1, the claim on link 2, the start and the guard on link 1.
    ASSERT_TRUE(device->waitCount(1410, 1));
    const auto login = of(1000), claim = of(1413), start = of(1410), guard = of(1500);
    ASSERT_EQ(login.size(), 1u);
    ASSERT_EQ(claim.size(), 1u);
    ASSERT_EQ(guard.size(), 1u);
    EXPECT_EQ(login[0].sessionId, 0);
    EXPECT_NE(login[0].body.find("\"LoginType\" : \"DVRIP-Web\""), std::string::npos);
    EXPECT_EQ(login[0].body.find("\"pw\""), std::string::npos) << "only the digest travels";
    EXPECT_NE(claim[0].conn, login[0].conn);
    EXPECT_EQ(start[0].conn, login[0].conn);
    EXPECT_EQ(guard[0].conn, login[0].conn);
    EXPECT_NE(claim[0].body.find("\"Action\" : \"Claim\""), std::string::npos);
    EXPECT_NE(start[0].body.find("\"Action\" : \"Start\""), std::string::npos);
    EXPECT_NE(guard[0].body.find("\"SessionID\" : \"0x0000002a\""), std::string::npos);

    // Frames with their flags and time stamps.
    ASSERT_TRUE(kit::waitFor([&] { return p.GetVideoFrameLeft() >= 3 && p.GetAudioFrameLeft() >= 3; }, 10s * kit::kSlow));
    FrameInfo* f = p.GetNextFrame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->nFrameType, 1u);
    EXPECT_EQ(f->nCodecType, 0u);
    EXPECT_EQ(f->nTimeStamp, 10u * 3600u * 1000u);
    ASSERT_GE(f->nLength, 5u);
    EXPECT_EQ(std::memcmp(f->pContent, "\0\0\0\1", 4), 0);
    f = p.GetNextFrame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->nFrameType, 0u);
    FrameInfo* a = p.GetNextAudioFrame();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->nCodecType, 11u);
    EXPECT_EQ(a->nLength, 160u);

    // Alarms while live; an unknown event gives none.
    device->sendAlarm(0, "Unknown", "2026-12-14 10:00:01");
    device->sendAlarm(1, "VideoMotion", "2026-12-14 10:00:02");
    AlarmInfo* alarm = nullptr;
    ASSERT_TRUE(kit::waitFor([&] { return (alarm = p.GetNextAlarm()) != nullptr; }, 10s * kit::kSlow));
    EXPECT_EQ(alarm->nAlarmType, 2);
    EXPECT_EQ(alarm->Channel, 1);
    EXPECT_EQ(alarm->AlarmTime.second, 2);

    // PTZ pairs: a start and, on release, its stop; a tour gets no stop.
    EXPECT_EQ(p.DoPtzControlEx(9, 5, 0), 1);
    EXPECT_EQ(p.DoPtzControlEx(0, 0, 0), 1);
    EXPECT_EQ(p.DoPtzControlEx(15, 0, 0), 1);
    EXPECT_EQ(p.DoPtzControlEx(0, 0, 0), 1);
    EXPECT_EQ(p.DoPtzControl(10, 3, 0), 1);
    ASSERT_TRUE(device->waitCount(1400, 5));
    std::this_thread::sleep_for(100ms);
    const auto ptz = of(1400);
    ASSERT_EQ(ptz.size(), 5u);
    EXPECT_NE(ptz[0].body.find("\"DirectionUp\""), std::string::npos);
    EXPECT_NE(ptz[0].body.find("\"Preset\" : 65535, \"Step\" : 5"), std::string::npos);
    EXPECT_NE(ptz[1].body.find("\"DirectionUp\""), std::string::npos);
    EXPECT_NE(ptz[1].body.find("\"Preset\" : -1, \"Step\" : 5"), std::string::npos);
    EXPECT_NE(ptz[2].body.find("\"StartTour\""), std::string::npos);
    EXPECT_NE(ptz[3].body.find("\"DirectionDown\""), std::string::npos);
    EXPECT_NE(ptz[4].body.find("\"DirectionDown\""), std::string::npos);
    EXPECT_NE(ptz[4].body.find("\"Preset\" : -1"), std::string::npos);

    // Logged in: Prepare refuses; stop unguards, closes and stops the client.
    EXPECT_EQ(prepare(p), 0);
    p.StopStream();
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
    EXPECT_TRUE(device->waitCount(1502, 1)) << "the unguard reached the device";
    EXPECT_EQ(device->count(1502), 1u);
    EXPECT_EQ(p2p::ProcessNatUsers(), 0);
    EXPECT_EQ(p.GetNextAlarm(), nullptr);
    EXPECT_EQ(p.DoPtzControlEx(9, 1, 0), 0) << "not live";
}

TEST_F(HzxmNetSession, KeepAliveCadence) {
    auto c = deviceConfig();
    c.aliveSeconds = 2;  // every 1000 ms: 7 pump passes of 150 ms
    startDevice(c);
    HzxmNetParser p;
    ASSERT_EQ(prepare(p), 1);
    ASSERT_EQ(p.StartStream(), 1);
    EXPECT_EQ(p.aliveInterval(), 2000);
    ASSERT_TRUE(device->waitCount(1006, 1));
    kit::Lateness lateness;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(device->waitCount(1006, 4));
    // 3 periods of 7 passes x 30 ms (scaled), with slack for the pump's own order.
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(3 * 7 * 30 * 60 / 100));
    EXPECT_LE(took, lateness.stretch(std::chrono::milliseconds(3 * 7 * 30 * 4))) << lateness.told();
    EXPECT_NE(of(1006)[0].body.find("\"KeepAlive\", \"SessionID\" : \"0x0000002a\""), std::string::npos);
    p.StopStream();
}

// An interval of none or none that makes sense keeps the default cadence: 3,000,000 s
// overflowed into a keep-alive on every pump pass.
TEST_F(HzxmNetSession, NoOrAbsurdKeepAliveIntervalGivesTheDefault) {
    for (const int seconds : {0, -20, 3000000}) {
        SCOPED_TRACE(seconds);
        auto c = deviceConfig();
        c.aliveSeconds = seconds;
        startDevice(c);
        HzxmNetParser p;
        ASSERT_EQ(prepare(p), 1);
        ASSERT_EQ(p.StartStream(), 1);  // logs in
        EXPECT_EQ(p.aliveInterval(), dvrip::kKeepAliveDefaultMs);
        p.StopStream();
    }
}

TEST_F(HzxmNetSession, PlaybackPauseResumeSeekAndSearch) {
    startDevice(deviceConfig());
    HzxmNetParser p;
    ASSERT_EQ(prepare(p, 2), 1);
    const TimeInfo day0 = Time(2026, 12, 14, 0, 0, 0), day1 = Time(2026, 12, 14, 23, 59, 59);
    ASSERT_EQ(p.SearchVideoFile(day0, day1, 2, 3), 2);
    EXPECT_NE(of(1440)[0].body.find("\"Event\" : \"*\""), std::string::npos);
    VideoFileInfo* first = p.GetNextVideoFile();
    ASSERT_NE(first, nullptr);
    const VideoFileInfo file = *first;
    EXPECT_STREQ(reinterpret_cast<const char*>(file.VideoFileName), "/idea0/2026-12-14/003/23.59.30.h264");
    EXPECT_EQ(file.Channel, 2);
    EXPECT_EQ(file.nFileSize, 1048576u);
    ASSERT_NE(p.GetNextVideoFile(), nullptr);
    EXPECT_EQ(p.GetNextVideoFile(), nullptr);

    // The playback logs in again in the same session: the device opens a new
    // session and ignores the search's id from then on.
    const int32_t searchSession = p.sessionId();
    ASSERT_EQ(p.PlayVideoFile(file), 1);
    ASSERT_TRUE(device->waitCount(1420, 1));
    const auto claim = of(1424), startReq = of(1420);
    ASSERT_EQ(claim.size(), 1u);
    EXPECT_EQ(of(1000).size(), 2u);
    EXPECT_NE(p.sessionId(), searchSession);
    EXPECT_EQ(claim[0].sessionId, p.sessionId());
    EXPECT_EQ(startReq[0].sessionId, p.sessionId());
    EXPECT_NE(claim[0].conn, startReq[0].conn);
    EXPECT_NE(startReq[0].body.find("\"Action\" : \"Start\""), std::string::npos);
    EXPECT_NE(startReq[0].body.find("\"Value\" : 2"), std::string::npos);
    ASSERT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_PLAYING && p.GetVideoFrameLeft() > 0; }, 10s * kit::kSlow));
    EXPECT_EQ(p.GetNextAlarm(), nullptr) << "no alarms during a playback";

    {
        // A pause longer than the idle limit (161 passes) is not silence: the
        // status stays 6 and the resumed stream goes on.
        kit::ScopedLimits fast{{15000, 15000, 15000, 5}};
        EXPECT_EQ(p.PausePlayBack(), 0);
        EXPECT_EQ(p.GetStatus(), Statue_PAUSE);
        ASSERT_TRUE(device->waitCount(1420, 2));
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(p.GetStatus(), Statue_PAUSE);
        while (p.GetNextFrame()) {
        }
        EXPECT_EQ(p.ResumePlayBack(), 0);
        EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
        EXPECT_TRUE(kit::waitFor([&] { return p.GetVideoFrameLeft() > 0; })) << "frames after the resume";
    }
    // Across midnight: 40 s into the file that began at 23:59:30.
    EXPECT_EQ(p.SeekPlayBack(Time(0, 0, 0, 0, 0, 10)), 1);
    EXPECT_EQ(p.SeekPlayBack(Time(0, 0, 0, 0, 10, 1)), 0) << "past the end";
    ASSERT_TRUE(device->waitCount(1420, 7));
    const auto control = of(1420);
    const char* actions[] = {"Start", "Pause", "Fast", "Continue", "Pause", "Locate", "Continue"};
    for (size_t i = 0; i < 7; ++i)
        EXPECT_NE(control[i].body.find(std::string("\"Action\" : \"") + actions[i] + "\""), std::string::npos) << i;
    EXPECT_NE(control[5].body.find("\"StartTime\" : \"2026-12-15 00:00:10\""), std::string::npos) << control[5].body;
    EXPECT_NE(control[5].body.find("\"EndTime\" : \"2026-12-15 00:10:00\""), std::string::npos);
    p.StopStream();
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
    EXPECT_EQ(device->count(1500), 0u) << "no alarm subscription for a playback";
    for (const auto& r : device->requests()) EXPECT_FALSE(r.stale) << r.id << " with session " << r.sessionId;
}

TEST_F(HzxmNetSession, StatusesOfRefusalsAndSilence) {
    startDevice(deviceConfig());
    {
        HzxmNetParser p;  // channel 4 of a four-channel device
        ASSERT_EQ(prepare(p, 4), 1);
        EXPECT_EQ(p.StartStream(), 0);
        EXPECT_EQ(p.GetStatus(), Statue_CHANNEL_ERROR);
        p.StopStream();
    }
    {
        HzxmNetParser p;
        ASSERT_EQ(prepare(p, 0, "wrong"), 1);
        EXPECT_EQ(p.StartStream(), 0);
        EXPECT_EQ(p.GetStatus(), Statue_PASSWORD_ERROR);
        p.StopStream();
    }
    {
        HzxmNetParser p;  // nobody answers for this serial
        EXPECT_EQ(prepare(p, 0, "pw", "NOSUCHSERIAL"), 0);
        EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
        EXPECT_EQ(p.StartStream(), 0);
        EXPECT_EQ(prepare(p, 0, "pw", "NOSUCHSERIAL"), 0) << "again, without a stop between";
        EXPECT_EQ(p2p::ProcessNatUsers(), 1) << "a failed Prepare holds one use at most";
        p.StopStream();
    }
    // Claimed, but no frame ever comes: nothing at all, or media messages that
    // hold bytes of no frame. Both end in -10 at the idle limit.
    for (const bool junk : {false, true}) {
        kit::ScopedLimits fast{{15000, 15000, 15000, 5}};
        device->mute = true;
        HzxmNetParser p;
        ASSERT_EQ(prepare(p), 1);
        ASSERT_EQ(p.StartStream(), 1);
        std::atomic<bool> sending{junk};
        std::thread junkSender([&] {
            const std::vector<uint8_t> bytes(256, 0xAB);
            while (sending.load()) {
                device->sendRaw(2, fakes::dvrip::Message(1412, p.sessionId(), bytes.data(), bytes.size()));
                std::this_thread::sleep_for(20ms);
            }
        });
        EXPECT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_NODATA_ERROR; }, (junk ? 5s : 20s) * kit::kSlow)) << junk;
        if (junk) {
            EXPECT_GT(p.mediaLosses(), 0u) << "the junk did arrive";
        }
        sending = false;
        junkSender.join();
        p.StopStream();
        device->mute = false;
    }
    {
        HzxmNetParser never;
        const auto t0 = std::chrono::steady_clock::now();
        never.StopStream();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
        EXPECT_EQ(never.GetStatus(), Statue_STOPPED);
    }
    vor::SetProtocolSetting(p2p::kP2pServerHost, "");
    HzxmNetParser unset;
    EXPECT_EQ(prepare(unset), 0) << "no rendezvous host set";
    EXPECT_EQ(unset.GetStatus(), Statue_CONNECT_FAIL);
}

TEST_F(HzxmNetSession, ParsersShareOneClient) {
    startDevice(deviceConfig());
    HzxmNetParser a, b;
    ASSERT_EQ(prepare(a), 1);
    ASSERT_EQ(prepare(b, 1), 1);
    EXPECT_EQ(p2p::ProcessNatUsers(), 1) << "one client for both";
    a.StopStream();
    EXPECT_EQ(p2p::ProcessNatUsers(), 1) << "the first to stop leaves it running";
    EXPECT_EQ(b.GetChannelNum(), 4) << "the second still talks over it";
    EXPECT_EQ(p2p::ProcessNatUsers(), 0) << "GetChannelNum stops the session, the last user";
}

// A link the device closed is dead for its parser: its id, handed to a new
// connection, is neither matched to the old parser nor closed by its stop. The
// close of the command link ends the session: its status stands.
TEST_F(HzxmNetSession, ClosedLinkIdIsNeverClosedAgain) {
    startDevice(deviceConfig());
    HzxmNetParser a;
    ASSERT_EQ(prepare(a), 1);
    ASSERT_EQ(a.StartStream(), 1);
    ASSERT_TRUE(kit::waitFor([&] { return a.GetStatus() == Statue_PLAYING; }, 10s * kit::kSlow));
    device->closeLink(1);
    ASSERT_TRUE(kit::waitFor([&] { return a.GetStatus() == Statue_CONNECT_FAIL; }, 10s * kit::kSlow));
    // Media still coming on link 2 do not make the closed session playing again.
    size_t frames = 0;
    bool stood = true;
    // For a second at least, and until a few frames have come (a loaded machine's link may be slow).
    const auto t0 = std::chrono::steady_clock::now();
    for (auto now = t0; now < t0 + 1s || (frames <= 5 && now < t0 + kit::kWaitLimit); now = std::chrono::steady_clock::now()) {
        while (a.GetNextFrame()) ++frames;
        stood = stood && a.GetStatus() == Statue_CONNECT_FAIL;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(frames, 5u) << "the media link still carried frames";
    EXPECT_TRUE(stood) << "status " << a.GetStatus();
    device->closeLink(2);
    // The client has taken the close of the media link (it hands it to a's
    // parser right after): both of a's ids are free for b's links.
    ASSERT_TRUE(kit::waitFor([] { return wz_nat_get_conn_count() == 0; }));
    HzxmNetParser b;
    ASSERT_EQ(prepare(b), 1);
    a.StopStream();
    EXPECT_EQ(a.GetStatus(), Statue_STOPPED);
    ASSERT_EQ(b.StartStream(), 1) << "b's links survive a's stop";
    EXPECT_TRUE(kit::waitFor([&] { return b.GetStatus() == Statue_PLAYING; }, 10s * kit::kSlow));
    b.StopStream();
    ASSERT_EQ(prepare(a), 1);
    ASSERT_EQ(a.StartStream(), 1);
    EXPECT_TRUE(kit::waitFor([&] { return a.GetStatus() == Statue_PLAYING; }, 10s * kit::kSlow)) << "a new session plays again";
    a.StopStream();
}

// The close of the media link ends a live session at once, not after the idle
// limit with the tile saying "playing" meanwhile; its status stands.
TEST_F(HzxmNetSession, ClosedMediaLinkEndsTheSession) {
    startDevice(deviceConfig());
    HzxmNetParser p;
    ASSERT_NO_FATAL_FAILURE(startPlaying(p));
    kit::Lateness lateness;
    const auto closed = std::chrono::steady_clock::now();
    device->closeLink(2);
    // The idle limit here: 161 passes of 90 ms at 20 %, about 2.9 s.
    EXPECT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_CONNECT_FAIL; })) << "status " << p.GetStatus();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, lateness.stretch(1s)) << "not at the idle limit; " << lateness.told();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
    p.StopStream();
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
}

TEST_F(HzxmNetSession, AStopFromAnotherThreadCutsAPrepareShort) {
    startDevice(deviceConfig());
    server.forwardConnects = false;  // the links never connect
    HzxmNetParser p;
    int result = -1;
    kit::Lateness lateness;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread preparing([&] { result = prepare(p); });
    // Both links asked for: the prepare waits for them to connect.
    ASSERT_TRUE(server.waitCount(1004, 2, 10s * kit::kSlow));
    p.StopStream();
    preparing.join();
    EXPECT_EQ(result, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, lateness.stretch(2s)) << "not the 500 x 30 ms wait; " << lateness.told();
    EXPECT_EQ(p2p::ProcessNatUsers(), 0);
    server.forwardConnects = true;
    ASSERT_EQ(prepare(p), 1) << "and prepares again";
    p.StopStream();
}

// A stop cuts every pause of the class short: a camera move in its hold and the
// link threads in their passes, all begun on a slow clock, keep it waiting for
// none of them.
TEST_F(HzxmNetSession, AStopCutsTheHoldAndTheLinkThreadsPauses) {
    startDevice(deviceConfig());
    HzxmNetParser p;
    ASSERT_NO_FATAL_FAILURE(startPlaying(p));
    {
        kit::ScopedLimits slow{{15000, 15000, 15000, 6000}};  // a hold of 6 s, link passes up to 18 s
        // Each link thread takes something given after the change, so the
        // pause it begins next is a slow one (unless it began one before that
        // came): the link-2 sender a claim, the link-1 sender a second alarm
        // subscription, the link-1 reader an alarm, the link-2 reader a frame.
        p.SendPlayBackControl(VideoFileInfo{}, 0);
        p.SendAlarmGuard();
        device->sendAlarm(0, "VideoMotion", "2026-12-14 10:00:01");
        while (p.GetNextFrame()) {
        }
        ASSERT_TRUE(device->waitCount(1424, 1, 30s * kit::kSlow));
        ASSERT_TRUE(device->waitCount(1500, 2, 30s * kit::kSlow));
        ASSERT_TRUE(kit::waitFor([&] { return p.GetNextAlarm() != nullptr; }, 30s * kit::kSlow));
        ASSERT_TRUE(kit::waitFor([&] { return p.GetNextFrame() != nullptr; }, 30s * kit::kSlow));
        // Then a camera move, in its hold when the stop comes.
        EXPECT_EQ(p.DoPtzControl(10, 3, 0), 1);
        ASSERT_TRUE(kit::waitFor([&] { return p.PtzCommandsRunning() == 1; }, 30s * kit::kSlow));
    }
    const auto t0 = std::chrono::steady_clock::now();
    p.StopStream();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
}

TEST_F(HzxmNetSession, SixteenConcurrentPrepares) {
    // Thirty-two links set up at once take their time on a loaded machine: the
    // links' wait and the P2P client's timers run at their full length here.
    kit::ScopedLimits unhurried{{15000, 15000, 15000, 100}};
    p2p::NatConfig nat = natConfig();
    nat.timeScale = 1.0;
    p2p::SetProcessNatConfig(nat);
    fakes::HzxmNetFakeConfig config = deviceConfig();
    config.nat = nat;
    startDevice(config);
    constexpr int kParsers = 16;
    std::vector<std::unique_ptr<HzxmNetParser>> parsers;
    for (int i = 0; i < kParsers; ++i) parsers.push_back(std::make_unique<HzxmNetParser>());
    std::vector<int> results(kParsers, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kParsers; ++i)
        threads.emplace_back([&, i] { results[i] = prepare(*parsers[i], i % 4); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kParsers; ++i) EXPECT_EQ(results[i], 1) << i;
    EXPECT_EQ(p2p::ProcessNatUsers(), 1);
    threads.clear();
    for (int i = 0; i < kParsers; ++i) threads.emplace_back([&, i] { parsers[i]->StopStream(); });
    for (auto& t : threads) t.join();
    for (auto& p : parsers) EXPECT_EQ(p->GetStatus(), Statue_STOPPED);
}

// A device gone silent mid-stream (it takes and acknowledges nothing, answers
// nothing) holds neither a stop nor the destruction past the stop deadline.
TEST_F(HzxmNetSession, ASilentDeviceHoldsNeitherStopNorDestruction) {
    startDevice(deviceConfig());
    for (const bool destroy : {false, true}) {
        auto p = std::make_unique<HzxmNetParser>();
        ASSERT_EQ(prepare(*p), 1);
        ASSERT_EQ(p->StartStream(), 1);
        ASSERT_TRUE(kit::waitFor([&] { return p->GetStatus() == Statue_PLAYING; }, 10s * kit::kSlow));
        device->freeze = true;
        const auto t0 = std::chrono::steady_clock::now();
        destroy ? p.reset() : p->StopStream();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound) << destroy;
        device->freeze = false;
    }
}

// The first stop waits for the silent device to acknowledge the unguard, under
// a stop deadline of ten seconds here; a second stop cuts that wait.
TEST_F(HzxmNetSession, ASecondStopCutsTheFirstOnesWait) {
    kit::ScopedLimits longStop{{15000, 15000, 15000, 20, 10000}};
    startDevice(deviceConfig());
    HzxmNetParser p;
    ASSERT_NO_FATAL_FAILURE(startPlaying(p));
    device->freeze = true;
    stops::SecondStopCutsTheFirst(p);
    device->freeze = false;
}

// A stop that comes while a playback waits for its login's reply: the reply can
// no longer be read, so the stop does not wait for a session id (here for its
// whole deadline of ten seconds) and sends no unguard naming none.
TEST_F(HzxmNetSession, AStopDoesNotWaitForALoginReplyNoOneWillRead) {
    kit::ScopedLimits longStop{{15000, 15000, 15000, 20, 10000}};
    startDevice(deviceConfig());
    HzxmNetParser p;
    ASSERT_NO_FATAL_FAILURE(startPlaying(p));
    const size_t logins = of(1000).size();
    device->silentLogins = true;
    VideoFileInfo file{};
    std::snprintf(reinterpret_cast<char*>(file.VideoFileName), sizeof file.VideoFileName, "%s",
                  "/idea0/2026-12-14/001/10.00.50.h264");
    file.StartTime = Time(2026, 12, 14, 10, 0, 50);
    file.EndTime = Time(2026, 12, 14, 10, 30, 0);
    int played = -1;
    std::thread playback([&] { played = p.PlayVideoFile(file); });
    ASSERT_TRUE(device->waitCount(1000, logins + 1));
    const auto t0 = std::chrono::steady_clock::now();
    p.StopStream();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
    playback.join();
    EXPECT_EQ(played, 0);
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
    for (const std::string& m : device->misordered()) ADD_FAILURE() << m;
}

// A stop, or the destruction, right after a start whose claim the device has
// not taken yet (it takes link 2 late, here until the stop has sent the claim
// again, or has closed link 1): the claim reaches the device while the session
// is open, before link 1 closes.
TEST_F(HzxmNetSession, AStopLetsTheDeviceTakeTheClaimBeforeTheSessionEnds) {
    kit::ScopedLimits longStop{{15000, 15000, 15000, 20, 10000}};
    startDevice(deviceConfig());
    for (const bool destroy : {false, true}) {
        auto p = std::make_unique<HzxmNetParser>();
        ASSERT_EQ(prepare(*p), 1);
        device->holdClaims = true;
        ASSERT_EQ(p->StartStream(), 1);
        ASSERT_TRUE(kit::waitFor([&] { return device->heldSlices() >= 1; }, 10s * kit::kSlow)) << destroy;
        const size_t held = device->heldSlices(), links = device->connections();
        std::thread stop([&] { destroy ? p.reset() : p->StopStream(); });
        // The stop sends the unacknowledged claim again (500 ms after it first
        // went), or closes link 1 without it.
        EXPECT_TRUE(kit::waitFor([&] { return device->heldSlices() > held || device->connections() < links; }, 10s * kit::kSlow));
        EXPECT_EQ(device->connections(), links) << "link 1 closed with the claim not taken";
        device->releaseClaims();
        stop.join();
        ASSERT_TRUE(kit::waitFor([&] { return device->connections() == 0; }, 10s * kit::kSlow));
        for (const std::string& m : device->misordered()) ADD_FAILURE() << destroy << ": " << m;
    }
}

// Camera moves at 20 a second, each held 100 ms: one runs and one waits, the
// newest replacing the waiting one, so the last move sent is the last one asked
// for. Their forms queue up behind link 1's pump; the stop sends them all, and
// the stop form of a move pressed and not released, before the unguard.
TEST_F(HzxmNetSession, CameraCommandsAtTwentyASecondDoNotPileUp) {
    startDevice(deviceConfig());
    HzxmNetParser p;
    ASSERT_EQ(prepare(p), 1);
    ASSERT_EQ(p.StartStream(), 1);
    const int32_t session = p.sessionId();
    kit::ScopedLimits realHold{{15000, 15000, 15000, 100}};
    int most = 0;
    for (int step = 1; step <= 12; ++step) {
        EXPECT_EQ(p.DoPtzControl(9, step, 0), 1);
        most = std::max(most, p.PtzCommandsRunning() + p.PtzCommandsWaiting());
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(most, 2);
    ASSERT_TRUE(kit::waitFor([&] { return p.PtzCommandsRunning() + p.PtzCommandsWaiting() == 0; }));
    EXPECT_EQ(p.DoPtzControlEx(11, 7, 0), 1);  // pressed, never released
    const auto t0 = std::chrono::steady_clock::now();
    p.StopStream();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
    ASSERT_TRUE(device->waitCount(1502, 1));
    const auto ptz = of(1400);
    ASSERT_GE(ptz.size(), 3u);
    EXPECT_LT(ptz.size(), 2u * 12 + 2) << "moves were replaced while one ran";
    EXPECT_NE(ptz[ptz.size() - 3].body.find("\"Preset\" : -1, \"Step\" : 12,"), std::string::npos);
    EXPECT_NE(ptz[ptz.size() - 2].body.find("\"Preset\" : 65535, \"Step\" : 7,"), std::string::npos);
    EXPECT_NE(ptz.back().body.find("\"DirectionLeft\""), std::string::npos);
    EXPECT_NE(ptz.back().body.find("\"Preset\" : -1, \"Step\" : 7,"), std::string::npos);
    for (const auto& r : ptz) EXPECT_EQ(r.sessionId, session);
    EXPECT_TRUE(device->misordered().empty());
}

// The device reads the order from its own tables: an alarm subscription before
// any login is flagged.
TEST_F(HzxmNetSession, TheDeviceFlagsRequestsOutOfOrder) {
    startDevice(deviceConfig());
    HzxmNetParser p;
    ASSERT_EQ(prepare(p), 1);
    p.SendAlarmGuard();
    ASSERT_TRUE(kit::waitFor([&] { return !device->misordered().empty(); }));
    EXPECT_NE(device->misordered()[0].find("1500 on connection"), std::string::npos);
    EXPECT_NE(device->misordered()[0].find("a request before the login"), std::string::npos);
    p.StopStream();
}

// Quick Prepare/Start/Stop cycles with random pauses, a stop from another thread
// while connecting or logging in, destruction right after a start, and record
// searches from another thread all along: the device sees every message where
// the protocol allows it, and no session's values are read while Prepare writes
// them (ThreadSanitizer).
TEST_F(HzxmNetSession, QuickCyclesSendNothingOutOfOrder) {
    startDevice(deviceConfig());
    auto p = std::make_unique<HzxmNetParser>();
    kit::RunQuickCycles({.parser = p.get(),
                         .prepare = [&] { return prepare(*p); },
                         .cycles = 15,
                         .maxPauseMs = 800,
                         .load = [&](int) { p->SearchVideoFile(Time(2026, 12, 14, 0, 0, 0), Time(2026, 12, 14, 23, 59, 59), 0, 3); },
                         .loadEveryMs = 20,
                         .destroyEvery = 5,
                         .remake = [&]() -> IUSParser& { return *(p = std::make_unique<HzxmNetParser>()); }});
    p.reset();
    const auto flagged = device->misordered();
    std::string all;
    for (const auto& f : flagged) all += f + "\n";
    EXPECT_TRUE(flagged.empty()) << all;
    EXPECT_GT(device->count(1413), 3u) << "streams were claimed";
}

}  // namespace
