// Management calls over a signed-in client handle against the fake platform:
// what goes out, what comes back, the texts of success and failure, the
// rollback of a device whose node cannot be added, and the camera factory.
#include "plq/PLQ_MPI_MON_CAMERA.h"
#include "plq/PLQ_MPI_MON_CLT.h"
#include "plq/PLQ_MPI_MON_CLT_MG.h"
#include "plq/PLQ_VPI_KTPW.h"
#include "plq/PlqLimits.h"
#include "tests/fakes/PlatformFake.h"
#include "tests/fakes/PlatformFakeAccount.h"
#include "tests/fakes/PlatformFakeManage.h"
#include "tests/kit/Bytes.h"
#include "tests/plq/PlqTestLimits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using fakes::ManageFakeConnParam;
using fakes::ManageFakeState;
using fakes::PlatformFake;
using kit::ByteReader;
using kit::ByteWriter;

// The fake account hands out this id at login. The tests look for it at the start of request
// bodies.
constexpr uint32_t kUserId = 4242;

// Gives each test its own fake platform and a client that is already signed in. Tests steer the
// replies through m_state, which the fake's handlers share, so it is read and changed under its
// mutex.
class MonMgCalls : public ::testing::Test {
protected:
    // The order matters: the account and management handlers are in place before the client
    // connects, and the port is known only once the fake exists. The ASSERT lines stop the setup
    // at the first step that fails.
    void SetUp() override {
        m_fake = std::make_unique<PlatformFake>();
        fakes::PlatformAccountConfig account;
        account.userId = kUserId;
        fakes::PlatformAccount::Install(*m_fake, std::make_shared<fakes::PlatformAccount>(account));
        m_state = std::make_shared<ManageFakeState>();
        fakes::InstallManageHandlers(*m_fake, m_state);
        m_h = PLQ_F_MPI_MON_CLT_CreateClient("127.0.0.1", m_fake->port());
        ASSERT_NE(nullptr, m_h);
        ASSERT_EQ(1, PLQ_F_MPI_MON_CLT_ConnectServer(m_h, plqtest::kWaitMs));
        ASSERT_EQ(1, PLQ_F_MPI_MON_CLT_Login(m_h, "admin", "admin", "iphone"));
        ASSERT_EQ(kUserId, m_h->dwUserId.load());
        // Drops the lines logged by connecting and signing in, so that a test sees only those of
        // its own calls.
        DrainLog();
    }
    void TearDown() override {
        // The client goes first, while the fake it is connected to is still alive; m_fake is
        // released only when the fixture itself is destroyed.
        PLQ_F_MPI_MON_CLT_DestroyClient(m_h);
        // The limits outlive a single test, and TransportFailureSetsTheCallFailureText lowers this
        // one. Setting it back here works even when that test stops early.
        plq::Limits().monCallMs = 6000;
    }

    // Reads until the client has no more lines. Reading takes the lines out, so a second call
    // returns only what was logged in between; tests that check two steps rely on that.
    std::vector<std::string> DrainLog() {
        std::vector<std::string> lines;
        char text[600];
        int level = 0;
        while (PLQ_F_MPI_MON_CLT_GetLogMsg(m_h, sizeof text, &level, text, 0)) lines.emplace_back(text);
        return lines;
    }
    // Matches part of a line, so anything the log puts around the text does not matter.
    static bool Contains(const std::vector<std::string>& lines, const std::string& what) {
        for (const auto& l : lines)
            if (l.find(what) != std::string::npos) return true;
        return false;
    }
    std::string LastError(int* code = nullptr) {
        char text[512];
        const int c = PLQ_F_MPI_MON_CLT_GetLastError(m_h, sizeof text, text);
        if (code) *code = c;
        return text;
    }
    // The result stays in force for every later request with this message id until it is
    // overwritten or erased. A value of 0 lets the call succeed again.
    void Force(uint32_t msgId, uint32_t result) {
        std::lock_guard<std::mutex> l(m_state->mutex);
        m_state->forcedResult[msgId] = result;
    }
    // Counts since the fake was created, not since the last check, so tests either compare with an
    // earlier count or expect running totals.
    size_t Sent(uint32_t msgId) const { return m_fake->requests(msgId).size(); }
    // An id that was never sent gives an empty body, which makes the caller's comparison fail
    // instead of reading the back of an empty list.
    kit::Bytes LastBody(uint32_t msgId) const {
        const auto r = m_fake->requests(msgId);
        return r.empty() ? kit::Bytes{} : r.back().body;
    }

    std::unique_ptr<PlatformFake> m_fake;
    std::shared_ptr<ManageFakeState> m_state;
    PLQ_H_MPI_MON_CLIENT m_h = nullptr;
};

