/*
 * Runs a rendezvous server, a lossy NAT and a pairing relay on real UDP sockets. The server and
 * the relay each hand their socket to a UdpLoop, whose thread reads a datagram, runs the handler
 * on it and sends the answers, at once or after a delay. The NAT polls a changing set of sockets,
 * so it has a thread and loop of its own. Test threads change settings and read counters while
 * these threads run, so shared state sits behind a mutex in each Impl. Helpers that lock that
 * mutex themselves must be called without it, which is why the handlers lock in short blocks and
 * send afterwards.
 */
#include "P2pFakes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "RequestLog.h"

namespace fakes {
namespace {

using Clock = std::chrono::steady_clock;
using kit::ByteReader;
using kit::ByteWriter;
using kit::Bytes;

constexpr uint16_t kMagic = 0x2012;

std::string ipText(const sockaddr_in& a) {
    char b[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, b, sizeof b);
    return b;
}

// Compares just the IP and port, the parts that identify a peer; the NAT and the relay look
// addresses up with it.
bool operator==(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// One UDP socket served by one thread; sends may be delayed.
class UdpLoop {
public:
    using Handler = std::function<void(const Bytes&, const sockaddr_in&)>;
    // Binds here rather than in start(), so port() is valid before the thread runs. With port 0
    // the kernel picks a free one, which getsockname() then reads back.
    UdpLoop(const std::string& ip, uint16_t port) {
        m_sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        if (m_sock < 0 || ::bind(m_sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("p2p fake: cannot bind " + ip);
        socklen_t len = sizeof a;
        ::getsockname(m_sock, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        if (::pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("p2p fake: pipe");
    }
    ~UdpLoop() { stop(); }
    // The handler is stored before the thread exists, so the thread can read it without a lock. It
    // runs on that thread, one datagram at a time.
    void start(Handler h) {
        m_handler = std::move(h);
        m_thread = std::thread([this] { run(); });
    }
    // Wakes the thread through the pipe and joins it before closing the descriptors it polls. A
    // second call does nothing, as the thread is no longer joinable and the descriptors are -1;
    // the destructor relies on this after an owner's explicit stop. Delayed datagrams still queued
    // are discarded.
    void stop() {
        if (m_thread.joinable()) {
            const char one = 1;
            (void)!::write(m_wake[1], &one, 1);
            m_thread.join();
        }
        if (m_sock >= 0) ::close(m_sock);
        if (m_wake[0] >= 0) ::close(m_wake[0]), ::close(m_wake[1]);
        m_sock = m_wake[0] = m_wake[1] = -1;
    }
    uint16_t port() const { return m_port; }
    // Without a delay the datagram leaves on the caller's thread. With one it is queued for the
    // loop thread, so a later undelayed send overtakes it.
    void send(const Bytes& b, const sockaddr_in& to, int delayMs = 0) {
        if (delayMs <= 0) {
            ::sendto(m_sock, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            return;
        }
        std::lock_guard<std::mutex> lk(m_mu);
        m_later.push_back({Clock::now() + std::chrono::milliseconds(delayMs), b, to});
    }

private:
    struct Later {
        Clock::time_point due;
        Bytes bytes;
        sockaddr_in to;
    };
    // Moves the due datagrams out under the lock and sends them after releasing it, so socket
    // calls do not hold up threads that queue more. Datagrams due in the same pass go out in the
    // order they were queued, not by due time.
    void flushDue() {
        std::vector<Later> due;
        {
            std::lock_guard<std::mutex> lk(m_mu);
            const auto now = Clock::now();
            for (auto it = m_later.begin(); it != m_later.end();) {
                if (it->due <= now) {
                    due.push_back(std::move(*it));
                    it = m_later.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // The delay defaults to 0 here, so these go to the socket and not back into the queue.
        for (const Later& l : due) send(l.bytes, l.to);
    }
    void run() {
        uint8_t buf[65536];
        while (true) {
            // The 5 ms timeout lets queued sends go out on an idle socket: one due just after a
            // pass waits about 5 ms more. On a timeout both revents stay 0 and the loop goes round
            // again.
            pollfd p[2] = {{m_sock, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            ::poll(p, 2, 5);
            if (p[1].revents) return;
            flushDue();
            if (!(p[0].revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // MSG_DONTWAIT keeps the thread from blocking, deaf to stop(), if the reported
            // datagram turns out not to be there. A result of 0 is a valid empty datagram and does
            // reach the handler.
            const ssize_t n = ::recvfrom(m_sock, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            m_handler(Bytes(buf, buf + n), from);
        }
    }
    int m_sock = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_port = 0;
    Handler m_handler;
    std::thread m_thread;
    std::mutex m_mu;
    std::vector<Later> m_later;
};

}  // namespace

// ---- rendezvous server ----

struct P2pServerFake::Impl {
    P2pServerConfig config;
    UdpLoop loop;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<P2pDatagram> received;
    std::map<std::string, sockaddr_in> online;  // id -> main socket address
    std::map<std::string, Bytes> attached;
    struct Reply {
        int32_t found;
        std::string text;
        Bytes data;
    };
    // What 1010 queries are answered from, filled by setAttachReply(). It is separate from
    // attached, so parameters stored by a 1008 do not show up in a 1011 by themselves.
    std::map<std::string, Reply> replies;
    std::string misIp;
    uint16_t misPort = 0;
    std::function<sockaddr_in(const sockaddr_in&)> map;
    int nextId = 1;
    LossyConfig lossy;  // under mu, with its generator
    std::mt19937 rng{1};
    size_t dropped = 0;

    Impl(const FakeOptions& o, P2pServerConfig c) : config(std::move(c)), loop("127.0.0.1", o.port) {}

    // Whether the next datagram, in or out, is lost.
    bool lose() {
        std::lock_guard<std::mutex> lk(mu);
        // With dropPercent 30 the draws 0 to 29 lose the datagram and 30 to 99 let it through.
        // While loss is off no number is drawn, so the seeded sequence does not advance.
        if (lossy.dropPercent <= 0 || static_cast<int>(rng() % 100) >= lossy.dropPercent) return false;
        ++dropped;
        return true;
    }
    // Loss is decided when the datagram is handed over, not when its delay ends. lose() locks mu,
    // so the caller must not hold it.
    void send(const Bytes& b, const sockaddr_in& to, int delay) {
        if (!lose()) loop.send(b, to, delay);
    }
};

P2pServerFake::P2pServerFake(const FakeOptions& options, P2pServerConfig config)
    : m(std::make_unique<Impl>(options, std::move(config))) {
    // The atomic is what each 1003 reports; the config supplies just its first value. It is set
    // before the loop starts so that the first heartbeat already sees it.
    period = m->config.period;
    m->loop.start([this](const Bytes& b, const sockaddr_in& from) {
        if (m->lose()) return;
        ByteReader r(b);
        P2pDatagram d;
        d.bytes = b;
        d.from = from;
        d.at = Clock::now();
        // A short datagram or one without the magic keeps id 0, so it matches no case below but is
        // still recorded.
        if (b.size() >= 4 && r.le16(0) == kMagic) d.id = r.le16(2);
        // Recorded once handled, so a waiter sees what the datagram did.
        struct Record {
            Impl* m;
            P2pDatagram& d;
            // Runs on whichever way the handler ends, including the early breaks for short
            // datagrams. It locks mu, so no case may still hold the lock when it leaves the
            // switch.
            ~Record() {
                {
                    std::lock_guard<std::mutex> lk(m->mu);
                    m->received.push_back(d);
                }
                m->cv.notify_all();
            }
        } record{m.get(), d};
        // Read once, so the answer and the forward of one 1004 get the same delay even if a test
        // changes it meanwhile.
        const int delay = delayMs.load();
        switch (d.id) {
        case 1006: {  // id request -> 1007
            std::string id;
            {
                std::lock_guard<std::mutex> lk(m->mu);
                // Counts requests, not clients: with the default prefix the first gets AUTO1, and
                // asking again from the same address gives AUTO2.
                id = m->config.idPrefix + std::to_string(m->nextId++);
            }
            m->send(ByteWriter().le16(kMagic).le16(1007).fixedText(id, 100), from, delay);
            break;
        }
        case 1002: {  // heartbeat -> 1003
            // 4 bytes of magic and message id, then the 100-byte id field.
            if (b.size() < 104) break;
            const std::string id = r.text(4, 100);
            {
                std::lock_guard<std::mutex> lk(m->mu);
                // Done even when heartbeats go unanswered. A heartbeat from another address moves
                // the id there, and nothing takes an id offline again.
                m->online[id] = from;
            }
            if (answerHeartbeats)
                m->send(ByteWriter().le16(kMagic).le16(1003).le32(static_cast<uint32_t>(period.load())), from, delay);
            break;
        }
        case 1000: {  // address query -> 1001 with the source address
            if (!answerAddrQueries) break;
            std::string ip = ipText(from);
            uint16_t port = ntohs(from.sin_port);
            // Copied under the lock but called outside it, so a callback that takes locks of its
            // own, or calls back into this fake, cannot deadlock on mu.
            std::function<sockaddr_in(const sockaddr_in&)> map;
            {
                std::lock_guard<std::mutex> lk(m->mu);
                map = m->map;
            }
            if (map) {
                const sockaddr_in out = map(from);
                ip = ipText(out);
                port = ntohs(out.sin_port);
            }
            {
                std::lock_guard<std::mutex> lk(m->mu);
                // Checked after the map so that it overrides the mapped address. With misPort 0
                // just the IP is replaced, and the port found so far stays.
                if (!m->misIp.empty()) {
                    ip = m->misIp;
                    if (m->misPort) port = m->misPort;
                }
            }
            m->send(ByteWriter().le16(kMagic).le16(1001).fixedText(ip, 16).le16(port), from, delay);
            break;
        }
        case 1004: {  // connect: answer 1005, pass on to the peer named in dest
            // Fields read or written here: msgid at 4, the destination id at 108, its msgid at
            // 328, and the relay's IP at 332 with its port at 348.
            if (b.size() < 352) break;
            const uint32_t msgid = r.le32(4);
            const std::string dest = r.text(108, 100);
            const uint32_t destMsgid = r.le32(328);
            sockaddr_in peer{};
            bool isOnline = false;
            std::string relayIp;
            uint16_t relayPort = 0;
            {
                std::lock_guard<std::mutex> lk(m->mu);
                auto it = m->online.find(dest);
                isOnline = it != m->online.end();
                if (isOnline) peer = it->second;
                relayIp = m->config.relayIp;
                relayPort = m->config.relayPort;
            }
            // -1 when refused or when the peer has sent no heartbeat, 1 when the request carries a
            // zero destination msgid, 2 when it carries one. A positive value is also what allows
            // forwarding below.
            const int32_t ret = refuseConnects || !isOnline ? -1 : (destMsgid == 0 ? 1 : 2);
            if (answerConnects)
                m->send(ByteWriter().le16(kMagic).le16(1005).le32(msgid).le32(static_cast<uint32_t>(ret)), from,
                             delay);
            if (ret > 0 && forwardConnects) {
                Bytes fwd = b;
                // The size check above means this can only shorten: bytes past 352 are not passed
                // on.
                fwd.resize(352);
                // Overwrites 18 bytes, 332 to 349. Without a relay port the sender's own bytes
                // there go through unchanged.
                if (relayPort > 0) {
                    ByteWriter relay;
                    relay.fixedText(relayIp, 16).le16(relayPort);
                    std::copy(relay.data().begin(), relay.data().end(), fwd.begin() + 332);
                }
                m->send(fwd, peer, delay);
            }
            break;
        }
        case 1008: {  // attached parameters -> 1009
            if (b.size() < 108) break;
            const std::string id = r.text(4, 100);
            const uint32_t n = r.le32(104);
            // Compared by subtraction because 108 + n could wrap in 32 bits. The size check above
            // keeps the subtraction itself from wrapping. A datagram whose data is cut short gets
            // no 1009.
            if (n > b.size() - 108) break;
            {
                std::lock_guard<std::mutex> lk(m->mu);
                m->attached[id] = r.slice(108, n);
            }
            m->send(ByteWriter().le16(kMagic).le16(1009), from, delay);
            break;
        }
        case 1010: {  // attached-parameter query -> 1011
            if (b.size() < 104) break;
            const std::string id = r.text(4, 100);
            // An id without a set reply still gets a 1011, with found 0, an empty text and no
            // data.
            Impl::Reply rep{0, "", {}};
            {
                std::lock_guard<std::mutex> lk(m->mu);
                auto it = m->replies.find(id);
                if (it != m->replies.end()) rep = it->second;
            }
            m->send(ByteWriter()
                             .le16(kMagic)
                             .le16(1011)
                             .fixedText(id, 100)
                             .le32(static_cast<uint32_t>(rep.found))
                             .fixedText(rep.text, 36)
                             .le32(static_cast<uint32_t>(rep.data.size()))
                             .bytes(rep.data),
                         from, delay);
            break;
        }
        default:
            break;
        }
    });
}

// Stops the thread while the members its handler uses still exist. Impl declares loop before its
// mutex and containers, so they would be destroyed ahead of it if its own destructor did the
// stopping.
P2pServerFake::~P2pServerFake() { m->loop.stop(); }

uint16_t P2pServerFake::port() const { return m->loop.port(); }

void P2pServerFake::misreport(const std::string& ip, uint16_t port) {
    std::lock_guard<std::mutex> lk(m->mu);
    m->misIp = ip;
    m->misPort = port;
}

void P2pServerFake::mapAddresses(std::function<sockaddr_in(const sockaddr_in&)> map) {
    std::lock_guard<std::mutex> lk(m->mu);
    m->map = std::move(map);
}

void P2pServerFake::setRelay(const std::string& ip, uint16_t port) {
    std::lock_guard<std::mutex> lk(m->mu);
    m->config.relayIp = ip;
    m->config.relayPort = port;
}

void P2pServerFake::setAttachReply(const std::string& id, int32_t found, const std::string& text, const Bytes& data) {
    std::lock_guard<std::mutex> lk(m->mu);
    m->replies[id] = {found, text, data};
}

// Empty bytes come back both for an unknown id and for one stored with no data.
Bytes P2pServerFake::attached(const std::string& id) const {
    std::lock_guard<std::mutex> lk(m->mu);
    auto it = m->attached.find(id);
    return it == m->attached.end() ? Bytes{} : it->second;
}

std::vector<P2pDatagram> P2pServerFake::received() const {
    std::lock_guard<std::mutex> lk(m->mu);
    return m->received;
}

size_t P2pServerFake::count(uint16_t id) const {
    std::lock_guard<std::mutex> lk(m->mu);
    size_t n = 0;
    for (const auto& d : m->received) n += d.id == id;
    return n;
}

bool P2pServerFake::waitCount(uint16_t id, size_t n, std::chrono::milliseconds timeout) const {
    return WaitLogged(m->mu, m->cv, m->received, n, timeout, [&](const P2pDatagram& d) { return d.id == id; });
}

// Datagrams received before the call count too, as the scan starts at index 0. The index outlives
// each wake-up, so a record is tested once; this works because received only grows. The predicate
// runs with mu held and must not call this fake's locking methods.
bool P2pServerFake::waitAny(const std::function<bool(const P2pDatagram&)>& predicate,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(m->mu);
    size_t seen = 0;
    return m->cv.wait_for(lk, timeout, [&] {
        for (; seen < m->received.size(); ++seen)
            if (predicate(m->received[seen])) return true;
        return false;
    });
}

// Goes straight to the loop, past the seeded loss and the configured delay.
void P2pServerFake::sendRaw(const Bytes& bytes, const sockaddr_in& to) { m->loop.send(bytes, to); }

void P2pServerFake::setLossy(const LossyConfig& lossy) {
    std::lock_guard<std::mutex> lk(m->mu);
    m->lossy = lossy;
    // Restarts the sequence, so the same seed and the same order of datagrams give the same
    // losses. The dropped count carries on.
    m->rng.seed(lossy.seed);
}

size_t P2pServerFake::dropped() const {
    std::lock_guard<std::mutex> lk(m->mu);
    return m->dropped;
}

sockaddr_in P2pServerFake::mainAddress(const std::string& id) const {
    std::lock_guard<std::mutex> lk(m->mu);
    auto it = m->online.find(id);
    return it == m->online.end() ? sockaddr_in{} : it->second;
}

// ---- lossy NAT ----

struct P2pLossyNatFake::Impl {
    static constexpr size_t kCap = 128;  // outside sockets kept; the oldest go first
    struct Mapping {
        sockaddr_in inside{};
        sockaddr_in outside{};
        int sock = -1;
        // Stamp from clock, a counter rather than a time; the smallest marks the mapping to evict.
        // Looking a mapping up through mapLocked() renews it, but being the target of a datagram
        // does not.
        uint64_t used = 0;
    };
    std::string ip;
    mutable std::mutex mu;
    std::vector<Mapping> maps;
    LossyConfig lossy;
    std::mt19937 rng;
    uint64_t clock = 0;
    size_t forwarded = 0, dropped = 0;
    int wake[2] = {-1, -1};
    std::atomic<bool> done{false};
    std::thread thread;

    // The pointer goes into maps and is valid until that vector next changes.
    Mapping* byInside(const sockaddr_in& a) {
        for (Mapping& x : maps)
            if (x.inside == a) return &x;
        return nullptr;
    }
    // Under mu.
    Mapping& mapLocked(const sockaddr_in& inside) {
        if (Mapping* x = byInside(inside)) {
            x->used = ++clock;
            return *x;
        }
        // With 128 mappings present, a new inside address closes the least recently used one. Its
        // outside address then stops working, and the same inside address would get a fresh socket
        // at its next use.
        if (maps.size() >= kCap) {
            auto oldest = std::min_element(maps.begin(), maps.end(), [](const Mapping& a, const Mapping& b) { return a.used < b.used; });
            ::close(oldest->sock);
            maps.erase(oldest);
        }
        Mapping x;
        x.inside = inside;
        x.sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // The port stays 0, so the kernel picks a distinct one for each mapping, read back below
        // as the outside address.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        if (x.sock < 0 || ::bind(x.sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("p2p nat fake: cannot bind " + ip);
        socklen_t len = sizeof a;
        ::getsockname(x.sock, reinterpret_cast<sockaddr*>(&a), &len);
        x.outside = a;
        x.used = ++clock;
        maps.push_back(x);
        const char one = 1;
        (void)!::write(wake[1], &one, 1);  // the loop polls the new socket too
        return maps.back();
    }
    void run() {
        uint8_t buf[65536];
        while (!done) {
            // Rebuilt on each pass because mappings come and go. Slot 0 is the wake pipe and
            // sockets start at 1. The lock covers the copy but not poll(), which would otherwise
            // block outside() for up to 100 ms.
            std::vector<pollfd> fds{{wake[0], POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lk(mu);
                for (const Mapping& x : maps) fds.push_back({x.sock, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                char drain[64];
                // The pipe is non-blocking, so this ends once it is empty. Bytes left in it would
                // make the following polls return at once.
                while (::read(wake[0], drain, sizeof drain) > 0) {
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) continue;
                std::lock_guard<std::mutex> lk(mu);
                // The mapping may have gone (and its descriptor been reused) meanwhile.
                const Mapping* to = nullptr;
                for (const Mapping& x : maps)
                    if (x.sock == fds[i].fd) to = &x;
                if (!to) continue;
                // Copied because mapLocked() below may add or evict a mapping, which would leave
                // the pointer to this one dangling.
                const sockaddr_in inside = to->inside;
                // Decided before the sender is mapped, so a lost datagram neither creates nor
                // renews its mapping.
                if (lossy.dropPercent > 0 && static_cast<int>(rng() % 100) < lossy.dropPercent) {
                    ++dropped;
                    continue;
                }
                // Sending from the sender's own outside socket gives the receiver a source address
                // that it can answer through the NAT.
                const Mapping& via = mapLocked(from);
                ::sendto(via.sock, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&inside), sizeof inside);
                ++forwarded;
            }
        }
    }
};

P2pLossyNatFake::P2pLossyNatFake(LossyConfig lossy, const std::string& ip) : m(std::make_unique<Impl>()) {
    m->ip = ip;
    m->lossy = lossy;
    m->rng.seed(lossy.seed);
    if (::pipe2(m->wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("p2p nat fake: pipe");
    // Started last, as the thread reads the address, loss settings and pipe set above.
    m->thread = std::thread([this] { m->run(); });
}

P2pLossyNatFake::~P2pLossyNatFake() {
    // Set before the wake-up byte so that the loop finds it on waking. The sockets are closed
    // after the join, when nothing polls them and the mappings can be read without the lock.
    m->done = true;
    const char one = 1;
    (void)!::write(m->wake[1], &one, 1);
    m->thread.join();
    for (const auto& x : m->maps) ::close(x.sock);
    ::close(m->wake[0]);
    ::close(m->wake[1]);
}

sockaddr_in P2pLossyNatFake::outside(const sockaddr_in& inside) {
    std::lock_guard<std::mutex> lk(m->mu);
    return m->mapLocked(inside).outside;
}

size_t P2pLossyNatFake::forwarded() const {
    std::lock_guard<std::mutex> lk(m->mu);
    return m->forwarded;
}

size_t P2pLossyNatFake::dropped() const {
    std::lock_guard<std::mutex> lk(m->mu);
    return m->dropped;
}

// ---- relay and lossy shim ----

struct P2pRelayFake::Impl {
    std::string ip;
    UdpLoop loop;
    mutable std::mutex mu;
    LossyConfig lossy;
    std::mt19937 rng;
    // A link is named by both ids and both msgids; addr is where this end sent its 3001 from.
    // enter() keeps at most one entry for an address and one for an own id with its msgid.
    struct Registration {
        std::string own, peer;
        uint32_t ownMsgid, peerMsgid;
        sockaddr_in addr;
    };
    std::vector<Registration> regs;
    std::vector<std::pair<sockaddr_in, sockaddr_in>> pairs;
    // A single slot shared by the whole relay: a datagram held for one pair may be released by the
    // traffic of another, and still goes to heldTo.
    bool holding = false;
    Bytes held;
    sockaddr_in heldTo{};
    size_t registrations = 0, forwarded = 0, dropped = 0;

    Impl(const FakeOptions& o, const LossyConfig& l, const std::string& bindIp)
        : ip(bindIp), loop(bindIp, o.port), lossy(l), rng(l.seed) {}

    // Pairs are stored once and searched from both ends. The comma expression fills in the result
    // and returns true; on false *to is left as it was. Call under mu.
    bool partner(const sockaddr_in& from, sockaddr_in* to) const {
        for (const auto& p : pairs) {
            if (p.first == from) return *to = p.second, true;
            if (p.second == from) return *to = p.first, true;
        }
        return false;
    }
    int roll() { return static_cast<int>(rng() % 100); }
    // Locks mu itself, so it must be called without it. It is asked separately for a 3001 and for
    // its 3002, so either can be lost alone.
    bool loseRegistration() {
        std::lock_guard<std::mutex> lk(mu);
        if (!lossy.registrations || lossy.dropPercent <= 0 || roll() >= lossy.dropPercent) return false;
        ++dropped;
        return true;
    }
    // A registration is the link its address now carries: the socket of an ended
    // link may be the next one's, and must not reach the old partner. One sent
    // again for the same link changes nothing.
    void enter(const Registration& reg) {
        const auto sameLink = [&](const Registration& e) {
            return e.own == reg.own && e.ownMsgid == reg.ownMsgid && e.peer == reg.peer && e.peerMsgid == reg.peerMsgid;
        };
        for (const auto& e : regs)
            if (e.addr == reg.addr && sameLink(e)) return;
        std::vector<sockaddr_in> gone{reg.addr};
        // Also removes this end's entry at an older address. Say A at port 1 and B at port 2 are
        // paired and A registers from port 3: A's old entry goes, gone holds ports 3 and 1, and
        // the pair of 1 and 2 is erased. B's entry stays, so the caller can pair 2 with 3 at once.
        std::erase_if(regs, [&](const Registration& e) {
            const bool replaced = e.addr == reg.addr || (e.own == reg.own && e.ownMsgid == reg.ownMsgid);
            if (replaced) gone.push_back(e.addr);
            return replaced;
        });
        std::erase_if(pairs, [&](const std::pair<sockaddr_in, sockaddr_in>& p) {
            return std::any_of(gone.begin(), gone.end(), [&](const sockaddr_in& a) { return p.first == a || p.second == a; });
        });
        regs.push_back(reg);
    }
};

P2pRelayFake::P2pRelayFake(const FakeOptions& options, LossyConfig lossy, const std::string& bindIp)
    : m(std::make_unique<Impl>(options, lossy, bindIp)) {
    m->loop.start([this](const Bytes& b, const sockaddr_in& from) {
        ByteReader r(b);
        if (b.size() < 4 || r.le16(0) != kMagic) return;
        const uint16_t id = r.le16(2);
        if (id == 3001) {
            // 4 bytes of magic and message id, then twice a 100-byte id and a 4-byte msgid. A lost
            // registration is not counted and gets no answer.
            if (b.size() < 212 || m->loseRegistration()) return;
            Impl::Registration reg{r.text(4, 100), r.text(108, 100), r.le32(104), r.le32(208), from};
            {
                std::lock_guard<std::mutex> lk(m->mu);
                ++m->registrations;
                m->enter(reg);
                for (const auto& e : m->regs) {
                    // The two must mirror each other: one's own id and msgid are the other's peer
                    // id and msgid.
                    if (e.own != reg.peer || e.ownMsgid != reg.peerMsgid || e.peer != reg.own || e.peerMsgid != reg.ownMsgid)
                        continue;
                    sockaddr_in dummy{};
                    // A repeated registration already has its partner, so this keeps it from
                    // adding a second pair.
                    if (!m->partner(from, &dummy)) m->pairs.push_back({e.addr, from});
                }
            }
            // Sent for repeats and for an end still waiting for its peer. It comes after the block
            // because loseRegistration() takes mu.
            if (answerRegistrations && !m->loseRegistration()) m->loop.send(ByteWriter().le16(kMagic).le16(3002), from);
            return;
        }
        if (!forward) return;
        std::vector<std::pair<Bytes, sockaddr_in>> out;
        {
            std::lock_guard<std::mutex> lk(m->mu);
            sockaddr_in to{};
            // Traffic from an unpaired address vanishes without adding to the dropped count.
            if (!m->partner(from, &to)) return;
            if (m->lossy.dropPercent > 0 && m->roll() < m->lossy.dropPercent) {
                ++m->dropped;
                return;
            }
            const bool dup = m->lossy.duplicatePercent > 0 && m->roll() < m->lossy.duplicatePercent;
            // With A held, B goes out first and A right after it. While the slot is taken nothing
            // else is held, and a dropped datagram does not release it, so A waits for the next
            // one that gets through. If A is also duplicated, one copy leaves now and the other
            // after B.
            if (!m->holding && m->lossy.reorderPercent > 0 && m->roll() < m->lossy.reorderPercent) {
                m->holding = true;
                m->held = b;
                m->heldTo = to;
                if (dup) out.push_back({b, to});
            } else {
                out.push_back({b, to});
                if (dup) out.push_back({b, to});
                if (m->holding) {
                    out.push_back({m->held, m->heldTo});
                    m->holding = false;
                }
            }
            // A held datagram is counted when it is released, so A held and then sent after B adds
            // 0 and then 2.
            m->forwarded += out.size();
        }
        for (const auto& [bytes, to] : out) m->loop.send(bytes, to);
    });
}

// Needed before Impl goes, since the handler uses members declared after loop.
P2pRelayFake::~P2pRelayFake() { m->loop.stop(); }
uint16_t P2pRelayFake::port() const { return m->loop.port(); }
std::string P2pRelayFake::host() const { return m->ip; }

void P2pRelayFake::setLossy(const LossyConfig& lossy) {
    std::lock_guard<std::mutex> lk(m->mu);
    m->lossy = lossy;
    // Restarts the random sequence; a datagram already held stays held, and the counters carry on.
    m->rng.seed(lossy.seed);
}

size_t P2pRelayFake::registrations() const {
    std::lock_guard<std::mutex> lk(m->mu);
    return m->registrations;
}
size_t P2pRelayFake::forwarded() const {
    std::lock_guard<std::mutex> lk(m->mu);
    return m->forwarded;
}
size_t P2pRelayFake::dropped() const {
    std::lock_guard<std::mutex> lk(m->mu);
    return m->dropped;
}
bool P2pRelayFake::paired() const {
    std::lock_guard<std::mutex> lk(m->mu);
    return !m->pairs.empty();
}

}  // namespace fakes
