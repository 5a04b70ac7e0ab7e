/*
 * Plays an HzZl device on loopback: it reassembles requests from the bytes of each connection,
 * logs them, flags those out of order and answers them. A login opens a session on its command
 * connection; a later binding request ties a second connection to that session by login id, and
 * media normally goes there. Live and playback video are built as complete frame lists and sent by
 * a Stream, which has a thread of its own, while requests are handled on the server's thread.
 * Impl::mu guards the log and the sessions that these threads and the test's calls share. The
 * second half is a small registration server that answers a 600-byte request with a configurable
 * reply.
 */
#include "HzZlFake.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <set>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "DvripWire.h"  // the fakes' date packing
#include "RequestLog.h"
#include "StreamFrames.h"

namespace fakes {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kHeader = 32;
constexpr size_t kMaxBody = 1u << 20;  // a request announcing more is a broken stream

// A message: code, zero bytes 1-3, body length, 24 header bytes given by the caller.
kit::Bytes Msg(uint8_t code, const kit::Bytes& body, const std::map<size_t, uint8_t>& fields = {}) {
    // The layout is the code at byte 0, the body length at bytes 4 to 7 and free header bytes from
    // 8 to 31. The keys of fields are offsets from the start of the message, not from byte 8, and
    // are applied last, so they overwrite the zeros; at() throws for an offset beyond the message.
    kit::ByteWriter w;
    w.u8(code).zeros(3).le32(static_cast<uint32_t>(body.size())).zeros(24).bytes(body);
    kit::Bytes b = w;
    for (const auto& [at, v] : fields) b.at(at) = v;
    return b;
}

// A "ZLAV" frame: kind, length S, packed time, tick, extension, payload, trailer.
kit::Bytes ZlavFrame(uint8_t kind, uint32_t packed, uint16_t tick, const uint8_t* p, size_t n, uint8_t ext = 0,
                     uint8_t codec = 14) {
    kit::ByteWriter w;
    // S counts the 24 fixed bytes, the extension, the payload and the 8 trailer bytes: a 200-byte
    // picture without extension gives 232, and 320 audio bytes with a 4-byte extension give 356.
    w.text("ZLAV").u8(kind).zeros(7).le32(static_cast<uint32_t>(24 + ext + n + 8)).le32(packed).le16(tick).u8(ext).u8(0);
    // The extension must be exactly ext bytes long, as S already counts it. These two branches
    // write 4 and 8 bytes; 0 writes none, and no other size has a branch.
    if (ext == 4) w.zeros(2).u8(codec).zeros(1);
    if (ext == 8) w.zeros(6).u8(codec).zeros(1);
    w.bytes(p, n).fill(8, 0xEE);
    return w;
}

// Six bits for the year allow 2000 to 2063. 2013-05-20 13:10:08 becomes 13<<26 | 5<<22 | 20<<17 |
// 13<<12 | 10<<6 | 8, which is 0x3568D288.
uint32_t Pack(int y, int mo, int d, int h, int mi, int s) {
    return static_cast<uint32_t>(y - 2000) << 26 | static_cast<uint32_t>(mo) << 22 | static_cast<uint32_t>(d) << 17 |
           static_cast<uint32_t>(h) << 12 | static_cast<uint32_t>(mi) << 6 | static_cast<uint32_t>(s);
}

// The video flag decides whether a frame is counted and whether the stream waits after it; audio
// goes out unpaced behind its picture.
struct Frame {
    kit::Bytes bytes;
    bool video = false;
};

// One stream of frames on one connection, on a thread of its own.
class Stream {
public:
    // The message code tells live (0xBC) from playback (0xBB). A zero fps sends without waiting,
    // endMark asks for an empty message after the last frame, and staleFrames is how many old
    // frames still go out after a jump.
    struct Settings {
        uint8_t code = 0xBC;
        double fps = 25;
        size_t bodySize = 8192;
        kit::SplitPolicy split;
        bool loop = false;
        bool endMark = false;
        size_t staleFrames = 2;
    };
    Stream(std::shared_ptr<kit::Connection> conn, Settings s, std::vector<Frame> frames, std::atomic<uint64_t>& videoSent)
        : m_conn(std::move(conn)), m_s(std::move(s)), m_frames(std::move(frames)), m_videoSent(videoSent) {
        // The thread starts in the constructor's body, when every other member is ready for run()
        // to use. The counter is held by reference and must outlive the stream.
        m_thread = std::thread([this] { run(); });
    }
    ~Stream() {
        {
            std::lock_guard<std::mutex> l(m_mu);
            m_stop = true;
            m_cv.notify_all();
        }
        // The join happens after the lock is dropped, because run() needs m_mu to see m_stop. A
        // send already under way is finished first.
        m_thread.join();
    }
    // A pause takes effect between frames: the frame being sent still goes out whole.
    void setPaused(bool on) {
        std::lock_guard<std::mutex> l(m_mu);
        m_paused = on;
        m_cv.notify_all();
    }
    void jumpTo(size_t index) {
        std::lock_guard<std::mutex> l(m_mu);
        // One jump is remembered, so a second one before the thread looks replaces the first. A
        // paused stream acts on it when it resumes.
        m_jump = static_cast<int64_t>(index);
        m_cv.notify_all();
    }

private:
    // Cuts a frame into message bodies of at most bodySize bytes, without regard to its inner
    // structure: 20000 bytes at 8192 give bodies of 8192, 8192 and 3616. The buffer is empty again
    // on success, so a frame always begins a new message.
    bool sendFrame(size_t i) {
        m_pending.insert(m_pending.end(), m_frames[i].bytes.begin(), m_frames[i].bytes.end());
        if (m_frames[i].video) ++m_videoSent;
        while (!m_pending.empty()) {
            // A body size of 0 is taken as 1; otherwise nothing would be removed from the buffer
            // and the loop would not end.
            const size_t k = std::min(m_s.bodySize ? m_s.bodySize : 1, m_pending.size());
            const kit::Bytes body(m_pending.begin(), m_pending.begin() + static_cast<ptrdiff_t>(k));
            m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<ptrdiff_t>(k));
            if (!m_conn->send(Msg(m_s.code, body), m_s.split)) return false;
        }
        return true;
    }

