// QVSP media channel against its fake server: request bytes on the wire, login
// replies in pieces and refused, the login wait and the media watchdog on shrunk
// clocks, reconnection and its spacing.
#include "plq/PLQ_VPI_QVSP.h"
#include "tests/fakes/QvspFake.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/Slowdown.h"
#include "tests/plq/PlqTestLimits.h"
#include "tests/plq/QvspTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakes::QvspFake;
using fakes::QvspFakeConfig;
using kit::Bytes;
using plqtest::PlqLogCapture;
using plqtest::ScopedQvspLimits;

// Records states and media with their times.
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int, Clock::time_point>> states;
    std::vector<Clock::time_point> media;
    std::vector<std::pair<int, int>> kinds;  // media kind, frame kind
    std::vector<uint32_t> heads;             // the block heads, four words each

    static void OnState(uint32_t, int, int state, void* user) {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> lock(r->mu);
        r->states.emplace_back(state, Clock::now());
        r->cv.notify_all();
    }
    static void OnMedia(int type, int frame, uint32_t, const char* block, int, void* user) {
        auto* r = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> lock(r->mu);
        r->media.push_back(Clock::now());
        r->kinds.emplace_back(type, frame);
        uint32_t head[4];
        std::memcpy(head, block, sizeof head);
        r->heads.insert(r->heads.end(), head, head + 4);
        r->cv.notify_all();
    }
    bool waitStates(size_t n, std::chrono::milliseconds timeout = kit::kWaitLimit) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, timeout, [&] { return states.size() >= n; });
    }
    bool waitMedia(size_t n, std::chrono::milliseconds timeout = kit::kWaitLimit) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, timeout, [&] { return media.size() >= n; });
    }
    std::vector<int> stateValues() {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<int> v;
        for (auto& s : states) v.push_back(s.first);
        return v;
    }
};

// Disconnects on every way out of a test, failed assertions included.
struct Chan {
    PLQ_H_VPI_QVSP_CHANNEL ch = nullptr;
    Chan(PLQ_H_VPI_QVSP_CHANNEL c) : ch(c) {}
    ~Chan() { close(); }
    Chan(const Chan&) = delete;
    Chan& operator=(const Chan&) = delete;
    void close() {
        PLQ_F_VPI_QVSP_PR_DisconnectQvsServer(ch);
        ch = nullptr;
    }
};

class QvspLink : public ::testing::Test {
protected:
    PLQ_S_VP_COM_SERVER srv{};  // the TCP client only needs a server handle to hang under
    Recorder rec;
    PlqLogCapture log;

    PLQ_H_VPI_QVSP_CHANNEL Connect(const QvspFake& fake, uint32_t acqId, int limitMs = plqtest::kWaitMs) {
        return PLQ_F_VPI_QVSP_PR_ConnectQvsServer(&srv, "127.0.0.1", fake.port(), "viewer", "Secret-77", acqId,
                                                  Recorder::OnState, &rec, limitMs);
    }
};

TEST_F(QvspLink, LoginAndChannelRequestBytes) {
    QvspFake fake({});
    Chan ch = Connect(fake, 7);
    ASSERT_NE(ch.ch, nullptr);
    ASSERT_TRUE(fake.waitRequests(3, 1));
    const auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].bytes, plqtest::QvspLogin());
    EXPECT_EQ(reqs[1].bytes, (Bytes{0, 0, 0, 6, 3, 7, 0, 0, 0, 0}));
    ch.close();
    // The channel's own user and password never go out, nor into the log.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("Secret-77"), std::string::npos) << line;
    EXPECT_TRUE(rec.stateValues().empty());
}

TEST_F(QvspLink, LoginReplyInPiecesIsAccepted) {
    const kit::SplitPolicy splits[] = {kit::SplitPolicy::AtOffset(6), kit::SplitPolicy::SingleBytes(),
                                       kit::SplitPolicy::Random(5, 4)};
    for (const auto& split : splits) {
        SCOPED_TRACE(split.name());
        QvspFakeConfig cfg;
        cfg.acqIdNum = 3;
        cfg.loginSplit = split;
        cfg.loginGap = 5ms;
        QvspFake fake({}, cfg);
        Chan ch = Connect(fake, 2);
        ASSERT_NE(ch.ch, nullptr);
        EXPECT_TRUE(fake.waitRequests(3, 1));
        ch.close();
    }
}

