/*
 * Answers a client under test over loopback TCP as a streaming device and as two name lookup
 * services. In each, a server thread hands received pieces to the Impl's onPiece, which gathers
 * them per connection until a message is complete, records it and replies. For the device, a login
 * with result 1 also starts a Streamer, whose own thread sends the fixture's frames while the
 * server thread goes on reading. Test threads read the logs and steer the device through state
 * guarded by the Impl's mutex. Teardown has to stop those threads while the Impl they point into
 * still exists.
 */
#include "OwspFake.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "DvripWire.h"  // access-unit cutting of the fixture
#include "RequestLog.h"

namespace fakes {

using Clock = std::chrono::steady_clock;
using namespace owsp;

namespace {

// An item states its length in 16 bits, so one value holds at most 65535 bytes. A 150000-byte
// frame therefore goes out as items of 65535, 65535 and 18930 bytes in one packet.
constexpr size_t kMaxItemValue = 0xFFFF;

// A file that cannot be opened reads as empty; the device then has no frames, and logins are
// answered without a stream.
kit::Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return kit::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fixture's access units, each one frame.
std::vector<kit::Bytes> cutFrames(const std::string& path, std::vector<bool>* keys) {
    // Each unit kept adds one entry to the result and one to keys, and empty units are skipped in
    // both, so the same index names a frame and its key flag.
    const kit::Bytes file = readFile(path);
    std::vector<kit::Bytes> out;
    for (const dvrip::AccessUnit& au : dvrip::CutAccessUnits(file)) {
        if (au.length == 0) continue;
        out.emplace_back(file.begin() + static_cast<ptrdiff_t>(au.offset),
                         file.begin() + static_cast<ptrdiff_t>(au.offset + au.length));
        keys->push_back(au.idr);
    }
    return out;
}

// One login's live stream on a thread of its own.
class Streamer {
public:
    // The configuration is copied, so later changes do not reach a running stream. The frames,
    // keys and counter are references and must outlive this object.
    Streamer(std::shared_ptr<kit::Connection> conn, const OwspFakeConfig& cfg, const std::vector<kit::Bytes>& frames,
             const std::vector<bool>& keys, std::atomic<uint64_t>& sent, bool paused)
        : m_conn(std::move(conn)), m_cfg(cfg), m_frames(frames), m_keys(keys), m_sent(sent), m_paused(paused) {}
    // Joining waits for a send in progress to return, so destroying a Streamer may take as long as
    // that send. One that was never started has no thread to join.
    ~Streamer() {
        stop();
        if (m_thread.joinable()) m_thread.join();
    }
    void start() { m_thread = std::thread([this] { run(); }); }
    // Only raises the flag and wakes the thread; the destructor does the waiting. This lets a
    // caller stop several streams before it waits for the first.
    void stop() {
        std::lock_guard<std::mutex> l(m_mu);
        m_stop = true;
        m_cv.notify_all();
    }
    void setPaused(bool on) {
        std::lock_guard<std::mutex> l(m_mu);
        m_paused = on;
        m_cv.notify_all();
    }

private:
    // Frame times are computed from a base time, not by sleeping a fixed interval after each send,
    // so delays do not add up. At 25 frames per second the first frame (tick 0) is due at once and
    // the third (tick 2) 80 ms after the base.
    void run() {
        pthread_setname_np(pthread_self(), "owsp-stream");
        const uint16_t infoType = m_cfg.altTypes ? 115 : 99;
        uint32_t stamp = m_cfg.firstStamp;
        auto base = Clock::now();
        uint64_t ticks = 0;
        size_t next = 0;
        while (!m_frames.empty()) {
            {
                // The lock covers only the waiting and is released before the send, so stop() and
                // setPaused() never wait for a slow socket. A frame already past this block still
                // goes out after a pause.
                std::unique_lock<std::mutex> l(m_mu);
                if (m_paused) {
                    m_cv.wait(l, [&] { return m_stop || !m_paused; });
                    // The schedule restarts after a pause; with the old base, all frames that came
                    // due meanwhile would go out in a burst. The stamp and the frame position
                    // carry on from where they were.
                    base = Clock::now();
                    ticks = 0;
                }
                if (m_stop) break;
                if (m_cfg.framesPerSecond > 0) {
                    const auto due = base + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(ticks / m_cfg.framesPerSecond));
                    // True means a stop or pause came before the frame was due. Going back to the
                    // top handles it without using up the tick or the frame.
                    if (m_cv.wait_until(l, due, [&] { return m_stop || m_paused; })) continue;
                }
            }
            ++ticks;
            const kit::Bytes& f = m_frames[next];
            const uint16_t type = m_keys[next] ? (m_cfg.altTypes ? 116 : 100) : (m_cfg.altTypes ? 118 : 102);
            std::vector<kit::Bytes> items{FrameInfoItem(stamp, infoType)};
            // A frame longer than one item holds goes out in several items.
            for (size_t at = 0; at < f.size(); at += kMaxItemValue)
                items.push_back(FrameItem(type, f.data() + at, std::min(kMaxItemValue, f.size() - at)));
            const kit::Bytes packet = Packet(items);
            const size_t pieces = m_cfg.segmentSplit.lengths(packet.size()).size();
            // Packets cut into 2 to 32 pieces ask for a 1 ms gap between them. Finer cuts ask for
            // none, since a wait per piece would hold the stream far behind its frame rate.
            const auto gap = pieces > 1 && pieces <= 32 ? std::chrono::milliseconds(1) : std::chrono::milliseconds(0);
            // A failed send ends the stream for good, and the packet is not counted in m_sent.
            if (!m_conn->send(packet, m_cfg.segmentSplit, gap)) break;
            ++m_sent;
            stamp += m_cfg.stampStep;
            // Looping goes back to the first frame, but the stamp keeps growing, so the client
            // sees no jump back in time at the seam.
            if (++next == m_frames.size()) {
                if (!m_cfg.loop) break;
                next = 0;
            }
        }
    }

