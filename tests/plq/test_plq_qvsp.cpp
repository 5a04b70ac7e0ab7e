// QVSP wire codec and the channel's packet path (fed directly, no link): login
// reply reading, packet cutting under every split, each packet type and size
// check, framing errors, callbacks swapped while media flows.
#include "plq/PLQ_VPI_QVSP.h"
#include "tests/fakes/QvspFake.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Split.h"
#include "tests/plq/QvspTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using kit::Bytes;
using plqtest::PlqLogCapture;

// Both texts are counted in the captured log, so they must follow the channel's wording letter for
// letter, spelling included.
const char* const kBadAudio =
    "PLQ_F_VPI_QVSP_PR_CHS_DoSingleTcpPacket Audio iMediaDataLen != (PLQ_INT)(pRecAudio->usChunkSize).";
const char* const kBadVideo =
    "PLQ_F_VPI_QVSP_PR_CHS_DoSingleTcpPacket Vedio iMediaDataLen != (PLQ_INT)(pRecAudio->usChunkSize).";

// One callback call, taken apart: the block's first 16 bytes as four words, then the payload.
// blockLen keeps the length as it was passed, so it can be checked against the payload size.
struct Delivered {
    int mediaType;
    int frameType;
    uint32_t stamp;
    uint32_t head[4];
    Bytes payload;
    int blockLen;
};

// Records deliveries in order. The callback is static because the channel takes a plain function
// pointer, and the Sink itself travels as the user value.
struct Sink {
    std::vector<Delivered> got;
    static void OnMedia(int type, int frame, uint32_t stamp, const char* block, int len, void* user) {
        Delivered d{type, frame, stamp, {}, {}, len};
        // The words are copied out, which puts no alignment demand on the block, and the tests
        // don't rely on how long the channel keeps that memory. A block must hold at least 16
        // bytes; a frame without payload has exactly 16.
        std::memcpy(d.head, block, sizeof d.head);
        d.payload.assign(block + 16, block + len);
        static_cast<Sink*>(user)->got.push_back(std::move(d));
    }
};

// Owns a channel without a link and disconnects it on scope exit, also when an ASSERT leaves the
// test early. Don't copy it: both copies would disconnect the same handle.
struct Detached {
    PLQ_H_VPI_QVSP_CHANNEL ch;
    explicit Detached(uint32_t acqId) : ch(PLQ_F_VPI_QVSP_TEST_CreateDetached(acqId)) {}
    ~Detached() { PLQ_F_VPI_QVSP_PR_DisconnectQvsServer(ch); }
};

// Checks rebuild the expected payload from size and seed, and differing seeds expose packets that
// were mixed up.
Bytes Payload(size_t n, uint8_t seed) { return kit::Ramp(n, seed); }

TEST(PlqQvspCodec, RequestBytes) {
    uint8_t login[PLQ_VPI_QVSP_LOGIN_SIZE];
    PLQ_F_VPI_QVSP_BuildLogin(login);
    EXPECT_EQ(Bytes(login, login + sizeof login), plqtest::QvspLogin());

    uint8_t req[PLQ_VPI_QVSP_CHREQ_SIZE];
    PLQ_F_VPI_QVSP_BuildChRequest(req, 7);
    // The length 6 is big-endian and counts the bytes behind it, so the request has 10 bytes. The
    // channel id after the command byte is little-endian, as the next case shows: 0x01020304
    // becomes 4, 3, 2, 1.
    EXPECT_EQ(Bytes(req, req + sizeof req), (Bytes{0, 0, 0, 6, 3, 7, 0, 0, 0, 0}));
    PLQ_F_VPI_QVSP_BuildChRequest(req, 0x01020304);
    EXPECT_EQ(Bytes(req, req + sizeof req), (Bytes{0, 0, 0, 6, 3, 4, 3, 2, 1, 0}));

    // The login word is a setting.
    ASSERT_EQ(PLQ_F_VPI_QVSP_SetLoginWord("other-word"), 1);
    // This word has 20 characters and would fill the 20-byte field with no room for a terminator,
    // so it is refused. The login built next must still carry the word set before.
    EXPECT_EQ(PLQ_F_VPI_QVSP_SetLoginWord("twenty-characters-xx"), 0);
    PLQ_F_VPI_QVSP_BuildLogin(login);
    EXPECT_EQ(kit::ByteReader(login, sizeof login).text(5, 30), "other-word");
    EXPECT_EQ(kit::ByteReader(login, sizeof login).text(35, 20), "other-word");
    // The setter takes no channel, so the word is shared by the whole process and has to be put
    // back for tests that run later.
    ASSERT_EQ(PLQ_F_VPI_QVSP_SetLoginWord("mocha"), 1);
}

