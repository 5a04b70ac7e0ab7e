// ZSXW wire format and the program-stream demultiplexer: packets against bytes
// built from the tables, the media request's CRC against zlib, the device
// information under every split, and the demultiplexer's pictures and the kit's
// packets-of-a-frame reference (on the same packet walker) against the ffmpeg
// command line's own demultiplexing of the same program streams, under every
// chunking.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "VORudero/AllStreamParser/zsxw/ProgramStream.h"
#include "VORudero/AllStreamParser/zsxw/Zsxw.h"
#include "VORudero/AllStreamParser/zsxw/ZsxwParser.h"
#include "tests/fakes/ZsxwFake.h"
#include "tests/kit/AccessUnits.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/PsPacketsReference.h"
#include "tests/kit/Split.h"

namespace {

using kit::Bytes;

// A file that can't be opened gives the same empty result as an empty one, so callers that need
// the content check for emptiness themselves.
Bytes readFile(const std::string& path) {
    Bytes b;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
        std::fclose(f);
    }
    return b;
}

// Per process: the tests of this file may run side by side.
std::string tempPath(const std::string& name) {
    return std::string(::testing::TempDir()) + "zsxw-" + std::to_string(::getpid()) + "-" + name;
}

// The elementary stream as the ffmpeg command line demultiplexes it.
Bytes ffmpegElementaryStream(const std::string& vob) {
    // The name is the same on each call in a process, which works because the file is read and
    // removed before the function returns; -y overwrites whatever an aborted run left behind.
    const std::string out = tempPath("ref.h264");
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -i '" + vob + "' -c copy -f h264 '" + out + "'";
    // An ASSERT can't stand in a function that returns a value, so a failed command is only
    // recorded here. The empty bytes that readFile then gives are what stop the caller.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    Bytes b = readFile(out);
    std::remove(out.c_str());
    return b;
}

// A program stream with 64 KiB packets and pictures larger than one packet, so
// PES packets continue (made once per run).
std::string makeContinuedVob(const std::string& name, const std::string& inputs) {
    // Strong noise at a low quantizer (qp=8) makes the pictures compress badly, which is what
    // pushes them past the size of a packet. The inputs and any audio options come from the caller
    // and go before the video options.
    const std::string p = tempPath(name);
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + inputs +
                            " -vf noise=alls=40:allf=t -c:v libx264 -pix_fmt yuv420p -bf 0 "
                            "-x264-params threads=1:sliced-threads=0:qp=8 -f vob -packetsize 65536 '" + p +
                            "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return p;
}

const std::string& continuedVob() {
    static const std::string path =
        makeContinuedVob("continued.vob", "-f lavfi -i 'testsrc2=size=640x360:rate=25' -frames:v 2");
    return path;
}

// Records of the packets of a frame as the walk cuts them (the kit's reference),
// or of one picture each (the class's demultiplexer, what it hands the player).
enum class Records { Packets, Pictures };

// Runs either demultiplexer behind one interface, so that the tests differ only in the kind of
// record they expect. Exactly one of reference and ctx is set, by the constructor, and input and
// reset choose by whether reference is null. maxAssembly has an effect only with Records::Packets.
struct Demux {
    explicit Demux(Records records = Records::Packets,
                   size_t maxAssembly = kit::PsPacketsReference::kMaxAssembly)
        : list(1000) {
        if (records == Records::Packets)
            reference = std::make_unique<kit::PsPacketsReference>(&list, maxAssembly);
        else
            ctx = ps::CreatePsDemux(&list);
    }
    int input(const uint8_t* p, size_t n) { return reference ? reference->Input(p, n) : ps::InputPsData(ctx.get(), p, n); }
    void reset() { reference ? reference->Reset() : ps::ResetPsDemux(ctx.get()); }
    // An error in one piece doesn't stop the feeding: the rest still goes in and the result is -1
    // at the end. Tests can therefore check both that an error was reported and that later frames
    // came through.
    int feed(const Bytes& b, const kit::SplitPolicy& split = kit::SplitPolicy::Whole()) {
        int r = 0;
        size_t at = 0;
        for (size_t n : split.lengths(b.size())) {
            if (input(b.data() + at, n) < 0) r = -1;
            at += n;
        }
        return r;
    }
    // Cuts at fixed distances, the last piece being whatever remains: 10 bytes in chunks of 4 go
    // in as 4, 4 and 2. A chunk of 0 would never advance.
    int feedChunks(const Bytes& b, size_t chunk) {
        int r = 0;
        for (size_t at = 0; at < b.size(); at += chunk)
            if (input(b.data() + at, std::min(chunk, b.size() - at)) < 0) r = -1;
        return r;
    }
    // Drains the list, so a second call returns only records that were made since the first. The
    // bytes are copied out of each record, while its time is appended to stamps, which is not
    // cleared here and so runs on over several calls.
    std::vector<Bytes> frames() {
        std::vector<Bytes> out;
        while (FrameInfo* f = list.GetNextNote()) {
            out.emplace_back(f->pContent, f->pContent + f->nLength);
            stamps.push_back(f->nTimeStamp);
            EXPECT_EQ(f->nFrameType, 1u);
            EXPECT_EQ(f->nCodecType, 0u);
        }
        return out;
    }
    Bytes joined() {
        Bytes all;
        for (const Bytes& f : frames()) all.insert(all.end(), f.begin(), f.end());
        return all;
    }
    // Declared before the two demultiplexers, which hold its address: members are destroyed in
    // reverse order, so the list outlives both of them.
    CFrameList list;
    std::unique_ptr<kit::PsPacketsReference> reference;
    std::unique_ptr<ps::PsDemuxContext> ctx;
    // Filled by frames(), one entry a record; it stays empty until frames() or joined() has been
    // called.
    std::vector<uint32_t> stamps;
};

