/*
 * Runs one thread per server that polls the listening socket, an eventfd and the accepted
 * connections, records what clients send and hands it to a script. Other threads do not read the
 * sockets: they change state under m_mutex or queue a task, and write the eventfd where a sleeping
 * poll has to notice. Waiters sleep on the server's one condition variable, which the thread
 * signals after an accept, a piece or a peer's end. Scripts run without m_mutex held, so they may
 * send or close. Of two locks, m_mutex is the one taken last, after g_serversMutex or a
 * connection's m_sendMutex.
 */
#include "LoopbackServer.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "tests/kit/Ports.h"

namespace kit {

namespace {

// One receive of up to n bytes, and when they reached the socket on the steady
// clock. The kernel stamps them on the real-time clock; the stamp is carried
// over by the distance between the two clocks now. The kernel turns its stamps
// on for the whole system a moment after the first socket asks for them (and
// off after the last one lets go), so a piece may come without one: then the
// connection's own record of when its last data came stands in.
ssize_t receiveStamped(int fd, std::vector<uint8_t>& buf, size_t n, std::chrono::steady_clock::time_point* at) {
    iovec iov{buf.data(), std::min(n, buf.size())};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd, &msg, 0);
    const auto steadyNow = std::chrono::steady_clock::now();
    *at = steadyNow;
    // At the peer's end or an error there is no data to date, so the time stays that of the call.
    if (got <= 0) return got;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp;
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        timespec real;
        ::clock_gettime(CLOCK_REALTIME, &real);
        // The nanosecond part may be negative and the sum still holds: now 10 s 200 ns and stamp 9
        // s 900 ns give 1 s - 700 ns = 999,999,300 ns.
        const auto ago = std::chrono::seconds(real.tv_sec - stamp.tv_sec) + std::chrono::nanoseconds(real.tv_nsec - stamp.tv_nsec);
        // A real-time clock set back since the stamp would put the arrival in the future; the time
        // of the call is kept then.
        if (ago > std::chrono::nanoseconds::zero()) *at = steadyNow - std::chrono::duration_cast<std::chrono::steady_clock::duration>(ago);
        return got;
    }
    tcp_info info{};
    socklen_t len = sizeof info;
    // The kernel writes back how much of the structure it filled, so the field counts only if it
    // lies wholly within that length. It is in milliseconds, coarser than the stamp.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && len >= offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
        *at = steadyNow - std::chrono::milliseconds(info.tcpi_last_data_recv);
    return got;
}

// Every server of the process, for the switches that reach them all.
std::mutex g_serversMutex;
// The constructor adds a server and the destructor removes it, so a pointer found here under the
// lock stays valid until the lock is released.
std::vector<LoopbackServer*> g_servers;  // under g_serversMutex
// Kept besides each server's own flag so that a server made during a pause starts paused.
bool g_paused = false;                    // under g_serversMutex
std::atomic<bool> g_oneAtATime{false};
std::atomic<size_t> g_answersRefused{0};
// How long a one-at-a-time server waits for its answer to be acknowledged
// before it reads on all the same (a client that reads slowly).
constexpr auto kAnswerTakenWait = std::chrono::milliseconds(200);
// The connection whose piece this thread's script is handling: what it sends
// there is the answer to that piece. A fake's stream, sent by a thread of its
// own meanwhile, answers nothing.
thread_local const Connection* t_answering = nullptr;

}  // namespace

LoopbackServer::LoopbackServer(Script script, uint16_t port) : LoopbackServer(std::move(script), port, true) {}

// With serving false the thread starts all the same, but waits in run() until start() or stop().
LoopbackServer::LoopbackServer(Deferred, uint16_t port) : LoopbackServer(Script{}, port, false) {}

