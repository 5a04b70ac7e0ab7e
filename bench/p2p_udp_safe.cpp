// Reliable UDP over loopback: messages of 1 KB, 8 KB, 64 KB and 160 KB through
// the slice sender, a seeded lossy path (0, 1 and 5 % of the datagrams dropped
// both ways, with some duplicated and reordered) and the receiver. Prints goodput
// (MB/s), the retransmission ratio and message latency p50/p99, beside the same
// messages over a loopback TCP connection measured in the same run.
//   bench_p2p_udp_safe [MB per case, default 1]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "p2p/UdpSafe.h"

namespace {

using Clock = std::chrono::steady_clock;

// Holds the figures of one run: mbps counts 1e6 bytes a second, p50 and p99 are milliseconds, and
// retransmit is resent slices per new slice. While ok is false the numbers stay 0 and main prints
// none of them.
struct Result {
    bool ok = false;
    double mbps = 0, retransmit = 0, p50 = 0, p99 = 0;
};

// Port 0 lets the kernel pick a free port, and getsockname then reads it back into *bound for the
// other side to send to. The caller closes the socket.
int udpSocket(sockaddr_in* bound) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    // Asks for 4 MiB, so that bursts wait in the socket buffer and losses come from LossyPath
    // instead; the kernel may grant less.
    int buf = 4 << 20;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    *bound = a;
    return s;
}