// One row for each management call. The calls signal success in different ways (1, a nonzero id, a
// non-null list), and the call member turns these into one bool so that a single loop can check
// them all.
struct CallCase {
    const char* name;
    uint32_t msgId;
    // The exact body length in bytes, so a field added to or dropped from a request fails the row.
    size_t requestSize;
    const char* label;
    const char* successText;  // null: the call logs none
    std::function<bool(PLQ_H_MPI_MON_CLIENT)> call;
};

// The struct starts zeroed and at most 31 characters are copied, so the device id is terminated
// even if the text is too long.
PLQ_S_MPI_MON_DEV_NODE Node(uint32_t id, int32_t type, const char* devId) {
    PLQ_S_MPI_MON_DEV_NODE n{};
    n.dwNodeId = id;
    n.iNodeType = type;
    std::strncpy(n.szDevId, devId, sizeof n.szDevId - 1);
    return n;
}

// The rows depend on device DEV00001 and node 10, which EveryCallSuccessAndRefusalTexts puts into
// the fake before each row. A new row that names something else has to have it added there as
// well.
std::vector<CallCase> Calls() {
    return {
        {"Register", 0x30101, 192, "Register account", "Register account success!",
         [](auto h) { return PLQ_F_MPI_MON_CLT_Register(h, "bob", "pw", "x") == 1; }},
        {"Unregister", 0x30102, 64, "Unregister account", "Logoff account success!",
         [](auto h) { return PLQ_F_MPI_MON_CLT_Unregister(h, "bob", "pw") == 1; }},
        {"UpdateClientInfo", 0x30105, 944, "Update client info", "Update client info success!",
         [](auto h) {
             return PLQ_F_MPI_MON_CLT_UpdateClientInfo(h, 1, "a", "b", "c", "d", "e", 2, 3, "f", "g", "h", "i",
                                                       "j") == 1;
         }},
        {"ModifyUserPwd", 0x30106, 96, "Modify user pwd", "Modify pwd success!",
         [](auto h) { return PLQ_F_MPI_MON_CLT_ModifyUserPwd(h, "admin", "old", "new") == 1; }},
        {"QueryUserGlobalPopedom", 0x30107, 556, "Query user global popedom", "Query user global popedom success!",
         [](auto h) {
             // The array has room for 128 values, the most that the query hands out, as
             // RightsCountCutTo128 shows.
             uint32_t v = 0, n = 0, values[128];
             return PLQ_F_MPI_MON_CLT_QueryUserGlobalPopedom(h, "admin", &v, &n, values) == 1;
         }},
        {"QueryUserDevPopedom", 0x30108, 584, "Query user dev popedom", "Query user dev popedom success!",
         [](auto h) {
             uint32_t n = 0, values[128];
             return PLQ_F_MPI_MON_CLT_QueryUserDevPopedom(h, "admin", "DEV00001", &n, values) == 1;
         }},
        {"AddNode", 0x30201, 80, "Add node", nullptr,
         [](auto h) { return PLQ_F_MPI_MON_CLT_AddNode(h, 0, 0, "dir", "") != 0; }},
        {"DelNode", 0x30202, 8, "Delete node", nullptr, [](auto h) { return PLQ_F_MPI_MON_CLT_DelNode(h, 10) == 1; }},
        {"QueryNodeInfo", 0x30203, 80, "Query node info", nullptr,
         [](auto h) {
             uint32_t a = 0, b = 0;
             char t1[32], t2[32];
             return PLQ_F_MPI_MON_CLT_QueryNodeInfo(h, 10, &a, &b, t1, t2) == 1;
         }},
        {"AddDev", 0x30204, 1072, "Add dev", nullptr,
         [](auto h) {
             char id[32];
             return PLQ_F_MPI_MON_CLT_AddDev(h, 1, 0, 0, "VendorId=1005", id) == 1;
         }},
        {"DelDev", 0x30205, 36, "Delete dev", nullptr,
         [](auto h) { return PLQ_F_MPI_MON_CLT_DelDev(h, "DEV00001") == 1; }},
        {"ModifyDevConnParam", 0x30206, 1060, "Modify dev connect param", "Modify dev connect param success!",
         [](auto h) {
             const auto n = Node(10, 2, "DEV00001");
             return PLQ_F_MPI_MON_CLT_ModifyDevConnParam(h, &n, "VendorId=1005,DevPort=81") == 1;
         }},
        {"ModifyNodeName", 0x30207, 40, "Modify node name", "Modify node name success!",
         [](auto h) {
             const auto n = Node(10, 2, "DEV00001");
             return PLQ_F_MPI_MON_CLT_ModifyNodeName(h, &n, "renamed") == 1;
         }},
        {"QueryDevState", 0x30209, 40, "Query dev state", "Query dev state success!",
         [](auto h) {
             const auto n = Node(10, 2, "DEV00001");
             uint32_t state = 0;
             return PLQ_F_MPI_MON_CLT_QueryDevState(h, &n, &state) == 1;
         }},
        {"SetPtzName", 0x3020B, 80, "Set ptz name", "Set ptz name success!",
         [](auto h) { return PLQ_F_MPI_MON_CLT_SetPtzName(h, "DEV00001", 1, 2, 3, "gate") == 1; }},
        {"PtzNameListQuery", 0x3020C, 40, "Query ptz name list", "Query ptz name list success!",
         [](auto h) {
             PLQ_S_TOOLS_LIST* l = PLQ_F_MPI_MON_CLT_PtzNameList_Query(h, "DEV00001");
             // Runs in the refused pass too, where the query has returned null, so the release has
             // to accept a null list.
             PLQ_F_MPI_MON_CLT_PtzNameList_Release(h, l);
             return l != nullptr;
         }},
    };
}

