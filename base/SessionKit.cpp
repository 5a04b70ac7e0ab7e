/*
 * Gives sessions waits that a stop can end, threads for short functions, and a register of what a
 * stop must reach. A StopSignal pairs a flag and condition variable for sleepers with an eventfd
 * that polls watch beside the socket; the connects, reads and sends build on it. SessionFrame
 * lists operations and stops under its count lock. A new stop raises the signals it applies to
 * before it waits for the session lock, so that the holder wakes and lets go. The count lock may
 * be taken under the session lock, not the other way round.
 */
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
    // A deadline more than about 24 days off saturates at INT_MAX; wrapped to a negative number it
    // would make poll wait without limit.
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
        // Only the request that raises the flag writes, so repeated requests leave the eventfd
        // count at 1. Changing the flag under the mutex keeps a sleeper from missing the
        // notification between its test and its wait.
        if (!m_flag.exchange(true) && m_wakeFd >= 0) {
            const uint64_t one = 1;
            (void)!::write(m_wakeFd, &one, sizeof one);
        }
    }
    m_cv.notify_all();
}

void StopSignal::reset() {
    std::lock_guard<std::mutex> lock(*m_mutex);
    // One read takes an eventfd count back to 0, so the descriptor stops being readable together
    // with the flag.
    if (m_flag.exchange(false) && m_wakeFd >= 0) {
        uint64_t count;
        (void)!::read(m_wakeFd, &count, sizeof count);
    }
}

bool StopSignal::sleepMs(int ms) const {
    // A pause of no length does not wait but still reports a stop, so a loop with a zero cadence
    // can end.
    if (ms <= 0) return !requested();
    return sleepUntil(std::chrono::steady_clock::now() + ScaledPause(ms));
}

bool StopSignal::sleepUntil(Deadline until) const {
    std::unique_lock<std::mutex> lock(*m_mutex);
    // The wait returns the flag's final state, so a stop that arrives just as the time runs out
    // still counts as a stop.
    return !m_cv.wait_until(lock, until, [this] { return m_flag.load(); });
}

