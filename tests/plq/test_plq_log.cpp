// PLQ log module: lines, records, daily files, and the TCP log server.
#include "plq/PLQ_LOG.h"
#include "plq/PLQ_SYS.h"
#include "tests/plq/PlqTestLimits.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/Ports.h"
#include "tests/kit/Slowdown.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using plqtest::ScopedPlqLimits;
using plqtest::ScopedTz;

// 2013-01-05 08:09:10 at UTC+8.
constexpr int64_t kT0 = 1357344550;

std::string MakeTempDir() {
    char tmpl[] = "/tmp/plq-log-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int CountLines(const std::string& s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// Collects what goes to the standard output between construction and Take().
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        m_path = MakeTempDir() + "/out";
        m_saved = dup(1);
        const int fd = open(m_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        dup2(fd, 1);
        close(fd);
    }
    std::string Take() {
        if (m_saved >= 0) {
            std::fflush(stdout);
            dup2(m_saved, 1);
            close(m_saved);
            m_saved = -1;
        }
        return ReadFile(m_path);
    }
    ~StdoutCapture() { Take(); }

private:
    std::string m_path;
    int m_saved = -1;
};

// Every test starts from the same module settings.
class PlqLog : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = MakeTempDir();
        ASSERT_FALSE(m_dir.empty());
        PLQ_F_LOG_SetLogDir(m_dir.c_str());
        PLQ_F_LOG_SetConsolePrint(0);
        PLQ_F_LOG_SetFileLog(0);
        PLQ_F_LOG_SetLogQueue(nullptr);
    }
    void TearDown() override {
        PLQ_F_LOG_StopLogServer();
        PLQ_F_LOG_SetLogQueue(nullptr);
        PLQ_F_LOG_SetConsolePrint(0);
        PLQ_F_LOG_SetFileLog(0);
        PLQ_F_LOG_SetLogServerAddr("127.0.0.1");
    }
    std::string File(const char* date) const { return m_dir + "/Log" + date + ".txt"; }

    ScopedTz m_tz{"CST-8"};
    std::string m_dir;
};

TEST_F(PlqLog, FileConsoleAndInfoLines) {
    ScopedPlqLimits limits({.logFixedTime = kT0});
    PLQ_F_LOG_SetConsolePrint(1);
    StdoutCapture out;
    PLQ_F_LOG_Print("PLQ_F_VP_COM_StartServer malloc fail.", 2);
    PLQ_F_LOG_PrintInfo("Create camera success!");
    PLQ_F_LOG_SetFileLog(1);
    PLQ_F_LOG_PrintInfo("both");
    const std::string console = out.Take();
    EXPECT_EQ("08:09:10    [日志]  PLQ_F_VP_COM_StartServer malloc fail.\n"
              "08:09:10    [提示]  Create camera success!\n"
              "08:09:10    [提示]  both\n"
              "08:09:10    [日志]  both\n",
              console);
    EXPECT_EQ("08:09:10    [日志]  PLQ_F_VP_COM_StartServer malloc fail.\n"
              "08:09:10    [日志]  both\n",
              ReadFile(File("20130105")));
}

TEST_F(PlqLog, RecordsCutAt489AndStopWithoutQueue) {
    ScopedPlqLimits limits({.logFixedTime = kT0});
    PLQ_S_TOOLS_QUEUE* q = nullptr;
    ASSERT_EQ(1, PLQ_F_TOOLS_QUEUE_InitQueue(&q));
    PLQ_F_LOG_Print("before", 0);  // no queue yet: no record
    PLQ_F_LOG_SetLogQueue(q);
    std::string msg;
    for (int i = 0; i < 600; ++i) msg += static_cast<char>('a' + i % 26);
    PLQ_F_LOG_Print(msg.c_str(), 1);
    PLQ_F_LOG_PrintInfo("info");
    PLQ_F_LOG_SetLogQueue(nullptr);
    PLQ_F_LOG_Print("after", 0);
    ASSERT_EQ(2, PLQ_F_TOOLS_QUEUE_GetDataNum(q));

    char* buf = nullptr;
    int len = 0, size = 0;
    ASSERT_EQ(1, PLQ_F_TOOLS_QUEUE_GetData(q, &buf, &len, &size, 0));
    ASSERT_EQ(536, len);
    // Read field by field at the record's offsets.
    EXPECT_EQ(std::string("2013-01-05 08:09:10") + '\0', std::string(buf, 20));
    int32_t level;
    std::memcpy(&level, buf + 20, 4);
    EXPECT_EQ(1, level);
    const std::string text(buf + 24);
    EXPECT_EQ("2013-01-05 08:09:10  " + msg.substr(0, 489), text);
    for (int i = 24 + static_cast<int>(text.size()); i < 536; ++i) ASSERT_EQ(0, buf[i]);

    ASSERT_EQ(1, PLQ_F_TOOLS_QUEUE_GetData(q, &buf, &len, &size, 0));
    std::memcpy(&level, buf + 20, 4);
    EXPECT_EQ(3, level);
    EXPECT_STREQ("2013-01-05 08:09:10  info", buf + 24);
    PLQ_F_TOOLS_QUEUE_FreeDataBuf(&buf);
    PLQ_F_TOOLS_QUEUE_UninitQueue(&q);
}

