// Two client instances (the program and a "device") against the fake rendezvous
// server and relay on loopback, on a shrunk clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "p2p/NatClient.h"
#include "p2p/wz_nat.h"
#include "tests/fakes/P2pFakes.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/HeldNames.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/Ports.h"
#include "tests/kit/Wait.h"

namespace {

using namespace std::chrono_literals;
using kit::Bytes;
using kit::ByteWriter;
using p2p::NatClientState;
using p2p::NatConfig;

// 1 s of the client's clock is 50 ms (more under the sanitizers, whose threads
// start slowly: the client's shortest window is 3 s).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kScale = 0.2;
#else
constexpr double kScale = 0.05;
#endif
std::chrono::milliseconds clientSeconds(double s) { return std::chrono::milliseconds(int(s * 1000 * kScale)); }
// Long enough for any of the client's own time limits (60 of its seconds) to pass,
// and the kit's wait limit on top.
const std::chrono::milliseconds kWait = clientSeconds(60) + kit::kWaitLimit;

struct Events {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<int> connected;
    std::vector<std::pair<int, int>> closed;
    std::vector<std::pair<int, Bytes>> data;
    std::vector<std::tuple<int, int, Bytes>> typed;
    std::vector<std::tuple<int, int, int, Bytes>> fragmented;
    std::vector<std::pair<int, int>> loginResults;
    std::vector<std::string> logins;
    int loginAnswer = -99;  // -99: no login check installed

    template <class P>
    bool wait(P p, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, timeout, [&] { return p(); });
    }
    template <class F>
    void add(F f) {
        {
            std::lock_guard<std::mutex> lk(mu);
            f();
        }
        cv.notify_all();
    }
    void reset() {
        std::lock_guard<std::mutex> lk(mu);
        connected.clear();
        closed.clear();
    }
    p2p::NatCallbacks callbacks() {
        p2p::NatCallbacks c;
        c.connected = [this](int id) { add([&] { connected.push_back(id); }); };
        c.closed = [this](int id, int reason) { add([&] { closed.push_back({id, reason}); }); };
        c.data = [this](int id, const uint8_t* d, int n) { add([&] { data.push_back({id, Bytes(d, d + n)}); }); };
        c.typedData = [this](int id, int t, const uint8_t* d, int n) {
            add([&] { typed.push_back({id, t, Bytes(d, d + n)}); });
        };
        c.fragmentedData = [this](int id, int t, int e, const uint8_t* d, int n) {
            add([&] { fragmented.push_back({id, t, e, Bytes(d, d + n)}); });
        };
        if (loginAnswer != -99)
            c.loginCheck = [this](int, const char* user, const char* passwd) {
                add([&] { logins.push_back(std::string(user) + "/" + passwd); });
                return loginAnswer;
            };
        c.loginResult = [this](int id, int ret) { add([&] { loginResults.push_back({id, ret}); }); };
        return c;
    }
};

NatConfig config(bool incoming, std::vector<std::string> lan = {}) {
    NatConfig c;
    c.timeScale = kScale;
    c.acceptIncoming = incoming;
    c.lanInterfaces = std::move(lan);
    c.localIpInterfaces = {"lo"};
    c.bindAddress = htonl(INADDR_LOOPBACK);
    return c;
}

Bytes pattern(size_t n) { return kit::Ramp(n, 1, 13); }

// A socket of its own, for datagrams from a stranger.
struct Stranger {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ~Stranger() { ::close(fd); }
    void send(const Bytes& b, uint16_t port) const {
        const sockaddr_in to = kit::LoopbackAddress(port);
        ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
};

class P2pClient : public ::testing::Test {
protected:
    fakes::P2pServerFake server;
    Events ea, eb;
    NatClientState a, b;  // a: the program; b: the device "DEV1"