TEST_F(MonMgCalls, EveryCallSuccessAndRefusalTexts) {
    for (const auto& c : Calls()) {
        SCOPED_TRACE(c.name);
        {
            // The device and node the calls name, again after a delete.
            std::lock_guard<std::mutex> l(m_state->mutex);
            // Indexing creates the device if it is absent, and try_emplace leaves an existing node
            // alone. Both are needed on each round because the DelNode and DelDev rows remove them
            // and later rows use them again.
            m_state->devices["DEV00001"];
            m_state->nodes.try_emplace(10, fakes::ManageFakeNode{2, 0, "cam", "DEV00001"});
        }
        const size_t before = Sent(c.msgId);
        EXPECT_TRUE(c.call(m_h));
        // Exactly one more request: the call neither repeats itself nor goes out under another id.
        // The ASSERT also protects the back() that follows.
        ASSERT_EQ(before + 1, Sent(c.msgId));
        const auto req = m_fake->requests(c.msgId).back();
        EXPECT_EQ(c.requestSize, req.body.size());
        // The length announced with the request must agree with the bytes that arrived.
        EXPECT_EQ(c.requestSize, req.bodyLength);
        const auto log = DrainLog();
        // Rows without a success text have nothing to look for here.
        if (c.successText) { EXPECT_TRUE(Contains(log, c.successText)); }

        // The same call is made again, now refused with 7. The row's label becomes part of the
        // error, as in "Add node fail, ret is 7.", and the code is 11.
        Force(c.msgId, 7);
        EXPECT_FALSE(c.call(m_h));
        int code = 0;
        EXPECT_EQ(std::string(c.label) + " fail, ret is 7.", LastError(&code));
        EXPECT_EQ(11, code);
        // A refused call must not log its success line. Rows without one search for a control
        // character instead, which the log texts do not hold.
        EXPECT_FALSE(Contains(DrainLog(), c.successText ? c.successText : "\x01"));
        std::lock_guard<std::mutex> l(m_state->mutex);
        // Taken back so that the refusal does not outlast its row.
        m_state->forcedResult.erase(c.msgId);
    }
}

TEST_F(MonMgCalls, CallsCarryTheUserIdAndTheirFields) {
    {
        std::lock_guard<std::mutex> l(m_state->mutex);
        m_state->devices["DEV00001"] = {};
    }
    const auto node = Node(77, 2, "DEV00001");
    ASSERT_EQ(1, PLQ_F_MPI_MON_CLT_ModifyDevConnParam(m_h, &node, "VendorId=1005,DevPort=81"));
    // User id, device id and parameter text: 4 + 32 + 1024 = 1060 bytes, the size given in the
    // table above.
    EXPECT_EQ(ByteWriter().le32(kUserId).fixedText("DEV00001", 32).fixedText("VendorId=1005,DevPort=81", 1024).data(),
              LastBody(0x30206));
    ASSERT_EQ(1, PLQ_F_MPI_MON_CLT_UpdateClientInfo(m_h, 1, "a", "b", "c", "d", "e", 2, 3, "f", "g", "h", "i", "j"));
    const kit::Bytes update = LastBody(0x30105);
    ByteReader r(update);
    EXPECT_EQ(kUserId, r.le32(0));
    EXPECT_EQ("iphone", r.text(4, 128));  // the device flag kept from the login
    // The first number follows the 128-byte flag at 4 + 128 = 132.
    EXPECT_EQ(1u, r.le32(132));
    EXPECT_EQ("e", r.text(264, 32));
    EXPECT_EQ(3u, r.le32(300));
    // The last text starts at 432 and runs for 512 bytes, to the end of the 944-byte body.
    EXPECT_EQ("j", r.text(432, 512));
    // The account calls do not carry the user id.
    ASSERT_EQ(1, PLQ_F_MPI_MON_CLT_Register(m_h, "bob", "pw", "x"));
    // 32 + 32 + 128 = 192 bytes, with the account name right at offset 0.
    EXPECT_EQ(ByteWriter().fixedText("bob", 32).fixedText("pw", 32).fixedText("x", 128).data(), LastBody(0x30101));
}

