#pragma once
// The session kit: the socket and thread mechanics every protocol class shares,
// so a class keeps only its protocol.
//
// How a class uses it:
// - A vor::StopSignal for each thing a stop must end: the session's operations
//   (StopStream raises it before it waits for the session lock, and lowers it
//   after) and each receive thread. request() ends every wait on the signal at
//   once, and keeps ending them until reset(). Byte paths that test a flag
//   between units take flag().
// - Every cadence is a named constant, and every pause of one is
//   stop.sleepMs(kCycleMs): the pause keeps the protocol's timing (scaled by
//   Limits().sleepPercent in ScaledPause, nowhere else) and returns false at once
//   when a stop comes.
// - Connects go through ConnectServer(fd, host, port, stop); those of a
//   session (to its device, and to the servers it finds it through) through
//   the session's vor::SessionHost (base/SessionHost.h), set at Prepare, which
//   looks each name up once for the session and gives the stop's courtesy
//   connect the address found.
// - A receive loop's cycle is ReadSome(fd, buf, n, CadenceDeadline(kCycleMs),
//   stop, &got): a wait of one cycle, then one receive of what came. A reply is
//   read with ReadExactly, ReadSome or ReadUntil before a Deadline (RecvDeadline()
//   for the receive limit). Every read answers with one ReadResult.
// - A session's own threads (receive, media, alarm) start with StartThread, which
//   lowers the thread's ended flag and raises it again when no thread could be
//   made, so a stop never waits for a thread that never ran.
// - One-shot threads (the camera-control command with its delayed stop) belong to
//   a OneShotThreads, for a session's lifetime (open() when it starts) or the
//   object's (made with the session frame, which opens it again at the end of
//   each stop): start(fn) per command, close() at the top of the stop (no new
//   threads, their pauses cut short), and stop() once nothing they may block on
//   can hold them (waits for and joins them).
//   It runs at most a few at once and keeps at most as many waiting, the newest
//   replacing the oldest waiting one: a quick caller cannot pile threads up.
// - The session's lock belongs to a SessionFrame, and so does the stop signal
//   of every operation: `auto lock = m_session.lock();` (or `const auto call =
//   m_session.call();` for one that waits without the lock), and every wait of
//   the operation, in it and in what it calls, takes lock.stop() (call.stop()).
//   The signal is the operation's own from its entry, before it waits for the
//   lock, to its end: every stop that begins meanwhile raises it, one under way
//   when it enters too, and none lowers it, so one StopStream ends every
//   operation in the object wherever it stands. StopStream is
//   m_session.stop([&](const vor::StopWindow& w) { ... }): it raises them, takes
//   the lock, and runs the class's own stop with a window for its courtesy
//   messages (connected, sent and read within it: the kit's calls that take a
//   StopWindow), the camera's stop form a cut command owes among them. An
//   operation that replaces the session ends it the same way and goes on under
//   the same hold of the lock: m_session.restart(stop, [&](const auto& lock) {
//   ... }). One that holds the lock already and ends, under it, a session or
//   stream of its own making or one it replaces within the session is
//   m_session.stop(lock, stop). An operation that waits under the lock for a
//   thread ending on a signal of the class's holds lock.reach(signal) while it
//   waits, so whatever raises the operation's signal ends that wait too. The
//   destructor ends the session with m_session.close(stop) before any member
//   goes: the class's stop, then a wait for every stop still under way (one on
//   another thread waiting for the lock), which then runs no body on the object.
// - A message goes out whole with SendWithin (or SendAll before SendDeadline()).
//   A stop's sign-off goes with SendAll(.., window). A connection that carried
//   a message whose answer may still come closes with CloseSignedOff, never
//   shut for reading before: a stop cut by a later one still signs off when the
//   socket takes it at once, and the device's answers that come after the stop
//   meet an open socket (the process's closer holds it), not a reset.
// Above this floor, a protocol class derives from ListedParser
// (VORudero/AllStreamParser/ListedParser.h) for its four lists and their
// one-line operations.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ByteBuffer.h"
#include "base/Log.h"
#include "base/SysLimits.h"

