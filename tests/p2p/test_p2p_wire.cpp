// Rendezvous, peer and relay datagrams against bytes built from the wire tables
// with the kit's builders; fragment pieces and their reassembly.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "p2p/NatFragments.h"
#include "p2p/NatWire.h"
#include "tests/kit/Bytes.h"

namespace {

using kit::Bytes;
using kit::ByteWriter;
using namespace p2p;

// A refused build is reported but does not end the test, as ASSERT cannot be used in a function
// returning a value. The copy then holds whatever the buffer has. 4096 bytes leave room for the
// largest datagram built here: 12 bytes of header and 1400 of data.
Bytes built(const std::function<bool(vor::ByteBuffer&)>& build) {
    vor::ByteBuffer b(4096);
    EXPECT_TRUE(build(b));
    return Bytes(b.view().begin(), b.view().end());
}

// Magic first, then the message id, both little-endian: id 1000 is 0x03e8, so head(1000) gives 12
// 20 e8 03. It returns by value, so each caller goes on chaining its own fields.
ByteWriter head(uint16_t id) { return std::move(ByteWriter().le16(0x2012).le16(id)); }

Bytes pattern(size_t n, uint8_t seed = 1) { return kit::Ramp(n, seed, 7); }

struct BuildCase {
    const char* name;
    // Runs only when the loop over the table calls it, so what a row captures by reference must
    // still be alive and unchanged then.
    std::function<bool(vor::ByteBuffer&)> build;
    Bytes expected;
};

// Field widths stand as literal numbers in the expected column, so a struct member that changes
// size shows up as differing bytes instead of moving both sides together.
TEST(P2pWire, EveryBuilderWritesTheTableBytes) {
    ConnectMsg c;
    c.msgid = 0x01020304;
    std::strcpy(c.src, "CLIENT-1");
    std::strcpy(c.dest, "0123456789abcdef");
    std::strcpy(c.ip, "203.0.113.77");
    c.port = 40001;
    c.localPort = 12345;
    std::strcpy(c.local, "192.168.1.10,10.0.0.2");
    c.destMsgid = 7;
    std::strcpy(c.proxy, "198.51.100.9");
    c.proxyPort = 8001;
    ConnectMsg noRelay = c;
    noRelay.proxyPort = 0;  // the relay text is not written then

    ProxyRegister reg{};
    std::strcpy(reg.ownId, "ME");
    reg.ownMsgid = 3;
    std::strcpy(reg.peerId, "DEV");
    reg.peerMsgid = 0x11223344;
    // The flag area is 16 bytes whatever the count. Count 3 with flags 0, 2 and 5 set gives 1, 0,
    // 1 and then 13 zeros.
    PieceAck ack{};
    ack.setId = 0x0102;
    ack.count = 3;
    ack.flags[0] = 1;
    ack.flags[2] = 1;
    ack.flags[5] = 1;  // beyond the count: written as 0
    // Attach, data and piece payloads are each at the largest size their builder takes;
    // BuildersKeepTheirLimits asks for one byte more of each.
    const Bytes attach = pattern(1024);
    const Bytes data = pattern(1400);
    const Bytes piece = pattern(1300);

    // The connect request up to its relay's address, the same in both forms.
    const auto connectHead = [] {
        // Makes a new writer at each call, since the two connect rows append different tails.
        // These fields come to 332 bytes.
        return head(1004)
            .le32(0x01020304)
            .fixedText("CLIENT-1", 100)
            .fixedText("0123456789abcdef", 100)
            .fixedText("203.0.113.77", 16)
            .le16(40001)
            .le16(12345)
            .fixedText("192.168.1.10,10.0.0.2", 100)
            .le32(7);
    };
    // The rows capture the messages and payloads above by reference. A query is a 2005 whose index
    // equals its count (3 of 3) and which carries no data, while its total still gives the length
    // of the whole message.
    const std::vector<BuildCase> cases = {
        {"1000", [](auto& b) { return BuildHeaderOnly(NAT_MSG_QUERY_ADDR, b); }, {0x12, 0x20, 0xe8, 0x03}},
        {"1006", [](auto& b) { return BuildHeaderOnly(NAT_MSG_QUERY_UUID, b); }, head(1006)},
        {"2002", [](auto& b) { return BuildHeaderOnly(NAT_MSG_PEER_HEARTBEAT, b); }, head(2002)},
        {"2004", [](auto& b) { return BuildHeaderOnly(NAT_MSG_CLOSE, b); }, head(2004)},
        {"1002", [](auto& b) { return BuildHeartbeat("CLIENT-1", b); }, head(1002).fixedText("CLIENT-1", 100)},
        {"1004", [&](auto& b) { return BuildConnect(c, b); }, connectHead().fixedText("198.51.100.9", 16).le16(8001).zeros(2)},
        {"1004 without relay", [&](auto& b) { return BuildConnect(noRelay, b); }, connectHead().zeros(16 + 2 + 2)},
        {"1008", [&](auto& b) { return BuildAttachParam("ME", attach.data(), attach.size(), b); },
         head(1008).fixedText("ME", 100).le32(1024).bytes(attach)},
        {"1010", [](auto& b) { return BuildQueryAttach("DEV", b); }, head(1010).fixedText("DEV", 100)},
        {"2000", [](auto& b) { return BuildHandshake(NAT_MSG_HANDSHAKE, 0xa0b0c0d0, "ME", b); },
         head(2000).le32(0xa0b0c0d0).fixedText("ME", 100)},
        {"2001 answering a longer 2000", [](auto& b) {
             // The answer puts its own msgid and id into the 108-byte handshake and repeats what
             // followed it in the request, here 1, 2, 3. The request's id is longer than "ME" on
             // purpose: any of it left behind the new id would break the comparison.
             const Bytes hs = head(2000).le32(9).fixedText("DEVICE-SERIAL-LONGER", 100).bytes(Bytes{1, 2, 3});
             return BuildHandshakeReply(hs, 0xa0b0c0d0, "ME", b);
         },
         head(2001).le32(0xa0b0c0d0).fixedText("ME", 100).bytes(Bytes{1, 2, 3})},
        {"2003", [&](auto& b) { return BuildData(0x0203, data.data(), data.size(), b); },
         head(2003).le16(0x0203).le16(1400).zeros(4).bytes(data)},
        {"2003 empty", [](auto& b) { return BuildData(0, nullptr, 0, b); }, head(2003).le16(0).le16(0).zeros(4)},
        {"2005 piece", [&](auto& b) { return BuildPiece(0x0506, 16, 15, 9, 0x0a0b, 20800, piece.data(), 1300, b); },
         head(2005).le16(0x0506).u8(16).u8(15).le16(9).le16(0x0a0b).zeros(4).le32(20800).bytes(piece)},
        {"2005 query", [](auto& b) { return BuildPiece(2, 3, 3, 0, 0, 2601, nullptr, 0, b); },
         head(2005).le16(2).u8(3).u8(3).le16(0).le16(0).zeros(4).le32(2601)},
        {"2006", [&](auto& b) { return BuildPieceAck(ack, b); },
         head(2006).le16(0x0102).le16(3).u8(1).u8(0).u8(1).zeros(13)},
        {"2007", [](auto& b) { return BuildLogin("admin", "secret", b); },
         head(2007).fixedText("admin", 32).fixedText("secret", 36)},
        {"2008", [](auto& b) { return BuildLoginResult(-5, b); }, head(2008).le32(0xfffffffb)},
        {"3001", [&](auto& b) { return BuildProxyRegister(reg, b); },
         head(3001).fixedText("ME", 100).le32(3).fixedText("DEV", 100).le32(0x11223344)},
    };
    // The rows share one EXPECT line, so the trace is what names the failing one.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(built(k.build), k.expected);
    }
    // Header 4, msgid 4, two ids of 100, ip 16, two ports of 2, local addresses 100, destMsgid 4,
    // relay ip 16, relay port 2 and 2 bytes of zeros make 352.
    EXPECT_EQ(built([&](auto& b) { return BuildConnect(c, b); }).size(), 352u);
}

