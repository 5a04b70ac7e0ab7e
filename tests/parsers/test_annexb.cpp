// Start codes of both lengths and the kit's reference cut between coded pictures,
// on built units and on the fixture streams that x264 wrote; then the picture
// assembler against that cut.
#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "VORudero/AllStreamParser/common/AnnexB.h"
#include "tests/kit/AccessUnits.h"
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
using kit::Cat;

TEST(AnnexB, FindsStartCodesOfBothLengths) {
    struct Case {
        const char* name;
        Bytes bytes;
        size_t from, position, length;
    };
    const size_t none = annexb::kNone;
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
        {"one picture", {Cat({sps, pps, slice(4, 5, true)})}},
        {"one picture in three slices, mixed codes",
         {Cat({sps, pps, slice(4, 5, true), slice(3, 5, false), slice(3, 5, false)})}},
        {"key picture then two others, three-byte codes after the parameter sets",
         {Cat({sps, pps, slice(3, 5, true)}), slice(3, 1, true), slice(3, 1, true)}},
        {"slices of several pictures",
         {Cat({slice(4, 1, true), slice(3, 1, false)}), Cat({slice(4, 1, true), slice(3, 1, false)}), slice(3, 1, true)}},
        {"parameter sets and SEI go with the picture they precede",
         {slice(4, 1, true), Cat({sps, pps, sei, slice(3, 5, true)}), Cat({sei, slice(3, 1, true)})}},
        {"delimiters", {Cat({aud, sps, pps, slice(4, 5, true)}), Cat({aud, slice(4, 1, true), slice(4, 1, false)})}},
    };
    for (const Case& c : cases) {
        Bytes all;
        std::vector<size_t> expected;
        for (const Bytes& p : c.pictures) {
            expected.push_back(all.size());
            all.insert(all.end(), p.begin(), p.end());
        }
        std::vector<size_t> starts;
        kit::AccessUnitStarts(all, &starts);
        EXPECT_EQ(starts, expected) << c.name;
    }
}

TEST(AnnexB, BytesBeforeTheFirstCodeGoWithTheFirstPicture) {
    const Bytes b = Cat({{0xDE, 0xAD}, slice(3, 5, true), slice(3, 1, true)});
    std::vector<size_t> starts;
    kit::AccessUnitStarts(b, &starts);
    EXPECT_EQ(starts, (std::vector<size_t>{0, 2 + slice(3, 5, true).size()}));
}

// The fixtures hold twelve pictures each (ffprobe counts the same).
TEST(AnnexB, FixtureStreamsHoldTheirPictureCount) {
    for (const char* name : {"h264-cif.h264", "h264-cif-aud.h264", "h264-cif-short-codes.h264"}) {
        const Bytes b = kit::ReadFixture(name);
        ASSERT_FALSE(b.empty()) << name;
        std::vector<size_t> starts;
        kit::AccessUnitStarts(b, &starts);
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
        return a.Feed(chunk, hasTime, t, 40000, [&](const annexb::PictureAssembler::Picture& p) {
            out.push_back({Bytes(p.bytes.begin(), p.bytes.end()), p.timeUs});
        });
    }
    annexb::PictureAssembler a;
    std::vector<Out> out;
};

std::vector<Bytes> pictures(const Bytes& stream) {
    std::vector<size_t> starts;
    kit::AccessUnitStarts(stream, &starts);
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
            kit::AccessUnitStarts(stream, &starts);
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
    // later pictures take the default step, the rest the measured one.
    for (size_t c = 0; c < 3; ++c) {
        Bytes chunk;
        for (size_t i = 0; i < 4; ++i) chunk.insert(chunk.end(), p[4 * c + i].begin(), p[4 * c + i].end());
        f.feed(chunk, true, 80000 * c);
    }
    // The last waits for the next to begin.
    ASSERT_EQ(f.out.size(), 11u);
    const uint64_t expected[] = {0, 40000, 80000, 120000, 80000, 100000, 120000, 140000, 160000, 180000, 200000};
    for (size_t i = 0; i < 11; ++i) {
        EXPECT_EQ(f.out[i].bytes, p[i]) << i;
        EXPECT_EQ(f.out[i].timeUs, expected[i]) << i;
    }
}

