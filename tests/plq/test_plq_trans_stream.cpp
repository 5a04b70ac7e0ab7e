// Transaction client: the framing functions and the reassembling reader with
// packet dispatch, fed directly (no sockets), under every split policy.
#include "plq/PLQ_SMP_COM_TRANS.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Split.h"
#include "tests/plq/TransTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace transtest;
using kit::Bytes;
using kit::ByteWriter;
namespace tr = plq::trans;

// A packet built from the wire tables, independently of the client's writer.
Bytes Packet(uint32_t msgId, uint16_t replyFlag, uint32_t transId, uint32_t seq, uint32_t result, const Bytes& body,
             uint32_t flag = 0xFFFFFFFF) {
    ByteWriter w;
    // The first 16 bytes are the network header. Its total counts both headers and the body: 16
    // here, 24 on the next line, so a two-byte body gives 42.
    w.le32(flag).le32(static_cast<uint32_t>(40 + body.size())).le32(1).zeros(4);
    w.le16(0x0100).le16(replyFlag).le32(msgId).le32(transId).le32(seq).le32(result).le32(
        static_cast<uint32_t>(body.size()));
    return w.bytes(body);
}

// A network header alone, 16 bytes, with the declared total left to the caller. Tests use it to
// announce lengths that no following bytes back up, so the verdict must come from the header
// itself.
Bytes NetHead(uint32_t flag, uint32_t total) { return ByteWriter().le32(flag).le32(total).le32(1).zeros(4); }

// A client with no connection, whose receive callback writes into got. The member order matters:
// got is constructed before h is made with its address, and the destructor body stops the client
// while got still exists.
struct Detached {
    Received got;
    PLQ_H_SMP_COM_TRANS_CLIENT h = tr::MakeDetached(&Received::OnRecv, &got);
    ~Detached() { PLQ_F_SMP_COM_TRANS_StopClient(h); }
    // The checks below read 1 as bytes accepted, even when no packet is complete yet, and 0 as a
    // framing error.
    int Feed(const Bytes& b) { return tr::FeedDetached(h, b.data(), b.size()); }
};

TEST(PlqTransWire, CutPacketCases) {
    struct Case {
        const char* name;
        Bytes bytes;
        tr::Cut want;
        size_t total;
    };
    // 0x1400000 is 20 MiB, the largest total accepted; the last case, one higher, is refused.
    const Bytes big = NetHead(0xFFFFFFFF, 0x1400000);
    const Bytes head40 = NetHead(0xFFFFFFFF, 40);
    // 15 bytes cannot be judged, 16 can. A wrong flag or total fails at once, although the rest of
    // the packet has not arrived, while a possible total of 40 waits for its other 24 bytes. An
    // empty body gives 40, hence 39 is too short.
    const std::vector<Case> cases = {
        {"empty", {}, tr::Cut::NeedMore, 0},
        {"15 bytes of a header", Bytes(head40.begin(), head40.begin() + 15), tr::Cut::NeedMore, 0},
        {"header only of a 40-byte packet", NetHead(0xFFFFFFFF, 40), tr::Cut::NeedMore, 0},
        {"whole heartbeat", Packet(1, 0, 0, 0, 0, {}), tr::Cut::Packet, 40},
        {"packet and more", kit::Coalesce({Packet(5, 0, 0, 0, 0, {1, 2}), Bytes{9, 9}}), tr::Cut::Packet, 42},
        {"bad flag", NetHead(0xFFFFFFFE, 40), tr::Cut::BadFlag, 0},
        {"total 0", NetHead(0xFFFFFFFF, 0), tr::Cut::BadLength, 0},
        {"total 39", NetHead(0xFFFFFFFF, 39), tr::Cut::BadLength, 0},
        {"total at the bound waits", big, tr::Cut::NeedMore, 0},
        {"total above the bound", NetHead(0xFFFFFFFF, 0x1400001), tr::Cut::BadLength, 0},
    };
    for (const Case& c : cases) {
        size_t total = 0;
        EXPECT_EQ(c.want, tr::CutPacket(c.bytes.data(), c.bytes.size(), &total)) << c.name;
        EXPECT_EQ(c.total, total) << c.name;
    }
}