TEST(P2pWire, BuildersKeepTheirLimits) {
    // One buffer serves the four refusals below, so a single check after them shows that none left
    // a partial datagram behind.
    vor::ByteBuffer b(4096);
    const Bytes big = pattern(1401);
    EXPECT_FALSE(BuildData(0, big.data(), 1401, b));
    // An empty attach parameter is refused, unlike an empty data message, which the table above
    // builds as a bare header.
    EXPECT_FALSE(BuildAttachParam("ME", big.data(), 0, b));
    EXPECT_FALSE(BuildAttachParam("ME", big.data(), 1025, b));
    EXPECT_FALSE(BuildPiece(1, 2, 0, 0, 0, 2601, big.data(), 1301, b));
    EXPECT_TRUE(b.empty());
    // One byte less than the 352 of a connect request. The handshake answer further down reuses
    // this buffer as its cutting limit.
    vor::ByteBuffer small(351);  // a builder writes the whole datagram or nothing
    EXPECT_FALSE(BuildConnect(ConnectMsg{}, small));
    EXPECT_TRUE(small.empty());
    // A handshake answer is cut to the buffer, never below a whole handshake.
    const Bytes hs = head(2000).le32(1).fixedText("DEV", 100).bytes(pattern(400));
    // 107 bytes are one short of a whole handshake (4 + 4 + 100), so there is nothing complete to
    // answer.
    EXPECT_FALSE(BuildHandshakeReply(Bytes(hs.begin(), hs.begin() + 107), 1, "ME", b));
    EXPECT_TRUE(b.empty());
    // The request is 108 + 400 = 508 bytes and the buffer takes 351, so the answer keeps the
    // handshake and the first 243 bytes behind it.
    ASSERT_TRUE(BuildHandshakeReply(hs, 1, "ME", small));
    EXPECT_EQ(small.size(), 351u);
    // Texts longer than their field keep one byte for the terminator.
    const std::string longId(150, 'x');
    const Bytes hb = built([&](auto& o) { return BuildHeartbeat(longId.c_str(), o); });
    // The field keeps its width however long the text is: 4 + 100 bytes, of which 99 are
    // characters of the id.
    ASSERT_EQ(hb.size(), 104u);
    EXPECT_EQ(hb[4 + 98], 'x');
    EXPECT_EQ(hb[4 + 99], 0);
    const Bytes login = built([&](auto& o) { return BuildLogin(longId.c_str(), longId.c_str(), o); });
    // The user field covers bytes 4 to 35 and the password field bytes 36 to 71; the last byte of
    // each must be the terminator.
    EXPECT_EQ(login[4 + 31], 0);
    EXPECT_EQ(login[36 + 35], 0);
}

