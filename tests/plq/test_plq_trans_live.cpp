// Transaction client against the fake monitoring platform on loopback: exact
// bytes, replies, heartbeats, time limits, the dead-connection rule,
// reconnection, pending writes, timers and concurrent callers.
#include "plq/PLQ_SMP_COM_TRANS.h"
#include "tests/fakes/PlatformFake.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/Ports.h"
#include "tests/kit/Split.h"
#include "tests/kit/Wait.h"
#include "tests/plq/PlqTestLimits.h"
#include "tests/plq/TransTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <pthread.h>
#include <thread>

namespace {

using namespace transtest;
using namespace std::chrono_literals;
using fakes::PlatformFake;
using fakes::PlatformReply;
using fakes::PlatformRequest;
using kit::Bytes;
using kit::ByteWriter;

// Connects and waits until the fake has accepted, so pushes have a connection.
PLQ_H_SMP_COM_TRANS_CLIENT Connect(const PlatformFake& fake, Received* got = nullptr) {
    const size_t before = fake.connectionCount();
    PLQ_H_SMP_COM_TRANS_CLIENT c =
        PLQ_F_SMP_COM_TRANS_StartClient("127.0.0.1", fake.port(), got ? &Received::OnRecv : nullptr, got, plqtest::kWaitMs);
    if (c) fake.waitConnections(before + 1);
    return c;
}

// State callback reports, in order.
struct States {
    std::mutex mu;
    std::vector<int> seen;
    static void On(void* user, int state) {
        auto* s = static_cast<States*>(user);
        std::lock_guard<std::mutex> l(s->mu);
        s->seen.push_back(state);
    }
    std::vector<int> Take() {
        std::lock_guard<std::mutex> l(mu);
        return seen;
    }
};

TEST(PlqTransLive, RequestBytesAndReply) {
    LogCapture log;
    PlatformFake fake;
    fake.registerHandler(0x30103, [](const PlatformRequest& q) {
        return PlatformReply::Result(7, kit::Coalesce({kit::ToBytes("re:"), q.body}));
    });
    ClientGuard c(Connect(fake));
    ASSERT_TRUE(c.h);
    EXPECT_EQ(1, PLQ_F_SMP_COM_TRANS_IsConnected(c));
    const Bytes body = kit::ToBytes("twelve bytes");
    const Call call = Call::Run(c, 0x30103, body, plqtest::kWaitMs);
    ASSERT_EQ(0, call.rc);
    EXPECT_EQ(7, call.result);
    EXPECT_EQ(kit::ToBytes("re:twelve bytes"), call.reply);

    const auto reqs = fake.requests(0x30103);
    ASSERT_EQ(1u, reqs.size());
    const Bytes& raw = reqs[0].raw;
    ASSERT_EQ(52u, raw.size());
    const Bytes head = ByteWriter().le32(0xFFFFFFFF).le32(52).le32(1).zeros(4).le16(0x0100).le16(0).le32(0x30103);
    EXPECT_EQ(head, Bytes(raw.begin(), raw.begin() + 24));
    EXPECT_EQ(0x80000000u, reqs[0].transId & 0x80000000u);
    kit::ByteReader r(raw);
    EXPECT_EQ(0u, r.le32(32));
    EXPECT_EQ(12u, r.le32(36));
    EXPECT_EQ(body, Bytes(raw.begin() + 40, raw.end()));

    // Sequences count up per call; an empty body makes a 40-byte request.
    const Call second = Call::Run(c, 0x30103, {}, plqtest::kWaitMs);
    ASSERT_EQ(0, second.rc);
    const auto again = fake.requests(0x30103);
    ASSERT_EQ(2u, again.size());
    EXPECT_EQ(40u, again[1].raw.size());
    EXPECT_EQ(again[0].seq + 1, again[1].seq);
    EXPECT_EQ((again[0].transId + 1) & 0xFFFFFF, again[1].transId & 0xFFFFFF);
}

TEST(PlqTransLive, OneWayRequestAndRawPacket) {
    PlatformFake fake;
    Received got;
    // The fake answers the one-way request: bit 31 is clear, so the answer goes
    // to the receive callback.
    fake.registerHandler(0x60001, [](const PlatformRequest&) { return PlatformReply::Result(3, {9}); });
    ClientGuard c(Connect(fake, &got));
    uint32_t tid = 0, seq = 0;
    ASSERT_EQ(1, PLQ_F_SMP_COM_TRANS_SendRequData(c, 0x60001, "ab", 2, &tid, &seq, plqtest::kWaitMs));
    EXPECT_EQ(0u, tid & 0x80000000u);
    ASSERT_TRUE(got.Wait(1));
    const Bytes m = got.Take()[0];
    ASSERT_EQ(25u, m.size());
    kit::ByteReader r(m);
    EXPECT_EQ(1, r.le16(2));
    EXPECT_EQ(0x60001u, r.le32(4));
    EXPECT_EQ(tid, r.le32(8));
    EXPECT_EQ(seq, r.le32(12));
    EXPECT_EQ(3u, r.le32(16));

    ASSERT_EQ(1, PLQ_F_SMP_COM_TRANS_SendPacketData(c, "raw data bytes........xyz", 25, plqtest::kWaitMs));
    ASSERT_TRUE(kit::waitFor([&] { return fake.requests().size() >= 2; }));
    const Bytes raw = fake.requests().back().raw;
    EXPECT_EQ(ByteWriter().le32(0xFFFFFFFF).le32(41).le32(1).zeros(4).text("raw data bytes........xyz").data(), raw);
}

TEST(PlqTransLive, HeartbeatsSentAndEchoed) {
    LogCapture log;
    ScopedTransLimits limits({.heartbeatMs = 150});
    PlatformFake fake;
    Received got;
    ClientGuard c(Connect(fake, &got));
    ASSERT_TRUE(fake.waitRequests(1, 2));
    const auto hb = fake.requests(1);
    for (const auto& q : std::vector<PlatformRequest>(hb.begin(), hb.begin() + 2))
        EXPECT_EQ(ByteWriter().le32(0xFFFFFFFF).le32(40).le32(1).zeros(4).le16(0x0100).le16(0).le32(1).zeros(16).data(),
                  q.raw);
    EXPECT_GE(hb[1].at - hb[0].at, 100ms);

    // A heartbeat from the server is echoed with reply flag 1, otherwise unchanged;
    // an echo from the server is dropped. Neither reaches the callback.
    const Bytes body = {1, 2, 3};
    fake.push(1, body, 0x11, 0x22, 0, 0x33);
    ASSERT_TRUE(kit::waitFor([&] { return fake.heartbeatEchoesReceived() >= 1; }));
    std::vector<PlatformRequest> echoes;
    for (const auto& q : fake.requests(1))
        if (q.replyFlag == 1) echoes.push_back(q);
    ASSERT_EQ(1u, echoes.size());
    EXPECT_EQ(PlatformFake::Message(1, 1, 0x11, 0x22, 0x33, body), echoes[0].raw);
    fake.push(1, {}, 0, 0, 1);
    fake.push(0x70000, {});  // a marker behind it
    ASSERT_TRUE(got.Wait(1));
    const auto msgs = got.Take();
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ(0x70000u, kit::ByteReader(msgs[0]).le32(4));
    EXPECT_EQ(1, fake.heartbeatEchoesReceived());
}

// Stray replies are dropped and logged; the call then runs into its limit.
TEST(PlqTransLive, MismatchedSequenceTimesOut) {
    LogCapture log;
    PlatformFake fake;
    fake.registerHandler(0x30208, [](const PlatformRequest& q) {
        PlatformReply r = PlatformReply::Ok({1});
        r.overrideIds = true;
        r.transId = q.transId;
        r.seq = q.seq + 1;
        return r;
    });
    ClientGuard c(Connect(fake));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-5, Call::Run(c, 0x30208, {}, 300).rc);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
    EXPECT_TRUE(kit::waitFor([&] { return log.Count("PLQ_F_SMP_COM_TRANS_PR_DoRecvTrans no find.") == 1; }));
    EXPECT_EQ(1, PLQ_F_SMP_COM_TRANS_IsConnected(c));
}

