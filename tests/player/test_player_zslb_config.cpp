// The player's configuration operations and record search through the ZSLB
// protocol class against the fake device, one record kind after another: what
// the delegate receives is the device's record byte for byte, and a write of
// it back leaves the device's records as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "VORudero/VORudero.h"
#include "tests/fakes/ZslbFake.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/player/SettingsRecorder.h"

namespace {

using namespace std::chrono_literals;

using playertest::Callback;

// Copies the record's bytes into a zeroed T. A size mismatch fails the test without ending it, and
// the copy takes the smaller of the two sizes, so a short record leaves the tail of T zero and a
// long one is cut off.
template <class T>
T recordOf(const BoxedRecord& b) {
    T v{};
    EXPECT_EQ(b.bytes.size(), sizeof(T));
    std::memcpy(&v, b.bytes.data(), std::min(sizeof(T), b.bytes.size()));
    return v;
}

// One player wired to one fake device. The destructor's body runs before the members go, so the
// player is stopped while the delegate and the fake it was given still exist.
struct Rig {
    kit::ScopedLimits limits{{.connectMs = 2000, .recvMs = 2000, .sendMs = 2000, .sleepPercent = 5}};
    fakes::ZslbFake fake;
    std::shared_ptr<VORudero> player = VORudero::create(PLAYER_ZSLB);
    playertest::SettingsRecorder delegate{10s * kit::kSlow};
    DeviceEndpoint device;
    // How many callbacks next() has already handed out. The delegate's list only grows within a
    // test, so this is the index of the first new one.
    size_t seen = 0;
    // Static, because the constructor's initializer list needs it to build the fake and it must
    // not depend on the state of the object.
    static fakes::ZslbFakeConfig config() {
        fakes::ZslbFakeConfig c{.consistentAlarms = true};
        const uint8_t loopback[4] = {127, 0, 0, 1};  // where the address follow-up of a network write goes
        std::memcpy(c.ip, loopback, 4);
        return c;
    }
    Rig() : fake(fakes::FakeOptions{}, config()) {
        player->setDelegate(&delegate);
        device.address = "127.0.0.1";
        device.port = fake.port();
        device.settingPort = fake.mctpPort();
        device.user = "Admin";
        device.password = "pw";
        device.playerType = PLAYER_ZSLB;
    }
    ~Rig() { player->stop(); }
    // The next n callbacks.
    std::vector<Callback> next(size_t n = 1) {
        // The wait is for a total, not for n new entries: with seen at 2 and n at 1 it waits for
        // three callbacks and returns the one at index 2. Callbacks beyond n that have arrived are
        // returned too and count as seen. After a timeout the start is clamped to the list's size,
        // so the result may be empty; the callers therefore read the first entry with at(), which
        // throws rather than reads past the end.
        auto all = delegate.waitFor(seen + n);
        EXPECT_GE(all.size(), seen + n);
        std::vector<Callback> out(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end());
        seen = all.size();
        return out;
    }
    // Reads the channel settings, which also prepares the protocol object and sets its MCTP port.
    std::vector<_ChannelInfoSetting> readChannels() {
        player->getDeviceChanelInfo(device);
        // The read answers twice: a first callback with status -1111, then one with status 16 that
        // carries the records.
        const auto got = next(2);
        EXPECT_EQ(got.at(0).status, -1111);
        std::vector<_ChannelInfoSetting> out;
        // The expectations above do not end the function, so a missing second callback or missing
        // settings must be caught before they are used. The empty list then fails the caller's
        // check for 16 channels.
        if (got.size() < 2 || !got[1].settings) return out;
        EXPECT_EQ(got[1].status, 16);
        for (const BoxedRecord& b : *got[1].settings) {
            EXPECT_EQ(b.layout, "_ChannelInfoSetting");
            out.push_back(recordOf<_ChannelInfoSetting>(b));
        }
        return out;
    }
};

TEST(PlayerZslbConfig, ChannelSettings) {
    Rig rig;
    const auto ch = rig.readChannels();
    ASSERT_EQ(ch.size(), 16u);
    EXPECT_EQ(ch[3].nChannel, 3);
    EXPECT_EQ(ch[3].stMain.nFormat, 4);  // code 2, rate 768
    EXPECT_EQ(ch[3].stMain.nLevel, 4);
    // Copies taken before the write, so the comparisons below show that writing a channel leaves
    // the alarm and motion records alone.
    const auto in = rig.fake.record("alarmIn"), out = rig.fake.record("alarmOut"), motion = rig.fake.record("motion");
    // Not const: it is patched below into the record expected after the write.
    auto main = rig.fake.record("videoMain");
    _ChannelInfoSetting s = ch[3];
    s.stMain.nLevel = 6;
    rig.player->setDeviceChannelInfo(s);
    EXPECT_EQ(rig.next().at(0).status, -222);  // written
    // Channel 3's entry starts at 3 * 72 = 216, so the rate's low bytes are at 236 and 237, low
    // byte first: 0x00, 0x04 is 0x0400. Comparing the whole record also proves that no other
    // channel's entry moved.
    main[3 * 72 + 20] = 0x00;                  // 1024
    main[3 * 72 + 21] = 0x04;
    EXPECT_EQ(rig.fake.record("videoMain"), main);
    EXPECT_EQ(rig.fake.record("alarmIn"), in);
    EXPECT_EQ(rig.fake.record("alarmOut"), out);
    EXPECT_EQ(rig.fake.record("motion"), motion);
    // The whole list goes out as it was read, since only the copy s was changed. Its success is
    // reported as -111, where the single channel's write gave -222.
    rig.player->setDeviceChannelInfoEx(ch);
    EXPECT_EQ(rig.next().at(0).status, -111);
}

TEST(PlayerZslbConfig, RecordSet) {
    Rig rig;
    ASSERT_EQ(rig.readChannels().size(), 16u);
    // The return value only tells that the call went through; the record itself comes with the
    // callback.
    EXPECT_EQ(rig.player->getRecordSet(), 1);
    const auto got = rig.next();
    ASSERT_TRUE(got.at(0).settings);
    EXPECT_EQ(got[0].type, 8);
    const BoxedRecord& b = got[0].settings->at(0);
    EXPECT_EQ(b.layout, "_RecordSet_");
    // The expected bytes are two of the device's records joined, the attributes first and the
    // schedule straight after them.
    std::vector<uint8_t> device = rig.fake.record("recordAttr");
    const auto schedule = rig.fake.record("recordSchedule");
    device.insert(device.end(), schedule.begin(), schedule.end());
    EXPECT_EQ(b.bytes, device);
    EXPECT_EQ(rig.player->setRecordSet(recordOf<_RecordSet_>(b)), 1);
    const auto set = rig.next();
    // A write reports the negated type of its read: 8 for the read, -8 here.
    EXPECT_EQ(set.at(0).type, -8);
    EXPECT_FALSE(set[0].error);
    // Compares with the first 896 bytes of the joined copy, its attribute part, which was taken
    // before the write.
    EXPECT_EQ(rig.fake.record("recordAttr"), std::vector<uint8_t>(device.begin(), device.begin() + 896));
    EXPECT_EQ(rig.fake.record("recordSchedule"), schedule);
}

TEST(PlayerZslbConfig, AlarmAndMotion) {
    Rig rig;
    ASSERT_EQ(rig.readChannels().size(), 16u);
    EXPECT_EQ(rig.player->getDeviceAlarm(), 1);
    const auto got = rig.next();
    EXPECT_EQ(got.at(0).type, 13);
    ASSERT_TRUE(got[0].settings);
    // A reference into got, which must stay alive as long as s is used, down to the write below.
    const auto& s = *got[0].settings;
    ASSERT_EQ(s.size(), 3u);
    // The order of the three records is fixed: alarm outputs, alarm inputs, motion. The write
    // takes them in the same order.
    EXPECT_EQ(s[0].bytes, rig.fake.record("alarmOut"));
    EXPECT_EQ(s[1].bytes, rig.fake.record("alarmIn"));
    EXPECT_EQ(s[2].bytes, rig.fake.record("motion"));
    const auto in = rig.fake.record("alarmIn"), out = rig.fake.record("alarmOut"), motion = rig.fake.record("motion");
    EXPECT_EQ(rig.player->setDeviceAlarm(16, recordOf<hiCFG_ALARM_OUT_ATTR_S>(s[0]), recordOf<hiCFG_ALARM_IN_ATTR_S>(s[1]),
                                         recordOf<_QV_ZSLB_MOTION>(s[2])),
              1);
    const auto set = rig.next();
    EXPECT_EQ(set.at(0).type, -13);
    EXPECT_FALSE(set[0].error);
    EXPECT_EQ(rig.fake.record("alarmIn"), in);
    EXPECT_EQ(rig.fake.record("alarmOut"), out);
    EXPECT_EQ(rig.fake.record("motion"), motion);
}

TEST(PlayerZslbConfig, UsersRightsSystemAndDisks) {
    Rig rig;
    ASSERT_EQ(rig.readChannels().size(), 16u);
    // One read and what it should deliver. The device's bytes come from a function, so they are
    // fetched from the fake after the callback has arrived.
    struct Case {
        std::function<int()> op;
        int type;
        std::function<std::vector<uint8_t>()> device;
    };
    const Case cases[] = {
        {[&] { return rig.player->getUserInfo(); }, 9, [&] { return rig.fake.userTable(); }},
        {[&] { return rig.player->getUserPrePri(); }, 12, [&] { return rig.fake.prewPri(); }},
        {[&] { return rig.player->getSystemInfo(); }, 7, [&] { return rig.fake.deviceInfo(); }},
        {[&] { return rig.player->getDeviceHDDInfo(); }, 14, [&] { return rig.fake.hddInfo(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(c.op(), 1);
        const auto got = rig.next();
        EXPECT_EQ(got.at(0).type, c.type);
        ASSERT_TRUE(got[0].settings);
        EXPECT_EQ(got[0].settings->at(0).bytes, c.device());
    }
}

TEST(PlayerZslbConfig, NetworkSettings) {
    Rig rig;
    ASSERT_EQ(rig.readChannels().size(), 16u);  // network requests use the prepared connection values
    for (int area = 0; area <= 6; ++area) {
        SCOPED_TRACE(area);
        rig.player->getNetworkInfo(rig.device, area);
        const auto got = rig.next();
        EXPECT_EQ(got.at(0).kind, "network");
        EXPECT_EQ(got[0].status, 1);
        EXPECT_EQ(got[0].type, area);
        ASSERT_TRUE(got[0].settings);
        ASSERT_EQ(got[0].settings->size(), 1u);
        EXPECT_EQ(got[0].settings->at(0).layout, "_NetworkSetting");
        _NetworkSetting s = recordOf<_NetworkSetting>(got[0].settings->at(0));
        const auto info = rig.fake.deviceInfo();
        // Whichever area is asked for, the setting carries the first 64 bytes of the device
        // information at its head.
        EXPECT_EQ(std::vector<uint8_t>(s.abyDeviceHead, s.abyDeviceHead + 64), std::vector<uint8_t>(info.begin(), info.begin() + 64));
        if (area == 0) {
            EXPECT_EQ(s.stBasic.wWebPort, 80);
            // Puts the fake's own ports in place of the 80 that was read, so the settings written
            // name ports where the fake can be reached. The check after the loop looks for this
            // web port.
            s.stBasic.wWebPort = rig.fake.port();
            s.stBasic.wMctpPort = rig.fake.mctpPort();
        }
        if (area == 2) {
            // The structure is compared as raw bytes, so its layout in memory has to match the
            // device's email record over all 3376 bytes.
            const auto* e = reinterpret_cast<const uint8_t*>(&s.stEmail);
            EXPECT_EQ(std::vector<uint8_t>(e, e + 3376), rig.fake.record("email"));
        }
        rig.player->setNetworkInfo(s, area);
        EXPECT_EQ(rig.next().at(0).status, -111);
    }
    // Read only after areas 1 to 6 have been written too, so the port set with area 0 must have
    // survived those writes. It is stored low byte first at the start of the record.
    EXPECT_EQ(kit::ByteReader(rig.fake.record("webPort")).le16(0), rig.fake.port());
}

TEST(PlayerZslbConfig, RecordFiles) {
    Rig rig;
    fakes::ZslbRecordFile f;
    f.size = 77;
    f.type = 2;
    // Channels are bits here: 0x08 is 1 << 3, channel 3.
    f.mask = 0x08;
    f.name = "ch3.264";
    f.start[0] = 8;
    f.end[0] = 9;
    // The list is set on the running fake before the search. No channel read comes first: the
    // search gets the device's values itself.
    rig.fake.config().files = {f};
    rig.device.channel = 3;
    const TimeInfo start{2013, 5, 1, 0, 0, 0, 0}, end{2013, 5, 1, 23, 59, 59, 0};
    rig.player->searchVideoFile(rig.device, start, end, 2);
    const auto got = rig.next();
    EXPECT_EQ(got.at(0).kind, "files");
    EXPECT_EQ(got[0].status, 1);
    ASSERT_EQ(got[0].files.size(), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(got[0].files[0].VideoFileName), "ch3.264");
    // The file type is translated on the way: the fake's type 2 arrives as 1.
    EXPECT_EQ(got[0].files[0].nFileType, 1);
    EXPECT_EQ(got[0].files[0].Channel, 3);
    EXPECT_EQ(got[0].files[0].StartTime.hour, 8);
    // The request holds the channel as a mask as well, four bytes at offset 24: channel 3 goes out
    // as 1 << 3 = 0x08.
    EXPECT_EQ(kit::ByteReader(rig.fake.binaryRequests(9).at(0).bytes).le32(24), 0x08u);
}

}  // namespace
