// KTPW camera messages: request bodies byte for byte, reply readers and the
// readers of pushed media and alarms, against fixtures built from the wire
// tables with the kit's byte builders.
#include "plq/PLQ_VPI_KTPW_MSG.h"
#include "tests/kit/Bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace ktpw = plq::ktpw;
using kit::ByteWriter;
using kit::Bytes;

// Value-initialised first, so a member not assigned here starts at zero. The argument order is the
// same as in WireTime, so one list of numbers gives both the struct passed to a builder and the
// bytes expected from it.
PLQ_S_VPI_TIME Time(uint16_t y, uint16_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s, uint32_t ms) {
    PLQ_S_VPI_TIME t{};
    t.usYear = y;
    t.usMonth = mo;
    t.ucDay = d;
    t.ucHour = h;
    t.ucMinute = mi;
    t.ucSecond = s;
    t.uiMilliSecond = ms;
    return t;
}

// Appends 12 bytes to w: two 16-bit words, four single bytes and a 32-bit millisecond word,
// little-endian. Returning w's reference lets a caller keep chaining, and the offsets in the
// fixtures below count on those 12 bytes.
ByteWriter& WireTime(ByteWriter& w, uint16_t y, uint16_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s,
                     uint32_t ms) {
    return w.le16(y).le16(mo).u8(d).u8(h).u8(mi).u8(s).le32(ms);
}

struct RequestCase {
    const char* name;
    // Held as a callable so that the body is built inside the loop, after SCOPED_TRACE has named
    // the case.
    std::function<ktpw::Body()> build;
    Bytes expected;
};

TEST(KtpwMessages, RequestBodiesMatchTheTable) {
    // Four different bytes with the top bit set, so a swapped byte order or a narrowed handle
    // changes the expected bytes.
    const uint32_t h = 0xA1B2C3D4;
    // Longer than both name fields it is used for: the 32-byte one keeps 31 characters and the
    // 128-byte one keeps 127, leaving the last byte for the terminator.
    std::string longName(200, 'f');
    std::string longParam(1100, 'p');
    ByteWriter search;
    search.le32(h);
    WireTime(search, 2026, 12, 14, 21, 5, 9, 123);
    // The millisecond value 0x01020304 fills all four bytes of its word, which 123 in the first
    // time does not, so a word cut to 16 bits would show here.
    WireTime(search, 2026, 12, 15, 1, 2, 3, 0x01020304);
    search.le32(7).le32(0);

    // The lambdas capture h, longName and longParam by reference, so those locals must outlive the
    // loop that calls build. The negative ptz argument is expected in two's complement: -2 becomes
    // 0xFFFFFFFE.
    const std::vector<RequestCase> cases = {
        {"connect",
         [] { return ktpw::BuildConnectCamera("cam-0001", 1005, "VendorId=1005,DevChNo=3"); },
         ByteWriter().fixedText("cam-0001", 32).le32(1005).fixedText("VendorId=1005,DevChNo=3", 1024).le32(0)},
        {"connect, long texts cut and terminated",
         [&] { return ktpw::BuildConnectCamera(longName.c_str(), 7, longParam.c_str()); },
         ByteWriter().fixedText(std::string(31, 'f'), 32).le32(7).fixedText(std::string(1023, 'p'), 1024).le32(0)},
        {"realplay", [&] { return ktpw::BuildRealplay(h, 1); }, ByteWriter().le32(h).le32(1).zeros(160)},
        {"stop realplay", [&] { return ktpw::BuildStopRealplay(h); },
         ByteWriter().le32(h).le32(1).le32(0).le32(0).le32(0)},
        {"ptz", [&] { return ktpw::BuildPtzControl(h, 1, -2, 3, 4); },
         ByteWriter().le32(h).le32(1).le32(0xFFFFFFFE).le32(3).le32(4).zeros(32)},
        {"start record", [&] { return ktpw::BuildStartRecord(h); }, ByteWriter().le32(h).le32(0)},
        {"stop record", [&] { return ktpw::BuildStopRecord(h); }, ByteWriter().le32(h)},
        {"search",
         [&] {
             // These values must stay equal to the ones written into search above; the last word
             // of that body, 0, has no argument here.
             return ktpw::BuildSearchRecordFile(h, Time(2026, 12, 14, 21, 5, 9, 123),
                                                Time(2026, 12, 15, 1, 2, 3, 0x01020304), 7);
         },
         search},
        {"backplay", [&] { return ktpw::BuildBackplay(h, longName.c_str()); },
         ByteWriter().le32(h).fixedText(std::string(127, 'f'), 128).zeros(164)},
        {"stop backplay", [&] { return ktpw::BuildStopBackplay(h, 55); }, ByteWriter().le32(h).le32(55)},
        {"play control", [&] { return ktpw::BuildPlayControl(h, 55, 1, 9); },
         ByteWriter().le32(h).le32(55).le32(1).le32(9)},
        {"alarm start", [&] { return ktpw::BuildAlarmSubscribe(h, true); }, ByteWriter().le32(h).le32(1)},
        {"alarm stop", [&] { return ktpw::BuildAlarmSubscribe(h, false); }, ByteWriter().le32(h).le32(0)},
    };
    // Runs parallel to cases by index, so a new case needs its size at the same position. The
    // sizes are written out as numbers to check the fixtures too: connect is 32 + 4 + 1024 + 4 =
    // 1064, search is 4 + 12 + 12 + 4 + 4 = 36.
    const std::vector<size_t> sizes = {1064, 1064, 168, 20, 52, 8, 4, 36, 296, 8, 16, 8, 8};
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const ktpw::Body got = cases[i].build();
        EXPECT_EQ(got.size(), sizes[i]);
        EXPECT_EQ(got, cases[i].expected);
    }
}

