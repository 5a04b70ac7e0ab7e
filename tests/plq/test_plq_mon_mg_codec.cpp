// Management calls' wire codec: every request body byte for byte, every reply
// field at its offset, short and overlong replies, counts beyond the body.
#include "plq/PLQ_MPI_MON_CLT_MG.h"
#include "tests/kit/Bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using kit::ByteWriter;
using kit::Bytes;
namespace mg = plq::mg;

const std::string k40(40, 'x');     // longer than every 32-byte field
const std::string k2000(2000, 'p');  // longer than the 1024-byte text

// The body is built by a function and not stored ready-made, so it is made inside the test loop,
// after the case name is on the trace. A crash or mismatch in one builder is then reported under
// its own case.
struct RequestCase {
    const char* name;
    std::function<mg::Body()> build;
    Bytes expected;
};

// Expected bytes are written by hand with ByteWriter, never taken from a builder, so a wrong
// offset in a builder can't hide in its own expectation. Pairs of normal and overlong cases pin
// both the padding and the cut of a text field.
std::vector<RequestCase> RequestCases() {
    mg::ClientInfo info;
    info.value1 = 0x11;
    const char* t15[5] = {"t1", "t2", "t3", "t4", "t5"};
    const char* t69[4] = {"t6", "t7", "t8", "t9"};
    // Each text gets a different value, so two swapped fields change the bytes and fail the
    // comparison.
    for (int i = 0; i < 5; ++i) info.text1to5[i] = t15[i];
    info.value2 = 0x22;
    info.value3 = 0x33;
    for (int i = 0; i < 4; ++i) info.text6to9[i] = t69[i];
    info.text10 = "ten";
    // The order on the wire is 4 + 128 + 4 + 5*32 + 4 + 4 + 4*32 + 512 = 944 bytes. The same body
    // with null texts is therefore one word followed by 940 zeros: a null text must come out as an
    // empty field.
    ByteWriter update;
    update.le32(7).fixedText("iphone", 128).le32(0x11);
    for (auto* t : t15) update.fixedText(t, 32);
    update.le32(0x22).le32(0x33);
    for (auto* t : t69) update.fixedText(t, 32);
    update.fixedText("ten", 512);

    // An overlong text is spelled as 31 characters plus an explicit zero, because a 32-byte field
    // has to keep its terminator. The trailing zeros in the query bodies belong to the layout:
    // QueryNodeInfo sends 8 bytes of arguments and 72 of padding, 80 in total. Integers are
    // little-endian, so 0x01020304 leaves as 04 03 02 01, and a parent of -1 becomes 0xFFFFFFFF.
    // The info object is captured by value, since the lambdas run after this function has
    // returned.
    return {
        {"Register", [] { return mg::BuildRegister("alice", "secret", "third"); },
         ByteWriter().fixedText("alice", 32).fixedText("secret", 32).fixedText("third", 128)},
        {"RegisterOverlong", [] { return mg::BuildRegister(k40.c_str(), k40.c_str(), k2000.c_str()); },
         ByteWriter().fixedText(k40, 31).u8(0).fixedText(k40, 31).u8(0).fixedText(k2000, 127).u8(0)},
        {"Unregister", [] { return mg::BuildUnregister("alice", "secret"); },
         ByteWriter().fixedText("alice", 32).fixedText("secret", 32)},
        {"ModifyUserPwd", [] { return mg::BuildModifyUserPwd("alice", "old", "new"); },
         ByteWriter().fixedText("alice", 32).fixedText("old", 32).fixedText("new", 32)},
        {"UpdateClientInfo", [info] { return mg::BuildUpdateClientInfo(7, "iphone", info); }, update},
        {"UpdateClientInfoNullTexts", [] { return mg::BuildUpdateClientInfo(7, nullptr, mg::ClientInfo{}); },
         ByteWriter().le32(7).zeros(940)},
        {"QueryUserGlobalPopedom", [] { return mg::BuildQueryUserGlobalPopedom("alice"); },
         ByteWriter().le32(0).fixedText("alice", 32).zeros(520)},
        {"QueryUserDevPopedom", [] { return mg::BuildQueryUserDevPopedom("alice", "DEV1"); },
         ByteWriter().le32(0).fixedText("alice", 32).fixedText("DEV1", 32).zeros(516)},
        {"AddNode", [] { return mg::BuildAddNode(0x01020304, 2, 0x10, "cam", "D123"); },
         ByteWriter().le32(0x01020304).le32(2).le32(0x10).fixedText("cam", 32).fixedText("D123", 32).le32(0)},
        {"AddNodeOverlongDevId", [] { return mg::BuildAddNode(1, -1, 0, k40.c_str(), k40.c_str()); },
         ByteWriter().le32(1).le32(0xFFFFFFFF).le32(0).fixedText(k40, 31).u8(0).fixedText(k40, 31).u8(0).le32(0)},
        {"DelNode", [] { return mg::BuildDelNode(9, 0xA0B0C0D0); }, ByteWriter().le32(9).le32(0xA0B0C0D0)},
        {"QueryNodeInfo", [] { return mg::BuildQueryNodeInfo(9, 5); }, ByteWriter().le32(9).le32(5).zeros(72)},
        {"AddDev", [] { return mg::BuildAddDev(9, 1, 0x55, "VendorId=1005,DevIp=1.2.3.4", 0x66); },
         ByteWriter().le32(9).le32(1).le32(0x55).fixedText("VendorId=1005,DevIp=1.2.3.4", 1024).le32(0x66).zeros(32)},
        {"AddDevOverlongParam", [] { return mg::BuildAddDev(9, 0, 0, k2000.c_str(), 0); },
         ByteWriter().le32(9).le32(0).le32(0).fixedText(k2000, 1023).u8(0).le32(0).zeros(32)},
        {"DelDev", [] { return mg::BuildDelDev(9, "D123"); }, ByteWriter().le32(9).fixedText("D123", 32)},
        {"ModifyNodeName", [] { return mg::BuildModifyNodeName(9, 77, "renamed"); },
         ByteWriter().le32(9).le32(77).fixedText("renamed", 32)},
        {"ModifyDevConnParam", [] { return mg::BuildModifyDevConnParam(9, "D123", "DevPort=80"); },
         ByteWriter().le32(9).fixedText("D123", 32).fixedText("DevPort=80", 1024)},
        {"QueryDevState", [] { return mg::BuildQueryDevState(9, "D123"); },
         ByteWriter().le32(9).fixedText("D123", 32).le32(0)},
        {"SetPtzName", [] { return mg::BuildSetPtzName(9, "D123", 1, 2, 3, "gate"); },
         ByteWriter().le32(9).fixedText("D123", 32).le32(1).le32(2).le32(3).fixedText("gate", 32)},
        {"PtzNameListQuery", [] { return mg::BuildPtzNameListQuery(9, "D123"); },
         ByteWriter().le32(9).fixedText("D123", 32).le32(0)},
        {"QueryDevConnParam", [] { return mg::BuildQueryDevConnParam(9, "D123", "10.0.0.1:9000", 9000); },
         ByteWriter().le32(9).fixedText("D123", 32).fixedText("10.0.0.1:9000", 128).le16(9000).zeros(1298)},
    };
}