TEST_F(PlqLog, DirectoryMadeAndDefaultIsWorkingDirectory) {
    ScopedPlqLimits limits({.logFixedTime = kT0});
    const std::string logs = m_dir + "/logs";
    PLQ_F_LOG_SetLogDir(logs.c_str());
    PLQ_F_LOG_Print("one", 2);
    PLQ_F_LOG_Print("two", 2);
    EXPECT_EQ(2, CountLines(ReadFile(logs + "/Log20130105.txt")));

    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    const std::string work = MakeTempDir();
    ASSERT_EQ(0, chdir(work.c_str()));
    PLQ_F_LOG_SetLogDir("");
    PLQ_F_LOG_Print("here", 2);
    EXPECT_EQ("08:09:10    [日志]  here\n", ReadFile(work + "/Log20130105.txt"));
    ASSERT_EQ(0, chdir(cwd));
}

TEST_F(PlqLog, FileEmptiedAfterLineLimitAndDateSwitch) {
    // 2013-03-01 23:59:59 and one second later at UTC+8.
    const int64_t lateNight = 1362153599;
    ScopedPlqLimits limits({.logMaxLines = 20, .logFixedTime = lateNight});
    for (int i = 0; i < 20; ++i) PLQ_F_LOG_Print(("line " + std::to_string(i)).c_str(), 2);
    EXPECT_EQ(20, CountLines(ReadFile(File("20130301"))));
    PLQ_F_LOG_Print("line 20", 2);
    EXPECT_EQ("23:59:59    [日志]  line 20\n", ReadFile(File("20130301")));

    // Day two: a new file, and the count starts again.
    plq::Limits().logFixedTime = lateNight + 1;
    for (int i = 0; i < 20; ++i) PLQ_F_LOG_Print("next day", 2);
    const std::string day2 = ReadFile(File("20130302"));
    EXPECT_EQ(20, CountLines(day2));
    EXPECT_EQ(0u, day2.find("00:00:00    [日志]  next day\n"));
    EXPECT_EQ(1, CountLines(ReadFile(File("20130301"))));
}

// ---- log server ----

struct Client {
    int fd = -1;
    std::string got;
    explicit Client(uint16_t port, int rcvbuf = 0) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    }
    ~Client() { Close(); }
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    // Reads what is there within ms; -1 when the server closed the connection.
    int Pump(int ms) {
        struct pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return 0;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return -1;
        if (n < 0) return errno == EAGAIN ? 0 : -1;
        got.append(buf, static_cast<size_t>(n));
        return static_cast<int>(n);
    }
    // Reads until the text has come; false when the server closed the
    // connection first or the time is up.
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit = kit::kWaitLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (got.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            if (Pump(20) < 0) return got.find(text) != std::string::npos;
        }
        return true;
    }
    // Reads until the server has closed the connection; false when the time is up.
    bool Closed(std::chrono::milliseconds limit = kit::kWaitLimit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end)
            if (Pump(20) < 0) return true;
        return false;
    }
};

// Prints marker lines until every client has seen one: then all are accepted.
void UntilAccepted(std::vector<std::unique_ptr<Client>>& clients) {
    for (auto& c : clients) {
        const auto end = std::chrono::steady_clock::now() + kit::kWaitLimit;
        while (c->got.find("marker") == std::string::npos && std::chrono::steady_clock::now() < end) {
            PLQ_F_LOG_PrintInfo("marker");
            c->Pump(10);
        }
        ASSERT_NE(std::string::npos, c->got.find("marker"));
    }
}

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST_F(PlqLog, ServerSendsEveryLineWithCrLf) {
    ScopedPlqLimits limits({.logQueueWaitMs = 5, .logFixedTime = kT0});
    const uint16_t port = kit::ClosedPort();
    ASSERT_EQ(1, PLQ_F_LOG_StartLogServer(port));
    ASSERT_EQ(1, PLQ_F_LOG_StartLogServer(static_cast<uint16_t>(port + 1)));  // running: unchanged
    std::vector<std::unique_ptr<Client>> clients;
    clients.push_back(std::make_unique<Client>(port));
    UntilAccepted(clients);
    Client& c = *clients[0];
    c.got.clear();
    PLQ_F_LOG_SetFileLog(1);
    PLQ_F_LOG_PrintInfo("hello");
    PLQ_F_LOG_Print("failed", 2);
    ASSERT_TRUE(c.WaitFor("failed\r\n"));
    EXPECT_NE(std::string::npos, c.got.find("08:09:10    [提示]  hello\r\n"
                                            "08:09:10    [日志]  hello\r\n"
                                            "08:09:10    [日志]  failed\r\n"));
    // What a client sends is read and thrown away.
    ASSERT_EQ(3, send(c.fd, "abc", 3, 0));
    PLQ_F_LOG_PrintInfo("still");
    EXPECT_TRUE(c.WaitFor("still\r\n"));
    // Stop closes the clients.
    PLQ_F_LOG_StopLogServer();
    EXPECT_TRUE(c.Closed());
}