TEST_F(MonMgCalls, NullHandleFailsWithoutSending) {
    // Each function reports the missing handle with its own failure value: 0, node id 0 or a null
    // pointer.
    EXPECT_EQ(0, PLQ_F_MPI_MON_CLT_Register(nullptr, "a", "b", "c"));
    EXPECT_EQ(0u, PLQ_F_MPI_MON_CLT_AddNode(nullptr, 0, 0, "d", ""));
    EXPECT_EQ(nullptr, PLQ_F_MPI_MON_CLT_PtzNameList_Query(nullptr, "x"));
    EXPECT_EQ(nullptr, PLQ_F_MPI_MON_CreateCamera(nullptr, "x"));
    // Returns nothing to check; the point is that it comes back with both arguments null.
    PLQ_F_MPI_MON_DestroyCamera(nullptr, nullptr);
    // The counts are unsigned, so a sum of 0 means that each of them is 0.
    EXPECT_EQ(0u, Sent(0x30101) + Sent(0x30201) + Sent(0x3020C) + Sent(0x30301));
}

TEST_F(MonMgCalls, AddNodeWithoutUserIdSendsNothing) {
    // Signing out sets the handle's user id to 0, and AddNode takes that as its reason to stop
    // before anything is sent.
    PLQ_F_MPI_MON_CLT_Logout(m_h);
    ASSERT_EQ(0u, m_h->dwUserId.load());
    EXPECT_EQ(0u, PLQ_F_MPI_MON_CLT_AddNode(m_h, 0, 0, "dir", ""));
    EXPECT_EQ(0u, Sent(0x30201));
}

TEST_F(MonMgCalls, RightsCountCutTo128) {
    {
        std::lock_guard<std::mutex> l(m_state->mutex);
        m_state->globalValue = 9;
        for (uint32_t i = 0; i < 128; ++i) m_state->rights.push_back(500 + i);
        // The reply claims 300 values while only 128 fit. Without the cut, a caller looping up to
        // count would run past its array.
        m_state->rightsCount = 300;
    }
    uint32_t value = 0, count = 0, values[128] = {};
    ASSERT_EQ(1, PLQ_F_MPI_MON_CLT_QueryUserGlobalPopedom(m_h, "admin", &value, &count, values));
    EXPECT_EQ(9u, value);
    EXPECT_EQ(128u, count);
    // The last element is 500 + 127 = 627, so the whole array was filled.
    EXPECT_EQ(627u, values[127]);
    ASSERT_EQ(1, PLQ_F_MPI_MON_CLT_QueryUserDevPopedom(m_h, "admin", "DEV", &count, values));
    EXPECT_EQ(128u, count);
    EXPECT_EQ(500u, values[0]);
    // This query starts with a zero word instead of the user id. The rest is two names and 516
    // zero bytes: 4 + 32 + 32 + 516 = 584.
    EXPECT_EQ(ByteWriter().le32(0).fixedText("admin", 32).fixedText("DEV", 32).zeros(516).data(), LastBody(0x30108));
}

