// MCTP channel, alarm, motion and recording settings: the translation tables,
// and byte-exact round trips against the fake ZSLB device with the calls,
// CSeqs, segments and lengths the device receives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "VORudero/AllStreamParser/zslb/MctpChannel.h"
#include "VORudero/AllStreamParser/zslb/ZslbParser.h"
#include "tests/fakes/ZslbFake.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/parsers/FakeInOrder.h"

namespace {

using fakes::ZslbFake;
using fakes::ZslbFakeConfig;
using fakes::ZslbMctpRequest;

// Compares device records byte by byte after the parser has translated, read or written them. The
// mctp functions are tried alone on hand-built video and PTZ records, without a device. The other
// tests use a Rig, which ties a ZslbParser to a fake device: they copy the fake's records, read
// them through the parser, write them back, and compare both the records and the calls the fake
// received. Motion, recording, video and PTZ data travel as arrays with one record per channel,
// sent along with the channel count. The recording operations must get that count over the binary
// channel before they can size their data.
kit::ScopedLimits::Values fast() { return {.connectMs = 2000, .recvMs = 1000, .sendMs = 2000, .sleepPercent = 5}; }

// n must not exceed the size of the buffer; the end iterator is not checked.
kit::Bytes firstOf(const kit::Bytes& b, size_t n) { return kit::Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

// The fake is declared first, so it exists before inOrder refers to it and before the constructor
// asks for its ports, and it is destroyed last, after the parser.
struct Rig {
    ZslbFake fake;
    testorder::FakeInOrder inOrder{fake};
    ZslbParser p;
    explicit Rig(ZslbFakeConfig cfg = {}) : fake(fakes::FakeOptions{}, std::move(cfg)) {
        p.InitSetupPort(fake.mctpPort());
        std::string a = "127.0.0.1", u = "Admin", pw = "pw";
        p.Prepare(a.data(), fake.port(), u.data(), pw.data(), 0, 0);
    }
    // Every MCTP request after the first `from`, as "call CSeq".
    std::vector<std::string> calls(size_t from = 0) const {
        std::vector<std::string> out;
        const auto all = fake.mctpRequests();
        for (size_t i = from; i < all.size(); ++i) out.push_back(name(all[i]));
        return out;
    }
    // Cuts out the call name between the 8-character prefix and the next space, then adds the
    // number that follows the 5 characters of CSeq:. REMOTE HI_SRDK_DEV_SaveFlash MCTP/1.0 with
    // CSeq:17 becomes "DEV_SaveFlash 17".
    static std::string name(const ZslbMctpRequest& q) {
        const size_t a = q.requestLine.find("HI_SRDK_") + 8;
        const std::string call = q.requestLine.substr(a, q.requestLine.find(' ', a) - a);
        const size_t c = q.head.find("CSeq:") + 5;
        return call + " " + q.head.substr(c, q.head.find("\r\n", c) - c);
    }
    // Compares the whole request line, so a call whose name only begins the same is not mixed in.
    // The results keep the fake's order, so at(0) and at(1) tell two uses of one call apart.
    std::vector<ZslbMctpRequest> requests(const std::string& call) const {
        std::vector<ZslbMctpRequest> out;
        for (const auto& q : fake.mctpRequests())
            if (q.requestLine == "REMOTE HI_SRDK_" + call + " MCTP/1.0") out.push_back(q);
        return out;
    }
};

// Counts and stream selectors travel as 4 bytes, low byte first: le32(16) is 10 00 00 00.
kit::Bytes le32(uint32_t v) { return kit::ByteWriter().le32(v); }

// ---- translation ----

TEST(MctpChannel, VideoAndPtzTranslation) {
    struct Read {
        uint32_t code, rate;
        int format, level;
    };
    // Codes 1, 2 and 3 read as formats 3, 4 and 5. The level depends on code and rate together:
    // 768 is level 6 with code 1, level 4 with code 2 and level 3 with code 3. A rate of 2048 is
    // level 6 even with an unknown code such as 9.
    const Read reads[] = {
        {3, 768, 5, 3}, {3, 1024, 5, 4}, {3, 1536, 5, 6}, {2, 512, 4, 3}, {2, 768, 4, 4}, {2, 1024, 4, 6},
        {1, 384, 3, 3}, {1, 512, 3, 4},  {1, 768, 3, 6},  {2, 2048, 4, 6}, {9, 2048, -1, 6}, {2, 999, 4, -1},
        {7, 100, -1, -1},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(std::to_string(r.code) + "/" + std::to_string(r.rate));
        // Seven words and 44 filler bytes make a 72-byte record, with the frame rate at offset 12,
        // the rate at 20 and the code at 24. The other words hold different numbers, so a frame
        // rate taken from the wrong offset would show.
        kit::Bytes rec = kit::ByteWriter().le32(11).le32(12).le32(13).le32(25).le32(15).le32(r.rate).le32(r.code).fill(44, 0xee);
        _VideoSetting s;
        std::memset(&s, 0xff, sizeof s);  // -1 marks a field left as it was
        mctp::MainToSetting(rec.data(), 2, &s);
        EXPECT_EQ(s.nFormat, r.format);
        EXPECT_EQ(s.nLevel, r.level);
        EXPECT_EQ(s.nFrameRate, 25);
        EXPECT_EQ(s.byVideoSystem, 2);
        // These option bytes are the same for each row, whatever its code and rate. The 0xff fill
        // shows that all of them are really written.
        EXPECT_EQ(kit::BytesOf(s.abyOption1), (kit::Bytes{0, 0, 1, 1, 0, 1}));
        EXPECT_EQ(kit::BytesOf(s.abyOption2), (kit::Bytes{0, 0, 1, 1, 1, 0, 0}));
        EXPECT_EQ(kit::BytesOf(s.abyOption3), (kit::Bytes{0, 0}));
    }
    struct Write {
        uint32_t code, rate;
        int format, level;
        uint32_t newCode, newRate;
    };
    // The format picks the code, and the level then looks up the rate under that new code. In the
    // second row format 5 gives code 3, where level 3 is 768: the rate number stays, though under
    // code 2 it meant level 4.
    const Write writes[] = {
        {2, 768, 4, 6, 2, 1024}, {2, 768, 5, 3, 3, 768}, {2, 768, 3, 4, 1, 512},
        {2, 768, 4, 5, 2, 768},  // a level not in the table leaves the rate
        {2, 768, 9, 6, 2, 1024},  // a format not in the table keeps the code, the level still applies
    };
    for (const Write& w : writes) {
        kit::Bytes rec = kit::ByteWriter().le32(11).le32(12).le32(13).le32(25).le32(15).le32(w.rate).le32(w.code).fill(44, 0xee);
        const kit::Bytes before = rec;
        _VideoSetting s{};
        s.nFormat = w.format;
        s.nLevel = w.level;
        s.nFrameRate = 30;
        mctp::SettingToMain(s, rec.data());
        kit::ByteReader r(rec);
        EXPECT_EQ(r.le32(24), w.newCode);
        EXPECT_EQ(r.le32(20), w.newRate);
        EXPECT_EQ(r.le32(12), 30u);
        // 25 and 30 differ only in the lowest byte, so restoring byte 12 undoes the frame rate.
        // The loop then restores rate and code, and what is left must equal the old record.
        rec[12] = before[12];
        for (size_t i = 20; i < 28; ++i) rec[i] = before[i];
        EXPECT_EQ(rec, before);  // nothing else moved
    }
    // The sub stream's words pass unchanged both ways.
    kit::Bytes sub = kit::ByteWriter().zeros(12).le32(12).le32(3).le32(700).fill(48, 0x11);
    _VideoSetting s{};
    // Format and level come straight from offsets 16 and 20, with no table, so 700 stays 700. The
    // main record has its format code at 24 instead.
    mctp::SubToSetting(sub.data(), 1, &s);
    EXPECT_EQ(s.nFrameRate, 12);
    EXPECT_EQ(s.nFormat, 3);
    EXPECT_EQ(s.nLevel, 700);
    EXPECT_EQ(kit::BytesOf(s.abyOption1), kit::Bytes(6, 1));
    EXPECT_EQ(kit::BytesOf(s.abyOption2), (kit::Bytes{0, 0, 1, 0, 0, 0, 0}));
    const kit::Bytes subBefore = sub;
    // Writing back an unchanged setting must not disturb the leading zero words or the 0x11
    // filler.
    mctp::SettingToSub(s, sub.data());
    EXPECT_EQ(sub, subBefore);
    // PTZ: word 1 is the protocol less one; bytes 12, 8, 9, 10, 11 the five values.
    kit::Bytes ptz = kit::ByteWriter().le32(0xaaaaaaaa).le32(4).u8(1).u8(2).u8(3).u8(4).u8(5).fill(35, 0x77);
    _PTZInfoSetting p{};
    mctp::PtzToSetting(ptz.data(), &p);
    EXPECT_EQ(p.nProtocol, 5);
    EXPECT_EQ(std::vector<int>(p.anValue, p.anValue + 5), (std::vector<int>{5, 1, 2, 3, 4}));
    const kit::Bytes ptzBefore = ptz;
    // The reverse takes one off the protocol again, 5 to 4, and must leave word 0 and the 35
    // filler bytes alone.
    mctp::SettingToPtz(p, ptz.data());
    EXPECT_EQ(ptz, ptzBefore);
}

// ---- recording ----

TEST(MctpSettings, RecordSetRoundTripSixteenChannels) {
    kit::ScopedLimits limits(fast());
    Rig rig;
    _RecordSet_ set{};
    // The parser does not know the channel count yet, so this read first asks for it on the binary
    // channel and then requests 16 records of each kind.
    ASSERT_EQ(rig.p.GetRecordSet(&set), 1);
    EXPECT_EQ(rig.fake.binaryRequests(10).size(), 1u);  // the channel count, once
    EXPECT_EQ(kit::BytesOf(set.astAttr), rig.fake.record("recordAttr"));
    EXPECT_EQ(kit::BytesOf(set.astSchedule), rig.fake.record("recordSchedule"));
    EXPECT_EQ(rig.calls(), (std::vector<std::string>{"RECORDER_GetRecordAttr 8", "RECORDER_GetRecordSchedule 9"}));
    const auto reads = rig.fake.mctpRequests();
    EXPECT_EQ(reads[0].connection, reads[1].connection);
    EXPECT_EQ(reads[0].segments, std::vector<kit::Bytes>{le32(16)});

    // The set was filled from these same bytes, so after the write the device must be back where
    // it began.
    const kit::Bytes attr = rig.fake.record("recordAttr"), schedule = rig.fake.record("recordSchedule");
    ASSERT_EQ(rig.p.SetRecordSet(set), 1);
    // Starts at 2 to skip the two reads.
    EXPECT_EQ(rig.calls(2), (std::vector<std::string>{"RECORDER_SetRecordAttr 83", "RECORDER_SetRecordSchedule 84",
                                                      "DEV_SaveFlash 87"}));
    const auto a = rig.requests("RECORDER_SetRecordAttr").at(0);
    const auto s = rig.requests("RECORDER_SetRecordSchedule").at(0);
    // 15, then 31 + 3 + 896 for the records and 31 + 1 + 4 for the count, where 896 is 16 * 56.
    // The schedule has 16 * 208 = 3328 bytes, so its length is 15 + (31 + 4 + 3328) + 36 = 3414.
    EXPECT_EQ(a.contentLength, 981u);
    EXPECT_EQ(s.contentLength, 3414u);
    // On a write the records go first and the count follows; a read sends the count alone.
    EXPECT_EQ(a.segments, (std::vector<kit::Bytes>{attr, le32(16)}));
    EXPECT_EQ(s.segments, (std::vector<kit::Bytes>{schedule, le32(16)}));
    EXPECT_EQ(rig.requests("DEV_SaveFlash").at(0).connection, a.connection);
    EXPECT_EQ(rig.fake.record("recordAttr"), attr);  // every byte back as it was
    EXPECT_EQ(rig.fake.record("recordSchedule"), schedule);
}

TEST(MctpSettings, RecordSetWriteRules) {
    kit::ScopedLimits limits(fast());
    {
        // A write before any read asks the channel count first: n is never 0 on the wire.
        Rig rig({.model = 0x01009611});
        _RecordSet_ set{};
        // The set has room for 16 channels and is filled throughout, but this device reports 4.
        // Only the first 4 records of each kind may go out: 4 * 56 = 224 and 4 * 208 = 832 bytes.
        std::memset(&set, 0x42, sizeof set);
        ASSERT_EQ(rig.p.SetRecordSet(set), 1);
        EXPECT_EQ(rig.fake.binaryRequests(10).size(), 1u);
        const auto a = rig.requests("RECORDER_SetRecordAttr").at(0);
        EXPECT_EQ(a.segments, (std::vector<kit::Bytes>{kit::Bytes(4 * 56, 0x42), le32(4)}));
        EXPECT_EQ(rig.requests("RECORDER_SetRecordSchedule").at(0).segments.at(0).size(), 4u * 208);
    }
    {
        Rig rig({.channelState = 0});  // the count stays 0: nothing is written
        // Without a count there is no size for the data, so writing and reading both stop before
        // their first MCTP request.
        EXPECT_EQ(rig.p.SetRecordSet(_RecordSet_{}), 0);
        _RecordSet_ set{};
        EXPECT_EQ(rig.p.GetRecordSet(&set), 0);
        EXPECT_TRUE(rig.fake.mctpRequests().empty());
    }
    {
        Rig rig({.silentSaveFlash = true});  // a store nobody answered is not a success
        EXPECT_EQ(rig.p.SetRecordSet(_RecordSet_{}), 0);
        // The store request did go out; it is the missing answer that turns the result into 0.
        EXPECT_EQ(rig.requests("DEV_SaveFlash").size(), 1u);
    }
    {
        Rig rig({.refuse = {"RECORDER_SetRecordAttr"}});
        EXPECT_EQ(rig.p.SetRecordSet(_RecordSet_{}), 0);
        EXPECT_EQ(rig.calls(), std::vector<std::string>{"RECORDER_SetRecordAttr 83"});  // nothing after a refusal
    }
    {
        Rig rig({.refuse = {"RECORDER_GetRecordSchedule"}});
        _RecordSet_ set{};
        // The attribute read before it succeeds, but a set with only one half filled does not
        // count as read.
        EXPECT_EQ(rig.p.GetRecordSet(&set), 0);
    }
}

// ---- alarms and motion ----

TEST(MctpSettings, AlarmRecordsRoundTrip) {
    kit::ScopedLimits limits(fast());
    Rig rig;
    hiCFG_ALARM_OUT_ATTR_S out{};
    hiCFG_ALARM_IN_ATTR_S in{};
    _QV_ZSLB_MOTION motion{};
    // The arguments come as output, input, motion, while the calls run the other way round,
    // motion, inputs, outputs, after the system attributes.
    ASSERT_EQ(rig.p.GetDeviceAlarm(&out, &in, &motion), 1);
    const kit::Bytes devOut = rig.fake.record("alarmOut"), devIn = rig.fake.record("alarmIn"),
                     devMotion = rig.fake.record("motion");
    EXPECT_EQ(kit::BytesOf(out), devOut);
    EXPECT_EQ(kit::BytesOf(in), devIn);
    EXPECT_EQ(kit::BytesOf(motion), devMotion);
    EXPECT_EQ(rig.calls(), (std::vector<std::string>{"SYS_GetSystemAttr 58", "ALARM_GetMDAttr 2",
                                                     "ALARM_GetAlarmInAttr 3", "ALARM_GetAlarmOutAttr 4"}));
    EXPECT_EQ(rig.requests("ALARM_GetMDAttr").at(0).segments, std::vector<kit::Bytes>{le32(16)});

    const size_t before = rig.fake.mctpRequests().size();
    // The caller passes the channel count here, and it decides how many 112-byte motion records
    // are sent.
    ASSERT_EQ(rig.p.SetDeviceAlarm(16, out, in, motion), 1);
    EXPECT_EQ(rig.calls(before), (std::vector<std::string>{"ALARM_SetMDAttr 20", "ALARM_SetAlarmInAttr 18",
                                                           "ALARM_SetAlarmOutAttr 19", "DEV_SaveFlash 19"}));
    const auto md = rig.requests("ALARM_SetMDAttr").at(0);
    EXPECT_EQ(md.segments, (std::vector<kit::Bytes>{devMotion, le32(16)}));
    // The 20 and the 17 are 16 plus the digits of the segment size, four for 1792 and one for 4.
    // The total is 1878.
    EXPECT_EQ(md.contentLength, 15u + 15 + 20 + 1792 + 15 + 17 + 4);
    EXPECT_EQ(rig.requests("ALARM_SetAlarmInAttr").at(0).segments, std::vector<kit::Bytes>{devIn});
    const auto o = rig.requests("ALARM_SetAlarmOutAttr").at(0);
    EXPECT_EQ(o.segments, std::vector<kit::Bytes>{devOut});  // declared and sent: 240
    EXPECT_NE(o.raw.size(), 0u);
    // 15 + 31 + 3 + 240. The next line shows that the body is exactly as long as declared, with
    // nothing after it.
    EXPECT_EQ(o.contentLength, 289u);
    EXPECT_EQ(o.raw.size(), o.head.size() + 289);
    EXPECT_EQ(rig.fake.record("alarmOut"), devOut);
    EXPECT_EQ(rig.fake.record("alarmIn"), devIn);
    EXPECT_EQ(rig.fake.record("motion"), devMotion);

    // Four channels: four motion records and the count 4.
    ASSERT_EQ(rig.p.SetDeviceAlarm(4, out, in, motion), 1);
    // 448 is 4 * 112: the motion data is sent from its start and cut to the count.
    EXPECT_EQ(rig.requests("ALARM_SetMDAttr").at(1).segments, (std::vector<kit::Bytes>{firstOf(devMotion, 448), le32(4)}));
    // A count beyond the 16 records is refused before any connection.
    const size_t sent = rig.fake.mctpRequests().size();
    // 17 records would reach past the end of the motion structure, and -1 gives no usable size.
    EXPECT_EQ(rig.p.SetDeviceAlarm(17, out, in, motion), 0);
    EXPECT_EQ(rig.p.SetDeviceAlarm(-1, out, in, motion), 0);
    EXPECT_EQ(rig.fake.mctpRequests().size(), sent);
}

TEST(MctpSettings, AlarmReadsAndWritesThatFail) {
    kit::ScopedLimits limits(fast());
    {
        Rig rig({.motionRecords = 3});  // fewer motion records: the rest of the argument stays zero
        hiCFG_ALARM_OUT_ATTR_S out{};
        hiCFG_ALARM_IN_ATTR_S in{};
        _QV_ZSLB_MOTION motion;
        // A non-zero start, so zeros found afterwards can only come from the read. The device has
        // 3 * 112 = 336 bytes of motion data; the remaining 1456 must be cleared.
        std::memset(&motion, 0x33, sizeof motion);
        ASSERT_EQ(rig.p.GetDeviceAlarm(&out, &in, &motion), 1);
        const kit::Bytes got = kit::BytesOf(motion);
        EXPECT_EQ(firstOf(got, 336), firstOf(rig.fake.record("motion"), 336));
        EXPECT_EQ(kit::Bytes(got.begin() + 336, got.end()), kit::Bytes(1792 - 336, 0));
    }
    {
        Rig rig({.refuse = {"ALARM_GetAlarmInAttr"}});
        hiCFG_ALARM_OUT_ATTR_S out{};
        hiCFG_ALARM_IN_ATTR_S in{};
        _QV_ZSLB_MOTION motion{};
        // One refused read fails the whole call, although the motion read before it succeeded.
        EXPECT_EQ(rig.p.GetDeviceAlarm(&out, &in, &motion), 0);
    }
    {
        // The alarm-input write takes the status line and marker whatever its return code.
        Rig rig({.refuse = {"ALARM_SetAlarmInAttr"}});
        // The output write below follows the stricter rule: there a refusal fails the call and
        // keeps DEV_SaveFlash from being sent.
        EXPECT_EQ(rig.p.SetDeviceAlarm(1, {}, {}, {}), 1);
    }
    {
        Rig rig({.refuse = {"ALARM_SetAlarmOutAttr"}});
        EXPECT_EQ(rig.p.SetDeviceAlarm(1, {}, {}, {}), 0);
        EXPECT_TRUE(rig.requests("DEV_SaveFlash").empty());
    }
    {
        Rig rig({.silentSaveFlash = true});
        // The three alarm writes are answered, but the unanswered store still decides the result.
        EXPECT_EQ(rig.p.SetDeviceAlarm(1, {}, {}, {}), 0);
    }
}

// ---- channel settings ----

std::vector<_ChannelInfoSetting> readChannels(Rig& rig) {
    std::vector<_ChannelInfoSetting> out;
    const int n = rig.p.GetDeviceChanelInfo();
    // Takes as many records as the read reported and copies each one. A null take is left out, so
    // callers check the size before they index.
    for (int i = 0; i < n; ++i)
        if (_ChannelInfoSetting* s = rig.p.GetNextChanelInfo()) out.push_back(*s);
    return out;
}

TEST(MctpSettings, ChannelReadTranslatesEveryRecord) {
    kit::ScopedLimits limits(fast());
    // Code 2 with rate 768 translates to format 4 and level 4, the two values expected of each
    // main stream below.
    Rig rig({.videoSystem = 2, .mainFormatCode = 2, .mainRate = 768, .consistentAlarms = true});
    const auto ch = readChannels(rig);
    ASSERT_EQ(ch.size(), 16u);
    EXPECT_EQ(rig.calls(), (std::vector<std::string>{"SYS_GetSystemAttr 58", "MEDIA_GetVideoAttr 1",
                                                     "MEDIA_GetVideoAttr 2", "DEV_GetPtzAttr 22",
                                                     "ALARM_GetMDAttr 2", "ALARM_GetAlarmInAttr 3",
                                                     "ALARM_GetAlarmOutAttr 4"}));
    // Both streams use the same call; the first word selects the main stream with 0 and the sub
    // stream with 1.
    EXPECT_EQ(rig.requests("MEDIA_GetVideoAttr").at(0).segments, (std::vector<kit::Bytes>{le32(0), le32(16)}));
    EXPECT_EQ(rig.requests("MEDIA_GetVideoAttr").at(1).segments, (std::vector<kit::Bytes>{le32(1), le32(16)}));
    EXPECT_EQ(rig.requests("DEV_GetPtzAttr").at(0).segments, std::vector<kit::Bytes>{le32(16)});
    const kit::Bytes sub = rig.fake.record("videoSub"), mainRec = rig.fake.record("videoMain"), ptz = rig.fake.record("ptz");
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        const _ChannelInfoSetting& s = ch[i];
        // Each reader covers one channel's record, 72 bytes for video and 48 for PTZ, so the PTZ
        // record of channel 5 starts at byte 240.
        kit::ByteReader m(mainRec.data() + i * 72, 72), u(sub.data() + i * 72, 72), p(ptz.data() + i * 48, 48);
        EXPECT_EQ(s.nChannel, i);
        EXPECT_EQ(s.stMain.nFormat, 4);
        EXPECT_EQ(s.stMain.nLevel, 4);
        EXPECT_EQ(static_cast<uint32_t>(s.stMain.nFrameRate), m.le32(12));
        // This value is not in the video record; it comes from the system attributes, which the
        // first call reads.
        EXPECT_EQ(s.stMain.byVideoSystem, 2);
        EXPECT_EQ(static_cast<uint32_t>(s.stSub.nLevel), u.le32(20));
        EXPECT_EQ(static_cast<uint32_t>(s.stSub.nFormat), u.le32(16));
        EXPECT_EQ(static_cast<uint32_t>(s.stSub.nFrameRate), u.le32(12));
        // The device counts protocols from 0 and the setting from 1. That leaves 0 free to mean
        // "no PTZ settings" in a write.
        EXPECT_EQ(static_cast<uint32_t>(s.stPtz.nProtocol), p.le32(4) + 1);
        EXPECT_EQ(s.stPtz.anValue[0], p.u8(12));
        EXPECT_EQ(s.stPtz.anValue[1], p.u8(8));
        // The alarm flags the device holds (a6 to a11), so a write back keeps them.
        EXPECT_EQ(kit::BytesOf(s.stAlarm), (kit::Bytes{0, 0, 0, 0, 0, 0, 1, 1, 2, 0, 1, 0}));
        EXPECT_EQ(s.szName[0], 0);
    }
    // A main rate of 2048 reads as level 6 whatever its format code.
    Rig high({.mainFormatCode = 7, .mainRate = 2048});
    const auto h = readChannels(high);
    ASSERT_EQ(h.size(), 16u);
    EXPECT_EQ(h[0].stMain.nLevel, 6);
    // Counts that differ between the areas give no records.
    Rig uneven({.ptzRecords = 15});
    // With 15 PTZ records against 16 video records the data cannot be paired by channel, so the
    // read gives nothing instead of a shorter list.
    EXPECT_EQ(uneven.p.GetDeviceChanelInfo(), 0);
}

TEST(MctpSettings, ChannelReadWithoutTheAlarmRecords) {
    kit::ScopedLimits limits(fast());
    // The channel records stand on their own calls: an alarm or motion read that
    // fails leaves the alarm flags cleared, the rest is read.
    for (const char* call : {"ALARM_GetMDAttr", "ALARM_GetAlarmInAttr", "ALARM_GetAlarmOutAttr"}) {
        SCOPED_TRACE(call);
        Rig rig({.mainFormatCode = 2, .mainRate = 768, .consistentAlarms = true, .refuse = {call}});
        const auto ch = readChannels(rig);
        ASSERT_EQ(ch.size(), 16u);
        const kit::Bytes ptz = rig.fake.record("ptz");
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(ch[i].nChannel, i);
            EXPECT_EQ(ch[i].stMain.nLevel, 4);
            EXPECT_EQ(static_cast<uint32_t>(ch[i].stPtz.nProtocol), kit::ByteReader(ptz.data() + i * 48, 48).le32(4) + 1);
            // All 12 flags are cleared on every channel, even though only one of the three alarm
            // reads failed.
            EXPECT_EQ(kit::BytesOf(ch[i].stAlarm), kit::Bytes(12, 0));
        }
        // Writing needs them: nothing goes out.
        EXPECT_EQ(rig.p.SetDeviceChanelInfo(ch[0]), 0);
        EXPECT_TRUE(rig.requests("MEDIA_SetVideoAttr").empty());
    }
}