// A reply that arrives after its call gave up does not complete the next call
// in the same slot.
TEST(PlqTransLive, LateReplyAfterSlotReuse) {
    LogCapture log;
    PlatformFake fake;
    std::atomic<int> n{0};
    fake.registerHandler(0x30208, [&](const PlatformRequest& q) {
        PlatformReply r = PlatformReply::Result(q.body.at(0), q.body);
        r.delay = n++ == 0 ? 300ms : 600ms;
        return r;
    });
    ClientGuard c(Connect(fake));
    EXPECT_EQ(-5, Call::Run(c, 0x30208, {1}, 100).rc);
    // The first reply lands at about 300 ms, while this call waits for its own.
    const Call second = Call::Run(c, 0x30208, {2}, plqtest::kWaitMs);
    ASSERT_EQ(0, second.rc);
    EXPECT_EQ(2, second.result);
    EXPECT_EQ(Bytes{2}, second.reply);
    EXPECT_EQ(1, log.Count("PLQ_F_SMP_COM_TRANS_PR_DoRecvTrans no find."));
}

// Threads with small stacks: 512 of them start quickly, also under the sanitizers.
class SmallThread {
public:
    explicit SmallThread(std::function<void()> fn) : m_fn(std::move(fn)) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        m_ok = pthread_create(&m_t, &attr, &SmallThread::Run, this) == 0;
        pthread_attr_destroy(&attr);
    }
    ~SmallThread() { Join(); }
    void Join() {
        if (m_ok) pthread_join(m_t, nullptr);
        m_ok = false;
    }

