/*
 * Plays a device over two loopback servers, one for commands and one for media. An accepted media
 * connection is greeted with a fresh key, and a later command names that key to start live video,
 * a search or a playback on it. Command bytes are cut into messages, logged, checked for order and
 * length, then answered; media requests are served by the mode their key was given. Live streams
 * and floods run on threads of their own. State the two servers share sits under one mutex, while
 * receive buffers and session state are kept per connection index.
 */
#include "KestFake.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "DvripWire.h"  // the fakes' access-unit cutting
#include "RequestLog.h"
#include "tests/kit/LoopbackServer.h"

namespace fakes {

namespace {

using Clock = std::chrono::steady_clock;
// Keys count up from here, one per accepted media connection: 0x5A000000, then 0x5A000001. A key
// of 0 in the session state therefore means that none was named yet.
constexpr uint32_t kKeyBase = 0x5A000000;
// Between the pieces of a cut send, as a device's small writes come.
constexpr std::chrono::microseconds kPieceGap{200};

// A command-connection message: DIR 1 in replies, type, cmd, LEN, body.
kit::Bytes Reply(uint8_t type, uint8_t cmd, const kit::Bytes& body) {
    // The type sits above the direction bit, so type 0 gives byte 0 = 1 and type 2 gives 5. LEN
    // counts the body without these 4 header bytes and has 16 bits, which bounds the body.
    kit::ByteWriter w;
    w.u8(static_cast<uint8_t>(type << 1 | 1)).u8(cmd).le16(static_cast<uint16_t>(body.size())).bytes(body);
    return w;
}

uint32_t le32(const kit::Bytes& b, size_t at) { return kit::ByteReader(b).le32(at); }

}  // namespace

// The header takes 18 bytes: start code 00 00 01 C7, frame type at 4, zeros at 5, time at 9, a
// byte that is 2 for audio (type 8) at 13, and the payload length at 14. The live loop patches
// that length by its offset, so a change of layout must be made there too.
kit::Bytes KestPacket(uint8_t frameType, uint32_t time, const kit::Bytes& payload) {
    kit::ByteWriter w;
    w.u8(0).u8(0).u8(1).u8(0xC7).u8(frameType).zeros(4).le32(time).u8(frameType == 8 ? 2 : 0)
        .le32(static_cast<uint32_t>(payload.size())).bytes(payload);
    return w;
}

// The server callbacks and the sender threads hold a plain pointer to this object, so it has to
// outlive them; the destructor joins the threads and stops both servers before it goes.
struct KestFake::Impl {
    KestFake* owner = nullptr;
    KestFakeConfig cfg;
    // Once set, requests are still logged and checked but get no answer, and paced live loops end.
    // Connections stay open.
    std::atomic<bool> frozen{false};
    std::unique_ptr<kit::LoopbackServer> commandServer, mediaServer;
    std::atomic<bool> stop{false};
    // Flood senders are kept here as well, so the destructor joins them together with the live
    // ones.
    std::vector<std::thread> threads;  // live senders, under mutex
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<KestRequest> reqs;
    std::vector<kit::Bytes> mediaReqs;
    // Entries are not removed when a connection closes, so the size counts the media connections
    // accepted so far.
    std::map<uint32_t, std::shared_ptr<kit::Connection>> media;  // by key
    // A key without an entry is not bound yet; bytes arriving on its connection then are flagged
    // and dropped.
    std::map<uint32_t, int> mode;                  // key -> 1 search, 2 playback
    std::map<uint32_t, std::shared_ptr<std::atomic<bool>>> liveStops;
    uint32_t nextKey = kKeyBase;
    // Counts pictures, not audio packets. Live adds a picture after its send succeeded, playback
    // when the picture is put into an answer.
    std::atomic<uint64_t> videoSent{0};
    // A count and not a flag, because both servers may be answering at the same time.
    std::atomic<int> answering{0};  // answers waiting for a connection's send
    std::vector<kit::Bytes> units;  // video payloads
    // Runs parallel to units: entry i tells whether unit i is a key picture, so both must grow
    // together.
    std::vector<bool> idr;
    // What each connection has received and not yet taken (server threads only).
    std::map<int, kit::Bytes> commandRx;
    // What one media connection has reached: searchIndex is the next page of records and playFrame
    // the next picture to hand out, which a seek moves.
    struct MediaState {
        uint32_t key = 0;
        kit::Bytes rx;
        uint32_t searchIndex = 0;
        size_t playFrame = 0;
        bool paused = false;
        bool flooding = false;
    };
    std::map<int, MediaState> mediaStates;
    // What each command connection has been through (server thread only).
    struct CommandState {
        bool loggedIn = false, loggedOut = false;
        int connectId = -1, playbackId = -1;  // as given by the replies, -1 none
        uint32_t playbackKey = 0, searchKey = 0;
        // Added to the configured playback id, so that each open gets an id of its own and a stop
        // naming an earlier one can be told apart.
        unsigned opens = 0;
    };
    std::map<int, CommandState> commandStates;
    // Acknowledgements held for the next message of each command connection; under mutex.
    std::map<int, kit::Bytes> heldAcks;
    // What each command connection has been sent, for the replays; under mutex.
    std::map<int, kit::Bytes> commandSent;
    // Media connections whose search or playback ended, and when; under mutex. A
    // request the client sent on the media connection just before it ended the
    // stream on the command connection may be read after it: the device serves
    // its connections apart, so only a request later than that counts.
    std::map<uint32_t, std::chrono::steady_clock::time_point> stoppedKeys;
    static constexpr auto kAcrossConnections = std::chrono::milliseconds(200);
    // The caller holds the mutex. emplace keeps the first time noted, so a logout that follows a
    // stop does not restart the grace period. A logout also notes key 0 for a stream not opened,
    // which matches no connection.
    void noteStopped(uint32_t key) { stoppedKeys.emplace(key, std::chrono::steady_clock::now()); }

