// HzZl wire format: request bytes, reply tables, message and frame cutting under
// every split, resync over damaged frames, file records, seek positions, and the
// device-ID lookup codec. Device bytes are built here with the kit's writer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>

#include "VORudero/AllStreamParser/common/DeviceIdLookup.h"
#include "VORudero/AllStreamParser/hzzl/HzZl.h"
#include "VORudero/AllStreamParser/hzzl/HzZlParser.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Split.h"
#include "tests/parsers/LogCapture.h"

namespace {

// Builds a message as a 32-byte header (code at byte 0, little-endian body length at 4, zeros from
// 8 to 31) followed by the body. The pairs in fields are absolute offsets written last, so they
// can overwrite anything already set, body bytes included. They do not change the stored length.
kit::Bytes Msg(uint8_t code, const kit::Bytes& body, std::initializer_list<std::pair<size_t, uint8_t>> fields = {}) {
    kit::ByteWriter w;
    w.u8(code).zeros(3).le32(static_cast<uint32_t>(body.size())).zeros(24).bytes(body);
    kit::Bytes b = w;
    // at() checks the offset, so a pair that points past the message throws instead of writing
    // outside the buffer.
    for (auto [at, v] : fields) b.at(at) = v;
    return b;
}

// A "ZLAV" frame with its length S = 32 + E + payload.
kit::Bytes Zlav(uint8_t kind, uint32_t packed, const kit::Bytes& payload, uint8_t ext = 0, uint8_t codec = 14, uint16_t tick = 0) {
    kit::ByteWriter w;
    // Fixed offsets that other tests patch: kind at 4, length S at 12 to 15, packed time at 16,
    // tick at 20, extension size at 22. The fixed head is 24 bytes and the trailer 8, which is
    // where the 32 in S comes from. A 10-byte payload without an extension gives S = 42.
    w.text("ZLAV").u8(kind).fill(7, 0x5A).le32(static_cast<uint32_t>(32 + ext + payload.size())).le32(packed).le16(tick).u8(ext).u8(0x77);
    // The audio codec sits at a different place in each extension: the third byte of the 4-byte
    // form (frame offset 26), the seventh of the 8-byte form (offset 30). With another ext value
    // no extension bytes are written although S still counts them, so such a frame needs its bytes
    // added or patched by the caller.
    if (ext == 4) w.u8(1).u8(2).u8(codec).u8(3);
    if (ext == 8) w.fill(6, 9).u8(codec).u8(9);
    return w.bytes(payload).fill(8, 0xEE);
}

// Fields from the top: year since 2000, month, day, hour, then minute from bit 6 and second from
// bit 0. Since seconds are the lowest bits, k10h + 1 is 10:00:01, and adding up to 59 stays within
// the same minute.
constexpr uint32_t k10h = (13u << 26) | (5u << 22) | (1u << 17) | (10u << 12);  // 2013-05-01 10:00:00

// The seed tells payloads apart, so comparing bytes also shows which frame came out and in what
// order. Note that the arguments are swapped for kit::Ramp.
kit::Bytes Payload(uint8_t seed, size_t n) { return kit::Ramp(n, seed); }

using kit::Cat;

// What a parser gave out, copied. The entries of types and stamps run parallel to video; audio
// frames keep just their bytes.
struct Got {
    std::vector<kit::Bytes> video;
    std::vector<uint32_t> types, stamps;
    std::vector<kit::Bytes> audio;
};

// Empties the video queue and then the audio queue, so the order between the two kinds is not
// recorded. The codec checks run on each frame here, and they are EXPECT because gtest's ASSERT
// macros do not compile in a function that returns a value.
Got Drain(HzZlParser& p) {
    Got g;
    while (FrameInfo* f = p.GetNextFrame()) {
        g.video.emplace_back(f->pContent, f->pContent + f->nLength);
        g.types.push_back(f->nFrameType);
        g.stamps.push_back(f->nTimeStamp);
        EXPECT_EQ(f->nCodecType, 0u);
    }
    while (FrameInfo* f = p.GetNextAudioFrame()) {
        EXPECT_EQ(f->nCodecType, 11u);
        g.audio.emplace_back(f->pContent, f->pContent + f->nLength);
    }
    return g;
}

// ---- requests ----

TEST(HzZlRequests, LoginShortAndLongForms) {
    // The password has exactly 8 characters, the longest that still takes the short form: it fills
    // its field with no zero behind it, and the whole request is the bare 32-byte header.
    const kit::Bytes s = hzzl::BuildLogin("admin", "12345678");
    kit::Bytes want = kit::ByteWriter().u8(0xD2).zeros(7).fixedText("admin", 8).fixedText("12345678", 8).u8(1).u8(1).u8(3).u8(0).zeros(4);
    EXPECT_EQ(s, want);

    // One text over 8 characters: both go in the body, the header fields stay 0.
    const kit::Bytes l = hzzl::BuildLogin("admin", "123456789");
    // The body is both texts joined by "&&": 5 + 2 + 9 = 16 bytes, the length written at offset 4.
    want = kit::ByteWriter().u8(0xD2).zeros(3).le32(16).zeros(16).u8(1).u8(1).u8(3).u8(0).zeros(4).text("admin&&123456789");
    EXPECT_EQ(l, want);

    // The 1,024-byte message buffer holds a body of 992 bytes at most.
    EXPECT_EQ(hzzl::BuildLogin(std::string(495, 'u'), std::string(495, 'p')).size(), 1024u);
    // One character more than the case above: 496 + 2 + 495 = 993 bytes of body, past the 992
    // limit. The builder answers with an empty result and not with a truncated login.
    EXPECT_TRUE(hzzl::BuildLogin(std::string(496, 'u'), std::string(495, 'p')).empty());
}

// Channels below 16 are tested with a 16-byte body and the higher ones with 32 bytes. The body
// byte at the channel's own index carries the stream type, so type 0 leaves the body all zero.
// Channel 32 has no such index in a 32-byte body, hence -1 in its row although its type is 1.
// Channel 33 gives an empty request.
TEST(HzZlRequests, StreamRequestByChannelRange) {
    struct Case {
        int channel, streamType;
        uint32_t bodyLength;
        size_t field;  // header byte set
        uint8_t fieldValue;
        int bodyByte;  // -1: body all zero
        uint8_t bodyValue;
    } cases[] = {
        {3, 1, 16, 11, 1, 3, 1},   {3, 0, 16, 11, 1, -1, 0},  {0, 2, 16, 8, 1, 0, 2},
        {20, 1, 32, 12, 4, 20, 1}, {20, 0, 32, 12, 4, -1, 0}, {32, 1, 32, 8, 16, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        const kit::Bytes m = hzzl::BuildStreamRequest(c.channel, c.streamType);
        // Starting from zeros makes the comparison strict: a byte the builder sets beyond those
        // named in the case fails the test.
        kit::Bytes want(32 + c.bodyLength, 0);
        want[0] = 0x11;
        want[4] = static_cast<uint8_t>(c.bodyLength);
        want[c.field] = c.fieldValue;
        if (c.bodyByte >= 0) want[32 + c.bodyByte] = c.bodyValue;
        EXPECT_EQ(m, want);
    }
    EXPECT_TRUE(hzzl::BuildStreamRequest(33, 1).empty());
}

// Multi-byte values go low byte first: 2013 is 0x07DD, so DD 07. The file's channel 2 is sent as
// 3, counted from one, while the PTZ messages carry their first argument unchanged. The two file
// parameters are larger than a byte on purpose: 0x1AB arrives as 0xAB and 0x2CD as 0xCD, with the
// neighbouring bytes still 0.
TEST(HzZlRequests, FixedMessagesByteForByte) {
    const uint8_t id[4] = {0x11, 0x22, 0x33, 0x44};
    TimeInfo t{2013, 5, 1, 10, 59, 7, 0};
    VideoFileInfo file{};
    file.Channel = 2;
    file.StartTime = t;
    file.nParam1 = 0x1AB;
    file.nParam2 = 0x2CD;
    struct Case {
        const char* name;
        hzzl::Header got;
        std::vector<std::pair<size_t, uint8_t>> set;
    } cases[] = {
        {"binding", hzzl::BuildBinding(id, 3), {{0, 0xF1}, {8, 0x11}, {9, 0x22}, {10, 0x33}, {11, 0x44}, {12, 1}, {13, 4}}},
        {"keep-alive", hzzl::BuildKeepAlive(), {{0, 0xA1}}},
        {"subscription", hzzl::BuildAlarmSubscription(6), {{0, 0x68}, {8, 2}, {12, 6}}},
        {"ptz start", hzzl::BuildPtzStart(1, 9), {{0, 0x12}, {9, 1}, {10, 9}, {11, 10}, {12, 5}}},
        {"ptz stop", hzzl::BuildPtzStop(1, 9), {{0, 0x12}, {8, 1}, {9, 1}, {10, 9}}},
        {"search", hzzl::BuildSearch(2, t, 3), {{0, 0xA5}, {8, 3}, {9, 0xDD}, {10, 0x07}, {11, 5}, {12, 1}, {13, 10}, {14, 59}, {15, 7}, {16, 3}}},
        {"open", hzzl::BuildPlaybackOpen(file), {{0, 0xC9}, {8, 3}}},
        {"start", hzzl::BuildPlaybackStart(file), {{0, 0xC2}, {8, 3}, {9, 0xDD}, {10, 0x07}, {11, 5}, {12, 1}, {13, 10}, {14, 59}, {15, 7}, {16, 0xAB}, {22, 0xCD}}},
        {"pause", hzzl::BuildPauseResume(false, 0), {{0, 0xCC}, {8, 1}}},
        {"resume", hzzl::BuildPauseResume(true, 0), {{0, 0xCC}, {1, 1}, {8, 1}}},
        {"seek", hzzl::BuildSeek(1, 0x01020304), {{0, 0xCA}, {8, 2}, {9, 0xFF}, {10, 0xFF}, {11, 0xFF}, {12, 0xFF}, {16, 4}, {17, 3}, {18, 2}, {19, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Value-initialised to zeros, so each case lists its non-zero bytes and all others are
        // required to be 0.
        hzzl::Header want{};
        for (auto [at, v] : c.set) want[at] = v;
        EXPECT_EQ(c.got, want);
    }
}

// Each table is checked with values outside it too. An unmapped PTZ command gives kPtzNone, which
// a caller must tell apart from kPtzStop, and an unmapped search type gives 0.
TEST(HzZlTables, PtzSearchKindLoginAndAlarmCodes) {
    const std::pair<int, int> ptz[] = {{0, hzzl::kPtzStop}, {5, 5}, {6, 4}, {7, 7}, {8, 8}, {9, 0}, {10, 1}, {11, 2},
                                       {12, 3}, {13, 9}, {14, 10}, {1, hzzl::kPtzNone}, {4, hzzl::kPtzNone}, {15, hzzl::kPtzNone}};
    for (auto [cmd, code] : ptz) EXPECT_EQ(hzzl::PtzDeviceCode(cmd), code) << cmd;
    const std::pair<int, int> kinds[] = {{2, 3}, {6, 2}, {7, 1}, {1, 0}, {0, 0}, {8, 0}};
    for (auto [type, code] : kinds) EXPECT_EQ(hzzl::SearchKindCode(type), code) << type;
    // The error code counts just for result 1: {1, 4} is -5, but {2, 4} falls back to 3, as does
    // an error code without an entry, such as 200.
    struct {
        uint8_t result, error;
        int status;
    } login[] = {{1, 0, -2}, {1, 1, -2}, {1, 2, -3}, {1, 3, -4}, {1, 4, -5}, {1, 5, -16}, {1, 6, -6}, {1, 7, 3}, {1, 200, 3}, {3, 0, 3}, {2, 4, 3}};
    for (auto c : login) EXPECT_EQ(hzzl::LoginFailureStatus(c.result, c.error), c.status) << int(c.result) << "/" << int(c.error);
}

// ---- replies ----

TEST(HzZlReplies, AlarmNeedsStateFlagKnownKindAndWholeMask) {
    // The mask is a little-endian 32-bit value in which bit n stands for channel n, and the lowest
    // set bit wins: 0x0C has bits 2 and 3 set and reports channel 2, 0x80000001 reports 0. The
    // refused rows each spoil one condition of an otherwise good message.
    struct Case {
        kit::Bytes message;
        bool queued;
        int16_t type, channel;
    } cases[] = {
        {Msg(0x69, kit::ByteWriter().le32(0x0C), {{8, 2}, {12, 2}}), true, ALARM_MOTION, 2},
        {Msg(0x69, kit::ByteWriter().le32(0x80000001), {{8, 1}, {12, 1}}), true, ALARM_IO_INPUT, 0},
        {Msg(0x69, kit::ByteWriter().le32(1u << 31), {{8, 1}, {12, 7}}), true, ALARM_SD_CARD_ERROR, 31},
        {Msg(0x69, kit::ByteWriter().le32(0x0C), {{8, 3}, {12, 2}}), false, 0, 0},              // state
        {Msg(0x69, kit::ByteWriter().le32(0x0C), {{8, 1}, {12, 2}, {16, 1}}), false, 0, 0},     // flag
        {Msg(0x69, kit::ByteWriter().le32(0x0C), {{8, 1}, {12, 3}}), false, 0, 0},              // kind 3
        {Msg(0x69, kit::ByteWriter().u8(0x0C).u8(0).u8(0), {{8, 1}, {12, 2}}), false, 0, 0},     // 3-byte mask
        {Msg(0x69, kit::ByteWriter().le32(0), {{8, 1}, {12, 2}}), false, 0, 0},                 // no channel
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        int16_t type = -1, channel = -1;
        ASSERT_EQ(hzzl::ReadAlarm(cases[i].message, &type, &channel), cases[i].queued);
        // The outputs are compared for accepted alarms alone; what a refused message leaves in
        // them is not part of the contract tested here.
        if (cases[i].queued) {
            EXPECT_EQ(type, cases[i].type);
            EXPECT_EQ(channel, cases[i].channel);
        }
    }
}

TEST(HzZlReplies, EndMarkAndFileRecord) {
    // There are two independent end marks: an empty body, or the value 18 in header byte 15 even
    // when a body follows. The third check shows that a body without that value is ordinary data.
    EXPECT_TRUE(hzzl::IsEndOfFile(Msg(0xBB, {})));
    kit::Bytes marked = Msg(0xBB, Payload(1, 10));
    marked[15] = 18;
    EXPECT_TRUE(hzzl::IsEndOfFile(marked));
    EXPECT_FALSE(hzzl::IsEndOfFile(Msg(0xBB, Payload(1, 10))));

    // A record of 24 bytes: packed start and end times, the size, a filler word, then single bytes
    // and more filler. The size is in units of 1000 bytes, so 2048 becomes 2048000. The 0xFF
    // filler would show up in a checked field if an offset slipped.
    const kit::Bytes rec = kit::ByteWriter()
                               .le32((13u << 26) | (5u << 22) | (1u << 17) | (10u << 12) | (2u << 6) | 3u)
                               .le32((13u << 26) | (5u << 22) | (1u << 17) | (11u << 12))
                               .le32(2048).le32(0xFFFFFFFF).u8(7).u8(8).u8(1).fill(5, 0xFF);
    VideoFileInfo f{};
    hzzl::ReadFileRecord(rec.data(), 5, &f);
    EXPECT_EQ(f.nFileSize, 2048000u);
    EXPECT_EQ(f.StartTime.year, 2013);
    EXPECT_EQ(f.StartTime.month, 5);
    EXPECT_EQ(f.StartTime.minute, 2);
    EXPECT_EQ(f.StartTime.second, 3);
    EXPECT_EQ(f.StartTime.minsecond, 0);
    EXPECT_EQ(f.EndTime.hour, 11);
    EXPECT_EQ(f.nParam1, 7u);
    EXPECT_EQ(f.nParam2, 8u);
    EXPECT_EQ(f.nFileType, 2);
    // The channel comes from the argument to ReadFileRecord, not from the record's bytes.
    EXPECT_EQ(f.Channel, 5);
}

TEST(HzZlPlayback, SeekPositionAndPacing) {
    VideoFileInfo f{};
    f.StartTime = {2013, 5, 1, 10, 0, 0, 0};
    f.EndTime = {2013, 5, 1, 10, 10, 0, 0};  // 600 s
    f.nFileSize = 6000000;
    // The position is bytes per second times the offset in seconds, in units of 1000 bytes. Here
    // 6000000 / 600 = 10000 bytes a second.
    auto at = [&](uint8_t h, uint8_t m, uint8_t s) { return hzzl::SeekPosition(f, TimeInfo{2013, 5, 1, h, m, s, 0}); };
    EXPECT_EQ(at(10, 0, 0), 0u);
    EXPECT_EQ(at(10, 5, 0), 3000u);      // 10000 x 300 / 1000
    EXPECT_EQ(at(9, 0, 0), 0u);          // before the start: clamped
    EXPECT_EQ(at(12, 0, 0), 6000u);      // after the end: clamped to the span
    // With equal start and end the rate would be a division by zero, so the position has to be 0
    // whatever time is asked for.
    f.EndTime = f.StartTime;
    EXPECT_EQ(at(10, 5, 0), 0u);         // zero span

    // Differences of 11 to 999 sleep 10 ms less than the difference; anything else, negative
    // values included, takes the fixed 35 ms. So 10 gives 35 and not 0, and a jump in the time
    // stamps cannot stall the playback.
    const std::pair<int, int> pacing[] = {{40, 30}, {11, 1}, {999, 989}, {10, 35}, {5, 35}, {1000, 35}, {2000, 35}, {-40, 35}};
    for (auto [diff, ms] : pacing) EXPECT_EQ(hzzl::PacingSleepMs(diff), ms) << diff;
}

// ---- cutting ----

TEST(HzZlCut, FrameLengthsThatCannotBeFramesAreBad) {
    // S must be at least 32 plus the extension, so 35 fails with 4 (36 needed) and 39 with 8 (40
    // needed). The rows of length 100 fail on the extension, which may be 0, 4 or 8.
    struct Case {
        uint32_t length;
        uint8_t ext;
    } bad[] = {{0, 0}, {31, 0}, {35, 4}, {39, 8}, {100, 5}, {100, 2}, {100, 12}, {hzzl::kBufferSize + 1, 0}};
    for (auto c : bad) {
        // The frame holds 96 bytes, fewer than the 100 some rows claim. Bad must still win over
        // NeedMore, or the cutter would wait for the rest of something that cannot be a frame.
        kit::Bytes f = Zlav(0xFD, k10h, Payload(0, 64), 0);
        kit::ByteWriter w;
        w.bytes(f);
        w.patchLe32(12, c.length);
        kit::Bytes b = w;
        b[22] = c.ext;
        EXPECT_EQ(hzzl::CutFrame(b).kind, hzzl::Frame::Bad) << c.length << "/" << int(c.ext);
    }
    // 24 + 8 + 20 + 8 = 60 bytes, with the payload behind the head and the extension at 32.
    // Without its last trailer byte the frame is incomplete, even though its payload is all there.
    const kit::Bytes ok = Zlav(0xF0, k10h, Payload(0, 20), 8, 14, 77);
    const hzzl::Frame f = hzzl::CutFrame(ok);
    ASSERT_EQ(f.kind, hzzl::Frame::Whole);
    EXPECT_EQ(f.length, 60u);
    EXPECT_EQ(f.payloadOffset, 32u);
    EXPECT_EQ(f.payloadLength, 20u);
    EXPECT_EQ(f.audioCodec, 14);
    EXPECT_EQ(f.tick, 77);
    EXPECT_EQ(hzzl::CutFrame(kit::Bytes(ok.begin(), ok.end() - 1)).kind, hzzl::Frame::NeedMore);
}

TEST(HzZlCut, MessageLongerThanTheBufferIsBad) {
    kit::Bytes m = Msg(0xBC, {});
    kit::ByteWriter w;
    // Header and body together may fill the buffer exactly: kBufferSize - 32 is still waited for,
    // one more is Bad. The last value checks for wrap-around, since 0xFFFFFFFF + 32 in 32 bits is
    // 31 and would look small.
    w.bytes(m).patchLe32(4, hzzl::kBufferSize - 32);
    EXPECT_EQ(hzzl::CutMessage(w.data()).kind, hzzl::Cut::NeedMore);
    w.patchLe32(4, hzzl::kBufferSize - 31);
    EXPECT_EQ(hzzl::CutMessage(w.data()).kind, hzzl::Cut::Bad);
    w.patchLe32(4, 0xFFFFFFFF);
    EXPECT_EQ(hzzl::CutMessage(w.data()).kind, hzzl::Cut::Bad);
}

// Live media through both connections' byte paths under every split: every
// frame comes out once, in order, with its payload, type and time stamp.
TEST(HzZlAssembly, LiveMediaUnderEverySplitOnEitherConnection) {
    // The frames are 332, 76, 82, 80, 39 and 48 bytes long. The cut at 100 falls inside the first
    // and the cut at 401 inside the trailer of the second, so both need two bodies. The 0x55
    // message between them is not media, and its bytes must not get into the frame being
    // assembled.
    const kit::Bytes frames = Cat({Zlav(0xFD, k10h, Payload(1, 300)), Zlav(0xF0, k10h, Payload(9, 40), 4, 14),
                                   Zlav(0xFC, k10h + 1, Payload(2, 50)), Zlav(0xF0, k10h, Payload(8, 40), 8, 3),  // codec 3: skipped
                                   Zlav(0xFC, k10h + 2, Payload(3, 7)), Zlav(0xF0, k10h, Payload(7, 16))});
    // Bodies cut at odd places, so frames straddle messages.
    const kit::Bytes stream = Cat({Msg(0xBC, kit::Bytes(frames.begin(), frames.begin() + 100)), Msg(0x55, Payload(0, 9)),
                                   Msg(0xBC, kit::Bytes(frames.begin() + 100, frames.begin() + 401)),
                                   Msg(0xBC, kit::Bytes(frames.begin() + 401, frames.end()))});
    for (int conn = 0; conn < 2; ++conn) {
        for (const kit::SplitPolicy& split : kit::AllSplits(stream.size(), 4)) {
            SCOPED_TRACE(split.name() + " connection " + std::to_string(conn));
            // A new parser for each split, so bytes left over from one run cannot complete or
            // spoil a frame in the next.
            HzZlParser p;
            for (const kit::Bytes& piece : split.split(stream)) p.InputConnectionData(conn, piece.data(), piece.size());
            const Got g = Drain(p);
            ASSERT_EQ(g.video.size(), 3u);
            EXPECT_EQ(g.video[0], Payload(1, 300));
            EXPECT_EQ(g.video[1], Payload(2, 50));
            EXPECT_EQ(g.video[2], Payload(3, 7));
            EXPECT_EQ(g.types, (std::vector<uint32_t>{1, 0, 0}));
            // Milliseconds since midnight: 10 x 3600 x 1000 = 36000000, and each second added to
            // the packed time adds 1000.
            EXPECT_EQ(g.stamps, (std::vector<uint32_t>{36000000, 36001000, 36002000}));
            EXPECT_EQ(g.audio, (std::vector<kit::Bytes>{Payload(9, 40), Payload(7, 16)}));
            EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
        }
    }
}

TEST(HzZlAssembly, HalfFrameWaitsForTheNextBody) {
    const kit::Bytes a = Zlav(0xFD, k10h, Payload(1, 100)), b = Zlav(0xFC, k10h, Payload(2, 100));
    HzZlParser p;
    // 70 bytes of the second frame are its 24-byte head and 46 bytes of payload: its length is
    // known but not yet reached, so one frame is ready and the rest is kept for the next body.
    const kit::Bytes first = Cat({a, kit::Bytes(b.begin(), b.begin() + 70)});
    p.InputMediaBody(1, first.data(), first.size());
    EXPECT_EQ(p.GetVideoFrameLeft(), 1);
    p.InputMediaBody(1, b.data() + 70, b.size() - 70);
    const Got g = Drain(p);
    EXPECT_EQ(g.video, (std::vector<kit::Bytes>{Payload(1, 100), Payload(2, 100)}));
}

// Damaged frames (impossible lengths, stray bytes) are skipped to the next mark.
TEST(HzZlAssembly, DamagedFramesResyncAtTheNextMark) {
    // S is 32 + 40 = 72, which fits in byte 12, so clearing bytes 12 and 13 makes it 0. The other
    // three get a length under 32, an unknown extension size, and a length beyond the buffer. All
    // carry seed 5, which must not come out.
    kit::Bytes zeroLength = Zlav(0xFD, k10h, Payload(5, 40));
    zeroLength[12] = zeroLength[13] = 0;
    kit::Bytes shortLength = Zlav(0xFD, k10h, Payload(5, 40));
    shortLength[12] = 20;
    kit::Bytes badExtension = Zlav(0xFD, k10h, Payload(5, 40));
    badExtension[22] = 6;
    kit::Bytes huge = Zlav(0xFD, k10h, Payload(5, 40));
    huge[15] = 0x7F;
    const kit::Bytes body = Cat({Payload(0x40, 33), zeroLength, Zlav(0xFD, k10h, Payload(1, 30)), shortLength, badExtension,
                                 Zlav(0xFC, k10h, Payload(2, 30)), huge, Zlav(0xFC, k10h, Payload(3, 30))});
    for (const kit::SplitPolicy& split : {kit::SplitPolicy::Whole(), kit::SplitPolicy::Random(3, 40), kit::SplitPolicy::Random(9, 200)}) {
        SCOPED_TRACE(split.name());
        HzZlParser p;
        for (const kit::Bytes& piece : split.split(body)) p.InputMediaBody(0, piece.data(), piece.size());
        EXPECT_EQ(Drain(p).video, (std::vector<kit::Bytes>{Payload(1, 30), Payload(2, 30), Payload(3, 30)}));
    }
}

// A message no buffer can hold is lost sync: the connection goes on at the next
// media message that begins a frame, whether it follows in the same chunk or
// in the middle of a later one; a frame begun before the break is dropped.
TEST(HzZlAssembly, OversizedMessageResyncsAtTheNextMediaMessage) {
    // The 20 bytes of the half frame stop short of its own 24-byte head. If they survived the
    // break, the start of the next media body would be taken for their continuation and frame 3
    // would be lost along with frame 2.
    kit::ByteWriter w;
    w.bytes(Msg(0xBC, Payload(0, 10))).patchLe32(4, 0x7FFFFFFF);
    const kit::Bytes f2 = Zlav(0xFD, k10h, Payload(2, 30));
    const kit::Bytes stream = Cat({Msg(0xBC, Zlav(0xFD, k10h, Payload(1, 30))),
                                   Msg(0xBC, kit::Bytes(f2.begin(), f2.begin() + 20)),  // half a frame, then the break
                                   w.data(), Msg(0x55, Payload(7, 12)), Msg(0xBC, Zlav(0xFC, k10h, Payload(3, 30))),
                                   Msg(0xBC, Zlav(0xFC, k10h, Payload(4, 30)))});
    std::vector<kit::SplitPolicy> splits = {kit::SplitPolicy::Whole()};
    for (uint32_t seed = 1; seed <= 8; ++seed) splits.push_back(kit::SplitPolicy::Random(seed, 60));
    for (const kit::SplitPolicy& split : splits) {
        HzZlParser p;
        for (const kit::Bytes& piece : split.split(stream)) p.InputConnectionData(0, piece.data(), piece.size());
        EXPECT_EQ(Drain(p).video, (std::vector<kit::Bytes>{Payload(1, 30), Payload(3, 30), Payload(4, 30)})) << split.name();
    }
    // What counts as such a head: a media code, a body length that fits, "ZLAV" at the body's start.
    const kit::Bytes head = Msg(0xBB, Zlav(0xFC, k10h, Payload(3, 4)));
    EXPECT_EQ(hzzl::FindMediaHead(head), 0u);
    // When no head is found the result is where the search must resume. A head needs 32 header
    // bytes and the 4 of "ZLAV", 36 in all, so the last 35 bytes may be the start of one and have
    // to be kept.
    for (const kit::Bytes& no : {Msg(0x69, Zlav(0xFC, k10h, Payload(3, 4))), Msg(0xBC, Payload(3, 40))})
        EXPECT_EQ(hzzl::FindMediaHead(no), no.size() - 35);
}

// A length that fits the buffer but is wrong would hold everything behind it up
// until that many bytes came. A message whose body holds the next media head
// ends there (its frames are kept); a frame whose bytes hold the next frame's
// mark is dropped there.
TEST(HzZlAssembly, WrongLengthsThatFitEndAtTheNextHead) {
    // The real body is 62 bytes; the patched length asks for 131072 more. The following message's
    // head stands right behind the real body, so ending there keeps frame 1 intact.
    kit::Bytes longMessage = Msg(0xBC, Zlav(0xFD, k10h, Payload(1, 30)));
    longMessage[6] = 0x02;  // body length + 128 KiB
    kit::Bytes longFrame = Zlav(0xFC, k10h, Payload(9, 30));
    longFrame[14] = 0x01;  // S + 64 KiB
    // The long frame (seed 9) is dropped at the mark of frame 3 inside the same body, and frame 3
    // itself is kept.
    const kit::Bytes stream = Cat({longMessage, Msg(0xBC, Zlav(0xFC, k10h, Payload(2, 30))),
                                   Msg(0xBC, Cat({longFrame, Zlav(0xFC, k10h, Payload(3, 30))})),
                                   Msg(0xBC, Zlav(0xFC, k10h, Payload(4, 30))), Msg(0xBC, Zlav(0xFC, k10h, Payload(5, 30)))});
    for (const kit::SplitPolicy& split : {kit::SplitPolicy::Whole(), kit::SplitPolicy::Random(2, 50), kit::SplitPolicy::SingleBytes()}) {
        HzZlParser p;
        for (const kit::Bytes& piece : split.split(stream)) p.InputConnectionData(1, piece.data(), piece.size());
        EXPECT_EQ(Drain(p).video,
                  (std::vector<kit::Bytes>{Payload(1, 30), Payload(2, 30), Payload(3, 30), Payload(4, 30), Payload(5, 30)}))
            << split.name();
    }
}

// The two connections assemble apart: a frame split on one is not spoiled by
// frames arriving on the other in between.
TEST(HzZlAssembly, ConnectionsKeepTheirOwnBuffers) {
    const kit::Bytes a = Zlav(0xFD, k10h, Payload(1, 100)), b = Zlav(0xFD, k10h, Payload(2, 100));
    const kit::Bytes a1 = Msg(0xBC, kit::Bytes(a.begin(), a.begin() + 50)), a2 = Msg(0xBC, kit::Bytes(a.begin() + 50, a.end()));
    const kit::Bytes bm = Msg(0xBC, b);
    HzZlParser p;
    p.InputConnectionData(0, a1.data(), a1.size());
    p.InputConnectionData(1, bm.data(), bm.size());
    p.InputConnectionData(0, a2.data(), a2.size());
    // Frames come out in the order they are completed: the one on connection 1 is whole before the
    // second half arrives on connection 0.
    EXPECT_EQ(Drain(p).video, (std::vector<kit::Bytes>{Payload(2, 100), Payload(1, 100)}));
}

// A device that repeats one 64-byte media message, each time with one bit
// flipped somewhere (seeded), 2,000 messages a second (a megabit a second): lost
// sync, wrong message and frame lengths, warnings whose numbers differ from one
// to the next. The log takes them as the repeats they are: a minute of it writes
// under 100 KB. The log's clock follows the device's, so nothing waits.
TEST(HzZlAssembly, ADeviceFlippingBitsWritesLittleLog) {
    testlog::LogCapture log(vor::LogLevel::Info);
    auto now = std::chrono::steady_clock::now();
    log.setClock([&now] { return now; });
    constexpr int kPerSecond = 2000;
    std::mt19937 flips(7);
    HzZlParser p;
    for (int i = 0; i < kPerSecond * 60; ++i) {
        // The packed time moves on one second per 2000 messages, up to 59, so it does not spill
        // into the minute bits. The tick wraps at 65536. With an empty payload the message is 32 +
        // 32 = 64 bytes, 512 bits to choose from.
        kit::Bytes m = Msg(0xBC, Zlav(0xFC, k10h + i / kPerSecond, {}, 0, 14, static_cast<uint16_t>(i)));
        const unsigned bit = flips() % (m.size() * 8);
        m[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        p.InputConnectionData(0, m.data(), m.size());
        // Some flips leave a valid frame; taking it out each time keeps the queue from growing
        // over the 120000 messages.
        while (p.GetNextFrame()) {
        }
        now += std::chrono::microseconds(1000000 / kPerSecond);
    }
    const std::vector<testlog::LogCapture::Line> lines = log.lines();
    size_t bytes = 0;
    for (const auto& l : lines) bytes += l.text.size();
    // An empty log would pass the size limit without proving anything, and front() below needs a
    // line.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().text.rfind("HzZl: ", 0), 0u) << lines.front().text;
    EXPECT_LE(bytes, 100u * 1024) << lines.size() << " lines in a minute";
    RecordProperty("log_bytes_per_minute", static_cast<int>(bytes));
}

TEST(HzZlAssembly, AlarmMessagesQueueAlarms) {
    HzZlParser p;
    // The middle message has a one-byte mask and must queue nothing, without upsetting the one
    // behind it. 0x10 is bit 4, so the last alarm is for channel 4.
    const kit::Bytes s = Cat({Msg(0x69, kit::ByteWriter().le32(0x0C), {{8, 2}, {12, 2}}), Msg(0x69, kit::ByteWriter().u8(1), {{8, 1}, {12, 2}}),
                              Msg(0x69, kit::ByteWriter().le32(0x10), {{8, 1}, {12, 4}})});
    for (const kit::Bytes& piece : kit::SplitPolicy::SingleBytes().split(s)) p.InputConnectionData(0, piece.data(), piece.size());
    AlarmInfo* a = p.GetNextAlarm();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->nAlarmType, ALARM_MOTION);
    EXPECT_EQ(a->Channel, 2);
    // The message carries no time, so the alarm's time has to be filled in on arrival.
    EXPECT_GE(a->AlarmTime.year, 2024);
    a = p.GetNextAlarm();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->nAlarmType, ALARM_VIDEO_BLIND);
    EXPECT_EQ(a->Channel, 4);
    EXPECT_EQ(p.GetNextAlarm(), nullptr);
}

TEST(HzZlSession, EmptyCallLimitAndTextsTooLong) {
    HzZlParser p;
    EXPECT_EQ(p.GetChannelNum(), 4);
    // 451 empty calls in a row are tolerated; the next one turns the status to
    // Statue_NODATA_ERROR.
    for (int i = 0; i < 451; ++i) ASSERT_EQ(p.GetNextFrame(), nullptr);
    EXPECT_NE(p.GetStatus(), Statue_NODATA_ERROR);
    p.GetNextFrame();
    EXPECT_EQ(p.GetStatus(), Statue_NODATA_ERROR);

    // Each call has one text that is too long, first the password and then the address, and must
    // be refused with 0. The status then replaces the no-data one left by the calls above.
    std::string addr = "127.0.0.1", user = "admin", longPw(600, 'p'), longAddr(300, 'a');
    EXPECT_EQ(p.Prepare(addr.data(), 1, user.data(), longPw.data(), 0, 1), 0);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
    EXPECT_EQ(p.Prepare(longAddr.data(), 1, user.data(), user.data(), 0, 1), 0);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
}

// ---- device-ID lookup codec ----

TEST(DeviceIdLookupCodec, RequestAndReplyFields) {
    const auto r = vor::BuildDeviceIdRequest("AB12345");
    // 4 + 200 + 2 + 26 + 368 = 600 bytes, with the unused rest of each field zeroed.
    kit::Bytes want = kit::ByteWriter().le32(101).fixedText("AB12345", 200).text("pc").zeros(26).zeros(368);
    EXPECT_EQ(kit::Bytes(r.begin(), r.end()), want);
    EXPECT_EQ(vor::BuildDeviceIdRequest("AB12345"), r);  // the same ID, the same bytes

    // The address field takes bytes 4 to 223 and the port follows at 224. Port 34567 is above
    // 32767, so it would come out negative if read as a signed 16-bit value.
    kit::Bytes reply = kit::ByteWriter().le32(107).fixedText("10.1.2.3", 220).le32(34567).zeros(8);
    vor::DeviceIdReply d = vor::ReadDeviceIdReply(reply);
    EXPECT_EQ(d.type, 107u);
    EXPECT_EQ(d.address, "10.1.2.3");
    EXPECT_EQ(d.port, 34567);

    // Short replies read missing bytes as 0; an address without a zero stays inside its field.
    d = vor::ReadDeviceIdReply(kit::Bytes(reply.begin(), reply.begin() + 100));
    EXPECT_EQ(d.address, "10.1.2.3");
    EXPECT_EQ(d.port, 0);
    // The address fills its field with no zero, so reading on to a terminator would run into the
    // port bytes. Port 70000 must become 0; cut to 16 bits it would pass as 4464.
    reply = kit::ByteWriter().le32(107).fill(220, 'x').le32(70000).zeros(8);
    d = vor::ReadDeviceIdReply(reply);
    EXPECT_EQ(d.address, std::string(220, 'x'));
    EXPECT_EQ(d.port, 0);  // not a TCP port
}

}  // namespace
