/*
 * Plays a camera device on a loopback port: it greets a new connection, takes framed requests,
 * logs them and answers with logins, record lists, live media or playback. Bytes arrive on the
 * server's side, where onData cuts them into whole frames and answer reacts to one at a time. Live
 * and playback run on their own threads, so a long stream does not hold up later requests. The
 * log, connections and sent payloads are shared under one mutex, while atomics carry the stop,
 * freeze and per-connection signals. The test reads the log and can push messages, freeze the
 * device or close its connections.
 */
#include "QhkjFake.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "DvripWire.h"  // the fakes' access-unit cutting
#include "RequestLog.h"
#include "tests/kit/LoopbackServer.h"

namespace fakes {

namespace {

using Clock = std::chrono::steady_clock;

// Commands of the wire table.
enum : uint32_t {
    kLogin = 0x1101,
    kOpenLive = 0x1201,
    kSearch = 0x1501,
    kPlayback = 0x1502,
    kPlaybackStop = 0x1507,
    kPtz = 0x1702,
    kStopLive = 0x1203,
    kMediaAck = 0x150B,
    kLoginAccepted = 0x10001,
    kLoginRefused = 0x10002,
    kChannelCount = 0x9000004,
    kMedia = 0xA000001,
    kSearchReply = 0x50001,
    kSearchFailed = 0x50002,
    kPtzDone = 0x70008,
};

// Bytes the client must not read: a pattern that shows if it does.
kit::Bytes Pattern(size_t n, uint8_t salt) {
    kit::Bytes b(n);
    // The position and the salt both enter the value: with salt 1 the first two bytes are 5B and
    // 54. Different salts keep neighbouring unread fields from looking alike.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0x5A ^ (i * 13 + salt));
    return b;
}

// Between the pieces of a cut send, as a device's small writes come.
constexpr std::chrono::microseconds kPieceGap{100};

// What the device keeps of one client connection.
struct Conn {
    std::shared_ptr<kit::Connection> link;
    // Set by the first live request and not cleared, so a connection gets at most one live sender.
    std::atomic<bool> liveRunning{false};
    std::atomic<bool> loggedIn{false};
    bool loginSeen = false;  // a login came on it, whatever its answer (server thread only)
    std::atomic<unsigned> playbackGeneration{0};  // a new request or a stop ends the running playback
    std::atomic<int> playbacks{0};  // playback threads sending
    kit::Bytes rx;                  // received and not yet taken (server thread only)
    bool send(const kit::Bytes& b, const kit::SplitPolicy& split = kit::SplitPolicy::Whole()) {
        return link->send(b, split, kPieceGap);
    }
    // Neither closed by the device nor left by the client.
    bool open() const { return link->isOpen() && !link->peerClosed(); }
};

}  // namespace

// The body follows 8 bytes of frame head and 16 of message head. Shorter frames, such as
// keep-alives, give an empty body.
kit::Bytes QhkjRequest::body() const { return frame.size() > 24 ? kit::Bytes(frame.begin() + 24, frame.end()) : kit::Bytes{}; }

kit::Bytes QhkjMessage(uint32_t command, const kit::Bytes& body) {
    kit::ByteWriter w;
    // Makes the 16-byte head that check expects from the client too: command, 0, 10 and the body
    // length.
    w.le32(command).le32(0).le32(10).le32(static_cast<uint32_t>(body.size())).bytes(body);
    return w;
}

kit::Bytes QhkjFrame(const std::vector<kit::Bytes>& messages) {
    size_t n = 0;
    for (const auto& m : messages) n += m.size();
    kit::ByteWriter w;
    // The length leaves out the 8 bytes of tag and length: two messages with 4-byte bodies give 40
    // in a frame of 48 bytes.
    w.text("AAAA").le32(static_cast<uint32_t>(n));
    for (const auto& m : messages) w.bytes(m);
    return w;
}

kit::Bytes QhkjMediaBody(uint32_t kind, uint32_t type, uint32_t echo, uint64_t timeUs, const kit::Bytes& data) {
    // Filler is taken from the same offsets it is written to, so an unread byte depends only on
    // its place and the low byte of echo.
    const kit::Bytes unread = Pattern(60, static_cast<uint8_t>(echo));
    kit::ByteWriter w;
    w.le32(kind).le32(type).le32(static_cast<uint32_t>(data.size()));
    w.bytes(unread.data() + 12, 20);  // 12-31
    w.le32(echo);                     // 32-35
    w.bytes(unread.data() + 36, 8);   // 36-43
    w.le64(timeUs);                   // 44-51
    w.bytes(unread.data() + 52, 8);   // 52-59
    w.bytes(data);
    return w;
}

std::vector<kit::Bytes> QhkjPackFrames(const kit::Bytes& picture, uint64_t timeUs, size_t partSize) {
    std::vector<kit::Bytes> chunks;
    // An empty picture still yields one empty chunk, so at least one frame goes out. partSize must
    // be above 0 for the loop to advance: 2500 bytes in parts of 1000 give 1000, 1000 and 500.
    for (size_t at = 0; at < picture.size() || chunks.empty(); at += partSize)
        chunks.emplace_back(picture.begin() + static_cast<long>(std::min(at, picture.size())),
                            picture.begin() + static_cast<long>(std::min(at + partSize, picture.size())));
    std::vector<kit::Bytes> frames;
    const uint32_t parts = static_cast<uint32_t>(chunks.size());
    for (uint32_t i = 0; i < parts; ++i) {
        kit::ByteWriter payload;
        // Only the first part carries the 16 filler bytes and the 60-byte media head, so its
        // picture data starts at 76. They come on top of partSize: a 1000-byte chunk makes a
        // payload of 1076.
        if (i == 0) {
            payload.bytes(Pattern(16, 3));
            // A media header whose only read field is the frame time.
            const kit::Bytes h = QhkjMediaBody(1, 1, 0, timeUs, {});
            payload.bytes(h);
        }
        payload.bytes(chunks[i]);
        kit::ByteWriter f;
        // A 28-byte head: the number of parts at 8, this part's number from 1 at 16, the payload
        // length at 20. The repeated-digit words fill the fields between.
        f.text("PACK").le32(0x11111111).le32(parts).le32(0x22222222).le32(i + 1).le32(static_cast<uint32_t>(payload.size()))
            .le32(0x33333333).bytes(payload.data());
        kit::ByteWriter frame;
        frame.text("AAAA").le32(static_cast<uint32_t>(f.size())).bytes(f.data());
        frames.push_back(frame);
    }
    return frames;
}

// Holds what the server callbacks, the sender threads and the test share. The configuration, units
// and idr are filled before the server starts and only read afterwards, so they need no lock.
struct QhkjFake::Impl {
    QhkjFakeConfig cfg;
    std::unique_ptr<kit::LoopbackServer> server;
    std::atomic<bool> stop{false};
    std::atomic<bool> frozen{false};
    QhkjFake* owner = nullptr;
    std::vector<std::thread> threads;  // under mutex
    // Guards threads, reqs, conns, video and payloads. Code here copies what it needs and releases
    // it before sending.
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<QhkjRequest> reqs;
    std::vector<std::shared_ptr<Conn>> conns;  // by connection index
    std::vector<SentVideo> video;
    std::vector<kit::Bytes> payloads;
    std::atomic<size_t> playbackSent{0};
    std::vector<kit::Bytes> units;
    // Runs parallel to units: entry i tells whether unit i is sent as a key picture.
    std::vector<bool> idr;

