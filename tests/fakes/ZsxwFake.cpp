/*
 * Plays a device with two loopback ports: a control port for login, device information and
 * heartbeats, and a media port that streams a program stream. Control bytes are reassembled into
 * packets, recorded, checked against the expected order and answered. Sending the device
 * information queues one permission for a media request, which the media side takes when a 64-byte
 * request arrives. A request with the right magic, checksum and password gets a sender thread of
 * its own that writes the prepared units. Requests out of order are flagged through the owner but
 * still processed, so a test sees both the flag and what follows.
 */
#include "ZsxwFake.h"

#include <pthread.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <deque>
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
// Pieces are cut by size alone, so a pack may straddle two of them: a 10000-byte file goes out as
// 4096, 4096 and 1808 bytes.
constexpr size_t kFilePiece = 4096;

// Between the pieces of a cut send, as a device's small writes come.
constexpr std::chrono::microseconds kPieceGap{200};

// Reads leading decimal digits and stops at the first other character: "12a4" gives 12, and an
// empty string or one that starts with a letter gives 0. Values beyond 32 bits wrap around.
uint32_t digits(const std::string& s) {
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    return v;
}

}  // namespace

// Work runs on the control server's thread, the media server's thread and one thread per stream.
// The mutex guards pkts, mediaReqs, threads and mediaAllowed. The vectors stream, units and
// pictures are filled by load() before either server starts and are only read afterwards, so
// senders use them without the lock.
struct ZsxwFake::Impl {
    ZsxwFakeConfig cfg;
    std::unique_ptr<kit::LoopbackServer> control, media;
    std::atomic<bool> stop{false};
    std::atomic<bool> frozen{false};
    std::vector<std::thread> threads;  // media senders, under mutex
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<ZsxwPacket> pkts;
    std::vector<kit::Bytes> mediaReqs;
    // Counts units over all media connections and all passes of a looped stream.
    std::atomic<uint64_t> sent{0};
    kit::Bytes stream;                 // the whole program stream of one pass
    std::vector<kit::Bytes> units;     // what one send carries: a wrapped picture or a file piece
    std::vector<kit::Bytes> pictures;
    // Received and not yet taken, by connection (server threads only).
    std::map<int, kit::Bytes> controlRx, mediaRx;
    // Where each control connection stands (control server thread only).
    struct ControlState {
        // Set as soon as a login packet is handled, even when cfg.answerLogin holds the reply
        // back.
        bool loginAnswered = false;
        // Also keeps a repeated device-information reply from queueing a second media permission
        // for the same connection.
        bool infoAnswered = false;
    };
    std::map<int, ControlState> controlState;
    // Media requests that a finished login and device-information exchange
    // allows, one each, by the control connection that made the exchange (under
    // mutex): the exchange is counted before its reply goes out, so a client
    // that waits for the reply always finds it counted. A control connection
    // that has closed allows nothing: its login has ended, as a device that
    // handles its connections apart sees it.
    std::deque<int> mediaAllowed;

    void flag(const char* what, int connection, const kit::Bytes& m) {
        char line[160];
        std::snprintf(line, sizeof line, "%s (connection %d, packet %02X %02X, %zu bytes)", what, connection,
                      m.empty() ? 0 : m[0], m.size() > 1 ? m[1] : 0, m.size());
        owner->flagMisordered(line);
    }
    ZsxwFake* owner = nullptr;

