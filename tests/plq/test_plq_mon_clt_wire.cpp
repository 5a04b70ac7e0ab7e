// Platform client API wire codec: request bytes, reply readers and texts, on
// fixtures built with the test kit's byte builders.
#include "plq/PLQ_MPI_MON_CLT.h"

#include "tests/kit/Bytes.h"
#include "tests/plq/LoginResults.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iconv.h>
#include <string>
#include <vector>

namespace {

using kit::ByteReader;
using kit::Bytes;
using kit::ByteWriter;

// Text converted from UTF-8 to GB18030 by the system's iconv.
std::string ToGb18030(const std::string& utf8) {
    // iconv_open takes the target encoding first, so these arguments stand in the reverse order of
    // those in FromGb18030.
    iconv_t cd = iconv_open("GB18030", "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string in = utf8;
    // A GB18030 character takes at most 4 bytes and a UTF-8 one at least 1, so four times the
    // input is always room enough. The extra 4 keep the buffer from being empty for an empty text.
    std::string out(utf8.size() * 4 + 4, '\0');
    char* ip = in.data();
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
    iconv_close(cd);
    // iconv counts ol down to the room left unused, so the difference is what it wrote. The
    // seven-character camera name is 21 bytes of UTF-8: the buffer is 88, 74 stay unused, and 14
    // bytes remain.
    out.resize(out.size() - ol);
    return out;
}

std::string FromGb18030(const std::string& gb) {
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    std::string in = gb;
    std::string out(gb.size() * 4 + 4, '\0');
    char* ip = in.data();
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

// One 92-byte node as the table lays it out.
Bytes Node(uint32_t id, uint32_t parent, int32_t type, const std::string& name, const std::string& devId,
           Bytes three = {0, 0, 0}, uint8_t pad = 0, uint32_t r0 = 0, uint32_t r1 = 0, uint32_t r2 = 0) {
    // Offsets that result: id 0, parent 4, type 8, name 12, device id 44, the three bytes 76, pad
    // 79, then three words at 80, 84 and 88.
    ByteWriter w;
    w.le32(id).le32(parent).le32(static_cast<uint32_t>(type));
    w.fixedText(name, 32).fixedText(devId, 32);
    w.bytes(three).u8(pad).le32(r0).le32(r1).le32(r2);
    // Guards against a three argument of another length, which would shift every node after this
    // one in a reply.
    EXPECT_EQ(w.size(), 92u);
    return w;
}

// Puts a 12-byte head before the nodes: two marker words, then the count at offset 8. The count is
// passed apart from the nodes so that a test can make the two disagree.
Bytes DevListReply(int32_t count, const std::vector<Bytes>& nodes) {
    ByteWriter w;
    w.le32(0x11111111).le32(0x22222222).le32(static_cast<uint32_t>(count));
    for (const auto& n : nodes) w.bytes(n);
    return w;
}

TEST(PlqMonCltWire, LoginRequestBytes) {
    const Bytes got = plq::mon::BuildLoginRequest("alice", "s3cret", "iphone");
    // The fields add up to 32 + 32 + 128 + 4 = 196 bytes, the last word being zero.
    const Bytes want = ByteWriter().fixedText("alice", 32).fixedText("s3cret", 32).fixedText("iphone", 128).le32(0);
    EXPECT_EQ(got, want);
    ASSERT_EQ(got.size(), 196u);
}

TEST(PlqMonCltWire, LoginTextsCutTo31AndTerminated) {
    const std::string longName(40, 'u');
    const std::string longFlag(200, 'f');
    const Bytes got = plq::mon::BuildLoginRequest(longName.c_str(), longName.c_str(), longFlag.c_str());
    ByteReader r(got);
    EXPECT_EQ(r.text(0, 32), std::string(31, 'u'));
    // The last byte of each field must stay 0 even when the text is too long: 31 for the first, 32
    // + 31 = 63 for the second, 64 + 127 = 191 for the third.
    EXPECT_EQ(r.u8(31), 0);
    EXPECT_EQ(r.text(32, 32), std::string(31, 'u'));
    EXPECT_EQ(r.u8(63), 0);
    EXPECT_EQ(r.text(64, 128), std::string(127, 'f'));
    EXPECT_EQ(r.u8(191), 0);
    // Null texts give empty fields.
    EXPECT_EQ(plq::mon::BuildLoginRequest(nullptr, nullptr, nullptr), Bytes(196, 0));
}

TEST(PlqMonCltWire, LoginReplyUserIdAtOffset192) {
    // 192 filler bytes and the id make 196, the shortest body shown to be accepted.
    const Bytes reply = ByteWriter().fill(192, 0xEE).le32(0x01020304);
    uint32_t id = 0;
    EXPECT_TRUE(plq::mon::ReadLoginReply(reply.data(), reply.size(), &id));
    EXPECT_EQ(id, 0x01020304u);
    // A short reply reads as a zero-filled record: no bytes past the body.
    const Bytes shortReply = ByteWriter().fill(194, 0xEE);
    // Preset so that the checks below show the id is written even when the reader returns false.
    id = 7;
    EXPECT_FALSE(plq::mon::ReadLoginReply(shortReply.data(), shortReply.size(), &id));
    // Two of the id's four bytes are present. Little-endian EE EE followed by two zero bytes gives
    // 0x0000EEEE.
    EXPECT_EQ(id, 0xEEEEu);
    EXPECT_FALSE(plq::mon::ReadLoginReply(nullptr, 0, &id));
    EXPECT_EQ(id, 0u);
}

TEST(PlqMonCltWire, LoginResultTable) {
    // The named results come from the shared table. The rows added here cover numbers without a
    // text of their own, which all map to code 11; 0xFFFFFFFF prints as -1, so the result is
    // formatted as a signed number.
    std::vector<plqtest::LoginResultCase> cases(std::begin(plqtest::kNamedLoginResults), std::end(plqtest::kNamedLoginResults));
    cases.insert(cases.end(), {{1, 11, "Client login fail, [1]Other error."},
                               {6, 11, "Client login fail, [6]Other error."},
                               {0xFFFFFFFFu, 11, "Client login fail, [-1]Other error."}});
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(plq::mon::LoginErrorFor(c.result, &text), c.code) << c.result;
        EXPECT_EQ(text, c.text);
    }
}

TEST(PlqMonCltWire, CallErrorTexts) {
    const std::pair<int, const char*> cases[] = {
        {-1, "Client login call fail, [-1]System error."},
        {-2, "Client login call fail, [-2]No connect."},
        {-3, "Client login call fail, [-3]Create trans fail."},
        {-4, "Client login call fail, [-4]Send request fail."},
        {-5, "Client login call fail, [-5]Wait timeout."},
        {-6, "Client login call fail, [-6]Alloc memory fail."},
        {-9, "Client login call fail, [-9]Other error."},
        {-7, "Client login call fail, [-7]Other error."},
    };
    // -7 and -9 share the fallback wording, but the number itself stays in the text.
    for (const auto& [code, text] : cases) EXPECT_EQ(PLQ_F_MPI_MON_CLT_FormatCallError("Client login", code), text);
}

TEST(PlqMonCltWire, LogoutAndDevListRequests) {
    EXPECT_EQ(plq::mon::BuildLogoutRequest(0xA1B2C3D4), Bytes({0xD4, 0xC3, 0xB2, 0xA1}));
    // Three little-endian words, 12 bytes in all, with the last one fixed at zero.
    EXPECT_EQ(plq::mon::BuildDevListRequest(77, 0x0102), Bytes(ByteWriter().le32(77).le32(0x0102).le32(0)));
}

TEST(PlqMonCltWire, DevNodeInfoRequest) {
    const Bytes got = plq::mon::BuildDevNodeInfoRequest(9, "DEV-0001");
    // Only the first 4 + 32 = 36 bytes carry data. The request is padded to 1612, the same size as
    // the full reply built in DevNodeInfoReplyOffsets.
    const Bytes want = ByteWriter().le32(9).fixedText("DEV-0001", 32).zeros(1612 - 36);
    EXPECT_EQ(got, want);
}

TEST(PlqMonCltWire, DevListNodesFieldByField) {
    const std::string gbName = ToGb18030("一楼大厅摄像机");
    // The second node has a different value in nearly every field, so a swapped or shifted field
    // shows up at once.
    const Bytes reply = DevListReply(
        3, {Node(1, 0, 0, "Root dir", ""),
            Node(2, 1, 1, gbName, "DVR-123", {0xA1, 0xA2, 0xA3}, 0xFF, 0x10203040, 5, 0xFFFFFFFF),
            Node(3, 1, 7, "cam", "CAM-9")});
    std::vector<PLQ_S_MPI_MON_DEV_NODE> nodes;
    int32_t count = 0;
    ASSERT_TRUE(plq::mon::ReadDevListReply(reply.data(), reply.size(), &nodes, &count));
    EXPECT_EQ(count, 3);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].dwNodeId, 1u);
    EXPECT_EQ(nodes[0].iNodeType, 0);
    EXPECT_STREQ(nodes[0].szNodeName, "Root dir");
    EXPECT_STREQ(nodes[0].szDevId, "");
    const auto& dvr = nodes[1];
    EXPECT_EQ(dvr.dwNodeId, 2u);
    EXPECT_EQ(dvr.dwParentNodeId, 1u);
    EXPECT_EQ(dvr.iNodeType, 1);
    // The name keeps its GB18030 bytes in the struct; the reader does not convert it, and callers
    // that need UTF-8 must do so themselves.
    EXPECT_EQ(std::string(dvr.szNodeName), gbName);
    EXPECT_EQ(FromGb18030(dvr.szNodeName), "一楼大厅摄像机");
    EXPECT_STREQ(dvr.szDevId, "DVR-123");
    EXPECT_EQ(dvr.byReserved[0], 0xA1);
    EXPECT_EQ(dvr.byReserved[2], 0xA3);
    EXPECT_EQ(dvr.byPad, 0) << "byte 79 is not copied";
    EXPECT_EQ(dvr.dwReserved[0], 0x10203040u);
    EXPECT_EQ(dvr.dwReserved[1], 5u);
    EXPECT_EQ(dvr.dwReserved[2], 0xFFFFFFFFu);
    // Node types are passed through as they come, not limited to the small values.
    EXPECT_EQ(nodes[2].iNodeType, 7);
}

