// The session kit: stop-aware pauses, reads with a deadline that a stop ends at
// once, and the owner of one-shot threads. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "base/SessionKit.h"
#include "base/SysLayer.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/Ports.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/FrameProbe.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"
#include "tests/parsers/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vor::ReadResult;

// A wait that a stop, a deadline or a lock let go ends is back within this; one
// that ran its course would take 10 s or more. The sanitizers slow the way back.
constexpr auto kEndsAtOnce = 2s * kit::kSlow;

// A connected pair of stream sockets: the kit reads `ours`, the test plays the peer.
struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair() {
        ::close(fds[0]);
        closePeer();
    }
    int ours() const { return fds[0]; }
    void send(const std::vector<uint8_t>& bytes) const { ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void closePeer() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

// CPU time of the calling thread: a wait that spins shows here.
std::chrono::nanoseconds threadCpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A stop raised from a thread of its own after a pause, and when: a loaded
// machine may run that thread late, so a bound on the wait it ends counts from
// the stop.
class LateStop {
public:
    LateStop(vor::StopSignal& stop, std::chrono::milliseconds after)
        : m_thread([this, &stop, after] {
              std::this_thread::sleep_for(after);
              m_at = Clock::now().time_since_epoch().count();
              stop.request();
          }) {}
    ~LateStop() { join(); }
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }
    Clock::time_point at() const { return Clock::time_point(Clock::duration(m_at.load())); }

private:
    std::atomic<Clock::rep> m_at{0};
    std::thread m_thread;  // last: it may run before the constructor returns
};

TEST(StopSignal, AStopEndsAPauseAtOnceAndResetReadiesTheNext) {
    kit::ScopedLimits real({});
    vor::StopSignal stop;
    LateStop stopper(stop, 50ms);
    EXPECT_FALSE(stop.sleepMs(10000));
    const auto ended = Clock::now();
    stopper.join();
    EXPECT_LT(ended - stopper.at(), kEndsAtOnce);
    EXPECT_FALSE(stop.sleepMs(1000));  // still requested: at once
    EXPECT_FALSE(stop.sleepUntil(Clock::now() + 10s));
    stop.reset();
    const auto t0 = Clock::now();
    EXPECT_TRUE(stop.sleepMs(30));
    EXPECT_GE(Clock::now() - t0, 30ms);
}

// A pause of the cadence is scaled by sleepPercent once: at 1 % a 4 s pause
// lasts 40 ms, not 0.4 (scaled twice) nor 4 s, however late the machine runs
// the thread beside a measure of that.
TEST(StopSignal, PausesAreScaledOnce) {
    kit::ScopedLimits hundredth({.sleepPercent = 1});
    vor::StopSignal stop;
    const struct {
        const char* name;
        std::function<void()> pause;
    } rows[] = {
        {"stop signal", [&] { stop.sleepMs(4000); }},
        {"cadence deadline", [&] { stop.sleepUntil(vor::CadenceDeadline(4000)); }},
        {"SysSleepMs", [] { SysSleepMs(4000); }},
    };
    for (const auto& r : rows) {
        kit::Lateness lateness;
        const auto t0 = Clock::now();
        r.pause();
        const auto took = Clock::now() - t0;
        EXPECT_GE(took, 40ms) << r.name;
        EXPECT_LT(took, lateness.stretch(1s)) << r.name << ": " << lateness.told();
    }
}

// How ReadExactly ends, with the bytes it got in every case. A peer whose part
// needs no read under way acts before the read: a loaded machine may start a
// peer thread seconds late. Limits the read should not reach are far.
TEST(SessionKitRead, EveryEndingKeepsTheBytesThatCame) {
    kit::ScopedLimits real({});
    const std::vector<uint8_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    constexpr int kFar = 30000;
    std::atomic<Clock::rep> stoppedAt{0};  // when the stop during the read was raised
    const struct {
        const char* name;
        std::function<void(SocketPair&, vor::StopSignal&)> peer;
        bool first;  // the peer acts before the read, not beside it
        int limitMs;
        ReadResult result;
        size_t got;
    } rows[] = {
        {"gathered from pieces",
         [&](SocketPair& s, vor::StopSignal&) {
             for (size_t at = 0; at < ten.size(); at += 3) {
                 s.send({ten.begin() + at, ten.begin() + std::min(at + 3, ten.size())});
                 std::this_thread::sleep_for(20ms);
             }
         },
         false, kFar, ReadResult::Ok, 10},
        {"deadline", [&](SocketPair& s, vor::StopSignal&) { s.send({1, 2, 3}); }, true, 150, ReadResult::TimedOut, 3},
        {"peer closes",
         [&](SocketPair& s, vor::StopSignal&) {
             s.send({1, 2, 3, 4});
             s.closePeer();
         },
         true, kFar, ReadResult::Closed, 4},
        {"stop during the read",
         [&](SocketPair& s, vor::StopSignal& stop) {
             s.send({1, 2});
             std::this_thread::sleep_for(50ms);
             stoppedAt = Clock::now().time_since_epoch().count();
             stop.request();
         },
         false, kFar, ReadResult::Stopped, 2},
        {"stop before the read wins over data",
         [&](SocketPair& s, vor::StopSignal& stop) {
             s.send(ten);
             stop.request();
         },
         true, kFar, ReadResult::Stopped, 0},
    };
    for (const auto& r : rows) {
        SocketPair pair;
        vor::StopSignal stop;
        if (r.first) r.peer(pair, stop);
        std::thread peer([&] {
            if (!r.first) r.peer(pair, stop);
        });
        std::vector<uint8_t> out(ten.size(), 0);
        size_t got = 99;
        const auto t0 = Clock::now();
        EXPECT_EQ(vor::ReadExactly(pair.ours(), out.data(), out.size(), vor::DeadlineAfterMs(r.limitMs), stop, &got), r.result)
            << r.name;
        const auto ended = Clock::now();
        const auto took = ended - t0;
        peer.join();
        EXPECT_EQ(got, r.got) << r.name;
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + got), std::vector<uint8_t>(ten.begin(), ten.begin() + got))
            << r.name;
        if (r.result == ReadResult::TimedOut) { EXPECT_GE(took, std::chrono::milliseconds(r.limitMs)) << r.name; }
        if (r.result == ReadResult::Stopped) {
            const auto from = r.first ? t0 : Clock::time_point(Clock::duration(stoppedAt.load()));
            EXPECT_LT(ended - from, kEndsAtOnce) << r.name;
        }
    }
    vor::StopSignal stop;
    uint8_t b;
    EXPECT_EQ(vor::ReadExactly(-1, &b, 1, vor::RecvDeadline(), stop), ReadResult::Error);
    EXPECT_EQ(vor::ReadSome(-1, &b, 1, vor::RecvDeadline(), stop), ReadResult::Error);
}