    // The formats take at most two unsigned values, and those that use fewer leave the rest
    // unread. Longer text is cut to fit the buffer.
    void flag(const char* format, unsigned a = 0, unsigned b = 0) {
        char text[160];
        std::snprintf(text, sizeof text, format, a, b);
        owner->flagMisordered(text);
    }

    // Flags a command that the tables do not allow where it came: its byte 0
    // (DIR 0 and the TYPE of its row), its LEN, and the session's order.
    void checkCommand(CommandState& st, const kit::Bytes& m) {
        // Must run before the command is carried out, since it judges against the state the
        // earlier commands left. It judges the LEN field and not the size cut, so a playback stop
        // counts as LEN 0 although it has 6 bytes.
        const uint8_t cmd = m[1];
        const unsigned len = m[2] | m[3] << 8;
        bool known = true, lengthOk = true;
        switch (cmd) {
        case 0x18: lengthOk = len == 100; break;
        case 0x19: lengthOk = len == 0; break;
        case 0x05: lengthOk = len == 142; break;
        case 0x06: lengthOk = len == 7; break;
        case 0x20:
        case 0x21: lengthOk = len == 4; break;
        case 0x22: lengthOk = len == 8; break;
        // The length is tested first, so byte 4 is read only when the body has one.
        case 0x15: lengthOk = (len == 12 && m[4] == 116) || (len == 32 && m[4] == 0x89); break;
        case 0x44: lengthOk = len == 20; break;
        case 0x45: lengthOk = len == 0; break;
        case 0x48: lengthOk = len == 0 || len >= 6; break;  // stop playback, or open with a name
        default: known = false;
        }
        if (!known) return flag("command 0x%02x is no command of the table", cmd);
        // Command 0x15 is of type 2, which with direction 0 makes byte 0 equal 4; the others are
        // of type 0.
        if (m[0] != (cmd == 0x15 ? 4 : 0)) flag("command 0x%02x with byte 0 = %u", cmd, m[0]);
        if (!lengthOk) flag("command 0x%02x with LEN %u", cmd, len);
        // One order fault is reported per command, the logout first: a login after a logout is
        // flagged as well. A login after a refused one passes, because the refusal left loggedIn
        // false.
        if (st.loggedOut) flag("command 0x%02x after the logout", cmd);
        else if (cmd == 0x18 && st.loggedIn) flag("a second login on a logged-in connection");
        else if (cmd != 0x18 && !st.loggedIn) flag("command 0x%02x before the login", cmd);
    }

