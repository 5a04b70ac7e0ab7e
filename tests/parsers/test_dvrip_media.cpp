// DVRIP media: the claim's answer, message and unit cutting under every split,
// resync, time stamps, and the live stream from the fake device.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "VORudero/AllStreamParser/dvrip/HzxmParser.h"
#include "tests/fakes/DvripFake.h"
#include "tests/fakes/DvripWire.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Split.h"
#include "tests/kit/Wait.h"
#include "tests/parsers/LogCapture.h"

namespace {

using namespace std::chrono_literals;
namespace wire = fakes::dvrip;

struct Frame {
    kit::Bytes bytes;
    uint32_t type;
    uint32_t codec;
    uint32_t stamp;
};

std::vector<Frame> drainVideo(HzxmParser& p) {
    std::vector<Frame> out;
    while (FrameInfo* f = p.GetNextFrame())
        out.push_back({kit::Bytes(f->pContent, f->pContent + f->nLength), f->nFrameType, f->nCodecType, f->nTimeStamp});
    return out;
}

std::vector<Frame> drainAudio(HzxmParser& p) {
    std::vector<Frame> out;
    while (FrameInfo* f = p.GetNextAudioFrame())
        out.push_back({kit::Bytes(f->pContent, f->pContent + f->nLength), f->nFrameType, f->nCodecType, 0});
    return out;
}

kit::Bytes claimAnswer() { return wire::TextMessage(1414, 3, "{ \"Name\" : \"\", \"Ret\" : 100 }\n"); }

// The unit stream cut into media messages of `size` bytes.
kit::Bytes mediaMessages(const kit::Bytes& units, size_t size) {
    kit::Bytes out;
    for (size_t at = 0; at < units.size(); at += size) {
        const size_t k = std::min(size, units.size() - at);
        const kit::Bytes m = wire::Message(1412, 3, units.data() + at, k);
        out.insert(out.end(), m.begin(), m.end());
    }
    return out;
}

struct Gop {
    kit::Bytes units;
    std::vector<kit::Bytes> video;  // expected payloads in order
    std::vector<uint32_t> types;
    size_t audio = 0;
};

// The fixture's access units as I/P units, an audio unit after each picture.
Gop fixtureGop(const kit::Bytes& file, wire::PackedClock clock, bool otherUnits = false) {
    Gop g;
    const uint8_t alaw[160] = {0xd5};
    for (const wire::AccessUnit& au : wire::CutAccessUnits(file)) {
        const uint8_t* p = file.data() + au.offset;
        if (au.idr && otherUnits) {
            const uint8_t junk[5] = {1, 2, 3, 4, 5};
            const kit::Bytes o = wire::OtherUnit(junk, sizeof junk);
            g.units.insert(g.units.end(), o.begin(), o.end());
        }
        const kit::Bytes u = au.idr ? wire::IFrameUnit(clock.packed(), p, au.length) : wire::PFrameUnit(p, au.length);
        if (au.idr) clock.advance(1);
        g.units.insert(g.units.end(), u.begin(), u.end());
        g.video.emplace_back(p, p + au.length);
        g.types.push_back(au.idr ? 1 : 0);
        const kit::Bytes a = wire::AudioUnit(alaw, sizeof alaw);
        g.units.insert(g.units.end(), a.begin(), a.end());
        ++g.audio;
    }
    return g;
}

void feed(HzxmParser& p, const std::vector<kit::Bytes>& pieces) {
    for (const kit::Bytes& piece : pieces) p.InputFrameData(piece.data(), static_cast<int>(piece.size()));
}

void expectGop(HzxmParser& p, const Gop& g, uint32_t stamp, const std::string& what) {
    const auto video = drainVideo(p);
    ASSERT_EQ(video.size(), g.video.size()) << what;
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(video[i].bytes, g.video[i]) << what << " frame " << i;
        EXPECT_EQ(video[i].type, g.types[i]) << what << " frame " << i;
        EXPECT_EQ(video[i].codec, uint32_t(CODEC_H264)) << what;
        EXPECT_EQ(video[i].stamp, stamp) << what << " frame " << i;
    }
    const auto audio = drainAudio(p);
    EXPECT_EQ(audio.size(), g.audio) << what;
    for (const Frame& a : audio) {
        EXPECT_EQ(a.codec, CODEC_G711A) << what;
        EXPECT_EQ(a.bytes.size(), 160u) << what;
    }
}

