// Platform client API against the fake monitoring platform: connection, sign-in
// with the result table, the device tree, node information, logout, last error
// and the log queue.
#include "plq/PLQ_LOG.h"
#include "plq/PLQ_MPI_MON_CLT.h"
#include "plq/PlqLimits.h"

#include "tests/fakes/PlatformFake.h"
#include "tests/fakes/PlatformFakeAccount.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Ports.h"
#include "tests/kit/Wait.h"
#include "tests/plq/LoginResults.h"
#include "tests/plq/PlqTestLimits.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fakes::PlatformAccount;
using fakes::PlatformAccountConfig;
using fakes::PlatformAccountNode;
using fakes::PlatformFake;
using kit::ByteReader;
using kit::Bytes;
using kit::ByteWriter;

// Runs the client API over loopback connections to a fake platform and checks both what the caller
// gets back and what the fake received. The fixture installs an account on the fake and creates
// one unconnected handle; tests then connect, log in and query. To provoke refusals and odd
// replies, tests copy the account's config, change it and set it back, often on a live connection.
// Log settings are shared by the process, so one environment supplies a scratch folder for the
// whole run. The split test builds its own fake and client for each case.
constexpr uint32_t kLogin = 0x30103;
constexpr uint32_t kLogout = 0x30104;
constexpr uint32_t kDevList = 0x3020A;
constexpr uint32_t kNodeInfo = 0x30208;

// Shrinks the API's call limits for one test.
class ScopedCallLimits {
public:
    // Reads the old limits in the initialiser list, before the body overwrites them. The
    // destructor puts them back even when a failed ASSERT leaves the test early, so later tests
    // don't inherit the short waits.
    ScopedCallLimits(int callMs, int loginMs)
        : m_call(plq::Limits().monCallMs.load()), m_login(plq::Limits().monLoginMs.load()) {
        plq::Limits().monCallMs = callMs;
        plq::Limits().monLoginMs = loginMs;
    }
    ~ScopedCallLimits() {
        plq::Limits().monCallMs = m_call;
        plq::Limits().monLoginMs = m_login;
    }

private:
    int m_call, m_login;
};

// Parent 0 means the top of the tree. Directories have type 0 and no device id.
PlatformAccountNode Node(uint32_t id, uint32_t parent, int32_t type, const std::string& name,
                         const std::string& devId = "") {
    PlatformAccountNode n;
    n.id = id;
    n.parent = parent;
    n.type = type;
    n.name = name;
    n.devId = devId;
    return n;
}

// The buffer starts zeroed, so the returned text is terminated even if the call writes nothing.
// The error code is the call's return value, and callers that need only the text leave code out.
std::string LastError(PLQ_H_MPI_MON_CLIENT h, int* code = nullptr) {
    char text[512] = {};
    const int c = PLQ_F_MPI_MON_CLT_GetLastError(h, sizeof text, text);
    if (code) *code = c;
    return text;
}

// The library's daily log file goes to a scratch folder, not the working one.
class LogDirEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/plq_mon_clt_logs_XXXXXX";
        if (mkdtemp(tmpl)) m_dir = tmpl;
        // If no folder could be made, m_dir stays empty: the log directory is left unset here and
        // TearDown removes nothing.
        PLQ_F_LOG_SetLogDir(m_dir.empty() ? nullptr : m_dir.c_str());
    }
    void TearDown() override {
        // The log module lets go of the folder before it is deleted, so later lines are not aimed
        // at a missing path.
        PLQ_F_LOG_SetLogDir(nullptr);
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
    }

private:
    std::string m_dir;
};
// The initialiser runs before main, which registers the environment in time for the run.
// GoogleTest owns and deletes the object; the variable exists only to make the call happen.
[[maybe_unused]] ::testing::Environment* const g_logDir = ::testing::AddGlobalTestEnvironment(new LogDirEnvironment);

class MonClt : public ::testing::Test {
protected:
    // The account is installed before the client exists, so no request can reach a fake that has
    // no handlers for it. Creating the client opens no connection; each test does that itself.
    void SetUp() override {
        PLQ_F_LOG_SetConsolePrint(0);
        account = std::make_shared<PlatformAccount>(Tree());
        PlatformAccount::Install(fake, account);
        h = PLQ_F_MPI_MON_CLT_CreateClient("127.0.0.1", fake.port());
        ASSERT_NE(h, nullptr);
    }
    // Also runs after a failed ASSERT in SetUp, when h may be null, which DestroyClient accepts.
    // The client goes here, before the fake is destroyed with the fixture's members.
    void TearDown() override {
        PLQ_F_MPI_MON_CLT_DestroyClient(h);
        PLQ_F_LOG_SetConsolePrint(1);
    }

