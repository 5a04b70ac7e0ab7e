// PLQ system layer: growable buffers, local time, sockets and their codes.
#include "plq/PLQ_SYS.h"
#include "tests/plq/PlqTestLimits.h"
#include "tests/kit/Ports.h"
#include "tests/kit/Wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Holds the block pointer, capacity and length that the buffer functions take by address. The
// destructor calls free, so the block must come from the malloc family. A Buf that never got a
// block frees null, which does nothing.
struct Buf {
    char* p = nullptr;
    int cap = 0;
    int len = 0;
    ~Buf() { std::free(p); }
};

std::vector<char> Bytes(int n, char c) { return std::vector<char>(static_cast<size_t>(n), c); }

// Growth goes to the size needed and no further: 4090 bytes in a 4096 block plus 10 more need
// 4100, so the capacity becomes 4100, not a rounded or doubled figure.
TEST(PlqMemMg, AppendGrowsToExactSize) {
    Buf b;
    const auto first = Bytes(4090, 'a');
    // Reserving sets the capacity only; len stays 0, so the append that follows starts at the
    // front of the block.
    ASSERT_EQ(1, PLQ_F_MEM_MG_MallocBuf(&b.p, &b.cap, 4096));
    ASSERT_EQ(1, PLQ_F_MEM_MG_AddDataToBuf(&b.p, &b.cap, &b.len, first.data(), 4090));
    EXPECT_EQ(4096, b.cap);
    const char* before = b.p;
    ASSERT_EQ(1, PLQ_F_MEM_MG_AddDataToBuf(&b.p, &b.cap, &b.len, "0123456789", 10));
    EXPECT_EQ(4100, b.cap);
    EXPECT_EQ(4100, b.len);
    // The grown data must sit at a new address; growing the block in place would fail this check.
    EXPECT_NE(before, b.p);
    EXPECT_EQ(std::string(4090, 'a').append("0123456789"), std::string(b.p, 4100));
    // Room left: the block stays.
    const char* grown = b.p;
    // Cutting len by hand turns the tail into free room. The append writes at offset len, so ten
    // old bytes and "xyz" give 13, far below the capacity of 4100.
    b.len = 10;
    ASSERT_EQ(1, PLQ_F_MEM_MG_AddDataToBuf(&b.p, &b.cap, &b.len, "xyz", 3));
    EXPECT_EQ(grown, b.p);
    EXPECT_EQ("aaaaaaaaaaxyz", std::string(b.p, 13));
}

// A set replaces the content, and the capacity never shrinks here: 5 bytes make a block of 5, 2
// bytes reuse it with len 2, and 9 bytes no longer fit and get a block of exactly 9.
TEST(PlqMemMg, SetKeepsOrReplacesBlock) {
    Buf b;
    ASSERT_EQ(1, PLQ_F_MEM_MG_SetDataToBuf(&b.p, &b.cap, &b.len, "hello", 5));
    EXPECT_EQ(5, b.cap);
    const char* block = b.p;
    ASSERT_EQ(1, PLQ_F_MEM_MG_SetDataToBuf(&b.p, &b.cap, &b.len, "hi", 2));
    EXPECT_EQ(block, b.p);
    EXPECT_EQ(5, b.cap);
    EXPECT_EQ(2, b.len);
    ASSERT_EQ(1, PLQ_F_MEM_MG_SetDataToBuf(&b.p, &b.cap, &b.len, "greetings", 9));
    EXPECT_EQ(9, b.cap);
    EXPECT_EQ("greetings", std::string(b.p, 9));
}

