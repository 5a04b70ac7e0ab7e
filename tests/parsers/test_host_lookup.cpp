// The program's one name lookup: whose lookup answers, callers of a name
// sharing one held lookup and each leaving it on its own stop or limit, a
// lookup every caller left not joined again (and how many of them run), the
// kit's connect to a name that is held, and a session's host, looked up once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "base/HostLookup.h"
#include "base/SessionHost.h"
#include "base/SessionKit.h"
#include "base/SysLayer.h"
#include "tests/kit/HeldNames.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/Wait.h"
#include "tests/parsers/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vor::LookupResult;

std::string dotted(const in_addr& a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

TEST(HostLookup, WhoseLookupAnswers) {
    std::vector<std::string> asked;  // of the process's lookup, on its lookups' threads one at a time
    std::mutex mu;
    vor::SetHostLookup([&](const std::string& host, in_addr* out) {
        std::lock_guard<std::mutex> l(mu);
        asked.push_back(host);
        return host == "cam.test" && ::inet_pton(AF_INET, "10.0.0.1", out) == 1;
    });
    const vor::HostLookupFn own = [](const std::string&, in_addr* out) { return ::inet_pton(AF_INET, "10.0.0.2", out) == 1; };
    const struct {
        const char* name;
        std::string host;
        vor::HostLookupFn lookup;
        LookupResult result;
        std::string address;
        bool processAsked;
    } cases[] = {
        {"a dotted address, at once", "192.168.1.10", {}, LookupResult::Found, "192.168.1.10", false},
        {"no host", "", {}, LookupResult::NotFound, "", false},
        {"a name, by the process's lookup", "cam.test", {}, LookupResult::Found, "10.0.0.1", true},
        {"a name it does not know", "nobody.test", {}, LookupResult::NotFound, "", true},
        {"a name, by the caller's own lookup", "own.test", own, LookupResult::Found, "10.0.0.2", false},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> l(mu);
            asked.clear();
        }
        in_addr a{};
        EXPECT_EQ(vor::LookupHost(c.host, c.lookup, vor::LookupWait{}, &a), c.result) << c.name;
        if (c.result == LookupResult::Found) {
            EXPECT_EQ(dotted(a), c.address) << c.name;
        }
        std::lock_guard<std::mutex> l(mu);
        EXPECT_EQ(asked, c.processAsked ? std::vector<std::string>{c.host} : std::vector<std::string>{}) << c.name;
    }
    vor::SetHostLookup({});
    in_addr a{};
    EXPECT_EQ(vor::LookupHost("localhost", {}, vor::LookupWait{}, &a), LookupResult::Found) << "the system's again";
    EXPECT_EQ(dotted(a), "127.0.0.1");
}

