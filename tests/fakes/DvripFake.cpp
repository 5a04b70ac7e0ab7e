/*
 * Plays a video recorder on loopback for tests. Bytes pass from the server thread through onPiece,
 * which cuts them into requests, to handle, which checks their order, logs them and answers. A
 * client logs in on one connection, claims a second for media, then asks for a start there, which
 * gives the media connection a Streamer thread cutting a video file into messages. Impl's mutex
 * guards the state the test, server and stream threads share, and is released before a reply is
 * sent or a stream joined. A smaller fake at the end answers one lookup per connection with XML.
 */
#include "DvripFake.h"

#include <pthread.h>
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "DvripWire.h"
#include "RequestLog.h"
#include "base/SysLimits.h"

namespace fakes {

using Clock = std::chrono::steady_clock;
using namespace dvrip;

namespace {

// A request announcing more than this is taken as a broken stream.
constexpr size_t kMaxRequestPayload = 1u << 20;
constexpr size_t kAudioBytes = 320;
// Separates the two parts of a login reply that the configuration asks to be cut.
constexpr auto kLoginSplitPause = std::chrono::milliseconds(20);
// The longest pauseStream waits for one stream to go quiet, stretched on slow builds by the kit's
// factor.
constexpr auto kPauseAckWait = std::chrono::seconds(6) * kit::kSlow;

// A connection's first message settles its role for good: 1413 or 1424 makes it Media, anything
// else Command.
enum class Role { Unknown, Command, Media };
enum class Claim { None, Live, Playback };

// Text that does not parse gives a null value rather than an error. Member and Text both accept
// null, so callers can chain lookups on a bad body and end with an empty string.
Json::Value ParseJson(const std::string& body) {
    const std::string text(body.c_str());  // up to a zero byte, as devices read it
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    try {
        // The parser reports most faults through its result but throws on some input, such as
        // nesting that is too deep, hence both ways out.
        if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors)) return {};
    } catch (const std::exception&) {
        return {};
    }
    return v;
}

// Returns a reference into v, or to a shared null when v is no object or lacks the name. The
// caller must keep v alive while it uses the result. Testing isObject first matters, as isMember
// may not be asked of a string or number.
const Json::Value& Member(const Json::Value& v, const char* name) {
    static const Json::Value null;
    if (!v.isObject() || !v.isMember(name)) return null;
    return v[name];
}

// Numbers and booleans give an empty string too, where asString alone would convert them.
std::string Text(const Json::Value& v) { return v.isString() ? v.asString() : std::string(); }

// What a stream needs, copied from the configuration when it starts.
struct StreamSettings {
    std::string path;
    double framesPerSecond = 0;
    // Above 0 this decides the pace and framesPerSecond is not used for it. With both at 0 the
    // stream runs as fast as its sends allow.
    double bitsPerSecond = 0;
    bool loop = false;
    // Runs on the stream thread before each frame, with no lock held. It may block to hold a frame
    // back, but a stop or pause is not noticed until it returns.
    std::function<void()> beforeFrame;
    size_t payloadSize = 8192;
    kit::SplitPolicy split;
    bool audio = true;
    bool otherUnits = false;
    int year = 2013, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int32_t sessionId = 0;
    uint16_t messageId = 1412;
};

// Shared by all streams of one fake, with a lock of its own so that sending does not contend with
// request handling.
struct Stats {
    std::mutex mu;
    uint64_t video = 0;
    uint64_t audio = 0;
    // When the message holding a unit's first byte was about to be sent; videoDoneTimes has the
    // same for its last byte. A unit spread over several messages therefore has two different
    // times, and the second list can be shorter.
    std::vector<Clock::time_point> videoTimes;
    std::vector<Clock::time_point> videoDoneTimes;
};

// One media connection's stream, on a thread of its own.
class Streamer {
public:
    // The tone and the statistics are kept by reference, so their owner must outlive the thread. A
    // stream created while the fake is paused starts paused and sends nothing before resumeStream.
    Streamer(std::shared_ptr<kit::Connection> conn, StreamSettings s, const kit::Bytes& alaw, Stats& stats,
             bool pausedByFake)
        : m_conn(std::move(conn)), m_s(std::move(s)), m_alaw(alaw), m_stats(stats), m_fakePause(pausedByFake) {}
    // Only joins. Someone must have called stop first, or a looping stream would keep the
    // destructor waiting.
    ~Streamer() { join(); }

    void start() { m_thread = std::thread([this] { run(); }); }
    // Sets the flag and wakes the thread without waiting for it. A send or hook in progress
    // finishes first; join waits for that.
    void stop() {
        std::lock_guard<std::mutex> l(m_mu);
        m_stop = true;
        m_cv.notify_all();
    }
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }
    // The fake's pause and the client's are separate flags, and the stream runs only when both are
    // off. Resuming one does not undo the other.
    void setFakePause(bool on) {
        std::lock_guard<std::mutex> l(m_mu);
        m_fakePause = on;
        m_cv.notify_all();
    }
    void setClientPause(bool on) {
        std::lock_guard<std::mutex> l(m_mu);
        m_clientPause = on;
        m_cv.notify_all();
    }
    // Waits until the stream sits in its pause (everything before it sent) or has ended.
    bool waitQuiet(std::chrono::milliseconds timeout) {
        // An ended stream counts as quiet, otherwise a pause after the last frame would wait out
        // the whole timeout. False means the time ran out.
        std::unique_lock<std::mutex> l(m_mu);
        return m_cv.wait_for(l, timeout, [&] { return m_idle || m_ended; });
    }