    void run() {
        pthread_setname_np(pthread_self(), "fake-hzzl");
        size_t i = 0;
        // Pacing follows a running due time and not a fixed sleep, so the time spent sending does
        // not add up to a slower rate.
        auto due = Clock::now();
        for (;;) {
            int64_t jump = -1;
            {
                std::unique_lock<std::mutex> l(m_mu);
                m_cv.wait(l, [&] { return m_stop || !m_paused; });
                if (m_stop) return;
                // The swap takes the pending jump and leaves -1 behind in one step under the lock,
                // so a jump is carried out once.
                std::swap(jump, m_jump);
            }
            if (jump >= 0) {
                // Frames already on their way from the old position, then the new one.
                for (size_t k = 0; k < m_s.staleFrames && i < m_frames.size(); ++k)
                    if (!sendFrame(i++)) return;
                i = static_cast<size_t>(jump);
            }
            // This also catches a jump beyond the last frame: a looping stream starts over,
            // another one ends here.
            if (i >= m_frames.size()) {
                // The test for an empty list keeps a looping stream without frames from indexing
                // into nothing.
                if (m_s.loop && !m_frames.empty()) {
                    i = 0;
                } else {
                    if (m_s.endMark) m_conn->send(Msg(m_s.code, {}));
                    return;
                }
            }
            const bool video = m_frames[i].video;
            if (!sendFrame(i++)) return;
            if (video && m_s.fps > 0) {
                due += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / m_s.fps));
                std::unique_lock<std::mutex> l(m_mu);
                // Only a stop cuts this wait short. A pause or jump is noticed at the top of the
                // loop, after the frame's time has passed.
                m_cv.wait_until(l, due, [&] { return m_stop; });
                // After a long pause the due time lies far in the past. Moving it to now when more
                // than 200 ms behind resumes the normal rate; without it the stream would send a
                // burst to catch up.
                if (Clock::now() > due + std::chrono::milliseconds(200)) due = Clock::now();
            }
        }
    }

    std::shared_ptr<kit::Connection> m_conn;
    Settings m_s;
    std::vector<Frame> m_frames;
    std::atomic<uint64_t>& m_videoSent;
    kit::Bytes m_pending;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    bool m_paused = false;
    int64_t m_jump = -1;
    std::thread m_thread;
};

}  // namespace

