/*
 * Plays the server end of the protocol with two or three threads. The server's callback glues
 * received pieces into packets, logs each one, and lets a handler or the configuration decide the
 * reply. Replies, echoes and pushes go into one queue with a due time, and the sender thread alone
 * writes them out. An optional third thread queues heartbeats. One mutex guards the log, counters,
 * handlers and queue, and its condition variable wakes both the sender and tests that wait for
 * requests.
 */
#include "PlatformFake.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "RequestLog.h"
#include "tests/kit/LoopbackServer.h"

namespace fakes {

namespace {

constexpr uint32_t kFlag = 0xFFFFFFFFu;
constexpr size_t kNetHead = 16;
constexpr size_t kHead = 40;
// Upper bound for the length field, 20 MiB (20971520 bytes), itself still accepted. It keeps a
// garbage length from making the reassembly wait for gigabytes that never come.
constexpr uint32_t kMaxTotal = 0x1400000;
constexpr uint32_t kHeartbeat = 1;

}  // namespace

// The total counts both headers and the body length only the body: 3 bytes of body give 43 and 3.
// The writes put the reply flag at 18, the id at 20 and the result at 32, the offsets onPacket()
// reads and patches, so a change here has to be made there too.
kit::Bytes PlatformFake::Message(uint32_t msgId, uint16_t replyFlag, uint32_t transId, uint32_t seq, uint32_t result,
                                 const kit::Bytes& body) {
    kit::ByteWriter w;
    w.le32(kFlag).le32(static_cast<uint32_t>(kHead + body.size())).le32(1).zeros(4);
    w.le16(0x0100).le16(replyFlag).le32(msgId).le32(transId).le32(seq).le32(result);
    w.le32(static_cast<uint32_t>(body.size())).bytes(body);
    return w;
}

struct PlatformFake::Impl {
    PlatformFakeConfig cfg;

    mutable std::mutex mu;
    // Shared by all waiters and notified for new requests, framing errors, queued packets and
    // shutdown. A wakeup therefore says nothing about its cause, and each waiter has to check its
    // own condition again.
    mutable std::condition_variable cv;
    std::map<uint32_t, PlatformHandler> handlers;
    std::vector<PlatformRequest> reqs;
    int heartbeats = 0;
    int echoes = 0;
    int framing = 0;
    std::map<int, kit::Bytes> rx;  // server thread only

    struct Out {
        std::chrono::steady_clock::time_point due;
        // Breaks ties between equal due times, so a reply and its follow-up packets leave in the
        // order they were queued.
        uint64_t order;
        int connection;
        kit::Bytes bytes;
        kit::SplitPolicy split;
        bool cutMidway;  // send half, then close
        bool closeAfter;
    };
    std::vector<Out> out;
    uint64_t nextOrder = 0;
    bool stopping = false;
    std::thread sender;
    std::thread beater;
    std::unique_ptr<kit::LoopbackServer> server;

    // Gives -1 while nobody has connected; deliver() drops packets queued with that index.
    int newest() const { return server ? static_cast<int>(server->connectionCount()) - 1 : -1; }

    // Takes mu itself, and the mutex is not recursive, so callers must have released it. This is
    // why push() copies the split policy in a block of its own and runBeater() unlocks before
    // calling.
    void enqueue(int connection, kit::Bytes bytes, std::chrono::steady_clock::time_point due,
                 const kit::SplitPolicy& split, bool cutMidway = false, bool closeAfter = false) {
        std::lock_guard<std::mutex> l(mu);
        out.push_back({due, nextOrder++, connection, std::move(bytes), split, cutMidway, closeAfter});
        cv.notify_all();
    }

    void onPiece(kit::Connection& c, const kit::Bytes& piece) {
        kit::Bytes& b = rx[c.index()];
        b.insert(b.end(), piece.begin(), piece.end());
        // A piece may end inside a packet or hold several, so the loop takes out whole packets
        // until the rest is too short. The rest stays in the buffer for the next piece.
        for (;;) {
            if (b.size() < kNetHead) return;
            kit::ByteReader r(b);
            const uint32_t flag = r.le32(0);
            const uint32_t total = r.le32(4);
            // The lower bound also keeps the loop finite: a total of 0 would erase nothing below
            // and parse the same bytes forever.
            if (flag != kFlag || total < kNetHead || total > kMaxTotal) {
                std::lock_guard<std::mutex> l(mu);
                ++framing;
                // With a bad header the start of the next packet is unknown, so everything
                // buffered is dropped and the next piece is read as the start of a packet.
                b.clear();
                cv.notify_all();
                return;
            }
            if (b.size() < total) return;
            kit::Bytes packet(b.begin(), b.begin() + total);
            b.erase(b.begin(), b.begin() + total);
            onPacket(c.index(), std::move(packet), c.arrivedAt());
        }
    }