    // Shared ownership keeps the connection object alive for as long as the thread may send on it.
    const std::shared_ptr<kit::Connection> m_conn;
    const OwspFakeConfig m_cfg;
    const std::vector<kit::Bytes>& m_frames;
    const std::vector<bool>& m_keys;
    std::atomic<uint64_t>& m_sent;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    bool m_paused;
    std::thread m_thread;
};

std::string fixedText(const kit::Bytes& v, size_t at, size_t n) {
    kit::ByteReader r(v);
    return r.text(at, n);
}

}  // namespace

// mu guards the log, the counters, latestLogin, the paused and closing flags and the streamer
// list. The frames and keys are filled before the server starts and not changed afterwards, so the
// threads read them without a lock.
struct OwspFake::Impl {
    FakeOptions options;
    OwspFakeConfig cfg;
    std::vector<kit::Bytes> frames;
    std::vector<bool> keys;
    std::atomic<uint64_t> sent{0};

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<OwspRequest> log;
    int logins = 0;
    int broken = 0;
    // Index of the connection that logged in last, -1 before the first login.
    int latestLogin = -1;
    bool paused = false;
    // Set at destruction, so a login still being handled cannot add a streamer after the list has
    // been emptied.
    bool closing = false;
    std::vector<std::unique_ptr<Streamer>> streamers;

    std::map<int, kit::Bytes> rx;  // server thread only
    std::map<int, bool> loggedIn;  // by connection, server thread only
    // Atomic because a test thread sets it while the server thread reads it without taking mu.
    std::atomic<bool> frozen{false};
    OwspFake* owner = nullptr;
    std::unique_ptr<kit::LoopbackServer> server;

    // The text is cut to fit the buffer, and a packet without items reports 0 as its first type.
    void flag(const char* what, int connection, const WirePacket& p) {
        char line[160];
        std::snprintf(line, sizeof line, "%s (connection %d, word %u, %zu items, first type %u)", what, connection, p.word,
                      p.items.size(), p.items.empty() ? 0u : p.items[0].type);
        owner->flagMisordered(line);
    }

