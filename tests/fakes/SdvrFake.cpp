#include "SdvrFake.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "DvripWire.h"  // openssl MD5
#include "RequestLog.h"
#include "StreamFrames.h"
#include "tests/kit/Wait.h"

namespace fakes {
namespace {

// Request sizes by command, from the wire tables (header included). Command 2 is
// the 38-byte live request when it opens a connection, else the bare end-of-session header.
size_t RequestSize(uint16_t command, bool first) {
    switch (command) {
        case 0: return 1024;
        case 2: return first ? 38 : 16;
        case 3: return 20;
        case 6: return 17;
        case 7: return 33;
        case 26: return 19;
        case 42: return 17;
        case 43: return 16 + 1275;
        case 44:
        case 45: return 46;
        case 69: return 30;
        case 73:
        case 76: return 24;
        default: return 16;  // 25, 64, 255 and anything unknown
    }
}

// The length field each request must carry; -1 for the two that go out with the
// length the client's session header holds (stop live, end session), -2 for a
// command the tables do not have on that connection.
int TableLength(uint16_t command, bool first) {
    switch (command) {
        case 0: return 56;
        case 2: return first ? 22 : -1;
        case 3: return -1;
        case 6: return 0;
        case 7: return 17;
        case 25: return 0;
        case 26: return 3;
        case 42: return 1;
        case 43: return 1275;
        case 44:
        case 45: return 30;
        case 64: return 0;
        case 69: return 14;
        case 73:
        case 76: return 8;
        case 255: return 0;
        default: return -2;
    }
}

std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

kit::ByteWriter Head(uint32_t session, uint16_t command, uint16_t length, uint16_t result) {
    kit::ByteWriter w;
    w.text("SDVR").le32(session).le16(command).le16(length).le16(result).le16(0);
    return w;
}

kit::Bytes FromHex(const std::string& hex) {
    kit::Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

kit::Bytes Patterned(size_t n, uint8_t salt) {
    kit::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + salt);
    return b;
}

}  // namespace

uint32_t SdvrFake::Packed(int year, int month, int day, int hour, int minute, int second) {
    return uint32_t((year - 2000) & 0x3f) << 26 | uint32_t(month & 0xf) << 22 | uint32_t(day & 0x1f) << 17 |
           uint32_t(hour & 0x1f) << 12 | uint32_t(minute & 0x3f) << 6 | uint32_t(second & 0x3f);
}

kit::Bytes SdvrFake::AlarmStatusMessage(const kit::Bytes& status, uint32_t session) {
    kit::ByteWriter w = Head(session, 255, static_cast<uint16_t>(status.size()), 1);
    w.bytes(status);
    return w;
}

struct SdvrFake::Impl {
    explicit Impl(SdvrFake& owner) : self(owner) {}
    SdvrFake& self;
    SdvrFakeConfig cfg;
    mutable std::mutex mu;
    std::vector<SdvrRequest> reqs;
    std::vector<uint16_t> answered;  // commands of the requests dealt with, in order
    std::map<int, kit::Bytes> rx;   // server thread only
    std::map<int, bool> seenFirst;  // server thread only
    int control = -1;
    std::vector<int> media;
    std::vector<kit::Bytes> sent;
    std::atomic<size_t> sentCount{0};
    std::vector<kit::Bytes> settings;
    kit::Bytes nameBlock;
    std::vector<std::string> names;
    kit::Bytes digest, digestIn;
    std::atomic<bool> stopping{false};
    std::atomic<bool> frozen{false};
    std::atomic<bool> holdNew{false};
    std::vector<std::thread> senders;
    std::unique_ptr<kit::LoopbackServer> server;

