// ZSLB wire formats alone: MCTP request texts and reply readers, the binary
// request blocks and replies, the chunked H.264 cutter under every split, the
// model table and the alarm-state rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "VORudero/AllStreamParser/common/ChunkedH264.h"
#include "VORudero/AllStreamParser/zslb/Mctp.h"
#include "VORudero/AllStreamParser/zslb/Zslb.h"
#include "VORudero/AllStreamParser/zslb/ZslbParser.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Split.h"

namespace {

std::string str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(Mctp, GetUserListRequestIsExact) {
    const auto req = mctp::BuildRequest("SYS_USERMNG_GetUserList", 80, {});
    // With no segments the body is still "Segment-Num:0" and a line end, 13 + 2 = 15 bytes, which
    // is the Content-Length. The command name gains the HI_SRDK_ prefix.
    EXPECT_EQ(str(req),
              "REMOTE HI_SRDK_SYS_USERMNG_GetUserList MCTP/1.0\r\nCSeq:80\r\nAccept:text/HDP\r\n"
              "Content-Type:text/HDP\r\nFunc-Version:0x10\r\nContent-Length:15\r\n\r\nSegment-Num:0\r\n");
}

TEST(Mctp, ContentLengthCountsEverythingAfterTheEmptyLine) {
    std::vector<uint8_t> a(240, 0xab), b(16 * 56, 1), c(4, 2), d(56, 3), e(16 * 208, 4);
    // The expected sizes include the segment lines. For 240 bytes: 15 for Segment-Num, 15 for
    // Segment-Seq, 19 for Data-Length with its empty line, and the data, 289 in all. The digits of
    // each length count too, so 56 and 4 bytes give 15 + (15 + 18 + 56) + (15 + 17 + 4) = 140.
    struct Case {
        std::vector<mctp::Segment> segs;
        size_t expected;
    } cases[] = {
        {{{a.data(), a.size()}}, 289},
        {{{b.data(), b.size()}, {c.data(), c.size()}}, 981},
        {{{d.data(), d.size()}, {c.data(), c.size()}}, 140},
        {{{e.data(), e.size()}, {c.data(), c.size()}}, 3414},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(mctp::ContentLength(k.segs), k.expected);
        const auto req = mctp::BuildRequest("RECORDER_SetRecordSchedule", 84, k.segs);
        const std::string s = str(req);
        // Finds the first empty line, the end of the head; the Data-Length lines bring further
        // ones inside the body.
        const size_t blank = s.find("\r\n\r\n");
        EXPECT_EQ(req.size() - (blank + 4), k.expected);
        EXPECT_NE(s.find("Content-Length:" + std::to_string(k.expected) + "\r\n"), std::string::npos);
    }
    // Segment lines follow each other's data directly.
    const std::string two = str(mctp::BuildRequest("X", 1, std::vector<mctp::Segment>{{d.data(), 56}, {c.data(), 4}}));
    // The fill values 3 and 2 mark the two segments. No line end is added after the first one's
    // data, so a reader must go by Data-Length.
    EXPECT_NE(two.find(std::string(56, '\x03') + "Segment-Seq:2\r\nData-Length:4\r\n\r\n" + std::string(4, '\x02')),
              std::string::npos);
}

std::string recordReply(const std::string& code, const std::string& record) {
    return "MCTP/1.0 200 OK\r\nCSeq:80\r\nReturn-Code:" + code + "\r\nContent-Length:" +
           std::to_string(46 + record.size()) + "\r\n\r\nSegment-Num:1\r\nSegment-Seq:1\r\nData-Length:" +
           std::to_string(record.size()) + "\r\n\r\n" + record;
}

// The result is used as a state, an offset from the start of the reply and a length, so passing a
// temporary string is fine.
mctp::Record cut(const std::string& s) { return mctp::CutRecordReply({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

TEST(Mctp, RecordReplyNeedsEveryByteAndNoMore) {
    std::string rec(240, '\0');
    // The record holds a zero byte, at i = 73 where 73 * 7 + 1 is 512, so handling it as a C
    // string would cut it short.
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<char>(i * 7 + 1);
    const std::string reply = recordReply("0", rec);
    // Each proper prefix, whether it ends in the head or in the record, must ask for more and
    // neither fail nor finish early.
    for (size_t n = 0; n < reply.size(); ++n) ASSERT_EQ(cut(reply.substr(0, n)).state, mctp::State::NeedMore) << n;
    // Bytes behind the record must not lengthen it. They come last, so the offset is valid in the
    // shorter reply too.
    const mctp::Record r = cut(reply + "trailing");
    ASSERT_EQ(r.state, mctp::State::Done);
    EXPECT_EQ(r.length, 240u);
    EXPECT_EQ(reply.substr(r.offset, r.length), rec);
}

TEST(Mctp, RefusedAndMalformedRepliesFail) {
    const std::string rec(16, 'r');
    // Code "01" fails because the value has to be the text 0, not merely a number equal to it. The
    // substr(17) drops exactly "MCTP/1.0 200 OK" and its line end.
    struct Case {
        const char* name;
        std::string reply;
    } cases[] = {
        {"return code 1", recordReply("1", rec)},
        {"return code 01", recordReply("01", rec)},
        {"no status line", recordReply("0", rec).substr(17)},
        {"status not 200", "MCTP/1.0 401 Unauthorized\r\nReturn-Code:0\r\nData-Length:4\r\n\r\nabcd"},
        {"declared length beyond the bound", "MCTP/1.0 200 OK\r\nReturn-Code:0\r\nData-Length:99999999999\r\n\r\n"},
        {"no marker within the head limit", "MCTP/1.0 200 OK\r\nReturn-Code:0\r\n" + std::string(5000, 'x')},
    };
    for (const Case& c : cases) EXPECT_EQ(cut(c.reply).state, mctp::State::Failed) << c.name;
    // A refusal is known as soon as its line is in, without waiting for more.
    EXPECT_EQ(cut("MCTP/1.0 200 OK\r\nReturn-Code:7").state, mctp::State::Failed);
}

TEST(Mctp, AckNeedsStatusCodeAndMarker) {
    auto ack = [](const std::string& s, const char* marker) {
        return mctp::CutAck({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, marker);
    };
    const std::string ok = "MCTP/1.0 200 OK\r\nCSeq:84\r\nReturn-Code:0\r\nContent-Length:15\r\n\r\nSegment-Num:0\r\n";
    EXPECT_EQ(ack(ok, "Segment-Num:"), mctp::State::Done);
    // The caller chooses the marker, and a shorter piece of the same text does as well.
    EXPECT_EQ(ack(ok, "Segment"), mctp::State::Done);
    // 60 bytes end right after the Content-Length line (17 + 9 + 15 + 19). Status and return code
    // are good by then, so what is missing is the marker, and the answer is to wait.
    EXPECT_EQ(ack(ok.substr(0, 60), "Segment-Num:"), mctp::State::NeedMore);
    std::string refused = ok;
    // The replacement has the same length, so the return code is the one difference from the
    // accepted reply.
    refused.replace(refused.find("Code:0"), 6, "Code:2");
    EXPECT_EQ(ack(refused, "Segment-Num:"), mctp::State::Failed);
}

TEST(Mctp, BodyReplyTakesTheRecordAfterTheCountedHead) {
    const std::string rec = "0123456789";
    const std::string body = "Segment-Num:1\r\nSegment-Seq:1\r\nData-Length:10\r\n\r\n" + rec;
    std::string head = "MCTP/1.0 200 OK\r\nCSeq:8\r\nReturn-Code:0\r\nContent-Length:" + std::to_string(body.size());
    // The body is 48 bytes of segment lines plus 10 of record, 58, hence the two digits. Spaces
    // pad the head and no empty line ends it, so the start of the body has to be found by
    // counting.
    head.resize(mctp::kBodyHeadSize + 2, ' ');  // 82 bytes and as many more as the number has digits
    const std::string reply = head + body;
    auto c = [](const std::string& s) { return mctp::CutBodyReply({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); };
    EXPECT_EQ(c(reply.substr(0, reply.size() - 1)).state, mctp::State::NeedMore);
    const mctp::Record r = c(reply);
    ASSERT_EQ(r.state, mctp::State::Done);
    EXPECT_EQ(reply.substr(r.offset, r.length), rec);
    // A record declared longer than the body holds is refused, not read past.
    std::string lying = reply;
    // Both texts are 14 characters long, so Content-Length stays true while the record claims 99
    // bytes and 10 are there.
    lying.replace(lying.find("Data-Length:10"), 14, "Data-Length:99");
    EXPECT_EQ(c(lying).state, mctp::State::Failed);
}

TEST(ZslbWire, RequestHeadersAndBodies) {
    const auto login = zslb::BuildLogin("admin", std::string(40, 'p'));
    kit::ByteReader r(login.data(), login.size());
    // Requests are blocks of a fixed 500 bytes. The big-endian word at 16 gives the part in use,
    // counted with the 20-byte head: 20 + 32 + 32 = 84 for a login.
    EXPECT_EQ(login.size(), 500u);
    EXPECT_EQ(r.be32(0), 1u);
    EXPECT_EQ(r.be32(4), 25u);
    EXPECT_EQ(r.be32(8), 0u);
    EXPECT_EQ(r.be32(12), 0u);
    EXPECT_EQ(r.be32(16), 84u);
    EXPECT_EQ(r.text(20, 32), "admin");
    EXPECT_EQ(r.text(52, 32), std::string(31, 'p'));  // at most 31 characters, terminated
    // The unused rest has to be zero, so no leftover memory goes out on the wire.
    for (size_t i = 84; i < 500; ++i) ASSERT_EQ(login[i], 0) << i;

    const auto live = zslb::BuildLiveStream(5, 1, "u", "pw");
    kit::ByteReader l(live.data(), live.size());
    EXPECT_EQ(l.be32(4), 3u);
    // 20 bytes of head, five words and two text fields of 32 bytes make 104.
    EXPECT_EQ(l.be32(16), 104u);
    EXPECT_EQ(l.be32(20), 1u);
    EXPECT_EQ(l.be32(24), 16u);
    // The channel is sent as a bit mask: channel 5 sets bit 5, which is 32.
    EXPECT_EQ(l.be32(28), 1u << 5);
    EXPECT_EQ(l.be32(32), 1u);
    EXPECT_EQ(l.be32(36), 0u);  // sub stream
    EXPECT_EQ(l.text(40, 32), "u");
    EXPECT_EQ(l.text(72, 32), "pw");
    // The stream word is the reverse of the argument: 0 gives 1 here, while the 1 above gave 0.
    // The temporary request lives until the end of the full expression, so the reader's pointer
    // holds that long.
    EXPECT_EQ(kit::ByteReader(zslb::BuildLiveStream(0, 0, "", "").data(), 500).be32(36), 1u);

    const auto count = zslb::BuildChannelCount();
    EXPECT_EQ(kit::Bytes(count.begin(), count.begin() + 28),
              (kit::Bytes{0, 0, 0, 1, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 28, 1, 0, 0, 0, 0, 0, 0, 0}));
    // The head is big-endian but the body is little-endian, so the two readers must not be
    // swapped. The word at 24 carries the on or off choice.
    const auto sub = zslb::BuildAlarm(true);
    kit::ByteReader a(sub.data(), sub.size());
    EXPECT_EQ(a.be32(16), 116u);
    EXPECT_EQ(a.le32(20), 0u);
    EXPECT_EQ(a.le32(24), 1u);
    EXPECT_EQ(kit::ByteReader(zslb::BuildAlarm(false).data(), 500).le32(24), 0u);

    const uint8_t body[4] = {};
    // Byte 8 of the head depends on the first argument: 29 and 24 have values of their own, and 9
    // leaves it zero.
    EXPECT_EQ(zslb::BuildRequest(29, body)[8], 0xff);
    EXPECT_EQ(zslb::BuildRequest(24, body)[8], 0x53);
    EXPECT_EQ(zslb::BuildRequest(9, body)[8], 0x00);
    // Reverses the byte order: 01 00 96 11 becomes 11 96 00 01.
    EXPECT_EQ(ZslbParser::SwapBytes32(0x01009611), 0x11960001u);
}

TEST(ZslbWire, ChannelCountByModel) {
    // Models are matched exactly. A near neighbour of a listed value, such as 0x1516 beside
    // 0x1515, gives 0, the answer for an unknown model.
    struct Case {
        uint32_t model;
        int channels;
    } cases[] = {
        {0x00001513, 8},  {0x00001514, 8},  {0x00001515, 16}, {0x00009000, 4},  {0x00009602, 4},
        {0x00009612, 4},  {0x00009603, 8},  {0x00009613, 8},  {0x00009614, 16}, {0x00009615, 16},
        {0x00009610, 0},  {0x0000961a, 0},  {0x00001516, 0},  {0x00009001, 0},  {0x12345678, 0},
        {0x01009611, 4},  {0x01009617, 8},  {0x01003116, 16},
    };
    for (const Case& c : cases) EXPECT_EQ(zslb::ChannelsForModel(c.model), c.channels) << std::hex << c.model;
    // The model follows the 20-byte head and one little-endian word, and is itself big-endian: 01
    // 00 96 11 reads as 0x01009611.
    const kit::Bytes reply = kit::ByteWriter().zeros(20).le32(1).u8(0x01).u8(0x00).u8(0x96).u8(0x11);
    zslb::ChannelReply r;
    ASSERT_TRUE(zslb::ReadChannelReply(reply, &r));
    EXPECT_EQ(r.model, 0x01009611u);
}

// ---- chunked stream ----

kit::Bytes keyChunk(const kit::Bytes& payload, uint64_t timeUs, uint8_t h, uint8_t m, uint8_t s, char channel = '0') {
    // The head of a key chunk is 40 bytes: an 8-byte id, the payload length at 8, the time in
    // microseconds at 16, hour, minute and second at 27 to 29, the rate at 32, and width and
    // height at 36 and 38. The payload length leaves the head out.
    return kit::ByteWriter()
        .u8(static_cast<uint8_t>(channel)).text("0dcH264").le32(static_cast<uint32_t>(payload.size())).le32(0xdeadbeef)
        .le64(timeUs).zeros(3).u8(h).u8(m).u8(s).zeros(2).le32(25).le16(704).le16(576).bytes(payload);
}
// A P chunk has a 24-byte head that ends after the time. It carries no clock, size or rate, so the
// parser has to take those from the last key frame.
kit::Bytes pChunk(const kit::Bytes& payload, uint64_t timeUs) {
    return kit::ByteWriter().text("01dcH264").le32(static_cast<uint32_t>(payload.size())).le32(0).le64(timeUs).bytes(payload);
}
// Audio has a shorter head of 8 bytes with a 16-bit length at offset 6, so a cutter that used the
// video layout would skip the wrong distance.
kit::Bytes audioChunk(size_t n) { return kit::ByteWriter().text("05wb").zeros(2).le16(static_cast<uint16_t>(n)).fill(n, 0x31); }

struct Got {
    kit::Bytes payload;
    uint32_t ts;
    uint32_t key;
    int width, height;
    uint32_t rate;
};

// Empties the parser's frame queue. Payloads are copied, so later checks do not depend on how long
// a FrameInfo stays valid.
std::vector<Got> drain(ZslbParser& p) {
    std::vector<Got> out;
    while (FrameInfo* f = p.GetNextFrame())
        out.push_back({kit::Bytes(f->pContent, f->pContent + f->nLength), f->nTimeStamp, f->nFrameType, f->nWidth, f->nHeight,
                       f->nFrameRate});
    return out;
}

TEST(ZslbStream, FramesIntactUnderEverySplit) {
    const kit::Bytes k1(300, 0x11), p1(120, 0x22), p2(80, 0x33), k2(64, 0x44), tail(100, 0x55);
    // Noise before the first id, audio of several lengths between, a P frame
    // older than its key frame, and a last chunk too short to leave the scan tail.
    const kit::Bytes stream = kit::Coalesce({kit::Bytes{'x', 'y', 0x30, '1', 'd'}, keyChunk(k1, 5123456, 10, 20, 30),
                                             audioChunk(0), pChunk(p1, 5163456), audioChunk(321), pChunk(p2, 5000000),
                                             keyChunk(k2, 7000000, 10, 20, 32), pChunk(tail, 7040000), pChunk(kit::Bytes(10, 9), 7080000)});
    // A fresh parser per split keeps bytes and key-frame times of one run out of the next.
    for (const auto& split : kit::AllSplits(stream.size(), 4)) {
        ZslbParser p;
        for (const auto& piece : split.split(stream)) p.ParseStreamData(piece.data(), static_cast<int>(piece.size()));
        const auto got = drain(p);
        // Six video chunks go in and five frames come out: the last chunk is 24 + 10 = 34 bytes
        // and stays unscanned. Audio yields no frame. The noise ends in "01d", the start of a P id
        // that breaks off.
        ASSERT_EQ(got.size(), 5u) << split.name();
        EXPECT_EQ(got[0].payload, k1);
        // 10:20:30 is 37230 s, or 37230000 ms; the part of the microsecond time below one second
        // adds 123 ms.
        EXPECT_EQ(got[0].ts, 37230123u);  // 10:20:30 and 5 123 456 us
        EXPECT_EQ(got[0].key, 1u);
        EXPECT_EQ(got[0].width, 704);
        EXPECT_EQ(got[0].height, 576);
        EXPECT_EQ(got[0].rate, 25u);
        EXPECT_EQ(got[1].payload, p1);
        // P frames add their distance from the key frame: 5163456 - 5123456 is 40000 us, so 40 ms
        // later.
        EXPECT_EQ(got[1].ts, 37230163u);
        EXPECT_EQ(got[1].key, 0u);
        EXPECT_EQ(got[1].width, 704);
        EXPECT_EQ(got[2].payload, p2);
        EXPECT_EQ(got[2].ts, 37230123u);  // earlier than its key frame: the key frame's time
        EXPECT_EQ(got[3].payload, k2);
        // The new key frame sets a new base: 10:20:32 is 37232 s, and 7000000 us has no part below
        // one second. The next P frame counts from here.
        EXPECT_EQ(got[3].ts, 37232000u);
        EXPECT_EQ(got[4].payload, tail);
        EXPECT_EQ(got[4].ts, 37232040u);
        EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
    }
}

TEST(ZslbStream, IdInTheScanTailWaitsForMoreBytes) {
    kit::Bytes b = pChunk(kit::Bytes(10, 1), 1);  // 34 bytes: not scanned yet
    b.resize(40, 0);
    // The id stands at offset 0 but is not reported at 40 bytes. One more byte makes it a hit,
    // where 0 is the offset found and -1 means none.
    EXPECT_EQ(ZslbParser::FindStreamChunk(b.data(), static_cast<int>(b.size())), -1);
    b.push_back(0);
    EXPECT_EQ(ZslbParser::FindStreamChunk(b.data(), static_cast<int>(b.size())), 0);
}

TEST(ZslbStream, FalseIdsAndNoiseNeverFreezeTheBuffer) {
    ZslbParser p;
    // An id whose length could never fit the buffer is not a chunk.
    const kit::Bytes huge = kit::ByteWriter().text("00dcH264").le32(0xfffffff0).zeros(60);
    p.ParseStreamData(huge.data(), static_cast<int>(huge.size()));
    EXPECT_LE(p.StreamFill(), chunked::kScanTail);
    // Noise without an id is not kept beyond the scan tail.
    const kit::Bytes noise(100000, 'n');
    // Pushes 20 million bytes in all, so noise that was kept would pile up.
    for (int i = 0; i < 200; ++i) p.ParseStreamData(noise.data(), static_cast<int>(noise.size()));
    EXPECT_LE(p.StreamFill(), chunked::kScanTail);
    // The stream goes on.
    const kit::Bytes ok = kit::Coalesce({keyChunk(kit::Bytes(50, 7), 0, 0, 0, 1), pChunk(kit::Bytes(50, 8), 40000)});
    // The same parser must pick the stream up again, with nothing reset in between.
    p.ParseStreamData(ok.data(), static_cast<int>(ok.size()));
    const auto got = drain(p);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, kit::Bytes(50, 7));
    EXPECT_EQ(got[1].payload, kit::Bytes(50, 8));
}

TEST(ZslbStream, ALengthTheBufferCannotCompleteIsLostSync) {
    // Held whole, such a chunk would leave no room for a full read: arrivals
    // would be dropped and it would never complete. The next chunk is read.
    for (uint32_t length : {uint32_t(ZslbParser::kMaxChunkSize - 24 + 1), uint32_t(ZslbParser::kStreamBufferSize - 100)}) {
        ZslbParser p;
        // Sixteen payload bytes follow although far more are declared. The first length is one too
        // long: with the 24-byte head it comes to kMaxChunkSize + 1.
        const kit::Bytes bad = kit::ByteWriter().text("01dcH264").le32(length).le32(0).le64(0).bytes(kit::Bytes(16, 1));
        const kit::Bytes stream = kit::Coalesce({bad, keyChunk(kit::Bytes(50, 7), 0, 0, 0, 1), pChunk(kit::Bytes(50, 8), 40000),
                                                 pChunk(kit::Bytes(10, 9), 80000)});
        p.ParseStreamData(stream.data(), static_cast<int>(stream.size()));
        const auto got = drain(p);
        // The refused chunk gives no frame, and the closing 34-byte chunk stays in the scan tail,
        // so two of the four remain.
        ASSERT_EQ(got.size(), 2u) << length;
        EXPECT_EQ(got[0].payload, kit::Bytes(50, 7));
        EXPECT_EQ(got[1].payload, kit::Bytes(50, 8));
    }
    // The longest chunk it does take comes through whole, in reads of the receive buffer's size.
    ZslbParser p;
    // Head and payload together are exactly kMaxChunkSize, the largest accepted. This P chunk
    // comes before any key frame and is still delivered.
    const kit::Bytes big = pChunk(kit::Bytes(ZslbParser::kMaxChunkSize - 24, 3), 1);
    const kit::Bytes after = kit::Coalesce({big, keyChunk(kit::Bytes(50, 7), 0, 0, 0, 1)});
    for (size_t at = 0; at < after.size(); at += ZslbParser::kRecvBufferSize)
        p.ParseStreamData(after.data() + at, static_cast<int>(std::min(ZslbParser::kRecvBufferSize, after.size() - at)));
    const auto got = drain(p);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload.size(), ZslbParser::kMaxChunkSize - 24);
    EXPECT_EQ(got[1].payload, kit::Bytes(50, 7));
}

// ---- alarm states ----

kit::Bytes record(uint16_t code, std::initializer_list<std::pair<size_t, uint8_t>> set) {
    // Positions given by the caller count within the 88-byte state. The 8-byte head in front makes
    // a record of 96 bytes.
    kit::Bytes state(88, 0);
    for (auto [at, v] : set) state[at] = v;
    return kit::ByteWriter().le16(0xa1).le16(code).zeros(4).bytes(state);
}

std::vector<std::pair<int, int>> alarms(ZslbParser& p) {
    std::vector<std::pair<int, int>> out;
    while (AlarmInfo* a = p.GetNextAlarm()) out.push_back({a->nAlarmType, a->Channel});
    return out;
}

TEST(ZslbAlarm, RaisedEdgesInReportOrder) {
    using V = std::vector<std::pair<int, int>>;
    ZslbParser p;  // session channel 0
    const kit::Bytes both = record(0, {{32 + 5, 1}, {48 + 0, 1}});
    // The return value is 1 when a valid record was taken, whether or not it raised an alarm, and
    // 0 otherwise.
    EXPECT_EQ(p.PushAlarmData(both.data(), 96), 1);
    // The position in the state gives type and channel: 32 + 5 is type 20 on channel 5, and 48 + 0
    // is type 3 on channel 0.
    EXPECT_EQ(alarms(p), (V{{20, 5}, {3, 0}}));
    EXPECT_EQ(p.PushAlarmData(both.data(), 96), 1);  // the same state again: nothing new
    EXPECT_TRUE(alarms(p).empty());
    const kit::Bytes off = record(0, {{32 + 5, 1}});
    const kit::Bytes again = record(0, {{32 + 5, 1}, {48 + 0, 1}, {80, 1}, {16 + 15, 2}});
    // Two records in one arrival are both taken.
    const kit::Bytes pair = kit::Coalesce({off, again});
    EXPECT_EQ(p.PushAlarmData(pair.data(), static_cast<int>(pair.size())), 1);
    // The first record clears 48 + 0, so the second raises it anew, while 32 + 5 stayed set and is
    // silent. The value 2 at 16 + 15 counts as raised. Alarms come in the order of their
    // positions: 16, 48, 80.
    EXPECT_EQ(alarms(p), (V{{2, 15}, {3, 0}, {4, 0}}));
    // A record split over arrivals waits for its rest.
    const kit::Bytes motion = record(0, {{16 + 2, 1}});
    // 50 and 46 bytes make up the 96 of one record.
    EXPECT_EQ(p.PushAlarmData(motion.data(), 50), 0);
    EXPECT_EQ(p.PushAlarmData(motion.data() + 50, 46), 1);
    EXPECT_EQ(alarms(p), (V{{2, 2}}));
    // An arrival that would overflow the accumulator is dropped whole.
    const kit::Bytes big(300, 0xff);
    EXPECT_EQ(p.PushAlarmData(big.data(), 300), 0);
    EXPECT_TRUE(alarms(p).empty());
}

// Arrivals of 160 bytes: with less than a record held, the accumulator always takes them.
void pushInArrivals(ZslbParser& p, const kit::Bytes& bytes) {
    // At most 95 bytes wait from before, so an arrival brings the total to 255 at most.
    for (size_t at = 0; at < bytes.size(); at += 160)
        p.PushAlarmData(bytes.data() + at, static_cast<int>(std::min<size_t>(160, bytes.size() - at)));
}

TEST(ZslbAlarm, JunkOnTheChannelIsNoAlarm) {
    using V = std::vector<std::pair<int, int>>;
    ZslbParser p;
    // The seed is fixed and the standard defines this generator's output, so the junk is the same
    // on each run and platform.
    std::mt19937 rng(7);
    kit::Bytes junk(65536);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    // A 64 KiB burst between two records.
    pushInArrivals(p, record(0, {{16 + 2, 1}}));
    EXPECT_EQ(alarms(p), (V{{2, 2}}));
    pushInArrivals(p, junk);
    EXPECT_TRUE(alarms(p).empty());
    // The state from before the burst must survive it: 16 + 2 is still known as raised, so 32 + 5
    // alone is new.
    EXPECT_EQ(p.PushAlarmData(record(0, {{16 + 2, 1}, {32 + 5, 1}}).data(), 96), 1);
    EXPECT_EQ(alarms(p), (V{{20, 5}}));
    // Junk right behind a record in one arrival goes; the record counts.
    const kit::Bytes tail = kit::Coalesce({record(0, {{48 + 1, 1}}), kit::Bytes(junk.begin(), junk.begin() + 100)});
    EXPECT_EQ(p.PushAlarmData(tail.data(), static_cast<int>(tail.size())), 1);
    EXPECT_EQ(alarms(p), (V{{3, 1}}));
    // A record whose kind is wrong is no record, also when split.
    kit::Bytes wrong = record(0, {{48 + 2, 1}});
    // The kind is little-endian, so the first byte turns 0xa1 into 0xa2.
    wrong[0] = 0xa2;
    EXPECT_EQ(p.PushAlarmData(wrong.data(), 1), 0);
    EXPECT_EQ(p.PushAlarmData(wrong.data() + 1, 95), 0);
    EXPECT_TRUE(alarms(p).empty());
    // The next record, split over arrivals, is read again.
    const kit::Bytes next = record(0, {{48 + 3, 1}});
    // Cut inside the two-byte kind: the lone first byte must be held until the other 95 arrive.
    EXPECT_EQ(p.PushAlarmData(next.data(), 1), 0);
    EXPECT_EQ(p.PushAlarmData(next.data() + 1, 95), 1);
    EXPECT_EQ(alarms(p), (V{{3, 3}}));
}

}  // namespace