// Pictures of units: a delimiter (or not), parameter sets before key pictures,
// two slices each, some with three-byte codes.
std::vector<Bytes> builtPictures(bool delimiters) {
    const Bytes aud = nal(4, 0x09, {0xF0}), sps = nal(4, 0x67, {0x64, 0x00, 0x1E}), pps = nal(4, 0x68, {0xEB, 0xE3});
    std::vector<Bytes> p;
    for (int i = 0; i < 8; ++i) {
        const uint8_t type = i % 4 == 0 ? 5 : 1;
        Bytes pic = delimiters ? aud : Bytes{};
        if (type == 5) pic = Cat({pic, sps, pps});
        pic = Cat({pic, slice(4, type, true), Bytes(20 + 7 * i, uint8_t(0x80 + i)), slice(i % 2 ? 3 : 4, type, false)});
        p.push_back(pic);
    }
    return p;
}

// Each case is one way to cut the same pictures into packets. Whatever the cut,
// a picture goes out whole and as soon as the bytes that show the next one's start
// are in (its first unit's header, and for a slice the byte behind), never before.
TEST(PictureAssembler, NoPictureGoesOutBeforeItIsWholeNorWaitsPastTheNextsStart) {
    struct Cut {
        const char* name;
        // Cut points in the stream, given each picture's first byte (and the end).
        std::function<std::vector<size_t>(const Bytes&, const std::vector<size_t>&)> points;
    };
    const Cut cuts[] = {
        {"one unit a packet: a delimiter, SPS and PPS alone",
         [](const Bytes& s, const std::vector<size_t>&) {
             std::vector<size_t> at;
             annexb::ForEachNal(s, [&](const annexb::Nal& n) { at.push_back(n.begin); });
             return at;
         }},
        {"one picture a packet", [](const Bytes&, const std::vector<size_t>& starts) { return starts; }},
        {"packets ending inside or just after the next picture's start code",
         [](const Bytes&, const std::vector<size_t>& starts) {
             std::vector<size_t> at;
             for (size_t i = 1; i + 1 < starts.size(); ++i) at.push_back(starts[i] + i % 7);
             return at;
         }},
        {"a picture over packets of 5 bytes",
         [](const Bytes& s, const std::vector<size_t>&) {
             std::vector<size_t> at;
             for (size_t i = 0; i < s.size(); i += 5) at.push_back(i);
             return at;
         }},
        {"three pictures a packet",
         [](const Bytes&, const std::vector<size_t>& starts) {
             std::vector<size_t> at;
             for (size_t i = 0; i < starts.size(); i += 3) at.push_back(starts[i]);
             return at;
         }},
    };
    for (bool delimiters : {true, false}) {
        const std::vector<Bytes> p = builtPictures(delimiters);
        Bytes stream;
        std::vector<size_t> starts;
        for (const Bytes& b : p) {
            starts.push_back(stream.size());
            stream.insert(stream.end(), b.begin(), b.end());
        }
        starts.push_back(stream.size());
        // The bytes that show where picture i begins are in once `fed` passes this.
        auto shown = [&](size_t i) {
            const annexb::StartCode c = annexb::FindStartCode(stream, starts[i]);
            return c.payload() + (annexb::IsVcl(annexb::NalType(stream[c.payload()])) ? 1 : 0);
        };
        for (const Cut& cut : cuts) {
            std::vector<size_t> at = cut.points(stream, starts);
            at.erase(std::remove_if(at.begin(), at.end(), [&](size_t x) { return x == 0 || x >= stream.size(); }), at.end());
            at.insert(at.begin(), 0);
            at.push_back(stream.size());
            Feeder f;
            for (size_t k = 0; k + 1 < at.size(); ++k) {
                // A packet that holds a picture's first byte carries its time.
                const auto first = std::find_if(starts.begin(), starts.end() - 1, [&](size_t s) { return s >= at[k] && s < at[k + 1]; });
                const bool timed = first != starts.end() - 1;
                EXPECT_TRUE(f.feed(Bytes(stream.begin() + at[k], stream.begin() + at[k + 1]), timed,
                                   timed ? 1000 * size_t(first - starts.begin()) : 0))
                    << cut.name;
                size_t expected = 0;
                while (expected + 1 < p.size() && shown(expected + 1) < at[k + 1]) ++expected;
                ASSERT_EQ(f.out.size(), expected) << cut.name << ", delimiters " << delimiters << ", after packet " << k;
            }
            ASSERT_EQ(f.out.size(), p.size() - 1) << cut.name;
            for (size_t i = 0; i < f.out.size(); ++i) {
                EXPECT_EQ(f.out[i].bytes, p[i]) << cut.name << ", delimiters " << delimiters << ", picture " << i;
                const size_t packet = size_t(std::upper_bound(at.begin(), at.end(), starts[i]) - at.begin()) - 1;
                if (at[packet] == starts[i] || (i > 0 && starts[i - 1] < at[packet])) {
                    EXPECT_EQ(f.out[i].timeUs, 1000 * i) << cut.name << ", picture " << i;
                }
            }
        }
    }
}