TEST(PlqQvspCodec, LoginReplyNeedsAllItsBytes) {
    // Accepted only once complete, at every cut; bytes behind it are not counted.
    Bytes reply = fakes::QvspLoginReply(1, 3);
    const size_t whole = reply.size();
    reply.push_back(0xAB);
    for (size_t n = 0; n < reply.size(); ++n) {
        PLQ_S_VPI_QVSP_LOGIN_REPLY r;
        const auto got = PLQ_F_VPI_QVSP_ReadLoginReply(reply.data(), n, &r);
        if (n < whole) {
            // An incomplete reply is not an error: the caller keeps its bytes and asks again when
            // more arrive. This holds from zero bytes up to one short of the whole.
            EXPECT_EQ(got, PLQ_VPI_QVSP_LOGIN_NEED_MORE) << n;
        } else {
            ASSERT_EQ(got, PLQ_VPI_QVSP_LOGIN_ACCEPTED) << n;
            EXPECT_EQ(r.uiConsumed, whole);
            EXPECT_EQ(r.iAcqIdNum, 3);
        }
    }
    // A length that claims more than the channel entries: waited for, not cut short.
    Bytes longer = kit::ByteWriter().be32(20).u8(1).u8(1).le32(0).zeros(14);
    // The length 20 excludes its own 4 bytes, so the reply is complete at 24. After 10 bytes the
    // channel count of zero can already be read, yet the reader must wait, or the last 14 bytes
    // would be taken for the next packet. The calls also show that the result pointer may be null.
    EXPECT_EQ(PLQ_F_VPI_QVSP_ReadLoginReply(longer.data(), 10, nullptr), PLQ_VPI_QVSP_LOGIN_NEED_MORE);
    EXPECT_EQ(PLQ_F_VPI_QVSP_ReadLoginReply(longer.data(), 23, nullptr), PLQ_VPI_QVSP_LOGIN_NEED_MORE);
    EXPECT_EQ(PLQ_F_VPI_QVSP_ReadLoginReply(longer.data(), 24, nullptr), PLQ_VPI_QVSP_LOGIN_ACCEPTED);

    struct Case {
        Bytes bytes;
        PLQ_E_VPI_QVSP_LOGIN want;
    };
    // Each row holds 10 bytes or a complete reply, so none may end as NEED_MORE. A length of 1024
    // is rejected at once instead of waiting for bytes, and 0x80000000 must not slip through as a
    // negative number. Length 6 just covers the two bytes and the count, which is then judged by
    // itself: 100001 is too many. Results 0 and 2 are refusals, while 1 was accepted above.
    const Case cases[] = {
        {kit::ByteWriter().be32(0).u8(1).u8(1).le32(0), PLQ_VPI_QVSP_LOGIN_BAD_LENGTH},
        {kit::ByteWriter().be32(1024).u8(1).u8(1).le32(0), PLQ_VPI_QVSP_LOGIN_BAD_LENGTH},
        {kit::ByteWriter().be32(0x80000000u).u8(1).u8(1).le32(0), PLQ_VPI_QVSP_LOGIN_BAD_LENGTH},
        {kit::ByteWriter().be32(6).u8(1).u8(1).le32(0xFFFFFFFFu), PLQ_VPI_QVSP_LOGIN_BAD_COUNT},
        {kit::ByteWriter().be32(6).u8(1).u8(1).le32(100001), PLQ_VPI_QVSP_LOGIN_BAD_COUNT},
        {fakes::QvspLoginReply(0, 0), PLQ_VPI_QVSP_LOGIN_REFUSED},
        {fakes::QvspLoginReply(2, 1), PLQ_VPI_QVSP_LOGIN_REFUSED},
    };
    for (const Case& c : cases) {
        PLQ_S_VPI_QVSP_LOGIN_REPLY r;
        EXPECT_EQ(PLQ_F_VPI_QVSP_ReadLoginReply(c.bytes.data(), c.bytes.size(), &r), c.want);
    }
}

