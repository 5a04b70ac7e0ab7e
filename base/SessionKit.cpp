#include "base/SessionKit.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "base/SysLayer.h"

namespace vor {

namespace {

constexpr int kMaxWaitDescriptor = 1024;  // as SysWaitReadable
// Without a wake descriptor a socket wait looks at the stop flag this often.
constexpr int kStopSliceMs = 5;
constexpr size_t kMaxReceive = 1 << 20;

// Milliseconds left until the deadline, rounded up (a wait of a fraction of a
// millisecond must not become a poll that returns at once), 0 when passed.
int msLeft(Deadline until) {
    const long long left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

// ---- stop signal ----

StopSignal::~StopSignal() {
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void StopSignal::request() {
    {
        std::lock_guard<std::mutex> lock(*m_mutex);
        if (!m_flag.exchange(true) && m_wakeFd >= 0) {
            const uint64_t one = 1;
            (void)!::write(m_wakeFd, &one, sizeof one);
        }
    }
    m_cv.notify_all();
}

void StopSignal::reset() {
    std::lock_guard<std::mutex> lock(*m_mutex);
    if (m_flag.exchange(false) && m_wakeFd >= 0) {
        uint64_t count;
        (void)!::read(m_wakeFd, &count, sizeof count);
    }
}

bool StopSignal::sleepMs(int ms) const {
    if (ms <= 0) return !requested();
    return sleepUntil(std::chrono::steady_clock::now() + ScaledPause(ms));
}

bool StopSignal::sleepUntil(Deadline until) const {
    std::unique_lock<std::mutex> lock(*m_mutex);
    return !m_cv.wait_until(lock, until, [this] { return m_flag.load(); });
}

int StopSignal::wakeDescriptor() const {
    std::lock_guard<std::mutex> lock(*m_mutex);
    if (m_wakeFd < 0) m_wakeFd = ::eventfd(m_flag.load() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_wakeFd;
}

// ---- connects and reads ----

int ConnectServer(int sock, const char* host, int port, const StopSignal& stop) {
    return SysConnectServerWake(sock, host, port, &stop.flag(), stop.wakeDescriptor());
}

ReadResult WaitReadable(int fd, Deadline until, const StopSignal& stop) {
    if (fd < 0 || fd >= kMaxWaitDescriptor) return ReadResult::Error;
    const int wake = stop.wakeDescriptor();
    for (;;) {
        if (stop.requested()) return ReadResult::Stopped;
        const int left = msLeft(until);
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int r = ::poll(p, wake >= 0 ? 2 : 1, wake >= 0 ? left : std::min(left, kStopSliceMs));
        if (r < 0) {
            if (errno == EINTR) continue;
            return ReadResult::Error;
        }
        if (p[0].revents & POLLNVAL) return ReadResult::Error;
        if (stop.requested()) return ReadResult::Stopped;
        if (p[0].revents != 0) return ReadResult::Ok;
        if (left == 0) return ReadResult::TimedOut;
    }
}

ReadResult ReadSome(int fd, void* out, size_t room, Deadline until, const StopSignal& stop, size_t* got) {
    if (got) *got = 0;
    if (room == 0) return ReadResult::Ok;
    for (;;) {
        const ReadResult w = WaitReadable(fd, until, stop);
        if (w != ReadResult::Ok) return w;
        const ssize_t n = ::recv(fd, out, std::min(room, kMaxReceive), 0);
        if (n > 0) {
            if (got) *got = static_cast<size_t>(n);
            return ReadResult::Ok;
        }
        if (n == 0) return ReadResult::Closed;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return ReadResult::Error;
    }
}

ReadResult ReadExactly(int fd, void* out, size_t n, Deadline until, const StopSignal& stop, size_t* got) {
    size_t have = 0;
    ReadResult r = ReadResult::Ok;
    while (have < n) {
        size_t k = 0;
        r = ReadSome(fd, static_cast<uint8_t*>(out) + have, n - have, until, stop, &k);
        have += k;
        if (r != ReadResult::Ok) break;
    }
    if (got) *got = have;
    return r;
}

// ---- one-shot threads ----

void OneShotThreads::open() {
    std::lock_guard<std::mutex> lock(*m_mutex);
    m_open = true;
    m_stop.reset();
}

bool OneShotThreads::isOpen() const {
    std::lock_guard<std::mutex> lock(*m_mutex);
    return m_open;
}

bool OneShotThreads::start(Body body) {
    std::lock_guard<std::mutex> lock(*m_mutex);
    if (!m_open) return false;
    reapLocked();
    const auto run = m_runs.emplace(m_runs.end());
    try {
        // The new thread takes the lock only after this call has let it go.
        run->thread = std::thread([this, run, body = std::move(body)] {
            body(m_stop);
            std::lock_guard<std::mutex> done(*m_mutex);
            run->done = true;
            --m_running;
            m_finished.notify_all();
        });
    } catch (const std::system_error&) {
        m_runs.erase(run);
        return false;
    }
    ++m_running;
    return true;
}

int OneShotThreads::running() const {
    std::lock_guard<std::mutex> lock(*m_mutex);
    return m_running;
}

int OneShotThreads::unjoined() const {
    std::lock_guard<std::mutex> lock(*m_mutex);
    return static_cast<int>(m_runs.size());
}

void OneShotThreads::close() {
    {
        std::lock_guard<std::mutex> lock(*m_mutex);
        m_open = false;
    }
    m_stop.request();
}

void OneShotThreads::stop() {
    close();
    std::unique_lock<std::mutex> lock(*m_mutex);
    m_finished.wait(lock, [this] { return m_running == 0; });
    reapLocked();
}

void OneShotThreads::reapLocked() {
    // A finished thread has only to return: joining it here is short.
    for (auto it = m_runs.begin(); it != m_runs.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        it->thread.join();
        it = m_runs.erase(it);
    }
}

}  // namespace vor
