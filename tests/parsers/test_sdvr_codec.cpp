// SDVR wire formats alone: request bytes, the challenge digest against md5sum,
// packed date-times, the media packet reader and the control-message assembler
// under every split, seek percentages, alarm edges, search pages, PTZ records
// and the channel-settings code tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "VORudero/AllStreamParser/sdvr/HbParser.h"
#include "base/ProtocolSettings.h"
#include "VORudero/AllStreamParser/sdvr/Sdvr.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Split.h"
#include "tests/kit/Times.h"

namespace {

using kit::Bytes;
using kit::ByteWriter;

// Checks the SDVR codec and HbParser without a network: helpers build device bytes by hand, and
// the results are compared with values worked out separately. Media tests join packets into one
// stream, cut it by a split policy, push the pieces through ParseMediaData and compare the drained
// frames. Alarm tests do the same with PushControlData and GetNextAlarm. HbParser keeps unfinished
// bytes and the last alarm status between calls, so a test must clear the parser or make a new
// one, unless that memory is what it examines.
Bytes vec(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// md5sum of the bytes, as 16 bytes.
Bytes Md5sum(const Bytes& data) {
    char path[] = "/tmp/sdvr-md5-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    // Stays empty when md5sum cannot be run or prints nothing, so a comparison with a 16-byte
    // digest then fails instead of passing unnoticed.
    Bytes out;
    if (FILE* p = ::popen((std::string("md5sum ") + path).c_str(), "r")) {
        char line[128] = {};
        // md5sum prints 32 hex digits before the file name; each pair becomes one byte, so digits
        // 2i and 2i+1 give byte i.
        if (std::fgets(line, sizeof line, p))
            for (int i = 0; i < 16; ++i) out.push_back(static_cast<uint8_t>(std::stoul(std::string(line + 2 * i, 2), nullptr, 16)));
        ::pclose(p);
    }
    ::unlink(path);
    return out;
}

using kit::Time;

// A media packet from the table: magic, layout word, frame word, time word, 4 unused bytes, then extra header bytes.
Bytes Packet(const char* magic, size_t headerLength, uint32_t payloadField, bool frame, uint32_t frameWord,
             uint32_t timeWord, const Bytes& payload) {
    ByteWriter w;
    // The layout word holds the header length in bits 0-8, the payload field in bits 9-27 and the
    // frame mark in bit 28. The payload field counts bytes for HBMS but units of 4 bytes for MSV2:
    // a field of 1000 stands for 4000 bytes there.
    w.text(magic).le32(static_cast<uint32_t>(headerLength) | payloadField << 9 | (frame ? 1u << 28 : 0));
    // The fixed part is 20 bytes, so headerLength must be at least 20: the subtraction is unsigned
    // and would wrap below that. Tests that need a smaller header length rewrite the field
    // afterwards with WithLengths.
    w.le32(frameWord).le32(timeWord).zeros(4).fill(headerLength - 20, 0xcc).bytes(payload);
    return w;
}

Bytes Payload(size_t n, uint8_t seed) { return kit::Ramp(n, seed, 31); }

TEST(Sdvr, RequestsCopyTheSessionHeader) {
    sdvr::Header s;
    s.session = 0x01020304;
    s.result = 1;
    s.reserved = 0xbeef;
    const auto body = sdvr::BuildSearchBody(3, 15, Time(2013, 5, 7, 10, 0, 0), Time(2013, 5, 7, 10, 30, 0), 200);
    const Bytes req = sdvr::BuildRequest(s, sdvr::kSearch, sdvr::kSearchBodySize, body);
    // The header is 16 bytes, little-endian after the magic: session, command 69, body length,
    // result, reserved. The last two are copied from the session's header, not reset. The body
    // length is 1 + 1 + 4 + 4 + 2 + 2 = 14, and the two packed times differ by 30 << 6 = 0x780,
    // the half hour between them.
    const Bytes expected = ByteWriter()
                               .text("SDVR").le32(0x01020304).le16(69).le16(14).le16(1).le16(0xbeef)
                               .u8(3).u8(15).le32(0x354EA000).le32(0x354EA780).le16(200).le16(1000);
    EXPECT_EQ(req, expected);
}

TEST(Sdvr, LoginRecordAndDigestMatchMd5sum) {
    const uint8_t salt[16] = {0x53, 0x44, 0x56, 0x52, 0, 1, 2, 3, 0xff, 0xfe, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    uint8_t digest[16];
    sdvr::MakeLoginDigest(digest, 0x9c, "s3cret", 6, salt);
    // The digest's input is the challenge byte, the password without a terminating zero, then the
    // salt: 1 + 6 + 16 = 23 bytes here. Changing this order changes the digest.
    Bytes in{0x9c};
    for (char c : std::string("s3cret")) in.push_back(static_cast<uint8_t>(c));
    in.insert(in.end(), salt, salt + 16);
    EXPECT_EQ(Bytes(digest, digest + 16), Md5sum(in));
    // An empty password digests the challenge and the salt alone.
    sdvr::MakeLoginDigest(digest, 0, "", 0, salt);
    Bytes in2{0};
    in2.insert(in2.end(), salt, salt + 16);
    EXPECT_EQ(Bytes(digest, digest + 16), Md5sum(in2));

    sdvr::Header s;
    s.session = 7;
    const auto rec = sdvr::BuildLoginRecord("admin", digest);
    const Bytes req = sdvr::BuildLoginRequest(s, rec);
    // The request has a fixed size of 1024 bytes, while its length field says 56: a 32-byte name,
    // a 16-byte digest and two 4-byte lengths. With the 16-byte header, the meaningful part ends
    // at offset 72 and zeros fill the rest.
    ASSERT_EQ(req.size(), 1024u);
    kit::ByteReader r(req);
    EXPECT_EQ(r.le16(8), 0);
    EXPECT_EQ(r.le16(10), 56);
    EXPECT_EQ(r.text(16, 32), "admin");
    EXPECT_EQ(r.slice(48, 16), Bytes(digest, digest + 16));
    EXPECT_EQ(r.le32(64), 5u);
    EXPECT_EQ(r.le32(68), 16u);
    EXPECT_EQ(r.slice(72, 1024 - 72), Bytes(1024 - 72, 0));

    // A user name longer than the field is cut at its 32 bytes; the digest stays in place.
    const auto longRec = sdvr::BuildLoginRecord(std::string(60, 'u'), digest);
    EXPECT_EQ(Bytes(longRec.begin(), longRec.begin() + 32), Bytes(32, 'u'));
    EXPECT_EQ(Bytes(longRec.begin() + 32, longRec.begin() + 48), Bytes(digest, digest + 16));
    // The stored name length is that of the cut name, 32, not the 60 characters passed in.
    EXPECT_EQ(kit::ByteReader(Bytes(longRec.begin(), longRec.end())).le32(48), 32u);
}

// A salt is exactly 32 hex digits in either case, giving 16 bytes. Empty text, a character that is
// not a hex digit and 34 digits are each refused. The configured setting has to parse too, or the
// login would have no salt to digest.
TEST(Sdvr, SaltSettingParses) {
    uint8_t salt[16];
    EXPECT_TRUE(sdvr::ParseSalt(vor::ProtocolSetting(vor::kSdvrLoginSalt), salt));
    EXPECT_TRUE(sdvr::ParseSalt("000102030405060708090a0b0c0d0E0F", salt));
    EXPECT_EQ(salt[15], 0x0f);
    EXPECT_FALSE(sdvr::ParseSalt("", salt));
    EXPECT_FALSE(sdvr::ParseSalt("000102030405060708090a0b0c0d0e0g", salt));
    EXPECT_FALSE(sdvr::ParseSalt("000102030405060708090a0b0c0d0e0f00", salt));
}

TEST(Sdvr, PackedDateTime) {
    const uint32_t v = sdvr::PackDateTime(Time(2013, 5, 7, 10, 0, 0));
    EXPECT_EQ(v >> 26, 13u);
    // From the top: year minus 2000 in 6 bits, month in 4, day in 5, hour in 5, minute in 6,
    // second in 6. For this time the sum is 0x354EA000, the value other tests write out in full.
    EXPECT_EQ(v, 13u << 26 | 5u << 22 | 7u << 17 | 10u << 12);
    // Near the upper end of each field: 2061 is stored as 61, and six bits reach 63. A field one
    // bit too narrow, or overlapping its neighbour, would not survive the round trip.
    const TimeInfo back = sdvr::UnpackDateTime(sdvr::PackDateTime(Time(2061, 12, 31, 23, 59, 58)));
    EXPECT_EQ(back.year, 2061);
    EXPECT_EQ(back.month, 12);
    EXPECT_EQ(back.day, 31);
    EXPECT_EQ(back.hour, 23);
    EXPECT_EQ(back.minute, 59);
    EXPECT_EQ(back.second, 58);
}

struct Expected {
    Bytes payload;
    uint32_t ts;
    uint32_t type;
};

// Two packet kinds, a packet without a frame, garbage in front and between.
std::pair<Bytes, std::vector<Expected>> MediaStream() {
    // The timestamps expected below are milliseconds: the time word's seconds within a day, plus
    // the top 7 bits of the frame word times 10. So 3700 with 25 gives 3700250, and 90000 with 99
    // gives (90000 - 86400) * 1000 + 990 = 3600990. The low bits of the frame word are the frame
    // type.
    const Bytes a = Payload(300, 1), b = Payload(4000, 2), c = Payload(77, 3);
    std::vector<Bytes> parts = {
        Bytes(32, 0x11),  // garbage: two 16-byte steps
        Packet("HBMS", 20, 300, true, 1u | 25u << 25, 3700, a),
        Packet("HBMS", 20, 8, false, 0, 0, Payload(8, 9)),
        Packet("MSV2", 28, 1000, true, 2u | 99u << 25, 90000, b),
        Packet("HBMS", 24, 77, true, 0, 3600, c),
    };
    return {kit::Coalesce(parts), {{a, 3700250, 1}, {b, 3600990, 2}, {c, 3600000, 0}}};
}

// Empties the parser's frame queue, copying each payload so that the result does not depend on
// what the parser does with its frames afterwards.
std::vector<Expected> Drain(HbParser& p) {
    std::vector<Expected> out;
    while (FrameInfo* f = p.GetNextFrame())
        out.push_back({Bytes(f->pContent, f->pContent + f->nLength), f->nTimeStamp, f->nFrameType});
    return out;
}

void ExpectFrames(const std::vector<Expected>& got, const std::vector<Expected>& want, const std::string& how) {
    // The size check must be fatal because the loop indexes both lists. It leaves only this
    // helper: the calling test goes on to its next split.
    ASSERT_EQ(got.size(), want.size()) << how;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].payload, want[i].payload) << how << " frame " << i;
        EXPECT_EQ(got[i].ts, want[i].ts) << how << " frame " << i;
        EXPECT_EQ(got[i].type, want[i].type) << how << " frame " << i;
    }
}