    // Leaves at least one unit in every case, which the modulo in streamTo relies on. A file that
    // opens with a pack header (00 00 01 BA) is sent as it stands and leaves pictures empty; other
    // content is cut into access units and wrapped picture by picture. With no path, an unreadable
    // file or no access unit found, synthetic pictures take over.
    void load() {
        kit::Bytes file;
        if (!cfg.streamPath.empty()) {
            std::ifstream in(cfg.streamPath, std::ios::binary);
            file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (file.size() >= 4 && file[0] == 0 && file[1] == 0 && file[2] == 1 && file[3] == 0xBA) {
            stream = file;
            for (size_t at = 0; at < file.size(); at += kFilePiece)
                units.emplace_back(file.begin() + static_cast<long>(at),
                                   file.begin() + static_cast<long>(std::min(file.size(), at + kFilePiece)));
            return;
        }
        for (const auto& u : dvrip::CutAccessUnits(file))
            pictures.emplace_back(file.begin() + static_cast<long>(u.offset), file.begin() + static_cast<long>(u.offset + u.length));
        if (pictures.empty()) {
            for (size_t i = 0; i < std::max<size_t>(cfg.syntheticFrames, 1); ++i) {
                kit::ByteWriter p;
                p.u8(0).u8(0).u8(0).u8(1).u8(i % 25 == 0 ? 0x65 : 0x41);
                // The high bit keeps every payload byte nonzero, so no false start code can appear
                // inside a picture. Lengths vary with the index: picture 0 has 300 payload bytes,
                // picture 1 has 337, and picture 25 has 325 because 925 wraps at 900.
                for (size_t k = 0; k < 300 + (i * 37) % 900; ++k) p.u8(static_cast<uint8_t>(0x80 | (i + k)));
                pictures.push_back(p);
            }
        }
        for (size_t i = 0; i < pictures.size(); ++i) {
            // The step of 3600 per picture is fixed and does not follow cfg.framesPerSecond, which
            // only paces the sending.
            units.push_back(PsPicture(pictures[i], 3600 * i, i == 0, cfg.pesPayloadLimit, cfg.packBetweenContinuations));
            stream.insert(stream.end(), units.back().begin(), units.back().end());
        }
    }

    static bool send(kit::Connection& c, const kit::Bytes& b, const kit::SplitPolicy& split = kit::SplitPolicy::Whole(),
                     std::chrono::microseconds gap = kPieceGap) {
        return c.send(b, split, gap);
    }

    void onControlBytes(kit::Connection& c, const kit::Bytes& piece) {
        kit::Bytes& buf = controlRx[c.index()];
        buf.insert(buf.end(), piece.begin(), piece.end());
        // One piece may hold part of a packet or several packets, so the loop takes out whole ones
        // and leaves the rest for the next call. Bytes 2 and 3 give the body length, low byte
        // first: 45 00 04 00 announces 4 body bytes, 8 in total.
        while (buf.size() >= 4) {
            const size_t total = 4 + (buf[2] | buf[3] << 8);
            if (buf.size() < total) break;
            kit::Bytes msg(buf.begin(), buf.begin() + static_cast<long>(total));
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(total));
            {
                // The lock ends with this block because onControl may reach sendDeviceInfo, which
                // takes the same non-recursive mutex. Recording comes before the frozen check, so
                // a frozen fake still logs what arrives.
                std::lock_guard<std::mutex> lock(mutex);
                pkts.push_back({c.arrivedAt(), msg});
            }
            cv.notify_all();
            onControl(c, msg);
        }
    }

    // The body length each control packet of the table has.
    static bool lengthFits(uint8_t cmd, size_t body) {
        switch (cmd) {
        case 0x45: return body == 4;
        case 0x46: return body == 0;
        case 0x0D: return body == 4 || body == 0;
        case 0x47: return body == 3;
        default: return false;
        }
    }

    // The checks only flag; the switch runs regardless. Reading m[0] needs no guard because
    // onControlBytes passes on packets of at least 4 bytes.
    void onControl(kit::Connection& c, const kit::Bytes& m) {
        if (frozen) return;
        kit::ByteReader r(m);
        ControlState& st = controlState[c.index()];
        if (!lengthFits(m[0], m.size() - 4)) flag("control packet whose header the table does not have", c.index(), m);
        if (m[0] == 0x46 && !st.loginAnswered) flag("device-information request before the login", c.index(), m);
        if ((m[0] == 0x0D || m[0] == 0x47) && !st.infoAnswered)
            flag("control packet before the login and device-information exchange", c.index(), m);
        switch (m[0]) {
        case 0x45: {
            st.loginAnswered = true;  // a refused login still leads to the information request
            if (!cfg.answerLogin) break;
            kit::Bytes reply = cfg.loginReply;
            if (reply.empty()) {
                // The password travels as a big-endian number right after the 4-byte header:
                // "1234" arrives as 00 00 04 D2.
                const bool ok = r.be32(4) == digits(cfg.password);
                reply = kit::ByteWriter().u8(0x45).u8(0x01).u8(ok ? 0x00 : 0xFF).u8(ok ? 0x00 : 0x09).zeros(4);
            }
            send(c, reply);
            // Sent after a refused login too. A later 0x46 request is answered again, but adds no
            // further media permission.
            if (cfg.deviceInfoWithLogin) sendDeviceInfo(c, st);
            break;
        }
        case 0x46:
            if (cfg.answerDeviceInfo && st.loginAnswered) sendDeviceInfo(c, st);
            break;
        case 0x0D:
            if (cfg.answerHeartbeats) send(c, kit::Bytes{0x0D, 0x00, 0x00, 0x00});
            break;
        default: break;
        }
    }