TEST(PlqMemMg, MallocGrowsZeroFilledAndKeepsNothing) {
    Buf b;
    ASSERT_EQ(1, PLQ_F_MEM_MG_SetDataToBuf(&b.p, &b.cap, &b.len, "abcd", 4));
    ASSERT_EQ(1, PLQ_F_MEM_MG_MallocBuf(&b.p, &b.cap, 64));
    EXPECT_EQ(64, b.cap);
    // All 64 bytes are compared, so the "abcd" stored before must be gone as well. Code that needs
    // its old bytes has to use ReallocBuf.
    EXPECT_EQ(std::string(64, '\0'), std::string(b.p, 64));
    const char* block = b.p;
    ASSERT_EQ(1, PLQ_F_MEM_MG_MallocBuf(&b.p, &b.cap, 10));
    EXPECT_EQ(block, b.p);
    EXPECT_EQ(64, b.cap);
    // A negative size is refused with 0 rather than being taken as already satisfied by the 64
    // bytes present.
    EXPECT_EQ(0, PLQ_F_MEM_MG_MallocBuf(&b.p, &b.cap, -1));

    ASSERT_EQ(1, PLQ_F_MEM_MG_ReallocBuf(&b.p, &b.cap, 0, 32));  // big enough: kept
    EXPECT_EQ(block, b.p);
    std::memcpy(b.p, "keep", 4);
    // The third argument is how many old bytes to carry over. Only those 4 are checked; the test
    // claims nothing about the rest of the new block.
    ASSERT_EQ(1, PLQ_F_MEM_MG_ReallocBuf(&b.p, &b.cap, 4, 128));
    EXPECT_EQ(128, b.cap);
    EXPECT_EQ("keep", std::string(b.p, 4));
}

TEST(PlqMemMg, NullArgumentsAndOverflowChangeNothing) {
    Buf b;
    EXPECT_EQ(0, PLQ_F_MEM_MG_AddDataToBuf(nullptr, &b.cap, &b.len, "a", 1));
    EXPECT_EQ(0, PLQ_F_MEM_MG_AddDataToBuf(&b.p, &b.cap, &b.len, nullptr, 1));
    EXPECT_EQ(0, PLQ_F_MEM_MG_SetDataToBuf(&b.p, nullptr, &b.len, "a", 1));
    EXPECT_EQ(0, PLQ_F_MEM_MG_MallocBuf(&b.p, nullptr, 1));
    EXPECT_EQ(nullptr, b.p);
    ASSERT_EQ(1, PLQ_F_MEM_MG_AddDataToBuf(&b.p, &b.cap, &b.len, "abc", 3));
    // 2147483646 + 3 would be 2147483649, above the int maximum of 2147483647. The capacity check
    // below shows that the refused append left the block's size alone.
    b.len = 0x7FFFFFFE;  // a length that cannot grow by 3 in 32 bits
    EXPECT_EQ(0, PLQ_F_MEM_MG_AddDataToBuf(&b.p, &b.cap, &b.len, "abc", 3));
    EXPECT_EQ(3, b.cap);
    // Puts back the true length, since only three bytes were ever stored.
    b.len = 3;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test is nested because a preprocessor without __has_feature could not parse the
// call, even behind a defined() in the same condition.
#define PLQ_NO_RLIMIT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through these macros. Should both branches apply, the identical
// second definition is allowed.
#define PLQ_NO_RLIMIT 1
#endif

TEST(PlqMemMg, FailedSetLeavesNoBlockAndNoCapacity) {
#ifdef PLQ_NO_RLIMIT
    GTEST_SKIP() << "address-space limits do not mix with sanitizer shadow memory";
#else
    // In a child whose address space cannot hold the new block.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Allocated before the limit drops, so the set starts with a real block to give up. The
        // limit binds the child alone and leaves the other tests their address space.
        char* p = static_cast<char*>(std::malloc(16));
        int cap = 16, len = 0;
        struct rlimit rl {512L << 20, 512L << 20};
        setrlimit(RLIMIT_AS, &rl);
        // One byte stands in for a source of 0x40000000 bytes (1 GiB). This holds only because the
        // allocation must fail under the 512 MiB limit before anything is copied.
        static char big[1];
        const int r = PLQ_F_MEM_MG_SetDataToBuf(&p, &cap, &len, big, 0x40000000);
        // The child reports through its exit status. It uses _exit so that the exit handlers and
        // buffered output inherited from the parent do not run a second time.
        _exit(r == 0 && p == nullptr && cap == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status to read, so this must hold before the status is
    // compared.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
#endif
}

TEST(PlqTime, TextRoundTripUnderFixedZone) {
    // POSIX zone offsets count westwards, so "CST-8" is eight hours ahead of UTC. That is why
    // second 0 reads 08:00:00 in the cases below.
    plqtest::ScopedTz tz("CST-8");
    struct Case {
        const char* text;
        int seconds;
    } cases[] = {
        {"2013-01-05 08:09:10", 1357344550},
        {"1970-01-01 08:00:00", 0},
        {"2024-02-29 23:59:59", 1709222399},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.seconds, PLQ_F_SYS_TIME_TextToTime(c.text));
        // Nineteen characters of text plus the terminator.
        char out[20];
        PLQ_F_SYS_TIME_TimeToText(c.seconds, out);
        EXPECT_STREQ(c.text, out);
    }
    int y, mo, d, h, mi, s;
    PLQ_F_SYS_TIME_TimeToDateTime(1357344550, &y, &mo, &d, &h, &mi, &s);
    EXPECT_EQ((std::vector<int>{2013, 1, 5, 8, 9, 10}), (std::vector<int>{y, mo, d, h, mi, s}));
    EXPECT_EQ(1357344550, PLQ_F_SYS_TIME_DateTimeToTime(2013, 1, 5, 8, 9, 10));
    const int64_t ms = PLQ_F_SYS_TIME_GetMsTime();
    // The two clocks are read one after the other, so the second may turn between them; the
    // tolerance of 2 absorbs that.
    EXPECT_NEAR(static_cast<double>(ms / 1000), static_cast<double>(time(nullptr)), 2.0);
}

// ---- sockets ----

struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() { fd = kit::BindLoopback(&port, SOCK_STREAM, 16); }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
};

