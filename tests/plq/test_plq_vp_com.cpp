// VP_COM: the server handle over the transaction client (against the fake
// platform) and the direct synchronous TCP client (against a loopback server).
#include "plq/PLQ_LOG.h"
#include "plq/PLQ_VP_COM.h"

#include "tests/fakes/PlatformFake.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/Ports.h"
#include "tests/kit/Wait.h"
#include "tests/plq/PlqTestLimits.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fakes::PlatformFake;
using fakes::PlatformReply;
using fakes::PlatformRequest;
using kit::ByteReader;
using kit::Bytes;
using kit::ByteWriter;

// The receive callback and the test body may be on different threads, so both take m before
// touching messages.
struct Received {
    std::mutex m;
    std::vector<Bytes> messages;
};

int OnRecv(void* user, const char* msg, int len) {
    auto* r = static_cast<Received*>(user);
    std::lock_guard<std::mutex> lock(r->m);
    r->messages.emplace_back(reinterpret_cast<const uint8_t*>(msg), reinterpret_cast<const uint8_t*>(msg) + len);
    return 0;
}

// Keeps log lines off the console while a test runs. The setting belongs to no handle, so it must
// be put back for the tests that follow.
class VpComQuiet : public ::testing::Test {
protected:
    void SetUp() override { PLQ_F_LOG_SetConsolePrint(0); }
    void TearDown() override { PLQ_F_LOG_SetConsolePrint(1); }
};

using VpComServer = VpComQuiet;
using VpComTcp = VpComQuiet;