    // What the device knows of each connection and login (server thread only,
    // the ids also under mu for sessionOf).
    //
    // The device serves its connections in turn, so of two requests the client
    // sent one after the other on two connections of a session (the start of the
    // live stream on its own connection, then the stop on the control
    // connection) it may take the later one first. What depends on the order
    // across connections is judged leniently: the length a stop carries may be
    // the last of any of the session's connections (or the one a connection still
    // owes), those read within kAcrossConnections after the stop among them, and a
    // media request taken just after its session ended may have been sent before.
    enum class Role { None, Challenge, Refused, Control, Live, Playback };
    struct Link {
        Role role = Role::None;
        int session = -1;
        bool started = false;  // a live connection's command 6 came
        int length = -1;       // the length field of its last request
        int owed = -1;         // the length of the request it still owes (the start after an accepted live request)
    };
    using Clock = std::chrono::steady_clock;
    struct Session {
        uint32_t id = 0;
        int control = -1;
        std::vector<int> media;
        std::optional<Clock::time_point> endedAt;  // the end-session came, or the control connection was seen closed
        // The length field the client's session header holds after the control
        // connection's last request, or the reply it copied (login, seek).
        uint16_t length = 0;
        // A seek's own length while its reply may not have been read: a client
        // whose read a stop cut copies nothing, and keeps it.
        int unread = -1;
    };
    static constexpr auto kAcrossConnections = std::chrono::milliseconds(200);
    std::map<int, Link> links;
    std::vector<Session> sessions;

    // A stop or end-session whose length no connection of its session has left
    // yet: the request that left it may still be on its way on another connection,
    // which a loaded machine lets the device read later. Cleared when a request
    // read there within the window leaves it, else flagged once the window has
    // passed (settle). Under mu.
    struct Awaited {
        SdvrRequest q;
        uint32_t session = 0;
        Clock::time_point until;
        std::string what;
    };
    std::vector<Awaited> awaited;
    std::condition_variable judged;  // an awaited length cleared

    std::shared_ptr<kit::Connection> conn(int i) const { return i >= 0 ? server->connection(static_cast<size_t>(i)) : nullptr; }

    void flag(const SdvrRequest& q, const std::string& what) {
        self.flagMisordered("SDVR connection " + std::to_string(q.connection) + ", command " + std::to_string(q.command) +
                            ": " + what);
    }

    void noteEnd(Session& s) {
        if (s.endedAt) return;
        auto c = conn(s.control);
        if (c && c->peerClosed()) s.endedAt = Clock::now();
    }
    // Ended for a request on the control connection itself (whose order is known).
    bool ended(Session& s) {
        noteEnd(s);
        return s.endedAt.has_value();
    }
    // Ended for a request on another connection: longer ago than the device may
    // take to serve the connections of one turn.
    bool endedBefore(Session& s) {
        noteEnd(s);
        return s.endedAt && Clock::now() - *s.endedAt > kAcrossConnections;
    }

    int sessionById(uint32_t id) const {
        for (size_t i = 0; i < sessions.size(); ++i)
            if (sessions[i].id == id) return static_cast<int>(i);
        return -1;
    }

    // The session a media request names must be a login's that has not ended.
    int liveSession(const SdvrRequest& q) {
        const int s = sessionById(q.session);
        if (s < 0) flag(q, "session id " + Hex(q.session) + " that no login gave (a media request before the login)");
        else if (endedBefore(sessions[static_cast<size_t>(s)])) flag(q, "session id " + Hex(q.session) + " of a session already ended");
        return s;
    }

    // What the stop and end-session may carry: the length any connection of the
    // session left last, or owes.
    bool heldLength(const Session& s, uint16_t length) const {
        if (length == s.length || length == s.unread) return true;
        for (int m : s.media) {
            const auto it = links.find(m);
            if (it == links.end()) continue;
            if (it->second.length == length || it->second.owed == length) return true;
        }
        return false;
    }

    void checkLength(const SdvrRequest& q, bool first, const Session* s) {
        const int want = TableLength(q.command, first);
        if (want == -2) flag(q, "a command the tables do not have here");
        else if (want == -1 && s && !heldLength(*s, q.length)) {
            const std::string what = "header length " + std::to_string(q.length) + " where " + std::to_string(s->length) + " belongs";
            std::lock_guard<std::mutex> g(mu);
            awaited.push_back({q, s->id, Clock::now() + kAcrossConnections, what});
        } else if (want >= 0 && q.length != want)
            flag(q, "header length " + std::to_string(q.length) + " where " + std::to_string(want) + " belongs");
    }