// Neighbouring fields of the same type get different values, so a reader that swapped two ports or
// two ids would fail here.
TEST(P2pWire, ReadersTakeEveryField) {
    AddrReply a{};
    ASSERT_TRUE(ReadAddrReply(head(1001).fixedText("198.51.100.2", 16).le16(50123).data(), &a));
    EXPECT_STREQ(a.ip, "198.51.100.2");
    EXPECT_EQ(a.port, 50123);

    int32_t period = 0;
    ASSERT_TRUE(ReadHeartbeatReply(head(1003).le32(45).data(), &period));
    EXPECT_EQ(period, 45);

    const Bytes connect = head(1004)
                              .le32(99)
                              .fixedText("PEER", 100)
                              .fixedText("ME", 100)
                              .fixedText("203.0.113.5", 16)
                              .le16(6000)
                              .le16(7000)
                              .fixedText("10.1.1.1", 100)
                              .le32(12)
                              .fixedText("127.0.0.2", 16)
                              .le16(9000)
                              .zeros(2);
    ConnectMsg c;
    ASSERT_TRUE(ReadConnect(connect, &c));
    EXPECT_EQ(c.msgid, 99u);
    EXPECT_STREQ(c.src, "PEER");
    EXPECT_STREQ(c.dest, "ME");
    EXPECT_STREQ(c.ip, "203.0.113.5");
    EXPECT_EQ(c.port, 6000);
    EXPECT_EQ(c.localPort, 7000);
    EXPECT_STREQ(c.local, "10.1.1.1");
    EXPECT_EQ(c.destMsgid, 12u);
    EXPECT_STREQ(c.proxy, "127.0.0.2");
    EXPECT_EQ(c.proxyPort, 9000);

    ConnectResult r{};
    ASSERT_TRUE(ReadConnectResult(head(1005).le32(4).le32(0xffffffff).data(), &r));
    EXPECT_EQ(r.msgid, 4u);
    // The result is signed: 0xffffffff on the wire reads as -1.
    EXPECT_EQ(r.ret, -1);

    char id[100];
    ASSERT_TRUE(ReadUuid(head(1007).text("A").data(), id, sizeof id));  // 5 bytes, no terminator
    EXPECT_STREQ(id, "A");
    // An id longer than the caller's array is cut, not refused: of 200 characters 99 stay, and the
    // last of the 100 bytes is the terminator.
    ASSERT_TRUE(ReadUuid(head(1007).fill(200, 'u').data(), id, sizeof id));
    EXPECT_EQ(std::string(id), std::string(99, 'u'));

    Handshake h{};
    // Bytes behind the 108 of the handshake are accepted, which is also the form of request that
    // BuildHandshakeReply answers with the same tail.
    ASSERT_TRUE(ReadHandshake(head(2001).le32(77).fixedText("DEV", 100).zeros(40).data(), &h));
    EXPECT_EQ(h.msgid, 77u);
    EXPECT_STREQ(h.srcUuid, "DEV");

    DataMsg d{};
    // The length field says 3 while 7 bytes follow, so "tail" must stay out of the data. The 4
    // bytes before the data are written as zeros by the builder, but the reader takes any value
    // there.
    const Bytes dataMsg = head(2003).le16(5).le16(3).le32(0xdeadbeef).text("abc").text("tail");
    ASSERT_TRUE(ReadData(dataMsg, &d));
    EXPECT_EQ(d.dtype, 5);
    EXPECT_EQ(Bytes(d.data.begin(), d.data.end()), kit::ToBytes("abc"));

    PieceMsg p{};
    // The second of two pieces for a total of 1301 carries 1301 - 1300 = 1 byte. As in the data
    // message, the 4 unused bytes may hold anything.
    const Bytes pieceMsg = head(2005).le16(9).u8(2).u8(1).le16(3).le16(4).le32(0xffffffff).le32(1301).text("x");
    ASSERT_TRUE(ReadPiece(pieceMsg, &p));
    EXPECT_EQ(p.setId, 9);
    EXPECT_EQ(p.count, 2);
    EXPECT_EQ(p.index, 1);
    EXPECT_EQ(p.dtype, 3);
    EXPECT_EQ(p.ext, 4);
    EXPECT_EQ(p.total, 1301u);
    EXPECT_EQ(p.data.size(), 1u);

    PieceAck k{};
    ASSERT_TRUE(ReadPieceAck(head(2006).le16(8).le16(2).u8(1).u8(1).zeros(14).data(), &k));
    EXPECT_EQ(k.setId, 8);
    EXPECT_EQ(k.count, 2);
    EXPECT_EQ(k.flags[1], 1);

    LoginMsg l{};
    ASSERT_TRUE(ReadLogin(head(2007).fill(32, 'u').fill(36, 'p').data(), &l));  // unterminated fields
    // The reader gives up the last byte of each field for the terminator, so 31 of 32 and 35 of 36
    // characters remain.
    EXPECT_EQ(std::string(l.user), std::string(31, 'u'));
    EXPECT_EQ(std::string(l.passwd), std::string(35, 'p'));

    ProxyRegister g{};
    ASSERT_TRUE(ReadProxyRegister(head(3001).fixedText("A", 100).le32(1).fixedText("B", 100).le32(2).data(), &g));
    EXPECT_STREQ(g.ownId, "A");
    EXPECT_EQ(g.peerMsgid, 2u);

    AttachReply ar{};
    // The reply claims 10 bytes and brings 5. It is accepted with n left at 10, so code using it
    // must go by data.size(). ReadData differs: it refuses a length beyond its datagram.
    const Bytes reply = head(1011).fixedText("DEV", 100).le32(1).fixedText("text", 36).le32(10).text("12345");
    ASSERT_TRUE(ReadAttachReply(reply, &ar));
    EXPECT_EQ(ar.found, 1);
    EXPECT_STREQ(ar.text, "text");
    EXPECT_EQ(ar.n, 10);
    EXPECT_EQ(ar.data.size(), 5u) << "copies are bounded by what arrived";
}