private:
    // Marks wait in stream order until the message that takes their first byte goes out.
    struct Mark {
        uint64_t offset;  // position of the unit's first byte in the unit stream
        bool video;
    };

    bool pausedLocked() const { return m_fakePause || m_clientPause; }

    // Sleeps until `due`; false when a stop or pause came first.
    bool waitUntil(Clock::time_point due) {
        // A due time already past returns true at once unless a stop or pause is set, so a stream
        // that fell behind catches up without sleeping.
        std::unique_lock<std::mutex> l(m_mu);
        return !m_cv.wait_until(l, due, [&] { return m_stop || pausedLocked(); });
    }

    // Queues a unit and notes where it lies in the whole stream. With m_pendingStart 1000 and 200
    // bytes pending, a 50-byte video unit gets a mark at 1200 and an end at 1250. Units that are
    // neither video nor audio leave no mark and are not counted.
    void append(const kit::Bytes& unit, bool video, bool audio) {
        if (video || audio) m_marks.push_back({m_pendingStart + m_pending.size(), video});
        if (video) m_videoEnds.push_back(m_pendingStart + m_pending.size() + unit.size());
        m_pending.insert(m_pending.end(), unit.begin(), unit.end());
    }

    // Sends the first k pending bytes as one media message.
    bool sendOne(size_t k) {
        const kit::Bytes msg = Message(m_s.messageId, m_s.sessionId, m_pending.data(), k, m_sequence++);
        // Taken, and the counters updated, before the bytes go out, so a client that already holds
        // a unit finds it counted.
        const auto now = Clock::now();
        {
            std::lock_guard<std::mutex> l(m_stats.mu);
            // A unit counts as soon as its first byte is in this message. With m_pendingStart 0
            // and k 8192, a mark at 8191 is counted and one at 8192 waits for the next message.
            while (!m_marks.empty() && m_marks.front().offset < m_pendingStart + k) {
                if (m_marks.front().video) {
                    ++m_stats.video;
                    m_stats.videoTimes.push_back(now);
                } else {
                    ++m_stats.audio;
                }
                m_marks.pop_front();
            }
            // Ends lie one past the last byte, hence <=: an end of 8192 is complete after the
            // first 8192 bytes.
            while (!m_videoEnds.empty() && m_videoEnds.front() <= m_pendingStart + k) {
                m_stats.videoDoneTimes.push_back(now);
                m_videoEnds.pop_front();
            }
        }
        // The start must advance by exactly what is erased, or the queued marks and ends would no
        // longer match the stream.
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<ptrdiff_t>(k));
        m_pendingStart += k;
        // Counts the whole message with its header, so bitsPerSecond paces what goes over the wire
        // and not just the payload.
        m_bytesSinceBase += msg.size();
        // Pieces go out as separate segments; a short gap keeps a few of them apart
        // without making a byte-by-byte split crawl.
        const size_t pieces = m_s.split.lengths(msg.size()).size();
        const auto gap = pieces > 1 && pieces <= 32 ? std::chrono::milliseconds(1) : std::chrono::milliseconds(0);
        return m_conn->send(msg, m_s.split, gap);
    }

    bool flush() {
        // Sends full messages and then a shorter last one: 20000 bytes at a payload size of 8192
        // go out as 8192, 8192 and 3616. Stops at the first send that fails.
        while (!m_pending.empty())
            if (!sendOne(std::min(m_s.payloadSize, m_pending.size()))) return false;
        return true;
    }

    void appendGroup(const kit::Bytes& file, const AccessUnit& au) {
        const uint8_t* p = file.data() + au.offset;
        if (au.idr) {
            if (m_seenI) {
                const double fps = m_s.framesPerSecond > 0 ? m_s.framesPerSecond : 25.0;
                const auto step = static_cast<int64_t>(std::floor(static_cast<double>(m_framesSinceI) / fps));
                m_clock->advance(std::max<int64_t>(1, step));
            }
            m_seenI = true;
            m_framesSinceI = 0;
            if (m_s.otherUnits) {
                static const uint8_t info[8] = {0x01, 0x00, 0x00, 0x00, 0x19, 0x00, 0x00, 0x00};
                append(OtherUnit(info, sizeof info), false, false);
            }
            append(IFrameUnit(m_clock->packed(), p, au.length), true, false);
        } else {
            append(PFrameUnit(p, au.length), true, false);
        }
        ++m_framesSinceI;
        // An empty tone must be skipped, as its size is the divisor below.
        if (m_s.audio && !m_alaw.empty()) {
            uint8_t samples[kAudioBytes];
            // Reads the tone as a ring. With 500 bytes of tone, the second slice starts at 320,
            // wraps after 180 bytes and leaves the third to start at 140.
            for (size_t i = 0; i < kAudioBytes; ++i) samples[i] = m_alaw[(m_audioAt + i) % m_alaw.size()];
            m_audioAt = (m_audioAt + kAudioBytes) % m_alaw.size();
            append(AudioUnit(samples, kAudioBytes), false, true);
        }
    }

    // Each round does one thing: obey a stop or pause, send a message that is full and due,
    // finish, or queue the next frame. A frame is queued only when no full message is waiting, so
    // pending data stays small.
    void run() {
        pthread_setname_np(pthread_self(), "fake-stream");
        kit::Bytes file;
        {
            // A file that cannot be opened is left empty. It yields no units, and the stream ends
            // at once.
            std::ifstream in(m_s.path, std::ios::binary);
            if (in) file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        const std::vector<AccessUnit> units = CutAccessUnits(file);
        // With a size of 0, flush would send empty messages without end.
        if (m_s.payloadSize == 0) m_s.payloadSize = 1;
        m_clock.emplace(m_s.year, m_s.month, m_s.day, m_s.hour, m_s.minute, m_s.second);
        const bool byFrames = m_s.bitsPerSecond <= 0 && m_s.framesPerSecond > 0;
        const bool byBytes = m_s.bitsPerSecond > 0;
        auto base = Clock::now();
        uint64_t ticks = 0;
        size_t next = 0;
        // Holds even for a looping stream, since there is no first unit to go back to.
        bool atEnd = units.empty();

        for (;;) {
            {
                std::unique_lock<std::mutex> l(m_mu);
                if (m_stop) break;
                if (pausedLocked()) {
                    // Sending can block, and stop and the pause setters need this mutex, so it is
                    // released for the flush.
                    l.unlock();
                    // A stall leaves whole messages behind it.
                    if (!flush()) break;
                    l.lock();
                    m_idle = true;
                    m_cv.notify_all();
                    // Both a stop and the end of the last pause wake this; the stream counts as
                    // idle for just this wait.
                    m_cv.wait(l, [&] { return m_stop || !pausedLocked(); });
                    m_idle = false;
                    if (m_stop) break;
                    // Pacing starts afresh after a pause. With the old base, a 10-second pause at
                    // 25 frames per second would leave 250 frames overdue, and they would leave in
                    // a burst.
                    base = Clock::now();
                    ticks = 0;
                    m_bytesSinceBase = 0;
                    continue;
                }
            }
            if (byBytes && m_pending.size() >= m_s.payloadSize) {
                // A message is due when the bytes before it have had their time: at 800000 bits
                // per second, 100000 bytes sent put the next message 1 second after base.
                const auto due = base + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                            static_cast<double>(m_bytesSinceBase) * 8.0 / m_s.bitsPerSecond));
                // Nothing has been taken from the queue yet, so going back to the top to obey the
                // stop or pause loses no data.
                if (!waitUntil(due)) continue;
                if (!sendOne(m_s.payloadSize)) break;
                continue;
            }
            // One message per round, so that a stop or pause is seen between messages even at full
            // speed.
            if (!byBytes && !byFrames && m_pending.size() >= m_s.payloadSize) {
                if (!sendOne(m_s.payloadSize)) break;
                continue;
            }
            if (atEnd) {
                // What remains is less than a full message, and goes out as a shorter one.
                flush();
                break;
            }
            if (byFrames) {
                // Computed from base rather than from the previous frame, so small delays do not
                // add up: tick 0 is due at once, tick 50 at 25 per second after 2 seconds.
                const auto due = base + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(static_cast<double>(ticks) / m_s.framesPerSecond));
                if (!waitUntil(due)) continue;
                ++ticks;
            }
            if (m_s.beforeFrame) m_s.beforeFrame();
            appendGroup(file, units[next++]);
            if (next == units.size()) {
                // Only the position in the file goes back. The clock, sequence numbers and stream
                // offsets run on through the loop.
                next = 0;
                atEnd = !m_s.loop;
            }
            // Paced by frames (or by the hook), each frame's units leave at once, the last message shorter.
            if ((byFrames || m_s.beforeFrame) && !flush()) break;
        }
        // Reached by every break, so a waitQuiet in progress wakes up however the stream came to
        // its end.
        std::lock_guard<std::mutex> l(m_mu);
        m_ended = true;
        m_idle = false;
        m_cv.notify_all();
    }

    const std::shared_ptr<kit::Connection> m_conn;
    StreamSettings m_s;
    const kit::Bytes& m_alaw;
    Stats& m_stats;

    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_stop = false;
    bool m_fakePause = false;
    bool m_clientPause = false;
    bool m_idle = false;
    bool m_ended = false;
    std::thread m_thread;

    // Stream thread only.
    kit::Bytes m_pending;
    // Stream offset of m_pending's first byte. Adding m_pending.size() gives the offset at which
    // the next unit will lie.
    uint64_t m_pendingStart = 0;
    std::deque<Mark> m_marks;
    std::deque<uint64_t> m_videoEnds;  // stream offset just past each queued video unit
    uint32_t m_sequence = 0;
    uint64_t m_bytesSinceBase = 0;
    // Set by run from the start time, before the first frame is queued.
    std::optional<PackedClock> m_clock;
    bool m_seenI = false;
    uint64_t m_framesSinceI = 0;
    size_t m_audioAt = 0;
};

}  // namespace