TEST(PlqMonMgCodec, EveryRequestBody) {
    for (const auto& c : RequestCases()) {
        SCOPED_TRACE(c.name);
        const mg::Body got = c.build();
        // The builder's result is copied into the kit's byte type so both sides compare as one
        // value. Length counts too: a missing tail of zeros fails just like a wrong byte.
        EXPECT_EQ(c.expected, Bytes(got.begin(), got.end()));
    }
}

// Totals are plain literals here, a second check that doesn't depend on the sums in the request
// table. Empty texts must not shrink a body, because fields are fixed in width.
TEST(PlqMonMgCodec, RequestSizesMatchCatalogue) {
    // 32 + 32 + 128.
    EXPECT_EQ(192u, mg::BuildRegister("", "", "").size());
    EXPECT_EQ(944u, mg::BuildUpdateClientInfo(0, "", {}).size());
    EXPECT_EQ(556u, mg::BuildQueryUserGlobalPopedom("").size());
    EXPECT_EQ(584u, mg::BuildQueryUserDevPopedom("", "").size());
    // 12 bytes of words, 1024 of parameter text, one more word and 32 reserved bytes.
    EXPECT_EQ(1072u, mg::BuildAddDev(0, 0, 0, "", 0).size());
    EXPECT_EQ(1060u, mg::BuildModifyDevConnParam(0, "", "").size());
    // 4 + 32 + 128 + 2 = 166 bytes carry arguments and 1298 zeros fill the rest. The reply has the
    // same total size.
    EXPECT_EQ(1464u, mg::BuildQueryDevConnParam(0, "", "", 0).size());
}

