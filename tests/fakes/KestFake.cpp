#include "KestFake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "DvripWire.h"  // the fakes' access-unit cutting

namespace fakes {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kKeyBase = 0x5A000000;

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

// A command-connection message: DIR 1 in replies, type, cmd, LEN, body.
kit::Bytes Reply(uint8_t type, uint8_t cmd, const kit::Bytes& body) {
    kit::ByteWriter w;
    w.u8(static_cast<uint8_t>(type << 1 | 1)).u8(cmd).le16(static_cast<uint16_t>(body.size())).bytes(body);
    return w;
}

uint32_t le32(const kit::Bytes& b, size_t at) { return kit::ByteReader(b).le32(at); }

}  // namespace

kit::Bytes KestPacket(uint8_t frameType, uint32_t time, const kit::Bytes& payload) {
    kit::ByteWriter w;
    w.u8(0).u8(0).u8(1).u8(0xC7).u8(frameType).zeros(4).le32(time).u8(frameType == 8 ? 2 : 0)
        .le32(static_cast<uint32_t>(payload.size())).bytes(payload);
    return w;
}

struct Conn {
    int fd = -1;
    std::mutex sendMutex;
    std::atomic<bool> open{true};
    bool send(const kit::Bytes& b, const kit::SplitPolicy& split = kit::SplitPolicy::Whole()) {
        std::lock_guard<std::mutex> lock(sendMutex);
        if (!open) return false;
        for (const auto& piece : split.split(b)) {
            size_t off = 0;
            while (off < piece.size()) {
                const ssize_t n = ::send(fd, piece.data() + off, piece.size() - off, MSG_NOSIGNAL);
                if (n <= 0) return false;
                off += static_cast<size_t>(n);
            }
            if (split.kind != kit::SplitPolicy::Kind::Whole) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    void shut() {
        open = false;
        ::shutdown(fd, SHUT_RDWR);
    }
};

struct KestFake::Impl {
    KestFakeConfig cfg;
    int cmdListen = -1, mediaListen = -1;
    uint16_t cmdPort = 0, mediaPort = 0;
    std::atomic<bool> stop{false};
    std::thread acceptThread;
    std::vector<std::thread> threads;
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<KestRequest> reqs;
    std::vector<kit::Bytes> mediaReqs;
    std::vector<std::shared_ptr<Conn>> conns;      // every connection, for shutdown
    std::shared_ptr<Conn> lastCommand;
    std::map<uint32_t, std::shared_ptr<Conn>> media;  // by key
    std::map<uint32_t, int> mode;                  // key -> 1 search, 2 playback
    std::map<uint32_t, std::shared_ptr<std::atomic<bool>>> liveStops;
    uint32_t nextKey = kKeyBase;
    std::atomic<uint64_t> videoSent{0};
    std::vector<kit::Bytes> units;  // video payloads
    std::vector<bool> idr;

    void loadStream() {
        if (!cfg.streamPath.empty()) {
            std::ifstream in(cfg.streamPath, std::ios::binary);
            kit::Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (const auto& u : dvrip::CutAccessUnits(file)) {
                units.emplace_back(file.begin() + static_cast<long>(u.offset), file.begin() + static_cast<long>(u.offset + u.length));
                idr.push_back(u.idr);
            }
        }
        if (units.empty()) {
            for (size_t i = 0; i < std::max<size_t>(cfg.syntheticFrames, 1); ++i) {
                kit::Bytes p(200 + (i * 37) % 900);
                for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(i * 7 + k);
                units.push_back(p);
                idr.push_back(i % 25 == 0);
            }
        }
    }

    kit::Bytes audioPayload(size_t i) const {
        kit::ByteWriter w;
        w.le16(0).u8(0).u8(0);  // block header: predictor and index
        for (size_t k = 0; k < cfg.audioPayload; ++k) w.u8(static_cast<uint8_t>(i + k * 3));
        return w;
    }

    kit::Bytes packetsFor(size_t i) const {
        const size_t u = i % units.size();
        kit::Bytes out = KestPacket(idr[u] ? 1 : 2, static_cast<uint32_t>(1 + i * 3600), units[u]);
        if (cfg.audio) {
            const kit::Bytes a = KestPacket(8, static_cast<uint32_t>(i * 40), audioPayload(i));
            out.insert(out.end(), a.begin(), a.end());
        }
        return out;
    }

    void run() {
        while (!stop) {
            pollfd p[2] = {{cmdListen, POLLIN, 0}, {mediaListen, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            for (int k = 0; k < 2; ++k) {
                if (!(p[k].revents & POLLIN)) continue;
                const int fd = ::accept4(k == 0 ? cmdListen : mediaListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto c = std::make_shared<Conn>();
                c->fd = fd;
                std::lock_guard<std::mutex> lock(mutex);
                conns.push_back(c);
                if (k == 0) {
                    lastCommand = c;
                    threads.emplace_back([this, c] { commandLoop(c); });
                } else {
                    const uint32_t key = nextKey++;
                    media[key] = c;
                    threads.emplace_back([this, c, key] { mediaLoop(c, key); });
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

    void commandLoop(std::shared_ptr<Conn> c) {
        kit::Bytes buf;
        while (readSome(*c, buf)) {
            while (buf.size() >= 4) {
                const uint8_t cmd = buf[1];
                size_t total = 4 + (buf[2] | buf[3] << 8);
                if (cmd == 0x48 && total == 4) total = 6;  // stop playback: LEN 0 and a 16-bit id
                if (buf.size() < total) break;
                kit::Bytes msg(buf.begin(), buf.begin() + static_cast<long>(total));
                buf.erase(buf.begin(), buf.begin() + static_cast<long>(total));
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    reqs.push_back({msg});
                }
                cv.notify_all();
                onCommand(*c, msg);
            }
        }
    }

    void onCommand(Conn& c, const kit::Bytes& m) {
        kit::ByteReader r(m);
        switch (m[1]) {
        case 0x18: {
            const bool ok = !cfg.checkCredentials || (r.text(4, 50) == cfg.user && r.text(54, 50) == cfg.password);
            if (cfg.answerLogin) c.send(Reply(0, 0x18, {static_cast<uint8_t>(ok ? 1 : 0), 0, 0, 0}), cfg.replySplit);
            break;
        }
        case 0x19: c.send(Reply(0, 0x19, {1, 0, 0, 0}), cfg.replySplit); break;
        case 0x05: {
            const uint32_t key = le32(m, 142);
            kit::ByteWriter w;
            w.bytes(Reply(0, 0x05, kit::Bytes(12, 0)));
            kit::Bytes rep = w;
            rep[9] = cfg.startLiveResult;
            rep[10] = cfg.connectId;
            rep.resize(std::min(rep.size(), cfg.startLiveReplyLength));
            if (rep.size() >= 4) rep[2] = static_cast<uint8_t>(rep.size() - 4), rep[3] = 0;
            c.send(rep, cfg.replySplit);
            if (cfg.startLiveResult != 0) startLive(key);
            break;
        }
        case 0x06:
            stopLive();
            c.send(Reply(0, 0x06, {1, 0, 0, 0}), cfg.replySplit);
            break;
        case 0x15:
            if (m.size() >= 5 && m[4] == 116) {
                kit::ByteWriter w;
                w.u8(5).u8(0x15).le16(12).u8(116).u8(3).le16(0).le32(0).le32(12 + 134);
                kit::Bytes rec(134, 0);
                rec[126] = cfg.deviceType;
                rec[127] = cfg.channels;
                w.bytes(rec);
                c.send(w, cfg.replySplit);
            }
            break;
        case 0x44: {
            const uint32_t key = le32(m, 20);
            {
                std::lock_guard<std::mutex> lock(mutex);
                mode[key] = 1;
            }
            c.send(kit::Bytes{1, 0x44, 1, 0, 1}, cfg.replySplit);
            break;
        }
        case 0x48:
            if (m.size() > 6) {
                const size_t n = m.size() - 9;
                const uint32_t key = le32(m, 5 + n);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    mode[key] = 2;
                }
                kit::ByteWriter w;
                w.u8(cfg.openResult).le16(cfg.playbackId);
                c.send(Reply(0, 0x48, w), cfg.replySplit);
            }
            break;
        default: break;
        }
    }

    void startLive(uint32_t key) {
        std::shared_ptr<Conn> c;
        auto flag = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = media.find(key);
            if (it == media.end()) return;
            c = it->second;
            liveStops[key] = flag;
        }
        std::lock_guard<std::mutex> lock(mutex);
        threads.emplace_back([this, c, flag] { liveLoop(c, flag); });
    }

    void stopLive() {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [k, f] : liveStops) *f = true;
    }

    void liveLoop(std::shared_ptr<Conn> c, std::shared_ptr<std::atomic<bool>> flag) {
        if (cfg.silentMedia) return;
        const auto start = Clock::now();
        for (size_t i = 0; !stop && !*flag; ++i) {
            if (!cfg.loop && i >= units.size()) break;
            if (cfg.closeMediaAfter && i >= cfg.closeMediaAfter) {
                c->shut();
                break;
            }
            kit::Bytes b = packetsFor(i);
            if (cfg.corruptLengthAt && i + 1 == cfg.corruptLengthAt)
                for (int k = 0; k < 4; ++k) b[14 + k] = static_cast<uint8_t>(cfg.corruptLength >> (8 * k));
            if (cfg.junkAfter && i >= cfg.junkAfter) b.assign(b.size(), 0x5A);
            if (cfg.garbageBetweenPackets) {
                const kit::Bytes junk = {0x00, 0x00, 0x01, 0x00, 0xC7, 0x55, 0x00, 0x00};
                b.insert(b.begin(), junk.begin(), junk.end());
            }
            if (!c->send(b, cfg.split)) break;
            ++videoSent;
            if (cfg.framesPerSecond > 0)
                std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>((i + 1) * 1e6 / cfg.framesPerSecond)));
        }
    }

    void mediaLoop(std::shared_ptr<Conn> c, uint32_t key) {
        kit::ByteWriter g;
        g.le32(0x11).le32(0x8003).le32(key).le16(0);
        c->send(g);
        kit::Bytes buf;
        uint32_t searchIndex = 0;
        size_t playFrame = 0;
        bool paused = false;
        while (readSome(*c, buf)) {
            while (true) {
                int md;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    md = mode.count(key) ? mode[key] : 0;
                }
                const size_t need = md == 1 ? 12 : md == 2 ? 16 : 0;
                if (need == 0 || buf.size() < need) break;
                kit::Bytes req(buf.begin(), buf.begin() + static_cast<long>(need));
                buf.erase(buf.begin(), buf.begin() + static_cast<long>(need));
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    mediaReqs.push_back(req);
                }
                cv.notify_all();
                if (md == 1) {
                    kit::ByteWriter data;
                    const size_t from = searchIndex * cfg.recordsPerReply;
                    for (size_t i = from; i < std::min(from + cfg.recordsPerReply, cfg.records.size()); ++i) {
                        const KestRecord& rec = cfg.records[i];
                        data.fixedText(rec.name, 256).le32(rec.type).le32(rec.size).le32(rec.start).le32(rec.end);
                    }
                    if (data.size() > 0) data.fill(cfg.extraRecordBytes, 0xAB);
                    ++searchIndex;
                    kit::ByteWriter w;
                    w.le32(le32(req, 0)).le32(0).le32(static_cast<uint32_t>(data.size())).bytes(data);
                    c->send(w, cfg.replySplit);
                } else {
                    const uint32_t seq = le32(req, 0), cmd = le32(req, 4), param = le32(req, 8);
                    kit::ByteWriter w;
                    if (cmd == 1) {
                        // The first Cmd 1 after a pause is the resume: it gets no answer.
                        if (paused) {
                            paused = false;
                            continue;
                        }
                        if (!cfg.answerData) continue;
                        kit::Bytes data;
                        for (size_t k = 0; k < cfg.framesPerData && playFrame < cfg.playbackFrames; ++k, ++playFrame) {
                            const kit::Bytes p = packetsFor(playFrame);
                            data.insert(data.end(), p.begin(), p.end());
                            ++videoSent;
                        }
                        w.le32(seq).le32(1).le32(0).le32(static_cast<uint32_t>(data.size())).bytes(data);
                    } else if (cmd == 3) {
                        paused = true;
                        if (!cfg.answerPause) continue;
                        w.le32(seq).le32(3).le32(0).le32(0);
                    } else if (cmd == 12) {
                        playFrame = cfg.playbackFrames * std::min<uint32_t>(param, 100) / 100;
                        w.le32(seq).le32(12).le32(param).le32(0);
                    } else if (cmd == 17) {
                        w.le32(seq).le32(17).le32(cfg.lengthSeconds).le32(0);
                    } else {
                        w.le32(seq).le32(cmd).le32(0).le32(0);
                    }
                    c->send(w, cfg.replySplit);
                }
            }
        }
    }
};

KestFake::KestFake(const FakeOptions& options, KestFakeConfig config) : m(std::make_unique<Impl>()) {
    m->cfg = std::move(config);
    m->cmdListen = listenOn(m->cfg.commandPort);
    if (m->cmdListen < 0) m->cmdListen = listenOn(0);  // the usual port is taken: any port
    m->mediaListen = listenOn(options.port);
    m->cmdPort = portOf(m->cmdListen);
    m->mediaPort = portOf(m->mediaListen);
    m->loadStream();
    m->acceptThread = std::thread([this] { m->run(); });
}

KestFake::~KestFake() {
    m->stop = true;
    if (m->acceptThread.joinable()) m->acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        for (auto& c : m->conns) c->shut();
        threads.swap(m->threads);
    }
    for (auto& t : threads) t.join();
    for (;;) {  // threads started while the others ended
        std::lock_guard<std::mutex> lock(m->mutex);
        if (m->threads.empty()) break;
        threads.swap(m->threads);
        for (auto& t : threads) t.join();
        threads.clear();
    }
    for (auto& c : m->conns) ::close(c->fd);
    ::close(m->cmdListen);
    ::close(m->mediaListen);
}

