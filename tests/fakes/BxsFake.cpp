/*
 * Plays the device side of a camera protocol on two loopback servers so that a client can be
 * tested without hardware. One server answers 600-byte lookups by device id; the other takes a
 * 40-byte login followed by 20-byte packets, and a start packet there launches a sender thread
 * that streams frames. Incoming bytes are gathered per connection, cut into packets, logged under
 * one mutex for the tests to read, and checked against the order a session must keep. On shutdown
 * the senders are told to stop and their connections closed before they are joined, because they
 * use the login server.
 */
#include "BxsFake.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "RequestLog.h"
#include "StreamFrames.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/Wait.h"

namespace fakes {
namespace {

// Writes 36 bytes: five words, the kind with three zero bytes, then the channel, a zero word and
// the count. When w8 is zero the word after it is zero too.
kit::ByteWriter& mediaHeader(kit::ByteWriter& w, uint32_t length, bool key, uint32_t w8, uint8_t kind, uint32_t channel,
                             uint32_t count) {
    return w.le32(length).le32(key ? 1 : 0).le32(w8).le32(w8 ? 0x1234 : 0).le32(0).u8(kind).zeros(3).le32(channel).le32(0).le32(count);
}

// A frame is a key frame when it holds an IDR slice.
bool holdsIdr(const kit::Bytes& b) {
    // Looks for the start code 00 00 01 followed by a unit whose low five bits are 5, the H.264
    // IDR slice. A four-byte start code ends in the same three bytes and is found as well. Buffers
    // under four bytes give false.
    for (size_t i = 0; i + 3 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1f) == 5) return true;
    return false;
}

}  // namespace

kit::Bytes BxsMediaPacket(uint8_t kind, bool key, uint32_t channel, const kit::Bytes& data) {
    kit::ByteWriter w;
    // The length word covers the whole packet: 20 bytes written here, the 36-byte media header and
    // the data. With 160 bytes of data it is 216.
    w.le32(2).le32(static_cast<uint32_t>(56 + data.size())).zeros(12);
    mediaHeader(w, static_cast<uint32_t>(data.size()), key, 1, kind, channel, 1);
    return w.bytes(data);
}

kit::Bytes BxsSeveralFramePacket(uint32_t channel, const std::vector<std::pair<uint8_t, kit::Bytes>>& frames) {
    kit::ByteWriter data;
    // Each inner frame has its own media header and starts on a multiple of four, so a frame of 36
    // + 161 = 197 bytes is padded to 200 before the next. The last one gets no padding.
    for (const auto& [kind, bytes] : frames) {
        while (data.size() % 4) data.u8(0);
        const bool key = kind == 'V' && holdsIdr(bytes);
        mediaHeader(data, static_cast<uint32_t>(bytes.size()), key, 1, kind, channel, 1).bytes(bytes);
    }
    kit::ByteWriter w;
    w.le32(2).le32(static_cast<uint32_t>(56 + data.size())).zeros(12);
    // The outer header has w8 zero and the number of frames as its count, which sets it apart from
    // a packet with a single frame.
    mediaHeader(w, static_cast<uint32_t>(data.size()), false, 0, 'V', channel, static_cast<uint32_t>(frames.size()));
    return w.bytes(data.data());
}

struct BxsFake::Impl {
    BxsFake* owner = nullptr;
    BxsFakeConfig cfg;
    std::atomic<bool> frozen{false};
    // Guards the three logs, loginConns and senders, which server threads, sender threads and the
    // test's own thread share.
    mutable std::mutex mu;
    std::vector<kit::Bytes> lookups, packets, frames;
    std::map<int, kit::Bytes> lookupRx, loginRx;  // server threads only
    std::map<int, bool> loggedIn;
    // What each login connection has been through (login server thread only).
    struct Order {
        bool refused = false, parameters = false, started = false;
    };
    std::map<int, Order> order;

    void flag(const char* format, unsigned a = 0, unsigned b = 0) {
        char text[160];
        // Formats may use fewer than two numbers, as surplus arguments are ignored; a longer text
        // is cut to fit the buffer.
        std::snprintf(text, sizeof text, format, a, b);
        owner->flagMisordered(text);
    }

    // A packet of the login connection against the table and the session's order.
    void check(int connection, const kit::Bytes& p, bool first) {
        kit::ByteReader r(p);
        const uint32_t type = r.le32(0);
        Order& o = order[connection];
        if (first) {
            // The first packet has 40 bytes, but its length word must be 20: the user and password
            // fields of ten bytes each that follow the first 20 bytes.
            if (type != 18 || r.le32(4) != 20) flag("first packet of type %u, length word %u: no login", type, r.le32(4));
            return;
        }
        if (o.refused) flag("packet of type %u after a refused login", type);
        // In stream mode 2 a start (11) needs the stream parameters (15) before it, and PTZ
        // packets (16) are accepted; in other modes 15 and 16 are flagged. A flagged packet still
        // updates the state, so later packets are judged by what was really sent.
        const bool modeTwo = cfg.streamMode == 2;
        switch (type) {
        case 15:
            if (!modeTwo) flag("stream parameters in stream mode %u", cfg.streamMode);
            if (o.started) flag("stream parameters after the start");
            o.parameters = true;
            break;
        case 11:
            if (modeTwo && !o.parameters) flag("start without its parameter block");
            if (o.started) flag("a second start on a connection");
            o.started = true;
            break;
        case 16:
            if (!modeTwo) flag("PTZ in stream mode %u", cfg.streamMode);
            break;
        default: flag("packet of type %u is none the client sends", type);
        }
    }
    size_t loginConns = 0;
    std::atomic<bool> stopping{false};
    std::vector<std::thread> senders;
    std::unique_ptr<kit::LoopbackServer> registration, login;