// Four callers of one name held by its name server: one lookup for all while
// one of them waits on it, each caller leaving on its own stop (its
// descriptor, its flag, its limit) while the one without any waits on; let
// go, the lookup answers that one.
TEST(HostLookup, CallersShareAHeldLookupAndEachLeavesOnItsOwnStop) {
    const kit::ScopedHeldLookup held;
    const std::string name = "shared.held.test";
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    std::atomic<bool> cancel{false};
    constexpr auto kLimit = 200ms;
    struct Caller {
        vor::LookupWait wait;
        std::atomic<bool> done{false};
        LookupResult result = LookupResult::NotFound;
        in_addr addr{};
        Clock::time_point begun, ended;
        std::thread thread;
        ~Caller() {
            if (thread.joinable()) thread.join();
        }
    } byWake, byFlag, byLimit, patient;
    // On every way out, the held lookup is let go before the callers are joined.
    const struct Release {
        kit::HeldNames& names;
        ~Release() { names.release(); }
    } release{*held.names};
    byWake.wait.wakeFd = wake;
    byFlag.wait.cancel = &cancel;
    kit::Lateness lateness;
    const auto call = [&name, kLimit](Caller* c, bool isLimit) {
        c->thread = std::thread([c, &name, kLimit, isLimit] {
            c->begun = Clock::now();
            vor::LookupWait w = c->wait;
            if (isLimit) w.until = c->begun + kLimit;
            c->result = vor::LookupHost(name, {}, w, &c->addr);
            c->ended = Clock::now();
            c->done = true;
        });
    };
    // The patient caller first: the others join a lookup it waits on.
    call(&patient, false);
    ASSERT_TRUE(held->awaitAsked(name));
    for (Caller* c : {&byWake, &byFlag, &byLimit}) call(c, c == &byLimit);

    const auto stopped = [&](Caller& c, Clock::time_point at, const char* what) {
        c.thread.join();
        EXPECT_EQ(c.result, LookupResult::GivenUp) << what;
        EXPECT_LT(c.ended - at, lateness.stopBound()) << what << ": " << lateness.told();
    };
    byLimit.thread.join();
    EXPECT_EQ(byLimit.result, LookupResult::GivenUp);
    EXPECT_GE(byLimit.ended - byLimit.begun, kLimit);
    EXPECT_LT(byLimit.ended - byLimit.begun, kLimit + lateness.stopBound()) << lateness.told();
    const uint64_t one = 1;
    lateness.restart();
    auto at = Clock::now();
    ASSERT_EQ(::write(wake, &one, sizeof one), 8);
    stopped(byWake, at, "the wake descriptor");
    lateness.restart();
    at = Clock::now();
    cancel = true;
    stopped(byFlag, at, "the cancel flag");
    EXPECT_FALSE(patient.done) << "a caller with no stop waits for the answer";

    // A caller stopped already starts no lookup of a name of its own.
    in_addr a{};
    EXPECT_EQ(vor::LookupHost("another.held.test", {}, vor::LookupWait{.wakeFd = wake}, &a), LookupResult::GivenUp);

    ASSERT_TRUE(held->release());
    patient.thread.join();
    EXPECT_EQ(patient.result, LookupResult::Found);
    EXPECT_EQ(dotted(patient.addr), "127.0.0.1");
    EXPECT_EQ(held->timesAsked(name), 1u) << "one lookup for every caller of the name";
    EXPECT_EQ(held->timesAsked("another.held.test"), 0u);
    ::close(wake);
}

// A tile stopped while its name's lookup hangs, started again once the name
// server is back: the held lookup every caller left is not joined, and the
// new start's own lookup finds the name at once.
TEST(HostLookup, ALookupEveryCallerLeftIsNotJoined) {
    const kit::ScopedHeldLookup held;
    const std::string name = "left.held.test";
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    std::atomic<LookupResult> first{LookupResult::Found};
    std::jthread stopped([&] {
        in_addr a{};
        first = vor::LookupHost(name, {}, vor::LookupWait{.wakeFd = wake}, &a);
    });
    // On every way out, the held lookup is let go before the caller is joined.
    const struct Release {
        kit::HeldNames& names;
        ~Release() { names.release(); }
    } release{*held.names};
    ASSERT_TRUE(held->awaitAsked(name));
    const uint64_t one = 1;
    ASSERT_EQ(::write(wake, &one, sizeof one), 8);
    stopped.join();
    ASSERT_EQ(first, LookupResult::GivenUp);

    held->answerFromNow();
    kit::Lateness lateness;
    in_addr a{};
    const auto t0 = Clock::now();
    EXPECT_EQ(vor::LookupHost(name, {}, vor::LookupWait{.until = t0 + kit::kWaitLimit}, &a), LookupResult::Found);
    const auto took = Clock::now() - t0;
    EXPECT_LT(took, lateness.stopBound()) << "found after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                          << " ms; " << lateness.told();
    EXPECT_EQ(dotted(a), "127.0.0.1");
    EXPECT_EQ(held->timesAsked(name), 2u) << "a lookup of its own";
    EXPECT_TRUE(held->awaitHolding(1)) << "the old lookup runs out on its own";
    ::close(wake);
}