    // Judges one request against the wire tables and what came before it.
    void checkOrder(const SdvrRequest& q, bool first) {
        Link& l = links[q.connection];
        if (first) {
            switch (q.command) {
                case 64:
                    l.role = Role::Challenge;
                    checkLength(q, true, nullptr);
                    return;
                case 0: {
                    l.role = Role::Refused;  // until the login is accepted
                    checkLength(q, true, nullptr);
                    uint32_t challenged;
                    {
                        std::lock_guard<std::mutex> g(mu);
                        challenged = cfg.challengeSession;
                    }
                    if (q.session != challenged) flag(q, "a login with session id " + Hex(q.session) + " that no challenge gave");
                    return;
                }
                case 2:
                case 73:
                    l.role = q.command == 2 ? Role::Live : Role::Playback;
                    checkLength(q, true, nullptr);
                    l.session = liveSession(q);
                    l.length = q.length;
                    if (l.session >= 0) sessions[static_cast<size_t>(l.session)].media.push_back(q.connection);
                    return;
                default:
                    flag(q, "a command before the login");
                    return;
            }
        }
        switch (l.role) {
            case Role::None:
            case Role::Challenge: flag(q, "a command on the challenge connection"); return;
            case Role::Refused: flag(q, "a command on a connection whose login was refused"); return;
            case Role::Playback: {
                // An open media connection is reused for the next playback: a new opening only.
                if (q.command != 73) {
                    flag(q, "a request on the playback connection after its opening");
                    return;
                }
                if (l.session < 0) return;  // flagged at its opening
                Session& s = sessions[static_cast<size_t>(l.session)];
                if (endedBefore(s)) flag(q, "a media request after the end of its session");
                if (q.session != s.id) flag(q, "session id " + Hex(q.session) + " where " + Hex(s.id) + " belongs");
                checkLength(q, true, nullptr);
                l.length = q.length;
                return;
            }
            case Role::Live: {
                if (l.session < 0) return;  // flagged at its opening
                Session& s = sessions[static_cast<size_t>(l.session)];
                if (endedBefore(s)) flag(q, "a media request after the end of its session");
                if (q.session != s.id) flag(q, "session id " + Hex(q.session) + " where " + Hex(s.id) + " belongs");
                if (q.command == 6 && !l.started) {
                    l.started = true;
                } else if (q.command == 73) {  // a playback on the live connection
                    l.role = Role::Playback;
                } else {
                    flag(q, "a request the live connection does not take here");
                    return;
                }
                checkLength(q, true, nullptr);
                l.length = q.length;
                l.owed = -1;
                return;
            }
            case Role::Control: {
                Session& s = sessions[static_cast<size_t>(l.session)];
                if (ended(s)) flag(q, "a command after the end-session command");
                if (q.session != s.id) flag(q, "session id " + Hex(q.session) + " where " + Hex(s.id) + " belongs");
                checkLength(q, false, &s);
                if (q.command == 2 && !s.endedAt) s.endedAt = Clock::now();
                // The keep-alive is built apart; the stop and end-session leave the length.
                if (q.command != 255 && q.command != 3 && q.command != 2) {
                    s.length = q.length;
                    s.unread = -1;
                }
                return;
            }
        }
    }

    // After a request read at readAt on connection idx was dealt with: the awaited
    // lengths of its session that a media connection has now left, read within
    // their window, are cleared.
    void takeAcross(int idx, Clock::time_point readAt) {
        const auto it = links.find(idx);
        if (it == links.end() || it->second.session < 0) return;
        if (it->second.role != Role::Live && it->second.role != Role::Playback) return;
        const Session& s = sessions[static_cast<size_t>(it->second.session)];
        std::lock_guard<std::mutex> g(mu);
        const auto cleared = std::remove_if(awaited.begin(), awaited.end(), [&](const Awaited& a) {
            return a.session == s.id && readAt <= a.until && heldLength(s, a.q.length);
        });
        if (cleared == awaited.end()) return;
        awaited.erase(cleared, awaited.end());
        judged.notify_all();
    }