    void onLookup(kit::Connection& c, const kit::Bytes& piece) {
        // TCP may deliver a lookup in pieces, so they are collected per connection until 600 bytes
        // are there.
        kit::Bytes& b = lookupRx[c.index()];
        b.insert(b.end(), piece.begin(), piece.end());
        if (b.size() < 600) return;
        const kit::Bytes q(b.begin(), b.begin() + 600);
        b.erase(b.begin(), b.begin() + 600);
        {
            std::lock_guard<std::mutex> l(mu);
            // Logged before any early return, so a lookup that gets no answer can still be seen by
            // the test.
            lookups.push_back(q);
        }
        kit::ByteReader r(q);
        if (r.le32(0) != 101 || r.text(204, 2) != "pc") flag("lookup of type %u, not one of the table", r.le32(0));
        if (frozen) return;
        const std::string id = r.text(4, 200);
        if (cfg.lookup == BxsFakeConfig::Lookup::Close) {
            c.close();
            return;
        }
        if (cfg.lookup == BxsFakeConfig::Lookup::Silent) return;
        const bool found = r.le32(0) == 101 && r.text(204, 2) == "pc" && cfg.deviceIds.count(id);
        kit::ByteWriter w;
        w.le32(found ? 107 : cfg.notFoundType).fixedText(found ? "10.1.2.3" : "", 220).le32(found ? 8000 : 0).zeros(8);
        // The fields above take 4 + 220 + 4 + 8 = 236 bytes, and the reply is filled up to 600.
        w.zeros(600 - w.size());
        c.send(w);
    }

    void onLogin(kit::Connection& c, const kit::Bytes& piece) {
        kit::Bytes& b = loginRx[c.index()];
        b.insert(b.end(), piece.begin(), piece.end());
        // One piece may hold several packets: 60 bytes on a new connection are a login of 40 and
        // one packet of 20. What is left over waits for the next piece.
        for (;;) {
            const bool first = !loggedIn[c.index()];
            const size_t need = first ? 40 : 20;
            if (b.size() < need) return;
            const kit::Bytes p(b.begin(), b.begin() + static_cast<long>(need));
            b.erase(b.begin(), b.begin() + static_cast<long>(need));
            {
                std::lock_guard<std::mutex> l(mu);
                packets.push_back(p);
                if (first) ++loginConns;
            }
            check(c.index(), p, first);
            kit::ByteReader r(p);
            if (frozen) {
                // Even when frozen the connection counts as logged in, so that its later packets
                // are cut at 20 bytes and logged correctly.
                loggedIn[c.index()] = true;
                continue;
            }
            if (first) {
                loggedIn[c.index()] = true;
                if (!cfg.answerLogin) continue;
                const std::string user = r.text(20, 10), password = r.text(30, 10);
                // The packet's fields hold ten characters, so longer configured names are compared
                // by their first ten.
                const bool ok = r.le32(0) == 18 && r.le32(4) == 20 && user == cfg.user.substr(0, 10) &&
                                password == cfg.password.substr(0, 10);
                order[c.index()].refused = !ok || cfg.tooManyUsers;
                c.send(kit::ByteWriter().le32(cfg.tooManyUsers ? 10 : 0).le32(ok ? 0 : 0xFFFFFFFE).le32(cfg.streamMode).le32(0).le32(0));
            } else if (r.le32(0) == 11) {
                // The channel is the position of the highest set bit: a mask of 8 is shifted three
                // times and gives channel 3. Masks 0 and 1 both give channel 0.
                uint32_t mask = r.le32(12), channel = 0;
                while (mask > 1) mask >>= 1, ++channel;
                const int idx = c.index();
                std::lock_guard<std::mutex> l(mu);
                // Streaming gets its own thread so that the login server can go on reading packets
                // meanwhile.
                senders.emplace_back([this, idx, channel] { stream(idx, channel); });
            }
        }
    }

