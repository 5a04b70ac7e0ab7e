/*
 * Plays the device side of the RM protocol over loopback, with work split between the server's
 * thread and one sender thread per stream. Incoming bytes reach onBytes, which cuts them into
 * 500-byte blocks, logs each one, judges it in checkOrder and, unless the fake is frozen, replies
 * in answer. An accepted media login or playback start makes startStream launch a thread that runs
 * stream until the frames end, a send fails or the fake is destroyed. The session fields and
 * receive buffers belong to the server thread; what tests read from their own thread is guarded by
 * mu or atomic.
 */
#include "RmFake.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "RequestLog.h"
#include "StreamFrames.h"
#include "tests/kit/Wait.h"

namespace fakes {
namespace {

constexpr size_t kBlock = 500;

// There is no bounds check: at + 3 must lie inside b. The blocks cut by onBytes hold 500 bytes,
// which covers the offsets used here.
uint32_t be32(const kit::Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint32_t le32(const kit::Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The length field of each command's block, from the command table; 0 for a
// command it does not have. The PTZ start block of PTZ command 15 (device code 16) is longer.
uint32_t TableLength(uint32_t command, const kit::Bytes& block) {
    switch (command) {
        case 0x30: return 164;
        case 3: return 104;
        case 0x34: return 60;
        case 9: return 40;
        case 0x18: return le32(block, 24) == 16 ? 232 : 52;
        case 10: return 32;
        case 14: return 20;
        case 15: return 44;
        default: return 0;
    }
}

constexpr uint32_t kFirstNumber = 25;  // of every session
// The device serves its connections in turn: a block on one connection taken just
// after it saw the session end on another may have been sent before.
constexpr auto kAcrossConnections = std::chrono::milliseconds(200);

// Turns a channel mask into a channel index: 0x0C gives 2. An empty mask gives 0, the same as mask
// 1.
int lowestBit(uint32_t mask) {
    for (int i = 0; i < 32; ++i)
        if (mask & (1u << i)) return i;
    return 0;
}

}  // namespace

// Reads bytes 4 to 7, hence the minimum of 8. A shorter request yields 0, a command TableLength
// has no entry for.
uint32_t RmRequest::command() const { return bytes.size() >= 8 ? be32(bytes, 4) : 0; }
uint32_t RmRequest::length() const { return bytes.size() >= 20 ? be32(bytes, 16) : 0; }

// The nine letters and the zero fill offsets 0 to 9, so i is the byte's own offset and the message
// ends at 72 bytes. The salt shifts the filler, so a test can tell one heartbeat from another:
// byte 10 is 30 with salt 0 and 31 with salt 1.
kit::Bytes RmHeartbeat(uint8_t salt) {
    kit::ByteWriter w;
    w.text("HEARTBEAT").u8(0);
    for (size_t i = 10; i < 72; ++i) w.u8(static_cast<uint8_t>(i * 3 + salt));
    return w;
}

kit::Bytes RmDevStatus() { return kit::ByteWriter().text("DEVSTATUS").u8(0).fill(14, 0x44); }

kit::Bytes RmAlarmRecord(uint32_t code, uint32_t mask1, uint32_t mask2, int8_t year, uint8_t month, uint8_t day,
                         uint8_t hour, uint8_t minute, uint8_t second) {
    // Offsets: code at 0, year, month and day at 20 to 22, hour, minute and second at 24 to 26,
    // mask1 at 32, mask2 at 36, end at 44. The gaps hold 0xee rather than zero, so a reader that
    // looks at a wrong offset gets a conspicuous value.
    kit::ByteWriter w;
    w.le32(code).fill(16, 0xee).u8(static_cast<uint8_t>(year)).u8(month).u8(day).u8(0xee).u8(hour).u8(minute).u8(second);
    w.fill(5, 0xee).le32(mask1).le32(mask2).fill(4, 0xee);
    return w;
}

kit::Bytes RmAlarmMessage(const std::vector<kit::Bytes>& records) {
    kit::ByteWriter payload;
    for (const auto& r : records) payload.bytes(r);
    kit::ByteWriter w;
    // The length at offset 36 counts the records alone, not the 40 bytes before them: two 44-byte
    // records give 88, and no records give 0.
    w.text("ALARMSTAT").u8(0).fill(26, 0x41).le32(static_cast<uint32_t>(payload.size())).bytes(payload.data());
    return w;
}

kit::Bytes RmChunk(int channel, bool key, const kit::Bytes& payload, uint64_t timeValue, const kit::Bytes& ext) {
    kit::ByteWriter w;
    // The 24-byte head starts with text: a key chunk of channel 2 begins "21dcH264". The channel
    // is one character, a digit only for 0 to 9.
    w.u8(static_cast<uint8_t>('0' + channel)).u8(key ? '1' : '0').text("dcH264");
    // The payload length at 8 and the extension length at 12 are separate. A reader must skip 24 +
    // ext bytes to find the payload, and 24 + ext + payload to find the next chunk.
    w.le32(static_cast<uint32_t>(payload.size())).le16(static_cast<uint16_t>(ext.size())).u8(0xcc).u8(0xcc).le64(timeValue);
    w.bytes(ext).bytes(payload);
    return w;
}

struct RmFake::Impl {
    explicit Impl(RmFake& owner) : self(owner) {}
    RmFake& self;
    RmFakeConfig cfg;
    mutable std::mutex mu;
    std::vector<RmRequest> reqs;
    // Server thread only.
    struct Rx {
        kit::Bytes bytes;
        bool control = false;
        size_t configLeft = 0;  // configuration bytes still to come after a write request
        kit::Bytes config;
        int blocks = 0;  // requests taken on this connection
    };
    // Keyed by connection index. References into a std::map stay valid when other connections are
    // added, so onBytes can hold one throughout a call.
    std::map<int, Rx> rx;
    // The session as the device sees it (server thread only): from a control
    // login to the client's close of its accepted control connection (a refused
    // login's session runs until the next login).
    bool loggedIn = false;
    bool mediaLoginOwed = false;  // a control login not yet followed by a media login
    // Set back to -1 by each new control login and filled in only when that login is accepted.
    // controlConn is the copy for test threads, and it keeps the last accepted connection even
    // after a later refusal.
    int sessionControl = -1;
    std::optional<std::chrono::steady_clock::time_point> sessionEnded;
    std::atomic<bool> frozen{false};
    int controlConn = -1;   // under mu
    kit::Bytes controlBack;  // under mu
    kit::Bytes block;        // under mu
    int playbackConn = -1;   // under mu
    std::atomic<bool> paused{false};
    std::vector<kit::Bytes> sent;  // under mu
    // Atomic so that tests can poll it without taking mu.
    std::atomic<size_t> framesSent{0};
    std::atomic<bool> stopping{false};
    // This list and streamConns grow only in startStream, under mu and while stopping is false.
    // That lets the destructor walk senders without the lock once it has set stopping.
    std::vector<std::thread> senders;
    std::vector<int> streamConns;
    std::unique_ptr<kit::LoopbackServer> server;

    // An index of -1 means there has been no such connection yet and gives null, so callers test
    // the result. It does not take mu, so it can be called with or without that lock held.
    std::shared_ptr<kit::Connection> conn(int i) const { return i >= 0 ? server->connection(static_cast<size_t>(i)) : nullptr; }

    // Pieces arrive with arbitrary boundaries: one may hold part of a block or several blocks, so
    // bytes collect in r.bytes and the loop takes whatever is complete.
    void onBytes(kit::Connection& c, const kit::Bytes& piece) {
        Rx& r = rx[c.index()];
        if (r.control) {
            std::lock_guard<std::mutex> l(mu);
            controlBack.insert(controlBack.end(), piece.begin(), piece.end());
            return;
        }
        r.bytes.insert(r.bytes.end(), piece.begin(), piece.end());
        for (;;) {
            // Tested before the block size, because configuration data must not be cut into
            // 500-byte requests. With 20000 bytes announced and 1460 buffered, take is 1460 and
            // configLeft drops to 18540, so the loop returns to wait for more.
            if (r.configLeft > 0) {
                const size_t take = std::min(r.configLeft, r.bytes.size());
                r.config.insert(r.config.end(), r.bytes.begin(), r.bytes.begin() + static_cast<long>(take));
                r.bytes.erase(r.bytes.begin(), r.bytes.begin() + static_cast<long>(take));
                r.configLeft -= take;
                if (r.configLeft > 0) return;
                {
                    std::lock_guard<std::mutex> l(mu);
                    block = r.config;
                }
                // The second reply to a write, sent once the last configuration byte is in. The
                // first went out when the request was accepted. Looping on lets bytes that
                // followed the data be handled as well.
                c.send(kit::ByteWriter().le32(8).le32(cfg.writeFinalStatus));
                continue;
            }
            if (r.bytes.size() < kBlock) return;
            RmRequest q{c.index(), c.arrivedAt(), kit::Bytes(r.bytes.begin(), r.bytes.begin() + kBlock)};
            r.bytes.erase(r.bytes.begin(), r.bytes.begin() + kBlock);
            {
                std::lock_guard<std::mutex> l(mu);
                // Logged before it is judged or answered, so a test that has seen the reply also
                // finds the request in requests().
                reqs.push_back(q);
            }
            checkOrder(r, q);
            // A frozen device still logs and judges blocks; only the reply is left out.
            if (frozen) continue;
            answer(c, r, q);
            if (r.control) {  // what follows the login on this connection are the client's echoes
                std::lock_guard<std::mutex> l(mu);
                // Echoes may arrive in the same piece as the login block. They are moved across
                // here because later pieces take the early branch at the top, which never looks at
                // r.bytes.
                controlBack.insert(controlBack.end(), r.bytes.begin(), r.bytes.end());
                r.bytes.clear();
                return;
            }
        }
    }

    void flag(const RmRequest& q, const std::string& what) {
        // The longest text is 47 characters (an 11-character index and 8 hex digits), so it fits
        // the 64 bytes with its terminator.
        char head[64];
        std::snprintf(head, sizeof head, "RM connection %d, command 0x%x: ", q.connection, q.command());
        self.flagMisordered(head + what);
    }

    // Judges one block against the tables and what came before it.
    void checkOrder(Rx& r, const RmRequest& q) {
        const uint32_t command = q.command();
        if (be32(q.bytes, 0) != 1) flag(q, "a block that does not begin with 1");
        const uint32_t want = TableLength(command, q.bytes);
        if (want == 0) flag(q, "a command the tables do not have");
        else if (q.length() != want)
            flag(q, "length " + std::to_string(q.length()) + " where " + std::to_string(want) + " belongs");
        if (const uint32_t word = le32(q.bytes, 12); word != 0) flag(q, "session word " + std::to_string(word) + " where 0 belongs");
        // The media login carries its number big-endian and the other commands little-endian, so
        // 25 is 00 00 00 19 in the one and 19 00 00 00 in the other.
        const uint32_t number = command == 3 ? be32(q.bytes, 8) : le32(q.bytes, 8);
        if (number < kFirstNumber) flag(q, "request number " + std::to_string(number) + " before any session's first");
        // Counts request blocks only; the configuration data after a write request is consumed in
        // onBytes and does not add to it.
        if (++r.blocks > 1) flag(q, "a second request on a connection that takes one");
        switch (command) {
            case 0x30:
                loggedIn = true;
                mediaLoginOwed = true;
                sessionControl = -1;
                sessionEnded.reset();
                break;
            case 3:
                if (!mediaLoginOwed) flag(q, "a media login without a control login before it");
                // Each control login pays for one media login, so a second one without a new
                // control login is flagged.
                mediaLoginOwed = false;
                break;
            case 0x18: {
                if (!loggedIn) {
                    flag(q, "a camera command before the control login");
                    break;
                }
                auto control = conn(sessionControl);
                // The end is timed from the first camera command that notices the close, not from
                // the close itself. If that one comes at 0 ms it passes, another at 150 ms passes
                // too, and one at 250 ms is flagged. After a refused login control is null, so the
                // session does not end here.
                if (!sessionEnded && control && control->peerClosed()) sessionEnded = std::chrono::steady_clock::now();
                if (sessionEnded && std::chrono::steady_clock::now() - *sessionEnded > kAcrossConnections)
                    flag(q, "a camera command after its session ended");
                break;
            }
            default: break;
        }
    }

    void answer(kit::Connection& c, Rx& r, const RmRequest& q) {
        kit::ByteReader in(q.bytes);
        switch (q.command()) {
            case 0x30:
                if (!cfg.answerLogin) break;
                c.send(kit::ByteWriter().le32(8).le32(cfg.loginCode));
                // Only an accepted login turns the connection into the control connection, after
                // which onBytes treats its input as echoes instead of blocks.
                if (cfg.loginCode >= 9 && cfg.loginCode <= 11) {
                    r.control = true;
                    sessionControl = c.index();
                    std::lock_guard<std::mutex> l(mu);
                    controlConn = c.index();
                }
                break;
            case 3: {
                const kit::Bytes reply = kit::ByteWriter().le32(cfg.mediaWord0).le32(cfg.mediaWord1);
                // The reply may be cut to fewer than 8 bytes, and more than 8 is clamped. A stream
                // starts only after a complete 16, 0 reply.
                c.send(kit::Bytes(reply.begin(), reply.begin() + static_cast<long>(std::min<size_t>(cfg.mediaReplyBytes, 8))));
                if (cfg.mediaWord0 == 16 && cfg.mediaWord1 == 0 && cfg.mediaReplyBytes >= 8)
                    startStream(c.index(), lowestBit(in.be32(28)));
                break;
            }
            case 0x34: {
                const uint8_t action = in.u8(21);
                const kit::Bytes reply = kit::ByteWriter().le32(cfg.playWord0).le32(cfg.playWord1);
                const bool accepted = cfg.playWord0 != 0 && cfg.playWord1 == 0;
                // Action 2 gets the plain 8-byte reply and leaves the stream and the pause state
                // as they were.
                if (action == 2) {
                    c.send(reply);
                    break;
                }
                // Action 0 means both start and resume. It is a start when no playback connection
                // is open, and otherwise falls through to the resume reply below.
                if (action == 0 && !playbackActive()) {
                    c.send(reply);
                    if (accepted) {
                        {
                            // The inner scope releases mu before startStream locks it again;
                            // std::mutex is not recursive. The index is stored first because
                            // stream compares against it to decide whether a pause applies.
                            std::lock_guard<std::mutex> l(mu);
                            playbackConn = c.index();
                        }
                        // Clears a pause left from an earlier playback, which would otherwise hold
                        // the new one at its first frame.
                        paused = false;
                        startStream(c.index(), lowestBit(in.le32(40)));
                    }
                    break;
                }
                // Pause (1) or resume (0) of the running playback: the reply and 20 bytes more.
                if (accepted) paused = action == 1;
                c.send(kit::ByteWriter().bytes(reply).fill(20, 0x20));
                break;
            }
            case 9: {
                // Each record is 12 + 128 + 8 = 148 bytes, so two files announce 304 with the
                // 8-byte head. A searchTotal of 0 or more replaces the number without changing
                // what is sent, which lets a test announce a false total.
                const long long total = cfg.searchTotal >= 0 ? cfg.searchTotal : 8 + 148 * static_cast<long long>(cfg.files.size());
                kit::ByteWriter head;
                head.le32(static_cast<uint32_t>(total)).le32(cfg.searchStatus);
                kit::ByteWriter records;
                for (const RmSearchFile& f : cfg.files) {
                    records.le32(f.size).le32(f.type).le32(f.channelMask).fixedText(f.name, 128);
                    records.u8(f.start[0]).u8(f.start[1]).u8(f.start[2]).u8(f.end[0]).u8(f.end[1]).u8(f.end[2]).zeros(2);
                }
                if (cfg.searchHeadApart) {
                    c.send(head);
                    // The gap makes it likely that the client reads the head and the records
                    // separately.
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    c.send(records);
                } else {
                    c.send(kit::ByteWriter().bytes(head.data()).bytes(records.data()));
                }
                break;
            }
            case 0x18:
                c.send(kit::ByteWriter().le32(8).le32(0).fill(12, 0x18));
                break;
            case 10:
                // Echoes the first 20 bytes of the request and adds 20 more. The model goes out
                // big-endian, although the word before it is little-endian.
                c.send(kit::ByteWriter().bytes(q.bytes.data(), 20).le32(1).be32(cfg.model).zeros(12));
                break;
            case 14: {
                kit::Bytes b;
                {
                    std::lock_guard<std::mutex> l(mu);
                    // Copied under the lock so that the send below does not hold mu and stall
                    // tests or sender threads.
                    b = block;
                }
                kit::ByteWriter w;
                // A 32-byte head: two words, 20 bytes of text and the block's size. The size is
                // given even with a failing status, though the block itself then stays behind.
                w.le32(1).le32(cfg.configStatus).fixedText(cfg.configText, 20).le32(static_cast<uint32_t>(b.size()));
                if (cfg.configStatus == 0) w.bytes(b);
                c.send(w);
                break;
            }
            case 15: {
                c.send(kit::ByteWriter().le32(8).le32(cfg.writeStatus));
                if (cfg.writeStatus == 0) {
                    // Switches onBytes to collecting the announced number of bytes. The stored
                    // block changes only when the last of them has arrived.
                    r.configLeft = in.le32(40);
                    r.config.clear();
                } else {
                    c.close();
                }
                break;
            }
            default: break;
        }
    }

    // Takes mu itself, so the caller must not hold it; the same goes for playbackIndex and
    // startStream.
    bool playbackActive() {
        int idx;
        {
            std::lock_guard<std::mutex> l(mu);
            idx = playbackConn;
        }
        auto p = conn(idx);
        return p && p->isOpen() && !p->peerClosed();
    }

    void startStream(int idx, int channel) {
        std::lock_guard<std::mutex> l(mu);
        // The destructor sets stopping under the same lock, so either this thread is already in
        // senders when it comes to join, or it is never created.
        if (stopping) return;
        streamConns.push_back(idx);
        senders.emplace_back([this, idx, channel] { stream(idx, channel); });
    }

    void stream(int idx, int channel) {
        auto c = conn(idx);
        if (!c) return;
        const StreamFrames source(cfg.streamPath, cfg.syntheticFrames, [](size_t k) { return MadeUpFrame(k, 200); });
        // A configured rate of 0 switches pacing off, but time values still need a rate and
        // advance as if at 25 frames per second.
        const double fps = cfg.framesPerSecond > 0 ? cfg.framesPerSecond : 25;
        const bool paced = cfg.framesPerSecond > 0;
        kit::ByteWriter out;
        size_t i = 0;
        // k restarts with each pass while i keeps counting, so time values go on rising when the
        // source loops.
        do {
            for (size_t k = 0; k < source.size() && !stopping; ++k, ++i) {
                // Polls every 5 ms. A pause holds only the playback's connection, so a live view
                // keeps running, while freeze holds them all; stopping ends the wait so the thread
                // can be joined.
                while (((paused && idx == playbackIndex()) || frozen) && !stopping)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                const auto [payload, key] = source[k];
                // At 25 frames per second frame 3 gives 120 ms. It goes out multiplied by 10000,
                // in 100-nanosecond units, as 1200000.
                const uint64_t ms = cfg.firstMs + static_cast<uint64_t>(static_cast<double>(i) * 1000.0 / fps);
                kit::Bytes ext;
                if (key) {
                    // Only key frames carry the wall clock. A start of 10:20:30 is 37230 seconds;
                    // 2 seconds into the stream that makes 37232, which the divisions below split
                    // back into 10:20:32.
                    const uint32_t tod = cfg.hour * 3600u + cfg.minute * 60u + cfg.second + static_cast<uint32_t>(ms / 1000);
                    ext = kit::ByteWriter().u8(static_cast<uint8_t>(cfg.year)).u8(static_cast<uint8_t>(cfg.month))
                              .u8(static_cast<uint8_t>(cfg.day)).u8(static_cast<uint8_t>(tod / 3600 % 24))
                              .u8(static_cast<uint8_t>(tod / 60 % 60)).u8(static_cast<uint8_t>(tod % 60)).zeros(2);
                }
                out.bytes(RmChunk(channel, key, payload, ms * 10000, ext));
                if (cfg.foreignChunks) {
                    // Chunks a client has to step over by their lengths. They are not added to
                    // sent, so framesOut lists the wanted video alone.
                    out.bytes(RmChunk(channel + 1, true, kit::Bytes(64, 0x77), ms * 10000));
                    out.text("03wb").zeros(2).le16(160).fill(160, 0xd5);
                }
                {
                    std::lock_guard<std::mutex> l(mu);
                    // Recorded before the send, so a frame the client has received is already in
                    // framesOut().
                    sent.push_back(payload);
                }
                // Without pacing and splitting, chunks gather in out and leave in one send after
                // the loop. Otherwise each frame goes out by itself, and a failed send ends the
                // thread.
                if (paced || cfg.split.kind != kit::SplitPolicy::Kind::Whole) {
                    if (!c->send(out, cfg.split, std::chrono::milliseconds(0))) return;
                    out = kit::ByteWriter();
                    ++framesSent;
                    if (paced) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(1e6 / fps)));
                } else {
                    ++framesSent;
                }
            }
        } while (cfg.loop && !stopping);
        if (out.size() && !frozen) c->send(out, cfg.split, std::chrono::milliseconds(0));
    }