TEST(KtpwMessages, LoginHandleAndPlaybackIdOnlyFromBodiesThatHoldThem) {
    // The handle is the last word of a 1064-byte body, at offset 1060. Dropping one byte leaves
    // 1063, which cuts into that word, and the reader must then report failure.
    Bytes login = ByteWriter().zeros(1060).le32(0x11223344);
    uint32_t v = 0;
    ASSERT_TRUE(ktpw::ReadLoginHandle(login, &v));
    EXPECT_EQ(v, 0x11223344u);
    login.pop_back();
    EXPECT_FALSE(ktpw::ReadLoginHandle(login, &v));
    EXPECT_FALSE(ktpw::ReadLoginHandle({}, &v));

    // The id sits at offset 132 of a 296-byte body, the size of a backplay request. Cut to 135
    // bytes, the body holds three of the id's four bytes.
    Bytes back = ByteWriter().zeros(132).le32(77).zeros(160);
    ASSERT_TRUE(ktpw::ReadPlaybackId(back, &v));
    EXPECT_EQ(v, 77u);
    back.resize(135);
    EXPECT_FALSE(ktpw::ReadPlaybackId(back, &v));
}

// One 172-byte search entry. The parameters are named after their byte offsets: the name takes 0
// to 127, three words follow at 128, 132 and 136, the two times start at 140 and 152, and the last
// words are at 164 and 168.
Bytes Entry(const std::string& name, uint32_t at128, uint32_t at132, uint32_t at136, uint32_t at164,
            uint32_t at168) {
    ByteWriter w;
    w.fixedText(name, 128).le32(at128).le32(at132).le32(at136);
    WireTime(w, 2026, 1, 2, 3, 4, 5, 6);
    WireTime(w, 2027, 7, 8, 9, 10, 11, 12);
    w.le32(at164).le32(at168);
    return w;
}

// The count is a word at offset 32 and the entries start at 36. It is passed separately from the
// entries so that a test can make the two disagree; -1 goes out as 0xFFFFFFFF.
Bytes SearchReply(int32_t count, const std::vector<Bytes>& entries) {
    ByteWriter w;
    w.fill(32, 0xEE).le32(static_cast<uint32_t>(count));
    for (const Bytes& e : entries) w.bytes(e);
    return w;
}