    // The packets of the tables: the login (word 1, items 40 and 41), a PTZ
    // (word 0, item 51) or a channel switch (word 0, item 64).
    static bool known(const WirePacket& p) {
        const auto is = [&](size_t i, uint16_t type, size_t n) {
            return p.items[i].type == type && p.items[i].value.size() == n;
        };
        // The item count is tested before the items are looked at, which keeps the indexes in
        // range. Order matters too: item 41 ahead of item 40 is not a known login.
        if (p.items.size() == 2) return p.word == 1 && is(0, 40, 4) && is(1, 41, 56);
        if (p.items.size() == 1) return p.word == 0 && (is(0, 51, 8) || is(0, 64, 8));
        return false;
    }

    // Null until a login arrives. A refused login counts as well, because handle() sets
    // latestLogin before the credentials are checked.
    std::shared_ptr<kit::Connection> latest() const {
        std::lock_guard<std::mutex> l(mu);
        return latestLogin >= 0 ? server->connection(static_cast<size_t>(latestLogin)) : nullptr;
    }

    // TCP may split a packet over several pieces or join several in one, so the bytes are kept per
    // connection between calls. Packets cut ahead of a broken stretch are still handled before the
    // break is flagged.
    void onPiece(kit::Connection& c, const kit::Bytes& piece) {
        kit::Bytes& buf = rx[c.index()];
        buf.insert(buf.end(), piece.begin(), piece.end());
        std::vector<WirePacket> packets;
        const bool ok = CutPackets(buf, &packets);
        for (const WirePacket& p : packets) {
            // Flagging does not stop the handling: an unknown packet is still recorded, so a test
            // can look at it.
            if (!known(p)) flag("packet the tables do not have", c.index(), p);
            // The mark is set after the check, so a login is not reported as coming before itself.
            // A refused login sets it too.
            bool& in = loggedIn[c.index()];
            const bool login = p.items.size() == 2 && p.items[1].type == 41;
            if (!login && !in) flag("request before the login on its connection", c.index(), p);
            in = in || login;
            handle(c, p);
        }
        if (!ok) {
            owner->flagMisordered("bytes that cut into no packet");
            // Each failed cut adds one. Emptying the buffer lets the next piece start afresh and
            // not fail again on the same bytes.
            std::lock_guard<std::mutex> l(mu);
            ++broken;
            buf.clear();
        }
    }

    // Rebuilds the packet for the log from its parsed fields: a big-endian length, a little-endian
    // word, then each item's type, length and value.
    void handle(kit::Connection& c, const WirePacket& p) {
        kit::ByteWriter whole;
        whole.be32(p.length).le32(p.word);
        for (const WireItem& i : p.items) whole.le16(i.type).le16(static_cast<uint16_t>(i.value.size())).bytes(i.value);
        const WireItem* login = nullptr;
        for (const WireItem& i : p.items)
            if (i.type == 41) login = &i;
        {
            // The request is logged before any answer is sent, so a client that has seen the login
            // result can rely on requests() and logins() already showing it. The notification
            // wakes waitRequests().
            std::lock_guard<std::mutex> l(mu);
            log.push_back({c.index(), p.word, p.items.empty() ? uint16_t(0) : p.items.back().type, whole.data(), c.arrivedAt()});
            if (login) {
                ++logins;
                latestLogin = c.index();
            }
            cv.notify_all();
        }
        // A frozen device still logs what reaches this point but neither answers nor starts a
        // stream.
        if (login && !frozen) onLogin(c, *login);
    }

    // The user name takes bytes 0 to 31 of the item and the password bytes 32 to 47; the last 8 of
    // its 56 bytes are not looked at.
    void onLogin(kit::Connection& c, const WireItem& item) {
        const std::string user = fixedText(item.value, 0, 32);
        const std::string password = fixedText(item.value, 32, 16);
        const bool right = !cfg.checkCredentials || (user == options.user && password == options.password);
        // Wrong credentials give 2 even when the configured result is negative. A negative result
        // leaves out only the result item; the device information is still sent if channels are
        // configured.
        const int code = right ? cfg.loginResult : 2;
        std::vector<kit::Bytes> items;
        if (code >= 0) items.push_back(LoginResultItem(static_cast<uint16_t>(code)));
        if (cfg.deviceChannels > 0) items.push_back(DeviceInfoItem(static_cast<uint8_t>(cfg.deviceChannels)));
        if (!items.empty()) c.send(Packet(items));
        // Only result 1 starts a stream. The answer has been sent by now, so it precedes the first
        // frame.
        if (code != 1 || frames.empty()) return;
        std::shared_ptr<kit::Connection> conn = server->connection(static_cast<size_t>(c.index()));
        // paused is read and the streamer listed under one lock. A concurrent pauseStream()
        // therefore either finds the new streamer in the list or has already set the flag it
        // starts with.
        std::lock_guard<std::mutex> l(mu);
        if (closing) return;
        streamers.push_back(std::make_unique<Streamer>(conn, cfg, frames, keys, sent, paused));
        streamers.back()->start();
    }
};