// A connected pair: ours (a PLQ non-blocking socket) and the peer's.
struct Pair {
    // A value of -1 means nothing to close. A test that closes an end early must set it to -1, or
    // the destructor would close that number again, perhaps after it was reused.
    int ours = -1;
    int peer = -1;
    Pair() {
        // The listener lives only as long as this constructor. The accepted connection has its own
        // descriptor and outlasts it.
        Listener l;
        ours = PLQ_F_SYS_SOCKET_Create(0);
        PLQ_F_SYS_SOCKET_SetBlockMode(ours, 0);
        // The kernel completes the handshake for a listening socket by itself, so one thread can
        // connect first and accept afterwards.
        EXPECT_EQ(1, PLQ_F_SYS_SOCKET_Connect(ours, "127.0.0.1", l.port, plqtest::kWaitMs));
        peer = accept(l.fd, nullptr, nullptr);
    }
    ~Pair() {
        if (ours >= 0) close(ours);
        if (peer >= 0) close(peer);
    }
};

TEST(PlqSocket, ConnectOutcomes) {
    {  // refused: writability alone is no success
        const uint16_t port = kit::ClosedPort();
        const int s = PLQ_F_SYS_SOCKET_Create(0);
        PLQ_F_SYS_SOCKET_SetBlockMode(s, 0);
        EXPECT_EQ(0, PLQ_F_SYS_SOCKET_Connect(s, "127.0.0.1", port, 1000));
        PLQ_F_SYS_SOCKET_Close(s);
    }
    {  // no limit: succeeds right after the start
        Listener l;
        const int s = PLQ_F_SYS_SOCKET_Create(0);
        PLQ_F_SYS_SOCKET_SetBlockMode(s, 0);
        EXPECT_EQ(1, PLQ_F_SYS_SOCKET_Connect(s, "127.0.0.1", l.port, 0));
        // WaitWritable answers 0 when the socket is ready, unlike the calls around it, where 1 is
        // success.
        EXPECT_EQ(0, PLQ_F_SYS_SOCKET_WaitWritable(s, plqtest::kWaitMs));
        PLQ_F_SYS_SOCKET_Close(s);
    }
    {  // not a dotted address
        const int s = PLQ_F_SYS_SOCKET_Create(0);
        // Host names are not looked up; the address has to be numeric.
        EXPECT_EQ(0, PLQ_F_SYS_SOCKET_Connect(s, "localhost", 80, 100));
        PLQ_F_SYS_SOCKET_Close(s);
    }
}