    void onPacket(int connection, kit::Bytes packet, std::chrono::steady_clock::time_point arrived) {
        PlatformRequest q;
        q.connection = connection;
        q.at = arrived;
        kit::ByteReader r(packet);
        q.flag = r.le32(0);
        q.totalLength = r.le32(4);
        q.third = r.le32(8);
        // Packets of 16 to 39 bytes are logged too, but their message fields stay zero. Later
        // checks of the raw size tell such a packet from a real message with id 0.
        if (packet.size() >= kHead) {
            q.version = r.le16(16);
            q.replyFlag = r.le16(18);
            q.msgId = r.le32(20);
            q.transId = r.le32(24);
            q.seq = r.le32(28);
            q.result = r.le32(32);
            q.bodyLength = r.le32(36);
            q.body.assign(packet.begin() + kHead, packet.end());
        }
        q.raw = std::move(packet);

        PlatformHandler handler;
        PlatformFakeConfig cfg;
        {
            std::lock_guard<std::mutex> l(mu);
            // Logged before any answer is worked out, so a test waiting for this request may wake
            // before the reply is sent.
            reqs.push_back(q);
            if (q.raw.size() >= kHead && q.msgId == kHeartbeat) (q.replyFlag == 0 ? heartbeats : echoes)++;
            auto it = handlers.find(q.msgId);
            // The handler is copied and called after the lock is released. It can then call push()
            // or change the handler table without a deadlock, and replacing it meanwhile does not
            // destroy the one running.
            if (it != handlers.end()) handler = it->second;
            cfg = this->cfg;
            cv.notify_all();
        }
        if (cfg.silent || q.raw.size() < kHead) return;
        // Heartbeats end here in every case, so a handler registered for id 1 is never called.
        if (q.msgId == kHeartbeat) {
            if (q.replyFlag == 0 && cfg.echoHeartbeats) {
                kit::Bytes echo = q.raw;
                // Bytes 18 and 19 are the reply flag, low byte first; setting them to 1, 0 turns
                // the request into its echo.
                echo[18] = 1;
                echo[19] = 0;
                enqueue(connection, std::move(echo), q.at, cfg.split);
            }
            return;
        }
        PlatformReply reply;
        if (handler) {
            reply = handler(q);
        } else if (cfg.answerUnhandled) {
            reply = PlatformReply::Result(cfg.unhandledResult);
        } else {
            return;
        }
        // Counted from arrival, not from the handler's return: with a delay of 50 ms and a handler
        // that takes 30 ms, about 20 ms are left to wait.
        const auto due = q.at + reply.delay;
        if (!reply.noReply) {
            kit::Bytes bytes = Message(q.msgId, 1, reply.overrideIds ? reply.transId : q.transId,
                                       reply.overrideIds ? reply.seq : q.seq, reply.result, reply.body);
            // Patches the finished packet, low byte first, so 0x11223344 goes out as 44 33 22 11.
            // A replaced total length changes only the field, not the number of bytes sent.
            if (cfg.replyFlagWord)
                for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(cfg.replyFlagWord >> (8 * i));
            if (cfg.replyTotalLength)
                for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(cfg.replyTotalLength >> (8 * i));
            // The close has to travel with the last packet queued; on the reply itself it would
            // cut off the packets of thenSend.
            const bool last = reply.thenSend.empty();
            enqueue(connection, std::move(bytes), due, cfg.split, cfg.closeMidReply, last && reply.closeAfter);
        }
        for (size_t i = 0; i < reply.thenSend.size(); ++i)
            enqueue(connection, reply.thenSend[i], due, cfg.split, false,
                    i + 1 == reply.thenSend.size() && reply.closeAfter);
    }

