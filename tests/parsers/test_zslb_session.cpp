// The ZSLB session against the fake device: the login and preview-right check,
// the channel count, live video under split deliveries, statuses, the alarm
// channel, and the MCTP user, device-information and disk calls byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "VORudero/AllStreamParser/IUSParser.h"
#include "base/SysLayer.h"
#include "VORudero/AllStreamParser/zslb/ZslbParser.h"
#include "tests/fakes/ZslbFake.h"
#include "tests/kit/HostileProxy.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/QuickCycles.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"
#include "tests/parsers/FakeInOrder.h"
#include "tests/parsers/LogCapture.h"
#include "tests/parsers/ZslbRig.h"

namespace {

using namespace std::chrono_literals;
using fakes::ZslbFake;
using fakes::ZslbFakeConfig;

using zslbrig::fast;
using zslbrig::Rig;

std::vector<uint8_t> rights(std::initializer_list<std::pair<int, uint8_t>> set) {
    std::vector<uint8_t> r(16, 1);
    for (auto [c, v] : set) r[static_cast<size_t>(c)] = v;
    return r;
}

TEST(ZslbSession, LoginAndPreviewRights) {
    kit::ScopedLimits limits(fast());
    struct Case {
        const char* name;
        ZslbFakeConfig cfg;
        std::string user;
        int channel;
        int result;
        int status;
        size_t logins;
        size_t rightReads;
    };
    auto cfg = [](std::function<void(ZslbFakeConfig&)> f) {
        ZslbFakeConfig c;
        c.framesPerSecond = 0;
        c.syntheticFrames = 0;
        f(c);
        return c;
    };
    const Case cases[] = {
        {"switch off: no login", cfg([](auto& c) { c.loginPassword = false; c.users = {{"guest", rights({{0, 0}})}}; }),
         "guest", 0, 1, Statue_CONNECTING, 0, 0},
        {"Admin skips the rights", cfg([](auto& c) { c.users = {{"Admin", rights({{0, 0}})}}; }), "Admin", 0, 1,
         Statue_CONNECTING, 1, 0},
        {"admin is checked", cfg([](auto& c) { c.users = {{"x"}, {"admin", rights({{2, 0}})}}; }), "admin", 2, 0,
         Statue_NO_RIGHT, 1, 1},
        {"right on another channel", cfg([](auto& c) { c.users = {{"guest", rights({{2, 0}})}}; }), "guest", 3, 1,
         Statue_CONNECTING, 1, 1},
        {"no matching slot", cfg([](auto& c) { c.users = {{"guest", rights({{0, 0}})}}; }), "other", 0, 1,
         Statue_CONNECTING, 1, 1},
        {"rights not valid", cfg([](auto& c) { c.rightsValid = 0; c.users = {{"guest", rights({{0, 0}})}}; }), "guest", 0,
         1, Statue_CONNECTING, 1, 1},
        {"name compared within 9 bytes", cfg([](auto& c) { c.users = {{"ninechars", rights({{0, 0}})}}; }), "ninechars",
         0, 0, Statue_NO_RIGHT, 1, 1},
        {"login code 5", cfg([](auto& c) { c.loginError = 5; }), "guest", 0, 0, Statue_USER_ERROR, 1, 0},
        {"login code unknown", cfg([](auto& c) { c.loginError = 77; }), "guest", 0, 0, Statue_USER_ERROR, 1, 0},
        {"login code 0", cfg([](auto& c) { c.loginError = 0; }), "guest", 0, 0, Statue_CONNECT_FAIL, 1, 0},
        {"rights unreadable", cfg([](auto& c) { c.answerPrewPri = false; c.users = {{"guest", rights({{0, 0}})}}; }),
         "guest", 0, 1, Statue_CONNECTING, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.cfg);
        EXPECT_EQ(rig.start(c.user, "pw", c.channel), c.result);
        EXPECT_EQ(rig.p.GetStatus(), c.status);
        EXPECT_EQ(rig.fake.binaryRequests(25).size(), c.logins);
        EXPECT_EQ(rig.mctpCalls("SYS_GetUserPrewPri"), c.rightReads);
        EXPECT_EQ(rig.fake.binaryRequests(3).size(), c.result == 1 ? 1u : 0u);
        if (c.rightReads) {
            // The read carries the device's own user names in their slots, nothing else.
            const auto q = rig.mctp("SYS_GetUserPrewPri");
            ASSERT_EQ(q[0].segments.size(), 1u);
            kit::Bytes expected(240, 0);
            const kit::Bytes users = rig.fake.userTable();
            std::copy(users.begin(), users.begin() + 72, expected.begin());
            EXPECT_EQ(q[0].segments[0], expected);
            EXPECT_NE(q[0].head.find("CSeq:46\r\n"), std::string::npos);
        }
        if (c.logins) {
            const kit::Bytes rBytes = rig.fake.binaryRequests(25)[0].bytes;
            kit::ByteReader r(rBytes);
            EXPECT_EQ(r.text(20, 32), c.user);
            EXPECT_EQ(r.text(52, 32), "pw");
        }
        rig.p.StopStream();
        EXPECT_EQ(rig.p.GetStatus(), Statue_STOPPED);
    }
}

// A device whose settings port cannot be reached (refused, dropped without a
// reset by a router that forwards only the media port, or taken by a listener
// that never answers), or answers junk, still streams to a user whose password
// its login accepts; the password is checked either way. A start waits out at
// most one limit (the connect's or the reply's) on that port.
TEST(ZslbSession, SettingsPortUnreachableOrJunk) {
    const kit::ScopedLimits::Values values = fast();
    kit::ScopedLimits limits(values);
    uint16_t closedPort;
    {
        kit::LoopbackServer gone;
        closedPort = gone.port();
    }
    const kit::FullListener dropping;
    enum class Mctp { Unreachable, Drops, Silent, Junk, Answers };
    struct Case {
        const char* name;
        Mctp mctp;
        std::string user;
        uint8_t right;  // the user's preview right on channel 0 in the device's table
        int result;     // with the right password (a wrong one is refused at the login: -2)
        int status;
        size_t rightReads;
    };
    const Case cases[] = {
        {"settings port unreachable", Mctp::Unreachable, "guest", 0, 1, Statue_CONNECTING, 0},
        {"settings port drops connection attempts", Mctp::Drops, "guest", 0, 1, Statue_CONNECTING, 0},
        {"settings port accepts and stays silent", Mctp::Silent, "guest", 0, 1, Statue_CONNECTING, 0},
        {"settings port answers junk", Mctp::Junk, "guest", 0, 1, Statue_CONNECTING, 1},
        {"rights valid, right set", Mctp::Answers, "guest", 1, 1, Statue_CONNECTING, 1},
        {"rights valid, right cleared", Mctp::Answers, "guest", 0, 0, Statue_NO_RIGHT, 1},
        {"Admin", Mctp::Answers, "Admin", 0, 1, Statue_CONNECTING, 0},
    };
    for (const Case& c : cases)
        for (const bool rightPassword : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (rightPassword ? ", right password" : ", wrong password"));
            ZslbFakeConfig cfg;
            cfg.syntheticFrames = 0;
            cfg.password = "pw";
            cfg.mctpJunk = c.mctp == Mctp::Junk;
            cfg.users = {{"Admin", rights({{0, c.right}})}, {"guest", rights({{0, c.right}})}};
            Rig rig(cfg);
            const kit::LoopbackServer silent;  // takes every connection, reads the request, answers nothing
            if (c.mctp == Mctp::Unreachable) rig.p.InitSetupPort(closedPort);
            if (c.mctp == Mctp::Drops) rig.p.InitSetupPort(dropping.port());
            if (c.mctp == Mctp::Silent) rig.p.InitSetupPort(silent.port());
            testlog::LogCapture log(vor::LogLevel::Warning);
            kit::Lateness lateness;
            const auto t0 = std::chrono::steady_clock::now();
            const int result = rig.start(c.user, rightPassword ? "pw" : "wrong", 0);
            const auto took = std::chrono::steady_clock::now() - t0;
            if (c.mctp == Mctp::Drops) {
                EXPECT_LT(took, lateness.stretch(std::chrono::milliseconds(2 * values.connectMs))) << lateness.told();
            }
            if (c.mctp == Mctp::Silent) {
                // One reply limit, not one per settings call (the user list, then
                // the rights after the login would each wait it out again).
                EXPECT_LT(took, std::chrono::milliseconds(values.recvMs) + std::chrono::seconds(1) * kit::kSlow);
                EXPECT_TRUE(kit::waitFor([&] { return silent.connectionCount() >= 1; }));
                EXPECT_EQ(silent.connectionCount(), 1u);
            }
            EXPECT_EQ(result, rightPassword ? c.result : 0);
            EXPECT_EQ(rig.p.GetStatus(), rightPassword ? c.status : Statue_USER_ERROR);
            EXPECT_EQ(rig.fake.binaryRequests(25).size(), 1u);  // the login is never skipped
            EXPECT_EQ(rig.fake.binaryRequests(3).size(), result == 1 ? 1u : 0u);
            if (rightPassword && c.mctp != Mctp::Unreachable && c.mctp != Mctp::Drops) {
                EXPECT_EQ(rig.mctpCalls("SYS_GetUserPrewPri"), c.rightReads);
            }
            size_t warnings = 0;
            for (const auto& l : log.lines())
                warnings += l.text.find("preview rights could not be read") != std::string::npos;
            EXPECT_EQ(warnings, rightPassword && c.mctp != Mctp::Answers && c.user != "Admin" ? 1u : 0u);
            rig.p.StopStream();
        }
}

