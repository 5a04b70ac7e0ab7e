// OWSP wire codec and packet framer: requests byte for byte against the wire
// tables (built here with the kit's builders), cutting and item reading, the
// framer under every split policy, hostile lengths, and the DDNS texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VORudero/AllStreamParser/owsp/Owsp.h"
#include "VORudero/AllStreamParser/owsp/OwspParser.h"
#include "tests/fakes/OwspWire.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Split.h"

namespace {

using kit::Bytes;
using kit::ByteWriter;
namespace wire = fakes::owsp;

Bytes toBytes(const uint8_t* p, size_t n) { return Bytes(p, p + n); }
template <size_t N>
Bytes toBytes(const std::array<uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

// ---- requests ----

TEST(OwspRequests, LoginPacketFollowsTheTable) {
    owsp::LoginPacket p;
    ASSERT_TRUE(owsp::BuildLogin("admin", "12345", 3, &p));
    // The first word is big-endian and counts what follows it: 4 bytes of the second word, an item
    // of 4 + 4 and an item of 4 + 56 make 72. Everything after it is little-endian, and each item
    // opens with its type and the length of its value.
    const Bytes expected = ByteWriter()
                               .be32(72)
                               .le32(1)
                               .le16(40).le16(4).le16(4).le16(4)
                               .le16(41).le16(56)
                               .fixedText("admin", 32)
                               .fixedText("12345", 16)
                               .le32(0).u8(0).u8(3).zeros(2);
    EXPECT_EQ(toBytes(p), expected);
}

TEST(OwspRequests, LoginRefusesTextsThatWouldBeCut) {
    owsp::LoginPacket p;
    // The fields are 32 and 16 bytes and must keep a terminating zero, so 31 and 15 characters are
    // the longest texts accepted. One more in either is refused, not shortened.
    const std::string user31(31, 'u'), pass15(15, 'p');
    EXPECT_TRUE(owsp::BuildLogin(user31, pass15, 0, &p));
    // The name starts at 20: two words (8), the first item (8) and the head of the second (4). The
    // password follows 32 bytes later.
    EXPECT_EQ(p[20 + 30], 'u');
    EXPECT_EQ(p[20 + 31], 0);  // the terminator stays
    EXPECT_EQ(p[20 + 32 + 15], 0);
    EXPECT_FALSE(owsp::BuildLogin(user31 + "u", pass15, 0, &p));
    EXPECT_FALSE(owsp::BuildLogin(user31, pass15 + "p", 0, &p));
}

TEST(OwspRequests, PtzAndChannelSwitchPackets) {
    // 16 counts the second word (4), the item head (4) and the value (8). The two arguments land
    // in neighbouring bytes in call order; unequal values make a swap visible, and the zero row
    // shows that nothing else depends on them.
    EXPECT_EQ(toBytes(owsp::BuildPtz(2, 9)),
              Bytes(ByteWriter().be32(16).le32(0).le16(51).le16(8).le32(1).u8(2).u8(9).le16(0)));
    EXPECT_EQ(toBytes(owsp::BuildPtz(0, 0)),
              Bytes(ByteWriter().be32(16).le32(0).le16(51).le16(8).le32(1).u8(0).u8(0).le16(0)));
    EXPECT_EQ(toBytes(owsp::BuildChannelSwitch(1, 5)),
              Bytes(ByteWriter().be32(16).le32(0).le16(64).le16(8).le32(0).u8(1).u8(5).le16(0)));
}

// ---- cutting ----

TEST(OwspCut, LengthsAndCompleteness) {
    struct Case {
        Bytes bytes;
        owsp::Cut::Kind kind;
        size_t total;
    };
    const Bytes packet = wire::Packet({wire::LoginResultItem(1)});
    // The length leaves out its own four bytes, so a packet takes length + 4: 4 gives 8, and
    // 524284 gives 524288, the whole buffer. Under 4 there is no room for the second word. A bad
    // length is reported as soon as its four bytes are there, without waiting for more. The last
    // row guards the sum: 0xFFFFFFFF + 4 would wrap to 3 in 32 bits and look small.
    const Case cases[] = {
        {{}, owsp::Cut::NeedMore, 0},
        {{0, 0, 0}, owsp::Cut::NeedMore, 0},
        {Bytes(packet.begin(), packet.end() - 1), owsp::Cut::NeedMore, 0},
        {packet, owsp::Cut::Packet, packet.size()},
        {ByteWriter().be32(4).le32(0), owsp::Cut::Packet, 8},  // a packet without items
        {ByteWriter().be32(0), owsp::Cut::Bad, 0},
        {ByteWriter().be32(3).le32(0), owsp::Cut::Bad, 0},
        {ByteWriter().be32(524284), owsp::Cut::NeedMore, 0},  // just fits the stream buffer
        {ByteWriter().be32(524285), owsp::Cut::Bad, 0},       // never could
        {ByteWriter().be32(0xFFFFFFFF), owsp::Cut::Bad, 0},
    };
    for (const Case& c : cases) {
        const owsp::Cut cut = owsp::CutPacket(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(cut.kind, c.kind) << ::testing::PrintToString(c.bytes);
        // `total` is zero unless a packet was cut, so a caller must look at `kind` before it
        // advances by `total`.
        EXPECT_EQ(cut.total, c.total);
    }
}

TEST(OwspCut, ItemsEndOverrunAndShortValues) {
    // Three items in a row: a good one, an empty one of type 99, and one that claims 9 bytes where
    // 2 are left. `at` carries the position from call to call.
    const Bytes area = ByteWriter().bytes(wire::LoginResultItem(5)).le16(99).le16(0).le16(77).le16(9).u8(1).u8(2);
    size_t at = 0;
    owsp::Item item;
    ASSERT_EQ(owsp::NextItem(area.data(), area.size(), &at, &item), owsp::Next::Item);
    uint16_t code = 0;
    EXPECT_TRUE(owsp::ReadLoginResult(item, &code));
    EXPECT_EQ(code, 5);
    ASSERT_EQ(owsp::NextItem(area.data(), area.size(), &at, &item), owsp::Next::Item);
    EXPECT_EQ(item.type, 99);
    EXPECT_EQ(item.length, 0);
    uint32_t stamp = 7;
    EXPECT_FALSE(owsp::ReadFrameTimeStamp(item, &stamp));  // too short: nothing read
    EXPECT_EQ(stamp, 7u);
    // Six bytes remain, enough for an item head, so the walk reads it and finds the value too
    // long. That is told apart from a normal end.
    EXPECT_EQ(owsp::NextItem(area.data(), area.size(), &at, &item), owsp::Next::Overrun);

    // Four bytes or fewer left: the walk ends there.
    const Bytes tail = ByteWriter().bytes(wire::LoginResultItem(1)).le16(100).le16(0);
    at = 0;
    ASSERT_EQ(owsp::NextItem(tail.data(), tail.size(), &at, &item), owsp::Next::Item);
    // The head left here is complete and has length 0, yet the walk ends. The empty item of type
    // 99 above was returned because more bytes stood behind it.
    EXPECT_EQ(owsp::NextItem(tail.data(), tail.size(), &at, &item), owsp::Next::End);

    // The least each reader needs.
    const uint8_t zeros[80] = {};
    // `size` is the shortest value the reader accepts; each reader is tried one byte below it and
    // exactly at it.
    struct Need {
        uint16_t size;
        bool (*read)(const owsp::Item&);
    };
    const Need needs[] = {
        {2, [](const owsp::Item& i) { uint16_t v; return owsp::ReadLoginResult(i, &v); }},
        {16, [](const owsp::Item& i) { owsp::Alarm a; return owsp::ReadAlarm(i, &a); }},
        {69, [](const owsp::Item& i) { uint8_t v; return owsp::ReadDeviceChannels(i, &v); }},
        {12, [](const owsp::Item& i) { uint32_t v; return owsp::ReadFrameTimeStamp(i, &v); }},
    };
    for (const Need& n : needs) {
        // The type is 0 for all four readers and they still succeed at full size, so they check
        // the length and not the type. Picking the reader that fits the type is up to the caller.
        // The 80 zero bytes cover the largest need, 69.
        EXPECT_FALSE(n.read(owsp::Item{0, static_cast<uint16_t>(n.size - 1), zeros})) << n.size;
        EXPECT_TRUE(n.read(owsp::Item{0, n.size, zeros})) << n.size;
    }
}

// ---- the framer, through the class ----

struct Collected {
    // Parallel vectors: index i in each belongs to the same frame, in the order the parser handed
    // them out.
    std::vector<Bytes> payloads;
    std::vector<uint32_t> stamps;
    std::vector<uint32_t> types;
};

// Takes frames until the parser returns null, which leaves its queue empty. Payloads are copied at
// once, so the later comparison does not depend on how long a returned frame stays valid. The
// fields expected to be zero are checked for each frame on the way.
Collected drain(OwspParser& p) {
    Collected c;
    while (FrameInfo* f = p.GetNextFrame()) {
        c.payloads.push_back(toBytes(reinterpret_cast<const uint8_t*>(f->pContent), f->nLength));
        c.stamps.push_back(f->nTimeStamp);
        c.types.push_back(f->nFrameType);
        EXPECT_EQ(f->nCodecType, 0u);
        EXPECT_EQ(f->nFrameRate, 0u);
        EXPECT_EQ(f->nWidth, 0);
        EXPECT_EQ(f->nReserved6, 0u);
    }
    return c;
}

// Bytes step by 7 from the seed and wrap at 256: seed 1 gives 1, 8, 15. Frames with different
// seeds differ from their first byte on, so a swapped, shifted or cut payload does not compare
// equal.
Bytes frameBytes(uint8_t seed, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

TEST(OwspFramer, FramesSurviveEverySplit) {
    // Unequal sizes, down to a single byte, so that a cut can fall inside a length, an item head
    // or a value.
    const Bytes f1 = frameBytes(1, 37), f2 = frameBytes(2, 5), f3 = frameBytes(3, 61), f4 = frameBytes(4, 1);
    // Two packets; the first holds info + two frames (same stamp), the second uses
    // the other item types and a type nobody reads.
    const Bytes stream = kit::Coalesce({
        wire::Packet({wire::LoginResultItem(1), wire::DeviceInfoItem(8), wire::FrameInfoItem(4000),
                      wire::FrameItem(100, f1.data(), f1.size()), wire::FrameItem(102, f2.data(), f2.size())}),
        wire::Packet({wire::Item(555, Bytes(9, 0xAB)), wire::FrameInfoItem(4040, 115),
                      wire::FrameItem(116, f3.data(), f3.size()), wire::FrameInfoItem(4080, 99),
                      wire::FrameItem(118, f4.data(), f4.size())}),
    });
    for (const kit::SplitPolicy& policy : kit::AllSplits(stream.size())) {
        // A new parser per policy, since bytes or frames left from one split would hide or cause a
        // failure in the next.
        OwspParser p;
        p.SetStatus(Statue_CONNECTED);
        for (const Bytes& piece : policy.split(stream)) p.InputData(piece.data(), static_cast<int>(piece.size()));
        const Collected c = drain(p);
        ASSERT_EQ(c.payloads, (std::vector<Bytes>{f1, f2, f3, f4})) << policy.name();
        // No info item stands between the first two frames, so both carry 4000: a stamp holds
        // until the next info item replaces it.
        EXPECT_EQ(c.stamps, (std::vector<uint32_t>{4000, 4000, 4040, 4080})) << policy.name();
        // Items 100 and 116 come out as type 1, items 102 and 118 as type 0.
        EXPECT_EQ(c.types, (std::vector<uint32_t>{1, 0, 1, 0})) << policy.name();
        EXPECT_EQ(p.GetStatus(), Statue_PLAYING) << policy.name();
        EXPECT_EQ(p.GetChannelNum(), 8) << policy.name();
    }
}

TEST(OwspFramer, LoginResultCodes) {
    struct Case {
        uint16_t code;
        int status;
    };
    // Code 1 leaves the status as it was; 9 and 20 share the channel error. Codes 7 and 0 stand
    // for those without a meaning of their own, which end as a network error.
    const Case cases[] = {{1, Statue_CONNECTED}, {2, Statue_USER_ERROR}, {5, Statue_MAX_USER}, {9, Statue_CHANNEL_ERROR},
                          {20, Statue_CHANNEL_ERROR}, {7, Statue_NET_ERROR}, {0, Statue_NET_ERROR}};
    for (const Case& c : cases) {
        OwspParser p;
        p.SetStatus(Statue_CONNECTED);
        const Bytes b = wire::Packet({wire::LoginResultItem(c.code)});
        p.InputData(b.data(), static_cast<int>(b.size()));
        EXPECT_EQ(p.GetStatus(), c.status) << "code " << c.code;
    }
}

TEST(OwspFramer, ChannelCountRule) {
    struct Case {
        int reported;  // 0: no report
        int channel;
        int count;
        int status;
    };
    // Reports of 4, 8 and 32 are taken; 3, 33 and no report at all give 16. Channels count from
    // zero, so with 8 reported channel 7 passes and channel 8 is refused. A refused channel still
    // leaves the reported count readable.
    const Case cases[] = {
        {0, 0, 16, Statue_CONNECTED}, {8, 0, 8, Statue_CONNECTED},        {3, 0, 16, Statue_CONNECTED},
        {33, 0, 16, Statue_CONNECTED}, {32, 31, 32, Statue_CONNECTED},     {8, 7, 8, Statue_CONNECTED},
        {8, 8, 8, Statue_CHANNEL_ERROR}, {4, 5, 4, Statue_CHANNEL_ERROR},
    };
    for (const Case& c : cases) {
        OwspParser p;
        char addr[] = "127.0.0.1", user[] = "u", pw[] = "p";
        // Prepare hands over the channel that a later device report is measured against.
        p.Prepare(addr, 1, user, pw, c.channel, 0);
        p.SetStatus(Statue_CONNECTED);
        if (c.reported) {
            const Bytes b = wire::Packet({wire::DeviceInfoItem(static_cast<uint8_t>(c.reported))});
            p.InputData(b.data(), static_cast<int>(b.size()));
        }
        EXPECT_EQ(p.GetChannelNum(), c.count) << c.reported << "/" << c.channel;
        EXPECT_EQ(p.GetStatus(), c.status) << c.reported << "/" << c.channel;
        // At -13 frames are not queued and the status stays.
        const Bytes f = wire::Packet({wire::FrameItem(100, frameBytes(0, 8).data(), 8)});
        p.InputData(f.data(), static_cast<int>(f.size()));
        // In the other rows one frame is enough to fill the queue and move the status to playing,
        // even when no device report came first.
        const bool refused = c.status == Statue_CHANNEL_ERROR;
        EXPECT_EQ(p.GetVideoFrameLeft(), refused ? 0 : 1);
        EXPECT_EQ(p.GetStatus(), refused ? Statue_CHANNEL_ERROR : Statue_PLAYING);
    }
}

TEST(OwspFramer, AlarmsWithStateOneOnly) {
    OwspParser p;
    wire::AlarmFields on;
    on.channel = 3;
    on.code = 0xC8;  // passed through as the device sent it
    on.state = 1;
    on.year = 2014;
    on.month = 11;
    on.day = 30;
    on.hour = 23;
    on.minute = 59;
    on.second = 58;
    wire::AlarmFields off = on;
    off.state = 0;
    // The last item has 15 bytes, one short of the 16 an alarm needs.
    const Bytes b = wire::Packet({wire::AlarmItem(off), wire::AlarmItem(on), wire::Item(60, Bytes(15, 1))});
    p.InputData(b.data(), static_cast<int>(b.size()));
    // The two full alarms differ in nothing but their state, so the fields below cannot tell which
    // one was queued. That just one was shows in the null from the second call.
    AlarmInfo* a = p.GetNextAlarm();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->nAlarmType, 0xC8);
    EXPECT_EQ(a->Channel, 3);
    EXPECT_EQ(a->AlarmTime.year, 2014);
    EXPECT_EQ(a->AlarmTime.month, 11);
    EXPECT_EQ(a->AlarmTime.day, 30);
    EXPECT_EQ(a->AlarmTime.hour, 23);
    EXPECT_EQ(a->AlarmTime.minute, 59);
    EXPECT_EQ(a->AlarmTime.second, 58);
    EXPECT_EQ(a->AlarmTime.minsecond, 0);
    EXPECT_EQ(p.GetNextAlarm(), nullptr);  // state 0 and the short item: nothing
}

TEST(OwspFramer, HostileLengthsEmptyTheBufferAndTheStreamGoesOn) {
    // `frameBytes` returns a temporary whose data() is valid until the end of this statement, so
    // the packet has to be built in the same expression.
    const Bytes good = wire::Packet({wire::FrameInfoItem(10), wire::FrameItem(100, frameBytes(9, 20).data(), 20)});
    struct Case {
        const char* name;
        Bytes bad;
        // True where the packet length itself is impossible. Where it is plausible and only the
        // items inside are wrong, the status must stay as it was.
        bool overflow;
    };
    // The item in the overrun row claims 500 bytes where 20 follow. In the last row the values
    // have 1, 30 and 2 bytes, under the 2, 69 and 12 that the readers need.
    const Case cases[] = {
        {"length 0", ByteWriter().be32(0).le32(0).zeros(12), true},
        {"length 3", ByteWriter().be32(3).le32(0), true},
        {"length over the buffer", ByteWriter().be32(600000).le32(0).zeros(100), true},
        // An item running past its packet: the rest of that packet is skipped, the
        // packet itself is consumed.
        {"item overrun", wire::Packet({ByteWriter().le16(100).le16(500).zeros(20)}), false},
        {"short items", wire::Packet({wire::Item(42, {1}), wire::Item(70, Bytes(30, 9)), wire::Item(99, {1, 2})}), false},
    };
    for (const Case& c : cases) {
        OwspParser p;
        p.SetStatus(Statue_CONNECTED);
        p.InputData(c.bad.data(), static_cast<int>(c.bad.size()));
        EXPECT_EQ(p.GetStatus(), c.overflow ? Statue_BUFFER_OVERFLOW : Statue_CONNECTED) << c.name;
        EXPECT_EQ(p.GetVideoFrameLeft(), 0) << c.name;
        // 16 is the count without a device report, so nothing in the bad bytes was taken for one.
        EXPECT_EQ(p.GetChannelNum(), 16) << c.name;
        // The next chunk starts afresh.
        p.InputData(good.data(), static_cast<int>(good.size()));
        // The same parser is used on purpose: the good frame must come through behind the bad
        // bytes, and the status must leave the overflow state again, unlike a refused channel.
        ASSERT_EQ(p.GetVideoFrameLeft(), 1) << c.name;
        EXPECT_EQ(p.GetStatus(), Statue_PLAYING) << c.name;
    }
}

// A length that no packet can have is lost sync: the framer goes on at the next
// packet head, whether it follows in the same chunk or in the middle of a later
// one, instead of emptying the buffer and hoping the next chunk starts a packet.
TEST(OwspFramer, ImpossibleLengthResyncsAtTheNextPacket) {
    const Bytes good = wire::Packet({wire::FrameInfoItem(10), wire::FrameItem(100, frameBytes(9, 20).data(), 20)});
    // 600000 is more than the buffer holds. A possible length alone would not do to find the next
    // packet: read from byte 5, these bytes give 102, which fits, but the item type there would be
    // 0xABAB, which is not one that is read.
    const Bytes bad = kit::Coalesce({ByteWriter().be32(600000).le32(0), wire::Item(102, Bytes(40, 0xAB))});
    const Bytes stream = kit::Coalesce({good, bad, good, good, good});
    std::vector<kit::SplitPolicy> splits = {kit::SplitPolicy::Whole()};
    // Fixed seeds keep the random cuts the same on each run, so a failure can be repeated from the
    // policy name.
    for (uint32_t seed = 1; seed <= 8; ++seed) splits.push_back(kit::SplitPolicy::Random(seed, 48));
    for (const kit::SplitPolicy& split : splits) {
        OwspParser p;
        p.SetStatus(Statue_CONNECTED);
        for (const Bytes& piece : split.split(stream)) p.InputData(piece.data(), static_cast<int>(piece.size()));
        // Four good packets surround one bad stretch, and each holds one frame: the bad bytes may
        // cost no neighbour, before or after them.
        EXPECT_EQ(drain(p).payloads.size(), 4u) << split.name();
        EXPECT_EQ(p.GetStatus(), Statue_PLAYING) << split.name();
    }
    // The head it looks for: a length that fits, then an item of a type read, whose value fits.
    const Bytes info = wire::Packet({wire::FrameInfoItem(10)});
    EXPECT_EQ(owsp::FindPacketHead(info.data(), info.size()), 0u);
    const Bytes unknown = wire::Packet({wire::Item(555, Bytes(4, 0))});
    // Length 12 less the second word (4) and the item head (4) leaves 4 bytes of value, but the
    // item claims 9. The bytes that follow in the buffer do not make up for it.
    const Bytes tooLong = kit::Coalesce({ByteWriter().be32(12).le32(0).le16(100).le16(9), Bytes(8, 0)});
    // Without a match the result is size - 11. A head takes 4 + 4 + 4 = 12 bytes, so the last 11
    // may be the start of one whose rest has yet to arrive. For `tooLong`, 20 bytes, that is 9.
    for (const Bytes& b : {unknown, tooLong}) EXPECT_EQ(owsp::FindPacketHead(b.data(), b.size()), b.size() - 11);
}

TEST(OwspFramer, LargestPacketFitsTheBuffer) {
    // One frame item per 64 KiB of value; a packet of exactly the buffer's size.
    std::vector<Bytes> items;
    // 8 bytes go to the packet's length and its second word; the items must fill the rest exactly.
    size_t left = owsp::kStreamBufferSize - 8;
    while (left > 0) {
        // An item's length has 16 bits, so a value ends at 65535, and each item costs 4 bytes more
        // for its head. From 524280 bytes this gives seven full items and an eighth of 65503. The
        // remainder must not come out as 1 to 3, or `left - 4` would wrap.
        const size_t n = std::min<size_t>(left - 4, 0xFFFF);
        items.push_back(wire::FrameItem(102, frameBytes(static_cast<uint8_t>(items.size()), n).data(), n));
        left -= n + 4;
    }
    const Bytes packet = kit::Coalesce({wire::Packet(items), wire::Packet({wire::FrameItem(100, frameBytes(1, 3).data(), 3)})});
    // The 15 bytes are the second packet: 4 + 4 + 4 and 3 of value. It shows that a completely
    // full buffer is emptied and reading goes on.
    ASSERT_EQ(packet.size(), owsp::kStreamBufferSize + 15);
    OwspParser p;
    for (size_t at = 0; at < packet.size(); at += owsp::kRecvChunk)
        p.InputData(packet.data() + at, static_cast<int>(std::min(owsp::kRecvChunk, packet.size() - at)));
    EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
    EXPECT_EQ(p.GetVideoFrameLeft(), static_cast<int>(items.size()) + 1);
}

// ---- DDNS texts ----

TEST(OwspDdns, HttpRequestText) {
    // The text is compared to the byte, including the extra line break after the blank line that
    // ends the headers.
    EXPECT_EQ(owsp::BuildHttpRequest("cam1.example.test"),
              "GET / HTTP/1.1\r\nAccept-Language: zh-cn\r\nAccept-Encoding: gzip, deflate\r\nUser-Agent: DDNS-dvr-v2.0\r\n"
              "Host: cam1.example.test\r\nConnection: Keep-Alive\r\n\r\n\r\n");
    // Control characters give an empty request. A line break in the host would end the Host header
    // and begin another one.
    for (const char* bad : {"a\r\nX-Injected: 1", "a\nb", "a\rb", "tab\there", "del\x7f"})
        EXPECT_EQ(owsp::BuildHttpRequest(bad), "") << bad;
    EXPECT_EQ(owsp::BuildHttpRequest(""), "");
    // 255 characters is the longest host accepted; one more is refused, not cut.
    EXPECT_EQ(owsp::BuildHttpRequest(std::string(256, 'a')), "");
    EXPECT_NE(owsp::BuildHttpRequest(std::string(255, 'a')), "");
}

TEST(OwspDdns, HttpReplyAddress) {
    struct Case {
        std::string reply;
        bool ok;
        std::string address;
    };
    // The address runs up to the line break before this header, not to the end of its own line, so
    // a header in between becomes part of it, as in the third row.
    const std::string cl = "Content-Length: 0\r\n\r\n";
    // The status line plays no part: the row with 255 characters has none and is accepted. An
    // address of 0 or 256 characters is refused. The count 27 in the last row keeps the zero byte
    // in the string; without it the text would stop before it and `cl` would follow directly.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nLocation: http://10.1.2.3\r\n" + cl, true, "10.1.2.3"},
        {"HTTP/1.1 200 OK\r\nLocation: http://10.1.2.3:8000/x y\r\n" + cl, true, "10.1.2.3:8000/x y"},
        {"HTTP/1.1 200 OK\r\nLocation: http://a\r\nServer: s\r\n" + cl, true, "a\r\nServer: s"},
        {"HTTP/1.1 404 Not Found\r\n" + cl, false, ""},
        {"HTTP/1.1 200 OK\r\nLocation: http://10.1.2.3\r\n\r\n", false, ""},
        {"HTTP/1.1 200 OK\r\n" + cl + "http://10.1.2.3\r\n", false, ""},  // header before the address
        {"Location: http://\r\n" + cl, false, ""},
        {"Location: http://" + std::string(256, 'h') + "\r\n" + cl, false, ""},
        {"Location: http://" + std::string(255, 'h') + "\r\n" + cl, true, std::string(255, 'h')},
        {std::string("Location: http://1.2.3.4\r\n\0", 27) + cl, false, ""},  // the text ends at a zero
    };
    for (const Case& c : cases) {
        // A preset value shows that a refused reply leaves the output untouched.
        std::string out = "unchanged";
        EXPECT_EQ(owsp::ReadHttpReply(c.reply, &out), c.ok) << c.reply;
        EXPECT_EQ(out, c.ok ? c.address : std::string("unchanged"));
    }
}

TEST(OwspDdns, QueryHostAndAnswerRules) {
    // The first label is replaced by "ddns"; a name without a dot has nothing to keep after it.
    EXPECT_EQ(owsp::QueryHost("cam7.two-ddns.test"), "ddns.two-ddns.test");
    EXPECT_EQ(owsp::QueryHost("nodots"), "ddns");

    struct Case {
        const char* rule;
        bool ok;
        uint32_t in, out;
    };
    // Steps run from left to right: 5 * 3 + 16 = 31, but (5 + 16) * 3 = 63. Results wrap at 32
    // bits, so 0xFFFFFFFF + 1 is 0. An operand must be a whole number that fits 32 bits, without
    // sign or trailing characters. An empty rule is an error; passing the value through has to be
    // asked for with "copy".
    const Case cases[] = {
        {"copy", true, 0x12345678, 0x12345678},
        {"xor:0xFFFFFFFF", true, 0x12345678, 0xEDCBA987},
        {"add:1", true, 0xFFFFFFFF, 0},
        {"mul:3,add:0x10", true, 5, 31},
        {"add:0x10,mul:3", true, 5, 63},
        {"", false, 0, 0},
        {"xor", false, 0, 0},
        {"xor:", false, 0, 0},
        {"rot:3", false, 0, 0},
        {"xor:0x100000000", false, 0, 0},
        {"xor:-1", false, 0, 0},
        {"xor:1,", false, 0, 0},
        {"xor:12z", false, 0, 0},
    };
    for (const Case& c : cases) {
        owsp::AnswerRule r;
        EXPECT_EQ(r.parse(c.rule), c.ok) << c.rule;
        // For a refused rule `in` and `out` are fillers; `apply` is called after a successful
        // parse.
        if (c.ok) {
            EXPECT_EQ(r.apply(c.in), c.out) << c.rule;
        }
    }
}

TEST(OwspDdns, QueryLayoutAndReply) {
    const Bytes greeting = ByteWriter().le32(0xA1B2C3D4).le32(0x01020304).le32(0x00000010).le32(0xFFFFFFFF);
    owsp::AnswerRule rule;
    ASSERT_TRUE(rule.parse("xor:0x0F"));
    owsp::QueryPacket q;
    ASSERT_TRUE(owsp::BuildQuery(greeting.data(), greeting.size(), "cam7.two-ddns.test", rule, &q));
    // The greeting's first word is sent back at offset 0 and its second at offset 12. The third
    // goes through the rule, 0x10 ^ 0x0F = 0x1F, and lands at 96, behind 16 bytes of words, 16
    // zeros and the 64-byte name. The fourth does not appear.
    const Bytes expected = ByteWriter()
                               .le32(0xA1B2C3D4)
                               .le32(3)
                               .le32(0)
                               .le32(0x01020304)
                               .zeros(16)
                               .fixedText("cam7.two-ddns.test", 64)
                               .le32(0x1F)
                               .zeros(12);
    EXPECT_EQ(toBytes(q), expected);

    // A short greeting: the missing bytes read as zero.
    ASSERT_TRUE(owsp::BuildQuery(greeting.data(), 5, "a", rule, &q));
    // Five bytes hold the first word and the low byte of the second, 0x04, since words are
    // little-endian.
    EXPECT_EQ(toBytes(q.data(), 16), Bytes(ByteWriter().le32(0xA1B2C3D4).le32(3).le32(0).u8(0x04).zeros(3)));
    // The third word is missing altogether, so the rule is applied to zero: 0 ^ 0x0F.
    EXPECT_EQ(q[96], 0x0F);

    // The name field has 64 bytes including its terminating zero, so 63 characters is the limit.
    EXPECT_TRUE(owsp::BuildQuery(greeting.data(), 12, std::string(63, 'x'), rule, &q));
    EXPECT_FALSE(owsp::BuildQuery(greeting.data(), 12, std::string(64, 'x'), rule, &q));

    // The address is the four bytes at offset 12, in the order they are printed.
    const Bytes reply = ByteWriter().zeros(12).u8(192).u8(168).u8(1).u8(20).zeros(272);
    EXPECT_EQ(owsp::ReadQueryReply(reply.data(), reply.size()), "192.168.1.20");
    EXPECT_EQ(owsp::ReadQueryReply(reply.data(), 14), "192.168.0.0");
    EXPECT_EQ(owsp::ReadQueryReply(reply.data(), 3), "0.0.0.0");
}

}  // namespace