    void loadStream() {
        if (!cfg.streamPath.empty()) {
            std::ifstream in(cfg.streamPath, std::ios::binary);
            kit::Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (const auto& u : dvrip::CutAccessUnits(file)) {
                units.emplace_back(file.begin() + static_cast<long>(u.offset),
                                   file.begin() + static_cast<long>(u.offset + u.length));
                idr.push_back(u.idr);
            }
        }
        // Also reached when the file cannot be read or holds no access unit, so a bad path falls
        // back to synthetic frames.
        if (units.empty()) {
            for (size_t i = 0; i < cfg.syntheticFrames; ++i) {
                // Sizes vary between 300 and 1499 bytes: frame 0 has 300, frame 1 has 353, and
                // frame 23 wraps round to 319.
                kit::Bytes p(300 + (i * 53) % 1200);
                for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(i * 11 + k);
                units.push_back(p);
                // Frames 0, 10, 20 and so on count as key pictures.
                idr.push_back(i % 10 == 0);
            }
        }
    }

    void spawn(std::function<void()> fn) {
        std::lock_guard<std::mutex> lock(mutex);
        // Tested under the mutex the destructor holds while setting stop, so no thread can join
        // the list once the destructor has begun to collect it.
        if (stop) return;
        threads.emplace_back([fn = std::move(fn)] {
            pthread_setname_np(pthread_self(), "fake-stream");  // benchmarks leave fake threads out of their figures
            fn();
        });
    }

