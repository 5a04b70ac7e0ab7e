// MCTP network settings against the fake ZSLB device: every call of every
// area as the device receives it (CSeq, Content-Length, Data-Lengths), the
// read-modify-write of the device's records, the PPPoE rule, the mobile level
// table, the SaveFlash rules, and the address and port follow-up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VORudero/AllStreamParser/zslb/ZslbParser.h"
#include "tests/fakes/ZslbFake.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/parsers/FakeInOrder.h"
#include "tests/parsers/LogCapture.h"

namespace {

using fakes::ZslbFake;
using fakes::ZslbFakeConfig;
using fakes::ZslbMctpRequest;

// Each test installs short timeouts, builds a Rig that joins one fake device to one parser, and
// then compares both ends: what the parser returns and what the fake recorded. Reads go through
// GetNetwork, which queues a record that GetNextNetwork hands out; writes go through SetNetwork
// with the same _NetworkSetting. The fake keeps its requests and records between operations, so a
// test notes the request count or copies a record before the step it judges. A write of area 0
// also moves the parser to the address and ports in the setting, so these must name the fake
// whenever more calls are to reach it.
kit::ScopedLimits::Values fast() { return {.connectMs = 2000, .recvMs = 1000, .sendMs = 2000, .sleepPercent = 5}; }

ZslbFakeConfig loopback(ZslbFakeConfig c = {}) {
    c.ip[0] = 127, c.ip[1] = 0, c.ip[2] = 0, c.ip[3] = 1;
    return c;
}

// Member order matters: the fake is built first because inOrder binds to it and the constructor
// body asks it for its ports. Destruction runs backwards, so the parser is gone before the fake it
// talks to.
struct Rig {
    ZslbFake fake;
    testorder::FakeInOrder inOrder{fake};
    ZslbParser p;
    explicit Rig(ZslbFakeConfig cfg = loopback()) : fake(fakes::FakeOptions{}, std::move(cfg)) {
        p.InitSetupPort(fake.mctpPort());
        // Prepare takes writable char pointers, hence named strings instead of literals; they live
        // only until the constructor returns.
        std::string a = "127.0.0.1", u = "Admin", pw = "pw";
        p.Prepare(a.data(), fake.port(), u.data(), pw.data(), 0, 0);
    }
    // Reads an area and takes its record.
    bool get(int area, _NetworkSetting* out) {
        // A read counts only if it queues exactly one record: the first take must give a record
        // and the second must give null. A record left over from an earlier read would make the
        // result false.
        if (p.GetNetwork(area) != 1) return false;
        _NetworkSetting* r = p.GetNextNetwork();
        if (r == nullptr) return false;
        *out = *r;
        return p.GetNextNetwork() == nullptr;
    }
    // A setting that keeps the parser on the fake's address and ports.
    _NetworkSetting basic() {
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        // A failed read is reported, but a setting is still returned.
        _NetworkSetting s{};
        EXPECT_TRUE(get(0, &s));
        // The port stored in the device's record can differ from the one the fake listens on (one
        // test stores 80), and an area 0 write makes the parser use what the setting says.
        s.stBasic.wWebPort = fake.port();
        s.stBasic.wMctpPort = fake.mctpPort();
        return s;
    }
    // The count before an operation is also the index of that operation's first request.
    size_t requests() const { return fake.mctpRequests().size(); }
};

struct Step {
    const char* name;
    const char* call;
    // Fixed by the place of the call, not a running counter: S2 and S3 both carry 32, and
    // NET_MOBILE_GetAttr carries 52 in a read but 62 in a write.
    int cseq;
    // In the tables this is 15 plus, for each data segment, 31, the number of digits in its size
    // and the size itself. G3 gives 15 + 31 + 2 + 64 = 112; S11 gives 15 + (31 + 3 + 336) + (31 +
    // 1 + 4) = 421.
    size_t contentLength;
    std::vector<size_t> dataLengths;
};

// Matches the requests of one operation to its table in order, so a missing, extra or reordered
// call fails.
void expectSteps(const std::vector<ZslbMctpRequest>& got, const std::vector<Step>& want) {
    // A mismatch has to end the helper, since got[i] below could run past the end. With two empty
    // lists the loop body never runs, so got[0] is not touched.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const Step& w = want[i];
        SCOPED_TRACE(w.name);
        EXPECT_EQ(got[i].requestLine, std::string("REMOTE HI_SRDK_") + w.call + " MCTP/1.0");
        // The line breaks on both sides make the number match whole: 3 would not be found in
        // CSeq:32.
        EXPECT_NE(got[i].head.find("\r\nCSeq:" + std::to_string(w.cseq) + "\r\n"), std::string::npos);
        EXPECT_EQ(got[i].contentLength, w.contentLength);
        std::vector<size_t> lengths;
        for (const auto& s : got[i].segments) lengths.push_back(s.size());
        EXPECT_EQ(lengths, w.dataLengths);
        EXPECT_EQ(got[i].connection, got[0].connection);  // one connection per operation
    }
}

