// The kit's own tests: split policies against a toy length-prefixed reader, the
// loopback server's recording, scripting, stalling, closing and resetting, the
// devices that fall silent or never accept, the child runner, and the quick
// start/stop cycles against a toy class that logs its calls.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <random>
#include <sys/wait.h>
#include <thread>

#include "tests/kit/InertParser.h"
#include "base/SysLayer.h"
#include "tests/kit/ChildRuns.h"
#include "tests/kit/Corrupter.h"
#include "tests/kit/HostileProxy.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/QuickCycles.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"

namespace {

using namespace std::chrono_literals;

// Toy protocol: 2-byte big-endian length, then that many bytes (at most 1000).
struct ToyResult {
    enum { NeedMore, Message, Bad } kind;
    size_t length = 0;
};

ToyResult toyParse(const uint8_t* p, size_t n) {
    if (n < 2) return {ToyResult::NeedMore};
    const size_t len = size_t(p[0]) << 8 | p[1];
    if (len > 1000) return {ToyResult::Bad};
    if (n < 2 + len) return {ToyResult::NeedMore};
    return {ToyResult::Message, 2 + len};
}

// Feeds pieces through the parser the way a receive loop does.
std::vector<kit::Bytes> toyFeed(const std::vector<kit::Bytes>& pieces, bool* bad) {
    std::vector<kit::Bytes> out;
    kit::Bytes pending;
    *bad = false;
    for (const kit::Bytes& piece : pieces) {
        pending.insert(pending.end(), piece.begin(), piece.end());
        for (;;) {
            ToyResult r = toyParse(pending.data(), pending.size());
            if (r.kind == ToyResult::Bad) {
                *bad = true;
                return out;
            }
            if (r.kind == ToyResult::NeedMore) break;
            out.emplace_back(pending.begin() + 2, pending.begin() + r.length);
            pending.erase(pending.begin(), pending.begin() + r.length);
        }
    }
    return out;
}

kit::Bytes toyMessage(const std::string& body) {
    return kit::ByteWriter().be16(static_cast<uint16_t>(body.size())).text(body);
}

TEST(KitSplits, PiecesAddUpUnderEveryPolicy) {
    for (size_t n : {0u, 1u, 2u, 17u, 300u}) {
        for (const kit::SplitPolicy& p : kit::AllSplits(n)) {
            size_t sum = 0;
            for (size_t k : p.lengths(n)) {
                EXPECT_GT(k, 0u) << p.name();
                sum += k;
            }
            EXPECT_EQ(sum, n) << p.name();
        }
    }
    EXPECT_EQ(kit::SplitPolicy::AtOffset(3).lengths(10), (std::vector<size_t>{3, 7}));
    EXPECT_EQ(kit::SplitPolicy::SingleBytes().lengths(3), (std::vector<size_t>{1, 1, 1}));
}

TEST(KitSplits, ToyReaderUnderEveryPolicyWithCoalescedMessages) {
    const std::vector<std::string> bodies = {"first", "", std::string(300, 'x'), "last one"};
    std::vector<kit::Bytes> messages;
    for (const auto& b : bodies) messages.push_back(toyMessage(b));
    const kit::Bytes stream = kit::Coalesce(messages);
    for (const kit::SplitPolicy& p : kit::AllSplits(stream.size())) {
        bool bad = false;
        auto out = toyFeed(p.split(stream), &bad);
        EXPECT_FALSE(bad) << p.name();
        ASSERT_EQ(out.size(), bodies.size()) << p.name();
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(std::string(out[i].begin(), out[i].end()), bodies[i]);
    }
    bool bad = false;
    toyFeed({kit::ByteWriter().be16(1001).zeros(4)}, &bad);
    EXPECT_TRUE(bad);
}

TEST(KitBytes, BuildersAndReaders) {
    kit::Bytes b = kit::ByteWriter().u8(0xff).le16(0x1234).le32(0xa1b2c3d4).be16(0x1234).be32(1).fixedText("ab", 4);
    EXPECT_EQ(b, (kit::Bytes{0xff, 0x34, 0x12, 0xd4, 0xc3, 0xb2, 0xa1, 0x12, 0x34, 0, 0, 0, 1, 'a', 'b', 0, 0}));
    kit::ByteReader r(b);
    EXPECT_EQ(r.le32(3), 0xa1b2c3d4u);
    EXPECT_EQ(r.be16(7), 0x1234);
    EXPECT_EQ(r.text(13, 4), "ab");
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.le32(15), 0u);
    EXPECT_FALSE(r.ok());
}