    // Flags every awaited length whose window has passed, waiting for the rest.
    void settle() {
        std::vector<Awaited> lapsed;
        {
            std::unique_lock<std::mutex> g(mu);
            for (;;) {
                const auto now = Clock::now();
                const auto gone = std::stable_partition(awaited.begin(), awaited.end(), [&](const Awaited& a) { return now <= a.until; });
                lapsed.insert(lapsed.end(), gone, awaited.end());
                awaited.erase(gone, awaited.end());
                if (awaited.empty()) break;
                Clock::time_point last = now;
                for (const Awaited& a : awaited) last = std::max(last, a.until);
                judged.wait_until(g, last + std::chrono::milliseconds(1));
            }
        }
        for (const Awaited& a : lapsed) flag(a.q, a.what);
    }

    // Called once the login was accepted on connection idx: a new session.
    uint32_t beginSession(int idx) {
        Link& l = links[idx];
        l.role = Role::Control;
        l.session = static_cast<int>(sessions.size());
        Session s;
        s.control = idx;
        s.length = 598;  // the reply the client copies
        std::lock_guard<std::mutex> g(mu);
        s.id = cfg.sessionId + static_cast<uint32_t>(sessions.size());
        sessions.push_back(s);
        control = idx;
        return s.id;
    }

    // The id the device answers with on a connection: its session's, else the first login's.
    uint32_t idOn(int idx, uint32_t first) const {
        auto it = links.find(idx);
        if (it != links.end() && it->second.session >= 0) return sessions[static_cast<size_t>(it->second.session)].id;
        return first;
    }

    void onData(kit::Connection& c, const kit::Bytes& piece) {
        kit::Bytes& b = rx[c.index()];
        b.insert(b.end(), piece.begin(), piece.end());
        for (;;) {
            while (b.size() >= 4 && std::memcmp(b.data(), "SDVR", 4) != 0) b.erase(b.begin());
            if (b.size() < 16) return;
            kit::ByteReader r(b);
            const uint16_t command = r.le16(8);
            const bool first = !seenFirst[c.index()];
            const size_t n = RequestSize(command, first);
            if (b.size() < n) return;
            SdvrRequest q;
            q.connection = c.index();
            q.session = r.le32(4);
            q.command = command;
            q.length = r.le16(10);
            q.bytes.assign(b.begin(), b.begin() + static_cast<long>(n));
            const Clock::time_point readAt = Clock::now();
            b.erase(b.begin(), b.begin() + static_cast<long>(n));
            seenFirst[c.index()] = true;
            {
                std::lock_guard<std::mutex> l(mu);
                reqs.push_back(q);
            }
            checkOrder(q, first);
            if (!frozen) {
                answer(c, q, first);
                std::lock_guard<std::mutex> l(mu);
                answered.push_back(q.command);
            }
            takeAcross(c.index(), readAt);  // after the answer: a live request accepted owes the stream's start
        }
    }

    static void alarmsFirst(kit::Connection& c, const SdvrFakeConfig& cfg) {
        for (int i = 0; i < cfg.alarmsBeforeReply; ++i) c.send(AlarmStatusMessage(kit::Bytes(528, 0), cfg.sessionId));
    }

