// Start codes of both lengths and the cut between coded pictures, on built
// units and on the fixture streams that x264 wrote.
#include <vector>

#include <algorithm>

#include <gtest/gtest.h>

#include "VORudero/AllStreamParser/common/AnnexB.h"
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
    for (const char* name : {"h264-cif.h264", "h264-cif-aud.h264", "h264-cif-short-codes.h264"}) {
        const Bytes b = kit::ReadFixture(name);
        ASSERT_FALSE(b.empty()) << name;
        std::vector<size_t> starts;
        annexb::AccessUnitStarts(b, &starts);
        EXPECT_EQ(starts.size(), 12u) << name;
    }
}

}  // namespace

// ---- whole pictures from chunks cut anywhere ----

struct Out {
    Bytes bytes;
    uint64_t timeUs;
};

// Feeds chunks, each with the time of the first picture beginning in it.
struct Feeder {
    explicit Feeder(size_t max = 1 << 20) : a(max, 40000) {}
    bool feed(const Bytes& chunk, bool hasTime = false, uint64_t t = 0) {
        return a.Feed(chunk, hasTime, t, 40000, [&](std::span<const uint8_t> p, uint64_t time) {
            out.push_back({Bytes(p.begin(), p.end()), time});
        });
    }
    annexb::PictureAssembler a;
    std::vector<Out> out;
};

std::vector<Bytes> pictures(const Bytes& stream) {
    std::vector<size_t> starts;
    annexb::AccessUnitStarts(stream, &starts);
    std::vector<Bytes> p;
    for (size_t i = 0; i < starts.size(); ++i)
        p.emplace_back(stream.begin() + starts[i], stream.begin() + (i + 1 < starts.size() ? starts[i + 1] : stream.size()));
    return p;
}

TEST(PictureAssembler, ChunksCutAnywhereGiveWholePictures) {
    for (const char* name : {"h264-cif.h264", "h264-cif-short-codes.h264"}) {
        for (size_t size : {size_t(1), size_t(7), size_t(2028), size_t(5000), size_t(30000)}) {
            const Bytes stream = kit::ReadFixture(name);
            const std::vector<Bytes> expected = pictures(stream);
            std::vector<size_t> starts;
            annexb::AccessUnitStarts(stream, &starts);
            Feeder f;
            // As a muxer does: a chunk has the time of the first picture that
            // begins in it; pictures are 33 ms apart.
            std::vector<bool> firstInChunk(starts.size());
            for (size_t at = 0; at < stream.size(); at += size) {
                const size_t end = std::min(stream.size(), at + size);
                const auto first = std::find_if(starts.begin(), starts.end(), [&](size_t s) { return s >= at && s < end; });
                const bool timed = first != starts.end();
                if (timed) firstInChunk[first - starts.begin()] = true;
                f.feed(Bytes(stream.begin() + at, stream.begin() + end), timed,
                       timed ? 1000000 + 33000 * (first - starts.begin()) : 0);
            }
            // The last picture waits for the next one to begin.
            ASSERT_EQ(f.out.size(), expected.size() - 1) << name << " in chunks of " << size;
            for (size_t i = 0; i < f.out.size(); ++i) {
                EXPECT_EQ(f.out[i].bytes, expected[i]) << name << " picture " << i << " in chunks of " << size;
                // The others of a chunk follow at the rate measured so far.
                if (firstInChunk[i])
                    EXPECT_EQ(f.out[i].timeUs, 1000000 + 33000 * i) << name << " picture " << i << " in chunks of " << size;
                else
                    EXPECT_GT(f.out[i].timeUs, f.out[i - 1].timeUs) << name << " picture " << i << " in chunks of " << size;
            }
        }
    }
}

TEST(PictureAssembler, PicturesOfOneChunkFollowAtTheMeasuredRate) {
    const std::vector<Bytes> p = pictures(kit::ReadFixture("h264-cif.h264"));
    Feeder f;
    // Four pictures a chunk, one time each, 20 ms apart: the first chunk's
    // later pictures take the default step, the rest the measured one. The
    // chunks begin at pictures, so from the second on they go out at once.
    for (size_t c = 0; c < 3; ++c) {
        Bytes chunk;
        for (size_t i = 0; i < 4; ++i) chunk.insert(chunk.end(), p[4 * c + i].begin(), p[4 * c + i].end());
        f.feed(chunk, true, 80000 * c);
    }
    ASSERT_EQ(f.out.size(), 12u);
    const uint64_t expected[] = {0,      40000,  80000,  120000, 80000,  100000,
                                 120000, 140000, 160000, 180000, 200000, 220000};
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(f.out[i].bytes, p[i]) << i;
        EXPECT_EQ(f.out[i].timeUs, expected[i]) << i;
    }
}

TEST(PictureAssembler, ChunksOfWholePicturesGoOutWithTheirChunk) {
    const std::vector<Bytes> p = pictures(kit::ReadFixture("h264-cif-short-codes.h264"));
    Feeder f;
    for (size_t i = 0; i < p.size(); ++i) {
        f.feed(p[i], true, 40000 * i);
        // The first waits for the second to show that chunks hold whole pictures.
        ASSERT_EQ(f.out.size(), i == 0 ? 0 : i + 1) << i;
    }
    for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(f.out[i].bytes, p[i]) << i;
}

TEST(PictureAssembler, ParameterSetsInChunksOfTheirOwnGoWithTheirPicture) {
    const Bytes sps = nal(4, 0x67), pps = nal(4, 0x68);
    Feeder f;
    for (int i = 0; i < 3; ++i) {
        f.feed(sps, true, 1000);
        f.feed(pps, true, 1000);
        f.feed(slice(4, 5, true), true, 1000);
    }
    ASSERT_EQ(f.out.size(), 3u);
    for (const Out& o : f.out) EXPECT_EQ(o.bytes, cat({sps, pps, slice(4, 5, true)}));
}

TEST(PictureAssembler, TheTailOfAPictureNotHeldIsDropped) {
    const std::vector<Bytes> p = pictures(kit::ReadFixture("h264-cif-short-codes.h264"));
    Feeder f;
    // Joined in the middle of picture 1: its second half, then pictures 2 and 3.
    const Bytes& one = p[1];
    Bytes chunk(one.begin() + one.size() / 2, one.end());
    chunk.insert(chunk.end(), p[2].begin(), p[2].end());
    EXPECT_FALSE(f.feed(chunk));
    f.feed(p[3]);
    f.feed(p[4]);
    ASSERT_EQ(f.out.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(f.out[i].bytes, p[2 + i]) << i;
}

TEST(PictureAssembler, APictureBeyondTheBoundIsDroppedAndTheNextComesThrough) {
    const Bytes big = cat({slice(4, 5, true), Bytes(5000, 0x55)});
    const Bytes small = slice(4, 1, true);
    Feeder f(4096);
    // The big picture in three chunks; the last one begins the next picture.
    f.feed(Bytes(big.begin(), big.begin() + 2000));
    f.feed(Bytes(big.begin() + 2000, big.begin() + 4000));
    f.feed(Bytes(big.begin() + 4000, big.end()));
    f.feed(small);
    f.feed(small);
    f.feed(small);
    ASSERT_GE(f.out.size(), 1u);
    for (const Out& o : f.out) EXPECT_EQ(o.bytes, small);
}