int connectClient(uint16_t port) {
    int s = SysSocketCreate();
    EXPECT_EQ(SysConnectServer(s, "127.0.0.1", port), 0);
    return s;
}

std::string readAll(int s, size_t n) {
    std::string out;
    char buf[4096];
    for (int i = 0; i < 200 && out.size() < n; ++i) {
        int k = SysRecvPoll(s, buf, sizeof buf);
        if (k > 0) out.append(buf, k);
        else std::this_thread::sleep_for(5ms);
    }
    return out;
}

// The corrupter damages about its rate of the chunks, each in one of its ways,
// and the same seed damages the same chunks the same way (a benchmark run repeats).
TEST(KitCorrupter, RateKindsAndRepeatability) {
    auto run = [](double rate, uint64_t seed, std::vector<kit::Bytes>* out) {
        kit::Corrupter c(rate, seed);
        size_t changed = 0;
        for (int i = 0; i < 4000; ++i) {
            kit::Bytes chunk(100 + i % 900, static_cast<uint8_t>(i));
            const kit::Bytes before = chunk;
            const kit::Corrupter::Action a = c.apply(chunk);
            if (a == kit::Corrupter::None) EXPECT_EQ(chunk, before) << i;
            else ++changed;
            if (out) out->push_back(chunk);
        }
        return std::make_pair(changed, c);
    };
    EXPECT_EQ(run(0, 1, nullptr).first, 0u);
    const auto [changed, c] = run(0.05, 7, nullptr);
    EXPECT_GT(changed, 140u);
    EXPECT_LT(changed, 260u);
    for (auto a : {kit::Corrupter::BitFlips, kit::Corrupter::Field, kit::Corrupter::Insert, kit::Corrupter::Delete,
                   kit::Corrupter::Junk})
        EXPECT_GT(c.count(a), 0u) << kit::Corrupter::name(a);
    std::vector<kit::Bytes> a, b, other;
    run(0.05, 7, &a);
    run(0.05, 7, &b);
    run(0.05, 8, &other);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
}

TEST(KitServer, RecordsScriptsAndSplitsOverLoopback) {
    // Echo each complete toy message back in upper case.
    kit::Bytes pending;
    kit::LoopbackServer server([&](kit::Connection& c, const kit::Bytes& piece) {
        pending.insert(pending.end(), piece.begin(), piece.end());
        bool bad = false;
        for (auto& m : toyFeed({pending}, &bad)) {
            std::string up(m.begin(), m.end());
            for (auto& ch : up) ch = static_cast<char>(std::toupper(ch));
            c.send(toyMessage(up));
        }
        const size_t used = [&] {
            size_t at = 0;
            while (true) {
                ToyResult r = toyParse(pending.data() + at, pending.size() - at);
                if (r.kind != ToyResult::Message) return at;
                at += r.length;
            }
        }();
        pending.erase(pending.begin(), pending.begin() + used);
    });
    int s = connectClient(server.port());
    auto conn = server.waitConnection(0);
    ASSERT_TRUE(conn);
    const kit::Bytes hello = toyMessage("hello");
    for (size_t i = 0; i < hello.size(); ++i) {  // byte by byte from the client side, each read before the next
        ASSERT_EQ(SysSend(s, &hello[i], 1), 1);
        ASSERT_TRUE(conn->expectSize(i + 1));
    }
    EXPECT_EQ(readAll(s, 7), std::string("\0\5HELLO", 7));
    auto chunks = conn->chunks();
    EXPECT_EQ(chunks.size(), hello.size());
    for (size_t i = 1; i < chunks.size(); ++i) EXPECT_LE(chunks[i - 1].at, chunks[i].at);

    // Server to client in single bytes arrives complete and in order.
    const kit::Bytes big = toyMessage(std::string(50, 'q'));
    EXPECT_TRUE(conn->send(big, kit::SplitPolicy::SingleBytes(), 0ms));
    EXPECT_EQ(readAll(s, big.size()), std::string(big.begin(), big.end()));

    // A second connection is told apart by its index.
    int s2 = connectClient(server.port());
    auto conn2 = server.waitConnection(1);
    ASSERT_TRUE(conn2);
    EXPECT_EQ(conn2->index(), 1);
    SysCloseSocket(s2);
    EXPECT_TRUE(conn2->waitPeerClosed());
    SysCloseSocket(s);
}