struct DvripFake::Impl {
    struct ConnState {
        std::shared_ptr<kit::Connection> conn;
        Role role = Role::Unknown;
        bool loggedIn = false;
        int32_t session = 0;  // command connection: the session its login opened
        // A media connection's one claim, and the session it named. The claim is recorded even
        // when the order check flags it.
        Claim claim = Claim::None;
        int32_t claimSession = 0;
        std::shared_ptr<Streamer> stream;    // media connection: its stream
        std::shared_ptr<Streamer> playback;  // command connection: the playback it started
        std::set<std::string> playbacksStarted;  // command connection: the files its playback starts named
    };

    DvripFake* self = nullptr;  // flags go to the device
    FakeOptions options;
    DvripFakeConfig cfg;
    std::string digest;  // expected "PassWord"
    kit::Bytes alaw;
    Stats stats;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<DvripRequest> log;
    size_t handled = 0;  // the first `handled` entries of the log have been acted on
    int keepAlives = 0;
    int logins = 0;
    int excusedLate = 0;  // requests the order check let pass only because they were read late
    // Keyed by the server's connection index. Walking it backwards meets the newest connections
    // first, and references to entries survive the insertion of others.
    std::map<int, ConnState> conns;
    // Index of the connection of the last login, refused or not; -1 before the first. The raw
    // sends and holds of the command side go there.
    int latestLogin = -1;
    int latestMedia = -1;
    int32_t nextSession = 0;  // each login opens a session of its own
    // Keeps ended streams too, until dropConnections empties it.
    std::vector<std::shared_ptr<Streamer>> streamers;
    // Also handed to streams started later, so a pause covers them.
    bool paused = false;
    bool frozen = false;  // nothing read or answered from now on
    // Set by the destructor under mu; startStream then creates nothing the destructor has not
    // seen.
    bool closing = false;

    std::map<int, kit::Bytes> rx;  // server thread only
    std::unique_ptr<kit::LoopbackServer> server;

    // The session of a connection: a command connection's own, a media
    // connection's claimed one. Under mu.
    int32_t sessionOfLocked(int index) {
        const ConnState& st = conns[index];
        return st.role == Role::Media ? st.claimSession : st.session;
    }
    int32_t sessionOf(int index) {
        std::lock_guard<std::mutex> l(mu);
        return sessionOfLocked(index);
    }