TEST(MctpSettings, ChannelWriteBackKeepsTheAlarmRecords) {
    kit::ScopedLimits limits(fast());
    // 5 addresses one channel; 255 addresses all of them.
    for (int channel : {5, 255}) {
        SCOPED_TRACE(channel);
        Rig rig({.consistentAlarms = true});
        const auto ch = readChannels(rig);
        ASSERT_EQ(ch.size(), 16u);
        const kit::Bytes in = rig.fake.record("alarmIn"), out = rig.fake.record("alarmOut"),
                         motion = rig.fake.record("motion"), sub = rig.fake.record("videoSub"),
                         ptz = rig.fake.record("ptz");
        kit::Bytes mainRec = rig.fake.record("videoMain");
        // Always channel 5's setting. With 255 it is applied to all 16 channels.
        _ChannelInfoSetting s = ch[5];
        s.nChannel = channel;
        s.stMain.nLevel = 6;  // format 4, level 6: rate 1024
        const size_t before = rig.fake.mctpRequests().size();
        ASSERT_EQ(rig.p.SetDeviceChanelInfo(s), 1);
        // Seven reads and then nine writes. The write does not rely on what readChannels fetched,
        // and with all reads in front a failing one leaves the device unchanged. The video, alarm
        // and PTZ groups each end with their own DEV_SaveFlash.
        EXPECT_EQ(rig.calls(before),
                  (std::vector<std::string>{"SYS_GetSystemAttr 58", "MEDIA_GetVideoAttr 1", "MEDIA_GetVideoAttr 2",
                                            "ALARM_GetMDAttr 2", "ALARM_GetAlarmInAttr 3", "ALARM_GetAlarmOutAttr 4",
                                            "DEV_GetPtzAttr 22", "MEDIA_SetVideoAttr 15", "MEDIA_SetVideoAttr 16",
                                            "DEV_SaveFlash 17", "ALARM_SetAlarmInAttr 18", "ALARM_SetAlarmOutAttr 18",
                                            "ALARM_SetMDAttr 20", "DEV_SaveFlash 19", "DEV_SetPtzAttr 26",
                                            "DEV_SaveFlash 19"}));
        const auto writes = rig.fake.mctpRequests();
        // before + 7 is the first write, so the eight requests after it are held to the same
        // connection.
        for (size_t i = before + 8; i < writes.size(); ++i) EXPECT_EQ(writes[i].connection, writes[before + 7].connection);
        // A video write has three segments: the stream selector, the records of all channels, and
        // the count.
        EXPECT_EQ(rig.requests("MEDIA_SetVideoAttr").at(0).segments.at(0), le32(0));
        EXPECT_EQ(rig.requests("MEDIA_SetVideoAttr").at(0).segments.at(2), le32(16));
        EXPECT_EQ(rig.requests("MEDIA_SetVideoAttr").at(1).segments.at(0), le32(1));
        EXPECT_EQ(rig.fake.record("alarmIn"), in);
        EXPECT_EQ(rig.fake.record("alarmOut"), out);
        EXPECT_EQ(rig.fake.record("motion"), motion);
        // Main records: the rate of the channels written, nothing else.
        for (int i = 0; i < 16; ++i) {
            if (channel != 255 && i != channel) continue;
            const kit::Bytes r = kit::ByteWriter().le32(1024);
            // The rate is at offset 20 of the record; for channel 5 that is byte 5 * 72 + 20 =
            // 380.
            std::copy(r.begin(), r.end(), mainRec.begin() + i * 72 + 20);
            // Frame rate and sub-stream words from channel 5's setting.
            const kit::Bytes fr = kit::ByteWriter().le32(static_cast<uint32_t>(ch[5].stMain.nFrameRate));
            std::copy(fr.begin(), fr.end(), mainRec.begin() + i * 72 + 12);
        }
        EXPECT_EQ(rig.fake.record("videoMain"), mainRec);
        // Only here does a channel get its own values back. With 255 the other channels receive
        // channel 5's sub-stream and PTZ values, so their old records need not match.
        if (channel == 5) {
            EXPECT_EQ(rig.fake.record("videoSub"), sub);
            EXPECT_EQ(rig.fake.record("ptz"), ptz);
        }
    }
}