TEST(KitServer, DeferredServesNobodyUntilStartedThenMissesNothing) {
    kit::LoopbackServer server(kit::LoopbackServer::Deferred{});
    std::mutex m;
    std::string seen;
    int s = connectClient(server.port());
    const std::string early = "sent before the start";
    ASSERT_EQ(SysSend(s, early.data(), static_cast<int>(early.size())), static_cast<int>(early.size()));
    EXPECT_FALSE(server.waitConnection(0, 200ms));  // still in the listen queue
    server.start([&](kit::Connection&, const kit::Bytes& piece) {
        std::lock_guard<std::mutex> l(m);
        seen.append(piece.begin(), piece.end());
    });
    ASSERT_TRUE(server.waitConnection(0));
    kit::waitFor([&] {
        std::lock_guard<std::mutex> l(m);
        return seen.size() >= early.size();
    });
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(seen, early);
    }
    SysCloseSocket(s);
    // A deferred server that never starts still ends.
    kit::LoopbackServer never(kit::LoopbackServer::Deferred{});
}

// A piece is stamped when it reached the socket, not when the server's thread got
// to it: a fake that is late to read (a loaded machine, a script still busy) must
// not shorten the gap between two requests it measures.
TEST(KitServer, StampsAPieceWithItsArrivalNotItsReading) {
    std::atomic<bool> secondSent{false};
    kit::LoopbackServer server([&](kit::Connection&, const kit::Bytes& piece) {
        if (piece.front() == '1') kit::waitFor([&] { return secondSent.load(); });
    });
    const int s = connectClient(server.port());
    auto conn = server.waitConnection(0);
    ASSERT_TRUE(conn);
    ASSERT_EQ(SysSend(s, "1", 1), 1);
    ASSERT_TRUE(conn->expectSize(1));  // read: the script now holds the server's thread
    ASSERT_EQ(SysSend(s, "2", 1), 1);
    std::this_thread::sleep_for(200ms);  // the server reads the second piece this much later
    // The server's thread is held until now: a stamp taken as it read the piece comes after.
    const auto released = std::chrono::steady_clock::now();
    secondSent = true;
    ASSERT_TRUE(conn->expectSize(2));
    const auto chunks = conn->chunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_LT(chunks[1].at, released) << "stamped when read, not when it arrived";
    SysCloseSocket(s);
}

