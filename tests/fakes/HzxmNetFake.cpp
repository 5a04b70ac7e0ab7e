/*
 * Plays a video recorder reached over a NAT link by its serial, so that a client can be tested
 * against logins, claims, file lists, alarms and media streams. Datagrams from the NAT layer go
 * into each connection's receive helper and are acknowledged at once. The worker thread later
 * takes whole messages out, judges and logs them, queues the answers and makes the pictures of a
 * running stream. Answers and pictures share one outgoing path: a send helper per connection, cut
 * into slices that the worker hands back to the NAT layer. One mutex guards the state that the
 * worker, the NAT callbacks and the test's calls share, and it is released before the NAT layer is
 * called to send or close.
 */
#include "HzxmNetFake.h"

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "DvripWire.h"
#include "P2pFakes.h"
#include "RequestLog.h"
#include "p2p/UdpSafe.h"

namespace fakes {

namespace {

using Clock = std::chrono::steady_clock;
using dvrip::Quoted;

// The member texts the device writes, in byte order of their names.
std::string object(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string t = "{ ";
    for (size_t i = 0; i < members.size(); ++i) {
        if (i) t += ", ";
        // Values go in as given, so the caller quotes strings itself and can pass a number, a list
        // or a nested object.
        t += Quoted(members[i].first) + " : " + members[i].second;
    }
    return t + " }";
}

// One link's state, kept in conns under the NAT layer's id. Erasing the entry also drops its
// helpers and whatever was still waiting to be sent.
struct Conn {
    int id = 0;
    enum Role { Unknown, Command, Media } role = Unknown;  // by its first message
    uint16_t claim = 0;       // media: the id of its last claim (1413, 1424)
    int32_t claimSession = 0;
    std::unique_ptr<p2p::CUdpSafeSendHelper> send = std::make_unique<p2p::CUdpSafeSendHelper>();
    std::unique_ptr<p2p::UdpSafeRecvHelper> recv = std::make_unique<p2p::UdpSafeRecvHelper>();
    std::vector<std::vector<uint8_t>> pending;  // messages the ring had no room for yet
};

}  // namespace

// Functions whose names end in Locked expect the caller to hold mu, which is not recursive.
// closeLink(), run() and onData() take it themselves and must be called without it.
struct HzxmNetFake::Impl {
    HzxmNetFake* self = nullptr;  // flags go to the device
    HzxmNetFakeConfig cfg;
    std::unique_ptr<P2pServerFake> server;
    uint16_t serverPort = 0;
    p2p::NatClientState nat;
    // Empty when no password is set, and then any login passes the check.
    std::string digest;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::map<int, Conn> conns;
    std::vector<HzxmNetRequest> reqs;
    // Set by each login, even a refused one, and 0 before the first. mediaConn follows the claims
    // in the same way.
    int commandConn = 0;
    int mediaConn = 0;
    // A login opens a new session on its connection and ends the one it held
    // there; requests other than logins count only with an open session's id.
    std::map<int, int32_t> sessions;
    // Kept only so that a fault can tell a session that was logged out from one that never
    // existed.
    std::set<int32_t> ended;  // sessions a later login or a closed connection ended
    // Each login takes one, refused or not. It steps over 0, because a login request carries 0 to
    // say it has no session yet.
    int32_t nextSession = 0;
    int32_t mediaSession = 0;  // of the claim that started the stream
    // 0 means no stream runs. Only startLocked() sets it, which also fills clock, so
    // nextMediaLocked() may rely on clock whenever this is not 0.
    uint16_t mediaId = 0;     // 1412 or 1422 while streaming
    bool paused = false;
    size_t mediaMessages = 0;

    kit::Bytes file;
    std::vector<dvrip::AccessUnit> units;
    // Pictures made since the start. It runs on past the end of the file when looping;
    // nextMediaLocked() takes it modulo the number of units.
    size_t next = 0;
    std::optional<dvrip::PackedClock> clock;
    int framesInSecond = 0;
    Clock::time_point due;