int StopSignal::wakeDescriptor() const {
    std::lock_guard<std::mutex> lock(*m_mutex);
    // A flag raised before the descriptor exists becomes its initial count of 1, so a late first
    // poll still wakes. If creation fails, the value stays -1 and the next call tries again.
    if (m_wakeFd < 0) m_wakeFd = ::eventfd(m_flag.load() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    return m_wakeFd;
}

// ---- connects and reads ----

int ConnectServer(int sock, const char* host, int port, const StopSignal& stop) {
    return SysConnectServerWake(sock, host, port, &stop.flag(), stop.wakeDescriptor());
}

int ConnectServer(int sock, const char* host, int port, const StopWindow& w) {
    // The shorter limit wins: with 300 ms left in the window and a connect limit of 5000 ms, the
    // connect gets 300.
    const int limit = std::min(msLeft(w.until), Limits().connectMs.load());
    constexpr bool kTakeWhatCompleted = true;  // a cut shortens the wait, not a connect already made
    return SysConnectServerWake(sock, host, port, &w.cut.flag(), w.cut.wakeDescriptor(), limit, kTakeWhatCompleted);
}

ReadResult WaitReadable(int fd, Deadline until, const StopSignal& stop) {
    if (fd < 0 || fd >= kMaxWaitDescriptor) return ReadResult::Error;
    const int wake = stop.wakeDescriptor();
    for (;;) {
        if (stop.requested()) return ReadResult::Stopped;
        // Taken before the poll and tested after it: a deadline already past still gets one poll
        // of 0 ms, so data that is waiting is reported rather than a timeout.
        const int left = msLeft(until);
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int r = ::poll(p, wake >= 0 ? 2 : 1, wake >= 0 ? left : std::min(left, kStopSliceMs));
        if (r < 0) {
            if (errno == EINTR) continue;
            return ReadResult::Error;
        }
        if (p[0].revents & POLLNVAL) return ReadResult::Error;
        // Tested again because the stop and the data may have arrived during the same poll, and
        // the stop must win.
        if (stop.requested()) return ReadResult::Stopped;
        // A hang-up or socket error counts as readable too; the receive that follows tells which
        // it was.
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
        // On a non-blocking socket a reported readiness may find nothing to take; the loop then
        // waits again under the same deadline.
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return ReadResult::Error;
    }
}

ReadResult ReadExactly(int fd, void* out, size_t n, Deadline until, const StopSignal& stop, size_t* got) {
    size_t have = 0;
    ReadResult r = ReadResult::Ok;
    while (have < n) {
        size_t k = 0;
        r = ReadSome(fd, static_cast<uint8_t*>(out) + have, n - have, until, stop, &k);
        // Counted before the result is tested, so partial data is reported: 3 of 8 bytes and then
        // a timeout give TimedOut with *got at 3. With n of 0 the socket and the stop are not
        // looked at.
        have += k;
        if (r != ReadResult::Ok) break;
    }
    if (got) *got = have;
    return r;
}

namespace {

// Sends all n bytes. An ordinary send gives up once the stop is requested; a
// stop's courtesy message (cutTakesWhatFits) hands over whatever the socket takes
// at once even then, and only its waits for room end on the cut or the deadline.
ReadResult sendAll(int fd, const void* data, size_t n, Deadline until, const StopSignal& stop, bool cutTakesWhatFits) {
    if (fd < 0 || fd >= kMaxWaitDescriptor) return ReadResult::Error;
    const auto* p = static_cast<const uint8_t*>(data);
    const int wake = stop.wakeDescriptor();
    while (n > 0) {
        if (!cutTakesWhatFits && stop.requested()) return ReadResult::Stopped;
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
            p += k;
            n -= static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return errno == EPIPE || errno == ECONNRESET ? ReadResult::Closed : ReadResult::Error;
        }
        // No room: the device does not read. Wait for room, the deadline or a stop.
        if (stop.requested()) return ReadResult::Stopped;
        const int left = msLeft(until);
        // The deadline is looked at only when the socket has no room, so a message that fits at
        // once goes out even after it has passed.
        if (left == 0) return ReadResult::TimedOut;
        pollfd w[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        // After a wake the loop sends once more before it tests again, so a cut courtesy message
        // still uses room that opened meanwhile. An ordinary send stops at the top of the loop.
        const int r = ::poll(w, wake >= 0 ? 2 : 1, wake >= 0 ? left : std::min(left, kStopSliceMs));
        if (r < 0 && errno != EINTR) return ReadResult::Error;
        if (r > 0 && (w[0].revents & POLLNVAL)) return ReadResult::Error;
    }
    return ReadResult::Ok;
}

}  // namespace

ReadResult SendAll(int fd, const void* data, size_t n, Deadline until, const StopSignal& stop) {
    return sendAll(fd, data, n, until, stop, false);
}

ReadResult SendAll(int fd, const void* data, size_t n, const StopWindow& w) {
    return sendAll(fd, data, n, w.until, w.cut, true);
}

int SendWithin(int fd, const void* data, size_t n, const StopSignal& cut) {
    if (fd < 0) return -1;
    switch (SendAll(fd, data, n, SendDeadline(), cut)) {
    case ReadResult::Ok: return static_cast<int>(n);
    // A 0 does not prove that nothing went out: the stop may have come after part of the message
    // was handed over. An empty message gives 0 as well.
    case ReadResult::Stopped: return 0;
    default: return -1;
    }
}

// ---- one-shot threads ----

OneShotThreads::OneShotThreads(int maxRunning, int maxWaiting) : OneShotThreads(nullptr, maxRunning, maxWaiting) {}

OneShotThreads::OneShotThreads(SessionFrame& frame, int maxRunning, int maxWaiting)
    : OneShotThreads(&frame, maxRunning, maxWaiting) {
    frame.m_objectOwners.push_back(this);
}

// At least one function must be allowed to run: with a limit of 0, start() would queue functions
// that no thread takes. A waiting limit of 0 is valid and makes start() refuse while busy.
OneShotThreads::OneShotThreads(SessionFrame* frame, int maxRunning, int maxWaiting)
    : m_frame(frame), m_maxRunning(std::max(1, maxRunning)), m_maxWaiting(std::max(0, maxWaiting)) {
    if (m_frame) open();
}

// The threads use this object, so they are joined before any member goes and before the frame
// forgets the owner.
OneShotThreads::~OneShotThreads() {
    stop();
    if (m_frame) std::erase(m_frame->m_objectOwners, this);
}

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
    Body replaced;  // destroyed after the lock is let go, as close() does
    std::lock_guard<std::mutex> lock(*m_mutex);
    if (!m_open) return false;
    reapLocked();
    // With limits of 1 and 1, A runs, B waits, and C then replaces B: B is counted as dropped, C
    // waits, and start() returns true.
    if (m_running >= m_maxRunning) {
        if (m_maxWaiting == 0) {
            ++m_dropped;
            return false;
        }
        if (static_cast<int>(m_queue.size()) >= m_maxWaiting) {
            replaced = std::move(m_queue.front());  // the oldest waiting one never runs
            m_queue.pop_front();
            ++m_dropped;
        }
        m_queue.push_back(std::move(body));
        return true;
    }
    // The node is in the list before the thread exists, because the thread marks its own end
    // there; erasing other nodes does not move it.
    const auto run = m_runs.emplace(m_runs.end());
    try {
        // The new thread takes the lock only after this call has let it go.
        run->thread = std::thread([this, run, first = std::move(body)]() mutable {
            Body next = std::move(first);
            for (;;) {
                next(m_stop);
                next = nullptr;  // what it captured goes before the next one runs
                std::lock_guard<std::mutex> done(*m_mutex);
                if (!nextLocked(*run, &next)) return;
            }
        });
    } catch (const std::system_error&) {
        m_runs.erase(run);
        return false;
    }
    ++m_running;
    return true;
}