using kit::Cat;

// With its top bit set no byte can be 00 or 01, so a start code in a test stream is one the test
// put there. The seed shifts the sequence (seed 1 begins 81, 88, seed 2 begins 82, 89), so pieces
// that are swapped or lost show up in a comparison.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0x80 | ((i * 7 + seed) & 0x7F));  // never a start code
    return b;
}

// ---- control packets and the media request ----

TEST(ZsxwCodec, ControlPacketsFollowTheTables) {
    // The password travels as a 32-bit number with its high byte first: 1234 is 0x04D2, hence 00
    // 00 04 D2. Bytes 2 and 3 of these packets count the bytes after the four-byte head, low byte
    // first: 4 here, 0 for the information request, 3 for the PTZ packet.
    const auto login = zsxw::BuildLogin(zsxw::NumericPassword("1234"));
    EXPECT_EQ(Bytes(login.begin(), login.end()), (Bytes{0x45, 0x01, 0x04, 0x00, 0x00, 0x00, 0x04, 0xD2}));
    const auto info = zsxw::BuildDeviceInfoRequest();
    EXPECT_EQ(Bytes(info.begin(), info.end()), (Bytes{0x46, 0x03, 0x00, 0x00}));
    uint8_t hb[8];
    // The flag decides whether four more bytes follow the head, so the caller's buffer must hold 8
    // bytes, and the returned size tells how many of them are to be sent.
    ASSERT_EQ(zsxw::BuildHeartbeat(true, hb), 8u);
    EXPECT_EQ(Bytes(hb, hb + 8), (Bytes{0x0D, 0x00, 0x04, 0x00, 0x00, 0x3C, 0x00, 0x00}));
    ASSERT_EQ(zsxw::BuildHeartbeat(false, hb), 4u);
    EXPECT_EQ(Bytes(hb, hb + 4), (Bytes{0x0D, 0x00, 0x00, 0x00}));
    const auto ptz = zsxw::BuildPtz(7, 2);
    EXPECT_EQ(Bytes(ptz.begin(), ptz.end()), (Bytes{0x47, 0x07, 0x03, 0x00, 0x03, 0x04, 0x00}));

    // Commands 1, 4 and 15 have no device code and give -1, so a caller has to check for that
    // before it builds a packet from the result.
    const std::pair<int, int> table[] = {{0, 17}, {5, 7}, {6, 8}, {7, 5}, {8, 6}, {9, 1}, {10, 2},
                                         {11, 3}, {12, 4}, {13, 9}, {14, 10}, {1, -1}, {4, -1}, {15, -1}};
    for (const auto& [command, code] : table) EXPECT_EQ(zsxw::PtzDeviceCode(command), code) << command;

    // Only digits at the very start count: "12ab34" stops at 12, while a leading blank or sign
    // gives 0 at once. The last entry is the largest value that fits 32 bits.
    const std::pair<const char*, uint32_t> numbers[] = {
        {"1234", 1234}, {"0", 0}, {"abc", 0}, {"", 0}, {"12ab34", 12}, {" 12", 0}, {"-5", 0}, {"4294967295", 0xFFFFFFFFu}};
    for (const auto& [text, value] : numbers) EXPECT_EQ(zsxw::NumericPassword(text), value) << text;
}

TEST(ZsxwCodec, LoginRepliesAreReadAsFarAsTheyCame) {
    using R = zsxw::LoginReply;
    // Four bytes are enough for a verdict, as the case without the trailing zeros shows, and three
    // are too few. After FF in byte 2, byte 3 tells a wrong password (09) from another refusal
    // (05).
    const std::pair<Bytes, R> cases[] = {
        {{0x45, 0x01, 0x00, 0x00, 0, 0, 0, 0}, R::Accepted},
        {{0x45, 0x01, 0xFF, 0x09, 0, 0, 0, 0}, R::WrongPassword},
        {{0x45, 0x01, 0xFF, 0x05, 0, 0, 0, 0}, R::Refused},
        {{0x46, 0x01, 0x00, 0x00, 0, 0, 0, 0}, R::NotLogin},
        {{0x45, 0x01, 0x00}, R::Short},
        {{0x45, 0x01, 0xFF, 0x09}, R::WrongPassword},
        {{}, R::Short},
    };
    for (const auto& [bytes, result] : cases) EXPECT_EQ(zsxw::ReadLoginReply(bytes), result);
}