    // Other messages in place of a reply, until the client closes or the fake ends.
    void chatter(int idx, uint32_t session) {
        const kit::Bytes alarm = AlarmStatusMessage(kit::Bytes(528, 0), session);
        while (!stopping && !frozen) {
            auto c = conn(idx);
            if (!c || !c->send(alarm)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void answer(kit::Connection& c, const SdvrRequest& q, bool first) {
        SdvrFakeConfig cfg;
        {
            std::lock_guard<std::mutex> l(mu);
            cfg = this->cfg;
        }
        kit::ByteReader body(q.bytes);
        cfg.sessionId = idOn(c.index(), cfg.sessionId);  // replies carry the connection's session
        if (q.command == cfg.chatterOn) {
            std::lock_guard<std::mutex> l(mu);
            if (!stopping) {
                const int idx = c.index();
                senders.emplace_back([this, idx, session = cfg.sessionId] { chatter(idx, session); });
            }
            return;
        }
        switch (q.command) {
            case 64:
                c.send(Head(cfg.challengeSession, 64, 1, 1).u8(cfg.challenge));
                break;
            case 0: {
                const std::string user = body.text(16, 32);
                const kit::Bytes got = body.slice(16 + 32, 16);
                int8_t code = cfg.loginError;
                if (code == 0 && user != cfg.user) code = 4;
                if (code == 0 && cfg.checkDigest && got != digest) code = 3;
                if (code != 0) {
                    c.send(Head(cfg.sessionId, 0, 1, 0).u8(static_cast<uint8_t>(code)));
                    break;
                }
                const uint32_t id = beginSession(c.index());
                kit::Bytes info = Patterned(598, 7);
                info[52] = cfg.channels;
                for (size_t i = 0; i < names.size() && 86 + 32 * (i + 1) <= 598; ++i)
                    for (size_t k = 0; k < 32; ++k) info[86 + 32 * i + k] = k < names[i].size() ? static_cast<uint8_t>(names[i][k]) : 0;
                c.send(Head(id, 0, 598, 1).bytes(info));
                break;
            }
            case 2:
                if (first) {
                    if (cfg.liveResult > 0) links[c.index()].owed = 0;  // the start of the stream follows
                    c.send(Head(cfg.sessionId, 2, 0, cfg.liveResult));
                }
                break;
            case 6: {
                std::lock_guard<std::mutex> l(mu);
                if (stopping) break;
                media.push_back(c.index());
                const int idx = c.index();
                senders.emplace_back([this, idx] { stream(idx, {}); });
                break;
            }
            case 73: {
                kit::ByteWriter w = Head(cfg.sessionId, 73, cfg.playbackLength, cfg.playbackResult);
                w.le32(cfg.playbackId);
                if (cfg.playbackLength > 4) w.zeros(cfg.playbackLength - 4u);
                if (cfg.playbackResult != 1 || cfg.playbackLength <= 3) {
                    c.send(w);
                    break;
                }
                std::lock_guard<std::mutex> l(mu);
                if (stopping) break;
                media.push_back(c.index());
                const int idx = c.index();
                kit::Bytes prefix = w;
                senders.emplace_back([this, idx, prefix] { stream(idx, prefix); });
                break;
            }
            case 76:
                if (body.u8(16 + 6) == 1) {
                    c.send(Head(cfg.sessionId, 76, 0, cfg.seekResult));
                    const auto it = links.find(c.index());
                    if (it != links.end() && it->second.role == Role::Control) {
                        Session& s = sessions[static_cast<size_t>(it->second.session)];
                        s.unread = s.length;
                        s.length = 0;  // the client copies the reply
                    }
                }
                break;
            case 7:
                if (cfg.answerPtz) c.send(Head(cfg.sessionId, 7, 0, 1), cfg.ptzReplySplit, cfg.ptzReplyGap);
                break;
            case 25:
                if (cfg.answerMask) c.send(Head(cfg.sessionId, 25, 3, 1).u8(0).le16(cfg.alarmMask));
                break;
            case 26:
                c.send(Head(cfg.sessionId, 26, 0, 1));
                break;
            case 42: {
                alarmsFirst(c, cfg);
                const uint8_t ch = body.u8(16);
                kit::Bytes block = Patterned(1275, 3);
                block[0] = ch;
                const std::string name = ch < names.size() ? names[ch] : "";
                for (size_t k = 0; k <= name.size(); ++k) block[5 + k] = k < name.size() ? static_cast<uint8_t>(name[k]) : 0;
                {
                    std::lock_guard<std::mutex> l(mu);
                    nameBlock = block;
                }
                c.send(Head(cfg.sessionId, 42, 1275, cfg.nameResult).bytes(block));
                break;
            }
            case 43: {
                kit::Bytes b = q.body();
                const std::string name = kit::ByteReader(b).text(5, 1270);
                // The name block names no channel: the last name query's.
                std::lock_guard<std::mutex> l(mu);
                for (auto it = reqs.rbegin(); it != reqs.rend(); ++it)
                    if (it->command == 42) {
                        const size_t ch = it->bytes.at(16);
                        if (ch >= names.size()) names.resize(ch + 1);
                        names[ch] = name;
                        break;
                    }
                c.send(Head(cfg.sessionId, 43, 0, 1));
                break;
            }
            case 44: {
                alarmsFirst(c, cfg);
                const uint8_t ch = body.u8(16);
                kit::Bytes s = ch < settings.size() ? settings[ch] : Patterned(30, 9);
                s[0] = ch;
                c.send(Head(cfg.sessionId, 44, 30, 1).bytes(s));
                break;
            }
            case 45: {
                const kit::Bytes b = q.body();
                std::lock_guard<std::mutex> l(mu);
                if (b[0] < settings.size()) settings[b[0]] = b;
                break;
            }
            case 69: {
                alarmsFirst(c, cfg);
                const uint16_t firstIndex = body.le16(16 + 10);
                kit::ByteWriter w;
                w.le32(static_cast<uint32_t>(cfg.files.size()));
                const bool empty = cfg.emptyFromPage >= 0 && firstIndex >= cfg.emptyFromPage * 100;
                for (size_t i = firstIndex; !empty && i < cfg.files.size() && i < size_t(firstIndex) + 100; ++i) {
                    const SdvrSearchFile& f = cfg.files[i];
                    w.le32(f.start).le32(f.end).le32(f.size).u8(static_cast<uint8_t>(f.param)).u8(f.code).zeros(2);
                }
                if (cfg.fullSearchPages && w.size() < 1604) w.zeros(1604 - w.size());
                c.send(Head(cfg.sessionId, 69, static_cast<uint16_t>(w.size()), 1).bytes(w.data()));
                break;
            }
            default: break;
        }
    }

    kit::Bytes packet(bool msv2, const uint8_t* p, size_t n, bool key, uint32_t seconds, uint32_t hundredths, bool frame,
                      kit::Bytes* payloadOut) {
        kit::ByteWriter w;
        const uint32_t headerLength = msv2 ? 24 : 20;
        size_t padded = n;
        if (msv2) padded = (n + 3) / 4 * 4;
        const uint32_t field = static_cast<uint32_t>(msv2 ? padded / 4 : n);
        w.text(msv2 ? "MSV2" : "HBMS").le32(headerLength | field << 9 | (frame ? 1u << 28 : 0));
        w.le32((key ? 1u : 0u) | hundredths << 25).le32(seconds).zeros(4);
        if (msv2) w.fill(4, 0xee);
        w.bytes(p, n).zeros(padded - n);
        if (payloadOut) {
            payloadOut->assign(p, p + n);
            payloadOut->resize(padded, 0);
        }
        return w;
    }

    void stream(int idx, kit::Bytes prefix) {
        auto c = conn(idx);
        if (!c) return;
        const StreamFrames source(cfg.streamPath, cfg.syntheticFrames, [](size_t k) { return MadeUpFrame(k, 150 + k % 7, 3); });
        const double fps = cfg.framesPerSecond > 0 ? cfg.framesPerSecond : 25;
        const bool paced = cfg.framesPerSecond > 0;
        kit::ByteWriter out;
        out.bytes(prefix);
        uint32_t rng = 20240611;
        size_t i = 0;
        do {
            for (size_t k = 0; k < source.size() && !stopping; ++k, ++i) {
                while (frozen && !stopping) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                const StreamFrame frame = source[k];
                const uint64_t t = uint64_t(cfg.firstSecond) * 100 + static_cast<uint64_t>(i * 100 / fps);
                const bool msv2 = cfg.kind == SdvrFakeConfig::Kind::Msv2 || (cfg.kind == SdvrFakeConfig::Kind::Alternate && i % 2);
                kit::Bytes payload;
                kit::Bytes pk = packet(msv2, frame.bytes.data(), frame.bytes.size(), frame.idr, static_cast<uint32_t>(t / 100),
                                       static_cast<uint32_t>(t % 100), true, &payload);
                const bool corrupt = cfg.corruptEvery > 0 && i % static_cast<size_t>(cfg.corruptEvery) == static_cast<size_t>(cfg.corruptEvery) / 2;
                if (corrupt) {  // header length and payload field at random, bit 28 kept
                    rng = rng * 1103515245u + 12345u;
                    const uint32_t layout = (rng >> 4 & 0x0fffffffu) | 1u << 28;
                    for (int b = 0; b < 4; ++b) pk[4 + b] = static_cast<uint8_t>(layout >> (8 * b));
                }
                out.bytes(pk);
                if (cfg.nonFramePackets && k % 5 == 2) {
                    const uint8_t filler[8] = {1, 2, 3, 4, 5, 6, 7, 8};
                    out.bytes(packet(false, filler, sizeof filler, false, 0, 0, false, nullptr));
                }
                if (!corrupt) {
                    std::lock_guard<std::mutex> l(mu);
                    sent.push_back(payload);
                }
                if (paced || cfg.split.kind != kit::SplitPolicy::Kind::Whole) {
                    if (!c->send(out, cfg.split, std::chrono::milliseconds(0))) return;
                    out = kit::ByteWriter();
                    ++sentCount;
                    if (paced) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(1e6 / fps)));
                } else {
                    ++sentCount;
                }
            }
        } while (cfg.loop && !stopping);
        if (out.size() && !frozen) c->send(out);
        const uint8_t filler[8] = {8, 7, 6, 5, 4, 3, 2, 1};
        while (cfg.fillerAfterFrames && !stopping && !frozen) {
            if (!c->send(packet(false, filler, sizeof filler, false, 0, 0, false, nullptr))) return;
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(1e6 / fps)));
        }
    }
};

