#include "HostileProxy.h"

#include "LoopbackServer.h"
#include "Ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>

namespace kit {
namespace {

using namespace std::chrono_literals;

bool sendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Ends the connection on both sides (the descriptors are closed at the end).
void cut(int client, int device) {
    shutdown(client, SHUT_RDWR);
    shutdown(device, SHUT_RDWR);
}

constexpr size_t kJunkPerTick = 1024;
constexpr auto kJunkTick = 20ms;

}  // namespace

HostileProxy::HostileProxy(uint16_t upstream, Mutation m, FirstMessage first)
    : m_upstream(upstream), m_m(std::move(m)), m_first(first) {
    m_listen = BindLoopback(&m_port, SOCK_STREAM, 16);
    // Its threads stand for the device: a loaded machine must not make a
    // connection's bytes late behind another's (the device would read a logout
    // before the claim that went ahead of it).
    m_accept = std::thread([this] {
        BecomeDeviceThread("fake-proxy");
        acceptLoop();
    });
}

HostileProxy::~HostileProxy() {
    m_stop = true;
    m_accept.join();
    if (m_junkThread.joinable()) m_junkThread.join();
    {
        std::lock_guard<std::mutex> l(m_mutex);
        for (auto& p : m_pairs) cut(p->client, p->device);
    }
    for (auto& p : m_pairs) {
        p->up.join();
        p->down.join();
        close(p->client);
        close(p->device);
    }
    close(m_listen);
}

std::vector<uint8_t> HostileProxy::head() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_head;
}

void HostileProxy::startJunk() {
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_junk.exchange(true)) return;
    m_junkThread = std::thread([this] {
        BecomeDeviceThread("fake-proxy");
        junkLoop();
    });
}

void HostileProxy::corrupt(double rate, uint64_t seed) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_rate = rate;
    m_seed = seed;
    m_corrupting = true;
}

std::vector<uint64_t> HostileProxy::corruptions() const {
    std::vector<uint64_t> n(Corrupter::kActionCount, 0);
    std::lock_guard<std::mutex> l(m_mutex);
    for (const auto& p : m_pairs) {
        std::lock_guard<std::mutex> s(p->sending);
        if (!p->corrupter) continue;
        for (int a = 0; a < Corrupter::kActionCount; ++a) n[a] += p->corrupter->count(static_cast<Corrupter::Action>(a));
    }
    return n;
}

void HostileProxy::freeze() { m_frozen = true; }

void HostileProxy::mute() { m_muted = true; }

// A recv that gives up when the proxy stops. Frozen, it reads nothing more: what
// the other side sends stays in the socket's buffers.
ssize_t HostileProxy::receive(int fd, uint8_t* b, size_t n) {
    while (!m_stop) {
        if (m_frozen) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        pollfd f{fd, POLLIN, 0};
        const int r = poll(&f, 1, 50);
        if (r < 0) return -1;
        if (r > 0) return recv(fd, b, n, 0);
    }
    return -1;
}

bool HostileProxy::forward(Pair& p, const uint8_t* b, size_t n) {
    std::lock_guard<std::mutex> s(p.sending);
    if (m_frozen) return true;  // read before the freeze: it goes nowhere
    if (!sendAll(p.client, b, n)) return false;
    m_bytesToClient += n;
    m_lastToClient = std::chrono::steady_clock::now().time_since_epoch().count();
    return true;
}

void HostileProxy::upLoop(Pair& p) {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
        const ssize_t k = receive(p.client, buf.data(), buf.size());
        if (k <= 0) break;
        if (m_frozen) continue;  // read as the freeze came: it goes nowhere
        if (m_muted) {
            m_takenMuted += static_cast<uint64_t>(k);
            continue;
        }
        if (!sendAll(p.device, buf.data(), static_cast<size_t>(k))) break;
    }
    cut(p.client, p.device);
}

void HostileProxy::downLoop(Pair& p) {
    std::vector<uint8_t> buf(64 * 1024);
    bool first = false, decided = false;
    for (;;) {
        const ssize_t k = receive(p.device, buf.data(), buf.size());
        if (k > 0 && !decided) {
            bool none = false;
            first = m_claimed.compare_exchange_strong(none, true);
            decided = true;
        }
        if (k <= 0 || !fromDevice(p, first, buf.data(), static_cast<size_t>(k))) break;
    }
    // Under junk the client's side stays open: the junk goes on.
    if (m_junk) shutdown(p.device, SHUT_RDWR);
    else cut(p.client, p.device);
}