// The server's thread runs onPiece, handle and the on... methods; the fake's public methods run on
// the caller's thread. Helpers that return a Session pointer or walk the sessions expect mu to be
// held.
struct HzZlFake::Impl {
    HzZlFakeConfig cfg;
    // Samples for live audio, left empty when the fixture cannot be read.
    kit::Bytes alaw;
    std::atomic<uint64_t> videoSent{0};
    // The frame number the last seek came to, -1 until there is one.
    std::atomic<int64_t> lastSeek{-1};

    // Both are mutable because the const queries lock and wait on them too.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<HzZlRequest> log;
    // One session per login, by its command connection; each has its own login id.
    struct Session {
        // Equal to the session's key in the map; bound stays -1 until a binding request names this
        // login id.
        int command = -1;
        int bound = -1;
        uint32_t loginId = 0;
        bool streamRequested = false;
        std::unique_ptr<Stream> live;
        std::unique_ptr<Stream> playback;
    };
    std::map<int, Session> sessions;
    int latest = -1;  // command connection of the latest login
    uint32_t logins = 0;
    std::map<int, kit::Bytes> rx;  // server thread only
    std::set<uint32_t> acceptedIds;  // login ids of accepted logins (server thread only)
    // Once set, requests are still logged and checked but no longer acted on.
    std::atomic<bool> frozen{false};
    // Holds after a login so far and releases given (each ends one hold, the one
    // under way or the next), and the end of every hold when the fake goes. Under mu.
    uint64_t holds = 0, releases = 0;
    bool closing = false;
    HzZlFake* owner = nullptr;
    std::unique_ptr<kit::LoopbackServer> server;

    void flag(const char* what, const HzZlRequest& q) {
        char line[160];
        std::snprintf(line, sizeof line, "%s (connection %d, code %02X, body %zu bytes)", what, q.connection, q.code(),
                      q.body.size());
        owner->flagMisordered(line);
    }

    // The body lengths of the table: the login carries "user&&password" only when
    // either is longer than 8 characters; a stream request 16 or 32 bytes.
    static bool lengthFits(const HzZlRequest& q) {
        const size_t n = q.body.size();
        switch (q.code()) {
        // A login body without the separator is a misfit, whatever its length.
        case 0xD2: return n == 0 || std::string(q.body.begin(), q.body.end()).find("&&") != std::string::npos;
        case 0x11: return n == 16 || n == 32;
        case 0x68: case 0xF1: case 0xA1: case 0x12: case 0xA5: case 0xC9: case 0xC2: case 0xCC: case 0xCA: return n == 0;
        // Codes the table does not list are misfits too, so an unknown request is flagged.
        default: return false;
        }
    }

    // Judges a request and records the verdict; it rejects nothing, and handle goes on to serve a
    // flagged request as well.
    void check(const HzZlRequest& q) {
        if (!lengthFits(q)) flag("header the table does not have", q);
        const uint8_t code = q.code();
        // The login is what creates the session, so it is exempt from the tests below.
        if (code == 0xD2) return;
        bool loggedIn;
        {
            std::lock_guard<std::mutex> l(mu);
            loggedIn = sessions.count(q.connection) > 0;
        }
        if (code == 0xF1) {
            if (loggedIn) flag("binding on a command connection", q);
            // A login id lasts as long as the command connection of its login.
            const uint32_t id = kit::ByteReader(q.header).le32(8);
            int command = -1;
            {
                std::lock_guard<std::mutex> l(mu);
                for (const auto& [c, s] : sessions)
                    if (s.loginId == id) command = s.command;
            }
            const auto login = conn(command);
            // A refused login also has a session entry, so finding the id there is not enough: it
            // must be among the accepted ones, and the client must not have shut down that command
            // connection.
            if (!acceptedIds.count(id) || !login || login->peerShutDown()) flag("binding with a login id no session has", q);
            return;
        }
        if (!loggedIn) flag("request before the login on its connection", q);
    }