TEST_F(MonMgCalls, AddDevNodeByTypeThenDelDevNode) {
    // Type 0 is a directory and adds only a node. Other types add a device first and then the node
    // that refers to it; the flag sent with the device is 0 for type 1 and 1 for types 2 and 7.
    struct Case {
        int32_t type;
        bool addsDevice;
        uint32_t cameraFlag;
    };
    const uint32_t parent = 5;
    for (const Case c : {Case{0, false, 0}, Case{1, true, 0}, Case{2, true, 1}, Case{7, true, 1}}) {
        SCOPED_TRACE(c.type);
        const size_t addDevBefore = Sent(0x30204);
        PLQ_S_MPI_MON_DEV_NODE out;
        // Filled with junk so that the empty device id expected for a directory must have been
        // written by the call.
        std::memset(&out, 0x5A, sizeof out);
        ASSERT_EQ(1, PLQ_F_MPI_MON_CLT_AddDevNode(m_h, c.type, &parent, "node", 11, 22, "VendorId=1005", &out));
        ASSERT_EQ(addDevBefore + (c.addsDevice ? 1 : 0), Sent(0x30204));
        if (c.addsDevice) {
            const kit::Bytes addDev = LastBody(0x30204);
            ByteReader r(addDev);
            EXPECT_EQ(kUserId, r.le32(0));
            EXPECT_EQ(c.cameraFlag, r.le32(4));
            EXPECT_EQ(22u, r.le32(8));     // value 2 goes first
            // The parameter text starts at 12 and takes 1024 bytes, which puts this word at 1036.
            EXPECT_EQ(11u, r.le32(1036));  // value 1 second
            EXPECT_EQ("VendorId=1005", r.text(12, 1024));
            // The fake's own device ids start with D, so the id in out came from the reply to the
            // device add.
            EXPECT_EQ('D', out.szDevId[0]);
        } else {
            EXPECT_STREQ("", out.szDevId);
        }
        const kit::Bytes addNode = LastBody(0x30201);
        ByteReader n(addNode);
        EXPECT_EQ(static_cast<uint32_t>(c.type), n.le32(4));
        // The parent is only passed on: the fake has no node 5 and still accepts the add.
        EXPECT_EQ(parent, n.le32(8));
        EXPECT_EQ("node", n.text(12, 32));
        // The node request names the device that was just created, which is why the device add has
        // to come first. For a directory both texts are empty.
        EXPECT_EQ(std::string(out.szDevId), n.text(44, 32));
        EXPECT_NE(0u, out.dwNodeId);
        EXPECT_EQ(parent, out.dwParentNodeId);
        EXPECT_EQ(c.type, out.iNodeType);
        EXPECT_STREQ("node", out.szNodeName);
        EXPECT_TRUE(Contains(DrainLog(), "Add dev node success!"));

        const size_t delDevBefore = Sent(0x30205);
        ASSERT_EQ(1, PLQ_F_MPI_MON_CLT_DelDevNode(m_h, &out));
        // A directory has no device behind it, so only its node is deleted.
        EXPECT_EQ(delDevBefore + (c.type != 0 ? 1 : 0), Sent(0x30205));
        EXPECT_TRUE(Contains(DrainLog(), "Del dev node success!"));
        std::lock_guard<std::mutex> l(m_state->mutex);
        // Add and delete cancel out, and the next type starts with an empty fake.
        EXPECT_TRUE(m_state->nodes.empty());
        EXPECT_TRUE(m_state->devices.empty());
    }
    // No parent given: 0.
    PLQ_S_MPI_MON_DEV_NODE out{};
    // A directory also accepts a null parameter text, since no device request is sent that would
    // use it.
    ASSERT_EQ(1, PLQ_F_MPI_MON_CLT_AddDevNode(m_h, 0, nullptr, "top", 0, 0, nullptr, &out));
    EXPECT_EQ(0u, ByteReader(LastBody(0x30201)).le32(8));
}

TEST_F(MonMgCalls, AddDevNodeRollsBackWhenTheNodeFails) {
    // The device add still succeeds; only the node add is refused. That leaves a device without a
    // node, which the call has to remove again.
    Force(0x30201, 5);
    PLQ_S_MPI_MON_DEV_NODE out{};
    EXPECT_EQ(0, PLQ_F_MPI_MON_CLT_AddDevNode(m_h, 2, nullptr, "cam", 0, 0, "VendorId=1005", &out));
    ASSERT_EQ(1u, Sent(0x30204));
    ASSERT_EQ(1u, Sent(0x30201));
    ASSERT_EQ(1u, Sent(0x30205));
    // The delete names the device the add just made, and comes after the node.
    EXPECT_EQ("DEV00001", ByteReader(LastBody(0x30205)).text(4, 32));
    EXPECT_EQ("DEV00001", ByteReader(LastBody(0x30201)).text(44, 32));
    // The request counts alone do not show the order, so the arrival times are compared.
    EXPECT_LT(m_fake->requests(0x30201).back().at, m_fake->requests(0x30205).back().at);
    // A failed call leaves out without the id of the removed device, so the caller cannot go on to
    // use it.
    EXPECT_STREQ("", out.szDevId);
    EXPECT_EQ(0u, out.dwNodeId);
    {
        std::lock_guard<std::mutex> l(m_state->mutex);
        EXPECT_TRUE(m_state->devices.empty());
    }
    // The successful delete that follows must not replace the reason for the failure.
    EXPECT_EQ("Add node fail, ret is 5.", LastError());

    // A failed device add stops before the node.
    Force(0x30201, 0);
    Force(0x30204, 6);
    EXPECT_EQ(0, PLQ_F_MPI_MON_CLT_AddDevNode(m_h, 1, nullptr, "nvr", 0, 0, "", &out));
    // These are running totals: a second device add was sent, while the node adds and device
    // deletes stay at the one from the first part.
    EXPECT_EQ(2u, Sent(0x30204));
    EXPECT_EQ(1u, Sent(0x30201));
    EXPECT_EQ(1u, Sent(0x30205));

    // A directory whose node fails removes nothing.
    Force(0x30201, 5);
    // The refusal set for 0x30204 is still active but plays no part, because type 0 sends no
    // device add. The delete count therefore stays at 1.
    EXPECT_EQ(0, PLQ_F_MPI_MON_CLT_AddDevNode(m_h, 0, nullptr, "dir", 0, 0, "", &out));
    EXPECT_EQ(1u, Sent(0x30205));
}