TEST(SdvrMedia, PacketsUnderEverySplit) {
    const auto [stream, want] = MediaStream();
    HbParser p;
    for (const kit::SplitPolicy& s : kit::AllSplits(stream.size(), 6)) {
        if (s.kind == kit::SplitPolicy::Kind::AtOffset && s.offset % 97 != 1) continue;  // every offset is slow; a spread
        // One parser serves all the splits, so what the previous one left must be cleared first.
        // The empty buffer checked at the end of each pass shows that the trailing bytes were
        // consumed too.
        p.ClearAllList();
        for (const Bytes& piece : s.split(stream)) p.ParseMediaData(piece.data(), static_cast<int>(piece.size()));
        ExpectFrames(Drain(p), want, s.name());
        EXPECT_EQ(p.MediaFill(), 0u) << s.name();
        EXPECT_EQ(p.GetNextAudioFrame(), nullptr);
    }
    EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
}

TEST(SdvrMedia, EveryOffsetOfTheSmallPackets) {
    // The stream is only 60 + 44 + 41 = 145 bytes, small enough to cut at every offset, so a cut
    // falls inside each header field. The MSV2 packet's field of 6 means 24 payload bytes.
    const Bytes a = Payload(40, 5), c = Payload(21, 6);
    const Bytes stream = kit::Coalesce({Packet("HBMS", 20, 40, true, 1, 10, a), Packet("MSV2", 20, 6, true, 0, 11, Payload(24, 7)),
                                        Packet("HBMS", 20, 21, true, 0, 12, c)});
    HbParser p;
    for (const kit::SplitPolicy& s : kit::AllSplits(stream.size())) {
        p.ClearAllList();
        for (const Bytes& piece : s.split(stream)) p.ParseMediaData(piece.data(), static_cast<int>(piece.size()));
        ExpectFrames(Drain(p), {{a, 10000, 1}, {Payload(24, 7), 11000, 0}, {c, 12000, 0}}, s.name());
    }
}