    std::atomic<bool> stop{false};
    std::thread worker;
    // These four point at the device object's own switches, so a test flips them without taking
    // mu. The constructor sets them before any callback or the worker can run.
    std::atomic<bool>* mute = nullptr;
    std::atomic<bool>* freeze = nullptr;
    std::atomic<bool>* silentLogins = nullptr;
    std::atomic<bool>* holdClaims = nullptr;
    // Links held from their claim on, and what came on them meanwhile (a close
    // as an empty datagram).
    std::set<int> heldLinks;
    // In order of arrival over all held links, which is the order releaseClaims() replays them in.
    std::vector<std::pair<int, std::vector<uint8_t>>> held;
    // A running total that a release does not lower.
    size_t heldCount = 0;

    // The first slice of a claim: a data slice that starts a frame whose
    // message id (offset 14 of the message) is 1413 or 1424.
    static bool claimSlice(const uint8_t* d, int n) {
        // The message starts after 12 bytes of slice header, so its id lies at offsets 26 and 27,
        // low byte first, and 28 bytes must be there. 1413 is 0x0585 and arrives as 0x85, 0x05.
        if (n < 12 + 16 || std::memcmp(d, "XMIP", 4) != 0 || !(d[9] & 0x02) || !(d[9] & 0x04)) return false;
        const int id = d[12 + 14] | d[12 + 15] << 8;
        return id == 1413 || id == 1424;
    }
    // Under mu: whether the datagram waits for releaseClaims().
    bool holdLocked(int id, const uint8_t* d, int n) {
        // Once a link's claim is held, whatever follows on that link is held too, acknowledgements
        // included, so its datagrams keep their order.
        if (!holdClaims->load() || (!heldLinks.count(id) && !claimSlice(d, n))) return false;
        heldLinks.insert(id);
        held.emplace_back(id, std::vector<uint8_t>(d, d + n));
        ++heldCount;
        return true;
    }

    void queueLocked(Conn& c, std::vector<uint8_t> msg) {
        // A message may not try the ring while older ones wait, or it would overtake them. run()
        // moves the waiting ones in once there is room.
        if (!c.pending.empty() || c.send->InputData(msg.data(), static_cast<int>(msg.size()), 1, 1) <= 0)
            c.pending.push_back(std::move(msg));
    }
    void replyLocked(int connId, uint16_t id, int32_t session, const std::string& text) {
        auto it = conns.find(connId);
        // A reply to a connection that has closed meanwhile is dropped.
        if (it == conns.end()) return;
        queueLocked(it->second, dvrip::TextMessage(id, session, text + "\n"));
    }

    static std::string sessionText(int32_t session) { return Quoted(dvrip::SessionText(session)); }

    // Searches by value because sessions is keyed by the login's connection, while a claim names
    // the session from another one.
    bool openSessionLocked(int32_t session) const {
        for (const auto& [conn, s] : sessions)
            if (s == session) return true;
        return false;
    }

    void endSessionLocked(int connId) {
        const auto it = sessions.find(connId);
        if (it == sessions.end()) return;
        ended.insert(it->second);
        sessions.erase(it);
    }