    void loadStream() {
        if (!cfg.streamPath.empty()) {
            std::ifstream in(cfg.streamPath, std::ios::binary);
            kit::Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (const auto& u : dvrip::CutAccessUnits(file)) {
                units.emplace_back(file.begin() + static_cast<long>(u.offset), file.begin() + static_cast<long>(u.offset + u.length));
                idr.push_back(u.idr);
            }
        }
        // Reached without a path, but also when the file cannot be read or holds no access unit.
        // At least one unit is made, because packetsFor divides by their number.
        if (units.empty()) {
            for (size_t i = 0; i < std::max<size_t>(cfg.syntheticFrames, 1); ++i) {
                // Sizes differ from picture to picture within 200 to 1099 bytes: unit 0 has 200,
                // unit 1 has 237, and unit 25 wraps to 225.
                kit::Bytes p(200 + (i * 37) % 900);
                for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(i * 7 + k);
                units.push_back(p);
                idr.push_back(i % 25 == 0);
            }
        }
    }

    // The configured size leaves out the 4-byte block header, so a setting of 160 gives a payload
    // of 164 bytes.
    kit::Bytes audioPayload(size_t i) const {
        kit::ByteWriter w;
        w.le16(0).u8(0).u8(0);  // block header: predictor and index
        for (size_t k = 0; k < cfg.audioPayload; ++k) w.u8(static_cast<uint8_t>(i + k * 3));
        return w;
    }

    // The index may run past the last unit: the picture wraps round while the times go on growing,
    // so a looped stream does not jump back. For i = 2 the video time is 7201 and the audio time
    // 80. The video packet comes first, which the length patch in liveLoop relies on.
    kit::Bytes packetsFor(size_t i) const {
        const size_t u = i % units.size();
        kit::Bytes out = KestPacket(idr[u] ? 1 : 2, static_cast<uint32_t>(1 + i * 3600), units[u]);
        if (cfg.audio) {
            const kit::Bytes a = KestPacket(8, static_cast<uint32_t>(i * 40), audioPayload(i));
            out.insert(out.end(), a.begin(), a.end());
        }
        return out;
    }

    static bool send(kit::Connection& c, const kit::Bytes& b, const kit::SplitPolicy& split = kit::SplitPolicy::Whole()) {
        return c.send(b, split, kPieceGap);
    }

    // A message on a command connection, after the acknowledgements held for it.
    bool sendCommandMessage(kit::Connection& c, const kit::Bytes& b, const kit::SplitPolicy& split) {
        // Held acknowledgements are taken out under the lock and sent after it is released, so a
        // slow send does not block the other threads. Callers must not hold the mutex, as it is
        // locked here.
        kit::Bytes out;
        {
            std::lock_guard<std::mutex> lock(mutex);
            out.swap(heldAcks[c.index()]);
        }
        out.insert(out.end(), b.begin(), b.end());
        // The log for the replays takes the bytes before they are sent, held acknowledgements
        // included, in the order of sending.
        if (cfg.replayFlood) {
            std::lock_guard<std::mutex> lock(mutex);
            kit::Bytes& sent = commandSent[c.index()];
            sent.insert(sent.end(), out.begin(), out.end());
        }
        return sendAnswer(c, out, split);
    }

    // An answer: a flood on any connection lets it go first.
    bool sendAnswer(kit::Connection& c, const kit::Bytes& b, const kit::SplitPolicy& split) {
        // Flood threads poll this count and pause while it is above zero. Without it an answer
        // could wait behind endless bursts on its connection.
        ++answering;
        const bool sent = send(c, b, split);
        --answering;
        return sent;
    }

    // The answer to a request of cmd, as the device is set to give it: whole, only
    // begun, or not at all. True when it went whole.
    bool answer(kit::Connection& c, uint8_t cmd, const kit::Bytes& reply) {
        if (std::find(cfg.unanswered.begin(), cfg.unanswered.end(), cmd) == cfg.unanswered.end())
            return sendCommandMessage(c, reply, cfg.replySplit);
        if (cfg.unfinishedBytes > 0) {
            // At least one byte is kept back, so the reply stays incomplete: with an 8-byte reply
            // and a setting of 20, 7 bytes go out.
            const size_t n = std::min(cfg.unfinishedBytes, reply.size() - 1);
            sendCommandMessage(c, kit::Bytes(reply.begin(), reply.begin() + static_cast<long>(n)), cfg.replySplit);
        }
        return false;
    }