SdvrFake::SdvrFake(const FakeOptions& options, SdvrFakeConfig config) : m(std::make_unique<Impl>(*this)) {
    m->cfg = std::move(config);
    if (m->cfg.streamPath.empty()) m->cfg.streamPath = options.streamPath;
    m->names = m->cfg.names;
    for (int i = 0; i < m->cfg.channels; ++i) {
        kit::Bytes s = Patterned(30, static_cast<uint8_t>(40 + i));
        s[0] = static_cast<uint8_t>(i);
        s[7] = static_cast<uint8_t>(i % 8);      // main second-value code
        s[9] = static_cast<uint8_t>(1 + i % 6);  // main first-value code
        s[19] = static_cast<uint8_t>((i + 3) % 8);
        s[21] = static_cast<uint8_t>(6 - i % 6);
        m->settings.push_back(s);
    }
    m->digestIn.push_back(m->cfg.challenge);
    m->digestIn.insert(m->digestIn.end(), m->cfg.password.begin(), m->cfg.password.end());
    const kit::Bytes salt = FromHex(m->cfg.saltHex);
    m->digestIn.insert(m->digestIn.end(), salt.begin(), salt.end());
    m->digest = FromHex(dvrip::OpensslMd5Hex(std::string(m->digestIn.begin(), m->digestIn.end())));
    m->server = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{}, options.port);
    m->server->start([this](kit::Connection& c, const kit::Bytes& p) { m->onData(c, p); },
                     [this](kit::Connection& c) {
                         if (m->holdNew) c.stall();
                     });
}