    void send(const std::shared_ptr<kit::Connection>& c, const kit::Bytes& b,
              const kit::SplitPolicy& split = kit::SplitPolicy::Whole(), std::chrono::milliseconds gap = {}) {
        if (c) c->send(b, split, gap);
    }
    void reply(const std::shared_ptr<kit::Connection>& c, uint16_t id, int32_t session, const std::string& text) {
        // The newline is part of the message body. onLogin builds its text with its own.
        send(c, TextMessage(id, session, text + "\n"));
    }
    static std::string resultText(const std::string& name, int ret, int32_t session) {
        return "{ \"Name\" : " + Quoted(name) + ", \"Ret\" : " + std::to_string(ret) + ", \"SessionID\" : " +
               Quoted(SessionText(session)) + " }";
    }

    std::shared_ptr<kit::Connection> latestCommand() {
        std::lock_guard<std::mutex> l(mu);
        return latestLogin >= 0 ? conns[latestLogin].conn : nullptr;
    }

    void flag(int index, uint16_t id, const std::string& why) {
        self->flagMisordered(std::to_string(id) + " on connection " + std::to_string(index) + ": " + why);
    }

    // The logged-in command connection that holds the session, or null. Under mu.
    const ConnState* sessionHolderLocked(int32_t session) const {
        // Session 0 means none, and is what a connection without a login carries, so it must not
        // match one. A holder whose login has ended is still returned: callers use loggedIn to
        // tell an ended session from one that was never opened.
        if (session == 0) return nullptr;
        for (const auto& [index, st] : conns)
            if (st.role == Role::Command && st.session == session) return &st;
        return nullptr;
    }
    // Open, and not shut by the client either: a device may take the close
    // before bytes that came earlier on another connection.
    static bool open(const ConnState& st) { return st.conn && st.conn->isOpen() && !st.conn->peerShutDown(); }

    // Whether the message may come where it came, by the device's reading of the
    // catalogue and the session rules: a login first on a command connection and
    // every later request with the id it opened, a claim first and alone on a
    // media connection for a session still logged in, a stream's start only for
    // a claim of that session whose connection is still open. Under mu.
    //
    // A request read later after its arrival than a stop waits for its answer
    // (the fake starved by a loaded machine) may name a connection the client
    // has closed meanwhile, as it should: only that the connection was claimed or
    // logged in counts then (readLate). Such a request that passes only so is
    // counted, for a test to see how often the fake fell that far behind.
    std::string orderFaultLocked(int index, const Header& h, const std::string& body, Clock::time_point arrival) {
        // Strict rules first. Only a fault in a request read late is judged again by the looser
        // rules; a fault that remains is reported, one that disappears is counted as excused.
        std::string fault = tableFaultLocked(index, h, body, false);
        if (fault.empty() || Clock::now() - arrival < std::chrono::milliseconds(vor::Limits().stopMs.load())) return fault;
        if (std::string late = tableFaultLocked(index, h, body, true); !late.empty()) return late;
        ++excusedLate;
        return {};
    }
    std::string tableFaultLocked(int index, const Header& h, const std::string& body, bool readLate) {
        // The one difference between the two readings: strictly, the connection must still be
        // open; read late, it is enough that it was once used.
        const auto usable = [&](const ConnState& c) { return readLate ? c.conn != nullptr : open(c); };
        if (!IsRequestId(h.messageId)) return "a message id no request has";
        if (std::string t = RequestTextFault(body); !t.empty()) return t;
        ConnState& st = conns[index];
        const uint16_t id = h.messageId;
        if (st.role == Role::Media) {
            if (st.claim != Claim::None) return "a message after the claim on a media connection";
            const ConnState* holder = sessionHolderLocked(h.sessionId);
            if (!holder) return "a claim for session " + std::to_string(h.sessionId) + ", which no login gave";
            // A claim that comes with its own connection's close was given up by
            // the client (a playback replaced at once): loopback delivers each
            // processor's packets in turn, and a loaded one hands it over after
            // a logout the client sent later.
            if ((!holder->loggedIn || !usable(*holder)) && open(st))
                return "a claim for session " + std::to_string(h.sessionId) + ", already logged out";
            return {};
        }
        // The first message fixed this connection as a command connection, so a claim here is out
        // of place.
        if (id == 1413 || id == 1424) return "a claim on the command connection";
        // Allowed again on a connection already logged in, but always with session 0, as the id
        // comes only with the answer.
        if (id == 1000) return h.sessionId != 0 ? "a login carrying a session id" : std::string();
        if (!st.loggedIn) return "a request before the login";
        if (h.sessionId != st.session)
            return "session " + std::to_string(h.sessionId) + ", which no login gave this connection";
        if (id == 1410 || id == 1420) {
            const Json::Value v = ParseJson(body);
            const char* op = id == 1410 ? "OPMonitor" : "OPPlayBack";
            // Stop, Pause and the like need no media connection; only a start is checked further.
            if (Text(Member(Member(v, op), "Action")) != "Start") return {};
            // Kind and session must both match: a live claim does not serve a playback start, nor
            // does a claim for another login's session.
            const Claim want = id == 1410 ? Claim::Live : Claim::Playback;
            for (const auto& [i, m] : conns)
                if (m.role == Role::Media && m.claim == want && m.claimSession == st.session && usable(m)) return {};
            return "a start without a claimed media connection";
        }
        return {};
    }

