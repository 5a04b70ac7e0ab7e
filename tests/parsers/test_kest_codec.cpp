// Kest wire format: request bytes, reply fields, the media cutter under every
// split with resync, the alarm walker, search records and times, seek positions
// and the PTZ table. Device bytes are built here with the kit's writer.
#include <gtest/gtest.h>

#include <cstring>

#include "VORudero/AllStreamParser/kest/Kest.h"
#include "VORudero/AllStreamParser/kest/KestParser.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Split.h"
#include "tests/kit/Times.h"

namespace {

// Checks the Kest codec and KestParser without a socket. The plain functions get fixed bytes and
// are compared with fixed results. For the parser, Packet and Payload build device packets, the
// stream is cut into pieces by a split policy, and a fresh parser takes them through InputMedia or
// InputCommand. Its queues are then emptied, by Drain for media, and the outcome must be the same
// for every split. No state passes between tests, and only the PTZ table has steps that depend on
// the step before.
kit::Bytes Packet(uint8_t type, uint32_t time, const kit::Bytes& payload) {
    kit::ByteWriter w;
    w.u8(0).u8(0).u8(1).u8(0xC7).u8(type).fill(4, 0x99).le32(time).u8(0x42).le32(static_cast<uint32_t>(payload.size())).bytes(payload);
    return w;
}

kit::Bytes Payload(uint8_t seed, size_t n) { return kit::Ramp(n, seed, 3); }

using kit::Cat;

using kit::Time;

TEST(KestRequests, BytesFollowTheTables) {
    // The array is 128 bytes, but only the twelve characters and one zero may go out. With the
    // byte before the name and the four-byte key after it, LEN is 13 + 5 = 18.
    const uint8_t name[128] = "rec/ch01.264";
    struct Case {
        const char* what;
        kest::Bytes built;
        // LEN, the 16-bit field after the command byte, counts only what follows the four header
        // bytes. For start live that is 1 + 4 + 1 + 2 + 130 + 4 = 142. The channel also travels as
        // 6050 plus its number, so channel 3 gives 6053.
        kit::Bytes expected;
    } cases[] = {
        {"logout", kest::BuildLogout(), {0x00, 0x19, 0, 0}},
        {"start live", kest::BuildStartLive(3, 0xA1B2C3D4),
         kit::ByteWriter().u8(0).u8(0x05).le16(142).u8(3).le32(6053).u8(1).zeros(2).zeros(130).le32(0xA1B2C3D4)},
        {"stop live", kest::BuildStopLive(2, 9), kit::ByteWriter().u8(0).u8(0x06).le16(7).u8(0).le32(6052).u8(1).u8(9)},
        {"alarm subscription", kest::BuildAlarmSubscription(), {0, 0x20, 4, 0, 0, 0, 0, 0}},
        {"alarm unsubscription", kest::BuildAlarmUnsubscription(), {0, 0x21, 4, 0, 0, 0, 0, 0}},
        {"alarm listening", kest::BuildAlarmListening(), kit::ByteWriter().u8(0).u8(0x22).le16(8).le32(0).le32(5)},
        {"device information", kest::BuildDeviceInfoQuery(),
         kit::ByteWriter().u8(4).u8(0x15).le16(12).u8(116).u8(2).le16(0).le32(0).le32(12)},
        {"search", kest::BuildSearch(1, 3, 1367308800, 1367395199, 0x55),
         kit::ByteWriter().u8(0).u8(0x44).le16(20).le32(1).le32(3).le32(1367308800).le32(1367395199).le32(0x55)},
        {"end of search", kest::BuildSearchEnd(), {0, 0x45, 0, 0}},
        {"open playback", kest::BuildOpenPlayback(name, sizeof name, 0x01020304),
         kit::ByteWriter().u8(0).u8(0x48).le16(13 + 5).u8(0).text("rec/ch01.264").u8(0).le32(0x01020304)},
        {"stop playback", kest::BuildStopPlayback(0xBEEF), {0, 0x48, 0, 0, 0xEF, 0xBE}},
        {"PTZ", kest::BuildPtz(2, 21, 1, 3),
         kit::ByteWriter().u8(4).u8(0x15).le16(32).u8(0x89).u8(2).le16(0).le32(2).le32(32).le32(21).le32(1).le32(3).le32(0).le32(0)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.what;

    const kest::Bytes login = kest::BuildLogin("admin", "pw");
    EXPECT_EQ(login, kit::Bytes(kit::ByteWriter().u8(0).u8(0x18).le16(100).fixedText("admin", 50).fixedText("pw", 50)));
    // A text of 50 bytes or more fills its field, no terminator, and nothing spills over.
    const std::string longUser(60, 'u');
    const kest::Bytes full = kest::BuildLogin(longUser, "p");
    // Fatal on purpose: the checks below index up to byte 54 and would read past a shorter
    // message. The size is 4 + 50 + 50 whatever the length of the texts.
    ASSERT_EQ(full.size(), 104u);
    EXPECT_EQ(std::string(full.begin() + 4, full.begin() + 54), std::string(50, 'u'));
    // The password field starts at 4 + 50 = 54, so a user name that ran on would show here as 'u'.
    EXPECT_EQ(full[54], 'p');

    // Twelve bytes: the sequence number, the command word 0x00612150 with its low byte first, and
    // a zero word.
    const auto req = kest::BuildDataRequest(2);
    EXPECT_EQ(kit::Bytes(req.begin(), req.end()), (kit::Bytes{2, 0, 0, 0, 0x50, 0x21, 0x61, 0, 0, 0, 0, 0}));
    // Sixteen bytes: sequence number, command, argument and a zero word. Command 12 is the seek
    // and 34 its percentage.
    const auto ctl = kest::BuildControl(7, 12, 34);
    EXPECT_EQ(kit::Bytes(ctl.begin(), ctl.end()), kit::Bytes(kit::ByteWriter().le32(7).le32(12).le32(34).le32(0)));
}

TEST(KestReplies, ResultsGreetingAndDeviceInformation) {
    EXPECT_EQ(kest::ReplyResult(kit::Bytes{1, 0x18, 1, 0}), 0);        // the result byte is missing
    EXPECT_EQ(kest::ReplyResult(kit::Bytes{1, 0x18, 1, 0, 1}), 1);
    EXPECT_EQ(kest::ReplyResult(kit::Bytes{1, 0x18, 4, 0, 1, 0}), 0);  // shorter than LEN + 4
    // This message is complete, 4 + 4 bytes, so the 0 is the device's own result. A message cut
    // short gives the same 0, and a caller cannot tell the two apart.
    EXPECT_EQ(kest::ReplyResult(kit::Bytes{1, 0x18, 4, 0, 0, 0, 0, 0}), 0);

    EXPECT_FALSE(kest::ReadStartLiveReply(kit::Bytes(10, 0)).read);  // 10 bytes or fewer: success by default
    kit::Bytes live(16, 0);
    // The result sits at byte 9 and the connect id at byte 10, which is why a reply of ten bytes
    // cannot carry an id.
    live[1] = 5, live[9] = 1, live[10] = 42;
    const auto r = kest::ReadStartLiveReply(live);
    EXPECT_TRUE(r.read);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.connectId, 42);

    // The second word is 0x9234 and holds two values: bit 15 is the flag, and the bits below it
    // are the sequence number 0x1234. The key is the third word.
    const kit::Bytes g = kit::ByteWriter().le32(0x11).le32(0x8000 | 0x1234).le32(0xCAFE).le16(9);
    const kest::Greeting gr = kest::ReadGreeting(g.data());
    EXPECT_EQ(gr.seq, 0x1234);
    EXPECT_EQ(gr.flag, 1);
    EXPECT_EQ(gr.key, 0xCAFEu);

    const auto open = kest::ReadOpenPlaybackReply(kit::Bytes{1, 0x48, 3, 0, 1, 0x34, 0x12});
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->accepted);
    EXPECT_EQ(open->playbackId, 0x1234);
    // Only the answer of open playback is one, and only one that names the playback accepts.
    EXPECT_FALSE(kest::ReadOpenPlaybackReply(kit::Bytes{1, 0x22, 4, 0, 1, 0, 0, 0}));  // an acknowledgement
    EXPECT_FALSE(kest::ReadOpenPlaybackReply(kit::Bytes{1, 0x48, 3, 0, 1, 0x34}));     // shorter than its LEN
    // LEN 1 is honoured, so this is a whole answer and can be read. It has no room for the two id
    // bytes, so it does not count as accepted although its result byte is 1.
    const auto noId = kest::ReadOpenPlaybackReply(kit::Bytes{1, 0x48, 1, 0, 1});
    ASSERT_TRUE(noId);
    EXPECT_FALSE(noId->accepted);
    // The reverse case: an id is present, but the result byte 0 refuses.
    EXPECT_FALSE(kest::ReadOpenPlaybackReply(kit::Bytes{1, 0x48, 3, 0, 0, 0x34, 0x12})->accepted);

    // The answers the device does not frame by LEN, and every other message by it.
    const kest::Header head = kest::ReadHeader(kit::Bytes{5, 0x15, 12, 0}.data());
    EXPECT_EQ(kest::CommandLength(head, kest::CONFIG, kest::kDeviceInfoHeadBody), 16u);
    const kest::Header search = kest::ReadHeader(kit::Bytes{1, 0x44, 9, 0}.data());
    // LEN says 9, which would make 4 + 9 = 13 bytes, yet the awaited search answer is 4 + 1 = 5.
    // The fixed size holds only when the header's command is the awaited one. Awaiting another
    // command, or passing kByLength, falls back to 13. A wrong size here would put every later
    // message on the connection out of step.
    EXPECT_EQ(kest::CommandLength(search, kest::SEARCH, kest::kSearchAnswerBody), 5u);
    EXPECT_EQ(kest::CommandLength(search, kest::PLAYBACK, kest::kSearchAnswerBody), 13u);
    EXPECT_EQ(kest::CommandLength(search, kest::SEARCH, kest::kByLength), 13u);

    uint8_t rec[kest::kDeviceInfoSize] = {};
    // The neighbouring byte is set to 3 so that reading one byte too early, or two bytes as one
    // number, does not give 8 by chance.
    rec[127] = 8, rec[126] = 3;
    EXPECT_EQ(kest::ReadDeviceInfo(rec).channels, 8);
}

// What one parser gave out, in queue order. Entry i of keys and stamps belongs to video[i], and
// entry i of audioStamps to audio[i].
struct Got {
    std::vector<kit::Bytes> video, audio;
    std::vector<uint32_t> keys, stamps, audioStamps;
};

// Copies the bytes as each frame is taken, so the result does not depend on how long the parser
// keeps a frame's memory. Video is emptied before audio, so the order between the two kinds is not
// recorded.
Got Drain(KestParser& p) {
    Got g;
    while (FrameInfo* f = p.GetNextFrame()) {
        g.video.emplace_back(f->pContent, f->pContent + f->nLength);
        g.keys.push_back(f->nFrameType);
        g.stamps.push_back(f->nTimeStamp);
    }
    while (FrameInfo* f = p.GetNextAudioFrame()) {
        EXPECT_EQ(f->nCodecType, static_cast<uint32_t>(CODEC_IMA_ADPCM));
        g.audio.emplace_back(f->pContent, f->pContent + f->nLength);
        g.audioStamps.push_back(f->nTimeStamp);
    }
    return g;
}

// Key frame, audio, garbage with a false start, unknown type, P frame 3000 ticks later,
// audio of exactly its block header, audio shorter than it, P frame.
TEST(KestMediaCutter, PacketsSurviveEverySplitWithResync) {
    const kit::Bytes v1 = Payload(1, 300), v2 = Payload(2, 41), v3 = Payload(3, 7), a1 = Payload(9, 68);
    // The stray bytes begin with a start code whose last byte is wrong, 0xC8 for 0xC7. They end in
    // 0, 0, 1 right before a real 0, 0, 1, 0xC7, so a search that skips too far after a partial
    // match loses the packet behind it.
    const kit::Bytes stream = Cat({Packet(1, 90000, v1), Packet(8, 1234, a1), kit::Bytes{0, 0, 1, 0xC8, 0x13, 0, 0, 1},
                                   Packet(5, 1, Payload(4, 10)), Packet(2, 93000, v2), Packet(8, 1300, Payload(5, 4)),
                                   Packet(8, 1, Payload(6, 3)), Packet(2, 93100, v3)});
    for (const auto& split : kit::AllSplits(stream.size(), 6)) {
        // A new parser for each split, because leftover bytes, queues and the time base would
        // otherwise carry over.
        KestParser p;
        for (const auto& piece : split.split(stream)) p.InputMedia(piece.data(), piece.size());
        const Got g = Drain(p);
        ASSERT_EQ(g.video.size(), 3u) << split.name();
        EXPECT_EQ(g.video[0], v1);
        EXPECT_EQ(g.video[1], v2);
        EXPECT_EQ(g.video[2], v3);
        EXPECT_EQ(g.keys, (std::vector<uint32_t>{1, 0, 0}));
        // The first packet adds nothing; 3000 ticks later add 33 ms; 100 ticks add 1.
        EXPECT_EQ(g.stamps, (std::vector<uint32_t>{0, 33, 34}));
        // Three audio packets go in and two frames come out. 68 bytes less the 4-byte block header
        // leave 64, 4 bytes leave an empty frame that still counts, and 3 bytes give none.
        ASSERT_EQ(g.audio.size(), 2u) << split.name();
        EXPECT_EQ(g.audio[0], kit::Bytes(a1.begin() + 4, a1.end()));
        EXPECT_TRUE(g.audio[1].empty());
        // Audio keeps the packet's time as it came. Video time is a running sum in milliseconds at
        // 90 ticks each: 3000 / 90 gives 33 and 100 / 90 gives 1, fractions dropped.
        EXPECT_EQ(g.audioStamps, (std::vector<uint32_t>{1234, 1300}));
        EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
    }
}

// A false length is lost sync: beyond what the buffer can ever hold, or running
// into the next packet's start code (which no H.264 payload holds). The cutter
// goes on at the next start code instead of waiting for, or dropping, that many bytes.
TEST(KestMediaCutter, AFalseLengthResynchronisesAtTheNextPacket) {
    const kit::Bytes v1 = Payload(1, 300), v2 = Payload(2, 41), v3 = Payload(3, 7);
    // The first value is one byte more than the buffer can hold behind a header. The two largest
    // wrap if the 18 header bytes are added in 32 bits: 0xFFFFFFF0 + 18 becomes 2 and would pass a
    // size check.
    const uint32_t lengths[] = {uint32_t(kest::kMediaBufferSize - kest::kPacketHeader + 1), 512 * 1024, 0xFFFFFFF0u,
                                0xFFFFFFFFu,
                                // Within the buffer: the packet would end inside the next one, after
                                // it, or only once hundreds of kilobytes more came.
                                150, 1000, 200000};
    for (const uint32_t n : lengths) {
        kit::ByteWriter bad;
        // Whatever length it claims, the packet carries 120 bytes. A claim of 150 therefore ends
        // 30 bytes into the next packet, past its 18-byte header and 12 bytes into its payload.
        bad.u8(0).u8(0).u8(1).u8(0xC7).u8(2).zeros(4).le32(91000).u8(0).le32(n).bytes(Payload(8, 120));
        const kit::Bytes stream = Cat({Packet(1, 90000, v1), bad, Packet(2, 93000, v2), Packet(2, 96000, v3)});
        for (const auto& split : kit::AllSplits(stream.size(), 4)) {
            KestParser p;
            for (const auto& piece : split.split(stream)) p.InputMedia(piece.data(), piece.size());
            const Got g = Drain(p);
            // Four packets went in. The count of three, with v2 in second place, shows that the
            // damaged one gave no frame and took no neighbour with it.
            ASSERT_EQ(g.video.size(), 3u) << "length " << n << ", " << split.name();
            EXPECT_EQ(g.video[1], v2);
            EXPECT_EQ(g.video[2], v3);
        }
    }
}

TEST(KestMediaCutter, LargestPacketTheBufferHoldsIsStillCut) {
    // Header and payload together fill the buffer to the last byte, the counterpart of the length
    // one byte larger that must be rejected as false.
    const kit::Bytes big = Payload(5, kest::kMediaBufferSize - kest::kPacketHeader);
    const kit::Bytes after = Payload(7, 99);
    const kit::Bytes stream = Cat({Packet(1, 5, big), Packet(2, 7, after)});
    // Offset 17 cuts the 18-byte header one byte before its end, so the length field is still
    // incomplete when the first piece has been read.
    for (const auto& split : {kit::SplitPolicy::Whole(), kit::SplitPolicy::AtOffset(17), kit::SplitPolicy::Random(3, 70000)}) {
        KestParser p;
        for (const auto& piece : split.split(stream)) p.InputMedia(piece.data(), piece.size());
        const Got g = Drain(p);
        ASSERT_EQ(g.video.size(), 2u) << split.name();
        EXPECT_EQ(g.video[0], big);
        EXPECT_EQ(g.video[1], after);
    }
}

TEST(KestAlarms, MessagesWalkedAcrossReads) {
    auto alarm = [](uint32_t code, uint32_t channel) {
        return kit::Bytes(kit::ByteWriter().u8(1).u8(0x25).le16(12).le32(0).le32(code).le32(channel));
    };
    // The 0x77 message has 0x25, the alarm command, in its body. It is passed over only if the
    // walker steps by LEN and does not search for command bytes. Channel 0x10003 must come out as
    // 3, its low 16 bits.
    const kit::Bytes stream = Cat({kit::ByteWriter().u8(1).u8(0x24).le16(12).zeros(12), alarm(4, 2),
                                   kit::ByteWriter().u8(1).u8(0x25).le16(4).le32(3),  // too short for code and channel
                                   kit::ByteWriter().u8(1).u8(0x77).le16(2).u8(0x25).u8(0), alarm(9, 0x10003),
                                   alarm(1, 0)});
    for (const auto& split : kit::AllSplits(stream.size(), 4)) {
        KestParser p;
        for (const auto& piece : split.split(stream)) p.InputCommand(piece.data(), piece.size());
        std::vector<std::pair<int, int>> got;
        while (AlarmInfo* a = p.GetNextAlarm()) {
            got.emplace_back(a->nAlarmType, a->Channel);
            // The messages carry no time to compare with, so a plausible year is all that can be
            // checked.
            EXPECT_GE(a->AlarmTime.year, 2020);
            EXPECT_EQ(a->nParam1, 0u);
        }
        EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{5, 2}, {0, 3}, {20, 0}})) << split.name();
    }
}