TEST(SessionKitRead, ReadSomeTakesWhatIsThereAndReadUntilItsCondition) {
    SocketPair pair;
    vor::StopSignal stop;
    pair.send({1, 2, 3});
    uint8_t out[16];
    size_t got = 0;
    EXPECT_EQ(vor::ReadSome(pair.ours(), out, sizeof out, vor::DeadlineAfterMs(1000), stop, &got), ReadResult::Ok);
    EXPECT_EQ(got, 3u);

    // Until five bytes are there: the second piece brings seven in all.
    vor::ByteBuffer buf(64);
    std::thread peer([&] {
        pair.send({1, 2, 3});
        std::this_thread::sleep_for(20ms);
        pair.send({4, 5, 6, 7});
    });
    EXPECT_EQ(vor::ReadUntil(pair.ours(), buf, vor::DeadlineAfterMs(static_cast<int>(kit::kWaitLimit.count())), stop,
                             [&] { return buf.size() >= 5; }),
              ReadResult::Ok);
    peer.join();
    EXPECT_EQ(buf.size(), 7u);
    // A buffer full before the condition holds.
    vor::ByteBuffer small(4);
    pair.send({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(vor::ReadUntil(pair.ours(), small, vor::DeadlineAfterMs(1000), stop, [] { return false; }), ReadResult::Error);
    EXPECT_EQ(small.size(), 4u);
}

// One request wakes every socket wait on the signal; after reset a wait sleeps
// again instead of spinning on a wake-up left behind.
TEST(SessionKitRead, AStopWakesEveryWaiterAndResetLeavesNoWakeUpBehind) {
    kit::ScopedLimits real({});
    vor::StopSignal stop;
    SocketPair a, b;
    std::atomic<int> stopped{0}, waiting{0};
    std::vector<std::thread> waiters;
    for (SocketPair* s : {&a, &b}) {
        waiters.emplace_back([&, s] {
            ++waiting;
            if (vor::WaitReadable(s->ours(), vor::DeadlineAfterMs(10000), stop) == ReadResult::Stopped) ++stopped;
        });
    }
    // Both at their wait (one that begins it after the request sees it at once).
    ASSERT_TRUE(kit::waitFor([&] { return waiting.load() == 2; }));
    const auto t0 = Clock::now();
    stop.request();
    for (std::thread& t : waiters) t.join();
    EXPECT_LT(Clock::now() - t0, kEndsAtOnce);
    EXPECT_EQ(stopped.load(), 2);

    stop.reset();
    const auto cpu0 = threadCpu();
    const auto t1 = Clock::now();
    EXPECT_EQ(vor::WaitReadable(a.ours(), vor::DeadlineAfterMs(200), stop), ReadResult::TimedOut);
    EXPECT_GE(Clock::now() - t1, 200ms);
    EXPECT_LT(threadCpu() - cpu0, 50ms);
    a.send({7});
    EXPECT_EQ(vor::WaitReadable(a.ours(), vor::DeadlineAfterMs(1000), stop), ReadResult::Ok);
}

// A listener whose queue is full leaves the next connect pending: the stop ends it
// at once, and so does a deadline, where the connect limit would have ended it
// otherwise.
TEST(SessionKitConnect, AStopEndsAPendingConnectAtOnce) {
    kit::ScopedLimits limits({.connectMs = 10000});
    uint16_t port = 0;
    const int listener = kit::BindLoopback(&port, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    vor::StopSignal stop;
    const int first = SysSocketCreate();
    ASSERT_EQ(vor::ConnectServer(first, "127.0.0.1", port, stop), 0);  // fills the queue

    const int pending = SysSocketCreate();
    const auto t0 = Clock::now();  // before the stopper's pause begins
    LateStop stopper(stop, 100ms);
    EXPECT_EQ(vor::ConnectServer(pending, "127.0.0.1", port, stop), -1);
    const auto ended = Clock::now();
    stopper.join();
    EXPECT_GE(ended - t0, 90ms);  // it did wait for the peer
    EXPECT_LT(ended - stopper.at(), kEndsAtOnce);
    EXPECT_EQ(::fcntl(pending, F_GETFD), -1);  // closed by the failed connect

    // A stop's window whose deadline comes before the connect limit: the deadline ends it.
    vor::StopSignal never;
    const int late = SysSocketCreate();
    const auto t1 = Clock::now();
    EXPECT_EQ(vor::ConnectServer(late, "127.0.0.1", port, vor::StopWindow{never, vor::DeadlineAfterMs(100)}), -1);
    const auto tookLate = Clock::now() - t1;
    EXPECT_GE(tookLate, 90ms);
    EXPECT_LT(tookLate, kEndsAtOnce);
    SysCloseSocket(first);
    ::close(listener);
}

// A stop's connect on a connection of its own: one the system completes at once
// counts though the window is cut; one left pending still ends at once.
TEST(SessionKitConnect, AStopsConnectTakesWhatTheSystemCompletesAtOnce) {
    kit::ScopedLimits limits({.connectMs = 10000});
    uint16_t port = 0;
    const int listener = kit::BindLoopback(&port, SOCK_STREAM, 1);  // two connections: the next one waits
    ASSERT_GE(listener, 0);
    vor::StopSignal cut;
    cut.request();
    const vor::StopWindow w{cut, vor::DeadlineAfterMs(10000)};
    const int first = SysSocketCreate();
    EXPECT_EQ(vor::ConnectServer(first, "127.0.0.1", port, cut), -1);  // an operation's connect gives up
    const int signOff = SysSocketCreate();
    ASSERT_EQ(vor::ConnectServer(signOff, "127.0.0.1", port, w), 0);  // the queue is full now

    const int pending = SysSocketCreate();
    const auto t0 = Clock::now();
    EXPECT_EQ(vor::ConnectServer(pending, "127.0.0.1", port, w), -1);
    EXPECT_LT(Clock::now() - t0, kEndsAtOnce);
    EXPECT_EQ(::fcntl(pending, F_GETFD), -1);  // closed by the failed connect
    SysCloseSocket(signOff);
    ::close(listener);
}

// A device on loopback for the sign-off tests: takes one connection at a time,
// answers each "BYE" with "OK", and keeps how each connection ended.
class SignOffPeer {
public:
    enum class End { Orderly, Reset };
    SignOffPeer() : m_listen(kit::BindLoopback(&m_port, SOCK_STREAM, 8)) {
        EXPECT_GE(m_listen, 0);
        m_thread = std::thread([this] { serve(); });
    }
    ~SignOffPeer() {
        m_stop.request();
        m_thread.join();
        ::close(m_listen);
    }
    uint16_t port() const { return m_port; }
    // Waits until n connections have ended; how each did, in turn.
    std::vector<End> awaitEnds(size_t n) {
        std::unique_lock<std::mutex> l(m_mutex);
        m_changed.wait_for(l, kit::kWaitLimit, [&] { return m_ends.size() >= n; });
        return m_ends;
    }
    int byes() const {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_byes;
    }

private:
    void serve() {
        while (vor::WaitReadable(m_listen, vor::DeadlineAfterMs(60000), m_stop) == ReadResult::Ok) {
            const int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string held;
            End end = End::Orderly;
            for (;;) {
                char buf[256];
                size_t n = 0;
                const ReadResult r = vor::ReadSome(c, buf, sizeof buf, vor::DeadlineAfterMs(60000), m_stop, &n);
                if (r != ReadResult::Ok) {
                    end = r == ReadResult::Closed ? End::Orderly : End::Reset;
                    break;
                }
                held.append(buf, n);
                for (size_t at; (at = held.find("BYE")) != std::string::npos;) {
                    held.erase(0, at + 3);
                    {
                        std::lock_guard<std::mutex> l(m_mutex);
                        ++m_byes;
                    }
                    (void)!::send(c, "OK", 2, MSG_NOSIGNAL);
                }
            }
            ::close(c);
            std::lock_guard<std::mutex> l(m_mutex);
            m_ends.push_back(end);
            m_changed.notify_all();
        }
    }

    uint16_t m_port = 0;
    const int m_listen;
    vor::StopSignal m_stop;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<End> m_ends;
    int m_byes = 0;
    std::thread m_thread;
};

// A close over bytes the device sent and nobody read resets the connection;
// CloseSignedOff ends it in order, behind what was handed over.
TEST(SessionKitClose, ASignedOffConnectionEndsInOrderOverUnreadBytes) {
    SignOffPeer peer;
    for (const bool signedOff : {false, true}) {
        const int fd = SysSocketCreate();
        vor::StopSignal never;
        ASSERT_EQ(vor::ConnectServer(fd, "127.0.0.1", peer.port(), never), 0);
        ASSERT_EQ(vor::SendAll(fd, "BYE", 3, vor::DeadlineAfterMs(1000), never), ReadResult::Ok);
        ASSERT_EQ(vor::WaitReadable(fd, vor::DeadlineAfterMs(static_cast<int>(kit::kWaitLimit.count())), never),
                  ReadResult::Ok);  // the answer, unread
        if (signedOff) vor::CloseSignedOff(fd);
        else ::close(fd);
    }
    using End = SignOffPeer::End;
    EXPECT_EQ(peer.awaitEnds(2), (std::vector<End>{End::Reset, End::Orderly}));
    EXPECT_EQ(peer.byes(), 2);
}

// A device that takes one message at a time: it reads a message of four bytes,
// answers it, and only then reads the next, until the client ends the
// connection or refuses an answer (a reset); it begins once the test lets it,
// and keeps the connection open after the client's end unless told to close it
// then.
class OneAtATimePeer {
public:
    enum class End { Orderly, Reset };
    explicit OneAtATimePeer(bool closesAtTheEnd = true)
        : m_closes(closesAtTheEnd), m_listen(kit::BindLoopback(&m_port, SOCK_STREAM, 1)) {
        EXPECT_GE(m_listen, 0);
        m_thread = std::thread([this] { serve(); });
    }
    ~OneAtATimePeer() {
        m_stop.request();
        m_go.request();
        m_thread.join();
        ::close(m_listen);
        if (m_conn >= 0) ::close(m_conn);
    }
    uint16_t port() const { return m_port; }
    void begin() { m_go.request(); }
    // Waits until the client's end has come; the messages read, and how it ended.
    bool awaitEnd(std::vector<std::string>* messages, End* end) {
        std::unique_lock<std::mutex> l(m_mutex);
        if (!m_changed.wait_for(l, kit::kWaitLimit, [&] { return m_ended; })) return false;
        *messages = m_messages;
        *end = m_end;
        return true;
    }
    // Whether the client's socket, in this process, is closed by now.
    bool clientGone() const { return kit::OtherEnd(m_conn.load()) < 0; }

private:
    void serve() {
        if (vor::WaitReadable(m_listen, vor::DeadlineAfterMs(60000), m_stop) != ReadResult::Ok) return;
        const int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        m_conn = c;
        (void)m_go.sleepUntil(Clock::now() + 60s);  // ends at begin(), or at the end of the test
        End end = End::Orderly;
        for (;;) {
            char m[4];
            const ReadResult r = vor::ReadExactly(c, m, sizeof m, vor::DeadlineAfterMs(60000), m_stop);
            if (r != ReadResult::Ok) {
                end = r == ReadResult::Closed ? End::Orderly : End::Reset;
                break;
            }
            {
                std::lock_guard<std::mutex> l(m_mutex);
                m_messages.emplace_back(m, sizeof m);
            }
            (void)!::send(c, "OK", 2, MSG_NOSIGNAL);
            // As many a device does, it drops the connection at its first error:
            // once the answer is taken, or refused with a reset, it looks.
            if (kit::AnswerRefused(c)) {
                end = End::Reset;
                break;
            }
        }
        if (m_closes) ::shutdown(c, SHUT_RDWR);
        std::lock_guard<std::mutex> l(m_mutex);
        m_end = end;
        m_ended = true;
        m_changed.notify_all();
    }

    const bool m_closes;
    uint16_t m_port = 0;
    const int m_listen;
    std::atomic<int> m_conn{-1};
    vor::StopSignal m_stop, m_go;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_messages;
    End m_end = End::Orderly;
    bool m_ended = false;
    std::thread m_thread;
};

// A client hands three messages over and closes at once; the device answers
// each before it reads the next. The answer to the first must not meet a closed
// socket, whose reset would throw away the two the device has not read: the
// closer keeps the connection open until the device has ended it.
TEST(SessionKitClose, TheDevicesAnswersAfterTheCloseLoseNothingItHasNotRead) {
    OneAtATimePeer peer;
    const int fd = SysSocketCreate();
    vor::StopSignal never;
    ASSERT_EQ(vor::ConnectServer(fd, "127.0.0.1", peer.port(), never), 0);
    for (const char* m : {"STOP", "UNSB", "BYE!"}) ASSERT_EQ(vor::SendAll(fd, m, 4, vor::DeadlineAfterMs(1000), never), ReadResult::Ok);
    vor::CloseSignedOff(fd);
    peer.begin();
    std::vector<std::string> messages;
    OneAtATimePeer::End end{};
    ASSERT_TRUE(peer.awaitEnd(&messages, &end));
    EXPECT_EQ(messages, (std::vector<std::string>{"STOP", "UNSB", "BYE!"}));
    EXPECT_EQ(end, OneAtATimePeer::End::Orderly);
    // The device's own end lets the closer go.
    EXPECT_TRUE(kit::waitFor([] { return vor::SignedOffHeld() == 0; }));
}

// What the closer holds a connection for is its reading side: the system resets
// every answer that reaches a side shut for reading, its descriptor open or not.
// A connection handed over so is refused (closed at once, behind what was
// handed over) with a warning; one shut for sending alone is held as any other.
TEST(SessionKitClose, AConnectionShutForReadingIsRefusedWithAWarning) {
    const struct {
        const char* what;
        int shut;
        bool held;
    } cases[] = {{"shut for reading", SHUT_RD, false}, {"shut both ways", SHUT_RDWR, false}, {"shut for sending", SHUT_WR, true}};
    std::atomic<int> row{0};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        testlog::LogCapture log(vor::LogLevel::Warning);
        log.setClock([&] { return Clock::now() + 10s * row.load(); });  // each row's warning is a line of its own
        ++row;
        OneAtATimePeer peer;
        const int fd = SysSocketCreate();
        vor::StopSignal never;
        ASSERT_EQ(vor::ConnectServer(fd, "127.0.0.1", peer.port(), never), 0);
        ASSERT_EQ(vor::SendAll(fd, "BYE!", 4, vor::DeadlineAfterMs(1000), never), ReadResult::Ok);
        ASSERT_EQ(::shutdown(fd, k.shut), 0);
        vor::CloseSignedOff(fd);
        EXPECT_EQ(vor::SignedOffHeld(), k.held ? 1u : 0u);
        EXPECT_EQ(log.text().find("refused") != std::string::npos, !k.held) << log.text();
        peer.begin();
        std::vector<std::string> messages;
        OneAtATimePeer::End end{};
        ASSERT_TRUE(peer.awaitEnd(&messages, &end));
        EXPECT_EQ(messages, std::vector<std::string>{"BYE!"});
        if (k.held) {
            EXPECT_EQ(end, OneAtATimePeer::End::Orderly);
        }
        EXPECT_TRUE(kit::waitFor([] { return vor::SignedOffHeld() == 0; }));
    }
}

// A device that never ends its side: the closer ends the connection in order at
// its hold bound (and says so at debug level), or when the program's exit grace
// runs out, whichever comes first.
TEST(SessionKitClose, TheCloserEndsWhatTheDeviceKeepsOpen) {
    for (const bool exitGrace : {false, true}) {
        SCOPED_TRACE(exitGrace ? "the exit's grace runs out" : "the hold bound passes");
        testlog::LogCapture log(vor::LogLevel::Debug);
        const int hold = exitGrace ? 60000 : 300;
        const int saved = vor::Limits().signedOffHoldMs.exchange(hold);
        OneAtATimePeer peer(false);
        const int fd = SysSocketCreate();
        vor::StopSignal never;
        ASSERT_EQ(vor::ConnectServer(fd, "127.0.0.1", peer.port(), never), 0);
        ASSERT_EQ(vor::SendAll(fd, "BYE!", 4, vor::DeadlineAfterMs(1000), never), ReadResult::Ok);
        vor::CloseSignedOff(fd);
        peer.begin();
        std::vector<std::string> messages;
        OneAtATimePeer::End end{};
        ASSERT_TRUE(peer.awaitEnd(&messages, &end));
        EXPECT_EQ(messages, std::vector<std::string>{"BYE!"});
        EXPECT_EQ(vor::SignedOffHeld(), 1u);  // the device has not ended it
        if (exitGrace) {
            const auto t0 = Clock::now();
            EXPECT_FALSE(vor::FinishSignedOff(vor::DeadlineAfterMs(100)));
            EXPECT_LT(Clock::now() - t0, kEndsAtOnce);
            EXPECT_EQ(vor::SignedOffHeld(), 0u);
        }
        EXPECT_TRUE(kit::waitFor([&] { return peer.clientGone(); }));
        EXPECT_TRUE(kit::waitFor([] { return vor::SignedOffHeld() == 0; }));
        if (!exitGrace) {
            EXPECT_NE(log.text().find("at its hold bound"), std::string::npos) << log.text();
        }
        vor::Limits().signedOffHoldMs = saved;
    }
    // Nothing held: the grace ends at once.
    EXPECT_TRUE(vor::FinishSignedOff(vor::DeadlineAfterMs(0)));
}

// Connections whose devices never end them: past the most the closer holds,
// the oldest handed over are closed first (and it says so at debug level).
TEST(SessionKitClose, TheCloserClosesTheOldestPastTheMostItHolds) {
    testlog::LogCapture log(vor::LogLevel::Debug);
    constexpr size_t kOver = 4;
    uint16_t port = 0;
    const int listener = kit::BindLoopback(&port, SOCK_STREAM, 2 * vor::kMaxSignedOffHeld);
    ASSERT_GE(listener, 0);
    std::vector<int> clients, devices;
    vor::StopSignal never;
    for (size_t i = 0; i < vor::kMaxSignedOffHeld + kOver; ++i) {
        const int c = SysSocketCreate();
        ASSERT_EQ(vor::ConnectServer(c, "127.0.0.1", port, never), 0);
        const int d = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(d, 0);
        clients.push_back(c);
        devices.push_back(d);
    }
    for (const int c : clients) vor::CloseSignedOff(c);
    EXPECT_TRUE(kit::waitFor([] { return vor::SignedOffHeld() == vor::kMaxSignedOffHeld; }));
    for (size_t i = 0; i < kOver; ++i) EXPECT_LT(kit::OtherEnd(devices[i]), 0) << "connection " << i;
    EXPECT_GE(kit::OtherEnd(devices[kOver]), 0);
    EXPECT_GE(kit::OtherEnd(devices.back()), 0);
    EXPECT_NE(log.text().find("past the most the closer holds"), std::string::npos) << log.text();
    for (const int d : devices) ::close(d);  // the devices end theirs: the closer lets go of every one
    EXPECT_TRUE(kit::waitFor([] { return vor::SignedOffHeld() == 0; }));
    ::close(listener);
}

// A session on the kit as the classes hold one: its stop waits within its
// window for what the session still owes (here nothing ever comes, as from a
// silent device), then signs off with "BYE", awaits the answer and closes.
class SigningOffSession {
public:
    explicit SigningOffSession(uint16_t port) {
        const int fd = SysSocketCreate();
        vor::StopSignal never;
        EXPECT_EQ(vor::ConnectServer(fd, "127.0.0.1", port, never), 0);
        m_fd = fd;
    }
    ~SigningOffSession() {
        m_frame.close([this](const vor::StopWindow& w) { end(w); });
    }
    void StopStream() {
        m_frame.stop([this](const vor::StopWindow& w) { end(w); });
    }

private:
    void end(const vor::StopWindow& w) {
        const int fd = m_fd.exchange(-1);
        if (fd < 0) return;  // ended already
        vor::AwaitWithin(w, [] { return false; });
        if (vor::SendAll(fd, "BYE", 3, w) == ReadResult::Ok) {
            char ok[2];
            vor::ReadExactly(fd, ok, sizeof ok, w);
        }
        vor::CloseSignedOff(fd);
    }

    vor::SessionFrame m_frame;
    std::atomic<int> m_fd{-1};
};

// A stop overtaken by a second one, or by the destructor, while it waits on the
// device: the overtaking one cuts its wait, the overtaken one still signs off,
// the device takes the sign-off once and sees the connection end in order, and
// both calls end within the bound of a stop though the window is long.
TEST(SessionFrame, AStopOvertakenByAnotherOrTheDestructorStillSignsOffOnce) {
    kit::ScopedLimits longStop({.stopMs = 20000});
    SignOffPeer peer;
    using End = SignOffPeer::End;
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "the destructor overtakes" : "a second stop overtakes");
        kit::ScopedFrameProbe probe({.bodyAwaitsBegun = 2});  // the first body waits for the second stop
        auto session = std::make_unique<SigningOffSession>(peer.port());
        Clock::duration first{}, second{};
        std::thread stopper([&, s = session.get()] {
            const auto t0 = Clock::now();
            s->StopStream();
            first = Clock::now() - t0;
        });
        ASSERT_TRUE(probe.awaitReached(vor::FramePoint::StopBody, 1));
        const auto t0 = Clock::now();
        if (destroy) session.reset();
        else session->StopStream();
        second = Clock::now() - t0;
        stopper.join();
        EXPECT_LT(first, kit::kStopBound);
        EXPECT_LT(second, kit::kStopBound);
    }
    EXPECT_EQ(peer.awaitEnds(2), (std::vector<End>{End::Orderly, End::Orderly}));
    EXPECT_EQ(peer.byes(), 2);
}