TEST(ZsxwCodec, Crc32IsZlibs) {
    const char* check = "123456789";
    // The nine digits are the customary check string for this CRC, so the first line holds without
    // zlib. The empty input must give 0 and must not touch the null pointer.
    EXPECT_EQ(zsxw::Crc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
    const Bytes noise = pattern(1000, 3);
    EXPECT_EQ(zsxw::Crc32(noise.data(), noise.size()), static_cast<uint32_t>(::crc32(0L, noise.data(), 1000)));
    EXPECT_EQ(zsxw::Crc32(nullptr, 0), 0u);
    EXPECT_EQ(zsxw::SwapBytes32(0x11223344u), 0x44332211u);
    EXPECT_EQ(zsxw::ReverseBits(0x1u, 32), 0x80000000u);
}

TEST(ZsxwCodec, MediaRequestFieldsAndCheckSum) {
    // The mask is 1 shifted left by the channel, so channel 2 gives 4 and channel 31 gives
    // 0x80000000; a channel outside the range, negative ones included, falls back to 1. The kind
    // is 2 for stream type 1 and 0 for the others.
    struct Case {
        const char* password;
        int channel, channels, streamType;
        uint32_t number, mask, kind;
    } cases[] = {
        {"1234", 2, 4, 0, 1234, 4, 0},
        {"1234", 0, 4, 1, 1234, 1, 2},
        {"99", 4, 4, 1, 99, 1, 2},             // at the channel count: mask 1
        {"pass", 3, 16, 2, 0, 8, 0},           // not a number: 0; stream type 2 asks for 0
        {"7", 31, 64, 0, 7, 0x80000000u, 0},
        {"7", 40, 64, 0, 7, 1, 0},             // beyond the 32-bit mask: 1
        {"7", -1, 4, 0, 7, 1, 0},
    };
    for (const auto& c : cases) {
        const auto r = zsxw::BuildMediaRequest(zsxw::NumericPassword(c.password), c.channel, c.channels, c.streamType);
        kit::ByteWriter w;
        // The fields add up to 4 + 12 + 4 + 4 + 36 = 60 bytes. Byte orders are mixed: number, mask
        // and kind go high byte first, the 50 low byte first.
        w.u8(0x03).u8(0xCE).u8(0xFA).u8(0xDB).be32(c.number).be32(c.mask).be32(c.kind).zeros(4).le32(50).zeros(36);
        Bytes expected = w;
        ASSERT_EQ(expected.size(), 60u);
        expected.resize(64);
        // The sum covers the 60 bytes before it, not the four just added by resize, and is stored
        // low byte first in bytes 60 to 63.
        const uint32_t crc = static_cast<uint32_t>(::crc32(0L, expected.data(), 60));
        for (int i = 0; i < 4; ++i) expected[60 + i] = static_cast<uint8_t>(crc >> (8 * i));
        EXPECT_EQ(Bytes(r.begin(), r.end()), expected) << c.password << " " << c.channel;
    }
}

TEST(ZsxwCodec, DeviceInformationUnderEverySplitAfterJunk) {
    // All bytes of the record start out as different values, so a byte lost or shifted at a
    // piece's edge can't go unnoticed. The port is then set low byte first: 39 30 reads as 0x3039.
    Bytes record(80);
    for (size_t i = 0; i < 80; ++i) record[i] = static_cast<uint8_t>(i + 1);
    record[22] = 0x39;
    record[23] = 0x30;  // 12345
    record[33] = 0xF0;  // a signed byte: -16
    // 0x50 in the reply's head is 80, the size of the record that follows.
    const Bytes reply = Cat({{0x46, 0x03, 0x50, 0x00}, record});
    // The three bytes in front must be skipped to find the head, and the two behind must not end
    // up in the record.
    const Bytes stream = Cat({{0x01, 0x02, 0x03}, reply, {0x99, 0x98}});
    for (const auto& split : kit::AllSplits(stream.size())) {
        zsxw::DeviceInfoReader reader;
        size_t at = 0;
        std::vector<size_t> pieces = split.lengths(stream.size());
        // The reader takes what it asks for: a piece longer than that is read in turns.
        for (size_t n : pieces) {
            // want() has to be above 0 until the reader is complete, otherwise this loop would not
            // end.
            while (n > 0 && !reader.complete()) {
                const size_t k = std::min(n, reader.want());
                reader.input(stream.data() + at, k);
                at += k;
                n -= k;
            }
            // Steps over what the reader no longer takes once it is complete, so that at stays the
            // sum of the pieces gone through.
            at += n;
        }
        ASSERT_TRUE(reader.complete()) << split.name();
        const zsxw::ZsxwDeviceInfo info = reader.info();
        EXPECT_EQ(Bytes(info.raw, info.raw + 80), record) << split.name();
        EXPECT_EQ(info.MediaPort(), 12345);
        EXPECT_EQ(info.ChannelCount(), -16);
    }
}

// ---- the demultiplexer against the ffmpeg command line ----

// The coded pictures of an elementary stream.
std::vector<Bytes> picturesOf(const Bytes& es) {
    // Each picture runs from its start to the next one's, the last to the end of the stream:
    // starts 0 and 900 in 1500 bytes give pieces of 900 and 600. Bytes before the first start
    // would be left out.
    std::vector<size_t> starts;
    kit::AccessUnitStarts(es, &starts);
    std::vector<Bytes> out;
    for (size_t i = 0; i < starts.size(); ++i)
        out.emplace_back(es.begin() + starts[i], es.begin() + (i + 1 < starts.size() ? starts[i + 1] : es.size()));
    return out;
}

// Compares the joined bytes for the packet records, since one picture may be spread over several
// of them, and record by record for the pictures. The comparisons use EXPECT_TRUE on == so that a
// mismatch prints sizes and not whole streams. An ASSERT in here leaves only this function, and
// the calling test goes on.
void expectLikeFfmpeg(const std::string& vob, size_t minFrames) {
    const Bytes ps = readFile(vob);
    ASSERT_FALSE(ps.empty()) << vob;
    const Bytes reference = ffmpegElementaryStream(vob);
    ASSERT_FALSE(reference.empty());
    std::vector<kit::SplitPolicy> splits = {kit::SplitPolicy::Whole(), kit::SplitPolicy::SingleBytes()};
    for (uint32_t seed = 1; seed <= 12; ++seed) splits.push_back(kit::SplitPolicy::Random(seed, seed * 997));
    for (const auto& split : splits) {
        Demux d;
        EXPECT_EQ(d.feed(ps, split), 0);
        const auto frames = d.frames();
        Bytes all;
        for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
        EXPECT_GE(frames.size(), minFrames) << split.name();
        EXPECT_TRUE(all == reference) << vob << " " << split.name() << ": " << all.size() << " of " << reference.size();
    }
    // The small sizes put cuts inside start codes and around the 14 bytes of a pack header; the
    // largest hand over many packs in one call.
    for (size_t chunk : {2, 3, 13, 14, 15, 16, 100, 2048, 10240, 102336, 200000}) {
        Demux d;
        d.feedChunks(ps, chunk);
        EXPECT_TRUE(d.joined() == reference) << vob << " chunks of " << chunk;
    }
    // One record a picture: every picture of the reference but the last, which
    // waits for the next to begin.
    const std::vector<Bytes> pictures = picturesOf(reference);
    // If no picture were found, size() - 1 would wrap to a huge number, so the ASSERT below fails
    // in that case as well.
    for (const auto& split : {kit::SplitPolicy::Whole(), kit::SplitPolicy::SingleBytes(), kit::SplitPolicy::Random(3, 4000)}) {
        Demux d(Records::Pictures);
        EXPECT_EQ(d.feed(ps, split), 0);
        const auto frames = d.frames();
        ASSERT_EQ(frames.size(), pictures.size() - 1) << vob << " " << split.name();
        for (size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(frames[i] == pictures[i]) << vob << " picture " << i;
    }
}

TEST(ProgramStream, FramesEqualTheFfmpegDemultiplexerWithDefaultPackets) {
    expectLikeFfmpeg(std::string(VOR_FIXTURE_DIR) + "/ps-cif.vob", 12);
    // Two pieces, cut at every offset through the heads of the first three packs
    // (pack header, system header, PES header, each 2 KiB on).
    const Bytes ps = readFile(std::string(VOR_FIXTURE_DIR) + "/ps-cif.vob");
    // Here the reference is a stored elementary stream, so this part needs no run of ffmpeg.
    const Bytes reference = readFile(std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264");
    // The cuts are 1 to 79 for the first pack, 2008 to 2127 for the second and 4056 to 4175 for
    // the third. Offset 0 is left out because it would cut nothing.
    for (size_t pack = 0; pack < 3; ++pack)
        for (size_t cut = std::max<size_t>(1, pack * 2048 - (pack ? 40 : 0)); cut < pack * 2048 + 80; ++cut) {
            Demux d;
            d.feed(ps, kit::SplitPolicy::AtOffset(cut));
            ASSERT_TRUE(d.joined() == reference) << "cut at " << cut;
        }
}

TEST(ProgramStream, FramesEqualTheFfmpegDemultiplexerWithContinuedPackets) {
    const std::string& vob = continuedVob();
    expectLikeFfmpeg(vob, 2);
    // Every picture is larger than one packet: the continuations join their frame
    // across the pack headers between them.
    Demux d;
    d.feed(readFile(vob));
    const auto frames = d.frames();
    ASSERT_GE(frames.size(), 2u);
    // A packet's 16-bit length allows at most 65535 bytes, so a frame above 195000 must have been
    // joined from three packets or more.
    EXPECT_GT(frames[0].size(), 3u * 65000);
    std::remove(vob.c_str());
}

TEST(ProgramStream, FramesEqualTheFfmpegDemultiplexerWithLongAudioPacketsBetween) {
    // One picture a second with loud audio: the muxer puts audio packets of 64 KiB
    // between a picture's packets and their continuations.
    const std::string vob = makeContinuedVob(
        "audio.vob", "-f lavfi -i 'testsrc2=size=640x360:rate=1' -f lavfi -i 'sine=frequency=440:sample_rate=48000' "
                     "-t 3 -c:a mp2 -b:a 384k -ac 2");
    const Bytes ps = readFile(vob);
    // Checks the premise of the test: without long audio packets in the stream, the comparison
    // below would pass without trying the case. The bound i + 6 keeps both length bytes inside the
    // buffer.
    size_t longAudio = 0;
    for (size_t i = 0; i + 6 <= ps.size(); ++i)
        if (ps[i] == 0 && ps[i + 1] == 0 && ps[i + 2] == 1 && ps[i + 3] == 0xC0 && (ps[i + 4] << 8 | ps[i + 5]) > 65499)
            ++longAudio;
    ASSERT_GE(longAudio, 2u);
    expectLikeFfmpeg(vob, 3);
    std::remove(vob.c_str());
}

// ---- the demultiplexer's rules, on streams of the kit's builders ----

TEST(ProgramStream, SystemHeadersAreStrippedAndTimeComesFromThePts) {
    const Bytes h264 = Cat({{0, 0, 0, 1, 0x65}, pattern(500, 1)});
    // Pack header, system header and stream map must leave no byte in the frame. Nothing follows
    // the packet, so the frame has to come out on its own length and not on the next head.
    const Bytes ps = Cat({fakes::PsPackHeader(0), fakes::PsSystemHeader(), fakes::PsStreamMap(),
                          fakes::PsPes(0xE0, h264.data(), h264.size(), true, 90000)});
    Demux d;
    d.feed(ps);
    const auto frames = d.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], h264);
    EXPECT_EQ(d.stamps[0], 1000000u);  // 1 s in microseconds
}

TEST(ProgramStream, ContinuedPacketsMakeOneFrameEmittedWhenTheLastIsComplete) {
    // The sizes are chosen for the packet length field: 65527 bytes plus 8 of header with a PTS,
    // and 65532 plus 3 without, both make 65535, which marks a packet as continued. The last one
    // has 1003 and so ends the frame.
    const Bytes a = pattern(65527, 1), b = pattern(65532, 2), c = pattern(1000, 3);
    for (bool packBetween : {false, true}) {
        Bytes ps = Cat({fakes::PsPackHeader(0), fakes::PsPes(0xE0, a.data(), a.size(), true, 9000)});
        // A pack header whose byte 7 has its top bits set stands between the packets.
        Bytes pack = fakes::PsPackHeader(0xFFFFFFFFull);
        // In a PES packet the top bits of byte 7 say that a PTS is present. A walk that read the
        // pack header as one would take it for a new timed packet and end the frame too early.
        ASSERT_NE(pack[7] & 0xC0, 0);
        if (packBetween) ps = Cat({ps, pack});
        ps = Cat({ps, fakes::PsPes(0xE0, b.data(), b.size(), false, 0)});
        if (packBetween) ps = Cat({ps, pack});
        ps = Cat({ps, fakes::PsPes(0xE0, c.data(), c.size(), false, 0)});
        Demux d;
        // All but one byte goes in first, then the last byte alone, to show that the frame comes
        // out with its own last byte and needs no following head.
        d.feed(Bytes(ps.begin(), ps.end() - 1));
        EXPECT_TRUE(d.frames().empty()) << "before the last byte";
        d.feed(Bytes(ps.end() - 1, ps.end()));
        const auto frames = d.frames();
        ASSERT_EQ(frames.size(), 1u) << packBetween;
        EXPECT_EQ(frames[0], Cat({a, b, c}));
        EXPECT_EQ(d.stamps[0], 100000u);
    }
}

TEST(ProgramStream, APtsPacketEndsAContinuedFrameAndAudioIsDropped) {
    // The first packet has length 65535 and promises a continuation, but the next carries a PTS,
    // so it stands as a frame by itself. The second is short and complete, which is why the
    // untimed packet after the audio becomes a third frame and isn't joined to it. 3600 ticks of
    // the 90 kHz clock are 40 ms.
    const Bytes a = pattern(65527, 1), b = pattern(3000, 2), audio = pattern(320, 9), c = pattern(2000, 4);
    const Bytes ps = Cat({fakes::PsPackHeader(0), fakes::PsPes(0xE0, a.data(), a.size(), true, 0),
                          fakes::PsPackHeader(0), fakes::PsPes(0xE0, b.data(), b.size(), true, 3600),
                          fakes::PsPes(0xC0, audio.data(), audio.size(), true, 3600),
                          fakes::PsPes(0xE0, c.data(), c.size(), false, 0), fakes::PsPackHeader(0)});
    for (const auto& split : {kit::SplitPolicy::Whole(), kit::SplitPolicy::SingleBytes(), kit::SplitPolicy::Random(5, 3000)}) {
        Demux d;
        d.feed(ps, split);
        const auto frames = d.frames();
        ASSERT_EQ(frames.size(), 3u) << split.name();
        EXPECT_EQ(frames[0], a);
        EXPECT_EQ(frames[1], b);
        EXPECT_EQ(frames[2], c);
        EXPECT_EQ(d.stamps, (std::vector<uint32_t>{0, 40000, 80000}));  // without a PTS: 40 ms on
    }
}

TEST(ProgramStream, AFrameGoesOnAcrossOtherStreamsPackets) {
    const Bytes v1 = pattern(65527, 1), v2 = pattern(65532, 2), v3 = pattern(1000, 3), next = pattern(500, 4);
    const Bytes longAudio = pattern(65527, 9), shortAudio = pattern(320, 8);
    const Bytes pV1 = fakes::PsPes(0xE0, v1.data(), v1.size(), true, 9000);  // PES_packet_length 65535: continued
    const Bytes pV2 = fakes::PsPes(0xE0, v2.data(), v2.size(), false, 0);     // continued again
    const Bytes pV3 = fakes::PsPes(0xE0, v3.data(), v3.size(), false, 0);
    const Bytes pNext = Cat({fakes::PsPackHeader(0), fakes::PsPes(0xE0, next.data(), next.size(), true, 16200)});
    const Bytes pLongAudio = fakes::PsPes(0xC0, longAudio.data(), longAudio.size(), true, 9000);
    // Private-stream audio whose bytes near its end read as the head of an audio
    // packet of 384 bytes, which would run over the packet after it.
    Bytes priv = pattern(1000, 7);
    // Read as a head, these bytes would claim 6 + 384 = 390 bytes from a place only 50 before the
    // packet's end. A walk that searched the payload would thus swallow 340 bytes of the video
    // packet behind it.
    const Bytes fakeHead = {0, 0, 1, 0xC0, 0x01, 0x80};
    std::copy(fakeHead.begin(), fakeHead.end(), priv.end() - 50);
    const Bytes pPrivate = fakes::PsPes(0xBD, priv.data(), priv.size(), true, 9000);
    // The expected times are the PTS divided by 90 kHz: 9000 gives 100000 and 16200 gives 180000
    // microseconds. A joined frame keeps the time of its first packet.
    const struct Case {
        const char* what;
        Bytes stream;
        std::vector<Bytes> frames;
        std::vector<uint32_t> stamps;
    } cases[] = {
        {"long audio packets between the pieces of a picture",
         Cat({fakes::PsPackHeader(0), pV1, pLongAudio, pV2, fakes::PsPes(0xC0, shortAudio.data(), shortAudio.size(), true, 9000),
              pV3, pNext}),
         {Cat({v1, v2, v3}), next},
         {100000, 180000}},
        {"a short audio packet without a time between",
         Cat({pV1, fakes::PsPes(0xC0, shortAudio.data(), shortAudio.size(), false, 0), pV3, pNext}),
         {Cat({v1, v3}), next},
         {100000, 180000}},
        {"a private-stream packet between, passed over by its length", Cat({pV1, pPrivate, pV3, pNext}),
         {Cat({v1, v3}), next}, {100000, 180000}},
        // A continued audio frame (dropped) ends at the next picture, with or without a time.
        {"a picture after a continued audio packet", Cat({pLongAudio, pV3, pNext}), {v3, next}, {140000, 180000}},
    };
    for (const Case& c : cases)
        for (const auto& split : {kit::SplitPolicy::Whole(), kit::SplitPolicy::SingleBytes(), kit::SplitPolicy::Random(7, 5000)}) {
            Demux d;
            EXPECT_EQ(d.feed(c.stream, split), 0);
            const auto frames = d.frames();
            EXPECT_EQ(frames.size(), c.frames.size()) << c.what << " " << split.name();
            // The count was only an EXPECT, so the loop stops at the shorter list and still
            // compares the frames that are there.
            for (size_t i = 0; i < std::min(frames.size(), c.frames.size()); ++i)
                EXPECT_TRUE(frames[i] == c.frames[i]) << c.what << " " << split.name() << " frame " << i << ": "
                                                      << frames[i].size() << " of " << c.frames[i].size();
            // In the last case the picture has no time and gets 140000: the dropped audio packet's
            // PTS of 100000 still counts, and 40 ms are added to it.
            EXPECT_EQ(d.stamps, c.stamps) << c.what;
        }
}

TEST(ProgramStream, TimeStampsDoNotWrapAfterEightMinutes) {
    const Bytes h = pattern(100, 1);
    // Ten minutes are 54,000,000 ticks. Multiplied by 100 on the way to microseconds that is 5.4
    // billion, more than 32 bits hold, although the result of 600,000,000 fits; a 32-bit product
    // would wrap at about 477 seconds.
    const uint64_t tenMinutes = 90000ull * 600;
    Demux d;
    d.feed(Cat({fakes::PsPackHeader(0), fakes::PsPes(0xE0, h.data(), h.size(), true, tenMinutes)}));
    // Called for its side effect, since the times reach stamps only when the records are taken
    // out.
    d.frames();
    ASSERT_EQ(d.stamps.size(), 1u);
    EXPECT_EQ(d.stamps[0], 600000000u);
}

TEST(ProgramStream, JunkAndUnknownPacketsArePassedOver) {
    const Bytes h = pattern(700, 1);
    // The length 0x0010 matches the 16 bytes of FF, so the packet can be passed over as a whole.
    const Bytes padding = Cat({{0, 0, 1, 0xBE, 0x00, 0x10}, Bytes(16, 0xFF)});
    // The bare 00 00 01 stands directly before the pack header, so its id byte is that header's
    // first zero. The run of 20 zeros tests a search that meets more than two zeros before the 01,
    // and the end code must not yield a record.
    const Bytes ps = Cat({pattern(33, 5), {0, 0, 1}, fakes::PsPackHeader(0), padding, Bytes(20, 0),
                          fakes::PsPes(0xE0, h.data(), h.size(), true, 0), {0, 0, 1, 0xB9}});
    for (const auto& split : kit::AllSplits(ps.size(), 4)) {
        Demux d;
        d.feed(ps, split);
        const auto frames = d.frames();
        ASSERT_EQ(frames.size(), 1u) << split.name();
        EXPECT_EQ(frames[0], h);
    }
}

TEST(ProgramStream, AssemblyBufferGrowsInStepsAndIsCapped) {
    // A frame above 48 KiB grows the buffer by one 64 KiB step.
    const Bytes big = pattern(60000, 1);
    Demux d;
    d.feed(Cat({fakes::PsPackHeader(0), fakes::PsPes(0xE0, big.data(), big.size(), true, 0)}));
    EXPECT_EQ(d.frames().size(), 1u);
    using R = kit::PsPacketsReference;
    // Only the packet records have an assembly buffer to ask about; with Records::Pictures the
    // reference is null.
    EXPECT_EQ(d.reference->AssemblyCapacity(), R::kInitialAssembly + R::kGrowStep);

    // With a cap of one step, a frame of three full packets is dropped and the next one comes through.
    Demux capped(Records::Packets, R::kInitialAssembly + R::kGrowStep);
    // The three packets carry 65527 + 2 * 65532 = 196591 bytes, well above the cap. The stream is
    // fed whole, so the call that reports -1 must still go on to the frame behind the dropped one.
    const Bytes a = pattern(65527, 1), b = pattern(65532, 2), next = pattern(500, 3);
    const Bytes stream = Cat({fakes::PsPes(0xE0, a.data(), a.size(), true, 0), fakes::PsPes(0xE0, b.data(), b.size(), false, 0),
                              fakes::PsPes(0xE0, b.data(), b.size(), false, 0), fakes::PsPes(0xE0, next.data(), next.size(), true, 3600)});
    EXPECT_EQ(capped.feed(stream), -1);
    const auto frames = capped.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], next);
    // The refused frame must not have grown the buffer past its cap.
    EXPECT_EQ(capped.reference->AssemblyCapacity(), R::kInitialAssembly + R::kGrowStep);
}