TEST(ZslbSession, LiveRequestAndRefusal) {
    kit::ScopedLimits limits(fast());
    {
        Rig rig({.loginPassword = false, .liveError = 5});
        ASSERT_EQ(rig.prepare("guest", "pw", 4), 1);
        EXPECT_EQ(rig.p.OpenLiveStream("guest", "pw", 4), -5);
        EXPECT_EQ(rig.p.StartStream(), 0);
        EXPECT_EQ(rig.p.GetStatus(), Statue_CONNECT_FAIL);
        const kit::Bytes rBytes = rig.fake.binaryRequests(3)[0].bytes;
        kit::ByteReader r(rBytes);
        EXPECT_EQ(r.be32(16), 104u);
        EXPECT_EQ(r.be32(28), 1u << 4);
        EXPECT_EQ(r.text(40, 32), "guest");
    }
    {
        // A reply head that declares an implausible length is not drained.
        Rig rig({.loginPassword = false, .liveLength = 1u << 20, .syntheticFrames = 0});
        ASSERT_EQ(rig.prepare("guest", "pw", 0), 1);
        EXPECT_EQ(rig.p.OpenLiveStream("guest", "pw", 0), 0);
        EXPECT_EQ(rig.p.StartStream(), 0);
        EXPECT_EQ(rig.p.GetStatus(), Statue_CONNECT_FAIL);
    }
    {
        Rig rig({.loginPassword = false});
        ASSERT_EQ(rig.prepare("guest", "pw", 16), 1);
        EXPECT_EQ(rig.p.StartStream(), 0);  // no 16-bit mask selects it: refused before any connection
        EXPECT_EQ(rig.p.GetStatus(), Statue_CONNECT_FAIL);
        EXPECT_TRUE(rig.fake.mctpRequests().empty());
        EXPECT_TRUE(rig.fake.binaryRequests(3).empty());
    }
    {
        ZslbParser p;
        p.InitSetupPort(1);
        EXPECT_EQ(p.GetStatus(), Statue_READY);
        p.StopStream();  // nothing runs: returns at once
        EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
        std::string a = "127.0.0.1", u = "u", pw = "p";
        EXPECT_EQ(p.Prepare(a.data(), 1, u.data(), pw.data(), 0, 0), 0);
        EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
    }
}