LoopbackServer::LoopbackServer(Script script, uint16_t port, bool serving)
    : m_serving(serving), m_script(std::move(script)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Asked for here, the kernel's receive stamps are on by the time a client
    // connects (its accepted connections ask again).
    ::setsockopt(m_listen, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    // Listening begins before the constructor returns, so a client can connect at once even if the
    // thread has not run yet.
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(m_listen, 16) != 0)
        throw std::runtime_error("loopback server: cannot listen");
    socklen_t len = sizeof sa;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len);
    // Port 0 lets the system choose a free port; getsockname tells which one it was.
    m_port = ntohs(sa.sin_port);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    {
        // Copying the pause state and registering happen under one lock: a PauseAll() between the
        // two would otherwise miss this server.
        std::lock_guard<std::mutex> lock(g_serversMutex);
        m_paused = g_paused;
        g_servers.push_back(this);
    }
    // Started last, since run() uses both descriptors and the pause flag set above.
    m_thread = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
    {
        // Leaving the list comes first: a switch for all servers that is under way ends before
        // this lock is had, and a later one no longer finds this server. Only after stop() has
        // joined the thread may the descriptors be closed.
        std::lock_guard<std::mutex> lock(g_serversMutex);
        std::erase(g_servers, this);
    }
    stop();
    for (auto& c : m_conns)
        if (c->m_fd >= 0) ::close(c->m_fd);
    ::close(m_listen);
    ::close(m_wake);
}

void LoopbackServer::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();  // a deferred server that never started
    wake();
    // The check lets the destructor call this again after an owner has already stopped the server.
    if (m_thread.joinable()) m_thread.join();
}

void LoopbackServer::SetOneAtATime(bool on) { g_oneAtATime = on; }

void LoopbackServer::PauseAll() {
    std::lock_guard<std::mutex> lock(g_serversMutex);
    g_paused = true;
    for (LoopbackServer* s : g_servers) s->setPaused(true);
}

void LoopbackServer::ResumeAll() {
    std::lock_guard<std::mutex> lock(g_serversMutex);
    g_paused = false;
    for (LoopbackServer* s : g_servers) s->setPaused(false);
}

bool LoopbackServer::AllPeersShutDown() {
    std::lock_guard<std::mutex> lock(g_serversMutex);
    for (LoopbackServer* s : g_servers)
        for (size_t i = 0; i < s->connectionCount(); ++i)
            if (const auto c = s->connection(i); c && c->isOpen() && !c->peerShutDown()) return false;
    return true;
}

bool LoopbackServer::AllConnectionsDone() {
    std::lock_guard<std::mutex> lock(g_serversMutex);
    for (LoopbackServer* s : g_servers) {
        std::lock_guard<std::mutex> l(s->m_mutex);
        for (const auto& c : s->m_conns)
            if (c->m_fd >= 0 && !c->m_peerClosed) return false;
    }
    return true;
}

size_t LoopbackServer::AnswersRefused() { return g_answersRefused.load(); }

LoopbackServer::Taken LoopbackServer::AllTaken() {
    Taken t;
    std::lock_guard<std::mutex> lock(g_serversMutex);
    for (LoopbackServer* s : g_servers) {
        // A listening socket's information counts the connections waiting in its queue.
        tcp_info info{};
        socklen_t len = sizeof info;
        // Connections still in the queue have no Connection object yet, so together with m_conns
        // below none is counted twice.
        if (::getsockopt(s->m_listen, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) t.connections += info.tcpi_unacked;
        std::lock_guard<std::mutex> l(s->m_mutex);
        t.connections += s->m_conns.size();
        for (const auto& c : s->m_conns) {
            // With 100 bytes recorded and 20 waiting in the socket the sum is 120, and it stays
            // 120 when the thread reads those 20. A connection closed here still counts with its
            // recorded bytes.
            for (const Chunk& k : c->m_chunks) t.bytes += k.bytes.size();
            int unread = 0;
            if (c->m_fd >= 0 && ::ioctl(c->m_fd, FIONREAD, &unread) == 0 && unread > 0) t.bytes += static_cast<uint64_t>(unread);
        }
    }
    return t;
}

void LoopbackServer::setPaused(bool paused) {
    // Paused on the server thread, so no read is under way when this returns.
    onServerThread([this, paused] {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paused = paused;
    });
}

void LoopbackServer::wake() {
    // The eventfd adds up what is written, so several wakes before the thread runs end in one
    // readable event and one read.
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(m_wake, &one, sizeof one);
}

void LoopbackServer::setScript(Script script) {
    // run() copies the script for each piece, so a piece already being handled finishes with the
    // old one.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script = std::move(script);
}

void LoopbackServer::start(Script script, Accepted accepted) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_script = std::move(script);
        m_accepted = std::move(accepted);
        // Set under the same lock as the script and the greeter, so the thread cannot begin
        // serving with only one of them in place.
        m_serving = true;
    }
    m_cv.notify_all();
}