namespace vor {

class SessionFrame;

using Deadline = std::chrono::steady_clock::time_point;

// ms milliseconds of real time from now (the receive limits).
inline Deadline DeadlineAfterMs(long long ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}
// The receive limit from now.
inline Deadline RecvDeadline() { return DeadlineAfterMs(Limits().recvMs.load()); }
// The send limit from now.
inline Deadline SendDeadline() { return DeadlineAfterMs(Limits().sendMs.load()); }
// ms milliseconds of a protocol's cadence from now, on the scaled clock (a wait
// counted in cycles, such as a login wait of 170 cycles of 30 ms).
inline Deadline CadenceDeadline(int ms) { return std::chrono::steady_clock::now() + ScaledPause(ms); }

// A stop request that wakes whoever waits on it: sleepers on a condition
// variable, socket waits through a descriptor polled beside the socket.
class StopSignal {
public:
    StopSignal() = default;
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Ends every wait on the signal at once, and every later one until reset().
    void request();
    // Lowers the signal for the next session.
    void reset();
    bool requested() const { return m_flag.load(); }
    // The flag alone, for byte paths that test it between units.
    const std::atomic<bool>& flag() const { return m_flag; }

    // Pauses ms milliseconds of a cadence on the scaled clock. True when the pause
    // ran its course; false at once when a stop is or becomes requested.
    bool sleepMs(int ms) const;
    // The same up to a point in time already known.
    bool sleepUntil(Deadline until) const;