    void runSender() {
        std::unique_lock<std::mutex> l(mu);
        for (;;) {
            // Checked before the queue, so shutdown does not wait for delayed packets; whatever is
            // still queued is not sent.
            if (stopping) return;
            if (out.empty()) {
                cv.wait(l);
                continue;
            }
            auto first = std::min_element(out.begin(), out.end(), [](const Out& a, const Out& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            const auto now = std::chrono::steady_clock::now();
            if (first->due > now) {
                const auto until = first->due;  // the queue may grow while waiting
                // A new entry also ends this wait. The loop then looks for the earliest one again,
                // so a push due now overtakes a reply delayed by a second.
                cv.wait_until(l, until);
                continue;
            }
            // Everything due now, in order.
            std::vector<Out> due;
            for (auto it = out.begin(); it != out.end();) {
                if (it->due <= now) {
                    due.push_back(std::move(*it));
                    it = out.erase(it);
                } else {
                    ++it;
                }
            }
            std::sort(due.begin(), due.end(), [](const Out& a, const Out& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            // Read under the lock because setConfig() may replace the configuration once it is
            // released. Sending happens unlocked, so gaps between split pieces do not hold up
            // logging or queueing.
            const bool coalesce = cfg.coalesce;
            const auto gap = cfg.splitGap;
            l.unlock();
            if (coalesce) {
                // Joins runs of plain sends to the same connection into one write.
                std::vector<Out> joined;
                for (Out& o : due) {
                    // Only neighbours in the sorted list are joined: packets for connections 0, 1,
                    // 0 stay three writes. A packet to be cut stays alone, since halving a joined
                    // buffer would cut at the wrong place, and nothing is added behind a close.
                    // The joined write keeps the first packet's split policy.
                    if (!joined.empty() && joined.back().connection == o.connection && !joined.back().cutMidway &&
                        !joined.back().closeAfter && !o.cutMidway) {
                        joined.back().bytes.insert(joined.back().bytes.end(), o.bytes.begin(), o.bytes.end());
                        joined.back().closeAfter = o.closeAfter;
                    } else {
                        joined.push_back(std::move(o));
                    }
                }
                due.swap(joined);
            }
            for (Out& o : due) deliver(o, gap);
            l.lock();
        }
    }

    void deliver(const Out& o, std::chrono::milliseconds gap) {
        // The index is replaced by 0 only to keep the cast from producing a huge number; the next
        // line still drops the packet.
        auto c = server->connection(static_cast<size_t>(o.connection < 0 ? 0 : o.connection));
        if (o.connection < 0 || !c || !c->isOpen()) return;
        if (o.cutMidway) {
            // Rounds down, so a 41-byte packet sends 20 bytes. Packets queued behind it find the
            // connection closed and are dropped.
            c->send(kit::Bytes(o.bytes.begin(), o.bytes.begin() + static_cast<long>(o.bytes.size() / 2)));
            c->close();
            return;
        }
        c->send(o.bytes, o.split, gap);
        if (o.closeAfter) c->close();
    }

    void runBeater(int intervalMs) {
        std::unique_lock<std::mutex> l(mu);
        while (!stopping) {
            // The predicate keeps other notifications on the shared variable from shortening the
            // interval; only shutdown ends the wait early.
            if (cv.wait_for(l, std::chrono::milliseconds(intervalMs), [&] { return stopping; })) return;
            const int conn = newest();
            l.unlock();
            if (conn >= 0)
                enqueue(conn, Message(kHeartbeat, 0, 0, 0, 0, {}), std::chrono::steady_clock::now(),
                        kit::SplitPolicy::Whole());
            l.lock();
        }
    }
};

// The configuration is stored before any thread can read it. The sender may start before the
// server exists because it touches the server only for queued packets, and those come after
// start().
PlatformFake::PlatformFake(const FakeOptions& options, PlatformFakeConfig config) : m(std::make_unique<Impl>()) {
    m->cfg = std::move(config);
    m->sender = std::thread([this] { m->runSender(); });
    m->server = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{}, options.port);
    m->server->start([this](kit::Connection& c, const kit::Bytes& piece) { m->onPiece(c, piece); });
    if (m->cfg.heartbeatIntervalMs > 0) {
        const int interval = m->cfg.heartbeatIntervalMs;
        m->beater = std::thread([this, interval] { m->runBeater(interval); });
    }
}

// The flag is set under the lock so that no thread can miss it between its check and its wait.
// Both threads use the server, so they are joined before it is destroyed.
PlatformFake::~PlatformFake() {
    {
        std::lock_guard<std::mutex> l(m->mu);
        m->stopping = true;
        m->cv.notify_all();
    }
    if (m->beater.joinable()) m->beater.join();
    m->sender.join();
    m->server.reset();
}

uint16_t PlatformFake::port() const { return m->server->port(); }

void PlatformFake::registerHandler(uint32_t msgId, PlatformHandler handler) {
    std::lock_guard<std::mutex> l(m->mu);
    m->handlers[msgId] = std::move(handler);
}

void PlatformFake::removeHandler(uint32_t msgId) {
    std::lock_guard<std::mutex> l(m->mu);
    m->handlers.erase(msgId);
}

std::vector<PlatformRequest> PlatformFake::requests() const { return Logged(m->mu, m->reqs); }

std::vector<PlatformRequest> PlatformFake::requests(uint32_t msgId) const {
    // The size check keeps a search for id 0 from matching packets too short to carry an id.
    return Logged(m->mu, m->reqs, [&](const PlatformRequest& q) { return q.raw.size() >= kHead && q.msgId == msgId; });
}

bool PlatformFake::waitRequests(uint32_t msgId, size_t count, std::chrono::milliseconds timeout) const {
    return WaitLogged(m->mu, m->cv, m->reqs, count, timeout,
                      [&](const PlatformRequest& q) { return q.raw.size() >= kHead && q.msgId == msgId; });
}

int PlatformFake::heartbeatsReceived() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->heartbeats;
}

int PlatformFake::heartbeatEchoesReceived() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->echoes;
}

int PlatformFake::framingErrors() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->framing;
}

size_t PlatformFake::connectionCount() const { return m->server->connectionCount(); }

bool PlatformFake::waitConnections(size_t count, std::chrono::milliseconds timeout) const {
    // Waiting for 3 connections means waiting for index 2. Zero is answered first because
    // subtracting 1 from it would wrap around.
    return count == 0 || m->server->waitConnection(count - 1, timeout) != nullptr;
}

bool PlatformFake::connectionOpen(int connection) const {
    auto c = m->server->connection(static_cast<size_t>(connection));
    return c && c->isOpen() && !c->peerClosed();
}

bool PlatformFake::waitClientClosed(int connection, std::chrono::milliseconds timeout) const {
    auto c = m->server->connection(static_cast<size_t>(connection));
    return c && c->waitPeerClosed(timeout);
}

void PlatformFake::push(uint32_t msgId, const kit::Bytes& body, uint32_t transId, uint32_t seq, uint16_t replyFlag,
                        uint32_t result, int connection) {
    kit::SplitPolicy split;
    {
        std::lock_guard<std::mutex> l(m->mu);
        split = m->cfg.split;
    }
    // The target is picked now, not at sending time, so a client that connects later does not
    // receive this message.
    m->enqueue(connection < 0 ? m->newest() : connection, Message(msgId, replyFlag, transId, seq, result, body),
               std::chrono::steady_clock::now(), split);
}

void PlatformFake::sendRaw(const kit::Bytes& bytes, const kit::SplitPolicy& split, int connection) {
    m->enqueue(connection < 0 ? m->newest() : connection, bytes, std::chrono::steady_clock::now(), split);
}

void PlatformFake::stallReading(bool stall, int connection) {
    auto c = m->server->connection(static_cast<size_t>(connection < 0 ? m->newest() : connection));
    if (!c) return;
    if (stall)
        c->stall();
    else
        c->resume();
}

void PlatformFake::dropConnections() { m->server->closeAll(); }

PlatformFakeConfig& PlatformFake::config() { return m->cfg; }

// Packets already queued keep the split policy they were queued with, while coalescing and the
// split gap are read when they are sent.
void PlatformFake::setConfig(const PlatformFakeConfig& config) {
    std::lock_guard<std::mutex> l(m->mu);
    m->cfg = config;
}

}  // namespace fakes