// What std::thread throws when the system makes no thread, thrown here while the
// body is handed over (before any thread exists).
const std::error_code kNoThread = std::make_error_code(std::errc::resource_unavailable_try_again);
struct Unstartable {
    Unstartable() = default;
    Unstartable(Unstartable&&) { throw std::system_error(kNoThread); }
    void operator()() const {}
};

// A session thread runs with its ended flag lowered; when no thread can be made
// the flag is raised again, so a stop waits for nothing, and the reason is logged.
TEST(StartThread, EndedLoweredWhileItRunsAndRaisedWhenNoThreadIsMade) {
    std::atomic<bool> ended{true};
    std::thread t;
    vor::StopSignal release;
    std::atomic<bool> loweredInside{false};
    ASSERT_TRUE(vor::StartThread(t, ended, [&] {
        loweredInside = !ended.load();
        release.sleepMs(60000);
        ended = true;
    }));
    EXPECT_TRUE(t.joinable());
    EXPECT_FALSE(ended.load());
    release.request();
    t.join();
    EXPECT_TRUE(loweredInside.load());
    EXPECT_TRUE(ended.load());

    std::vector<std::string> lines;
    vor::SetLogSink([&](vor::LogLevel, const std::string& line) { lines.push_back(line); });
    ended = false;  // as a thread of the last session left it
    EXPECT_FALSE(vor::StartThread(t, ended, Unstartable{}, "receive thread not started: %s"));
    vor::SetLogSink({});
    EXPECT_FALSE(t.joinable());
    EXPECT_TRUE(ended.load());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("receive thread not started: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(kNoThread.message()), std::string::npos) << lines[0];

    // Without a text nothing is logged; the flag is still raised.
    lines.clear();
    vor::SetLogSink([&](vor::LogLevel, const std::string& line) { lines.push_back(line); });
    ended = false;
    EXPECT_FALSE(vor::StartThread(t, ended, Unstartable{}));
    vor::SetLogSink({});
    EXPECT_TRUE(ended.load());
    EXPECT_TRUE(lines.empty());
}

TEST(OneShotThreads, CountedReapedAndRefusedWhileClosed) {
    vor::OneShotThreads threads(5);
    EXPECT_FALSE(threads.start([](const vor::StopSignal&) {}));  // closed until a session opens it
    threads.open();
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(threads.start([&](const vor::StopSignal&) {
            while (!release) std::this_thread::sleep_for(1ms);
            ++ran;
        }));
    }
    EXPECT_EQ(threads.running(), 3);
    threads.close();  // does not wait
    EXPECT_EQ(threads.running(), 3);
    EXPECT_FALSE(threads.start([](const vor::StopSignal&) {}));
    release = true;
    threads.stop();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(threads.running(), 0);
    EXPECT_EQ(threads.unjoined(), 0);

    // Finished threads wait to be joined until the next start.
    threads.open();
    release = false;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(threads.start([&](const vor::StopSignal&) {
            while (!release) std::this_thread::sleep_for(1ms);
            ++ran;
        }));
    }
    release = true;
    ASSERT_TRUE(kit::waitFor([&] { return threads.running() == 0; }));
    EXPECT_EQ(threads.running(), 0);
    EXPECT_EQ(threads.unjoined(), 5);
    ASSERT_TRUE(threads.start([](const vor::StopSignal&) {}));
    EXPECT_EQ(threads.unjoined(), 1);
    threads.stop();
    EXPECT_EQ(ran.load(), 8);
}