    // The messages again and again, many to a send (the connection never runs dry
    // while it is read), until it takes no more. Under mutex.
    void floodLocked(std::shared_ptr<kit::Connection> conn, const kit::Bytes& messages) {
        // Empty messages would keep the loop below from ever filling the burst. Testing stop under
        // the mutex keeps a thread from being added once the destructor has begun to join them.
        if (stop || messages.empty()) return;
        // Whole messages are repeated until 16 KiB are reached, so a burst ends on a message
        // boundary: a 64-byte status message goes in 256 times.
        kit::Bytes burst;
        while (burst.size() < 16 * 1024) burst.insert(burst.end(), messages.begin(), messages.end());
        threads.emplace_back([this, conn, burst] {
            while (!stop) {
                // An answer waiting for the connection goes first, as a device's
                // own answers go between its status messages.
                if (answering > 0) {
                    std::this_thread::sleep_for(kPieceGap);
                    continue;
                }
                if (!send(*conn, burst)) break;
            }
        });
    }

    // Status messages on the command connection until it takes no more.
    void startStatusFlood(kit::Connection& c) {
        std::lock_guard<std::mutex> lock(mutex);
        floodLocked(commandServer->connection(static_cast<size_t>(c.index())), Reply(0, 0x24, kit::Bytes(60, 0)));
    }

    // The replies given on the command connection so far, replayed until it takes no more.
    void startReplayFlood(kit::Connection& c) {
        std::lock_guard<std::mutex> lock(mutex);
        // The burst is a copy of what was sent up to now; replies given later are not part of the
        // replay. If nothing was sent, no flood starts.
        floodLocked(commandServer->connection(static_cast<size_t>(c.index())), commandSent[c.index()]);
    }

    // Prompt sends at once, Late parks the bytes until the connection's next message carries them
    // in front, and with another setting nothing goes out. A command listed as unanswered gets no
    // partial reply here, unlike in answer().
    void acknowledge(kit::Connection& c, uint8_t cmd) {
        if (std::find(cfg.unanswered.begin(), cfg.unanswered.end(), cmd) != cfg.unanswered.end()) return;
        const kit::Bytes ack = Reply(0, cmd, {1, 0, 0, 0});
        if (cfg.alarmAcks == KestFakeConfig::AlarmAcks::Prompt) {
            sendCommandMessage(c, ack, cfg.replySplit);
        } else if (cfg.alarmAcks == KestFakeConfig::AlarmAcks::Late) {
            std::lock_guard<std::mutex> lock(mutex);
            kit::Bytes& held = heldAcks[c.index()];
            held.insert(held.end(), ack.begin(), ack.end());
        }
    }

    // The connection accepted last, or null before the first one; alarms, raw bytes and closes
    // from the test go to it.
    std::shared_ptr<kit::Connection> lastCommand() const {
        const size_t n = commandServer->connectionCount();
        return n ? commandServer->connection(n - 1) : nullptr;
    }

    // A piece may hold part of a message or several, so bytes gather per connection and whole
    // messages are cut off the front; a rest waits for the next piece.
    void onCommandBytes(kit::Connection& c, const kit::Bytes& piece) {
        kit::Bytes& buf = commandRx[c.index()];
        buf.insert(buf.end(), piece.begin(), piece.end());
        while (buf.size() >= 4) {
            const uint8_t cmd = buf[1];
            size_t total = 4 + (buf[2] | buf[3] << 8);
            if (cmd == 0x48 && total == 4) total = 6;  // stop playback: LEN 0 and a 16-bit id
            if (buf.size() < total) break;
            kit::Bytes msg(buf.begin(), buf.begin() + static_cast<long>(total));
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(total));
            {
                // Logged before it is handled, so a request that gets no answer can still be
                // waited for. The lock ends here because the handlers below take it themselves.
                std::lock_guard<std::mutex> lock(mutex);
                reqs.push_back({msg});
            }
            cv.notify_all();
            // Checking has to come before handling: once onCommand has marked the login, the same
            // message would look like a second one.
            checkCommand(commandStates[c.index()], msg);
            onCommand(c, msg);
        }
    }