    // 总部 (dir 1) > 一楼 (dir 2) > 大厅录像机 (recorder 3), 门口摄像机 (camera 4);
    // 空目录 (dir 6, no children); 仓库录像机 (recorder 5) at the top.
    static PlatformAccountConfig Tree() {
        PlatformAccountConfig c;
        c.user = "alice";
        c.password = "pa55word";
        c.userId = 0x00C0FFEE;
        // Names are held in GB18030, the encoding in which the tests expect them back from the
        // API. Node 6 is listed ahead of node 5, but they have different parents, so this order
        // doesn't show in any one reply.
        c.nodes = {Node(1, 0, 0, PlatformAccount::Gb18030("总部")),
                   Node(2, 1, 0, PlatformAccount::Gb18030("一楼")),
                   Node(3, 2, 1, PlatformAccount::Gb18030("大厅录像机"), "DVR00000001"),
                   Node(4, 2, 2, PlatformAccount::Gb18030("门口摄像机"), "CAM00000001"),
                   Node(6, 1, 0, PlatformAccount::Gb18030("空目录")),
                   Node(5, 0, 1, PlatformAccount::Gb18030("仓库录像机"), "DVR00000002")};
        fakes::PlatformAccountInfo info;
        info.value1 = 11;
        info.value2 = 22;
        info.text1 = "text one";
        info.text2 = "text two";
        for (uint32_t k = 0; k < 7; ++k) info.values[k] = 100 + k;
        // Replaces the 102 set by the loop with two packed numbers: 116 above the low six bits and
        // 23 within them, 7447 in all. The information test takes them apart again with a shift
        // and a mask.
        info.values[2] = (116u << 6) | 23u;
        // Only this recorder has information, so a query for another device id is refused.
        c.info["DVR00000001"] = info;
        return c;
    }

    // Takes the handle from state 0 through 2 to 3. The order matters: a login without a
    // connection fails with -9.
    void ConnectAndLogin() {
        ASSERT_EQ(PLQ_F_MPI_MON_CLT_ConnectServer(h, plqtest::kWaitMs), 1);
        ASSERT_EQ(PLQ_F_MPI_MON_CLT_Login(h, "alice", "pa55word", "iphone"), 1);
    }

    // Depth first, as the account pages walk it: "name(type)" with children in [].
    std::string Walk(uint32_t parent) {
        PLQ_S_TOOLS_LIST* list = PLQ_F_MPI_MON_CLT_DevList_Query(h, parent);
        // Marks a failed query, so that it can't be mistaken for an empty directory, which gives
        // an empty string.
        if (!list) return "!";
        std::string out;
        PLQ_F_MPI_MON_CLT_DevList_MoveFirst(h, list);
        while (PLQ_S_MPI_MON_DEV_NODE* n = PLQ_F_MPI_MON_CLT_DevList_GetNext(h, list)) {
            out += std::string(n->szNodeName) + "(" + std::to_string(n->iNodeType) + ")";
            // The child query runs while this list is still open, so several lists live on one
            // handle at once. Only directories are descended into, which is why the tree costs
            // four queries and not seven.
            if (n->iNodeType == 0) out += "[" + Walk(n->dwNodeId) + "]";
            out += ";";
        }
        PLQ_F_MPI_MON_CLT_DevList_Release(h, list);
        return out;
    }

    PlatformFake fake;
    std::shared_ptr<PlatformAccount> account;
    PLQ_H_MPI_MON_CLIENT h = nullptr;
};