size_t LoopbackServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Connections are never removed, closed ones included, so an index stays good for the server's
    // life.
    return m_conns.size();
}

std::shared_ptr<Connection> LoopbackServer::connection(size_t i) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return i < m_conns.size() ? m_conns[i] : nullptr;
}

std::shared_ptr<Connection> LoopbackServer::waitConnection(size_t i, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, timeout, [&] { return i < m_conns.size(); });
    return i < m_conns.size() ? m_conns[i] : nullptr;
}

void LoopbackServer::closeAll() {
    // connection() has released m_mutex before close() is called; close() needs the server thread,
    // which takes that mutex itself.
    for (size_t i = 0; i < connectionCount(); ++i)
        if (auto c = connection(i)) c->close();
}

void LoopbackServer::resetAll() {
    for (size_t i = 0; i < connectionCount(); ++i)
        if (auto c = connection(i)) c->reset();
}

void LoopbackServer::onServerThread(const std::function<void()>& fn) {
    // A script that closes its connection is already on this thread; queuing the task and waiting
    // would block it forever.
    if (std::this_thread::get_id() == m_thread.get_id()) {
        fn();
        return;
    }
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // fn runs without m_mutex, as the tasks given here lock it themselves. The caller must not
        // hold it either.
        m_tasks.push_back([&] {
            fn();
            std::lock_guard<std::mutex> l(m_mutex);
            done = true;
            m_cv.notify_all();
        });
    }
    wake();
    std::unique_lock<std::mutex> lock(m_mutex);
    // run() returns at m_stop without looking at tasks still queued, so waiting for done alone
    // could last forever. After a stop, fn may therefore not have run.
    m_cv.wait(lock, [&] { return done || m_stop; });
}

void BecomeDeviceThread(const char* name) {
    pthread_setname_np(pthread_self(), name);
    const sched_param realTime{.sched_priority = 1};
    // Any value of the variable, an empty one or 0 too, leaves the thread ordinary. A refused
    // priority is ignored and has the same effect.
    if (!std::getenv("VOR_TEST_NO_REALTIME")) pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime);
}

