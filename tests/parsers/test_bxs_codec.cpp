// BXS wire format and byte path: login, start and PTZ packets, the login
// reply, the cutter under every split, several-frame packets walked within
// bounds, oversized and foreign packets dropped, and the address rules.
#include <gtest/gtest.h>

#include "VORudero/AllStreamParser/bxs/Bxs.h"
#include "VORudero/AllStreamParser/bxs/BxsParser.h"
#include "base/ProtocolSettings.h"
#include "tests/fakes/BxsFake.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Split.h"

namespace {

using kit::Bytes;

Bytes header(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
    return kit::ByteWriter().le32(a).le32(b).le32(c).le32(d).le32(e);
}

std::vector<std::pair<Bytes, uint32_t>> drain(BxsParser& p) {
    std::vector<std::pair<Bytes, uint32_t>> out;
    while (p.GetVideoFrameLeft() > 0) {
        FrameInfo* f = p.GetNextFrame();
        out.emplace_back(Bytes(f->pContent, f->pContent + f->nLength), f->nFrameType);
        EXPECT_EQ(f->nTimeStamp, 0u);
    }
    return out;
}

void feed(BxsParser& p, const Bytes& stream, const kit::SplitPolicy& split) {
    for (const Bytes& piece : split.split(stream)) EXPECT_EQ(p.InputData(piece.data(), piece.size()), 0);
}

using Setting = kit::ScopedSetting;

TEST(BxsRequests, BytesFollowTheTables) {
    const auto login = bxs::BuildLogin("abcdefghijkl", "pw");
    kit::ByteWriter expected;
    expected.bytes(header(18, 20, 0, 0, 0)).text("abcdefghij").fixedText("pw", 10);
    EXPECT_EQ(Bytes(login.begin(), login.end()), expected.data());
    const auto shortName = bxs::BuildLogin("abc", "");
    EXPECT_EQ(Bytes(shortName.begin() + 20, shortName.end()), kit::ByteWriter().text("abc").zeros(17).data());

    EXPECT_EQ(bxs::BuildStartRequest(2, 3), kit::Coalesce({header(15, 100, 5, 0, 0), header(11, 0, 0, 8, 0)}));
    EXPECT_EQ(bxs::BuildStartRequest(1, 0), header(11, 0, 0, 1, 0));
    EXPECT_EQ(bxs::BuildStartRequest(0, 33), header(11, 0, 0, 2, 0));  // the mask takes the channel modulo 32

    const int table[][2] = {{0, 12}, {7, 21}, {8, 22}, {9, 9}, {10, 11}, {11, 15}, {12, 11}, {3, -1}};
    for (const auto& [cmd, code] : table) EXPECT_EQ(bxs::PtzCode(cmd), code) << cmd;
    const auto ptz = bxs::BuildPtz(11, 2);
    EXPECT_EQ(Bytes(ptz.begin(), ptz.end()), header(16, 11, 2, 3, 0));

    const Bytes reply = header(10, 0xFFFFFFFE, 2, 0, 0);
    const bxs::LoginReply r = bxs::ReadLoginReply(reply);
    EXPECT_EQ(r.word0, 10u);
    EXPECT_EQ(r.word1, bxs::kRefused);
    EXPECT_EQ(r.streamMode, 2u);
    const bxs::LoginReply shortReply = bxs::ReadLoginReply(Bytes{10, 0, 0, 0, 5});
    EXPECT_EQ(shortReply.word0, 10u);
    EXPECT_EQ(shortReply.word1, 5u);  // missing bytes read as 0
    EXPECT_EQ(shortReply.streamMode, 0u);
}

TEST(BxsBytePath, SingleAndSeveralFramePacketsUnderEverySplit) {
    const Bytes f1(10, 1), f2(7, 2), f3(4, 3), key = {0, 0, 0, 1, 0x65, 9};
    const Bytes several = fakes::BxsSeveralFramePacket(0, {{'V', f1}, {'A', Bytes(5, 9)}, {'V', f2}, {'V', f3}});
    // The second frame's header 48 bytes after the first's: 36 + 10 rounded up to 48.
    EXPECT_EQ(kit::ByteReader(several).le32(56 + 48), 5u);
    const Bytes stream = kit::Coalesce({fakes::BxsMediaPacket('V', true, 0, key), header(5, 1, 2, 3, 4),
                                        fakes::BxsMediaPacket('A', false, 0, Bytes(160, 0xd5)), several,
                                        fakes::BxsMediaPacket('V', false, 1, Bytes(30, 7)),  // another channel
                                        fakes::BxsMediaPacket('V', false, 0, Bytes(3, 8))});
    const std::vector<std::pair<Bytes, uint32_t>> expected = {{key, 1}, {f1, 0}, {f2, 0}, {f3, 0}, {Bytes(3, 8), 0}};
    for (const kit::SplitPolicy& split : kit::AllSplits(stream.size(), 6)) {
        SCOPED_TRACE(split.name());
        BxsParser p;
        feed(p, stream, split);
        EXPECT_EQ(drain(p), expected);
        EXPECT_EQ(p.GetStatus(), Statue_PLAYING);
        EXPECT_EQ(p.GetAudioFrameLeft(), 0);
    }
}

TEST(BxsBytePath, OversizedAndLyingPacketsStayInBounds) {
    struct Case {
        const char* name;
        Bytes packet;
        std::vector<Bytes> frames;  // from the packet itself
    };
    const Bytes ok(8, 0x5a);
    auto several = [](uint32_t count, const Bytes& data) {
        kit::ByteWriter w;
        w.le32(2).le32(0).zeros(12).le32(static_cast<uint32_t>(data.size())).le32(0).le32(0).le32(0).le32(0);
        w.u8('V').zeros(3).le32(0).le32(0).le32(count);
        return Bytes(w.bytes(data));
    };
    auto frame = [](uint32_t announced, const Bytes& data) {
        kit::ByteWriter w;
        w.le32(announced).le32(0).le32(1).le32(0).le32(0).u8('V').zeros(3).le32(0).le32(0).le32(1);
        return Bytes(w.bytes(data));
    };
    const std::vector<Case> cases = {
        {"data length 262145 consumed and dropped", fakes::BxsMediaPacket('V', true, 0, Bytes(262145, 1)), {}},
        {"data length 262144 kept", fakes::BxsMediaPacket('V', true, 0, Bytes(262144, 1)), {Bytes(262144, 1)}},
        {"unknown kind", fakes::BxsMediaPacket('X', true, 0, Bytes(40, 1)), {}},
        {"frame count beyond the data", several(1000, frame(8, ok)), {ok}},
        {"frame longer than the data", several(2, kit::Coalesce({frame(8, ok), frame(500, Bytes(4, 1))})), {ok}},
        {"frame header cut short", several(2, kit::Coalesce({frame(8, ok), Bytes(20, 0)})), {ok}},
        {"huge frame length", several(1, frame(0xFFFFFFF0u, ok)), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BxsParser p;
        feed(p, kit::Coalesce({c.packet, fakes::BxsMediaPacket('V', false, 0, {42})}), kit::SplitPolicy::Random(5, 100000));
        std::vector<Bytes> got;
        for (const auto& [bytes, type] : drain(p)) got.push_back(bytes);
        std::vector<Bytes> want = c.frames;
        want.push_back({42});
        EXPECT_EQ(got, want);
    }
    // A packet announcing more than the buffer could ever hold, or 4 GiB: no frame
    // has that length, so sync is lost and the next media packet is read, neither
    // waiting for nor skipping that many bytes.
    for (uint32_t n : {600000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(n);
        kit::ByteWriter lying;
        lying.le32(2).zeros(16).le32(n).le32(1).zeros(12).u8('V').zeros(15).fill(3000, 3);
        for (const kit::SplitPolicy& split : {kit::SplitPolicy::Whole(), kit::SplitPolicy::Random(9, 700)}) {
            BxsParser p;
            feed(p, kit::Coalesce({lying.data(), fakes::BxsMediaPacket('V', false, 0, {43}), fakes::BxsMediaPacket('V', false, 0, {44})}),
                 split);
            EXPECT_EQ(drain(p).size(), 2u) << split.name();
        }
    }
}

// Bytes inserted into or lost from the stream leave the cutter out of step: it
// would walk the media 20 bytes at a time as "other packets" and meet the next
// head only by chance. A media head inside such a window is where it goes on.
TEST(BxsBytePath, OutOfStepStreamFindsTheNextMediaHead) {
    const Bytes data(4, 7);  // packets of 60 bytes: a walk off by 3 would never meet one
    std::vector<Bytes> parts = {fakes::BxsMediaPacket('V', true, 0, data), Bytes{0xAB, 0xCD, 0xEF}};
    for (int i = 0; i < 5; ++i) parts.push_back(fakes::BxsMediaPacket('V', false, 0, data));
    const Bytes stream = kit::Coalesce(parts);
    for (const kit::SplitPolicy& split : {kit::SplitPolicy::Whole(), kit::SplitPolicy::Random(4, 50), kit::SplitPolicy::SingleBytes()}) {
        BxsParser p;
        feed(p, stream, split);
        EXPECT_EQ(drain(p).size(), 6u) << split.name();
    }
    // Other packets of 20 bytes are still taken as they are.
    BxsParser q;
    feed(q, kit::Coalesce({header(5, 1, 2, 3, 4), header(17, 0, 0, 0, 0), fakes::BxsMediaPacket('V', false, 0, data)}),
         kit::SplitPolicy::Whole());
    EXPECT_EQ(drain(q).size(), 1u);
}

TEST(BxsParserAddress, RelayHostNameSelectsTheLookup) {
    Setting relay(vor::kBxsRelayHostName, "Relay.Example");
    struct Case {
        const char* address;
        int relayPort;
        const char* id;
    };
    const Case cases[] = {{"relay.example:BX0001", 10088, "BX0001"},
                          {"RELAY.EXAMPLE:bx-long-device-identifier", 10088, "bx-long-device-"},
                          {"relay.example", 10088, ""},
                          {"10.0.0.1", 0, ""},
                          {"relay.example.org:BX1", 0, ""}};
    for (const Case& c : cases) {
        BxsParser p;
        std::string a = c.address;
        EXPECT_EQ(p.Prepare(a.data(), 80, const_cast<char*>("u"), const_cast<char*>("p"), 0, 0), 1);
        EXPECT_EQ(p.GetStatus(), Statue_CONNECTING);
        EXPECT_EQ(p.RelayPort(), c.relayPort) << c.address;
        EXPECT_EQ(p.DeviceId(), c.id) << c.address;
    }
    // With no relay name configured nothing selects the lookup.
    Setting none(vor::kBxsRelayHostName, "");
    BxsParser p;
    EXPECT_EQ(p.Prepare(const_cast<char*>(":BX1"), 80, nullptr, nullptr, 0, 0), 1);
    EXPECT_EQ(p.RelayPort(), 0);
}

TEST(BxsParserStubs, InterfaceAnswers) {
    BxsParser p;
    EXPECT_EQ(p.GetStatus(), Statue_READY);
    EXPECT_EQ(p.GetChannelNum(), 16);
    EXPECT_EQ(p.SearchVideoFile({}, {}, 0, 0), 1);
    EXPECT_EQ(p.GetNextVideoFile(), nullptr);
    EXPECT_EQ(p.InitConnect(nullptr, 0), 1);
    EXPECT_EQ(p.ClearAllList(), 1);
    EXPECT_EQ(p.GetNextAudioFrame(), nullptr);
    EXPECT_EQ(p.DoPtzControlEx(10, 0, 0), -1);  // no session: nothing sent
    p.StopStream();                             // never started: returns at once
    EXPECT_EQ(p.GetStatus(), Statue_READY);
}

}  // namespace