TEST(DvripMedia, SmallGroupOfPicturesUnderEverySplit) {
    // A synthetic group small enough to cut at every offset.
    const uint8_t idr[] = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 9, 9, 9};
    // Units of 16 bytes or more: a shorter one waits for the next bytes before it is cut.
    const uint8_t p1[] = {0, 0, 0, 1, 0x41, 7, 7, 7, 7};
    const uint8_t p2[] = {0, 0, 0, 1, 0x41, 8, 8, 8, 8};
    const uint8_t a[] = {0xd5, 0xd5, 0xd5, 0xd5, 0xd5, 0xd5, 0xd5, 0xd5};
    wire::PackedClock clock(2013, 5, 1, 10, 20, 30);
    const kit::Bytes units = kit::Coalesce({wire::IFrameUnit(clock.packed(), idr, sizeof idr), wire::PFrameUnit(p1, sizeof p1),
                                            wire::AudioUnit(a, sizeof a), wire::PFrameUnit(p2, sizeof p2)});
    // Units split across messages, then every cut of the byte stream.
    const kit::Bytes stream = kit::Coalesce({claimAnswer(), mediaMessages(units, 13)});
    for (const kit::SplitPolicy& split : kit::AllSplits(stream.size())) {
        HzxmParser p;
        feed(p, split.split(stream));
        const auto video = drainVideo(p);
        ASSERT_EQ(video.size(), 3u) << split.name();
        EXPECT_EQ(video[0].bytes, kit::Bytes(idr, idr + sizeof idr)) << split.name();
        EXPECT_EQ(video[2].bytes, kit::Bytes(p2, p2 + sizeof p2)) << split.name();
        EXPECT_EQ(video[0].type, 1u);
        EXPECT_EQ(video[1].type, 0u);
        EXPECT_EQ(video[2].stamp, (10 * 3600 + 20 * 60 + 30) * 1000u) << split.name();
        EXPECT_EQ(drainAudio(p).size(), 1u) << split.name();
        EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
    }
}

TEST(DvripMedia, FixtureStreamUnderRandomSplits) {
    const kit::Bytes file = kit::ReadFixture("h264-cif.h264");
    const Gop g = fixtureGop(file, wire::PackedClock(2013, 5, 1, 8, 0, 0), true);
    const kit::Bytes stream = kit::Coalesce({claimAnswer(), mediaMessages(g.units, 3000)});
    std::vector<kit::SplitPolicy> splits = {kit::SplitPolicy::Whole(), kit::SplitPolicy::SingleBytes()};
    for (uint32_t seed = 1; seed <= 6; ++seed) splits.push_back(kit::SplitPolicy::Random(seed, 1 + seed * 900));
    for (const kit::SplitPolicy& split : splits) {
        HzxmParser p;
        feed(p, split.split(stream));
        expectGop(p, g, 8 * 3600 * 1000, split.name());
    }
}

TEST(DvripMedia, ClaimAnswerIsConsumedOnceAndJunkBeforeSyncDropped) {
    const uint8_t pic[] = {0, 0, 0, 1, 0x41, 5, 5, 5, 5, 5};
    const kit::Bytes m = mediaMessages(wire::PFrameUnit(pic, sizeof pic), 64);
    // Answer, then half a message (no sync there), then whole messages.
    const kit::Bytes half(m.begin() + 5, m.end());
    HzxmParser p;
    feed(p, {kit::Coalesce({claimAnswer(), half, m, m})});
    EXPECT_EQ(drainVideo(p).size(), 2u);

    // A first message of any other id is still taken as the answer.
    HzxmParser q;
    feed(q, {m, m});
    EXPECT_EQ(drainVideo(q).size(), 1u);
}