    void startDevice(NatConfig c = config(true)) {
        ASSERT_EQ(b.Start("127.0.0.1", server.port(), "DEV1", 0, eb.callbacks(), c), 1);
    }
    void startClient(NatConfig c = config(false)) {
        ASSERT_EQ(a.Start("127.0.0.1", server.port(), nullptr, 0, ea.callbacks(), c), 1);
    }
    void startBoth(NatConfig ca = config(false), NatConfig cb = config(true)) {
        startDevice(cb);
        startClient(ca);
        ASSERT_TRUE(kit::waitFor([&] { return a.GetStatus() == 1 && b.GetStatus() == 1; }, kWait));
    }
    // The program connects to the device; both sides report the connection.
    std::pair<int, int> connectPair() {
        const int id = a.Connect("DEV1", 1);
        EXPECT_GT(id, 0);
        EXPECT_TRUE(eb.wait([&] { return !eb.connected.empty(); }));
        EXPECT_TRUE(ea.wait([&] { return !ea.connected.empty(); }));
        std::lock_guard<std::mutex> lk(eb.mu);
        return {id, eb.connected.empty() ? 0 : eb.connected.front()};
    }
    // Source ports of the records' 1000 datagrams, as the server saw them.
    std::vector<uint16_t> queryPorts() const {
        std::vector<uint16_t> ports;
        for (const auto& d : server.received())
            if (d.id == 1000) ports.push_back(ntohs(d.from.sin_port));
        return ports;
    }
    bool waitConnectMsgid(const std::string& src, uint32_t msgid) const {
        return server.waitAny([&](const fakes::P2pDatagram& d) {
            kit::ByteReader r(d.bytes);
            return d.id == 1004 && r.text(8, 100) == src && r.le32(4) == msgid;
        }, kWait);
    }
};

TEST_F(P2pClient, StatusFollowsTheHeartbeat) {
    EXPECT_EQ(a.GetStatus(), -1);
    server.answerHeartbeats = false;
    startClient();
    ASSERT_TRUE(kit::waitFor([&] { return a.ownId() == "AUTO1"; }, kWait)) << "the id comes from the server";
    EXPECT_EQ(a.GetStatus(), 0);
    EXPECT_EQ(a.Connect("DEV1", 0), -1) << "no heartbeat answer yet";

    server.period = 0;  // a period of 0 keeps the current one
    server.answerHeartbeats = true;
    ASSERT_TRUE(kit::waitFor([&] { return a.GetStatus() == 1; }, kWait));
    EXPECT_EQ(a.heartbeatPeriod(), 30);
    server.period = 20;
    ASSERT_TRUE(kit::waitFor([&] { return a.heartbeatPeriod() == 20; }, kWait));

    // Silence for longer than period + 10 s makes the heartbeat stale.
    server.answerHeartbeats = false;
    ASSERT_TRUE(kit::waitFor([&] { return a.GetStatus() == 0; }, kWait));
    EXPECT_EQ(a.Connect("DEV1", 0), -1);
    a.Stop();
    EXPECT_EQ(a.GetStatus(), -1);
}

TEST_F(P2pClient, AnEmptyHostIsNotConnectedAndSendsNothing) {
    ASSERT_EQ(a.Start("", 8000, "ME", 0, ea.callbacks(), config(false)), 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a.GetStatus(), 0);
    EXPECT_EQ(a.Connect("DEV1", 0), -1);
    EXPECT_TRUE(server.received().empty());
}

TEST_F(P2pClient, AnUnresolvableHostGetsNoDatagram) {
    // What would go to the unspecified address lands on a loopback socket of that port.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = kit::LoopbackAddress(0);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &len);
    ASSERT_EQ(a.Start("no-such-host.invalid", ntohs(at.sin_port), nullptr, 0, ea.callbacks(), config(false)), 1);
    pollfd p{s, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 400), 0) << "a datagram arrived";
    EXPECT_EQ(a.GetStatus(), 0);
    ::close(s);
}