TEST(P2pWire, MalformedDatagramsAreRefused) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<bool(std::span<const uint8_t>)> read;
    };
    // Takes one byte off the smallest datagram a reader accepts, which pins each minimum exactly:
    // a 1004 of 4 + 348 = 352 bytes must fail at 351.
    auto cut = [](Bytes b) {
        b.pop_back();
        return b;
    };
    // Only the return values are checked, so the targets stay uninitialised and are shared between
    // rows.
    AddrReply a;
    int32_t i32;
    ConnectMsg c;
    ConnectResult cr;
    Handshake h;
    DataMsg d;
    PieceMsg p;
    PieceAck k;
    LoginMsg l;
    ProxyRegister g;
    AttachReply ar;
    char id[100];
    // Rows that are not cut break one rule each. The data message over 1400 really brings its 1401
    // bytes, so only the limit can refuse it; the wrong magic and wrong id rows have the full
    // length of a heartbeat reply.
    const std::vector<Case> cases = {
        {"1001 short", cut(head(1001).zeros(18)), [&](auto s) { return ReadAddrReply(s, &a); }},
        {"1003 short", cut(head(1003).zeros(4)), [&](auto s) { return ReadHeartbeatReply(s, &i32); }},
        {"1004 short", cut(head(1004).zeros(348)), [&](auto s) { return ReadConnect(s, &c); }},
        {"1005 short", cut(head(1005).zeros(8)), [&](auto s) { return ReadConnectResult(s, &cr); }},
        {"1007 empty", head(1007), [&](auto s) { return ReadUuid(s, id, sizeof id); }},
        {"1011 short", cut(head(1011).zeros(144)), [&](auto s) { return ReadAttachReply(s, &ar); }},
        {"2000 short", cut(head(2000).zeros(104)), [&](auto s) { return ReadHandshake(s, &h); }},
        {"2003 short", cut(head(2003).zeros(8)), [&](auto s) { return ReadData(s, &d); }},
        {"2003 n beyond datagram", head(2003).le16(0).le16(5).zeros(4).text("abcd"), [&](auto s) { return ReadData(s, &d); }},
        {"2003 n over 1400", head(2003).le16(0).le16(1401).zeros(4).zeros(1401), [&](auto s) { return ReadData(s, &d); }},
        {"2005 short", cut(head(2005).zeros(16)), [&](auto s) { return ReadPiece(s, &p); }},
        {"2006 short", cut(head(2006).zeros(20)), [&](auto s) { return ReadPieceAck(s, &k); }},
        {"2007 short", cut(head(2007).zeros(68)), [&](auto s) { return ReadLogin(s, &l); }},
        {"2008 short", cut(head(2008).zeros(4)), [&](auto s) { return ReadLoginResult(s, &i32); }},
        {"3001 short", cut(head(3001).zeros(208)), [&](auto s) { return ReadProxyRegister(s, &g); }},
        {"wrong magic", ByteWriter().le16(0x2013).le16(1003).le32(5), [&](auto s) { return ReadHeartbeatReply(s, &i32); }},
        {"wrong id", head(1005).le32(5), [&](auto s) { return ReadHeartbeatReply(s, &i32); }},
        {"three bytes", Bytes{0x12, 0x20, 0xeb}, [&](auto s) {
             // Three bytes hold the magic and just half of the id, so there is no id to return.
             uint16_t id16;
             return PeekId(s, &id16);
         }},
    };
    for (const auto& k2 : cases) {
        SCOPED_TRACE(k2.name);
        EXPECT_FALSE(k2.read(k2.bytes));
    }
}