TEST(DvripMedia, FramingErrorResyncsAndUnitLossRestarts) {
    const uint8_t pic[] = {0, 0, 0, 1, 0x41, 5, 5, 5, 5, 5};
    const kit::Bytes good = mediaMessages(wire::PFrameUnit(pic, sizeof pic), 64);
    kit::Bytes badMark = good;
    badMark[1] = 2;  // version other than 1
    const kit::Bytes junk = kit::ByteWriter().fill(77, 0xAB);
    for (const kit::Bytes& bad : {badMark, junk}) {
        HzxmParser p;
        // After the error the next message is the "answer" again, then sync, then frames.
        feed(p, {kit::Coalesce({claimAnswer(), good}), bad, good, good, good});
        EXPECT_EQ(drainVideo(p).size(), 3u);
    }
    // After the error the stream resumes in the middle of a message: only the next
    // chunk is dropped, not as much as a length read from there would claim.
    kit::Bytes many;
    for (int i = 0; i < 200; ++i) many = kit::Coalesce({many, good});
    for (const kit::SplitPolicy& split : {kit::SplitPolicy::Random(9, 200), kit::SplitPolicy::Random(4, 1500)}) {
        HzxmParser p;
        feed(p, {kit::Coalesce({claimAnswer(), good}), badMark});
        size_t frames = drainVideo(p).size();
        const std::vector<kit::Bytes> rest = split.split(kit::Bytes(many.begin() + 7, many.end()));
        for (const kit::Bytes& piece : rest) {
            feed(p, {piece});
            frames += drainVideo(p).size();  // taken as they come, as the decode thread does
        }
        const size_t lost = (rest[0].size() + good.size() - 1) / good.size() + 2;
        EXPECT_GE(frames, 1 + 200 - lost) << split.name();
    }

    // A unit without a start code or of an unknown kind is a loss; the next message
    // starting a unit is parsed again.
    kit::Bytes noStart = wire::PFrameUnit(pic, sizeof pic);
    noStart[2] = 2;
    const uint8_t unknownKind[16] = {0, 0, 1, 0xFB};
    for (const kit::Bytes& badUnit : {noStart, kit::Bytes(unknownKind, unknownKind + 16)}) {
        HzxmParser p;
        const kit::Bytes padded = kit::Coalesce({badUnit, kit::Bytes(16, 0)});
        feed(p, {claimAnswer(), good, mediaMessages(padded, 4096), good});
        EXPECT_EQ(drainVideo(p).size(), 2u);
    }
    // An empty message is consumed and yields nothing.
    HzxmParser e;
    feed(e, {claimAnswer(), wire::Message(1412, 3, nullptr, 0), good});
    EXPECT_EQ(drainVideo(e).size(), 1u);
}

