/*
 * Fixes the memory layout of a device's configuration blocks, so that a block can move between a
 * wire buffer and a struct by a plain byte copy. Nothing here converts byte order, so the numbers
 * read right only on a little-endian host. Small records nest by value inside larger ones, up to
 * whole settings groups and tables of 16 entries, so a change in a small record shifts whatever
 * follows it in its containers. The static_asserts at the end pin sizes and offsets, and a slip in
 * the layout stops the build instead of garbling settings.
 */
#pragma once
// Device-configuration records. These are the device's own binary blocks, copied
// byte for byte to and from the wire: little-endian integers, 64-bit words aligned
// to 4 bytes, every reserved byte carried unchanged.
#include <cstddef>
#include <cstdint>

#pragma pack(push, 4)

// Three integers take 12 bytes and the 16 single bytes after them bring the size to 28, a multiple
// of 4, so no hidden padding appears. Widening one option array means shrinking another, or both
// streams of a channel record move.
struct _VideoSetting {
    int32_t nLevel;           // protocol-specific: quality level on the main stream
    int32_t nFormat;          // protocol-specific: resolution code on the main stream
    int32_t nFrameRate;
    uint8_t byVideoSystem;
    uint8_t abyOption1[6];
    uint8_t abyOption2[7];
    uint8_t abyOption3[2];
};

// Holds bytes only, so its own alignment is 1. Its length of 12 still matters: it puts the
// integers of _PTZInfoSetting, next in the channel record, on a 4-byte boundary (188 + 12 = 200).
struct _DvrAlarmSetting {
    uint8_t abyAlarm1[6];
    uint8_t abyAlarm2[6];
};

struct _PTZInfoSetting {
    int32_t nProtocol;        // counted from 1; 0 = no PTZ settings, a write skips them
    int32_t anValue[5];
};

// One channel takes 4 + 128 + 28 + 28 + 12 + 24 + 4 = 228 bytes. Char arrays here and below have a
// fixed width and the layout promises no terminating zero, so bound a read by the array size.
struct _ChannelInfoSetting {
    int32_t nChannel;         // 0-based
    char szName[128];
    _VideoSetting stMain;
    _VideoSetting stSub;
    _DvrAlarmSetting stAlarm;
    _PTZInfoSetting stPtz;
    uint8_t abyReserved[4];
};

struct _PPPOESetting {
    uint32_t dwMode;
    uint32_t dwValue;
    char szText1[64];
    char szText2[32];
    char szText3[64];
    uint8_t abyReserved[32];
};

struct _DDNSSetting {
    uint32_t dwValue1;
    uint32_t dwValue2;
    char szText1[64];
    char szHostName[128];
    uint32_t dwValue3;
    uint8_t abyValue4[4];
    char szUserName[32];
    char szPassword[64];
    uint8_t abyReserved[32];
};

// The addresses are byte arrays, which need no alignment and have no byte order to mind. The two
// 16-bit ports share one 4-byte slot (24 to 27), so stPppoe starts at 28 and stDdns at 28 + 200 =
// 228 without padding.
struct _BasicNetSetting {
    uint32_t dwDhcp;
    uint8_t abyIp[4];
    uint8_t abyMask[4];
    uint8_t abyDns[8];
    uint8_t abyGateway[4];
    uint16_t wWebPort;
    uint16_t wMctpPort;
    _PPPOESetting stPppoe;
    _DDNSSetting stDdns;
};

// The second word is an index, not the value it stands for: 2 means 96, that is 32 * (2 + 1).
struct _MobileNetSetting {
    uint32_t dwMobilePort;
    uint32_t dwLevelIndex;    // 0..3 for the device's 32, 64, 96, 128
};

struct _IPINFO {
    uint32_t dwValue;
    uint8_t abyAddr[4];
    char szText[128];
    uint8_t abyReserved[64];
};

struct _Email_ADDR {
    char szName[32];
    char szAddress[128];
    uint8_t abyReserved[32];
};