    std::shared_ptr<kit::Connection> conn(int index) const {
        return index >= 0 ? server->connection(static_cast<size_t>(index)) : nullptr;
    }
    // The session's second connection: the bound one, else the one opened right after the command connection.
    int secondIndex(const Session& s) const {
        if (s.bound >= 0) return s.bound;
        // With the command connection at index 0 and two connections made, the fallback is index
        // 1. Other clients connecting in between would shift this guess, which is why a real
        // binding goes first.
        if (s.command >= 0 && server->connectionCount() > static_cast<size_t>(s.command + 1)) return s.command + 1;
        return -1;
    }
    Session* session(int command) {
        auto it = sessions.find(command);
        return it == sessions.end() ? nullptr : &it->second;
    }

    // TCP delivers pieces of arbitrary size, so bytes are collected per connection and whole
    // messages cut off the front. Forty bytes holding a bodiless request of 32 leave 8 in the
    // buffer for the next call.
    void onPiece(kit::Connection& c, const kit::Bytes& piece) {
        kit::Bytes& buf = rx[c.index()];
        buf.insert(buf.end(), piece.begin(), piece.end());
        size_t at = 0;
        while (buf.size() - at >= kHeader) {
            kit::ByteReader r(buf.data() + at, buf.size() - at);
            const uint32_t n = r.le32(4);
            if (n > kMaxBody) {
                // After a length this large the next message boundary is unknown, so the buffered
                // bytes are dropped; the connection itself stays open.
                buf.clear();
                return;
            }
            if (buf.size() - at < kHeader + n) break;
            HzZlRequest q{c.index(), kit::Bytes(buf.begin() + static_cast<ptrdiff_t>(at), buf.begin() + static_cast<ptrdiff_t>(at + kHeader)),
                          kit::Bytes(buf.begin() + static_cast<ptrdiff_t>(at + kHeader), buf.begin() + static_cast<ptrdiff_t>(at + kHeader + n))};
            at += kHeader + n;
            handle(q);
        }
        // Erasing once after the loop keeps the unfinished message and avoids shifting the buffer
        // for each request.
        buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(at));
    }

    void handle(const HzZlRequest& q) {
        {
            std::lock_guard<std::mutex> l(mu);
            // Logging comes before the check and the answer, so a test woken by waitRequests may
            // run before either is done.
            log.push_back(q);
            cv.notify_all();
        }
        check(q);
        if (frozen) return;
        kit::ByteReader h(q.header);
        switch (q.code()) {
        case 0xD2: onLogin(q); break;
        case 0xF1: {
            std::lock_guard<std::mutex> l(mu);
            // Binding matches by login id and not by connection, since it arrives on the second
            // connection, which has no session of its own.
            for (auto& [c, s] : sessions)
                if (h.le32(8) == s.loginId) s.bound = q.connection;
            break;
        }
        case 0x11: {
            std::lock_guard<std::mutex> l(mu);
            if (Session* s = session(q.connection)) s->streamRequested = true;
            break;
        }
        case 0xA1:
            if (cfg.answerKeepAlive) conn(q.connection)->send(Msg(0xA1, {}));
            break;
        case 0xA5: onSearch(q); break;
        case 0xC2: onPlaybackStart(q); break;
        case 0xCC: {
            std::lock_guard<std::mutex> l(mu);
            // A zero in header byte 1 pauses, another value resumes.
            if (Session* s = session(q.connection); s && s->playback) s->playback->setPaused(q.header[1] == 0);
            break;
        }
        case 0xCA: onSeek(q.connection, h.le32(16)); break;
        default: break;
        }
        // Live video needs a stream request and, unless media goes on the first connection, a
        // binding. They may come in either order, so the conditions are tried again after each
        // request.
        maybeStartLive();
    }

    void onLogin(const HzZlRequest& q) {
        kit::ByteReader h(q.header);
        std::string user, password;
        // The short form has two 8-byte fields in the header. The long form puts both in the body:
        // administrator&&pw gives user administrator and password pw. The split is at the first
        // separator, so a password may contain another.
        if (q.body.empty()) {
            user = h.text(8, 8);
            password = h.text(16, 8);
        } else {
            const std::string body(q.body.begin(), q.body.end());
            const size_t sep = body.find("&&");
            user = body.substr(0, sep);
            password = sep == std::string::npos ? std::string() : body.substr(sep + 2);
        }
        uint8_t result = cfg.loginResult, error = cfg.loginError;
        // Wrong credentials override the configured result; otherwise the configured result and
        // error are sent as they are.
        if (cfg.checkCredentials && (user != cfg.user || password != cfg.password)) {
            result = 1;
            error = 2;
        }
        uint32_t id;
        {
            std::lock_guard<std::mutex> l(mu);
            latest = q.connection;
            // Each login uses up an id, refused ones included: with a base of 100 the first gets
            // 100 and the second 101.
            id = cfg.loginId + logins++;
            Session& s = sessions[q.connection];
            s.command = q.connection;
            s.loginId = id;
        }
        if (result == 0) acceptedIds.insert(id);
        if (!cfg.answerLogin) return;
        std::map<size_t, uint8_t> f = {{8, result}, {9, error}, {10, static_cast<uint8_t>(cfg.channels)}};
        // The login id goes out little-endian at bytes 16 to 19 of the reply, though the client
        // sends it back at byte 8 when binding.
        for (int i = 0; i < 4; ++i) f[16 + i] = static_cast<uint8_t>(id >> (8 * i));
        conn(q.connection)->send(Msg(0xB0, {}, f));
        if (cfg.holdAfterLogin) {
            std::unique_lock<std::mutex> l(mu);
            // The wait blocks the server's thread, so later requests stay unhandled until a
            // release, the destructor or the time limit. A release given beforehand counts: with
            // releases 1 and holds 0 the wait ends at once, and holds then becomes 1. The lock is
            // free during the wait, which lets release() in.
            cv.wait_for(l, kit::kWaitLimit, [&] { return closing || releases > holds; });
            ++holds;
        }
    }

    std::vector<Frame> liveFrames() {
        std::vector<Frame> out;
        // The list is built completely before the stream starts, from the file or from made-up
        // 200-byte frames.
        const StreamFrames source(cfg.streamPath, cfg.syntheticFrames, [](size_t i) { return MadeUpFrame(i, 200); });
        dvrip::PackedClock clock(cfg.year, cfg.month, cfg.day, cfg.hour, cfg.minute, cfg.second);
        const double fps = cfg.framesPerSecond > 0 ? cfg.framesPerSecond : 25;
        size_t sinceSecond = 0;
        for (size_t i = 0; i < source.size(); ++i) {
            const auto [picture, key] = source[i];
            // At 25 frames a second, frames 0 to 24 share a second and frame 25 moves the clock
            // on.
            if (++sinceSecond > fps) {
                clock.advance(1);
                sinceSecond = 1;
            }
            // The tick grows by 40 a frame and wraps at 16 bits: frame 1638 has 65520, frame 1639
            // has 24.
            const uint16_t tick = static_cast<uint16_t>(i * 40);
            out.push_back({ZlavFrame(key ? 0xFD : 0xFC, clock.packed(), tick, picture.data(), picture.size()), true});
            if (cfg.audio) {
                uint8_t samples[320];
                // The index continues across frames and wraps at the end of the samples, so the
                // sound runs on from one frame to the next.
                for (size_t k = 0; k < sizeof samples; ++k) samples[k] = alaw.empty() ? 0xD5 : alaw[(i * 320 + k) % alaw.size()];
                out.push_back({ZlavFrame(0xF0, clock.packed(), 0, samples, sizeof samples, 4, 14), false});
            }
        }
        return out;
    }

    void maybeStartLive() {
        std::lock_guard<std::mutex> l(mu);
        for (auto& [c, s] : sessions) startLive(s);
    }
    void startLive(Session& session) {
        // A session starts its live stream once; later calls leave it alone, even after the stream
        // has run to its end.
        if (session.live || !session.streamRequested) return;
        const int target = cfg.mediaOnFirst ? session.command : session.bound;
        // Not bound yet: the binding request will bring control back here.
        if (target < 0) return;
        Stream::Settings s;
        s.code = 0xBC;
        s.fps = cfg.framesPerSecond;
        s.bodySize = cfg.bodySize;
        s.split = cfg.split;
        s.loop = cfg.loop;
        session.live = std::make_unique<Stream>(conn(target), s, liveFrames(), videoSent);
    }

    void onSearch(const HzZlRequest& q) {
        kit::ByteReader h(q.header);
        const auto from = std::make_tuple(int(h.le16(9)), int(h.u8(11)), int(h.u8(12)), int(h.u8(13)), int(h.u8(14)), int(h.u8(15)));
        kit::ByteWriter body;
        size_t listed = 0;
        for (const HzZlFileRecord& r : cfg.records) {
            const auto start = std::make_tuple(r.startYear, r.startMonth, r.startDay, r.startHour, r.startMinute, r.startSecond);
            // Tuples compare from the year down to the second, so this keeps records starting at
            // or after the requested time, in configured order, up to pageSize of them.
            if (start < from || listed == cfg.pageSize) continue;
            // Each record takes 24 bytes, so two matches give a 48-byte body, and no match gives
            // an empty one that is still sent.
            body.le32(Pack(r.startYear, r.startMonth, r.startDay, r.startHour, r.startMinute, r.startSecond))
                .le32(Pack(r.endYear, r.endMonth, r.endDay, r.endHour, r.endMinute, r.endSecond))
                .le32(r.sizeKb)
                .zeros(4)
                .u8(r.param1)
                .u8(r.param2)
                .u8(r.kindFlag)
                .zeros(5);
            ++listed;
        }
        conn(q.connection)->send(Msg(0xB6, body));
    }

    std::vector<Frame> playbackFrames(const kit::Bytes& header) {
        kit::ByteReader h(header);
        // Playback time begins at the moment the client asked for and moves on one second every 25
        // frames.
        dvrip::PackedClock clock(h.le16(9), h.u8(11), h.u8(12), h.u8(13), h.u8(14), h.u8(15));
        std::vector<Frame> out;
        for (size_t i = 0; i < cfg.playbackFrames; ++i) {
            if (i > 0 && i % 25 == 0) clock.advance(1);
            const bool key = cfg.keyEvery > 0 && i % cfg.keyEvery == 0;
            // A minimal H.264 unit: start code, a type byte for an IDR (0x65) or other slice
            // (0x41), then the frame number, low byte first. Frame 300 ends in 2C 01, which lets a
            // receiver tell which frame it got.
            kit::Bytes p = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41), static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
            out.push_back({ZlavFrame(key ? 0xFD : 0xFC, clock.packed(), static_cast<uint16_t>(i * 40), p.data(), p.size()), true});
            if (cfg.audio) {
                const uint8_t samples[160] = {0xD5};
                out.push_back({ZlavFrame(0xF0, clock.packed(), 0, samples, sizeof samples, 8, 14), false});
            }
        }
        return out;
    }

    void onPlaybackStart(const HzZlRequest& q) {
        std::lock_guard<std::mutex> l(mu);
        Session* session = this->session(q.connection);
        if (!session) return;
        // Unlike live video, playback accepts the connection after the command connection when no
        // binding was made.
        const int target = cfg.mediaOnFirst ? session->command : secondIndex(*session);
        if (target < 0) return;
        Stream::Settings s;
        s.code = 0xBB;
        s.fps = cfg.playbackSendRate;  // the client paces by ticks
        s.bodySize = cfg.bodySize;
        s.split = cfg.split;
        s.endMark = cfg.endMark;
        s.staleFrames = cfg.seekStaleFrames;
        // Replacing an earlier playback joins its thread while mu is held. That cannot deadlock on
        // mu, as a Stream takes just its own lock.
        session->playback = std::make_unique<Stream>(conn(target), s, playbackFrames(q.header), videoSent);
    }

    void onSeek(int command, uint32_t position) {
        // position = (size x 1000 / span) x offset / 1000, so offset = position x 1000 / (size x 1000 / span).
        const uint64_t span = std::max<uint64_t>(1, cfg.playbackFrames / 25);
        // Worked through with 250 frames and a size of 2000: span is 10 and perSecond 200000, so
        // position 1000 gives offset 5 and frame 125. With keyEvery 50 it is rounded down to 100.
        const uint64_t perSecond = uint64_t(cfg.playbackSizeKb) * 1000 / span;
        const uint64_t offset = perSecond ? uint64_t(position) * 1000 / perSecond : 0;
        uint64_t frame = offset * 25;
        // Playback has to continue from a key frame, as the frames after it depend on one.
        if (cfg.keyEvery) frame -= frame % cfg.keyEvery;
        lastSeek = static_cast<int64_t>(frame);
        std::lock_guard<std::mutex> l(mu);
        if (Session* s = session(command); s && s->playback) s->playback->jumpTo(static_cast<size_t>(frame));
    }
};

