// The MP4 writer and the recorder of one file: the bytes of the boxes, the
// start-code conversion, the fixtures recorded and read back by ffprobe and ffmpeg,
// failures to write and the index limit, files of streams without B-frames as
// before; composition offsets, field pairs, units without a picture and a new
// picture size.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <numeric>

#include "H264TestStream.h"
#include "Mp4TestSupport.h"
#include "VORudero/recording/FrameUnits.h"
#include "VORudero/recording/MP4Maker.h"

namespace {

using namespace mp4test;

// Digits are taken in pairs and a space is skipped only between pairs, so "67 42C01E" gives the
// four bytes 67 42 C0 1E. A single digit left at the end is ignored, and an empty text gives no
// bytes, which the conversion tables below use for a frame that is refused.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Lowers the recorder's limits for one scope. They are set through static functions and so outlive
// a single MP4Maker; the destructor puts the old ones back even when a failed ASSERT leaves the
// test early.
class ScopedMp4Limits {
public:
    // The old limits are read in the initializer list, before the body replaces them; read after
    // setLimits they would be the lowered ones and nothing would be restored.
    explicit ScopedMp4Limits(MP4Maker::Limits l) : saved(MP4Maker::limits()) { MP4Maker::setLimits(l); }
    ~ScopedMp4Limits() { MP4Maker::setLimits(saved); }
    MP4Maker::Limits saved;
};

// One frame of n bytes: a start code, an IDR slice header byte, filler without start codes.
Bytes idrFrame(size_t n) {
    // n must be at least 5, for the start code and the header byte are written without a check.
    // The filler 0x11 can form neither a start code nor zeros at the end, so the unit is exactly n
    // - 4 bytes long.
    Bytes f(n, 0x11);
    // The low five bits of 0x65 are 5, the unit type of an IDR slice, which makes the frame a sync
    // sample.
    f[0] = 0, f[1] = 0, f[2] = 0, f[3] = 1, f[4] = 0x65;
    return f;
}

// Walks the smallest finished file from front to back: 28 bytes of ftyp and free, the 8-byte mdat
// header, the sample at 36, and moov right behind it. Three rates are used because the rate ends
// up in both time scales, where a fixed value would pass for one of them only.
TEST(MP4File, OneFrameFileBoxByBox) {
    for (int fps : {25, 15, 30}) {
        TempDir dir;
        const std::string path = dir.path + "/one.mp4";
        MP4Maker maker;
        ASSERT_TRUE(maker.startEx(path));
        maker.initMP4Ex(fps, 352, 288);
        Bytes frame = idrFrame(1000);
        ASSERT_EQ(maker.addH264FrameEx(frame.data(), frame.size()), MP4Maker::AddResult::Written);
        ASSERT_EQ(maker.stopEx(), std::optional<std::string>(path));
        // 996 is 0x03E4, so the upper two bytes of the big-endian length stay zero like those of
        // the start code. A four-byte code is replaced by a four-byte length, and the sample keeps
        // its 1000 bytes.
        frame[2] = 0x03, frame[3] = 0xE4;  // the start code became the unit's length, 996

        const Bytes f = readFile(path);
        // The first length, 0x14, is a 20-byte ftyp box; the second is an empty free box of 8
        // bytes. Together they put the mdat header at offset 28.
        const Bytes header = hex("00000014 66747970 69736f6d 00000200 6d703431 00000008 66726565");
        // Stops here when the file is short, since the ranges built below would otherwise run past
        // the end of the vector.
        ASSERT_GE(f.size(), 36u + 1000u);
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 28), header);
        // The mdat size counts its own header: 8 + 1000.
        EXPECT_EQ(be32(f, 28), 1008u) << fps;
        EXPECT_EQ(std::string(f.begin() + 32, f.begin() + 36), "mdat");
        EXPECT_EQ(Bytes(f.begin() + 36, f.begin() + 1036), frame);