// ---- fragments ----

TEST(P2pFragments, PiecesOfAMessage) {
    // Each datagram is a 20-byte header and at most 1300 bytes of the message: 2601 bytes give
    // 1320, 1320 and 21.
    struct Case {
        size_t len;
        std::vector<size_t> datagrams;
    };
    // An empty message prepares successfully with no pieces at all. 20800 is the upper end, 16
    // pieces of 1300.
    const std::vector<Case> cases = {
        {0, {}},
        {1, {21}},
        {1300, {1320}},
        {2600, {1320, 1320}},
        {2601, {1320, 1320, 21}},
        {20800, std::vector<size_t>(16, 1320)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.len);
        const Bytes msg = pattern(k.len);
        // A new state for each length, so the set id checked below is 1 every time.
        auto s = std::make_unique<FragSendState>();
        ASSERT_TRUE(s->Prepare(7, 8, msg.data(), msg.size()));
        ASSERT_EQ(s->count(), k.datagrams.size());
        Bytes joined;
        for (size_t i = 0; i < s->count(); ++i) {
            const auto p = s->piece(i);
            EXPECT_EQ(p.size(), k.datagrams[i]);
            // Offsets count from the start of the datagram: set id at 4, count at 6, index at 7,
            // the two values given to Prepare at 8 and 10, total at 16, data from 20.
            kit::ByteReader r(p.data(), p.size());
            EXPECT_EQ(r.le16(2), 2005);
            EXPECT_EQ(r.le16(4), 1);  // the first set of a connection
            EXPECT_EQ(r.u8(6), s->count());
            EXPECT_EQ(r.u8(7), i);
            EXPECT_EQ(r.le16(8), 7);
            EXPECT_EQ(r.le16(10), 8);
            // Each piece carries the length of the whole message, not its own, so a receiver can
            // size the set from whichever piece comes first.
            EXPECT_EQ(r.le32(16), k.len);
            joined.insert(joined.end(), p.begin() + 20, p.end());
        }
        EXPECT_EQ(joined, msg);
    }
    auto s = std::make_unique<FragSendState>();
    // One byte past 16 × 1300 would need a seventeenth piece.
    const Bytes big = pattern(20801);
    EXPECT_FALSE(s->Prepare(0, 0, big.data(), big.size()));
}