TEST_F(P2pClient, PublicPathCarriesDataBothWays) {
    startBoth();
    const auto [ida, idb] = connectPair();
    EXPECT_EQ(a.GetConnCount(), 1);
    EXPECT_EQ(b.GetConnCount(), 1);

    const Bytes full = pattern(1400);
    EXPECT_EQ(a.Send(ida, full.data(), 1400), 1412);
    EXPECT_EQ(a.Send(ida, nullptr, 0), 12);
    EXPECT_EQ(a.SendTyped(ida, 7, full.data(), 10), 22);
    EXPECT_EQ(b.Send(idb, full.data(), 3), 15);
    ASSERT_TRUE(eb.wait([&] { return eb.data.size() == 2 && eb.typed.size() == 1; }));
    ASSERT_TRUE(ea.wait([&] { return ea.data.size() == 1; }));
    {
        std::lock_guard<std::mutex> lk(eb.mu);
        EXPECT_EQ(eb.data[0].first, idb);
        EXPECT_EQ(eb.data[0].second, full);
        EXPECT_TRUE(eb.data[1].second.empty()) << "a 2003 with n = 0 reaches the data callback";
        EXPECT_EQ(std::get<1>(eb.typed[0]), 7);
        EXPECT_EQ(std::get<2>(eb.typed[0]), Bytes(full.begin(), full.begin() + 10));
        EXPECT_EQ(ea.data[0].second, Bytes(full.begin(), full.begin() + 3));
    }

    // Fragmented messages, acknowledged, in both callbacks.
    const Bytes big = pattern(20800);
    EXPECT_EQ(a.SendFragments(ida, 0, 0, big.data(), 20800, 1), 20800);
    EXPECT_EQ(a.SendFragments(ida, 3, 9, big.data(), 2601, 1), 2601);
    EXPECT_EQ(a.SendFragments(ida, 0, 0, big.data(), 0, 1), 0);
    ASSERT_TRUE(eb.wait([&] { return eb.data.size() == 3 && eb.fragmented.size() == 1; }));
    {
        std::lock_guard<std::mutex> lk(eb.mu);
        EXPECT_EQ(eb.data[2].second, big);
        EXPECT_EQ(std::get<1>(eb.fragmented[0]), 3);
        EXPECT_EQ(std::get<2>(eb.fragmented[0]), 9);
        EXPECT_EQ(std::get<3>(eb.fragmented[0]), Bytes(big.begin(), big.begin() + 2601));
    }
}

TEST_F(P2pClient, SendResultsAndLimits) {
    startBoth();
    const Bytes big = pattern(20801);
    struct Case {
        const char* name;
        int result;
        int expected;
    };
    // Before any connection: the record of a peer that never answers handshakes.
    server.forwardConnects = false;
    const int pending = a.Connect("DEV1", 0);
    ASSERT_GT(pending, 0);
    const std::vector<Case> cases = {
        {"1401 bytes, bad conn_id", a.Send(0, big.data(), 1401), -2},
        {"1401 bytes", a.Send(pending, big.data(), 1401), -2},
        {"conn_id 0", a.Send(0, big.data(), 10), -1},
        {"conn_id 101", a.Send(101, big.data(), 10), -1},
        {"not established", a.Send(pending, big.data(), 10), 0},
        {"typed with dtype 0", a.SendTyped(pending, 0, big.data(), 10), -3},
        {"fragments 20801", a.SendFragments(pending, 0, 0, big.data(), 20801, 0), -2},
        {"fragments conn_id 101", a.SendFragments(101, 0, 0, big.data(), 100, 0), -1},
        {"fragments not established", a.SendFragments(pending, 0, 0, big.data(), 100, 0), 0},
        {"login conn_id 0", a.Login(0, "u", "p"), -1},
        {"login not established", a.Login(pending, "u", "p"), 0},
        {"attach null", a.SetAttachParam(nullptr, 5), 0},
        {"attach 0 bytes", a.SetAttachParam(big.data(), 0), 0},
        {"attach 1025 bytes", a.SetAttachParam(big.data(), 1025), 0},
    };
    for (const auto& k : cases) EXPECT_EQ(k.result, k.expected) << k.name;
}