// Sets the length fields of a packet (header length, payload field), keeping its bit 28.
Bytes WithLengths(Bytes packet, uint32_t headerLength, uint32_t payloadField) {
    // Only bytes 4 to 7 are replaced and the packet keeps its real size, which is how the
    // announced length comes to disagree with the bytes present. The header length must stay below
    // 512 and the payload field below 0x80000, or they run into the neighbouring bits.
    const uint32_t frameBit = kit::ByteReader(packet).le32(4) & 1u << 28;
    const Bytes layout = ByteWriter().le32(headerLength | payloadField << 9 | frameBit);
    std::copy(layout.begin(), layout.end(), packet.begin() + 4);
    return packet;
}

TEST(SdvrMedia, AFalseLengthCostsOnlyItsPacket) {
    // The packet between A and B carries 150 bytes; its length fields are rewritten.
    // Whatever they say, A, B, C and D come out, and nothing waits for the bytes
    // a false length announces.
    const Bytes a = Payload(120, 1), b = Payload(200, 2), c = Payload(64, 3), d = Payload(48, 4);
    const Bytes bad = Packet("HBMS", 20, 150, true, 0, 9, Payload(150, 5));
    // A false end that the bytes held end at exactly cannot be told from a true one
    // (waiting for what follows every packet would delay every picture), so with
    // single-byte reads such a packet is cut as its length says; the stream then
    // resynchronises at the next header.
    struct Case {
        const char* name;
        Bytes packet;
        // True where the frames of A, B, C and D must all come out even with single-byte reads.
        // False for a false end just past or before the real one: 161 instead of 150 ends 11 bytes
        // into B's header, and 90 ends 60 bytes early, so with single bytes the held data at some
        // moment ends exactly there.
        bool exactEndsToo;
    } cases[] = {
        {"header length below 20", WithLengths(bad, 12, 150), true},
        {"zero lengths", WithLengths(bad, 0, 0), true},
        {"longer than the buffer", WithLengths(Packet("MSV2", 20, 0, true, 0, 9, Bytes(152, 5)), 20, 0x7ffff), true},
        {"longer, within the buffer", WithLengths(bad, 20, 400000), true},
        {"header longer than its packet", WithLengths(bad, 400, 150), true},
        {"a little longer", WithLengths(bad, 20, 161), false},
        {"shorter", WithLengths(bad, 20, 90), false},
    };
    // The rewritten packet must yield no frame of its own: its time word is 9, and no 9000 appears
    // here.
    const std::vector<Expected> want = {{a, 1000, 1}, {b, 2000, 0}, {c, 3000, 0}, {d, 4000, 0}};
    for (const Case& k : cases) {
        const Bytes stream = kit::Coalesce({Packet("HBMS", 20, 120, true, 1, 1, a), k.packet,
                                            Packet("MSV2", 24, 50, true, 0, 2, b), Packet("HBMS", 20, 64, true, 0, 3, c),
                                            Packet("HBMS", 20, 48, true, 0, 4, d)});
        for (const kit::SplitPolicy& s : {kit::SplitPolicy::Whole(), kit::SplitPolicy::SingleBytes(),
                                          kit::SplitPolicy::Random(7, 90)}) {
            // A new parser for each run, so bytes held back by one false length cannot affect the
            // next case.
            HbParser p;
            for (const Bytes& piece : s.split(stream)) p.ParseMediaData(piece.data(), static_cast<int>(piece.size()));
            const std::string how = std::string(k.name) + " " + s.name();
            const std::vector<Expected> got = Drain(p);
            if (k.exactEndsToo || s.kind != kit::SplitPolicy::Kind::SingleBytes) {
                ExpectFrames(got, want, how);
            } else {
                // Here the packet may be cut at its false end, giving an extra frame or costing B,
                // so the number of frames is not fixed. C and D lie beyond the damage and must be
                // the last two frames.
                ASSERT_GE(got.size(), 2u) << how;
                ExpectFrames({got.end() - 2, got.end()}, {want.end() - 2, want.end()}, how);
            }
            EXPECT_EQ(p.MediaFill(), 0u) << how;
        }
    }
}