    // Readable while a stop is requested; -1 when no descriptor could be made
    // (the socket waits then look at the flag every few milliseconds). Made at
    // the first socket wait, so a signal no socket wait uses holds no descriptor.
    int wakeDescriptor() const;

private:
    std::atomic<bool> m_flag{false};
    // The kit's locks live on the heap. ThreadSanitizer forgets the lock order of
    // freed heap memory, not of a stack frame: a parser on the stack would have its
    // signals' locks mistaken for whatever another object, laid out otherwise, held
    // at those addresses before (a lock-order inversion that never happened).
    std::unique_ptr<std::mutex> m_mutex = std::make_unique<std::mutex>();
    mutable std::condition_variable m_cv;
    mutable int m_wakeFd = -1;  // under m_mutex until made; never changes after
};

// What a stop's courtesy messages wait with: the stop deadline, and a signal that
// a later stop, a replacing operation or the destructor raises to cut them short.
// A cut (or the deadline) ends the stop's waits at once, never what the system
// does at once: a sign-off the socket has room for is still handed over whole
// (SendAll), a connect the system completes at once still counts (ConnectServer),
// and CloseSignedOff lets what was handed over reach the device.
struct StopWindow {
    const StopSignal& cut;
    Deadline until;
};

// As SysConnectServer (0 connected; -1 failed, the socket then closed), given up
// at once when a stop comes.
int ConnectServer(int sock, const char* host, int port, const StopSignal& stop);
// A stop's courtesy message on a connection of its own: the connect waits within
// the window (given up at its deadline where that comes before the connect
// limit), and one the system has completed when the cut or the deadline comes
// still counts (on loopback and a quiet network: at once).
int ConnectServer(int sock, const char* host, int port, const StopWindow& w);

// What a wait or a read came to. Every read leaves the bytes it did get where
// they were asked to go (and counts them in *got), whatever the result.
enum class ReadResult {
    Ok,        // readable, or every byte asked for (or done()) is there
    TimedOut,  // the deadline passed first
    Closed,    // the peer closed its side
    Error,     // a receive or wait error, no socket, or (ReadUntil) a full buffer
    Stopped,   // the stop signal was requested
};

// Waits until fd is readable (data or a close), the deadline passes or a stop
// comes; a stop wins over data. Descriptors the system layer's waits refuse
// (outside 0..1023) fail here too.
ReadResult WaitReadable(int fd, Deadline until, const StopSignal& stop);

// One receive of what the socket holds, up to room bytes, once it is readable:
// Ok with *got > 0, or what ended the wait. Interrupted and spurious wake-ups
// wait again.
ReadResult ReadSome(int fd, void* out, size_t room, Deadline until, const StopSignal& stop, size_t* got = nullptr);

// Exactly n bytes before the deadline, gathered from as many receives as it takes.
ReadResult ReadExactly(int fd, void* out, size_t n, Deadline until, const StopSignal& stop, size_t* got = nullptr);

// Sends all n bytes before the deadline (MSG_NOSIGNAL, waiting for room while the
// device reads slowly): Ok, or what ended it (Closed when the peer reset or shut
// its side). A partial send is not Ok.
ReadResult SendAll(int fd, const void* data, size_t n, Deadline until, const StopSignal& stop);

// The same within a stop's window: before its deadline, cut short by its cut.
inline ReadResult ReadSome(int fd, void* out, size_t room, const StopWindow& w, size_t* got = nullptr) {
    return ReadSome(fd, out, room, w.until, w.cut, got);
}
inline ReadResult ReadExactly(int fd, void* out, size_t n, const StopWindow& w, size_t* got = nullptr) {
    return ReadExactly(fd, out, n, w.until, w.cut, got);
}
// A courtesy message of a stop (a sign-off): what the socket takes at once goes
// whatever the window says; the wait for room (a device that does not read)
// ends on the cut or at the deadline: Stopped or TimedOut, the message then
// perhaps in part on the wire, and the connection is closed next.
ReadResult SendAll(int fd, const void* data, size_t n, const StopWindow& w);

// Ends a connection whose last messages were handed to the socket so that they
// reach the device: the sending side ends behind them at once, and the connection
// goes to the process's closer, which keeps taking (and dropping) what the device
// still sends until the device ends it or Limits().signedOffHoldMs passes, and
// only then closes it. A close over an answer that comes later would reset the
// connection, and the device would lose what it had not read yet (a logout behind
// a stop-live it is answering). Returns at once; fd < 0: none. The closer is one
// thread for the process, running only while it holds connections; it holds at
// most kMaxSignedOffHeld, closing the oldest first past that, and takes at most
// kMaxSignedOffTaken (4 MB) of what one device still sends, then closes that
// connection as it would have been closed without the closer. A count of
// descriptors taken right after a stop includes the connections it holds.
// The rule for which connections go there: one that carried a message whose
// answer may still come when the class lets it go goes to the closer, and is
// never shut for reading before the hand-over (a thread blocked on it is woken
// by its stop signal or by ShutSending, not by SysShutdownSocket). A side shut
// for reading alone still takes the device's answers; shut for reading and for
// sending (as the hand-over leaves it) or closed, it answers every one with a
// reset, and the device's connection is gone. So the hand-over refuses a
// connection shut for reading: it is closed at once, behind what was handed
// over, and a warning says so.
void CloseSignedOff(int fd);
// Ends the sending side alone: a send blocked on the connection in another
// thread wakes and fails, and the reading side stays open for CloseSignedOff.
// fd < 0: none.
void ShutSending(int fd);
// Connections the closer holds now (tests).
size_t SignedOffHeld();
// The most it holds; past it the oldest is closed first.
inline constexpr size_t kMaxSignedOffHeld = 256;
// What one device may still send on a held connection (4 MB): a device still
// streaming would otherwise keep it for the whole hold.
inline constexpr size_t kMaxSignedOffTaken = size_t{4} << 20;
// Gives the closer until `until` to see the devices end the connections it
// holds, then closes those left: true when none was left. The program's exit
// calls it with a short grace, so that quitting while channels play does not
// reset their sign-offs away.
bool FinishSignedOff(Deadline until);

// One message whole before the send limit, as the classes count a send: n when
// every byte went, 0 when the stop came first, -1 when it failed or timed out or
// there is no socket (fd < 0).
int SendWithin(int fd, const void* data, size_t n, const StopSignal& cut);

// Receives into the free room of buf until done() holds (tested before the first
// receive and after each): Ok, or what ended it; a buffer full before done() is
// an Error.
template <class Done>
ReadResult ReadUntil(int fd, ByteBuffer& buf, Deadline until, const StopSignal& stop, Done done) {
    while (!done()) {
        const std::span<uint8_t> room = buf.writable();
        if (room.empty()) return ReadResult::Error;
        size_t n = 0;
        const ReadResult r = ReadSome(fd, room.data(), room.size(), until, stop, &n);
        buf.commit(n);
        if (r != ReadResult::Ok) return r;
    }
    return ReadResult::Ok;
}
template <class Done>
ReadResult ReadUntil(int fd, ByteBuffer& buf, const StopWindow& w, Done done) {
    return ReadUntil(fd, buf, w.until, w.cut, done);
}

// Starts body on `thread` (one not running: never started, or joined), lowering
// `ended` first; the body raises it when it ends. True when the thread runs. When
// no thread could be made: `ended` raised again, failText (an error line, a
// format with one %s for the reason; null writes none) logged, false.
template <class Body>
bool StartThread(std::thread& thread, std::atomic<bool>& ended, Body&& body, const char* failText = nullptr) {
    ended = false;
    try {
        thread = std::thread(std::forward<Body>(body));
        return true;
    } catch (const std::system_error& e) {
        ended = true;
        if (failText) Log(LogLevel::Error, failText, e.what());
        return false;
    }
}

// The owner of a session's one-shot threads: each runs one function to its end,
// is counted while it runs, is joined once finished (at the next start, or by
// stop) and is never detached. At most maxRunning functions run at once; a start
// beyond that waits its turn, at most maxWaiting of them, and one more start
// drops the oldest waiting function unrun (the latest command wins). A waiting
// function runs on the thread of one that finished.
class OneShotThreads {
public:
    using Body = std::function<void(const StopSignal&)>;

