// The player's device-configuration operations against a scripted protocol
// object: callbacks, status codes, error domains and record layouts.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "VORudero/VORudero.h"
#include "tests/fakes/ScriptedConfigParser.h"
#include "tests/kit/Lateness.h"
#include "tests/player/SettingsRecorder.h"

namespace {

using namespace std::chrono_literals;

using playertest::Callback;

// The player owns the scripted object, so the raw pointer is taken before the move and is valid
// only while the player lives. Members are destroyed in reverse order, the delegate before the
// player, so the destructor body stops the player first. Otherwise a worker still running could
// call a delegate that is already gone.
struct Fixture {
    fakes::ScriptedConfigParser* parser;
    std::shared_ptr<VORudero> player;
    playertest::SettingsRecorder delegate{kit::kWaitLimit};
    Fixture() {
        auto p = std::make_unique<fakes::ScriptedConfigParser>();
        parser = p.get();
        player = VORudero::create(PLAYER_ZSLB, std::move(p));
        player->setDelegate(&delegate);
    }
    ~Fixture() { player->stop(); }
};

// The two ports differ on purpose: a test that finds 6001 in the protocol object knows that the
// setting port was handed on, not the main one.
DeviceEndpoint device() {
    DeviceEndpoint d;
    d.address = "127.0.0.1";
    d.port = 6000;
    d.settingPort = 6001;
    d.channel = 2;
    return d;
}

// One row per operation. Type and error code have a column each because their signs follow no
// common rule: a failed GetSystemInfo gives code -7 and type -7, a failed GetRecordSet -8 and 8, a
// failed GetUserPrewPri 12 and -12.
struct RecordCase {
    // Serves both as the key under which the result is scripted and as the name expected last in
    // the call log, so it must match the protocol object's spelling exactly.
    const char* call;  // the protocol call scripted
    std::function<int(VORudero&)> operation;
    int okType;
    const char* layout;  // of the first record on success; "" when none
    size_t records;
    const char* failText;
    int failCode;
    int failType;
    // Set for the operations that must hand over the setting port before their own call.
    bool takesPort;
};

// The texts are compared exactly, so "Save fail" and "Save Fail" are different expectations, and
// some of the reads report a save failure. Callers see these values as they stand.
const std::vector<RecordCase> kRecordCases = {
    {"GetSystemInfo", [](VORudero& p) { return p.getSystemInfo(); }, 7, "_SystemInfo_", 1, "Get fail", -7, -7, false},
    {"GetRecordSet", [](VORudero& p) { return p.getRecordSet(); }, 8, "_RecordSet_", 1, "Get fail", -8, 8, false},
    {"SetRecordSet", [](VORudero& p) { return p.setRecordSet(_RecordSet_{}); }, -8, "", 0, "Save fail", -8, -8, false},
    {"GetUserInfo", [](VORudero& p) { return p.getUserInfo(); }, 9, "_UserManage_", 1, "Save fail", -9, -9, false},
    {"SetUserInfo", [](VORudero& p) { return p.setUserInfo(_UserManage_{}); }, -9, "", 0, "Save Fail", -9, -9, false},
    {"AddUserInfo", [](VORudero& p) { return p.addUserInfo(_AddUser_{}); }, 10, "", 0, "Add User fail", -10, 10, false},
    {"DelUserInfo", [](VORudero& p) { return p.delUserInfo(_DelUser_{}); }, 11, "", 0, "Delete User fail", -11, 11,
     false},
    {"GetUserPrewPri", [](VORudero& p) { return p.getUserPrePri(); }, 12, "_USERPREWPRI_", 1, "Save fail", 12, -12,
     false},
    {"SetUserPrewPri", [](VORudero& p) { return p.setUserPrePri(_USERPREWPRI_{}); }, 0, "", 0, "Save fail", -12, -12,
     false},
    {"GetDeviceAlarm", [](VORudero& p) { return p.getDeviceAlarm(); }, 13, "hiCFG_ALARM_OUT_ATTR_S", 3, "Get fail", 13,
     13, true},
    {"SetDeviceAlarm",
     [](VORudero& p) { return p.setDeviceAlarm(4, hiCFG_ALARM_OUT_ATTR_S{}, hiCFG_ALARM_IN_ATTR_S{}, _QV_ZSLB_MOTION{}); },
     -13, "", 0, "Save fail", 13, -13, true},
    {"GetHDDInfo", [](VORudero& p) { return p.getDeviceHDDInfo(); }, 14, "hiCFG_HDD_INFO_S", 1, "Get fail", -14, -14,
     false},
};

TEST(PlayerConfig, RecordOperationsReportTypeErrorAndLayout) {
    for (const RecordCase& c : kRecordCases) {
        // One result for each side of the test for success: only a value above 0 succeeds, and 0
        // and -3 must give the same failure callback.
        for (int result : {1, 0, -3}) {
            SCOPED_TRACE(std::string(c.call) + " result " + std::to_string(result));
            Fixture f;
            f.player->setInformation(device());
            f.parser->results[c.call] = result;
            // The operation returns 1 even when the protocol call is scripted to fail. Its return
            // value says nothing of the outcome, which comes only through the delegate.
            EXPECT_EQ(c.operation(*f.player), 1);
            const auto got = f.delegate.waitFor(1);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].kind, "record");
            if (result > 0) {
                EXPECT_EQ(got[0].type, c.okType);
                EXPECT_FALSE(got[0].error);
                // A successful write carries neither error nor records, so its type is all that
                // tells it from a failure.
                if (c.records == 0) {
                    EXPECT_FALSE(got[0].settings);
                } else {
                    ASSERT_TRUE(got[0].settings);
                    ASSERT_EQ(got[0].settings->size(), c.records);
                    EXPECT_EQ((*got[0].settings)[0].layout, c.layout);
                    // The record the protocol object filled, byte for byte.
                    for (const BoxedRecord& r : *got[0].settings)
                        EXPECT_EQ(std::count(r.bytes.begin(), r.bytes.end(), f.parser->marker),
                                  static_cast<long>(r.bytes.size()));
                }
            } else {
                EXPECT_EQ(got[0].type, c.failType);
                EXPECT_FALSE(got[0].settings);
                ASSERT_TRUE(got[0].error);
                EXPECT_EQ(got[0].error->domain, c.failText);
                EXPECT_EQ(got[0].error->code, c.failCode);
            }
            const auto calls = f.parser->calls();
            if (c.takesPort) {
                // Checked before the log is indexed: the port call and the operation's own call
                // make at least two entries, with the port first.
                ASSERT_GE(calls.size(), 2u);
                EXPECT_EQ(calls[0], "InitSetupPort");
                EXPECT_EQ(f.parser->setupPort, 6001);
            }
            EXPECT_EQ(calls.back(), c.call);
        }
    }
}