// One made with the session frame is the class's for the object's lifetime: a
// stop of any entry closes it in its body (nothing starts meanwhile), and the
// frame opens it again once the body has ended; the destructor's close leaves
// it closed.
TEST(OneShotThreads, TheFrameOpensAnObjectOwnerAgainAfterEachStop) {
    vor::SessionFrame frame;
    vor::OneShotThreads threads(frame);
    EXPECT_TRUE(threads.isOpen());
    bool openInBody = true;
    auto body = [&](const vor::StopWindow&) {
        threads.close();
        threads.stop();
        openInBody = threads.start([](const vor::StopSignal&) {});
    };
    frame.stop(body);
    EXPECT_FALSE(openInBody);
    EXPECT_TRUE(threads.isOpen());

    bool openInRest = false;
    frame.restart(body, [&] { openInRest = threads.isOpen(); });
    EXPECT_TRUE(openInRest);
    {
        const auto lock = frame.lock();
        frame.stop(lock, body);
        EXPECT_TRUE(threads.isOpen());
    }
    EXPECT_FALSE(openInBody);

    frame.close(body);
    EXPECT_FALSE(threads.isOpen());
}

// stop() cuts the pauses of its threads short and returns once every one has ended,
// also one that does not look at its signal.
TEST(OneShotThreads, StopCutsPausesAndWaitsForEveryThread) {
    kit::ScopedLimits real({});
    vor::OneShotThreads threads(3);
    threads.open();
    std::atomic<int> cut{0};
    std::atomic<bool> slowDone{false};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(threads.start([&](const vor::StopSignal& stop) {
            if (!stop.sleepMs(10000)) ++cut;
        }));
    }
    ASSERT_TRUE(threads.start([&](const vor::StopSignal&) {
        std::this_thread::sleep_for(150ms);
        slowDone = true;
    }));
    const auto t0 = Clock::now();
    threads.stop();
    const auto took = Clock::now() - t0;
    EXPECT_EQ(cut.load(), 2);
    EXPECT_TRUE(slowDone.load());
    EXPECT_LT(took, kEndsAtOnce);
    EXPECT_EQ(threads.unjoined(), 0);
    // Open again: the signal is lowered for the next session's threads.
    threads.open();
    std::atomic<bool> paused{false};
    ASSERT_TRUE(threads.start([&](const vor::StopSignal& stop) { paused = stop.sleepMs(10); }));
    ASSERT_TRUE(kit::waitFor([&] { return threads.running() == 0; }));
    threads.stop();
    EXPECT_TRUE(paused.load());
}