TEST(MctpSettings, ChannelWriteRefusals) {
    kit::ScopedLimits limits(fast());
    {
        Rig rig;
        _ChannelInfoSetting s{};
        // Channels run from 0 to 15, with 255 for all. 16 is turned down before even the channel
        // count is asked.
        s.nChannel = 16;
        EXPECT_EQ(rig.p.SetDeviceChanelInfo(s), 0);
        EXPECT_TRUE(rig.fake.mctpRequests().empty());
        EXPECT_TRUE(rig.fake.binaryRequests(10).empty());
    }
    {
        Rig rig({.motionRecords = 3});  // motion records missing for some channels
        _ChannelInfoSetting s{};
        // All channels are meant, but motion data exists for only three, so there is nothing to
        // send back for the rest.
        s.nChannel = 255;
        EXPECT_EQ(rig.p.SetDeviceChanelInfo(s), 0);
        EXPECT_TRUE(rig.requests("MEDIA_SetVideoAttr").empty());
    }
    {
        // Alarm records that cannot be read are never replaced by empty ones.
        Rig rig({.refuse = {"ALARM_GetAlarmOutAttr"}});
        _ChannelInfoSetting s{};
        s.nChannel = 0;
        EXPECT_EQ(rig.p.SetDeviceChanelInfo(s), 0);
        EXPECT_TRUE(rig.requests("ALARM_SetAlarmOutAttr").empty());
        // The video write would come before the alarm writes, so it too has to wait until every
        // read has succeeded.
        EXPECT_TRUE(rig.requests("MEDIA_SetVideoAttr").empty());
    }
    {
        // No PTZ settings (p0 = 0): the PTZ records are left alone.
        Rig rig({.consistentAlarms = true});
        auto ch = readChannels(rig);
        ASSERT_EQ(ch.size(), 16u);
        ch[2].stPtz.nProtocol = 0;
        EXPECT_EQ(rig.p.SetDeviceChanelInfo(ch[2]), 1);
        EXPECT_TRUE(rig.requests("DEV_SetPtzAttr").empty());
    }
}

