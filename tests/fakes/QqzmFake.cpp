/*
 * Plays the device side of a packet protocol on a loopback port. Received pieces are gathered per
 * connection and cut into packets; each packet is checked against the request table, answered
 * unless the fake is frozen, and then logged. A start-video request gets a thread of its own that
 * sends frames while the server thread goes on reading. The logs and the thread list are shared
 * under one mutex, and teardown raises a stop flag, closes the connections and joins the senders
 * before the server goes.
 */
#include "QqzmFake.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "RequestLog.h"
#include "StreamFrames.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/Wait.h"

namespace fakes {

// The total counts the whole packet: 7 bytes of framing (mark 2, length 2, command 1, sum 1, end
// mark 1) plus the body, so a 2-byte body gives 9. The sum runs over everything before it, the
// mark included, and keeps its low 8 bits.
kit::Bytes QqzmPacket(uint8_t command, const kit::Bytes& body) {
    kit::ByteWriter w;
    w.text("@!").le16(static_cast<uint16_t>(body.size() + 7)).u8(command).bytes(body);
    unsigned sum = 0;
    for (uint8_t b : w.data()) sum += b;
    w.u8(static_cast<uint8_t>(sum)).u8('#');
    return w;
}

// Without padding the block ciphers take whole 8-byte blocks; another length makes the tool fail
// and gives an empty result.
kit::Bytes OpensslEnc(const std::string& cipher, const std::string& keyHex, const kit::Bytes& data, bool decrypt,
                      const std::string& ivHex) {
    const char* dir = std::getenv("TMPDIR");
    const std::string base = std::string(dir && *dir ? dir : "/tmp") + "/qqzm-fake-XXXXXX";
    std::string in = base;
    const int fd = ::mkstemp(in.data());
    if (fd < 0) return {};
    const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ::close(fd);
    kit::Bytes out;
    if (written) {
        // Once a provider is named the default one is no longer loaded by itself, so both are
        // listed: single DES lives in the legacy one.
        const std::string command = "openssl enc " + std::string(decrypt ? "-d " : "") + "-" + cipher +
                                    " -nopad -K " + keyHex + (ivHex.empty() ? "" : " -iv " + ivHex) + " -provider legacy -provider default -in '" + in +
                                    "' 2>/dev/null";
        if (FILE* p = ::popen(command.c_str(), "r")) {
            uint8_t buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
            if (::pclose(p) != 0) out.clear();
        }
    }
    ::unlink(in.c_str());
    return out;
}

struct QqzmFake::Impl {
    QqzmFake* owner = nullptr;
    QqzmFakeConfig cfg;
    std::atomic<bool> frozen{false};
    std::set<int> loggedIn;  // connections that sent a login (server thread only)
    mutable std::mutex mu;
    std::vector<QqzmRequest> requests;
    std::vector<kit::Bytes> blocks;
    std::vector<kit::Bytes> frames;
    std::map<int, kit::Bytes> rx;  // server thread only
    std::atomic<bool> stopping{false};
    std::vector<std::thread> senders;
    std::unique_ptr<kit::LoopbackServer> server;
    std::atomic<uint8_t> frameNo{0};  // across the streams of every connection

    void flag(const char* format, unsigned a = 0, unsigned b = 0) {
        char text[160];
        std::snprintf(text, sizeof text, format, a, b);
        owner->flagMisordered(text);
    }