HzZlFake::HzZlFake(const FakeOptions& options, HzZlFakeConfig config) : m(std::make_unique<Impl>()) {
    m->cfg = std::move(config);
    // A path in the config wins over the one in the options.
    if (m->cfg.streamPath.empty()) m->cfg.streamPath = options.streamPath;
    std::ifstream in(std::string(VOR_FIXTURE_DIR) + "/tone-440.alaw", std::ios::binary);
    m->alaw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    m->owner = this;
    // Creation and start are separate steps because the handler reaches connections through
    // m->server, which must be set before the first piece arrives.
    m->server = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{}, options.port);
    m->server->start([this](kit::Connection& c, const kit::Bytes& piece) { m->onPiece(c, piece); });
}

void HzZlFake::freeze() {
    // The flag goes up first, so that requests arriving while the streams are being paused and the
    // connections stalled get no answer.
    m->frozen = true;
    {
        std::lock_guard<std::mutex> l(m->mu);
        for (auto& [c, s] : m->sessions) {
            if (s.live) s.live->setPaused(true);
            if (s.playback) s.playback->setPaused(true);
        }
    }
    for (size_t i = 0; i < m->server->connectionCount(); ++i)
        if (auto c = m->server->connection(i)) c->stall();
}

HzZlFake::~HzZlFake() {
    std::map<int, Impl::Session> sessions;
    {
        std::lock_guard<std::mutex> l(m->mu);
        m->closing = true;  // a hold ends: the server's thread is joined below
        m->cv.notify_all();
        // The sessions are moved out under the lock and destroyed after it, so joining the stream
        // threads does not keep mu from the server's thread.
        sessions.swap(m->sessions);
    }
    sessions.clear();  // stops every stream
    // The server's thread reads the pointer while it handles a message: the
    // server (and that thread) goes first, the pointer after.
    delete m->server.get();
    (void)m->server.release();
}

