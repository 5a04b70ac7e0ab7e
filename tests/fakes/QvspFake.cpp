/*
 * Plays a device that answers length-prefixed binary requests and streams media in packets with
 * the same kind of prefix. A connection's pieces are gathered until a request is whole; the
 * request is logged and waiting tests are woken before the reply goes out. Command 1 gets the
 * login reply, and an accepted command 3 starts a thread that sends units from a file, or
 * synthetic ones, as timed packets, video first and then audio. Each request works on a copy of
 * the settings, which a test may change while the fake runs; logs, connections and threads share
 * one mutex.
 */
#include "QvspFake.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "DvripWire.h"  // the fakes' access-unit cutting
#include "RequestLog.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/Wait.h"

namespace fakes {

namespace {
// A chunk size is 16 bits: larger units go out in several packets.
constexpr size_t kMaxChunk = 60000;
}  // namespace

// The length prefix leaves out its own 4 bytes. An entry takes 5 bytes, so a count of 2 gives a
// body of 6 + 10 = 16. A negative count is written as it is, with no entries behind it.
kit::Bytes QvspLoginReply(uint8_t respCode, int32_t acqIdNum) {
    kit::ByteWriter body;
    body.u8(1).u8(respCode).le32(static_cast<uint32_t>(acqIdNum));
    for (int32_t i = 0; i < acqIdNum; ++i) body.le32(static_cast<uint32_t>(i + 1)).u8(0);
    kit::ByteWriter w;
    w.be32(static_cast<uint32_t>(body.size())).bytes(body.data());
    return w;
}

// The length covers the 4 bytes behind it plus the body, so an empty body gives 4, and the body
// begins at offset 8 of the packet.
kit::Bytes QvspMediaPacket(uint8_t result, uint8_t type, const kit::Bytes& body) {
    kit::ByteWriter w;
    w.be32(static_cast<uint32_t>(4 + body.size())).u8(4).u8(result).u8(0).u8(type).bytes(body);
    return w;
}

kit::Bytes QvspAttribute(uint8_t attribute) {
    kit::ByteWriter body;
    body.zeros(19).u8(attribute);  // offset 27 of the packet
    return QvspMediaPacket(1, 'a', body);
}

// A negative chunkSize writes the payload's real size; any other value is written in its place, so
// a packet can state a size that does not match its payload.
kit::Bytes QvspAudio(uint32_t timeStamp, const kit::Bytes& payload, int chunkSize) {
    kit::ByteWriter body;
    body.le32(timeStamp).le16(static_cast<uint16_t>(chunkSize < 0 ? payload.size() : size_t(chunkSize))).bytes(payload);
    return QvspMediaPacket(1, 'b', body);
}

// Behind the 8-byte header the time stamp lies at offset 18 of the packet, the chunk size at 22
// and the payload at 24.
kit::Bytes QvspVideo(uint8_t type, uint32_t timeStamp, const kit::Bytes& payload, int chunkSize) {
    kit::ByteWriter body;
    body.zeros(10).le32(timeStamp).le16(static_cast<uint16_t>(chunkSize < 0 ? payload.size() : size_t(chunkSize)));
    body.bytes(payload);
    return QvspMediaPacket(1, type, body);
}

// file and units are filled before the server starts and not changed later, so streamers read them
// without mu; cfg can change at any time and is read through config().
struct QvspFake::Impl {
    QvspFakeConfig cfg;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<QvspRequest> requests;
    std::map<int, kit::Bytes> rx;  // server thread only
    std::set<int> seen;            // server thread only
    size_t loginsSeen = 0;         // server thread only
    std::vector<std::chrono::steady_clock::time_point> accepted;
    std::vector<std::shared_ptr<kit::Connection>> conns;
    std::vector<std::thread> streamers;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> frames{0};
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> mediaSends;  // under mu
    kit::Bytes file;
    std::vector<dvrip::AccessUnit> units;
    std::unique_ptr<kit::LoopbackServer> server;

    QvspFakeConfig config() const {
        std::lock_guard<std::mutex> lock(mu);
        return cfg;
    }