TEST(ZslbSession, ChannelCount) {
    kit::ScopedLimits limits(fast());
    struct Case {
        uint32_t state, model;
        int channels;
    } cases[] = {{1, 0x01009611, 4}, {1, 0x00009614, 16}, {1, 0x0000961a, 0}, {0, 0x00009614, 0}};
    for (const Case& c : cases) {
        Rig rig({.channelState = c.state, .model = c.model});
        ASSERT_EQ(rig.prepare(), 1);
        EXPECT_EQ(rig.p.GetChannelNum(), c.channels) << std::hex << c.model;
        const kit::Bytes rBytes = rig.fake.binaryRequests(10)[0].bytes;
        kit::ByteReader r(rBytes);
        EXPECT_EQ(r.be32(16), 28u);
    }
}

TEST(ZslbSession, LiveVideoIntactUnderEverySplit) {
    kit::ScopedLimits limits(fast());
    const kit::SplitPolicy splits[] = {kit::SplitPolicy::Whole(), kit::SplitPolicy::SingleBytes(),
                                       kit::SplitPolicy::AtOffset(9), kit::SplitPolicy::Random(3, 7),
                                       kit::SplitPolicy::Random(4, 3000)};
    for (const auto& split : splits) {
        SCOPED_TRACE(split.name());
        Rig rig({.loginPassword = false, .syntheticFrames = 30, .framesPerSecond = 0, .split = split});
        ASSERT_EQ(rig.start("guest"), 1);
        std::vector<FrameInfo> got;
        std::vector<kit::Bytes> payloads;
        ASSERT_TRUE(kit::waitFor([&] {
            while (FrameInfo* f = rig.p.GetNextFrame()) {
                got.push_back(*f);
                payloads.emplace_back(f->pContent, f->pContent + f->nLength);
            }
            return payloads.size() >= 30;
        }));
        EXPECT_EQ(payloads, rig.fake.liveFrames());
        EXPECT_EQ(got[0].nTimeStamp, 37230123u);
        EXPECT_EQ(got[0].nFrameType, 1u);
        EXPECT_EQ(got[1].nTimeStamp, 37230163u);
        EXPECT_EQ(got[25].nFrameType, 1u);
        EXPECT_EQ(got[25].nTimeStamp, 37231123u);  // 10:20:31 and the same sub-second part
        EXPECT_EQ(got[0].nWidth, 352);
        EXPECT_EQ(rig.p.GetStatus(), Statue_PLAYING);
        EXPECT_EQ(rig.p.GetAudioFrameLeft(), 0);
        EXPECT_EQ(rig.p.GetNextAudioFrame(), nullptr);
        rig.p.StopStream();
        EXPECT_EQ(rig.p.GetStatus(), Statue_STOPPED);
    }
}