TEST_F(P2pClient, LoginIsDeniedWithoutACheckAndAnsweredWithOne) {
    startBoth();
    auto [ida, idb] = connectPair();
    EXPECT_GT(a.Login(ida, "admin", "pw"), 0);
    ASSERT_TRUE(ea.wait([&] { return ea.loginResults.size() == 1; }));
    EXPECT_EQ(ea.loginResults[0].second, 0) << "no check installed: denied";

    // A device with a check gets user and password and answers with its result.
    b.Stop();
    eb.loginAnswer = 5;
    eb.reset();
    startDevice();
    ASSERT_TRUE(kit::waitFor([&] { return b.GetStatus() == 1; }, kWait));
    a.Close(ida);
    ida = a.Connect("DEV1", 1);
    ASSERT_GT(ida, 0);
    EXPECT_GT(a.Login(ida, "admin", "pw"), 0);
    ASSERT_TRUE(ea.wait([&] { return ea.loginResults.size() == 2; }));
    EXPECT_EQ(ea.loginResults[1].second, 5);
    std::lock_guard<std::mutex> lk(eb.mu);
    EXPECT_EQ(eb.logins, std::vector<std::string>{"admin/pw"});
}

TEST_F(P2pClient, LanPathWhenThePublicAddressIsWrong) {
    server.misreport("127.0.0.3", 9);
    startBoth(config(false, {"lo"}), config(true, {"lo"}));
    const auto [ida, idb] = connectPair();
    const Bytes msg = pattern(100);
    EXPECT_GT(b.Send(idb, msg.data(), 100), 0);
    ASSERT_TRUE(ea.wait([&] { return ea.data.size() == 1; }));
}

TEST_F(P2pClient, RelayPathWhenNoDirectPathWorks) {
    fakes::P2pRelayFake relay;
    server.misreport("127.0.0.3", 9);
    server.setRelay(relay.host(), relay.port());
    startBoth();
    const auto [ida, idb] = connectPair();
    EXPECT_TRUE(relay.paired());
    EXPECT_GE(relay.registrations(), 2u);
    const size_t before = relay.forwarded();
    const Bytes msg = pattern(1000);
    EXPECT_GT(a.Send(ida, msg.data(), 1000), 0);
    ASSERT_TRUE(eb.wait([&] { return eb.data.size() == 1; }));
    EXPECT_GT(relay.forwarded(), before) << "the data went through the relay";
    EXPECT_EQ(eb.data[0].second, msg);
}