// A device that speaks first: the greeter runs once per connection, before any
// of the client's bytes are read, and may close the connection at once.
TEST(KitServer, GreeterSpeaksFirstAndMayClose) {
    std::mutex m;
    std::vector<bool> heardNothingYet;
    kit::LoopbackServer server(kit::LoopbackServer::Deferred{});
    server.start({}, [&](kit::Connection& c) {
        {
            std::lock_guard<std::mutex> l(m);
            heardNothingYet.push_back(c.received().empty());
        }
        c.send(kit::ToBytes("hello " + std::to_string(c.index())));
        if (c.index() == 1) c.close();
    });
    int s = connectClient(server.port());
    const char early[] = "early";
    ASSERT_EQ(SysSend(s, early, 5), 5);  // may arrive with the accept
    EXPECT_EQ(readAll(s, 7), "hello 0");
    ASSERT_TRUE(server.waitConnection(0)->expectSize(5));

    int s2 = connectClient(server.port());
    EXPECT_EQ(readAll(s2, 7), "hello 1");
    char buf[8];
    int r = -2;
    EXPECT_TRUE(kit::waitFor([&] { return (r = SysRecvPoll(s2, buf, sizeof buf)) == 0; }));  // closed by the greeter
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(heardNothingYet, (std::vector<bool>{true, true}));
    SysCloseSocket(s);
    SysCloseSocket(s2);
}

TEST(KitServer, StallCloseAndReset) {
    kit::LoopbackServer server;
    int s = connectClient(server.port());
    auto conn = server.waitConnection(0);
    conn->stall();
    const char msg[] = "ping";
    ASSERT_EQ(SysSend(s, msg, 4), 4);
    EXPECT_TRUE(kit::waitFor([&] { return conn->unread() == 4; }));  // there, and not read while stalled
    EXPECT_TRUE(conn->received().empty());
    conn->resume();
    EXPECT_TRUE(conn->expectSize(4));
    EXPECT_EQ(conn->unread(), 0u);

    conn->close();
    EXPECT_FALSE(conn->isOpen());
    EXPECT_FALSE(conn->send(kit::ToBytes("x")));
    char buf[8];
    int r = -2;
    EXPECT_TRUE(kit::waitFor([&] { return (r = SysRecvPoll(s, buf, sizeof buf)) == 0; }));  // orderly close
    SysCloseSocket(s);

    s = connectClient(server.port());
    auto conn2 = server.waitConnection(1);
    conn2->reset();
    r = 0;
    EXPECT_TRUE(kit::waitFor([&] { return (r = SysRecvPoll(s, buf, sizeof buf)) != 0; }));
    EXPECT_EQ(r, -1);
    SysCloseSocket(s);
}

// What a connection sent counts as read by its peer (a socket of this process)
// only once every byte of it has been taken there.
TEST(KitServer, TellsWhenThePeerHasReadEverythingSent) {
    kit::LoopbackServer server;
    const int s = connectClient(server.port());
    ASSERT_EQ(::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK), 0);  // reads wait for their bytes
    auto conn = server.waitConnection(0);
    EXPECT_TRUE(kit::waitFor([&] { return conn->peerReadAll(); }));  // nothing sent yet
    ASSERT_TRUE(conn->send(kit::Bytes(4000, 0x5A)));
    char buf[1000];
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::recv(s, buf, sizeof buf, MSG_WAITALL), 1000);
    EXPECT_FALSE(conn->peerReadAll());  // a thousand bytes wait
    ASSERT_EQ(::recv(s, buf, sizeof buf, MSG_WAITALL), 1000);
    EXPECT_TRUE(kit::waitFor([&] { return conn->peerReadAll(); }));
    SysCloseSocket(s);
}

// Once stopped, a server runs no script and no greeter, whatever connects.
TEST(KitServer, StoppedServesNoMore) {
    std::atomic<int> greeted{0};
    kit::LoopbackServer server(kit::LoopbackServer::Deferred{});
    server.start({}, [&](kit::Connection&) { ++greeted; });
    const int s = connectClient(server.port());
    ASSERT_TRUE(server.waitConnection(0));
    EXPECT_TRUE(kit::waitFor([&] { return greeted.load() == 1; }));
    server.stop();
    const int late = connectClient(server.port());  // taken by the kernel, never by the server
    EXPECT_FALSE(server.waitConnection(1, 200ms));
    EXPECT_EQ(greeted.load(), 1);
    server.stop();  // again: nothing to end
    SysCloseSocket(late);
    SysCloseSocket(s);
}