TEST(PlayerConfig, AlarmRecordsComeInOutputInputMotionOrder) {
    Fixture f;
    f.player->getDeviceAlarm();
    const auto got = f.delegate.waitFor(1);
    ASSERT_TRUE(got.at(0).settings);
    const auto& s = *got[0].settings;
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].layout, "hiCFG_ALARM_OUT_ATTR_S");
    EXPECT_EQ(s[1].layout, "hiCFG_ALARM_IN_ATTR_S");
    EXPECT_EQ(s[2].layout, "_QV_ZSLB_MOTION");
    EXPECT_EQ(s[2].bytes.size(), sizeof(_QV_ZSLB_MOTION));
}

TEST(PlayerConfig, AlarmWriteRefusesAChannelCountBeyondTheRecord) {
    // Values on both sides of the accepted range. The refusal looks to the delegate just like a
    // failed SetDeviceAlarm in the table, with code 13 and type -13.
    for (int n : {-1, 17, 1000}) {
        SCOPED_TRACE(n);
        Fixture f;
        f.player->setDeviceAlarm(n, hiCFG_ALARM_OUT_ATTR_S{}, hiCFG_ALARM_IN_ATTR_S{}, _QV_ZSLB_MOTION{});
        const auto got = f.delegate.waitFor(1);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_TRUE(got[0].error);
        EXPECT_EQ(got[0].error->code, 13);
        EXPECT_EQ(got[0].type, -13);
        EXPECT_EQ(f.parser->alarmCount, -1);  // nothing sent to the device
    }
    Fixture f;
    // Sixteen is the largest count that passes, one below the refused 17.
    f.player->setDeviceAlarm(16, hiCFG_ALARM_OUT_ATTR_S{}, hiCFG_ALARM_IN_ATTR_S{}, _QV_ZSLB_MOTION{});
    // The callback follows the protocol call, so waiting for it makes the count below ready to
    // read.
    f.delegate.waitFor(1);
    EXPECT_EQ(f.parser->alarmCount, 16);
}