TEST_F(QvspLink, MediaReachesTheCallbackWithItsHead) {
    QvspFakeConfig cfg;
    cfg.attribute = 5;
    cfg.stream = true;
    cfg.syntheticFrames = 30;  // every 25th is an IDR unit ('e')
    cfg.loop = true;
    cfg.framesPerSecond = 200;
    QvspFake fake({}, cfg);
    Chan ch = Connect(fake, 11);
    ASSERT_NE(ch.ch, nullptr);
    PLQ_F_VPI_QVSP_PR_OpenRealplay(ch.ch, 0, Recorder::OnMedia, &rec);
    ASSERT_TRUE(rec.waitMedia(120));
    ch.close();
    std::lock_guard<std::mutex> lock(rec.mu);
    // Frames can pass before the callback is set: the first ones seen may be any.
    size_t video = 0, audio = 0, key = 0;
    for (size_t i = 0; i < rec.kinds.size(); ++i) {
        video += rec.kinds[i].first == 0;
        audio += rec.kinds[i].first == 1;
        key += rec.kinds[i].first == 0 && rec.kinds[i].second == 1;
        EXPECT_EQ(rec.heads[4 * i], 11u);
        EXPECT_EQ(rec.heads[4 * i + 1], 0u);
        EXPECT_EQ(rec.heads[4 * i + 2], 5u);
    }
    // Video and audio alternate: the first and the last seen may leave one unpaired.
    EXPECT_LE(std::max(video, audio) - std::min(video, audio), 1u) << video << " video, " << audio << " audio";
    EXPECT_GE(video, 60u);
    EXPECT_GE(key, 1u);
}

TEST_F(QvspLink, RefusedLoginFailsAndTheNextAttemptWaitsTheGap) {
    ScopedQvspLimits limits(29000, 400, 1000, 5000);
    QvspFakeConfig cfg;
    cfg.respCode = 0;
    cfg.acqIdNum = 1;
    QvspFake fake({}, cfg);
    EXPECT_EQ(Connect(fake, 1), nullptr);
    EXPECT_TRUE(log.any("PLQ_F_VPI_QVSP_PR_CHS_ConnectServer login fail, ucRespCode: 0, iAcqIdNum: 1."));
    EXPECT_TRUE(log.any("PLQ_F_VPI_QVSP_PR_ConnectQvsServer PLQ_F_VPI_QVSP_PR_CHS_ConnectServer fail."));
    EXPECT_EQ(fake.requests().size(), 1u);  // no channel request

    // A channel refused by the server: dropped with state 0, retried no sooner than the gap.
    QvspFakeConfig refuse;
    refuse.channelResult = 2;
    QvspFake fake2({}, refuse);
    Chan ch = Connect(fake2, 4);
    ASSERT_NE(ch.ch, nullptr);
    ASSERT_TRUE(fake2.waitConnections(3));
    ASSERT_TRUE(rec.waitStates(4));
    ch.close();
    const auto times = fake2.connectionTimes();
    ASSERT_GE(times.size(), 3u);
    // The fake's accept times shift on a loaded machine (one accepted late shortens
    // the next gap it sees); a retry without the 400 ms gap comes within milliseconds.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 200ms) << i;
    const auto states = rec.stateValues();
    ASSERT_GE(states.size(), 4u);
    EXPECT_EQ(states[0], 0);
    EXPECT_EQ(states[1], 1);
    EXPECT_EQ(states[2], 0);
    EXPECT_EQ(states[3], 1);
    EXPECT_TRUE(log.any("ACQID: 4, 通道请求失败，返回数据结果值为；2"));
}

TEST_F(QvspLink, LoginWaitEndsOnTheShrunkClock) {
    ScopedQvspLimits limits(300, 5000, 4000, 5000);
    QvspFakeConfig cfg;
    cfg.answerLogin = false;
    QvspFake fake({}, cfg);
    const auto t0 = Clock::now();
    EXPECT_EQ(Connect(fake, 1), nullptr);
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s * kit::kSlow);
    const std::string port = std::to_string(fake.port());
    EXPECT_TRUE(log.any("等待流媒体服务器登录应答消息超时，服务器IP地址：127.0.0.1，端口号：" + port + "，ACQID：1."));
}