    // A piece may hold part of a request or several. Whole requests are handled in order, and the
    // rest stays in rx for the next piece.
    void onPiece(kit::Connection& c, const kit::Bytes& piece) {
        const int index = c.index();
        {
            std::lock_guard<std::mutex> l(mu);
            // A piece arriving after the freeze is discarded unlogged, and the connection stops
            // reading. Connections opened later stall here at their first piece.
            if (frozen) {
                c.stall();
                return;
            }
        }
        kit::Bytes& buf = rx[index];
        buf.insert(buf.end(), piece.begin(), piece.end());
        size_t at = 0;
        while (buf.size() - at >= kHeaderSize) {
            const Header h = ReadHeader(buf.data() + at);
            if (const std::string fault = RequestHeaderFault(buf.data() + at); !fault.empty()) flag(index, h.messageId, fault);
            if (h.mark != 0xFF || h.length > kMaxRequestPayload) {
                // The length can no longer be trusted to find the next request, so the connection
                // is dropped. The erase ends buf's life; nothing may touch it after this.
                rx.erase(index);
                dropOne(index);
                return;
            }
            // The header stays in the buffer and is read again once more bytes have come.
            if (buf.size() - at < kHeaderSize + h.length) break;
            const std::string body(buf.begin() + static_cast<ptrdiff_t>(at + kHeaderSize),
                                   buf.begin() + static_cast<ptrdiff_t>(at + kHeaderSize + h.length));
            at += kHeaderSize + h.length;
            handle(index, h, body);
        }
        // Removed once after the loop, so many small requests in one piece do not shift the buffer
        // each time.
        buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(at));
    }

    // Stops the connection's stream without joining it, so the server thread does not wait for a
    // send in progress. The later stop or drop of the whole fake joins it.
    void dropOne(int index) {
        std::shared_ptr<kit::Connection> c;
        std::shared_ptr<Streamer> s;
        {
            std::lock_guard<std::mutex> l(mu);
            auto it = conns.find(index);
            if (it != conns.end()) {
                it->second.loggedIn = false;
                s = it->second.stream;
            }
            c = server->connection(static_cast<size_t>(index));
        }
        if (s) s->stop();
        if (c) c->close();
    }

    void handle(int index, const Header& h, const std::string& body) {
        std::shared_ptr<kit::Connection> conn = server->connection(static_cast<size_t>(index));
        {
            // Logged before the reply goes out, so a client that has its answer finds its request.
            std::lock_guard<std::mutex> l(mu);
            ConnState& st = conns[index];
            // Set at the first complete message. Until then the connection is unknown to alarms,
            // drops and the stall of a freeze.
            if (!st.conn) st.conn = conn;
            // Must come before the order check, which chooses its rules by role.
            if (st.role == Role::Unknown)
                st.role = h.messageId == 1413 || h.messageId == 1424 ? Role::Media : Role::Command;
            const Clock::time_point arrival = conn ? conn->arrivedAt() : Clock::now();
            // A flagged request is still logged and answered like any other.
            if (std::string why = orderFaultLocked(index, h, body, arrival); !why.empty()) flag(index, h.messageId, why);
            if (h.messageId == 1420) {
                // A playback's stop names a file whose start the session's connection took.
                const Json::Value v = ParseJson(body);
                const Json::Value& op = Member(v, "OPPlayBack");
                // A start counts even if it is then refused, and a name is not removed by its
                // stop, so a second stop of the same file passes.
                const std::string action = Text(Member(op, "Action"));
                const std::string file = Text(Member(Member(op, "Parameter"), "FileName"));
                if (action == "Start") st.playbacksStarted.insert(file);
                else if (action == "Stop" && !st.playbacksStarted.count(file))
                    flag(index, h.messageId, "Stop without a started playback of that file");
            }
            log.push_back({index, h.messageId, h.sessionId, body, arrival});
            // Counts attempts, refused ones included.
            if (h.messageId == 1000) ++logins;
            if (h.messageId == 1006) ++keepAlives;
        }
        // The lock is released by now: the handlers take mu themselves, and it cannot be taken
        // twice.
        switch (h.messageId) {
        case 1000: onLogin(index, conn, body); break;
        case 1006:
            reply(conn, 1007, sessionOf(index),
                  "{ \"Name\" : \"KeepAlive\", \"Ret\" : 100, \"SessionID\" : " + Quoted(SessionText(sessionOf(index))) + " }");
            break;
        case 1410: onMonitor(index, conn, h, body); break;
        case 1413: onClaim(index, conn, h, Claim::Live); break;
        case 1420: onPlayback(index, conn, h, body); break;
        case 1424: onClaim(index, conn, h, Claim::Playback); break;
        case 1440: onFileQuery(conn, sessionOf(index)); break;
        // These answers carry the request's id plus one: 1040 gets 1041, 1500 gets 1501.
        case 1040: case 1500: case 1502: {
            const int32_t session = sessionOf(index);
            reply(conn, static_cast<uint16_t>(h.messageId + 1), session, resultText("", 100, session));
            break;
        }
        default: break;  // recorded only
        }
        // Waiters see a request only once its effect has happened.
        std::lock_guard<std::mutex> l(mu);
        // Requests are handled one at a time in log order, so a plain count is enough to mark how
        // far the log is done.
        ++handled;
        cv.notify_all();
    }

    void onLogin(int index, const std::shared_ptr<kit::Connection>& conn, const std::string& body) {
        const Json::Value v = ParseJson(body);
        const bool userOk = Text(Member(v, "UserName")) == options.user;
        const bool passOk = !cfg.checkDigest || (!digest.empty() && Text(Member(v, "PassWord")) == digest);
        // A configured result other than 100 overrides the check. Otherwise wrong credentials give
        // 203; with checkDigest off, the user name alone decides.
        const int ret = cfg.loginResult != 100 ? cfg.loginResult : (userOk && passOk ? 100 : 203);
        int32_t session;
        {
            std::lock_guard<std::mutex> l(mu);
            session = nextSession;
            // Skips 0, which stands for no session: after -1 comes 1. A refused login leaves the
            // number for the next one, though its reply shows it.
            if (ret == 100 && ++nextSession == 0) nextSession = 1;  // a refused login opens none
            conns[index].loggedIn = ret == 100;
            conns[index].session = ret == 100 ? session : 0;
            latestLogin = index;
        }
        // The session is open by now even if the client is never told.
        if (!cfg.answerLogin) return;
        const std::string text = "{ \"AliveInterval\" : " + std::to_string(cfg.aliveIntervalSeconds) +
                                 ", \"ChannelNum\" : " + std::to_string(cfg.channels) +
                                 ", \"DeviceType \" : \"DVR\", \"ExtraChannel\" : 0, \"Ret\" : " + std::to_string(ret) +
                                 ", \"SessionID\" : " + Quoted(SessionText(session)) + " }\n";
        const kit::Bytes msg = TextMessage(1001, session, text);
        // Cuts only strictly inside the message; 0 or an offset at or past its end sends it whole.
        if (cfg.loginReplySplitAt > 0 && cfg.loginReplySplitAt < msg.size())
            send(conn, msg, kit::SplitPolicy::AtOffset(cfg.loginReplySplitAt), kLoginSplitPause);
        else
            send(conn, msg);
    }

    void onClaim(int index, const std::shared_ptr<kit::Connection>& conn, const Header& h, Claim kind) {
        {
            // Recorded before the answer, so a start the client sends on receiving it finds the
            // claim.
            std::lock_guard<std::mutex> l(mu);
            ConnState& st = conns[index];
            st.claim = kind;
            st.claimSession = h.sessionId;
            latestMedia = index;
        }
        // Alone in its send: the client takes the whole first chunk as the answer.
        if (cfg.answerClaim) reply(conn, kind == Claim::Live ? 1414 : 1425, h.sessionId, resultText("", 100, h.sessionId));
    }

    void onMonitor(int, const std::shared_ptr<kit::Connection>& conn, const Header& h, const std::string& body) {
        const Json::Value v = ParseJson(body);
        const bool start = Text(Member(Member(v, "OPMonitor"), "Action")) == "Start";
        const int ret = cfg.monitorResult;
        // Answered before the stream starts, and with the same result for every action. Only a
        // start has a further effect here.
        reply(conn, 1411, h.sessionId, resultText("", ret, h.sessionId));
        // -1: no command connection keeps a handle to a live stream. Only playbacks can be paused
        // and stopped by request.
        if (start && ret == 100) startStream(Claim::Live, h.sessionId, -1);
    }

    void onPlayback(int index, const std::shared_ptr<kit::Connection>& conn, const Header& h, const std::string& body) {
        const Json::Value v = ParseJson(body);
        const std::string action = Text(Member(Member(v, "OPPlayBack"), "Action"));
        if (action == "Start") {
            // The monitor result governs playback starts as well.
            const int ret = cfg.monitorResult;
            reply(conn, 1421, h.sessionId, resultText("", ret, h.sessionId));
            if (ret == 100) startStream(Claim::Playback, h.sessionId, index);
            return;
        }
        std::shared_ptr<Streamer> s;
        {
            // Only the pointer is taken under mu. The stream is then steered through its own lock,
            // and the shared pointer keeps it alive meanwhile. After a stop the handle is gone, so
            // a later Pause or Continue does nothing.
            std::lock_guard<std::mutex> l(mu);
            ConnState& st = conns[index];
            s = st.playback;
            if (action == "Stop") st.playback.reset();
        }
        if (s) {
            // Pause and Continue get no answer.
            if (action == "Pause") s->setClientPause(true);
            else if (action == "Continue") s->setClientPause(false);
            else if (action == "Stop") s->stop();
        }
        // A stop is answered, whether a playback ran or not.
        if (action == "Stop") reply(conn, 1421, h.sessionId, resultText("", 100, h.sessionId));
    }

    void onFileQuery(const std::shared_ptr<kit::Connection>& conn, int32_t session) {
        std::string text;
        // The query's own terms are not looked at: no entries give result 119, otherwise the full
        // configured list is returned.
        if (cfg.fileEntries.empty()) {
            text = "{ \"Name\" : \"OPFileQuery\", \"Ret\" : 119, \"SessionID\" : " + Quoted(SessionText(session)) + " }";
        } else {
            std::string list;
            // Entries go in verbatim, so each must be a complete JSON value.
            for (size_t i = 0; i < cfg.fileEntries.size(); ++i) list += (i ? ", " : "") + cfg.fileEntries[i];
            text = "{ \"Name\" : \"OPFileQuery\", \"OPFileQuery\" : [ " + list + " ], \"Ret\" : 100, \"SessionID\" : " +
                   Quoted(SessionText(session)) + " }";
        }
        reply(conn, 1441, session, text);
    }

    // Streams on the latest claimed media connection of that kind that has no stream
    // yet, preferring one claimed with the same session id.
    void startStream(Claim kind, int32_t sessionId, int commandIndex) {
        // Without a file the start has been answered but no media follows.
        if (cfg.streamPath.empty()) return;
        StreamSettings s;
        s.path = cfg.streamPath;
        s.framesPerSecond = cfg.framesPerSecond;
        s.bitsPerSecond = cfg.bitsPerSecond;
        s.loop = cfg.loop;
        // The hook paces the stream only where no frame rate does.
        s.beforeFrame = cfg.framesPerSecond > 0 ? nullptr : cfg.beforeFrame;
        s.payloadSize = cfg.mediaPayloadSize;
        s.split = cfg.segmentSplit;
        s.audio = cfg.audio;
        s.otherUnits = cfg.otherUnits;
        s.year = cfg.startYear;
        s.month = cfg.startMonth;
        s.day = cfg.startDay;
        s.hour = cfg.startHour;
        s.minute = cfg.startMinute;
        s.second = cfg.startSecond;
        s.sessionId = sessionId;
        s.messageId = kind == Claim::Live ? 1412 : 1422;

        std::shared_ptr<Streamer> streamer;
        {
            // Held until the thread runs, so whoever copies the list of streams under mu finds
            // only streams that can be joined.
            std::lock_guard<std::mutex> l(mu);
            if (closing) return;
            ConnState* pick = nullptr;
            for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
                ConnState& st = it->second;
                // A connection keeps its stream pointer after the stream ends, so it never gets a
                // second one.
                if (st.role != Role::Media || st.claim != kind || st.stream || !st.conn) continue;
                if (!st.conn->isOpen() || st.conn->peerClosed()) continue;
                if (st.claimSession == sessionId) {
                    pick = &st;
                    break;
                }
                // The newest claim of another session is the fallback; the search goes on for a
                // match. With claims 3 (other session) and 2 (this session), 2 is taken.
                if (!pick) pick = &st;
            }
            if (!pick) return;
            streamer = std::make_shared<Streamer>(pick->conn, std::move(s), alaw, stats, paused);
            pick->stream = streamer;
            streamers.push_back(streamer);
            if (commandIndex >= 0) conns[commandIndex].playback = streamer;
            streamer->start();
        }
    }

    std::vector<std::shared_ptr<Streamer>> activeStreamers() const {
        std::lock_guard<std::mutex> l(mu);
        return streamers;
    }
};