TEST(ProgramStream, ResetStartsANewSessionClean) {
    const Bytes a = pattern(3000, 1), b = pattern(800, 2);
    const Bytes first = Cat({fakes::PsPackHeader(0), fakes::PsPes(0xE0, a.data(), a.size(), true, 90000)});
    const Bytes second = Cat({fakes::PsPackHeader(0), fakes::PsPes(0xE0, b.data(), b.size(), false, 0)});
    Demux d;
    d.feed(Bytes(first.begin(), first.begin() + 1500));  // the session ends mid-packet
    d.reset();
    d.feed(second);
    const auto frames = d.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], b);
    // The second session has no PTS, so its time counts from 0 and is 40 ms. Had the first
    // session's 1 s survived the reset, it would be 1040000.
    EXPECT_EQ(d.stamps[0], 40000u);

    // One picture a record: the session ends with a picture begun and its packet
    // half read; neither reaches the next session's records.
    const Bytes key = Cat({{0, 0, 0, 1, 0x65}, pattern(3000, 1)}), other = Cat({{0, 0, 0, 1, 0x41}, pattern(700, 2)});
    auto picture = [](const Bytes& h, uint64_t pts) {
        return Cat({fakes::PsPackHeader(0), fakes::PsPes(0xE0, h.data(), h.size(), true, pts)});
    };
    const Bytes ended = Cat({picture(key, 90000), picture(other, 93600)});
    Demux pictures(Records::Pictures);
    // Of the second picture's 705 bytes 405 arrive, enough to show that a new picture has begun,
    // so the first is out already while the second is still open.
    pictures.feed(Bytes(ended.begin(), ended.end() - 300));
    ASSERT_EQ(pictures.frames(), std::vector<Bytes>{key});
    // frames() only appends, so the first session's times have to go before the second session's
    // are compared.
    pictures.stamps.clear();
    pictures.reset();
    pictures.feed(Cat({picture(other, 9000), picture(key, 12600), picture(other, 16200)}));
    EXPECT_EQ(pictures.frames(), (std::vector<Bytes>{other, key}));
    EXPECT_EQ(pictures.stamps, (std::vector<uint32_t>{100000, 140000}));
}