// A caller that gives up and asks again in a quick loop against a name server
// that never answers: a new lookup while fewer than the bound run, then the
// newest one joined; the host holds no more threads than the bound.
TEST(HostLookup, LookupsLeftBehindAreBoundedPerHost) {
    const kit::ScopedHeldLookup held;
    const std::string name = "loop.held.test";
    const struct Release {
        kit::HeldNames& names;
        ~Release() { names.release(); }
    } release{*held.names};
    constexpr int kTries = 40;
    int givenUp = 0;
    for (int i = 0; i < kTries; ++i) {
        in_addr a{};
        const auto until = Clock::now() + 5ms;
        givenUp += vor::LookupHost(name, {}, vor::LookupWait{.until = until}, &a) == LookupResult::GivenUp;
    }
    EXPECT_EQ(givenUp, kTries);
    ASSERT_TRUE(held->awaitHolding(vor::kMaxLookupsPerHost));
    EXPECT_EQ(held->timesAsked(name), static_cast<size_t>(vor::kMaxLookupsPerHost));

    // Let go, the lookups end, and the host starts afresh.
    ASSERT_TRUE(held->release());
    in_addr a{};
    EXPECT_EQ(vor::LookupHost(name, {}, vor::LookupWait{}, &a), LookupResult::Found);
}

// The kit's connect to a device given by a name whose lookup is held: it ends
// at its limit, or at once on its stop, as a failed connect; no connection is
// made once the lookup is let go, and the next connect to the name goes ahead.
TEST(HostLookup, AConnectToAHeldNameEndsAtItsLimitOrOnItsStop) {
    kit::LoopbackServer server;
    const kit::ScopedHeldLookup held;
    kit::Lateness lateness;
    constexpr int kLimitMs = 300;
    {
        const int s = SysSocketCreate();
        testlog::LogCapture log;
        const auto t0 = Clock::now();
        EXPECT_EQ(SysConnectServerWake(s, "limit.held.test", server.port(), nullptr, -1, kLimitMs), -1);
        const auto took = Clock::now() - t0;
        EXPECT_GE(took, std::chrono::milliseconds(kLimitMs)) << "the lookup counts against the connect limit";
        EXPECT_LT(took, std::chrono::milliseconds(kLimitMs) + lateness.stopBound()) << lateness.told();
        EXPECT_EQ(log.text(), "Cannot Connect the server!n\n");
        EXPECT_EQ(::fcntl(s, F_GETFD), -1) << "the socket is closed";
    }
    {
        const int s = SysSocketCreate();
        testlog::LogCapture log;
        std::atomic<bool> cancel{false};
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        int result = 0;
        Clock::time_point ended;
        std::thread connecting([&] {
            result = SysConnectServerWake(s, "stop.held.test", server.port(), &cancel, wake);  // the 15 s limit
            ended = Clock::now();
        });
        ASSERT_TRUE(held->awaitAsked("stop.held.test"));
        lateness.restart();
        const auto at = Clock::now();
        cancel = true;
        const uint64_t one = 1;
        ASSERT_EQ(::write(wake, &one, sizeof one), 8);
        connecting.join();
        EXPECT_EQ(result, -1);
        EXPECT_LT(ended - at, lateness.stopBound()) << lateness.told();
        ::close(wake);
    }
    ASSERT_TRUE(held->release());
    EXPECT_EQ(server.connectionCount(), 0u) << "a lookup let go connects nobody";

    const int s = SysSocketCreate();
    testlog::LogCapture log;
    EXPECT_EQ(SysConnectServerWake(s, "stop.held.test", server.port(), nullptr, -1), 0);
    EXPECT_EQ(log.text(), "Connect to 127.0.0.1 on " + std::to_string(server.port()) + ".\n");
    EXPECT_NE(server.waitConnection(0), nullptr);
    SysCloseSocket(s);
}

