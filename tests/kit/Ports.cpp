/*
 * Makes loopback sockets, stalls them, and reads from /proc/self and the socket calls what this
 * process's own descriptors and threads are doing. BlockASend joins the parts: FillSendingSide
 * uses up a connection's room, then ThreadWaitsToSend looks for a thread polling for that room.
 * That look and ThreadsWaitingForALock both rest on ThreadsSystemCalls, which reads the threads
 * afresh at each call. Nothing is kept between calls, so an answer is a snapshot that may be out
 * of date once the caller has it.
 */
#include "Ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/kit/Wait.h"


namespace kit {

sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

int BindLoopback(uint16_t* port, int type, int backlog) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = LoopbackAddress(0);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the system choose, so the number is known only from getsockname
    // afterwards. On failure *port stays as it was.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (backlog >= 0 && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Gives 0 when no socket could be bound. The close ends the claim on the number, so the system may
// hand it out again later.
uint16_t ClosedPort() {
    uint16_t port = 0;
    const int fd = BindLoopback(&port);
    if (fd >= 0) ::close(fd);
    return port;
}

namespace {

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

std::vector<int> SocketsTo(uint16_t port) {
    std::vector<int> fds;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return fds;
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // getpeername fails for files, listeners and unconnected sockets, which drops them here.
        // The device's accepted sockets drop out too, since their peer is the client's port.
        if (fd != own && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(peer.sin_port) == port)
            fds.push_back(fd);
    }
    ::closedir(d);
    return fds;
}

size_t UnreadFrom(uint16_t port) {
    size_t unread = 0;
    for (const int fd : SocketsTo(port)) {
        int n = 0;
        if (::ioctl(fd, FIONREAD, &n) == 0 && n > 0) unread += static_cast<size_t>(n);
    }
    return unread;
}

int OtherEnd(int fd) {
    sockaddr_in self{}, peer{};
    socklen_t len = sizeof self;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 || self.sin_family != AF_INET) return -1;
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    const int own = ::dirfd(d);
    int found = -1;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int other = std::atoi(e->d_name);
        if (other == own || other == fd) continue;
        sockaddr_in a{}, b{};
        socklen_t la = sizeof a, lb = sizeof b;
        // The two ends must mirror each other. With fd on port 40000 connected to 8000, the match
        // is bound to 8000 with peer 40000; a listener on 8000 has no peer, and other connections
        // accepted there have a different one.
        if (::getsockname(other, reinterpret_cast<sockaddr*>(&a), &la) == 0 && SameAddress(a, peer) &&
            ::getpeername(other, reinterpret_cast<sockaddr*>(&b), &lb) == 0 && SameAddress(b, self)) {
            found = other;
            break;
        }
    }
    ::closedir(d);
    return found;
}

bool AnswerRefused(int fd, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        pollfd p{fd, 0, 0};
        // poll reports POLLERR even when no events are asked for, and the zero timeout makes this
        // a look without waiting.
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLERR)) return true;
        int unacknowledged = 0;
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) return true;
        // Running out of time gives false as well, so false alone does not prove that the bytes
        // were acknowledged.
        if (unacknowledged == 0 || std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool FillSendingSide(int fd) {
    // Small buffers fill at once; the window the device offered stays as it was.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::vector<uint8_t> filler(16384, 0);
    size_t total = 0;
    size_t piece = filler.size();
    for (;;) {
        // MSG_DONTWAIT keeps a blocking socket from stopping the loop here, and MSG_NOSIGNAL makes
        // a closed connection an error return instead of a SIGPIPE.
        const ssize_t k = ::send(fd, filler.data(), piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
            total += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // A room too small for this piece may still take a smaller one: full
        // only once a single byte finds none.
        if (piece > 1) {
            piece /= 2;
            continue;
        }
        // A window still opening takes more a moment later: full once it stays shut.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) == 0) {
            // poll may report no room while a little is still left, so one more byte is tried
            // before the side counts as full.
            const uint8_t byte = 0;
            if (::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return total > 0;
            ++total;
        }
        // Room came back, so the halving starts again from 16384 bytes.
        piece = filler.size();
    }
}

namespace {

// Where process_vm_readv is refused (a container's filter), the same through
// the process's memory file.
bool readOwnMemory(unsigned long at, void* into, ssize_t size) {
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) return false;
    // The offset in this file is the address itself. Memory unmapped meanwhile gives an error or a
    // short count instead of a fault, hence the comparison with size.
    const bool ok = ::pread(mem, into, static_cast<size_t>(size), static_cast<off_t>(at)) == size;
    ::close(mem);
    return ok;
}

// What each thread of this process is in the system for: its call's number and
// first arguments, from /proc (a running thread shows none).
struct SystemCall {
    long nr = -1;
    unsigned long args[3] = {};
};

std::vector<SystemCall> ThreadsSystemCalls() {
    std::vector<SystemCall> calls;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return calls;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/syscall";
        FILE* f = std::fopen(path.c_str(), "r");
        // A thread may end between the listing and the open.
        if (!f) continue;
        SystemCall c;
        // Four values are read only for a thread inside a system call. A running thread gives a
        // word instead of a number, and one blocked elsewhere gives -1 with two values, so both
        // are left out.
        if (std::fscanf(f, "%ld %lx %lx %lx", &c.nr, &c.args[0], &c.args[1], &c.args[2]) == 4) calls.push_back(c);
        std::fclose(f);
    }
    ::closedir(d);
    return calls;
}

}  // namespace