void LoopbackServer::run() {
    BecomeDeviceThread("fake-server");
    std::vector<uint8_t> buf(64 * 1024);
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_serving || m_stop; });
    }
    for (;;) {
        // A paused server leaves its listen queue and its connections alone.
        std::vector<pollfd> fds{{m_wake, POLLIN, 0}, {m_listen, 0, 0}};
        // polled[i] belongs to fds[i + 2], after the eventfd and the listening socket. The shared
        // pointers keep the connections alive while the mutex is released.
        std::vector<std::shared_ptr<Connection>> polled;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) return;
            if (!m_paused) fds[1].events = POLLIN;
            for (auto& c : m_paused ? std::vector<std::shared_ptr<Connection>>{} : m_conns) {
                // A socket at its peer's end stays readable, so polling it further would make the
                // loop spin.
                if (c->m_fd >= 0 && !c->m_stalled && !c->m_peerClosed) {
                    fds.push_back({c->m_fd, POLLIN, 0});
                    polled.push_back(c);
                }
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;

        if (fds[0].revents) {
            uint64_t v;
            // Resets the counter before the tasks are taken: one queued after the swap wakes the
            // next poll again.
            [[maybe_unused]] auto r = ::read(m_wake, &v, sizeof v);
            std::vector<std::function<void()>> tasks;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                tasks.swap(m_tasks);
            }
            for (auto& t : tasks) t();
        }
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
                // A script's send to a client that does not read would block this thread; after
                // five seconds the send fails instead.
                timeval tv{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                std::shared_ptr<Connection> c;
                Accepted accepted;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // The constructor is private to this friend, so make_shared could not call it.
                    // The index is the size before the push: the first connection gets 0.
                    c.reset(new Connection(this, fd, static_cast<int>(m_conns.size())));
                    m_conns.push_back(c);
                    accepted = m_accepted;
                    m_cv.notify_all();
                }
                // The new connection is first polled in the next round, so the greeter has ended
                // before any of its bytes are read.
                if (accepted) accepted(*c);
            }
        }
        for (size_t i = 0; i < polled.size(); ++i) {
            if (!fds[i + 2].revents) continue;
            auto& c = polled[i];
            {
                // Closed or stalled by a task of this round.
                std::lock_guard<std::mutex> lock(m_mutex);
                if (c->m_fd < 0 || c->m_stalled) continue;
            }
            std::chrono::steady_clock::time_point at;
            const bool oneAtATime = g_oneAtATime;
            // One byte at a time, a three-byte request makes three chunks and three script calls;
            // a script has to gather its message from them.
            ssize_t n = receiveStamped(c->m_fd, buf, oneAtATime ? 1 : buf.size(), &at);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            const uint64_t sentBefore = c->m_sent.load();
            Script script;
            Bytes piece;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (n <= 0) {
                    // Set for a receive error such as a reset too, but only an orderly end is
                    // answered with a FIN.
                    c->m_peerClosed = true;
                    // As a device does when its client ends: its own side ends too.
                    if (n == 0) ::shutdown(c->m_fd, SHUT_WR);
                } else {
                    piece.assign(buf.begin(), buf.begin() + n);
                    c->m_chunks.push_back({at, piece});
                    c->m_arrivedAt = at;
                    script = m_script;
                }
                m_cv.notify_all();
            }
            if (script) {
                // Lets send() tell the answer to this piece from bytes that other threads send on
                // the same connection.
                t_answering = c.get();
                script(*c, piece);
                t_answering = nullptr;
            }
            if (oneAtATime && c->m_sent.load() != sentBefore) {
                int fd;
                {
                    // Read again, as the script may have closed the connection.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    fd = c->m_fd;
                }
                if (fd >= 0 && AnswerRefused(fd, kAnswerTakenWait)) {
                    ++g_answersRefused;  // counted before the connection shows done
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // The descriptor stays open: peerClosed() turns true while isOpen() does too.
                    c->m_peerClosed = true;  // read no more of it
                    m_cv.notify_all();
                }
            }
        }
    }
}

Bytes Connection::received() const {
    std::lock_guard<std::mutex> lock(m_server->m_mutex);
    Bytes out;
    for (const Chunk& c : m_chunks) out.insert(out.end(), c.bytes.begin(), c.bytes.end());
    return out;
}

std::vector<Chunk> Connection::chunks() const {
    std::lock_guard<std::mutex> lock(m_server->m_mutex);
    return m_chunks;
}

// The predicate gets all bytes so far at each wake, not just the new ones. It runs with the
// server's mutex held, so it must not call received() or other methods that lock it.
bool Connection::expect(const std::function<bool(const Bytes&)>& predicate, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_server->m_mutex);
    for (;;) {
        Bytes all;
        for (const Chunk& c : m_chunks) all.insert(all.end(), c.bytes.begin(), c.bytes.end());
        if (predicate(all)) return true;
        // The variable serves the whole server, so another connection's event wakes this too. At
        // the deadline the bytes are gathered once more, for a piece that came in as the wait
        // ended.
        if (m_server->m_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            all.clear();
            for (const Chunk& c : m_chunks) all.insert(all.end(), c.bytes.begin(), c.bytes.end());
            return predicate(all);
        }
    }
}

bool Connection::expectSize(size_t atLeast, std::chrono::milliseconds timeout) const {
    return expect([&](const Bytes& b) { return b.size() >= atLeast; }, timeout);
}