    void onBytes(kit::Connection& c, const kit::Bytes& piece) {
        kit::Bytes& b = rx[c.index()];
        b.insert(b.end(), piece.begin(), piece.end());
        for (;;) {
            // Skips to the next mark but keeps the last byte, which may be the first half of a
            // mark split over two pieces: for 'x', '@' it drops 1 byte and keeps the '@'.
            size_t at = 0;
            while (at + 1 < b.size() && !(b[at] == '@' && b[at + 1] == '!')) ++at;
            if (at > 0) flag("%u bytes outside a packet", static_cast<unsigned>(at));
            b.erase(b.begin(), b.begin() + static_cast<long>(at));
            if (b.size() < 5) return;
            const size_t total = kit::ByteReader(b).le16(2);
            // A total below the 7 framing bytes cannot be a packet. Dropping just the '@' moves
            // the search on to a later mark, and the bytes skipped on the way are flagged too.
            if (total < 7) {
                flag("a packet of total %u", static_cast<unsigned>(total));
                b.erase(b.begin());
                continue;
            }
            if (b.size() < total) return;
            QqzmRequest q{b[4], kit::Bytes(b.begin(), b.begin() + static_cast<long>(total))};
            b.erase(b.begin(), b.begin() + static_cast<long>(total));
            check(c.index(), q);
            if (!frozen) answer(c, q);
            // Logged after the answer, so when waitRequests sees a login that was answered, its
            // block is already in loginBlocks.
            std::lock_guard<std::mutex> l(mu);
            requests.push_back(q);
        }
    }

    // The packet against the framing, the request table and the session's order.
    void check(int connection, const QqzmRequest& q) {
        const kit::Bytes& p = q.bytes;
        unsigned sum = 0;
        for (size_t i = 0; i + 2 < p.size(); ++i) sum += p[i];
        if (p[p.size() - 2] != static_cast<uint8_t>(sum)) flag("command 0x%02x with sum %02x", q.command, p[p.size() - 2]);
        if (p.back() != '#') flag("command 0x%02x without its end mark", q.command);
        // Totals are 7 plus the body: 8 bytes for command 1, 1 for command 2, 7 for 0x46. After a
        // wrong total the order checks still run, while an unknown command ends here.
        const size_t total = q.command == 1 ? 15 : q.command == 2 ? 8 : q.command == 0x46 ? 14 : 0;
        if (total == 0) return flag("command 0x%02x is no request of the table", q.command);
        if (p.size() != total) flag("command 0x%02x of total %u", q.command, static_cast<unsigned>(p.size()));
        if (q.command == 1 && !loggedIn.insert(connection).second) flag("a second login on a connection");
        if (q.command != 1 && !loggedIn.count(connection)) flag("command 0x%02x before the login", q.command);
    }

    void answer(kit::Connection& c, const QqzmRequest& q) {
        if (q.command == 1 && q.bytes.size() == 15) {
            const kit::Bytes block = OpensslEnc("des-ede", cfg.keyHex, kit::Bytes(q.bytes.begin() + 5, q.bytes.begin() + 13), true);
            {
                std::lock_guard<std::mutex> l(mu);
                blocks.push_back(block);
            }
            if (!cfg.answerLogin) return;
            // The password is cut or zero-filled to 6 bytes, and the last 2 bytes of the block
            // must be zero: "123456" has to arrive as 31 32 33 34 35 36 00 00. A loginStatus of 0
            // or more overrides the comparison.
            kit::Bytes expected(6, 0);
            for (size_t i = 0; i < 6 && i < cfg.password.size(); ++i) expected[i] = static_cast<uint8_t>(cfg.password[i]);
            const bool match = block.size() == 8 && std::equal(expected.begin(), expected.end(), block.begin()) &&
                               block[6] == 0 && block[7] == 0;
            const uint8_t status = static_cast<uint8_t>(cfg.loginStatus >= 0 ? cfg.loginStatus : match ? 1 : 4);
            c.send(QqzmPacket(0x11, kit::ByteWriter().u8(status).u8(cfg.frameRate).u8(1).u8(cfg.audioFormat).u8(0).le16(512)));
        } else if (q.command == 2) {
            const int idx = c.index();
            std::lock_guard<std::mutex> l(mu);
            senders.emplace_back([this, idx] { stream(idx); });
        } else if (q.command == 0x46) {
            c.send(QqzmPacket(0x57, kit::ByteWriter().u8(1).u8(0)));
        }
    }