        const auto moov = find(f, "moov");
        ASSERT_TRUE(moov);
        EXPECT_EQ(moov->offset, 1036u);
        EXPECT_EQ(moov->offset + moov->size, f.size());
        // Box sizes as laid down, and every box where it belongs.
        const std::pair<const char*, size_t> sizes[] = {
            {"moov/mvhd", 108}, {"moov/trak/tkhd", 92}, {"moov/trak/mdia/mdhd", 32}, {"moov/trak/mdia/hdlr", 45},
            {"moov/trak/mdia/minf/vmhd", 20}, {"moov/trak/mdia/minf/dinf", 36}, {"moov/trak/mdia/minf/stbl/stts", 24},
            {"moov/trak/mdia/minf/stbl/stss", 20}, {"moov/trak/mdia/minf/stbl/stsc", 28},
            {"moov/trak/mdia/minf/stbl/stsz", 24}, {"moov/trak/mdia/minf/stbl/stco", 20}, {"moov/trak/udta", 20},
        };
        // With one sample each table holds a single entry. For stts that is 8 bytes of header, 4
        // of version and flags, 4 of entry count and 8 for the entry, 24 in all; stss has a 4-byte
        // entry and comes to 20.
        for (const auto& [boxPath, size] : sizes) {
            const auto b = find(f, boxPath);
            ASSERT_TRUE(b) << boxPath;
            EXPECT_EQ(b->size, size) << boxPath;
        }
        const Box mvhd = *find(f, "moov/mvhd");
        // The offsets are those of a version 0 box, whose times are 32 bits wide: version and
        // flags, two times, then the time scale at 12 and the duration at 16.
        EXPECT_EQ(be32(f, mvhd.body() + 12), uint32_t(fps));  // time scale
        EXPECT_EQ(be32(f, mvhd.body() + 16), 1u);             // duration
        EXPECT_EQ(be32(f, mvhd.body() + 96), 2u);             // next track
        const Box tkhd = *find(f, "moov/trak/tkhd");
        // The first word joins the version byte, 0, with the 24 bits of flags, 0xF.
        EXPECT_EQ(be32(f, tkhd.body()), 0xFu);
        EXPECT_EQ(be32(f, tkhd.body() + 20), 1u);
        // Width and height in tkhd are 16.16 fixed-point numbers, hence the shift; avc1 holds them
        // as plain 16-bit integers.
        EXPECT_EQ(be32(f, tkhd.body() + 76), 352u << 16);
        EXPECT_EQ(be32(f, tkhd.body() + 80), 288u << 16);
        // The media time scale is the frame rate for every rate.
        const Box mdhd = *find(f, "moov/trak/mdia/mdhd");
        EXPECT_EQ(be32(f, mdhd.body() + 12), uint32_t(fps));
        EXPECT_EQ(be32(f, mdhd.body() + 16), 1u);
        const Box stbl = *find(f, "moov/trak/mdia/minf/stbl");
        EXPECT_EQ(table(f, *find(f, "moov/trak/mdia/minf/stbl/stsz")), std::vector<uint32_t>{1000});
        // An stco entry counts from the start of the file, not of mdat: 28 + 8 = 36. The stss
        // entry below is a sample number, and those begin at 1.
        EXPECT_EQ(table(f, *find(f, "moov/trak/mdia/minf/stbl/stco")), std::vector<uint32_t>{36});
        EXPECT_EQ(table(f, *find(f, "moov/trak/mdia/minf/stbl/stss")), std::vector<uint32_t>{1});
        const Box stts = *find(f, "moov/trak/mdia/minf/stbl/stts");
        // One run of one sample lasting one tick. As the time scale is the frame rate, a tick is
        // one frame, 1/25 s at 25 fps.
        EXPECT_EQ(be32(f, stts.body() + 8), 1u);
        EXPECT_EQ(be32(f, stts.body() + 12), 1u);
        EXPECT_LT(stbl.offset, f.size());
        // No parameter sets seen: empty avcC entries with the fallback profile.
        const auto avcC = find(f, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
        ASSERT_TRUE(avcC);
        // Byte by byte: version 1, the three fallback bytes 42 E0 14, then FF, whose low two bits
        // (3) mean four-byte unit lengths. The low five bits of E1 count one SPS, here of length
        // 0, and 01 counts one PPS, also of length 0.
        EXPECT_EQ(Bytes(f.begin() + avcC->body(), f.begin() + avcC->offset + avcC->size), hex("01 42 E0 14 FF E1 0000 01 0000"));
    }
}

struct Conversion {
    const char* name;
    std::vector<std::string> frames;    // converted one after the other
    std::vector<std::string> expected;  // "" where the frame cannot be converted
    bool idr = false;  // of the last frame
};

TEST(MP4StartCodes, EveryUnitBecomesItsLength) {
    // In the case of the zeros, the first unit is 41 9A with length 2, the zero after it being
    // dropped, while the last one keeps its two zeros and has length 4. With three-byte codes,
    // 000001 67 42C01E grows from 7 bytes to 8, so the output can be longer than the input.
    const Conversion cases[] = {
        {"SPS, PPS and IDR",
         {"00000001 67 64001E ACD9 4058 2580 00000001 68 EBE3CB 00000001 65 8884 2000"},
         {"0000000A 67 64001E ACD9 4058 2580 00000004 68 EBE3CB 00000005 65 8884 2000"},
         true},
        {"three-byte codes grow by a byte each",
         {"000001 67 42C01E 000001 68 CE 000001 65 88"},
         {"00000004 67 42C01E 00000002 68 CE 00000002 65 88"},
         true},
        {"both lengths in one access unit, as encoders write them",
         {"00000001 67 42C01E 00000001 68 CE 000001 65 8880 000001 65 8881 00000001 06 05"},
         {"00000004 67 42C01E 00000002 68 CE 00000003 65 8880 00000003 65 8881 00000002 06 05"},
         true},
        {"delimiter kept whole",
         {"00000001 09 F0 00000001 67 42C01E 00000001 68 CE 00000001 65 88"},
         {"00000002 09 F0 00000004 67 42C01E 00000002 68 CE 00000002 65 88"},
         true},
        {"one-byte unit", {"00000001 09 000001 41 8880"}, {"00000001 09 00000003 41 8880"}},
        {"units of any type", {"00000001 0C FFFF 00000001 41 9A00 03"}, {"00000003 0C FFFF 00000004 41 9A00 03"}},
        {"a second SPS converted like the first",
         {"00000001 67 4D 00000001 68 EE", "000001 67 64 00000001 68 CC 000001 41 9A"},
         {"00000002 67 4D 00000002 68 EE", "00000002 67 64 00000002 68 CC 00000002 41 9A"}},
        {"zeros before a start code belong to no unit, the last unit runs to the end",
         {"0000 00000001 41 9A 00 00000001 41 9B 0000"},
         {"00000002 41 9A 00000004 41 9B 0000"}},
        {"empty units are dropped", {"00000001 000001 65 88 00000001"}, {"00000002 65 88"}, true},
        // Not converted; its IDR slice is found all the same.
        {"no start code at the front", {"01 000001 65 88"}, {""}, true},
        {"a lone zero is no start code", {"00 01 65 88"}, {""}},
        {"start codes without units", {"00000001 000001 00000001"}, {""}},
    };
    for (const Conversion& c : cases) {
        // Overwritten by each frame of a case, so the check after the loop sees the last frame's
        // value. In the case with two frames that shows nothing is carried over from the first.
        bool idr = false;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            const Bytes f = hex(c.frames[i]);
            Bytes out = {0xAA};  // replaced
            FrameUnits units;
            const bool converted = ConvertStartCodesToLengths(f.data(), f.size(), out, &units);
            idr = units.idr;
            EXPECT_EQ(converted, !c.expected[i].empty()) << c.name << " frame " << i;
            // For a refused frame the expected text is empty, so the output has to come back empty
            // as well: the 0xAA put there must be gone after a failure too, not just after a
            // success.
            EXPECT_EQ(out, hex(c.expected[i])) << c.name << " frame " << i;
        }
        EXPECT_EQ(idr, c.idr) << c.name;
    }
    // A unit longer than 16 bits can say is converted whole.
    Bytes big = hex("000001 67");
    // Three bytes of start code, the header byte and 70000 of filler make a unit of 70001 bytes,
    // more than the 65535 a 16-bit length could hold. The output is that plus the four bytes of
    // the length.
    big.resize(4 + 70000, 0x11);
    Bytes out;
    ASSERT_TRUE(ConvertStartCodesToLengths(big.data(), big.size(), out));
    EXPECT_EQ(be32(out, 0), 70001u);
    EXPECT_EQ(out.size(), 4u + 70001u);
}