// A frozen proxy passes nothing either way and closes nothing, on the
// connections it has and on new ones, which the kernel accepts for it.
TEST(KitProxy, FreezeSilencesEveryConnectionWithoutClosingIt) {
    kit::LoopbackServer device;
    kit::HostileProxy proxy(device.port(), kit::Mutation{}, kit::FirstMessage{});
    int s = connectClient(proxy.port());
    auto conn = device.waitConnection(0);
    ASSERT_TRUE(conn);
    ASSERT_EQ(SysSend(s, "ping", 4), 4);
    EXPECT_TRUE(conn->expectSize(4));
    ASSERT_TRUE(conn->send(kit::ToBytes("pong")));
    EXPECT_EQ(readAll(s, 4), "pong");

    proxy.freeze();
    ASSERT_TRUE(conn->send(kit::ToBytes("late")));
    ASSERT_EQ(SysSend(s, "more", 4), 4);
    EXPECT_EQ(SysWaitReadable(s, 300), 0);  // neither bytes nor a close
    EXPECT_EQ(conn->received().size(), 4u);
    EXPECT_TRUE(conn->isOpen());
    EXPECT_FALSE(conn->peerClosed());
    int s2 = connectClient(proxy.port());  // taken by the kernel's queue
    EXPECT_FALSE(device.waitConnection(1, 200ms));
    EXPECT_EQ(SysWaitReadable(s2, 100), 0);
    SysCloseSocket(s2);
    SysCloseSocket(s);
}

// A connect to a listener with a full queue neither completes nor fails.
TEST(KitProxy, FullListenerLeavesAConnectHanging) {
    kit::FullListener listener;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listener.port());
    ASSERT_NE(connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(errno, EINPROGRESS);
    pollfd f{s, POLLOUT, 0};
    EXPECT_EQ(poll(&f, 1, 500), 0);
    close(s);
}

// A limit far past a child's normal end: on a loaded machine a forked sanitized
// child may take seconds to run its first line and as long again to end, and
// one that ends must not be taken for hung.
constexpr auto kChildEnds = 60s * kit::kSlow;

// A child's output and its end, whatever the end; a hung one killed at the
// limit keeps what it said before. Those that end get all the time they need;
// the hung one's limit, what the test waits, still leaves it seconds to say
// its line.
TEST(KitChildRuns, GathersOutputAndTellsHowEachChildEnded) {
    using Job = kit::ChildRuns::Job;
    auto say = [](int fd, const char* s) { kit::WriteAll(fd, s, std::strlen(s)); };
    struct Case {
        const char* what;
        Job job;
        const char* output;
        bool hung;
        int exit;    // -1: none
        int signal;  // 0: none
    } cases[] = {
        {"ends well", [&](int fd) { return say(fd, "all of it"), 0; }, "all of it", false, 0, 0},
        {"ends with a status", [&](int fd) { return say(fd, "some"), 3; }, "some", false, 3, 0},
        {"is killed", [&](int fd) { return say(fd, "before"), raise(SIGKILL), 0; }, "before", false, -1, SIGKILL},
        {"hangs", [&](int fd) { return say(fd, "then nothing"), sleep(120), 0; }, "then nothing", true, -1, SIGKILL},
    };
    kit::ChildRuns ending(3, kChildEnds), hanging(1, 2s * kit::kSlow);
    std::vector<size_t> at;
    for (const Case& c : cases) at.push_back((c.hung ? hanging : ending).add(c.job));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const kit::ChildEnd& e = (c.hung ? hanging : ending).await(at[i]);
        EXPECT_EQ(e.output, c.output) << c.what;
        EXPECT_EQ(e.hung, c.hung) << c.what;
        EXPECT_TRUE(e.error.empty()) << c.what;
        if (c.exit >= 0) { EXPECT_TRUE(WIFEXITED(e.status) && WEXITSTATUS(e.status) == c.exit) << c.what; }
        if (c.signal) { EXPECT_TRUE(WIFSIGNALED(e.status) && WTERMSIG(e.status) == c.signal) << c.what; }
        if (c.hung) { EXPECT_LT(e.ended - e.started, 60s) << c.what; }  // killed, not waited for
    }
}

