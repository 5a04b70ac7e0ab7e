// DVRIP over P2P links: request texts and headers, the PTZ and event tables,
// the reply readers, seek arithmetic and the media cutter under every split.
#include <gtest/gtest.h>

#include <cstring>

#include "VORudero/AllStreamParser/hzxmnet/HzxmNet.h"
#include "tests/fakes/DvripWire.h"
#include "tests/kit/Split.h"
#include "tests/kit/Times.h"

namespace {

namespace wire = fakes::dvrip;
using namespace hzxmnet;

using kit::Time;

// Times are compared as text, so a mismatch prints both dates in readable form. An all-zero
// TimeInfo gives "0000-00-00 00:00:00", which the file list test expects for times that cannot be
// read.
std::string Text(const TimeInfo& t) {
    char b[32];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return b;
}

// Copying at most one byte less than the array leaves the zero from f{} at the end, so the name
// stays terminated even when it is cut.
VideoFileInfo File(const char* name, TimeInfo start, TimeInfo end) {
    VideoFileInfo f{};
    std::strncpy(reinterpret_cast<char*>(f.VideoFileName), name, sizeof f.VideoFileName - 1);
    f.StartTime = start;
    f.EndTime = end;
    return f;
}

TEST(HzxmNetText, HeaderAndLoginBody) {
    // The expected digest is computed by the wire helpers, not by the codec, so LoginBody must
    // agree with a second implementation. It is 8 characters long, folded from the MD5 hex text.
    const std::string digest = wire::FoldDigest(wire::OpensslMd5Hex("secret"));
    ASSERT_EQ(digest.size(), 8u);
    const std::string body = LoginBody("admin", "secret");
    EXPECT_EQ(body, "{ \"EncryptType\" : \"MD5\", \"LoginType\" : \"DVRIP-Web\", \"PassWord\" : \"" + digest +
                        "\", \"UserName\" : \"admin\" }\n");
    // The message id and session id are passed in one order and stored in another: 1000 lands at
    // offset 14 and 0x01020304 at offset 4. Numbers are little-endian, and the body follows the
    // 20-byte header.
    const std::vector<uint8_t> m = Message(1000, 0x01020304, body);
    ASSERT_EQ(m.size(), 20 + body.size());
    kit::ByteReader r(m);
    EXPECT_EQ(r.u8(0), 0xFF);
    EXPECT_EQ(r.u8(1), 0);
    EXPECT_EQ(r.le16(2), 0);
    EXPECT_EQ(r.le32(4), 0x01020304u);
    EXPECT_EQ(r.le32(8), 0u);
    EXPECT_EQ(r.le16(12), 0);
    EXPECT_EQ(r.le16(14), 1000);
    EXPECT_EQ(r.le32(16), body.size());
    EXPECT_EQ(std::string(m.begin() + 20, m.end()), body);
    // Nothing larger than one 1024-byte buffer leaves.
    EXPECT_TRUE(Message(1000, 0, std::string(1005, 'x')).empty());
    // 20 header bytes plus 1004 make exactly 1024, the largest message allowed. One more body byte
    // gives 1025, and Message returns an empty vector instead of a truncated one.
    EXPECT_EQ(Message(1000, 0, std::string(1004, 'x')).size(), 1024u);
}

TEST(HzxmNetText, PaddedSessionIds) {
    // The ids sit on both sides of the points where the digit count grows, so a padding step that
    // is off by one shows up. Minus one gets the same seven zeros as ids below 16 and then all
    // eight hex digits, 15 in total, so the width is not capped at eight.
    const std::pair<int32_t, const char*> cases[] = {
        {0, "0x00000000"},   {15, "0x0000000f"},  {16, "0x00000010"},     {255, "0x000000ff"},
        {256, "0x00000100"}, {4095, "0x00000fff"}, {4096, "0x00001000"}, {65535, "0x0000ffff"},
        {-1, "0x0000000ffffffff"}};
    for (const auto& [id, text] : cases) {
        // These two bodies pad the session id to eight digits, while the monitor, playback, query
        // and PTZ bodies write it unpadded, as in "0x2a". The two forms must not be merged.
        EXPECT_EQ(KeepAliveBody(id), std::string("{ \"Name\" : \"KeepAlive\", \"SessionID\" : \"") + text + "\" }\n")
            << id;
        EXPECT_EQ(GuardBody(id), std::string("{ \"Name\" : \"\", \"SessionID\" : \"") + text + "\" }\n") << id;
    }
}

TEST(HzxmNetText, MonitorPlaybackAndQueryBodies) {
    // The message id selects the action: 1413 gives Claim, 1410 gives Start, and 1412 leaves the
    // key out altogether. The last argument selects the stream, 1 for Extra and 0 for Main. The
    // whole text is compared, so key order and spacing count too.
    EXPECT_EQ(MonitorBody(1413, 0x2a, 2, 1),
              "{ \"Name\" : \"OPMonitor\", \"OPMonitor\" : { \"Action\" : \"Claim\", \"Parameter\" : { \"Channel\" : 2, "
              "\"CombinMode\" : \"NONE\", \"StreamType\" : \"Extra\", \"TransMode\" : \"TCP\" } }, \"SessionID\" : "
              "\"0x2a\" }\n");
    EXPECT_NE(MonitorBody(1410, 1, 0, 0).find("\"Action\" : \"Start\""), std::string::npos);
    EXPECT_NE(MonitorBody(1410, 1, 0, 0).find("\"StreamType\" : \"Main\""), std::string::npos);
    EXPECT_EQ(MonitorBody(1412, 1, 0, 0).find("Action"), std::string::npos);

    const VideoFileInfo f = File("/idea0/a.h264", Time(2026, 12, 14, 10, 0, 50), Time(2026, 12, 14, 10, 30, 0));
    // The third argument, 3, ends up in "Value"; the file name and both times come from the file
    // entry.
    EXPECT_EQ(PlayBackBody(kActLocate, 0x1f, 3, f),
              "{ \"Name\" : \"OPPlayBack\", \"OPPlayBack\" : { \"Action\" : \"Locate\", \"EndTime\" : \"2026-12-14 "
              "10:30:00\", \"Parameter\" : { \"FileName\" : \"/idea0/a.h264\", \"PlayMode\" : \"ByName\", "
              "\"TransMode\" : \"TCP\", \"Value\" : 3 }, \"StartTime\" : \"2026-12-14 10:00:50\" }, \"SessionID\" : "
              "\"0x1f\" }\n");
    // The last argument is an event type, not text: 3 becomes "*" through the mapping checked
    // below.
    EXPECT_EQ(FileQueryBody(0x100, Time(2026, 1, 2, 3, 4, 5), Time(2026, 1, 2, 23, 59, 59), 1, 3),
              "{ \"Name\" : \"OPFileQuery\", \"OPFileQuery\" : { \"BeginTime\" : \"2026-01-02 03:04:05\", \"Channel\" : "
              "1, \"DriverTypeMask\" : \"0x0000FFFF\", \"EndTime\" : \"2026-01-02 23:59:59\", \"Event\" : \"*\", "
              "\"Type\" : \"h264\" }, \"SessionID\" : \"0x100\" }\n");
    // Only 2, 3, 4, 6 and 7 have an entry of their own here, and 2 and 7 share "A". The other
    // values tried, including 5 and -1, fall back to "R".
    const std::pair<int, const char*> letters[] = {{0, "R"}, {1, "R"}, {2, "A"}, {3, "*"}, {4, "H"},
                                                   {5, "R"}, {6, "M"}, {7, "A"}, {8, "R"}, {9, "R"}, {-1, "R"}};
    for (const auto& [type, letter] : letters) EXPECT_STREQ(EventLetter(type), letter) << type;
}

// Builds the expected PTZ text. A null command drops the whole "Command" member instead of writing
// an empty one, and the session is fixed at 0x7 to match the 7 passed to PtzBody below.
std::string Ptz(const char* command, int ch, int preset, int step, int tour) {
    std::string c = command ? std::string("\"Command\" : \"") + command + "\", " : "";
    return "{ \"Name\" : \"OPPTZControl\", \"OPPTZControl\" : { " + c +
           "\"Parameter\" : { \"AUX\" : { \"Number\" : 0, \"Status\" : \"On\" }, \"Channel\" : " + std::to_string(ch) +
           ", \"MenuOpts\" : \"Enter\", \"Pattern\" : \"Start\", \"Preset\" : " + std::to_string(preset) +
           ", \"Step\" : " + std::to_string(step) + ", \"Tour\" : " + std::to_string(tour) +
           " } }, \"SessionID\" : \"0x7\" }\n";
}

TEST(HzxmNetText, PtzTable) {
    struct Case {
        int cmd, data;
        bool start;
        const char* name;
        int ch, preset, step, tour;
    };
    // Where data goes depends on the command. Moves, zoom and iris put it in Step, with Preset
    // 65535 on start and -1 on stop: {9, 5, false} gives Preset -1, Step 5. Preset commands put it
    // in Preset with Step 0. Commands 15, 25 and 26 ignore it, so 9 appears nowhere. Commands 27
    // and 28, and numbers without a name, put it in Preset with Step 5 and Tour 1.
    const Case cases[] = {
        {9, 5, true, "DirectionUp", 1, 65535, 5, 0},   {9, 5, false, "DirectionUp", 1, -1, 5, 0},
        {5, 2, true, "ZoomWide", 1, 65535, 2, 0},      {14, 1, false, "IRISSmall", 1, -1, 1, 0},
        {23, 4, true, "DirectionRightUp", 1, 65535, 4, 0}, {24, 4, true, "DirectionRightDown", 1, 65535, 4, 0},
        {21, 4, true, "DirectionLeftUp", 1, 65535, 4, 0},  {22, 4, true, "DirectionLeftDown", 1, 65535, 4, 0},
        {16, 7, true, "GotoPreset", 1, 7, 0, 0},       {17, 3, false, "SetPreset", -1, 3, 0, 0},
        {18, 3, true, "ClearPreset", 1, 3, 0, 0},      {15, 9, true, "StartTour", 1, 0, 0, 1},
        {25, 9, true, "StopTour", 1, 0, 0, 1},         {26, 9, true, "ClearTour", 1, 0, 0, 1},
        {27, 9, true, "AddTour", 1, 9, 5, 1},          {28, 9, false, "DeleteTour", 1, 9, 5, 1},
        {20, 6, true, nullptr, 1, 6, 5, 1},            {19, 6, true, nullptr, 1, 6, 5, 1},
        {4, 6, true, nullptr, 1, 6, 5, 1},             {29, 6, true, nullptr, 1, 6, 5, 1},
    };
    // Every row is sent with channel 1, so the -1 expected for SetPreset is put there by PtzBody
    // itself.
    for (const Case& c : cases)
        EXPECT_EQ(PtzBody(7, 1, c.cmd, c.data, c.start), Ptz(c.name, c.ch, c.preset, c.step, c.tour))
            << c.cmd << (c.start ? " start" : " stop");
    // Exactly the five tour commands of the table above report that they have no stop. Preset
    // command 16 is not one of them, nor is 29, which has no command name.
    for (int cmd : {15, 25, 26, 27, 28}) EXPECT_TRUE(PtzHasNoStop(cmd));
    for (int cmd : {0, 5, 9, 14, 16, 24, 29}) EXPECT_FALSE(PtzHasNoStop(cmd));
}

kit::Bytes Body(const std::string& text) { return kit::ToBytes(text); }

TEST(HzxmNetReplies, FileList) {
    const std::string longName(200, 'n');
    // Three elements, each testing a different path: a complete one, one with a short time, a
    // number in place of a time and a name that is too long, and one with a single member.
    const std::string text =
        "{ \"Name\" : \"OPFileQuery\", \"OPFileQuery\" : [ "
        "{ \"BeginTime\" : \"2026-12-14 10:00:50\", \"DiskNo\" : 0, \"EndTime\" : \"2026-12-14 10:30:00\", "
        "\"FileLength\" : \"400\", \"FileName\" : \"/idea0/2026-12-14/003/10.00.50.h264\", \"SerialNo\" : 0 }, "
        "{ \"BeginTime\" : \"2026-12\", \"DiskNo\" : 0, \"EndTime\" : 5, \"FileLength\" : \"0x10\", \"FileName\" : \"" + longName +
        "\", \"Z\" : 0 }, { \"A\" : 1 } ], \"Ret\" : 100, \"SessionID\" : \"0x1\" }\n";
    const kit::Bytes p = Body(text);
    bool four = false;
    const std::vector<VideoFileInfo> files = ReadFileList(p.data(), p.size(), &four);
    // The reply has four top-level members, and the flag must be set for it. The size check after
    // this has to stop the test on failure, because the elements are indexed below.
    ASSERT_TRUE(four);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_STREQ(reinterpret_cast<const char*>(files[0].VideoFileName), "/idea0/2026-12-14/003/10.00.50.h264");
    EXPECT_EQ(files[0].nFileNameLength, 35u);
    // The length text is hexadecimal and counts units of 1024 bytes: "400" is 1024, times 1024 is
    // 1048576. Reading it as decimal would give 409600.
    EXPECT_EQ(files[0].nFileSize, 1048576u);
    // The reply carries no channel member; 2 is the 003 of the path less one.
    EXPECT_EQ(files[0].Channel, 2);
    EXPECT_EQ(Text(files[0].StartTime), "2026-12-14 10:00:50");
    EXPECT_EQ(Text(files[0].EndTime), "2026-12-14 10:30:00");
    // Names over 127 characters are cut; short times read as zero.
    EXPECT_EQ(files[1].nFileNameLength, 127u);
    // Index 127 holds the terminator, so the cut name is still a valid C string.
    EXPECT_EQ(files[1].VideoFileName[127], 0);
    // A 0x prefix on the length is accepted as well: 0x10 is 16 units.
    EXPECT_EQ(files[1].nFileSize, 16u * 1024u);
    EXPECT_EQ(Text(files[1].StartTime), "0000-00-00 00:00:00");
    EXPECT_EQ(Text(files[1].EndTime), "0000-00-00 00:00:00");
    // An element with too few members: empty name, channel -1.
    EXPECT_EQ(files[2].nFileNameLength, 0u);
    EXPECT_EQ(files[2].Channel, -1);

    // The third text has four members like a real reply, but none of them is an array, so it must
    // give no files either. The last text is passed with length 0.
    for (const std::string bad : {"{ \"A\" : 1 }\n", "not json", "{ \"A\" : 1, \"B\" : 2, \"C\" : 3, \"D\" : 4 }\n", ""}) {
        const kit::Bytes b = Body(bad);
        const std::vector<VideoFileInfo> none = ReadFileList(b.data(), b.size(), &four);
        EXPECT_TRUE(none.empty()) << bad;
    }
}

TEST(HzxmNetReplies, Alarms) {
    // StorageFailure and StorageNotExist share type 7, so the type alone does not tell them apart.
    const std::pair<const char*, int> events[] = {{"VideoMotion", 2},    {"VideoLoss", 3},      {"StorageLowSpace", 4},
                                                  {"VideoBlind", 5},     {"StorageFailure", 7}, {"StorageNotExist", 7},
                                                  {"LocalIO", 20},       {"Other", -1}};
    for (const auto& [event, type] : events) {
        const kit::Bytes p = Body(std::string("{ \"AlarmInfo\" : { \"Channel\" : 3, \"Event\" : \"") + event +
                                     "\", \"StartTime\" : \"2026-12-14 10:11:12\", \"Status\" : \"Start\" }, "
                                     "\"Name\" : \"AlarmInfo\", \"SessionID\" : \"0x1\" }\n");
        AlarmInfo a{};
        // An unknown event makes the reader return false, yet it still fills in type -1, the
        // channel and the time, as the next three checks require. Callers therefore have to look
        // at the result, not at whether the fields are set.
        EXPECT_EQ(ReadAlarm(p.data(), p.size(), &a), type >= 0) << event;
        EXPECT_EQ(a.nAlarmType, type);
        EXPECT_EQ(a.Channel, 3);
        EXPECT_EQ(Text(a.AlarmTime), "2026-12-14 10:11:12");
    }
    for (const std::string bad : {"{ }", "{ \"A\" : 5 }", "{ \"A\" : { \"Channel\" : 1 } }", "[1,2]", "x"}) {
        const kit::Bytes p = Body(bad);
        AlarmInfo a{};
        EXPECT_FALSE(ReadAlarm(p.data(), p.size(), &a)) << bad;
    }
}

TEST(HzxmNetSeek, OffsetsMidnightAndClamping) {
    struct Case {
        TimeInfo start, end, at;
        bool ok;
        // Compared only when ok is true; rows that must fail leave it empty.
        const char* result;
    };
    // Only the time of day of the request counts; the date comes from the file. In a file within
    // one day, a time before the start is moved up to the start: 09:00:00 gives 10:00:50. In a
    // file that crosses midnight, such a time belongs to the next day: 00:00:10 after a start at
    // 23:59:30 gives the 15th. The end itself is allowed, one second later is refused. The last
    // two rows carry the date over a year end and into 29 February.
    const Case cases[] = {
        {Time(2026, 12, 14, 10, 0, 50), Time(2026, 12, 14, 10, 30, 0), Time(0, 0, 0, 10, 1, 20), true, "2026-12-14 10:01:20"},
        {Time(2026, 12, 14, 10, 0, 50), Time(2026, 12, 14, 10, 30, 0), Time(0, 0, 0, 10, 30, 0), true, "2026-12-14 10:30:00"},
        {Time(2026, 12, 14, 10, 0, 50), Time(2026, 12, 14, 10, 30, 0), Time(0, 0, 0, 10, 30, 1), false, ""},
        {Time(2026, 12, 14, 10, 0, 50), Time(2026, 12, 14, 10, 30, 0), Time(0, 0, 0, 9, 0, 0), true, "2026-12-14 10:00:50"},
        {Time(2026, 12, 14, 23, 59, 30), Time(2026, 12, 15, 0, 10, 0), Time(0, 0, 0, 0, 0, 10), true, "2026-12-15 00:00:10"},
        {Time(2026, 12, 14, 23, 59, 30), Time(2026, 12, 15, 0, 10, 0), Time(0, 0, 0, 23, 59, 59), true, "2026-12-14 23:59:59"},
        {Time(2026, 12, 14, 23, 59, 30), Time(2026, 12, 15, 0, 10, 0), Time(0, 0, 0, 0, 10, 1), false, ""},
        {Time(2026, 12, 31, 23, 50, 0), Time(2027, 1, 1, 0, 20, 0), Time(0, 0, 0, 0, 5, 0), true, "2027-01-01 00:05:00"},
        {Time(2028, 2, 28, 23, 0, 0), Time(2028, 2, 29, 1, 0, 0), Time(0, 0, 0, 0, 30, 0), true, "2028-02-29 00:30:00"},
    };
    for (const Case& c : cases) {
        const VideoFileInfo f = File("x", c.start, c.end);
        TimeInfo out{};
        ASSERT_EQ(SeekStart(f, c.start, c.at, &out), c.ok) << Text(c.start) << " " << Text(c.at);
        if (c.ok) {
            EXPECT_EQ(Text(out), c.result) << Text(c.start) << " " << Text(c.at);
        }
    }
}

// A unit stream from the wire tables and what the cutter must hand over.
struct Stream {
    kit::Bytes bytes;
    // Holds the frames in stream order. A unit added with keep set to false is in bytes but not
    // here.
    std::vector<std::pair<MediaFrame::Kind, kit::Bytes>> frames;
};

// Neighbouring bytes differ by 7, so a payload never holds two zeros in a row and cannot imitate
// the 00 00 01 that opens a unit. The seed sets payloads apart, so a mixed-up or shifted frame is
// noticed.
kit::Bytes Fill(size_t n, uint8_t seed) {
    kit::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

Stream MakeStream() {
    Stream s;
    // Only the I-frame unit is built with this clock. The test below expects the same time on
    // P-frames and audio, so the cutter has to carry it forward from the last I-frame.
    wire::PackedClock clock(2026, 12, 14, 10, 11, 12);
    auto add = [&](const kit::Bytes& unit, MediaFrame::Kind k, const kit::Bytes& payload, bool keep = true) {
        s.bytes.insert(s.bytes.end(), unit.begin(), unit.end());
        if (keep) s.frames.push_back({k, payload});
    };
    const kit::Bytes i1 = Fill(300, 1), p1 = Fill(40, 2), a1 = Fill(160, 3), o1 = Fill(8, 4), p2 = Fill(1, 5),
                     a2 = Fill(0x8001, 6);
    add(wire::IFrameUnit(clock.packed(), i1.data(), i1.size()), MediaFrame::IFrame, i1);
    add(wire::PFrameUnit(p1.data(), p1.size()), MediaFrame::PFrame, p1);
    add(wire::AudioUnit(a1.data(), a1.size()), MediaFrame::Audio, a1);
    // A unit of another type must be stepped over by its length without being delivered and
    // without counting as a loss. The kind passed here is not used, since keep is false.
    add(wire::OtherUnit(o1.data(), o1.size()), MediaFrame::PFrame, o1, false);
    add(wire::PFrameUnit(p2.data(), p2.size()), MediaFrame::PFrame, p2);
    // An audio length of 32769 is read unsigned.
    add(wire::AudioUnit(a2.data(), a2.size()), MediaFrame::Audio, a2);
    return s;
}

TEST(HzxmNetMedia, EveryFrameUnderEverySplit) {
    const Stream s = MakeStream();
    std::vector<kit::SplitPolicy> splits = {kit::SplitPolicy::Whole(), kit::SplitPolicy::SingleBytes()};
    // Cut points run from 1 to 391 in steps of 13, so they fall in the header and payload of the
    // first unit and in what follows it. Single bytes and six seeded random splits cover the rest.
    for (size_t k = 1; k < 400; k += 13) splits.push_back(kit::SplitPolicy::AtOffset(k));
    for (uint32_t seed = 1; seed <= 6; ++seed) splits.push_back(kit::SplitPolicy::Random(seed, 2000));
    for (const kit::SplitPolicy& policy : splits) {
        // The cutter keeps unfinished bytes and the last time between calls, so each split starts
        // with a fresh one.
        MediaCutter cutter;
        std::vector<std::pair<MediaFrame::Kind, kit::Bytes>> got;
        for (const kit::Bytes& piece : policy.split(s.bytes))
            cutter.Input(piece.data(), piece.size(), [&](const MediaFrame& f) {
                // The payload is copied inside the callback, so nothing here depends on the
                // cutter's pointer after it returns.
                got.push_back({f.kind, kit::Bytes(f.payload, f.payload + f.length)});
                EXPECT_EQ(Text(f.time), "2026-12-14 10:11:12");
            });
        ASSERT_EQ(got.size(), s.frames.size()) << policy.name();
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, s.frames[i].first) << policy.name() << " frame " << i;
            EXPECT_EQ(got[i].second, s.frames[i].second) << policy.name() << " frame " << i;
        }
        EXPECT_EQ(cutter.Buffered(), 0u);
        EXPECT_EQ(cutter.Losses(), 0u);
    }
}