TEST(PlqMonCltWire, DevListNamesBoundedAndTerminated) {
    // A name filling the first 31 bytes keeps its terminator; one filling all 32
    // bytes without a terminator is cut to 31 and terminated; the bytes after it
    // (the device id) are not read into the name.
    const Bytes reply = DevListReply(2, {Node(1, 0, 0, std::string(31, 'n'), std::string(31, 'd')),
                                         Node(2, 0, 2, std::string(32, 'N'), std::string(32, 'D'))});
    std::vector<PLQ_S_MPI_MON_DEV_NODE> nodes;
    ASSERT_TRUE(plq::mon::ReadDevListReply(reply.data(), reply.size(), &nodes));
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(std::string(nodes[0].szNodeName), std::string(31, 'n'));
    EXPECT_EQ(std::string(nodes[0].szDevId), std::string(31, 'd'));
    EXPECT_EQ(std::string(nodes[1].szNodeName), std::string(31, 'N'));
    EXPECT_EQ(nodes[1].szNodeName[31], 0);
    EXPECT_EQ(std::string(nodes[1].szDevId), std::string(31, 'D'));
    EXPECT_EQ(nodes[1].szDevId[31], 0);
}

TEST(PlqMonCltWire, DevListCountsAndShortBodies) {
    // 12 bytes of head and two nodes of 92 make 196 bytes; three cases below are cut from this
    // body.
    const Bytes two = DevListReply(2, {Node(1, 0, 0, "a", ""), Node(2, 0, 1, "b", "x")});
    struct Case {
        const char* what;
        Bytes body;
        bool ok;
        size_t nodes;
    };
    // The expected number is the smaller of the count, with negatives taken as 0, and the whole
    // nodes that the body holds. Cutting one byte off two leaves 195: (195 - 12) / 92 gives 1
    // node. Only a body under 12 bytes makes the reader fail.
    const Case cases[] = {
        {"zero count", DevListReply(0, {}), true, 0},
        {"negative count", DevListReply(-5, {Node(1, 0, 0, "a", "")}), true, 0},
        {"count above the body", DevListReply(1000, {Node(1, 0, 0, "a", "")}), true, 1},
        {"huge count", DevListReply(0x7FFFFFFF, {}), true, 0},
        {"last node cut short", Bytes(two.begin(), two.end() - 1), true, 1},
        {"head only", Bytes(two.begin(), two.begin() + 12), true, 0},
        {"shorter than the head", Bytes(two.begin(), two.begin() + 11), false, 0},
        {"empty", Bytes{}, false, 0},
        {"count below the body", DevListReply(1, {Node(1, 0, 0, "a", ""), Node(2, 0, 0, "b", "")}), true, 1},
    };
    for (const auto& c : cases) {
        // Starts with three old nodes, so each case also proves that the reader replaces the
        // vector's content, even when it fails.
        std::vector<PLQ_S_MPI_MON_DEV_NODE> nodes(3);
        EXPECT_EQ(plq::mon::ReadDevListReply(c.body.data(), c.body.size(), &nodes), c.ok) << c.what;
        EXPECT_EQ(nodes.size(), c.nodes) << c.what;
    }
}