// The relay fake the link tests lean on: an address registered for a new link
// (a socket port the kernel hands out again) pairs with that link's peer, and
// its old partner's datagrams no longer reach it.
TEST(P2pRelayFakeItself, AnAddressRegisteredForANewLinkLeavesItsOldPair) {
    fakes::P2pRelayFake relay;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(relay.port());
    ::inet_pton(AF_INET, relay.host().c_str(), &at.sin_addr);
    struct Peer {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ~Peer() { ::close(fd); }
    } x, y, z;
    auto send = [&](const Peer& p, const Bytes& b) {
        ::sendto(p.fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    };
    auto registration = [](const char* own, uint32_t ownMsgid, const char* peer, uint32_t peerMsgid) -> Bytes {
        return ByteWriter().le16(0x2012).le16(3001).fixedText(own, 100).le32(ownMsgid).fixedText(peer, 100).le32(peerMsgid);
    };
    // The next datagram the peer gets, 3002s skipped: the one the relay passes on
    // within the kit's wait limit, or none within 300 ms.
    auto next = [](const Peer& p, std::chrono::milliseconds within = kit::kWaitLimit) {
        Bytes b(2048);
        for (;;) {
            pollfd f{p.fd, POLLIN, 0};
            if (::poll(&f, 1, static_cast<int>(within.count())) <= 0) return Bytes{};
            const ssize_t n = ::recv(p.fd, b.data(), b.size(), 0);
            if (n == 4 && b[2] == 0xBA && b[3] == 0x0B) continue;  // 3002
            return Bytes(b.begin(), b.begin() + std::max<ssize_t>(n, 0));
        }
    };
    const Bytes ping = ByteWriter().le16(0x2012).le16(2000).text("ping");
    send(x, registration("A", 1, "B", 1));
    send(y, registration("B", 1, "A", 1));
    ASSERT_TRUE(kit::waitFor([&] { return relay.registrations() == 2; }));
    send(x, ping);
    EXPECT_EQ(next(y), ping) << "the first pair";
    // y's address now carries the link D-C; C registered first.
    send(z, registration("C", 7, "D", 8));
    ASSERT_TRUE(kit::waitFor([&] { return relay.registrations() == 3; }));
    send(y, registration("D", 8, "C", 7));
    ASSERT_TRUE(kit::waitFor([&] { return relay.registrations() == 4; }));
    send(z, ping);
    EXPECT_EQ(next(y), ping) << "the new link's peer reaches the address";
    send(x, ping);
    EXPECT_EQ(next(y, 300ms), Bytes{}) << "the ended link's partner does not";
    send(y, ping);
    EXPECT_EQ(next(z), ping);
    EXPECT_EQ(next(x, 300ms), Bytes{});
}

TEST_F(P2pClient, CloseReasons) {
    startBoth();
    // 1: the peer is not online.
    EXPECT_GT(a.Connect("NOBODY", 0), 0);
    ASSERT_TRUE(ea.wait([&] { return ea.closed.size() == 1; }));
    EXPECT_EQ(ea.closed[0].second, p2p::kPeerNotOnline);
    EXPECT_EQ(a.Connect("NOBODY", 1), 0) << "waiting ends with 0 when the record closes first";

    // 4: the peer closes.
    auto [ida, idb] = connectPair();
    ea.reset();
    eb.reset();
    b.Close(idb);
    ASSERT_TRUE(ea.wait([&] { return ea.closed.size() == 1; }));
    EXPECT_EQ(ea.closed[0], std::make_pair(ida, int(p2p::kPeerClosed)));
    EXPECT_EQ(a.GetConnCount(), 0);
    EXPECT_TRUE(eb.closed.empty()) << "closing by call reports nothing";

    // 2: the peer stops sending heartbeats (15 s).
    ea.reset();
    eb.reset();
    std::tie(ida, idb) = connectPair();
    b.Stop();
    ASSERT_TRUE(ea.wait([&] { return ea.closed.size() == 1; }));
    EXPECT_EQ(ea.closed[0], std::make_pair(ida, int(p2p::kPeerTimedOut)));
}

TEST_F(P2pClient, NoAnswerAndAFailedHandshakeGiveReasonThree) {
    startBoth();
    server.forwardConnects = false;  // the peer never hears of us
    const int id = a.Connect("DEV1", 0);
    ASSERT_TRUE(ea.wait([&] { return ea.closed.size() == 1; }));
    EXPECT_EQ(ea.closed[0], std::make_pair(id, int(p2p::kNoAnswer)));

    // Both learn of each other, but no path exists: the initiator hears reason 3,
    // the record opened for the peer's request closes silently.
    server.forwardConnects = true;
    server.misreport("127.0.0.3", 9);
    a.Connect("DEV1", 0);
    ASSERT_TRUE(ea.wait([&] { return ea.closed.size() == 2; }));
    EXPECT_EQ(ea.closed[1].second, p2p::kNoAnswer);
    EXPECT_TRUE(kit::waitFor([&] { return b.GetConnCount() == 0; }, kWait)) << "the device's record gives up too";
    std::lock_guard<std::mutex> lk(eb.mu);
    EXPECT_TRUE(eb.closed.empty());
    EXPECT_TRUE(eb.connected.empty());
}

TEST_F(P2pClient, HundredRecordsThenMinusTwoAndReuse) {
    startBoth();
    server.answerConnects = false;  // every record stays in "requesting"
    std::set<int> ids;
    for (int i = 0; i < 100; ++i) ids.insert(a.Connect("DEV1", 0));
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), 100);
    EXPECT_EQ(a.Connect("DEV1", 0), -2);

    // A closed record is taken again, with the next msgid.
    a.Close(42);
    ASSERT_EQ(a.Connect("DEV1", 0), 42);
    EXPECT_EQ(a.Connect("DEV1", 0), -2);
    EXPECT_TRUE(waitConnectMsgid("AUTO1", 101));
}