// Drops, duplicates and holds back datagrams by a seeded generator.
struct LossyPath {
    // Each direction has its own instance, used by one thread, so the generator and the held
    // datagram need no lock.
    std::mt19937 rng;
    int loss;
    std::vector<uint8_t> held;
    LossyPath(uint32_t seed, int lossPercent) : rng(seed), loss(lossPercent) {}
    // At most one datagram is held back at a time, and it leaves right after the next one that
    // gets through. If none follows, it is never sent and only a retransmission can replace it.
    // With loss 0 nothing is duplicated or reordered either.
    void send(int s, const sockaddr_in& to, const uint8_t* p, size_t n) {
        auto out = [&](const uint8_t* d, size_t k) {
            ::sendto(s, d, k, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        };
        if (loss == 0) return out(p, n);
        // The draw is 0 to 99, so a loss of 5 drops on 0 to 4, about one datagram in twenty.
        if (int(rng() % 100) < loss) return;
        if (rng() % 100 < 2 && held.empty()) {  // sent after the next one
            held.assign(p, p + n);
            return;
        }
        out(p, n);
        if (rng() % 100 < 2) out(p, n);
        if (!held.empty()) {
            out(held.data(), held.size());
            held.clear();
        }
    }
};

// Takes a copy because it sorts. Picks the nearest rank: for 4 values, q 0.5 gives 0.5 * 3 + 0.5 =
// 2, the third smallest, and q 0.99 gives 3.47, cut to index 3, the largest.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

// This thread queues messages, sends slices and reads acks, while recvThread takes slices in and
// answers with acks. The sender and receiver objects each stay on one thread; the two share the
// atomics, and the time arrays are compared only after the join.
Result runUdp(size_t msgSize, size_t count, int loss) {
    sockaddr_in aAddr{}, bAddr{};
    const int a = udpSocket(&aAddr), b = udpSocket(&bAddr);
    p2p::CUdpSafeSendHelper sender;
    p2p::UdpSafeRecvHelper receiver;
    std::vector<uint8_t> msg(msgSize, 0x42);
    std::vector<Clock::time_point> queued(count), done(count);
    std::atomic<size_t> received{0};
    std::atomic<bool> stop{false};
    bool fits = true;

    std::thread recvThread([&] {
        // Seeded differently from the outgoing path, so the two directions do not drop in step,
        // yet each repeats its sequence of draws from run to run.
        LossyPath back(99 + loss, loss);
        uint8_t buf[2048];
        while (!stop && received < count) {
            pollfd p{b, POLLIN, 0};
            // The 5 ms timeout bounds how long a set stop flag goes unnoticed when no datagrams
            // arrive.
            if (::poll(&p, 1, 5) <= 0) continue;
            const ssize_t n = ::recv(b, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) continue;
            receiver.InputData(buf, static_cast<int>(n));
            int len = 0;
            while (const uint8_t* ack = receiver.GetAck(&len)) back.send(b, aAddr, ack, static_cast<size_t>(len));
            while (receiver.GetFrame(&len)) {
                // Messages carry no number here, so the i-th one out is paired with the i-th one
                // queued.
                const size_t i = received.load();
                if (i < count) done[i] = Clock::now();
                received = i + 1;
            }
        }
    });

    LossyPath out(7 + loss, loss);
    uint8_t slice[2048], ack[64];
    size_t next = 0;
    const auto start = Clock::now();
    // Bounds a run that stalls: after 120 s the loop ends with received below count, and ok stays
    // false.
    const auto limit = start + std::chrono::seconds(120);
    while (received < count && Clock::now() < limit) {
        while (next < count) {
            const int r = sender.InputData(msg.data(), static_cast<int>(msgSize), 1, 1);
            if (r == -2 && sender.listed() == 0) fits = false;  // can never fit the ring whole
            // A message that is not accepted now is offered again on the next round, since next
            // has not moved.
            if (r <= 0) break;
            queued[next++] = Clock::now();
        }
        if (!fits) break;
        // At most 64 slices go out in a row before acks are read, so that a long queue cannot keep
        // the sender from hearing them.
        for (int k = 0; k < 64; ++k) {
            const int n = sender.CopySendSlice(slice, sizeof slice);
            if (n <= 0) break;
            out.send(a, bAddr, slice, static_cast<size_t>(n));
        }
        pollfd p{a, POLLIN, 0};
        // Waiting up to 1 ms for an ack also keeps the loop from spinning when no slice is due.
        if (::poll(&p, 1, 1) > 0) {
            ssize_t n;
            while ((n = ::recv(a, ack, sizeof ack, MSG_DONTWAIT)) > 0) {
                uint32_t seq;
                if (p2p::IsSliceAck(ack, static_cast<size_t>(n), &seq)) sender.OnRecvAck(static_cast<int>(seq), 1);
            }
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    recvThread.join();
    ::close(a);
    ::close(b);
    Result res;
    if (!fits || received < count) return res;
    res.ok = true;
    // Counts message bytes once, without slice headers or resends: 976 messages of 1024 bytes in
    // 0.1 s give about 9.99 MB/s.
    res.mbps = double(msgSize) * count / seconds / 1e6;
    res.retransmit = sender.cntNew() ? double(sender.cntRetry()) / sender.cntNew() : 0;
    std::vector<double> lat;
    // The clock starts when the sender accepts the message, so time spent waiting behind earlier
    // messages counts as latency.
    for (size_t i = 0; i < count; ++i) lat.push_back(std::chrono::duration<double, std::milli>(done[i] - queued[i]).count());
    res.p50 = percentile(lat, 0.5);
    res.p99 = percentile(lat, 0.99);
    return res;
}

// Connecting before accepting works on one thread because the kernel completes the handshake into
// the listen backlog. The reader needs its own thread: a large message can fill the socket buffers
// and block send until someone reads.
Result runTcp(size_t msgSize, size_t count) {
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(l, 1);
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int s = ::accept(l, nullptr, nullptr);
    // Turns off Nagle's algorithm, which could hold back the small tail of a message and inflate
    // the latency.
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<Clock::time_point> sent(count), done(count);
    std::thread reader([&] {
        std::vector<uint8_t> buf(msgSize + 4);
        for (size_t i = 0; i < count; ++i) {
            size_t got = 0;
            // TCP keeps no message boundaries, so the reader gathers the 4-byte length and the
            // body before it stamps the message done.
            while (got < msgSize + 4) {
                const ssize_t n = ::recv(s, buf.data() + got, msgSize + 4 - got, 0);
                if (n <= 0) return;
                got += static_cast<size_t>(n);
            }
            done[i] = Clock::now();
        }
    });
    std::vector<uint8_t> msg(msgSize + 4, 0x42);
    const uint32_t n32 = static_cast<uint32_t>(msgSize);
    std::memcpy(msg.data(), &n32, 4);
    const auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        sent[i] = Clock::now();
        size_t put = 0;
        while (put < msg.size()) {
            const ssize_t n = ::send(c, msg.data() + put, msg.size() - put, MSG_NOSIGNAL);
            if (n <= 0) break;
            put += static_cast<size_t>(n);
        }
    }
    // Joined before the clock is read, so the time includes delivery of the last message, as in
    // runUdp.
    reader.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(c);
    ::close(s);
    ::close(l);
    Result r;
    r.ok = true;
    r.mbps = double(msgSize) * count / seconds / 1e6;
    std::vector<double> lat;
    for (size_t i = 0; i < count; ++i) lat.push_back(std::chrono::duration<double, std::milli>(done[i] - sent[i]).count());
    r.p50 = percentile(lat, 0.5);
    r.p99 = percentile(lat, 0.99);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    vor::SetLogLevel(vor::LogLevel::Error);
    const double mb = argc > 1 ? std::atof(argv[1]) : 1.0;
    std::printf("%-8s %-6s %12s %10s %10s %10s   %s\n", "message", "loss", "goodput", "resent", "p50", "p99",
                "loopback TCP: goodput p50 p99");
    for (size_t size : {size_t(1024), size_t(8192), size_t(65536), size_t(163840)}) {
        // With 1 MB per case this gives 976, 122, 15 and 6 messages for the four sizes; the floor
        // of 4 keeps some samples when the argument is small.
        const size_t count = std::max<size_t>(4, static_cast<size_t>(mb * 1e6 / double(size)));
        // Measured once per size, without loss, and repeated beside each of the three loss rows.
        const Result tcp = runTcp(size, count);
        for (int loss : {0, 1, 5}) {
            const Result u = runUdp(size, count, loss);
            if (!u.ok) {
                std::printf("%-8zu %4d %%   not sent: a message must fit the sender's ring whole (81920 bytes)\n", size,
                            loss);
                continue;
            }
            std::printf("%-8zu %4d %%  %8.2f MB/s %9.3f %8.1f ms %8.1f ms   %8.1f MB/s %6.2f ms %6.2f ms\n", size, loss,
                        u.mbps, u.retransmit, u.p50, u.p99, tcp.mbps, tcp.p50, tcp.p99);
        }
    }
    return 0;
}
