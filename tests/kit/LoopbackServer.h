#pragma once
// A TCP server on 127.0.0.1 for protocol tests: accepts several connections,
// records every byte it receives with a time stamp, and replies by script.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Bytes.h"
#include "Slowdown.h"
#include "Split.h"

namespace kit {

// Makes the calling thread one of a fake device's (what stands in for the
// device: its server, a proxy before it): named `name` ("fake-..."), which the
// benchmarks leave out of their figures, and, where the system allows it,
// running before every ordinary thread. A device is a machine of its own: the
// load on this one must not make it late to take what it is sent, or a test
// would blame the client for the order in which a starved fake got round to
// its connections. Such a thread only waits on its sockets and answers.
// VOR_TEST_NO_REALTIME=1 leaves it an ordinary thread, as on a machine that
// refuses the priority.
void BecomeDeviceThread(const char* name);

using namespace std::chrono_literals;

struct Chunk {
    // When the bytes reached the socket (the kernel's receive stamp), not when the
    // server's thread got to them: a loaded machine delays the latter.
    std::chrono::steady_clock::time_point at;
    Bytes bytes;
};

class LoopbackServer;

class Connection {
public:
    int index() const { return m_index; }
    Bytes received() const;
    std::vector<Chunk> chunks() const;
    // When the piece a script is handling reached the socket (its chunk's at): the
    // time a fake stamps a request with. On the server's thread only.
    std::chrono::steady_clock::time_point arrivedAt() const { return m_arrivedAt; }
    // Waits until the predicate holds for everything received so far.
    bool expect(const std::function<bool(const Bytes&)>& predicate, std::chrono::milliseconds timeout = kWaitLimit) const;
    bool expectSize(size_t atLeast, std::chrono::milliseconds timeout = kWaitLimit) const;
    // Sends the bytes in the pieces of the policy, each piece its own segment,
    // with a pause of gap between pieces.
    bool send(const Bytes& data, const SplitPolicy& policy = SplitPolicy::Whole(), std::chrono::microseconds gap = 1ms);
    // Stops reading (the peer's sends back up) until resume().
    void stall();
    void resume();
    // Orderly close (FIN), or abortive close (RST). When the peer ends its side,
    // the server ends its own (FIN) by itself, as a device does.
    void close();
    void reset();
    bool peerClosed() const;
    // Whether the peer has shut its sending side, even with bytes of it still
    // unread (peerClosed() tells only once they are read): what a device that
    // takes its connections in another order than this server would see first.
    bool peerShutDown() const;
    bool waitPeerClosed(std::chrono::milliseconds timeout = kWaitLimit) const;
    // Bytes the peer sent that wait in the socket unread (a stalled connection's
    // requests): a mark that the peer has sent them.
    size_t unread() const;
    // Whether the peer has read everything sent here, the peer being a socket of
    // this process (the class under test): its system has acknowledged every byte
    // and none waits unread in its socket.
    bool peerReadAll() const;
    bool isOpen() const;

private:
    friend class LoopbackServer;
    Connection(LoopbackServer* server, int fd, int index) : m_server(server), m_fd(fd), m_index(index) {}
    void closeNow(bool abortive);

    LoopbackServer* m_server;
    int m_fd;
    int m_index;
    bool m_stalled = false;
    bool m_peerClosed = false;
    // Bytes its script sent here while handling a piece of it: the answers the
    // one-at-a-time reading waits to see taken.
    std::atomic<uint64_t> m_sent{0};
    std::chrono::steady_clock::time_point m_arrivedAt{};  // the server thread's
    std::vector<Chunk> m_chunks;
    mutable std::mutex m_sendMutex;
};

class LoopbackServer {
public:
    // Called on the server's thread with each piece a connection receives.
    using Script = std::function<void(Connection&, const Bytes& piece)>;
    // Called on the server's thread with each new connection, before any of its
    // bytes are read: for devices that speak first.
    using Accepted = std::function<void(Connection&)>;

    explicit LoopbackServer(Script script = {}, uint16_t port = 0);
    // Listens at once but serves nobody until start(): an owner whose script
    // reaches this server through the owner's own pointer sets that pointer
    // first. Clients that connect before then wait in the listen queue.
    struct Deferred {};
    LoopbackServer(Deferred, uint16_t port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return m_port; }
    void setScript(Script script);
    // Sets the script (and the greeter) and begins serving (a deferred server).
    void start(Script script, Accepted accepted = {});
    size_t connectionCount() const;
    std::shared_ptr<Connection> connection(size_t i) const;
    std::shared_ptr<Connection> waitConnection(size_t i, std::chrono::milliseconds timeout = kWaitLimit) const;
    // Closes every connection so far, orderly (FIN) or abortive (RST).
    void closeAll();
    void resetAll();
    // Serves no more: once it returns, no script or greeter runs again. An owner
    // whose scripts reach this server through a pointer of its own stops it
    // before clearing that pointer (a connection accepted late would otherwise
    // meet a null pointer on the server's thread). Never from a script.
    void stop();

    // For every server of this process, those made later too (a test run in a
    // process of its own, such as a stop storm row):
    // From now on each reads its connections a byte at a time, so that a
    // message is answered before the next one is read; when a piece brought an
    // answer, it reads on only once the answer is acknowledged, and an answer
    // refused with a reset ends its reading of that connection, unread bytes
    // and all (as many a device drops a connection at its first error).
    static void SetOneAtATime(bool on);
    // Each stops accepting and reading until ResumeAll() (a device paused:
    // connections wait in its queue, bytes in its sockets).
    static void PauseAll();
    static void ResumeAll();
    // Whether every open connection of every server has been ended by its peer
    // (its sending side at least), paused or not.
    static bool AllPeersShutDown();
    // Whether every server is done with every connection it has: read to its
    // peer's end, left at a refused answer, or closed here.
    static bool AllConnectionsDone();
    // Answers the one-at-a-time reading saw refused with a reset, by every
    // server of this process so far: each a connection dropped with whatever
    // its device had not read there.
    static size_t AnswersRefused();
    // What every server of this process has been sent so far: connections
    // accepted or waiting in its listen queue, bytes read or waiting unread.
    // Exact while they are paused (PauseAll): nothing moves from one to the other.
    struct Taken {
        size_t connections = 0;
        uint64_t bytes = 0;
        bool operator==(const Taken&) const = default;
    };
    static Taken AllTaken();

private:
    LoopbackServer(Script script, uint16_t port, bool serving);
    friend class Connection;
    void run();
    void wake();
    void setPaused(bool paused);
    // Runs fn on the server thread (directly when already there) and waits for it.
    void onServerThread(const std::function<void()>& fn);

    int m_listen = -1;
    int m_wake = -1;
    uint16_t m_port = 0;
    bool m_stop = false;
    bool m_serving = true;
    bool m_paused = false;
    Script m_script;
    Accepted m_accepted;
    std::vector<std::shared_ptr<Connection>> m_conns;
    std::vector<std::function<void()>> m_tasks;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::thread m_thread;
};

// Every server reads one message at a time while it lives (SetOneAtATime); at
// its end they run again, paused or not, and read whole pieces, whatever
// assertion left the scope.
struct OneAtATimeDevices {
    OneAtATimeDevices() { LoopbackServer::SetOneAtATime(true); }
    ~OneAtATimeDevices() {
        LoopbackServer::ResumeAll();
        LoopbackServer::SetOneAtATime(false);
    }
    OneAtATimeDevices(const OneAtATimeDevices&) = delete;
    OneAtATimeDevices& operator=(const OneAtATimeDevices&) = delete;
};

}  // namespace kit