TEST(HzxmNetMedia, ResyncLossAndWaiting) {
    const kit::Bytes p = Fill(40, 1), i = Fill(100, 2);
    const kit::Bytes pu = wire::PFrameUnit(p.data(), p.size());
    const kit::Bytes iu = wire::IFrameUnit(0, i.data(), i.size());
    // Shared by all the blocks below. A block that receives frames clears it before it ends, or
    // they would be counted in the next one.
    std::vector<MediaFrame::Kind> kinds;
    auto sink = [&](const MediaFrame& f) { kinds.push_back(f.kind); };

    // One P-frame and half an I-frame: the P-frame now, the I-frame with the rest.
    {
        MediaCutter c;
        kit::Bytes first = pu;
        first.insert(first.end(), iu.begin(), iu.begin() + 50);
        c.Input(first.data(), first.size(), sink);
        EXPECT_EQ(kinds, std::vector<MediaFrame::Kind>{MediaFrame::PFrame});
        EXPECT_EQ(c.Buffered(), 50u);
        c.Input(iu.data() + 50, iu.size() - 50, sink);
        EXPECT_EQ(kinds.size(), 2u);
        kinds.clear();
    }
    // Fifteen bytes of a complete small audio frame wait for more.
    {
        MediaCutter c;
        // Eight header bytes and seven of payload. The frame is complete but is held back, whereas
        // the one-byte P-frame in MakeStream comes out because more data follows it.
        const kit::Bytes a = wire::AudioUnit(p.data(), 7);
        ASSERT_EQ(a.size(), 15u);
        c.Input(a.data(), a.size(), sink);
        EXPECT_TRUE(kinds.empty());
        EXPECT_EQ(c.Buffered(), 15u);
    }
    // A stream starting mid-frame resyncs at the next I-frame; the P-frames before it go.
    {
        MediaCutter c;
        // Dropping five bytes removes the start code, the type and the first length byte, so the
        // rest of this unit cannot be recognised. The whole P-frame after it is dropped too, as no
        // I-frame has been found yet.
        kit::Bytes b(pu.begin() + 5, pu.end());
        b.insert(b.end(), pu.begin(), pu.end());
        b.insert(b.end(), iu.begin(), iu.end());
        b.insert(b.end(), pu.begin(), pu.end());
        c.Input(b.data(), b.size(), sink);
        EXPECT_EQ(kinds, (std::vector<MediaFrame::Kind>{MediaFrame::IFrame, MediaFrame::PFrame}));
        kinds.clear();
    }
    // A 0xFB type or garbage without an I-frame header discards everything.
    for (const uint8_t kind : {uint8_t(0xFB), uint8_t(0x00)}) {
        MediaCutter c;
        kit::Bytes b = pu;
        b[3] = kind;
        // With 0xFB the 00 00 01 prefix stays intact and only the type is refused. With 0 the
        // prefix is broken as well, so the first four bytes are all zero.
        if (kind == 0) b[2] = 0;
        c.Input(b.data(), b.size(), sink);
        EXPECT_TRUE(kinds.empty());
        EXPECT_EQ(c.Buffered(), 0u);
        EXPECT_EQ(c.Losses(), 1u);
        c.Input(pu.data(), pu.size(), sink);
        EXPECT_EQ(kinds.size(), 1u) << "cutting resumes with the next message";
        kinds.clear();
    }
    // A length beyond the largest frame the buffer takes is lost sync: cutting
    // goes on at the next I-frame header of the same bytes, for every kind
    // whose length field can say so (audio lengths stop at 65535).
    for (const auto& [kind, at] : {std::pair<uint8_t, size_t>{0xFD, 4}, {0xFC, 12}, {0xFE, 12}}) {
        // With an 8-byte header the limit is 4088, so 4089 is the first length that is too big.
        // 0xFFFFFFF0 guards the sum of header and length: adding 16 in 32 bits wraps to 0 and
        // would look as if it fits.
        for (const uint32_t length : {4096u - 7u, 0xFFFFFFF0u}) {
            MediaCutter c(4096);
            kit::ByteWriter w;
            w.u8(0).u8(0).u8(1).u8(kind).zeros(12);
            kit::Bytes b = w;
            // Writes the length little-endian at offset 4 for 0xFD and at offset 12 for 0xFC and
            // 0xFE, where it fills the last four of the 16 bytes.
            for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(length >> (8 * k));
            b.insert(b.end(), pu.begin(), pu.end());  // no I-frame header yet: skipped
            b.insert(b.end(), iu.begin(), iu.end());
            b.insert(b.end(), pu.begin(), pu.end());
            c.Input(b.data(), b.size(), sink);
            EXPECT_EQ(kinds, (std::vector<MediaFrame::Kind>{MediaFrame::IFrame, MediaFrame::PFrame}))
                << std::hex << int(kind) << " " << length;
            EXPECT_EQ(c.Buffered(), 0u);
            // The bad unit and the P-frame skipped during the search count as one loss together.
            EXPECT_EQ(c.Losses(), 1u);
            kinds.clear();
        }
    }
    {
        // The largest frame the buffer takes waits for its bytes.
        MediaCutter c(4096);
        kit::ByteWriter w;
        // 8 plus 4088 is exactly 4096, so this length must be accepted. Only 24 bytes are present,
        // and they stay buffered.
        w.u8(0).u8(0).u8(1).u8(0xFD).le32(4096u - 8u).zeros(16);
        const kit::Bytes largest = w;
        c.Input(largest.data(), largest.size(), sink);
        EXPECT_EQ(c.Buffered(), largest.size());
        EXPECT_EQ(c.Losses(), 0u);
    }
    // Lost sync with no I-frame header left discards what is buffered; more
    // than the buffer can keep is loss as well.
    {
        MediaCutter c(4096);
        kit::ByteWriter w;
        w.u8(0).u8(0).u8(1).u8(0xFD).le32(0xFFFFFFF0u).zeros(16);
        const kit::Bytes huge = w;
        c.Input(huge.data(), huge.size(), sink);
        EXPECT_EQ(c.Buffered(), 0u);
        EXPECT_EQ(c.Losses(), 1u);
        c.Input(pu.data(), pu.size(), sink);
        EXPECT_EQ(kinds.size(), 1u) << "cutting resumes with the next message";
        kinds.clear();
        const kit::Bytes big(5000, 0);
        // Leaves an unfinished P-frame in the buffer. The 5000 zeros that follow would be enough
        // to complete it, so the empty list shows that the input over the 4096 limit was dropped
        // together with the 20 bytes already held.
        c.Input(pu.data(), 20, sink);
        c.Input(big.data(), big.size(), sink);
        EXPECT_EQ(c.Buffered(), 0u);
        EXPECT_TRUE(kinds.empty());
    }
}

TEST(HzxmNetMedia, PayloadBoundedByMessage) {
    // The temporary from Fill lives until the end of this statement, so its pointer is valid
    // during the call.
    kit::Bytes m = wire::Message(1412, 1, Fill(30, 1).data(), 30);
    // A length field beyond the bytes present reads only what is there.
    m[16] = 0xFF;
    // Bytes 16 and 17 are the low half of the little-endian body length, so 30 now reads as 65535.
    m[17] = 0xFF;
    const hzxmnet::Payload p = PayloadOf(m.data(), m.size());
    EXPECT_EQ(p.size, 30u);
    EXPECT_EQ(MessageIdOf(m.data(), m.size()), 1412);
    // Nineteen bytes are one short of a header, so the id reads as 0 and the payload as empty,
    // even though the id field itself is present.
    EXPECT_EQ(MessageIdOf(m.data(), 19), 0);
    EXPECT_EQ(PayloadOf(m.data(), 19).size, 0u);
}

}  // namespace