TEST_F(P2pClient, AClosedRecordsSocketIsClosedByItsThread) {
    startBoth();
    server.answerConnects = false;
    const int id = a.Connect("DEV1", 0);
    ASSERT_TRUE(server.waitCount(1000, 1, kWait));
    const uint16_t port = queryPorts().front();
    a.Close(id);
    // The port becomes free once the thread has closed the socket.
    ASSERT_TRUE(kit::waitFor([&] {
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in at = kit::LoopbackAddress(port);
        const bool ok = ::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
        ::close(s);
        return ok;
    }, kWait));
}

// The rendezvous host by name, and a name server that stops answering once the
// client is online: a lookup then hangs (here until the test lets it go; a
// lost query keeps the system's resolver 5 s and more). A record waits for it
// to ask for its mapping, the main thread for its next heartbeat; a new
// connection, the close of that record and the client's stop wait for none.
TEST_F(P2pClient, AHungNameLookupHoldsNoConnectCloseOrStop) {
    struct {
        std::mutex mu;
        std::condition_variable cv;
        bool hang = false, released = false;
        int hung = 0, inside = 0;
    } ns;
    NatConfig c = config(false);
    c.lookup = [&ns](const std::string& host, in_addr* out) {
        std::unique_lock<std::mutex> lk(ns.mu);
        ++ns.inside;
        if (ns.hang) {
            ++ns.hung;
            ns.cv.notify_all();
            ns.cv.wait_for(lk, kit::kWaitLimit, [&] { return ns.released; });
        }
        --ns.inside;
        ns.cv.notify_all();
        return host == "p2p.test" && ::inet_pton(AF_INET, "127.0.0.1", out) == 1;
    };
    startDevice();
    ASSERT_EQ(a.Start("p2p.test", server.port(), nullptr, 0, ea.callbacks(), c), 1);
    ASSERT_TRUE(kit::waitFor([&] { return a.GetStatus() == 1; }, kWait));
    {
        std::lock_guard<std::mutex> lk(ns.mu);
        ns.hang = true;
    }
    const int id = a.Connect("DEV1", 0);
    ASSERT_GT(id, 0);
    {
        std::unique_lock<std::mutex> lk(ns.mu);
        ASSERT_TRUE(ns.cv.wait_for(lk, kWait, [&] { return ns.hung > 0; })) << "the record never asked for the host";
    }
    const auto timed = [](const std::function<void()>& f) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    };
    int second = 0;
    const auto connect = timed([&] { second = a.Connect("DEV1", 0); });
    const auto close = timed([&] { a.Close(id); });
    const auto stop = timed([&] { a.Stop(); });
    EXPECT_GT(second, 0);
    EXPECT_LT(connect, kit::kStopBound) << "a new connection";
    EXPECT_LT(close, kit::kStopBound) << "the close of the record waiting for the host";
    EXPECT_LT(stop, kit::kStopBound) << "the stop";
    EXPECT_EQ(a.GetStatus(), -1);
    {
        std::lock_guard<std::mutex> lk(ns.mu);
        EXPECT_EQ(ns.hung, 1) << "the callers of the host share one lookup: a hung one holds one thread";
    }
    // The lookup ends once let go, before what it reads goes.
    std::unique_lock<std::mutex> lk(ns.mu);
    ns.released = true;
    ns.cv.notify_all();
    EXPECT_TRUE(ns.cv.wait_for(lk, kit::kWaitLimit, [&] { return ns.inside == 0; }));
}