SdvrFake::~SdvrFake() {
    std::vector<int> media;
    std::vector<std::thread> senders;
    {
        std::lock_guard<std::mutex> l(m->mu);
        m->stopping = true;  // no sender starts after this
        media = m->media;
        senders.swap(m->senders);
    }
    // Outside the lock: a reset runs on the server thread, which may be waiting for it.
    for (int i : media)
        if (auto c = m->conn(i)) c->reset();
    for (auto& t : senders) t.join();
    // A request still being judged on the server's thread looks up connections
    // through this pointer: the server's destructor joins that thread before the
    // pointer is cleared.
    delete m->server.get();
    (void)m->server.release();
}

uint16_t SdvrFake::port() const { return m->server->port(); }

std::vector<SdvrRequest> SdvrFake::requests(int command) const {
    return Logged(m->mu, m->reqs, [&](const SdvrRequest& q) { return command < 0 || q.command == command; });
}

std::vector<PlaybackStart> SdvrFake::playbackStarts() const {
    std::vector<PlaybackStart> out;
    for (const SdvrRequest& q : requests(73)) {
        // Channel, 0, the packed start date-time, 0, 0.
        const kit::Bytes body = q.body();
        kit::ByteReader r(body);
        const uint32_t t = r.le32(2);
        PlaybackStart s;
        s.channel = r.u8(0);
        s.begin = {2000 + static_cast<int>(t >> 26), static_cast<int>(t >> 22 & 15), static_cast<int>(t >> 17 & 31),
                   static_cast<int>(t >> 12 & 31), static_cast<int>(t >> 6 & 63), static_cast<int>(t & 63)};
        out.push_back(s);
    }
    return out;
}