// The largest group, over two thirds of _NetworkSetting. Each list of four addresses takes 4 * 192
// = 768 bytes, so the lists start at 440, 1208 and 1976, and the single address follows at 2744.
struct _EmailSetting {
    uint32_t dwValue1;
    uint32_t dwValue2;
    _IPINFO stServer;
    uint16_t wValue3;
    uint16_t wValue4;
    uint8_t abyValue5[4];
    char szText1[32];
    char szText2[64];
    char szText3[128];
    _Email_ADDR astAddr1[4];
    _Email_ADDR astAddr2[4];
    _Email_ADDR astAddr3[4];
    _Email_ADDR stAddr4;
    char szText4[400];
    uint32_t dwValue6;
    uint32_t dwValue7;
    uint8_t abyReserved[32];
};

// abyAddr starts at offset 2, so it is not aligned for a 32-bit integer: copy its bytes rather
// than read them through a uint32_t pointer.
struct _BWIpAddr_ {
    uint8_t byEnable;
    uint8_t byListBox;
    uint8_t abyAddr[4];
    uint8_t abyAddr2[2];
    uint8_t abyAddr3[32];
};

// Both lists have six slots whatever the counts say, so a loop bounded by a count that came from
// the device must also stop at 6.
struct _BWIpParameter_ {
    _BWIpAddr_ astBlock[6];
    _BWIpAddr_ astAllow[6];
    uint8_t byFilterMode;
    uint8_t byBlockCount;
    uint8_t byAllowCount;
    uint8_t abyValue[5];
    uint8_t abyReserved[32];
};

struct _netsmssetting_ {
    uint8_t byValue1;
    uint8_t byValue2;
    uint8_t abyValue3[6];
    char szText1[24];
    char szText2[24];
    char aszText3[3][24];
    uint8_t abyReserved[32];
};

// The 30-byte and 5-byte arrays push szText2 and szText3 to the odd offsets 43 and 67. That works
// because char arrays need no alignment; an integer placed there would bring in padding.
struct _FtpSetting_ {
    uint8_t byValue1;
    uint8_t abyPad1[3];
    uint32_t dwValue2;
    char szText1[30];
    uint8_t abyValue3[5];
    char szText2[24];
    char szText3[24];
    uint8_t abyReserved[32];
    // Names the byte at 123, which the 4-byte alignment of dwValue2 would otherwise leave as
    // unnamed padding. With a name it survives a member-by-member copy too.
    uint8_t byPad2;
};

struct _DAYLIGHT_ {
    uint8_t abyValue[9];
    uint8_t abyValue2[7];
    uint8_t abyReserved[32];
};

struct _SYSTEM_ {
    uint32_t dwValue1;
    uint32_t u32VideoSystem;
    uint32_t adwValue[4];
    uint8_t abyReserved[32];
};

struct _AdvancedSetting_ {
    _DAYLIGHT_ stDaylight;
    _SYSTEM_ stSystem;
};

// The groups lie back to back in the order of their numbers, after the 64-byte head. Group 2, for
// example, covers bytes 636 to 4011, so offsetof and sizeof are enough to copy one group by
// itself.
struct _NetworkSetting {
    uint8_t abyDeviceHead[64];  // first 32 bytes: head of the device-information reply
    _BasicNetSetting stBasic;          // group 0
    _MobileNetSetting stMobile;        // group 1
    _EmailSetting stEmail;             // group 2
    _BWIpParameter_ stFilter;          // group 3
    _netsmssetting_ stSms;             // group 4
    _FtpSetting_ stFtp;                // group 5
    _AdvancedSetting_ stAdvanced;      // group 6
};

struct hiCFG_RECORDCHNATTR_S {
    int32_t s32Value1;
    uint32_t au32Value[4];
    uint8_t abyValue[4];
    uint8_t abyReserved[32];
};

// The hour h of row d is byte 8 + 24 * d + h of the record: row 2, hour 5 is byte 61.
struct hiCFG_RECORDCHNSCHEDULE_S {
    int32_t s32Value1;
    uint32_t u32Value2;
    uint8_t aabyWeek[7][24];   // a row per day, a byte per hour
    uint8_t abyReserved[32];
};