TEST_F(P2pClient, MessagesFromStrangersAreIgnored) {
    startBoth();
    Stranger x;
    // A forged id from another address does not reach the main socket.
    x.send(ByteWriter().le16(0x2012).le16(1007).fixedText("FORGED", 100), a.localPort());
    // A peer's connection request, even from the server, is refused: this client only initiates.
    b.Stop();
    const Bytes request = ByteWriter()
                              .le16(0x2012)
                              .le16(1004)
                              .le32(9)
                              .fixedText("EVIL", 100)
                              .fixedText("AUTO1", 100)
                              .fixedText("127.0.0.1", 16)
                              .le16(1)
                              .le16(1)
                              .zeros(100)
                              .le32(0)
                              .zeros(20);
    server.sendRaw(request, kit::LoopbackAddress(a.localPort()));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a.ownId(), "AUTO1");
    const size_t queries = server.count(1000);
    EXPECT_EQ(queries, 0u) << "no record was opened for the request";

    // After the connection is settled, peer messages from elsewhere are dropped.
    startDevice();
    ASSERT_TRUE(kit::waitFor([&] { return b.GetStatus() == 1; }, kWait));
    connectPair();
    std::vector<uint16_t> ports = queryPorts();
    for (uint16_t p : ports) {
        x.send(ByteWriter().le16(0x2012).le16(2004), p);
        x.send(ByteWriter().le16(0x2012).le16(2003).le16(0).le16(1).zeros(4).u8(1), p);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a.GetConnCount(), 1);
    EXPECT_EQ(b.GetConnCount(), 1);
    std::lock_guard<std::mutex> lk(ea.mu);
    EXPECT_TRUE(ea.closed.empty());
    EXPECT_TRUE(ea.data.empty());
    EXPECT_TRUE(eb.data.empty());
}

TEST_F(P2pClient, AttachedParametersAreStoredAndSentAgainAfterAGap) {
    server.period = 4;  // short period, so a gap is quick to make
    startBoth();
    const Bytes params = kit::ToBytes("channel=4;model=x");
    ASSERT_EQ(a.SetAttachParam(params.data(), static_cast<int>(params.size())), 1);
    ASSERT_TRUE(server.waitCount(1008, 1, kWait));
    EXPECT_EQ(server.attached("AUTO1"), params);
    // Sent again on every pass until the acknowledgement is in; from then on not
    // for 1200 s: the count settles (however late a loaded machine takes it in).
    size_t sent = 0;
    EXPECT_TRUE(kit::waitFor([&] {
        sent = server.count(1008);
        std::this_thread::sleep_for(300ms);
        return server.count(1008) == sent;
    }, kWait)) << "acknowledged: not sent again for 1200 s";

    // Heartbeat answers stop for longer than period + 10 s, then come back.
    server.answerHeartbeats = false;
    ASSERT_TRUE(kit::waitFor([&] { return a.GetStatus() == 0; }, kWait)) << "the heartbeat never went stale";
    server.answerHeartbeats = true;
    ASSERT_TRUE(server.waitCount(1008, sent + 1, kWait));

    // The query on a socket of its own.
    server.setAttachReply("DEV1", 1, "note", kit::ToBytes("0123456789"));
    uint8_t out[4] = {};
    char text[36] = {};
    EXPECT_EQ(a.QueryAttachParam("DEV1", out, 4, text), 4) << "at most cap bytes";
    EXPECT_EQ(Bytes(out, out + 4), kit::ToBytes("0123"));
    EXPECT_STREQ(text, "note");
    EXPECT_EQ(a.QueryAttachParam("NOBODY", out, 4, nullptr), -1);
    EXPECT_EQ(a.QueryAttachParam(nullptr, out, 4, nullptr), -3);
    EXPECT_EQ(a.QueryAttachParam("DEV1", out, 0, nullptr), -3);
    EXPECT_EQ(p2p::QueryAttachParam("no-such-host.invalid", 8000, 200, "DEV1", out, 4, nullptr), -2);
    {
        // A name whose lookup hangs: the lookup counts against the query's wait.
        const kit::ScopedHeldLookup held;
        kit::Lateness lateness;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(p2p::QueryAttachParam("held.p2p.test", server.port(), 200, "DEV1", out, 4, nullptr), -2);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms + lateness.stopBound()) << lateness.told();
        EXPECT_TRUE(held->awaitAsked("held.p2p.test")) << "the query looks its host up through the lookup";
        EXPECT_TRUE(held->release());
    }
    server.delayMs = 1000;
    EXPECT_EQ(p2p::QueryAttachParam("127.0.0.1", server.port(), 100, "DEV1", out, 4, nullptr), -2);
}