TEST(MctpSettings, ChannelWriteOfEveryChannel) {
    kit::ScopedLimits limits(fast());
    Rig rig;
    auto ch = readChannels(rig);
    ASSERT_EQ(ch.size(), 16u);
    const kit::Bytes ptz = rig.fake.record("ptz"), sub = rig.fake.record("videoSub");
    // Protocol 0 switches PTZ writing off for a channel; only channel 5 gets a protocol again
    // below.
    for (auto& c : ch) c.stPtz.nProtocol = 0;
    // Only one channel asks for its PTZ settings: they are still written.
    ch[5].stPtz = _PTZInfoSetting{3, {9, 8, 7, 6, 5}};
    ch[7].stSub.nFrameRate = 6;
    const size_t before = rig.fake.mctpRequests().size();
    ASSERT_EQ(rig.p.SetDeviceChannelInfoEx(ch.data()), 1);
    // Unlike the single-channel write, this one neither reads nor writes the alarm records, and it
    // stores once, at the end, with CSeq 27.
    EXPECT_EQ(rig.calls(before),
              (std::vector<std::string>{"SYS_GetSystemAttr 58", "MEDIA_GetVideoAttr 1", "MEDIA_GetVideoAttr 2",
                                        "DEV_GetPtzAttr 22", "MEDIA_SetVideoAttr 15", "MEDIA_SetVideoAttr 16",
                                        "DEV_SetPtzAttr 26", "DEV_SaveFlash 27"}));
    kit::Bytes wantPtz = ptz;
    // Protocol 3 is stored as 2. Of the values 9, 8, 7, 6, 5 the first goes to offset 12 and the
    // other four fill 8 to 11. Word 0 of the record is not part of the setting, hence the + 4 in
    // the copy.
    const kit::Bytes rec5 = kit::ByteWriter().le32(2).u8(8).u8(7).u8(6).u8(5).u8(9);
    std::copy(rec5.begin(), rec5.end(), wantPtz.begin() + 5 * 48 + 4);
    // The other 15 channels had protocol 0, so their records keep the device's bytes although the
    // call sends the whole array.
    EXPECT_EQ(rig.fake.record("ptz"), wantPtz);
    kit::Bytes wantSub = sub;
    // The sub-stream frame rate is the word at offset 12 of channel 7's record: 6 goes in the low
    // byte and the other three bytes become 0.
    wantSub[7 * 72 + 12] = 6;
    wantSub[7 * 72 + 13] = wantSub[7 * 72 + 14] = wantSub[7 * 72 + 15] = 0;
    EXPECT_EQ(rig.fake.record("videoSub"), wantSub);
    // A null array is answered with 0 instead of being read.
    EXPECT_EQ(rig.p.SetDeviceChannelInfoEx(nullptr), 0);
}

}  // namespace