    void onPiece(kit::Connection& c, const kit::Bytes& piece) {
        kit::Bytes& buf = rx[c.index()];
        // A connection is registered with its first bytes, not when it is accepted: one that sends
        // nothing is missing from connectionTimes and out of reach of sendRaw and closeAll.
        if (seen.insert(c.index()).second) {
            std::lock_guard<std::mutex> lock(mu);
            accepted.push_back(std::chrono::steady_clock::now());
            conns.push_back(server->connection(static_cast<size_t>(c.index())));
        }
        buf.insert(buf.end(), piece.begin(), piece.end());
        for (;;) {
            if (buf.size() < 5) return;
            kit::ByteReader r(buf);
            const uint32_t len = r.be32(0);
            if (len < 1 || len > 4096) {  // not a request: drop what came
                buf.clear();
                return;
            }
            if (buf.size() < len + 4) return;
            kit::Bytes packet(buf.begin(), buf.begin() + len + 4);
            buf.erase(buf.begin(), buf.begin() + len + 4);
            handle(c, packet);
        }
    }

    void handle(kit::Connection& c, const kit::Bytes& packet) {
        const uint8_t command = packet[4];
        {
            std::lock_guard<std::mutex> lock(mu);
            requests.push_back({c.index(), command, std::chrono::steady_clock::now(), packet});
        }
        cv.notify_all();
        const QvspFakeConfig k = config();
        if (command == 1) {
            // Counted over all connections, and also when no reply follows: with answerLogins 1
            // the first login is answered and later ones, on whatever connection, are not.
            const size_t logins = ++loginsSeen;
            if (k.answerLogin && (k.answerLogins == 0 || logins <= k.answerLogins))
                c.send(QvspLoginReply(k.respCode, k.acqIdNum), k.loginSplit, k.loginGap);
        } else if (command == 3) {
            if (k.channelResult != 1) {
                c.send(QvspMediaPacket(k.channelResult, 0, {}));
                return;
            }
            c.send(QvspAttribute(k.attribute));
            if (k.stream) startStream(server->connection(static_cast<size_t>(c.index())), k);
        }
    }

    kit::Bytes frame(size_t i, bool& idr) const {
        if (!units.empty()) {
            const auto& u = units[i % units.size()];
            idr = u.idr;
            return kit::Bytes(file.begin() + static_cast<long>(u.offset),
                              file.begin() + static_cast<long>(u.offset + u.length));
        }
        // Every 25th unit carries the H.264 NAL header of an IDR slice (0x65), the others that of
        // a non-IDR slice (0x41). Unit 26 is 0x41 with 226 filler bytes of 0x1a, 231 bytes in all
        // with the start code.
        idr = i % 25 == 0;
        kit::ByteWriter w;
        w.be32(1).u8(idr ? 0x65 : 0x41).fill(200 + i % 50, static_cast<uint8_t>(i));
        return w;
    }

