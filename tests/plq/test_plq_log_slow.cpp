// PLQ log file at its production line limit: 500000 lines, then emptied.
#include "plq/PLQ_LOG.h"
#include "tests/plq/PlqTestLimits.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/Ports.h"
#include "tests/kit/Slowdown.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <sstream>
#include <string>

namespace {

// Checks the log module from outside, through the file on disk and the kernel's socket table. One
// test fills the daily file to its 500000-line limit and expects the next line to start it afresh.
// The other closes a client of the log server and times how long the server takes to close its own
// end. The log calls take no handle, so their directory, console and server settings are shared by
// the process.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(PlqLogSlow, FileEmptiedAfterHalfAMillionLines) {
    // POSIX counts TZ offsets westward, so CST-8 is UTC+8. The fixed time is 00:09:10 UTC, which
    // gives 08:09:10 in each line and 20130115 in the file name.
    plqtest::ScopedTz tz("CST-8");
    plqtest::ScopedPlqLimits limits({.logFixedTime = 1358208550});  // 2013-01-15 08:09:10
    char tmpl[] = "/tmp/plq-log-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    PLQ_F_LOG_SetLogDir(tmpl);
    PLQ_F_LOG_SetConsolePrint(0);
    const std::string path = std::string(tmpl) + "/Log20130115.txt";
    for (int i = 0; i < 500000; ++i) PLQ_F_LOG_Print("x", 2);
    const std::string full = ReadFile(path);
    size_t lines = 0;
    for (char c : full) lines += c == '\n';
    EXPECT_EQ(500000u, lines);
    // With the clock fixed, equal texts give equal lengths: 24 bytes a line in UTF-8, so 12000000
    // in all. This catches damaged lines that the newline count alone would miss.
    EXPECT_EQ(500000u * std::string("08:09:10    [日志]  x\n").size(), full.size());
    PLQ_F_LOG_Print("fresh", 2);
    // The file is emptied by the write after the limit, not by the 500000th line, which was still
    // there above.
    EXPECT_EQ("08:09:10    [日志]  fresh\n", ReadFile(path));
}

// Server-side sockets on the port that wait for their owner to close them
// (CLOSE_WAIT, state 08 in the kernel's table).
int CloseWaitOnPort(uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    // The first row holds column titles.
    std::getline(in, line);
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string slot, local, remote, state;
        ls >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        // The local column is a hex address and port, so port 8080 reads as 1F90. Matching the
        // local side leaves out the client's own socket, which has this port in the remote column.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "08") ++n;
    }
    return n;
}

TEST(PlqLogSlow, ClosedClientDroppedWithinFiveSecondsAtProductionLimits) {
    const uint16_t port = kit::ClosedPort();
    const sockaddr_in sa = kit::LoopbackAddress(port);
    PLQ_F_LOG_SetConsolePrint(0);
    ASSERT_EQ(1, PLQ_F_LOG_StartLogServer(port));
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(c, reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
    // Accepted once a line reaches it.
    std::string got;
    // Lines printed before the server accepts the client may not reach it, so a new one is printed
    // each round, for up to 100 polls of 100 ms.
    for (int i = 0; i < 100 && got.empty(); ++i) {
        PLQ_F_LOG_PrintInfo("hello");
        struct pollfd p {c, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[256];
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n > 0) got.assign(buf, static_cast<size_t>(n));
        }
    }
    ASSERT_FALSE(got.empty());
    kit::Lateness lateness;
    close(c);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Shows that there is a socket to drop. Without it the loop below could end at once and the
    // timing would prove nothing.
    EXPECT_EQ(1, CloseWaitOnPort(port));
    // The next check comes within its 5 s period; the server's pass and this
    // loop's polls take the rest.
    while (CloseWaitOnPort(port) > 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5) + kit::kWaitLimit)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(0, CloseWaitOnPort(port));
    // The loop has its own, separate bound, so a socket that is never closed still ends the test.
    // With kSlow at 1 the unstretched limit is 6500 ms.
    EXPECT_LT(took, lateness.stretch(std::chrono::milliseconds(5000 + 1500 * kit::kSlow))) << lateness.told();
    PLQ_F_LOG_StopLogServer();
}

}  // namespace