// Feeds the datagrams of a prepared set to an assembler in the given order.
std::vector<FragAssembler::Outcome> feed(FragAssembler& a, const FragSendState& s, const std::vector<size_t>& order) {
    // The order may leave out or repeat indexes. The assembler keeps its state between calls, so a
    // test can feed a set in several steps.
    std::vector<FragAssembler::Outcome> out;
    for (size_t i : order) {
        PieceMsg m{};
        EXPECT_TRUE(ReadPiece(s.piece(i), &m));
        out.push_back(a.Accept(m));
    }
    return out;
}

TEST(P2pFragments, ReassemblyInAnyOrderDeliversOnce) {
    const Bytes msg = pattern(20801 - 1, 3);
    auto s = std::make_unique<FragSendState>();
    s->Prepare(0, 0, msg.data(), msg.size());
    auto a = std::make_unique<FragAssembler>();
    std::vector<size_t> order(16);
    // Filling through reverse iterators puts 0 in the last slot, so the order runs 15, 14, ... 0.
    std::iota(order.rbegin(), order.rend(), 0);  // last piece first
    order.push_back(3);                          // a duplicate after completion
    const auto outcomes = feed(*a, *s, order);
    int completions = 0;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i].kind, FragAssembler::Kind::Piece);
        completions += outcomes[i].completed;
        // Sixteen pieces are needed, so the one at position 15 completes the set. The duplicate at
        // position 16 still counts as a piece but must not report completion again, or the message
        // would be delivered twice.
        EXPECT_EQ(outcomes[i].completed, i == 15);
    }
    EXPECT_EQ(completions, 1);
    // Read after the duplicate, so this also shows that a late piece leaves the finished message
    // intact.
    EXPECT_EQ(Bytes(a->message().begin(), a->message().end()), msg);
}

TEST(P2pFragments, AQueryBeforeAnyPieceStartsTheSet) {
    const Bytes msg = pattern(2601);
    auto s = std::make_unique<FragSendState>();
    s->Prepare(4, 5, msg.data(), msg.size());
    vor::ByteBuffer q(64);
    ASSERT_TRUE(s->BuildQuery(q));
    EXPECT_EQ(q.size(), 20u);
    auto a = std::make_unique<FragAssembler>();
    PieceMsg m{};
    ASSERT_TRUE(ReadPiece(q.view(), &m));
    // The query's header alone tells the assembler the set id, count and total, enough to start
    // the set and to acknowledge it with no piece received.
    const auto o = a->Accept(m);
    EXPECT_EQ(o.kind, FragAssembler::Kind::Query);
    EXPECT_FALSE(o.completed);
    PieceAck ack = a->Ack();
    EXPECT_EQ(ack.setId, 1);
    EXPECT_EQ(ack.count, 3);
    for (uint8_t f : ack.flags) EXPECT_EQ(f, 0);

    // The sender resends what the acknowledgement lacks, and marks the set
    // acknowledged once nothing is missing.
    feed(*a, *s, {0, 2});
    ack = a->Ack();
    // Sixteen slots, one for each piece a set can have.
    uint8_t missing[16];
    // OnAck returns how many pieces are missing and writes their indexes. With 0 and 2 received,
    // that is one entry, index 1.
    ASSERT_EQ(s->OnAck(ack, missing), 1);
    EXPECT_EQ(missing[0], 1);
    EXPECT_FALSE(s->acknowledged());
    feed(*a, *s, {1});
    // An answer of 0 means nothing is missing and is what turns acknowledged() true.
    EXPECT_EQ(s->OnAck(a->Ack(), missing), 0);
    EXPECT_TRUE(s->acknowledged());
    // An acknowledgement for another set gives -1, kept apart from 0 so that it cannot be taken
    // for a complete one.
    ack.setId = 2;
    EXPECT_EQ(s->OnAck(ack, missing), -1) << "another set";
}