// All 16 attribute records come first and all 16 schedules after them, not in pairs. Entry 3 has
// its attributes at 3 * 56 = 168 and its schedule at 896 + 3 * 208 = 1520.
struct _RecordSet_ {
    hiCFG_RECORDCHNATTR_S astAttr[16];
    hiCFG_RECORDCHNSCHEDULE_S astSchedule[16];
};

// The texts end at 432, a multiple of 8, so u64Value has the same offset with or without the
// packing. What the packing lowers is the alignment of the whole struct, to 4, so a buffer holding
// it need not be 8-byte aligned.
struct _SystemInfo_ {
    char szText1[64];
    char szText2[32];
    char szDeviceType[64];     // decimal number as text
    uint32_t dwValue1;
    uint32_t dwValue2;
    char aszText[11][24];
    uint64_t u64Value;
    uint8_t abyReserved[32];
};

// Names and passwords are parallel arrays: index i in both belongs to the same user. With a
// terminating zero, a 9-byte slot holds eight characters and a 7-byte slot six.
struct _UserManage_ {
    char aszUserName[8][9];
    char aszPassword[8][7];
    int32_t anValue1[8];
    int32_t anValue2[8];
    uint8_t abyValue3[13];
    uint8_t byLoginPassword;   // non-zero: the device asks for a password
    uint8_t abyValue4[2];
    uint8_t abyReserved[32];
};

// The name and password have the widths of one slot in _UserManage_. They leave the offset at 17,
// and the seven bytes of abyValue2 bring nValue3 to 24, a 4-byte boundary.
struct _AddUser_ {
    int8_t cValue1;
    char szUserName[9];
    char szPassword[7];
    uint8_t abyValue2[7];
    int32_t nValue3;
    int32_t nValue4;
    uint8_t abyReserved[32];
};

// Embeds the whole user table by value, so a size change in _UserManage_ would move nValue away
// from 240.
struct _DelUser_ {
    _UserManage_ stUsers;
    int32_t nValue;
    uint8_t abyValue[4];
};

// This block is 240 bytes long, and so are _UserManage_ and hiCFG_ALARM_OUT_ATTR_S, so length
// alone cannot tell the three apart.
struct _USERPREWPRI_ {
    char aszUserName[8][9];
    uint8_t byValid;
    uint8_t abyValue[7];
    // The right of user u on channel c is byte 80 + 16 * u + c of the record: user 2, channel 5 is
    // byte 117.
    uint8_t aabyRight[8][16];  // a row per user, a byte per channel
    uint8_t abyReserved[32];
};

// The name table and au32Value end at 552, again a multiple of 8, so both 64-bit arrays fall on
// their natural boundaries and no gap opens before them.
struct hiCFG_HDD_INFO_S {
    uint32_t u32Value1;
    uint8_t abyValue2[4];
    char aszName[8][64];
    uint32_t au32Value[8];
    uint64_t au64Value1[8];
    uint64_t au64Value2[8];
    uint8_t abyReserved[32];
};

// No member is wider than a byte, so the compiler can add no padding, and the 8 single bytes from
// 48 on place the reserved block at 56.
struct hiCFG_ALARM_IN_ATTR_S {
    uint8_t abyValue1[16];
    uint8_t abyValue2[16];
    uint8_t abyValue3[16];
    uint8_t byBuzzer;
    uint8_t byValue4;
    uint8_t byValue5;
    uint8_t abyValue6[5];
    uint8_t abyReserved[32];
};

struct hiCFG_ALARM_OUT_ATTR_S {
    uint32_t au32Value[7];
    uint8_t abyValue1[4];
    uint8_t aabyValue2[8][16];
    uint32_t au32Value3[4];
    uint32_t au32Value4[4];
    uint32_t au32Value5[4];
    uint8_t abyReserved[32];
};

struct hiCFG_MD_ATTR_S {
    int32_t s32Value1;
    uint32_t u32Value2;
    uint32_t au32Value[9];
    uint8_t abyValue3[4];
    uint8_t abyValue4[32];
    uint8_t abyReserved[32];
};