TEST(ZslbSession, CloseAndSilenceEndTheStream) {
    kit::ScopedLimits limits(fast());
    {
        Rig rig({.loginPassword = false, .syntheticFrames = 3, .framesPerSecond = 0});
        ASSERT_EQ(rig.start("guest"), 1);
        ASSERT_TRUE(kit::waitFor([&] { return rig.p.GetStatus() == Statue_PLAYING; }));
        rig.fake.closeLive();
        EXPECT_TRUE(kit::waitFor([&] { return rig.p.GetStatus() == Statue_NET_ERROR; }));
        rig.p.StopStream();
    }
    {
        Rig rig({.loginPassword = false, .syntheticFrames = 3, .framesPerSecond = 0});
        ASSERT_EQ(rig.start("guest"), 1);
        ASSERT_TRUE(kit::waitFor([&] { return rig.p.GetStatus() == Statue_PLAYING; }));
        // 400 quiet polls of 1 ms: the device is silent but connected.
        EXPECT_TRUE(kit::waitFor([&] { return rig.p.GetStatus() == Statue_NODATA_ERROR; }));
        rig.p.StopStream();
        EXPECT_EQ(rig.p.GetStatus(), Statue_STOPPED);
    }
    {
        // Bytes that never make a frame (audio chunks, noise) are no stream either.
        Rig rig({.loginPassword = false, .syntheticFrames = 3, .framesPerSecond = 0});
        ASSERT_EQ(rig.start("guest"), 1);
        ASSERT_TRUE(kit::waitFor([&] { return rig.p.GetStatus() == Statue_PLAYING; }));
        const kit::Bytes junk = kit::ByteWriter().text("03wb").zeros(2).le16(160).fill(160, 0xd5).fill(600, 'n');
        const auto t0 = std::chrono::steady_clock::now();
        while (rig.p.GetStatus() == Statue_PLAYING && std::chrono::steady_clock::now() - t0 < kit::kWaitLimit) {
            rig.fake.sendLiveRaw(junk);
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(rig.p.GetStatus(), Statue_NODATA_ERROR);
        rig.p.StopStream();
    }
}

kit::Bytes state(std::initializer_list<std::pair<size_t, uint8_t>> set) {
    kit::Bytes s(88, 0);
    for (auto [at, v] : set) s[at] = v;
    return s;
}

std::vector<std::pair<int, int>> alarms(ZslbParser& p, size_t want) {
    std::vector<std::pair<int, int>> out;
    kit::waitFor([&] {
        while (AlarmInfo* a = p.GetNextAlarm()) out.push_back({a->nAlarmType, a->Channel});
        return out.size() >= want;
    }, want ? kit::kWaitLimit : 300ms);  // none may come: a short look
    return out;
}

TEST(ZslbSession, AlarmChannel) {
    kit::ScopedLimits limits(fast());
    using V = std::vector<std::pair<int, int>>;
    Rig rig({.loginPassword = false, .syntheticFrames = 1000, .framesPerSecond = 50, .alarmState = state({{16 + 2, 1}})});
    ASSERT_EQ(rig.start("guest", "pw", 3), 1);
    ASSERT_TRUE(rig.fake.waitBinary(4, 1));
    EXPECT_EQ(kit::ByteReader(rig.fake.binaryRequests(4)[0].bytes).le32(24), 1u);
    EXPECT_EQ(alarms(rig.p, 2), (V{{1, 3}, {2, 2}}));
    // Quiet for many polls: the channel stays.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(rig.fake.sendAlarm(state({{16 + 2, 1}})));  // repeat
    EXPECT_TRUE(alarms(rig.p, 0).empty());
    ASSERT_TRUE(rig.fake.sendAlarm(state({})));  // cleared
    EXPECT_TRUE(alarms(rig.p, 0).empty());
    // A burst of junk on the channel is no alarm state.
    kit::Bytes junk(65536);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    ASSERT_TRUE(rig.fake.sendAlarmRaw(junk));
    // Read (and dropped) before the next record comes, which would go with it.
    ASSERT_TRUE(kit::waitFor([&] { return rig.fake.alarmRead(); }));
    EXPECT_TRUE(alarms(rig.p, 0).empty());
    ASSERT_TRUE(rig.fake.sendAlarm(state({{16 + 2, 1}, {80, 1}})));  // raised again, with the disk
    EXPECT_EQ(alarms(rig.p, 2), (V{{2, 2}, {4, 3}}));
    rig.p.StopStream();
    ASSERT_TRUE(rig.fake.waitBinary(4, 2));
    EXPECT_EQ(kit::ByteReader(rig.fake.binaryRequests(4)[1].bytes).le32(24), 0u);  // unsubscribed
    EXPECT_TRUE(kit::waitFor([&] { return !rig.fake.alarmChannelOpen(); }));
    EXPECT_EQ(rig.p.GetStatus(), Statue_STOPPED);
}

TEST(ZslbMctp, UsersAndRightsRoundTripByteForByte) {
    kit::ScopedLimits limits(fast());
    Rig rig({.users = {{"Admin"}, {"guest", rights({{1, 0}})}}});
    ASSERT_EQ(rig.prepare(), 1);
    _UserManage_ users{};
    ASSERT_EQ(rig.p.GetUserInfo(&users), 1);
    const kit::Bytes table = rig.fake.userTable();
    ASSERT_EQ(kit::Bytes(reinterpret_cast<uint8_t*>(&users), reinterpret_cast<uint8_t*>(&users) + 240), table);
    ASSERT_EQ(rig.p.SetUserInfo(users), 1);
    auto q = rig.mctp("SYS_USERMNG_ModifyUserInfo");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].segments.at(0), table);
    EXPECT_EQ(q[0].contentLength, 289u);
    EXPECT_NE(q[0].head.find("CSeq:84\r\n"), std::string::npos);

    _USERPREWPRI_ pri{};
    ASSERT_EQ(rig.p.GetUserPrewPri(&pri), 1);
    const kit::Bytes priBytes = rig.fake.prewPri();
    ASSERT_EQ(kit::Bytes(reinterpret_cast<uint8_t*>(&pri), reinterpret_cast<uint8_t*>(&pri) + 240), priBytes);
    ASSERT_EQ(rig.p.SetUserPrewPri(pri), 1);
    EXPECT_EQ(rig.mctp("SYS_SetUserPrewPri").at(0).segments.at(0), priBytes);

    _AddUser_ add{};
    std::memcpy(add.szUserName, "new", 3);
    EXPECT_EQ(rig.p.AddUserInfo(add), 1);
    q = rig.mctp("SYS_USERMNG_AddUser");
    EXPECT_EQ(q.at(0).segments.at(0).size(), 64u);
    EXPECT_NE(q[0].head.find("CSeq:85\r\n"), std::string::npos);
    _DelUser_ del{};
    EXPECT_EQ(rig.p.DelUserInfo(del), 1);
    EXPECT_EQ(rig.mctp("SYS_USERMNG_DelUser").at(0).segments.at(0).size(), 248u);
}