// A connect to a name whose wait is already cut gives up at once and starts no
// lookup, a stop's courtesy connect (takeWhatCompleted) too: the sign-off of a
// session goes to the address the session found (SessionHost), and one that
// never found one has nothing to sign off from.
TEST(HostLookup, ACutConnectToANameStartsNoLookup) {
    kit::LoopbackServer server;
    const kit::ScopedHeldLookup held;
    const std::atomic<bool> cut{true};
    for (const bool courtesy : {true, false}) {
        const int s = SysSocketCreate();
        EXPECT_EQ(SysConnectServerWake(s, "cut.held.test", server.port(), &cut, -1, -1, courtesy), -1) << courtesy;
    }
    EXPECT_EQ(held->timesAsked("cut.held.test"), 0u) << "a cut caller starts no lookup";
    EXPECT_EQ(server.connectionCount(), 0u);
}

// The lookup of every caller that gives none, answering *.session.test with
// the loopback address and counting the questions, for the object's life.
class CountedLookup {
public:
    CountedLookup() {
        vor::SetHostLookup([this](const std::string& host, in_addr* out) {
            std::lock_guard<std::mutex> l(m_mu);
            m_asked.push_back(host);
            return host.ends_with(".session.test") && ::inet_pton(AF_INET, "127.0.0.1", out) == 1;
        });
    }
    ~CountedLookup() { vor::SetHostLookup({}); }
    CountedLookup(const CountedLookup&) = delete;
    CountedLookup& operator=(const CountedLookup&) = delete;
    size_t asked() {
        std::lock_guard<std::mutex> l(m_mu);
        return m_asked.size();
    }

private:
    std::mutex m_mu;
    std::vector<std::string> m_asked;
};

// A session's connections in turn, each with the lookups asked by then: each
// name (the device's, a server's) is asked for once a session, again for a new
// session, never for a dotted address; a name that did not answer leaves nothing
// kept, and the next connection asks again.
TEST(SessionHost, ASessionLooksItsNameUpOnce) {
    kit::LoopbackServer server;
    CountedLookup lookup;
    const vor::StopSignal never;
    vor::SessionHost host;
    const struct {
        const char* name;
        const char* set;  // a new session with this host first; null: the same session
        int result;
        size_t asked;  // lookups asked so far
        const char* other = nullptr;  // a connection to this host of the session, not the device
    } steps[] = {
        {"the session's first connection", "cam.session.test", 0, 1},
        {"its second connection", nullptr, 0, 1},
        {"a server it finds the device through", nullptr, 0, 2, "server.session.test"},
        {"its third connection", nullptr, 0, 2},
        {"the server again", nullptr, 0, 2, "server.session.test"},
        {"a new session of the same name", "cam.session.test", 0, 3},
        {"its second connection", nullptr, 0, 3},
        {"the server, new to this session", nullptr, 0, 4, "server.session.test"},
        {"a session given a dotted address", "127.0.0.1", 0, 4},
        {"a session whose name does not answer", "nowhere.test", -1, 5},
        {"its next connection asks again", nullptr, -1, 6},
    };
    size_t connections = 0;
    for (const auto& step : steps) {
        if (step.set) host.set(step.set);
        const int s = SysSocketCreate();
        testlog::LogCapture log;
        const int r = step.other ? host.connect(s, step.other, server.port(), never) : host.connect(s, server.port(), never);
        EXPECT_EQ(r, step.result) << step.name;
        EXPECT_EQ(lookup.asked(), step.asked) << step.name;
        if (step.result == 0) {
            EXPECT_EQ(log.text(), "Connect to 127.0.0.1 on " + std::to_string(server.port()) + ".\n") << step.name;
            EXPECT_NE(server.waitConnection(connections++), nullptr) << step.name;
            SysCloseSocket(s);
        } else {
            EXPECT_EQ(log.text(), "Cannot Connect the server!n\n") << step.name;
            EXPECT_EQ(::fcntl(s, F_GETFD), -1) << step.name << ": the socket is closed";
        }
    }
    EXPECT_EQ(host.name(), "nowhere.test");
}