    std::shared_ptr<Conn> conn(int index) const {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a shared copy, so the caller can use the connection after the lock is gone. An
        // unknown index gives null.
        return index >= 0 && size_t(index) < conns.size() ? conns[size_t(index)] : nullptr;
    }

    // The device speaks first.
    void onAccepted(kit::Connection& link) {
        auto c = std::make_shared<Conn>();
        c->link = server->connection(static_cast<size_t>(link.index()));
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Stored before the greeting goes out, so that a client answering at once is found by
            // onData. The place in the list has to match the link's index.
            conns.push_back(c);
        }
        if (cfg.greet) {
            kit::ByteWriter w;
            // The fixed part is 4 + 8 + 4 = 16 bytes, which is also the shortest greeting; a
            // larger configured size is filled with pattern.
            w.fixedText(cfg.greetingTag, 4).bytes(Pattern(8, 1)).le32(cfg.protocolVersion);
            if (cfg.greetingSize > 16) w.bytes(Pattern(cfg.greetingSize - 16, 2));
            c->send(w, cfg.greetingSplit);
        }
        if (cfg.closeAfterGreeting) link.close();
    }

    void onData(kit::Connection& link, const kit::Bytes& piece) {
        const std::shared_ptr<Conn> c = conn(link.index());
        if (!c) return;
        kit::Bytes& buf = c->rx;
        buf.insert(buf.end(), piece.begin(), piece.end());
        // One piece may hold several frames or part of one. Whole frames are taken in order and
        // the rest stays in rx for the next piece.
        while (buf.size() >= 8) {
            // The length field leaves out the 8-byte head, so a keep-alive has length 0 and a
            // total of 8.
            const size_t total = 8 + kit::ByteReader(buf).le32(4);
            if (buf.size() < total) break;
            QhkjRequest q;
            q.connection = link.index();
            q.frame.assign(buf.begin(), buf.begin() + static_cast<long>(total));
            // Frames too short for a message head are logged with command 0.
            q.command = total >= 24 ? kit::ByteReader(q.frame).le32(8) : 0;
            q.at = link.arrivedAt();
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(total));
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Logged before the answer is sent, so a test that has seen the reply also finds
                // the request.
                reqs.push_back(q);
            }
            cv.notify_all();
            answer(c, q);
        }
    }

    void flag(const char* what, const QhkjRequest& q) {
        char line[160];
        std::snprintf(line, sizeof line, "%s (connection %d, command %X, frame of %zu bytes)", what, q.connection, q.command,
                      q.frame.size());
        owner->flagMisordered(line);
    }

    // The body length of each request of the tables.
    static long bodyLength(uint32_t command) {
        switch (command) {
        case kLogin: return 140;
        case kOpenLive: case kStopLive: return 36;
        case kMediaAck: case kSearch: case kPlayback: case kPlaybackStop: return 44;
        case kPtz: return 16;
        // No frame has a body of -1 bytes, so an unlisted command always fails the length
        // comparison in check.
        default: return -1;
        }
    }

    // Only reports: a frame that breaks a rule is flagged on the owner and still goes on to
    // answer.
    void check(Conn& c, const QhkjRequest& q) {
        kit::ByteReader r(q.frame);
        if (q.frame.size() < 4 || r.text(0, 4) != "AAAA") flag("frame without its tag", q);
        if (q.frame.size() == 8) {  // a keep-alive
            if (!c.loginSeen) flag("keep-alive before the login", q);
            return;
        }
        // The size test comes first so that a short frame is flagged without its head fields being
        // read. The length must match both the frame and the table: a login is 24 + 140 = 164
        // bytes.
        if (q.frame.size() < 24 || r.le32(12) != 0 || r.le32(16) != 10 || r.le32(20) != q.frame.size() - 24 ||
            bodyLength(q.command) != static_cast<long>(q.frame.size() - 24)) {
            flag("header the table does not have", q);
        }
        if (q.command == kLogin) {
            c.loginSeen = true;
            return;
        }
        if (!c.loginSeen) flag("request before the login on its connection", q);
    }

    void answer(const std::shared_ptr<Conn>& c, const QhkjRequest& q) {
        check(*c, q);
        // Placed after check, so a frozen device still judges the order of what it receives but
        // answers nothing.
        if (frozen) return;
        const kit::Bytes bodyBytes = q.body();
        kit::ByteReader body(bodyBytes);
        // A device serves nothing but the login to a client it has not let in.
        if (q.command != kLogin && q.command != kPtz && !c->loggedIn) return;
        switch (q.command) {
        case kLogin: {
            const std::string user = body.text(8, 36), password = body.text(44, 36);
            // A configured reason refuses even the right account; otherwise a wrong user or
            // password gives reason 2.
            uint32_t reason = cfg.refuseReason;
            if (reason == 0 && (user != cfg.user || password != cfg.password)) reason = 2;
            if (reason != 0)
                c->send(QhkjFrame({QhkjMessage(kLoginRefused, kit::ByteWriter().le32(reason).zeros(4))}));
            else
                c->send(QhkjFrame({QhkjMessage(kLoginAccepted, Pattern(348, 9))}));
            // Follows the latest login: a refused one on the same connection shuts out the
            // requests an earlier one had opened.
            c->loggedIn = reason == 0;
            if (cfg.announceChannels)
                c->send(QhkjFrame({QhkjMessage(kChannelCount, kit::ByteWriter().le32(cfg.announceChannels).zeros(4))}));
            break;
        }
        case kOpenLive:
            // exchange returns the old value, so only the first request starts a sender and
            // repeats change nothing.
            if (!c->liveRunning.exchange(true)) spawn([this, c] { live(c); });
            break;
        case kSearch: {
            // Three outcomes for a test to choose from: no reply, a failure message, or the list,
            // which may be empty.
            if (!cfg.answerSearch) break;
            if (cfg.refuseSearch) {
                c->send(QhkjFrame({QhkjMessage(kSearchFailed, kit::ByteWriter().le32(0))}));
                break;
            }
            kit::ByteWriter w;
            w.bytes(Pattern(16, 4));
            for (const QhkjRecord& r : cfg.records) {
                const kit::Bytes unread = Pattern(24, static_cast<uint8_t>(r.start));
                // A record takes 24 bytes, with type at 8, start at 16 and end at 20. Two records
                // make a body of 16 + 48 = 64 bytes.
                w.bytes(unread.data(), 8).le32(r.type).bytes(unread.data() + 12, 4).le32(r.start).le32(r.end);
            }
            c->send(QhkjFrame({QhkjMessage(kSearchReply, w)}));
            break;
        }
        case kPlayback: {
            const uint32_t start = body.le32(24);
            // The thread keeps the number it was started with. If playback 1 runs and a second
            // request raises the counter to 2, the first thread leaves its loop at the next frame.
            const unsigned gen = ++c->playbackGeneration;
            spawn([this, c, start, gen] { playback(c, start, gen); });
            break;
        }
        // Raising the counter without starting a thread leaves no playback that matches it.
        case kPlaybackStop: c->playbackGeneration++; break;
        case kPtz: c->send(QhkjFrame({QhkjMessage(kPtzDone, kit::Bytes(4, 0))})); break;
        // The live stop, the media acknowledgement and keep-alives are logged and checked but get
        // no reply.
        default: break;
        }
    }

    void pace(Clock::time_point start, size_t i) {
        if (cfg.framesPerSecond <= 0) return;
        // The deadline counts from the start of the stream, so a slow send does not shift later
        // frames: at 25 per second, i = 3 is due after 120000 microseconds. A rate of 0 or less
        // sends without waiting.
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(i * 1e6 / cfg.framesPerSecond)));
    }

    // Takes the position by reference so the next message continues the code sequence. audioCodes
    // must not be empty because of the modulo, and live calls this only when it has codes.
    kit::Bytes audioMessage(size_t& codeAt) {
        kit::ByteWriter data;
        for (size_t b = 0; b < cfg.audioBlocks; ++b) {
            data.le16(0x0100).le16(0x50).le32(static_cast<uint32_t>(codeAt));  // block head, not read
            // A block is 8 bytes of head and 160 codes, and the codes start over when the list
            // runs out.
            for (size_t k = 0; k < 160; ++k) data.u8(cfg.audioCodes[(codeAt + k) % cfg.audioCodes.size()]);
            codeAt += 160;
        }
        data.bytes(Pattern(cfg.audioTail, 7));
        return QhkjMessage(kMedia, QhkjMediaBody(1, 2, 0, 0, data));
    }

    void live(std::shared_ptr<Conn> c) {
        if (units.empty()) return;
        const auto start = Clock::now();
        size_t codeAt = 0;
        for (size_t i = 0; !stop && !frozen && c->open(); ++i) {
            // Without loop the stream ends after one pass over the units.
            if (i >= units.size() && !cfg.loop) break;
            const size_t u = i % units.size();
            // Counts frames sent, not units, so a unit repeated by the loop gets a new echo: the
            // first is 0x1000, the next 0x1001.
            const uint32_t echo = 0x1000 + static_cast<uint32_t>(i);
            // Media time moves 40 ms per frame whatever the sending rate, so frame 25 is one
            // second after the start.
            const uint64_t t = cfg.startTimeUs + i * 40000;
            const kit::Bytes v = QhkjMessage(kMedia, QhkjMediaBody(idr[u] ? 1 : 0, 1, echo, t, units[u]));
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Recorded before sending, so a frame the client has received is already in the
                // lists. The last entry may be one whose send failed.
                video.push_back({echo, static_cast<bool>(idr[u])});
                payloads.push_back(units[u]);
            }
            bool ok;
            if (cfg.audioCodes.empty()) {
                ok = c->send(QhkjFrame({v}), cfg.split);
            } else if (cfg.bundle) {
                // Picture and sound share one frame here; otherwise they go out as two frames, one
                // after the other.
                ok = c->send(QhkjFrame({v, audioMessage(codeAt)}), cfg.split);
            } else {
                ok = c->send(QhkjFrame({v}), cfg.split) && c->send(QhkjFrame({audioMessage(codeAt)}), cfg.split);
            }
            if (!ok) break;
            pace(start, i + 1);
        }
    }

    void playback(std::shared_ptr<Conn> c, uint32_t startSeconds, unsigned gen) {
        // A counter and not a flag, because a replaced playback may still be finishing while the
        // new one sends.
        ++c->playbacks;
        const auto start = Clock::now();
        for (size_t i = 0; i < units.size() && !stop && !frozen && c->open() && c->playbackGeneration == gen; ++i) {
            // Widened before the multiplication: a start of 5000 seconds is already 5000000000
            // microseconds, too much for 32 bits.
            const uint64_t t = uint64_t(startSeconds) * 1000000 + i * 40000;
            {
                std::lock_guard<std::mutex> lock(mutex);
                payloads.push_back(units[i]);
            }
            for (const kit::Bytes& f : QhkjPackFrames(units[i], t, cfg.partSize))
                if (!c->send(f, cfg.split)) break;
            ++playbackSent;
            pace(start, i + 1);
        }
        --c->playbacks;
    }
};