    // For a session: functions are taken from the start of a session (open()) to
    // its stop, and refused before and after.
    explicit OneShotThreads(int maxRunning = 1, int maxWaiting = 1);
    // For the object's lifetime, from construction on, between sessions too (what
    // they send waits for a session of its own); its stops those of `frame`: each
    // one that closes it, the frame opens again when it ends (the destructor's
    // close() does not).
    explicit OneShotThreads(SessionFrame& frame, int maxRunning = 1, int maxWaiting = 1);
    ~OneShotThreads();
    OneShotThreads(const OneShotThreads&) = delete;
    OneShotThreads& operator=(const OneShotThreads&) = delete;

    // Accepts functions again (a session starts) and lowers their stop signal.
    void open();
    bool isOpen() const;
    // Runs body, at once or after those before it; body's pauses on the signal it
    // is given end when the owner closes. False when closed or no thread could be
    // made (body then never runs). A body accepted here may still be dropped
    // unrun by a later start or by close().
    bool start(Body body);
    // Functions running now.
    int running() const;
    // Functions waiting for a running one to end.
    int waiting() const;
    // Threads not joined yet: the running ones, and finished ones that the next
    // start or stop joins.
    int unjoined() const;
    // Functions accepted but dropped unrun, since construction.
    long long dropped() const;
    // Refuses new functions, drops the waiting ones and cuts pauses short; does
    // not wait.
    void close();
    // close(), then waits for every thread and joins it. Never from one of them.
    void stop();

private:
    OneShotThreads(SessionFrame* frame, int maxRunning, int maxWaiting);
    struct Run {
        std::thread thread;
        bool done = false;  // under m_mutex
    };
    void reapLocked();
    // Takes the next waiting function for a thread whose function ended, or
    // marks the thread done. Under m_mutex.
    bool nextLocked(Run& run, Body* body);