TEST(PlqMonCltWire, DevNodeInfoReplyOffsets) {
    ByteWriter w;
    // The two values sit at 40 and 44, the texts at 48 and 1072, and the seven words from 1584 up
    // to the end at 1612.
    w.zeros(40).le32(0xAABBCCDD).le32(17);
    w.fixedText("first text", 1024).fixedText("second", 512);
    for (uint32_t k = 0; k < 7; ++k) w.le32(100 + k);
    ASSERT_EQ(w.size(), 1612u);
    PLQ_S_MPI_MON_DEV_INFO info;
    // The filler makes a field that the reader skips stand out. The device id is then set by hand,
    // because the reader has to leave that one field as the caller had it.
    std::memset(&info, 0x5A, sizeof info);
    std::strcpy(info.szDevId, "kept");
    plq::mon::ReadDevNodeInfoReply(w.data().data(), w.size(), &info);
    EXPECT_STREQ(info.szDevId, "kept");
    EXPECT_EQ(info.dwValue1, 0xAABBCCDDu);
    EXPECT_EQ(info.dwValue2, 17u);
    EXPECT_STREQ(info.szText1, "first text");
    EXPECT_STREQ(info.szText2, "second");
    for (int k = 0; k < 7; ++k) EXPECT_EQ(info.dwValues[k], 100u + k);
}