    void stream(int idx) {
        auto conn = server->connection(static_cast<size_t>(idx));
        if (!conn) return;
        const StreamFrames source(cfg.streamPath, cfg.syntheticFrames, [](size_t k) { return MadeUpFrame(k, 2500, 3); });
        const double fps = cfg.framesPerSecond > 0 ? cfg.framesPerSecond : 25;
        do {
            for (size_t k = 0; k < source.size() && !stopping && !frozen; ++k) {
                const kit::Bytes frame = source[k].bytes;
                kit::Bytes out;
                // Taken once per frame, so that its fragments and its audio packet carry the same
                // number; it wraps from 255 to 0.
                const uint8_t number = frameNo++;
                // A 2500-byte frame with fragment 1000 gives parts of 1000, 1000 and 500 bytes.
                // The fragment has to be above 0 for the loop to advance, and at most 65526 so
                // that 2 body bytes and 7 of framing still fit the 16-bit total.
                for (size_t at = 0; at < frame.size(); at += cfg.fragment) {
                    const size_t n = std::min(cfg.fragment, frame.size() - at);
                    if (cfg.noise) out.insert(out.end(), {'x', '@', 0x07});
                    const kit::Bytes p = QqzmPacket(0x12, kit::ByteWriter().u8(1).u8(number).bytes(frame.data() + at, n));
                    out.insert(out.end(), p.begin(), p.end());
                }
                if (cfg.audio) {
                    const kit::Bytes p = QqzmPacket(0x12, kit::ByteWriter().u8(2).u8(number).zeros(4).fill(160, 0xd5));
                    out.insert(out.end(), p.begin(), p.end());
                }
                {
                    // Listed before the send, so a frame the client has received is already in
                    // framesSent; one whose send fails is listed as well.
                    std::lock_guard<std::mutex> l(mu);
                    frames.push_back(frame);
                }
                if (!conn->send(out, cfg.split, std::chrono::milliseconds(0))) return;
                if (cfg.framesPerSecond > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(1e6 / fps)));
            }
        } while (cfg.loop && !stopping && !frozen);
    }
};

QqzmFake::QqzmFake(const FakeOptions& options, QqzmFakeConfig config) : m(std::make_unique<Impl>()) {
    m->owner = this;
    m->cfg = std::move(config);
    if (m->cfg.streamPath.empty()) m->cfg.streamPath = options.streamPath;
    if (!options.password.empty()) m->cfg.password = options.password;
    m->server = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{}, options.port);
    // Started last: the handler uses owner, cfg and the server pointer, which have to be set by
    // then.
    m->server->start([this](kit::Connection& c, const kit::Bytes& p) { m->onBytes(c, p); });
}

QqzmFake::~QqzmFake() {
    m->stopping = true;
    // Closed before the join so that senders do not go on waiting for a client that stopped
    // reading; the server goes last because the senders use its connections.
    closeAll();
    JoinTaken(m->mu, m->senders);
    m->server.reset();
}

uint16_t QqzmFake::port() const { return m->server->port(); }

std::vector<QqzmRequest> QqzmFake::requests() const { return Logged(m->mu, m->requests); }

bool QqzmFake::waitRequests(uint8_t command, size_t count, std::chrono::milliseconds timeout) const {
    return kit::waitFor([&] {
        size_t n = 0;
        for (const auto& q : requests()) n += q.command == command;
        return n >= count;
    }, timeout);
}

std::vector<kit::Bytes> QqzmFake::loginBlocks() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->blocks;
}

std::vector<kit::Bytes> QqzmFake::framesSent() const {
    std::lock_guard<std::mutex> l(m->mu);
    return m->frames;
}

void QqzmFake::sendRaw(const kit::Bytes& bytes) {
    for (size_t i = 0; i < m->server->connectionCount(); ++i)
        if (auto c = m->server->connection(i); c && c->isOpen()) c->send(bytes);
}

std::shared_ptr<kit::Connection> QqzmFake::connection(size_t index) const { return m->server->waitConnection(index); }

void QqzmFake::closeAll() { m->server->closeAll(); }

// Senders look at the flag between frames, so a frame already begun still goes out whole, with its
// audio.
void QqzmFake::freeze() { m->frozen = true; }

}  // namespace fakes