    // The permission is queued before anything is sent, and the lock is released at the end of
    // that block so that no send or sleep happens while holding it.
    void sendDeviceInfo(kit::Connection& c, ControlState& st) {
        if (!st.infoAnswered) {
            st.infoAnswered = true;
            std::lock_guard<std::mutex> lock(mutex);
            mediaAllowed.push_back(c.index());
        }
        {
            if (!cfg.junkBeforeInfo.empty()) {
                send(c, cfg.junkBeforeInfo);
                // The pause makes it likely that the client reads the junk apart from the record.
                // It holds up this server thread meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            kit::ByteWriter rec;
            // Yields A0 to EF, all different, so a misplaced read shows which offset it came from.
            for (size_t i = 0; i < 80; ++i) rec.u8(static_cast<uint8_t>(0xA0 + i));  // an offset pattern
            const uint16_t port = static_cast<uint16_t>(cfg.mediaPortInInfo < 0 ? media->port() : cfg.mediaPortInInfo);
            kit::Bytes record = rec;
            // Offsets count from the record, not the packet, whose header adds 4. The port is
            // stored low byte first: 8000 (0x1F40) becomes 40 1F. A negative cfg.mediaPortInInfo
            // selects the real media port.
            record[22] = static_cast<uint8_t>(port & 0xFF);
            record[23] = static_cast<uint8_t>(port >> 8);
            record[33] = static_cast<uint8_t>(cfg.channels);
            kit::ByteWriter w;
            w.u8(0x46).u8(0x03).le16(80).bytes(record);
            send(c, w, cfg.infoSplit, cfg.infoGap.count() > 0 ? std::chrono::microseconds(cfg.infoGap) : kPieceGap);
        }
    }

    // The first 64 bytes are the media request; what follows is read and let be.
    void onMediaBytes(kit::Connection& c, const kit::Bytes& piece) {
        kit::Bytes& buf = mediaRx[c.index()];
        // Once 64 bytes are in, a connection has made its one request and later bytes are dropped
        // here, so no second stream can start on it.
        if (buf.size() >= 64) return;
        buf.insert(buf.end(), piece.begin(), piece.end());
        if (buf.size() < 64) return;
        kit::Bytes req(buf.begin(), buf.begin() + 64);
        {
            std::lock_guard<std::mutex> lock(mutex);
            mediaReqs.push_back(req);
        }
        cv.notify_all();
        bool allowed = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Permissions of control connections that have gone are discarded until a live one is
            // found, and that one is used up as well. With connections 0 (closed) and 1 (open)
            // queued, one request empties the queue and a second would be flagged.
            while (!mediaAllowed.empty() && !allowed) {
                const auto login = control->connection(static_cast<size_t>(mediaAllowed.front()));
                allowed = login && !login->peerShutDown();
                mediaAllowed.pop_front();
            }
        }
        if (!allowed) flag("media request before the login and device-information exchange", c.index(), req);
        if (frozen) return;
        kit::ByteReader r(req);
        const uint32_t crc = static_cast<uint32_t>(::crc32(0L, req.data(), 60));
        // The checksum covers bytes 0 to 59 and is stored little-endian in the last four; the
        // magic is little-endian too, while the password is big-endian as in the login.
        if (r.le32(0) != 0xDBFACE03u || r.le32(60) != crc || r.be32(4) != digits(cfg.password)) {
            c.close();
            return;
        }
        if (cfg.silentMedia) return;
        auto link = media->connection(static_cast<size_t>(c.index()));
        std::lock_guard<std::mutex> lock(mutex);
        // Testing stop under the mutex pairs with the destructor, which sets it under the same
        // mutex: no thread is added once shutdown has begun. The lambda captures link by value
        // because the handler's reference c need not outlast this call.
        if (!stop) threads.emplace_back([this, link] { streamTo(*link); });
    }