uint16_t HzZlFake::port() const { return m->server->port(); }

std::vector<HzZlRequest> HzZlFake::requests() const { return Logged(m->mu, m->log); }

std::vector<HzZlRequest> HzZlFake::requests(uint8_t code) const {
    return Logged(m->mu, m->log, [&](const HzZlRequest& q) { return q.code() == code; });
}

std::vector<PlaybackStart> HzZlFake::playbackStarts() const {
    std::vector<PlaybackStart> out;
    for (const HzZlRequest& q : requests(0xC2)) {
        kit::ByteReader h(q.header);
        PlaybackStart s;
        // Channels count from 1 in the request and from 0 in PlaybackStart. The name and the end
        // are left unset.
        s.channel = h.u8(8) - 1;
        s.begin = {h.le16(9), h.u8(11), h.u8(12), h.u8(13), h.u8(14), h.u8(15)};
        out.push_back(s);
    }
    return out;
}

bool HzZlFake::waitRequests(uint8_t code, size_t count, std::chrono::milliseconds timeout) const {
    return WaitLogged(m->mu, m->cv, m->log, count, timeout, [&](const HzZlRequest& q) { return q.code() == code; });
}

void HzZlFake::sendAlarm(uint8_t state, uint8_t kind, uint8_t flag, const kit::Bytes& body) {
    // Sent to the latest login's command connection; without a login nothing is sent.
    sendRaw(0, Msg(0x69, body, {{8, state}, {12, kind}, {16, flag}}));
}