// What the conversion's pass tells of a frame, also of one it cannot convert: an
// IDR slice anywhere, where the first slice begins, and the parameter sets (without
// the zeros after them).
TEST(MP4StartCodes, UnitsFoundInTheSamePass) {
    using Sets = std::vector<std::pair<size_t, size_t>>;
    // A set is an offset and a length, both counted in the frame as given, before conversion; the
    // offset is that of the unit's header byte, behind its start code.
    const struct {
        const char* frame;
        bool idr;
        size_t firstSlice;  // FrameUnits::kNoSlice: none
        Sets sets;
    } cases[] = {
        {"00000001 65", true, 4, {}},
        {"00000001 67 42 00000001 25 88", true, 10, {{4, 2}}},
        {"00000001 41 9A", false, 4, {}},
        {"000001 65 88", true, 3, {}},
        {"00000001 67 42 000001 65 88", true, 9, {{4, 2}}},
        {"00000001", false, FrameUnits::kNoSlice, {}},
        {"000001", false, FrameUnits::kNoSlice, {}},
        {"", false, FrameUnits::kNoSlice, {}},
        {"55 000001 41 000001 65", true, 4, {}},
        {"00 00000001 45 00", true, 5, {}},  // nal_ref_idc bits do not matter
        {"00000001 09 F0 000001 67 4D00 00 000001 68 EE 0000 00000001 41 9A 000001 65 88 000001 68 CC 00",
         true, 24, {{9, 2}, {16, 2}, {34, 2}}},
    };
    for (const auto& c : cases) {
        const Bytes f = hex(c.frame);
        Bytes out;
        FrameUnits units;
        units.sets = {{99, 99}};  // replaced
        // The result is left aside on purpose: several of these frames do not convert, and what
        // the pass found in them has to be right all the same.
        ConvertStartCodesToLengths(f.data(), f.size(), out, &units);
        EXPECT_EQ(units.idr, c.idr) << c.frame;
        EXPECT_EQ(units.firstSlice, c.firstSlice) << c.frame;
        // Without a slice firstSlice is kNoSlice and no index, so the header byte is looked up
        // only when there is a picture. The mask drops the nal_ref_idc bits and leaves the unit
        // type.
        if (units.picture()) { EXPECT_EQ(units.firstSliceType, f[c.firstSlice] & 0x1F) << c.frame; }
        EXPECT_EQ(units.sets, c.sets) << c.frame;
    }
}

// The frame count is that of the access units in the fixture and also of the pictures its decoder
// gives; both are checked before anything is compared by index.
struct FixtureCase {
    const char* name;
    size_t frames;
    int width, height;
};

class RecordedFixture : public testing::TestWithParam<FixtureCase> {};