// Every packet kind, as one stream.
std::vector<Bytes> MixedPackets() {
    // Of these fifteen packets six reach the callback: the first and last audio and the four
    // well-formed video packets. The rest must be skipped by their length without losing step,
    // which the good audio packet at the very end proves.
    return {
        fakes::QvspAttribute(9),
        fakes::QvspAudio(1000, Payload(100, 1)),                       // 114 bytes
        fakes::QvspVideo('c', 2000, Payload(300, 2)),
        fakes::QvspVideo('d', 2040, Payload(1, 3)),
        fakes::QvspVideo('e', 2080, Payload(600, 4)),
        fakes::QvspVideo('f', 2120, {}),
        fakes::QvspMediaPacket(1, 'g', Payload(40, 5)),                // unknown letter
        kit::ByteWriter().be32(3).u8(7).u8(1).u8(0),                    // other command
        fakes::QvspAudio(3000, Payload(20, 6), 21),                    // chunk size off by one
        fakes::QvspVideo('e', 3040, Payload(20, 7), 19),               // chunk size off by one
        fakes::QvspMediaPacket(1, 'b', Payload(5, 8)),                 // shorter than the audio head
        fakes::QvspMediaPacket(1, 'c', Payload(15, 9)),                // shorter than the video head
        fakes::QvspMediaPacket(1, 'a', Payload(3, 9)),                 // no attribute byte
        kit::ByteWriter().be32(2).u8(4).u8(1),                          // no type byte
        fakes::QvspAudio(4000, Payload(7, 10)),
    };
}

TEST(PlqQvspStream, EveryPacketTypeUnderEverySplit) {
    const Bytes stream = kit::Coalesce(MixedPackets());
    // One capture spans the whole loop, so its counts grow with each policy and are compared with
    // a multiple of the policy count.
    PlqLogCapture log;
    int policies = 0;
    for (const kit::SplitPolicy& policy : kit::AllSplits(stream.size(), 4)) {
        SCOPED_TRACE(policy.name());
        ++policies;
        // A fresh channel per policy keeps buffered bytes and the media attribute of one split
        // from leaking into the next.
        Detached d(77);
        Sink sink;
        PLQ_F_VPI_QVSP_PR_OpenRealplay(d.ch, 0, Sink::OnMedia, &sink);
        for (const Bytes& piece : policy.split(stream))
            ASSERT_EQ(PLQ_F_VPI_QVSP_TEST_Feed(d.ch, piece.data(), piece.size()), 1);
        // The stream ends on a packet boundary, so any byte left over means that a length was
        // misread.
        EXPECT_EQ(PLQ_F_VPI_QVSP_TEST_Buffered(d.ch), 0u);
        EXPECT_EQ(PLQ_F_VPI_QVSP_TEST_MediaAttribute(d.ch), 9u);

        ASSERT_EQ(sink.got.size(), 6u);
        // Type 1 is audio and 0 is video. The letters c and d arrive as frame type 0, e and f as
        // 1. The f packet has no payload and is still delivered, as a block of 16 bytes.
        const struct {
            int type, frame;
            uint32_t stamp;
            size_t len;
            uint8_t seed;
        } want[] = {{1, 0, 1000, 100, 1}, {0, 0, 2000, 300, 2}, {0, 0, 2040, 1, 3},
                    {0, 1, 2080, 600, 4}, {0, 1, 2120, 0, 0},   {1, 0, 4000, 7, 10}};
        for (size_t i = 0; i < 6; ++i) {
            const Delivered& g = sink.got[i];
            EXPECT_EQ(g.mediaType, want[i].type) << i;
            EXPECT_EQ(g.frameType, want[i].frame) << i;
            EXPECT_EQ(g.stamp, want[i].stamp) << i;
            EXPECT_EQ(g.blockLen, int(want[i].len + 16)) << i;
            // The block head holds the channel's acquisition id, a zero, the attribute from the
            // latest attribute packet and the payload length.
            EXPECT_EQ(g.head[0], 77u);
            EXPECT_EQ(g.head[1], 0u);
            EXPECT_EQ(g.head[2], 9u);
            EXPECT_EQ(g.head[3], want[i].len);
            EXPECT_EQ(g.payload, Payload(want[i].len, want[i].seed)) << i;
        }
        // Stops at the first split that fails, since later ones would most likely repeat the same
        // messages.
        if (::testing::Test::HasFailure()) break;
    }
    // Two per policy for each kind: the packet whose chunk size is off by one and the one shorter
    // than its head.
    EXPECT_EQ(log.count(kBadAudio), 2 * policies);
    EXPECT_EQ(log.count(kBadVideo), 2 * policies);
}