    // Whether the request may come where it came, by the device's reading of the
    // wire tables: a login (with no id) first on the command connection and every
    // later request there with the id it opened; only claims on the media
    // connection, each for a session still open; a stream's start only for a
    // claim of its session on a media connection still open.
    std::string orderFaultLocked(Conn& c, const dvrip::Header& h, const uint8_t* raw, const std::string& body) {
        // Only the first fault found is reported. A message that fails one of these first three
        // checks leaves the connection's role undecided.
        if (std::string f = dvrip::RequestHeaderFault(raw); !f.empty()) return f;
        if (std::string f = dvrip::RequestTextFault(body); !f.empty()) return f;
        if (!dvrip::IsRequestId(h.messageId)) return "a message id no request has";
        const bool claim = h.messageId == 1413 || h.messageId == 1424;
        // The role is fixed here for the life of the connection: a first message 1413 or 1424
        // makes it the media connection, anything else the command connection.
        if (c.role == Conn::Unknown) c.role = claim ? Conn::Media : Conn::Command;
        const std::string id = std::to_string(h.sessionId);
        if (c.role == Conn::Media) {
            if (!claim) return "a request other than a claim on the media connection";
            if (openSessionLocked(h.sessionId)) return {};
            return ended.count(h.sessionId) ? "a claim for session " + id + ", already logged out"
                                            : "a claim for session " + id + ", which no login gave";
        }
        if (claim) return "a claim on the command connection";
        // Returns before the session lookup below, since a first login has no session to be found.
        // A repeated login must carry 0 as well.
        if (h.messageId == 1000) return h.sessionId != 0 ? "a login carrying a session id" : std::string();
        const auto own = sessions.find(c.id);
        if (own == sessions.end()) return "a request before the login";
        if (own->second != h.sessionId)
            return "session " + id + (ended.count(h.sessionId) ? ", already logged out" : ", which no login gave");
        const bool start = body.find("\"Action\" : \"Start\"") != std::string::npos;
        if ((h.messageId == 1410 || h.messageId == 1420) && start) {
            // Each kind of start needs its own kind of claim: 1410 a 1413, 1420 a 1424. Only the
            // last claim on a connection counts, so a connection claimed by 1413 and then by 1424
            // no longer serves a 1410.
            const uint16_t want = h.messageId == 1410 ? 1413 : 1424;
            for (const auto& [cid, m] : conns)
                if (m.role == Conn::Media && m.claim == want && m.claimSession == h.sessionId) return {};
            return "a start without a claimed media connection";
        }
        return {};
    }

    void handleLocked(Conn& c, const std::vector<uint8_t>& msg) {
        const int connId = c.id;
        // Such a frame has no header to read, so it is flagged but never logged as a request.
        if (msg.size() < dvrip::kHeaderSize) {
            self->flagMisordered("a frame shorter than a header on connection " + std::to_string(connId));
            return;
        }
        const dvrip::Header h = dvrip::ReadHeader(msg.data());
        // The smaller of the stated and the real length, so the body cannot run past the message.
        // A header stating 100 with 40 bytes behind it gives a body of 40, is flagged below and is
        // still handled.
        const size_t n = std::min<size_t>(h.length, msg.size() - dvrip::kHeaderSize);
        HzxmNetRequest r{h.messageId, connId, h.sessionId,
                         std::string(reinterpret_cast<const char*>(msg.data()) + dvrip::kHeaderSize, n)};
        if (h.length != msg.size() - dvrip::kHeaderSize)
            self->flagMisordered(std::to_string(h.messageId) + ": payload length " + std::to_string(h.length) + " in a frame of " +
                                 std::to_string(msg.size()) + " bytes");
        if (std::string why = orderFaultLocked(c, h, msg.data(), r.body); !why.empty())
            self->flagMisordered(std::to_string(h.messageId) + " on connection " + std::to_string(connId) + ": " + why);
        // Any open session will do here, not just the connection's own, because claims come on a
        // connection that never logged in.
        r.stale = h.messageId != 1000 && !openSessionLocked(h.sessionId);
        const std::string& body = r.body;
        // Logged before it is acted on, but under the same hold of mu, so a test that sees the
        // request through requests() also finds its effects in place.
        reqs.push_back(r);
        cv.notify_all();
        // A stale request stays in the log but changes nothing and gets no answer.
        if (r.stale) return;
        const int32_t session = h.sessionId;
        switch (h.messageId) {
        case 1000: {
            commandConn = connId;
            // The digest is looked for in quotes anywhere in the body, not under a given member
            // name.
            const bool ok = digest.empty() || body.find(Quoted(digest)) != std::string::npos;
            const int result = ok ? cfg.result : 203;
            const int32_t fresh = nextSession++;
            if (nextSession == 0) nextSession = 1;
            // Even a refused login ends the session this connection held. The refusal still
            // carries the fresh id, but as it is not put in sessions, later requests with it are
            // stale.
            endSessionLocked(connId);
            if (result == 100) sessions[connId] = fresh;
            // The session is open by now although the client never hears its id.
            if (silentLogins->load()) break;
            replyLocked(connId, 1001, fresh,
                        object({{"AliveInterval", std::to_string(cfg.aliveSeconds)},
                                {"ChannelNum", std::to_string(cfg.channels)},
                                {"DeviceType ", Quoted("DVR")},
                                {"ExtraChannel", "0"},
                                {"Ret", std::to_string(result)},
                                {"SessionID", sessionText(fresh)}}));
            break;
        }
        case 1413:
        case 1424:
            // The latest claim wins: if a stream is running, its next pictures go to this
            // connection with this session's id.
            mediaConn = connId;
            mediaSession = session;
            c.claim = h.messageId;
            c.claimSession = session;
            // The answer's id is the claim's plus one: 1414 for 1413, 1425 for 1424.
            replyLocked(connId, h.messageId + 1, session,
                        object({{"Name", Quoted("")}, {"Ret", "100"}, {"SessionID", sessionText(session)}}));
            break;
        case 1410:
            startLocked(1412);
            break;
        case 1420:
            if (body.find("\"Start\"") != std::string::npos) startLocked(1422);
            // Pausing leaves the stream's id, position and clock alone, so Continue goes on with
            // the next picture.
            if (body.find("\"Pause\"") != std::string::npos) paused = true;
            if (body.find("\"Continue\"") != std::string::npos) paused = false;
            break;
        case 1440: {
            std::string list = "[ ";
            for (size_t i = 0; i < cfg.files.size(); ++i) {
                const HzxmNetFile& f = cfg.files[i];
                char kib[16];
                // The size goes out as text, "0x" and eight hex digits: 2048 becomes 0x00000800.
                // That is 10 characters and the terminator, which fits the buffer.
                std::snprintf(kib, sizeof kib, "0x%08X", f.kib);
                if (i) list += ", ";
                list += object({{"BeginTime", Quoted(f.begin)},
                                {"DiskNo", "0"},
                                {"EndTime", Quoted(f.end)},
                                {"FileLength", Quoted(kib)},
                                {"FileName", Quoted(f.name)},
                                {"SerialNo", "0"}});
            }
            // The list already opens with a bracket and a space, so an empty one comes out as "[
            // ]" without a second space.
            list += cfg.files.empty() ? "]" : " ]";
            replyLocked(connId, 1441, session,
                        object({{"Name", Quoted("OPFileQuery")},
                                {"OPFileQuery", list},
                                {"Ret", "100"},
                                {"SessionID", sessionText(session)}}));
            break;
        }
        default:
            break;
        }
    }