TEST(PlayerConfig, ChannelReadGivesModeAndTypeThenTheRecords) {
    Fixture f;
    f.parser->tvMode = -1;  // taken as 0
    f.parser->deviceType = 1234;
    for (int i = 0; i < 3; ++i) {
        _ChannelInfoSetting c{};
        // Fills each record with its own byte, 1, 2 and 3, so that the first byte of a received
        // record shows its place in the queue.
        std::memset(&c, i + 1, sizeof c);
        f.parser->channelRecords.push_back(c);
    }
    f.player->getDeviceChanelInfo(device());
    const auto got = f.delegate.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    // This status marks the callback with the mode and the device type. The one after it has the
    // number of records as its status, here 3.
    EXPECT_EQ(got[0].status, -1111);
    ASSERT_TRUE(got[0].settings);
    ASSERT_EQ(got[0].settings->size(), 2u);
    EXPECT_EQ((*got[0].settings)[0].number, 0);
    EXPECT_EQ((*got[0].settings)[1].number, 1234);
    EXPECT_EQ(got[1].status, 3);
    ASSERT_TRUE(got[1].settings);
    ASSERT_EQ(got[1].settings->size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ((*got[1].settings)[i].layout, "_ChannelInfoSetting");
        EXPECT_EQ((*got[1].settings)[i].bytes.at(0), i + 1);  // in order
    }
    EXPECT_EQ(f.parser->setupPort, 6001);
    EXPECT_EQ(f.parser->prepares, 1);
}

TEST(PlayerConfig, ChannelReadFailuresGiveOneCallback) {
    {
        Fixture f;
        f.parser->prepareResult = 0;
        f.player->getDeviceChanelInfo(device());
        const auto got = f.delegate.waitFor(1);
        f.player->stop();  // joins the request: whatever it would tell has been told
        // The list is read again after the join, so a second callback told late would make the
        // size 2 and fail here.
        ASSERT_EQ(f.delegate.waitFor(1).size(), 1u);
        EXPECT_EQ(got[0].status, -1);
        EXPECT_FALSE(got[0].settings);
        // A failed Prepare ends the request before any configuration call is made.
        EXPECT_TRUE(f.parser->calls().empty());
    }
    for (int r : {0, -4}) {
        Fixture f;
        f.parser->results["GetDeviceChanelInfo"] = r;
        f.player->getDeviceChanelInfo(device());
        const auto got = f.delegate.waitFor(1);
        ASSERT_EQ(got.size(), 1u);
        // The protocol result is passed on unchanged as the status, so 0 and -4 stay distinct,
        // unlike in the record operations.
        EXPECT_EQ(got[0].status, r);
        EXPECT_FALSE(got[0].settings);
    }
}

TEST(PlayerConfig, ChannelWritesReportTheirStatuses) {
    struct Case {
        bool ex;
        int result;
        int status;
    };
    // The single write and the array write use the two codes the other way round.
    for (const Case c : {Case{false, 1, -222}, Case{false, 0, -111}, Case{true, 1, -111}, Case{true, 0, -222}}) {
        Fixture f;
        // The two keys differ in spelling as well as in the suffix, "Channel" against "Chanel",
        // and each must match the call it scripts.
        f.parser->results[c.ex ? "SetDeviceChannelInfoEx" : "SetDeviceChanelInfo"] = c.result;
        if (c.ex) f.player->setDeviceChannelInfoEx({_ChannelInfoSetting{}});
        else f.player->setDeviceChannelInfo(_ChannelInfoSetting{});
        const auto got = f.delegate.waitFor(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].status, c.status);
        EXPECT_FALSE(got[0].settings);
    }
}