TEST_F(MonClt, SignInTreeInfoAndLogout) {
    // The states seen here are 0 without a connection, 2 when connected and 3 when logged in.
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_GetClientState(h), 0);
    ASSERT_EQ(PLQ_F_MPI_MON_CLT_ConnectServer(h, plqtest::kWaitMs), 1);
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_GetClientState(h), 2);
    ASSERT_EQ(PLQ_F_MPI_MON_CLT_Login(h, "alice", "pa55word", "iphone"), 1);
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_GetClientState(h), 3);
    EXPECT_EQ(h->dwUserId.load(), 0x00C0FFEEu);
    EXPECT_STREQ(h->szUserName, "alice");
    EXPECT_STREQ(h->szDeviceFlag, "iphone");
    EXPECT_EQ(account->lastDeviceFlag(), "iphone");

    // The login packet: net header, message header, 196-byte body.
    const auto logins = fake.requests(kLogin);
    ASSERT_EQ(logins.size(), 1u);
    ByteReader r(logins[0].raw);
    // 236 is 16 bytes of net header, 24 of message header and 196 of body. The length at offset 4
    // counts the whole packet, the one at 36 only the body.
    ASSERT_EQ(r.size(), 236u);
    EXPECT_EQ(r.le32(0), 0xFFFFFFFFu);
    EXPECT_EQ(r.le32(4), 236u);
    EXPECT_EQ(r.le32(8), 1u);
    EXPECT_EQ(r.le32(12), 0u);
    EXPECT_EQ(r.le16(16), 0x0100);
    EXPECT_EQ(r.le16(18), 0);
    EXPECT_EQ(r.le32(20), kLogin);
    // Only the top bit of this word is checked; the rest is left open.
    EXPECT_NE(r.le32(24) & 0x80000000u, 0u);
    EXPECT_EQ(r.le32(32), 0u);
    EXPECT_EQ(r.le32(36), 196u);
    // The body is 32 bytes for the user, 32 for the password, 128 for the device flag and a zero
    // word: 196.
    EXPECT_EQ(r.slice(40, 196), Bytes(ByteWriter().fixedText("alice", 32).fixedText("pa55word", 32)
                                          .fixedText("iphone", 128).le32(0)));

    // The first "];" closes 一楼 after its two devices. 空目录 then shows empty brackets, and the
    // second "];" closes 总部, so the last recorder stands at the top level.
    const std::string want = PlatformAccount::Gb18030("总部") + "(0)[" + PlatformAccount::Gb18030("一楼") + "(0)[" +
                             PlatformAccount::Gb18030("大厅录像机") + "(1);" + PlatformAccount::Gb18030("门口摄像机") +
                             "(2);];" + PlatformAccount::Gb18030("空目录") + "(0)[];];" +
                             PlatformAccount::Gb18030("仓库录像机") + "(1);";
    EXPECT_EQ(Walk(0), want);
    // The device-list request: 12 body bytes, one 52-byte packet.
    const auto lists = fake.requests(kDevList);
    ASSERT_EQ(lists.size(), 4u);  // root, 总部, 一楼, 空目录
    // The 40 header bytes and 12 body bytes make 52. The body holds the user id, the parent asked
    // for and a zero word.
    for (const auto& l : lists) {
        ASSERT_EQ(l.raw.size(), 52u);
        EXPECT_EQ(ByteReader(l.raw).le32(4), 52u);
        EXPECT_EQ(ByteReader(l.body).le32(0), 0x00C0FFEEu);
        EXPECT_EQ(ByteReader(l.body).le32(8), 0u);
    }
    // The walk goes depth first, so the second request is for the children of node 1.
    EXPECT_EQ(ByteReader(lists[1].body).le32(4), 1u);

    // Node information for the recorder.
    PLQ_S_MPI_MON_DEV_NODE node{};
    std::strcpy(node.szDevId, "DVR00000001");
    PLQ_S_MPI_MON_DEV_INFO info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(PLQ_F_MPI_MON_CLT_QueryDevNodeInfo(h, &node, &info), 1);
    EXPECT_EQ(info.dwValue1, 11u);
    EXPECT_EQ(info.dwValue2, 22u);
    EXPECT_STREQ(info.szText1, "text one");
    EXPECT_STREQ(info.szText2, "text two");
    EXPECT_EQ(info.dwValues[2] >> 6, 116u);
    EXPECT_EQ(info.dwValues[2] & 0x3F, 23u);
    EXPECT_EQ(info.dwValues[6], 106u);
    const auto infos = fake.requests(kNodeInfo);
    ASSERT_EQ(infos.size(), 1u);
    // The body is the 4-byte user id, the 32-byte device id and 1576 zero bytes, 1612 in all.
    EXPECT_EQ(infos[0].body, Bytes(ByteWriter().le32(0x00C0FFEE).fixedText("DVR00000001", 32).zeros(1612 - 36)));
    // An unknown device: refused with the call's label.
    std::strcpy(node.szDevId, "NOPE");
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_QueryDevNodeInfo(h, &node, &info), 0);
    int code = 0;
    EXPECT_EQ(LastError(h, &code), "Query dev node info fail, ret is 1.");
    // The code tells the kinds of failure apart: 11 when the platform answered with a refusal, 10
    // when the call itself failed, as with a timeout, and 2 when connecting failed.
    EXPECT_EQ(code, 11);

    // Logout sends the user id, once.
    PLQ_F_MPI_MON_CLT_Logout(h);
    // Logout returns no result, so the test waits for the packet to arrive at the fake.
    ASSERT_TRUE(fake.waitRequests(kLogout, 1));
    EXPECT_EQ(fake.requests(kLogout)[0].body, Bytes(ByteWriter().le32(0x00C0FFEE)));
    // The cleared id is what keeps the second logout from sending anything.
    EXPECT_EQ(h->dwUserId.load(), 0u);
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_GetClientState(h), 3) << "logout leaves the state";
    PLQ_F_MPI_MON_CLT_Logout(h);
    // A packet that should not come can't be waited for, so this gives a stray one time to arrive
    // before the count is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fake.requests(kLogout).size(), 1u) << "no user id: nothing sent";

    // A logged-in handle whose server closed the connection reports state 0.
    fake.dropConnections();
    // The client notices the closed connection in its own time, so the state is polled.
    EXPECT_TRUE(kit::waitFor([&] { return PLQ_F_MPI_MON_CLT_GetClientState(h) == 0; }));
}

