// DVRIP message text, request bodies, header, time and session id texts, and the
// reply reader against malformed and hostile replies.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>

#include "VORudero/AllStreamParser/dvrip/Dvrip.h"
#include "VORudero/AllStreamParser/dvrip/HzxmParser.h"
#include "tests/kit/Split.h"
#include "tests/kit/Times.h"
#include "tests/parsers/LogCapture.h"

namespace {

using kit::Time;

// The output is compared as one whole string, so key order, the single spaces around brackets,
// colons and values, and the closing newline are all fixed by this test. A change to the writer
// that only moves a space fails here.
TEST(DvripText, WriterRules) {
    Json::Value v;
    v["session_id"] = "x";  // added first, written last: upper case sorts first
    v["Name"] = "";
    v["Obj"] = Json::Value(Json::objectValue);
    v["Arr"] = Json::Value(Json::arrayValue);
    v["Nums"].append(-5);
    // 4000000000 is above the largest signed 32-bit value, 2147483647, so it checks that unsigned
    // numbers keep their type. Printed as signed it would read -294967296.
    v["Nums"].append(Json::UInt(4000000000u));
    v["Nums"].append(0.5);
    v["Nums"].append(true);
    v["Nums"].append(Json::Value());
    // "Name" is a prefix of "Name2", and the shorter one must come first; both sort before "Nums"
    // because 'a' is less than 'u'.
    v["Name2"] = "a";
    EXPECT_EQ(WriteDvripText(v), "{ \"Arr\" : [  ], \"Name\" : \"\", \"Name2\" : \"a\", \"Nums\" : [ -5, 4000000000, 0.5, "
                                 "true, null ], \"Obj\" : {  }, \"session_id\" : \"x\" }\n");
    // Opening and closing each bring their own space, so an empty object has two spaces between
    // its braces, just as the empty array above has between its brackets.
    EXPECT_EQ(WriteDvripText(Json::Value(Json::objectValue)), "{  }\n");
}

TEST(DvripText, TextsThatNeedEscapingAreEscapedOthersPassUnchanged) {
    Json::Value v;
    // The nine bytes are a, quote, b, backslash, c, newline, 0x01 and the two bytes of one UTF-8
    // letter. The explicit length must follow any change to the literal.
    v["UserName"] = std::string("a\"b\\c\n\x01\xc3\xa4", 9);
    EXPECT_EQ(WriteDvripText(v), "{ \"UserName\" : \"a\\\"b\\\\c\\n\\u0001\xc3\xa4\" }\n");
    // The escaped text is valid JSON again.
    Json::Value back;
    ASSERT_TRUE(dvrip::ParseReply(WriteDvripText(v), &back));
    EXPECT_EQ(back["UserName"].asString(), v["UserName"].asString());
}

TEST(DvripText, BodiesByteForByte) {
    // The braces zero the struct, and the terminator after "rec001" comes from that: the copy
    // below moves six characters without one.
    VideoFileInfo file{};
    std::memcpy(file.VideoFileName, "rec001", 6);
    file.StartTime = Time(2013, 5, 1, 10, 0, 0);
    file.EndTime = Time(2013, 5, 1, 10, 59, 59);
    // Each row holds a finished body and its exact text. The session id has two forms here:
    // keep-alive and guard pad it (20 becomes 0x00000014), the OP bodies and encode do not (255
    // becomes 0xff). A code without a name leaves its member out entirely: monitor action 2 and
    // playback action 7 have no "Action", PTZ command 19 has no "Command". For PTZ command 9,
    // start and stop differ only in "Preset", 65535 against -1.
    const struct {
        const char* name;
        std::string text;
        const char* expected;
    } rows[] = {
        {"login", HzxmParser::Get_Login_Msg_Data("admin", "abc"),
         "{ \"EncryptType\" : \"MD5\", \"LoginType\" : \"DVRIP-Mobile\", \"PassWord\" : \"LkM7s2Ht\", \"UserName\" : "
         "\"admin\" }\n"},
        {"keep-alive", HzxmParser::Get_KeepAlive_Msg_Data(3),
         "{ \"Name\" : \"KeepAlive\", \"session_id\" : \"0x00000003\" }\n"},
        {"guard", HzxmParser::Get_Guard_Msg_Data(20), "{ \"Name\" : \"\", \"SessionID\" : \"0x00000014\" }\n"},
        {"monitor claim", HzxmParser::Get_Monitor_Msg_Data(3, 0, 0, 0),
         "{ \"Name\" : \"OPMonitor\", \"OPMonitor\" : { \"Action\" : \"Claim\", \"Parameter\" : { \"Channel\" : 0, "
         "\"CombinMode\" : \"NONE\", \"StreamType\" : \"Main\", \"TransMode\" : \"TCP\" } }, \"SessionID\" : \"0x3\" }\n"},
        {"monitor start, extra, no action 2", HzxmParser::Get_Monitor_Msg_Data(255, 2, 1, 2),
         "{ \"Name\" : \"OPMonitor\", \"OPMonitor\" : { \"Parameter\" : { \"Channel\" : 2, \"CombinMode\" : \"NONE\", "
         "\"StreamType\" : \"Extra\", \"TransMode\" : \"TCP\" } }, \"SessionID\" : \"0xff\" }\n"},
        {"playback claim", HzxmParser::Get_PlayBack_Msg_Data(3, 0, file, 0),
         "{ \"Name\" : \"OPPlayBack\", \"OPPlayBack\" : { \"Action\" : \"Claim\", \"EndTime\" : \"2013-05-01 10:59:59\", "
         "\"Parameter\" : { \"FileName\" : \"rec001\", \"PlayMode\" : \"ByName\", \"TransMode\" : \"TCP\", \"Value\" : 0 "
         "}, \"StartTime\" : \"2013-05-01 10:00:00\" }, \"SessionID\" : \"0x3\" }\n"},
        {"playback action 7", HzxmParser::Get_PlayBack_Msg_Data(3, 1, file, 7),
         "{ \"Name\" : \"OPPlayBack\", \"OPPlayBack\" : { \"EndTime\" : \"2013-05-01 10:59:59\", \"Parameter\" : { "
         "\"FileName\" : \"rec001\", \"PlayMode\" : \"ByName\", \"TransMode\" : \"TCP\", \"Value\" : 1 }, \"StartTime\" : "
         "\"2013-05-01 10:00:00\" }, \"SessionID\" : \"0x3\" }\n"},
        {"file query", HzxmParser::Get_FileQuery_Msg_Data(3, Time(2013, 5, 1, 0, 0, 0), Time(2013, 5, 1, 23, 59, 59), 1, 3),
         "{ \"Name\" : \"OPFileQuery\", \"OPFileQuery\" : { \"BeginTime\" : \"2013-05-01 00:00:00\", \"Channel\" : 1, "
         "\"DriverTypeMask\" : \"0x0000FFFF\", \"EndTime\" : \"2013-05-01 23:59:59\", \"Event\" : \"*\", \"Type\" : "
         "\"h264\" }, \"SessionID\" : \"0x3\" }\n"},
        {"ptz move start", HzxmParser::Get_PTZControl_Msg_Data(9, 4, 0, 3, 1),
         "{ \"Name\" : \"OPPTZControl\", \"OPPTZControl\" : { \"Command\" : \"DirectionUp\", \"Parameter\" : { \"AUX\" : { "
         "\"Number\" : 0, \"Status\" : \"On\" }, \"Channel\" : 0, \"MenuOpts\" : \"Enter\", \"Pattern\" : \"Start\", "
         "\"Preset\" : 65535, \"Step\" : 4, \"Tour\" : 0 } }, \"SessionID\" : \"0x3\" }\n"},
        {"ptz move stop", HzxmParser::Get_PTZControl_Msg_Data(9, 4, 0, 3, 0),
         "{ \"Name\" : \"OPPTZControl\", \"OPPTZControl\" : { \"Command\" : \"DirectionUp\", \"Parameter\" : { \"AUX\" : { "
         "\"Number\" : 0, \"Status\" : \"On\" }, \"Channel\" : 0, \"MenuOpts\" : \"Enter\", \"Pattern\" : \"Start\", "
         "\"Preset\" : -1, \"Step\" : 4, \"Tour\" : 0 } }, \"SessionID\" : \"0x3\" }\n"},
        {"ptz preset stop", HzxmParser::Get_PTZControl_Msg_Data(16, 7, 2, 3, 0),
         "{ \"Name\" : \"OPPTZControl\", \"OPPTZControl\" : { \"Command\" : \"GotoPreset\", \"Parameter\" : { \"AUX\" : { "
         "\"Number\" : 0, \"Status\" : \"On\" }, \"Channel\" : -1, \"MenuOpts\" : \"Enter\", \"Pattern\" : \"Start\", "
         "\"Preset\" : 7, \"Step\" : 0, \"Tour\" : 0 } }, \"SessionID\" : \"0x3\" }\n"},
        {"ptz without command", HzxmParser::Get_PTZControl_Msg_Data(19, 9, 1, 3, 1),
         "{ \"Name\" : \"OPPTZControl\", \"OPPTZControl\" : { \"Parameter\" : { \"AUX\" : { \"Number\" : 0, \"Status\" : "
         "\"On\" }, \"Channel\" : 1, \"MenuOpts\" : \"Enter\", \"Pattern\" : \"Start\", \"Preset\" : 9, \"Step\" : 5, "
         "\"Tour\" : 1 } }, \"SessionID\" : \"0x3\" }\n"},
        {"ptz tour", HzxmParser::Get_PTZControl_Msg_Data(15, 2, 0, 3, 1),
         "{ \"Name\" : \"OPPTZControl\", \"OPPTZControl\" : { \"Command\" : \"StartTour\", \"Parameter\" : { \"AUX\" : { "
         "\"Number\" : 0, \"Status\" : \"On\" }, \"Channel\" : 0, \"MenuOpts\" : \"Enter\", \"Pattern\" : \"Start\", "
         "\"Preset\" : 0, \"Step\" : 0, \"Tour\" : 1 } }, \"SessionID\" : \"0x3\" }\n"},
        {"encode", HzxmParser::Get_EncodeConfig_Msg_Data(3, 4, 25, 0, 1, 3, 6, 0, 0),
         "{ \"Name\" : \"Simplify.Encode.[0]\", \"SessionID\" : \"0x3\", \"Simplify.Encode.[0]\" : { \"ExtraFormat\" : { "
         "\"Audio\" : { \"BitRate\" : 0, \"MaxVolume\" : 0, \"SampleRate\" : 0 }, \"AudioEnable\" : false, \"Video\" : { "
         "\"BitRate\" : 520, \"BitRateControl\" : \"VBR\", \"Compression\" : \"H.264\", \"FPS\" : 6, \"GOP\" : 2, "
         "\"Quality\" : 3, \"Resolution\" : \"CIF\" }, \"VideoEnable\" : true }, \"MainFormat\" : { \"Audio\" : { "
         "\"BitRate\" : 0, \"MaxVolume\" : 0, \"SampleRate\" : 0 }, \"AudioEnable\" : true, \"Video\" : { \"BitRate\" : "
         "1586, \"BitRateControl\" : \"VBR\", \"Compression\" : \"H.264\", \"FPS\" : 25, \"GOP\" : 2, \"Quality\" : 4, "
         "\"Resolution\" : \"D1\" }, \"VideoEnable\" : true } } }\n"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.text, r.expected) << r.name;
    // The fourth argument picks the main stream's resolution; 0 gave D1 in the encode row. A code
    // that can't be served yields empty text for the whole body, so a caller must check for empty
    // before it sends.
    EXPECT_EQ(HzxmParser::Get_EncodeConfig_Msg_Data(3, 4, 25, 4, 1, 3, 6, 0, 0), "");  // no bit rate for code 4
    // The same rule holds for the extra stream: its resolution is the eighth argument, where 0
    // gave CIF and 2 has no answer. One bad stream withholds both.
    EXPECT_EQ(HzxmParser::Get_EncodeConfig_Msg_Data(3, 4, 25, 0, 1, 3, 6, 2, 0), "");
}

TEST(DvripText, FileQueryEventsByType) {
    // The index is the type number. Types 2 and 7 share "A", 3 asks for everything with "*", and
    // 0, 5 and 8 give the same "R" as type 1.
    const char* expected[] = {"R", "R", "A", "*", "H", "R", "M", "A", "R"};
    for (int type = 0; type <= 8; ++type) {
        Json::Value v;
        // Zeroed times are enough because only the event letter is read back. The reader is used
        // here instead of a text comparison, so this test doesn't depend on the writer's spacing.
        ASSERT_TRUE(dvrip::ParseReply(HzxmParser::Get_FileQuery_Msg_Data(1, {}, {}, 0, type), &v));
        EXPECT_EQ(v["OPFileQuery"]["Event"].asString(), expected[type]) << type;
    }
}

TEST(DvripText, SessionIdsAndTimes) {
    // The values sit on both sides of each power of 16 that was picked, where a digit is gained:
    // 15 and 16, 255 and 256, 4095 and 4096. Up to 0xffff the text has eight digits; past that it
    // grows, so 0x12345 comes out with nine. Code that stores this text can't assume a fixed
    // width.
    const std::pair<int32_t, const char*> padded[] = {
        {3, "0x00000003"},      {15, "0x0000000f"},   {16, "0x00000010"},     {255, "0x000000ff"},
        {256, "0x00000100"},    {4095, "0x00000fff"}, {4096, "0x00001000"},   {0xffff, "0x0000ffff"},
        {0x12345, "0x000012345"}, {-1, "0x0000000ffffffff"},
    };
    for (const auto& [id, text] : padded) EXPECT_EQ(dvrip::SessionIdPadded(id), text) << id;
    // The plain form has no padding, uses lower-case digits, and still writes one digit for zero.
    EXPECT_EQ(dvrip::SessionIdPlain(255), "0xff");
    EXPECT_EQ(dvrip::SessionIdPlain(0), "0x0");
    EXPECT_EQ(FormatDvripTime(Time(2013, 3, 5, 7, 4, 9)), "2013-03-05 07:04:09");
    // A formatted time has 19 characters, so 20 bytes hold it with its terminator and nothing to
    // spare.
    char out[20];
    // Filling the buffer with 'x' first means that a zero at index 19 can only have been written
    // by the formatter.
    std::memset(out, 'x', sizeof out);
    FormatDvripTime(Time(2013, 3, 5, 7, 4, 9), out);
    EXPECT_EQ(out[19], 0);
}

TEST(DvripText, HeaderAndMessage) {
    const std::string text = HzxmParser::Get_KeepAlive_Msg_Data(3);
    const auto m = dvrip::BuildMessage(3, 1006, text);
    // Numbers in the 20-byte header are little-endian: the session id at offset 4, the message id
    // at 14 and the payload length at 16. Id 1006 is 0x03EE, hence 0xEE then 0x03. The keep-alive
    // text is far shorter than 256 bytes, so its length fits in the first of the four length
    // bytes.
    const uint8_t head[20] = {0xFF, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0x03,
                              static_cast<uint8_t>(text.size()), 0, 0, 0};
    // This has to be an ASSERT: the comparisons below read 20 bytes and then everything after
    // them, which needs a message of at least that size.
    ASSERT_EQ(m.size(), 20 + text.size());
    EXPECT_EQ(std::memcmp(m.data(), head, 20), 0);
    EXPECT_EQ(std::string(m.begin() + 20, m.end()), text);
    // -2 is 0xFFFFFFFE, stored as FE FF FF FF, so the low byte lands at offset 4 and the sign
    // fills up to offset 7.
    const auto neg = dvrip::BuildHeader(-2, 1000);
    EXPECT_EQ(neg[4], 0xFE);
    EXPECT_EQ(neg[7], 0xFF);
}

TEST(DvripReader, PositionsTypesAndHostileReplies) {
    Json::Value v;
    // Position reads follow byte order of the names, not the text's order.
    ASSERT_TRUE(dvrip::ParseReply(std::string(R"({"Ret":100,"AliveInterval":21,"ChannelNum":"8","SessionID":"0x3",
        "DeviceType ":"DVR","ExtraChannel":2.9})"), &v));
    // Sorted by bytes, the names are AliveInterval, ChannelNum, DeviceType with its trailing
    // space, ExtraChannel, Ret, SessionID, at positions 0 to 5. A device that adds or drops a
    // member shifts every position after it.
    EXPECT_EQ(dvrip::ReadInt(dvrip::MemberAt(v, 0)), 21);
    EXPECT_EQ(dvrip::ReadInt(dvrip::MemberAt(v, 1)), 0);  // a text read as a number
    EXPECT_EQ(dvrip::ReadInt(dvrip::MemberAt(v, 3)), 2);  // truncated real
    // "Ret" stands first in the text but fifth in name order, so position 4 holds its 100.
    EXPECT_EQ(dvrip::ReadInt(dvrip::MemberAt(v, 4)), 100);
    // Six members end at position 5. A position past the end gives a null pointer, and ReadInt
    // turns null into 0, so the two calls can be chained without a check between them.
    EXPECT_EQ(dvrip::MemberAt(v, 6), nullptr);
    EXPECT_EQ(dvrip::ReadInt(dvrip::MemberAt(v, 6)), 0);

    {
        // The inner block limits the capture to this one read, so log output from other calls
        // can't mix into the compared text.
        testlog::LogCapture log;
        // A number is not converted when read as text: the result is empty, and the log line
        // carries the number that was refused.
        EXPECT_EQ(dvrip::ReadText(dvrip::MemberAt(v, 0)), "");
        EXPECT_EQ(log.text(), "Value::asCString:21 failed!\n");
    }

    Json::Value big;
    ASSERT_TRUE(dvrip::ParseReply(std::string(R"({"a":4294967296,"b":3000000000,"c":-1e300,"d":true,"e":[1],"f":{}})"), &big));
    // Positions 0 to 2 don't fit an int: 4294967296 is 2 to the 32nd, 3000000000 is above
    // 2147483647, and -1e300 is far below the range. They read as 0 instead of being cut to their
    // low bits. True counts as 1, while an array or object is 0.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(dvrip::ReadInt(dvrip::MemberAt(big, i)), i == 3 ? 1 : 0) << i;
    // ReadName, unlike ReadText on a number above, is expected to turn a value that isn't text
    // into text, here a boolean.
    EXPECT_EQ(dvrip::ReadName(dvrip::MemberAt(big, 3)), "true");

    // Not JSON, not an object, nested too deep, no zero byte: none of these throw.
    const std::string hostile[] = {"", "not json", "[1,2,3]", "\"text\"", "{\"a\":", std::string(100000, '['),
                                   std::string(5000, '{')};
    for (const std::string& h : hostile) {
        Json::Value r;
        // The return value is ignored on purpose: the point is that the call comes back without
        // throwing and that r can still be read, whether or not the parse succeeded.
        dvrip::ParseReply(h, &r);
        // A member may be found only in an object. For "[1,2,3]" a lookup by position must give
        // null even though the array has an element 0.
        EXPECT_EQ(dvrip::MemberAt(r, 0) == nullptr || r.isObject(), true);
        EXPECT_EQ(dvrip::ReadInt(dvrip::MemberAt(r, 4)), 0);
        EXPECT_EQ(dvrip::MemberCount(r), r.isObject() ? r.size() : 0u);
    }
    // The payload is read up to its first zero and never past its length.
    const uint8_t withZero[] = {'{', '"', 'a', '"', ':', '1', '}', 0, 'x', 'y'};
    // Ten bytes are passed but the JSON ends after seven. The zero at index 7 has to stop the
    // reader, or the trailing "xy" would become part of the text.
    ASSERT_TRUE(dvrip::ParseReply(withZero, sizeof withZero, &v));
    EXPECT_EQ(dvrip::ReadInt(dvrip::MemberAt(v, 0)), 1);
    const uint8_t cut[] = {'{', '"', 'a', '"', ':', '1', '2', '}'};
    // Seven of the eight bytes are passed, which leaves the closing brace outside. A refusal
    // passes, and so does a lenient result, but the value 12 would mean the reader had used the
    // eighth byte.
    ASSERT_TRUE(dvrip::ParseReply(cut, 7, &v) == false || dvrip::ReadInt(dvrip::MemberAt(v, 0)) != 12);
    // An empty body may come without a buffer at all (a message with no payload).
    EXPECT_FALSE(dvrip::ParseReply(nullptr, 0, &v));
    // The failed parse leaves the output null, so a value object that is used again doesn't show
    // the members of an earlier reply.
    EXPECT_TRUE(v.isNull());
}

TEST(DvripReader, TimeTextByPosition) {
    const TimeInfo t = dvrip::ParseTimeText("2013-05-20 13:10:08");
    EXPECT_EQ(t.year, 2013);
    EXPECT_EQ(t.month, 5);
    EXPECT_EQ(t.day, 20);
    EXPECT_EQ(t.hour, 13);
    EXPECT_EQ(t.minute, 10);
    EXPECT_EQ(t.second, 8);
    // The text has no part smaller than a second, so this field must come out as 0.
    EXPECT_EQ(t.minsecond, 0);
    // Seven characters cover the year and month; the day would start at offset 8, past the end,
    // and the reader must not go there.
    const TimeInfo s = dvrip::ParseTimeText("2013-05");  // short: missing fields read 0
    EXPECT_EQ(s.year, 2013);
    EXPECT_EQ(s.month, 5);
    EXPECT_EQ(s.day, 0);
    EXPECT_EQ(s.second, 0);
}

TEST(DvripCutters, MessageLengthsAreBounded) {
    // Three payload bytes after a 20-byte header make 23 in total, the number the calls below are
    // measured against.
    std::vector<uint8_t> m = dvrip::BuildMessage(1, 1441, "abc");
    // At 19 bytes the length field isn't complete yet; at 22 the header is there but the payload
    // lacks one byte. Both mean wait, not failure.
    EXPECT_EQ(dvrip::CutMessage(m.data(), 19).kind, dvrip::Cut::NeedMore);
    EXPECT_EQ(dvrip::CutMessage(m.data(), 22).kind, dvrip::Cut::NeedMore);
    const dvrip::Cut c = dvrip::CutMessage(m.data(), m.size());
    EXPECT_EQ(c.kind, dvrip::Cut::Message);
    EXPECT_EQ(c.total, 23u);
    EXPECT_EQ(c.messageId, 1441);
    // The first length makes a message one byte larger than the buffer. The other two aim at
    // 32-bit overflow: adding the 20 header bytes would wrap 0xFFFFFFFF to 19 and 0xFFFFFFEC to 0,
    // and both would then look small enough. They must be refused, since waiting for such a
    // message would never end.
    for (uint32_t n : {uint32_t(dvrip::kBufferSize - 19), 0xFFFFFFFFu, 0xFFFFFFECu}) {
        std::memcpy(&m[16], &n, 4);
        EXPECT_EQ(dvrip::CutMessage(m.data(), m.size()).kind, dvrip::Cut::Bad) << n;
    }
    // The largest payload that is accepted fills the buffer exactly, header included. Only 23
    // bytes are present, so the cutter asks for more.
    const uint32_t fits = dvrip::kBufferSize - 20;
    std::memcpy(&m[16], &fits, 4);
    EXPECT_EQ(dvrip::CutMessage(m.data(), m.size()).kind, dvrip::Cut::NeedMore);
}

TEST(DvripCutters, UnitsTable) {
    // A unit's header, its payload, and then bytes of whatever follows it.
    auto unit = [](std::vector<uint8_t> head, size_t payload) {
        head.resize(head.size() + payload, 0x77);
        // Sixteen extra bytes do two jobs: they lift even an empty unit over the 16-byte minimum
        // (8 + 0 + 16 = 24), and they prove that the payload length comes from the header, not
        // from the size of the input.
        head.resize(head.size() + 16, 0x55);
        return head;
    };
    // From the top bit down: years since 2000, month, day, hour, minute, second, with shifts 26,
    // 22, 17, 12, 6 and 0. These values stand for 2013-05-20 13:10:08, which the end of this test
    // expects back.
    const uint32_t packed = (13u << 26) | (5u << 22) | (20u << 17) | (13u << 12) | (10u << 6) | 8u;
    const std::vector<uint8_t> iframe = unit({0, 0, 1, 0xFC, 0, 0, 0, 0, uint8_t(packed), uint8_t(packed >> 8),
                                              uint8_t(packed >> 16), uint8_t(packed >> 24), 2, 0, 0, 0}, 2);
    // The kind decides where the length is: audio has 16 bits at offset 6, a p-frame 32 bits at
    // offset 4, and i-frame and other 32 bits at offset 12 of a longer header. Loss and
    // UnknownKind report zero sizes, so a caller can't skip ahead by them. NeedMore still reports
    // both sizes: with length 100 the unit needs 108 bytes and the row supplies 33.
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        dvrip::Unit::Kind kind;
        size_t header;
        uint64_t length;
    } rows[] = {
        {"audio", unit({0, 0, 1, 0xFA, 9, 9, 4, 0}, 4), dvrip::Unit::Audio, 8, 4},
        {"i-frame", iframe, dvrip::Unit::IFrame, 16, 2},
        {"p-frame", unit({0, 0, 1, 0xFD, 9, 0, 0, 0}, 9), dvrip::Unit::PFrame, 8, 9},
        {"other", unit({0, 0, 1, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 1), dvrip::Unit::Other, 16, 1},
        {"empty p-frame", unit({0, 0, 1, 0xFD, 0, 0, 0, 0}, 0), dvrip::Unit::PFrame, 8, 0},
        {"no start code", unit({0, 1, 1, 0xFD, 0, 0, 0, 0}, 9), dvrip::Unit::Loss, 0, 0},
        {"unknown kind 0xFB", unit({0, 0, 1, 0xFB, 0, 0, 0, 0}, 9), dvrip::Unit::UnknownKind, 0, 0},
        {"payload still coming", unit({0, 0, 1, 0xFD, 100, 0, 0, 0}, 9), dvrip::Unit::NeedMore, 8, 100},
        {"huge length", unit({0, 0, 1, 0xFD, 0xff, 0xff, 0xff, 0xff}, 9), dvrip::Unit::NeedMore, 8, 0xffffffffu},
    };
    for (const auto& r : rows) {
        const dvrip::Unit u = dvrip::CutUnit(r.bytes.data(), r.bytes.size());
        EXPECT_EQ(u.kind, r.kind) << r.name;
        EXPECT_EQ(u.headerSize, r.header) << r.name;
        EXPECT_EQ(u.payloadLength, r.length) << r.name;
    }
    // Length 1 at offset 6 makes this a 9-byte audio unit that is already complete within the 15
    // bytes, yet the cutter still waits for 16.
    const uint8_t shortUnit[15] = {0, 0, 1, 0xFA, 0, 0, 1, 0};
    EXPECT_EQ(dvrip::CutUnit(shortUnit, sizeof shortUnit).kind, dvrip::Unit::NeedMore);  // under 16 bytes: wait

    TimeInfo t{};
    // The packed time passes through CutUnit first, so this checks the offset in the i-frame
    // header as well as the bit layout.
    dvrip::UnpackFrameDateTime(dvrip::CutUnit(iframe.data(), iframe.size()).dateTime, &t);
    EXPECT_EQ(t.year, 2013);
    EXPECT_EQ(t.month, 5);
    EXPECT_EQ(t.day, 20);
    EXPECT_EQ(t.hour, 13);
    EXPECT_EQ(t.minute, 10);
    EXPECT_EQ(t.second, 8);
}

// A sink that records what the media reader reports.
struct RecordingSink : dvrip::MediaSink {
    std::vector<uint16_t> answers;
    // Payloads are copied out of the callback, so the checks after the last Input don't depend on
    // how long the reader keeps its pointer valid.
    std::vector<std::pair<dvrip::Unit::Kind, kit::Bytes>> units;
    void OnClaimAnswer(uint16_t id) override { answers.push_back(id); }
    void OnUnit(const dvrip::Unit& u, const uint8_t* p) override {
        // The pointer refers to the payload, with the unit's own header already stripped, and
        // payloadLength is its full extent.
        units.emplace_back(u.kind, kit::Bytes(p, p + u.payloadLength));
    }
};

// A device message built from the wire table, version 1.
kit::Bytes deviceMessage(uint16_t id, const kit::Bytes& payload) {
    return kit::ByteWriter().u8(0xFF).u8(1).u8(0).u8(0).le32(3).le32(0).u8(0).u8(0).le16(id)
        .le32(static_cast<uint32_t>(payload.size())).bytes(payload);
}

TEST(DvripCutters, MediaReaderReportsTheAnswerAndTheUnitsWithoutActingOnThem) {
    const kit::Bytes pframe = kit::ByteWriter().u8(0).u8(0).u8(1).u8(0xFD).le32(10).fill(10, 0x41);
    const kit::Bytes audio = kit::ByteWriter().u8(0).u8(0).u8(1).u8(0xFA).le16(0).le16(8).fill(8, 0xd5);
    const kit::Bytes other = kit::ByteWriter().u8(0).u8(0).u8(1).u8(0xFE).zeros(8).le32(3).fill(3, 9);
    // Four units travel in one message, so the reader has to cut units inside a payload as well as
    // messages inside the stream.
    const kit::Bytes media = deviceMessage(1412, kit::Coalesce({pframe, other, audio, pframe}));
    // The first message is reported as the answer whatever its id. The last value, 1412, is the id
    // the media messages themselves carry, and even then it must not be read as media.
    for (uint16_t answer : {1414, 1425, 1412}) {
        const kit::Bytes stream = kit::Coalesce({deviceMessage(answer, kit::Bytes{'{', '}'}), media, media});
        // Each split hands the same bytes to a fresh reader in different pieces, so a cut inside a
        // header or a payload must not change what the sink sees.
        for (const kit::SplitPolicy& split : kit::AllSplits(stream.size(), 2)) {
            dvrip::MediaReader reader;
            RecordingSink sink;
            for (const kit::Bytes& piece : split.split(stream)) reader.Input(piece.data(), piece.size(), sink);
            ASSERT_EQ(sink.answers, std::vector<uint16_t>{answer}) << split.name();
            // Two media messages of four units each give eight. It is an ASSERT because the lines
            // below index up to 7.
            ASSERT_EQ(sink.units.size(), 8u) << split.name();
            EXPECT_EQ(sink.units[1].first, dvrip::Unit::Other);
            EXPECT_EQ(sink.units[2].second, kit::Bytes(8, 0xd5));
            EXPECT_EQ(sink.units[7].second, kit::Bytes(10, 0x41));
            EXPECT_EQ(reader.FramingErrors(), 0u);
        }
    }
    // After a framing error the next chunk is the answer again, whatever it holds.
    dvrip::MediaReader reader;
    RecordingSink sink;
    kit::Bytes broken = media;
    // Byte 1 is 1 in the other device messages here; 7 makes the message unreadable as a frame
    // while its length and payload stay intact.
    broken[1] = 7;
    // Traced through: 1414 is the answer, media gives four units, the broken message gives one
    // error and no units, 1425 is taken as a new answer, and the last media gives four more.
    for (const kit::Bytes& chunk : {deviceMessage(1414, {}), media, broken, deviceMessage(1425, {}), media})
        reader.Input(chunk.data(), chunk.size(), sink);
    EXPECT_EQ(sink.answers, (std::vector<uint16_t>{1414, 1425}));
    EXPECT_EQ(reader.FramingErrors(), 1u);
    EXPECT_EQ(sink.units.size(), 8u);
}

TEST(DvripReader, KeepAliveIntervalIsBounded) {
    // From 1 to 3600 seconds the value is multiplied by 1000; anything else falls back to 3000 ms.
    // The limit also guards the multiplication: 3000000 seconds would be 3000000000 ms, more than
    // an int holds.
    const struct {
        int seconds;
        int ms;
    } rows[] = {{0, 3000},       {1, 1000},    {20, 20000}, {3600, 3600000}, {3601, 3000},
                {3000000, 3000}, {-1, 3000},   {-20, 3000}, {INT_MIN, 3000}, {INT_MAX, 3000}};
    for (const auto& r : rows) EXPECT_EQ(dvrip::KeepAliveMs(r.seconds), r.ms) << r.seconds << " s";
}

TEST(DvripReader, LoginReplyUsesTheCuttersHeader) {
    const std::string text = "{ \"AliveInterval\" : 21, \"ChannelNum\" : 8, \"DeviceType \" : \"DVR\", "
                             "\"ExtraChannel\" : 0, \"Ret\" : 100, \"SessionID\" : \"0x1f\" }\n";
    const kit::Bytes m = kit::ByteWriter().u8(0xFF).u8(1).u8(0).u8(0).le32(0x1f).le32(0).u8(0).u8(0).le16(1001)
                             .le32(static_cast<uint32_t>(text.size())).text(text);
    const dvrip::Cut c = dvrip::CutMessage(m.data(), m.size());
    ASSERT_EQ(c.kind, dvrip::Cut::Message);
    EXPECT_EQ(c.header.sessionId, 0x1f);
    // The payload starts right behind the 20 header bytes, and its length is the one the cutter
    // has already checked against the input.
    const dvrip::LoginReply r = dvrip::ReadLoginReply(m.data() + 20, c.payloadLength);
    EXPECT_EQ(r.aliveSeconds, 21);
    EXPECT_EQ(r.channels, 8);
    EXPECT_EQ(r.result, 100);

    HzxmParser p;
    // Result 100 in the reply gives a return of 1, moves the parser to connected and stores the
    // channel count.
    EXPECT_EQ(p.ParseLoginReply(c.header, m.data() + 20, c.payloadLength), 1);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECTED);
    EXPECT_EQ(p.GetChannelNum(), 8);
    // Another id is not a login reply.
    dvrip::Header other = c.header;
    other.messageId = 1007;
    HzxmParser q;
    // Setting a known status first makes it visible that the refused message changes nothing.
    q.SetStatus(Statue_CONNECTING);
    EXPECT_EQ(q.ParseLoginReply(other, m.data() + 20, c.payloadLength), 0);
    EXPECT_EQ(q.GetStatus(), Statue_CONNECTING);
}

TEST(DvripReader, SerialLookupReplies) {
    // Four big-endian words come before the text; the third is the text length. The fourth tells
    // whether there is an answer: with 0 the row below expects NoAnswer even though its XML is
    // complete.
    auto reply = [](uint32_t fourth, const std::string& text) {
        return kit::ByteWriter().be32(0).be32(0).be32(static_cast<uint32_t>(text.size())).be32(fourth).text(text).data();
    };
    // The declaration alone is 39 bytes, so rows that start with it are past the 30-byte minimum
    // and fail, if they do, for their own reason.
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
    // An unreadable reply may still carry what was found: the empty address row keeps port 1, and
    // the bad port row keeps its address. Callers have to look at the result before they use
    // either field.
    const struct {
        const char* name;
        kit::Bytes bytes;
        dvrip::SerialReply::Result result;
        std::string address;
        int port;
    } rows[] = {
        {"answer", reply(1, decl + "<M><D><DeviceIP>10.0.0.7</DeviceIP><MediaPort>34567</MediaPort></D></M>"),
         dvrip::SerialReply::Ok, "10.0.0.7", 34567},
        {"last one wins", reply(1, decl + "<M><D><DeviceIP>1.1.1.1</DeviceIP><MediaPort>1</MediaPort></D>"
                                          "<E><DeviceIP>2.2.2.2</DeviceIP><MediaPort>2</MediaPort></E></M>"),
         dvrip::SerialReply::Ok, "2.2.2.2", 2},
        {"text ends at a zero byte", reply(1, decl + "<M><D><DeviceIP>3.3.3.3</DeviceIP><MediaPort>3</MediaPort></D></M>" +
                                                  std::string(1, '\0') + "<junk"),
         dvrip::SerialReply::Ok, "3.3.3.3", 3},
        {"no answer", reply(0, decl + "<M><D><DeviceIP>1.1.1.1</DeviceIP><MediaPort>1</MediaPort></D></M>"),
         dvrip::SerialReply::NoAnswer, "", 0},
        {"header cut short", kit::Bytes(15, 1), dvrip::SerialReply::NoAnswer, "", 0},
        {"text under 30 bytes", reply(1, "<a/>"), dvrip::SerialReply::Unreadable, "", 0},
        {"empty address", reply(1, decl + "<M><D><DeviceIP></DeviceIP><MediaPort>1</MediaPort></D></M>"),
         dvrip::SerialReply::Unreadable, "", 1},
        {"port not a number", reply(1, decl + "<M><D><DeviceIP>1.1.1.1</DeviceIP><MediaPort>x1</MediaPort></D></M>"),
         dvrip::SerialReply::Unreadable, "1.1.1.1", 0},
        {"lead byte at the end", reply(1, decl + "<M><D><DeviceIP>1.1.1.1\xe7"), dvrip::SerialReply::Unreadable,
         "1.1.1.1\xe7", 0},
        // Minimal input that made the XML reader run past the text's end (read as UTF-8).
        {"over-read fixture", kit::ReadFixture("dvrip-serial-utf8-lead-at-end.bin"), dvrip::SerialReply::Unreadable, "", 0},
    };
    for (const auto& r : rows) {
        // An exact-size copy, so a read past the end leaves the allocation.
        const std::unique_ptr<uint8_t[]> exact(new uint8_t[r.bytes.size()]);
        std::copy(r.bytes.begin(), r.bytes.end(), exact.get());
        const dvrip::SerialReply got = dvrip::ReadSerialReply(exact.get(), r.bytes.size());
        EXPECT_EQ(got.result, r.result) << r.name;
        EXPECT_EQ(got.address, r.address) << r.name;
        EXPECT_EQ(got.port, r.port) << r.name;
    }
}

}  // namespace