TEST(PlayerConfig, ChannelArrayWriteTakesAtMostSixteenRecords) {
    Fixture f;
    std::vector<_ChannelInfoSetting> in(20);
    // Numbers the records 100 to 119. With sixteen taken, the last one written is 115 and those
    // from 116 on are dropped.
    for (size_t i = 0; i < in.size(); ++i) in[i].nChannel = static_cast<int32_t>(i + 100);
    f.player->setDeviceChannelInfoEx(in);
    f.delegate.waitFor(1);
    ASSERT_EQ(f.parser->channelsWritten.size(), 16u);
    EXPECT_EQ(f.parser->channelsWritten[0].nChannel, 100);
    EXPECT_EQ(f.parser->channelsWritten[15].nChannel, 115);

    Fixture g;
    g.player->setDeviceChannelInfoEx({in[0], in[1]});
    g.delegate.waitFor(1);
    // A shorter input still reaches the protocol object as sixteen records.
    ASSERT_EQ(g.parser->channelsWritten.size(), 16u);
    EXPECT_EQ(g.parser->channelsWritten[1].nChannel, 101);
    EXPECT_EQ(g.parser->channelsWritten[2].nChannel, 0);  // the rest cleared
}

TEST(PlayerConfig, NetworkReadAndWrite) {
    Fixture f;
    f.parser->networkRecords.resize(1);
    f.player->getNetworkInfo(device(), 5);
    auto got = f.delegate.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, "network");
    EXPECT_EQ(got[0].status, 1);
    // The type given by the caller comes back in the callback, on success and on failure alike.
    EXPECT_EQ(got[0].type, 5);
    ASSERT_TRUE(got[0].settings);
    EXPECT_EQ(got[0].settings->at(0).layout, "_NetworkSetting");
    EXPECT_EQ(f.parser->setupPort, 6001);

    Fixture empty;
    empty.parser->results["GetNetwork"] = 0;
    empty.player->getNetworkInfo(device(), 3);
    got = empty.delegate.waitFor(1);
    EXPECT_EQ(got.at(0).status, 0);
    EXPECT_EQ(got[0].type, 3);
    EXPECT_FALSE(got[0].settings);

    for (int r : {1, 0}) {
        Fixture w;
        w.player->setInformation(device());
        w.parser->results["SetNetwork"] = r;
        w.player->setNetworkInfo(_NetworkSetting{}, 4);
        got = w.delegate.waitFor(1);
        // The same codes as the channel array write: -111 for success, -222 for failure.
        EXPECT_EQ(got.at(0).status, r ? -111 : -222);
        EXPECT_EQ(w.parser->networkTypeWritten, 4);
    }
}

// A protocol class that keeps the interface's defaults.
class DefaultsParser : public fakes::ScriptedParser {};

// The default record read counts as a failure, while the default network write counts as a
// success.
TEST(PlayerConfig, InterfaceDefaultsAnswer) {
    auto p = std::make_unique<DefaultsParser>();
    auto* parser = p.get();
    auto player = VORudero::create(PLAYER_OWSP, std::move(p));
    playertest::SettingsRecorder r{kit::kWaitLimit};
    player->setDelegate(&r);
    player->getRecordSet();
    player->setNetworkInfo(_NetworkSetting{}, 0);
    auto got = r.waitFor(2);
    player->stop();
    ASSERT_EQ(got.size(), 2u);
    // Goes by kind rather than position, so the test does not depend on which of the two requests
    // answers first.
    for (const Callback& c : got) {
        if (c.kind == "record") {
            ASSERT_TRUE(c.error);
            EXPECT_EQ(c.error->domain, "Get fail");
            EXPECT_EQ(c.error->code, -8);
            EXPECT_EQ(c.type, 8);
        } else {
            EXPECT_EQ(c.status, -111);
        }
    }
    EXPECT_EQ(player->getChannelNumber(device()), 16);
    parser->prepareResult = 0;
    // A Prepare that gives 0 is enough to turn the channel count into -1.
    EXPECT_EQ(player->getChannelNumber(device()), -1);
}

TEST(PlayerConfig, StopEndsAWorkerWaitingForTheDevice) {
    Fixture f;
    f.parser->holdPrepare = true;
    f.player->getDeviceChanelInfo(device());
    // The stop must find the worker inside Prepare. Given earlier, it could end the request before
    // there was a wait to cut.
    ASSERT_TRUE(f.parser->waitInPrepare());
    kit::Lateness lateness;
    const auto t0 = std::chrono::steady_clock::now();
    f.player->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, lateness.stretch(2s)) << lateness.told();
    // The cut prepare is a failed one.
    const auto got = f.delegate.waitFor(1);
    // The stopped request still tells its delegate, once, with the status of a Prepare that gave
    // 0.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, -1);
}

}  // namespace