    SessionFrame* const m_frame = nullptr;  // the frame that opens it again: for the object's lifetime
    const int m_maxRunning;
    const int m_maxWaiting;
    std::unique_ptr<std::mutex> m_mutex = std::make_unique<std::mutex>();  // on the heap, as StopSignal's
    std::condition_variable m_finished;
    std::list<Run> m_runs;     // a list: a running thread keeps its node's address
    std::deque<Body> m_queue;  // oldest first
    int m_running = 0;
    long long m_dropped = 0;
    bool m_open = false;
    StopSignal m_stop;
};

// Waits within a stop's window until ready() holds, looking every few
// milliseconds; false when the deadline passed or the wait was cut first. A stop
// that follows its start at once lets the device take what the session last sent
// on one connection (a media request, a binding) before another connection of
// the session closes: a device handles its connections apart, and would take a
// late one for a message of no session.
template <class Ready>
bool AwaitWithin(const StopWindow& w, Ready ready) {
    constexpr auto kLook = std::chrono::milliseconds(2);
    while (!ready()) {
        const Deadline now = std::chrono::steady_clock::now();
        if (now >= w.until || !w.cut.sleepUntil(std::min(w.until, now + kLook))) return ready();
    }
    return true;
}

// Tests only: points of the session frame where a test kit may hold the thread
// that reached one, or note that it got there. Unset in production.
enum class FramePoint {
    StopCounted,  // StopStream's stop counted, before it takes the lock
    StopLeft,     // that stop has left the frame
    Locked,       // an operation took the session lock (lock(), restart())
    Replaced,     // restart(): the old session ended, under the lock, before the rest runs
    CallBegun,    // call(): an operation that waits without the session lock began
    Closing,      // the destructor's stop counted, before it takes the lock
    StopBody,     // StopStream's or the destructor's stop has the lock; its body runs next
    Entered,      // lock(), restart(): an operation holds its stop signal; it waits for the lock next
};
// The function the frame calls, on the thread that reached the point; null for none.
void SetFrameProbe(void (*probe)(FramePoint));

// The session frame of a protocol class: its session lock, the stop signal of
// every operation that has entered it, and the ways a session ends.
//
// One rule for every operation: it holds a stop signal of its own from its
// entry, before it waits for the session lock, until it leaves, and every wait
// it makes (connects, sends, reads, pauses) takes that signal. Every stop
// (StopStream, the destructor) that begins while it lives raises it, wherever
// the operation stands: holding the lock, queued for it, or waiting without it;
// an operation that enters while such a stop is under way, or once the frame is
// closed, begins with it raised; nothing lowers it. An operation that enters
// after a stop has ended runs uncut (a caller whose own thread may still be on
// its way in stops again: VORudero/CallerStop.h).
// - An operation under the lock takes `auto lock = m_session.lock();` and gives
//   its waits lock.stop().
// - One that waits on the device without the lock (a search or a settings read
//   on a connection of its own, a playback control that sends on the stream's
//   connection) holds `const auto call = m_session.call();` and gives its waits
//   call.stop().
// - StopStream is stop(body): the class's own stop, its courtesy messages within
//   the window.
// - An operation that replaces the running session (InitConnect, Prepare, a new
//   playback) is restart(body, then): the same stop, then the rest of the
//   operation (then(lock)) under the same hold of the lock, so nothing that
//   waits for the lock (a StartStream on another thread) runs between the end of
//   the old session and the setting up of the new one. It cuts what is under way
//   when it begins (the operation that holds the lock, those without it, and one
//   that takes the lock before it does) and no more: an operation queued behind
//   it runs once it is done.
// - An operation that holds the lock and ends a session or stream under it
//   (GetChannelNum's login made to read the count, a stream a new one replaces in
//   a session that stays logged in) is stop(lock, body): counted as a stop, it
//   cuts the stops under way and the operations without the lock, not itself.
// - The owner's destructor is close(body), before any member goes.
class SessionFrame {
    struct Entry;

public:
    SessionFrame() = default;
    // Waits until no stop is under way (close() has waited already, unless a stop
    // began after it).
    ~SessionFrame();
    SessionFrame(const SessionFrame&) = delete;
    SessionFrame& operator=(const SessionFrame&) = delete;

    // Whether a stop of any kind is under way, or the frame is closed: for a
    // thread of the session about to begin what the stop would have to end (a
    // stream's start), which it then leaves undone. Not a wait: an operation
    // waits on its own signal.
    bool stopping() const;

    // An operation's hold of the session lock (lock(), and restart()'s then()),
    // with the operation's stop signal, registered before it waits for the lock.
    class Held {
    public:
        explicit Held(SessionFrame& f);
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        // What the operation's connects, sends, reads and pauses wait on.
        const StopSignal& stop() const;