TEST(SdvrMedia, OneInTwentyLengthsCorrupted) {
    // Random length fields in every twentieth packet of a stream of both kinds:
    // every other frame comes out, in order.
    std::mt19937 rng(20240611);
    std::vector<Bytes> parts;
    std::vector<Expected> want;
    for (uint32_t i = 0; i < 400; ++i) {
        const bool msv2 = i % 2;
        // MSV2 payloads are multiples of 4, from 120 to 916 bytes, because their length field
        // counts units of 4. HBMS payloads may have any size from 100 to 999.
        const Bytes payload = Payload(msv2 ? 4 * (30 + rng() % 200) : 100 + rng() % 900, static_cast<uint8_t>(i));
        const uint32_t field = static_cast<uint32_t>(msv2 ? payload.size() / 4 : payload.size());
        Bytes packet = Packet(msv2 ? "MSV2" : "HBMS", 20, field, true, 0, i, payload);
        // Hits packets 10, 30, up to 390: 20 of the 400, which leaves 380 expected frames. These
        // indexes are even, so the rewritten packets are HBMS ones with MSV2 neighbours. The
        // random ranges fill the 9-bit and 19-bit length fields without touching the frame bit.
        if (i % 20 == 10)
            packet = WithLengths(packet, rng() % 512, rng() % 0x80000);
        else
            want.push_back({payload, i * 1000, 0});
        parts.push_back(packet);
    }
    const Bytes stream = kit::Coalesce(parts);
    HbParser p;
    std::vector<Expected> got;
    for (const Bytes& piece : kit::SplitPolicy::Random(11, 4096).split(stream)) {
        p.ParseMediaData(piece.data(), static_cast<int>(piece.size()));
        for (Expected& e : Drain(p)) got.push_back(std::move(e));  // as the decoder keeps up
    }
    ExpectFrames(got, want, "random lengths");
}