TEST(PlqSocket, AcceptReportsPeerAndGivesNonBlockingSocket) {
    const int srv = PLQ_F_SYS_SOCKET_Create(0);
    ASSERT_GE(srv, 0);
    // Port 0 lets the system pick a free port, which is then read back for the client to use.
    ASSERT_EQ(1, PLQ_F_SYS_SOCKET_Bind(srv, "127.0.0.1", 0));
    ASSERT_EQ(1, PLQ_F_SYS_SOCKET_Listen(srv));
    // Sixteen bytes hold the longest dotted address, 15 characters, and its terminator.
    char addr[16];
    uint16_t port = 0;
    ASSERT_EQ(1, PLQ_F_SYS_SOCKET_GetSocketLocalAddr(srv, addr, &port));
    EXPECT_STREQ("127.0.0.1", addr);
    const int c = PLQ_F_SYS_SOCKET_Create(0);
    ASSERT_EQ(1, PLQ_F_SYS_SOCKET_Connect(c, "127.0.0.1", port, plqtest::kWaitMs));
    char peer[16] = {};
    uint16_t peerPort = 0;
    const int a = PLQ_F_SYS_SOCKET_Accept(srv, peer, &peerPort);
    ASSERT_GE(a, 0);
    EXPECT_STREQ("127.0.0.1", peer);
    uint16_t localPort = 0;
    PLQ_F_SYS_SOCKET_GetSocketLocalAddr(c, nullptr, &localPort);
    EXPECT_EQ(localPort, peerPort);
    EXPECT_TRUE(fcntl(a, F_GETFL) & O_NONBLOCK);
    // With the queue empty, a blocking accept would hang the test here.
    PLQ_F_SYS_SOCKET_SetBlockMode(srv, 0);
    EXPECT_EQ(-1, PLQ_F_SYS_SOCKET_Accept(srv, nullptr, nullptr));
    PLQ_F_SYS_SOCKET_Close(a);
    PLQ_F_SYS_SOCKET_Close(c);
    PLQ_F_SYS_SOCKET_Close(srv);
}

TEST(PlqSocket, ReceiveCodesAndTexts) {
    Pair p;
    char buf[64];
    // The length goes in as the buffer's capacity and comes back as the count received, so it is
    // set again before later receives.
    int len = sizeof buf;
    int code = 99;
    char text[128] = {};
    EXPECT_EQ(0, PLQ_F_SYS_SOCKET_Recv(p.ours, buf, &len, &code, text, sizeof text));
    EXPECT_EQ(1, code);
    EXPECT_STREQ("no data.", text);

    EXPECT_EQ(0, PLQ_F_SYS_SOCKET_WaitRecv(p.ours, buf, &len, &code, text, sizeof text, 50));
    EXPECT_EQ(2, code);
    EXPECT_STREQ("time out", text);

    EXPECT_EQ(0, PLQ_F_SYS_SOCKET_Recv(p.ours, nullptr, &len, &code, text, sizeof text));
    EXPECT_EQ(-1, code);
    EXPECT_STREQ("PLQ_F_SYS_SOCKET_Recv out_pRecvDataBuf or inout_pRecvDataLen is NULL.", text);

    ASSERT_EQ(5, send(p.peer, "hello", 5, 0));
    len = sizeof buf;
    code = 77;
    ASSERT_EQ(1, PLQ_F_SYS_SOCKET_WaitRecv(p.ours, buf, &len, &code, text, sizeof text, plqtest::kWaitMs));
    EXPECT_EQ(5, len);
    EXPECT_EQ(77, code);  // success leaves the code alone
    EXPECT_EQ("hello", std::string(buf, 5));

    // A short text buffer gets the message cut and terminated.
    char small[5];
    len = sizeof buf;
    EXPECT_EQ(0, PLQ_F_SYS_SOCKET_Recv(p.ours, buf, &len, &code, small, sizeof small));
    EXPECT_STREQ("no d", small);

    close(p.peer);
    p.peer = -1;
    len = sizeof buf;
    EXPECT_EQ(0, PLQ_F_SYS_SOCKET_WaitRecv(p.ours, buf, &len, &code, text, sizeof text, plqtest::kWaitMs));
    // Code 0 here means the peer closed. Since success does not write the code, a caller must look
    // at the return value first.
    EXPECT_EQ(0, code);
    EXPECT_STREQ("PLQ_F_SYS_SOCKET_Recv peer close.", text);
}