TEST_F(MonMgCalls, DelDevNodeStopsWhenTheNodeStays) {
    const auto node = Node(999, 2, "DEV00001");  // unknown to the fake
    EXPECT_EQ(0, PLQ_F_MPI_MON_CLT_DelDevNode(m_h, &node));
    EXPECT_EQ(1u, Sent(0x30202));
    // The device is deleted only after its node is gone. Otherwise a node could stay behind that
    // names a device that no longer exists.
    EXPECT_EQ(0u, Sent(0x30205));
    EXPECT_TRUE(Contains(DrainLog(), "PLQ_F_MPI_MON_CLT_DelDevNode PLQ_F_MPI_MON_CLT_DelNode fail."));

    // Once the node is gone, a refused device delete does not change the outcome.
    {
        std::lock_guard<std::mutex> l(m_state->mutex);
        // Only the node is added, not device DEV00001, so the node delete now works and the device
        // delete is refused with 2.
        m_state->nodes[999] = {2, 0, "cam", "DEV00001"};
    }
    EXPECT_EQ(1, PLQ_F_MPI_MON_CLT_DelDevNode(m_h, &node));
    EXPECT_EQ(1u, Sent(0x30205));
    // The call returned 1 and yet the last error is set. Callers have to judge by the return
    // value, not by whether an error text is there.
    EXPECT_EQ("Delete dev fail, ret is 2.", LastError());
    EXPECT_TRUE(Contains(DrainLog(), "Del dev node success!"));
}

TEST_F(MonMgCalls, QueryNodeInfoAndPtzNames) {
    PLQ_S_MPI_MON_DEV_NODE out{};
    const uint32_t parent = 3;
    ASSERT_EQ(1, PLQ_F_MPI_MON_CLT_AddDevNode(m_h, 2, &parent, "gate", 0, 0, "", &out));
    uint32_t v1 = 0, v2 = 0;
    char t1[32], t2[32];
    ASSERT_EQ(1, PLQ_F_MPI_MON_CLT_QueryNodeInfo(m_h, out.dwNodeId, &v1, &v2, t1, t2));
    // The first value is the parent, 3, and the second the node type, 2; the two texts are the
    // node name and the device id.
    EXPECT_EQ(3u, v1);
    EXPECT_EQ(2u, v2);
    EXPECT_STREQ("gate", t1);
    EXPECT_STREQ(out.szDevId, t2);

    ASSERT_EQ(1, PLQ_F_MPI_MON_CLT_SetPtzName(m_h, out.szDevId, 1, 2, 3, "door"));
    // The body is 4 + 32 + 3 * 4 + 32 = 80 bytes, with the three numbers in the order of the
    // arguments.
    EXPECT_EQ(ByteWriter().le32(kUserId).fixedText(out.szDevId, 32).le32(1).le32(2).le32(3).fixedText("door", 32).data(),
              LastBody(0x3020B));
    ASSERT_EQ(1, PLQ_F_MPI_MON_CLT_SetPtzName(m_h, out.szDevId, 4, 5, 6, "window"));
    PLQ_S_TOOLS_LIST* list = PLQ_F_MPI_MON_CLT_PtzNameList_Query(m_h, out.szDevId);
    ASSERT_NE(nullptr, list);
    // On a fresh list the first GetNext gives the first item, so no MoveFirst is needed before it.
    // The names come back in the order they were set.
    PLQ_S_MPI_MON_PTZ_NAME* a = PLQ_F_MPI_MON_CLT_PtzNameList_GetNext(m_h, list);
    PLQ_S_MPI_MON_PTZ_NAME* b = PLQ_F_MPI_MON_CLT_PtzNameList_GetNext(m_h, list);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(1u, a->dwValue1);
    EXPECT_EQ(2u, a->dwValue2);
    EXPECT_STREQ("door", a->szName);
    EXPECT_EQ(4u, b->dwValue1);
    EXPECT_STREQ("window", b->szName);
    EXPECT_EQ(nullptr, PLQ_F_MPI_MON_CLT_PtzNameList_GetNext(m_h, list));
    // Gives the same pointer as before and not a new copy: the items belong to the list, so a and
    // b are read before it is released.
    EXPECT_EQ(a, PLQ_F_MPI_MON_CLT_PtzNameList_MoveFirst(m_h, list));
    PLQ_F_MPI_MON_CLT_PtzNameList_Release(m_h, list);

    // No names: an empty list, not null.
    list = PLQ_F_MPI_MON_CLT_PtzNameList_Query(m_h, "NONE");
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(nullptr, PLQ_F_MPI_MON_CLT_PtzNameList_MoveFirst(m_h, list));
    PLQ_F_MPI_MON_CLT_PtzNameList_Release(m_h, list);
}