private:
    static void* Run(void* self) {
        static_cast<SmallThread*>(self)->m_fn();
        return nullptr;
    }
    std::function<void()> m_fn;
    pthread_t m_t{};
    bool m_ok = false;
};

// 512 calls wait at once; the 513th gets -3 at once; each of the 512 then gets
// its own reply.
TEST(PlqTransLive, SlotLimitAndConcurrentMatching) {
#if defined(__SANITIZE_THREAD__)
    // Starting 512 threads takes tens of seconds under the thread sanitizer; the
    // concurrent-caller test covers the locking there.
    GTEST_SKIP() << "slot count checked in the other builds";
#endif
    LogCapture log;
    PlatformFake fake;
    fake.registerHandler(0x30209, [](const PlatformRequest&) { return PlatformReply::None(); });
    ClientGuard c(Connect(fake));
    constexpr int kCalls = 512;
    std::vector<Call> calls(kCalls);
    std::vector<std::unique_ptr<SmallThread>> threads;
    for (int i = 0; i < kCalls; ++i)
        threads.push_back(std::make_unique<SmallThread>([&, i] {
            calls[i] = Call::Run(c, 0x30209, ByteWriter().le32(static_cast<uint32_t>(i)), 60000);
        }));
    ASSERT_TRUE(fake.waitRequests(0x30209, kCalls, 50s * kit::kSlow));
    const Call extra = Call::Run(c, 0x30209, {}, 15000);
    EXPECT_EQ(-3, extra.rc);
    EXPECT_EQ(1, log.Count("PLQ_F_SMP_COM_TRANS_CallRemoteProcess PLQ_F_SMP_COM_TRANS_PR_CreateTrans fail."));
    for (const auto& q : fake.requests(0x30209)) {
        const uint32_t i = kit::ByteReader(q.body).le32(0);
        fake.push(0x30209, ByteWriter().le32(i * 3), q.transId, q.seq, 1, i);
    }
    for (auto& t : threads) t->Join();
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(0, calls[i].rc) << i;
        EXPECT_EQ(i, calls[i].result);
        EXPECT_EQ(static_cast<uint32_t>(i * 3), kit::ByteReader(calls[i].reply).le32(0));
    }
}

TEST(PlqTransLive, ConcurrentCallersUnderSplitAndCoalescedReplies) {
    PlatformFake fake;
    fakes::PlatformFakeConfig cfg;
    cfg.split = kit::SplitPolicy::Random(7, 9);
    cfg.splitGap = 0ms;
    cfg.coalesce = true;
    fake.setConfig(cfg);
    fake.registerHandler(0x30105, [](const PlatformRequest& q) {
        PlatformReply r = PlatformReply::Result(q.seq, q.body);
        r.delay = std::chrono::milliseconds(q.body.at(0) % 7);
        return r;
    });
    Received got;
    ClientGuard c(Connect(fake, &got));
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                Bytes body(static_cast<size_t>(1 + (t * 131 + i * 17) % 700), static_cast<uint8_t>(t * 40 + i));
                const Call call = Call::Run(c, 0x30105, body, plqtest::kWaitMs);
                if (call.rc != 0 || call.reply != body) ++bad;
            }
        });
    // Pushes interleave with the replies.
    for (int i = 0; i < 50; ++i) fake.push(0x40002, Bytes(static_cast<size_t>(i), 0x5A));
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, bad.load());
    ASSERT_TRUE(got.Wait(50));
    const auto msgs = got.Take();
    for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(24 + i, msgs[i].size());
}