    int playbackIndex() {
        std::lock_guard<std::mutex> l(mu);
        return playbackConn;
    }
};

RmFake::RmFake(const FakeOptions& options, RmFakeConfig config) : m(std::make_unique<Impl>(*this)) {
    m->cfg = std::move(config);
    if (m->cfg.streamPath.empty()) m->cfg.streamPath = options.streamPath;
    // The configuration, block and server pointer must be ready before start, since onBytes may
    // then run on the server's thread and reads all three.
    m->block.resize(m->cfg.configSize);
    // A pattern that repeats only every 256 bytes (5, 18, 31 and so on), so missing or shifted
    // bytes show up in a comparison.
    for (size_t i = 0; i < m->block.size(); ++i) m->block[i] = static_cast<uint8_t>(i * 13 + 5);
    m->server = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{}, options.port);
    m->server->start([this](kit::Connection& c, const kit::Bytes& p) { m->onBytes(c, p); });
}

RmFake::~RmFake() {
    std::vector<int> conns;
    {
        std::lock_guard<std::mutex> l(m->mu);
        m->stopping = true;  // no stream starts after this
        conns = m->streamConns;
    }
    // Done before the joins, so that a sender still sending on its connection gets a failure and
    // returns. mu is already released here because the senders take it for every frame.
    for (int i : conns)
        if (auto c = m->conn(i)) c->reset();
    for (auto& t : m->senders) t.join();
    // A block still being judged on the server's thread looks up connections
    // through this pointer: the server's destructor joins that thread before the
    // pointer is cleared.
    delete m->server.get();
    (void)m->server.release();
}