TEST(PlqQvspStream, AudioBlockMatchesTheWireExample) {
    Detached d(5);
    Sink sink;
    PLQ_F_VPI_QVSP_PR_OpenRealplay(d.ch, 0, Sink::OnMedia, &sink);
    const Bytes audio = fakes::QvspAudio(42, Payload(100, 0));
    // On the wire 14 bytes precede the 100 of payload. The delivered block swaps them for its own
    // 16-byte head, hence 116 below.
    ASSERT_EQ(audio.size(), 114u);
    PLQ_F_VPI_QVSP_TEST_Feed(d.ch, audio.data(), audio.size());
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0].blockLen, 116);
    EXPECT_EQ(sink.got[0].head[0], 5u);
    EXPECT_EQ(sink.got[0].head[2], 0u);  // no attribute packet yet
    EXPECT_EQ(sink.got[0].head[3], 100u);
    // Without a callback the payload is dropped and the channel goes on.
    PLQ_F_VPI_QVSP_PR_CloseRealplay(d.ch, 0);
    EXPECT_EQ(PLQ_F_VPI_QVSP_TEST_Feed(d.ch, audio.data(), audio.size()), 1);
    EXPECT_EQ(sink.got.size(), 1u);
}

TEST(PlqQvspStream, FramingErrorDiscardsBufferedBytesAndKeepsTheChannel) {
    PlqLogCapture log;
    Detached d(1);
    Sink sink;
    PLQ_F_VPI_QVSP_PR_OpenRealplay(d.ch, 0, Sink::OnMedia, &sink);
    // The largest length is taken and waited for.
    const Bytes big = kit::ByteWriter().be32(0x4FFFFF).u8(4).u8(1).u8(0).u8('c');
    EXPECT_EQ(PLQ_F_VPI_QVSP_TEST_Feed(d.ch, big.data(), big.size()), 1);
    // 0x4FFFFF is still allowed, so the 8 bytes stay buffered until the rest arrives.
    EXPECT_EQ(PLQ_F_VPI_QVSP_TEST_Buffered(d.ch), big.size());
    // One above it: everything buffered goes, the channel stays.
    Bytes bad = kit::ByteWriter().be32(0x500000).u8(4).u8(1).u8(0).u8('b');
    const Bytes good = fakes::QvspAudio(1, Payload(3, 0));
    // A second channel is needed, because the first is still waiting for its large packet and
    // would take further bytes as part of it.
    Detached d2(1);
    PLQ_F_VPI_QVSP_PR_OpenRealplay(d2.ch, 0, Sink::OnMedia, &sink);
    // The valid packet behind the bad length is lost as well: once a length can't be trusted,
    // there is no known place to resume. The log line reports the full amount dropped, 8 + 17 = 25
    // bytes.
    bad.insert(bad.end(), good.begin(), good.end());
    EXPECT_EQ(PLQ_F_VPI_QVSP_TEST_Feed(d2.ch, bad.data(), bad.size()), 1);
    EXPECT_EQ(PLQ_F_VPI_QVSP_TEST_Buffered(d2.ch), 0u);
    EXPECT_TRUE(log.any("ERROR: PLQ_F_VPI_QVSP_PR_CHS_DoTcpRecvData iPacketLen error, iPacketLen: 00005000 | 5242880, "
                        "iTcpHisDataLen: " +
                        std::to_string(bad.size())));
    EXPECT_TRUE(sink.got.empty());
    // With the buffer emptied, the next bytes fed are read as the start of a packet, so media
    // resumes without a new channel.
    EXPECT_EQ(PLQ_F_VPI_QVSP_TEST_Feed(d2.ch, good.data(), good.size()), 1);
    EXPECT_EQ(sink.got.size(), 1u);
    // A zero length is a framing error too.
    const Bytes zero = {0, 0, 0, 0, 9};
    EXPECT_EQ(PLQ_F_VPI_QVSP_TEST_Feed(d2.ch, zero.data(), zero.size()), 1);
    EXPECT_EQ(PLQ_F_VPI_QVSP_TEST_Buffered(d2.ch), 0u);
}