TEST_F(VpComServer, CallsPassThroughAndPushesReachTheCallback) {
    PlatformFake fake;
    // The added 0x55 and the result 3 prove that the answer was made by the handler and is not an
    // echo of the request.
    fake.registerHandler(0x777, [](const PlatformRequest& r) {
        Bytes body = r.body;
        body.push_back(0x55);
        return PlatformReply::Result(3, body);
    });
    Received got;
    PLQ_H_VP_COM_SERVER srv = PLQ_F_VP_COM_StartServer("127.0.0.1", fake.port(), OnRecv, &got, plqtest::kWaitMs);
    ASSERT_NE(srv, nullptr);
    EXPECT_STREQ(srv->szServerAddr, "127.0.0.1");
    EXPECT_EQ(srv->usServerPort, fake.port());
    EXPECT_EQ(PLQ_F_VP_COM_IsConnected(srv), 1);

    const char body[3] = {1, 2, 3};
    int result = -1;
    char* buf = nullptr;
    int cap = 0, len = 0;
    // The return value reports the call itself, 0 for success, while the remote result arrives
    // separately in result. The call supplies the buffer, which the caller gives back through
    // PLQ_F_VP_COM_FreeData.
    ASSERT_EQ(PLQ_F_VP_COM_CallRemoteProcess(srv, 0x777, body, 3, &result, &buf, &cap, &len, plqtest::kWaitMs), 0);
    EXPECT_EQ(result, 3);
    ASSERT_EQ(len, 4);
    EXPECT_EQ(Bytes(buf, buf + len), Bytes({1, 2, 3, 0x55}));
    PLQ_F_VP_COM_FreeData(buf);

    // A one-way request goes out with bit 31 of its transaction id clear.
    uint32_t transId = 0, seq = 0;
    // Success is 1 here, unlike the 0 of the call above. No handler is registered for 0x778, and
    // none is needed because the sender waits for no answer.
    EXPECT_EQ(PLQ_F_VP_COM_SendRequData(srv, 0x778, body, 3, &transId, &seq, plqtest::kWaitMs), 1);
    // The send can return before the fake has read the request, hence the wait before its id is
    // compared.
    ASSERT_TRUE(fake.waitRequests(0x778, 1));
    EXPECT_EQ(fake.requests(0x778)[0].transId, transId);
    EXPECT_EQ(transId & 0x80000000u, 0u);

    // A message from the server reaches the receive callback: message header and body.
    fake.push(0x999, Bytes({9, 8, 7}));
    EXPECT_TRUE(kit::waitFor([&] {
        std::lock_guard<std::mutex> lock(got.m);
        return !got.messages.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(got.m);
        ASSERT_EQ(got.messages.size(), 1u);
        ByteReader r(got.messages[0]);
        // 27 is the 24-byte message header plus 3 body bytes. The id sits at offset 4, behind the
        // two 16-bit fields for version and reply flag.
        EXPECT_EQ(r.size(), 27u);
        EXPECT_EQ(r.le32(4), 0x999u);
        EXPECT_EQ(r.slice(24, 3), Bytes({9, 8, 7}));
    }

    // The connection goes: the handle reports it for good.
    fake.dropConnections();
    EXPECT_TRUE(kit::waitFor([&] { return PLQ_F_VP_COM_IsConnected(srv) == 0; }));
    // -2 stands for a lost connection and differs from the -9 of a null handle. The handle still
    // has to be stopped afterwards.
    EXPECT_EQ(PLQ_F_VP_COM_CallRemoteProcess(srv, 0x777, body, 3, &result, &buf, &cap, &len, 200), -2);
    PLQ_F_VP_COM_StopServer(srv);
}

TEST_F(VpComServer, NullAndFailedHandles) {
    int result = 0;
    char* buf = nullptr;
    int cap = 0, len = 0;
    EXPECT_EQ(PLQ_F_VP_COM_CallRemoteProcess(nullptr, 1, nullptr, 0, &result, &buf, &cap, &len, 100), -9);
    EXPECT_EQ(PLQ_F_VP_COM_IsConnected(nullptr), 0);
    EXPECT_EQ(PLQ_F_VP_COM_SendRequData(nullptr, 1, nullptr, 0, nullptr, nullptr, 100), 0);
    PLQ_F_VP_COM_StopServer(nullptr);
    PLQ_F_VP_COM_FreeData(nullptr);
    // A failed connection gives a null handle, not one that reports itself as disconnected, so
    // there is nothing to stop here.
    EXPECT_EQ(PLQ_F_VP_COM_StartServer("127.0.0.1", kit::ClosedPort(), nullptr, nullptr, 500), nullptr);
    // An address text longer than its field is cut, not overflowed.
    const std::string longAddr(200, '9');
    EXPECT_EQ(PLQ_F_VP_COM_StartServer(longAddr.c_str(), 1, nullptr, nullptr, 100), nullptr);
}

// Direct clients need a server handle, which the fake platform makes possible, but their data goes
// to media, a separate loopback server. TearDown stops the handle while platform and media still
// exist, and the tests destroy their clients before that.
class TcpClientTest : public VpComQuiet {
protected:
    void SetUp() override {
        VpComQuiet::SetUp();
        srv = PLQ_F_VP_COM_StartServer("127.0.0.1", platform.port(), nullptr, nullptr, plqtest::kWaitMs);
        ASSERT_NE(srv, nullptr);
    }
    void TearDown() override {
        // Runs even when the assertion in SetUp failed; srv is then null, which StopServer
        // accepts.
        PLQ_F_VP_COM_StopServer(srv);
        VpComQuiet::TearDown();
    }
    PlatformFake platform;
    PLQ_H_VP_COM_SERVER srv = nullptr;
    kit::LoopbackServer media;
};

TEST_F(TcpClientTest, CreateRefusals) {
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_Create(nullptr, 0, "127.0.0.1", media.port(), 1000), nullptr);
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_Create(srv, 1, "127.0.0.1", media.port(), 1000), nullptr);
    kit::Lateness lateness;
    // A closed port must be answered within the 1000 ms limit plus 500 ms to spare, before any
    // stretching.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_Create(srv, 0, "127.0.0.1", kit::ClosedPort(), 1000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, lateness.stretch(1500ms)) << lateness.told();
    PLQ_F_VP_COM_TcpClient_Destroy(nullptr);

    // Guards of the calls on records that cannot be used.
    char b[4];
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_SendData(nullptr, b, 4, 10), -10);
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_RecvData(nullptr, b, 4, 10), -10);
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_IsDisconnect(nullptr), 1);
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_GetRecvEvent(nullptr), nullptr);
    // A zeroed record has no server handle, and this gives -11 although its type is 0. The socket
    // is set to -1 because 0 would be a valid descriptor.
    PLQ_S_VP_COM_TCPCLIENT noServer{};
    noServer.iConnSocketId = -1;
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_SendData(&noServer, b, 4, 10), -11);
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_RecvData(&noServer, b, 4, 10), -11);
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_IsDisconnect(&noServer), 1);
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_SetRecvNotify(&noServer, 1), 0);
    // With a server but type 1 the answer is -12. IsDisconnect gives 0 here despite the -1 socket,
    // where the record without a server gave 1.
    PLQ_S_VP_COM_TCPCLIENT otherType{};
    otherType.hVpComSrv = srv;
    otherType.iConnType = 1;
    otherType.iConnSocketId = -1;
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_SendData(&otherType, b, 4, 10), -12);
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_RecvData(&otherType, b, 4, 10), -12);
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_IsDisconnect(&otherType), 0);
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_SetRecvNotify(&otherType, 1), 0);
}