TEST(PlqTransLive, FramingErrorClosesConnection) {
    LogCapture log;
    PlatformFake fake;
    Received got;
    ClientGuard c(Connect(fake, &got));
    fake.sendRaw(kit::Coalesce({PlatformFake::Message(0x40003, 0, 0, 0, 0, {}),
                                ByteWriter().le32(0x12345678).le32(40).zeros(32).data(),
                                PlatformFake::Message(0x40003, 0, 0, 0, 0, {})}));
    EXPECT_TRUE(fake.waitClientClosed(0));
    EXPECT_TRUE(kit::waitFor([&] { return PLQ_F_SMP_COM_TRANS_IsConnected(c) == 0; }));
    EXPECT_EQ(1u, got.Take().size());
    EXPECT_EQ(1, log.Count("PLQ_F_SMP_COM_TRANS_PR_DoTcpHisRecvData dwNetHeadFlag error."));
    // Without a connection a call fails at once and sends nothing.
    const size_t before = fake.requests().size();
    EXPECT_EQ(-2, Call::Run(c, 0x30103, {1}, 1000).rc);
    EXPECT_EQ(0, PLQ_F_SMP_COM_TRANS_SendRequData(c, 5, nullptr, 0, nullptr, nullptr, 100));
    EXPECT_EQ(0, PLQ_F_SMP_COM_TRANS_SendPacketData(c, "x", 1, 100));
    EXPECT_EQ(before, fake.requests().size());
}

TEST(PlqTransLive, ReplyCutMidMessage) {
    PlatformFake fake;
    fakes::PlatformFakeConfig cfg;
    cfg.closeMidReply = true;
    fake.setConfig(cfg);
    fake.registerHandler(0x30103, [](const PlatformRequest&) { return PlatformReply::Ok(Bytes(100, 1)); });
    ClientGuard c(Connect(fake));
    EXPECT_EQ(-5, Call::Run(c, 0x30103, {}, 500).rc);
    EXPECT_TRUE(kit::waitFor([&] { return PLQ_F_SMP_COM_TRANS_IsConnected(c) == 0; }));
}