    // Starting while a stream runs begins again at the first picture and the configured time. With
    // due set to now, the first picture goes out as soon as the worker looks.
    void startLocked(uint16_t id) {
        mediaId = id;
        paused = false;
        next = 0;
        clock.emplace(cfg.year, cfg.month, cfg.day, cfg.hour, cfg.minute, cfg.second);
        framesInSecond = 0;
        due = Clock::now();
    }

    // One picture (and its audio) as one media message.
    std::vector<uint8_t> nextMediaLocked() {
        kit::ByteWriter payload;
        const uint8_t* p;
        size_t n;
        bool idr;
        static const uint8_t kSynthetic[64] = {0, 0, 0, 1, 0x65, 0x88};
        if (units.empty()) {
            p = kSynthetic;
            n = sizeof kSynthetic;
            idr = next % 25 == 0;
        } else {
            const dvrip::AccessUnit& u = units[next % units.size()];
            p = file.data() + u.offset;
            n = u.length;
            idr = u.idr;
        }
        ++next;
        if (idr)
            payload.bytes(dvrip::IFrameUnit(clock->packed(), p, n));
        else
            payload.bytes(dvrip::PFrameUnit(p, n));
        if (cfg.audio) {
            uint8_t alaw[160];
            // 0xD5 is silence in A-law.
            std::fill(std::begin(alaw), std::end(alaw), 0xD5);
            payload.bytes(dvrip::AudioUnit(alaw, sizeof alaw));
        }
        // The clock counts pictures, not real time. At 25 per second, pictures 0 to 24 fall in the
        // first second and picture 25 in the next, however fast they are sent.
        if (++framesInSecond >= cfg.framesPerSecond) {
            framesInSecond = 0;
            clock->advance(1);
        }
        const kit::Bytes& b = payload.data();
        return dvrip::Message(mediaId, mediaSession, b.data(), b.size());
    }