// Every access unit of the fixture recorded at 25 fps, then read back by the reference tools.
TEST_P(RecordedFixture, PassesFfprobeAndDecodesLikeTheSource) {
    const FixtureCase c = GetParam();
    TempDir dir;
    const std::string path = dir.path + "/rec.mp4";
    std::vector<Bytes> units = accessUnits(c.name);
    ASSERT_EQ(units.size(), c.frames);
    std::vector<uint32_t> sizes;  // each start code becomes a 4-byte length
    std::vector<bool> idr;
    MP4Maker maker;
    ASSERT_TRUE(maker.startEx(path));
    for (const Bytes& u : units) {
        size_t shortCodes = 0;
        bool holdsIdr = false;
        // Finds the start codes with a loop of its own, independent of the recorder's pass. The
        // bound i + 3 leaves room to read the header byte behind a code.
        for (size_t i = 0; i + 3 < u.size(); ++i)
            if (u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 1) {
                // A code is short when no zero stands before it, and then grows by one byte: a
                // unit with two short codes makes a sample two bytes longer. This sum holds for
                // access units that have no spare zeros between their units, as those would be
                // dropped.
                shortCodes += i == 0 || u[i - 1] != 0;
                holdsIdr = holdsIdr || (u[i + 3] & 0x1F) == 5;
            }
        sizes.push_back(static_cast<uint32_t>(u.size() + shortCodes));
        idr.push_back(holdsIdr);
        // Called again before each frame with the same values; the one rate and size read back at
        // the end show that repeating it does not disturb a file already begun.
        maker.initMP4Ex(25, c.width, c.height);
        ASSERT_EQ(maker.addH264FrameEx(u.data(), u.size()), MP4Maker::AddResult::Written);
    }
    ASSERT_EQ(maker.stopEx(), std::optional<std::string>(path));

    char expected[128];
    // Twelve frames at 25 fps give 0.480000 and eight give 0.320000, printed with six decimals as
    // ffprobe prints them.
    std::snprintf(expected, sizeof expected, "r_frame_rate=25/1\nduration=%.6f\nnb_read_frames=%zu\n", c.frames / 25.0,
                  c.frames);
    EXPECT_EQ(probe(path), expected);
    EXPECT_EQ(decodeMessages(path), "");
    const std::vector<std::string> source = pictureMd5s(fixture(c.name));
    ASSERT_EQ(source.size(), c.frames);
    EXPECT_EQ(pictureMd5s(path), source);
    // A seek decodes from the last IDR picture before its target (the sync samples)
    // the same pictures as the source.
    size_t key = 7;  // the picture at 0.28 s
    while (key > 0 && !idr[key]) --key;
    // With -noaccurate_seek ffmpeg keeps the pictures between the sync sample and the target
    // instead of dropping them, so the list begins at key and not at 7.
    EXPECT_EQ(pictureMd5s(path, "-noaccurate_seek -ss 0.28"), std::vector<std::string>(source.begin() + key, source.end()));

    const Bytes f = readFile(path);
    const uint32_t total = std::accumulate(sizes.begin(), sizes.end(), 0u);
    EXPECT_EQ(be32(f, 28), 8 + total);
    const auto stsz = table(f, *find(f, "moov/trak/mdia/minf/stbl/stsz"));
    const auto stco = table(f, *find(f, "moov/trak/mdia/minf/stbl/stco"));
    EXPECT_EQ(stsz, sizes);
    ASSERT_EQ(stco.size(), c.frames);
    // The first sample follows 28 bytes of leading boxes and the mdat header. From here the
    // offsets must add up without a gap, each one being the last plus that sample's size.
    uint32_t at = 36;
    for (size_t i = 0; i < stco.size(); ++i) {
        EXPECT_EQ(stco[i], at) << i;
        // The sample is a chain of unit lengths that fills it exactly.
        uint32_t unit = at;
        while (unit + 4 <= at + sizes[i]) unit += 4 + be32(f, unit);
        // A wrong length anywhere in the chain makes the walk stop short of the sample's end or
        // jump past it, so equality here checks each prefix in the sample.
        EXPECT_EQ(unit, at + sizes[i]) << i;
        at += sizes[i];
    }
    // The last sample ends where the movie box begins, so nothing lies between the media data and
    // the index.
    EXPECT_EQ(stco.back() + stsz.back(), find(f, "moov")->offset);
    std::vector<uint32_t> syncs;
    for (size_t i = 0; i < idr.size(); ++i)
        if (idr[i]) syncs.push_back(static_cast<uint32_t>(i + 1));
    // Positions in idr begin at 0 and sample numbers at 1, hence the i + 1 above.
    EXPECT_EQ(table(f, *find(f, "moov/trak/mdia/minf/stbl/stss")), syncs);
    // Profile and level come from the stream's SPS (the fixtures are High profile).
    const Box avcC = *find(f, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
    // The sets can still be read from the maker after stopEx. The two asserts come before the
    // reference and the ranges that rely on them.
    ASSERT_EQ(maker.parameterSets().sps.size(), 1u);
    const Bytes& sps = maker.parameterSets().sps.front();
    ASSERT_GE(sps.size(), 4u);
    EXPECT_EQ(f[avcC.body() + 1], 100);
    // Profile, constraint flags and level are bytes 1 to 3 in both places: behind the version byte
    // in avcC, behind the unit header in the SPS.
    EXPECT_EQ(Bytes(f.begin() + avcC.body() + 1, f.begin() + avcC.body() + 4), Bytes(sps.begin() + 1, sps.begin() + 4));
    const Box avc1 = *find(f, "moov/trak/mdia/minf/stbl/stsd/avc1");
    // The size in avc1 follows 8 bytes common to sample entries and 16 of the visual entry, so the
    // width is at 24 and the height at 26.
    EXPECT_EQ(be16(f, avc1.body() + 24), c.width);
    EXPECT_EQ(be16(f, avc1.body() + 26), c.height);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RecordedFixture,
                         testing::Values(FixtureCase{"h264-cif.h264", 12, 352, 288},
                                         FixtureCase{"h264-cif-aud.h264", 12, 352, 288},
                                         FixtureCase{"h264-cif-short-codes.h264", 12, 352, 288},
                                         FixtureCase{"h264-720p.h264", 8, 1280, 720}),
                         [](const testing::TestParamInfo<FixtureCase>& i) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so "h264-cif.h264" becomes "h264_cif_h264". The cast matters
                             // because isalnum is undefined for negative char values.
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(MP4Recorder, PathWithoutExtensionIsAFolderForATimedName) {
    TempDir dir;
    MP4Maker maker;
    ASSERT_TRUE(maker.startEx(dir.path));
    const std::string name = std::filesystem::path(maker.filePath()).filename().string();
    EXPECT_EQ(std::filesystem::path(maker.filePath()).parent_path(), std::filesystem::path(dir.path));
    // The date and time take 15 characters with the hyphen at index 8, and ".mp4" brings the name
    // to 19. The length is asserted first so that the index and substr below stay in range.
    ASSERT_EQ(name.size(), std::string("yyyyMMdd-HHmmss.mp4").size()) << name;
    EXPECT_EQ(name[8], '-');
    EXPECT_EQ(name.substr(15), ".mp4");
    Bytes frame = idrFrame(100);
    maker.addH264FrameEx(frame.data(), frame.size());
    EXPECT_EQ(maker.stopEx(), std::optional<std::string>(maker.filePath()));
}

// A refused frame must leave no trace: the recording goes on, and the good frames before and after
// it lie next to each other in the file. The bad frame does hold an IDR slice, but behind two
// bytes that are no start code.
TEST(MP4Recorder, FrameNotInStartCodeFormIsNotWritten) {
    TempDir dir;
    const std::string path = dir.path + "/x.mp4";
    MP4Maker maker;
    ASSERT_TRUE(maker.startEx(path));
    const Bytes good = idrFrame(100);
    const Bytes bad = hex("01 02 000001 65 88");
    EXPECT_EQ(maker.addH264FrameEx(good.data(), good.size()), MP4Maker::AddResult::Written);
    EXPECT_EQ(maker.addH264FrameEx(bad.data(), bad.size()), MP4Maker::AddResult::NotConvertible);
    EXPECT_EQ(maker.addH264FrameEx(good.data(), good.size()), MP4Maker::AddResult::Written);
    EXPECT_FALSE(maker.failed());
    ASSERT_EQ(maker.stopEx(), std::optional<std::string>(path));
    const Bytes f = readFile(path);
    EXPECT_EQ(table(f, *find(f, "moov/trak/mdia/minf/stbl/stsz")), (std::vector<uint32_t>{100, 100}));
    // The second good frame starts at 36 + 100, right behind the first. Had the refused frame left
    // bytes or an index entry, this offset, the sync numbers and the start of moov at 236 would
    // all shift.
    EXPECT_EQ(table(f, *find(f, "moov/trak/mdia/minf/stbl/stco")), (std::vector<uint32_t>{36, 136}));
    EXPECT_EQ(table(f, *find(f, "moov/trak/mdia/minf/stbl/stss")), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(find(f, "moov")->offset, 236u);
}

TEST(MP4Recorder, FileThatCannotBeCreatedOrWrittenIsAFailure) {
    TempDir dir;
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // A write past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with an error instead, as on a full disk.
    auto* oldHandler = signal(SIGXFSZ, SIG_IGN);
    // A folder that is not there; a disk full before the header is written.
    for (const uint64_t room : {uint64_t{RLIM_INFINITY}, uint64_t{8}}) {
        // The unlimited turn leaves the process limit as it was and fails on the missing folder.
        // The turn with 8 bytes can create the file but not hold the 36 bytes written ahead of the
        // first sample.
        const std::string path = dir.path + (room == RLIM_INFINITY ? "/no/such/folder/x.mp4" : "/full.mp4");
        MP4Maker maker;
        rlimit small = saved;
        // Just the soft limit is lowered. The hard one stays, so the process may raise the soft
        // one again afterwards.
        small.rlim_cur = std::min<rlim_t>(saved.rlim_cur, room);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        EXPECT_FALSE(maker.startEx(path)) << path;
        setrlimit(RLIMIT_FSIZE, &saved);
        Bytes frame = idrFrame(100);
        // After a failed start the maker can still be called: frames are turned away as NotWritten
        // and stopEx reports no file.
        EXPECT_EQ(maker.addH264FrameEx(frame.data(), frame.size()), MP4Maker::AddResult::NotWritten);
        EXPECT_EQ(maker.stopEx(), std::nullopt) << path;
        // Nothing is left of a file that never held a picture.
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }

    // The disk fills up in the middle of the third frame: cut back to the two frames
    // before and finished there; then with no room for the index either (the
    // limit right after the second frame): left as a recording never finished,
    // mdat size 0 and no movie box.
    std::vector<Bytes> units = accessUnits("h264-cif.h264");
    // Taking the source sizes as the sample sizes works because this fixture's start codes are
    // four bytes long, so conversion does not change its length.
    const uint64_t twoFrames = 36 + units[0].size() + units[1].size();
    // In the first turn, dropping the torn third frame frees half its size, which is enough for
    // the index of two frames. In the second just 8 bytes remain, too few for a movie box.
    for (const uint64_t room : {twoFrames + units[2].size() / 2, twoFrames + 8}) {
        const std::string path = dir.path + "/cut-" + std::to_string(room) + ".mp4";
        MP4Maker maker;
        ASSERT_TRUE(maker.startEx(path));
        rlimit small = saved;
        small.rlim_cur = room;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        std::vector<MP4Maker::AddResult> results;
        // The frames after the failure are still handed in; the file read back below shows that
        // none of them was added behind the two complete ones.
        for (Bytes& u : units) results.push_back(maker.addH264FrameEx(u.data(), u.size()));
        const std::optional<std::string> finished = maker.stopEx();
        // Put back before the checks, because the limit applies to the whole process and not just
        // to this recording.
        setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(results[1], MP4Maker::AddResult::Written);
        EXPECT_EQ(results[2], MP4Maker::AddResult::NotWritten);
        EXPECT_TRUE(maker.failed());
        const Bytes f = readFile(path);
        if (room > twoFrames + 8) {
            EXPECT_EQ(finished, std::optional<std::string>(path));
            // initMP4Ex is not called in this test, so the maker's own rate of 6 frames per second
            // applies: two frames last 2/6 s.
            EXPECT_EQ(probe(path), "r_frame_rate=6/1\nduration=0.333333\nnb_read_frames=2\n");
            EXPECT_EQ(decodeMessages(path), "");
        } else {
            EXPECT_EQ(finished, std::nullopt);
            // Whatever part of the index was written has been cut away as well, so the file ends
            // exactly with the second frame.
            EXPECT_EQ(f.size(), twoFrames);
            EXPECT_EQ(be32(f, 28), 0u);
            EXPECT_FALSE(find(f, "moov"));
        }
    }
    signal(SIGXFSZ, oldHandler);
}

TEST(MP4Recorder, IndexLimitEndsTheFileBeforeItOverruns) {
    TempDir dir;
    {
        // The real frame limit: the 102 401st frame does not fit.
        MP4Maker maker;
        ASSERT_TRUE(maker.startEx(dir.path + "/many.mp4"));
        maker.initMP4Ex(25, 16, 16);
        MP4Maker::AddResult last = MP4Maker::AddResult::Written;
        uint32_t written = 0;
        // The bound is inclusive, so one frame more than the limit is offered; the loop also ends
        // at the first result other than Written.
        for (int i = 0; i <= kMP4MaxIndexedFrames && last == MP4Maker::AddResult::Written; ++i) {
            Bytes f = hex("00000001 41 9A 02 03");
            last = maker.addH264FrameEx(f.data(), f.size());
            written += last == MP4Maker::AddResult::Written;
        }
        EXPECT_EQ(last, MP4Maker::AddResult::Full);
        EXPECT_EQ(written, uint32_t(kMP4MaxIndexedFrames));
        const auto path = maker.stopEx();
        ASSERT_TRUE(path);
        const Bytes f = readFile(*path);
        const auto stco = table(f, *find(f, "moov/trak/mdia/minf/stbl/stco"));
        ASSERT_EQ(stco.size(), size_t(kMP4MaxIndexedFrames));
        EXPECT_EQ(stco.front(), 36u);
        // Each frame is a four-byte length and four bytes of unit, so the samples lie 8 bytes
        // apart and the last of 102400 starts at 36 + 8 * 102399 = 819228.
        EXPECT_EQ(stco.back(), 36u + 8u * (kMP4MaxIndexedFrames - 1));
        EXPECT_EQ(stco.back() + 8, find(f, "moov")->offset);
    }
    {
        // The byte limit (32-bit offsets), lowered: a frame that would end past it is refused.
        const std::vector<Bytes> units = accessUnits("h264-cif.h264");
        // The limit is exactly where the third frame ends. That frame is still Written, so a file
        // may reach the limit, and the fourth is the first to be refused.
        ScopedMp4Limits limit({kMP4MaxIndexedFrames, 36 + units[0].size() + units[1].size() + units[2].size()});
        MP4Maker maker;
        const std::string path = dir.path + "/bytes.mp4";
        ASSERT_TRUE(maker.startEx(path));
        std::vector<MP4Maker::AddResult> results;
        for (Bytes u : units) {
            maker.initMP4Ex(25, 352, 288);
            results.push_back(maker.addH264FrameEx(u.data(), u.size()));
        }
        EXPECT_EQ(results[2], MP4Maker::AddResult::Written);
        EXPECT_EQ(results[3], MP4Maker::AddResult::Full);
        // Full is no failure: the file is finished with the frames it has, three of them at 25 fps
        // lasting 0.12 s.
        EXPECT_EQ(maker.stopEx(), std::optional<std::string>(path));
        EXPECT_EQ(probe(path), "r_frame_rate=25/1\nduration=0.120000\nnb_read_frames=3\n");
        EXPECT_EQ(decodeMessages(path), "");
    }
}

// Files of streams without B-frames stay byte for byte what the recorder wrote
// before it learned picture order: their MD5 (by md5sum) as recorded then.
TEST(MP4Recorder, StreamsWithoutReorderingRecordAsBefore) {
    // A fixed digest of the whole file can match only while nothing in it changes from run to run,
    // such as a time of recording. Any deliberate change to the boxes these streams get will
    // change the digests too.
    struct Case {
        const char* name;
        int width, height;
        const char* md5;
    };
    const Case cases[] = {
        {"h264-cif.h264", 352, 288, "3fbdce45b79b3aa7933a276b44af52eb"},
        {"h264-cif-aud.h264", 352, 288, "635ac06dcbc0b63b4899035bbde7da63"},
        {"h264-cif-short-codes.h264", 352, 288, "f2fb84bddea5e8f01eb0cce196bddedc"},
        {"h264-720p.h264", 1280, 720, "7b316fd09207d01fc0c0890f3c2a1f38"},
    };
    for (const auto& [name, width, height, md5] : cases) {
        TempDir dir;
        const std::string path = dir.path + "/rec.mp4";
        MP4Maker maker;
        ASSERT_TRUE(maker.startEx(path));
        for (const Bytes& u : accessUnits(name)) {
            maker.initMP4Ex(25, width, height);
            ASSERT_EQ(maker.addH264FrameEx(u.data(), u.size()), MP4Maker::AddResult::Written) << name;
        }
        ASSERT_EQ(maker.stopEx(), std::optional<std::string>(path));
        // md5sum reads standard input, so no path gets into its output; the first 32 characters
        // are the digest.
        EXPECT_EQ(run("md5sum < '" + path + "'").second.substr(0, 32), md5) << name;
    }
}

// ---- pictures in decoding order ----

using h264test::annexB;

// Frames of a small stream written from the syntax tables (no macroblocks: for
// the recorder's boxes, not for decoding).
struct TinyStream {
    // Both sets are written anew on each call, so a test changes these fields before it asks for
    // frames. Slices need them as well, since the layout of a slice header depends on values in
    // the SPS and PPS, such as the width of the order count bits.
    h264test::SpsSpec sps;
    h264test::PpsSpec pps;
    Bytes sets() const { return annexB({h264test::sps(sps), h264test::pps(pps)}); }
    Bytes frame(h264test::SliceSpec s, bool withSets = false) const {
        Bytes f = withSets ? sets() : Bytes{};
        const Bytes u = annexB({h264test::slice(s, sps, pps)});
        f.insert(f.end(), u.begin(), u.end());
        return f;
    }
};

h264test::SliceSpec tinyIdr() {
    h264test::SliceSpec s;
    s.idr = true;
    s.refIdc = 3;
    s.sliceType = 2;
    return s;
}

h264test::SliceSpec tinyPicture(int type, uint32_t frameNum, uint32_t lsb, int refIdc, bool field = false,
                                bool bottom = false) {
    h264test::SliceSpec s;
    s.sliceType = type;
    s.frameNum = frameNum;
    s.pocLsb = lsb;
    s.refIdc = refIdc;
    s.field = field;
    s.bottom = bottom;
    return s;
}

// Length-prefixed size of Annex B bytes with four-byte start codes: the same.
uint32_t sampleSize(const std::vector<Bytes>& frames) {
    uint32_t n = 0;
    for (const Bytes& f : frames) n += static_cast<uint32_t>(f.size());
    return n;
}

// The order counts 0, 6, 2, 4 give the display places 0, 3, 1, 2. Place minus decoding index is 0,
// 2, -1, -1; as ctts offsets of version 0 cannot be negative, one frame is added to each, giving
// 1, 3, 0, 0. The edit list takes that frame off again.
TEST(MP4Recorder, PicturesShownOutOfOrderGetOffsetsAndAnEdit) {
    TempDir dir;
    const std::string path = dir.path + "/b.mp4";
    TinyStream t;
    // Decoding order I P B B, shown I B B P.
    const std::vector<Bytes> frames = {t.frame(tinyIdr(), true), t.frame(tinyPicture(0, 1, 6, 2)),
                                       t.frame(tinyPicture(1, 2, 2, 0)), t.frame(tinyPicture(1, 2, 4, 0))};
    MP4Maker maker;
    ASSERT_TRUE(maker.startEx(path));
    for (const Bytes& f : frames) {
        maker.initMP4Ex(25, 352, 288);
        ASSERT_EQ(maker.addH264FrameEx(f.data(), f.size()), MP4Maker::AddResult::Written);
    }
    ASSERT_EQ(maker.stopEx(), std::optional<std::string>(path));

    const Bytes f = readFile(path);
    // Runs of offsets: 1, 3, then two of 0; the edit starts presentation one frame in.
    const Box ctts = *find(f, "moov/trak/mdia/minf/stbl/ctts");
    EXPECT_EQ(Bytes(f.begin() + ctts.body(), f.begin() + ctts.offset + ctts.size),
              hex("00000000 00000003 00000001 00000001 00000001 00000003 00000002 00000000"));
    const Box elst = *find(f, "moov/trak/edts/elst");
    EXPECT_EQ(elst.size, 28u);
    // After version and flags: one entry, 4 ticks long, starting at media time 1, the frame added
    // to the offsets, and played at rate 1.0 in 16.16 form.
    EXPECT_EQ(Bytes(f.begin() + elst.body(), f.begin() + elst.offset + elst.size),
              hex("00000000 00000001 00000004 00000001 00010000"));
    std::vector<std::string> trak, stbl;
    const Box tr = *find(f, "moov/trak");
    for (const Box& b : children(f, tr.body(), tr.offset + tr.size)) trak.push_back(b.type);
    const Box st = *find(f, "moov/trak/mdia/minf/stbl");
    for (const Box& b : children(f, st.body(), st.offset + st.size)) stbl.push_back(b.type);
    // With reordering two boxes join the usual ones: edts between tkhd and mdia, and ctts right
    // after stts.
    EXPECT_EQ(trak, (std::vector<std::string>{"tkhd", "edts", "mdia", "udta"}));
    EXPECT_EQ(stbl, (std::vector<std::string>{"stsd", "stts", "ctts", "stss", "stsc", "stsz", "stco"}));
    // As ffprobe reads the packets: decoding times one frame apart, presentation in display order from 0.
    EXPECT_EQ(run("ffprobe -v quiet -show_entries packet=pts,dts -of csv=p=0 '" + path + "'").second,
              "0,-1\n3,0\n1,1\n2,2\n");
}

// Seven calls make three samples. Units without a picture are Held and go in front of the next
// picture; a second field is Written but joins the sample of its first field, so the number of
// results is not the number of samples.
TEST(MP4Recorder, FieldPairsAndUnitsWithoutPictureShareASample) {
    TempDir dir;
    const std::string path = dir.path + "/fields.mp4";
    TinyStream t;
    t.sps.frameMbsOnly = false;
    // When frames may be coded as fields, a map unit covers two rows of macroblocks: 9 * 2 * 16 =
    // 288 lines, the same height as before.
    t.sps.heightMapUnits = 9;
    h264test::SliceSpec top = tinyIdr();
    top.field = true;
    const Bytes delimiter = hex("00000001 09 F0");
    const std::vector<Bytes> frames = {t.sets(),
                                       t.frame(top),
                                       t.frame(tinyPicture(2, 0, 1, 2, true, true)),
                                       delimiter,
                                       t.frame(tinyPicture(0, 1, 4, 2, true, false)),
                                       t.frame(tinyPicture(0, 1, 5, 2, true, true)),
                                       t.frame(tinyPicture(0, 2, 9, 2, true, true))};
    const std::vector<MP4Maker::AddResult> expected = {
        MP4Maker::AddResult::Held,    MP4Maker::AddResult::Written, MP4Maker::AddResult::Written,
        MP4Maker::AddResult::Held,    MP4Maker::AddResult::Written, MP4Maker::AddResult::Written,
        MP4Maker::AddResult::Written};
    MP4Maker maker;
    ASSERT_TRUE(maker.startEx(path));
    std::vector<MP4Maker::AddResult> results;
    for (const Bytes& f : frames) {
        // The size given here is deliberately not that of the stream, so the 352 by 288 found in
        // the boxes below can have come only from the SPS.
        maker.initMP4Ex(25, 16, 16);
        results.push_back(maker.addH264FrameEx(f.data(), f.size()));
    }
    EXPECT_EQ(results, expected);
    EXPECT_EQ(maker.framesCount(), 3u);
    ASSERT_EQ(maker.stopEx(), std::optional<std::string>(path));

    const Bytes f = readFile(path);
    // Parameter sets with both fields of the IDR frame; the delimiter with the next
    // pair; a lone field its own sample.
    EXPECT_EQ(table(f, *find(f, "moov/trak/mdia/minf/stbl/stsz")),
              (std::vector<uint32_t>{sampleSize({frames[0], frames[1], frames[2]}),
                                     sampleSize({frames[3], frames[4], frames[5]}), sampleSize({frames[6]})}));
    // The first field alone is an IDR picture, and that makes the whole sample a sync sample. The
    // pair takes one number, 1, not two.
    EXPECT_EQ(table(f, *find(f, "moov/trak/mdia/minf/stbl/stss")), std::vector<uint32_t>{1});
    // The samples are shown in the order they are decoded, so there is nothing to offset and the
    // box is left out.
    EXPECT_FALSE(find(f, "moov/trak/mdia/minf/stbl/ctts"));
    // The description: the parameter sets held before the first picture, and the size they give.
    const Bytes sps = h264test::sps(t.sps), pps = h264test::pps(t.pps);
    const Box avcC = *find(f, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
    // The SPS length sits behind six bytes of avcC header and the set itself at 8. After it come
    // one byte for the PPS count and two for its length, so the PPS starts at 11 plus the size of
    // the SPS.
    EXPECT_EQ(be16(f, avcC.body() + 6), sps.size());
    EXPECT_EQ(Bytes(f.begin() + avcC.body() + 8, f.begin() + avcC.body() + 8 + sps.size()), sps);
    EXPECT_EQ(Bytes(f.begin() + avcC.body() + 11 + sps.size(), f.begin() + avcC.offset + avcC.size), pps);
    const Box avc1 = *find(f, "moov/trak/mdia/minf/stbl/stsd/avc1");
    EXPECT_EQ(be16(f, avc1.body() + 24), 352);
    EXPECT_EQ(be16(f, avc1.body() + 26), 288);
    EXPECT_EQ(be32(f, find(f, "moov/trak/tkhd")->body() + 80), 288u << 16);
}

// What ends a file is a change of picture size, not a new SPS: sameSize brings another SPS with
// the same size and is still written, while the larger picture is turned away when the option is
// on.
TEST(MP4Recorder, NewPictureSizeEndsWhatTheFileTakes) {
    TempDir dir;
    TinyStream cif, hd, cifAgain;
    // 80 macroblocks of 16 are 1280 pixels, and 45 rows of 16 are 720 lines.
    hd.sps.widthMbs = 80;
    hd.sps.heightMapUnits = 45;
    cifAgain.sps.log2MaxPocLsb = 6;  // another SPS, the same size
    const Bytes first = cif.frame(tinyIdr(), true), next = cif.frame(tinyPicture(0, 1, 2, 2));
    const Bytes sameSize = cifAgain.frame(tinyIdr(), true), larger = hd.frame(tinyIdr(), true);
    for (const bool ends : {true, false}) {
        MP4Maker maker;
        maker.setNewPictureSizeEndsFile(ends);
        const std::string a = dir.path + (ends ? "/a.mp4" : "/one.mp4");
        ASSERT_TRUE(maker.startEx(a));
        for (const Bytes* fr : {&first, &next, &sameSize}) {
            maker.initMP4Ex(25, 1280, 720);  // the decoder may show the new size already
            ASSERT_EQ(maker.addH264FrameEx(fr->data(), fr->size()), MP4Maker::AddResult::Written);
        }
        // A picture refused with NewPictureSize is not kept by the maker: the count stays at 3,
        // and the caller has to hand the same frame in again once the next file is open, as is
        // done below.
        const MP4Maker::AddResult r = maker.addH264FrameEx(larger.data(), larger.size());
        EXPECT_EQ(r, ends ? MP4Maker::AddResult::NewPictureSize : MP4Maker::AddResult::Written);
        EXPECT_EQ(maker.framesCount(), ends ? 3u : 4u);
        ASSERT_EQ(maker.stopEx(), std::optional<std::string>(a));
        Bytes f = readFile(a);
        // The first file describes its first pictures: the CIF SPS and its size.
        Box avc1 = *find(f, "moov/trak/mdia/minf/stbl/stsd/avc1");
        EXPECT_EQ(be16(f, avc1.body() + 24), 352);
        EXPECT_EQ(be16(f, avc1.body() + 26), 288);
        // With the option off, the larger picture becomes a fourth sample of a file that goes on
        // being described by the first SPS and its size.
        EXPECT_EQ(table(f, *find(f, "moov/trak/mdia/minf/stbl/stsz")).size(), ends ? 3u : 4u);
        if (!ends) continue;
        // The next file begins with that picture and describes it.
        const std::string b = dir.path + "/b.mp4";
        // The same maker is started again without a new initMP4Ex. The picture carries its own
        // parameter sets, which give the second file its size and its avcC.
        ASSERT_TRUE(maker.startEx(b));
        EXPECT_EQ(maker.addH264FrameEx(larger.data(), larger.size()), MP4Maker::AddResult::Written);
        ASSERT_EQ(maker.stopEx(), std::optional<std::string>(b));
        f = readFile(b);
        avc1 = *find(f, "moov/trak/mdia/minf/stbl/stsd/avc1");
        EXPECT_EQ(be16(f, avc1.body() + 24), 1280);
        EXPECT_EQ(be16(f, avc1.body() + 26), 720);
        const Bytes sps = h264test::sps(hd.sps);
        const Box avcC = *find(f, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
        EXPECT_EQ(Bytes(f.begin() + avcC.body() + 8, f.begin() + avcC.body() + 8 + sps.size()), sps);
        // One sample as long as the whole frame: its SPS and PPS stay in the media data in
        // addition to their copies in avcC.
        EXPECT_EQ(table(f, *find(f, "moov/trak/mdia/minf/stbl/stsz")), std::vector<uint32_t>{sampleSize({larger})});
    }
}

}  // namespace