TEST(PlqTransWire, HeaderWrittenAndReadAtItsOffsets) {
    tr::MsgHeader h;
    h.version = tr::kVersion;
    h.replyFlag = 0;
    h.msgId = 0x30103;
    h.transId = 0x81000002;
    h.seq = 7;
    uint8_t out[40];
    // The body length is passed apart from the header fields: 12 goes into the last field and 40 +
    // 12 = 52 into the total. No result was set, and 0 is expected in its place.
    tr::WriteHeader(out, h, 12);
    const Bytes want = ByteWriter()
                           .le32(0xFFFFFFFF).le32(52).le32(1).zeros(4)
                           .le16(0x0100).le16(0).le32(0x30103).le32(0x81000002).le32(7).le32(0).le32(12);
    EXPECT_EQ(want, Bytes(out, out + 40));
    // For the other direction each field gets a different value, so that a read from a
    // neighbouring offset shows up. ReadHeader takes the start of the whole packet, not of the
    // message header.
    const Bytes reply = Packet(0x3020A, 1, 0x80000005, 9, 21, Bytes(3, 0xAB));
    const tr::MsgHeader r = tr::ReadHeader(reply.data());
    EXPECT_EQ(0x0100, r.version);
    EXPECT_EQ(1, r.replyFlag);
    EXPECT_EQ(0x3020Au, r.msgId);
    EXPECT_EQ(0x80000005u, r.transId);
    EXPECT_EQ(9u, r.seq);
    EXPECT_EQ(21u, r.result);
    EXPECT_EQ(3u, r.bodyLen);
}

// A stream of a reply to an open call, a stray reply, a push, an echoed
// heartbeat, a one-way reply and a heartbeat to echo is dispatched the same
// under every cutting.
TEST(PlqTransReader, DispatchUnderEverySplit) {
    LogCapture log;
    const Bytes pushBody = {1, 2, 3, 4, 5};
    size_t streamSize = 0;
    {
        // Splits are planned from the length alone, before a slot has supplied real ids. Ids have
        // a fixed width, so zeros serve as well: 43 + 40 + 45 + 40 + 40 + 40 = 248 bytes.
        Bytes sizing = kit::Coalesce({Packet(0x30103, 1, 0, 0, 7, kit::ToBytes("abc")), Packet(0x30103, 1, 0, 0, 0, {}),
                                      Packet(0x40001, 0, 0, 0, 0, pushBody), Packet(1, 1, 0, 0, 0, {}),
                                      Packet(0x30104, 1, 0x123, 4, 0, {}), Packet(1, 0, 0, 0, 0, {})});
        streamSize = sizing.size();
    }
    const auto splits = kit::AllSplits(streamSize, 4);
    // One reader for every cutting: each stream ends on a packet boundary.
    Detached d;
    for (const kit::SplitPolicy& split : splits) {
        {
            // Take does not empty the list (the recovery test below sees 1 and then 2 messages),
            // so the last round's messages must go before this round is counted.
            std::lock_guard<std::mutex> l(d.got.mu);
            d.got.msgs.clear();
        }
        uint32_t tid = 0, seq = 0;
        const int slot = tr::OpenSlotDetached(d.h, &tid, &seq);
        ASSERT_EQ(0, slot);
        ASSERT_EQ(0x80000000u, tid & 0x80000000u);
        const Bytes push = Packet(0x40001, 0, 0, 0, 0, pushBody);
        const Bytes oneWay = Packet(0x30104, 1, 0x123, 4, 0, {});
        // The second packet differs from the awaited reply by its sequence only, one too high,
        // which must be enough to make it a stray. The one-way reply has bit 31 of its id clear
        // and goes to the callback instead of to a slot.
        const Bytes stream = kit::Coalesce({Packet(0x30103, 1, tid, seq, 7, kit::ToBytes("abc")),
                                            Packet(0x30103, 1, tid, seq + 1, 0, {}), push, Packet(1, 1, 0, 0, 0, {}),
                                            oneWay, Packet(1, 0, 0, 0, 0, {})});
        ASSERT_EQ(streamSize, stream.size());
        for (const Bytes& piece : split.split(stream)) ASSERT_EQ(1, d.Feed(piece)) << split.name();
        const auto msgs = d.got.Take();
        // Only the push and the one-way reply reach the callback; the awaited reply goes to its
        // slot, the stray is logged and heartbeats stay inside the client.
        ASSERT_EQ(2u, msgs.size()) << split.name();
        // The callback gets the message header and body without the 16 network bytes, so the
        // 45-byte push arrives as 29.
        EXPECT_EQ(Bytes(push.begin() + 16, push.end()), msgs[0]) << split.name();
        EXPECT_EQ(Bytes(oneWay.begin() + 16, oneWay.end()), msgs[1]) << split.name();
        int result = 0;
        size_t bodyLen = 0;
        EXPECT_EQ(1, tr::CloseSlotDetached(d.h, slot, &result, &bodyLen)) << split.name();
        EXPECT_EQ(7, result);
        EXPECT_EQ(3u, bodyLen);
    }
    // The stray reply each time, as information; the heartbeat echo fails without a connection.
    EXPECT_EQ(static_cast<int>(splits.size()), log.Count("PLQ_F_SMP_COM_TRANS_PR_DoRecvTrans no find."));
    EXPECT_EQ(3, log.Level("PLQ_F_SMP_COM_TRANS_PR_DoRecvTrans no find."));
    // One failure per cutting, not two: a heartbeat with reply flag 1 is itself an answer and is
    // not echoed.
    EXPECT_EQ(static_cast<int>(splits.size()),
              log.Count("PLQ_F_SMP_COM_TRANS_PR_DoSinglePacket PLQ_F_NET_COM_SV_SendData fail."));
}