void HzZlFake::sendRaw(int role, const kit::Bytes& bytes, const kit::SplitPolicy& split) {
    std::shared_ptr<kit::Connection> c;
    {
        std::lock_guard<std::mutex> l(m->mu);
        Impl::Session* s = m->session(m->latest);
        // Role 0 is the command connection, another value the second one. The pointer is picked
        // under the lock and used after it, so a slow send does not hold up the server's thread.
        if (s) c = m->conn(role == 0 ? s->command : m->secondIndex(*s));
    }
    if (c) c->send(bytes, split);
}

uint64_t HzZlFake::videoFramesSent() const { return m->videoSent.load(); }
int64_t HzZlFake::lastSeekFrame() const { return m->lastSeek.load(); }
HzZlFakeConfig& HzZlFake::config() { return m->cfg; }

void HzZlFake::release() {
    std::lock_guard<std::mutex> l(m->mu);
    ++m->releases;
    m->cv.notify_all();
}

std::shared_ptr<kit::Connection> HzZlFake::connection(size_t index) const { return m->server->waitConnection(index); }

// ---- registration server ----

struct RegistrationFake::Impl {
    RegistrationFakeConfig cfg;
    mutable std::mutex mu;
    // The bytes each connection sent, by its index, including those beyond the first 600.
    std::map<int, kit::Bytes> got;
    std::unique_ptr<kit::LoopbackServer> server;

