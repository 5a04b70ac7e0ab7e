// Start codes of both lengths and the cut between coded pictures, on built
// units and on the fixture streams that x264 wrote.
#include <vector>

#include <gtest/gtest.h>

#include "VORudero/AllStreamParser/AnnexB.h"
#include "tests/kit/Bytes.h"

namespace {

using kit::Bytes;

// One NAL unit behind a start code of `code` bytes; `body` follows the header.
Bytes nal(int code, uint8_t header, Bytes body = {0x88, 0x84}) {
    Bytes b(code == 4 ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1});
    b.push_back(header);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
// A slice: first_mb_in_slice 0 is a leading 1 bit, anything else a leading 0.
Bytes slice(int code, uint8_t type, bool firstMb) { return nal(code, uint8_t(0x60 | type), {uint8_t(firstMb ? 0x88 : 0x12), 0x34}); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

TEST(AnnexB, FindsStartCodesOfBothLengths) {
    struct Case {
        const char* name;
        Bytes bytes;
        size_t from, position, length;
    };
    const size_t none = static_cast<size_t>(-1);
    const Case cases[] = {
        {"three", {0xAA, 0, 0, 1, 0x65}, 0, 1, 3},
        {"four", {0xAA, 0, 0, 0, 1, 0x65}, 0, 1, 4},
        {"four at the start", {0, 0, 0, 1, 0x67}, 0, 0, 4},
        {"zero before the search is not taken", {0, 0, 0, 1, 0x67}, 1, 1, 3},
        {"two zeros and a two are no code", {0, 0, 2, 0, 0, 3, 1}, 0, none, 0},
        {"a code at the very end", {0x41, 0, 0, 1}, 0, 1, 3},
        {"too short", {0, 1}, 0, none, 0},
        {"the second after the first", {0, 0, 1, 0x65, 0x11, 0, 0, 0, 1, 0x41}, 3, 5, 4},
        {"long zero run", {0, 0, 0, 0, 0, 1, 9}, 0, 2, 4},
    };
    for (const Case& c : cases) {
        const annexb::StartCode s = annexb::FindStartCode(c.bytes, c.from);
        EXPECT_EQ(s.position, c.position) << c.name;
        if (c.position != none) {
            EXPECT_EQ(s.length, c.length) << c.name;
        }
    }
}

TEST(AnnexB, CutsBetweenCodedPictures) {
    const Bytes sps = nal(4, 0x67), pps = nal(4, 0x68), sei = nal(3, 0x06), aud = nal(4, 0x09, {0xF0});
    struct Case {
        const char* name;
        std::vector<Bytes> pictures;  // each picture's bytes; the cut must fall between them
    };
    const Case cases[] = {
        {"one picture", {cat({sps, pps, slice(4, 5, true)})}},
        {"one picture in three slices, mixed codes",
         {cat({sps, pps, slice(4, 5, true), slice(3, 5, false), slice(3, 5, false)})}},
        {"key picture then two others, three-byte codes after the parameter sets",
         {cat({sps, pps, slice(3, 5, true)}), slice(3, 1, true), slice(3, 1, true)}},
        {"slices of several pictures",
         {cat({slice(4, 1, true), slice(3, 1, false)}), cat({slice(4, 1, true), slice(3, 1, false)}), slice(3, 1, true)}},
        {"parameter sets and SEI go with the picture they precede",
         {slice(4, 1, true), cat({sps, pps, sei, slice(3, 5, true)}), cat({sei, slice(3, 1, true)})}},
        {"delimiters", {cat({aud, sps, pps, slice(4, 5, true)}), cat({aud, slice(4, 1, true), slice(4, 1, false)})}},
    };
    for (const Case& c : cases) {
        Bytes all;
        std::vector<size_t> expected;
        for (const Bytes& p : c.pictures) {
            expected.push_back(all.size());
            all.insert(all.end(), p.begin(), p.end());
        }
        std::vector<size_t> starts;
        annexb::AccessUnitStarts(all, &starts);
        EXPECT_EQ(starts, expected) << c.name;
    }
}

TEST(AnnexB, BytesBeforeTheFirstCodeGoWithTheFirstPicture) {
    const Bytes b = cat({{0xDE, 0xAD}, slice(3, 5, true), slice(3, 1, true)});
    std::vector<size_t> starts;
    annexb::AccessUnitStarts(b, &starts);
    EXPECT_EQ(starts, (std::vector<size_t>{0, 2 + slice(3, 5, true).size()}));
}

// The fixtures hold twelve pictures each (ffprobe counts the same).
TEST(AnnexB, FixtureStreamsHoldTheirPictureCount) {
    for (const char* name : {"h264-cif.h264", "h264-cif-aud.h264", "h264-cif-slices.h264"}) {
        const Bytes b = kit::ReadFixture(name);
        ASSERT_FALSE(b.empty()) << name;
        std::vector<size_t> starts;
        annexb::AccessUnitStarts(b, &starts);
        EXPECT_EQ(starts.size(), 12u) << name;
    }
}

}  // namespace
