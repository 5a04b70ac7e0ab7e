// Qhkj wire format: request bytes from the tables, greetings, the frame cutter
// and message walker under every split, media, audio blocks, alarms, channel
// count, login refusals, search entries and PACK assembly through the receive
// thread's byte path, with the length checks and the overflow recovery. Device
// bytes come from the fake's own builders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "VORudero/AllStreamParser/qhkj/Qhkj.h"
#include "VORudero/AllStreamParser/qhkj/QhkjParser.h"
#include "tests/fakes/QhkjFake.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Split.h"
#include "tests/parsers/LogCapture.h"

namespace {

using fakes::QhkjFrame;
using fakes::QhkjMediaBody;
using fakes::QhkjMessage;

// Local time is UTC+8 without daylight saving in every test here.
class QhkjTz : public ::testing::Test {
protected:
    // The sign in a POSIX TZ string is reversed: "QST-8" means eight hours east of Greenwich, so
    // 10:00 UTC reads as 18:00. tzset makes the C library take up the new value before a test
    // converts a time. Tests that compare hours or time stamps need this fixture.
    void SetUp() override {
        ::setenv("TZ", "QST-8", 1);
        ::tzset();
    }
};

kit::Bytes Payload(uint8_t seed, size_t n) { return kit::Ramp(n, seed, 7); }

using kit::Cat;

// "AAAA", length, header (command, 0, 10, body length): the table's request layout.
kit::ByteWriter Request(uint32_t command, uint32_t bodyLength) {
    // The length after the tag counts the 16-byte header and the body, but not the tag and itself.
    // A body of 140 bytes gives a length of 156 and a request of 164 bytes. The caller appends the
    // body and must write exactly bodyLength bytes.
    kit::ByteWriter w;
    w.text("AAAA").le32(16 + bodyLength).le32(command).le32(0).le32(10).le32(bodyLength);
    return w;
}

// Each row compares a builder's whole output with bytes written out by hand, so a moved field, a
// wrong width or missing padding fails. Live and stop requests carry a channel mask twice: once in
// the slot of the chosen stream and once at the end. Channel 2 gives 1 << 2 = 4, and the slot of
// the other stream stays 0.
TEST(QhkjRequests, BytesFollowTheTables) {
    // Four characters more than the 36-byte name field, so the row that uses it shows the cut and
    // that no terminating zero is kept.
    const std::string longUser(40, 'u');
    struct Case {
        const char* what;
        qhkj::Bytes built;
        kit::Bytes expected;
    } cases[] = {
        {"login, short names padded", qhkj::BuildLogin("admin", "pw"),
         Request(0x1101, 140).le32(1).le32(0).fixedText("admin", 36).fixedText("pw", 36).zeros(60)},
        {"login, long user cut to 36", qhkj::BuildLogin(longUser, ""),
         Request(0x1101, 140).le32(1).le32(0).fill(36, 'u').zeros(36).zeros(60)},
        {"live, main stream, channel 2", qhkj::BuildOpenLive(2, 0),
         Request(0x1201, 36).le32(0).le64(4).le64(0).zeros(8).le64(4)},
        {"live, sub stream, channel 2", qhkj::BuildOpenLive(2, 1),
         Request(0x1201, 36).le32(0).le64(0).le64(4).zeros(8).le64(4)},
        {"live, channel 31 sign-extends", qhkj::BuildOpenLive(31, 0),
         Request(0x1201, 36).le32(0).le64(0xFFFFFFFF80000000ull).le64(0).zeros(8).le64(0xFFFFFFFF80000000ull)},
        {"live, channel 33 shifts by 1", qhkj::BuildOpenLive(33, 0),
         Request(0x1201, 36).le32(0).le64(2).le64(0).zeros(8).le64(2)},
        {"live stop, channel 0 main", qhkj::BuildStopLive(0), Request(0x1203, 36).le32(0).le64(1).le64(0).zeros(8).le64(1)},
        {"live stop, channel 3 sub", qhkj::BuildStopLive(3), Request(0x1203, 36).le32(0).le64(0).le64(8).zeros(8).le64(8)},
        {"acknowledgement", qhkj::BuildMediaAck(0xA1B2C3D4),
         Request(0x150B, 44).le32(0).le32(1).zeros(24).le32(0xA1B2C3D4).zeros(8)},
        {"keep-alive", qhkj::BuildKeepAlive(), kit::ByteWriter().text("AAAA").le32(0)},
        {"search, channel 2 carries 3", qhkj::BuildSearch(2, 1000, 2000),
         Request(0x1501, 44).le32(3).le32(1).le64(3).le64(3).le32(1000).le32(2000).le32(0).le32(0xFFFFFFFF).le32(0)},
        {"playback start, channel 2 mask 4", qhkj::BuildPlayback(qhkj::ChannelMask(2), 1000, 2000),
         Request(0x1502, 44).le32(0xFFFFFFFF).le32(1).le64(4).le64(4).le32(1000).le32(2000).le32(0).le32(15).le32(0)},
        {"playback resume, channel 2 carries 3", qhkj::BuildPlayback(qhkj::ChannelPlusOne(2), 1500, 2000),
         Request(0x1502, 44).le32(0xFFFFFFFF).le32(1).le64(3).le64(3).le32(1500).le32(2000).le32(0).le32(15).le32(0)},
        {"playback stop", qhkj::BuildPlaybackStop(), Request(0x1507, 44).le32(0).le32(1).zeros(36)},
        {"PTZ", qhkj::BuildPtz(3, 5, 10), Request(0x1702, 16).le32(3).le32(5).le32(10).le32(5)},
        {"channel request", qhkj::BuildChannelRequest(0x1301, 0x1234), Request(0x1301, 8).le16(0x1234).zeros(6)},
        {"request without body", qhkj::BuildEmptyRequest(0x1102), Request(0x1102, 0)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.built, c.expected) << c.what;
    // The sizes are the 24 bytes before the body plus the body: 24 + 140 = 164 for a login, 24 +
    // 36 = 60 for live, 24 + 44 = 68 for the acknowledgement and the search, 24 + 16 = 40 for PTZ.
    EXPECT_EQ(qhkj::BuildLogin("a", "b").size(), 164u);
    EXPECT_EQ(qhkj::BuildOpenLive(0, 0).size(), 60u);
    EXPECT_EQ(qhkj::BuildMediaAck(0).size(), 68u);
    EXPECT_EQ(qhkj::BuildSearch(0, 0, 0).size(), 68u);
    EXPECT_EQ(qhkj::BuildPtz(0, 0, 0).size(), 40u);
    // -1 modulo 32 is 31, so the result is the same sign-extended bit 31 as for channel 31 in the
    // table above.
    EXPECT_EQ(qhkj::ChannelMask(-1), 0xFFFFFFFF80000000ull);  // shift count modulo 32
    // -2 + 1 is -1, which is widened with its sign and so sets all 64 bits. A widening through an
    // unsigned 32-bit value would leave the upper half 0.
    EXPECT_EQ(qhkj::ChannelPlusOne(-2), 0xFFFFFFFFFFFFFFFFull);
}

TEST(QhkjRequests, GreetingAndTables) {
    // Lays out a greeting as tag, 8 bytes of filler, the version at offset 12, then filler up to
    // size. The size must be at least 16, because size - 16 is unsigned and would wrap. The filler
    // is not zero, so a version read from the wrong offset shows up.
    const auto greeting = [](const char* tag, uint32_t version, size_t size) {
        kit::ByteWriter w;
        w.fixedText(tag, 4).fill(8, 0xEE).le32(version).fill(size - 16, 0x11);
        return kit::Bytes(w);
    };
    // The shortest accepted block has 16 bytes, which is just enough to hold the version; 15 are
    // refused. The tag is compared with its case, and version 9 is refused although the rest of
    // the block is right.
    struct {
        kit::Bytes block;
        bool accepted;
    } cases[] = {
        {greeting("head", 10, 16), true},  {greeting("head", 10, 1024), true}, {greeting("head", 9, 16), false},
        {greeting("HEAD", 10, 16), false}, {kit::Bytes(15, 'h'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(qhkj::ReadGreeting(c.block).accepted, c.accepted);
    // The version is reported for a refused greeting too.
    EXPECT_EQ(qhkj::ReadGreeting(greeting("head", 9, 16)).version, 9u);

    // Pairs of the player's command and the device's code. The two number ranges overlap (9
    // becomes 3, 17 becomes 15), so passing a command through unmapped would often send a
    // different valid code.
    const int map[][2] = {{0, 0}, {5, 12}, {6, 11}, {7, 10}, {8, 9},   {9, 3},   {10, 4},
                          {11, 1}, {12, 2}, {13, 13}, {14, 14}, {16, 16}, {17, 15}, {18, 17}};
    for (const auto& m : map) EXPECT_EQ(qhkj::PtzCode(m[0]), m[1]) << m[0];
    // -1 marks a command without a code. 0 cannot serve for that, since command 0 maps to code 0.
    for (int unmapped : {1, 2, 3, 4, 15, 19, -1}) EXPECT_EQ(qhkj::PtzCode(unmapped), -1) << unmapped;
    EXPECT_STREQ(qhkj::PtzFailureText(9), "操作云台失败");
    EXPECT_EQ(qhkj::PtzFailureText(10), nullptr);
}

TEST_F(QhkjTz, LocalTimeConversions) {
    TimeInfo t{};
    t.year = 2013, t.month = 5, t.day = 1, t.hour = 18, t.minute = 0, t.second = 5;
    // 18:00:05 local less 8 hours is 10:00:05 UTC; reading the fields as UTC would give a value
    // 28800 too large.
    EXPECT_EQ(qhkj::LocalSeconds(t), 1367402405u);  // 10:00:05 UTC
    const TimeInfo back = qhkj::LocalTime(1367402405u);
    EXPECT_EQ(back.year, 2013);
    EXPECT_EQ(back.month, 5);
    EXPECT_EQ(back.hour, 18);
    EXPECT_EQ(back.second, 5);
    // The milliseconds count from local midnight, not UTC midnight: 18 * 3600 + 5 = 64805 seconds,
    // so 64805000.
    EXPECT_EQ(qhkj::MillisOfDay(1367402405u), (18u * 3600 + 5) * 1000);
}

// Everything the parser queued, in a comparable form.
struct Output {
    // Payloads are copied into the tuples, so an Output stays valid after the parser has gone on
    // or been destroyed.
    std::vector<std::tuple<kit::Bytes, uint32_t, uint32_t>> video;  // payload, time stamp, key
    std::vector<kit::Bytes> audio;
    std::vector<std::pair<int, int>> alarms;  // type, channel
    std::vector<std::tuple<int, int, int>> files;  // type, start hour, end minute
    int status = 0;
    // The defaulted comparison takes in every member, so a field added to Output is compared
    // without further work and has to be set in the expected values as well.
    bool operator==(const Output&) const = default;
};

// Empties all four queues by taking records until each returns null, so a second call reports only
// what was queued in between. The status is read last and is not reset.
Output Drain(QhkjParser& p) {
    Output o;
    while (FrameInfo* f = p.GetNextFrame())
        o.video.emplace_back(kit::Bytes(f->pContent, f->pContent + f->nLength), f->nTimeStamp, f->nFrameType);
    while (FrameInfo* f = p.GetNextAudioFrame()) {
        // Codec and frame type are the same for every audio frame, so they are checked here and
        // left out of the comparison.
        EXPECT_EQ(f->nCodecType, 15u);
        EXPECT_EQ(f->nFrameType, 1u);
        o.audio.emplace_back(f->pContent, f->pContent + f->nLength);
    }
    while (AlarmInfo* a = p.GetNextAlarm()) o.alarms.emplace_back(a->nAlarmType, a->Channel);
    while (VideoFileInfo* v = p.GetNextVideoFile()) o.files.emplace_back(v->nFileType, v->StartTime.hour, v->EndTime.minute);
    o.status = p.GetStatus();
    return o;
}

// Each piece goes in as one call, the way single socket reads would arrive. A tag, a length or a
// payload may be cut anywhere, so the parser has to keep the unfinished part between calls.
void Feed(QhkjParser& p, const kit::Bytes& stream, const kit::SplitPolicy& split) {
    for (const auto& piece : split.split(stream)) p.AssembleFrames(piece.data(), piece.size());
}

// A media message with its time in microseconds. The 7 is a fixed filler value that these tests do
// not look at again.
kit::Bytes Media(uint32_t kind, uint32_t type, uint64_t us, const kit::Bytes& data) {
    return QhkjMessage(0xA000001, QhkjMediaBody(kind, type, 7, us, data));
}

// A whole audio block is an 8-byte head and 160 bytes of codes, 168 in all. The head and tail
// fillers differ from each other, so either one leaking into the output is noticed. With 2 blocks
// and a tail of 64 the result is 400 bytes.
kit::Bytes AudioBlocks(size_t blocks, size_t tail) {
    kit::ByteWriter w;
    for (size_t b = 0; b < blocks; ++b) w.fill(8, 0xBB).bytes(Payload(static_cast<uint8_t>(b), 160));
    return w.fill(tail, 0xCC);
}

TEST_F(QhkjTz, StreamUnderEverySplit) {
    const uint64_t t0 = 1367402405987654ull;  // 18:00:05.987654 local
    // p2 is empty on purpose: a video message without data still has to come out as a frame.
    const kit::Bytes key = Payload(1, 300), p1 = Payload(2, 40), p2 = Payload(3, 0);
    const kit::Bytes stream = Cat({
        QhkjFrame({Media(1, 1, t0, key)}),
        // Three messages in one frame: a P frame, 400 bytes of audio (two whole blocks), an alarm.
        QhkjFrame({Media(0, 1, t0 + 1000000, p1), Media(0, 2, 0, AudioBlocks(2, 64)),
                   QhkjMessage(0x9000002, kit::ByteWriter().le32(0).le64(1))}),
        QhkjFrame({QhkjMessage(0x9000001, kit::ByteWriter().le32(0).le64(0))}),  // value 0: nothing
        QhkjFrame({QhkjMessage(0x9000003, kit::ByteWriter().le32(0).le64(0x100000000ull))}),
        QhkjFrame({QhkjMessage(0x777, Payload(9, 33)), Media(0x55, 1, t0 + 2000000, p2)}),  // unknown, then a key frame
        QhkjFrame({Media(0, 4, 0, Payload(5, 20)), Media(0, 9, 0, {})}),  // JPEG and an unknown type
        QhkjFrame({QhkjMessage(0x9000004, kit::ByteWriter().le32(3))}),  // channel count 3: channel 2 fits
    });
    Output expected;
    // Time stamps are milliseconds of the local day cut to whole seconds: 18:00:05.987654 becomes
    // 64805 * 1000, without the 987. Kind 0x55 counts as a key frame just as kind 1 does; kind 0
    // does not.
    expected.video = {{key, 64805000, 1}, {p1, 64806000, 0}, {p2, 64807000, 1}};
    // One audio message gives one audio frame: the codes of its whole blocks joined, without the
    // 8-byte heads and without the 64 bytes left over.
    kit::Bytes twoBlocks = Cat({Payload(0, 160), Payload(1, 160)});
    expected.audio = {twoBlocks};
    // Both alarms carry channel 2 from Prepare, whatever bit is set in the message. The second
    // value has only bit 32 set, so a test of the low 32 bits alone would lose that alarm.
    expected.alarms = {{2, 2}, {20, 2}};
    expected.status = Statue_PLAYING;
    for (const auto& split : kit::AllSplits(stream.size(), 6)) {
        QhkjParser p;
        char a[] = "", u[] = "", pw[] = "";
        p.Prepare(a, 1, u, pw, 2, 0);  // channel 2; no connection is made
        Feed(p, stream, split);
        ASSERT_EQ(Drain(p), expected) << split.name();
        ASSERT_EQ(p.GetChannelNum(), 3);
        // Nothing may be left in the assembly buffer, because the stream ends exactly at the end
        // of a frame.
        ASSERT_EQ(p.AssemblyFill(), 0u);
    }
}

TEST(QhkjFrames, LoginRefusalsAndChannelCount) {
    struct {
        uint32_t reason;
        int status;
        const char* text;
    } refusals[] = {{2, -1, "用户名或者密码错误"}, {3, -6, "登录超载"}, {4, -5, "登录拒绝，可能是被过滤IP 的原因"}, {7, 4, nullptr}};
    // The prefix is logged for every reason, also for 7, which has no text of its own in the
    // table; a null text skips only the second search.
    for (const auto& r : refusals) {
        testlog::LogCapture log;
        QhkjParser p;
        p.SetStatus(Statue_CONNECTING);
        const kit::Bytes f = QhkjFrame({QhkjMessage(0x10002, kit::ByteWriter().le32(r.reason))});
        p.AssembleFrames(f.data(), f.size());
        EXPECT_EQ(p.GetStatus(), r.status) << r.reason;
        EXPECT_NE(log.text().find("登录失败原因："), std::string::npos);
        if (r.text) {
            EXPECT_NE(log.text().find(r.text), std::string::npos);
        }
    }
    // The counts are sent one after another to the same parser. A channel is an index, so channel
    // 2 needs a count of at least 3. A count of 0 raises the channel error but keeps the stored 8,
    // and 64 is ignored altogether while 63 is still stored. Channel -1 is an error even with 63
    // channels.
    struct {
        int channel;
        std::vector<uint32_t> counts;
        int stored;
        int status;
    } counts[] = {
        {2, {8}, 8, Statue_CONNECTING}, {2, {2}, 2, Statue_CHANNEL_ERROR}, {0, {8, 0}, 8, Statue_CHANNEL_ERROR},
        {0, {64}, 0, Statue_CONNECTING}, {-1, {63}, 63, Statue_CHANNEL_ERROR},
    };
    for (const auto& c : counts) {
        QhkjParser p;
        char a[] = "", u[] = "", pw[] = "";
        p.Prepare(a, 1, u, pw, c.channel, 0);
        for (uint32_t n : c.counts) {
            const kit::Bytes f = QhkjFrame({QhkjMessage(0x9000004, kit::ByteWriter().le32(n))});
            p.AssembleFrames(f.data(), f.size());
        }
        EXPECT_EQ(p.GetChannelNum(), c.stored);
        EXPECT_EQ(p.GetStatus(), c.status);
    }
}

TEST(QhkjFrames, LengthsAreCheckedAgainstTheirFrame) {
    QhkjParser p;
    // The starting status differs from the one that video sets, so the check at the end shows that
    // the sound frame was handled and that the cut-off login refusal changed nothing.
    p.SetStatus(Statue_CONNECTED);
    const kit::Bytes good = Payload(4, 50);
    // A media size beyond its message, a body length beyond its frame (the rest
    // of that frame is dropped), a message body too short for its fields, then a
    // sound frame.
    kit::Bytes oversize = Media(1, 1, 0, Payload(1, 20));
    // The media header starts after the 16-byte message header and holds the size at offset 8. The
    // message has 20 bytes of data, so 21 claims exactly one byte too many.
    oversize[16 + 8] = 21;  // size field of the media header
    kit::Bytes bodyBeyond = QhkjMessage(0x9000002, kit::ByteWriter().le32(0).le64(1));
    // Offset 12 of the message header is the body length. Setting its two low bytes turns 12 into
    // 65535, far past the frame. The start of the following message is found through this length,
    // so that message cannot be reached either.
    bodyBeyond[12] = 0xFF;
    bodyBeyond[13] = 0xFF;
    const kit::Bytes stream = Cat({
        QhkjFrame({oversize}),
        QhkjFrame({bodyBeyond, Media(1, 1, 0, Payload(2, 10))}),
        QhkjFrame({QhkjMessage(0x9000002, kit::ByteWriter().le32(0).le32(1)), QhkjMessage(0x10002, {1, 0})}),
        QhkjFrame({Media(1, 2, 0, AudioBlocks(0, 167))}),  // no whole audio block
        QhkjFrame({Media(1, 1, 0, good)}),
    });
    p.AssembleFrames(stream.data(), stream.size());
    Output o = Drain(p);
    // Only the last frame yields a picture. The frames before it are wrong inside but have correct
    // outer lengths, so the cutter still finds each next frame. The audio of 167 bytes is one
    // short of a block and gives no frame at all.
    ASSERT_EQ(o.video.size(), 1u);
    EXPECT_EQ(std::get<0>(o.video[0]), good);
    EXPECT_TRUE(o.audio.empty());
    EXPECT_TRUE(o.alarms.empty());
    EXPECT_EQ(o.status, Statue_PLAYING);
}

TEST(QhkjFrames, OverflowEmptiesAndResynchronises) {
    // The largest frame the buffer holds is taken, whatever the read sizes.
    const size_t largest = qhkj::kAssemblySize - 8 - 16 - 60;
    const kit::Bytes big = Payload(6, largest);
    const kit::Bytes small = Payload(8, 90);
    const kit::Bytes stream = Cat({QhkjFrame({Media(0, 1, 0, small)}), QhkjFrame({Media(1, 1, 0, big)}),
                                   QhkjFrame({Media(0, 1, 0, small)})});
    ASSERT_EQ(QhkjFrame({Media(1, 1, 0, big)}).size(), qhkj::kAssemblySize);
    // The last size passes the whole stream in one call, which is more than the buffer holds. The
    // parser therefore has to take its input in portions and cut frames in between.
    for (size_t chunk : {size_t(30720), size_t(100000), stream.size()}) {
        QhkjParser p;
        for (size_t at = 0; at < stream.size(); at += chunk)
            p.AssembleFrames(stream.data() + at, std::min(chunk, stream.size() - at));
        const Output o = Drain(p);
        ASSERT_EQ(o.video.size(), 3u) << chunk;
        EXPECT_EQ(std::get<0>(o.video[1]), big);
        EXPECT_EQ(o.status, Statue_PLAYING);
    }
    // One byte more can never be held: status -11, the bytes up to the next tag
    // are skipped (its own payload and garbage), and the next frame is taken.
    testlog::LogCapture log;
    const kit::Bytes after = Payload(9, 70);
    // The length does not count the first 8 bytes, so kAssemblySize - 7 announces a frame of
    // kAssemblySize + 1 bytes.
    kit::Bytes tooLarge = kit::ByteWriter().text("AAAA").le32(qhkj::kAssemblySize - 7);
    // The trailing "AAx" starts like a tag and then breaks off, so the search must drop a partial
    // match and go on.
    const kit::Bytes bad = Cat({tooLarge, Payload(1, 5000), kit::Bytes{'A', 'A', 'x'}});
    const kit::Bytes next = QhkjFrame({Media(1, 1, 0, after)});
    for (const auto& split : {kit::SplitPolicy::Whole(), kit::SplitPolicy::SingleBytes(), kit::SplitPolicy::Random(3, 700)}) {
        QhkjParser q;
        q.SetStatus(Statue_PLAYING);
        Feed(q, bad, split);
        EXPECT_EQ(q.GetStatus(), Statue_BUFFER_OVERFLOW) << split.name();
        // Three bytes are the longest beginning of the 4-byte tag that can still be open; anything
        // more would mean that skipped data is being kept.
        EXPECT_LE(q.AssemblyFill(), 3u);  // emptied up to a possible start of the next tag
        Feed(q, next, split);
        const Output o = Drain(q);
        ASSERT_EQ(o.video.size(), 1u) << split.name();
        EXPECT_EQ(std::get<0>(o.video[0]), after);
        // The overflow status does not stick: the next picture sets the status back to playing.
        EXPECT_EQ(o.status, Statue_PLAYING);
        EXPECT_EQ(q.AssemblyFill(), 0u);
    }
    EXPECT_NE(log.text().find("exceeds the buffer"), std::string::npos);
}

TEST(QhkjFrames, AlarmRecordsAreZeroedBeforeFilling) {
    QhkjParser p;
    const kit::Bytes alarm = QhkjFrame({QhkjMessage(0x9000001, kit::ByteWriter().le32(0).le64(5))});
    p.AssembleFrames(alarm.data(), alarm.size());
    AlarmInfo* used = p.GetNextAlarm();
    ASSERT_NE(used, nullptr);
    // The record is back in the pool: leave traces in it.
    used->nParam1 = 77;
    // These are fields the parser does not fill for such an alarm, so whatever a used record still
    // holds would reach the caller unless it is cleared first.
    used->nParam2 = 78;
    used->AlarmTime.year = 1999;
    used->AlarmTime.minsecond = 5;
    p.AssembleFrames(alarm.data(), alarm.size());
    AlarmInfo* a = p.GetNextAlarm();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->nAlarmType, ALARM_VIDEO_LOSS);
    EXPECT_EQ(a->nParam1, 0u);
    EXPECT_EQ(a->nParam2, 0u);
    // Only date and millisecond are checked for zero. The time of day is taken from the clock when
    // the alarm arrives and is not predictable here.
    EXPECT_EQ(a->AlarmTime.year, 0);
    EXPECT_EQ(a->AlarmTime.minsecond, 0);
}

TEST_F(QhkjTz, SearchReplyEntries) {
    // The reply body is a 16-byte prefix followed by entries of 24 bytes: 8 skipped, type, 4
    // skipped, start and end time. The skipped bytes are filled with nonzero values so that a
    // wrong offset gives a wrong result.
    kit::ByteWriter body;
    body.fill(16, 0xDD);
    // Only the low 16 bits of the type are kept, as a signed number: 0x00010002 becomes 2 and
    // 0xFFFF becomes -1.
    const uint32_t types[] = {0x00010002, 4, 0xFFFF};
    for (int i = 0; i < 3; ++i)
        body.fill(8, 0xEE).le32(types[i]).fill(4, 0xEE).le32(1367402400 + 3600 * i).le32(1367402400 + 3600 * i + 60 * (i + 1));
    // One byte short of an entry, so it must not produce a fourth file.
    body.fill(23, 0xEE);  // not a whole entry
    const kit::Bytes stream = Cat({QhkjFrame({QhkjMessage(0x50001, body)}), QhkjFrame({Media(1, 1, 0, {1})})});
    for (const auto& split : kit::AllSplits(stream.size(), 4)) {
        QhkjParser p;
        char a[] = "", u[] = "", pw[] = "";
        p.Prepare(a, 1, u, pw, 5, 0);
        Feed(p, stream, split);
        const Output o = Drain(p);
        // The reply ends the session: nothing behind it is handled.
        ASSERT_TRUE(o.video.empty());
        // The first start, 1367402400, is 18:00 local. Entry i starts i hours later and lasts i +
        // 1 minutes, hence hours 18 to 20 and end minutes 1 to 3.
        ASSERT_EQ(o.files, (std::vector<std::tuple<int, int, int>>{{2, 18, 1}, {4, 19, 2}, {-1, 20, 3}})) << split.name();
    }
    QhkjParser p;
    // A prefix without entries is a valid reply that yields no file.
    const kit::Bytes prefixOnly = QhkjFrame({QhkjMessage(0x50001, kit::Bytes(16, 0))});
    p.AssembleFrames(prefixOnly.data(), prefixOnly.size());
    EXPECT_EQ(p.GetNextVideoFile(), nullptr);
}

TEST_F(QhkjTz, PackPartsAreAssembled) {
    const uint64_t t0 = 1367402406000000ull;  // 18:00:06 local
    const kit::Bytes one = Payload(1, 700), three = Payload(2, 2500), after = Payload(3, 10);
    kit::Bytes stream;
    for (const auto& f : fakes::QhkjPackFrames(one, t0, 4000)) stream = Cat({stream, f});
    for (const auto& f : fakes::QhkjPackFrames(three, t0 + 1000000, 1000)) stream = Cat({stream, f});
    // Makes sure the second picture really travels in several parts; with a single part the
    // joining would go untested.
    ASSERT_EQ(fakes::QhkjPackFrames(three, 0, 1000).size(), 3u);
    // A PACK frame shorter than its header and payload: not handled.
    kit::Bytes cut = fakes::QhkjPackFrames(after, t0, 4000)[0];
    // Offset 28 is the payload length of the part: 8 bytes of tag and length, then 20 bytes into
    // the PACK header. The outer length stays right, so the frame is still cut out whole and the
    // refusal rests on the inner length.
    cut[4 + 20 + 4] += 1;  // payload length one more than the frame holds
    stream = Cat({stream, cut});
    for (const auto& split : kit::AllSplits(stream.size(), 4)) {
        QhkjParser p;
        Feed(p, stream, split);
        const Output o = Drain(p);
        ASSERT_EQ(o.video.size(), 2u) << split.name();
        EXPECT_EQ(o.video[0], std::make_tuple(one, 64806000u, 1u));
        EXPECT_EQ(o.video[1], std::make_tuple(three, 64807000u, 1u));
        // Prepare is not called here, so the status is still the one the parser was constructed
        // with.
        EXPECT_EQ(o.status, Statue_READY);  // playback data leaves the status
    }
}

TEST(QhkjFrames, OversizedPlaybackFramesAndShortFirstPartsAreRefused) {
    // The two sizes sit on either side of the limit: kPlaybackSize bytes are delivered, one byte
    // more is refused. The small picture after them shows that a refused one leaves nothing
    // behind.
    const kit::Bytes fits = Payload(1, qhkj::kPlaybackSize), over = Payload(2, qhkj::kPlaybackSize + 1),
                     next = Payload(3, 900);
    kit::Bytes stream;
    for (const kit::Bytes* pic : {&fits, &over, &next})
        for (const auto& f : fakes::QhkjPackFrames(*pic, 0, 30000)) stream = Cat({stream, f});
    // A first part whose payload cannot hold its 76-byte head, and its later part.
    kit::Bytes shortFirst = kit::ByteWriter().text("AAAA").le32(28 + 75).text("PACK").le32(0).le32(2).le32(0).le32(1).le32(75).le32(0).zeros(75);
    // Part 2 of 2 with no accepted first part before it. It must not be joined to older data or
    // come out as a picture of its own.
    kit::Bytes orphan = kit::ByteWriter().text("AAAA").le32(28 + 10).text("PACK").le32(0).le32(2).le32(0).le32(2).le32(10).le32(0).zeros(10);
    stream = Cat({stream, shortFirst, orphan});
    // The picture is sent again, this time in 400-byte parts, to show that assembly starts afresh
    // after the refused parts.
    for (const auto& f : fakes::QhkjPackFrames(next, 0, 400)) stream = Cat({stream, f});
    QhkjParser p;
    p.AssembleFrames(stream.data(), stream.size());
    const Output o = Drain(p);
    ASSERT_EQ(o.video.size(), 3u);
    EXPECT_EQ(std::get<0>(o.video[0]), fits);
    EXPECT_EQ(std::get<0>(o.video[1]), next);
    EXPECT_EQ(std::get<0>(o.video[2]), next);
    EXPECT_LE(p.PlaybackFill(), qhkj::kPlaybackSize);
}

TEST(QhkjSession, OnlyALeadingSchemeIsStripped) {
    struct {
        const char* given;
        const char* stored;
    } cases[] = {{"http://10.0.0.5", "10.0.0.5"}, {"10.0.0.5", "10.0.0.5"}, {"cam http://x", "cam http://x"},
                 {"https://x", "https://x"}};
    for (const auto& c : cases) {
        QhkjParser p;
        // Prepare takes writable character pointers, so the strings are local copies rather than
        // literals.
        std::string a = c.given, u = "admin", pw = "";
        EXPECT_EQ(p.Prepare(a.data(), 80, u.data(), pw.data(), 0, 0), 1);
        EXPECT_EQ(p.GetStatus(), Statue_CONNECTING);
        EXPECT_EQ(p.Address(), c.stored);
    }
}

TEST(QhkjSession, ChannelSwitchAndLiveStop) {
    QhkjParser p;
    char a[] = "", u[] = "", pw[] = "";
    p.Prepare(a, 1, u, pw, 1, 0);
    // Announces 4 channels, then queues one video and one audio frame, so the switches below have
    // a count to check against and queues to empty.
    const kit::Bytes stream = Cat({QhkjFrame({QhkjMessage(0x9000004, kit::ByteWriter().le32(4))}),
                                   QhkjFrame({Media(1, 1, 0, Payload(1, 20))}), QhkjFrame({Media(0, 2, 0, AudioBlocks(1, 0))})});
    p.AssembleFrames(stream.data(), stream.size());
    // Returns 0 without touching the status, unlike the refusal below, which also returns 0 but
    // sets the channel error.
    EXPECT_EQ(p.SwitchChannel(1), 0);  // the current channel
    EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
    EXPECT_EQ(p.SwitchChannel(4), 0);  // beyond the announced count
    EXPECT_EQ(p.GetStatus(), Statue_CHANNEL_ERROR);
    // A refused switch keeps the old channel and the queued frame.
    EXPECT_EQ(p.Channel(), 1);
    EXPECT_EQ(p.GetVideoFrameLeft(), 1);
    // Channel 3 is the last one valid with a count of 4. An accepted switch empties both queues,
    // so that no picture or sound of the old channel is shown under the new one.
    EXPECT_EQ(p.SwitchChannel(3), 1);
    EXPECT_EQ(p.Channel(), 3);
    EXPECT_EQ(p.GetVideoFrameLeft(), 0);
    EXPECT_EQ(p.GetAudioFrameLeft(), 0);
    EXPECT_LE(p.StopLive(), 0);  // not connected: nothing sent
    // The status becomes stopped even though no request could be sent.
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
}

}  // namespace