TEST(ProgramStream, FindStartCodeSeesOnlyWholeHeads) {
    const Bytes pack = fakes::PsPackHeader(0);
    // The end code has no length and is searched over; padding has one, by which
    // it is passed over, so its head is found like any other.
    const Bytes b = Cat({{1, 0, 0, 1, 0xB9, 0, 0, 1, 0xBE, 0, 2, 0xFF, 0xFF}, pack});
    // The padding begins at 5 and is 6 bytes of head plus the 2 its length names, hence 8.
    const ps::PsStart padding = ps::FindPsStartCode(b, b.size());
    ASSERT_TRUE(padding.found());
    EXPECT_EQ(padding.position, 5u);
    EXPECT_EQ(padding.id, 0xBE);
    EXPECT_EQ(padding.length, 8u);
    // Starting at offset 6 cuts off the first zero of the padding's start code, so the search runs
    // on to the pack header at 13, which is position 7 of this view. The limit may be larger than
    // the view.
    const ps::PsStart s = ps::FindPsStartCode({b.data() + 6, b.size() - 6}, b.size());
    ASSERT_TRUE(s.found());
    EXPECT_EQ(s.position, 7u);
    EXPECT_EQ(s.length, 14u);
    // Ten bytes hold five of the padding's six head bytes, the low half of the length being cut
    // off. In the next line the pack header has 13 of its 14 bytes. Neither may be reported, since
    // its length couldn't be relied on.
    EXPECT_FALSE(ps::FindPsStartCode({b.data(), 10}, 10).found());                     // the padding's head is cut
    EXPECT_FALSE(ps::FindPsStartCode({b.data() + 6, b.size() - 7}, b.size()).found());  // and the pack's
    // The whole head is in the view here, but the limit of 5 excludes a start at position 5.
    EXPECT_FALSE(ps::FindPsStartCode(b, 5).found());
}