// Entry n starts at 112 * n, so the last one, 15, covers bytes 1680 to 1791.
struct _QV_ZSLB_MOTION {
    hiCFG_MD_ATTR_S astMotion[16];
};

#pragma pack(pop)

// A size check misses two equally wide members that trade places, such as wWebPort and wMctpPort,
// so offsets are pinned too. The failure message joins type and field, for example
// _PPPOESetting::szText1. The #undef at the end keeps the macro out of the files that include this
// one.
#define VOR_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "::" #f)

static_assert(sizeof(_VideoSetting) == 28);
VOR_AT(_VideoSetting, nFrameRate, 8);
VOR_AT(_VideoSetting, byVideoSystem, 12);
VOR_AT(_VideoSetting, abyOption1, 13);
VOR_AT(_VideoSetting, abyOption2, 19);
VOR_AT(_VideoSetting, abyOption3, 26);
static_assert(sizeof(_DvrAlarmSetting) == 12);
VOR_AT(_DvrAlarmSetting, abyAlarm2, 6);
static_assert(sizeof(_PTZInfoSetting) == 24);
static_assert(sizeof(_ChannelInfoSetting) == 228);
VOR_AT(_ChannelInfoSetting, szName, 4);
VOR_AT(_ChannelInfoSetting, stMain, 132);
VOR_AT(_ChannelInfoSetting, stSub, 160);
VOR_AT(_ChannelInfoSetting, stAlarm, 188);
VOR_AT(_ChannelInfoSetting, stPtz, 200);
VOR_AT(_ChannelInfoSetting, abyReserved, 224);