// The device's bytes, as the mutation has them: false ends the connection.
bool HostileProxy::fromDevice(Pair& p, bool first, uint8_t* b, size_t n) {
    if (m_junk || m_muted) return true;  // what the device says goes nowhere
    if (m_corrupting) {
        Bytes chunk(b, b + n);
        double rate;
        uint64_t seed;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            rate = m_rate;
            seed = m_seed + 0x9E3779B97F4A7C15ull * (p.index + 1);
        }
        Corrupter::Action a;
        {
            std::lock_guard<std::mutex> s(p.sending);
            if (!p.corrupter) p.corrupter = std::make_unique<Corrupter>(rate, seed);
            a = p.corrupter->apply(chunk);
        }
        if (a == Corrupter::Close) return false;
        return forward(p, chunk.data(), chunk.size());
    }
    if (!first) return forward(p, b, n);
    {
        std::lock_guard<std::mutex> l(m_mutex);
        for (size_t i = 0; i < n && m_head.size() < 48; ++i) m_head.push_back(b[i]);
    }
    const FirstMessage& f = m_first;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t at = p.pos + i;
        if (at >= f.offset && at < f.offset + f.width) {
            const size_t k = f.bigEndian ? f.offset + f.width - 1 - at : at - f.offset;
            p.length |= uint64_t(b[i]) << (8 * k);
            if (at + 1 == f.offset + f.width) p.haveLength = true;
            if (m_m.kind == Hostile::Length) b[i] = static_cast<uint8_t>(m_m.value >> (8 * k));
        }
        if (m_m.kind == Hostile::Unterminated && p.haveLength && at >= f.headerSize && at < f.headerAdd + p.length) b[i] = 'A';
        if (m_m.kind == Hostile::CloseMid && p.haveLength) {
            const uint64_t total = f.headerAdd + p.length;
            if (at + 1 >= std::max<uint64_t>(f.offset + f.width, total / 2)) {
                forward(p, b, i + 1);
                return false;
            }
        }
    }
    const uint64_t from = p.pos;
    p.pos += n;
    switch (m_m.kind) {
    case Hostile::Silence: return true;
    case Hostile::EveryByte: {
        // The first kEveryByte bytes one by one (every message boundary of the
        // session's start is crossed at every offset), then as they come.
        if (from == 0) p.everyByteSince = std::chrono::steady_clock::now();
        size_t i = 0;
        for (; i < n && from + i < kEveryByte &&
               std::chrono::steady_clock::now() - p.everyByteSince < kEveryByteBudget;
             ++i) {
            if (!forward(p, b + i, 1)) return false;
            std::this_thread::sleep_for(50us);
        }
        return forward(p, b + i, n - i);
    }
    default: return forward(p, b, n);
    }
}

void HostileProxy::acceptLoop() {
    while (!m_stop) {
        if (m_frozen) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        pollfd f{m_listen, POLLIN, 0};
        if (poll(&f, 1, 50) <= 0) continue;
        const int c = accept(m_listen, nullptr, nullptr);
        if (c < 0) continue;
        auto p = std::make_unique<Pair>();
        p->client = c;
        p->device = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(p->device, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const sockaddr_in a = LoopbackAddress(m_upstream);
        // Muted, a new connection reaches no device: its reads wait on nothing.
        if (m_muted) {
            close(p->device);
            p->device = -1;
            ++m_takenMuted;
        } else if (connect(p->device, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            cut(p->client, p->device);
        }
        std::lock_guard<std::mutex> l(m_mutex);
        Pair& ref = *p;
        ref.index = m_pairs.size();
        ref.up = std::thread([this, &ref] {
            BecomeDeviceThread("fake-proxy");
            upLoop(ref);
        });
        ref.down = std::thread([this, &ref] {
            BecomeDeviceThread("fake-proxy");
            downLoop(ref);
        });
        m_pairs.push_back(std::move(p));
    }
}

void HostileProxy::junkLoop() {
    std::mt19937 rng(0x5EED);
    std::uniform_int_distribution<int> junkByte(0xA0, 0xEF);
    std::vector<uint8_t> junk(kJunkPerTick);
    auto due = std::chrono::steady_clock::now();
    while (!m_stop) {
        for (auto& b : junk) b = static_cast<uint8_t>(junkByte(rng));
        if (!m_frozen) {
            std::lock_guard<std::mutex> l(m_mutex);
            for (auto& p : m_pairs) {
                std::lock_guard<std::mutex> s(p->sending);
                // A client that reads nothing is not waited for.
                const ssize_t k = ::send(p->client, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (k > 0) {
                    m_bytesToClient += static_cast<uint64_t>(k);
                    m_lastToClient = std::chrono::steady_clock::now().time_since_epoch().count();
                }
            }
        }
        due += kJunkTick;
        std::this_thread::sleep_until(due);
    }
}

FullListener::FullListener() {
    // The smallest queue: the kernel still takes one connection into it, and
    // drops the SYNs of every further one while it is full.
    m_listen = BindLoopback(&m_port, SOCK_STREAM, 0);
    const sockaddr_in a = LoopbackAddress(m_port);
    // Connect until one stays unanswered: the queue is full from then on.
    for (int i = 0; i < 8; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        m_fillers.push_back(c);
        if (connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) continue;
        pollfd f{c, POLLOUT, 0};
        if (poll(&f, 1, 100) == 0) break;
    }
}

FullListener::~FullListener() {
    for (int c : m_fillers) close(c);
    close(m_listen);
}

}  // namespace kit