// Everything the handler uses, including the server pointer that onLogin() follows, is in place
// before start(), because a client may connect as soon as the server runs.
OwspFake::OwspFake(const FakeOptions& options, OwspFakeConfig config) : m(std::make_unique<Impl>()) {
    m->options = options;
    m->cfg = std::move(config);
    if (m->cfg.streamPath.empty()) m->cfg.streamPath = options.streamPath;
    if (!m->cfg.streamPath.empty()) m->frames = cutFrames(m->cfg.streamPath, &m->keys);
    m->owner = this;
    m->server = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{}, options.port);
    Impl* impl = m.get();
    m->server->start([impl](kit::Connection& c, const kit::Bytes& piece) { impl->onPiece(c, piece); });
}

// The flag goes up first, so logins handled from then on get no answer while the streams are
// paused and the connections stalled one by one.
void OwspFake::freeze() {
    m->frozen = true;
    pauseStream();
    for (size_t i = 0; i < m->server->connectionCount(); ++i)
        if (auto c = m->server->connection(i)) c->stall();
}

OwspFake::~OwspFake() {
    std::vector<std::unique_ptr<Streamer>> all;
    {
        // The list is taken out under the lock but joined outside it, so a handler waiting for mu
        // is not held up by the joins.
        std::lock_guard<std::mutex> l(m->mu);
        m->closing = true;
        all.swap(m->streamers);
    }
    // All streams are told to stop before the first join, so they wind down together and not one
    // after another.
    for (auto& s : all) s->stop();
    all.clear();
    // A handler still running on the server's thread reaches the server through
    // this pointer: the server's destructor joins that thread before the pointer
    // is cleared.
    delete m->server.get();
    (void)m->server.release();
}

uint16_t OwspFake::port() const { return m->server->port(); }

std::vector<OwspRequest> OwspFake::requests() const { return Logged(m->mu, m->log); }

std::vector<OwspRequest> OwspFake::requests(uint16_t itemType) const {
    return Logged(m->mu, m->log, [&](const OwspRequest& r) { return r.type == itemType; });
}

bool OwspFake::waitRequests(uint16_t itemType, size_t count, std::chrono::milliseconds timeout) const {
    return WaitLogged(m->mu, m->cv, m->log, count, timeout, [&](const OwspRequest& r) { return r.type == itemType; });
}

int OwspFake::logins() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->logins;
}

int OwspFake::brokenConnections() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->broken;
}

void OwspFake::sendAlarm(const owsp::AlarmFields& alarm) { sendPacket({AlarmItem(alarm)}); }

void OwspFake::sendPacket(const std::vector<kit::Bytes>& items) { sendRaw(Packet(items)); }

// Does nothing when no client has logged in yet; sendAlarm() and sendPacket() end here and share
// that. Bytes sent in pieces ask for a 1 ms gap between them.
void OwspFake::sendRaw(const kit::Bytes& bytes, const kit::SplitPolicy& split) {
    if (auto c = m->latest())
        c->send(bytes, split,
                split.kind == kit::SplitPolicy::Kind::Whole ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1));
}

// False as well when there has been no login.
bool OwspFake::clientReadAll() const {
    const auto c = m->latest();
    return c && c->peerReadAll();
}

// The flag is kept besides being passed on, so streams of later logins start paused too. Locks are
// taken in the order mu, then the streamer's own; the stream thread never takes mu, so the two
// cannot deadlock.
void OwspFake::pauseStream() {
    std::lock_guard<std::mutex> l(m->mu);
    m->paused = true;
    for (auto& s : m->streamers) s->setPaused(true);
}

