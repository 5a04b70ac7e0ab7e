/*
 * Checks the fixed-layout device records and the helpers that copy bytes and text into them. One
 * table pins record sizes, then raw blocks with known bytes are loaded through FillRecordFromBytes
 * to prove where fields sit and in which byte order. A round trip shows that no byte is lost when
 * records are passed by value. The last two tests push the copy helpers past both ends of their
 * range: blocks longer and shorter than the record, text with no room for its terminator, and null
 * sources.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/BoundedCopy.h"
#include "VORudero/AllStreamParser/ConfigRecords.h"
#include "VORudero/AllStreamParser/StreamRecords.h"

namespace {

struct SizeRow {
    const char* name;
    size_t actual;
    size_t expected;
};

TEST(ConfigRecords, SizesMatchTheDeviceBlocks) {
    // VideoFileInfo and FrameInfo are measured to four bytes past the start of a named field, less
    // kPtrExtra, because their sizeof would change with the host's pointer width. The other rows
    // can use sizeof directly.
    const SizeRow rows[] = {
        {"TimeInfo", sizeof(TimeInfo), 12},
        {"AlarmInfo", sizeof(AlarmInfo), 24},
        // Boxed with a 4-byte pointer, as on the wire.
        {"VideoFileInfo", offsetof(VideoFileInfo, nParam2) + 4 - kPtrExtra, 176},
        {"FrameInfo", offsetof(FrameInfo, nReserved6) + 4 - kPtrExtra, 56},
        {"_VideoSetting", sizeof(_VideoSetting), 28},
        {"_DvrAlarmSetting", sizeof(_DvrAlarmSetting), 12},
        {"_PTZInfoSetting", sizeof(_PTZInfoSetting), 24},
        {"_ChannelInfoSetting", sizeof(_ChannelInfoSetting), 228},
        {"_PPPOESetting", sizeof(_PPPOESetting), 200},
        {"_DDNSSetting", sizeof(_DDNSSetting), 336},
        {"_BasicNetSetting", sizeof(_BasicNetSetting), 564},
        {"_MobileNetSetting", sizeof(_MobileNetSetting), 8},
        {"_IPINFO", sizeof(_IPINFO), 200},
        {"_Email_ADDR", sizeof(_Email_ADDR), 192},
        {"_EmailSetting", sizeof(_EmailSetting), 3376},
        {"_BWIpAddr_", sizeof(_BWIpAddr_), 40},
        {"_BWIpParameter_", sizeof(_BWIpParameter_), 520},
        {"_netsmssetting_", sizeof(_netsmssetting_), 160},
        {"_FtpSetting_", sizeof(_FtpSetting_), 124},
        {"_DAYLIGHT_", sizeof(_DAYLIGHT_), 48},
        {"_SYSTEM_", sizeof(_SYSTEM_), 56},
        {"_AdvancedSetting_", sizeof(_AdvancedSetting_), 104},
        {"_NetworkSetting", sizeof(_NetworkSetting), 4920},
        {"hiCFG_RECORDCHNATTR_S", sizeof(hiCFG_RECORDCHNATTR_S), 56},
        {"hiCFG_RECORDCHNSCHEDULE_S", sizeof(hiCFG_RECORDCHNSCHEDULE_S), 208},
        {"_RecordSet_", sizeof(_RecordSet_), 4224},
        {"_SystemInfo_", sizeof(_SystemInfo_), 472},
        {"_UserManage_", sizeof(_UserManage_), 240},
        {"_AddUser_", sizeof(_AddUser_), 64},
        {"_DelUser_", sizeof(_DelUser_), 248},
        {"_USERPREWPRI_", sizeof(_USERPREWPRI_), 240},
        {"hiCFG_HDD_INFO_S", sizeof(hiCFG_HDD_INFO_S), 712},
        {"hiCFG_ALARM_IN_ATTR_S", sizeof(hiCFG_ALARM_IN_ATTR_S), 88},
        {"hiCFG_ALARM_OUT_ATTR_S", sizeof(hiCFG_ALARM_OUT_ATTR_S), 240},
        {"hiCFG_MD_ATTR_S", sizeof(hiCFG_MD_ATTR_S), 112},
        {"_QV_ZSLB_MOTION", sizeof(_QV_ZSLB_MOTION), 1792},
    };
    // A mismatch does not stop the loop, so one run reports every record whose layout has moved,
    // each by its name.
    for (const SizeRow& r : rows) EXPECT_EQ(r.actual, r.expected) << r.name;
}

// Fields read at their offsets from a device block with known values.
TEST(ConfigRecords, FieldsSitAtTheirOffsetsLittleEndian) {
    std::vector<unsigned char> block(sizeof(_SystemInfo_), 0);
    // Five characters go in without a terminator; the zeros already in the block end the text, so
    // FixedText gives exactly these five.
    std::memcpy(&block[96], "38418", 5);
    // Eight different bytes make any swap visible: read least significant first they give
    // 0x0807060504030201.
    const unsigned char u64le[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(&block[432], u64le, 8);
    block[160] = 0x78, block[161] = 0x56, block[162] = 0x34, block[163] = 0x12;
    _SystemInfo_ si{};
    EXPECT_EQ(vor::FillRecordFromBytes(&si, block.data(), block.size()), sizeof si);
    EXPECT_EQ(vor::FixedText(si.szDeviceType), "38418");
    EXPECT_EQ(si.dwValue1, 0x12345678u);
    EXPECT_EQ(si.u64Value, 0x0807060504030201ull);

    // Offsets are written as sums of nested starts, so a failure points at one level. For example
    // 4816 + 48 + 4 is the advanced block, the system block within it, then the field; 4816 plus
    // the 104 bytes of _AdvancedSetting_ is 4920, the size expected of the whole record.
    std::vector<unsigned char> net(sizeof(_NetworkSetting), 0);
    net[64 + 4] = 192, net[64 + 7] = 7;        // IP address, first byte first
    // Low byte first: 0x40 + 0x1f * 256 = 64 + 7936 = 8000.
    net[64 + 26] = 0x40, net[64 + 27] = 0x1f;  // MCTP port 8000
    net[64 + 228 + 72] = 'h';                  // DDNS host name
    net[4816 + 48 + 4] = 2;                    // u32VideoSystem
    net[636 + 2744] = 'z';                     // the single e-mail address
    _NetworkSetting ns{};
    vor::FillRecordFromBytes(&ns, net.data(), net.size());
    EXPECT_EQ(ns.stBasic.abyIp[0], 192);
    EXPECT_EQ(ns.stBasic.abyIp[3], 7);
    EXPECT_EQ(ns.stBasic.wMctpPort, 8000);
    EXPECT_EQ(ns.stBasic.stDdns.szHostName[0], 'h');
    EXPECT_EQ(ns.stAdvanced.stSystem.u32VideoSystem, 2u);
    EXPECT_EQ(ns.stEmail.stAddr4.szName[0], 'z');
}

// A read-change-write round trip gives every byte back, reserved ones included.
template <class T>
void expectRoundTrip(const char* name) {
    std::vector<unsigned char> in(sizeof(T));
    // The pattern runs 7, 38, 69 and so on modulo 256. As 31 is odd, no value repeats within 256
    // bytes, so a byte moved by a shorter distance is noticed.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 31 + 7);
    T rec;
    vor::FillRecordFromBytes(&rec, in.data(), in.size());
    // A struct copy need not carry padding, so a gap in T that is not declared as a field could
    // come back with other bytes and fail the comparison.
    T copy = rec;  // passed by value through the interface
    std::vector<unsigned char> out(sizeof(T));
    std::memcpy(out.data(), &copy, sizeof(T));
    EXPECT_EQ(in, out) << name;
}

TEST(ConfigRecords, ByValueRoundTripKeepsEveryByte) {
    expectRoundTrip<_UserManage_>("_UserManage_");
    expectRoundTrip<_USERPREWPRI_>("_USERPREWPRI_");
    expectRoundTrip<_RecordSet_>("_RecordSet_");
    expectRoundTrip<hiCFG_ALARM_IN_ATTR_S>("hiCFG_ALARM_IN_ATTR_S");
    expectRoundTrip<hiCFG_ALARM_OUT_ATTR_S>("hiCFG_ALARM_OUT_ATTR_S");
    expectRoundTrip<_QV_ZSLB_MOTION>("_QV_ZSLB_MOTION");
    expectRoundTrip<hiCFG_HDD_INFO_S>("hiCFG_HDD_INFO_S");
    expectRoundTrip<_NetworkSetting>("_NetworkSetting");
}

TEST(BoundedCopy, RecordFillStopsAtTheRecordsEnd) {
    // The record sits alone on the heap so the sanitizer build sees any overrun.
    auto rec = std::make_unique<_UserManage_>();
    // 1000 bytes offered to a 240-byte record: the return value must be the record's size, not the
    // block's.
    std::vector<unsigned char> longBlock(1000, 0xab);
    EXPECT_EQ(vor::FillRecordFromBytes(rec.get(), longBlock.data(), longBlock.size()), sizeof(_UserManage_));
    EXPECT_EQ(rec->abyReserved[31], 0xab);

    // A fill unlike the source bytes tells copied bytes from those left alone.
    std::memset(rec.get(), 0x11, sizeof(_UserManage_));
    const unsigned char shortBlock[4] = {1, 2, 3, 4};
    EXPECT_EQ(vor::FillRecordFromBytes(rec.get(), shortBlock, sizeof shortBlock), 4u);
    EXPECT_EQ(rec->aszUserName[0][3], 4);
    EXPECT_EQ(rec->aszUserName[0][4], 0x11);  // beyond the block: unchanged
    // The type is spelled out because nullptr gives the template nothing to deduce it from. A null
    // record copies nothing and returns 0.
    EXPECT_EQ(vor::FillRecordFromBytes<_UserManage_>(nullptr, shortBlock, 4), 0u);
}

TEST(BoundedCopy, FixedTextsAreAlwaysTerminated) {
    VideoFileInfo f;
    // The fill leaves no zero anywhere, so a terminator found later must have been written by the
    // copy.
    std::memset(&f, 0x7f, sizeof f);
    const std::string longName(200, 'n');
    // The array holds 128 bytes: 127 of the 200 characters fit, and the last place is kept for the
    // terminator.
    EXPECT_EQ(vor::CopyFixedText(f.VideoFileName, longName), 127u);
    EXPECT_EQ(f.VideoFileName[126], 'n');
    EXPECT_EQ(f.VideoFileName[127], 0);
    EXPECT_EQ(f.nFileType, 0x7f7f);  // the next field is untouched
    EXPECT_EQ(vor::FixedTextLength(f.VideoFileName), 127u);

    // The explicit length 5 keeps the embedded zero in the view; the copy stops there and counts
    // 2. Index 4 still held an 'n' from the long name, so finding 0 there proves the clearing.
    EXPECT_EQ(vor::CopyFixedText(f.VideoFileName, std::string_view("ab\0cd", 5)), 2u);
    EXPECT_EQ(vor::FixedText(f.VideoFileName), "ab");
    EXPECT_EQ(f.VideoFileName[4], 0);  // the rest is cleared

    char field[4] = {'a', 'b', 'c', 'd'};  // no terminator: the reader stops at the end
    EXPECT_EQ(vor::FixedTextLength(field), 4u);
    EXPECT_EQ(vor::FixedText(field), "abcd");
    // The pointer-and-size form with a null source empties the field instead of leaving "abcd" in
    // place.
    EXPECT_EQ(vor::CopyFixedText(field, sizeof field, nullptr, 0), 0u);
    EXPECT_EQ(vor::FixedTextLength(field), 0u);
}

}  // namespace
