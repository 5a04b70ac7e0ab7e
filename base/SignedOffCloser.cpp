// The process's closer of signed-off connections (CloseSignedOff): one thread
// that waits on every connection it holds at once, takes and drops what the
// devices still send, and closes each once its device has ended it, at its hold
// bound, or when the closer holds too many. A connection shut for reading
// before the hand-over is refused (closed at once, with a warning). The thread
// runs only while it holds connections.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "base/SessionKit.h"

namespace vor {

namespace {

enum class Drain { Open, Ended };

// Takes what the device has sent, without waiting, into *taken; Ended when the
// device has ended its side, the connection failed, or the bound is reached.
Drain drainNow(int fd, size_t* taken) {
    uint8_t sink[4096];
    for (;;) {
        if (*taken >= kMaxSignedOffTaken) return Drain::Ended;
        const ssize_t k = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (k > 0) {
            *taken += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Drain::Open;
        return Drain::Ended;  // the device's end, a reset, or no connection at all
    }
}

// Whether a connection that reads end-of-file was shut for reading on this side:
// its device has not ended its own (ours is open or half-closed, not closing
// after the device's end or reset).
bool shutForReading(int fd) {
    char byte;
    if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0) return false;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    return info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_FIN_WAIT1 || info.tcpi_state == TCP_FIN_WAIT2;
}

// A final take of what has come, then the close: no unread byte left behind to
// turn the close into a reset.
void closeNow(int fd, size_t taken) {
    drainNow(fd, &taken);
    ::close(fd);
}

// Raised once the closer is gone (the process ends): a later hand-over closes at once.
std::atomic<bool> g_closerGone{false};

class Closer {
public:
    ~Closer() {
        g_closerGone = true;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_gone = true;
        m_closeAll = true;
        wakeLocked();
        std::thread t = std::move(m_thread);
        lock.unlock();
        if (t.joinable()) t.join();
    }

    void hold(int fd) {
        size_t taken = 0;
        if (drainNow(fd, &taken) == Drain::Ended) {
            // Nothing to hold for: the device has ended it, or it can take no
            // answer (the system resets what reaches a side shut for reading).
            if (shutForReading(fd))
                VOR_LOG_WARN("signed-off connection refused: shut for reading before the hand-over, "
                             "the device's answers on it meet a reset");
            ::close(fd);
            return;
        }
        const Deadline until = DeadlineAfterMs(Limits().signedOffHoldMs.load());
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_gone || !runningLocked()) {
            // No thread to hold it (the process is ending, or none could be made).
            lock.unlock();
            closeNow(fd, taken);
            return;
        }
        m_incoming.push_back({fd, until, taken});
        ++m_count;
        wakeLocked();
    }

    size_t held() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

    bool finish(Deadline until) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool ended = m_idle.wait_until(lock, until, [this] { return m_count == 0; });
        if (!ended) {
            m_closeAll = true;
            wakeLocked();
            m_idle.wait(lock, [this] { return m_count == 0; });
            m_closeAll = false;
        }
        return ended;
    }

private:
    struct Held {
        int fd;
        Deadline until;
        size_t taken;
    };

    // A thread to hold connections, started when none runs. Under m_mutex.
    bool runningLocked() {
        if (m_running) return true;
        if (m_thread.joinable()) m_thread.join();  // one that has left: it takes no lock on its way out
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wake < 0) return false;
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            ::close(m_wake);
            m_wake = -1;
            return false;
        }
        m_running = true;
        return true;
    }

    void wakeLocked() {
        if (m_wake < 0) return;
        const uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
    }

    void run() {
        pthread_setname_np(pthread_self(), "signed-off");
        std::vector<Held> held;  // this thread's alone, oldest first
        std::vector<pollfd> fds;
        int wake;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            wake = m_wake;
        }
        for (;;) {
            bool closeAll;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (const Held& h : m_incoming) held.push_back(h);
                m_incoming.clear();
                closeAll = m_closeAll;
                if (held.empty()) {
                    // Leaves holding nothing; the next hand-over starts another.
                    ::close(m_wake);
                    m_wake = -1;
                    m_running = false;
                    m_idle.notify_all();
                    return;
                }
            }
            size_t closed = 0;
            const Deadline now = std::chrono::steady_clock::now();
            const size_t over = held.size() > kMaxSignedOffHeld ? held.size() - kMaxSignedOffHeld : 0;
            Deadline next = Deadline::max();
            fds.assign(1, {wake, POLLIN, 0});
            std::vector<Held> kept;
            kept.reserve(held.size());
            for (size_t i = 0; i < held.size(); ++i) {
                Held& h = held[i];
                if (closeAll || i < over || now >= h.until) {
                    if (!closeAll)
                        VOR_LOG_DEBUG("signed-off connection closed %s with its device still on it (%zu bytes taken)",
                                      i < over ? "past the most the closer holds" : "at its hold bound", h.taken);
                    closeNow(h.fd, h.taken);
                    ++closed;
                    continue;
                }
                kept.push_back(h);
                next = std::min(next, h.until);
                fds.push_back({h.fd, POLLIN, 0});
            }
            held.swap(kept);
            if (closed) forget(closed);
            if (held.empty()) continue;
            const long long left =
                std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count();
            const int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
            if (r < 0 && errno != EINTR) {
                // Nothing can be waited for: what the devices sent so far is all they get.
                for (const Held& h : held) closeNow(h.fd, h.taken);
                forget(held.size());
                held.clear();
                continue;
            }
            if (fds[0].revents) {
                uint64_t count;
                (void)!::read(wake, &count, sizeof count);
            }
            closed = 0;
            kept.clear();
            for (size_t i = 0; i < held.size(); ++i) {
                Held& h = held[i];
                if (r > 0 && fds[i + 1].revents != 0 && drainNow(h.fd, &h.taken) == Drain::Ended) {
                    ::close(h.fd);
                    ++closed;
                    continue;
                }
                kept.push_back(h);
            }
            held.swap(kept);
            if (closed) forget(closed);
        }
    }

    void forget(size_t closed) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_count -= closed;
        if (m_count == 0) m_idle.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_idle;  // m_count reached 0
    std::vector<Held> m_incoming;    // handed over, not yet taken by the thread
    size_t m_count = 0;              // held by the thread or handed to it
    bool m_running = false;
    bool m_closeAll = false;
    bool m_gone = false;
    int m_wake = -1;
    std::thread m_thread;
};

Closer& closer() {
    static Closer c;
    return c;
}

}  // namespace

void CloseSignedOff(int fd) {
    if (fd < 0) return;
    // The end goes out behind what was handed over; the device's last answers
    // are still taken, so that no reset throws away what it has not read yet.
    ::shutdown(fd, SHUT_WR);
    if (g_closerGone) {
        closeNow(fd, 0);
        return;
    }
    closer().hold(fd);
}

void ShutSending(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

size_t SignedOffHeld() { return g_closerGone ? 0 : closer().held(); }

bool FinishSignedOff(Deadline until) { return g_closerGone || closer().finish(until); }

}  // namespace vor
