// ZslbParser over MCTP: the device's network settings by area (0 basic, 1 mobile
// access, 2 e-mail, 3 address filter, 4 SMS, 5 FTP, 6 daylight saving and
// system attributes), each operation on one connection. Device records that
// are written back are read first and changed only in the fields the setting
// carries; passwords in these records are never logged.
#include <array>
#include <cstdio>
#include <cstring>

#include "base/BoundedCopy.h"
#include "base/Log.h"
#include "VORudero/AllStreamParser/zslb/ZslbParserGather.h"

namespace {

constexpr std::string_view kNetAck = "Segment-Num:0";
constexpr int kAddressFollowMs = 1000;

constexpr size_t kDhcpSize = 104, kNetdevSize = 112, kDnsSize = 8, kGatewaySize = 72, kPortSize = 2;
constexpr size_t kOwspSize = 40, kMobileSize = 48;
constexpr uint32_t kMobileLevels[4] = {32, 64, 96, 128};

uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void wr32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void wr16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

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

}  // namespace

bool ZslbParser::netRead(int fd, std::string_view call, int cseq, std::span<const mctp::Segment> segments,
                         std::vector<uint8_t>* out, size_t need, size_t capacity) {
    if (!mctpRecordOn(fd, call, cseq, segments, out, capacity)) return false;
    if (out->size() < need) {
        // A record shorter than its fields is neither taken nor written back.
        VOR_LOG_INFO("MCTP %.*s: %zu bytes, %zu needed", static_cast<int>(call.size()), call.data(), out->size(), need);
        return false;
    }
    return true;
}

int ZslbParser::GetNetwork(int area) {
    _NetworkSetting* rec = m_networkList.GetFreeNote();
    rec->stBasic.dwDhcp = 0;
    const int fd = connectTo(m_mctpPort);
    const bool ok = fd >= 0 && getNetworkArea(fd, area, rec);
    if (fd >= 0) SysCloseSocket(fd);
    if (!ok) {
        m_networkList.AddFreeNote(rec);  // back to the pool, not queued
        return 0;
    }
    m_networkList.AddDataNote(rec);
    return 1;
}

