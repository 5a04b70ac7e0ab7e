#include "ZsxwFake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "DvripWire.h"  // the fakes' access-unit cutting

namespace fakes {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFilePiece = 4096;

int listenOn(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

uint32_t digits(const std::string& s) {
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    return v;
}

// The 5 bytes of a PTS with the '0010' prefix and marker bits.
void putPts(kit::ByteWriter& w, uint64_t pts) {
    w.u8(static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)));
    w.be16(static_cast<uint16_t>(((pts >> 14) & 0xFFFE) | 1));
    w.be16(static_cast<uint16_t>(((pts << 1) & 0xFFFE) | 1));
}

struct Conn {
    std::atomic<int> fd{-1};
    std::mutex sendMutex;
    std::atomic<bool> open{true};
    bool send(const kit::Bytes& b, const kit::SplitPolicy& split = kit::SplitPolicy::Whole(),
              std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
        std::lock_guard<std::mutex> lock(sendMutex);
        if (!open) return false;
        for (const auto& piece : split.split(b)) {
            size_t off = 0;
            while (off < piece.size()) {
                const ssize_t n = ::send(fd, piece.data() + off, piece.size() - off, MSG_NOSIGNAL);
                if (n <= 0) return false;
                off += static_cast<size_t>(n);
            }
            if (split.kind != kit::SplitPolicy::Kind::Whole)
                std::this_thread::sleep_for(gap.count() > 0 ? std::chrono::microseconds(gap) : std::chrono::microseconds(200));
        }
        return true;
    }
    void shut() {
        open = false;
        const int f = fd.load();
        if (f >= 0) ::shutdown(f, SHUT_RDWR);
    }
    // Abortive close: the peer's next read fails.
    void reset() {
        std::lock_guard<std::mutex> lock(sendMutex);
        open = false;
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd.exchange(-1));
    }
};

}  // namespace

kit::Bytes PsPackHeader(uint64_t scr) {
    kit::ByteWriter w;
    w.u8(0).u8(0).u8(1).u8(0xBA);
    w.u8(static_cast<uint8_t>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03)));
    w.u8(static_cast<uint8_t>(scr >> 20));
    w.u8(static_cast<uint8_t>(((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03)));
    w.u8(static_cast<uint8_t>(scr >> 5));
    w.u8(static_cast<uint8_t>(((scr << 3) & 0xF8) | 0x04));
    w.u8(0x01);
    const uint32_t rate = 25200;  // 50-byte units per second
    w.u8(static_cast<uint8_t>(rate >> 14)).u8(static_cast<uint8_t>(rate >> 6)).u8(static_cast<uint8_t>(((rate & 0x3F) << 2) | 3));
    w.u8(0xF8);  // no stuffing
    return w;
}

kit::Bytes PsSystemHeader() {
    kit::ByteWriter w;
    w.u8(0).u8(0).u8(1).u8(0xBB).be16(9);
    w.u8(0x80).u8(0x62).u8(0x81).u8(0x04).u8(0xE1).u8(0xFF);
    w.u8(0xE0).u8(0xE0).u8(0xE8);  // video stream 0, buffer bound
    return w;
}

kit::Bytes PsStreamMap() {
    kit::ByteWriter body;
    body.u8(0x80).u8(0x01).be16(0);  // current, version 0, marker; no program info
    body.be16(4).u8(0x1B).u8(0xE0).be16(0);  // H.264 as stream E0
    kit::ByteWriter w;
    w.u8(0).u8(0).u8(1).u8(0xBC).be16(static_cast<uint16_t>(body.size() + 4)).bytes(body).le32(0);
    return w;
}

kit::Bytes PsPes(uint8_t streamId, const uint8_t* payload, size_t n, bool withPts, uint64_t pts) {
    kit::ByteWriter w;
    const size_t header = withPts ? 5 : 0;
    w.u8(0).u8(0).u8(1).u8(streamId).be16(static_cast<uint16_t>(3 + header + n));
    w.u8(0x80).u8(withPts ? 0x80 : 0x00).u8(static_cast<uint8_t>(header));
    if (withPts) putPts(w, pts);
    w.bytes(payload, n);
    return w;
}