    void closeLink(int link) {
        int id = 0;
        {
            std::lock_guard<std::mutex> lk(mu);
            // 1 is the command connection; any other value is the media connection.
            id = link == 1 ? commandConn : mediaConn;
            forgetLocked(id);
        }
        // Called after mu is released, because the closed callback takes mu. Should that callback
        // follow for this id, it finds the connection already gone.
        if (id > 0) nat.Close(id);
    }

    // Frames the client sent, every connection's, in the order they came on each.
    void takeFramesLocked() {
        // handleLocked() must not erase from conns, which is being walked here.
        for (auto& [id, c] : conns) {
            for (;;) {
                int len = 0;
                const uint8_t* f = c.recv->GetFrame(&len);
                if (!f || len <= 0) break;
                // Copied first, because the pointer leads into memory the receive helper manages.
                const std::vector<uint8_t> msg(f, f + len);
                handleLocked(c, msg);
            }
        }
    }

    // A connection closed: what came before the close, on any connection, is
    // taken first, so a request is judged by the state it was sent in.
    void forgetLocked(int id) {
        if (!*freeze) takeFramesLocked();
        conns.erase(id);
        endSessionLocked(id);
        // A stream ends with the connection that carries it; closing the command connection alone
        // does not stop it.
        if (mediaConn == id) mediaId = 0;
    }