    void startStream(std::shared_ptr<kit::Connection> conn, QvspFakeConfig k) {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) return;
        streamers.emplace_back([this, conn, k] {
            // Stamped before the send: no byte of it reaches the client earlier.
            auto send = [&](const kit::Bytes& packet) {
                {
                    std::lock_guard<std::mutex> l(mu);
                    mediaSends.emplace_back(conn->index(), std::chrono::steady_clock::now());
                }
                return conn->send(packet);
            };
            const size_t count = units.empty() ? k.syntheticFrames : units.size();
            const auto period = std::chrono::duration<double>(k.framesPerSecond > 0 ? 1.0 / k.framesPerSecond : 0);
            // Deadlines are added up from the start instead of pausing a full period after each
            // send, so slow sends do not stretch the rate and a late stream catches up.
            auto next = std::chrono::steady_clock::now();
            for (size_t i = 0; !stopping; ++i) {
                if (i >= count && !k.loop) return;
                // Counts units across loops, 0 meaning no limit. The stream falls silent while the
                // connection stays open.
                if (k.stopAfter && i >= k.stopAfter) return;
                bool idr = false;
                const kit::Bytes unit = frame(i, idr);
                // Grows by 40 a unit whatever framesPerSecond says, and runs on across loops.
                const uint32_t stamp = static_cast<uint32_t>(i * 40);
                // A unit of 150000 bytes goes out as 60000, 60000 and 30000, each piece with the
                // same type and time stamp.
                for (size_t at = 0; at < unit.size(); at += kMaxChunk) {
                    const size_t n = std::min(kMaxChunk, unit.size() - at);
                    kit::Bytes piece(unit.begin() + static_cast<long>(at), unit.begin() + static_cast<long>(at + n));
                    if (!send(QvspVideo(idr ? 'e' : 'c', stamp, piece))) return;
                }
                ++frames;
                if (k.audio && !send(QvspAudio(stamp, kit::Bytes(160, 0xD5)))) return;
                if (k.framesPerSecond > 0) {
                    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                    // Short naps let the stop flag end a long wait early, so the destructor's join
                    // is not held up for a whole period.
                    while (!stopping && std::chrono::steady_clock::now() < next)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        });
    }
};

QvspFake::QvspFake(const FakeOptions& options, QvspFakeConfig config) : m(std::make_unique<Impl>()) {
    if (config.streamPath.empty()) config.streamPath = options.streamPath;
    m->cfg = config;
    if (!config.streamPath.empty()) {
        std::ifstream in(config.streamPath, std::ios::binary);
        // A file that cannot be read leaves units empty, and the stream falls back to synthetic
        // frames.
        m->file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!m->file.empty()) m->units = dvrip::CutAccessUnits(m->file);
    }
    m->server = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{}, options.port);
    m->server->start([impl = m.get()](kit::Connection& c, const kit::Bytes& piece) { impl->onPiece(c, piece); });
}

QvspFake::~QvspFake() {
    m->stopping = true;
    JoinTaken(m->mu, m->streamers);
    m->server.reset();
}

uint16_t QvspFake::port() const { return m->server->port(); }

std::vector<QvspRequest> QvspFake::requests() const { return Logged(m->mu, m->requests); }

bool QvspFake::waitRequests(uint8_t command, size_t count, std::chrono::milliseconds timeout) const {
    return WaitLogged(m->mu, m->cv, m->requests, count, timeout, [&](const QvspRequest& r) { return r.command == command; });
}

size_t QvspFake::connectionCount() const { return m->server->connectionCount(); }

bool QvspFake::waitConnections(size_t count, std::chrono::milliseconds timeout) const {
    return kit::waitFor([&] { return m->server->connectionCount() >= count; }, timeout);
}

std::vector<std::chrono::steady_clock::time_point> QvspFake::connectionTimes() const {
    std::lock_guard<std::mutex> lock(m->mu);
    return m->accepted;
}

size_t QvspFake::framesSent() const { return m->frames.load(); }

std::vector<std::pair<int, std::chrono::steady_clock::time_point>> QvspFake::mediaSends() const {
    std::lock_guard<std::mutex> lock(m->mu);
    return m->mediaSends;
}

// Goes to the connection registered last. The lock is released before the send, so a slow split
// send does not hold up the request handler.
void QvspFake::sendRaw(const kit::Bytes& bytes, const kit::SplitPolicy& split) {
    std::shared_ptr<kit::Connection> c;
    {
        std::lock_guard<std::mutex> lock(m->mu);
        if (!m->conns.empty()) c = m->conns.back();
    }
    if (c) c->send(bytes, split);
}

void QvspFake::closeAll() {
    std::vector<std::shared_ptr<kit::Connection>> conns;
    {
        std::lock_guard<std::mutex> lock(m->mu);
        conns = m->conns;
    }
    for (auto& c : conns)
        if (c && c->isOpen()) c->close();
}

// Takes effect from the next request, while a running stream keeps the copy it started with. The
// stream file was read by the constructor, so a new streamPath changes nothing, and the login
// count is not reset.
void QvspFake::setConfig(const QvspFakeConfig& config) {
    std::lock_guard<std::mutex> lock(m->mu);
    m->cfg = config;
}

}  // namespace fakes