TEST_F(PlqLog, UnopenableFileStillReachesConsoleAndServer) {
    ScopedPlqLimits limits({.logQueueWaitMs = 5, .logFixedTime = kT0});
    const std::string notADir = m_dir + "/plain";
    std::ofstream(notADir) << "x";
    PLQ_F_LOG_SetLogDir(notADir.c_str());
    const uint16_t port = kit::ClosedPort();
    ASSERT_EQ(1, PLQ_F_LOG_StartLogServer(port));
    std::vector<std::unique_ptr<Client>> clients;
    clients.push_back(std::make_unique<Client>(port));
    UntilAccepted(clients);
    PLQ_F_LOG_SetConsolePrint(1);
    StdoutCapture out;
    PLQ_F_LOG_Print("nowhere", 2);
    EXPECT_EQ("08:09:10    [日志]  nowhere\n", out.Take());
    EXPECT_TRUE(clients[0]->WaitFor("08:09:10    [日志]  nowhere\r\n"));
}

TEST_F(PlqLog, HundredAndFirstClientClosedAndDeadClientDropped) {
    ScopedPlqLimits limits({.logQueueWaitMs = 2, .logClientCheckMs = 200});
    const uint16_t port = kit::ClosedPort();
    ASSERT_EQ(1, PLQ_F_LOG_StartLogServer(port));
    std::vector<std::unique_ptr<Client>> clients;
    // One at a time: the listen backlog is 5 and the server takes one per pass.
    for (int i = 0; i < 100; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        std::vector<std::unique_ptr<Client>> newest;
        newest.push_back(std::move(clients.back()));
        UntilAccepted(newest);
        clients.back() = std::move(newest[0]);
    }
    Client extra(port);
    EXPECT_TRUE(extra.Closed());
    PLQ_F_LOG_PrintInfo("for the hundred");
    for (auto& c : clients) ASSERT_TRUE(c->WaitFor("for the hundred\r\n"));

    // A client that hangs up frees its slot at the next check, with no line sent.
    clients[37]->Close();
    // A newcomer is either turned away, closed at once, or kept, and then gets
    // the lines printed from then on: whichever it sees first tells.
    const auto keeps = [](Client& c) {
        const auto end = std::chrono::steady_clock::now() + kit::kWaitLimit;
        while (std::chrono::steady_clock::now() < end) {
            PLQ_F_LOG_PrintInfo("knock");
            const int n = c.Pump(10);
            if (c.got.find("knock\r\n") != std::string::npos) return true;
            if (n < 0) return false;
        }
        ADD_FAILURE() << "a newcomer neither kept nor turned away";
        return false;
    };
    // Until a check has freed the slot a newcomer is turned away (however late a
    // loaded machine runs the check); one is kept then.
    std::unique_ptr<Client> late;
    bool kept = false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10) * kit::kSlow;
    while (!kept && std::chrono::steady_clock::now() < giveUp) {
        late = std::make_unique<Client>(port);
        kept = keeps(*late);
        if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(kept);
    PLQ_F_LOG_PrintInfo("latecomer");
    EXPECT_TRUE(late->WaitFor("latecomer\r\n"));
}