// Shared by all eight read lists: a read starts with the device info, which supplies the 64-byte
// key that G3 sends back.
const Step G1{"G1", "DEV_GetDeviceInfo", 30, 15, {}};

TEST(MctpNetwork, EveryCallOfEveryArea) {
    kit::ScopedLimits limits(fast());
    const std::vector<std::vector<Step>> reads = {
        {G1,
         {"G2", "NET_Network_DHCP_Client_GetAttr", 31, 15, {}},
         {"G3", "NET_Network_GetNetdevAttr", 32, 112, {64}},
         {"G4", "NET_Network_GetDNSList", 33, 15, {}},
         {"G5", "NET_Network_GetDefaultGateway", 34, 15, {}},
         {"G6", "NET_GetWebServerPort", 35, 15, {}},
         {"G7", "NET_GetMctpServerPort", 36, 15, {}},
         {"G8", "NET_GetPppoeAttr", 37, 15, {}},
         {"G9", "NET_GetDdnsAttr", 38, 51, {4}}},
        {G1, {"G10", "NET_MOBILE_GetOwspAttr", 51, 15, {}}, {"G11", "NET_MOBILE_GetAttr", 52, 15, {}}},
        {G1, {"G12", "NET_GetEmailAttr", 53, 15, {}}},
        {G1, {"G13", "BWIP_GetAttr", 54, 15, {}}},
        {G1, {"G14", "NETSMS_GetAttr", 55, 15, {}}},
        {G1, {"G15", "FTP_GetAttr", 56, 15, {}}},
        {G1, {"G16", "SYS_GetDaylightAttr", 57, 15, {}}, {"G17", "SYS_GetSystemAttr", 58, 15, {}}},
        {G1},  // any other area: the device key alone
    };
    // The DHCP, network device, gateway and mobile records are fetched before they are set,
    // because the setting covers only part of them; areas 2 to 6 send their records with no read
    // first. DEV_SaveFlash closes the writes of areas 0, 1, 2 and 4 and is absent from 3, 5 and 6.
    const std::vector<std::vector<Step>> writes = {
        {{"S1", "NET_Network_DHCP_Client_GetAttr", 31, 15, {}},
         {"S2", "NET_Network_DHCP_Client_SetAttr", 32, 153, {104}},
         {"S3", "NET_Network_GetNetdevAttr", 32, 112, {64}},
         {"S4", "NET_Network_SetNetdevAttr", 42, 258, {64, 112}},
         {"S5", "NET_Network_SetDNSList", 43, 55, {8}},
         {"S6", "NET_Network_GetDefaultGateway", 34, 15, {}},
         {"S7", "NET_Network_SetDefaultGateway", 44, 120, {72}},
         {"S8", "NET_SetWebServerPort", 45, 49, {2}},
         {"S9", "NET_SetMctpServerPort", 46, 49, {2}},
         {"S10", "NET_SetPppoeAttr", 47, 249, {200}},
         {"S11", "NET_SetDdnsAttr", 48, 421, {336, 4}},
         {"S12", "DEV_SaveFlash", 17, 15, {}}},
        {{"S14", "NET_MOBILE_GetAttr", 62, 15, {}},
         {"S15", "NET_MOBILE_SetAttr", 63, 96, {48}},
         {"S16", "NET_MOBILE_GetOwspAttr", 51, 15, {}},
         {"S17", "NET_MOBILE_SetOwspAttr", 60, 88, {40}},
         {"S18", "DEV_SaveFlash", 17, 15, {}}},
        {{"S19", "NET_SetEmailAttr", 63, 3426, {3376}}, {"S20", "DEV_SaveFlash", 17, 15, {}}},
        {{"S21", "BWIP_SetAttr", 64, 569, {520}}},
        {{"S22", "NETSMS_SetAttr", 65, 209, {160}}, {"S23", "DEV_SaveFlash", 17, 15, {}}},
        {{"S24", "FTP_SetAttr", 65, 173, {124}}},
        {{"S25", "SYS_SetDaylightAttr", 67, 96, {48}}, {"S26", "SYS_SetSystemAttr", 68, 104, {56}}},
        {},  // any other area: nothing sent
    };
    // One Rig serves all areas, so a write that moved the parser elsewhere would break the areas
    // after it.
    Rig rig;
    for (int area = 0; area <= 7; ++area) {
        SCOPED_TRACE("area " + std::to_string(area));
        size_t from = rig.requests();
        _NetworkSetting s{};
        ASSERT_TRUE(rig.get(area, &s));
        auto all = rig.fake.mctpRequests();
        expectSteps({all.begin() + static_cast<long>(from), all.end()}, reads[static_cast<size_t>(area)]);
        const kit::Bytes info = rig.fake.deviceInfo();
        // The key is the first 64 bytes of the device info, and the record carries it whatever the
        // area.
        EXPECT_EQ(kit::Bytes(s.abyDeviceHead, s.abyDeviceHead + 64), kit::Bytes(info.begin(), info.begin() + 64));
        s.stBasic.wWebPort = rig.fake.port();
        s.stBasic.wMctpPort = rig.fake.mctpPort();
        from = rig.requests();
        ASSERT_EQ(rig.p.SetNetwork(s, area), 1);
        // The variable holds a copy made before the write, so the list has to be fetched again to
        // contain the write's requests.
        all = rig.fake.mctpRequests();
        expectSteps({all.begin() + static_cast<long>(from), all.end()}, writes[static_cast<size_t>(area)]);
    }
}