TEST(ZslbMctp, SaveFlashOnTheCallersConnection) {
    kit::ScopedLimits limits(fast());
    Rig rig;
    ASSERT_EQ(rig.prepare(), 1);
    const int fd = SysSocketCreate();
    ASSERT_EQ(SysConnectServer(fd, "127.0.0.1", rig.fake.mctpPort()), 0);
    _UserManage_ users{};
    ASSERT_EQ(rig.p.GetUserInfo(&users), 1);
    EXPECT_EQ(rig.p.SaveFlash(fd, 87), 1);
    EXPECT_EQ(rig.p.SaveFlash(fd, 19), 1);  // the connection stays the caller's
    SysCloseSocket(fd);
    const auto q = rig.mctp("DEV_SaveFlash");
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].connection, q[1].connection);
    EXPECT_EQ(q[0].head,
              "REMOTE HI_SRDK_DEV_SaveFlash MCTP/1.0\r\nCSeq:87\r\nAccept:text/HDP\r\nContent-Type:text/HDP\r\n"
              "Func-Version:0x10\r\nContent-Length:15\r\n\r\n");
    EXPECT_TRUE(q[0].segments.empty());
}

TEST(ZslbMctp, DeviceInformationTypeModeAndDisks) {
    kit::ScopedLimits limits(fast());
    Rig rig({.deviceType = "1234", .videoSystem = 2, .splitMctpRecord = true});  // records after their heads
    ASSERT_EQ(rig.prepare(), 1);
    _SystemInfo_ info{};
    ASSERT_EQ(rig.p.GetSystemInfo(&info), 1);
    EXPECT_EQ(kit::Bytes(reinterpret_cast<uint8_t*>(&info), reinterpret_cast<uint8_t*>(&info) + 472), rig.fake.deviceInfo());
    EXPECT_EQ(rig.p.GetDeviceType(), 1234);
    EXPECT_EQ(rig.p.GetTVMode(), 2);
    EXPECT_NE(rig.mctp("SYS_GetSystemAttr").at(0).head.find("CSeq:58\r\n"), std::string::npos);
    hiCFG_HDD_INFO_S hdd{};
    ASSERT_EQ(rig.p.GetHDDInfo(&hdd), 1);
    EXPECT_EQ(kit::Bytes(reinterpret_cast<uint8_t*>(&hdd), reinterpret_cast<uint8_t*>(&hdd) + 712), rig.fake.hddInfo());
    EXPECT_NE(rig.mctp("DEV_GetHddInfo").at(0).head.find("CSeq:84\r\n"), std::string::npos);

    for (const char* t : {"0", "abc"}) {
        Rig other({.deviceType = t});
        ASSERT_EQ(other.prepare(), 1);
        EXPECT_EQ(other.p.GetDeviceType(), 38418) << t;
    }
    Rig refused({.returnCode = "3"});
    ASSERT_EQ(refused.prepare(), 1);
    _UserManage_ users{};
    EXPECT_EQ(refused.p.GetUserInfo(&users), 0);
    EXPECT_EQ(refused.p.GetTVMode(), -1);
    EXPECT_EQ(refused.p.GetDeviceType(), 38418);
    EXPECT_EQ(refused.p.SetUserInfo(users), 0);
    refused.p.InitSetupPort(1);  // nothing listens
    EXPECT_EQ(refused.p.GetHDDInfo(&hdd), -1);
}