bool ZslbParser::getNetworkArea(int fd, int area, _NetworkSetting* rec) {
    std::vector<uint8_t> r;
    // G1, for every area: the device key.
    if (!netRead(fd, "DEV_GetDeviceInfo", 30, {}, &r, sizeof rec->abyDeviceHead, sizeof(_SystemInfo_))) return false;
    std::memcpy(rec->abyDeviceHead, r.data(), sizeof rec->abyDeviceHead);
    if (r.size() >= 160) VOR_LOG_DEBUG("Device Type:%s", printable(r.data() + 96, 64).c_str());
    _BasicNetSetting& b = rec->stBasic;
    if (area == 0) {
        const mctp::Segment key[] = {seg(rec->abyDeviceHead, sizeof rec->abyDeviceHead)};
        const uint8_t selector[4] = {1, 0, 0, 0};
        const mctp::Segment ddnsSel[] = {seg(selector, 4)};
        if (!netRead(fd, "NET_Network_DHCP_Client_GetAttr", 31, {}, &r, 68, kDhcpSize)) return false;
        b.dwDhcp = rd32(r.data() + 64);
        VOR_LOG_DEBUG("DHCP_STATUS: %u", b.dwDhcp);
        if (!netRead(fd, "NET_Network_GetNetdevAttr", 32, key, &r, 72, kNetdevSize)) return false;
        std::memcpy(b.abyIp, r.data() + 64, 4);
        std::memcpy(b.abyMask, r.data() + 68, 4);
        if (!netRead(fd, "NET_Network_GetDNSList", 33, {}, &r, kDnsSize, kDnsSize)) return false;
        std::memcpy(b.abyDns, r.data(), kDnsSize);
        if (!netRead(fd, "NET_Network_GetDefaultGateway", 34, {}, &r, 68, kGatewaySize)) return false;
        std::memcpy(b.abyGateway, r.data() + 64, 4);
        if (!netRead(fd, "NET_GetWebServerPort", 35, {}, &r, kPortSize, kPortSize)) return false;
        b.wWebPort = rd16(r.data());
        if (!netRead(fd, "NET_GetMctpServerPort", 36, {}, &r, kPortSize, kPortSize)) return false;
        b.wMctpPort = rd16(r.data());
        VOR_LOG_DEBUG("WebServerPort %u, MCTPPORT %u", b.wWebPort, b.wMctpPort);
        if (!netRead(fd, "NET_GetPppoeAttr", 37, {}, &r, 0, sizeof b.stPppoe)) return false;
        vor::FillRecordFromBytes(&b.stPppoe, r.data(), r.size());
        if (!netRead(fd, "NET_GetDdnsAttr", 38, ddnsSel, &r, 0, sizeof b.stDdns)) return false;
        vor::FillRecordFromBytes(&b.stDdns, r.data(), r.size());
    }
    VOR_LOG_DEBUG("END BASIC:%s,MASK %s", dotted(b.abyIp).c_str(), dotted(b.abyMask).c_str());
    switch (area) {
        case 1: {
            _MobileNetSetting& m = rec->stMobile;
            m.dwMobilePort = 0;
            if (!netRead(fd, "NET_MOBILE_GetOwspAttr", 51, {}, &r, 4, kOwspSize)) return false;
            m.dwMobilePort = rd16(r.data());
            VOR_LOG_DEBUG("Mobile Port %u,Max User %u", m.dwMobilePort, rd16(r.data() + 2));
            if (!netRead(fd, "NET_MOBILE_GetAttr", 52, {}, &r, 8, kMobileSize)) return false;
            const uint32_t level = rd32(r.data() + 4);
            for (uint32_t i = 0; i < 4; ++i)
                if (kMobileLevels[i] == level) m.dwLevelIndex = i;
            return true;
        }
        case 2:
            // The whole record as declared, however many reads it takes.
            if (!netRead(fd, "NET_GetEmailAttr", 53, {}, &r, 0, sizeof rec->stEmail)) return false;
            vor::FillRecordFromBytes(&rec->stEmail, r.data(), r.size());
            return true;
        case 3: {
            _BWIpParameter_& f = rec->stFilter;
            std::memset(&f, 0, 4);
            if (!netRead(fd, "BWIP_GetAttr", 54, {}, &r, 0, sizeof f)) return false;
            vor::FillRecordFromBytes(&f, r.data(), r.size());
            VOR_LOG_DEBUG("MODE %d,BNUM %d,WNUM %d", f.byFilterMode, f.byBlockCount, f.byAllowCount);
            for (int i = 0; i < std::min<int>(f.byAllowCount, 6); ++i)
                VOR_LOG_DEBUG("ALLOW %s, enable %d,listbox num %d", printable(f.astAllow[i].abyAddr, 38).c_str(),
                              f.astAllow[i].byEnable, f.astAllow[i].byListBox);
            for (int i = 0; i < std::min<int>(f.byBlockCount, 6); ++i)
                VOR_LOG_DEBUG("BLOCK %s, enable %d,listbox num %d", printable(f.astBlock[i].abyAddr, 38).c_str(),
                              f.astBlock[i].byEnable, f.astBlock[i].byListBox);
            return true;
        }
        case 4:
            std::memset(&rec->stSms, 0, 4);
            if (!netRead(fd, "NETSMS_GetAttr", 55, {}, &r, 0, sizeof rec->stSms)) return false;
            vor::FillRecordFromBytes(&rec->stSms, r.data(), r.size());
            return true;
        case 5:
            std::memset(&rec->stFtp, 0, 4);
            if (!netRead(fd, "FTP_GetAttr", 56, {}, &r, 0, sizeof rec->stFtp)) return false;
            vor::FillRecordFromBytes(&rec->stFtp, r.data(), r.size());
            return true;
        case 6: {
            std::memset(&rec->stAdvanced, 0, 4);
            if (!netRead(fd, "SYS_GetDaylightAttr", 57, {}, &r, 0, sizeof rec->stAdvanced.stDaylight)) return false;
            vor::FillRecordFromBytes(&rec->stAdvanced.stDaylight, r.data(), r.size());
            if (!netRead(fd, "SYS_GetSystemAttr", 58, {}, &r, 0, sizeof rec->stAdvanced.stSystem)) return false;
            vor::FillRecordFromBytes(&rec->stAdvanced.stSystem, r.data(), r.size());
            std::lock_guard<std::mutex> l(m_cacheMutex);
            m_systemTVMode = rec->stAdvanced.stSystem;
            return true;
        }
        default: return true;
    }
}