DvripFake::DvripFake(const FakeOptions& options, DvripFakeConfig config) : m(std::make_unique<Impl>()) {
    m->self = this;
    m->options = options;
    m->cfg = std::move(config);
    // A configured 0 becomes 1, since 0 would mean no session.
    m->nextSession = m->cfg.sessionId != 0 ? m->cfg.sessionId : 1;
    m->digest = FoldDigest(OpensslMd5Hex(options.password));
    // Fails here, as an empty digest would later refuse every checked login and hide the cause.
    if (m->digest.empty()) throw std::runtime_error("dvrip fake: cannot compute the password digest with openssl");
    {
        // A missing tone file leaves alaw empty, and the streams then carry no audio.
        std::ifstream in(std::string(VOR_FIXTURE_DIR) + "/tone-440.alaw", std::ios::binary);
        m->alaw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Created first and started after: the handler calls back into m->server, which must be set
    // before the first bytes arrive.
    m->server = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{}, options.port);
    Impl* impl = m.get();
    m->server->start([impl](kit::Connection& c, const kit::Bytes& piece) { impl->onPiece(c, piece); });
}

DvripFake::~DvripFake() {
    std::vector<std::shared_ptr<Streamer>> all;
    {
        std::lock_guard<std::mutex> l(m->mu);
        m->closing = true;
        all = m->streamers;
    }
    // All are told to stop before the first join, so they wind down side by side. mu is free by
    // then, as a stream's hook could need the fake.
    for (auto& s : all) s->stop();
    for (auto& s : all) s->join();
    // A handler still running on the server's thread reaches the server through
    // this pointer: the server's destructor joins that thread before the pointer
    // is cleared.
    delete m->server.get();
    (void)m->server.release();
}