bool SdvrFake::waitRequests(int command, size_t count, std::chrono::milliseconds timeout) const {
    return kit::waitFor([&] { return requests(command).size() >= count; }, timeout);
}

bool SdvrFake::waitAnswered(int command, size_t count, std::chrono::milliseconds timeout) const {
    return kit::waitFor(
        [&] { return Logged(m->mu, m->answered, [&](uint16_t c) { return c == command; }).size() >= count; }, timeout);
}

size_t SdvrFake::connections() const { return m->server->connectionCount(); }

std::shared_ptr<kit::Connection> SdvrFake::connection(int index) const { return m->conn(index); }

bool SdvrFake::connectionClosed(int i) const {
    auto c = m->conn(i);
    return c && c->waitPeerClosed();
}

kit::Bytes SdvrFake::expectedDigest() const { return m->digest; }
kit::Bytes SdvrFake::digestInput() const { return m->digestIn; }

bool SdvrFake::sendControlRaw(const kit::Bytes& bytes, const kit::SplitPolicy& split) {
    int idx;
    {
        std::lock_guard<std::mutex> l(m->mu);
        idx = m->control;
    }
    auto c = m->conn(idx);
    return c && c->send(bytes, split, std::chrono::milliseconds(1));
}

bool SdvrFake::sendAlarmStatus(const kit::Bytes& status, const kit::SplitPolicy& split) {
    return sendControlRaw(AlarmStatusMessage(status, m->cfg.sessionId), split);
}

std::vector<kit::Bytes> SdvrFake::framesSent() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->sent;
}
size_t SdvrFake::frameCount() const { return m->sentCount.load(); }

kit::Bytes SdvrFake::lastNameBlock() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->nameBlock;
}

kit::Bytes SdvrFake::settings(int channel) const {
    std::lock_guard<std::mutex> l(m->mu);
    return channel >= 0 && size_t(channel) < m->settings.size() ? m->settings[size_t(channel)] : kit::Bytes{};
}

void SdvrFake::configure(const std::function<void(SdvrFakeConfig&)>& change) {
    std::lock_guard<std::mutex> l(m->mu);
    change(m->cfg);
}

void SdvrFake::freeze() { m->frozen = true; }

void SdvrFake::holdNewConnections(bool hold) { m->holdNew = hold; }

void SdvrFake::stopReading() {
    for (size_t i = 0; i < m->server->connectionCount(); ++i)
        if (auto c = m->server->connection(i)) c->stall();
}

void SdvrFake::settleOrder() const { m->settle(); }

uint32_t SdvrFake::sessionOf(int login) const {
    std::lock_guard<std::mutex> l(m->mu);
    return login >= 0 && size_t(login) < m->sessions.size() ? m->sessions[size_t(login)].id : 0;
}

}  // namespace fakes