TEST_F(MonClt, LoginResultTable) {
    ASSERT_EQ(PLQ_F_MPI_MON_CLT_ConnectServer(h, plqtest::kWaitMs), 1);
    std::vector<plqtest::LoginResultCase> cases(std::begin(plqtest::kNamedLoginResults), std::end(plqtest::kNamedLoginResults));
    // A result with no text of its own falls back to "Other error." and keeps its number in the
    // brackets.
    cases.push_back({7, 11, "Client login fail, [7]Other error."});
    for (const auto& c : cases) {
        PlatformAccountConfig cfg = account->config();
        cfg.loginResult = c.result;
        account->setConfig(cfg);
        EXPECT_EQ(PLQ_F_MPI_MON_CLT_Login(h, "alice", "pa55word", "iphone"), 0);
        int code = 0;
        EXPECT_EQ(LastError(h, &code), c.text);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(h->dwUserId.load(), 0u);
        // A refusal leaves the connection up, so each round logs in again without reconnecting.
        EXPECT_EQ(PLQ_F_MPI_MON_CLT_GetClientState(h), 2);
    }
    // The fake's own checks: a wrong password is result 4.
    PlatformAccountConfig cfg = account->config();
    // Ends the forced result, so the fake judges the password itself.
    cfg.loginResult = 0;
    account->setConfig(cfg);
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_Login(h, "alice", "wrong", "iphone"), 0);
    EXPECT_EQ(LastError(h), "Client login fail, [4]Pwd error.");
    // A refused login keeps nothing of the user.
    EXPECT_STREQ(h->szUserName, "");
}