uint16_t RmFake::port() const { return m->server->port(); }

std::vector<RmRequest> RmFake::requests() const { return Logged(m->mu, m->reqs); }

std::vector<RmRequest> RmFake::requests(uint32_t command) const {
    return Logged(m->mu, m->reqs, [&](const RmRequest& q) { return q.command() == command; });
}

std::vector<PlaybackStart> RmFake::playbackStarts() const {
    std::vector<PlaybackStart> out;
    for (const RmRequest& q : requests(0x34)) {
        kit::ByteReader r(q.bytes);
        // The same test as in answer, but without asking whether a playback is running, which is
        // why resumes are included.
        if (r.u8(21) != 0) continue;  // pause or seek
        auto moment = [&](size_t at) {
            // The year byte counts from 2000, so 13 gives 2013. The byte at + 3 between day and
            // hour is skipped.
            return PlaybackStart::Moment{2000 + r.u8(at), r.u8(at + 1), r.u8(at + 2), r.u8(at + 4), r.u8(at + 5), r.u8(at + 6)};
        };
        PlaybackStart s;
        s.channel = lowestBit(r.le32(40));
        s.begin = moment(44);
        s.end = moment(52);
        out.push_back(s);
    }
    return out;
}

bool RmFake::waitRequests(uint32_t command, size_t count, std::chrono::milliseconds timeout) const {
    // Counts matching requests over the whole log, earlier ones included, so count is a total and
    // not a number of new arrivals.
    return kit::waitFor([&] { return requests(command).size() >= count; }, timeout);
}