TEST(ZslbSession, CredentialsStayOutOfTheLog) {
    kit::ScopedLimits limits(fast());
    testlog::LogCapture log;
    Rig rig({.users = {{"guest", rights({})}}, .loginError = 9, .syntheticFrames = 5, .framesPerSecond = 0});
    ASSERT_EQ(rig.start("guest", "Pa55word!"), 1);
    ASSERT_TRUE(kit::waitFor([&] { return rig.p.GetStatus() == Statue_PLAYING; }));
    _UserManage_ users{};
    rig.p.GetUserInfo(&users);
    rig.p.SetUserInfo(users);
    rig.p.StopStream();
    EXPECT_EQ(log.text().find("Pa55word!"), std::string::npos);
    EXPECT_NE(log.text().find("zslbparser end stop"), std::string::npos);
}

TEST(ZslbSession, FactoryMakesTypeOne) {
    IUSParser* p = CreateStreamParser(PLAYER_ZSLB);
    ASSERT_NE(dynamic_cast<ZslbParser*>(p), nullptr);
    EXPECT_EQ(p->GetStatus(), 0);
    DestroyStreamParser(p, PLAYER_ZSLB);
}

// A device gone silent mid-stream: the unsubscription still goes, on a
// connection of its own, and its answer is waited for within the stop deadline
// only; a destruction ends as soon.
TEST(ZslbSessionStop, SilentDeviceHoldsNeitherTheStopNorTheDestruction) {
    kit::ScopedLimits limits({.connectMs = 15000, .recvMs = 15000, .sendMs = 15000, .sleepPercent = 100});
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destruction" : "stop");
        ZslbFake fake(fakes::FakeOptions{}, {.loginPassword = false, .framesPerSecond = 50, .loop = true});
        auto p = std::make_unique<ZslbParser>();
        p->InitSetupPort(fake.mctpPort());
        std::string a = "127.0.0.1", u = "Admin", pw = "pw";
        ASSERT_EQ(p->Prepare(a.data(), fake.port(), u.data(), pw.data(), 0, 0), 1);
        ASSERT_EQ(p->StartStream(), 1);
        ASSERT_TRUE(fake.waitBinary(4, 1));
        ASSERT_TRUE(kit::waitFor([&] { return p->GetStatus() == Statue_PLAYING; }));
        fake.freeze();
        const auto t0 = std::chrono::steady_clock::now();
        if (destroy) p.reset();
        else p->StopStream();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
        ASSERT_TRUE(fake.waitBinary(4, 2));
        EXPECT_EQ(kit::ByteReader(fake.binaryRequests(4)[1].bytes).le32(24), 0u);  // the unsubscription
        EXPECT_EQ(fake.misordered(), std::vector<std::string>{});
    }
}