TEST_F(MonClt, CallFailures) {
    // Keeps the wait for the unanswered login below to 300 ms.
    ScopedCallLimits limits(300, 300);
    // Not connected: no server handle, "Other error." with -9.
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_Login(h, "alice", "pa55word", "iphone"), 0);
    int code = 0;
    EXPECT_EQ(LastError(h, &code), "Client login call fail, [-9]Other error.");
    EXPECT_EQ(code, 10);

    // No answer within the login limit.
    ASSERT_EQ(PLQ_F_MPI_MON_CLT_ConnectServer(h, plqtest::kWaitMs), 1);
    // Takes the place of the account's login handler: the request arrives but gets no reply, so
    // the client's own limit has to end the call.
    fake.registerHandler(kLogin, [](const fakes::PlatformRequest&) { return fakes::PlatformReply::None(); });
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_Login(h, "alice", "pa55word", "iphone"), 0);
    EXPECT_EQ(LastError(h, &code), "Client login call fail, [-5]Wait timeout.");
    EXPECT_EQ(code, 10);
    EXPECT_EQ(h->dwUserId.load(), 0u);

    // A refused download.
    PlatformAccountConfig cfg = account->config();
    cfg.devListResult = 9;
    account->setConfig(cfg);
    // No login has succeeded on this handle, yet the query goes out: the 9 in the error text is
    // the fake's answer.
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_DevList_Query(h, 0), nullptr);
    EXPECT_EQ(LastError(h, &code), "Download dev list fail, ret is 9.");
    EXPECT_EQ(code, 11);

    // The server goes away: the state drops to 0 and calls fail with -2.
    fake.dropConnections();
    // Waiting for state 0 first makes sure that the next call finds no connection, rather than
    // losing it halfway.
    EXPECT_TRUE(kit::waitFor([&] { return PLQ_F_MPI_MON_CLT_GetClientState(h) == 0; }));
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_DevList_Query(h, 0), nullptr);
    EXPECT_EQ(LastError(h, &code), "Download dev list call fail, [-2]No connect.");

    // Last error texts cut to the caller's size.
    char one[1] = {'x'};
    // One byte has room only for the terminator. The code still comes back, and reading the error
    // doesn't clear it, so the next call gets the same text.
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_GetLastError(h, 1, one), 10);
    EXPECT_EQ(one[0], 0);
    char five[5];
    PLQ_F_MPI_MON_CLT_GetLastError(h, 5, five);
    // Five bytes hold the first four characters of "Download dev list call fail" and the
    // terminator.
    EXPECT_STREQ(five, "Down");
}

TEST_F(MonClt, ConnectFailureAndReconnect) {
    PLQ_H_MPI_MON_CLIENT dead = PLQ_F_MPI_MON_CLT_CreateClient("127.0.0.1", kit::ClosedPort());
    ASSERT_NE(dead, nullptr);
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_ConnectServer(dead, 500), 0);
    int code = 0;
    EXPECT_EQ(LastError(dead, &code), "Connect server fail.");
    EXPECT_EQ(code, 2);
    // After a failed connect the handle's own field stays at 1, while the getter reports 0. Code
    // that reads the field directly must allow for this.
    EXPECT_EQ(dead->iState.load(), 1);
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_GetClientState(dead), 0);
    PLQ_F_MPI_MON_CLT_DestroyClient(dead);

    // A second connect stops the first connection before making the next.
    ConnectAndLogin();
    ASSERT_EQ(PLQ_F_MPI_MON_CLT_ConnectServer(h, plqtest::kWaitMs), 1);
    EXPECT_TRUE(fake.waitClientClosed(0));
    EXPECT_TRUE(fake.waitConnections(2));
    ASSERT_EQ(PLQ_F_MPI_MON_CLT_Login(h, "alice", "pa55word", "iphone"), 1);
    // Connections are numbered from 0, so 1 shows that this login went over the new one.
    EXPECT_EQ(fake.requests(kLogin).back().connection, 1);
}

TEST_F(MonClt, DevListCountsAndShortBodies) {
    ConnectAndLogin();
    PlatformAccountConfig cfg = account->config();
    // The overrides are keyed by the parent whose children are asked for, and the root is 0.
    cfg.countOverride[6] = 0;      // 空目录: zero count
    cfg.countOverride[2] = 50;     // 一楼: count above what the body holds
    // 144 bytes cover the 12-byte head, one whole 92-byte node and 40 bytes of the next. Of the
    // children 2 and 6, only 2 is complete.
    cfg.cutBody[1] = 12 + 92 + 40; // 总部: the second node cut short
    cfg.countOverride[0] = -3;     // top: negative count
    account->setConfig(cfg);
    struct Case {
        uint32_t parent;
        std::vector<uint32_t> ids;
    };
    // Nodes are taken only as far as both the count and the body allow: a count of 50 over two
    // nodes gives two, and a count of -3 gives none although the top level has nodes.
    const Case cases[] = {{6, {}}, {2, {3, 4}}, {1, {2}}, {0, {}}};
    for (const auto& c : cases) {
        PLQ_S_TOOLS_LIST* list = PLQ_F_MPI_MON_CLT_DevList_Query(h, c.parent);
        // A short or miscounted body still gives a list, perhaps empty. Null is kept for calls
        // that fail or are refused.
        ASSERT_NE(list, nullptr) << c.parent;
        std::vector<uint32_t> got;
        while (PLQ_S_MPI_MON_DEV_NODE* n = PLQ_F_MPI_MON_CLT_DevList_GetNext(h, list)) got.push_back(n->dwNodeId);
        EXPECT_EQ(got, c.ids) << c.parent;
        PLQ_F_MPI_MON_CLT_DevList_Release(h, list);
    }
    // A body shorter than its head gives an empty list too.
    cfg.cutBody[2] = 5;
    account->setConfig(cfg);
    PLQ_S_TOOLS_LIST* list = PLQ_F_MPI_MON_CLT_DevList_Query(h, 2);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_DevList_GetNext(h, list), nullptr);
    PLQ_F_MPI_MON_CLT_DevList_Release(h, list);
}