// The readers get the exact number of bytes held, which is what their bounds depend on. Tests keep
// the vector in a named local while a reader works on it.
mg::Bytes Span(const Bytes& b) { return {b.data(), b.size()}; }

// Here head is the offset of the first value: the count sits at head - 4 and a marker word at head
// - 8, so head must be at least 8 or the subtraction wraps. The claimed count and the number of
// values written are separate, which lets a reply promise more than it carries.
Bytes PopedomReply(size_t head, uint32_t count, uint32_t valuesHeld) {
    ByteWriter w;
    w.zeros(head - 8).le32(0xABCD).le32(count);
    for (uint32_t i = 0; i < valuesHeld; ++i) w.le32(1000 + i);
    return w;
}

// The accepted count is the smallest of three numbers: what the reply claims, the capacity of 128,
// and the whole values the body holds.
TEST(PlqMonMgCodec, PopedomCountsCutToCapacityAndBody) {
    struct Case {
        uint32_t count, held;
        uint32_t expected;
    };
    // 300/200 has enough bytes, so capacity decides; 50/10 is decided by the body. With
    // 0xFFFFFFFF, the end offset 44 + 4 * count would wrap to 40 in 32-bit arithmetic and look as
    // if it fitted, so the count has to be cut before any such sum.
    for (const Case c : {Case{3, 3, 3}, Case{300, 128, 128}, Case{300, 200, 128}, Case{50, 10, 10},
                         Case{0xFFFFFFFF, 5, 5}, Case{0, 128, 0}}) {
        SCOPED_TRACE(testing::Message() << c.count << "/" << c.held);
        const Bytes g = PopedomReply(44, c.count, c.held);
        const auto gr = mg::ReadGlobalPopedomReply(Span(g));
        EXPECT_EQ(0xABCDu, gr.value);
        // Fatal on mismatch, because the loops below index by the expected count.
        ASSERT_EQ(c.expected, gr.count);
        for (uint32_t i = 0; i < c.expected; ++i) EXPECT_EQ(1000 + i, gr.values[i]);
        // Slots behind the count must read as zero, so a caller that walks the whole array finds
        // no leftovers.
        for (uint32_t i = c.expected; i < mg::kMaxPopedom; ++i) EXPECT_EQ(0u, gr.values[i]);

        // The device reply names a second text of 32 bytes, which moves the count to offset 68 and
        // the first value to 72.
        const Bytes d = PopedomReply(72, c.count, c.held);
        const auto dr = mg::ReadDevPopedomReply(Span(d));
        ASSERT_EQ(c.expected, dr.count);
        for (uint32_t i = 0; i < c.expected; ++i) EXPECT_EQ(1000 + i, dr.values[i]);
    }
    // A value cut in half is not a value.
    Bytes half = PopedomReply(44, 2, 1);
    // The body is now 44 + 4 + 2 = 50 bytes and claims two values. The 6 bytes behind the head
    // hold one whole value, and the remainder of 2 is dropped.
    half.push_back(0x01);
    half.push_back(0x02);
    EXPECT_EQ(1u, mg::ReadGlobalPopedomReply(Span(half)).count);
}