TEST_F(P2pClient, WaitingForAFragmentAcknowledgementGivesUpWithMinusThree) {
    startBoth();
    const auto [ida, idb] = connectPair();
    b.Stop();
    const Bytes msg = pattern(3000);
    EXPECT_EQ(a.SendFragments(ida, 0, 0, msg.data(), 3000, 0), 3000) << "without waiting, the length";
    EXPECT_EQ(a.SendFragments(ida, 0, 0, msg.data(), 3000, 1), -3);
}

// The process-wide functions: init and uninit are counted.
TEST(P2pProcessClient, InitAndUninitAreCounted) {
    fakes::P2pServerFake server;
    p2p::SetProcessNatConfig(config(false));
    EXPECT_EQ(wz_nat_get_status(), -1);
    ASSERT_EQ(wz_nat_init("127.0.0.1", server.port(), "FIRST", 0, nullptr), 1);
    ASSERT_TRUE(kit::waitFor([] { return wz_nat_get_status() == 1; }, kWait));
    ASSERT_EQ(wz_nat_init("127.0.0.1", server.port(), "SECOND", 0, nullptr), 1);
    EXPECT_EQ(p2p::ProcessNatUsers(), 2);
    EXPECT_EQ(wz_nat_get_status(), 1) << "a second init does not zero the running client";
    std::this_thread::sleep_for(200ms);
    for (const auto& d : server.received()) {
        kit::ByteReader r(d.bytes);
        if (d.id == 1002) {
            EXPECT_EQ(r.text(4, 100), "FIRST");
        }
    }
    EXPECT_EQ(wz_nat_uninit(), 1);
    EXPECT_EQ(wz_nat_get_status(), 1) << "one user left";
    EXPECT_EQ(wz_nat_uninit(), 1);
    EXPECT_EQ(wz_nat_get_status(), -1);
    EXPECT_EQ(wz_nat_uninit(), 1);
    EXPECT_EQ(p2p::ProcessNatUsers(), 0);

    // A failed start counts no user.
    uint16_t busyPort = 0;
    const int busy = kit::BindLoopback(&busyPort, SOCK_DGRAM);
    EXPECT_EQ(wz_nat_init("127.0.0.1", server.port(), "X", busyPort, nullptr), 0);
    EXPECT_EQ(p2p::ProcessNatUsers(), 0);
    ::close(busy);
    EXPECT_EQ(wz_nat_send(1, "x", 1401), -2);
    EXPECT_EQ(wz_nat_send(101, "x", 1), -1);
    EXPECT_EQ(wz_nat_send_typed(1, 0, "x", 1), -3);
    EXPECT_STREQ(wz_nat_get_local_ip(), "127.0.0.1");
}

}  // namespace