// A null handle gives 0 or a null pointer, and Logout and DestroyClient do nothing. GetLastError
// returns -1, which none of the error codes checked in these tests uses.
TEST_F(MonClt, NullHandle) {
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_ConnectServer(nullptr, 100), 0);
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_Login(nullptr, "a", "b", "c"), 0);
    PLQ_F_MPI_MON_CLT_Logout(nullptr);
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_GetClientState(nullptr), 0);
    char t[8];
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_GetLastError(nullptr, sizeof t, t), -1);
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_DevList_Query(nullptr, 0), nullptr);
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_QueryDevNodeInfo(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_GetLogEvent(nullptr), nullptr);
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_SetLogMsgMaxNum(nullptr, 3), 0);
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_SetFileLog(nullptr, 0), 0);
    PLQ_F_MPI_MON_CLT_DestroyClient(nullptr);
    EXPECT_EQ(PLQ_F_MPI_MON_CLT_CreateClient(nullptr, 1), nullptr);
    // The server text is kept to 127 characters and the address to 39.
    const std::string longText(300, '1');
    PLQ_H_MPI_MON_CLIENT c = PLQ_F_MPI_MON_CLT_CreateClient(longText.c_str(), 7);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c->szServer), std::string(127, '1'));
    EXPECT_EQ(std::string(c->szServerAddr), std::string(39, '1'));
    PLQ_F_MPI_MON_CLT_DestroyClient(c);
}