static_assert(sizeof(_PPPOESetting) == 200);
VOR_AT(_PPPOESetting, szText1, 8);
VOR_AT(_PPPOESetting, szText2, 72);
VOR_AT(_PPPOESetting, szText3, 104);
VOR_AT(_PPPOESetting, abyReserved, 168);
static_assert(sizeof(_DDNSSetting) == 336);
VOR_AT(_DDNSSetting, szText1, 8);
VOR_AT(_DDNSSetting, szHostName, 72);
VOR_AT(_DDNSSetting, dwValue3, 200);
VOR_AT(_DDNSSetting, abyValue4, 204);
VOR_AT(_DDNSSetting, szUserName, 208);
VOR_AT(_DDNSSetting, szPassword, 240);
VOR_AT(_DDNSSetting, abyReserved, 304);
static_assert(sizeof(_BasicNetSetting) == 564);
VOR_AT(_BasicNetSetting, abyIp, 4);
VOR_AT(_BasicNetSetting, abyMask, 8);
VOR_AT(_BasicNetSetting, abyDns, 12);
VOR_AT(_BasicNetSetting, abyGateway, 20);
VOR_AT(_BasicNetSetting, wWebPort, 24);
VOR_AT(_BasicNetSetting, wMctpPort, 26);
VOR_AT(_BasicNetSetting, stPppoe, 28);
VOR_AT(_BasicNetSetting, stDdns, 228);
static_assert(sizeof(_MobileNetSetting) == 8);
static_assert(sizeof(_IPINFO) == 200);
VOR_AT(_IPINFO, szText, 8);
VOR_AT(_IPINFO, abyReserved, 136);
static_assert(sizeof(_Email_ADDR) == 192);
VOR_AT(_Email_ADDR, szAddress, 32);
VOR_AT(_Email_ADDR, abyReserved, 160);
static_assert(sizeof(_EmailSetting) == 3376);
VOR_AT(_EmailSetting, stServer, 8);
VOR_AT(_EmailSetting, wValue3, 208);
VOR_AT(_EmailSetting, wValue4, 210);
VOR_AT(_EmailSetting, abyValue5, 212);
VOR_AT(_EmailSetting, szText1, 216);
VOR_AT(_EmailSetting, szText2, 248);
VOR_AT(_EmailSetting, szText3, 312);
VOR_AT(_EmailSetting, astAddr1, 440);
VOR_AT(_EmailSetting, astAddr2, 1208);
VOR_AT(_EmailSetting, astAddr3, 1976);
VOR_AT(_EmailSetting, stAddr4, 2744);
VOR_AT(_EmailSetting, szText4, 2936);
VOR_AT(_EmailSetting, dwValue6, 3336);
VOR_AT(_EmailSetting, dwValue7, 3340);
VOR_AT(_EmailSetting, abyReserved, 3344);
static_assert(sizeof(_BWIpAddr_) == 40);
VOR_AT(_BWIpAddr_, abyAddr, 2);
VOR_AT(_BWIpAddr_, abyAddr2, 6);
VOR_AT(_BWIpAddr_, abyAddr3, 8);
static_assert(sizeof(_BWIpParameter_) == 520);
VOR_AT(_BWIpParameter_, astAllow, 240);
VOR_AT(_BWIpParameter_, byFilterMode, 480);
VOR_AT(_BWIpParameter_, byBlockCount, 481);
VOR_AT(_BWIpParameter_, byAllowCount, 482);
VOR_AT(_BWIpParameter_, abyValue, 483);
VOR_AT(_BWIpParameter_, abyReserved, 488);
static_assert(sizeof(_netsmssetting_) == 160);
VOR_AT(_netsmssetting_, abyValue3, 2);
VOR_AT(_netsmssetting_, szText1, 8);
VOR_AT(_netsmssetting_, szText2, 32);
VOR_AT(_netsmssetting_, aszText3, 56);
VOR_AT(_netsmssetting_, abyReserved, 128);
static_assert(sizeof(_FtpSetting_) == 124);
VOR_AT(_FtpSetting_, dwValue2, 4);
VOR_AT(_FtpSetting_, szText1, 8);
VOR_AT(_FtpSetting_, abyValue3, 38);
VOR_AT(_FtpSetting_, szText2, 43);
VOR_AT(_FtpSetting_, szText3, 67);
VOR_AT(_FtpSetting_, abyReserved, 91);
VOR_AT(_FtpSetting_, byPad2, 123);
static_assert(sizeof(_DAYLIGHT_) == 48);
VOR_AT(_DAYLIGHT_, abyValue2, 9);
VOR_AT(_DAYLIGHT_, abyReserved, 16);
static_assert(sizeof(_SYSTEM_) == 56);
VOR_AT(_SYSTEM_, u32VideoSystem, 4);
VOR_AT(_SYSTEM_, abyReserved, 24);
static_assert(sizeof(_AdvancedSetting_) == 104);
// The sum is 64 + 564 + 8 + 3376 + 520 + 160 + 124 + 104 = 4920. If the check of a nested record
// fails as well, settle that one first, since the offsets here follow from it.
static_assert(sizeof(_NetworkSetting) == 4920);
VOR_AT(_NetworkSetting, stBasic, 64);
VOR_AT(_NetworkSetting, stMobile, 628);
VOR_AT(_NetworkSetting, stEmail, 636);
VOR_AT(_NetworkSetting, stFilter, 4012);
VOR_AT(_NetworkSetting, stSms, 4532);
VOR_AT(_NetworkSetting, stFtp, 4692);
VOR_AT(_NetworkSetting, stAdvanced, 4816);

static_assert(sizeof(hiCFG_RECORDCHNATTR_S) == 56);
VOR_AT(hiCFG_RECORDCHNATTR_S, abyValue, 20);
VOR_AT(hiCFG_RECORDCHNATTR_S, abyReserved, 24);
static_assert(sizeof(hiCFG_RECORDCHNSCHEDULE_S) == 208);
VOR_AT(hiCFG_RECORDCHNSCHEDULE_S, aabyWeek, 8);
VOR_AT(hiCFG_RECORDCHNSCHEDULE_S, abyReserved, 176);
static_assert(sizeof(_RecordSet_) == 4224);
VOR_AT(_RecordSet_, astSchedule, 896);

static_assert(sizeof(_SystemInfo_) == 472);
VOR_AT(_SystemInfo_, szText2, 64);
VOR_AT(_SystemInfo_, szDeviceType, 96);
VOR_AT(_SystemInfo_, dwValue1, 160);
VOR_AT(_SystemInfo_, dwValue2, 164);
VOR_AT(_SystemInfo_, aszText, 168);
VOR_AT(_SystemInfo_, u64Value, 432);
VOR_AT(_SystemInfo_, abyReserved, 440);

