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
// - Connects go through ConnectServer(fd, host, port, stop).
// - A receive loop waits with WaitReadable(fd, CadenceDeadline(kCycleMs), stop);
//   a reply is read with ReadExactly, ReadSome or ReadUntil before a Deadline
//   (RecvDeadline() for the receive limit). Every read answers with one ReadResult.
// - One-shot threads (the camera-control command with its delayed stop) belong to
//   a OneShotThreads: open() when a session starts, start(fn) per command,
//   close() at the top of the stop (no new threads, their pauses cut short), and
//   stop() once nothing they may block on can hold them (waits for and joins them).
// Above this floor, a protocol class derives from ListedParser
// (VORudero/AllStreamParser/ListedParser.h) for its four lists and their
// one-line operations.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/ByteBuffer.h"
#include "base/SysLimits.h"

namespace vor {

using Deadline = std::chrono::steady_clock::time_point;

// ms milliseconds of real time from now (the receive limits).
inline Deadline DeadlineAfterMs(long long ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}
// The receive limit from now.
inline Deadline RecvDeadline() { return DeadlineAfterMs(Limits().recvMs.load()); }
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

// As SysConnectServer (0 connected; -1 failed, the socket then closed), given up
// at once when a stop comes.
int ConnectServer(int sock, const char* host, int port, const StopSignal& stop);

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

// The owner of a session's one-shot threads: each runs one function to its end,
// is counted while it runs, is joined once finished (at the next start, or by
// stop) and is never detached.
class OneShotThreads {
public:
    using Body = std::function<void(const StopSignal&)>;

    OneShotThreads() = default;  // closed until open()
    ~OneShotThreads() { stop(); }
    OneShotThreads(const OneShotThreads&) = delete;
    OneShotThreads& operator=(const OneShotThreads&) = delete;

    // Accepts threads again (a session starts) and lowers their stop signal.
    void open();
    bool isOpen() const;
    // Runs body on a thread of its own; body's pauses on the signal it is given end
    // when the owner closes. False when closed or no thread could be made.
    bool start(Body body);
    // Threads started whose body has not returned yet.
    int running() const;
    // Threads not joined yet: the running ones, and finished ones that the next
    // start or stop joins.
    int unjoined() const;
    // Refuses new threads and cuts their pauses short; does not wait.
    void close();
    // close(), then waits for every thread and joins it. Never from one of them.
    void stop();

private:
    struct Run {
        std::thread thread;
        bool done = false;  // under m_mutex
    };
    void reapLocked();

    std::unique_ptr<std::mutex> m_mutex = std::make_unique<std::mutex>();  // on the heap, as StopSignal's
    std::condition_variable m_finished;
    std::list<Run> m_runs;  // a list: a running thread keeps its node's address
    int m_running = 0;
    bool m_open = false;
    StopSignal m_stop;
};

}  // namespace vor