TEST(PlqMonMgCodec, FixedRepliesAtTheirOffsets) {
    // Offset 76 is the last word of the 80-byte AddNode layout: three words and two 32-byte texts
    // come before it. The request sends zero there.
    const Bytes addNode = ByteWriter().zeros(76).le32(0x12345678);
    EXPECT_EQ(0x12345678u, mg::ReadAddNodeReply(Span(addNode)));

    const Bytes nodeInfo = ByteWriter().zeros(8).le32(4).le32(5).fixedText("first", 32).fixedText("second", 32);
    const auto ni = mg::ReadNodeInfoReply(Span(nodeInfo));
    EXPECT_EQ(4u, ni.value1);
    EXPECT_EQ(5u, ni.value2);
    EXPECT_STREQ("first", ni.text1);
    EXPECT_STREQ("second", ni.text2);

    // The new id lies behind 12 bytes of words, the 1024-byte parameter text and one more word,
    // 1040 in all. These are the 32 bytes the AddDev request leaves zero.
    const Bytes addDev = ByteWriter().zeros(1040).fixedText("NEWDEV01", 32);
    char devId[32];
    // Filling the buffer with a non-zero letter proves that the terminator comes from the reader
    // and not from memory that happened to be zero.
    std::memset(devId, 'z', sizeof devId);
    mg::ReadAddDevReply(Span(addDev), devId);
    EXPECT_STREQ("NEWDEV01", devId);

    const Bytes state = ByteWriter().zeros(36).le32(3);
    EXPECT_EQ(3u, mg::ReadDevStateReply(Span(state)));
}

TEST(PlqMonMgCodec, ShortOrUnterminatedRepliesStayInBounds) {
    // What a short body does not reach reads as zero, also within a field.
    EXPECT_EQ(0u, mg::ReadAddNodeReply({}));
    // Two of the word's four bytes are present. They are the low half in little-endian order, so
    // the value is 0x0303 with a zero upper half.
    const Bytes shortState = ByteWriter().zeros(36).le16(0x0303);
    EXPECT_EQ(0x0303u, mg::ReadDevStateReply(Span(shortState)));
    // This body ends three bytes into the first text, at byte 19, and the second text lies wholly
    // beyond it.
    const Bytes cutNode = ByteWriter().zeros(8).le32(4).le32(5).text("fir");
    const auto ni = mg::ReadNodeInfoReply(Span(cutNode));
    EXPECT_STREQ("fir", ni.text1);
    EXPECT_STREQ("", ni.text2);

    // Texts filling their whole field keep 31 characters and a terminator.
    const Bytes full = ByteWriter().zeros(16).fill(32, 'A').fill(32, 'B');
    // With no zero between the two fields, a reader that failed to terminate the first text would
    // run on into the B's.
    const auto nf = mg::ReadNodeInfoReply(Span(full));
    EXPECT_EQ(std::string(31, 'A'), nf.text1);
    EXPECT_EQ(std::string(31, 'B'), nf.text2);
    const Bytes fullDev = ByteWriter().zeros(1040).fill(32, 'D');
    char devId[32];
    mg::ReadAddDevReply(Span(fullDev), devId);
    EXPECT_EQ(std::string(31, 'D'), devId);

    // Longer replies are read only up to their layout.
    Bytes longer = ByteWriter().zeros(76).le32(42).fill(4096, 0xEE);
    // The value is found by its offset from the start, so the 0xEE bytes behind it must not
    // disturb it.
    EXPECT_EQ(42u, mg::ReadAddNodeReply(Span(longer)));
}

// Entries start at offset 40 and take 4 + 4 + 32 = 40 bytes each. As with the popedom replies,
// count and held may disagree, and extra adds a tail too short or too odd to be an entry.
Bytes PtzReply(int32_t count, int held, size_t extra = 0) {
    ByteWriter w;
    w.zeros(36).le32(static_cast<uint32_t>(count));
    for (int i = 0; i < held; ++i) w.le32(10 + i).le32(20 + i).fixedText("preset" + std::to_string(i), 32);
    w.fill(extra, 0x7F);
    return w;
}