TEST(SdvrMedia, AFullBufferNeverOverflows) {
    // Bytes beyond the 512 KiB buffer are taken as room is made, never written past it.
    HbParser p;
    // With its 20-byte header this packet leaves 80 bytes of the buffer free, and the next packet
    // needs 84. The last 4 bytes of the single call below fit only after the first frame has been
    // taken out.
    const Bytes big = Payload(HbParser::kRecvBufferSize - 100, 8);
    const Bytes stream = kit::Coalesce({Packet("HBMS", 20, static_cast<uint32_t>(big.size()), true, 1, 1, big),
                                        Packet("HBMS", 20, 64, true, 0, 2, Payload(64, 9))});
    p.ParseMediaData(stream.data(), static_cast<int>(stream.size()));
    const auto got = Drain(p);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, big);
    EXPECT_LE(p.MediaFill(), HbParser::kRecvBufferSize);
}

Bytes AlarmMessage(const Bytes& status, uint16_t result = 1, uint16_t length = 528) {
    // The announced length is written as given and not derived from status, so a caller with a
    // longer status must pass both: 528 + 12 bytes go with 540.
    ByteWriter w;
    w.text("SDVR").le32(9).le16(255).le16(length).le16(result).le16(0).bytes(status);
    return w;
}

Bytes Status(std::initializer_list<std::pair<size_t, uint8_t>> set) {
    // The layout is four groups of 128 channel bytes, at 0, 128, 256 and 384, then 16 bytes at
    // 512: 528 in all. They raise alarm types 20, 3, 2, 5 and 7 in that order. Offsets passed in
    // must stay below 528.
    Bytes b(528, 0);
    for (auto [at, v] : set) b[at] = v;
    return b;
}

std::vector<std::pair<int, int>> DrainAlarms(HbParser& p) {
    std::vector<std::pair<int, int>> out;
    while (AlarmInfo* a = p.GetNextAlarm()) out.push_back({a->nAlarmType, a->Channel});
    return out;
}

TEST(SdvrAlarms, MessagesAssembledUnderEverySplit) {
    // Garbage, a keep-alive echo, two statuses (the second longer than 528), a refused one.
    const Bytes stream = kit::Coalesce({
        Bytes{0x01, 'S', 'D', 0x02},
        ByteWriter().text("SDVR").le32(9).le16(255).le16(0).le16(1).le16(0),
        AlarmMessage(Status({{0, 1}, {128 + 2, 1}, {512 + 3, 1}})),
        AlarmMessage(kit::Coalesce({Status({{0, 1}, {256 + 1, 1}, {384 + 3, 1}}), Bytes(12, 0xaa)}), 1, 540),
        AlarmMessage(Status({{2, 1}}), 0),
    });
    // In each status the group at 512 is reported first, then the channels. Byte 0 is still on in
    // the second status, so type 20 is not raised again. The message with result 0 adds nothing,
    // although it would switch on channel 2.
    const std::vector<std::pair<int, int>> want = {{7, 3}, {20, 0}, {3, 2}, {2, 1}, {5, 3}};
    for (const kit::SplitPolicy& s : kit::AllSplits(stream.size(), 6)) {
        if (s.kind == kit::SplitPolicy::Kind::AtOffset && s.offset % 53 != 1) continue;
        // The last status is remembered, so a reused parser would see no rising edges in the next
        // split. Without a login the channel count has to be set by hand; 4 is the least that
        // covers channel 3.
        HbParser p;
        p.SetChannelCount(4);
        for (const Bytes& piece : s.split(stream)) p.PushControlData(piece.data(), static_cast<int>(piece.size()));
        EXPECT_EQ(DrainAlarms(p), want) << s.name();
    }
}