TEST_F(TcpClientTest, SendReceiveTimeoutsAndPeerClose) {
    PLQ_H_VP_COM_TCPCLIENT c = PLQ_F_VP_COM_TcpClient_Create(srv, 0, "127.0.0.1", media.port(), plqtest::kWaitMs);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_IsDisconnect(c), 0);
    auto conn = media.waitConnection(0);
    ASSERT_NE(conn, nullptr);

    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_SendData(c, "hello", 5, plqtest::kWaitMs), 0);
    EXPECT_TRUE(conn->expect([](const Bytes& b) { return b == kit::ToBytes("hello"); }));

    char buf[64];
    kit::Lateness lateness;
    auto t0 = std::chrono::steady_clock::now();
    // A silent peer makes the receive end with 0, which is a timeout and not a close (-1). The
    // lower bound of 180 ms allows 20 ms for coarse timers; the upper one catches a wait that
    // overruns.
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_RecvData(c, buf, sizeof buf, 200), 0);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 180ms);
    EXPECT_LT(waited, lateness.stretch(1500ms)) << lateness.told();
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_RecvData(c, buf, 0, 200), -2);

    ASSERT_TRUE(conn->send(kit::ToBytes("abcdef")));
    int got = 0;
    std::string text;
    // TCP keeps no message borders, so the six bytes may come in different pieces. The buffer
    // takes 4 at a time, for example 4 and then 2. The assertion on n also ends the test if a
    // receive brings nothing.
    while (got < 6) {
        const int n = PLQ_F_VP_COM_TcpClient_RecvData(c, buf, 4, plqtest::kWaitMs);
        ASSERT_GT(n, 0);
        EXPECT_LE(n, 4);
        text.append(buf, static_cast<size_t>(n));
        got += n;
    }
    EXPECT_EQ(text, "abcdef");

    conn->close();
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_RecvData(c, buf, sizeof buf, plqtest::kWaitMs), -1);
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_IsDisconnect(c), 1);
    lateness.restart();
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_RecvData(c, buf, sizeof buf, plqtest::kWaitMs), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, lateness.stretch(500ms * kit::kSlow))
        << "a closed client answers at once, not at its limit; " << lateness.told();
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_SendData(c, "x", 1, 100), -2);
    PLQ_F_VP_COM_TcpClient_Destroy(c);
}

TEST_F(TcpClientTest, SendErrorClosesTheSocket) {
    PLQ_H_VP_COM_TCPCLIENT c = PLQ_F_VP_COM_TcpClient_Create(srv, 0, "127.0.0.1", media.port(), plqtest::kWaitMs);
    ASSERT_NE(c, nullptr);
    auto conn = media.waitConnection(0);
    ASSERT_NE(conn, nullptr);
    conn->reset();
    // After a reset the first or a later send fails; the client is then closed.
    const std::string block(4096, 'z');
    int rc = 0;
    // The local system can accept a send before it has handled the reset, so one success proves
    // nothing. Up to 50 tries with 10 ms pauses give the error about half a second to appear.
    for (int i = 0; i < 50 && rc == 0; ++i) {
        rc = PLQ_F_VP_COM_TcpClient_SendData(c, block.data(), static_cast<int>(block.size()), 200);
        if (rc == 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_IsDisconnect(c), 1);
    PLQ_F_VP_COM_TcpClient_Destroy(c);
}

TEST_F(TcpClientTest, ReceiveNotification) {
    PLQ_H_VP_COM_TCPCLIENT c = PLQ_F_VP_COM_TcpClient_Create(srv, 0, "127.0.0.1", media.port(), plqtest::kWaitMs);
    ASSERT_NE(c, nullptr);
    auto conn = media.waitConnection(0);
    ASSERT_NE(conn, nullptr);
    PLQ_S_THREAD_EVENT* ready = PLQ_F_VP_COM_TcpClient_GetRecvEvent(c);
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_SetRecvNotify(c, 1), 1);
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_SetRecvNotify(c, 1), 1);
    EXPECT_EQ(PLQ_F_THREAD_Event_Wait(ready, 150), 0) << "no data yet";

    ASSERT_TRUE(conn->send(kit::ToBytes("12345678")));
    EXPECT_EQ(PLQ_F_THREAD_Event_Wait(ready, plqtest::kWaitMs), 1);
    char buf[4];
    // A receive that fills its buffer leaves the event raised.
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_RecvData(c, buf, 4, plqtest::kWaitMs), 4);
    // Four of eight bytes filled the buffer, so the count alone cannot tell whether more is
    // waiting; the raised event makes the reader come back. A limit of 0 only looks at the event.
    EXPECT_EQ(PLQ_F_THREAD_Event_Wait(ready, 0), 1);
    char big[64];
    // Only 4 bytes are left for a 64-byte buffer. The short read shows that the socket is empty,
    // and the event goes down.
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_RecvData(c, big, sizeof big, plqtest::kWaitMs), 4);
    EXPECT_EQ(PLQ_F_THREAD_Event_Wait(ready, 0), 0) << "drained: re-armed";

    // Fresh data raises the event once more, which shows that lowering it did not switch
    // notification off.
    ASSERT_TRUE(conn->send(kit::ToBytes("next")));
    EXPECT_EQ(PLQ_F_THREAD_Event_Wait(ready, plqtest::kWaitMs), 1);
    EXPECT_EQ(PLQ_F_VP_COM_TcpClient_SetRecvNotify(c, 0), 1);
    PLQ_F_VP_COM_TcpClient_Destroy(c);
}

}  // namespace