TEST(PictureAssembler, TheTailOfAPictureNotHeldIsDropped) {
    const std::vector<Bytes> p = pictures(kit::ReadFixture("h264-cif-short-codes.h264"));
    Feeder f;
    // Joined in the middle of picture 1: its second half, then pictures 2 to 5.
    const Bytes& one = p[1];
    Bytes chunk(one.begin() + one.size() / 2, one.end());
    chunk.insert(chunk.end(), p[2].begin(), p[2].end());
    EXPECT_FALSE(f.feed(chunk));
    for (size_t i = 3; i <= 5; ++i) EXPECT_TRUE(f.feed(p[i]));
    ASSERT_EQ(f.out.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(f.out[i].bytes, p[2 + i]) << i;
}

TEST(PictureAssembler, APictureBeyondTheBoundIsDroppedAndTheOthersComeThrough) {
    const size_t bound = 4096;
    const Bytes big = Cat({slice(4, 5, true), Bytes(5000, 0x55)});
    const Bytes small = Cat({slice(4, 1, true), Bytes(100, 0x66)});
    const Bytes atBound = Cat({slice(4, 1, true), Bytes(bound - slice(4, 1, true).size(), 0x77)});
    const Bytes justOver = Cat({atBound, {0x78}});
    // Beyond the bound before its first slice: the parameter sets and slices of
    // the same picture that follow are dropped with it, not taken for a picture.
    const Bytes bigLead = Cat({nal(4, 0x06, Bytes(5000, 0x55)), nal(4, 0x67), nal(4, 0x68), slice(4, 5, true)});
    const Bytes stream = Cat({small, big, small, atBound, small, justOver, small, big, small, bigLead, small});
    const struct Case {
        const char* name;
        size_t chunk;
    } cases[] = {{"in chunks below the bound", 1500}, {"in one chunk above it", stream.size()}, {"byte by byte", 1}};
    for (const Case& c : cases) {
        Feeder f(bound);
        bool whole = true;
        for (size_t at = 0; at < stream.size(); at += c.chunk)
            whole = f.feed(Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + c.chunk))) && whole;
        EXPECT_FALSE(whole) << c.name;
        // The last small one waits for a next picture.
        const std::vector<Bytes> expected = {small, small, atBound, small, small, small};
        ASSERT_EQ(f.out.size(), expected.size()) << c.name;
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(f.out[i].bytes, expected[i]) << c.name << " " << i;
    }
}