TEST(KestRecords, SearchTimesTypesAndRecords) {
    // Search times and record times use different bases. Midnight of 1 May goes out as 1367308800,
    // which is 57600 seconds (16 hours) below its UTC value 1367366400, while a record's seconds
    // are read as plain UTC. The two functions are not inverses.
    EXPECT_EQ(kest::SearchSeconds(Time(2013, 5, 1, 0, 0, 0)), 1367308800u);
    const TimeInfo t = kest::UtcTime(1367366400);
    EXPECT_EQ(std::make_tuple(t.year, t.month, t.day, t.hour, t.minute, t.second, t.minsecond),
              std::make_tuple(int16_t(2013), int16_t(5), uint8_t(1), uint8_t(0), uint8_t(0), uint8_t(0), 0));
    // Each pair is the caller's file type and the code sent to the device; the numbers differ for
    // 3 and 6. A type without a code gives -1.
    const std::pair<int, int> types[] = {{3, 0}, {1, 1}, {2, 2}, {6, 3}, {4, -1}, {0, -1}, {5, -1}};
    for (auto [file, code] : types) EXPECT_EQ(kest::SearchTypeCode(file), code) << file;

    kit::ByteWriter w;
    // The name overruns the 128 bytes kept and has no zero among them, so the reader must place
    // one itself. Of the type word 0x70001 only the low half, 1, is kept.
    w.fixedText(std::string(200, 'n'), 256).le32(0x70001).le32(4096).le32(1367366400).le32(1367370000);
    VideoFileInfo f{};
    // The channel is the caller's argument, since the record itself holds none.
    kest::ReadDeviceRecord(w.data().data(), 3, &f);
    EXPECT_EQ(f.nFileNameLength, 128u);  // bounded to the field, terminator included
    EXPECT_EQ(f.VideoFileName[127], 0);
    EXPECT_EQ(f.nFileType, 1);
    EXPECT_EQ(f.nFileSize, 4096u);
    EXPECT_EQ(f.Channel, 3);
    EXPECT_EQ(f.EndTime.hour, 1);
}

