// Connection-parameter texts: makers, readers, the key table's limits.
#include "plq/PLQ_LOG.h"
#include "plq/PLQ_MPI_MON_VCP.h"
#include "plq/PLQ_TOOLS.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using MakeFn = int (*)(char*, const char*, uint16_t, const char*, const char*, int);
using ReadFn = int (*)(const char*, char*, uint16_t*, char*, char*, int*);

// The readers take bare pointers and no sizes, so each text field must be as large as the constant
// for it.
struct Conn {
    char addr[PLQ_VCP_ADDR_SIZE];
    uint16_t port;
    char user[PLQ_VCP_USER_SIZE];
    char pwd[PLQ_VCP_PWD_SIZE];
    int channel;
};

// Clears the record first, so a field the reader did not write shows as an empty text or 0 and not
// as the last call's value.
int Read(ReadFn fn, const std::string& text, Conn& c) {
    std::memset(&c, 0, sizeof c);
    return fn(text.c_str(), c.addr, &c.port, c.user, c.pwd, &c.channel);
}

TEST(PlqVcp, MakersWriteTheirPairsAndReadersReadThemBack) {
    struct Case {
        const char* name;
        MakeFn make;
        ReadFn read;
        const char* vendor;
    };
    auto make2060 = [](char* o, const char* a, uint16_t p, const char* u, const char* w, int c) {
        return PLQ_F_MPI_MON_VCP_V2060_MakeConnParam(o, a, p, u, w, c);
    };
    // Each maker is paired with the reader that must take its text back. 1006 has two pairs with
    // the same vendor number, and the 2060 text goes through a reader that does not report the
    // vendor.
    const Case cases[] = {
        {"qvsp", PLQ_F_MPI_MON_VCP_QVSP_MakeConnParam, PLQ_F_MPI_MON_VCP_QVSP_GetConnParam, "1005"},
        {"1006", PLQ_F_MPI_MON_VCP_V1006_MakeConnParam, PLQ_F_MPI_MON_VCP_V1006_GetConnParam, "1006"},
        {"1006/2", PLQ_F_MPI_MON_VCP_V1006_MakeConnParam2, PLQ_F_MPI_MON_VCP_V1006_GetConnParam2, "1006"},
        {"2060", make2060, PLQ_F_MPI_MON_VCP_GetConnParamNoVendor, "2060"},
        {"2080", PLQ_F_MPI_MON_VCP_V2080_MakeConnParam, PLQ_F_MPI_MON_VCP_V2080_GetConnParam, "2080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char text[PLQ_VCP_TEXT_SIZE];
        // The filler leaves no zero byte, so the comparison below holds only if the maker ends its
        // text itself.
        std::memset(text, '#', sizeof text);
        // The password contains equals signs: only the first one in a pair separates key from
        // value, so DevUserPwd=s=cr=t reads back as s=cr=t.
        ASSERT_EQ(c.make(text, "10.1.2.3", 8000, "op", "s=cr=t", 3), 1);
        EXPECT_EQ(std::string(text), std::string("VendorId=") + c.vendor +
                                         ",DevIp=10.1.2.3,DevPort=8000,DevUserName=op,DevUserPwd=s=cr=t,DevChNo=3");
        Conn got;
        ASSERT_EQ(Read(c.read, text, got), 1);
        EXPECT_STREQ(got.addr, "10.1.2.3");
        EXPECT_EQ(got.port, 8000);
        EXPECT_STREQ(got.user, "op");
        EXPECT_STREQ(got.pwd, "s=cr=t");
        EXPECT_EQ(got.channel, 3);
    }

    char text[PLQ_VCP_TEXT_SIZE];
    // This maker takes the vendor number from the caller. 65535 is the top of the 16-bit port, and
    // the channel of -1 shows that the sign survives both ways.
    ASSERT_EQ(PLQ_F_MPI_MON_VCP_MakeConnParam(text, 77, "h", 65535, "u", "p", -1), 1);
    EXPECT_STREQ(text, "VendorId=77,DevIp=h,DevPort=65535,DevUserName=u,DevUserPwd=p,DevChNo=-1");
    Conn got;
    int vendor = 0;
    ASSERT_EQ(PLQ_F_MPI_MON_VCP_GetConnParam(text, &vendor, got.addr, &got.port, got.user, got.pwd, &got.channel), 1);
    EXPECT_EQ(vendor, 77);
    EXPECT_EQ(got.port, 65535);
    EXPECT_EQ(got.channel, -1);

    // This form names a device by number and has no address or login. Here too a missing channel
    // makes the reader return 0.
    ASSERT_EQ(PLQ_F_MPI_MON_VCP_V1004_MakeConnParam(text, 123456, 2), 1);
    EXPECT_STREQ(text, "VendorId=1004,DevId=123456,DevChNo=2");
    int devId = 0, channel = 0;
    ASSERT_EQ(PLQ_F_MPI_MON_VCP_V1004_GetConnParam(text, &devId, &channel), 1);
    EXPECT_EQ(devId, 123456);
    EXPECT_EQ(channel, 2);
    EXPECT_EQ(PLQ_F_MPI_MON_VCP_V1004_GetConnParam("VendorId=1004,DevId=5", &devId, &channel), 0);
}

TEST(PlqVcp, ReaderRules) {
    Conn c;
    // Missing channel: 0, with the values before it already written.
    EXPECT_EQ(Read(PLQ_F_MPI_MON_VCP_QVSP_GetConnParam, "DevIp=a,DevPort=1,DevUserName=u,DevUserPwd=p", c), 0);
    EXPECT_STREQ(c.addr, "a");
    EXPECT_STREQ(c.pwd, "p");
    // First duplicate wins; unknown, overlong and key-less segments are skipped.
    const std::string longValue(600, 'v');
    const std::string text = "Foo=1,DevIp=first,DevIp=second,devport=9,noequals,DevPort=9,DevPort=80,DevUserName=" + longValue +
                             ",DevUserName=u,DevUserPwd=,DevChNo=x7";
    // The return value tells whether the needed keys were there, not whether their values make
    // sense: an empty password and the channel x7 still give 1. The 600-character user name is
    // passed over, so the later u is read. No vendor is asked for.
    ASSERT_EQ(Read(PLQ_F_MPI_MON_VCP_QVSP_GetConnParam, text, c), 1);
    EXPECT_STREQ(c.addr, "first");
    EXPECT_EQ(c.port, 80);
    EXPECT_STREQ(c.user, "u");
    EXPECT_STREQ(c.pwd, "");
    EXPECT_EQ(c.channel, 0);  // not a number
    // An address longer than the output keeps its first 39 characters.
    const std::string addr(50, 'A');
    ASSERT_EQ(Read(PLQ_F_MPI_MON_VCP_QVSP_GetConnParam,
                   "DevIp=" + addr + ",DevPort=1,DevUserName=u,DevUserPwd=p,DevChNo=1", c), 1);
    // The cut address is still zero-terminated and counts as read.
    EXPECT_EQ(std::string(c.addr), addr.substr(0, 39));
    // The reader of vendor texts needs the vendor.
    int vendor = -5;
    EXPECT_EQ(PLQ_F_MPI_MON_VCP_GetConnParam("DevIp=a,DevPort=1,DevUserName=u,DevUserPwd=p,DevChNo=1", &vendor, c.addr,
                                             &c.port, c.user, c.pwd, &c.channel),
              0);
    // Preset to -5, so an output left alone can be told from one set to 0.
    EXPECT_EQ(vendor, -5);
}

TEST(PlqVcp, TableLimits) {
    PLQ_S_MPI_MON_VCP_TABLE* t = PLQ_F_MPI_MON_VCP_CreateKeyTable();
    ASSERT_NE(t, nullptr);
    // An empty text is valid and simply holds no pairs. The table's text is then empty, not null;
    // null is the answer for a null table.
    EXPECT_EQ(PLQ_F_MPI_MON_VCP_ParseText(t, ""), 1);
    EXPECT_EQ(t->iValueNum, 0);
    EXPECT_STREQ(PLQ_F_MPI_MON_VCP_GetParamText(t), "");
    // Empty or out-of-range key slots.
    EXPECT_EQ(PLQ_F_MPI_MON_VCP_SetValue(t, 11, "x"), 0);
    EXPECT_EQ(PLQ_F_MPI_MON_VCP_SetValue(t, 50, "x"), 0);
    EXPECT_EQ(PLQ_F_MPI_MON_VCP_SetValue(t, -1, "x"), 0);
    // A value the text cannot take leaves it as it was.
    ASSERT_EQ(PLQ_F_MPI_MON_VCP_SetValue(t, PLQ_VCP_KEY_DevIp, "h"), 1);
    // A refused value is not counted either, so the text and iValueNum stay in step.
    EXPECT_EQ(PLQ_F_MPI_MON_VCP_SetValue(t, PLQ_VCP_KEY_HttpUrl, std::string(1000, 'u').c_str()), 0);
    EXPECT_STREQ(PLQ_F_MPI_MON_VCP_GetParamText(t), "DevIp=h");
    EXPECT_EQ(t->iValueNum, 1);
    // The 51st value is refused.
    for (int i = 1; i < 50; ++i) ASSERT_EQ(PLQ_F_MPI_MON_VCP_SetValue(t, PLQ_VCP_KEY_DevChNo, "1"), 1) << i;
    // DevIp plus 49 channels make 50. The limit counts values, not different keys: repeats of one
    // key each take a place.
    EXPECT_EQ(PLQ_F_MPI_MON_VCP_SetValue(t, PLQ_VCP_KEY_DevChNo, "1"), 0);
    EXPECT_EQ(t->iValueNum, 50);
    // A parse that cannot store a recognised pair fails.
    EXPECT_EQ(PLQ_F_MPI_MON_VCP_ParseText(t, "DevId=1"), 0);
    // Parsing adds to what the table holds and does not clear it first, which is why the parse
    // above found no place. Clearing has to be asked for.
    PLQ_F_MPI_MON_VCP_ClearValues(t);
    EXPECT_EQ(t->iValueNum, 0);
    EXPECT_EQ(PLQ_F_MPI_MON_VCP_FindValue(t, PLQ_VCP_KEY_DevIp), nullptr);
    int16_t s = 0;
    EXPECT_EQ(PLQ_F_MPI_MON_VCP_GetShort(t, PLQ_VCP_KEY_DevPort, &s), 0);
    PLQ_F_MPI_MON_VCP_DestroyKeyTable(t);
    PLQ_F_MPI_MON_VCP_DestroyKeyTable(nullptr);
    EXPECT_EQ(PLQ_F_MPI_MON_VCP_ParseText(nullptr, "DevIp=1"), 0);
    EXPECT_EQ(PLQ_F_MPI_MON_VCP_GetParamText(nullptr), nullptr);
}

TEST(PlqVcp, MakersRefuseCommasAndLeaveTheBufferAlone) {
    char text[PLQ_VCP_TEXT_SIZE];
    // Both ends of the filler are checked after three refusals, so a text begun and then abandoned
    // would show.
    std::memset(text, '#', sizeof text);
    // A comma would smuggle another pair (here a second address) into the text.
    EXPECT_EQ(PLQ_F_MPI_MON_VCP_QVSP_MakeConnParam(text, "1.2.3.4", 1, "u", "pw,DevIp=6.6.6.6", 1), 0);
    EXPECT_EQ(PLQ_F_MPI_MON_VCP_V2080_MakeConnParam(text, "a,b", 1, "u", "p", 1), 0);
    EXPECT_EQ(PLQ_F_MPI_MON_VCP_QVSP_MakeConnParam(text, nullptr, 1, "u", "p", 1), 0);
    EXPECT_EQ(text[0], '#');
    EXPECT_EQ(text[PLQ_VCP_TEXT_SIZE - 1], '#');
}

TEST(PlqVcp, NothingIsLogged) {
    // The texts carry passwords: none of these operations may write a log line.
    PLQ_S_TOOLS_QUEUE* q = nullptr;
    ASSERT_TRUE(PLQ_F_TOOLS_QUEUE_InitQueue(&q));
    PLQ_F_LOG_SetLogQueue(q);
    char text[PLQ_VCP_TEXT_SIZE];
    PLQ_F_MPI_MON_VCP_QVSP_MakeConnParam(text, "h", 1, "u", "Secret9", 1);
    // Refused for its comma, so text still holds the pairs from the call before and the last read
    // gets a complete text, while the read in between fails on missing keys. Makers and readers
    // are thus both tried with success and with failure.
    PLQ_F_MPI_MON_VCP_QVSP_MakeConnParam(text, "h", 1, "u", "Sec,ret9", 1);
    Conn c;
    Read(PLQ_F_MPI_MON_VCP_QVSP_GetConnParam, "DevUserPwd=Secret9,Bad", c);
    Read(PLQ_F_MPI_MON_VCP_QVSP_GetConnParam, text, c);
    // Detached before the queue is released, so that no later log line is put into a queue that is
    // gone.
    PLQ_F_LOG_SetLogQueue(nullptr);
    EXPECT_EQ(PLQ_F_TOOLS_QUEUE_GetDataNum(q), 0);
    PLQ_F_TOOLS_QUEUE_UninitQueue(&q);
}

}  // namespace