// A framing error empties the buffer (a good packet behind the bad bytes goes
// too); the next bytes start a fresh stream. Lengths below the headers or above
// the bound never stall the reader.
TEST(PlqTransReader, FramingErrorsDiscardAndRecover) {
    struct Case {
        const char* name;
        Bytes bad;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"flag", NetHead(0x00000001, 40), "PLQ_F_SMP_COM_TRANS_PR_DoTcpHisRecvData dwNetHeadFlag error."},
        {"total 0", NetHead(0xFFFFFFFF, 0), "PLQ_F_SMP_COM_TRANS_PR_DoTcpHisRecvData iTotalLen error."},
        {"total 16", NetHead(0xFFFFFFFF, 16), "PLQ_F_SMP_COM_TRANS_PR_DoTcpHisRecvData iTotalLen error."},
        {"total 39", NetHead(0xFFFFFFFF, 39), "PLQ_F_SMP_COM_TRANS_PR_DoTcpHisRecvData iTotalLen error."},
        {"total above 20 MiB", NetHead(0xFFFFFFFF, 0x1400001),
         "PLQ_F_SMP_COM_TRANS_PR_DoTcpHisRecvData iTotalLen error."},
    };
    const Bytes good = Packet(0x50000, 0, 0, 0, 0, kit::ToBytes("ok"));
    for (const Case& c : cases) {
        LogCapture log;
        Detached d;
        EXPECT_EQ(0, d.Feed(kit::Coalesce({good, c.bad, good}))) << c.name;
        EXPECT_EQ(1u, d.got.Take().size()) << c.name;
        EXPECT_EQ(1, log.Count(c.text)) << c.name;
        EXPECT_EQ(1, d.Feed(good)) << c.name;
        EXPECT_EQ(2u, d.got.Take().size()) << c.name;
    }
}

// A packet of the largest total length waits for its bytes and is taken whole;
// the reader then goes on with small packets.
TEST(PlqTransReader, LargestPacketTakenWhole) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "one thread copying 20 MiB several times: slow under the thread sanitizer";
#endif
    // Keeps the length and last byte in place of a 20 MiB copy. Reading head[len - 1] needs len
    // above 0, which holds because the 24-byte message header is part of what is handed over.
    struct Last {
        std::vector<std::pair<size_t, uint8_t>> seen;  // length and last byte
        static int On(void* user, const char* head, int len) {
            static_cast<Last*>(user)->seen.emplace_back(static_cast<size_t>(len), static_cast<uint8_t>(head[len - 1]));
            return 0;
        }
    } last;
    PLQ_H_SMP_COM_TRANS_CLIENT h = tr::MakeDetached(&Last::On, &last);
    // Taking off the 40 header bytes puts the total exactly on the bound. The last byte then gets
    // its own value, so a packet cut short would be noticed.
    Bytes largest = Packet(0x50001, 0, 0, 0, 0, Bytes(0x1400000 - 40, 0x55));
    largest.back() = 0x77;
    // These 4096 bytes hold the complete header, so the reader knows the length and must still
    // hold the packet back.
    EXPECT_EQ(1, tr::FeedDetached(h, largest.data(), 4096));
    EXPECT_TRUE(last.seen.empty());
    EXPECT_EQ(1, tr::FeedDetached(h, largest.data() + 4096, largest.size() - 4096));
    const Bytes good = Packet(0x50000, 0, 0, 0, 0, kit::ToBytes("ok"));
    EXPECT_EQ(1, tr::FeedDetached(h, good.data(), good.size()));
    ASSERT_EQ(2u, last.seen.size());
    EXPECT_EQ(0x1400000u - 16, last.seen[0].first);
    EXPECT_EQ(0x77, last.seen[0].second);
    EXPECT_EQ(good.size() - 16, last.seen[1].first);
    PLQ_F_SMP_COM_TRANS_StopClient(h);
}