    void onPiece(kit::Connection& c, const kit::Bytes& piece) {
        bool complete;
        RegistrationFakeConfig cfg;
        {
            std::lock_guard<std::mutex> l(mu);
            kit::Bytes& b = got[c.index()];
            // The reply goes out once, on the piece that crosses 600 bytes. Pieces of 400 and 300
            // answer at the second; a third finds 700 already there and is merely stored.
            const bool before = b.size() >= 600;
            b.insert(b.end(), piece.begin(), piece.end());
            complete = !before && b.size() >= 600;
            // The local copy lets the reply be built and sent without the lock, while setConfig
            // may change the member.
            cfg = this->cfg;
        }
        if (!complete || !cfg.answer) return;
        kit::ByteWriter w;
        w.le32(cfg.replyType).fixedText(cfg.address, 220).le32(cfg.port).zeros(8);
        // The fields take 4 + 220 + 4 + 8 = 236 bytes, so 364 zeros fill the reply up to 600.
        w.zeros(600 - w.size());
        kit::Bytes reply = w;
        // A smaller replySize cuts the reply short; a larger one still sends 600.
        reply.resize(std::min<size_t>(cfg.replySize, reply.size()));
        c.send(reply);
        // Closing after a short reply gives the client an end of stream where it would otherwise
        // wait for the remaining bytes.
        if (cfg.replySize < 600) c.close();
    }
};

RegistrationFake::RegistrationFake(RegistrationFakeConfig config) : m(std::make_unique<Impl>()) {
    m->cfg = std::move(config);
    m->server = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{});
    m->server->start([this](kit::Connection& c, const kit::Bytes& p) { m->onPiece(c, p); });
}

// The server goes first, while the buffers and the lock its handler uses still exist.
RegistrationFake::~RegistrationFake() { m->server.reset(); }

uint16_t RegistrationFake::port() const { return m->server->port(); }

std::vector<kit::Bytes> RegistrationFake::requests() const {
    std::lock_guard<std::mutex> l(m->mu);
    std::vector<kit::Bytes> out;
    // One entry per connection that sent something, in connection order, unfinished requests
    // included.
    for (const auto& [i, b] : m->got) out.push_back(b);
    return out;
}

RegistrationFakeConfig RegistrationFake::config() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->cfg;
}

void RegistrationFake::setConfig(const RegistrationFakeConfig& config) {
    std::lock_guard<std::mutex> l(m->mu);
    // Applies to requests completed from now on; a reply already being built keeps its own copy.
    m->cfg = config;
}

}  // namespace fakes