// Looking at the queue and marking the thread done happen under one lock. A start() therefore
// either sees the thread as running and queues for it, or sees the lowered count and makes a new
// thread, and no function is left without one.
bool OneShotThreads::nextLocked(Run& run, Body* body) {
    if (m_open && !m_queue.empty()) {
        *body = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }
    run.done = true;
    --m_running;
    m_finished.notify_all();
    return false;
}

int OneShotThreads::running() const {
    std::lock_guard<std::mutex> lock(*m_mutex);
    return m_running;
}

int OneShotThreads::waiting() const {
    std::lock_guard<std::mutex> lock(*m_mutex);
    return static_cast<int>(m_queue.size());
}

int OneShotThreads::unjoined() const {
    std::lock_guard<std::mutex> lock(*m_mutex);
    return static_cast<int>(m_runs.size());
}

long long OneShotThreads::dropped() const {
    std::lock_guard<std::mutex> lock(*m_mutex);
    return m_dropped;
}

void OneShotThreads::close() {
    std::deque<Body> dropped;  // destroyed outside the lock: what they hold may take locks of its own
    {
        std::lock_guard<std::mutex> lock(*m_mutex);
        m_open = false;
        m_dropped += static_cast<long long>(m_queue.size());
        dropped.swap(m_queue);
    }
    // With m_open already false no further function begins, so the signal reaches the last ones
    // that will run.
    m_stop.request();
}

void OneShotThreads::stop() {
    close();
    std::unique_lock<std::mutex> lock(*m_mutex);
    // The wait lets the lock go, which finishing threads need in order to lower m_running.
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
        // The done mark was set under the lock now held here, so the thread has already released
        // it and the join cannot deadlock on it.
        it->thread.join();
        it = m_runs.erase(it);
    }
}

// ---- session frame ----

namespace {
std::atomic<void (*)(FramePoint)> g_frameProbe{nullptr};
}  // namespace

void SetFrameProbe(void (*probe)(FramePoint)) { g_frameProbe = probe; }

void SessionFrame::probe(FramePoint at) {
    if (const auto p = g_frameProbe.load(std::memory_order_acquire)) p(at);
}

void SessionFrame::raise(Entry& e) {
    e.stop.request();
    if (e.reached) e.reached->request();
}

void SessionFrame::enter(Stopping& s, Entry* self) {
    std::lock_guard<std::mutex> lock(*m_countMutex);
    for (Stopping* under : m_stops) under->m_cut.request();  // stops under way: their courtesy waits end now
    // Listed only after the loop, so a stop does not cut its own window. If B enters while A is
    // under way, A's cut is raised and B's stays down until a third stop comes.
    m_stops.push_back(&s);
    if (s.m_kind == Stopping::Kind::Stop) {
        ++m_stopping;
        for (Entry* e : m_entries) raise(*e);
        return;
    }
    ++m_replacing;
    // A queued operation is passed over. If it gets the lock before this stop does, took() raises
    // it, since m_replacing is already counted; if it gets it afterwards, it runs uncut.
    for (Entry* e : m_entries)
        if (e != self && e->state != Entry::State::Queued) raise(*e);
}