TEST(PlqMonMgCodec, PtzNamesReadOnlyAsFarAsTheBodyHolds) {
    struct Case {
        int32_t count;
        int held;
        size_t extra;
        size_t expected;
    };
    // A tail of 39 bytes is one short of an entry, so ten claimed entries still give two. Zero and
    // negative counts give an empty list even though entries follow. 0x7FFFFFFF must be cut to the
    // body before it is used for a size, or multiplying by 40 would overflow.
    for (const Case c : {Case{3, 3, 0, 3}, Case{0, 2, 0, 0}, Case{-5, 2, 0, 0}, Case{10, 2, 39, 2},
                         Case{2, 4, 0, 2}, Case{0x7FFFFFFF, 1, 0, 1}}) {
        SCOPED_TRACE(testing::Message() << c.count << "/" << c.held);
        const Bytes b = PtzReply(c.count, c.held, c.extra);
        const auto list = mg::ReadPtzNameListReply(Span(b));
        ASSERT_EQ(c.expected, list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            // Numbers and names depend on the index, so an entry read at the wrong stride shows up
            // at once.
            EXPECT_EQ(10 + i, list[i].dwValue1);
            EXPECT_EQ(20 + i, list[i].dwValue2);
            EXPECT_EQ("preset" + std::to_string(i), list[i].szName);
        }
    }
    EXPECT_TRUE(mg::ReadPtzNameListReply({}).empty());
    // A name filling its field is cut to 31 characters.
    const Bytes full = ByteWriter().zeros(36).le32(1).le32(1).le32(2).fill(32, 'N');
    const auto list = mg::ReadPtzNameListReply(Span(full));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(std::string(31, 'N'), list[0].szName);
}

// Offsets that follow from this order: type 168, camera kind 172, vendor 176, parameter text 180,
// first address 1204 and port 1332, second address 1334 and port 1462. Address and port of the
// second server are arguments, because the reader treats them as a pair.
Bytes ConnParamReply(const std::string& addr2, uint16_t port2) {
    return ByteWriter()
        .zeros(168)
        .le32(1)
        .le32(0)
        .le32(1005)
        .fixedText("VendorId=1005,DevIp=10.1.1.1,DevPort=554", 1024)
        .fixedText("192.168.0.10", 128)
        .le16(7000)
        .fixedText(addr2, 128)
        .le16(port2);
}

TEST(PlqMonMgCodec, ConnParamReplyFieldsAndSecondServerRule) {
    const Bytes b = ConnParamReply("192.168.0.11", 7001);
    ASSERT_EQ(1464u, b.size());
    const auto r = mg::ReadDevConnParamReply(Span(b));
    EXPECT_EQ(1, r.devType);
    EXPECT_EQ(0, r.cameraKind);
    EXPECT_EQ(1005u, r.vendorId);
    EXPECT_STREQ("VendorId=1005,DevIp=10.1.1.1,DevPort=554", r.connParam);
    EXPECT_STREQ("192.168.0.10", r.addr1);
    EXPECT_EQ(7000, r.port1);
    EXPECT_STREQ("192.168.0.11", r.addr2);
    EXPECT_EQ(7001, r.port2);

    // A second server counts only with both an address and a port. If either is missing, both
    // fields are cleared, so a caller never sees half a server, while the first one is left as it
    // was.
    for (const auto& [addr, port] : {std::pair<std::string, uint16_t>{"", 7001}, {"192.168.0.11", 0}}) {
        const Bytes half = ConnParamReply(addr, port);
        const auto h = mg::ReadDevConnParamReply(Span(half));
        EXPECT_STREQ("", h.addr2);
        EXPECT_EQ(0, h.port2);
        EXPECT_STREQ("192.168.0.10", h.addr1);
    }

    // Unterminated texts are cut to their fields; a short body leaves zeros.
    const Bytes full = ByteWriter().zeros(180).fill(1024, 'c').fill(128, 'a').le16(1).fill(128, 'b').le16(2);
    // Address and port of the second server are both set here, so the pair rule keeps them and the
    // cut to 127 characters can be seen.
    const auto f = mg::ReadDevConnParamReply(Span(full));
    EXPECT_EQ(std::string(1023, 'c'), f.connParam);
    EXPECT_EQ(std::string(127, 'a'), f.addr1);
    EXPECT_EQ(std::string(127, 'b'), f.addr2);
    EXPECT_EQ(2, f.port2);
    // These 176 bytes end exactly where the vendor id would begin, so the two words before it are
    // read and the rest stays zero.
    const Bytes cut = ByteWriter().zeros(168).le32(1).le32(7);
    const auto c = mg::ReadDevConnParamReply(Span(cut));
    EXPECT_EQ(1, c.devType);
    EXPECT_EQ(7, c.cameraKind);
    EXPECT_EQ(0u, c.vendorId);
    EXPECT_STREQ("", c.connParam);
}

}  // namespace
