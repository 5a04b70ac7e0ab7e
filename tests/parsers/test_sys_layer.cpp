/*
 * Runs the Sys* socket, thread, string and sleep wrappers against real descriptors, real threads
 * and a server on the loopback interface. Socket tests connect first, fetch the server's side of
 * the connection and then use it to send, stall, close or reset while the wrapper under test runs.
 * ScopedLimits shortens the wrappers' time limits for one scope, so time-outs can be met in
 * milliseconds. Upper time bounds are stretched for slow machines, while lower bounds prove that a
 * call really waited.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "base/SysLayer.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/Ports.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"
#include "tests/parsers/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Errno is read after fcntl has failed, and EBADF alone counts as closed. The answer concerns the
// number, so a descriptor opened since under the same number reads as open.
bool isOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed connect
// is recorded and the test goes on. The caller closes the descriptor.
int connectTo(const kit::LoopbackServer& server) {
    int s = SysSocketCreate();
    EXPECT_EQ(SysConnectServer(s, "127.0.0.1", server.port()), 0);
    return s;
}

TEST(SysConnect, ConnectsPrintsAndStaysNonBlocking) {
    kit::LoopbackServer server;
    for (const char* host : {"127.0.0.1", "localhost"}) {
        int s = SysSocketCreate();
        ASSERT_GE(s, 0);
        testlog::LogCapture log;
        EXPECT_EQ(SysConnectServer(s, host, server.port()), 0) << host;
        EXPECT_EQ(log.text(), "Connect to 127.0.0.1 on " + std::to_string(server.port()) + ".\n");
        EXPECT_TRUE(::fcntl(s, F_GETFL) & O_NONBLOCK);
        SysCloseSocket(s);
    }
}

TEST(SysConnect, FailuresCloseTheSocketAndSaySo) {
    // The 300 ms limit bounds the unroutable case, where no answer may come at all; the 3 s
    // checked below leaves ten times that.
    kit::ScopedLimits limits({.connectMs = 300});
    const int refused = kit::ClosedPort();
    // Must outlive the table, which keeps a bare pointer to its characters.
    const std::string longHost(256, '1');
    const struct {
        const char* name;
        const char* host;
        int port;
    } cases[] = {
        {"refused", "127.0.0.1", refused},
        {"host of 256 characters", longHost.c_str(), 80},
        {"unresolvable name", "no-such-host.invalid", 80},
        {"three numbers", "127.0.1", refused},
        {"number above 255", "127.0.0.256", refused},
        {"empty host", "", 80},
        {"null host", nullptr, 80},
        {"port above 16 bits", "127.0.0.1", 65536 + refused},
        {"unroutable", "192.0.2.1", 80},
    };
    for (const auto& c : cases) {
        // Needs a new socket per case, since a failed SysConnectServer has closed the previous
        // one.
        int s = SysSocketCreate();
        testlog::LogCapture log;
        kit::Lateness lateness;
        const auto start = Clock::now();
        EXPECT_EQ(SysConnectServer(s, c.host, c.port), -1) << c.name;
        EXPECT_LT(Clock::now() - start, lateness.stretch(3s)) << c.name << ": " << lateness.told();
        std::string errors;
        // Error lines are joined, so a second one would fail the comparison; lines of other levels
        // are left out of it.
        for (const auto& line : log.lines())
            if (line.level == vor::LogLevel::Error) errors += line.text;
        EXPECT_EQ(errors, "Cannot Connect the server!n\n") << c.name;
        EXPECT_FALSE(isOpenDescriptor(s)) << c.name;
    }
}

TEST(SysConnect, BlockingConnect) {
    kit::LoopbackServer server;
    int s = SysSocketCreate();
    // The refused null host leaves the descriptor usable: the next line connects with the same
    // one.
    EXPECT_EQ(SysConnectBlocking(s, nullptr, server.port()), -1);
    EXPECT_EQ(SysConnectBlocking(s, "127.0.0.1", server.port()), 0);
    EXPECT_FALSE(::fcntl(s, F_GETFL) & O_NONBLOCK);
    SysCloseSocket(s);

    s = SysSocketCreate();
    EXPECT_EQ(SysConnectBlocking(s, "127.0.0.1", static_cast<unsigned short>(kit::ClosedPort())), -1);
    EXPECT_TRUE(isOpenDescriptor(s));  // left to the caller
    SysCloseSocket(s);
    s = SysSocketCreate();
    EXPECT_EQ(SysConnectBlocking(s, "no-such-host.invalid", 80), -1);
    SysCloseSocket(s);
}

// The range is checked at both ends: -1 lies below it, and 1024 itself is already outside.
TEST(SysRecv, DescriptorRangeRule) {
    char buf[8];
    for (int fd : {-1, 1024, 5000}) {
        EXPECT_EQ(SysRecvPoll(fd, buf, sizeof buf), -1) << fd;
        EXPECT_EQ(SysRecvTimeout(fd, buf, sizeof buf), -1) << fd;
    }
}

TEST(SysRecv, PollTimeoutDataAndClosedPeer) {
    kit::ScopedLimits limits({.recvMs = 200});
    kit::LoopbackServer server;
    int s = connectTo(server);
    auto conn = server.waitConnection(0);
    ASSERT_TRUE(conn);

    char buf[64];
    EXPECT_EQ(SysRecvPoll(s, buf, sizeof buf), 0);
    // Filled with a non-zero pattern, so the zeros found after the time-out prove that the call
    // cleared the whole buffer.
    std::memset(buf, 0xaa, sizeof buf);
    const auto start = Clock::now();
    EXPECT_EQ(SysRecvTimeout(s, buf, sizeof buf), 0);
    // Allows 10 ms below the 200 ms limit for coarse timing, yet fails if the call returns without
    // waiting.
    EXPECT_GE(Clock::now() - start, 190ms);
    for (char c : buf) ASSERT_EQ(c, 0);

    conn->send(kit::ToBytes("hello"));
    EXPECT_EQ(SysRecvTimeout(s, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // A close is readable at once, not a time-out (a long one here).
    const kit::ScopedLimits longWait({.recvMs = 15000});
    // Silence and a closed peer both give 0, so the elapsed time has to tell them apart: with a 15
    // s limit in force, a quick return cannot be a time-out.
    conn->close();
    const auto closedAt = Clock::now();
    EXPECT_EQ(SysRecvTimeout(s, buf, sizeof buf), 0);
    EXPECT_LT(Clock::now() - closedAt, 1s * kit::kSlow);
    EXPECT_EQ(SysRecvPoll(s, buf, sizeof buf), 0);
    SysCloseSocket(s);
}

TEST(SysRecv, ResetPeerFails) {
    kit::LoopbackServer server;
    int s = connectTo(server);
    auto conn = server.waitConnection(0);
    ASSERT_TRUE(conn);
    conn->reset();
    char buf[8];
    int r = 0;
    // The reset arrives some time after it is sent and polls give 0 until then. The last result
    // stays in r, so if the wait gives up, r is still 0 and the check fails.
    kit::waitFor([&] { return (r = SysRecvPoll(s, buf, sizeof buf)) != 0; });
    EXPECT_EQ(r, -1);
    SysCloseSocket(s);
}

TEST(SysSend, BlockWithZerosIsSentWhole) {
    kit::LoopbackServer server;
    int s = connectTo(server);
    auto conn = server.waitConnection(0);
    std::vector<uint8_t> block(600, 0x5a);
    // With a zero at index 1, a send that measured the block as a C string would stop after one
    // byte instead of 600.
    block[1] = 0;
    EXPECT_EQ(SysSendString(s, block.data(), 600, 0), 600);
    EXPECT_TRUE(conn->expectSize(600));
    EXPECT_EQ(conn->received(), block);
    EXPECT_EQ(SysSend(s, block.data(), 0), 0);
    SysCloseSocket(s);
}

TEST(SysSend, FullSendThroughATinyBufferToASlowReader) {
    kit::LoopbackServer server;
    int s = connectTo(server);
    // A small send buffer and a stalled reader keep 4 MiB from fitting in the kernel, so SysSend
    // has to wait and continue after partial writes.
    int small = 4096;
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto conn = server.waitConnection(0);
    conn->stall();

    std::vector<uint8_t> data(4 << 20);
    // The i / 251 term breaks the 256-byte period of i * 7: byte 0 is 0 but byte 256 is 1. A lost
    // or misplaced piece therefore changes the data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    // -2 stands for "not returned yet", as -1 means failure and a count is not negative.
    std::atomic<int> result{-2};
    std::thread sender([&] { result = SysSend(s, data.data(), static_cast<int>(data.size())); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(result, -2);  // still waiting for room
    conn->resume();
    // Join before reading the result; the thread also refers to locals that must not go away under
    // it.
    sender.join();
    EXPECT_EQ(result, static_cast<int>(data.size()));
    EXPECT_TRUE(conn->expectSize(data.size()));
    EXPECT_EQ(conn->received(), data);
    SysCloseSocket(s);
}

TEST(SysSend, ShortSendPastTheLimitFails) {
    kit::ScopedLimits limits({.sendMs = 300});
    kit::LoopbackServer server;
    int s = connectTo(server);
    auto conn = server.waitConnection(0);
    conn->stall();
    // 16 MiB is more than the socket buffers take from a stalled connection, so part of it goes
    // out and the call must still report -1, not a partial count.
    std::vector<uint8_t> data(16 << 20, 1);
    kit::Lateness lateness;
    const auto start = Clock::now();
    EXPECT_EQ(SysSend(s, data.data(), static_cast<int>(data.size())), -1);
    EXPECT_LT(Clock::now() - start, lateness.stretch(3s)) << lateness.told();
    conn->resume();
    SysCloseSocket(s);
    EXPECT_EQ(SysSend(-1, data.data(), 1), -1);
}

TEST(SysThreads, JoinableAndDetached) {
    // Static, so the lambda can use it without a capture; a capturing lambda would not convert to
    // a thread function pointer.
    static std::atomic<int> ran{0};
    auto body = [](void* arg) -> void* {
        ran += *static_cast<int*>(arg);
        return arg;
    };
    int one = 1, ten = 10;
    pthread_t t;
    ASSERT_EQ(SysCreateThread(&t, 0, body, &one), 0);
    void* back = nullptr;
    EXPECT_EQ(::pthread_join(t, &back), 0);  // joinable
    EXPECT_EQ(back, &one);
    pthread_t d;
    ASSERT_EQ(SysCreateThread(&d, 1, body, &ten), 0);
    EXPECT_EQ(::pthread_join(d, nullptr), EINVAL);  // detached
    // A detached thread cannot be joined, so its end is seen through the sum 1 + 10 = 11. The wait
    // also keeps the local ten alive until the thread has read it.
    EXPECT_TRUE(kit::waitFor([&] { return ran == 11; })) << ran;

    auto* m = new pthread_mutex_t;
    ::pthread_mutex_init(m, nullptr);
    EXPECT_EQ(SysMutexLock(m), 0);
    EXPECT_EQ(SysMutexUnlock(m), 0);
    SysMutexDestroy(m);
}

TEST(SysStrings, TokeniserStateIsPerThread) {
    std::barrier sync(2);
    std::vector<std::string> a, b;
    auto run = [&](char* text, std::vector<std::string>& out) {
        // The first meeting makes both threads start together; the one after each token makes them
        // take turns, so a position shared by the process would mix a and b tokens.
        sync.arrive_and_wait();
        for (char* t = SysStrTok(text, ","); t; t = SysStrTok(nullptr, ",")) {
            out.push_back(t);
            sync.arrive_and_wait();  // interleave the two tokenisers
        }
        // Leaves the barrier for good, so a thread with tokens left would not wait for one that
        // has finished.
        sync.arrive_and_drop();
    };
    char ta[] = "a1,a2,a3";
    char tb[] = "b1,b2,b3";
    std::thread x(run, ta, std::ref(a)), y(run, tb, std::ref(b));
    x.join();
    y.join();
    EXPECT_EQ(a, (std::vector<std::string>{"a1", "a2", "a3"}));
    EXPECT_EQ(b, (std::vector<std::string>{"b1", "b2", "b3"}));
}

TEST(SysStrings, SmallOperations) {
    EXPECT_EQ(SysIsNumericHost(nullptr), -1);
    EXPECT_EQ(SysIsNumericHost(""), 1);
    EXPECT_EQ(SysIsNumericHost("192.168.1.10"), 1);
    // This is a test of the characters used, not of a valid address.
    EXPECT_EQ(SysIsNumericHost("1-2_3:4"), 1);
    EXPECT_EQ(SysIsNumericHost("192.168.1.1x"), 0);
    EXPECT_EQ(SysIsNumericHost("cam.example"), 0);
    char out[16];
    EXPECT_EQ(SysResolveHost("localhost", out), 1);
    EXPECT_STREQ(out, "127.0.0.1");
    EXPECT_EQ(SysResolveHost("no-such-host.invalid", out), -1);

    EXPECT_EQ(SysSocketCreateByType(2, 0), 0);
    int s = SysSocketCreateByType(1, 0);
    EXPECT_GT(s, 0);
    SysCloseSocket(s);
    EXPECT_EQ(SysSocketStartup(2, 2), 1);
    EXPECT_EQ(SysSocketCleanup(), 1);
    EXPECT_EQ(SysHtons(0x1234), 0x3412);
    // The bit number wraps at 32: 33 becomes 1, and 1 << 1 is 2.
    EXPECT_EQ(SysSetBit(0, 33), 2);
    EXPECT_EQ(SysSetBit(1, 31), INT_MIN | 1);

    char text[] = "AbC-9z";
    EXPECT_EQ(SysStrLower(text), text);
    EXPECT_STREQ(text, "abc-9z");
    EXPECT_EQ(SysStrStub("ABC"), 0);
    char small[4];
    // The size counts the terminator, so 4 bytes hold three characters.
    SysStrCpy(small, "abcdef", sizeof small);
    EXPECT_STREQ(small, "abc");
    char cat[6] = "ab";
    // The size is that of the whole target, not the room left: 6 bytes take "ab", three more
    // characters and the terminator.
    SysStrCat(cat, "cdefg", sizeof cat);
    EXPECT_STREQ(cat, "abcde");
    char fmt[5];
    // Returns the length the full text needs, 6, although 4 characters and the terminator are
    // stored.
    EXPECT_EQ(SysSnprintf(fmt, sizeof fmt, "%d", 123456), 6);
    EXPECT_STREQ(fmt, "1234");
    wchar_t w[4];
    SysWcsCpy(w, L"xyzw", 4);
    EXPECT_EQ(SysWcsLen(w), 3u);
    EXPECT_EQ(SysHook(), 0);
    EXPECT_EQ(SysHookWith(w), 0);
}

// At 1 % a 10 s sleep lasts 100 ms, however late the machine runs the thread
// beside a measure of that.
TEST(SysSleep, FollowsTheScaledClock) {
    kit::ScopedLimits limits({.sleepPercent = 1});
    kit::Lateness lateness;
    const auto start = Clock::now();
    SysSleepMs(10000);
    const auto took = Clock::now() - start;
    // An unscaled sleep would last 10 s and break the upper bound; a skipped one breaks this lower
    // bound.
    EXPECT_GE(took, 95ms);
    EXPECT_LT(took, lateness.stretch(1s)) << lateness.told();
}

}  // namespace