TEST(SdvrAlarms, RisingEdgesOnly) {
    HbParser p;
    p.SetChannelCount(2);
    // Each call is compared with the status fed before it, so the order of the checks below is
    // part of the test.
    auto feed = [&](const Bytes& status) {
        const Bytes m = AlarmMessage(status);
        p.PushControlData(m.data(), static_cast<int>(m.size()));
        return DrainAlarms(p);
    };
    using V = std::vector<std::pair<int, int>>;
    EXPECT_EQ(feed(Status({{256, 1}})), (V{{2, 0}}));
    EXPECT_EQ(feed(Status({{256, 1}})), V{});           // still on: no second alarm
    EXPECT_EQ(feed(Status({{256, 1}, {2, 1}})), V{});   // channel 2 is not examined...
    EXPECT_EQ(feed(Status({})), V{});
    EXPECT_EQ(feed(Status({{256, 1}, {2, 1}})), (V{{2, 0}}));  // ...and off again in between
    p.SetChannelCount(3);
    EXPECT_EQ(feed(Status({{256, 1}, {2, 1}})), V{});   // its byte was remembered all along
    EXPECT_EQ(feed(Status({{256, 2}})), V{});           // only the value 1 is active
}

TEST(SdvrAlarms, AtMost128ChannelsExamined) {
    sdvr::AlarmStatus prev{}, cur{};
    cur.fill(1);
    const auto raised = sdvr::RaisedAlarms(prev, cur, 250);
    // The count of 250 is capped at the 128 bytes each group has. The 16 bytes at 512 do not
    // depend on the channel count, which is why a negative count still gives 16.
    EXPECT_EQ(raised.size(), 16u + 4u * 128u);
    EXPECT_EQ(raised.back().channel, 127);
    EXPECT_TRUE(sdvr::RaisedAlarms(prev, cur, -3).size() == 16u);
}

TEST(SdvrMessages, OversizedAndForeignFrontsResynchronise) {
    const Bytes ok = AlarmMessage(Status({{0, 1}}));
    // A header announcing more than the buffer holds drops its header only.
    sdvr::MessageCut c = sdvr::CutMessage(ok, 100);
    EXPECT_EQ(c.kind, sdvr::MessageCut::Kind::Skip);
    EXPECT_EQ(c.size, 16u);
    // The limit now exceeds the whole message, 16 header bytes plus 528, so it is cut out
    // complete.
    c = sdvr::CutMessage(ok, 1000);
    EXPECT_EQ(c.kind, sdvr::MessageCut::Kind::Message);
    EXPECT_EQ(c.size, 544u);
    const Bytes junk = {'x', 'S', 'D', 'V'};
    c = sdvr::CutMessage(junk, 1000);
    EXPECT_EQ(c.kind, sdvr::MessageCut::Kind::Skip);
    EXPECT_EQ(c.size, 1u);  // "SDV" may begin the magic
    c = sdvr::CutMessage(Bytes{'S', 'D', 'V'}, 1000);
    EXPECT_EQ(c.kind, sdvr::MessageCut::Kind::NeedMore);
}

TEST(Sdvr, SeekPercent) {
    // Only the time of day counts: the targets below carry no date. The span is 1800 s, so 900 s
    // in gives 50, and 17 s gives 0.94, which truncates to 0 and is raised to 1. From 23:50 to
    // 00:10 the span is 1200 s, and midnight is 600 s into it.
    const TimeInfo s = Time(2013, 5, 7, 10, 0, 0), e = Time(2013, 5, 7, 10, 30, 0);
    struct Case {
        TimeInfo start, end, target;
        int percent;
    } cases[] = {
        {s, e, s, 1},                                             // 0 becomes 1
        {s, e, e, 100},
        {s, e, Time(0, 0, 0, 10, 15, 0), 50},
        {s, e, Time(0, 0, 0, 10, 0, 17), 1},                         // truncates to 0, then 1
        {s, e, Time(0, 0, 0, 11, 0, 0), 100},                        // past the end
        {s, e, Time(0, 0, 0, 9, 0, 0), 1},                           // before the start
        {s, s, Time(0, 0, 0, 10, 0, 0), 1},                          // zero span
        {Time(0, 0, 0, 23, 50, 0), Time(0, 0, 0, 0, 10, 0), Time(0, 0, 0, 0, 0, 0), 50},  // crosses midnight
        {Time(0, 0, 0, 23, 50, 0), Time(0, 0, 0, 0, 10, 0), Time(0, 0, 0, 23, 55, 0), 25},
    };
    for (const Case& c : cases) EXPECT_EQ(sdvr::SeekPercent(c.start, c.end, c.target), c.percent);
    const Bytes ctl = vec(sdvr::BuildPlaybackControl(0x01020304, false, true, 100));
    // The session id comes first, low byte first, then the pause flag at byte 4, the seek flag at
    // byte 6 and the percentage at byte 7.
    EXPECT_EQ(ctl, (Bytes{4, 3, 2, 1, 0, 0, 1, 100}));
    EXPECT_EQ(vec(sdvr::BuildPlaybackControl(7, true, false, 0)), (Bytes{7, 0, 0, 0, 1, 0, 0, 0}));
    const Bytes play = vec(sdvr::BuildPlaybackBody(2, Time(2013, 5, 7, 10, 0, 0)));
    EXPECT_EQ(play, (ByteWriter().u8(2).u8(0).le32(0x354EA000).le16(0).data()));
}