TEST(KtpwMessages, SearchReplyGivesRecordsInTheirFieldOrder) {
    // In the first entry each word holds its own offset, so a field read from the wrong place
    // names the place it came from.
    const Bytes reply = SearchReply(2, {Entry("a.dav", 128, 132, 136, 164, 168), Entry("b.dav", 1, 2, 3, 4, 5)});
    const auto recs = ktpw::ReadSearchReply(reply);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_STREQ(recs[0].szFileName, "a.dav");
    EXPECT_EQ(recs[0].dwAt132, 132u);
    EXPECT_EQ(recs[0].dwAt136, 136u);
    EXPECT_EQ(recs[0].stFirstTime.usYear, 2026);
    EXPECT_EQ(recs[0].stFirstTime.uiMilliSecond, 6u);
    EXPECT_EQ(recs[0].stSecondTime.usMonth, 7);
    EXPECT_EQ(recs[0].stSecondTime.ucSecond, 11);
    // The sixth field, behind the second time, is the entry's word at 128.
    EXPECT_EQ(recs[0].dwAt128, 128u);
    EXPECT_EQ(recs[0].dwAt164, 164u);
    EXPECT_EQ(recs[0].dwAt168, 168u);
    EXPECT_STREQ(recs[1].szFileName, "b.dav");
    EXPECT_EQ(recs[1].dwAt128, 1u);
    // The record as a whole is laid out in that order.
    uint32_t sixth = 0;
    // Offset 160 is the 128-byte name, the words from 132 and 136, and two 12-byte times: 128 + 8
    // + 24. The copy checks the struct's memory layout, which the member reads above cannot show.
    std::memcpy(&sixth, reinterpret_cast<const char*>(&recs[1]) + 160, 4);
    EXPECT_EQ(sixth, 1u);
}