TEST(PlqQvspStream, RefusedChannelRequestDropsTheLink) {
    PlqLogCapture log;
    Detached d(12);
    // The first argument is the result of the channel request. Media packets elsewhere carry 1;
    // this one carries 0, and the log line below repeats that value.
    Bytes bytes = fakes::QvspMediaPacket(0, 0, {});
    const Bytes after = fakes::QvspAudio(1, Payload(3, 0));
    bytes.insert(bytes.end(), after.begin(), after.end());
    Sink sink;
    PLQ_F_VPI_QVSP_PR_OpenRealplay(d.ch, 0, Sink::OnMedia, &sink);
    // A return of 0 tells the feeder to give up the link, unlike a framing error, which returns 1
    // and lets the channel go on.
    EXPECT_EQ(PLQ_F_VPI_QVSP_TEST_Feed(d.ch, bytes.data(), bytes.size()), 0);
    EXPECT_TRUE(sink.got.empty());  // the bytes behind it went with the link
    EXPECT_EQ(PLQ_F_VPI_QVSP_TEST_Buffered(d.ch), 0u);
    EXPECT_TRUE(log.any("ACQID: 12, 通道请求失败，返回数据结果值为；0"));
}

// Callbacks and their user values travel together: a callback never sees
// another callback's user value while both are swapped during media.
struct Tagged {
    // Set before the swapping thread starts and not changed afterwards, so it needs no atomic,
    // unlike the counters.
    int tag;
    std::atomic<int> calls{0};
    std::atomic<int> wrong{0};
};
// Counts a foreign user value instead of asserting, so the verdict is given once, after the
// threads have joined.
void OnA(int, int, uint32_t, const char*, int, void* user) {
    auto* t = static_cast<Tagged*>(user);
    t->calls++;
    if (t->tag != 1) t->wrong++;
}
void OnB(int, int, uint32_t, const char*, int, void* user) {
    auto* t = static_cast<Tagged*>(user);
    t->calls++;
    if (t->tag != 2) t->wrong++;
}

TEST(PlqQvspStream, CallbackAndUserValueSwappedTogether) {
    Detached d(3);
    Tagged a, b;
    a.tag = 1;
    b.tag = 2;
    std::atomic<bool> done{false};
    // The thread cycles through three steps: OnA with a, OnB with b, then no callback at all.
    // Nothing between its start and the join may leave the test early, because destroying a thread
    // that is still joinable ends the process.
    std::thread swapper([&] {
        for (int i = 0; !done; ++i) {
            if (i % 3 == 2)
                PLQ_F_VPI_QVSP_PR_CloseRealplay(d.ch, 0);
            else
                PLQ_F_VPI_QVSP_PR_OpenRealplay(d.ch, 0, i % 3 ? OnB : OnA, i % 3 ? &b : &a);
        }
    });
    const Bytes audio = fakes::QvspAudio(1, Payload(16, 0));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Runs until both callbacks have been called 200 times, which gives the swaps many chances to
    // fall into a delivery. The time limit turns a channel that delivers nothing into failed
    // checks below instead of a hang.
    while ((a.calls.load() < 200 || b.calls.load() < 200) && std::chrono::steady_clock::now() < end)
        PLQ_F_VPI_QVSP_TEST_Feed(d.ch, audio.data(), audio.size());
    // Must come before the join, since the swapper loops until it sees this flag.
    done = true;
    swapper.join();
    EXPECT_EQ(a.wrong.load() + b.wrong.load(), 0);
    EXPECT_GE(a.calls.load(), 200);
    EXPECT_GE(b.calls.load(), 200);
}

TEST(PlqQvspChannel, NullChannelIsHarmless) {
    // Calls with a result answer 0 for a null channel. Disconnect has no result, so returning at
    // all is the check; the Detached destructor passes its handle on without testing it.
    EXPECT_EQ(PLQ_F_VPI_QVSP_PR_OpenRealplay(nullptr, 0, Sink::OnMedia, nullptr), 0);
    EXPECT_EQ(PLQ_F_VPI_QVSP_PR_CloseRealplay(nullptr, 0), 0);
    PLQ_F_VPI_QVSP_PR_DisconnectQvsServer(nullptr);
    const char* data = nullptr;
    int len = 0;
    EXPECT_EQ(PLQ_F_VPI_QVSP_PR_CHS_GetQueueData(nullptr, &data, &len), 0);
    Detached d(1);
    // A valid channel gives 0 here too, so this result means no data and doesn't tell a missing
    // channel from an empty queue.
    EXPECT_EQ(PLQ_F_VPI_QVSP_PR_CHS_GetQueueData(d.ch, &data, &len), 0);  // nothing fills it
}

}  // namespace