// A length that no buffer holds is lost sync: cutting goes on at the next media
// header (or the next unit mark), neither waiting for that many bytes nor
// dropping what follows in the chunk, nor taking the next chunk as a claim's answer.
TEST(DvripMedia, LengthNoBufferHoldsSkipsToTheNextMark) {
    const uint8_t pic[] = {0, 0, 0, 1, 0x41, 5, 5, 5, 5, 5};
    const kit::Bytes good = mediaMessages(wire::PFrameUnit(pic, sizeof pic), 64);
    for (uint32_t n : {512u * 1024u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        kit::Bytes huge = good;
        for (int i = 0; i < 4; ++i) huge[16 + i] = static_cast<uint8_t>(n >> (8 * i));
        HzxmParser p;
        // The bad message in the middle of one chunk, good ones on both sides and after.
        feed(p, {claimAnswer(), kit::Coalesce({good, huge, good, good}), good});
        EXPECT_EQ(drainVideo(p).size(), 4u) << n;
    }
    // Units: one whose length no buffer holds, then two good ones in the same payload.
    const uint8_t alaw[8] = {0xd5};
    kit::Bytes hugeUnit = wire::PFrameUnit(pic, sizeof pic);
    hugeUnit[4] = hugeUnit[5] = hugeUnit[6] = hugeUnit[7] = 0xFF;
    const kit::Bytes payload = kit::Coalesce({hugeUnit, wire::PFrameUnit(pic, sizeof pic), wire::AudioUnit(alaw, sizeof alaw),
                                              wire::PFrameUnit(pic, sizeof pic), kit::Bytes(16, 0)});
    for (size_t size : {64u, 4096u}) {
        HzxmParser p;
        feed(p, {claimAnswer(), mediaMessages(payload, size)});
        EXPECT_EQ(drainVideo(p).size(), 2u) << size;
        EXPECT_EQ(drainAudio(p).size(), 1u) << size;
    }
}

TEST(DvripMedia, TimeStampsAcrossMidnightAndPFramesCarryTheIFrameTime) {
    const uint8_t idr[] = {0, 0, 0, 1, 0x65, 1};
    const uint8_t pf[] = {0, 0, 0, 1, 0x41, 2, 2, 2, 2};
    wire::PackedClock clock(2013, 12, 31, 23, 59, 59);
    kit::Bytes units = kit::Coalesce({wire::IFrameUnit(clock.packed(), idr, sizeof idr), wire::PFrameUnit(pf, sizeof pf)});
    clock.advance(1);
    units = kit::Coalesce({units, wire::IFrameUnit(clock.packed(), idr, sizeof idr), wire::PFrameUnit(pf, sizeof pf)});
    HzxmParser p;
    feed(p, {claimAnswer(), mediaMessages(units, 1000)});
    const auto v = drainVideo(p);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].stamp, 86399000u);
    EXPECT_EQ(v[1].stamp, 86399000u);
    EXPECT_EQ(v[2].stamp, 0u);
    EXPECT_EQ(v[3].stamp, 0u);
}

TEST(DvripMedia, PerChunkLinesAreDebugChatterAndProblemsAreWarnings) {
    const uint8_t pic[] = {0, 0, 0, 1, 0x41, 5, 5, 5, 5, 5};
    const kit::Bytes good = mediaMessages(wire::PFrameUnit(pic, sizeof pic), 64);
    kit::Bytes bad = good;
    bad[1] = 2;
    const std::vector<kit::Bytes> chunks = {claimAnswer(), good, good, bad};
    {
        testlog::LogCapture log(vor::LogLevel::Info);  // the default level
        HzxmParser p;
        feed(p, chunks);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, vor::LogLevel::Warning);
        EXPECT_EQ(lines[0].text, "data parser error,reset and restart\t数据解析出现异常，重置后重新开始\n");
    }
    testlog::LogCapture log(vor::LogLevel::Debug);
    HzxmParser p;
    feed(p, chunks);
    int perChunk = 0;
    for (const auto& line : log.lines()) {
        ASSERT_FALSE(line.text.empty());
        EXPECT_EQ(line.text.back(), '\n');
        if (line.text == "InputFrameData\n") {
            EXPECT_EQ(line.level, vor::LogLevel::Debug);
            ++perChunk;
        }
    }
    EXPECT_EQ(perChunk, 4);
}

// ---- over the socket ----

fakes::FakeOptions options() {
    fakes::FakeOptions o;
    o.password = "pw";
    return o;
}

int prepare(HzxmParser& p, uint16_t port) {
    char addr[] = "127.0.0.1";
    char user[] = "admin";
    char pw[] = "pw";
    return p.Prepare(addr, port, user, pw, 1, 1);
}