    void onCommand(kit::Connection& c, const kit::Bytes& m) {
        kit::ByteReader r(m);
        CommandState& st = commandStates[c.index()];
        // Handled ahead of the freeze, so the session's end is noted even when the device no
        // longer answers.
        if (m[1] == 0x19) {
            st.loggedOut = true;
            std::lock_guard<std::mutex> lock(mutex);
            noteStopped(st.playbackKey);
            noteStopped(st.searchKey);
        }
        if (frozen) return;
        if (cfg.statusFloodFrom != 0 && m[1] == cfg.statusFloodFrom) startStatusFlood(c);
        switch (m[1]) {
        case 0x18: {
            // After the 4-byte header the user name fills 50 bytes from offset 4 and the password
            // 50 from 54, which makes the LEN of 100.
            const bool ok = !cfg.checkCredentials || (r.text(4, 50) == cfg.user && r.text(54, 50) == cfg.password);
            // A login left unanswered this way does not count as one, so commands that follow it
            // are flagged as before the login.
            if (!cfg.answerLogin) break;
            // A refused login does not undo an earlier accepted one.
            st.loggedIn = st.loggedIn || ok;
            answer(c, 0x18, Reply(0, 0x18, {static_cast<uint8_t>(ok ? 1 : 0), 0, 0, 0}));
            break;
        }
        case 0x19: answer(c, 0x19, Reply(0, 0x19, {1, 0, 0, 0})); break;
        case 0x05: {
            // The key is the last 4 bytes of the 142-byte body: 4 + 142 - 4 = 142.
            const uint32_t key = le32(m, 142);
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!media.count(key)) flag("start live with the key %x that no greeting gave", key);
            }
            kit::ByteWriter w;
            w.bytes(Reply(0, 0x05, kit::Bytes(12, 0)));
            kit::Bytes rep = w;
            rep[9] = cfg.startLiveResult;
            rep[10] = cfg.connectId;
            // The reply may be cut short by the configuration, and its LEN is set anew to match.
            // Cut to 11 bytes it says LEN 7 and still carries the connect id at offset 10; cut to
            // 10 it does not.
            rep.resize(std::min(rep.size(), cfg.startLiveReplyLength));
            if (rep.size() >= 4) rep[2] = static_cast<uint8_t>(rep.size() - 4), rep[3] = 0;
            // Only an accepting answer that went, long enough to carry it, names
            // the stream's connect id.
            if (answer(c, 0x05, rep) && cfg.startLiveReplyLength > 10 && cfg.startLiveResult != 0) st.connectId = cfg.connectId;
            // The stream depends on the result alone and starts even when the reply was withheld
            // or shortened. Coming after the answer, it does not overtake it.
            if (cfg.startLiveResult != 0) startLive(key);
            break;
        }
        case 0x06:
            if (st.connectId < 0) flag("stop live naming connect id %u, none given", m[10]);
            else if (m[10] != st.connectId) flag("stop live with connect id %u, given %u", m[10], static_cast<unsigned>(st.connectId));
            // Ends the live streams of all keys, whichever connect id was named.
            stopLive();
            answer(c, 0x06, Reply(0, 0x06, {1, 0, 0, 0}));
            break;
        case 0x15:
            if (m.size() >= 5 && m[4] == 116) {
                kit::ByteWriter w;
                // LEN covers only the 12-byte head. The 134-byte record follows outside it, and
                // the head's last field gives the sum of both, 146, by which a reader finds the
                // end.
                w.u8(5).u8(0x15).le16(12).u8(116).u8(3).le16(0).le32(0).le32(12 + 134);
                kit::Bytes rec(134, 0);
                rec[126] = cfg.deviceType;
                rec[127] = cfg.channels;
                w.bytes(rec);
                answer(c, 0x15, w);
            }
            break;
        case 0x44: {
            const uint32_t key = le32(m, 20);
            st.searchKey = key;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Bound before the answer goes out: the client may send its first media request as
                // soon as it reads the answer, and the other server would drop bytes on an unbound
                // key.
                mode[key] = 1;
            }
            answer(c, 0x44, kit::Bytes{1, 0x44, 1, 0, 1});
            break;
        }
        case 0x20:
        case 0x21: acknowledge(c, m[1]); break;
        case 0x22:
            acknowledge(c, m[1]);
            if (cfg.replayFlood) startReplayFlood(c);  // a stream runs
            break;
        case 0x45: {
            std::lock_guard<std::mutex> lock(mutex);
            noteStopped(st.searchKey);
            break;
        }
        case 0x48:
            if (m.size() == 6) {
                const unsigned id = r.le16(4);
                if (st.playbackId < 0) flag("stop playback of id %x, none given", id);
                else if (id != static_cast<unsigned>(st.playbackId))
                    flag("stop playback of id %x, given %x", id, static_cast<unsigned>(st.playbackId));
                std::lock_guard<std::mutex> lock(mutex);
                noteStopped(st.playbackKey);
            } else if (m.size() > 6) {
                // The body is one byte, the name with its zero, and the 4-byte key, so the name
                // takes the size less 9. A 9-letter name makes 19 bytes, with n = 10 and the key
                // at 15.
                const size_t n = m.size() - 9;
                const uint32_t key = le32(m, 5 + n);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (!media.count(key)) flag("open playback with the key %x that no greeting gave", key);
                    mode[key] = 2;
                }
                st.playbackKey = key;
                const uint16_t id = static_cast<uint16_t>(cfg.playbackId + st.opens++);
                kit::ByteWriter w;
                w.u8(cfg.openResult).le16(id);
                // Only an answer that went names the playback's id.
                if (answer(c, 0x48, Reply(0, 0x48, w)) && cfg.openResult == 1) st.playbackId = id;
            }
            break;
        default: break;
        }
    }

    void startLive(uint32_t key) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = media.find(key);
        // An unknown key starts nothing. As stop is read under the mutex that guards threads, no
        // sender is added behind the destructor's back.
        if (it == media.end() || stop) return;
        std::shared_ptr<kit::Connection> c = it->second;
        auto flag = std::make_shared<std::atomic<bool>>(false);
        liveStops[key] = flag;
        threads.emplace_back([this, c, flag, key] { liveLoop(c, flag, key); });
    }

    void stopLive() {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [k, f] : liveStops) *f = true;
    }

    void liveLoop(std::shared_ptr<kit::Connection> c, std::shared_ptr<std::atomic<bool>> flag, uint32_t key) {
        pthread_setname_np(pthread_self(), "fake-stream");  // benchmarks leave fake threads out of their figures
        if (cfg.silentMedia) return;
        if (cfg.replayFlood) {
            // The greeting and the stream's packets, again and again without pause,
            // past a stop-live too.
            kit::Bytes replay = greeting(key);
            for (size_t i = 0; i < units.size(); ++i) {
                const kit::Bytes p = packetsFor(i);
                replay.insert(replay.end(), p.begin(), p.end());
            }
            while (!stop && send(*c, replay)) videoSent += units.size();
            return;
        }
        const auto start = Clock::now();
        // A freeze ends the loop for good, and so does the stop flag; a new start makes a new
        // thread with a flag of its own.
        for (size_t i = 0; !stop && !*flag && !frozen; ++i) {
            if (!cfg.loop && i >= units.size()) break;
            // The setting is the number of pictures sent before the close: with 50, pictures 0 to
            // 49 go out.
            if (cfg.closeMediaAfter && i >= cfg.closeMediaAfter) {
                c->close();
                break;
            }
            kit::Bytes b = packetsFor(i);
            // Counted from 1, so 10 hits the picture with i = 9. It overwrites the video packet's
            // length at offset 14, low byte first, and must come before the junk is put in front,
            // which shifts the offsets by 8.
            if (cfg.corruptLengthAt && i + 1 == cfg.corruptLengthAt)
                for (int k = 0; k < 4; ++k) b[14 + k] = static_cast<uint8_t>(cfg.corruptLength >> (8 * k));
            if (cfg.junkAfter && i >= cfg.junkAfter) b.assign(b.size(), 0x5A);
            if (cfg.garbageBetweenPackets) {
                // Begins like a start code, but has 00 where C7 belongs, so a reader that matches
                // fewer than all four bytes is led astray.
                const kit::Bytes junk = {0x00, 0x00, 0x01, 0x00, 0xC7, 0x55, 0x00, 0x00};
                b.insert(b.begin(), junk.begin(), junk.end());
            }
            if (!send(*c, b, cfg.split)) break;
            ++videoSent;
            if (cfg.framesPerSecond > 0)
                std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>((i + 1) * 1e6 / cfg.framesPerSecond)));
        }
    }

    // The media port speaks first: its greeting names the connection's key.
    void onMediaAccepted(kit::Connection& c) {
        uint32_t key;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The key is registered before the greeting is sent, as the client may name it on the
            // command connection at once. A frozen device still gives the connection its key.
            key = nextKey++;
            media[key] = mediaServer->connection(static_cast<size_t>(c.index()));
        }
        mediaStates[c.index()].key = key;
        if (frozen || !cfg.greetMedia) return;
        c.send(greeting(key));
    }

    static kit::Bytes greeting(uint32_t key) {
        kit::ByteWriter g;
        // 14 bytes, with the key at offset 8.
        g.le32(0x11).le32(0x8003).le32(key).le16(0);
        return g;
    }

    void onMedia(kit::Connection& c, const kit::Bytes& piece) {
        MediaState& st = mediaStates[c.index()];
        kit::Bytes& buf = st.rx;
        buf.insert(buf.end(), piece.begin(), piece.end());
        while (true) {
            int md;
            bool stopped;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Read anew on each pass, because the command server's thread binds the key while
                // this connection is open.
                md = mode.count(st.key) ? mode[st.key] : 0;
                const auto ended = stoppedKeys.find(st.key);
                stopped = ended != stoppedKeys.end() && std::chrono::steady_clock::now() - ended->second > kAcrossConnections;
            }
            if (md == 0 && !buf.empty()) {
                flag("%u bytes on the media connection of key %x before a request bound it", static_cast<unsigned>(buf.size()), st.key);
                buf.clear();
            }
            // A search request has 12 bytes and a playback request 16; fewer stay in the buffer
            // until the rest arrives.
            const size_t need = md == 1 ? 12 : md == 2 ? 16 : 0;
            if (need == 0 || buf.size() < need) break;
            kit::Bytes req(buf.begin(), buf.begin() + static_cast<long>(need));
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(need));
            {
                std::lock_guard<std::mutex> lock(mutex);
                mediaReqs.push_back(req);
            }
            cv.notify_all();
            if (stopped) flag("a media request on the connection of key %x after its search or playback ended", st.key);
            if (frozen) continue;
            if (md == 1) {
                kit::ByteWriter data;
                // Each request gets the next page: with 20 records per reply, the second covers
                // records 20 to 39. Past the last record the answer has no data and length 0.
                const size_t from = st.searchIndex * cfg.recordsPerReply;
                for (size_t i = from; i < std::min(from + cfg.recordsPerReply, cfg.records.size()); ++i) {
                    const KestRecord& rec = cfg.records[i];
                    data.fixedText(rec.name, 256).le32(rec.type).le32(rec.size).le32(rec.start).le32(rec.end);
                }
                // The extra bytes follow the last record of a page and count in its length; an
                // empty page gets none.
                if (data.size() > 0) data.fill(cfg.extraRecordBytes, 0xAB);
                ++st.searchIndex;
                kit::ByteWriter w;
                w.le32(le32(req, 0)).le32(0).le32(static_cast<uint32_t>(data.size())).bytes(data);
                sendAnswer(c, w, cfg.replySplit);
            } else {
                const uint32_t seq = le32(req, 0), cmd = le32(req, 4), param = le32(req, 8);
                kit::ByteWriter w;
                if (cmd == 1) {
                    // The first Cmd 1 after a pause is the resume: it gets no answer.
                    if (st.paused) {
                        st.paused = false;
                        continue;
                    }
                    if (!cfg.answerData) continue;
                    kit::Bytes data;
                    // Goes on where the last answer or seek left playFrame. At the end of the
                    // recording the data is empty and the answer still goes out, with length 0.
                    for (size_t k = 0; k < cfg.framesPerData && st.playFrame < cfg.playbackFrames; ++k, ++st.playFrame) {
                        const kit::Bytes p = packetsFor(st.playFrame);
                        data.insert(data.end(), p.begin(), p.end());
                        ++videoSent;
                    }
                    w.le32(seq).le32(1).le32(0).le32(static_cast<uint32_t>(data.size())).bytes(data);
                } else if (cmd == 3) {
                    // Remembered even when the pause gets no answer, so the next Cmd 1 is taken as
                    // the resume either way.
                    st.paused = true;
                    if (!cfg.answerPause) continue;
                    w.le32(seq).le32(3).le32(0).le32(0);
                } else if (cmd == 12) {
                    // The parameter is a percentage, capped at 100: with 200 frames, 50 leads to
                    // frame 100, and 100 leads to the end, where the next Cmd 1 returns no frames.
                    st.playFrame = cfg.playbackFrames * std::min<uint32_t>(param, 100) / 100;
                    w.le32(seq).le32(12).le32(param).le32(0);
                } else if (cmd == 17) {
                    w.le32(seq).le32(17).le32(cfg.lengthSeconds).le32(0);
                } else {
                    w.le32(seq).le32(cmd).le32(0).le32(0);
                }
                sendAnswer(c, w, cfg.replySplit);
                if (cfg.replayFlood && cmd == 1 && st.playFrame > 0) {
                    // The greeting and this answer with its frames, again and again.
                    std::lock_guard<std::mutex> lock(mutex);
                    // One flood per connection; without the flag each further data request would
                    // add another thread.
                    if (!st.flooding) {
                        st.flooding = true;
                        kit::Bytes replay = greeting(st.key);
                        const kit::Bytes answer = w;
                        replay.insert(replay.end(), answer.begin(), answer.end());
                        floodLocked(mediaServer->connection(static_cast<size_t>(c.index())), replay);
                    }
                }
            }
        }
    }
};