TEST(MctpNetwork, BasicAreaReadModifyWrite) {
    kit::ScopedLimits limits(fast());
    // 80 is only the value in the device's port record. The fake still listens on its own port,
    // which Rig passes to Prepare, so the connection works all the same.
    Rig rig(loopback({.webPort = 80}));
    // Copied before the write, because the expected results are built from the old bytes.
    const kit::Bytes dhcp = rig.fake.record("dhcp"), netdev = rig.fake.record("netdev"), gateway = rig.fake.record("gateway");
    _NetworkSetting s{};
    ASSERT_TRUE(rig.get(0, &s));
    const _BasicNetSetting& b = s.stBasic;
    EXPECT_EQ(b.dwDhcp, 1u);
    EXPECT_EQ(kit::Bytes(b.abyIp, b.abyIp + 4), (kit::Bytes{127, 0, 0, 1}));
    EXPECT_EQ(kit::Bytes(b.abyMask, b.abyMask + 4), (kit::Bytes{255, 255, 255, 0}));
    EXPECT_EQ(kit::Bytes(b.abyDns, b.abyDns + 8), rig.fake.record("dns"));
    EXPECT_EQ(kit::Bytes(b.abyGateway, b.abyGateway + 4), kit::Bytes(gateway.begin() + 64, gateway.begin() + 68));
    EXPECT_EQ(b.wWebPort, 80);  // 50 00
    EXPECT_EQ(rig.fake.record("webPort"), (kit::Bytes{0x50, 0x00}));
    EXPECT_EQ(b.wMctpPort, 8000);
    EXPECT_EQ(kit::BytesOf(b.stPppoe), rig.fake.record("pppoe"));
    EXPECT_EQ(kit::BytesOf(b.stDdns), rig.fake.record("ddns"));
    // G3 sends the device key it just read.
    const auto key = rig.fake.mctpRequests().at(2);
    // Requests count from 0, so at(2) is G3 and at(8) below is G9.
    EXPECT_EQ(key.segments.at(0), kit::Bytes(s.abyDeviceHead, s.abyDeviceHead + 64));
    EXPECT_EQ(rig.fake.mctpRequests().at(8).segments.at(0), (kit::Bytes{1, 0, 0, 0}));  // the DDNS selector

    // Change what the setting carries; everything else of the device's records comes back as it was.
    _NetworkSetting w = s;
    w.stBasic.dwDhcp = 0;
    w.stBasic.abyMask[3] = 128;
    w.stBasic.abyGateway[0] = 10;
    w.stBasic.abyDns[0] = 9;
    w.stBasic.wWebPort = rig.fake.port();
    w.stBasic.wMctpPort = rig.fake.mctpPort();
    // A mode other than 0, 1 or 2, to show where it ends up when DHCP is off.
    w.stBasic.stPppoe.dwMode = 7;
    ASSERT_EQ(rig.p.SetNetwork(w, 0), 1);
    kit::Bytes want = dhcp;
    // The DHCP flag is the 32-bit word at offset 64; going from 1 to 0 clears it and leaves the
    // bytes around it.
    std::fill(want.begin() + 64, want.begin() + 68, 0);
    EXPECT_EQ(rig.fake.record("dhcp"), want);
    want = netdev;
    // The mask lies at offsets 68 to 71, so abyMask[3] lands on 71.
    want[71] = 128;
    EXPECT_EQ(rig.fake.record("netdev"), want);
    want = gateway;
    want[64] = 10;
    EXPECT_EQ(rig.fake.record("gateway"), want);
    EXPECT_EQ(rig.fake.record("dns")[0], 9);
    EXPECT_EQ(kit::ByteReader(rig.fake.record("webPort")).le16(0), rig.fake.port());
    kit::Bytes pppoe = kit::BytesOf(w.stBasic.stPppoe);
    // The record starts with the mode, low byte first, so putting 2 over the 7 in byte 0 gives the
    // whole word the device should hold.
    pppoe[0] = 2;  // mode 7 with DHCP off
    EXPECT_EQ(rig.fake.record("pppoe"), pppoe);
    const kit::Bytes ddns = rig.fake.record("ddns");
    EXPECT_EQ(ddns, kit::BytesOf(w.stBasic.stDdns));
}