TEST(DvripLive, StreamArrivesIntactThroughTheSocket) {
    kit::ScopedLimits clock({.sleepPercent = 10});
    const kit::Bytes file = kit::ReadFixture("h264-cif.h264");
    const std::vector<kit::SplitPolicy> splits = {kit::SplitPolicy::Whole(), kit::SplitPolicy::Random(5, 300)};
    for (const kit::SplitPolicy& split : splits) {
        fakes::DvripFake fake(options(), {.streamPath = VOR_FIXTURE_DIR "/h264-cif.h264",
                                          .framesPerSecond = 100,
                                          .mediaPayloadSize = 1000,
                                          .segmentSplit = split});
        HzxmParser p;
        ASSERT_EQ(prepare(p, fake.port()), 1);
        ASSERT_EQ(p.StartStream(), 1);
        EXPECT_EQ(p.StartStream(), 0);  // already started

        // Claim on its own connection, start on the command connection, once.
        ASSERT_TRUE(fake.waitRequests(1410, 1));
        const auto claims = fake.requests(1413);
        ASSERT_EQ(claims.size(), 1u);
        EXPECT_NE(claims[0].connection, fake.requests(1000)[0].connection);
        EXPECT_NE(claims[0].body.find("\"Channel\" : 1"), std::string::npos);
        EXPECT_NE(claims[0].body.find("\"StreamType\" : \"Extra\""), std::string::npos);

        const auto units = wire::CutAccessUnits(file);
        std::vector<Frame> got;
        kit::waitFor([&] {
            for (Frame& f : drainVideo(p)) got.push_back(std::move(f));
            return got.size() >= units.size();
        }, 10s * kit::kSlow);
        ASSERT_EQ(got.size(), units.size()) << split.name();
        for (size_t i = 0; i < units.size(); ++i) {
            EXPECT_EQ(got[i].bytes, kit::Bytes(file.begin() + units[i].offset, file.begin() + units[i].offset + units[i].length));
            EXPECT_EQ(got[i].type, units[i].idr ? 1u : 0u);
        }
        EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
        EXPECT_GT(p.GetAudioFrameLeft(), 0);
        EXPECT_EQ(fake.requests(1410).size(), 1u);
        p.StopStream();
        EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
    }
}

TEST(DvripLive, IdleAndDroppedConnection) {
    kit::ScopedLimits clock({.sleepPercent = 3});  // the 9 s idle limit in about 0.3 s
    const std::string path = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264";
    {
        fakes::DvripFake fake(options(), {.streamPath = path, .framesPerSecond = 200});
        HzxmParser p;
        ASSERT_EQ(prepare(p, fake.port()), 1);
        ASSERT_EQ(p.StartStream(), 1);
        ASSERT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_PLAYING; }, 5s * kit::kSlow));
        fake.pauseStream();
        EXPECT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_NODATA_ERROR; }, 5s * kit::kSlow)) << p.GetStatus();
        EXPECT_EQ(p.StartStream(), 0);  // until stopped
        p.StopStream();
    }
    {
        kit::ScopedLimits slower({.sleepPercent = 30});  // the drop must come before the idle limit
        fakes::DvripFake fake(options(), {.streamPath = path, .framesPerSecond = 50, .loop = true});
        HzxmParser p;
        ASSERT_EQ(prepare(p, fake.port()), 1);
        ASSERT_EQ(p.StartStream(), 1);
        ASSERT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_PLAYING; }, 5s * kit::kSlow));
        fake.dropConnections();
        EXPECT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_NET_ERROR; }, 5s * kit::kSlow)) << p.GetStatus();
        p.StopStream();
        EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
    }
}

TEST(DvripLive, NoRightToWatch) {
    kit::ScopedLimits clock({.sleepPercent = 10});
    fakes::DvripFake fake(options(), {.monitorResult = 107, .streamPath = VOR_FIXTURE_DIR "/h264-cif.h264"});
    HzxmParser p;
    ASSERT_EQ(prepare(p, fake.port()), 1);
    ASSERT_EQ(p.StartStream(), 1);
    EXPECT_TRUE(kit::waitFor([&] { return p.GetStatus() == Statue_NO_RIGHT; }, 5s * kit::kSlow)) << p.GetStatus();
}

}  // namespace

namespace {

// With no stream started there is no media thread to wait for.
TEST(DvripMedia, WaitMediaStopReturnsOnAParserThatNeverStreamed) {
    HzxmParser p;
    p.WaitMediaStop();
    SUCCEED();
}

}  // namespace