// Sets or replaces what the fake answers for a device. The braces used below list type, kind,
// vendor, parameter text, then first address and port, second address and port.
void SetConnParam(ManageFakeState& s, const std::string& dev, const ManageFakeConnParam& c) {
    std::lock_guard<std::mutex> l(s.mutex);
    s.connParams[dev] = c;
}

TEST_F(MonMgCalls, QueryDevConnParamFieldsAndTexts) {
    SetConnParam(*m_state, "CAM1",
                 {1, 3, 2080, "VendorId=2080,DevUserPwd=topsecret", "10.0.0.1", 7000, "10.0.0.2", 7001});
    int32_t type = 0, kind = 0;
    uint32_t vendor = 0;
    // The sizes match the text fields of the reply: 1024 for the parameters and 128 for each
    // address.
    char param[1024], a1[128], a2[128];
    uint16_t p1 = 0, p2 = 0;
    ASSERT_EQ(1, PLQ_F_MPI_MON_CLT_QueryDevConnParam(m_h, "CAM1", &type, &kind, &vendor, param, a1, &p1, a2, &p2));
    EXPECT_EQ(1, type);
    EXPECT_EQ(3, kind);
    EXPECT_EQ(2080u, vendor);
    EXPECT_STREQ("VendorId=2080,DevUserPwd=topsecret", param);
    EXPECT_STREQ("10.0.0.1", a1);
    EXPECT_EQ(7000, p1);
    EXPECT_STREQ("10.0.0.2", a2);
    EXPECT_EQ(7001, p2);
    // The request: user id, device id, the handle's server text and port.
    const kit::Bytes body = LastBody(0x30301);
    ASSERT_EQ(1464u, body.size());
    ByteReader r(body);
    EXPECT_EQ(kUserId, r.le32(0));
    EXPECT_EQ("CAM1", r.text(4, 32));
    EXPECT_EQ("127.0.0.1", r.text(36, 128));
    // The address takes 128 bytes from 36 on, so the port follows at 164 as a 16-bit value.
    EXPECT_EQ(m_fake->port(), r.le16(164));
    // The parameter text carries a password: it never reaches the log.
    EXPECT_FALSE(Contains(DrainLog(), "topsecret"));

    // An empty second address hands out port 0 although the reply sets one.
    SetConnParam(*m_state, "CAM2", {1, 0, 1005, "", "10.0.0.1", 7000, "", 7001});
    // Old values in both outputs, so that the empty text and the 0 can only come from the call.
    std::memset(a2, 'x', sizeof a2);
    p2 = 99;
    ASSERT_EQ(1, PLQ_F_MPI_MON_CLT_QueryDevConnParam(m_h, "CAM2", &type, &kind, &vendor, param, a1, &p1, a2, &p2));
    EXPECT_STREQ("", a2);
    EXPECT_EQ(0, p2);

    struct Refusal {
        uint32_t result;
        const char* text;
    };
    // Result 31 has a wording of its own; other refusals such as 9 use the general text with the
    // number. Both give code 11.
    for (const Refusal f : {Refusal{31, "Query dev connect param fail, no idle stream server."},
                            Refusal{9, "Query dev connect param fail, ret is 9."}}) {
        Force(0x30301, f.result);
        int code = 0;
        EXPECT_EQ(0, PLQ_F_MPI_MON_CLT_QueryDevConnParam(m_h, "CAM1", &type, &kind, &vendor, param, a1, &p1, a2, &p2));
        EXPECT_EQ(f.text, LastError(&code));
        EXPECT_EQ(11, code);
    }
}