// 90 s (shrunk) after the last packet the connection is closed and reported
// once; the rule starts with the first packet of each connection.
TEST(PlqTransLive, DeadConnectionRule) {
    ScopedTransLimits limits({.heartbeatMs = 100, .deadMs = 500, .reconnectGapMs = 100});
    PlatformFake fake;
    fakes::PlatformFakeConfig cfg;
    cfg.echoHeartbeats = false;
    fake.setConfig(cfg);
    States states;
    ClientGuard c(Connect(fake));
    PLQ_F_SMP_COM_TRANS_SetStateCallBack(c, &States::On, &states);
    // Nothing received yet: the rule does not apply.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(1, PLQ_F_SMP_COM_TRANS_IsConnected(c));
    fake.push(0x40004, {});
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(fake.waitClientClosed(0));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
    ASSERT_TRUE(kit::waitFor([&] { return states.Take().size() >= 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(std::vector<int>{0}, states.Take());
    EXPECT_EQ(1u, fake.connectionCount());  // no reconnection unless asked

    // With reconnection on, the new connection is not closed for the old silence.
    PLQ_F_SMP_COM_TRANS_SetAutoReConnect(c, 1);
    ASSERT_TRUE(fake.waitConnections(2));
    ASSERT_TRUE(kit::waitFor([&] { return states.Take().size() >= 2; }));
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(fake.connectionOpen(1));
    EXPECT_EQ((std::vector<int>{0, 1}), states.Take());
}

// A plain listener that accepts and at once closes, noting each accept's time.
struct ClosingListener {
    int fd = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> accepts;
    std::thread thread;
    ClosingListener() {
        fd = kit::BindLoopback(&port, SOCK_STREAM, 8);
        thread = std::thread([this] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                const int s = accept(fd, nullptr, nullptr);
                if (s < 0) continue;
                {
                    std::lock_guard<std::mutex> l(mu);
                    accepts.push_back(std::chrono::steady_clock::now());
                }
                close(s);
            }
        });
    }
    ~ClosingListener() {
        stop = true;
        thread.join();
        close(fd);
    }
    std::vector<std::chrono::steady_clock::time_point> Accepts() {
        std::lock_guard<std::mutex> l(mu);
        return accepts;
    }
};

TEST(PlqTransLive, ReconnectionSpacing) {
    ScopedTransLimits limits({.reconnectGapMs = 300});
    ClosingListener server;
    States states;
    ClientGuard c(PLQ_F_SMP_COM_TRANS_StartClientEx("127.0.0.1", server.port, nullptr, nullptr, &States::On, &states, 1));
    ASSERT_TRUE(c.h);
    ASSERT_TRUE(kit::waitFor([&] { return server.Accepts().size() >= 4; }));
    const auto accepts = server.Accepts();
    for (size_t i = 1; i < accepts.size(); ++i) EXPECT_GE(accepts[i] - accepts[i - 1], 290ms) << i;
    // Each connection is reported made and then lost.
    const auto seen = states.Take();
    ASSERT_GE(seen.size(), 4u);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(i % 2 == 0 ? 1 : 0, seen[i]) << i;
}

TEST(PlqTransLive, StartFailuresAndFirstAttemptReported) {
    LogCapture log;
    ClosingListener server;
    const uint16_t port = server.port;
    // No server on a port: the first form fails with its text.
    const uint16_t freePort = kit::ClosedPort();
    EXPECT_EQ(nullptr, PLQ_F_SMP_COM_TRANS_StartClient("127.0.0.1", freePort, nullptr, nullptr, 500));
    EXPECT_EQ(1, log.Count("PLQ_F_SMP_COM_TRANS_StartClient PLQ_F_SMP_COM_TRANS_PR_ConnectServer fail."));
    // An over-long address text is cut to its field and simply fails to connect.
    const std::string longText(200, '1');
    EXPECT_EQ(nullptr, PLQ_F_SMP_COM_TRANS_StartClient(longText.c_str(), port, nullptr, nullptr, 500));
    // The second form reports its first attempt, failed, once, and keeps trying.
    States states;
    ClientGuard c(PLQ_F_SMP_COM_TRANS_StartClientEx("127.0.0.1", freePort, nullptr, nullptr, &States::On, &states, 0));
    ASSERT_TRUE(c.h);
    ASSERT_TRUE(kit::waitFor([&] { return !states.Take().empty(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(std::vector<int>{0}, states.Take());
}

// Writes never block the caller past its limit: what the socket does not take
// waits in the pending buffer, drained by the client thread; past 4 MiB
// pending the connection is closed.
TEST(PlqTransLive, PendingWritesDrainAndCap) {
    LogCapture log;
    PlatformFake fake;
    ClientGuard c(Connect(fake));
    ASSERT_TRUE(fake.waitConnections(1));
    fake.stallReading(true);
    const Bytes big(1 << 20, 0xA5);
    // The socket takes some, the rest waits; once the fake reads again the send completes.
    std::thread resume([&] {
        std::this_thread::sleep_for(300ms);
        fake.stallReading(false);
    });
    int ok = 1;
    for (int i = 0; i < 6 && ok; ++i)
        ok = PLQ_F_SMP_COM_TRANS_SendRequData(c, 0x60002, reinterpret_cast<const char*>(big.data()),
                                              static_cast<int>(big.size()), nullptr, nullptr, plqtest::kWaitMs);
    resume.join();
    EXPECT_EQ(1, ok);
    ASSERT_TRUE(fake.waitRequests(0x60002, 6, 30s * kit::kSlow));
    for (const auto& q : fake.requests(0x60002)) EXPECT_EQ(big, q.body);

    // Stalled for good: sends time out while the backlog grows, until the
    // 4 MiB bound refuses one and closes the connection.
    fake.stallReading(true);
    int refused = 0;
    for (int i = 0; i < 40 && PLQ_F_SMP_COM_TRANS_IsConnected(c); ++i)
        refused += PLQ_F_SMP_COM_TRANS_SendRequData(c, 0x60002, reinterpret_cast<const char*>(big.data()),
                                                    static_cast<int>(big.size()), nullptr, nullptr, 20) == 0;
    EXPECT_EQ(0, PLQ_F_SMP_COM_TRANS_IsConnected(c));
    EXPECT_GT(refused, 0);
    EXPECT_GE(log.Count("PLQ_F_SMP_COM_TRANS_PR_SendRequData PLQ_F_NET_COM_SV_SendData fail."), 1);
    fake.stallReading(false);
}

// Every run of a timer's callback, in order, with its time.
struct TimerLog {
    std::mutex mu;
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> runs;
    PLQ_H_SMP_COM_TRANS_CLIENT client = nullptr;
    static void On(int id, void* user) {
        auto* t = static_cast<TimerLog*>(user);
        {
            std::lock_guard<std::mutex> l(t->mu);
            t->runs.emplace_back(id, std::chrono::steady_clock::now());
        }
        // Callbacks run with no library lock held: calling back in is safe.
        if (id == 9) PLQ_F_SMP_COM_TRANS_DelTimer(t->client, 9);
    }
    std::vector<std::chrono::steady_clock::time_point> Of(int id) {
        std::lock_guard<std::mutex> l(mu);
        std::vector<std::chrono::steady_clock::time_point> out;
        for (const auto& [i, at] : runs)
            if (i == id) out.push_back(at);
        return out;
    }
    size_t Count(int id) { return Of(id).size(); }
};

// Timers run by their periods on the client's clock (a second of 50 ms here):
// one of a second at each of its seconds, however late the machine runs the
// client's thread beside a measure of that, and one of four seconds no sooner
// than every fourth. Deleting an id ends the first timer of it, not its twin;
// a timer may delete itself from its callback.
TEST(PlqTransLive, TimersRunByPeriodAndDelete) {
    LogCapture log;
    constexpr int kSecondMs = 50;
    ScopedTransLimits limits({.secondMs = kSecondMs});
    PlatformFake fake;
    TimerLog t, twin;  // outlive the client, whose thread runs the timers until it stops
    ClientGuard c(Connect(fake));
    t.client = twin.client = c;
    kit::Lateness lateness;
    ASSERT_EQ(1, PLQ_F_SMP_COM_TRANS_AddTimer(c, 1, 5, &TimerLog::On, &t));
    ASSERT_EQ(1, PLQ_F_SMP_COM_TRANS_AddTimer(c, 1, 5, &TimerLog::On, &twin));
    ASSERT_EQ(1, PLQ_F_SMP_COM_TRANS_AddTimer(c, 4, 6, &TimerLog::On, &t));
    ASSERT_EQ(1, PLQ_F_SMP_COM_TRANS_AddTimer(c, 1, 9, &TimerLog::On, &t));  // deletes itself
    ASSERT_TRUE(kit::waitFor([&] { return t.Count(6) >= 3; }));
    PLQ_F_SMP_COM_TRANS_DelTimer(c, 5);  // only the first of the two
    const size_t firstBefore = t.Count(5), twinBefore = twin.Count(5);
    ASSERT_TRUE(kit::waitFor([&] { return twin.Count(5) >= twinBefore + 5; }));
    EXPECT_LE(t.Count(5), firstBefore + 1) << "runs after its deletion (one may have been under way)";
    EXPECT_EQ(1u, t.Count(9));

    const auto ones = twin.Of(5), fours = t.Of(6);
    const auto second = std::chrono::milliseconds(kSecondMs);
    for (size_t i = 1; i < ones.size(); ++i)
        EXPECT_LT(ones[i] - ones[i - 1], lateness.stretch(2 * second * kit::kSlow)) << i << ": " << lateness.told();
    // Four whole seconds of the clock apart: more than three of its seconds.
    for (size_t i = 1; i < fours.size(); ++i) EXPECT_GT(fours[i] - fours[i - 1], 3 * second) << i;

    // 256 timers at most.
    int added = 0;
    while (PLQ_F_SMP_COM_TRANS_AddTimer(c, 1000, 1, &TimerLog::On, &t)) ++added;
    EXPECT_EQ(256 - 2, added);  // two still in use
    EXPECT_EQ(1, log.Count("PLQ_F_SMP_COM_TRANS_PR_AddTimer no free pos."));
}

// A receive callback may stop its own client.
TEST(PlqTransLive, StopFromOwnCallback) {
    PlatformFake fake;
    // Static: the client's thread ends on its own after the stop returns.
    static struct Ctx {
        PLQ_H_SMP_COM_TRANS_CLIENT c = nullptr;
        std::atomic<int> calls{0};
    } ctx;
    auto onRecv = [](void* user, const char*, int) -> int {
        auto* x = static_cast<Ctx*>(user);
        if (x->calls++ == 0) PLQ_F_SMP_COM_TRANS_StopClient(x->c);
        return 0;
    };
    ctx.c = PLQ_F_SMP_COM_TRANS_StartClient("127.0.0.1", fake.port(), onRecv, &ctx, plqtest::kWaitMs);
    ASSERT_TRUE(ctx.c);
    ASSERT_TRUE(fake.waitConnections(1));
    fake.push(0x40005, {});
    fake.push(0x40005, {});
    EXPECT_TRUE(fake.waitClientClosed(0));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(1, ctx.calls.load());
}

}  // namespace