TEST_F(QvspLink, ConnectFailureIsLogged) {
    uint16_t port;
    {
        QvspFake gone({});
        port = gone.port();
    }
    EXPECT_EQ(PLQ_F_VPI_QVSP_PR_ConnectQvsServer(&srv, "127.0.0.1", port, "u", "p", 9, nullptr, nullptr, 500),
              nullptr);
    EXPECT_TRUE(log.any("连接流媒体服务器失败，服务器IP地址：127.0.0.1，端口号：" + std::to_string(port) + "，ACQID：9."));
    // No server handle: no link.
    EXPECT_EQ(PLQ_F_VPI_QVSP_PR_ConnectQvsServer(nullptr, "127.0.0.1", port, "u", "p", 9, nullptr, nullptr, 500),
              nullptr);
}

TEST_F(QvspLink, MediaWatchdogDropsASilentLinkAndReconnects) {
    ScopedQvspLimits limits(29000, 300, 1000, 500);
    QvspFakeConfig cfg;
    cfg.stream = true;
    cfg.stopAfter = 5;
    cfg.framesPerSecond = 50;
    QvspFake fake({}, cfg);
    kit::Lateness lateness;
    Chan ch = Connect(fake, 3);
    ASSERT_NE(ch.ch, nullptr);
    PLQ_F_VPI_QVSP_PR_OpenRealplay(ch.ch, 0, Recorder::OnMedia, &rec);
    ASSERT_TRUE(rec.waitStates(2));
    ASSERT_TRUE(fake.waitConnections(2));
    ch.close();

    std::lock_guard<std::mutex> lock(rec.mu);
    ASSERT_FALSE(rec.media.empty());
    EXPECT_EQ(rec.states[0].first, 0);
    EXPECT_EQ(rec.states[1].first, 1);  // a reconnected channel reports connected again
    // Dropped between the limit and the limit plus one receive step after the
    // last media: not before the limit from when the fake began its last send on
    // the first connection (the link counts whole milliseconds), nor later than
    // the step after the last media the link handed over.
    const auto sends = fake.mediaSends();
    ASSERT_FALSE(sends.empty());
    Clock::time_point lastSent{}, lastMedia{};
    for (const auto& [connection, at] : sends)
        if (connection == sends.front().first) lastSent = at;
    for (auto t : rec.media)
        if (t < rec.states[0].second) lastMedia = t;
    EXPECT_GE(rec.states[0].second - lastSent, 499ms);
    EXPECT_LT(rec.states[0].second - lastMedia, lateness.stretch(1000ms)) << lateness.told();
    EXPECT_TRUE(log.any("5秒未接收到媒体数据，则断开连接，重新建立连接，ACQID：3."));
}

TEST_F(QvspLink, NoMediaSinceLoginNeverTripsTheWatchdog) {
    ScopedQvspLimits limits(29000, 300, 1000, 200);
    QvspFake fake({});  // answers, never streams
    Chan ch = Connect(fake, 3);
    ASSERT_NE(ch.ch, nullptr);
    std::this_thread::sleep_for(800ms);
    ch.close();
    EXPECT_TRUE(rec.stateValues().empty());
    EXPECT_EQ(fake.connectionCount(), 1u);
}

TEST_F(QvspLink, PeerCloseReconnectsAndReportsConnected) {
    ScopedQvspLimits limits(29000, 300, 1000, 5000);
    QvspFake fake({});
    Chan ch = Connect(fake, 6);
    ASSERT_NE(ch.ch, nullptr);
    ASSERT_TRUE(fake.waitRequests(3, 1));
    fake.closeAll();
    // A failing receive is not reported; the reconnection is.
    ASSERT_TRUE(rec.waitStates(1));
    ASSERT_TRUE(fake.waitRequests(3, 2));
    ch.close();
    const auto states = rec.stateValues();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states[0], 1);
}

TEST_F(QvspLink, StopDuringTheLoginWaitIsPrompt) {
    ScopedQvspLimits limits(29000, 100, 1000, 5000);
    QvspFakeConfig cfg;
    cfg.channelResult = 2;  // drops the link after the login ...
    cfg.answerLogins = 1;   // ... and the next login waits for its reply
    QvspFake fake({}, cfg);
    Chan ch = Connect(fake, 1);
    ASSERT_NE(ch.ch, nullptr);
    ASSERT_TRUE(fake.waitRequests(1, 2));  // the second login waits for its reply
    const auto t0 = Clock::now();
    ch.close();
    EXPECT_LT(Clock::now() - t0, 1s * kit::kSlow);
}

}  // namespace
