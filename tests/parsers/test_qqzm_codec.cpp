// QQZM wire format and byte path: the request bytes, the cutter with its
// resynchronisation under every split, fragments joined by frame number, the
// audio gate, the login answer's statuses and the bounds on frames.
#include <gtest/gtest.h>

#include "VORudero/AllStreamParser/qqzm/Qqzm.h"
#include "VORudero/AllStreamParser/qqzm/QqzmParser.h"
#include "tests/fakes/QqzmFake.h"
#include "tests/kit/Split.h"

namespace {

using kit::Bytes;

Bytes video(uint8_t number, const Bytes& data) { return fakes::QqzmPacket(0x12, kit::ByteWriter().u8(1).u8(number).bytes(data)); }
Bytes audio(const Bytes& data) { return fakes::QqzmPacket(0x12, kit::ByteWriter().u8(2).u8(0).le32(0xdeadbeef).bytes(data)); }
Bytes loginAnswer(uint8_t status, uint8_t audioFormat) {
    return fakes::QqzmPacket(0x11, kit::ByteWriter().u8(status).u8(25).u8(1).u8(audioFormat).u8(0).le16(768));
}

void feed(QqzmParser& p, const Bytes& stream, const kit::SplitPolicy& split) {
    for (const Bytes& piece : split.split(stream)) p.FeedAssembly(piece.data(), piece.size());
}

std::vector<Bytes> drain(QqzmParser& p) {
    std::vector<Bytes> out;
    while (FrameInfo* f = p.GetNextFrame()) {
        out.emplace_back(f->pContent, f->pContent + f->nLength);
        EXPECT_EQ(f->nFrameType, 1u);
        EXPECT_EQ(f->nCodecType, CODEC_H264);
        EXPECT_EQ(f->nTimeStamp, 0u);
    }
    return out;
}

TEST(QqzmRequests, BytesOfTheExamples) {
    const auto start = qqzm::BuildStartVideo();
    EXPECT_EQ(Bytes(start.begin(), start.end()), (Bytes{0x40, 0x21, 0x08, 0x00, 0x02, 0x03, 0x6E, 0x23}));
    const auto ptz = qqzm::BuildPtz(static_cast<uint8_t>(qqzm::PtzCode(9)));
    EXPECT_EQ(Bytes(ptz.begin(), ptz.end()),
              (Bytes{0x40, 0x21, 0x0E, 0x00, 0x46, 0x01, 0x02, 0x03, 0x02, 0x02, 0xFF, 0x00, 0xBE, 0x23}));
    const uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 200};
    const auto login = qqzm::BuildLogin(block);
    EXPECT_EQ(login[2], 15);
    EXPECT_EQ(login[4], 1);
    EXPECT_EQ(login[13], (113 + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 200) % 256);
    EXPECT_EQ(login[14], '#');
    // The device's packets built by the fake's own builder carry the same sum.
    EXPECT_EQ(fakes::QqzmPacket(2, {3}), Bytes(start.begin(), start.end()));

    const int table[][2] = {{0, 17}, {5, 12}, {6, 13}, {9, 1}, {10, 2}, {11, 3}, {12, 4}, {16, 15}, {17, 14}, {3, -1}};
    for (const auto& [cmd, code] : table) EXPECT_EQ(qqzm::PtzCode(cmd), code) << cmd;

    // Six password bytes, the rest zero; a field cleared first leaves nothing of a longer password.
    char field[256] = "abc";
    EXPECT_EQ(qqzm::LoginBlock(field), (std::array<uint8_t, 8>{'a', 'b', 'c', 0, 0, 0, 0, 0}));
    std::strcpy(field, "12345678");
    EXPECT_EQ(qqzm::LoginBlock(field), (std::array<uint8_t, 8>{'1', '2', '3', '4', '5', '6', 0, 0}));

    uint8_t key[16];
    EXPECT_TRUE(qqzm::ParseKey("0123456789abcdefFEDCBA9876543210", key));
    EXPECT_EQ(key[15], 0x10);
    EXPECT_FALSE(qqzm::ParseKey("", key));
    EXPECT_FALSE(qqzm::ParseKey("0123456789abcdefFEDCBA987654321g", key));
}

TEST(QqzmCutter, ResyncCases) {
    struct Case {
        const char* name;
        Bytes bytes;
        qqzm::Cut::Kind kind;
        size_t length;
    };
    const Bytes p = fakes::QqzmPacket(0x14, {5});
    const std::vector<Case> cases = {
        {"whole packet", p, qqzm::Cut::Packet, 8},
        {"short", Bytes(p.begin(), p.end() - 1), qqzm::Cut::NeedMore, 0},
        {"noise before", kit::ByteWriter().text("xy").bytes(p), qqzm::Cut::Skip, 2},
        {"length below 7", kit::ByteWriter().text("@!").le16(6).u8(1).bytes(p), qqzm::Cut::Skip, 1},
        {"length 0", kit::ByteWriter().text("@!").le16(0).u8(1), qqzm::Cut::Skip, 1},
        {"no mark", kit::ByteWriter().text("abcdef"), qqzm::Cut::Skip, 6},
        {"trailing @ kept", kit::ByteWriter().text("abcde@"), qqzm::Cut::Skip, 5},
        {"@! at the very end", kit::ByteWriter().text("abcd@!"), qqzm::Cut::Skip, 4},
        {"lone @", kit::ByteWriter().text("@"), qqzm::Cut::NeedMore, 0},
    };
    for (const Case& c : cases) {
        const qqzm::Cut cut = qqzm::CutPacket(c.bytes);
        EXPECT_EQ(cut.kind, c.kind) << c.name;
        EXPECT_EQ(cut.length, c.length) << c.name;
    }
}