static_assert(sizeof(_UserManage_) == 240);
VOR_AT(_UserManage_, aszPassword, 72);
VOR_AT(_UserManage_, anValue1, 128);
VOR_AT(_UserManage_, anValue2, 160);
VOR_AT(_UserManage_, abyValue3, 192);
VOR_AT(_UserManage_, byLoginPassword, 205);
VOR_AT(_UserManage_, abyValue4, 206);
VOR_AT(_UserManage_, abyReserved, 208);
static_assert(sizeof(_AddUser_) == 64);
VOR_AT(_AddUser_, szUserName, 1);
VOR_AT(_AddUser_, szPassword, 10);
VOR_AT(_AddUser_, abyValue2, 17);
VOR_AT(_AddUser_, nValue3, 24);
VOR_AT(_AddUser_, nValue4, 28);
VOR_AT(_AddUser_, abyReserved, 32);
static_assert(sizeof(_DelUser_) == 248);
VOR_AT(_DelUser_, nValue, 240);
VOR_AT(_DelUser_, abyValue, 244);
static_assert(sizeof(_USERPREWPRI_) == 240);
VOR_AT(_USERPREWPRI_, byValid, 72);
VOR_AT(_USERPREWPRI_, abyValue, 73);
VOR_AT(_USERPREWPRI_, aabyRight, 80);
VOR_AT(_USERPREWPRI_, abyReserved, 208);

static_assert(sizeof(hiCFG_HDD_INFO_S) == 712);
VOR_AT(hiCFG_HDD_INFO_S, aszName, 8);
VOR_AT(hiCFG_HDD_INFO_S, au32Value, 520);
VOR_AT(hiCFG_HDD_INFO_S, au64Value1, 552);
VOR_AT(hiCFG_HDD_INFO_S, au64Value2, 616);
VOR_AT(hiCFG_HDD_INFO_S, abyReserved, 680);
static_assert(sizeof(hiCFG_ALARM_IN_ATTR_S) == 88);
VOR_AT(hiCFG_ALARM_IN_ATTR_S, abyValue2, 16);
VOR_AT(hiCFG_ALARM_IN_ATTR_S, abyValue3, 32);
VOR_AT(hiCFG_ALARM_IN_ATTR_S, byBuzzer, 48);
VOR_AT(hiCFG_ALARM_IN_ATTR_S, byValue4, 49);
VOR_AT(hiCFG_ALARM_IN_ATTR_S, byValue5, 50);
VOR_AT(hiCFG_ALARM_IN_ATTR_S, abyValue6, 51);
VOR_AT(hiCFG_ALARM_IN_ATTR_S, abyReserved, 56);
static_assert(sizeof(hiCFG_ALARM_OUT_ATTR_S) == 240);
VOR_AT(hiCFG_ALARM_OUT_ATTR_S, abyValue1, 28);
VOR_AT(hiCFG_ALARM_OUT_ATTR_S, aabyValue2, 32);
VOR_AT(hiCFG_ALARM_OUT_ATTR_S, au32Value3, 160);
VOR_AT(hiCFG_ALARM_OUT_ATTR_S, au32Value4, 176);
VOR_AT(hiCFG_ALARM_OUT_ATTR_S, au32Value5, 192);
VOR_AT(hiCFG_ALARM_OUT_ATTR_S, abyReserved, 208);
static_assert(sizeof(hiCFG_MD_ATTR_S) == 112);
VOR_AT(hiCFG_MD_ATTR_S, au32Value, 8);
VOR_AT(hiCFG_MD_ATTR_S, abyValue3, 44);
VOR_AT(hiCFG_MD_ATTR_S, abyValue4, 48);
VOR_AT(hiCFG_MD_ATTR_S, abyReserved, 80);
static_assert(sizeof(_QV_ZSLB_MOTION) == 1792);

#undef VOR_AT