TEST(MctpNetwork, PppoeRule) {
    kit::ScopedLimits limits(fast());
    struct Case {
        uint32_t dhcp, mode, sent;
    };
    // Mode 1 passes as it is with DHCP on or off. Modes 0 and 2 give way to the DHCP flag: 0 is
    // sent when it is on and 2 when it is off, so {1, 2} sends 0 and {0, 0} sends 2.
    const Case cases[] = {{1, 2, 0}, {0, 0, 2}, {1, 1, 1}, {0, 1, 1}, {1, 0, 0}, {0, 2, 2}};
    Rig rig;
    _NetworkSetting s = rig.basic();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dhcp) + "/" + std::to_string(c.mode));
        s.stBasic.dwDhcp = c.dhcp;
        s.stBasic.stPppoe.dwMode = c.mode;
        ASSERT_EQ(rig.p.SetNetwork(s, 0), 1);
        EXPECT_EQ(kit::ByteReader(rig.fake.record("pppoe")).le32(0), c.sent);
        EXPECT_EQ(s.stBasic.stPppoe.dwMode, c.mode);  // the caller's record is not changed
    }
}

TEST(MctpNetwork, MobileLevelsAndPorts) {
    kit::ScopedLimits limits(fast());
    // A level in the table is 32 * (index + 1): 96 is 3 * 32, so index 2. 48 falls between two
    // entries.
    for (auto [level, index] : std::vector<std::pair<uint32_t, uint32_t>>{{32, 0}, {64, 1}, {96, 2}, {128, 3}, {48, 0}}) {
        SCOPED_TRACE(level);
        Rig rig(loopback({.mobileLevel = level}));
        _NetworkSetting s{};
        ASSERT_EQ(rig.p.GetNetwork(1), 1);  // a level outside the table leaves the new record's 0
        std::memcpy(&s, rig.p.GetNextNetwork(), sizeof s);
        EXPECT_EQ(s.stMobile.dwMobilePort, 34567u);
        EXPECT_EQ(s.stMobile.dwLevelIndex, index);
    }
    Rig rig;
    const kit::Bytes mobile = rig.fake.record("mobile"), owsp = rig.fake.record("owsp");
    // Index 3 sends 128; index 5 is past the table and sends 0.
    for (auto [index, sent] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 32}, {3, 128}, {5, 0}}) {
        _NetworkSetting s{};
        s.stMobile.dwLevelIndex = index;
        s.stMobile.dwMobilePort = 0x12345678;  // the low 16 bits
        ASSERT_EQ(rig.p.SetNetwork(s, 1), 1);
        kit::Bytes want = mobile;
        // The level is a little-endian word at offset 4: 128 gives the bytes 80 00 00 00.
        for (int i = 0; i < 4; ++i) want[4 + i] = static_cast<uint8_t>(sent >> (8 * i));
        EXPECT_EQ(rig.fake.record("mobile"), want);
        want = owsp;
        // The port 0x5678 goes out as 78 56. Bytes 2 and 3 keep the device's values, although the
        // setting has 0x1234 in its upper half.
        want[0] = 0x78;
        want[1] = 0x56;
        EXPECT_EQ(rig.fake.record("owsp"), want);
    }
}