uint16_t DvripFake::port() const { return m->server->port(); }

// Returns a copy that may include a request whose effect has not happened yet; waitRequests counts
// only handled ones.
std::vector<DvripRequest> DvripFake::requests() const { return Logged(m->mu, m->log); }

std::vector<DvripRequest> DvripFake::requests(uint16_t messageId) const {
    return Logged(m->mu, m->log, [&](const DvripRequest& r) { return r.messageId == messageId; });
}

size_t DvripFake::playbackStops() const {
    size_t n = 0;
    for (const DvripRequest& r : requests(1420))
        n += Text(Member(Member(ParseJson(r.body), "OPPlayBack"), "Action")) == "Stop";
    return n;
}

std::vector<PlaybackStart> DvripFake::playbackStarts() const {
    std::vector<PlaybackStart> out;
    for (const DvripRequest& r : requests(1420))
        if (std::optional<PlaybackStart> s = ReadPlaybackStart(r.body)) out.push_back(*s);
    return out;
}

bool DvripFake::waitRequests(uint16_t messageId, size_t count, std::chrono::milliseconds timeout) const {
    return WaitLoggedUpTo(m->mu, m->cv, m->log, [&] { return m->handled; }, count, timeout,
                          [&](const DvripRequest& r) { return r.messageId == messageId; });
}

int DvripFake::keepAlives() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->keepAlives;
}

int DvripFake::logins() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->logins;
}

int DvripFake::excusedLate() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->excusedLate;
}

void DvripFake::sendAlarm(int channel, const std::string& event, const std::string& startTime) {
    const std::string head = "{ \"AlarmInfo\" : { \"Channel\" : " + std::to_string(channel) + ", \"Event\" : " + Quoted(event) +
                             ", \"StartTime\" : " + Quoted(startTime) + ", \"Status\" : \"Start\" }, \"Name\" : \"AlarmInfo\", " +
                             "\"SessionID\" : ";
    // Targets are gathered under mu and sent to after it is released. Each gets the same alarm
    // completed with its own session id.
    std::vector<std::pair<std::shared_ptr<kit::Connection>, int32_t>> targets;
    {
        std::lock_guard<std::mutex> l(m->mu);
        for (auto& [index, st] : m->conns)
            if (st.role == Role::Command && st.loggedIn && st.conn) targets.emplace_back(st.conn, st.session);
    }
    for (auto& [c, session] : targets) m->reply(c, 1504, session, head + Quoted(SessionText(session)) + " }");
}

void DvripFake::sendRawCommand(const kit::Bytes& bytes, const kit::SplitPolicy& split) {
    const auto c = m->latestCommand();
    // Bytes go out as given, with no header added. Split pieces are 1 ms apart. Without a login
    // there is no target and nothing is sent.
    m->send(c, bytes, split, split.kind == kit::SplitPolicy::Kind::Whole ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1));
}

void DvripFake::holdCommands() {
    // Hold and release each look up the latest login when called, so a login between the two makes
    // the release act on another connection.
    if (auto c = m->latestCommand()) c->stall();
}

void DvripFake::releaseCommands() {
    if (auto c = m->latestCommand()) c->resume();
}

size_t DvripFake::commandBytesUnread() const {
    const auto c = m->latestCommand();
    return c ? c->unread() : 0;
}

void DvripFake::sendRawMedia(const kit::Bytes& bytes, const kit::SplitPolicy& split) {
    std::shared_ptr<kit::Connection> c;
    {
        std::lock_guard<std::mutex> l(m->mu);
        if (m->latestMedia >= 0) c = m->conns[m->latestMedia].conn;
    }
    m->send(c, bytes, split, split.kind == kit::SplitPolicy::Kind::Whole ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1));
}