        // While the guard lives, whatever raises the operation's signal also
        // raises `signal` (at once when it is raised already): an operation that
        // waits under the lock for a thread of its own ending on a signal of its
        // own (a search joining its receive thread) is reached by the stop too.
        class Reach {
        public:
            Reach(const Held& h, StopSignal& signal);
            ~Reach();
            Reach(const Reach&) = delete;
            Reach& operator=(const Reach&) = delete;

        private:
            const Held& m_held;
        };
        [[nodiscard]] Reach reach(StopSignal& signal) const { return Reach(*this, signal); }

    private:
        friend class SessionFrame;
        enum class Replacing { Yes };
        Held(SessionFrame& f, Replacing);  // restart()'s: entered as a stop that replaces
        SessionFrame& m_frame;
        std::unique_ptr<Entry> m_entry;
        std::unique_lock<std::mutex> m_lock;
    };
    [[nodiscard]] Held lock() { return Held(*this); }

    // An operation that waits on the device without the session lock: its stop
    // signal, as lock() gives one. Any number at a time, on any thread.
    class Call {
    public:
        explicit Call(SessionFrame& f);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        const StopSignal& stop() const;

    private:
        friend class SessionFrame;
        enum class OfAThread { Yes };
        Call(SessionFrame& f, OfAThread);
        SessionFrame& m_frame;
        std::unique_ptr<Entry> m_entry;
    };
    [[nodiscard]] Call call() { return Call(*this); }
    // The same signal for a thread of the session whose wait holds a lock that
    // operations and the stop's body take (a keep-alive blocked on a device that
    // reads nothing, under the send lock): every stop raises it as it begins. Not
    // an operation: the frame's probe does not see it.
    [[nodiscard]] Call threadCall() { return Call(*this, Call::OfAThread::Yes); }

    // StopStream: raises the signal of every operation in the frame (and cuts the
    // courtesy waits of every stop already under way), takes the session lock and
    // runs body(window); the window's deadline is the stop deadline from this call
    // on, and its cut is raised only by a stop that begins after this one: the
    // latest stop keeps a window of its own for what the session still owes. Once
    // the frame is closed, the body does not run. Every entry but close() opens
    // the frame's object-lifetime command owners again after the body.
    template <class Body>
    void stop(Body&& body) {
        const Deadline until = DeadlineAfterMs(Limits().stopMs.load());
        {
            const Stopping stopping(*this, Stopping::Kind::Stop, nullptr);
            probe(FramePoint::StopCounted);
            std::lock_guard<std::mutex> lock(*m_mutex);
            if (!m_closed) {
                probe(FramePoint::StopBody);
                body(StopWindow{stopping.cut(), until});
                reopenOwners();
            }
        }
        probe(FramePoint::StopLeft);
    }

    // The owner's destructor, before any member goes: ends the session as stop()
    // does (cutting a stop under way), closes the frame, and waits until every
    // stop under way has left it. A stop counted before and still waiting for the
    // lock (StopStream on another thread) then takes it and runs no body: nothing
    // of the owner runs once its members go.
    template <class Body>
    void close(Body&& body) {
        const Deadline until = DeadlineAfterMs(Limits().stopMs.load());
        {
            const Stopping stopping(*this, Stopping::Kind::Stop, nullptr);
            probe(FramePoint::Closing);
            std::lock_guard<std::mutex> lock(*m_mutex);
            if (!m_closed) {
                probe(FramePoint::StopBody);
                body(StopWindow{stopping.cut(), until});
            }
            markClosed();
        }
        awaitIdle();
    }

    // Ends the running session as stop() does (body(window) under the lock) and
    // runs then(held) (or then(), for a rest that does not wait) under the same
    // hold of the lock, held.stop() the operation's own signal (raised by a stop
    // that begins meanwhile, or by one under way when it entered); gives what
    // then() gives.
    template <class Body, class Then>
    decltype(auto) restart(Body&& body, Then&& then) {
        const Deadline until = DeadlineAfterMs(Limits().stopMs.load());
        Held held(*this, Held::Replacing::Yes);
        {
            const Stopping stopping(*this, Stopping::Kind::Replace, held.m_entry.get());
            held.m_lock = std::unique_lock<std::mutex>(*m_mutex);
            took(*held.m_entry, true);
            probe(FramePoint::Locked);
            body(StopWindow{stopping.cut(), until});
            reopenOwners();
        }
        probe(FramePoint::Replaced);
        if constexpr (std::is_invocable_v<Then, const Held&>) {
            return then(static_cast<const Held&>(held));
        } else {
            return then();  // a rest that does not wait on the device
        }
    }