TEST(KtpwMessages, TruncatedSearchRepliesYieldOnlyWholeEntries) {
    const Bytes e = Entry(std::string(128, 'x'), 1, 2, 3, 4, 5);  // name without terminator
    struct Case {
        const char* name;
        Bytes reply;
        size_t records;
    };
    // Three entries make 36 + 3 * 172 = 552 bytes; at 551 the third is incomplete, so two records
    // are expected although the count says 3.
    Bytes cut = SearchReply(3, {e, e, e});
    cut.resize(cut.size() - 1);
    // The number of records is the smaller of the count and the whole entries present, and a count
    // of zero or less gives none. With 0x7FFFFFFF the bytes present must set the limit, since that
    // count times 172 does not fit in 32 bits. A reply of 35 bytes ends inside the count word.
    const std::vector<Case> cases = {
        {"count above entries", SearchReply(5, {e, e}), 2},
        {"last entry cut", cut, 2},
        {"count below entries", SearchReply(1, {e, e}), 1},
        {"zero count", SearchReply(0, {e}), 0},
        {"negative count", SearchReply(-1, {e}), 0},
        {"huge count", SearchReply(0x7FFFFFFF, {e}), 1},
        {"no count", Bytes(35, 0), 0},
        {"empty", Bytes{}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto recs = ktpw::ReadSearchReply(c.reply);
        ASSERT_EQ(recs.size(), c.records);
        // The 128 name bytes on the wire have no terminator, so the reader has to give up the last
        // one to end the string within its field.
        for (const auto& r : recs) EXPECT_EQ(std::strlen(r.szFileName), 127u);
    }
}

// A pushed message as the receive callback sees it: message header and body.
Bytes Message(uint32_t msgId, const Bytes& body) {
    // The header is 24 bytes, with the message id at offset 4 and the body length in the last
    // word, at offset 20.
    return ByteWriter().le16(0x0100).le16(0).le32(msgId).le32(0x1234).le32(9).le32(0).le32(
        static_cast<uint32_t>(body.size())).bytes(body);
}

// The payload starts at offset 72: 8 filler bytes, 15 words (60 bytes) and 4 more bytes. Filler
// and trailing word differ from the values 100 to 114, so a head read from a shifted offset fails
// the comparison.
Bytes MediaBody(const Bytes& payload) {
    ByteWriter w;
    w.fill(8, 0xAA);
    for (int i = 0; i < 15; ++i) w.le32(static_cast<uint32_t>(100 + i));
    w.le32(0xDEADBEEF);  // the four bytes behind the 15 words
    return w.bytes(payload);
}

TEST(KtpwMessages, PushedMediaCarriesHeadAndPayload) {
    const Bytes payload = {0, 0, 0, 1, 0x65, 1, 2, 3};
    // Kept in a variable because the payload is compared through a pointer after the call; for the
    // temporary message further down, just the kind and the length are read.
    const Bytes msg = Message(ktpw::kMsgMediaData, MediaBody(payload));
    const ktpw::Pushed p = ktpw::ReadPushed(msg);
    ASSERT_EQ(p.kind, ktpw::Pushed::kMedia);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(p.head.aiWord[i], 100 + i);
    ASSERT_EQ(p.payloadLen, payload.size());
    EXPECT_EQ(Bytes(p.payload, p.payload + p.payloadLen), payload);

    // Exactly the heads: an empty payload.
    const ktpw::Pushed empty = ktpw::ReadPushed(Message(ktpw::kMsgMediaData, MediaBody({})));
    EXPECT_EQ(empty.kind, ktpw::Pushed::kMedia);
    EXPECT_EQ(empty.payloadLen, 0u);
}

TEST(KtpwMessages, PushedAlarmTextIsBoundedToTheMessage) {
    ByteWriter body;
    // The fixed alarm head is 20 bytes: two words and a time. The second word is the one expected
    // as alarmValue.
    body.le32(0xFFFFFFFF).le32(42);
    WireTime(body, 2026, 12, 14, 8, 9, 10, 11);
    // Copied, so body stays at its bare 20 bytes for the later cases.
    ByteWriter terminated = body;
    terminated.text("motion").u8(0).text("junk");
    const ktpw::Pushed a = ktpw::ReadPushed(Message(ktpw::kMsgAlarmData, terminated));
    ASSERT_EQ(a.kind, ktpw::Pushed::kAlarm);
    EXPECT_EQ(a.alarmValue, 42u);
    EXPECT_EQ(a.time.usYear, 2026);
    EXPECT_EQ(a.time.ucDay, 14);
    EXPECT_EQ(a.time.uiMilliSecond, 11u);
    EXPECT_EQ(a.text, "motion");

    // Without a zero byte the text must end where the message ends.
    ByteWriter open = body;
    open.text("no terminator");
    const ktpw::Pushed b = ktpw::ReadPushed(Message(ktpw::kMsgAlarmData, open));
    ASSERT_EQ(b.kind, ktpw::Pushed::kAlarm);
    EXPECT_EQ(b.text, "no terminator");

    // A head with nothing behind it still counts as an alarm, with empty text.
    const ktpw::Pushed c = ktpw::ReadPushed(Message(ktpw::kMsgAlarmData, body));
    ASSERT_EQ(c.kind, ktpw::Pushed::kAlarm);
    EXPECT_EQ(c.text, "");
}

TEST(KtpwMessages, ShortAndForeignMessagesAreIgnored) {
    struct Case {
        const char* name;
        Bytes msg;
    };
    Bytes media = Message(ktpw::kMsgMediaData, MediaBody({}));
    // The header was written before the cut, so it still announces 72 body bytes while 71 are
    // there; the alarm below likewise announces 20 and holds 19. The reader must go by the bytes
    // it was given.
    media.pop_back();
    Bytes alarm = Message(ktpw::kMsgAlarmData, Bytes(20, 0));
    alarm.pop_back();
    // The last two cases carry a complete media body, so the message id alone is what makes them
    // ignored.
    const std::vector<Case> cases = {
        {"media one byte short of its heads", media},
        {"alarm one byte short of its head", alarm},
        {"header only", Message(ktpw::kMsgMediaData, {})},
        {"less than a header", Bytes(23, 0)},
        {"empty", Bytes{}},
        {"other id", Message(0x40103, MediaBody({1, 2, 3}))},
        {"a request id", Message(ktpw::kMsgRealplay, MediaBody({1, 2, 3}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ktpw::ReadPushed(c.msg).kind, ktpw::Pushed::kIgnored);
    }
}

}  // namespace