// No more children at once than asked, in the order added, later ones taking
// the places the earlier ones leave; records come back whole or not at all.
TEST(KitChildRuns, RunsAFewAtATimeAndBringsRecordsBack) {
    kit::ChildRuns runs(2, kChildEnds);
    for (int i = 0; i < 4; ++i) runs.add([](int) { return usleep(150 * 1000), 0; });
    std::vector<kit::ChildEnd> ends;
    for (size_t i = 0; i < 4; ++i) ends.push_back(runs.await(i));
    EXPECT_LT(ends[1].started, ends[0].ended);  // side by side
    for (size_t i = 2; i < 4; ++i)
        EXPECT_GE(ends[i].started, std::min(ends[i - 2].ended, ends[i - 1].ended)) << i;  // in a place left

    struct Record {
        int a;
        double b;
    };
    const auto back = kit::RunInChildren<Record>({[] { return Record{7, 2.5}; }, [] { return raise(SIGKILL), Record{}; }}, 2, kChildEnds);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(back[0].complete);
    EXPECT_EQ(back[0].result.a, 7);
    EXPECT_EQ(back[0].result.b, 2.5);
    EXPECT_FALSE(back[1].complete);
    EXPECT_FALSE(back[1].hung);
}

// A class that logs every call it takes, in order, with its thread; its
// Prepare and StartStream take a few milliseconds, so that a stop lands before,
// in and after them.
class LoggingParser : public kit::InertParser {
public:
    struct Call {
        std::string name;  // "Prepare", "StartStream", "StopStream"; ">" ends the call before
        std::thread::id thread;
    };
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_calls;
    }
    int prepareResult = 1;

    int Prepare(char*, int, char*, char*, int, int) override { return timed("Prepare", prepareResult); }
    int StartStream() override { return timed("StartStream", 1); }
    void StopStream() override { log("StopStream"); }

    // A line of the test's own in the log.
    void mark(const std::string& name) { log(name); }

private:
    void log(const std::string& name) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_calls.push_back({name, std::this_thread::get_id()});
    }
    int timed(const std::string& name, int result) {
        log(name);
        int ms;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            ms = std::uniform_int_distribution<int>(0, 10)(m_rng);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        log(">");
        return result;
    }
    std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::mt19937 m_rng{7};
};