void DvripFake::dropConnections() {
    std::vector<std::shared_ptr<Streamer>> all;
    std::vector<std::shared_ptr<kit::Connection>> open;
    {
        std::lock_guard<std::mutex> l(m->mu);
        // Taking the list also empties it, so later calls do not stop these streams again.
        all.swap(m->streamers);
        for (auto& [index, st] : m->conns) {
            st.loggedIn = false;
            if (st.conn) open.push_back(st.conn);
        }
    }
    for (auto& s : all) s->stop();
    // Joined before the connections close, so no stream is still sending on one.
    for (auto& s : all) s->join();
    for (auto& c : open) c->close();
}

void DvripFake::pauseStream() {
    std::vector<std::shared_ptr<Streamer>> all;
    {
        std::lock_guard<std::mutex> l(m->mu);
        // Set together with taking the list: a stream started afterwards reads this flag, and an
        // earlier one is in the copy.
        m->paused = true;
        all = m->streamers;
    }
    for (auto& s : all) s->setFakePause(true);
    // All were told first, so the waits overlap. A stream that is not quiet in time does not make
    // the call fail.
    for (auto& s : all) s->waitQuiet(kPauseAckWait);
}

void DvripFake::freeze() {
    // Comes first, so each stream ends on a whole message before reading stops. frozen is never
    // cleared again; resumeStream would restart only the streams.
    pauseStream();
    std::vector<std::shared_ptr<kit::Connection>> open;
    {
        std::lock_guard<std::mutex> l(m->mu);
        m->frozen = true;
        for (auto& [index, st] : m->conns)
            if (st.conn) open.push_back(st.conn);
    }
    for (auto& c : open) c->stall();
}

void DvripFake::resumeStream() {
    std::vector<std::shared_ptr<Streamer>> all;
    {
        std::lock_guard<std::mutex> l(m->mu);
        m->paused = false;
        all = m->streamers;
    }
    // A playback the client paused stays paused until its own Continue.
    for (auto& s : all) s->setFakePause(false);
}

uint64_t DvripFake::videoUnitsSent() const {
    std::lock_guard<std::mutex> l(m->stats.mu);
    return m->stats.video;
}

uint64_t DvripFake::audioUnitsSent() const {
    std::lock_guard<std::mutex> l(m->stats.mu);
    return m->stats.audio;
}

std::vector<std::chrono::steady_clock::time_point> DvripFake::videoSendTimes() const {
    std::lock_guard<std::mutex> l(m->stats.mu);
    return m->stats.videoTimes;
}

std::vector<std::chrono::steady_clock::time_point> DvripFake::videoCompleteTimes() const {
    std::lock_guard<std::mutex> l(m->stats.mu);
    return m->stats.videoDoneTimes;
}

// Streams copy their settings when they start, so a change reaches later streams and replies but
// not a running one. The session id and digest are settled at construction.
DvripFakeConfig& DvripFake::config() { return m->cfg; }

// ---------------------------------------------------------------------------

struct SerialLookupFake::Impl {
    SerialLookupFakeConfig cfg;
    std::map<int, kit::Bytes> rx;  // server thread only
    // Connections already answered, refused or left silent; their further bytes are ignored.
    std::set<int> done;            // server thread only
    std::unique_ptr<kit::LoopbackServer> server;

    std::string replyText() const {
        // Raw text replaces the whole document, so a test can send malformed replies.
        if (!cfg.rawText.empty()) return cfg.rawText;
        std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Message>\n<Body>\n";
        if (cfg.includeIp) t += "<DeviceIP>" + cfg.deviceIp + "</DeviceIP>\n";
        if (cfg.includePort) t += "<MediaPort>" + std::to_string(cfg.mediaPort) + "</MediaPort>\n";
        return t + "</Body>\n</Message>\n";
    }

    void onPiece(kit::Connection& c, const kit::Bytes& piece) {
        const int index = c.index();
        if (done.count(index)) return;
        kit::Bytes& buf = rx[index];
        buf.insert(buf.end(), piece.begin(), piece.end());
        // The header is four 32-bit big-endian words; the first three are checked and the fourth
        // is not looked at.
        if (buf.size() < 16) return;
        kit::ByteReader r(buf);
        const uint32_t length = r.be32(8);
        // Wrong leading words or a body above 65536 bytes close the connection without an answer.
        if (r.be32(0) != 201 || r.be32(4) != 1042 || length > 64 * 1024) {
            done.insert(index);
            c.close();
            return;
        }
        // Waits for the whole body: a length of 100 needs 116 bytes in the buffer.
        if (buf.size() < 16 + static_cast<size_t>(length)) return;
        done.insert(index);
        // The connection stays open and silent, so the client runs into its own timeout.
        if (!cfg.answer) return;
        const std::string text = replyText();
        kit::ByteWriter w;
        // The length word counts the text but not the zero byte that follows it.
        w.be32(0).be32(0).be32(static_cast<uint32_t>(text.size())).be32(cfg.fourthWord).text(text).u8(0);
        c.send(w);
    }
};

SerialLookupFake::SerialLookupFake(SerialLookupFakeConfig config) : m(std::make_unique<Impl>()) {
    m->cfg = std::move(config);
    m->server = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{});
    Impl* impl = m.get();
    m->server->start([impl](kit::Connection& c, const kit::Bytes& piece) { impl->onPiece(c, piece); });
}

// The handler uses the buffers and settings but not this pointer, so a plain reset is enough here.
// It ends the server before the rest of Impl goes.
SerialLookupFake::~SerialLookupFake() { m->server.reset(); }

uint16_t SerialLookupFake::port() const { return m->server->port(); }

std::vector<kit::Bytes> SerialLookupFake::requests() const {
    std::vector<kit::Bytes> out;
    // One entry per connection, in order of arrival, holding what it received whether or not it
    // formed a full request.
    for (size_t i = 0; i < m->server->connectionCount(); ++i)
        if (auto c = m->server->connection(i)) out.push_back(c->received());
    return out;
}

SerialLookupFakeConfig& SerialLookupFake::config() { return m->cfg; }

}  // namespace fakes