bool Connection::send(const Bytes& data, const SplitPolicy& policy, std::chrono::microseconds gap) {
    // Held over all pieces and pauses, so messages from two threads do not mix and closeNow()
    // waits for the whole message.
    std::lock_guard<std::mutex> lock(m_sendMutex);
    size_t at = 0;
    const auto lengths = policy.lengths(data.size());
    for (size_t i = 0; i < lengths.size(); ++i) {
        if (m_fd < 0) return false;
        size_t left = lengths[i];
        while (left > 0) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error; the default SIGPIPE would
            // end the process. A send may take only part: of 5 bytes left, 2 taken leave 3 for the
            // next turn.
            ssize_t n = ::send(m_fd, data.data() + at, left, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            // Reached on the send timeout as well. Pieces already sent stay sent, so false does
            // not mean that nothing went out.
            if (n <= 0) return false;
            if (t_answering == this) m_sent += static_cast<uint64_t>(n);
            at += static_cast<size_t>(n);
            left -= static_cast<size_t>(n);
        }
        // Pauses only between pieces: three pieces make two pauses.
        if (i + 1 < lengths.size() && gap.count() > 0) std::this_thread::sleep_for(gap);
    }
    return true;
}

void Connection::stall() {
    // On the server thread, so no read is under way when this returns.
    m_server->onServerThread([this] {
        std::lock_guard<std::mutex> lock(m_server->m_mutex);
        m_stalled = true;
    });
}

void Connection::resume() {
    {
        std::lock_guard<std::mutex> lock(m_server->m_mutex);
        m_stalled = false;
    }
    // The thread may be asleep in a poll that leaves this connection out; the wake makes it build
    // a new set.
    m_server->wake();
}

void Connection::closeNow(bool abortive) {
    std::lock_guard<std::mutex> sendLock(m_sendMutex);
    if (m_fd < 0) return;
    if (abortive) {
        // Lingering for zero seconds makes close() drop unsent data and send a reset instead of a
        // FIN.
        linger l{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
        ::shutdown(m_fd, SHUT_RDWR);
    }
    ::close(m_fd);
    std::lock_guard<std::mutex> lock(m_server->m_mutex);
    // m_fd changes only with both mutexes held, so send() may read it under m_sendMutex and the
    // queries under m_mutex. The -1 also makes a second close do nothing.
    m_fd = -1;
}

void Connection::close() {
    m_server->onServerThread([this] { closeNow(false); });
}

void Connection::reset() {
    m_server->onServerThread([this] { closeNow(true); });
}

bool Connection::peerClosed() const {
    std::lock_guard<std::mutex> lock(m_server->m_mutex);
    return m_peerClosed;
}

bool Connection::peerShutDown() const {
    std::lock_guard<std::mutex> lock(m_server->m_mutex);
    if (m_peerClosed) return true;
    if (m_fd < 0) return false;
    // POLLRDHUP is reported even while unread bytes wait before the peer's FIN; the zero timeout
    // makes this a look, not a wait.
    pollfd p{m_fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

bool Connection::waitPeerClosed(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_server->m_mutex);
    // Only the server thread's reading sets the flag, so on a stalled or paused connection this
    // waits out its timeout.
    return m_server->m_cv.wait_for(lock, timeout, [&] { return m_peerClosed; });
}

bool Connection::peerReadAll() const {
    std::lock_guard<std::mutex> lock(m_server->m_mutex);
    if (m_fd < 0) return false;
    int unacknowledged = 0, unread = 0;
    const int peer = OtherEnd(m_fd);
    // The order counts: once nothing is unacknowledged, every sent byte has reached the peer's
    // socket, and only then does an empty socket there mean all was read. With 100 bytes sent and
    // 60 read, the second count is 40 and the answer false.
    return peer >= 0 && ::ioctl(m_fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 &&
           ::ioctl(peer, FIONREAD, &unread) == 0 && unread == 0;
}

size_t Connection::unread() const {
    std::lock_guard<std::mutex> lock(m_server->m_mutex);
    int n = 0;
    if (m_fd < 0 || ::ioctl(m_fd, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
}

bool Connection::isOpen() const {
    std::lock_guard<std::mutex> lock(m_server->m_mutex);
    // Tells of this side only: it stays true after the peer's end until close() or reset().
    return m_fd >= 0;
}

}  // namespace kit