// Each cycle: Prepare, then StartStream only after a Prepare that gave 1, both on
// a thread other than the stop's; nothing begun once the stop has; a call under
// way at the stop followed, once it has ended, by a second stop. A call the kit
// began before the stop may log its first line after the stop's: the class
// cannot tell the two apart, and the second stop covers it.
TEST(KitQuickCycles, NothingBeginsAfterTheStopAndACallUnderWayGetsASecondStop) {
    for (const int prepareResult : {1, 0}) {
        LoggingParser p;
        p.prepareResult = prepareResult;
        const kit::CyclesRun run = kit::RunQuickCycles({.parser = &p,
                                                        .prepare = [&] { return p.Prepare(nullptr, 0, nullptr, nullptr, 0, 0); },
                                                        .cycles = 60,
                                                        .maxPauseMs = 12,
                                                        .afterStop = [&](int) { p.mark("|"); }});
        const auto calls = p.calls();
        const std::thread::id here = std::this_thread::get_id();
        int cycles = 0, cut = 0, failedAlone = 0;
        size_t stops = 0;
        for (size_t i = 0; i < calls.size(); ++cycles) {
            SCOPED_TRACE("cycle " + std::to_string(cycles) + " of prepare result " + std::to_string(prepareResult));
            size_t end = i;  // the cycle's calls, up to its mark
            while (end < calls.size() && calls[end].name != "|") ++end;
            ASSERT_LT(end, calls.size()) << "no mark after the cycle";
            std::vector<std::string> names, afterStop;
            size_t firstStop = end, lastStop = end;
            for (size_t k = i; k < end; ++k) {
                names.push_back(calls[k].name);
                if (calls[k].name == "StopStream") {
                    EXPECT_EQ(calls[k].thread, here);
                    if (firstStop == end) firstStop = k;
                    lastStop = k;
                    ++stops;
                } else {
                    EXPECT_NE(calls[k].thread, here) << calls[k].name;
                }
                if (firstStop < k) afterStop.push_back(calls[k].name);
            }
            ASSERT_LT(firstStop, end) << "no stop";
            // Prepare first, then StartStream after a Prepare that gave 1, each ended before the next.
            std::vector<std::string> begun;
            for (const std::string& n : names)
                if (n != "StopStream") begun.push_back(n);
            const std::vector<std::string> prepared{"Prepare", ">"}, started{"Prepare", ">", "StartStream", ">"};
            EXPECT_TRUE(begun == prepared || (prepareResult == 1 && begun == started)) << ::testing::PrintToString(names);
            const bool underWay = std::find(afterStop.begin(), afterStop.end(), ">") != afterStop.end();
            const bool twoStops = lastStop != firstStop;
            if (underWay) {
                // The call ended after the first stop and before the second, which ends the cycle.
                ++cut;
                EXPECT_TRUE(twoStops && lastStop == end - 1) << ::testing::PrintToString(names);
            } else if (twoStops) {
                // A call that had ended but not yet returned when the stop began.
                EXPECT_EQ(afterStop, std::vector<std::string>{"StopStream"});
                EXPECT_EQ(calls[firstStop - 1].name, ">");
            } else {
                EXPECT_TRUE(afterStop.empty()) << ::testing::PrintToString(names);
            }
            failedAlone += prepareResult != 1 && !underWay;
            i = end + 1;
        }
        EXPECT_EQ(cycles, 60);
        EXPECT_GT(cut, 0) << "no stop found a call under way";
        EXPECT_EQ(run.stopMs.size(), stops);
        EXPECT_EQ(run.prepared, prepareResult == 1 ? 60 : 0);
        // A Prepare that ended just as the stop began may count as cut.
        EXPECT_LE(run.failedPrepares, failedAlone);
        if (prepareResult != 1) { EXPECT_GT(run.failedPrepares, 0); }
    }
}

// A cycle that ends in a destruction waits for its start to return and holds
// the load off meanwhile; the cycles go on with the new class.
TEST(KitQuickCycles, ADestructionWaitsForTheStartAndHoldsTheLoadOff) {
    auto p = std::make_unique<LoggingParser>();
    std::atomic<bool> inLoad{false};
    int remade = 0;
    kit::RunQuickCycles({.parser = p.get(),
                         .prepare = [&] { return p->Prepare(nullptr, 0, nullptr, nullptr, 0, 0); },
                         .cycles = 12,
                         .maxPauseMs = 12,
                         .load =
                             [&](int) {
                                 inLoad = true;
                                 p->DoPtzControl(9, 0, 0);
                                 std::this_thread::sleep_for(1ms);
                                 inLoad = false;
                             },
                         .loadEveryMs = 0,
                         .destroyEvery = 3,
                         .remake = [&]() -> IUSParser& {
                             EXPECT_FALSE(inLoad.load());
                             // The cycle's calls: its start has returned, and no stop came.
                             std::vector<std::string> last;
                             for (const LoggingParser::Call& c : p->calls()) {
                                 if (c.name == "Prepare") last.clear();
                                 last.push_back(c.name);
                             }
                             EXPECT_EQ(last, (std::vector<std::string>{"Prepare", ">", "StartStream", ">"}));
                             ++remade;
                             return *(p = std::make_unique<LoggingParser>());
                         }});
    EXPECT_EQ(remade, 4);
}

}  // namespace