TEST(MctpNetwork, WholeRecordsRoundTripUnderSplitReplies) {
    kit::ScopedLimits limits(fast());
    // The same replies come whole, cut at offset 100 or cut in varying pieces. The parser has to
    // go on receiving until a record is complete, so the results must not differ.
    const kit::SplitPolicy splits[] = {kit::SplitPolicy::Whole(), kit::SplitPolicy::AtOffset(100),
                                       kit::SplitPolicy::Random(11, 700)};
    for (const auto& split : splits) {
        SCOPED_TRACE(split.name());
        Rig rig(loopback({.mctpSplit = split}));
        struct Area {
            int area;
            const char* record;
            size_t offset, size;
        };
        // Area 6 holds two records back to back in stAdvanced, 48 bytes of daylight data and then
        // 56 bytes of system data, hence the + 48.
        const Area areas[] = {{2, "email", offsetof(_NetworkSetting, stEmail), 3376},
                              {3, "bwip", offsetof(_NetworkSetting, stFilter), 520},
                              {4, "sms", offsetof(_NetworkSetting, stSms), 160},
                              {5, "ftp", offsetof(_NetworkSetting, stFtp), 124},
                              {6, "daylight", offsetof(_NetworkSetting, stAdvanced), 48},
                              {6, "system", offsetof(_NetworkSetting, stAdvanced) + 48, 56}};
        for (const Area& a : areas) {
            SCOPED_TRACE(a.record);
            // Taken before the write, so the last comparison shows that writing back unmodified
            // data changes no byte.
            const kit::Bytes device = rig.fake.record(a.record);
            _NetworkSetting s{};
            ASSERT_TRUE(rig.get(a.area, &s));
            const auto* p = reinterpret_cast<const uint8_t*>(&s) + a.offset;
            EXPECT_EQ(kit::Bytes(p, p + a.size), device);  // arrived whole, even in pieces
            ASSERT_EQ(rig.p.SetNetwork(s, a.area), 1);
            EXPECT_EQ(rig.fake.record(a.record), device);
        }
    }
}

TEST(MctpNetwork, SystemAttributesSetTheVideoSystem) {
    kit::ScopedLimits limits(fast());
    Rig rig(loopback({.videoSystem = 2}));
    _NetworkSetting s{};
    ASSERT_TRUE(rig.get(6, &s));
    EXPECT_EQ(s.stAdvanced.stSystem.u32VideoSystem, 2u);
    // The channel settings then report it; writing the attributes does not change it.
    s.stAdvanced.stSystem.u32VideoSystem = 1;
    ASSERT_EQ(rig.p.SetNetwork(s, 6), 1);
    // The video system is the second word of the system record, so the written 1 shows up at
    // offset 4.
    EXPECT_EQ(kit::ByteReader(rig.fake.record("system")).le32(4), 1u);
}

TEST(MctpNetwork, FailuresQueueNothingAndStop) {
    kit::ScopedLimits limits(fast());
    {
        // The eighth of the nine reads is refused, so seven have already succeeded when the
        // operation fails. Nothing of them may reach the queue.
        Rig rig(loopback({.refuse = {"NET_GetPppoeAttr"}}));
        EXPECT_EQ(rig.p.GetNetwork(0), 0);
        EXPECT_EQ(rig.p.GetNextNetwork(), nullptr);
        // The refused call is the last one seen: G9 is not sent after it.
        EXPECT_EQ(rig.fake.mctpRequests().back().requestLine, "REMOTE HI_SRDK_NET_GetPppoeAttr MCTP/1.0");
        // The record went back to the pool: the next read takes and queues one.
        EXPECT_EQ(rig.p.GetNetwork(5), 1);
        EXPECT_NE(rig.p.GetNextNetwork(), nullptr);
    }
    {
        Rig rig(loopback({.refuse = {"NET_Network_DHCP_Client_SetAttr"}}));
        _NetworkSetting s = rig.basic();
        const size_t from = rig.requests();
        EXPECT_EQ(rig.p.SetNetwork(s, 0), 0);
        // These are S1 and S2: the DHCP record is read, its write is refused, and the other
        // records stay untouched.
        EXPECT_EQ(rig.requests() - from, 2u);  // nothing after the refused write
    }
    {
        // SaveFlash: areas 0 and 1 take a reply without the status line, area 2 does not;
        // a status line without the return code fails every area; silence fails too.
        struct Case {
            std::string reply;
            int area, result;
        };
        const Case cases[] = {
            {"HELLO\r\n\r\n", 0, 1}, {"HELLO\r\n\r\n", 1, 1}, {"HELLO\r\n\r\n", 2, 0},
            {"MCTP/1.0 200 OK\r\nReturn-Code:5\r\n\r\n", 0, 0}, {"MCTP/1.0 200 OK\r\nReturn-Code:5\r\n\r\n", 1, 0},
            {"MCTP/1.0 200 OK\r\nReturn-Code:5\r\n\r\n", 4, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.reply + " area " + std::to_string(c.area));
            Rig rig(loopback({.saveFlashRaw = c.reply}));
            _NetworkSetting s = rig.basic();
            EXPECT_EQ(rig.p.SetNetwork(s, c.area), c.result);
        }
        Rig silent(loopback({.silentSaveFlash = true}));
        _NetworkSetting s = silent.basic();
        EXPECT_EQ(silent.p.SetNetwork(s, 0), 0);
    }
}