void SessionFrame::leave(Stopping& s) {
    std::lock_guard<std::mutex> lock(*m_countMutex);
    m_stops.erase(std::find(m_stops.begin(), m_stops.end(), &s));
    if (s.m_kind == Stopping::Kind::Stop) {
        --m_stopping;
    } else {
        --m_replacing;
    }
    if (m_stops.empty()) m_idle.notify_all();  // under the lock: a destructor waiting frees nothing before this returns
}

bool SessionFrame::stopping() const {
    std::lock_guard<std::mutex> lock(*m_countMutex);
    return !m_stops.empty() || m_closed;
}

// Listing the entry and testing for stops share one lock hold: an earlier stop is seen here, and a
// later one finds the entry in the list, so none falls between.
void SessionFrame::join(Entry& e) {
    std::lock_guard<std::mutex> lock(*m_countMutex);
    m_entries.push_back(&e);
    if (m_stopping > 0 || m_closed || (e.state == Entry::State::Free && m_replacing > 0)) raise(e);
}

void SessionFrame::took(Entry& e, bool replacing) {
    std::lock_guard<std::mutex> lock(*m_countMutex);
    e.state = Entry::State::Holding;
    // A replacing stop other than the operation's own is under way: it cuts
    // whatever takes the lock before it does.
    if (m_replacing > (replacing ? 1 : 0)) raise(e);
}

// Stops raise signals under this same lock, so once the entry is off the list none can touch it
// and it may be freed.
void SessionFrame::part(Entry& e) {
    std::lock_guard<std::mutex> lock(*m_countMutex);
    m_entries.erase(std::find(m_entries.begin(), m_entries.end(), &e));
}

SessionFrame::Held::Held(SessionFrame& f) : m_frame(f), m_entry(std::make_unique<Entry>(Entry::State::Queued)) {
    m_frame.join(*m_entry);
    probe(FramePoint::Entered);
    m_lock = std::unique_lock<std::mutex>(*m_frame.m_mutex);
    m_frame.took(*m_entry, false);
    probe(FramePoint::Locked);
}

// Does not take the session lock: restart() counts its stop first, which wakes the present holder,
// and only then waits for the lock.
SessionFrame::Held::Held(SessionFrame& f, Replacing)
    : m_frame(f), m_entry(std::make_unique<Entry>(Entry::State::Queued)) {
    m_frame.join(*m_entry);
    probe(FramePoint::Entered);
}

// The entry leaves the list while the session lock is still held; the lock is released afterwards,
// when the members go.
SessionFrame::Held::~Held() { m_frame.part(*m_entry); }

const StopSignal& SessionFrame::Held::stop() const { return m_entry->stop; }

SessionFrame::Held::Reach::Reach(const Held& h, StopSignal& signal) : m_held(h) {
    // Storing the pointer and testing the signal under one lock means a stop is either seen here
    // or finds the pointer, and so reaches the signal both ways.
    std::lock_guard<std::mutex> lock(*m_held.m_frame.m_countMutex);
    m_held.m_entry->reached = &signal;
    if (m_held.m_entry->stop.requested()) signal.request();
}

SessionFrame::Held::Reach::~Reach() {
    std::lock_guard<std::mutex> lock(*m_held.m_frame.m_countMutex);
    // After this no stop can reach the signal through the entry, so it may go once the guard has;
    // if it was raised, it stays raised.
    m_held.m_entry->reached = nullptr;
}

SessionFrame::Call::Call(SessionFrame& f) : m_frame(f), m_entry(std::make_unique<Entry>(Entry::State::Free)) {
    m_frame.join(*m_entry);
    probe(FramePoint::CallBegun);
}

SessionFrame::Call::Call(SessionFrame& f, OfAThread) : m_frame(f), m_entry(std::make_unique<Entry>(Entry::State::Free)) {
    m_frame.join(*m_entry);
}

SessionFrame::Call::~Call() { m_frame.part(*m_entry); }

const StopSignal& SessionFrame::Call::stop() const { return m_entry->stop; }

void SessionFrame::reopenOwners() {
    for (OneShotThreads* owner : m_objectOwners) owner->open();
}

void SessionFrame::markClosed() {
    std::lock_guard<std::mutex> lock(*m_countMutex);
    m_closed = true;
}

// A stop still waiting for the session lock is listed too, so the caller must not hold that lock
// here: the stop could then never leave, and this wait would not end.
void SessionFrame::awaitIdle() {
    std::unique_lock<std::mutex> lock(*m_countMutex);
    m_idle.wait(lock, [this] { return m_stops.empty(); });
}

SessionFrame::~SessionFrame() { awaitIdle(); }

}  // namespace vor