// A quick caller (a held arrow key) cannot pile threads up: one runs, one waits,
// and every further start replaces the waiting one, so the latest command still
// runs after the one in flight and nothing between them does.
TEST(OneShotThreads, OneRunsOneWaitsAndTheLatestWins) {
    vor::OneShotThreads threads;
    threads.open();
    std::atomic<bool> release{false};
    std::mutex m;
    std::vector<int> ran;
    auto body = [&](int id) {
        return [&, id](const vor::StopSignal&) {
            while (!release) std::this_thread::sleep_for(1ms);
            std::lock_guard<std::mutex> l(m);
            ran.push_back(id);
        };
    };
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(threads.start(body(i)));
    EXPECT_EQ(threads.running(), 1);
    EXPECT_EQ(threads.waiting(), 1);
    EXPECT_EQ(threads.unjoined(), 1);
    EXPECT_EQ(threads.dropped(), 48);
    release = true;
    ASSERT_TRUE(kit::waitFor([&] { return threads.running() == 0; }));
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(ran, (std::vector<int>{0, 49}));
    }

    // A close drops what waits: after a stop nothing more of the session runs.
    release = false;
    ASSERT_TRUE(threads.start(body(100)));
    ASSERT_TRUE(threads.start(body(101)));
    threads.close();
    EXPECT_EQ(threads.waiting(), 0);
    release = true;
    threads.stop();
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(ran, (std::vector<int>{0, 49, 100}));
    EXPECT_EQ(threads.dropped(), 49);
    EXPECT_EQ(threads.unjoined(), 0);
}

// A send that the device does not take ends at its deadline or at a stop, and a
// closed peer is told apart.
TEST(SessionKitSend, EndsAtTheDeadlineAStopOrAClose) {
    SocketPair pair;
    const std::vector<uint8_t> big(8 << 20, 0x5a);  // beyond what the socket buffers hold
    vor::StopSignal stop;
    auto t0 = Clock::now();
    EXPECT_EQ(vor::SendAll(pair.ours(), big.data(), big.size(), vor::DeadlineAfterMs(100), stop), ReadResult::TimedOut);
    EXPECT_GE(Clock::now() - t0, 90ms);
    EXPECT_LT(Clock::now() - t0, kEndsAtOnce);

    {
        LateStop stopper(stop, 50ms);
        EXPECT_EQ(vor::SendAll(pair.ours(), big.data(), big.size(), vor::DeadlineAfterMs(20000), stop), ReadResult::Stopped);
        const auto ended = Clock::now();
        stopper.join();
        EXPECT_LT(ended - stopper.at(), kEndsAtOnce);
    }
    stop.reset();

    pair.closePeer();
    EXPECT_EQ(vor::SendAll(pair.ours(), big.data(), 16, vor::DeadlineAfterMs(1000), stop), ReadResult::Closed);
    EXPECT_EQ(vor::SendAll(-1, big.data(), 16, vor::DeadlineAfterMs(1000), stop), ReadResult::Error);
}