TEST(PlqSocket, SendCodesTimeOutAndBrokenPeer) {
    Pair p;
    int code = 99;
    char text[128] = {};
    ASSERT_EQ(1, PLQ_F_SYS_SOCKET_Send(p.ours, "abc", 3, &code, text, sizeof text));
    EXPECT_EQ(0, code);
    // Fill the socket until it would block; nobody reads.
    const std::vector<char> chunk(65536, 'x');
    int wouldBlock = 0;
    // At most 2000 chunks of 64 KiB, 125 MiB in all, so the loop ends even if the socket never
    // fills.
    for (int i = 0; i < 2000 && !wouldBlock; ++i) {
        const ssize_t n = send(p.ours, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        wouldBlock = n < 0;
    }
    ASSERT_TRUE(wouldBlock);
    EXPECT_EQ(0, PLQ_F_SYS_SOCKET_Send(p.ours, "abc", 3, &code, text, sizeof text));
    // Sending tells a full socket (-1) from a broken connection (-2, below). The waiting form
    // reports its time-out as 1, where WaitRecv uses 2.
    EXPECT_EQ(-1, code);
    // Clears the text of the send before, so the comparison below can only see what this call
    // wrote.
    text[0] = 0;
    EXPECT_EQ(0, PLQ_F_SYS_SOCKET_WaitSend(p.ours, "abc", 3, &code, text, sizeof text, 50));
    EXPECT_EQ(1, code);
    EXPECT_STREQ("time out", text);

    // A closed peer gives an error, never a signal that ends the process.
    Pair q;
    close(q.peer);
    q.peer = -1;
    int result = 1;
    // The first send after the close may still succeed, because the error shows only once the
    // peer's reset has arrived. Hence the repeats until one fails.
    EXPECT_TRUE(kit::waitFor([&] { return (result = PLQ_F_SYS_SOCKET_Send(q.ours, "abc", 3, &code, text, sizeof text)) == 0; }));
    EXPECT_EQ(0, result);
    EXPECT_EQ(-2, code);
    EXPECT_NE(0, text[0]);
}

TEST(PlqSocket, LargeBlockArrivesWhole) {
    Pair p;
    std::vector<char> data(8 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
    std::vector<char> got;
    // The peer must be drained while this thread sends, or a block of 8 MiB could stall on full
    // socket buffers.
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < data.size()) {
            const ssize_t n = recv(p.peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    int code = 99;
    char text[64] = {};
    EXPECT_EQ(1, PLQ_F_SYS_SOCKET_WaitSend(p.ours, data.data(), static_cast<int>(data.size()), &code, text,
                                          sizeof text, plqtest::kWaitMs));
    EXPECT_EQ(0, code);
    // The reader fills got without a lock, so it may be compared only after the join.
    reader.join();
    EXPECT_TRUE(got == data);

    // The plain send finishes a block that went out only in part, too (within
    // its limit for the rest, here the kit's: the reader may run late).
    plqtest::ScopedPlqLimits limits({.partialSendMs = plqtest::kWaitMs});
    // The reader loops on the size of got. Left full, it would stop at once and the old bytes
    // would pass the comparison.
    got.clear();
    std::thread reader2([&] {
        char buf[65536];
        while (got.size() < data.size()) {
            const ssize_t n = recv(p.peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    EXPECT_EQ(1, PLQ_F_SYS_SOCKET_Send(p.ours, data.data(), static_cast<int>(data.size()), &code, text, sizeof text));
    reader2.join();
    EXPECT_TRUE(got == data);
}

TEST(PlqSocket, SendDataPiecesAndKeepsUnsentRest) {
    Pair p;
    std::vector<char> data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
    int len = static_cast<int>(data.size());
    int code = 99;
    ASSERT_EQ(1, PLQ_F_SYS_SOCKET_SendData(p.ours, data.data(), &len, &code, nullptr, 0));
    // The length comes back as the count still unsent, so 0 means the whole block went out.
    EXPECT_EQ(0, len);
    std::vector<char> got(5000);
    size_t have = 0;
    // TCP keeps no message boundaries, so the 5000 bytes may arrive over several reads.
    while (have < got.size()) {
        const ssize_t n = recv(p.peer, got.data() + have, got.size() - have, 0);
        ASSERT_GT(n, 0);
        have += static_cast<size_t>(n);
    }
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(static_cast<char>(i), got[i]);
}

// select's descriptor sets end at 1024 on Linux, so waits on descriptor 1500 work only if they do
// not depend on such a set.
TEST(PlqSocket, DescriptorAbove1024Works) {
    struct rlimit rl {};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 1600) {
        // The soft limit can rise only to the hard one; if that is below 1600, the test is
        // skipped.
        rl.rlim_cur = rl.rlim_max < 1600 ? rl.rlim_max : 1600;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 1600) GTEST_SKIP() << "descriptor limit too low";
    Pair p;
    // The duplicate refers to the same socket, non-blocking mode included. It needs its own close,
    // as Pair closes only the original number.
    const int high = dup2(p.ours, 1500);
    ASSERT_EQ(1500, high);
    char buf[16];
    int len = sizeof buf;
    int code = 0;
    char text[32];
    EXPECT_EQ(0, PLQ_F_SYS_SOCKET_WaitRecv(high, buf, &len, &code, text, sizeof text, 30));
    EXPECT_EQ(2, code);
    ASSERT_EQ(2, send(p.peer, "ok", 2, 0));
    EXPECT_EQ(1, PLQ_F_SYS_SOCKET_WaitRecv(high, buf, &len, &code, text, sizeof text, plqtest::kWaitMs));
    EXPECT_EQ(0, PLQ_F_SYS_SOCKET_WaitWritable(high, plqtest::kWaitMs));
    EXPECT_EQ(1, PLQ_F_SYS_SOCKET_WaitSend(high, "ab", 2, &code, text, sizeof text, plqtest::kWaitMs));
    close(high);
}

TEST(PlqSocket, Datagrams) {
    const int a = PLQ_F_SYS_SOCKET_Create(1);
    const int b = PLQ_F_SYS_SOCKET_Create(1);
    ASSERT_EQ(1, PLQ_F_SYS_SOCKET_Bind(b, "127.0.0.1", 0));
    PLQ_F_SYS_SOCKET_SetBlockMode(b, 0);
    uint16_t port = 0;
    PLQ_F_SYS_SOCKET_GetSocketLocalAddr(b, nullptr, &port);
    char buf[32];
    int len = sizeof buf;
    char text[128] = {};
    EXPECT_EQ(0, PLQ_F_SYS_SOCKET_RecvFrom(b, buf, &len, nullptr, nullptr, text, sizeof text));
    EXPECT_STREQ("PLQ_F_SYS_SOCKET_RecvFrom recvfrom fail, ret=-1.", text);
    int code = 9;
    ASSERT_EQ(1, PLQ_F_SYS_SOCKET_SendTo(a, "ping", 4, "127.0.0.1", port, &code, text, sizeof text));
    EXPECT_EQ(0, code);
    char from[16] = {};
    uint16_t fromPort = 0;
    EXPECT_TRUE(kit::waitFor([&] {
        // Set again on each try, since a failed receive may have changed it.
        len = sizeof buf;
        return PLQ_F_SYS_SOCKET_RecvFrom(b, buf, &len, from, &fromPort, text, sizeof text) != 0;
    }));
    EXPECT_EQ(4, len);
    EXPECT_EQ("ping", std::string(buf, 4));
    EXPECT_STREQ("127.0.0.1", from);
    // Socket a was never bound; the system gave it a port at its first send.
    EXPECT_NE(0, fromPort);
    PLQ_F_SYS_SOCKET_Close(a);
    PLQ_F_SYS_SOCKET_Close(b);
}

}  // namespace