TEST(PlqMonCltWire, DevNodeInfoShortAndUnterminatedReplies) {
    // Texts that fill their fields are cut and terminated; what the body does
    // not hold reads as 0.
    ByteWriter w;
    // The body ends after the first of the seven words, at 40 + 8 + 1024 + 512 + 4 = 1588 bytes,
    // so the other six lie beyond it.
    w.zeros(40).le32(1).le32(2).fill(1024, 'x').fill(512, 'y').le32(42);
    PLQ_S_MPI_MON_DEV_INFO info;
    std::memset(&info, 0x5A, sizeof info);
    plq::mon::ReadDevNodeInfoReply(w.data().data(), w.size(), &info);
    EXPECT_EQ(std::string(info.szText1), std::string(1023, 'x'));
    EXPECT_EQ(std::string(info.szText2), std::string(511, 'y'));
    EXPECT_EQ(info.dwValues[0], 42u);
    for (int k = 1; k < 7; ++k) EXPECT_EQ(info.dwValues[k], 0u);
    // Filled again so that the zeros checked next come from this call and not from the one before.
    std::memset(&info, 0x5A, sizeof info);
    plq::mon::ReadDevNodeInfoReply(nullptr, 0, &info);
    EXPECT_EQ(info.dwValue1, 0u);
    EXPECT_STREQ(info.szText1, "");
    EXPECT_STREQ(info.szText2, "");
}

}  // namespace