    // Each pass takes requests, makes at most one picture, refills the rings and collects slices
    // under mu, then sends them without it.
    void run() {
        while (!stop.load()) {
            if (freeze->load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            std::vector<std::pair<int, std::vector<uint8_t>>> out;
            bool closeMedia = false;
            {
                std::lock_guard<std::mutex> lk(mu);
                takeFramesLocked();
                // Media at the picture rate, while the ring has room.
                const bool atEnd = !cfg.loop && !units.empty() && next >= units.size();
                // A file played without looping stops after its last unit, while synthetic
                // pictures never run out.
                if (mediaId != 0 && !paused && !mute->load() && !atEnd && Clock::now() >= due) {
                    auto it = conns.find(mediaConn);
                    // While an earlier message still waits for the ring, no new picture is made
                    // and neither the position nor the clock moves on, so a slow link delays
                    // pictures instead of losing them.
                    if (it != conns.end() && it->second.pending.empty()) {
                        std::vector<uint8_t> msg = nextMediaLocked();
                        // When the filter returns false the message is not sent and the media link
                        // is closed. That has to wait until after the lock, because closeLink()
                        // takes mu itself.
                        if (cfg.mediaFilter && !cfg.mediaFilter(msg)) closeMedia = true;
                        else queueLocked(it->second, std::move(msg));
                        ++mediaMessages;
                        // Counted from the last due time, not from now, so the worker's sleeps do
                        // not lower the rate: at 25 per second it moves on by 40000 microseconds.
                        // The lower bound of 1 avoids a division by zero.
                        due += std::chrono::microseconds(1000000 / std::max(1, cfg.framesPerSecond));
                        // After a long pause or stall, the device catches up at most about a
                        // second of pictures instead of sending all it missed in a burst.
                        if (Clock::now() - due > std::chrono::seconds(1)) due = Clock::now();
                    }
                }
                for (auto& [id, c] : conns) {
                    // Stops at the first message the ring refuses, which keeps them in order.
                    while (!c.pending.empty() &&
                           c.send->InputData(c.pending.front().data(), static_cast<int>(c.pending.front().size()), 1,
                                             1) > 0)
                        c.pending.erase(c.pending.begin());
                    uint8_t slice[1400];
                    // At most 64 slices of up to 1400 bytes, 89600 bytes, per connection in one
                    // pass, so a busy stream cannot keep the others or the lock waiting for long.
                    for (int k = 0; k < 64; ++k) {
                        const int n = c.send->CopySendSlice(slice, sizeof slice);
                        if (n <= 0) break;
                        out.emplace_back(id, std::vector<uint8_t>(slice, slice + n));
                    }
                }
            }
            for (auto& [id, b] : out) nat.Send(id, b.data(), static_cast<int>(b.size()));
            if (closeMedia) closeLink(2);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void onData(int id, const uint8_t* d, int n) {
        // A frozen device drops the datagram without acknowledging it.
        if (freeze->load()) return;
        std::vector<uint8_t> ack;
        {
            std::lock_guard<std::mutex> lk(mu);
            auto it = conns.find(id);
            if (it == conns.end()) return;
            Conn& c = it->second;
            // Comes before anything reaches the helpers, so a held datagram is not acknowledged
            // until it is replayed.
            if (holdLocked(id, d, n)) return;
            uint32_t seq = 0;
            if (p2p::IsSliceAck(d, static_cast<size_t>(n), &seq)) {
                // An acknowledgement only feeds the sending side and is not itself answered.
                c.send->OnRecvAck(static_cast<int>(seq), n > 9 ? d[9] : 1);
                return;
            }
            // Only stored here. The worker, or forgetLocked() when a connection closes, takes the
            // finished messages out.
            c.recv->InputData(d, n);
            int len = 0;
            const uint8_t* a = c.recv->GetAck(&len);
            // Copied so that it can be sent once mu is released.
            if (a && len > 0) ack.assign(a, a + len);
        }
        if (!ack.empty()) nat.Send(id, ack.data(), static_cast<int>(ack.size()));
    }
};

HzxmNetFake::HzxmNetFake(const FakeOptions& options, HzxmNetFakeConfig config) : m(std::make_unique<Impl>()) {
    m->self = this;
    m->mute = &mute;
    m->freeze = &freeze;
    m->silentLogins = &silentLogins;
    m->holdClaims = &holdClaims;
    // The device's own settings come first; the shared options only fill in what was left empty.
    if (config.password.empty()) config.password = options.password;
    if (config.streamPath.empty()) config.streamPath = options.streamPath;
    m->cfg = config;
    m->nextSession = config.sessionId;
    if (!config.password.empty()) m->digest = dvrip::FoldDigest(dvrip::OpensslMd5Hex(config.password));
    // Port 0 means the device brings its own server; otherwise it registers with the one already
    // listening on the given port.
    if (config.serverPort == 0) {
        m->server = std::make_unique<P2pServerFake>(options);
        m->serverPort = m->server->port();
    } else {
        m->serverPort = config.serverPort;
    }
    if (!config.streamPath.empty()) {
        std::ifstream in(config.streamPath, std::ios::binary);
        m->file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        m->units = dvrip::CutAccessUnits(m->file);
    }
    p2p::NatCallbacks cb;
    cb.connected = [this](int id) {
        std::lock_guard<std::mutex> lk(m->mu);
        m->conns[id].id = id;
    };
    cb.closed = [this](int id, int) {
        std::lock_guard<std::mutex> lk(m->mu);
        if (m->heldLinks.count(id)) {
            // The close waits its turn behind the link's held datagrams. Forgetting the connection
            // now would leave their replay without a connection to go to.
            m->held.emplace_back(id, std::vector<uint8_t>());
            return;
        }
        m->forgetLocked(id);
    };
    cb.data = [this](int id, const uint8_t* d, int n) { m->onData(id, d, n); };
    p2p::NatConfig nat = config.nat;
    // Set whatever the given configuration says, since clients connect to the device.
    nat.acceptIncoming = true;
    // Callbacks may come from here on, so the configuration, digest, units and switches must be in
    // place before it.
    m->nat.Start("127.0.0.1", m->serverPort, config.serial.c_str(), 0, std::move(cb), nat);
    m->worker = std::thread([this] { m->run(); });
}

HzxmNetFake::~HzxmNetFake() {
    m->stop = true;
    // The worker goes first because it calls into nat. The NAT layer is then stopped while the
    // state its callbacks use still exists.
    if (m->worker.joinable()) m->worker.join();
    m->nat.Stop();
}

// The server's port, not one of the device: a client finds the device through the server by its
// serial.
uint16_t HzxmNetFake::port() const { return m->serverPort; }
const std::string& HzxmNetFake::serial() const { return m->cfg.serial; }

std::vector<HzxmNetRequest> HzxmNetFake::requests() const {
    std::lock_guard<std::mutex> lk(m->mu);
    return m->reqs;
}

std::vector<PlaybackStart> HzxmNetFake::playbackStarts() const {
    std::vector<PlaybackStart> out;
    // requests() takes mu and returns a copy, so mu must not be held here. Stale requests are
    // included, and bodies that yield no playback start are left out.
    for (const HzxmNetRequest& r : requests())
        if (r.id == 1420)
            if (std::optional<PlaybackStart> s = dvrip::ReadPlaybackStart(r.body)) out.push_back(*s);
    return out;
}

size_t HzxmNetFake::count(uint16_t id) const {
    std::lock_guard<std::mutex> lk(m->mu);
    size_t n = 0;
    for (const auto& r : m->reqs) n += r.id == id;
    return n;
}

bool HzxmNetFake::waitCount(uint16_t id, size_t n, std::chrono::milliseconds timeout) const {
    // Counts the whole log, so requests that came before the call and stale ones count too.
    return WaitLogged(m->mu, m->cv, m->reqs, n, timeout, [&](const HzxmNetRequest& r) { return r.id == id; });
}

void HzxmNetFake::sendAlarm(int channel, const std::string& event, const std::string& time) {
    std::lock_guard<std::mutex> lk(m->mu);
    const auto it = m->sessions.find(m->commandConn);
    // Without an open session on the command connection the alarm goes out with session 0.
    const int32_t session = it != m->sessions.end() ? it->second : 0;
    m->replyLocked(m->commandConn, 1504, session,
                   object({{"AlarmInfo", object({{"Channel", std::to_string(channel)},
                                                 {"Event", Quoted(event)},
                                                 {"StartTime", Quoted(time)},
                                                 {"Status", Quoted("Start")}})},
                           {"Name", Quoted("AlarmInfo")},
                           {"SessionID", Impl::sessionText(session)}}));
}

void HzxmNetFake::sendRaw(int link, const std::vector<uint8_t>& message) {
    std::lock_guard<std::mutex> lk(m->mu);
    auto it = m->conns.find(link == 1 ? m->commandConn : m->mediaConn);
    // Sent as given, with no header added, behind whatever already waits. Without such a
    // connection nothing happens.
    if (it != m->conns.end()) m->queueLocked(it->second, message);
}

void HzxmNetFake::closeLink(int link) { m->closeLink(link); }

void HzxmNetFake::releaseClaims() {
    std::vector<std::pair<int, std::vector<uint8_t>>> taken;
    {
        std::lock_guard<std::mutex> lk(m->mu);
        // The hold must be off and the links forgotten before the replay, or onData() would put
        // the same datagrams back and later closes would be held for good.
        holdClaims = false;
        m->heldLinks.clear();
        taken.swap(m->held);
    }
    for (auto& [id, d] : taken) {
        if (!d.empty()) {
            // onData() takes mu, which is why the replay works on the swapped-out list after the
            // lock is released.
            m->onData(id, d.data(), static_cast<int>(d.size()));
            continue;
        }
        std::lock_guard<std::mutex> lk(m->mu);
        m->forgetLocked(id);
    }
}

size_t HzxmNetFake::heldSlices() const {
    std::lock_guard<std::mutex> lk(m->mu);
    return m->heldCount;
}

size_t HzxmNetFake::mediaMessages() const {
    std::lock_guard<std::mutex> lk(m->mu);
    return m->mediaMessages;
}

std::pair<long, long> HzxmNetFake::sliceCounts() const {
    std::lock_guard<std::mutex> lk(m->mu);
    std::pair<long, long> n{0, 0};
    // Covers open connections only; the counts of a closed one went with its helper.
    for (const auto& [id, c] : m->conns) {
        n.first += c.send->cntNew();
        n.second += c.send->cntRetry();
    }
    return n;
}

size_t HzxmNetFake::connections() const {
    std::lock_guard<std::mutex> lk(m->mu);
    return m->conns.size();
}

}  // namespace fakes