// A stop's sign-off: the socket takes it whole though the window is cut or past
// its deadline; only a wait for room (a device that does not read) ends on them,
// at once. An ordinary send gives up once its stop is requested.
TEST(SessionKitSend, ASignOffGoesWhenTheSocketHasRoomWhateverTheWindowSays) {
    SocketPair pair;
    vor::StopSignal cut;
    cut.request();
    const std::vector<uint8_t> bye(100, 0x42);
    EXPECT_EQ(vor::SendAll(pair.ours(), bye.data(), bye.size(), vor::DeadlineAfterMs(1000), cut), ReadResult::Stopped);
    EXPECT_EQ(vor::SendAll(pair.ours(), bye.data(), bye.size(), vor::StopWindow{cut, vor::DeadlineAfterMs(1000)}),
              ReadResult::Ok);
    vor::StopSignal never;
    EXPECT_EQ(vor::SendAll(pair.ours(), bye.data(), bye.size(), vor::StopWindow{never, Clock::now() - 1s}), ReadResult::Ok);
    std::vector<uint8_t> got(300);
    size_t n = 0;
    EXPECT_EQ(vor::ReadExactly(pair.fds[1], got.data(), 200, vor::DeadlineAfterMs(1000), never, &n), ReadResult::Ok);
    EXPECT_EQ(n, 200u);
    EXPECT_EQ(vor::ReadSome(pair.fds[1], got.data(), got.size(), vor::DeadlineAfterMs(0), never), ReadResult::TimedOut);

    const std::vector<uint8_t> big(8 << 20, 0x5a);  // beyond what the socket buffers hold
    auto t0 = Clock::now();
    EXPECT_EQ(vor::SendAll(pair.ours(), big.data(), big.size(), vor::StopWindow{cut, vor::DeadlineAfterMs(20000)}),
              ReadResult::Stopped);
    EXPECT_EQ(vor::SendAll(pair.ours(), big.data(), big.size(), vor::StopWindow{never, Clock::now()}),
              ReadResult::TimedOut);
    EXPECT_LT(Clock::now() - t0, kEndsAtOnce);
}

// One message whole within the send limit, counted as the classes count a send.
TEST(SendWithin, SentStoppedOrFailed) {
    SocketPair pair;
    vor::StopSignal stop;
    const std::vector<uint8_t> m(100, 7);
    EXPECT_EQ(vor::SendWithin(pair.ours(), m.data(), m.size(), stop), 100);
    stop.request();
    EXPECT_EQ(vor::SendWithin(pair.ours(), m.data(), m.size(), stop), 0);
    stop.reset();
    EXPECT_EQ(vor::SendWithin(-1, m.data(), m.size(), stop), -1);
    pair.closePeer();
    EXPECT_EQ(vor::SendWithin(pair.ours(), m.data(), m.size(), stop), -1);
}

// The stop frame: a stop ends an operation that holds the session lock, the
// stop's body runs once the lock is free, its courtesy wait lasts at most the
// stop deadline, and a second stop (or the destructor's) cuts it at once.
TEST(SessionFrame, AStopEndsTheOperationAndASecondStopCutsTheCourtesyWait) {
    vor::SessionFrame session;
    std::atomic<bool> opHolds{false};
    std::atomic<bool> opStopped{false};
    std::thread op([&] {
        auto lock = session.lock();
        opHolds = true;
        opStopped = !lock.stop().sleepMs(20000);
    });
    while (!opHolds) std::this_thread::sleep_for(1ms);

    // The courtesy wait of a silent device ends at the stop deadline.
    kit::ScopedLimits shortStop({.stopMs = 300});
    auto t0 = Clock::now();
    bool waitedOut = false;
    session.stop([&](const vor::StopWindow& w) { waitedOut = w.cut.sleepUntil(w.until); });
    auto took = Clock::now() - t0;
    op.join();
    EXPECT_TRUE(opStopped.load());
    EXPECT_TRUE(waitedOut);
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, kEndsAtOnce);

    // A second stop cuts the first one's wait; its own window is not cut (what
    // the session still owes is its to await).
    kit::ScopedLimits longStop({.stopMs = 20000});
    std::atomic<bool> firstInBody{false};
    bool cutEarly = false;
    std::thread first([&] {
        session.stop([&](const vor::StopWindow& w) {
            firstInBody = true;
            cutEarly = !w.cut.sleepUntil(w.until);
        });
    });
    while (!firstInBody) std::this_thread::sleep_for(1ms);
    t0 = Clock::now();
    bool secondCut = true;
    session.stop([&](const vor::StopWindow& w) { secondCut = w.cut.requested(); });
    took = Clock::now() - t0;
    first.join();
    EXPECT_TRUE(cutEarly);
    EXPECT_FALSE(secondCut);
    EXPECT_LT(took, kEndsAtOnce);

    // The owner's destructor stops as the second stop and may end first: the
    // frame outlives the first stop's way out (AddressSanitizer sees it otherwise).
    for (int i = 0; i < 20; ++i) {
        auto owned = std::make_unique<vor::SessionFrame>();
        std::atomic<bool> inBody{false};
        std::thread firstStop([&, frame = owned.get()] {
            frame->stop([&](const vor::StopWindow& w) {
                inBody = true;
                w.cut.sleepUntil(w.until);
            });
        });
        while (!inBody) std::this_thread::sleep_for(1ms);
        owned->stop([](const vor::StopWindow&) {});
        owned.reset();
        firstStop.join();
    }
}

// One stop reaches every operation that has entered the frame, wherever it
// stands: the one that holds the lock, one queued for it behind the stop's body
// (it takes the lock only after the stop has left), and one that enters while
// the stop runs. An operation that enters after the stop has ended runs uncut.
TEST(SessionFrame, OneStopReachesEveryOperationThatHasEntered) {
    vor::SessionFrame session;
    kit::ScopedFrameProbe probe({.record = true});
    std::atomic<bool> holderIn{false}, go{false};
    bool holderStopped = false, queuedStopped = false, enteringStopped = false;
    std::thread holder([&] {
        auto lock = session.lock();
        holderIn = true;
        holderStopped = !lock.stop().sleepMs(20000);
    });
    ASSERT_TRUE(kit::waitFor([&] { return holderIn.load(); }));
    std::thread queued([&] {
        while (!go) std::this_thread::yield();
        auto lock = session.lock();  // held at its entry until the stop's body has the lock
        queuedStopped = !lock.stop().sleepMs(20000);
    });
    const std::thread::id queuedId = queued.get_id();
    probe.holdEntriesOf(queuedId);
    go = true;
    ASSERT_TRUE(probe.awaitReached(vor::FramePoint::Entered, 2));
    std::thread entering;
    const auto t0 = Clock::now();
    session.stop([&](const vor::StopWindow&) {
        entering = std::thread([&] {
            const auto call = session.call();
            enteringStopped = call.stop().requested();
        });
        entering.join();
    });
    holder.join();
    queued.join();
    EXPECT_LT(Clock::now() - t0, kEndsAtOnce);
    EXPECT_TRUE(holderStopped);
    EXPECT_TRUE(queuedStopped);
    EXPECT_TRUE(enteringStopped);
    // The queued one took the lock after the stop's body.
    bool bodySeen = false, queuedAfterBody = false;
    for (const auto& e : probe.takeEvents()) {
        if (e.point == vor::FramePoint::StopBody) bodySeen = true;
        if (e.point == vor::FramePoint::Locked && e.thread == queuedId) queuedAfterBody = bodySeen;
    }
    EXPECT_TRUE(queuedAfterBody);

    const auto later = session.lock();
    EXPECT_FALSE(later.stop().requested());
}