QhkjFake::QhkjFake(const FakeOptions& options, QhkjFakeConfig config) : m(std::make_unique<Impl>()) {
    m->cfg = std::move(config);
    // A path in the device's own configuration wins over the general option.
    if (!options.streamPath.empty() && m->cfg.streamPath.empty()) m->cfg.streamPath = options.streamPath;
    m->loadStream();
    m->owner = this;
    // Deferred, so the pointer is stored before the first callback, which reaches the server
    // through it. The stream and owner are set earlier for the same reason.
    m->server = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{}, options.port);
    Impl* impl = m.get();
    m->server->start([impl](kit::Connection& c, const kit::Bytes& p) { impl->onData(c, p); },
                     [impl](kit::Connection& c) { impl->onAccepted(c); });
}

QhkjFake::~QhkjFake() {
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        m->stop = true;  // no sender starts after this
    }
    // Closing makes open() false, so the senders leave their loops and the join below can finish.
    // The server object has to outlive them.
    closeConnections();
    JoinTaken(m->mutex, m->threads);
    m->server->stop();  // its greeter reaches it through this pointer
    m->server.reset();
}

uint16_t QhkjFake::port() const { return m->server->port(); }

std::vector<QhkjRequest> QhkjFake::requests() const { return Logged(m->mutex, m->reqs); }