TEST(MctpNetwork, AddressAndPortsFollowTheDevice) {
    kit::ScopedLimits limits(fast());
    for (const char* moved : {"127.0.0.12", "127.0.0.2"}) {
        SCOPED_TRACE(moved);
        Rig rig;
        _NetworkSetting s = rig.basic();
        unsigned a, b, c, d;
        ASSERT_EQ(std::sscanf(moved, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
        s.stBasic.abyIp[3] = static_cast<uint8_t>(d);
        // The write itself succeeds because its calls share one connection, opened to the old
        // address; the move shows from the next operation on.
        ASSERT_EQ(rig.p.SetNetwork(s, 0), 1);
        // The device listens on 127.0.0.1 only: later calls go to the new address and find nothing.
        const size_t before = rig.requests();
        EXPECT_EQ(rig.p.GetNetwork(7), 0);
        EXPECT_EQ(rig.requests(), before);
    }
    {
        // Ports: MCTP follows the MCTP server port, the binary channel the web server port.
        Rig rig;
        // Plays the device after it has moved to new ports, while the write itself still goes to
        // the first fake.
        ZslbFake other(fakes::FakeOptions{}, loopback());
        _NetworkSetting s = rig.basic();
        s.stBasic.wWebPort = other.port();
        s.stBasic.wMctpPort = other.mctpPort();
        ASSERT_EQ(rig.p.SetNetwork(s, 0), 1);
        EXPECT_EQ(rig.p.GetNetwork(7), 1);
        // Area 7 sends the device info call alone, so one request here shows that the MCTP port
        // moved.
        EXPECT_EQ(other.mctpRequests().size(), 1u);
        // The channel count is asked over the binary channel as request 10, so whichever fake
        // received it shows where that channel went.
        EXPECT_EQ(rig.p.GetChannelNum(), 16);
        EXPECT_EQ(other.binaryRequests(10).size(), 1u);
        EXPECT_TRUE(rig.fake.binaryRequests(10).empty());
    }
}

TEST(MctpNetwork, PasswordsStayOutOfTheLog) {
    kit::ScopedLimits limits(fast());
    testlog::LogCapture log;  // every level
    Rig rig;
    _NetworkSetting s = rig.basic();
    std::strcpy(s.stBasic.stPppoe.szText3, "PppSecret1");
    std::strcpy(s.stBasic.stDdns.szPassword, "DdnsSecret2");
    std::strcpy(s.stFtp.szText3, "FtpSecret3");
    // The marked passwords sit in areas 0 and 5. Writing and then reading every area sends them
    // through the log in both directions.
    for (int area = 0; area <= 6; ++area) {
        ASSERT_EQ(rig.p.SetNetwork(s, area), 1);
        _NetworkSetting r{};
        ASSERT_TRUE(rig.get(area, &r));
    }
    for (const char* secret : {"PppSecret1", "DdnsSecret2", "FtpSecret3"}) EXPECT_EQ(log.text().find(secret), std::string::npos);
    // A line known to be logged shows that the capture works; an empty log would also satisfy the
    // searches above.
    EXPECT_NE(log.text().find("END BASIC:127.0.0.1,MASK 255.255.255.0"), std::string::npos);
}

}  // namespace
