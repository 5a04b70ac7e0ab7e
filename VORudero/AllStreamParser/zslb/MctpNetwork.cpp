// ZslbParser over MCTP: the device's network settings by area (0 basic, 1 mobile
// access, 2 e-mail, 3 address filter, 4 SMS, 5 FTP, 6 daylight saving and
// system attributes), each operation on one connection. Device records that
// are written back are read first and changed only in the fields the setting
// carries; passwords in these records are never logged.
//
// The calls are tables: each device record names its reading call and the
// fields that map between it and _NetworkSetting; each area lists the records
// GetNetwork reads and SetNetwork writes, in the order they go to the device.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/BoundedCopy.h"
#include "base/Log.h"
#include "base/SysLayer.h"
#include "VORudero/AllStreamParser/zslb/ZslbParserGather.h"

namespace {

constexpr std::string_view kNetAck = "Segment-Num:0";
constexpr int kAddressFollowMs = 1000;
constexpr int kSaveFlashCseq = 17;
constexpr uint8_t kDdnsSelector[4] = {1, 0, 0, 0};
constexpr uint32_t kMobileLevels[4] = {32, 64, 96, 128};
constexpr uint32_t kPppoeMode = 1;                   // PPPoE itself: kept whatever DHCP says
constexpr uint32_t kDhcpMode = 0, kStaticMode = 2;  // otherwise the mode follows DHCP

uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

mctp::Segment seg(const void* p, size_t n) { return {p, n}; }

std::string dotted(const uint8_t a[4]) {
    char t[16];
    std::snprintf(t, sizeof t, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return t;
}

// A device text for a log line: at most n bytes, up to its zero, printable only.
std::string printable(const void* p, size_t n) {
    const std::string_view raw(static_cast<const char*>(p), vor::FixedTextLength(p, n));
    std::string out;
    for (char c : raw) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

// ---- the tables ----

enum class Kind : uint8_t {
    Bytes,        // copied as they lie; a sub-record read takes as many bytes as arrived
    Number,       // unsigned little-endian in the record, the setting's integer of its own width
    MobileLevel,  // the level (32, 64, 96, 128) in the record, its index 0-3 in the setting
    PppoeMode,    // read as a Number; written as the PPPoE rule has it
};

struct Field {
    const char* name;
    size_t at, width;  // in the device record
    size_t member, size;  // in _NetworkSetting
    Kind kind;
};

#define NET_MEMBER(m) offsetof(_NetworkSetting, m), sizeof(_NetworkSetting{}.m)

// A segment that travels with the record: the device key before it, or the DDNS
// selector after it (alone in the reading call).
enum class Extra : uint8_t { None, KeyFirst, SelectorLast };

struct DeviceRecord {
    const char* getCall;
    size_t size;  // as the device keeps it
    Extra extra;
    std::span<const Field> fields;
};

using LogHook = void (*)(std::span<const uint8_t> record, const _NetworkSetting& s);

struct NetRead {  // GetNetwork: the record read, its fields taken into the setting
    const DeviceRecord* record;
    int cseq;
    size_t need;  // bytes the reply must hold to be taken
    LogHook log = nullptr;
};

struct NetWrite {  // SetNetwork: the record sent with the setting's fields
    const DeviceRecord* record;
    const char* setCall;
    int cseq;
    int readCseq = 0;  // > 0: the device's own record is read first and written back changed
    LogHook log = nullptr;
};

enum class SaveFlash : uint8_t { None, Lenient, Strict };

struct NetworkArea {
    std::span<const NetRead> reads;
    std::span<const NetWrite> writes;
    SaveFlash saveFlash;
    // Offset in the setting of the word cleared before the reads (the first of the
    // area's sub-record), or kNoWord.
    size_t clearedWord;
};

constexpr size_t kNoWord = SIZE_MAX;

constexpr Field kDeviceInfoFields[] = {{"device key", 0, 64, NET_MEMBER(abyDeviceHead), Kind::Bytes}};
constexpr Field kDhcpFields[] = {{"DHCP on/off", 64, 4, NET_MEMBER(stBasic.dwDhcp), Kind::Number}};
constexpr Field kNetdevFields[] = {{"address", 64, 4, NET_MEMBER(stBasic.abyIp), Kind::Bytes},
                                   {"mask", 68, 4, NET_MEMBER(stBasic.abyMask), Kind::Bytes}};
constexpr Field kDnsFields[] = {{"DNS servers", 0, 8, NET_MEMBER(stBasic.abyDns), Kind::Bytes}};
constexpr Field kGatewayFields[] = {{"gateway", 64, 4, NET_MEMBER(stBasic.abyGateway), Kind::Bytes}};
constexpr Field kWebPortFields[] = {{"web server port", 0, 2, NET_MEMBER(stBasic.wWebPort), Kind::Number}};
constexpr Field kMctpPortFields[] = {{"MCTP server port", 0, 2, NET_MEMBER(stBasic.wMctpPort), Kind::Number}};
constexpr Field kPppoeFields[] = {{"PPPoE", 0, sizeof(_PPPOESetting), NET_MEMBER(stBasic.stPppoe), Kind::Bytes},
                                  {"address mode", 0, 4, NET_MEMBER(stBasic.stPppoe.dwMode), Kind::PppoeMode}};
constexpr Field kDdnsFields[] = {{"DDNS", 0, sizeof(_DDNSSetting), NET_MEMBER(stBasic.stDdns), Kind::Bytes}};
constexpr Field kOwspFields[] = {{"mobile port", 0, 2, NET_MEMBER(stMobile.dwMobilePort), Kind::Number}};
constexpr Field kMobileFields[] = {{"mobile level", 4, 4, NET_MEMBER(stMobile.dwLevelIndex), Kind::MobileLevel}};
constexpr Field kEmailFields[] = {{"e-mail", 0, sizeof(_EmailSetting), NET_MEMBER(stEmail), Kind::Bytes}};
constexpr Field kFilterFields[] = {{"address filter", 0, sizeof(_BWIpParameter_), NET_MEMBER(stFilter), Kind::Bytes}};
constexpr Field kSmsFields[] = {{"SMS", 0, sizeof(_netsmssetting_), NET_MEMBER(stSms), Kind::Bytes}};
constexpr Field kFtpFields[] = {{"FTP", 0, sizeof(_FtpSetting_), NET_MEMBER(stFtp), Kind::Bytes}};
constexpr Field kDaylightFields[] = {
    {"daylight saving", 0, sizeof(_DAYLIGHT_), NET_MEMBER(stAdvanced.stDaylight), Kind::Bytes}};
constexpr Field kSystemFields[] = {
    {"system attributes", 0, sizeof(_SYSTEM_), NET_MEMBER(stAdvanced.stSystem), Kind::Bytes}};

constexpr DeviceRecord kDeviceInfo{"DEV_GetDeviceInfo", sizeof(_SystemInfo_), Extra::None, kDeviceInfoFields};
constexpr DeviceRecord kDhcp{"NET_Network_DHCP_Client_GetAttr", 104, Extra::None, kDhcpFields};
constexpr DeviceRecord kNetdev{"NET_Network_GetNetdevAttr", 112, Extra::KeyFirst, kNetdevFields};
constexpr DeviceRecord kDns{"NET_Network_GetDNSList", 8, Extra::None, kDnsFields};
constexpr DeviceRecord kGateway{"NET_Network_GetDefaultGateway", 72, Extra::None, kGatewayFields};
constexpr DeviceRecord kWebPort{"NET_GetWebServerPort", 2, Extra::None, kWebPortFields};
constexpr DeviceRecord kMctpPort{"NET_GetMctpServerPort", 2, Extra::None, kMctpPortFields};
constexpr DeviceRecord kPppoe{"NET_GetPppoeAttr", sizeof(_PPPOESetting), Extra::None, kPppoeFields};
constexpr DeviceRecord kDdns{"NET_GetDdnsAttr", sizeof(_DDNSSetting), Extra::SelectorLast, kDdnsFields};
constexpr DeviceRecord kOwsp{"NET_MOBILE_GetOwspAttr", 40, Extra::None, kOwspFields};
constexpr DeviceRecord kMobile{"NET_MOBILE_GetAttr", 48, Extra::None, kMobileFields};
constexpr DeviceRecord kEmail{"NET_GetEmailAttr", sizeof(_EmailSetting), Extra::None, kEmailFields};
constexpr DeviceRecord kFilter{"BWIP_GetAttr", sizeof(_BWIpParameter_), Extra::None, kFilterFields};
constexpr DeviceRecord kSms{"NETSMS_GetAttr", sizeof(_netsmssetting_), Extra::None, kSmsFields};
constexpr DeviceRecord kFtp{"FTP_GetAttr", sizeof(_FtpSetting_), Extra::None, kFtpFields};
constexpr DeviceRecord kDaylight{"SYS_GetDaylightAttr", sizeof(_DAYLIGHT_), Extra::None, kDaylightFields};
constexpr DeviceRecord kSystem{"SYS_GetSystemAttr", sizeof(_SYSTEM_), Extra::None, kSystemFields};

void logDeviceType(std::span<const uint8_t> r, const _NetworkSetting&) {
    if (r.size() >= 160) VOR_LOG_DEBUG("Device Type:%s", printable(r.data() + 96, 64).c_str());
}
void logDhcp(std::span<const uint8_t>, const _NetworkSetting& s) { VOR_LOG_DEBUG("DHCP_STATUS: %u", s.stBasic.dwDhcp); }
void logPorts(std::span<const uint8_t>, const _NetworkSetting& s) {
    VOR_LOG_DEBUG("WebServerPort %u, MCTPPORT %u", s.stBasic.wWebPort, s.stBasic.wMctpPort);
}
void logMobilePort(std::span<const uint8_t> r, const _NetworkSetting& s) {
    VOR_LOG_DEBUG("Mobile Port %u,Max User %u", s.stMobile.dwMobilePort, rd16(r.data() + 2));
}
void logFilter(std::span<const uint8_t>, const _NetworkSetting& s) {
    const _BWIpParameter_& f = s.stFilter;
    VOR_LOG_DEBUG("MODE %d,BNUM %d,WNUM %d", f.byFilterMode, f.byBlockCount, f.byAllowCount);
    for (int i = 0; i < std::min<int>(f.byAllowCount, 6); ++i)
        VOR_LOG_DEBUG("ALLOW %s, enable %d,listbox num %d", printable(f.astAllow[i].abyAddr, 38).c_str(),
                      f.astAllow[i].byEnable, f.astAllow[i].byListBox);
    for (int i = 0; i < std::min<int>(f.byBlockCount, 6); ++i)
        VOR_LOG_DEBUG("BLOCK %s, enable %d,listbox num %d", printable(f.astBlock[i].abyAddr, 38).c_str(),
                      f.astBlock[i].byEnable, f.astBlock[i].byListBox);
}
void logDhcpWrite(std::span<const uint8_t> r, const _NetworkSetting& s) {
    VOR_LOG_DEBUG("SET DHCP %u,AutoAllocDNS %u,NetDevName(%s)", s.stBasic.dwDhcp, rd32(r.data() + 68),
                  printable(r.data(), 64).c_str());
}

constexpr NetRead kDeviceInfoRead{&kDeviceInfo, 30, 64, logDeviceType};  // every area: the device key

constexpr NetRead kBasicReads[] = {
    {&kDhcp, 31, 68, logDhcp}, {&kNetdev, 32, 72},          {&kDns, 33, 8},  {&kGateway, 34, 68},
    {&kWebPort, 35, 2},        {&kMctpPort, 36, 2, logPorts}, {&kPppoe, 37, 0}, {&kDdns, 38, 0},
};
constexpr NetWrite kBasicWrites[] = {
    {&kDhcp, "NET_Network_DHCP_Client_SetAttr", 32, 31, logDhcpWrite},
    {&kNetdev, "NET_Network_SetNetdevAttr", 42, 32},
    {&kDns, "NET_Network_SetDNSList", 43},
    {&kGateway, "NET_Network_SetDefaultGateway", 44, 34},
    {&kWebPort, "NET_SetWebServerPort", 45},
    {&kMctpPort, "NET_SetMctpServerPort", 46},
    {&kPppoe, "NET_SetPppoeAttr", 47},
    {&kDdns, "NET_SetDdnsAttr", 48},
};
constexpr NetRead kMobileReads[] = {{&kOwsp, 51, 4, logMobilePort}, {&kMobile, 52, 8}};
constexpr NetWrite kMobileWrites[] = {{&kMobile, "NET_MOBILE_SetAttr", 63, 62},
                                      {&kOwsp, "NET_MOBILE_SetOwspAttr", 60, 51}};
constexpr NetRead kEmailReads[] = {{&kEmail, 53, 0}};
constexpr NetWrite kEmailWrites[] = {{&kEmail, "NET_SetEmailAttr", 63}};
constexpr NetRead kFilterReads[] = {{&kFilter, 54, 0, logFilter}};
constexpr NetWrite kFilterWrites[] = {{&kFilter, "BWIP_SetAttr", 64}};
constexpr NetRead kSmsReads[] = {{&kSms, 55, 0}};
constexpr NetWrite kSmsWrites[] = {{&kSms, "NETSMS_SetAttr", 65}};
constexpr NetRead kFtpReads[] = {{&kFtp, 56, 0}};
constexpr NetWrite kFtpWrites[] = {{&kFtp, "FTP_SetAttr", 65}};
constexpr NetRead kAdvancedReads[] = {{&kDaylight, 57, 0}, {&kSystem, 58, 0}};
constexpr NetWrite kAdvancedWrites[] = {{&kDaylight, "SYS_SetDaylightAttr", 67}, {&kSystem, "SYS_SetSystemAttr", 68}};

constexpr int kBasicArea = 0, kAdvancedArea = 6;
constexpr NetworkArea kNetworkAreas[] = {
    {kBasicReads, kBasicWrites, SaveFlash::Lenient, kNoWord},  // GetNetwork clears the DHCP flag for every area
    {kMobileReads, kMobileWrites, SaveFlash::Lenient, offsetof(_NetworkSetting, stMobile)},
    {kEmailReads, kEmailWrites, SaveFlash::Strict, kNoWord},
    {kFilterReads, kFilterWrites, SaveFlash::None, offsetof(_NetworkSetting, stFilter)},
    {kSmsReads, kSmsWrites, SaveFlash::Strict, offsetof(_NetworkSetting, stSms)},
    {kFtpReads, kFtpWrites, SaveFlash::None, offsetof(_NetworkSetting, stFtp)},
    {kAdvancedReads, kAdvancedWrites, SaveFlash::None, offsetof(_NetworkSetting, stAdvanced)},
};
#undef NET_MEMBER

const NetworkArea* networkArea(int area) {
    return area >= 0 && area < static_cast<int>(std::size(kNetworkAreas)) ? &kNetworkAreas[area] : nullptr;
}

// ---- moving fields between a device record and the setting ----

uint32_t loadNumber(const uint8_t* p, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width && i < 4; ++i) v |= uint32_t(p[i]) << (8 * i);
    return v;
}

void storeNumber(uint8_t* p, size_t width, uint32_t v) {
    for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(i < 4 ? v >> (8 * i) : 0);
}

// A setting member holds its integer in the machine's own order and width.
uint32_t memberNumber(const _NetworkSetting& s, const Field& f) {
    const auto* p = reinterpret_cast<const uint8_t*>(&s) + f.member;
    if (f.size == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void setMemberNumber(_NetworkSetting* s, const Field& f, uint32_t v) {
    auto* p = reinterpret_cast<uint8_t*>(s) + f.member;
    if (f.size == 2) {
        const auto v16 = static_cast<uint16_t>(v);
        std::memcpy(p, &v16, 2);
    } else {
        std::memcpy(p, &v, 4);
    }
}

// Record to setting. A field the reply does not reach keeps the setting's value.
void takeField(const Field& f, std::span<const uint8_t> r, _NetworkSetting* s) {
    if (r.size() <= f.at) return;
    const uint8_t* p = r.data() + f.at;
    const size_t present = r.size() - f.at;
    switch (f.kind) {
        case Kind::Bytes:
            std::memcpy(reinterpret_cast<uint8_t*>(s) + f.member, p, std::min({present, f.width, f.size}));
            return;
        case Kind::Number:
        case Kind::PppoeMode:
            if (present >= f.width) setMemberNumber(s, f, loadNumber(p, f.width));
            return;
        case Kind::MobileLevel:
            // A level outside the table leaves the index as the record had it.
            if (present < f.width) return;
            for (uint32_t i = 0; i < std::size(kMobileLevels); ++i)
                if (kMobileLevels[i] == loadNumber(p, f.width)) setMemberNumber(s, f, i);
            return;
    }
}

// Setting to record.
void putField(const Field& f, const _NetworkSetting& s, std::vector<uint8_t>& r) {
    if (r.size() < f.at + f.width) return;
    uint8_t* p = r.data() + f.at;
    switch (f.kind) {
        case Kind::Bytes:
            std::memcpy(p, reinterpret_cast<const uint8_t*>(&s) + f.member, std::min(f.width, f.size));
            return;
        case Kind::Number: storeNumber(p, f.width, memberNumber(s, f)); return;
        case Kind::MobileLevel: {
            const uint32_t index = memberNumber(s, f);
            storeNumber(p, f.width, index < std::size(kMobileLevels) ? kMobileLevels[index] : 0);
            return;
        }
        case Kind::PppoeMode: {
            const uint32_t mode = memberNumber(s, f);
            storeNumber(p, f.width, mode == kPppoeMode ? mode : s.stBasic.dwDhcp != 0 ? kDhcpMode : kStaticMode);
            return;
        }
    }
}

}  // namespace

bool ZslbParser::netRead(int fd, const vor::StopSignal& stop, std::string_view call, int cseq,
                         std::span<const mctp::Segment> segments, std::vector<uint8_t>* out, size_t need,
                         size_t capacity) {
    if (!mctpRecordOn(fd, stop, call, cseq, segments, out, capacity)) return false;
    if (out->size() < need) {
        // A record shorter than its fields is neither taken nor written back.
        VOR_LOG_INFO("MCTP %.*s: %zu bytes, %zu needed", static_cast<int>(call.size()), call.data(), out->size(), need);
        return false;
    }
    return true;
}

int ZslbParser::GetNetwork(int area) {
    const auto call = m_session.call();
    _NetworkSetting* rec = m_networkList.GetFreeNote();
    rec->stBasic.dwDhcp = 0;
    const int fd = connectTo(m_mctpPort, call.stop());
    const bool ok = fd >= 0 && getNetworkArea(fd, call.stop(), area, rec);
    if (fd >= 0) SysCloseSocket(fd);
    if (!ok) {
        m_networkList.AddFreeNote(rec);  // back to the pool, not queued
        return 0;
    }
    m_networkList.AddDataNote(rec);
    return 1;
}

bool ZslbParser::getNetworkArea(int fd, const vor::StopSignal& stop, int area, _NetworkSetting* rec) {
    std::vector<uint8_t> r;
    auto read = [&](const NetRead& step) {
        const DeviceRecord& d = *step.record;
        // The reading call carries the record's extra segment alone.
        const mctp::Segment key[] = {seg(rec->abyDeviceHead, sizeof rec->abyDeviceHead)};
        const mctp::Segment selector[] = {seg(kDdnsSelector, sizeof kDdnsSelector)};
        std::span<const mctp::Segment> segments;
        if (d.extra == Extra::KeyFirst) segments = key;
        if (d.extra == Extra::SelectorLast) segments = selector;
        if (!netRead(fd, stop, d.getCall, step.cseq, segments, &r, step.need, d.size)) return false;
        for (const Field& f : d.fields) takeField(f, r, rec);
        if (step.log) step.log(r, *rec);
        return true;
    };
    auto readAll = [&](std::span<const NetRead> steps) {
        for (const NetRead& step : steps)
            if (!read(step)) return false;
        return true;
    };
    if (!read(kDeviceInfoRead)) return false;
    const NetworkArea* a = networkArea(area);
    // The basic area comes before the summary line, every other after it.
    if (area == kBasicArea && !readAll(a->reads)) return false;
    VOR_LOG_DEBUG("END BASIC:%s,MASK %s", dotted(rec->stBasic.abyIp).c_str(), dotted(rec->stBasic.abyMask).c_str());
    if (a == nullptr || area == kBasicArea) return true;
    if (a->clearedWord != kNoWord) std::memset(reinterpret_cast<uint8_t*>(rec) + a->clearedWord, 0, 4);
    if (!readAll(a->reads)) return false;
    if (area == kAdvancedArea) {
        // The device's video system becomes the one the channel settings use.
        std::lock_guard<std::mutex> l(m_cacheMutex);
        m_systemTVMode = rec->stAdvanced.stSystem;
    }
    return true;
}

int ZslbParser::SetNetwork(_NetworkSetting setting, int area) {
    if (area < 0 || area > 6) return 1;  // nothing of the device's is named
    const auto call = m_session.call();
    const int fd = connectTo(m_mctpPort, call.stop());
    const bool ok = fd >= 0 && setNetworkArea(fd, call.stop(), area, setting);
    if (fd >= 0) SysCloseSocket(fd);
    return ok ? 1 : 0;
}

bool ZslbParser::setNetworkArea(int fd, const vor::StopSignal& stop, int area, const _NetworkSetting& s) {
    const NetworkArea* a = networkArea(area);
    if (a == nullptr) return true;
    for (const NetWrite& w : a->writes) {
        const DeviceRecord& d = *w.record;
        const mctp::Segment key = seg(s.abyDeviceHead, sizeof s.abyDeviceHead);
        const mctp::Segment selector = seg(kDdnsSelector, sizeof kDdnsSelector);
        std::vector<uint8_t> r;
        if (w.readCseq > 0) {
            // Read back with the key alone where the record has one.
            const mctp::Segment readKey[] = {key};
            std::span<const mctp::Segment> segments;
            if (d.extra == Extra::KeyFirst) segments = readKey;
            if (!netRead(fd, stop, d.getCall, w.readCseq, segments, &r, d.size, d.size)) return false;
        } else {
            r.assign(d.size, 0);
        }
        for (const Field& f : d.fields) putField(f, s, r);
        if (w.log) w.log(r, s);
        const mctp::Segment record = seg(r.data(), r.size());
        const mctp::Segment withKey[] = {key, record};
        const mctp::Segment withSelector[] = {record, selector};
        const mctp::Segment alone[] = {record};
        std::span<const mctp::Segment> segments = alone;
        if (d.extra == Extra::KeyFirst) segments = withKey;
        if (d.extra == Extra::SelectorLast) segments = withSelector;
        if (!mctpAckOn(fd, stop, w.setCall, w.cseq, segments, kNetAck)) return false;
    }
    switch (a->saveFlash) {
        case SaveFlash::None: break;
        case SaveFlash::Lenient:
            if (saveFlashLenient(fd, stop, kSaveFlashCseq) != 1) return false;
            break;
        case SaveFlash::Strict:
            if (!mctpAckOn(fd, stop, "DEV_SaveFlash", kSaveFlashCseq, {}, kNetAck)) return false;
            break;
    }
    if (area == kBasicArea) followDevice(stop, s.stBasic);
    return true;
}

void ZslbParser::followDevice(const vor::StopSignal& stop, const _BasicNetSetting& b) {
    // The device moves to its new address and ports: later connections follow.
    stop.sleepMs(kAddressFollowMs);  // a stop cuts it short; the address still follows
    const std::string now = dotted(b.abyIp);
    if (now != m_host.name()) {
        VOR_LOG_INFO("ZSLB: device address now %s", now.c_str());
        m_host.set(now);
    }
    // The binary channel is served on the web server port, MCTP on its own.
    if (b.wWebPort != 0) m_port = b.wWebPort;
    if (b.wMctpPort != 0) m_mctpPort = b.wMctpPort;
}