TEST(Sdvr, SearchTablesAndPages) {
    // Type 0 and unknown types search with the full mask 15.
    const int masks[][2] = {{1, 2}, {2, 4}, {3, 15}, {4, 1}, {5, 2}, {6, 4}, {7, 8}, {0, 15}, {99, 15}};
    for (auto [type, mask] : masks) EXPECT_EQ(sdvr::SearchTypeMask(type), mask) << type;
    // Reverses the mask table for types 3 to 7 only. Types 1 and 2 share masks 2 and 4 with types
    // 5 and 6, so those codes read back as 5 and 6. A code that is neither a single bit nor 15
    // gives 0.
    const int codes[][2] = {{1, 4}, {2, 5}, {4, 6}, {8, 7}, {15, 3}, {3, 0}, {0, 0}};
    for (auto [code, type] : codes) EXPECT_EQ(sdvr::FileTypeForCode(static_cast<uint8_t>(code)), type) << code;
    EXPECT_EQ(sdvr::SearchPageCount(0), 0);
    EXPECT_EQ(sdvr::SearchPageCount(-5), 0);
    EXPECT_EQ(sdvr::SearchPageCount(200), 2);
    // Pages hold 100 entries and a part page counts as one: 250 needs 3.
    EXPECT_EQ(sdvr::SearchPageCount(250), 3);

    // Entries come only from bytes that arrived: 2.5 entries give 2.
    ByteWriter w;
    // The total comes first, then entries of 4 + 4 + 4 + 1 + 1 + 2 = 16 bytes. Dropping 8 of the
    // 52 bytes leaves room for two and a half. The total stays 250, as it counts the whole search
    // and not this page.
    w.le32(250);
    for (int i = 0; i < 3; ++i) w.le32(0x354EA000).le32(0x354EA780).le32(1000u + i).u8(0xfe).u8(8).zeros(2);
    const Bytes body(w.data().begin(), w.data().end() - 8);
    const sdvr::SearchPage page = sdvr::ReadSearchPage(body, 100);
    EXPECT_EQ(page.total, 250);
    ASSERT_EQ(page.entries.size(), 2u);
    EXPECT_EQ(page.entries[1].size, 1001u);
    // The byte is read as signed: 0xfe is -2.
    EXPECT_EQ(page.entries[1].param, -2);
    EXPECT_EQ(page.entries[1].end.minute, 30);
    EXPECT_EQ(page.firstCode, 8);
    EXPECT_EQ(sdvr::ReadSearchPage(body, 1).entries.size(), 1u);
    EXPECT_TRUE(sdvr::ReadSearchPage(Bytes{1, 2}, 100).entries.empty());
}

TEST(Sdvr, PtzCodesAndRecord) {
    // Commands missing from the device's table map to 0. The second argument of PtzCode matters
    // only for command 0, which becomes the stop code 0x10028 when it is true.
    const uint32_t table[][2] = {{5, 0x10015}, {6, 0x10014}, {7, 0x10017}, {8, 0x10016}, {9, 0x1000C}, {10, 0x1000D},
                                 {11, 0x1000E}, {12, 0x1000F}, {13, 0x10018}, {14, 0x10019}, {15, 0x1001C},
                                 {16, 0x1001B}, {17, 0x1001A}, {18, 0x10028}, {1, 0}, {4, 0}, {19, 0}};
    for (auto [cmd, code] : table) {
        EXPECT_EQ(sdvr::PtzCode(static_cast<int>(cmd), false), code) << cmd;
        EXPECT_EQ(sdvr::PtzCode(static_cast<int>(cmd), true), code) << cmd;
    }
    EXPECT_EQ(sdvr::PtzCode(0, false), 0u);
    EXPECT_EQ(sdvr::PtzCode(0, true), 0x10028u);
    EXPECT_EQ(vec(sdvr::BuildPtzRecord(3, 0x1001A, 5)), ByteWriter().u8(3).le32(0x1001A).le32(0).le32(5).le32(100).data());
    // The same argument 5 is dropped here: 0x1001A carries it in the third word, while 0x1000C
    // leaves that word 0.
    EXPECT_EQ(vec(sdvr::BuildPtzRecord(3, 0x1000C, 5)), ByteWriter().u8(3).le32(0x1000C).le32(0).le32(0).le32(100).data());
}