// A second stop cuts the first one's wait for the unsubscription's answer at
// once, however long the stop deadline.
TEST(ZslbSessionStop, ASecondStopCutsTheFirstOnesWait) {
    kit::ScopedLimits limits({.connectMs = 15000, .recvMs = 15000, .sendMs = 15000, .sleepPercent = 100, .stopMs = 20000});
    Rig rig({.loginPassword = false, .framesPerSecond = 50, .loop = true});
    ASSERT_EQ(rig.start("guest"), 1);
    ASSERT_TRUE(rig.fake.waitBinary(4, 1));
    rig.fake.freeze();
    std::thread first([&] { rig.p.StopStream(); });
    ASSERT_TRUE(rig.fake.waitBinary(4, 2));  // the first stop waits for the unsubscription's answer
    const auto t0 = std::chrono::steady_clock::now();
    rig.p.StopStream();
    first.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
    EXPECT_EQ(rig.p.GetStatus(), Statue_STOPPED);
}

// Camera moves at 20 a second (a held arrow key): one in flight with its timed
// stop and one waiting at most, the latest is the last sent, and after the
// session's stop none is taken and none goes but the moving one's stop.
TEST(ZslbSessionStop, PtzCommandsDoNotPileUpOrOutliveTheSession) {
    kit::ScopedLimits limits({.connectMs = 2000, .recvMs = 2000, .sendMs = 2000, .sleepPercent = 100});  // holds of 500 ms
    Rig rig({.loginPassword = false, .framesPerSecond = 50, .loop = true});
    ASSERT_EQ(rig.start("guest"), 1);
    int mostHeld = 0;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(rig.p.DoPtzControl(9 + i % 4, 0, i), 1);
        for (int k = 0; k < 10; ++k) {
            mostHeld = std::max(mostHeld, rig.p.PtzCommandsHeld());
            std::this_thread::sleep_for(5ms);
        }
    }
    ASSERT_TRUE(kit::waitFor([&] { return rig.p.PtzCommandsHeld() == 0; }));
    EXPECT_LE(mostHeld, 2);
    auto channels = [&] {
        std::vector<std::pair<uint32_t, uint32_t>> out;  // channel, code
        for (const auto& q : rig.fake.binaryRequests(24)) out.emplace_back(kit::ByteReader(q.bytes).le32(20), kit::ByteReader(q.bytes).le32(24));
        return out;
    };
    // The latest move (right), then its stop, are the last the device takes.
    ASSERT_TRUE(kit::waitFor([&] {
        const auto s = channels();
        return !s.empty() && s.back() == std::pair<uint32_t, uint32_t>{19, 0};
    }));
    const auto sent = channels();
    EXPECT_EQ(sent[sent.size() - 2], (std::pair<uint32_t, uint32_t>{19, 3}));
    EXPECT_LT(sent.size(), 20u);  // the moves replaced while waiting were never sent

    ASSERT_EQ(rig.p.DoPtzControl(9, 0, 50), 1);
    ASSERT_TRUE(kit::waitFor([&] { return channels().size() == sent.size() + 1; }));
    rig.p.StopStream();  // cuts the hold: the move's stop goes now
    EXPECT_EQ(rig.p.DoPtzControl(9, 0, 51), 0);
    ASSERT_TRUE(kit::waitFor([&] { return channels().size() >= sent.size() + 2; }));
    std::this_thread::sleep_for(50ms);  // nothing more comes
    const auto after = channels();
    ASSERT_EQ(after.size(), sent.size() + 2);
    EXPECT_EQ(after.back(), (std::pair<uint32_t, uint32_t>{50, 0}));
}

// Quick cycles, with camera commands from another thread and stops from a
// third, leave nothing out of order at the device.
TEST(ZslbSessionStop, QuickCyclesSendNothingOutOfOrder) {
    kit::ScopedLimits limits(fast());
    Rig rig({.users = {{"guest"}}, .loginError = 9, .framesPerSecond = 50, .loop = true});
    auto startTwice = [&](int i) {
        const int started = rig.p.StartStream();
        if (i % 3 == 0) rig.p.StartStream();  // a start over a running one
        return started;
    };
    kit::RunQuickCycles({.parser = &rig.p,
                         .prepare = [&] { return rig.prepare("guest"); },
                         .start = startTwice,
                         .maxPauseMs = 100,
                         .load = kit::KeyAndStops(rig.p),
                         .loadEveryMs = 5});
    EXPECT_GE(rig.fake.binaryRequests(3).size(), 1u);  // some cycles reached the device, however loaded the machine
    EXPECT_EQ(rig.fake.misordered(), std::vector<std::string>{});
}