TEST_F(MonMgCalls, TransportFailureSetsTheCallFailureText) {
    // Keeps the wait for the missing answer short; the default would hold the test for seconds.
    plq::Limits().monCallMs = 200;
    {
        std::lock_guard<std::mutex> l(m_state->mutex);
        // The fake takes requests with this id but does not answer them, so the client runs into
        // its timeout.
        m_state->silent.push_back(0x30204);
    }
    char id[32] = "unchanged";
    EXPECT_EQ(0, PLQ_F_MPI_MON_CLT_AddDev(m_h, 1, 0, 0, "VendorId=1005,DevUserPwd=hidden", id));
    int code = 0;
    EXPECT_EQ("Add dev call fail, [-5]Wait timeout.", LastError(&code));
    // Code 10 stands for a call that got no answer, unlike the 11 of a call that the platform
    // refused.
    EXPECT_EQ(10, code);
    // Without a reply the caller's buffer is not touched.
    EXPECT_STREQ("unchanged", id);
    EXPECT_FALSE(Contains(DrainLog(), "hidden"));
}

TEST_F(MonMgCalls, CreateCameraBranches) {
    // The first two entries can become cameras and differ in kind as well as vendor. V1004 differs
    // from the first in its vendor, and NVR has type 2 where a camera needs type 1.
    SetConnParam(*m_state, "QVSP", {1, 0, 1005, "VendorId=1005,DevIp=10.1.1.1,DevPort=554", "10.0.0.1", 7000, "", 0});
    SetConnParam(*m_state, "KTPW", {1, 2, 2080, "VendorId=2080", "127.0.0.1", 7100, "127.0.0.2", 7101});
    SetConnParam(*m_state, "V1004", {1, 0, 1004, "VendorId=1004", "", 0, "", 0});
    SetConnParam(*m_state, "NVR", {2, 0, 1005, "", "", 0, "", 0});

    PLQ_I_MPI_MON_Camera* q = PLQ_F_MPI_MON_CreateCamera(m_h, "QVSP");
    ASSERT_NE(nullptr, q);
    // The factory returns the common interface, so the cast is what shows which class it chose.
    EXPECT_NE(nullptr, dynamic_cast<PLQ_C_VPI_QVSP_Camera*>(q));
    EXPECT_EQ(0, q->m_iAccessKind);
    EXPECT_EQ(1005u, q->m_dwVendorId);
    EXPECT_EQ(m_h, q->m_hMonClient);
    // The camera takes over the service handle held by the client, so it depends on that client.
    // Each camera is destroyed here, before TearDown destroys the client.
    EXPECT_EQ(m_h->hVpComSrv.load(), q->m_hVpComSrv);
    EXPECT_STREQ("QVSP", q->m_szCameraId);
    EXPECT_STREQ("VendorId=1005,DevIp=10.1.1.1,DevPort=554", q->m_szConnParam);
    EXPECT_TRUE(Contains(DrainLog(), "Create camera success!"));
    PLQ_F_MPI_MON_DestroyCamera(m_h, q);

    PLQ_I_MPI_MON_Camera* k = PLQ_F_MPI_MON_CreateCamera(m_h, "KTPW");
    ASSERT_NE(nullptr, k);
    EXPECT_NE(nullptr, dynamic_cast<PLQ_C_VPI_KTPW_Camera*>(k));
    EXPECT_EQ(2, k->m_iAccessKind);
    EXPECT_EQ(2080u, k->m_dwVendorId);
    EXPECT_STREQ("KTPW", k->m_szCameraId);
    EXPECT_STREQ("VendorId=2080", k->m_szConnParam);
    PLQ_F_MPI_MON_DestroyCamera(m_h, k);

    struct Refused {
        const char* dev;
        const char* line;
    };
    for (const Refused r : {Refused{"V1004", "PLQ_F_MPI_MON_CreateCamera dwVendorId error."},
                            Refused{"NVR", "PLQ_F_MPI_MON_CreateCamera iDevType != 1."}}) {
        SCOPED_TRACE(r.dev);
        // For both devices the query itself succeeds and the factory turns the answer down. The
        // reason is therefore looked for in the log, not in the last error.
        EXPECT_EQ(nullptr, PLQ_F_MPI_MON_CreateCamera(m_h, r.dev));
        EXPECT_TRUE(Contains(DrainLog(), r.line));
    }
    // A failed query: null, and the handle's last error tells why.
    EXPECT_EQ(nullptr, PLQ_F_MPI_MON_CreateCamera(m_h, "UNKNOWN"));
    // No entry was set for this device, so the fake refuses the query with 2, and the factory
    // leaves that error in place for its caller.
    EXPECT_EQ("Query dev connect param fail, ret is 2.", LastError());
}

}  // namespace