    void stream(int idx, uint32_t channel) {
        auto conn = login->connection(static_cast<size_t>(idx));
        if (!conn) return;
        if (cfg.channelOverride != 0xFFFFFFFF) channel = cfg.channelOverride;
        const StreamFrames source(cfg.streamPath, cfg.syntheticFrames, [](size_t j) { return MadeUpFrame(j, 300 + j % 7); });
        const double fps = cfg.framesPerSecond > 0 ? cfg.framesPerSecond : 25;
        const size_t group = cfg.framesPerPacket ? cfg.framesPerPacket : 1;
        size_t sent = 0;
        do {
            for (size_t k = 0; k < source.size() && !stopping && !frozen; k += group) {
                std::vector<std::pair<uint8_t, kit::Bytes>> batch;
                // The last group may be short: ten frames in groups of four go out as 4, 4 and 2.
                for (size_t j = k; j < k + group && j < source.size(); ++j) {
                    batch.emplace_back('V', source[j].bytes);
                    if (group > 1 && cfg.audio) batch.emplace_back('A', kit::Bytes(160, 0xd5));
                }
                kit::Bytes out;
                if (group > 1) {
                    out = BxsSeveralFramePacket(channel, batch);
                } else {
                    const kit::Bytes& f = batch[0].second;
                    out = BxsMediaPacket('V', holdsIdr(f), channel, f);
                    if (cfg.audio) {
                        const kit::Bytes a = BxsMediaPacket('A', false, channel, kit::Bytes(160, 0xd5));
                        out.insert(out.end(), a.begin(), a.end());
                    }
                }
                // With otherPackets set, each fifth send also carries a 20-byte packet of type 5
                // behind the media, which the client has to step over.
                if (cfg.otherPackets && ++sent % 5 == 0) {
                    const kit::Bytes o = kit::ByteWriter().le32(5).le32(1).le32(2).le32(3).le32(4);
                    out.insert(out.end(), o.begin(), o.end());
                }
                {
                    // Frames are logged before they are sent, so whatever a client has received is
                    // already in framesSent(); a frame whose send then fails is listed too.
                    std::lock_guard<std::mutex> l(mu);
                    for (const auto& [kind, bytes] : batch)
                        if (kind == 'V') frames.push_back(bytes);
                }
                // A failed send, as after closeAll, ends this thread.
                if (!conn->send(out, cfg.split, std::chrono::milliseconds(0))) return;
                // A packet stands for the play time of its whole group: 5 frames at 25 per second
                // wait 200000 microseconds. A rate of zero sends without pause.
                if (cfg.framesPerSecond > 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(group * 1e6 / fps)));
            }
        } while (cfg.loop && !stopping && !frozen);
    }
};

BxsFake::BxsFake(const FakeOptions& options, BxsFakeConfig config) : m(std::make_unique<Impl>()) {
    m->owner = this;
    m->cfg = std::move(config);
    if (m->cfg.streamPath.empty()) m->cfg.streamPath = options.streamPath;
    m->login = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{}, options.port);
    // The handlers use owner, cfg and login, so all three are set before the server starts. The
    // registration server takes the next port up, or a free one when options.port is 0.
    m->login->start([this](kit::Connection& c, const kit::Bytes& p) { m->onLogin(c, p); });
    m->registration = std::make_unique<kit::LoopbackServer>(
        kit::LoopbackServer::Deferred{}, options.port ? static_cast<uint16_t>(options.port + 1) : 0);
    m->registration->start([this](kit::Connection& c, const kit::Bytes& p) { m->onLookup(c, p); });
}

BxsFake::~BxsFake() {
    // The order matters: the flag ends the sender loops, closing the connections releases a send
    // that is blocked, and the login server must exist until the senders are joined.
    m->stopping = true;
    closeAll();
    JoinTaken(m->mu, m->senders);
    m->login.reset();
    m->registration.reset();
}

uint16_t BxsFake::port() const { return m->login->port(); }
uint16_t BxsFake::registrationPort() const { return m->registration->port(); }

std::vector<kit::Bytes> BxsFake::lookups() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->lookups;
}

std::vector<kit::Bytes> BxsFake::packets() const { return Logged(m->mu, m->packets); }

std::vector<kit::Bytes> BxsFake::packets(uint32_t type) const {
    return Logged(m->mu, m->packets, [&](const kit::Bytes& p) { return kit::ByteReader(p).le32(0) == type; });
}

bool BxsFake::waitPackets(uint32_t type, size_t count, std::chrono::milliseconds timeout) const {
    return kit::waitFor([&] { return packets(type).size() >= count; }, timeout);
}

size_t BxsFake::loginConnections() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->loginConns;
}

std::vector<kit::Bytes> BxsFake::framesSent() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->frames;
}

void BxsFake::sendRaw(const kit::Bytes& bytes) {
    for (size_t i = 0; i < m->login->connectionCount(); ++i)
        if (auto c = m->login->connection(i); c && c->isOpen()) c->send(bytes);
}

// Connections stay open and packets are still logged, but nothing is answered any more and running
// streams end. There is no way back.
void BxsFake::freeze() { m->frozen = true; }

void BxsFake::closeAll() {
    for (auto* s : {m->login.get(), m->registration.get()})
        if (s) s->closeAll();
}

}  // namespace fakes