// The fake's own reading of the catalogue, driven by hand-built requests.
TEST(ZslbFakeOrder, FlagsWhatTheTablesDoNotAllowWhereItCame) {
    ZslbFake fake(fakes::FakeOptions{}, {});
    auto request = [](uint32_t cmd, uint32_t headerLength, uint32_t word1) -> kit::Bytes {
        kit::ByteWriter w;
        w.be32(1).be32(cmd).zeros(8).be32(headerLength).le32(0).le32(word1);
        return w.zeros(500 - w.size());
    };
    // Each on a connection of its own, its flag awaited before the next.
    auto send = [&](std::initializer_list<kit::Bytes> requests, size_t flags) {
        const int fd = SysSocketCreate();
        ASSERT_EQ(SysConnectServer(fd, "127.0.0.1", fake.port()), 0);
        for (const kit::Bytes& r : requests) ASSERT_EQ(SysSend(fd, r.data(), static_cast<int>(r.size())), static_cast<int>(r.size()));
        EXPECT_TRUE(kit::waitFor([&] { return fake.misordered().size() >= flags; }));
        SysCloseSocket(fd);
    };
    send({request(10, 27, 0)}, 1);                     // channel count with header length 27
    send({request(10, 28, 0), request(10, 28, 0)}, 2);  // two requests on one connection
    send({request(4, 116, 0)}, 3);                     // unsubscribed with no channel subscribed
    send({request(3, 104, 1)}, 4);                     // live while the login password is on, no login
    const auto flagged = fake.misordered();
    ASSERT_EQ(flagged.size(), 4u);
    const char* expected[] = {"header length 27", "request 2", "no channel subscribed", "without an accepted login"};
    for (size_t i = 0; i < 4; ++i) EXPECT_NE(flagged[i].find(expected[i]), std::string::npos) << flagged[i];
}

// A StartStream that comes while Prepare replaces a playing session waits for
// the whole of it and starts the new session's stream. Were there a gap between
// the end of the old session and the setting up of the new one (here a stop
// lingering after it leaves the frame, a limit for tests), the start would run
// in it and the Prepare would end the stream it had just started.
TEST(ZslbSessionReplace, AStartDuringPrepareRunsAfterItAndPlays) {
    kit::ScopedLimits limits(fast());
    const kit::ScopedStopLinger linger(200);
    Rig rig({.framesPerSecond = 50, .loop = true});
    auto plays = [&] {
        int frames = 0;
        return kit::waitFor([&] {
            while (rig.p.GetNextFrame()) ++frames;
            return frames >= 3;
        });
    };
    ASSERT_EQ(rig.start(), 1);
    ASSERT_TRUE(plays());
    const size_t alarmRequests = rig.fake.binaryRequests(4).size();
    int prepared = -100;
    std::thread replacing([&] { prepared = rig.prepare("Admin", "pw", 1); });
    // The old session's alarm channel is unsubscribed: the Prepare is under way.
    ASSERT_TRUE(kit::waitFor([&] { return rig.fake.binaryRequests(4).size() > alarmRequests; }));
    const int started = rig.p.StartStream();
    replacing.join();
    EXPECT_EQ(prepared, 1);
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(plays()) << "status " << rig.p.GetStatus();
}

// CloseAlarmChannel from another thread while sessions start and stop: it
// takes its turn with them, so the channel is opened and closed whole, and
// unsubscribed at most once for each subscription (a stop that comes cuts the
// unsubscription under way).
TEST(ZslbSessionStop, CloseAlarmChannelFromAnotherThreadTakesItsTurn) {
    kit::ScopedLimits limits(fast());
    Rig rig({.framesPerSecond = 50, .loop = true});
    std::atomic<bool> done{false};
    std::thread closer([&] {
        while (!done) {
            rig.p.CloseAlarmChannel();
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(rig.start(), 1) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3 * 5));
        rig.p.StopStream();
    }
    done = true;
    closer.join();
    size_t subscribed = 0, unsubscribed = 0;
    for (const auto& r : rig.fake.binaryRequests(4)) (kit::ByteReader(r.bytes).le32(24) == 1 ? subscribed : unsubscribed)++;
    EXPECT_EQ(subscribed, 10u);
    EXPECT_LE(unsubscribed, subscribed);
}

}  // namespace