void OwspFake::resumeStream() {
    std::lock_guard<std::mutex> l(m->mu);
    m->paused = false;
    for (auto& s : m->streamers) s->setPaused(false);
}

// The streams end before the connections close, so none is cut off in the middle of a send by the
// close. closing stays false, so a client that logs in again gets a new stream.
void OwspFake::dropConnections() {
    std::vector<std::unique_ptr<Streamer>> all;
    {
        std::lock_guard<std::mutex> l(m->mu);
        all.swap(m->streamers);
    }
    all.clear();  // stops and joins
    m->server->closeAll();
}

void OwspFake::resetConnections() {
    std::vector<std::unique_ptr<Streamer>> all;
    {
        std::lock_guard<std::mutex> l(m->mu);
        all.swap(m->streamers);
    }
    all.clear();
    m->server->resetAll();
}

// Returns false at once when there has been no login.
bool OwspFake::waitClientClosed(std::chrono::milliseconds timeout) const {
    auto c = m->latest();
    return c && c->waitPeerClosed(timeout);
}

uint64_t OwspFake::framesSent() const { return m->sent.load(); }

std::vector<kit::Bytes> OwspFake::frames() const { return m->frames; }

// A login reads the result, credential and channel settings, and its stream copies the rest at
// that moment. streamPath is read only in the constructor, so changing it here has no effect.
OwspFakeConfig& OwspFake::config() { return m->cfg; }

// ---- HTTP DDNS service ----

struct HttpDdnsFake::Impl {
    HttpDdnsFakeConfig cfg;
    mutable std::mutex mu;
    std::vector<std::string> requests;
    std::map<int, std::string> rx;  // server thread only
    std::unique_ptr<kit::LoopbackServer> server;

    void onPiece(kit::Connection& c, const kit::Bytes& piece) {
        std::string& text = rx[c.index()];
        text.append(piece.begin(), piece.end());
        // The request is complete at the blank line that ends its headers; until then the text is
        // kept for the next piece.
        if (text.find("\r\n\r\n") == std::string::npos) return;
        HttpDdnsFakeConfig now;
        {
            std::lock_guard<std::mutex> l(mu);
            requests.push_back(text);
            // The reply is built from a copy, so mu is not held while it is sent.
            now = cfg;
        }
        std::string host;
        const size_t h = text.find("\r\nHost: ");
        if (h != std::string::npos) {
            // Skips the 8 characters of the searched text, line break included. The match is
            // case-sensitive, and a port after the name would stay part of it and miss the table.
            // The closing line break is sure to be found, as the blank line is already there.
            const size_t from = h + 8;
            host = text.substr(from, text.find("\r\n", from) - from);
        }
        text.clear();
        if (!now.answer) return;
        std::string reply = now.rawReply;
        if (reply.empty()) {
            const auto it = now.names.find(host);
            if (it != now.names.end())
                reply = "HTTP/1.1 200 OK\r\nServer: ddns\r\nLocation: http://" + it->second +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            else
                reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        c.send(kit::ToBytes(reply), now.replySplit, std::chrono::milliseconds(1));
    }
};

HttpDdnsFake::HttpDdnsFake(HttpDdnsFakeConfig config) : m(std::make_unique<Impl>()) {
    m->cfg = std::move(config);
    Impl* impl = m.get();
    m->server = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{});
    m->server->start([impl](kit::Connection& c, const kit::Bytes& piece) { impl->onPiece(c, piece); });
}

// The server goes first, which ends its thread while the Impl is still whole. A plain reset is
// enough because, unlike the device's, this handler does not use the server pointer.
HttpDdnsFake::~HttpDdnsFake() { m->server.reset(); }
uint16_t HttpDdnsFake::port() const { return m->server->port(); }
std::vector<std::string> HttpDdnsFake::requests() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->requests;
}
HttpDdnsFakeConfig& HttpDdnsFake::config() { return m->cfg; }

// ---- binary query service ----

struct QueryDdnsFake::Impl {
    QueryDdnsFakeConfig cfg;
    mutable std::mutex mu;
    std::vector<kit::Bytes> queries;
    std::map<int, kit::Bytes> rx;  // server thread only
    std::unique_ptr<kit::LoopbackServer> server;