TEST(KestPlayback, SeekPositionAndTimeBase) {
    const TimeInfo start = Time(2013, 5, 1, 10, 0, 0);
    // 20:31 is 1231 seconds, and 1231 of 3600 is 34.19 %, cut to 34. The time base follows from
    // that whole percentage: 34 % is 1224 seconds, so 36000000 + 1224000 = 37224000 ms, or
    // 10:20:24, seven seconds before the time asked for.
    const uint32_t p = kest::SeekPercent(Time(2013, 5, 1, 10, 20, 31), start, 3600);
    EXPECT_EQ(p, 34u);
    EXPECT_EQ(kest::SeekTimeBase(start, p, 3600), 37224000u);
    EXPECT_EQ(kest::SeekPercent(Time(2013, 5, 1, 9, 0, 0), start, 3600), 0u);    // before the start
    EXPECT_EQ(kest::SeekPercent(Time(2013, 5, 1, 23, 0, 0), start, 3600), 100u); // past the end
    // A record of zero length must give 0 and not divide by it.
    EXPECT_EQ(kest::SeekPercent(Time(2013, 5, 1, 10, 30, 0), start, 0), 0u);
}

TEST(KestPtz, CommandsMapWithThePreviousCode) {
    struct Step {
        // A data value of 0 or below gives speed 5; otherwise the speed is the data itself.
        int cmd, data;
        uint32_t code, argument, speed;
    } steps[] = {
        {0, 0, 0, 0, 5},     // a stop before any motion: code 0, default speed
        {9, 3, 21, 1, 3},    {0, 3, 21, 0, 3},  {15, 2, 54, 2, 2}, {0, 2, 55, 2, 2}, {0, 2, 55, 0, 2},
        {22, 0, 27, 1, 5},   {24, 1, 27, 1, 1}, {23, 1, 26, 1, 1}, {21, 1, 25, 1, 1}, {3, 4, 25, 1, 4},
        {16, 7, 42, 7, 7},   {17, 7, 40, 7, 7}, {18, 7, 41, 7, 7}, {5, -1, 12, 1, 5}, {6, 1, 11, 1, 1},
        {13, 1, 15, 1, 1},   {14, 1, 16, 1, 1}, {7, 1, 13, 1, 1},  {8, 1, 14, 1, 1},  {10, 1, 22, 1, 1},
        {11, 1, 23, 1, 1},   {12, 1, 24, 1, 1}, {30, 1, 24, 1, 1},
    };
    // Command 0 has no code of its own: it repeats the previous one with argument 0, as 21 after
    // 21. After 54 it becomes 55 and keeps the data as argument, and a further 0 repeats 55 with
    // argument 0. An unmapped command such as 3 or 30 also repeats the previous code, but with
    // argument 1.
    uint32_t previous = 0;
    int i = 0;
    for (const auto& s : steps) {
        const kest::PtzCall c = kest::MapPtz(s.cmd, s.data, previous);
        EXPECT_EQ(std::make_tuple(c.code, c.argument, c.speed), std::make_tuple(s.code, s.argument, s.speed)) << "step " << i;
        // The returned code must be fed back, because MapPtz is given the previous code by its
        // caller. This makes the order of the steps part of the table.
        previous = c.code;
        ++i;
    }
}

}  // namespace