uint16_t KestFake::port() const { return m->mediaPort; }
uint16_t KestFake::commandPort() const { return m->cmdPort; }

std::vector<KestRequest> KestFake::requests() const {
    std::lock_guard<std::mutex> lock(m->mutex);
    return m->reqs;
}

std::vector<KestRequest> KestFake::requests(uint8_t cmd) const {
    std::vector<KestRequest> out;
    for (const auto& r : requests())
        if (r.cmd() == cmd) out.push_back(r);
    return out;
}

bool KestFake::waitRequests(uint8_t cmd, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m->mutex);
    return m->cv.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const auto& r : m->reqs) n += r.cmd() == cmd;
        return n >= count;
    });
}

std::vector<kit::Bytes> KestFake::mediaRequests() const {
    std::lock_guard<std::mutex> lock(m->mutex);
    return m->mediaReqs;
}

size_t KestFake::mediaConnections() const {
    std::lock_guard<std::mutex> lock(m->mutex);
    return m->media.size();
}

uint64_t KestFake::videoPacketsSent() const { return m->videoSent.load(); }

void KestFake::sendAlarm(uint32_t code, uint32_t channel, const kit::SplitPolicy& split) {
    kit::ByteWriter w;
    w.u8(1).u8(0x25).le16(12).le32(0).le32(code).le32(channel);
    sendCommandRaw(split.kind == kit::SplitPolicy::Kind::Whole ? kit::Bytes(w) : kit::Bytes{});
    if (split.kind != kit::SplitPolicy::Kind::Whole) {
        std::shared_ptr<Conn> c;
        {
            std::lock_guard<std::mutex> lock(m->mutex);
            c = m->lastCommand;
        }
        if (c) c->send(w, split);
    }
}

void KestFake::sendCommandRaw(const kit::Bytes& bytes) {
    if (bytes.empty()) return;
    std::shared_ptr<Conn> c;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        c = m->lastCommand;
    }
    if (c) c->send(bytes);
}

void KestFake::closeCommand() {
    std::lock_guard<std::mutex> lock(m->mutex);
    if (m->lastCommand) m->lastCommand->shut();
}

}  // namespace fakes