KestFake::KestFake(const FakeOptions& options, KestFakeConfig config) : m(std::make_unique<Impl>()) {
    m->owner = this;
    m->cfg = std::move(config);
    try {
        m->commandServer = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{}, m->cfg.commandPort);
    } catch (const std::runtime_error&) {
        // The usual port is taken: any port.
        m->commandServer = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{});
    }
    // Both servers exist before either is started, because the callbacks of one look up
    // connections in the other.
    m->mediaServer = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{}, options.port);
    // The units must be in place before the servers start, since the sender threads read them
    // without the lock.
    m->loadStream();
    Impl* impl = m.get();
    m->commandServer->start([impl](kit::Connection& c, const kit::Bytes& p) { impl->onCommandBytes(c, p); });
    m->mediaServer->start([impl](kit::Connection& c, const kit::Bytes& p) { impl->onMedia(c, p); },
                          [impl](kit::Connection& c) { impl->onMediaAccepted(c); });
}

KestFake::~KestFake() {
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        m->stop = true;  // no live sender starts after this
    }
    // Closing the connections makes pending sends fail, so the threads joined next can leave their
    // loops. The join is made without holding the mutex, which a callback may still need.
    m->commandServer->closeAll();
    m->mediaServer->closeAll();
    JoinTaken(m->mutex, m->threads);
    // Each server's scripts reach the other (and their own) through these pointers.
    m->commandServer->stop();
    // Both are stopped before either pointer is reset, so no callback is left that could reach
    // through an empty one.
    m->mediaServer->stop();
    m->commandServer.reset();
    m->mediaServer.reset();
}