// Two fragments of frame 7 and one of frame 8 deliver one frame of the two
// fragments; frame 8 waits. Noise, a too-short "@!", and a mark split at the end
// of a read are all resynchronised, under every split.
TEST(QqzmBytePath, FragmentsJoinedByNumberUnderEverySplit) {
    const Bytes a(300, 0x11), b(200, 0x22), c(50, 0x33);
    const Bytes stream = kit::Coalesce({kit::ByteWriter().text("junk@"), video(7, a), kit::ByteWriter().text("@!").le16(3),
                                        video(7, b), kit::ByteWriter().text("zz@"), video(8, c)});
    Bytes joined(a);
    joined.insert(joined.end(), b.begin(), b.end());
    for (const kit::SplitPolicy& split : kit::AllSplits(stream.size(), 6)) {
        SCOPED_TRACE(split.name());
        QqzmParser p;
        feed(p, stream, split);
        EXPECT_EQ(drain(p), std::vector<Bytes>{joined});
        EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
        // The next number completes frame 8.
        feed(p, video(9, {1}), kit::SplitPolicy::Whole());
        EXPECT_EQ(drain(p), std::vector<Bytes>{c});
    }
}

TEST(QqzmBytePath, AudioOnlyWhileTheAnswerAnnouncesIt) {
    QqzmParser p;
    const Bytes samples(160, 0xd5);
    feed(p, audio(samples), kit::SplitPolicy::Whole());
    EXPECT_EQ(p.GetAudioFrameLeft(), 0);  // no login answer yet
    feed(p, kit::Coalesce({loginAnswer(1, 0), audio(samples)}), kit::SplitPolicy::SingleBytes());
    EXPECT_EQ(p.GetAudioFrameLeft(), 0);
    feed(p, kit::Coalesce({loginAnswer(1, 1), audio(samples), audio({1, 2, 3}), audio({})}), kit::SplitPolicy::Random(3, 9));
    ASSERT_EQ(p.GetAudioFrameLeft(), 2);  // the empty frame is not queued
    FrameInfo* f = p.GetNextAudioFrame();
    EXPECT_EQ(Bytes(f->pContent, f->pContent + f->nLength), samples);
    EXPECT_EQ(f->nCodecType, CODEC_G711A);
    EXPECT_EQ(f->nFrameType, 1u);
    qqzm::StreamInfo info;
    ASSERT_TRUE(p.StreamInfo(&info));
    EXPECT_EQ(info.bitRate, 768);
    EXPECT_EQ(info.frameRate, 25);
}

TEST(QqzmBytePath, LoginAnswerStatuses) {
    const std::pair<uint8_t, int> table[] = {{1, Statue_CONNECTED}, {2, Statue_MAX_USER}, {3, Statue_CONNECTED}, {4, Statue_PASSWORD_ERROR}};
    for (const auto& [answer, status] : table) {
        QqzmParser p;
        p.SetStatus(Statue_CONNECTED);
        feed(p, loginAnswer(answer, 1), kit::SplitPolicy::Whole());
        EXPECT_EQ(p.GetStatus(), status) << int(answer);
    }
    // A short answer is not read past its end and changes nothing.
    QqzmParser p;
    p.SetStatus(Statue_CONNECTED);
    feed(p, fakes::QqzmPacket(0x11, {4, 25}), kit::SplitPolicy::Whole());
    EXPECT_EQ(p.GetStatus(), Statue_CONNECTED);
    EXPECT_FALSE(p.StreamInfo(nullptr));
}

TEST(QqzmBytePath, FrameOutgrowingItsBufferIsDroppedAndTheNextArrives) {
    QqzmParser p;
    const Bytes chunk(60000, 0x44);
    Bytes stream;
    for (int i = 0; i < 10; ++i) {  // 600000 bytes for frame 1: over the 512 KiB frame buffer
        const Bytes v = video(1, chunk);
        stream.insert(stream.end(), v.begin(), v.end());
    }
    for (const Bytes& v : {video(2, {5, 6, 7}), video(3, {8})}) stream.insert(stream.end(), v.begin(), v.end());
    feed(p, stream, kit::SplitPolicy::Random(11, 70000));
    EXPECT_EQ(drain(p), std::vector<Bytes>{Bytes({5, 6, 7})});

    // More than the assembly holds in one read: dropped with status -11, and the path goes on.
    QqzmParser q;
    const Bytes big(qqzm::kAssemblySize + 1, 0);
    q.FeedAssembly(big.data(), big.size());
    EXPECT_EQ(q.GetStatus(), Statue_BUFFER_OVERFLOW);
    feed(q, kit::Coalesce({video(1, {1}), video(2, {2})}), kit::SplitPolicy::Whole());
    EXPECT_EQ(drain(q), std::vector<Bytes>{Bytes{1}});
}

TEST(QqzmParser, InterfaceDefaultsAndStubs) {
    QqzmParser p;
    EXPECT_EQ(p.GetStatus(), Statue_READY);
    EXPECT_EQ(p.GetChannelNum(), 0);
    EXPECT_EQ(p.SwitchChannel(0), 0);
    EXPECT_EQ(p.SwitchChannel(3), 0);
    EXPECT_EQ(p.GetStatus(), Statue_CHANNEL_ERROR);
    EXPECT_EQ(p.DoLogin(), 1);
    EXPECT_EQ(p.SearchVideoFile({}, {}, 0, 0), 0);
    EXPECT_EQ(p.PlayVideoFile({}), 1);
    EXPECT_EQ(p.GetNextVideoFile(), nullptr);
    EXPECT_EQ(p.GetNextAlarm(), nullptr);
    EXPECT_EQ(p.ClearAllList(), 0);
    p.StopStream();
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
}

}  // namespace