kit::Bytes PsPicture(const kit::Bytes& picture, uint64_t pts, bool first, size_t limit, bool packBetween) {
    kit::ByteWriter w;
    w.bytes(PsPackHeader(pts));
    if (first) w.bytes(PsSystemHeader()).bytes(PsStreamMap());
    size_t at = 0;
    bool head = true;
    do {
        // 65535 is the most a PES length field holds: 3 + 5 + 65527 with the PTS.
        const size_t most = std::min(limit, head ? size_t(65527) : size_t(65532));
        const size_t n = std::min(most, picture.size() - at);
        if (!head && packBetween) w.bytes(PsPackHeader(pts + at));
        w.bytes(PsPes(0xE0, picture.data() + at, n, head, pts));
        at += n;
        head = false;
    } while (at < picture.size());
    return w;
}

struct ZsxwFake::Impl {
    ZsxwFakeConfig cfg;
    int ctrlListen = -1, mediaListen = -1;
    uint16_t ctrlPort = 0, mediaPort = 0;
    std::atomic<bool> stop{false};
    std::thread acceptThread;
    std::vector<std::thread> threads;
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<ZsxwPacket> pkts;
    std::vector<kit::Bytes> mediaReqs;
    std::vector<std::shared_ptr<Conn>> conns;
    std::shared_ptr<Conn> lastControl;
    std::atomic<uint64_t> sent{0};
    kit::Bytes stream;                 // the whole program stream of one pass
    std::vector<kit::Bytes> units;     // what one send carries: a wrapped picture or a file piece
    std::vector<kit::Bytes> pictures;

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
                for (size_t k = 0; k < 300 + (i * 37) % 900; ++k) p.u8(static_cast<uint8_t>(0x80 | (i + k)));
                pictures.push_back(p);
            }
        }
        for (size_t i = 0; i < pictures.size(); ++i) {
            units.push_back(PsPicture(pictures[i], 3600 * i, i == 0, cfg.pesPayloadLimit, cfg.packBetweenContinuations));
            stream.insert(stream.end(), units.back().begin(), units.back().end());
        }
    }

    void run() {
        while (!stop) {
            pollfd p[2] = {{ctrlListen, POLLIN, 0}, {mediaListen, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            for (int k = 0; k < 2; ++k) {
                if (!(p[k].revents & POLLIN)) continue;
                const int fd = ::accept4(k == 0 ? ctrlListen : mediaListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto c = std::make_shared<Conn>();
                c->fd = fd;
                std::lock_guard<std::mutex> lock(mutex);
                conns.push_back(c);
                if (k == 0) {
                    lastControl = c;
                    threads.emplace_back([this, c] { controlLoop(c); });
                } else {
                    threads.emplace_back([this, c] { mediaLoop(c); });
                }
            }
        }
    }

    bool readSome(Conn& c, kit::Bytes& buf) {
        while (!stop) {
            pollfd p{c.fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t tmp[4096];
            const ssize_t n = ::recv(c.fd, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.insert(buf.end(), tmp, tmp + n);
            return true;
        }
        return false;
    }

    void controlLoop(std::shared_ptr<Conn> c) {
        kit::Bytes buf;
        while (readSome(*c, buf)) {
            while (buf.size() >= 4) {
                const size_t total = 4 + (buf[2] | buf[3] << 8);
                if (buf.size() < total) break;
                kit::Bytes msg(buf.begin(), buf.begin() + static_cast<long>(total));
                buf.erase(buf.begin(), buf.begin() + static_cast<long>(total));
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    pkts.push_back({Clock::now(), msg});
                }
                cv.notify_all();
                onControl(*c, msg);
            }
        }
    }

    void onControl(Conn& c, const kit::Bytes& m) {
        kit::ByteReader r(m);
        switch (m[0]) {
        case 0x45: {
            if (!cfg.answerLogin) break;
            kit::Bytes reply = cfg.loginReply;
            if (reply.empty()) {
                const bool ok = r.be32(4) == digits(cfg.password);
                reply = kit::ByteWriter().u8(0x45).u8(0x01).u8(ok ? 0x00 : 0xFF).u8(ok ? 0x00 : 0x09).zeros(4);
            }
            c.send(reply);
            if (cfg.deviceInfoWithLogin) sendDeviceInfo(c);
            break;
        }
        case 0x46:
            if (cfg.answerDeviceInfo) sendDeviceInfo(c);
            break;
        case 0x0D:
            if (cfg.answerHeartbeats) c.send(kit::Bytes{0x0D, 0x00, 0x00, 0x00});
            break;
        default: break;
        }
    }

    void sendDeviceInfo(Conn& c) {
        {
            if (!cfg.junkBeforeInfo.empty()) {
                c.send(cfg.junkBeforeInfo);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            kit::ByteWriter rec;
            for (size_t i = 0; i < 80; ++i) rec.u8(static_cast<uint8_t>(0xA0 + i));  // an offset pattern
            const uint16_t port = static_cast<uint16_t>(cfg.mediaPortInInfo < 0 ? mediaPort : cfg.mediaPortInInfo);
            kit::Bytes record = rec;
            record[22] = static_cast<uint8_t>(port & 0xFF);
            record[23] = static_cast<uint8_t>(port >> 8);
            record[33] = static_cast<uint8_t>(cfg.channels);
            kit::ByteWriter w;
            w.u8(0x46).u8(0x03).le16(80).bytes(record);
            c.send(w, cfg.infoSplit, cfg.infoGap);
        }
    }

    void mediaLoop(std::shared_ptr<Conn> c) {
        kit::Bytes buf;
        while (buf.size() < 64 && readSome(*c, buf)) {
        }
        if (buf.size() < 64) return;
        kit::Bytes req(buf.begin(), buf.begin() + 64);
        {
            std::lock_guard<std::mutex> lock(mutex);
            mediaReqs.push_back(req);
        }
        cv.notify_all();
        kit::ByteReader r(req);
        const uint32_t crc = static_cast<uint32_t>(::crc32(0L, req.data(), 60));
        if (r.le32(0) != 0xDBFACE03u || r.le32(60) != crc || r.be32(4) != digits(cfg.password)) {
            c->shut();
            return;
        }
        if (cfg.silentMedia) {
            while (readSome(*c, buf)) {
            }
            return;
        }
        const auto start = Clock::now();
        for (size_t i = 0; !stop; ++i) {
            if (!cfg.loop && i >= units.size()) break;
            if (cfg.resetMediaAfter && i >= cfg.resetMediaAfter) {
                c->reset();
                return;
            }
            if (!c->send(units[i % units.size()], cfg.split)) break;
            ++sent;
            if (cfg.framesPerSecond > 0)
                std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>((i + 1) * 1e6 / cfg.framesPerSecond)));
        }
        // Keep the connection open until the client goes.
        while (readSome(*c, buf)) {
        }
    }
};

ZsxwFake::ZsxwFake(const FakeOptions& options, ZsxwFakeConfig config) : m(std::make_unique<Impl>()) {
    m->cfg = std::move(config);
    m->ctrlListen = listenOn(options.port);
    m->mediaListen = listenOn(0);
    m->ctrlPort = portOf(m->ctrlListen);
    m->mediaPort = portOf(m->mediaListen);
    m->load();
    m->acceptThread = std::thread([this] { m->run(); });
}

ZsxwFake::~ZsxwFake() {
    m->stop = true;
    if (m->acceptThread.joinable()) m->acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        for (auto& c : m->conns) c->shut();
        threads.swap(m->threads);
    }
    for (auto& t : threads) t.join();
    for (auto& c : m->conns)
        if (c->fd >= 0) ::close(c->fd);
    ::close(m->ctrlListen);
    ::close(m->mediaListen);
}

uint16_t ZsxwFake::port() const { return m->ctrlPort; }
uint16_t ZsxwFake::mediaPort() const { return m->mediaPort; }

std::vector<ZsxwPacket> ZsxwFake::packets() const {
    std::lock_guard<std::mutex> lock(m->mutex);
    return m->pkts;
}

std::vector<ZsxwPacket> ZsxwFake::packets(uint8_t cmd) const {
    std::vector<ZsxwPacket> out;
    for (const auto& p : packets())
        if (p.cmd() == cmd) out.push_back(p);
    return out;
}

bool ZsxwFake::waitPackets(uint8_t cmd, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m->mutex);
    return m->cv.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const auto& p : m->pkts) n += p.cmd() == cmd;
        return n >= count;
    });
}

std::vector<kit::Bytes> ZsxwFake::mediaRequests() const {
    std::lock_guard<std::mutex> lock(m->mutex);
    return m->mediaReqs;
}

bool ZsxwFake::waitMediaRequest(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m->mutex);
    return m->cv.wait_for(lock, timeout, [&] { return !m->mediaReqs.empty(); });
}

const kit::Bytes& ZsxwFake::stream() const { return m->stream; }
const std::vector<kit::Bytes>& ZsxwFake::pictures() const { return m->pictures; }
uint64_t ZsxwFake::unitsSent() const { return m->sent.load(); }

void ZsxwFake::closeControl() {
    std::lock_guard<std::mutex> lock(m->mutex);
    if (m->lastControl) m->lastControl->shut();
}

}  // namespace fakes