int ZslbParser::SetNetwork(_NetworkSetting setting, int area) {
    if (area < 0 || area > 6) return 1;  // nothing of the device's is named
    const int fd = connectTo(m_mctpPort);
    const bool ok = fd >= 0 && setNetworkArea(fd, area, setting);
    if (fd >= 0) SysCloseSocket(fd);
    return ok ? 1 : 0;
}

bool ZslbParser::setNetworkArea(int fd, int area, _NetworkSetting& s) {
    std::vector<uint8_t> r;
    switch (area) {
        case 0: {
            _BasicNetSetting& b = s.stBasic;
            // S1, S2: the device's DHCP record with the flag set.
            if (!netRead(fd, "NET_Network_DHCP_Client_GetAttr", 31, {}, &r, kDhcpSize, kDhcpSize)) return false;
            wr32(r.data() + 64, b.dwDhcp);
            VOR_LOG_DEBUG("SET DHCP %u,AutoAllocDNS %u,NetDevName(%s)", b.dwDhcp, rd32(r.data() + 68),
                          printable(r.data(), 64).c_str());
            const mctp::Segment dhcp[] = {seg(r.data(), kDhcpSize)};
            if (!mctpAckOn(fd, "NET_Network_DHCP_Client_SetAttr", 32, dhcp, kNetAck)) return false;
            // S3, S4: the network device record with address and mask.
            const mctp::Segment key[] = {seg(s.abyDeviceHead, sizeof s.abyDeviceHead)};
            if (!netRead(fd, "NET_Network_GetNetdevAttr", 32, key, &r, kNetdevSize, kNetdevSize)) return false;
            std::memcpy(r.data() + 64, b.abyIp, 4);
            std::memcpy(r.data() + 68, b.abyMask, 4);
            const mctp::Segment netdev[] = {seg(s.abyDeviceHead, sizeof s.abyDeviceHead), seg(r.data(), kNetdevSize)};
            if (!mctpAckOn(fd, "NET_Network_SetNetdevAttr", 42, netdev, kNetAck)) return false;
            // S5: DNS servers.
            const mctp::Segment dns[] = {seg(b.abyDns, kDnsSize)};
            if (!mctpAckOn(fd, "NET_Network_SetDNSList", 43, dns, kNetAck)) return false;
            // S6, S7: the gateway record with its address.
            if (!netRead(fd, "NET_Network_GetDefaultGateway", 34, {}, &r, kGatewaySize, kGatewaySize)) return false;
            std::memcpy(r.data() + 64, b.abyGateway, 4);
            const mctp::Segment gw[] = {seg(r.data(), kGatewaySize)};
            if (!mctpAckOn(fd, "NET_Network_SetDefaultGateway", 44, gw, kNetAck)) return false;
            // S8, S9: ports.
            uint8_t web[2], mctpPort[2];
            wr16(web, b.wWebPort);
            wr16(mctpPort, b.wMctpPort);
            const mctp::Segment webSeg[] = {seg(web, 2)};
            const mctp::Segment mctpSeg[] = {seg(mctpPort, 2)};
            if (!mctpAckOn(fd, "NET_SetWebServerPort", 45, webSeg, kNetAck)) return false;
            if (!mctpAckOn(fd, "NET_SetMctpServerPort", 46, mctpSeg, kNetAck)) return false;
            // S10: PPPoE keeps mode 1; otherwise the mode follows DHCP (0 on, 2 off).
            if (b.stPppoe.dwMode != 1) b.stPppoe.dwMode = b.dwDhcp != 0 ? 0 : 2;
            const mctp::Segment pppoe[] = {seg(&b.stPppoe, sizeof b.stPppoe)};
            if (!mctpAckOn(fd, "NET_SetPppoeAttr", 47, pppoe, kNetAck)) return false;
            // S11: DDNS with its selector.
            const uint8_t selector[4] = {1, 0, 0, 0};
            const mctp::Segment ddns[] = {seg(&b.stDdns, sizeof b.stDdns), seg(selector, 4)};
            if (!mctpAckOn(fd, "NET_SetDdnsAttr", 48, ddns, kNetAck)) return false;
            // S12.
            if (saveFlashLenient(fd, 17) != 1) return false;
            // The device moves to its new address and ports: later connections follow.
            SysSleepMs(kAddressFollowMs);
            const std::string now = dotted(b.abyIp);
            {
                std::lock_guard<std::mutex> l(m_textMutex);
                if (now != m_address) {
                    VOR_LOG_INFO("ZSLB: device address now %s", now.c_str());
                    m_address = now;
                }
            }
            // The binary channel is served on the web server port, MCTP on its own.
            if (b.wWebPort != 0) m_port = b.wWebPort;
            if (b.wMctpPort != 0) m_mctpPort = b.wMctpPort;
            return true;
        }
        case 1: {
            const _MobileNetSetting& m = s.stMobile;
            if (!netRead(fd, "NET_MOBILE_GetAttr", 62, {}, &r, kMobileSize, kMobileSize)) return false;
            wr32(r.data() + 4, m.dwLevelIndex < 4 ? kMobileLevels[m.dwLevelIndex] : 0);
            const mctp::Segment mobile[] = {seg(r.data(), kMobileSize)};
            if (!mctpAckOn(fd, "NET_MOBILE_SetAttr", 63, mobile, kNetAck)) return false;
            if (!netRead(fd, "NET_MOBILE_GetOwspAttr", 51, {}, &r, kOwspSize, kOwspSize)) return false;
            wr16(r.data(), static_cast<uint16_t>(m.dwMobilePort));
            const mctp::Segment owsp[] = {seg(r.data(), kOwspSize)};
            if (!mctpAckOn(fd, "NET_MOBILE_SetOwspAttr", 60, owsp, kNetAck)) return false;
            return saveFlashLenient(fd, 17) == 1;
        }
        case 2: {
            const mctp::Segment email[] = {seg(&s.stEmail, sizeof s.stEmail)};
            return mctpAckOn(fd, "NET_SetEmailAttr", 63, email, kNetAck) &&
                   mctpAckOn(fd, "DEV_SaveFlash", 17, {}, kNetAck);
        }
        case 3: {
            const mctp::Segment filter[] = {seg(&s.stFilter, sizeof s.stFilter)};
            return mctpAckOn(fd, "BWIP_SetAttr", 64, filter, kNetAck);
        }
        case 4: {
            const mctp::Segment sms[] = {seg(&s.stSms, sizeof s.stSms)};
            return mctpAckOn(fd, "NETSMS_SetAttr", 65, sms, kNetAck) && mctpAckOn(fd, "DEV_SaveFlash", 17, {}, kNetAck);
        }
        case 5: {
            const mctp::Segment ftp[] = {seg(&s.stFtp, sizeof s.stFtp)};
            return mctpAckOn(fd, "FTP_SetAttr", 65, ftp, kNetAck);
        }
        case 6: {
            const mctp::Segment daylight[] = {seg(&s.stAdvanced.stDaylight, sizeof s.stAdvanced.stDaylight)};
            const mctp::Segment system[] = {seg(&s.stAdvanced.stSystem, sizeof s.stAdvanced.stSystem)};
            return mctpAckOn(fd, "SYS_SetDaylightAttr", 67, daylight, kNetAck) &&
                   mctpAckOn(fd, "SYS_SetSystemAttr", 68, system, kNetAck);
        }
        default: return true;
    }
}