std::shared_ptr<kit::Connection> RmFake::connection(int index) const { return m->conn(index); }

// Uses the connection of the latest accepted login and returns false before there is one. The
// index is copied and mu released before sending, so a slow send does not block the server
// thread's logging.
bool RmFake::sendControl(const kit::Bytes& bytes, const kit::SplitPolicy& split) {
    int idx;
    {
        std::lock_guard<std::mutex> l(m->mu);
        idx = m->controlConn;
    }
    auto c = m->conn(idx);
    return c && c->send(bytes, split);
}

kit::Bytes RmFake::controlReceived() const {
    std::lock_guard<std::mutex> l(m->mu);
    // Nothing clears this buffer, so after several logins it holds the bytes of all their control
    // connections in order of arrival.
    return m->controlBack;
}

bool RmFake::controlOpen() const {
    int idx;
    {
        std::lock_guard<std::mutex> l(m->mu);
        idx = m->controlConn;
    }
    auto c = m->conn(idx);
    return c && c->isOpen() && !c->peerClosed();
}

std::vector<kit::Bytes> RmFake::framesOut() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->sent;
}
size_t RmFake::framesSent() const { return m->framesSent.load(); }
bool RmFake::playbackPaused() const { return m->paused.load(); }

kit::Bytes RmFake::configBlock() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->block;
}
void RmFake::setConfigBlock(const kit::Bytes& block) {
    std::lock_guard<std::mutex> l(m->mu);
    m->block = block;
}
// Replies read these fields when they are built, so a change counts from the next request. A
// running stream keeps its source and frame rate but rereads loop, split and foreignChunks.
RmFakeConfig& RmFake::config() { return m->cfg; }

// One way: nothing in the class sets it back.
void RmFake::freeze() { m->frozen = true; }

}  // namespace fakes