TEST(Sdvr, ChannelSettingCodes) {
    // Codes 1 to 6 are mirrored, value = 7 - code, so the same step leads back. Anything outside
    // that range reads as 4.
    const int first[][2] = {{1, 6}, {2, 5}, {3, 4}, {4, 3}, {5, 2}, {6, 1}, {0, 4}, {7, 4}};
    for (auto [code, value] : first) EXPECT_EQ(sdvr::FirstValueFromCode(code), value) << code;
    for (int v = 1; v <= 6; ++v) EXPECT_EQ(sdvr::FirstValueFromCode(sdvr::FirstValueToCode(v)), v);
    EXPECT_EQ(sdvr::FirstValueToCode(4), 3);
    // Both tables are indexed by their input. Codes 0 to 5 survive reading and writing back: code
    // 3 reads as 1, and 1 writes 3. Values without a code of their own write 0, as do inputs
    // outside the tables.
    const int readSecond[] = {3, 4, 5, 1, 6, 7, 0, 0};
    const int writeSecond[] = {0, 3, 0, 0, 1, 2, 4, 5};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(sdvr::SecondValueFromCode(i), readSecond[i]) << i;
        EXPECT_EQ(sdvr::SecondValueToCode(i), writeSecond[i]) << i;
    }
    EXPECT_EQ(sdvr::SecondValueFromCode(8), 0);
    EXPECT_EQ(sdvr::SecondValueToCode(-1), 0);
}

// The alarm-output switch and the settings write a channel's record makes.
TEST(Sdvr, AlarmSwitchAndSettingsWrite) {
    struct Row {
        int channel;
        bool on;
        // The on flag, then a 16-bit channel mask, low byte first: channel 2 is 1 << 2 = 0x0004
        // and channel 15 is 0x8000.
        std::array<uint8_t, 3> body;
    } rows[] = {
        {2, true, {1, 0x04, 0x00}},
        {15, true, {1, 0x00, 0x80}},
        {16, true, {1, 0x00, 0x00}},  // no bit past channel 15
        {255, true, {1, 0xFF, 0xFF}},    // every channel
        {2, false, {0, 0xFF, 0xFF}},     // off: every channel
    };
    for (const Row& row : rows) {
        _ChannelInfoSetting s{};
        s.stAlarm.abyAlarm2[3] = row.on ? 1 : 2;  // only a 1 switches on
        EXPECT_EQ(sdvr::BuildAlarmSwitch(s, row.channel), row.body) << row.channel << " " << row.on;
    }

    _ChannelInfoSetting s{};
    s.stSub.nFormat = 1;     // code 3
    s.stSub.nLevel = 2;      // code 5
    s.stSub.nFrameRate = 12;
    sdvr::SettingsBody held{};
    // Gives each byte its own value, so one copied from the wrong offset shows up.
    for (size_t i = 0; i < held.size(); ++i) held[i] = static_cast<uint8_t>(0x40 + i);
    const sdvr::SettingsBody w = sdvr::BuildSettingsWrite(7, held, s);
    EXPECT_EQ(kit::Bytes(w.begin(), w.begin() + 5), (kit::Bytes{7, 0, 0, 0, 0}));
    // Bytes 5 to 18 and byte 20 must go back as they were read, since the record has nothing to
    // replace them with. Only the channel, the two codes and the last two words come from the
    // caller.
    EXPECT_EQ(kit::Bytes(w.begin() + 5, w.begin() + 19), kit::Bytes(held.begin() + 5, held.begin() + 19));
    EXPECT_EQ(w[19], 3);
    EXPECT_EQ(w[20], held[20]);
    EXPECT_EQ(w[21], 5);
    // The level goes out twice: as code 5 at byte 21, and here as the plain value 2. The frame
    // rate, 12, follows as the last word of the 30 bytes.
    EXPECT_EQ(kit::Bytes(w.begin() + 22, w.end()), (kit::Bytes{2, 0, 0, 0, 12, 0, 0, 0}));
    // A channel never read: selector 1, zeros where the read bytes would be.
    const sdvr::SettingsBody fresh = sdvr::BuildSettingsWrite(40, sdvr::UnreadSettings(), s);
    EXPECT_EQ(kit::Bytes(fresh.begin(), fresh.begin() + 19),
              (kit::Bytes{40, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