// A stop's courtesy connect, cut, with the name server gone silent: it goes
// to the address the session's first connection found, asking nothing; a
// session whose name never answered gives up at once, starting no lookup.
TEST(SessionHost, ACutSignOffGoesToTheSessionsAddress) {
    kit::LoopbackServer server;
    testlog::LogCapture log;
    vor::SessionHost host;
    {
        const CountedLookup lookup;
        host.set("signoff.session.test");
        const vor::StopSignal never;
        const int s = SysSocketCreate();
        ASSERT_EQ(host.connect(s, server.port(), never), 0);
        ASSERT_NE(server.waitConnection(0), nullptr);
        SysCloseSocket(s);
    }
    const kit::ScopedHeldLookup held;
    const struct Release {
        kit::HeldNames& names;
        ~Release() { names.release(); }
    } release{*held.names};
    vor::StopSignal cut;
    cut.request();
    const vor::StopWindow w{cut, vor::DeadlineAfterMs(vor::Limits().stopMs.load())};
    const int s = SysSocketCreate();
    EXPECT_EQ(host.connect(s, server.port(), w), 0);
    EXPECT_NE(server.waitConnection(1), nullptr) << "the listener took the sign-off's connection";
    SysCloseSocket(s);
    EXPECT_EQ(held->timesAsked("signoff.session.test"), 0u);

    vor::SessionHost unanswered;
    unanswered.set("never.session.test");
    const vor::StopSignal notCut;
    const vor::StopWindow open{notCut, vor::DeadlineAfterMs(vor::Limits().stopMs.load())};
    const int t = SysSocketCreate();
    kit::Lateness lateness;
    const auto t0 = Clock::now();
    EXPECT_EQ(unanswered.connect(t, server.port(), open), -1);
    EXPECT_LT(Clock::now() - t0, lateness.stopBound()) << lateness.told();
    EXPECT_EQ(::fcntl(t, F_GETFD), -1) << "the socket is closed";
    EXPECT_EQ(held->timesAsked("never.session.test"), 0u) << "no lookup started";
    EXPECT_EQ(server.connectionCount(), 2u);
}

// A connection waiting on the session's name ends on its stop; one whose
// lookup answers after a new session began (the same name) connects, but its
// address is not the new session's: the new session asks again.
TEST(SessionHost, AConnectWaitingOnTheNameEndsOnItsStopAndLeavesNothingToALaterSession) {
    kit::LoopbackServer server;
    testlog::LogCapture log;
    const kit::ScopedHeldLookup held;
    const std::string name = "moved.session.test";
    vor::SessionHost host;
    host.set(name);
    struct Connect {
        vor::StopSignal stop;
        int sock = SysSocketCreate();
        std::atomic<int> result{1};
        Clock::time_point ended;
        std::jthread thread;
    } stopped, late;
    const struct Release {
        kit::HeldNames& names;
        ~Release() { names.release(); }
    } release{*held.names};
    const auto start = [&](Connect& c) {
        c.thread = std::jthread([&] {
            c.result = host.connect(c.sock, server.port(), c.stop);
            c.ended = Clock::now();
        });
    };
    start(stopped);
    ASSERT_TRUE(held->awaitAsked(name));
    kit::Lateness lateness;
    const auto at = Clock::now();
    stopped.stop.request();
    stopped.thread.join();
    EXPECT_EQ(stopped.result, -1);
    EXPECT_LT(stopped.ended - at, lateness.stopBound()) << lateness.told();
    EXPECT_EQ(::fcntl(stopped.sock, F_GETFD), -1) << "the socket is closed";

    start(late);
    ASSERT_TRUE(held->awaitHolding(2)) << "a lookup of its own: the stopped one's caller left it";
    host.set(name);
    ASSERT_TRUE(held->release());
    late.thread.join();
    EXPECT_EQ(late.result, 0) << "the earlier session's connection goes ahead";
    SysCloseSocket(late.sock);
    EXPECT_EQ(held->timesAsked(name), 2u);

    const vor::StopSignal never;
    const int s = SysSocketCreate();
    EXPECT_EQ(host.connect(s, server.port(), never), 0);
    EXPECT_EQ(held->timesAsked(name), 3u) << "the new session asks again";
    SysCloseSocket(s);
}

}  // namespace