    void streamTo(kit::Connection& c) {
        pthread_setname_np(pthread_self(), "fake-stream");  // benchmarks leave fake threads out of their figures
        const auto start = Clock::now();
        for (size_t i = 0; !stop && !frozen; ++i) {
            if (!cfg.loop && i >= units.size()) break;
            // Zero turns the reset off. A value of 3 sends units 0, 1 and 2, then resets. Without
            // cfg.loop the end of the units is tested first, so a stream of exactly 3 units ends
            // with no reset.
            if (cfg.resetMediaAfter && i >= cfg.resetMediaAfter) {
                c.reset();
                return;
            }
            if (!send(c, units[i % units.size()], cfg.split)) break;
            ++sent;
            // Deadlines are counted from the start, so slow sends do not add up to drift. At 25
            // per second unit 0 goes at once, unit 1 after 40 ms, unit 2 after 80 ms; a late
            // sender catches up without sleeping. For a program stream file the rate counts file
            // pieces, not pictures.
            if (cfg.framesPerSecond > 0)
                std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>((i + 1) * 1e6 / cfg.framesPerSecond)));
        }
        // The connection stays open until the client goes.
    }
};

// Both servers are created deferred so that their handlers run only after load() has filled the
// units and owner is set, and so that the media port exists before a control reply names it.
ZsxwFake::ZsxwFake(const FakeOptions& options, ZsxwFakeConfig config) : m(std::make_unique<Impl>()) {
    m->cfg = std::move(config);
    m->control = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{}, options.port);
    m->media = std::make_unique<kit::LoopbackServer>(kit::LoopbackServer::Deferred{});
    m->load();
    m->owner = this;
    Impl* impl = m.get();
    m->control->start([impl](kit::Connection& c, const kit::Bytes& p) { impl->onControlBytes(c, p); });
    m->media->start([impl](kit::Connection& c, const kit::Bytes& p) { impl->onMediaBytes(c, p); });
}

ZsxwFake::~ZsxwFake() {
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        m->stop = true;  // no sender starts after this
    }
    m->control->closeAll();
    m->media->closeAll();
    JoinTaken(m->mutex, m->threads);
    // A handler still running on a server's thread reaches both servers through
    // these pointers (the device information names the media port, a media request
    // looks up its connection): each server's destructor joins its thread before
    // any pointer is cleared.
    delete m->control.get();
    // After the deletes, release() lets go of the pointers without deleting twice. A plain reset()
    // would clear each pointer before running the destructor, which is what a running handler must
    // not meet.
    delete m->media.get();
    (void)m->control.release();
    (void)m->media.release();
}

uint16_t ZsxwFake::port() const { return m->control->port(); }
uint16_t ZsxwFake::mediaPort() const { return m->media->port(); }

std::vector<ZsxwPacket> ZsxwFake::packets() const { return Logged(m->mutex, m->pkts); }

std::vector<ZsxwPacket> ZsxwFake::packets(uint8_t cmd) const {
    return Logged(m->mutex, m->pkts, [&](const ZsxwPacket& p) { return p.cmd() == cmd; });
}

bool ZsxwFake::waitPackets(uint8_t cmd, size_t count, std::chrono::milliseconds timeout) const {
    return WaitLogged(m->mutex, m->cv, m->pkts, count, timeout, [&](const ZsxwPacket& p) { return p.cmd() == cmd; });
}

std::vector<kit::Bytes> ZsxwFake::mediaRequests() const {
    std::lock_guard<std::mutex> lock(m->mutex);
    return m->mediaReqs;
}

// Returns true at once if any request was already recorded, and false when the timeout passes
// without one.
bool ZsxwFake::waitMediaRequest(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m->mutex);
    return m->cv.wait_for(lock, timeout, [&] { return !m->mediaReqs.empty(); });
}

const kit::Bytes& ZsxwFake::stream() const { return m->stream; }
const std::vector<kit::Bytes>& ZsxwFake::pictures() const { return m->pictures; }
uint64_t ZsxwFake::unitsSent() const { return m->sent.load(); }

// The flag goes up before the connections are stalled, so handlers and senders stop at their next
// check. It also covers connections made later, which this loop does not reach.
void ZsxwFake::freeze() {
    m->frozen = true;
    for (kit::LoopbackServer* server : {m->control.get(), m->media.get()})
        for (size_t i = 0; i < server->connectionCount(); ++i)
            if (auto c = server->connection(i)) c->stall();
}

std::shared_ptr<kit::Connection> ZsxwFake::controlConnection(size_t index) const {
    return m->control->waitConnection(index);
}

// Closes the most recently made control connection only, and does nothing when there has been
// none.
void ZsxwFake::closeControl() {
    if (const size_t n = m->control->connectionCount())
        if (auto c = m->control->connection(n - 1)) c->close();
}

}  // namespace fakes