bool ThreadWaitsToSend(int fd) {
    for (const SystemCall& c : ThreadsSystemCalls()) {
        bool polling = false;
#ifdef SYS_poll
        // Some architectures have only ppoll, so each number is tested only where it is defined.
        polling = polling || c.nr == SYS_poll;
#endif
#ifdef SYS_ppoll
        polling = polling || c.nr == SYS_ppoll;
#endif
        // poll and ppoll both take the array's address and its length as their first two
        // arguments, so one reading serves both.
        const unsigned long fdsAt = c.args[0], count = c.args[1];
        if (!polling || count == 0 || count > 64) continue;
        // The thread's own array, read through the system: it may return and
        // reuse that memory meanwhile, which then reads as anything or fails.
        std::vector<pollfd> fds(count);
        iovec local{fds.data(), count * sizeof(pollfd)};
        iovec remote{reinterpret_cast<void*>(fdsAt), count * sizeof(pollfd)};
        const auto size = static_cast<ssize_t>(count * sizeof(pollfd));
        if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != size && !readOwnMemory(fdsAt, fds.data(), size))
            continue;
        for (const pollfd& p : fds)
            if (p.fd == fd && (p.events & POLLOUT)) return true;
    }
    return false;
}

bool BlockASend(const std::vector<int>& sockets, const std::function<void()>& send, const std::function<bool()>& sent,
                std::chrono::milliseconds cadence) {
    const auto waits = [&] {
        return std::any_of(sockets.begin(), sockets.end(), [](int fd) { return ThreadWaitsToSend(fd); });
    };
    // Each attempt fills the sockets again, since room may have opened since the last one. Because
    // send may run up to 20 times, it must bear being repeated.
    for (int attempt = 0; attempt < 20; ++attempt) {
        for (const int fd : sockets)
            if (!FillSendingSide(fd)) return false;
        if (!send) {
            // With the default cadence of 3 s, 20 attempts wait up to a minute for the class's own
            // message.
            if (waitFor(waits, cadence)) return true;
            continue;
        }
        send();
        // The wait also ends when the message went out, so waits() is asked once more to tell a
        // blocked send from a finished one.
        if (waitFor([&] { return waits() || (sent && sent()); }) && waits()) return true;
    }
    return false;
}

// The mask 0x7f strips the flag bits from the futex operation: 0x80, a private FUTEX_WAIT, becomes
// 0 and counts, while 0x89 becomes 9 and does not.
int ThreadsWaitingForALock() {
    int waiting = 0;
    // A contended mutex sleeps in FUTEX_WAIT on its word marked 2 (locked, with
    // waiters); a condition variable or a join waits on other values.
    for (const SystemCall& c : ThreadsSystemCalls())
        if (c.nr == SYS_futex && (c.args[1] & 0x7f) == 0 && c.args[2] == 2) ++waiting;
    return waiting;
}

}  // namespace kit