    // The stop of an operation that already holds the lock (`held`, from lock()),
    // run under that hold: the session it logged in to only to read from it, or a
    // stream its new one replaces in a session that stays. body(window) as stop()
    // runs it, counted as a stop under way: it cuts the windows of the stops under
    // way (each waiting for the lock) and raises the signals of the operations
    // without the lock, not the holder's own; a stop that begins meanwhile cuts
    // its waits.
    template <class Body>
    void stop(const Held& held, Body&& body) {
        if (&held.m_frame != this || !held.m_lock.owns_lock()) std::terminate();  // not this frame's hold
        const Deadline until = DeadlineAfterMs(Limits().stopMs.load());
        const Stopping stopping(*this, Stopping::Kind::Replace, held.m_entry.get());
        body(StopWindow{stopping.cut(), until});
        reopenOwners();
    }

private:
    // An operation in the frame: its signal, and where it stands.
    struct Entry {
        enum class State { Queued, Holding, Free };
        explicit Entry(State s) : state(s) {}
        StopSignal stop;
        State state;                     // under m_countMutex
        StopSignal* reached = nullptr;   // Held::Reach's, under m_countMutex
    };
    // One stop under way, from its start until it leaves the frame, on every path
    // (a body that throws must not leave the destructor waiting for ever). A stop
    // (StopStream, the destructor) raises every operation's signal; a replacing
    // one (restart(), stop(lock, body)) those of the operations that hold the
    // lock or wait without it, and of any that takes the lock while it is under
    // way, never its own operation's (`self`).
    class Stopping {
    public:
        enum class Kind { Stop, Replace };
        Stopping(SessionFrame& f, Kind kind, Entry* self) : m_frame(f), m_kind(kind) { m_frame.enter(*this, self); }
        ~Stopping() { m_frame.leave(*this); }
        Stopping(const Stopping&) = delete;
        Stopping& operator=(const Stopping&) = delete;
        const StopSignal& cut() const { return m_cut; }

    private:
        friend class SessionFrame;
        SessionFrame& m_frame;
        const Kind m_kind;
        StopSignal m_cut;  // this stop's window's: raised by a stop that begins after it
    };
    void enter(Stopping& s, Entry* self);
    void leave(Stopping& s);
    // Entries: registered (raised at once when a stop is under way or the frame
    // is closed; a Free one also when a replacing stop is), taking the lock
    // (raised when a replacing stop other than its own is under way), gone.
    void join(Entry& e);
    void took(Entry& e, bool replacing);
    void part(Entry& e);
    static void raise(Entry& e);  // under m_countMutex
    void markClosed();  // under m_mutex
    void awaitIdle();
    void reopenOwners();  // under m_mutex
    static void probe(FramePoint at);
    friend class OneShotThreads;  // the object-lifetime owners it reopens

    std::vector<Stopping*> m_stops;  // under way, under m_countMutex
    std::vector<Entry*> m_entries;   // the operations in the frame, under m_countMutex
    std::unique_ptr<std::mutex> m_mutex = std::make_unique<std::mutex>();
    std::unique_ptr<std::mutex> m_countMutex = std::make_unique<std::mutex>();
    std::condition_variable m_idle;  // m_stops emptied
    int m_stopping = 0;   // stops (StopStream, the destructor) under way, under m_countMutex
    int m_replacing = 0;  // replacing stops under way, under m_countMutex
    bool m_closed = false;  // set under both locks: read under either
    // Made and destroyed with the owning object, before and after any stop.
    std::vector<OneShotThreads*> m_objectOwners;
};

}  // namespace vor