TEST_F(MonClt, LogQueueHoldsRecordsWithoutThePassword) {
    // The fixture's client was the last made, so its queue gets the records.
    ConnectAndLogin();
    // The wrong password contains the right one, so the single search for "pa55word" below covers
    // both logins.
    ASSERT_EQ(PLQ_F_MPI_MON_CLT_Login(h, "alice", "not-the-pa55word", "iphone"), 0);
    EXPECT_NE(PLQ_F_MPI_MON_CLT_GetLogEvent(h), nullptr);
    // A wait of 0 makes GetLogMsg return at once when the queue is empty, which ends the loop that
    // collects the lines.
    std::vector<std::string> lines;
    char text[600];
    int level = -1;
    while (PLQ_F_MPI_MON_CLT_GetLogMsg(h, sizeof text, &level, text, 0)) lines.push_back(text);
    // Looks for part of a line, so whatever else a record carries around the text doesn't matter.
    auto has = [&](const std::string& s) {
        for (const auto& l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("Connect Server success!"));
    EXPECT_TRUE(has("Client login success!"));
    EXPECT_TRUE(has("[4]Client login fail, [4]Pwd error."));
    EXPECT_FALSE(has("pa55word"));
    // A short text size cuts the record's text.
    PLQ_F_LOG_Print("0123456789", 2);
    ASSERT_EQ(PLQ_F_MPI_MON_CLT_GetLogMsg(h, 4, &level, text, plqtest::kWaitMs), 1);
    EXPECT_EQ(level, 2);
    EXPECT_EQ(std::strlen(text), 3u);
}

TEST_F(MonClt, DestroyUnhooksItsLogQueue) {
    // The newest client's queue is the one that receives log records, so destroying this client
    // tests the case where the hooked queue itself goes away.
    PLQ_H_MPI_MON_CLIENT other = PLQ_F_MPI_MON_CLT_CreateClient("127.0.0.1", fake.port());
    ASSERT_NE(other, nullptr);
    PLQ_F_MPI_MON_CLT_DestroyClient(other);
    // The log module no longer writes into the freed queue (ASan would see it).
    PLQ_F_LOG_Print("after destroy", 2);
    PLQ_F_LOG_PrintInfo("after destroy");
}

TEST_F(MonClt, ConcurrentCallersOnOneHandle) {
    ConnectAndLogin();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Threads 0 and 2 download lists while 1 and 3 query information. Each of the 40
                // rounds adds one to ok if its own answer was right, so a reply handed to the
                // wrong caller can show up as a missing count.
                if (t % 2 == 0) {
                    PLQ_S_TOOLS_LIST* list = PLQ_F_MPI_MON_CLT_DevList_Query(h, 2);
                    if (list && PLQ_F_MPI_MON_CLT_DevList_GetNext(h, list)) ok.fetch_add(1);
                    PLQ_F_MPI_MON_CLT_DevList_Release(h, list);
                } else {
                    PLQ_S_MPI_MON_DEV_NODE node{};
                    std::strcpy(node.szDevId, i % 2 ? "DVR00000001" : "NOPE");
                    PLQ_S_MPI_MON_DEV_INFO info{};
                    // Odd rounds ask for the known recorder and expect 1, even rounds ask for NOPE
                    // and expect 0, so the expected result is i % 2.
                    if (PLQ_F_MPI_MON_CLT_QueryDevNodeInfo(h, &node, &info) == (i % 2)) ok.fetch_add(1);
                    char text[64];
                    // The last error belongs to the handle, so the text may come from the other
                    // thread's failure. It is read only to overlap with the running calls and is
                    // not checked.
                    PLQ_F_MPI_MON_CLT_GetLastError(h, sizeof text, text);
                    PLQ_F_MPI_MON_CLT_GetClientState(h);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 40);
}

// The whole sign-in and download with the fake's replies cut in every way the
// kit knows and coalesced.
TEST(MonCltSplits, SignInAndTreeUnderEverySplit) {
    PLQ_F_LOG_SetConsolePrint(0);
    struct Case {
        kit::SplitPolicy split;
        bool coalesce;
    };
    // By the layout of the login request, offset 17 falls one byte into the message header and 41
    // one byte into the body. The last case cuts nothing and joins replies instead.
    const Case cases[] = {{kit::SplitPolicy::SingleBytes(), false},
                          {kit::SplitPolicy::AtOffset(17), false},
                          {kit::SplitPolicy::AtOffset(41), false},
                          {kit::SplitPolicy::Random(7, 13), false},
                          {kit::SplitPolicy::Whole(), true}};
    for (const auto& c : cases) {
        fakes::PlatformFakeConfig cfg;
        cfg.split = c.split;
        // No pause between the pieces keeps the single-byte case quick.
        cfg.splitGap = 0ms;
        cfg.coalesce = c.coalesce;
        PlatformFake fake(fakes::FakeOptions{}, cfg);
        PlatformAccountConfig acc = PlatformAccount::Demo();
        PlatformAccount::Install(fake, std::make_shared<PlatformAccount>(acc));
        PLQ_H_MPI_MON_CLIENT h = PLQ_F_MPI_MON_CLT_CreateClient("127.0.0.1", fake.port());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(PLQ_F_MPI_MON_CLT_ConnectServer(h, plqtest::kWaitMs), 1) << c.split.name();
        ASSERT_EQ(PLQ_F_MPI_MON_CLT_Login(h, "admin", "admin", "iphone"), 1) << c.split.name();
        std::vector<std::string> names;
        // Directories still to be visited wait here in order, so the tree is walked level by level
        // and the first name found is the first node at the top.
        std::vector<uint32_t> parents = {0};
        while (!parents.empty()) {
            const uint32_t parent = parents.front();
            parents.erase(parents.begin());
            PLQ_S_TOOLS_LIST* list = PLQ_F_MPI_MON_CLT_DevList_Query(h, parent);
            ASSERT_NE(list, nullptr) << c.split.name();
            while (PLQ_S_MPI_MON_DEV_NODE* n = PLQ_F_MPI_MON_CLT_DevList_GetNext(h, list)) {
                names.push_back(n->szNodeName);
                // Only directories join the queue, so the loop ends once each has been asked for
                // its children.
                if (n->iNodeType == 0) parents.push_back(n->dwNodeId);
            }
            PLQ_F_MPI_MON_CLT_DevList_Release(h, list);
        }
        // A node lost or read twice because of a split would change this count.
        EXPECT_EQ(names.size(), 5u) << c.split.name();
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names[0], PlatformAccount::Gb18030("总部"));
        // The client is destroyed before the round's fake, which goes out of scope at the closing
        // brace.
        PLQ_F_MPI_MON_CLT_DestroyClient(h);
    }
    PLQ_F_LOG_SetConsolePrint(1);
}

}  // namespace