TEST(ZsxwParserBytes, MediaBytesReachGetNextFrame) {
    ZsxwParser p;
    // Three pictures, a packet each: each goes out once the next begins.
    const Bytes h1 = Cat({{0, 0, 0, 1, 0x65}, pattern(400, 1)}), h2 = Cat({{0, 0, 0, 1, 0x41}, pattern(300, 2)});
    const Bytes ps1 = Cat({fakes::PsPackHeader(0), fakes::PsPes(0xE0, h1.data(), h1.size(), true, 0)});
    const Bytes ps2 = Cat({fakes::PsPackHeader(0), fakes::PsPes(0xE0, h2.data(), h2.size(), true, 3600)});
    const Bytes ps3 = Cat({fakes::PsPackHeader(0), fakes::PsPes(0xE0, h2.data(), h2.size(), true, 7200)});
    // OnMediaData returns how many records the call completed. The first picture gives 0, as
    // nothing has followed it yet, but the status is already playing.
    EXPECT_EQ(p.OnMediaData(ps1.data(), ps1.size()), 0u);
    EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
    EXPECT_EQ(p.OnMediaData(ps2.data(), ps2.size()), 1u);
    EXPECT_EQ(p.OnMediaData(ps3.data(), ps3.size()), 1u);
    // The third picture is still held back, so two of the three are ready.
    ASSERT_EQ(p.GetVideoFrameLeft(), 2);
    for (const Bytes& h : {h1, h2}) {
        FrameInfo* f = p.GetNextFrame();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(Bytes(f->pContent, f->pContent + f->nLength), h);
    }
    EXPECT_EQ(p.GetNextFrame(), nullptr);
    EXPECT_EQ(p.GetNextAudioFrame(), nullptr);
    EXPECT_EQ(p.GetNextAlarm(), nullptr);
    EXPECT_EQ(p.GetNextVideoFile(), nullptr);
    EXPECT_EQ(p.GetAudioFrameLeft(), 0);
    // This parser has only been fed media bytes, with no login or device information before, so
    // these are its answers without a device.
    EXPECT_EQ(p.GetChannelNum(), 16);
    EXPECT_EQ(p.DoLogin(), 1);
}

TEST(ZsxwParserBytes, FactoryMakesTypeSix) {
    IUSParser* p = CreateStreamParser(PLAYER_ZSXW);
    // The cast also gives null for a null pointer, so this covers a factory that made nothing. The
    // parser is then given back with the same type it was created with.
    ASSERT_NE(dynamic_cast<ZsxwParser*>(p), nullptr);
    DestroyStreamParser(p, PLAYER_ZSXW);
}

}  // namespace
