// The kit's own tests: split policies against a toy length-prefixed reader, the
// loopback server's recording, scripting, stalling, closing and resetting, and
// the devices that fall silent or never accept.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "base/SysLayer.h"
#include "tests/kit/Corrupter.h"
#include "tests/kit/HostileProxy.h"
#include "tests/kit/LoopbackServer.h"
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
    for (uint8_t b : hello) {  // byte by byte from the client side
        ASSERT_EQ(SysSend(s, &b, 1), 1);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(readAll(s, 7), std::string("\0\5HELLO", 7));
    EXPECT_TRUE(conn->expectSize(hello.size()));
    auto chunks = conn->chunks();
    EXPECT_GE(chunks.size(), 2u);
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
    for (int i = 0; i < 100 && r != 0; ++i, std::this_thread::sleep_for(5ms)) r = SysRecvPoll(s2, buf, sizeof buf);
    EXPECT_EQ(r, 0);  // closed by the greeter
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
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(conn->received().empty());  // not read while stalled
    conn->resume();
    EXPECT_TRUE(conn->expectSize(4));

    conn->close();
    EXPECT_FALSE(conn->isOpen());
    EXPECT_FALSE(conn->send(kit::ToBytes("x")));
    char buf[8];
    int r = -2;
    for (int i = 0; i < 100 && r != 0; ++i, std::this_thread::sleep_for(5ms)) r = SysRecvPoll(s, buf, sizeof buf);
    EXPECT_EQ(r, 0);  // orderly close
    SysCloseSocket(s);

    s = connectClient(server.port());
    auto conn2 = server.waitConnection(1);
    conn2->reset();
    r = 0;
    for (int i = 0; i < 100 && r == 0; ++i, std::this_thread::sleep_for(5ms)) r = SysRecvPoll(s, buf, sizeof buf);
    EXPECT_EQ(r, -1);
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

}  // namespace