// The media port is the one given by the options; the command port may differ from the configured
// one if that was taken.
uint16_t KestFake::port() const { return m->mediaServer->port(); }
uint16_t KestFake::commandPort() const { return m->commandServer->port(); }

std::vector<KestRequest> KestFake::requests() const { return Logged(m->mutex, m->reqs); }

std::vector<KestRequest> KestFake::requests(uint8_t cmd) const {
    return Logged(m->mutex, m->reqs, [&](const KestRequest& r) { return r.cmd() == cmd; });
}

std::vector<PlaybackStart> KestFake::playbackStarts() const {
    std::vector<PlaybackStart> out;
    for (const KestRequest& q : requests(0x48)) {
        if (q.bytes.size() <= 6) continue;  // a stop: its 16-bit id
        // 0, the name with its zero, the 32-bit key.
        PlaybackStart s;
        s.name = kit::ByteReader(q.bytes).text(5, q.bytes.size() - 9);
        out.push_back(s);
    }
    return out;
}

bool KestFake::waitRequests(uint8_t cmd, size_t count, std::chrono::milliseconds timeout) const {
    return WaitLogged(m->mutex, m->cv, m->reqs, count, timeout, [&](const KestRequest& r) { return r.cmd() == cmd; });
}

std::vector<kit::Bytes> KestFake::mediaRequests() const { return Logged(m->mutex, m->mediaReqs); }

size_t KestFake::mediaConnections() const {
    std::lock_guard<std::mutex> lock(m->mutex);
    return m->media.size();
}

uint64_t KestFake::videoPacketsSent() const { return m->videoSent.load(); }

// Sent as an ordinary command message, so acknowledgements held back by the Late setting go out in
// front of it.
void KestFake::sendAlarm(uint32_t code, uint32_t channel, const kit::SplitPolicy& split) {
    kit::ByteWriter w;
    w.u8(1).u8(0x25).le16(12).le32(0).le32(code).le32(channel);
    if (auto c = m->lastCommand()) m->sendCommandMessage(*c, w, split);
}

// Goes past the held acknowledgements and the replay log, so the bytes reach the connection
// exactly as given.
void KestFake::sendCommandRaw(const kit::Bytes& bytes) {
    if (bytes.empty()) return;
    if (auto c = m->lastCommand()) Impl::send(*c, bytes);
}

void KestFake::closeCommand() {
    if (auto c = m->lastCommand()) c->close();
}

void KestFake::freeze() { m->frozen = true; }

}  // namespace fakes