TEST(P2pFragments, AnAcknowledgementNamingMorePiecesReachesNoFurther) {
    // 1500 bytes make two pieces, 1300 and 200.
    const Bytes msg = pattern(1500);
    auto s = std::make_unique<FragSendState>();
    s->Prepare(0, 0, msg.data(), msg.size());
    PieceAck ack{};
    ack.setId = s->setId();
    ack.count = 60000;  // all flags 0: only our own two pieces may be sent again
    // The count in the acknowledgement comes from the peer. Following it up to 60000 would write
    // far past these 16 entries, so the sender's own count has to be the bound.
    uint8_t missing[16];
    ASSERT_EQ(s->OnAck(ack, missing), 2);
    EXPECT_EQ(missing[1], 1);
}

TEST(P2pFragments, InconsistentPiecesAreRefused) {
    struct Case {
        const char* name;
        uint8_t count, index;
        uint32_t total;
        size_t dataLen;
    };
    // A piece fits when count is the total divided by 1300, rounded up, and at most 16, when index
    // is below count, and when its data is 1300 bytes, or the remainder for the last piece. Both
    // rows with count 17 agree with themselves (17 × 1300 = 22100, and 16 × 1300 + 1 = 20801), so
    // only the limits refuse them.
    const std::vector<Case> cases = {
        {"count 0", 0, 0, 1, 1},
        {"count 17", 17, 16, 22100, 1300},
        {"count 17 with index 16 below it", 17, 16, 20801, 1},
        {"index beyond count", 2, 3, 2600, 1300},
        {"total 0", 1, 0, 0, 0},
        {"total over 20800", 16, 0, 20801, 1300},
        {"total for fewer pieces", 3, 0, 2600, 1300},
        {"total for more pieces", 2, 0, 2601, 1300},
        {"piece too long", 2, 0, 2600, 1301},
        {"piece too short", 2, 0, 2600, 1299},
        {"last piece wrong size", 3, 2, 2601, 1300},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A new assembler for each row, so a count of 0 in its acknowledgement proves that the
        // refused piece changed nothing.
        auto a = std::make_unique<FragAssembler>();
        const Bytes data(k.dataLen, 0xab);
        PieceMsg m{1, k.count, k.index, 0, 0, k.total, data};
        EXPECT_EQ(a->Accept(m).kind, FragAssembler::Kind::Refused);
        EXPECT_EQ(a->Ack().count, 0) << "no set was started";
    }
    // A datagram of the current set id that disagrees with its header.
    auto a = std::make_unique<FragAssembler>();
    const Bytes piece(1300, 1);
    ASSERT_EQ(a->Accept(PieceMsg{5, 2, 0, 0, 0, 2600, piece}).kind, FragAssembler::Kind::Piece);
    // Three pieces for 3900 bytes would be valid as a set of its own; it is refused because set 5
    // began with two pieces and 2600 bytes.
    EXPECT_EQ(a->Accept(PieceMsg{5, 3, 1, 0, 0, 3900, piece}).kind, FragAssembler::Kind::Refused);
    // A new set id starts over.
    const auto o = a->Accept(PieceMsg{6, 1, 0, 0, 0, 1300, piece});
    // Set 5 still lacked a piece. The new id replaces it, and a single piece of 1300 bytes
    // completes set 6 at once.
    EXPECT_EQ(o.kind, FragAssembler::Kind::Piece);
    EXPECT_TRUE(o.completed);
}

}  // namespace