// 512 slots; ids carry bit 31 and the counter in the low 24 bits; sequences
// count up. A reply for a released slot never completes the call that reuses it.
TEST(PlqTransReader, SlotsAndLateReplies) {
    LogCapture log;
    Detached d;
    uint32_t firstTid = 0, firstSeq = 0;
    for (int i = 0; i < tr::kSlots; ++i) {
        uint32_t tid = 0, seq = 0;
        ASSERT_EQ(i, tr::OpenSlotDetached(d.h, &tid, &seq));
        if (i == 0) firstTid = tid, firstSeq = seq;
        EXPECT_EQ(0x80000000u, tid & 0x80000000u);
        // Compared in 24 bits because the counter may wrap there: after 0xFFFFFF comes 0.
        EXPECT_EQ((firstTid + static_cast<uint32_t>(i)) & 0xFFFFFF, tid & 0xFFFFFF);
        EXPECT_EQ(firstSeq + static_cast<uint32_t>(i), seq);
    }
    EXPECT_EQ(-1, tr::OpenSlotDetached(d.h, nullptr, nullptr));
    EXPECT_EQ(1, log.Count("PLQ_F_SMP_COM_TRANS_PR_CreateTrans no free pos."));
    for (int i = 0; i < tr::kSlots; ++i) tr::CloseSlotDetached(d.h, i, nullptr, nullptr);

    uint32_t oldTid = 0, oldSeq = 0, newTid = 0, newSeq = 0;
    ASSERT_EQ(0, tr::OpenSlotDetached(d.h, &oldTid, &oldSeq));
    EXPECT_EQ(0, tr::CloseSlotDetached(d.h, 0, nullptr, nullptr));  // timed out, released
    // The same slot is handed out again, so only the id and sequence can tell the new call from
    // the old one.
    ASSERT_EQ(0, tr::OpenSlotDetached(d.h, &newTid, &newSeq));
    EXPECT_NE(oldSeq, newSeq);
    ASSERT_EQ(1, d.Feed(Packet(0x30103, 1, oldTid, oldSeq, 5, {})));  // the late reply
    ASSERT_EQ(1, d.Feed(Packet(0x30103, 1, newTid, oldSeq, 5, {})));  // right id, wrong sequence
    EXPECT_EQ(2, log.Count("PLQ_F_SMP_COM_TRANS_PR_DoRecvTrans no find."));
    EXPECT_TRUE(d.got.Take().empty());
    // Both strays left the slot open: the matching reply still completes it.
    ASSERT_EQ(1, d.Feed(Packet(0x30103, 1, newTid, newSeq, 6, Bytes(10, 1))));
    int result = 0;
    size_t len = 0;
    EXPECT_EQ(1, tr::CloseSlotDetached(d.h, 0, &result, &len));
    EXPECT_EQ(6, result);
    EXPECT_EQ(10u, len);
}

TEST(PlqTransApi, NullClient) {
    LogCapture log;
    int result = 0;
    char* buf = nullptr;
    int cap = 0, len = 0;
    // The failure value depends on the call: -1 here, where the caller waits for a result, and 0
    // from the calls below that return one. The void calls at the end pass by returning.
    EXPECT_EQ(-1, PLQ_F_SMP_COM_TRANS_CallRemoteProcess(nullptr, 5, "x", 1, &result, &buf, &cap, &len, 100));
    EXPECT_EQ(1, log.Count("PLQ_F_SMP_COM_TRANS_CallRemoteProcess in_hTransClient is NULL."));
    EXPECT_EQ(2, log.Level("PLQ_F_SMP_COM_TRANS_CallRemoteProcess in_hTransClient is NULL."));
    EXPECT_EQ(0, PLQ_F_SMP_COM_TRANS_SendRequData(nullptr, 5, "x", 1, nullptr, nullptr, 100));
    EXPECT_EQ(0, PLQ_F_SMP_COM_TRANS_SendPacketData(nullptr, "x", 1, 100));
    EXPECT_EQ(0, PLQ_F_SMP_COM_TRANS_IsConnected(nullptr));
    EXPECT_EQ(0, PLQ_F_SMP_COM_TRANS_AddTimer(nullptr, 1, 1, nullptr, nullptr));
    PLQ_F_SMP_COM_TRANS_DelTimer(nullptr, 1);
    PLQ_F_SMP_COM_TRANS_SetStateCallBack(nullptr, nullptr, nullptr);
    PLQ_F_SMP_COM_TRANS_SetAutoReConnect(nullptr, 1);
    PLQ_F_SMP_COM_TRANS_FreeBuf(nullptr);
    PLQ_F_SMP_COM_TRANS_StopClient(nullptr);
}

}  // namespace