// Lines go to each client from a backlog of its own, so a client that never
// reads holds up nobody: a reader beside it takes the same lines in about the
// time it took them with the server to itself (measured first, in the same run,
// stretched by how late the machine ran threads meanwhile); and the one that
// never reads is dropped once its backlog passes the bound.
TEST_F(PlqLog, ClientThatDoesNotReadHoldsUpNobody) {
    using Clock = std::chrono::steady_clock;
    ScopedPlqLimits limits({.logQueueWaitMs = 2});
    const uint16_t port = kit::ClosedPort();
    ASSERT_EQ(1, PLQ_F_LOG_StartLogServer(port));
    std::vector<std::unique_ptr<Client>> clients;
    clients.push_back(std::make_unique<Client>(port));
    UntilAccepted(clients);
    Client& reader = *clients[0];
    const std::string body(2000, 'z');
    kit::Lateness lateness;
    // 3,000 lines of 2 kB (far more than the kernel holds for a client) and an
    // end line; the time from the first line printed to the end line taken.
    const auto lines = [&](const std::string& end, std::chrono::milliseconds limit) {
        bool got = false;
        Clock::time_point taken;
        std::thread readerThread([&] {
            got = reader.WaitFor(end + "\r\n", limit);
            taken = Clock::now();
        });
        const auto t0 = Clock::now();
        for (int i = 0; i < 3000; ++i) {
            PLQ_F_LOG_PrintInfo((body + std::to_string(i)).c_str());
            if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        PLQ_F_LOG_PrintInfo(end.c_str());
        readerThread.join();
        EXPECT_TRUE(got) << "the reader never took " << end;
        return std::chrono::duration_cast<std::chrono::microseconds>(taken - t0);
    };
    lateness.restart();
    const auto alone = lines("end alone", kit::kWaitLimit);
    reader.got.clear();

    clients.push_back(std::make_unique<Client>(port, 4096));
    UntilAccepted(clients);
    Client& neverReads = *clients[1];
    // Twice the reference, as every line is offered to the other too until it
    // is dropped: a send that waited on the other's full socket, even for a
    // second or two, shows here.
    const auto bound = lateness.stretch(2 * alone);
    const auto beside = lines("end beside", std::chrono::duration_cast<std::chrono::milliseconds>(bound) + kit::kWaitLimit);
    std::printf("[ lines ] alone %.0f ms, beside one that never reads %.0f ms\n", alone.count() / 1000.0,
                beside.count() / 1000.0);
    EXPECT_LT(beside, bound) << "alone " << alone.count() << " us; " << lateness.told();
    EXPECT_NE(std::string::npos, reader.got.find(body + "2999\r\n"));
    // The one that never read had far more coming than it could hold: dropped.
    EXPECT_TRUE(neverReads.Closed());
}

TEST_F(PlqLog, PortInUseLeavesNothingBehind) {
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ASSERT_EQ(0, listen(blocker, 1));
    socklen_t len = sizeof sa;
    getsockname(blocker, reinterpret_cast<sockaddr*>(&sa), &len);
    const uint16_t port = ntohs(sa.sin_port);
    const int before = OpenDescriptors();
    EXPECT_EQ(0, PLQ_F_LOG_StartLogServer(port));
    EXPECT_EQ(before, OpenDescriptors());
    close(blocker);
    EXPECT_EQ(1, PLQ_F_LOG_StartLogServer(port));
    PLQ_F_LOG_StopLogServer();
    EXPECT_EQ(before - 1, OpenDescriptors());
}

TEST_F(PlqLog, ListensOnLoopbackUnlessTold) {
    const uint16_t port = kit::ClosedPort();
    ASSERT_EQ(1, PLQ_F_LOG_StartLogServer(port));
    char addr[16] = {};
    bool found = false;
    // The listening socket is the newest descriptor bound to the port.
    for (int fd = 3; fd < 4096 && !found; ++fd) {
        uint16_t p = 0;
        int type = 0;
        socklen_t tl = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0) continue;
        if (PLQ_F_SYS_SOCKET_GetSocketLocalAddr(fd, addr, &p) && p == port) found = true;
    }
    ASSERT_TRUE(found);
    EXPECT_STREQ("127.0.0.1", addr);
}

TEST_F(PlqLog, ThreadsLogWhileServerStartsAndStops) {
    ScopedPlqLimits limits({.logQueueWaitMs = 2, .logStopMs = 1000});
    PLQ_S_TOOLS_QUEUE* q = nullptr;
    ASSERT_EQ(1, PLQ_F_TOOLS_QUEUE_InitQueue(&q));
    PLQ_F_LOG_SetLogQueue(q);
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t)
        loggers.emplace_back([&] {
            while (!stop.load()) {
                PLQ_F_LOG_Print("busy", 2);
                PLQ_F_LOG_PrintInfo("info");
            }
        });
    std::thread drain([&] {
        char* buf = nullptr;
        int len = 0, size = 0;
        while (!stop.load()) PLQ_F_TOOLS_QUEUE_GetData(q, &buf, &len, &size, 10);
        PLQ_F_TOOLS_QUEUE_FreeDataBuf(&buf);
    });
    for (int i = 0; i < 5; ++i) {
        const uint16_t port = kit::ClosedPort();
        ASSERT_EQ(1, PLQ_F_LOG_StartLogServer(port));
        Client c(port);
        EXPECT_TRUE(c.WaitFor("busy\r\n"));
        PLQ_F_LOG_StopLogServer();
    }
    stop = true;
    for (auto& t : loggers) t.join();
    drain.join();
    PLQ_F_LOG_SetLogQueue(nullptr);
    PLQ_F_TOOLS_QUEUE_UninitQueue(&q);
}

}  // namespace