// The program ends at once, as a failure, when fn has not returned within
// `limit`: a hang shows as a failed test, not as a suite that never ends.
template <class Fn>
void FailIfHung(const char* what, std::chrono::milliseconds limit, Fn&& fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> l(m);
        if (cv.wait_for(l, limit, [&] { return done; })) return;
        std::fprintf(stderr, "FAILED: %s hung (no end within %lld ms)\n", what, static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    });
    fn();
    {
        std::lock_guard<std::mutex> l(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
}

// The owner's destructor closes the frame while a StopStream on another thread
// has begun and waits for the session lock (held there by the kit until the
// destructor's stop runs): that stop then leaves the frame without running the
// class's stop, and only then do the members declared after the frame go. Were
// the destructor's stop to finish first, the waiting stop would run the class's
// stop on those members (in the classes, a command owner's close on a destroyed
// gate, which hangs).
TEST(SessionFrame, TheDestructorClosesTheFrameBeforeAnyMemberGoes) {
    struct Seen {
        std::atomic<bool> membersGone{false};
        std::atomic<int> bodies{0};
        std::atomic<int> bodiesAfterMembersWent{0};
    };
    // A member declared after the frame, as the classes' gates and thread owners are.
    struct Member {
        Seen* seen;
        ~Member() { seen->membersGone = true; }
    };
    struct Owner {
        Owner(Seen* s, kit::ScopedFrameProbe* p) : seen(s), probe(p) {}
        Seen* const seen;  // before the frame: lives as long as it does
        kit::ScopedFrameProbe* const probe;
        vor::SessionFrame frame;
        vor::OneShotThreads commands;
        Member member{seen};

        void body() {
            if (seen->membersGone) {
                ++seen->bodiesAfterMembersWent;
                return;
            }
            ++seen->bodies;
            commands.close();
            commands.stop();
        }
        void StopStream() {
            frame.stop([this](const vor::StopWindow&) { body(); });
        }
        ~Owner() {
            frame.close([this](const vor::StopWindow&) {
                probe->release();  // the held stop goes on to the lock now
                body();
            });
        }
    };

    for (int i = 0; i < 5; ++i) {
        Seen seen;
        kit::ScopedFrameProbe probe({.holdMs = 60000});  // until the destructor lets it go
        auto owner = std::make_unique<Owner>(&seen, &probe);
        std::thread other([o = owner.get()] { o->StopStream(); });
        ASSERT_TRUE(probe.awaitCounted(1));
        FailIfHung("the destruction", 10s * kit::kSlow, [&] { owner.reset(); });
        other.join();
        EXPECT_EQ(seen.bodiesAfterMembersWent.load(), 0) << "cycle " << i;
        EXPECT_EQ(seen.bodies.load(), 1) << "cycle " << i;  // the destructor's own
    }

    // A stop after the frame is closed runs no body, and an operation that
    // enters it begins stopped.
    vor::SessionFrame frame;
    frame.close([](const vor::StopWindow&) {});
    bool ran = false;
    frame.stop([&](const vor::StopWindow&) { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(frame.lock().stop().requested());
    EXPECT_TRUE(frame.call().stop().requested());
}

// The order within one hold of a frame's lock: the body notes "stop" and begins
// a start on another thread that waits for the lock ("start" once it has it);
// what runs after the body under the same hold notes "rest", having left the
// start room to come in, were the lock let go between.
class HoldOrder {
public:
    explicit HoldOrder(vor::SessionFrame& session) : m_session(session) {}
    ~HoldOrder() {
        if (m_start.joinable()) m_start.join();
    }
    void body() {
        note("stop");
        m_start = std::thread([this] {
            m_startAtLock = true;
            const auto lock = m_session.lock();
            m_startStopped = lock.stop().requested();
            note("start");
        });
        EXPECT_TRUE(kit::waitFor([&] { return m_startAtLock.load(); }));
    }
    void rest() {
        std::this_thread::sleep_for(50ms);
        note("rest");
    }
    // Whether the start began stopped; once it has run.
    bool startStopped() {
        if (m_start.joinable()) m_start.join();
        return m_startStopped;
    }
    // Once the start has run.
    std::vector<std::string> order() {
        if (m_start.joinable()) m_start.join();
        std::lock_guard<std::mutex> l(m_mutex);
        return m_order;
    }

private:
    void note(const char* what) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_order.push_back(what);
    }
    vor::SessionFrame& m_session;
    std::mutex m_mutex;
    std::vector<std::string> m_order;
    std::atomic<bool> m_startAtLock{false};
    bool m_startStopped = false;
    std::thread m_start;
};

// restart: the old session ends as a stop ends it (the operation that holds the
// lock stopped, the body with its window under the lock), then the rest runs
// under the same hold, with the operation's own signal: an operation waiting for
// the lock (a StartStream on another thread) comes after it, never between, and
// is not cut. The rest's signal is raised only by a stop that begins meanwhile.
TEST(SessionFrame, RestartEndsTheSessionAndGoesOnUnderTheSameHold) {
    vor::SessionFrame session;
    std::atomic<bool> opHolds{false}, opStopped{false};
    std::thread op([&] {
        auto lock = session.lock();
        opHolds = true;
        opStopped = !lock.stop().sleepMs(20000);
    });
    while (!opHolds) std::this_thread::sleep_for(1ms);

    HoldOrder order(session);
    bool restStopped = true;
    const int result = session.restart([&](const vor::StopWindow&) { order.body(); },
                                       [&](const vor::SessionFrame::Held& lock) {
                                           restStopped = lock.stop().requested();
                                           order.rest();
                                           return 7;
                                       });
    op.join();
    EXPECT_EQ(result, 7);
    EXPECT_TRUE(opStopped.load());
    EXPECT_FALSE(restStopped);
    EXPECT_EQ(order.order(), (std::vector<std::string>{"stop", "rest", "start"}));
    EXPECT_FALSE(order.startStopped());

    // A stop that begins while the restart ends the old session stops the rest,
    // and runs after it.
    const kit::ScopedFrameProbe probe({});
    std::thread stopper;
    bool restSawTheStop = false;
    session.restart(
        [&](const vor::StopWindow&) {
            stopper = std::thread([&] { session.stop([](const vor::StopWindow&) {}); });
            EXPECT_TRUE(probe.awaitCounted(1));
        },
        [&](const vor::SessionFrame::Held& lock) { restSawTheStop = lock.stop().requested(); });
    stopper.join();
    EXPECT_TRUE(restSawTheStop);
}

// A restart cuts what is under way when it begins and no more: the operations
// without the lock, and one that takes the lock while the restart waits for it,
// but not one that enters behind it.
TEST(SessionFrame, ARestartCutsWhatIsUnderWayAndNoMore) {
    vor::SessionFrame session;
    const auto call = session.call();
    std::atomic<bool> behindIn{false};
    bool behindStopped = true;
    std::thread behind;
    session.restart(
        [&](const vor::StopWindow&) {
            behind = std::thread([&] {
                auto lock = session.lock();
                behindIn = true;
                behindStopped = lock.stop().requested();
            });
        },
        [] {});
    EXPECT_TRUE(call.stop().requested());
    behind.join();
    EXPECT_TRUE(behindIn.load());
    EXPECT_FALSE(behindStopped);
}

// A body that throws still leaves the frame: the lock is free, an operation
// after it runs uncut, and the destructor does not wait for a stop that is gone.
TEST(SessionFrame, AThrowingBodyLeavesTheFrame) {
    auto session = std::make_unique<vor::SessionFrame>();
    EXPECT_THROW(session->stop([](const vor::StopWindow&) { throw std::runtime_error("stop"); }), std::runtime_error);
    EXPECT_THROW(session->restart([](const vor::StopWindow&) { throw std::runtime_error("restart"); }, [] {}),
                 std::runtime_error);
    EXPECT_THROW(session->restart([](const vor::StopWindow&) {}, [] { throw std::runtime_error("rest"); }),
                 std::runtime_error);
    EXPECT_FALSE(session->call().stop().requested());
    // The lock is free: an operation on another thread takes it at once. (One
    // that does not is left waiting with the frame, so the test fails, not hangs.)
    std::atomic<bool> took{false};
    std::atomic<bool> stopped{true};
    std::thread op([&took, &stopped, frame = session.get()] {
        const auto lock = frame->lock();
        stopped = lock.stop().requested();
        took = true;
    });
    if (!kit::waitFor([&] { return took.load(); }, kEndsAtOnce)) {
        ADD_FAILURE() << "the session lock is still held";
        op.detach();
        (void)session.release();
        return;
    }
    op.join();
    EXPECT_FALSE(stopped.load());
    const auto t0 = Clock::now();
    session.reset();
    EXPECT_LT(Clock::now() - t0, kEndsAtOnce);
}

// stop(lock, body): an operation that holds the lock ends a session or stream
// under that hold. It cuts the operations without the lock, not its own: the
// operation goes on uncut, and a start waiting for the lock comes after the
// whole operation. A stop that begins during the body cuts its wait at once and
// stops the operation; that stop runs once the operation lets go.
TEST(SessionFrame, AStopUnderTheOperationsOwnHold) {
    kit::ScopedLimits longStop({.stopMs = 20000});
    vor::SessionFrame session;
    HoldOrder order(session);
    bool ownStopped = true;
    std::optional<vor::SessionFrame::Call> unlocked;
    unlocked.emplace(session);
    {
        const auto lock = session.lock();
        session.stop(lock, [&](const vor::StopWindow&) { order.body(); });
        ownStopped = lock.stop().requested();
        order.rest();
    }
    EXPECT_FALSE(ownStopped);
    EXPECT_TRUE(unlocked->stop().requested());
    unlocked.reset();
    EXPECT_EQ(order.order(), (std::vector<std::string>{"stop", "rest", "start"}));
    EXPECT_FALSE(order.startStopped());

    std::thread stopper;
    bool cut = false, stopSeen = false;
    std::atomic<bool> stopRan{false};
    const auto t0 = Clock::now();
    {
        const auto lock = session.lock();
        session.stop(lock, [&](const vor::StopWindow& w) {
            stopper = std::thread([&] { session.stop([&](const vor::StopWindow&) { stopRan = true; }); });
            cut = !w.cut.sleepUntil(w.until);
        });
        stopSeen = lock.stop().requested();
        EXPECT_FALSE(stopRan.load());
    }
    stopper.join();
    EXPECT_TRUE(cut);
    EXPECT_LT(Clock::now() - t0, kEndsAtOnce);
    EXPECT_TRUE(stopSeen);
    EXPECT_TRUE(stopRan.load());
}

// reach: an operation that holds the lock while a thread of its own waits on a
// signal of the class's (a search joining its receive thread) is ended by a stop
// that begins, or had begun, while the guard lives; once it is gone, a stop
// leaves that signal alone.
TEST(SessionFrame, AStopReachesASignalAnOperationWaitsOnUnderTheLock) {
    vor::SessionFrame session;
    vor::StopSignal mine;
    std::atomic<bool> waiting{false};
    bool ended = false;
    std::thread op([&] {
        auto lock = session.lock();
        const auto reach = lock.reach(mine);
        waiting = true;
        ended = !mine.sleepMs(20000);  // the thread of its own, joined at once
    });
    while (!waiting) std::this_thread::sleep_for(1ms);
    const auto t0 = Clock::now();
    session.stop([](const vor::StopWindow&) {});
    EXPECT_LT(Clock::now() - t0, kEndsAtOnce);
    op.join();
    EXPECT_TRUE(ended);

    // Reached once a stop waits for the lock: raised at once.
    mine.reset();
    const kit::ScopedFrameProbe probe({});
    std::optional<vor::SessionFrame::Held> lock;
    lock.emplace(session);
    std::thread stopper([&] { session.stop([](const vor::StopWindow&) {}); });
    ASSERT_TRUE(probe.awaitCounted(1));
    {
        const auto reach = lock->reach(mine);
        EXPECT_TRUE(mine.requested());
    }
    lock.reset();
    stopper.join();

    // Not reached any more.
    mine.reset();
    session.stop([](const vor::StopWindow&) {});
    EXPECT_FALSE(mine.requested());
}

// call: operations that wait without the lock, which no stop waits for. A stop
// that has come and gone before their waits look still ends them; a call begun while a stop runs, or once the frame is closed, is stopped
// from the start; one begun after a stop has ended is left alone.
TEST(SessionFrame, AStopReachesEveryCallUnderWayWithoutTheLock) {
    SocketPair mute;  // a device that never answers
    auto waitsOnTheDevice = [&](const vor::StopSignal& stop) {
        uint8_t b;
        const auto t0 = Clock::now();
        EXPECT_EQ(vor::ReadExactly(mute.ours(), &b, 1, Clock::now() + 2 * kEndsAtOnce, stop), ReadResult::Stopped);
        EXPECT_LT(Clock::now() - t0, kEndsAtOnce);
    };
    vor::SessionFrame session;
    std::optional<vor::SessionFrame::Call> duringStop;
    {
        const auto search = session.call();
        const auto settings = session.call();
        session.stop([&](const vor::StopWindow&) { duringStop.emplace(session); });
        waitsOnTheDevice(search.stop());
        waitsOnTheDevice(settings.stop());
    }
    waitsOnTheDevice(duringStop->stop());
    duringStop.reset();
    {
        const auto later = session.call();
        EXPECT_FALSE(later.stop().requested());
    }
    session.close([](const vor::StopWindow&) {});
    const auto afterClose = session.call();
    EXPECT_TRUE(afterClose.stop().requested());
}

// A session thread's wait under a lock the stop's body takes: a stop raises it
// as it begins, before the body; the probe that holds operations' calls and
// records them neither holds nor sees it.
TEST(SessionFrame, AThreadsCallIsRaisedAsAStopBeginsAndIsNoOperation) {
    vor::SessionFrame session;
    kit::ScopedFrameProbe probe({.record = true, .holdCalls = true});
    probe.takeEvents();
    bool raisedBeforeTheBody = false;
    {
        const auto keepAlive = session.threadCall();  // would wait for release() if held
        EXPECT_FALSE(keepAlive.stop().requested());
        for (const auto& e : probe.takeEvents()) EXPECT_NE(e.point, vor::FramePoint::CallBegun);
        session.stop([&](const vor::StopWindow&) { raisedBeforeTheBody = keepAlive.stop().requested(); });
    }
    EXPECT_TRUE(raisedBeforeTheBody);
    EXPECT_FALSE(session.threadCall().stop().requested());  // after the stop: uncut
    probe.release();
}

}  // namespace