std::vector<QhkjRequest> QhkjFake::requests(uint32_t command) const {
    return Logged(m->mutex, m->reqs, [&](const QhkjRequest& q) { return q.command == command; });
}

std::vector<PlaybackStart> QhkjFake::playbackStarts() const {
    std::vector<PlaybackStart> out;
    // Works from the request log, so playbacks that were refused for lack of a login are listed
    // too.
    for (const QhkjRequest& q : requests(kPlayback)) {
        // Start and end in seconds since 1970, read as local time; the channel is the session's.
        const kit::Bytes body = q.body();
        kit::ByteReader r(body);
        auto moment = [](uint32_t seconds) {
            const time_t t = seconds;
            std::tm tm{};
            localtime_r(&t, &tm);
            // tm counts years from 1900 and months from 0, so 124 and 2 become 2024 and 3. The
            // result depends on the time zone of the process.
            return PlaybackStart::Moment{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
        };
        PlaybackStart s;
        s.begin = moment(r.le32(24));
        s.end = moment(r.le32(28));
        out.push_back(s);
    }
    return out;
}

bool QhkjFake::waitRequests(uint32_t command, size_t count, std::chrono::milliseconds timeout) const {
    // Counts only requests with this command; onData signals cv after each one it logs.
    return WaitLogged(m->mutex, m->cv, m->reqs, count, timeout, [&](const QhkjRequest& q) { return q.command == command; });
}

size_t QhkjFake::connections() const { return m->server->connectionCount(); }

std::vector<QhkjFake::SentVideo> QhkjFake::videoSent() const {
    std::lock_guard<std::mutex> lock(m->mutex);
    return m->video;
}

std::vector<kit::Bytes> QhkjFake::payloadsSent() const {
    std::lock_guard<std::mutex> lock(m->mutex);
    return m->payloads;
}

size_t QhkjFake::playbackFramesSent() const { return m->playbackSent.load(); }

bool QhkjFake::playbackRunning() const {
    std::lock_guard<std::mutex> lock(m->mutex);
    // Looks at the newest connection only, and turns true once the playback thread itself has
    // started.
    return !m->conns.empty() && m->conns.back()->playbacks.load() > 0;
}

void QhkjFake::sendMessage(uint32_t command, const kit::Bytes& body, const kit::SplitPolicy& split) {
    sendRaw(QhkjFrame({QhkjMessage(command, body)}), split);
}

void QhkjFake::sendRaw(const kit::Bytes& bytes, const kit::SplitPolicy& split) {
    std::shared_ptr<Conn> c;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        // With no connection yet the bytes are dropped without an error.
        if (m->conns.empty()) return;
        c = m->conns.back();
    }
    // Sent outside the lock, since a cut send pauses between pieces and would hold up the request
    // log.
    c->send(bytes, split);
}

void QhkjFake::closeConnections() { m->server->closeAll(); }

void QhkjFake::freeze() {
    // Set before the stalls so that answers and sender loops stop first. The connections are left
    // open, unlike in closeConnections.
    m->frozen = true;
    for (size_t i = 0; i < m->server->connectionCount(); ++i)
        if (auto c = m->server->connection(i)) c->stall();
}

}  // namespace fakes