    // Callers hold mu, as this reads cfg. The built greeting is three little-endian words with the
    // challenge at bytes 8 to 11.
    kit::Bytes greeting() const {
        if (!cfg.greeting.empty()) return cfg.greeting;
        return kit::ByteWriter().le32(0xA1B2C3D4).le32(0x01020304).le32(cfg.challenge);
    }

    // The service speaks first: greets every new connection.
    void greet(kit::Connection& c) {
        kit::Bytes g;
        {
            std::lock_guard<std::mutex> l(mu);
            g = greeting();
        }
        c.send(g);
    }

    void onPiece(kit::Connection& c, const kit::Bytes& piece) {
        kit::Bytes& buf = rx[c.index()];
        buf.insert(buf.end(), piece.begin(), piece.end());
        // A query is exactly 112 bytes and shorter input waits for more. Bytes that arrive beyond
        // it are dropped when the buffer is emptied.
        if (buf.size() < 112) return;
        const kit::Bytes q(buf.begin(), buf.begin() + 112);
        buf.clear();
        QueryDdnsFakeConfig now;
        kit::Bytes g;
        {
            std::lock_guard<std::mutex> l(mu);
            queries.push_back(q);
            now = cfg;
            // The greeting is built again and not remembered per connection, so the challenge must
            // not change between greeting a client and receiving its query.
            g = greeting();
        }
        // A configured greeting may be shorter than the three words read below; padding makes the
        // absent bytes count as zero.
        g.resize(std::max<size_t>(g.size(), 12), 0);
        kit::ByteReader r(q);
        kit::ByteReader gr(g);
        // The query must repeat the greeting's first word at byte 0 and its second at byte 12,
        // with 3 and 0 between them. Bytes 16 to 31 and 100 to 111 must be zero.
        bool ok = r.le32(0) == gr.le32(0) && r.le32(4) == 3 && r.le32(8) == 0 && r.le32(12) == gr.le32(4);
        for (size_t i = 16; i < 32; ++i) ok = ok && r.u8(i) == 0;
        for (size_t i = 100; i < 112; ++i) ok = ok && r.u8(i) == 0;
        // The answer function is called only if one is set and the checks so far passed. Without
        // one, every query is refused.
        ok = ok && now.answer && r.le32(96) == now.answer(gr.le32(8));
        const std::string name = r.text(32, 64);
        const auto it = now.names.find(name);
        unsigned a[4] = {};
        // The lookup is tested before the entry is read, and an address text that does not give
        // four numbers is refused like an unknown name.
        ok = ok && it != now.names.end() &&
             std::sscanf(it->second.c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]) == 4;
        if (!ok) {
            c.close();
            return;
        }
        kit::ByteWriter reply;
        // Three words fill bytes 0 to 11, so the address lands at 12 to 15, and 272 zero bytes
        // complete the 288.
        reply.le32(1).le32(0).le32(0);
        for (unsigned v : a) reply.u8(static_cast<uint8_t>(v));
        reply.zeros(288 - 16);
        kit::Bytes out = reply;
        // replyLength can only shorten the record: 100 sends its first 100 bytes, 400 still sends
        // 288.
        out.resize(std::min(now.replyLength, out.size()));
        c.send(out, now.replySplit, std::chrono::milliseconds(1));
    }
};

QueryDdnsFake::QueryDdnsFake(QueryDdnsFakeConfig config) : m(std::make_unique<Impl>()) {
    m->cfg = std::move(config);
    Impl* impl = m.get();
    m->server = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{});
    // The second callback runs for a new connection, which lets the service speak before the
    // client has sent anything.
    m->server->start([impl](kit::Connection& c, const kit::Bytes& piece) { impl->onPiece(c, piece); },
                     [impl](kit::Connection& c) { impl->greet(c); });
}

QueryDdnsFake::~QueryDdnsFake() { m->server.reset(); }
uint16_t QueryDdnsFake::port() const { return m->server->port(); }
std::vector<kit::Bytes> QueryDdnsFake::queries() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->queries;
}
QueryDdnsFakeConfig& QueryDdnsFake::config() { return m->cfg; }

}  // namespace fakes
