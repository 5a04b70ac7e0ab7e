/*
 * Sets up and runs UDP connections between peers with the help of a rendezvous server. The main
 * thread keeps the client known to the server and writes the server's answers into connection
 * records; a connection's own thread reads its record, picks the next step from it and receives on
 * the connection's own socket. Handlers change a record under its lock and return a Delivery, and
 * the user's callback runs after that lock is released. Where locks nest, the order is
 * m_newConnMutex, then a record's mutex, then m_mu. Start() must succeed before connections can be
 * made, and Stop() wakes and joins the threads before it closes the shared descriptors.
 */
#include "NatClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "base/Log.h"

namespace p2p {
namespace {

// At time scale 1, a last answer of 0 plus a period of 30000 ms is far below this origin, so the
// first heartbeat is due at once even just after the machine has booted.
constexpr int64_t kClockOrigin = 1000000000;  // ms; a time of 0 then lies long ago
// Added to the heartbeat period before the server counts as lost: with a period of 30 s, an answer
// older than 40 s is stale.
constexpr int64_t kStaleMarginMs = 10000;
// 20 minutes from an acknowledgement until the attach parameter is sent again.
constexpr int64_t kAttachResendMs = 1200000;
// Also the resend interval of the main thread: an unanswered query or heartbeat goes out again
// after a wait of this length.
constexpr int64_t kMainWaitMs = 2000;
// Paces the address queries and handshakes, since a silent pass ends after this wait and the next
// one sends again.
constexpr int64_t kConnWaitMs = 1000;
constexpr int64_t kIdleMs = 200;
// With kPollSteps this gives a wait of at most 30 x 100 ms = 3 s for the server's result, and the
// same again for the peer's answer.
constexpr int64_t kPollStepMs = 100;
constexpr int kPollSteps = 30;
constexpr int64_t kPeerHeartbeatMs = 5000;
// Three heartbeat intervals, so one or two lost heartbeats do not end a connection.
constexpr int64_t kPeerTimeoutMs = 15000;
// Compared with attempt > kMaxAttempts, so rounds 0 to 5 are sent, six in all, before the
// connection is given up.
constexpr int kMaxAttempts = 5;
constexpr int kRelayFromAttempt = 2;  // direct paths get two attempts before the relay is asked
// A relay at this address is the server's own placeholder: nothing to register at.
constexpr char kNoRelay[] = "127.0.0.1";
constexpr int kDefaultPeriodS = 30;
// Counts the terminating zero, so 19 characters of host text are kept.
constexpr size_t kHostTextSize = 20;
constexpr int kBindTries = 100;
constexpr int kMainPortLow = 1000, kMainPortHigh = 20000;  // a random main port in [low, high)
constexpr int kConnPortSpan = 200;                        // connection ports just above the main port
constexpr int kSendTries = 3;                             // while the host is out of buffers
constexpr int kSendRetryMs = 20;
constexpr int kMaxLanEntries = 10;
constexpr int kPiecesPerBurst = 10;
constexpr int64_t kBurstPauseMs = 10;
constexpr int kAckWaitTurns = 600;  // of kAckPollMs: 3 s for the acknowledgement
constexpr int kAckQueryEvery = 40;  // turns: a query every 200 ms
constexpr int64_t kAckPollMs = 5;
constexpr int64_t kQueryAttachWaitMs = 5000;

// Taken from the steady clock, so a change of the system's date neither expires a connection nor
// holds back a heartbeat.
int64_t steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + kClockOrigin;
}

// A value in [lower, upper).
int randomIn(int a, int b) {
    // One generator per thread, so callers on different threads need no lock.
    thread_local std::mt19937 gen{std::random_device{}()};
    const int lo = a < b ? a : b, hi = a < b ? b : a;
    if (hi <= lo) return lo;
    // The distribution includes both ends, hence hi - 1: randomIn(1000, 20000) gives 1000 to
    // 19999. Equal bounds have returned above, as the range would be empty.
    return std::uniform_int_distribution<int>(lo, hi - 1)(gen);
}

// The address comes in network byte order and the port in host order. The caller owns the returned
// descriptor. No address reuse is asked for, so a port already taken gives -1 and callers with a
// random port try another.
int udpBind(in_addr_t address, uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

sockaddr_in makeAddr(in_addr addr, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = addr;
    a.sin_port = htons(port);
    return a;
}

// The port counts as well as the address: another port on the same host is another sender.
bool sameAddr(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Takes dotted IPv4 text and does no name lookup; null and empty text give false.
bool parseIpv4(const char* text, in_addr* out) { return text && *text && ::inet_pton(AF_INET, text, out) == 1; }

std::string addrText(const sockaddr_in& a) {
    char b[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, b, sizeof b);
    return b;
}

// Asks the kernel for the interface's IPv4 address. An unknown interface, or one without such an
// address, fails the ioctl and gives false with *text unchanged.
bool ifAddr(const std::string& name, std::string* text) {
    // The name needs room for its terminating zero, which comes from the zeroed ifreq because the
    // copy below leaves it out.
    if (name.size() >= IFNAMSIZ) return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq r{};
    std::memcpy(r.ifr_name, name.c_str(), name.size());
    const bool ok = ::ioctl(s, SIOCGIFADDR, &r) == 0 && r.ifr_addr.sa_family == AF_INET;
    ::close(s);
    if (!ok) return false;
    sockaddr_in a{};
    std::memcpy(&a, &r.ifr_addr, sizeof a);
    *text = addrText(a);
    return true;
}

// Copies at most cap - 1 characters and terminates the result, so long text is cut. A null src
// gives empty text. cap must be at least 1, and bytes after the terminator keep their old content.
void copyText(char* dst, size_t cap, const char* src) {
    const size_t n = src ? strnlen(src, cap - 1) : 0;
    if (n) std::memcpy(dst, src, n);
    dst[n] = 0;
}

// For the log: flags 1, 0, 1 become "1 0 1 ".
std::string flagsText(const uint8_t* flags, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += std::to_string(flags[i]) + " ";
    return s;
}

}  // namespace

// Joins the interfaces' addresses with commas, keeping the text and its terminating zero within
// capacity. Interfaces without an address are passed over.
std::string LanIps(const std::vector<std::string>& interfaces, size_t capacity) {
    std::string out;
    for (const std::string& name : interfaces) {
        std::string text;
        if (!ifAddr(name, &text)) continue;
        // The 1 stands for the comma, and >= leaves room for the zero. With capacity 20 and
        // addresses of 8 characters, the first two fit (8 + 8 + 1 = 17) and the third (17 + 8 + 1
        // = 26) ends the list.
        if (out.size() + text.size() + 1 >= capacity) break;
        if (!out.empty()) out += ",";
        out += text;
    }
    return out;
}

// Takes the first interface that has an IPv4 address, in the order given, and falls back to
// 0.0.0.0.
std::string LocalIp(const std::vector<std::string>& interfaces) {
    for (const std::string& name : interfaces) {
        std::string text;
        if (ifAddr(name, &text)) return text;
    }
    return "0.0.0.0";
}

std::vector<in_addr> ParseLanList(const char* text) {
    std::vector<in_addr> out;
    if (!text) return out;
    const char* p = text;
    int entries = 0;
    while (*p && entries < kMaxLanEntries) {
        const char* comma = std::strchr(p, ',');
        const size_t n = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
        // Counted before the entry is judged, so bad entries use up the limit of 10 too and a long
        // list cannot stretch the loop.
        ++entries;
        if (n > 6 && n < INET_ADDRSTRLEN) {
            char one[INET_ADDRSTRLEN] = {};
            std::memcpy(one, p, n);
            in_addr a{};
            if (parseIpv4(one, &a)) out.push_back(a);
        }
        if (!comma) break;
        p = comma + 1;
    }
    return out;
}

// One slot of the connection table, guarded by mu. There is no state variable: connStep() derives
// the state from inUse, sock, mappedPort, serverResult, peerMsgid and established, so a change to
// one of these moves the connection on. A slot is reused for later connections and keeps its
// thread.
struct NatClientState::Record {
    std::mutex mu;
    bool inUse = false;
    int connId = 0;
    std::thread thread;
    // Names this use of the record to the server and the peer; their answers are matched by it.
    uint32_t ownMsgid = 0;
    int sock = -1;
    uint16_t localPort = 0;
    // 0 until the server has told which public port it sees for this socket.
    uint16_t mappedPort = 0;
    char mappedAddr[kIpTextSize] = {};
    // True when the connection was opened from this side; decides whether a failed handshake is
    // reported.
    bool initiator = false;
    // 0 while the server has not answered, negative when the peer is not online, positive when the
    // request was taken.
    int serverResult = 0;
    int attempt = 0;
    bool established = false;
    int64_t lastHbSent = 0;
    int64_t lastHbRecv = 0;
    char peerId[kIdSize] = {};
    // 0 until the peer is known to have answered; set from the start for a peer's own request.
    uint32_t peerMsgid = 0;
    char peerIp[kIpTextSize] = {};
    uint16_t peerPort = 0;
    char peerLan[kLanTextSize] = {};
    uint16_t peerLanPort = 0;
    char relayIp[kIpTextSize] = {};
    uint16_t relayPort = 0;
    bool relayRegistered = false;
    // The address the accepted handshake came from. Messages of an established connection go here,
    // whichever addresses the server had named.
    sockaddr_in peerAddr{};
    // Both fragment objects are made on first use, then reset at a close and kept for the next
    // connection.
    std::unique_ptr<FragSendState> fragSend;
    std::unique_ptr<FragAssembler> fragRecv;
    std::vector<int> retired;  // sockets of earlier uses, closed by the record's thread
    uint64_t generation = 0;   // counts uses, so a waiter sees a reuse
    // Scratch space for datagrams built under mu, so it must be filled and sent without releasing
    // the lock in between.
    vor::ByteBuffer out{kRecvBufferSize};
};

// A record holds a mutex and cannot be moved, so the table is one array and references into it
// stay valid until Start() replaces it.
NatClientState::NatClientState() : m_records(new Record[kMaxConnections]) {}

NatClientState::~NatClientState() { Stop(); }

int64_t NatClientState::nowMs() const { return steadyMs(); }

// A positive duration does not shrink to 0, which would turn waits into busy loops: at a scale of
// 0.5, 2000 ms becomes 1000 and 1 ms becomes 1.
int64_t NatClientState::scaled(int64_t ms) const {
    const double v = static_cast<double>(ms) * m_config.timeScale;
    return v < 1 && ms > 0 ? 1 : static_cast<int64_t>(v);
}

// Returns false when the client is stopping, so callers can use it as a loop condition. Stop()
// clears m_running under the same mutex; without that, its notification could fall between the
// test and the wait and be lost.
bool NatClientState::sleepScaled(int64_t ms) {
    std::unique_lock<std::mutex> lk(m_stopMutex);
    m_stopCv.wait_for(lk, std::chrono::milliseconds(scaled(ms)), [&] { return !m_running.load(); });
    return m_running.load();
}

// Returns the bytes sent, -1 on a socket error, or 0 without trying when there is no socket or the
// address was never filled in (its family is still 0). Callers may hold a record's lock, so the
// retries are few: at most 3 x 20 ms of sleep.
int NatClientState::sendTo(int sock, std::span<const uint8_t> b, const sockaddr_in& to) {
    if (sock < 0 || to.sin_family != AF_INET) return 0;
    int r = -1;
    for (int i = 0; i < kSendTries; ++i) {
        r = static_cast<int>(::sendto(sock, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                                      sizeof to));
        // errno has a meaning only after a failed call, so r is tested first. Errors other than a
        // lack of buffers are not retried.
        if (r > 0 || errno != ENOBUFS) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kSendRetryMs));
    }
    return r;
}

bool NatClientState::sendToServer(int sock, const vor::ByteBuffer& b) {
    // Resolved for every datagram; a host that does not resolve gets nothing.
    // The lookup runs on a thread of its own: a stop ends this wait at once.
    in_addr addr{};
    if (vor::LookupHost(m_host, m_config.lookup, m_wake[0], &addr) != vor::LookupResult::Found) return false;
    const sockaddr_in to = makeAddr(addr, m_port);
    {
        // Stored before the send, so that a reply arriving straight away already passes
        // fromServer(). m_mu is taken here, so callers must not hold it.
        std::lock_guard<std::mutex> lk(m_mu);
        m_server = to;
        m_serverKnown = true;
    }
    return sendTo(sock, b.view(), to) > 0;
}

// Lets fromServer() accept datagrams without a lookup or a send having taken place.
void NatClientState::SetServerAddressForTest(const sockaddr_in& addr) {
    std::lock_guard<std::mutex> lk(m_mu);
    m_server = addr;
    m_serverKnown = true;
}

// False for any sender until a lookup of the host has succeeded, since there is no address to
// compare with.
bool NatClientState::fromServer(const sockaddr_in& from) const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_serverKnown && sameAddr(from, m_server);
}

// Waits for one datagram or the wake pipe. A time-out, a stop and an error all give 0; callers
// tell them apart by m_running. buf is cleared first, so spans into the previous datagram must no
// longer be in use.
int NatClientState::waitDatagram(int sock, int64_t ms, vor::ByteBuffer& buf, sockaddr_in* from) {
    buf.clear();
    pollfd p[2] = {{sock, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    const int r = ::poll(p, 2, static_cast<int>(scaled(ms)));
    // The wake pipe wins over a waiting datagram, so that traffic cannot delay a stop.
    if (r <= 0 || (p[1].revents & POLLIN) || !(p[0].revents & POLLIN)) return 0;
    socklen_t len = sizeof *from;
    std::span<uint8_t> w = buf.writable();
    // poll() may report a datagram that the kernel then discards; MSG_DONTWAIT keeps the call from
    // blocking where the wake pipe could not reach it.
    const ssize_t n = ::recvfrom(sock, w.data(), w.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &len);
    if (n <= 0) return 0;
    buf.commit(static_cast<size_t>(n));
    return static_cast<int>(n);
}

// Returns 1 when the client is running, 0 when it already was or when the socket or the pipe could
// not be made. State left from an earlier run is cleared before any thread exists.
int NatClientState::Start(const char* host, uint16_t port, const char* ownId, uint16_t localPort,
                          NatCallbacks callbacks, NatConfig config) {
    if (m_running.load()) return 0;
    m_config = std::move(config);
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_lastAnswer = 0;
        m_period = kDefaultPeriodS;
        std::memset(m_ownId, 0, sizeof m_ownId);
        if (ownId) copyText(m_ownId, kIdSize, ownId);
        m_attachAck = 0;
        // An attach parameter set before Start() is dropped here, so SetAttachParam() belongs
        // after it.
        m_attachLen = 0;
        // newConn() increments before use, so the first msgid is 1; 0 means "none yet" in connect
        // messages.
        m_msgidCounter = 0;
        m_serverKnown = false;
    }
    char h[kHostTextSize] = {};
    copyText(h, sizeof h, host ? host : "");
    m_host = h;
    m_port = port;
    // Replaces the whole table, which ends the life of all references to old records.
    m_records.reset(new Record[kMaxConnections]);

    int s = -1;
    uint16_t bound = 0;
    if (localPort != 0) {
        s = udpBind(m_config.bindAddress, localPort);
        bound = localPort;
    } else {
        // A random port may be taken, so up to 100 are tried; a port given by the caller gets one
        // try.
        for (int i = 0; i < kBindTries && s < 0; ++i) {
            bound = static_cast<uint16_t>(randomIn(kMainPortLow, kMainPortHigh));
            s = udpBind(m_config.bindAddress, bound);
        }
    }
    if (s < 0) return 0;
    // Made before the first thread, because the threads poll the read end along with their
    // sockets.
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        ::close(s);
        m_wake[0] = m_wake[1] = -1;
        return 0;
    }
    m_mainSock = s;
    m_localPort = bound;
    m_cb = std::move(callbacks);
    VOR_LOG_INFO("系统初始化，主监听端口:%d\t\t服务器:\t%s:%d\n", bound, m_host.c_str(), port);
    // Set before the thread starts; otherwise its loop could find false and end at once.
    m_running = true;
    m_mainThread = std::thread([this] { mainThread(); });
    return 1;
}

// Ends the client in a fixed order: flag, wake-ups, joins, then descriptors. Closing descriptors
// earlier would let a running thread use a number that already belongs to something else.
void NatClientState::Stop() {
    {
        std::lock_guard<std::mutex> lk(m_stopMutex);
        // The exchange lets one caller do the shutdown; a second call returns at once, without
        // waiting for the first to finish.
        if (!m_running.exchange(false)) return;
    }
    m_stopCv.notify_all();
    // One byte makes the pipe readable, which ends waits in poll() and in the host lookup. The
    // condition variable above reaches the sleepers.
    const char one = 1;
    (void)!::write(m_wake[1], &one, 1);
    auto joinOrDetach = [](std::thread& t) {
        if (!t.joinable()) return;
        if (t.get_id() == std::this_thread::get_id()) t.detach();  // stopped from one of our callbacks
        else t.join();
    };
    for (int i = 0; i < kMaxConnections; ++i) {
        std::thread t;
        {
            // The thread is moved out under the lock but joined without it: it needs the record's
            // lock to finish, so a join under the lock would deadlock.
            std::lock_guard<std::mutex> lk(m_records[i].mu);
            t = std::move(m_records[i].thread);
        }
        joinOrDetach(t);
    }
    joinOrDetach(m_mainThread);
    for (int i = 0; i < kMaxConnections; ++i) {
        Record& r = m_records[i];
        std::lock_guard<std::mutex> lk(r.mu);
        closeRetiredLocked(r);
        closeSocketLocked(r);
        r.inUse = false;
        r.established = false;
    }
    // Closed after the joins, because connection threads send their connect requests through the
    // main socket.
    const int s = m_mainSock;
    m_mainSock = -1;
    if (s >= 0) ::close(s);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    m_wake[0] = m_wake[1] = -1;
    std::lock_guard<std::mutex> lk(m_mu);
    // With the last answer forgotten, the record of contact with the server does not outlast the
    // run.
    m_lastAnswer = 0;
}

std::string NatClientState::ownId() const {
    std::lock_guard<std::mutex> lk(m_mu);
    return m_ownId;
}

// -1 when not running, 1 when the server has answered recently, 0 otherwise. With a period of 30 s
// and the 10 s margin, an answer 40 s old still counts and one of 41 s does not.
int NatClientState::GetStatus() const {
    if (!m_running.load() || m_mainSock < 0) return -1;
    std::lock_guard<std::mutex> lk(m_mu);
    return m_lastAnswer + scaled(int64_t(m_period.load()) * 1000) + scaled(kStaleMarginMs) >= nowMs() ? 1 : 0;
}

std::string NatClientState::lanIps() const { return LanIps(m_config.lanInterfaces, kLanTextSize); }

// ---- main thread ----

void NatClientState::mainThread() {
    // Sends at most one message per pass, in order of need: first the query for an id, as the
    // other messages carry it, then a due heartbeat, then the attach parameter. An incoming
    // datagram ends the wait early, so the next message can follow at once.
    VOR_LOG_INFO("开启主线程! wz_nat_main\n");
    vor::ByteBuffer buf(kRecvBufferSize), out(kRecvBufferSize + kAttachMax);
    while (m_running.load()) {
        out.clear();
        enum { None, Uuid, Heartbeat, Attach } what = None;
        {
            // The choice and the building happen under m_mu, the sending after it: sendToServer()
            // may sit in a lookup for seconds and takes m_mu itself.
            std::lock_guard<std::mutex> lk(m_mu);
            const int64_t now = nowMs();
            if (m_ownId[0] == 0) {
                what = Uuid;
                BuildHeaderOnly(NAT_MSG_QUERY_UUID, out);
            } else if (now >= m_lastAnswer + scaled(int64_t(m_period.load()) * 1000)) {
                // Sending does not move m_lastAnswer, only the reply does. An unanswered heartbeat
                // is therefore due again on the next pass, and the attach parameter waits behind
                // it.
                what = Heartbeat;
                BuildHeartbeat(m_ownId, out);
            } else if (m_attachLen > 0 && now >= m_attachAck + scaled(kAttachResendMs)) {
                // Likewise repeated until the acknowledgement sets m_attachAck, then again after
                // kAttachResendMs.
                what = Attach;
                BuildAttachParam(m_ownId, m_attach, static_cast<size_t>(m_attachLen), out);
            }
        }
        if (what == Uuid) VOR_LOG_DEBUG("向服务器查询UUID\n");
        if (what == Heartbeat) VOR_LOG_DEBUG("向服务器%s:%d 发送心跳\n", m_host.c_str(), m_port);
        if (what == Attach) VOR_LOG_DEBUG("发送附加参数，长度:%d\n", static_cast<int>(out.size()) - int(kAttachHeader));
        if (what != None) sendToServer(m_mainSock, out);
        sockaddr_in from{};
        if (waitDatagram(m_mainSock, kMainWaitMs, buf, &from) > 0) HandleMainDatagram(buf.view(), from);
    }
}

// The caller holds r.mu. Called for a peer's request as well as for its answer; both carry the
// same public, LAN and relay addresses.
void NatClientState::copyPeerFields(Record& r, const ConnectMsg& m) {
    copyText(r.peerIp, sizeof r.peerIp, m.ip);
    r.peerPort = m.port;
    copyText(r.peerLan, sizeof r.peerLan, m.local);
    r.peerLanPort = m.localPort;
    copyText(r.relayIp, sizeof r.relayIp, m.proxy);
    r.relayPort = m.proxyPort;
}

// Handles what arrives on the main socket, where the server sends its answers. Results for a
// connection are written into its record, and the connection's thread finds them there on its next
// look.
void NatClientState::HandleMainDatagram(std::span<const uint8_t> d, const sockaddr_in& from) {
    uint16_t id = 0;
    if (!PeekId(d, &id)) return;
    if (!fromServer(from)) {
        VOR_LOG_DEBUG("main socket: datagram %d from %s:%d is not the server's, dropped", id, addrText(from).c_str(),
                      ntohs(from.sin_port));
        return;
    }
    switch (id) {
    case NAT_MSG_HEARTBEAT_REPLY: {
        int32_t period = 0;
        if (!ReadHeartbeatReply(d, &period)) return;
        std::lock_guard<std::mutex> lk(m_mu);
        // A zero or negative period leaves the current one in force.
        if (period > 0) m_period = period;
        const int64_t now = nowMs();
        // After a gap longer than period plus margin, the server may have forgotten the attach
        // parameter, so it is marked as unacknowledged and sent again. This needs the old
        // m_lastAnswer and must come before the next line.
        if (m_lastAnswer + scaled(int64_t(m_period.load()) * 1000) + scaled(kStaleMarginMs) < now) m_attachAck = 0;
        m_lastAnswer = now;
        VOR_LOG_DEBUG("心跳回复正常 ,心跳间隔:%d\n", m_period.load());
        return;
    }
    case NAT_MSG_CONNECT: {
        ConnectMsg m;
        if (!ReadConnect(d, &m)) return;
        VOR_LOG_DEBUG("-------------->收到服务器连接消息: msgid:%u src:%s ip:%s:%d local:%s:%d dest_msgid:%u proxy:%s:%d\n",
                      m.msgid, m.src, m.ip, m.port, m.local, m.localPort, m.destMsgid, m.proxy, m.proxyPort);
        // No destination msgid means a peer opens a connection to us; otherwise the message
        // answers one of our own records.
        if (m.destMsgid == 0) {
            if (!m_config.acceptIncoming) {
                VOR_LOG_INFO("connection request from %s refused: incoming connections are off", m.src);
                return;
            }
            Record* r = newConn(m.src, m.msgid);
            if (!r) return;
            // The record's thread may already be running, but its first step asks for the mapped
            // address and does not need these fields.
            std::lock_guard<std::mutex> lk(r->mu);
            copyPeerFields(*r, m);
            VOR_LOG_INFO("conn_id:%d --->收到连接请求---> Src:%s:%u IP:%s:%d IPS:%s:%d proxy:%s:%d\n", r->connId, m.src,
                         m.msgid, m.ip, m.port, m.local, m.localPort, m.proxy, m.proxyPort);
            return;
        }
        for (int i = 0; i < kMaxConnections; ++i) {
            Record& r = m_records[i];
            std::lock_guard<std::mutex> lk(r.mu);
            // Both the msgid and the peer's id must match, so a late answer meant for an earlier
            // use of the record is not taken.
            if (!r.inUse || r.ownMsgid != m.destMsgid || std::strcmp(r.peerId, m.src) != 0) continue;
            // This ends the wait in awaitPeerStep(); the address fields are copied under the same
            // lock, so the handshake sees them complete.
            r.peerMsgid = m.msgid;
            copyPeerFields(r, m);
            VOR_LOG_INFO("conn_id:%d --->收到连接回应---> 对方%s:%d 本机:%s:%d proxy:%s:%d\n", r.connId, m.ip, m.port,
                         r.mappedAddr, r.mappedPort, m.proxy, m.proxyPort);
            return;
        }
        return;
    }
    case NAT_MSG_CONNECT_RESULT: {
        ConnectResult c{};
        if (!ReadConnectResult(d, &c)) return;
        for (int i = 0; i < kMaxConnections; ++i) {
            Record& r = m_records[i];
            std::lock_guard<std::mutex> lk(r.mu);
            if (r.ownMsgid != c.msgid) continue;
            // A value other than 0 ends the wait in requestStep(). newConn() sets it back to 0, so
            // a result that arrives after a close is not carried into the next connection.
            r.serverResult = c.ret;
            VOR_LOG_DEBUG("conn_id:%d --->服务器回应连接请求---> msgid:%u ret:%d\n", i + 1, c.msgid, c.ret);
            return;
        }
        return;
    }
    case NAT_MSG_UUID: {
        char text[kIdSize] = {};
        if (!ReadUuid(d, text, sizeof text)) return;
        std::lock_guard<std::mutex> lk(m_mu);
        // The main thread finds a non-empty id on its next pass and goes on to the heartbeat.
        copyText(m_ownId, kIdSize, text);
        VOR_LOG_INFO("从服务器获得UUID:%s \n", m_ownId);
        return;
    }
    case NAT_MSG_ATTACH_PARAM_ACK: {
        std::lock_guard<std::mutex> lk(m_mu);
        m_attachAck = nowMs();
        return;
    }
    default:
        VOR_LOG_DEBUG("Unknow MsgID:%d\n", id);
    }
}

// ---- connection records ----

NatClientState::Record* NatClientState::newConn(const char* peerId, uint32_t peerMsgid) {
    // Takes the first free record, resets it and binds a socket of its own. A peerMsgid of 0 marks
    // a connection opened from this side. Returns null when all records are in use.
    VOR_LOG_INFO("新建连接，对方---> %s:%u\n", peerId, peerMsgid);
    std::lock_guard<std::mutex> taking(m_newConnMutex);
    for (int i = 0; i < kMaxConnections; ++i) {
        Record& r = m_records[i];
        std::lock_guard<std::mutex> lk(r.mu);
        if (r.inUse) continue;
        r.initiator = peerMsgid == 0;
        copyText(r.peerId, sizeof r.peerId, peerId);
        r.peerMsgid = peerMsgid;
        r.mappedPort = 0;
        r.mappedAddr[0] = 0;
        r.connId = i + 1;
        r.inUse = true;
        r.established = false;
        r.attempt = 0;
        r.serverResult = 0;
        r.relayPort = 0;
        r.relayRegistered = false;
        // A waiter from the previous use compares this number and stops, even though inUse is true
        // again.
        ++r.generation;
        if (r.sock >= 0) {  // not yet closed by the thread: it closes it on its next pass
            // The thread may still be polling this descriptor. Closed here, its number could be
            // given to the new socket, and receiveOnce(), which compares numbers, would take an
            // old datagram for a current one.
            r.retired.push_back(r.sock);
            r.sock = -1;
        }
        const int base = m_localPort.load();
        for (int t = 0; t < kBindTries; ++t) {
            // Ports follow the main port: 5000 gives 5001 to 5199. Near the top the range ends at
            // 65535, so 65500 gives 65501 to 65535.
            const int port = randomIn(base + 1, base + kConnPortSpan < 65536 ? base + kConnPortSpan : 65536);
            const int s = udpBind(m_config.bindAddress, static_cast<uint16_t>(port));
            if (s < 0) continue;
            r.sock = s;
            r.localPort = static_cast<uint16_t>(port);
            std::lock_guard<std::mutex> g(m_mu);
            // A new msgid for each use keeps answers to an earlier connection from matching this
            // one.
            r.ownMsgid = ++m_msgidCounter;
            break;
        }
        if (!r.fragSend) r.fragSend = std::make_unique<FragSendState>();
        if (!r.fragRecv) r.fragRecv = std::make_unique<FragAssembler>();
        // A thread left from an earlier use is still looping in idleStep() and picks the record up
        // by itself, so a second one must not be started.
        if (!r.thread.joinable() && r.sock >= 0 && m_running.load()) r.thread = std::thread([this, i] { connThread(i); });
        return &r;
    }
    return nullptr;
}

// Fills a record directly and starts no thread, so that handlers can be fed datagrams by hand.
// ownMsgid is fixed at 1.
void NatClientState::PrepareRecordForTest(int index, const char* peerId, uint32_t peerMsgid, bool established,
                                          const sockaddr_in& peer) {
    Record& r = m_records[index];
    std::lock_guard<std::mutex> lk(r.mu);
    r.inUse = true;
    r.connId = index + 1;
    copyText(r.peerId, sizeof r.peerId, peerId);
    r.peerMsgid = peerMsgid;
    r.ownMsgid = 1;
    r.established = established;
    r.peerAddr = peer;
    if (!r.fragSend) r.fragSend = std::make_unique<FragSendState>();
    if (!r.fragRecv) r.fragRecv = std::make_unique<FragAssembler>();
}

// Ends this use of the record; the caller holds r.mu and reports to the user afterwards, once it
// has let go of the lock. A record that is already closed sends nothing.
void NatClientState::closeLocked(Record& r) {
    // The peer is told first, while the established flag still says that peerAddr is valid.
    if (r.established) {
        r.out.clear();
        BuildHeaderOnly(NAT_MSG_CLOSE, r.out);
        sendTo(r.sock, r.out.view(), r.peerAddr);
        VOR_LOG_DEBUG("conn_id:%d --->向对方发送关闭连接消息\n", r.connId);
    }
    // The socket stays open: the record's thread closes it in idleStep(), or newConn() retires it,
    // since the thread may be polling it now.
    r.inUse = false;
    r.established = false;
    r.attempt = 0;
    r.mappedPort = 0;
    r.relayPort = 0;
    r.relayRegistered = false;
    r.serverResult = 0;
    if (r.fragSend) r.fragSend->Reset();
    if (r.fragRecv) r.fragRecv->Reset();
}

// An id out of range is ignored. The closed callback is not called, as the caller knows already.
void NatClientState::Close(int connId) {
    if (!validConn(connId)) return;
    Record& r = m_records[connId - 1];
    std::lock_guard<std::mutex> lk(r.mu);
    closeLocked(r);
}

// Sends one handshake to all addresses known for the peer: its LAN addresses, its public address
// and, once registered, the relay. Which of them works is not known beforehand; onHandshake()
// settles on the first path that delivers. The caller holds r.mu.
void NatClientState::handshakeLocked(Record& r) {
    r.out.clear();
    BuildHandshake(NAT_MSG_HANDSHAKE, r.ownMsgid, ownId().c_str(), r.out);
    for (const in_addr& a : ParseLanList(r.peerLan)) {
        sendTo(r.sock, r.out.view(), makeAddr(a, r.peerLanPort));
        VOR_LOG_DEBUG("conn_id:%d --->向对方内网地址发送握手消息---> %s:%u  IP %s:%d\n", r.connId, r.peerId,
                      r.peerMsgid, addrText(makeAddr(a, 0)).c_str(), r.peerLanPort);
    }
    in_addr a{};
    if (parseIpv4(r.peerIp, &a)) {
        sendTo(r.sock, r.out.view(), makeAddr(a, r.peerPort));
        VOR_LOG_DEBUG("conn_id:%d --->向对方公网地址发送握手消息---> %s:%u  IP %s:%d\n", r.connId, r.peerId, r.peerMsgid,
                      r.peerIp, r.peerPort);
    }
    // The relay is used after it has confirmed the registration, so the first handshake through it
    // goes out a round after the request at the earliest.
    if (r.relayRegistered && parseIpv4(r.relayIp, &a)) {
        sendTo(r.sock, r.out.view(), makeAddr(a, r.relayPort));
        VOR_LOG_DEBUG("conn_id:%d --->通过代理向对方发送握手消息---> %s:%u  IP %s:%d\n", r.connId, r.peerId,
                      r.peerMsgid, r.relayIp, r.relayPort);
    }
}

// Called again in later rounds until onProxyRegistered() sets the flag, which makes up for a lost
// datagram. Both ids and msgids go along to name the two ends.
void NatClientState::registerAtRelayLocked(Record& r) {
    in_addr relay{};
    if (r.relayRegistered || r.relayPort == 0 || std::strcmp(r.relayIp, kNoRelay) == 0 || !parseIpv4(r.relayIp, &relay))
        return;
    ProxyRegister reg{};
    copyText(reg.ownId, sizeof reg.ownId, ownId().c_str());
    reg.ownMsgid = r.ownMsgid;
    copyText(reg.peerId, sizeof reg.peerId, r.peerId);
    reg.peerMsgid = r.peerMsgid;
    r.out.clear();
    BuildProxyRegister(reg, r.out);
    sendTo(r.sock, r.out.view(), makeAddr(relay, r.relayPort));
    VOR_LOG_DEBUG("conn_id:%d --->向代理服务器发送登记消息---> %s:%d \n", r.connId, r.relayIp, r.relayPort);
}

// The caller holds the record's lock. A second call does nothing, because sock is already -1.
void NatClientState::closeSocketLocked(Record& r) {
    if (r.sock < 0) return;
    const int fd = r.sock;
    r.sock = -1;
    ::close(fd);
}

// For the record's own thread between two waits, or for Stop() after the joins, when no poll()
// uses these descriptors.
void NatClientState::closeRetiredLocked(Record& r) {
    for (int fd : r.retired) ::close(fd);
    r.retired.clear();
}

// ---- a connection's thread ----

struct NatClientState::ConnPass {
    Record& r;
    std::unique_lock<std::mutex>& lk;  // the record's lock, held when a step begins
    int connId;
    uint64_t generation;  // the record's use when the pass began
    vor::ByteBuffer& mainOut;
};

// Lives from the record's first use until the client stops. Each pass locks the record, does one
// step and, if the step says so, waits for a datagram. A step that returns false may have released
// the lock or not; lk's destructor handles both.
void NatClientState::connThread(int index) {
    Record& r = m_records[index];
    VOR_LOG_DEBUG("创建线程，连接号:%d\n", index + 1);
    vor::ByteBuffer buf(kRecvBufferSize);
    vor::ByteBuffer mainOut(kConnectSize);
    while (m_running.load()) {
        std::unique_lock<std::mutex> lk(r.mu);
        // Done at the start of a pass, when this thread is in no poll() and old descriptors can
        // go.
        closeRetiredLocked(r);
        ConnPass pass{r, lk, index + 1, r.generation, mainOut};
        if (connStep(pass)) receiveOnce(pass, buf);
    }
    std::lock_guard<std::mutex> lk(r.mu);
    closeRetiredLocked(r);
    closeSocketLocked(r);
}

// The step of the record's state (see the state table of the client); true when
// the pass goes on to wait for a datagram, with the lock still held.
bool NatClientState::connStep(ConnPass& p) {
    // The tests build on one another, so their order matters. A connection opened here goes:
    // mappedPort 0, resolve; serverResult 0, request; result positive but peerMsgid 0, await the
    // peer; then handshakes until established, then keep-alive. A peer's own request has its
    // peerMsgid from the start and passes over the awaiting step.
    const Record& r = p.r;
    if (!r.inUse || r.sock < 0) return idleStep(p);
    if (r.mappedPort == 0) return resolveStep(p);
    if (r.serverResult == 0) return requestStep(p);
    if (r.serverResult < 0) return notOnlineStep(p);
    if (r.peerMsgid == 0) return awaitPeerStep(p);
    if (!r.established) return handshakeStep(p);
    return keepAliveStep(p);
}

// Waits for the record to be taken again, looking every 200 ms. The socket of a closed record is
// released here, by the thread that polled it.
bool NatClientState::idleStep(ConnPass& p) {
    if (!p.r.inUse) closeSocketLocked(p.r);
    p.lk.unlock();
    sleepScaled(kIdleMs);
    return false;
}

// The query leaves from the connection's own socket, because a NAT maps each socket separately.
// The answer comes through receiveOnce() to onAddrReply(); without one, the next pass asks again.
bool NatClientState::resolveStep(ConnPass& p) {
    Record& r = p.r;
    const int fd = r.sock;
    // Not under the record's lock: the host's lookup may take seconds, and a
    // close or a new connection must not wait for it. The socket stays open
    // meanwhile (only this thread closes it).
    p.lk.unlock();
    p.mainOut.clear();
    BuildHeaderOnly(NAT_MSG_QUERY_ADDR, p.mainOut);
    sendToServer(fd, p.mainOut);
    VOR_LOG_DEBUG("conn_id:%d --->向服务器查询映射IP和端口!\n", p.connId);
    p.lk.lock();
    // Closed or taken for another use meanwhile: the next pass sees to it.
    return r.inUse && r.generation == p.generation && r.sock == fd;
}

// Copies what it needs under the lock, then sends without it, as the send includes a lookup of the
// host. The main socket is used, so HandleMainDatagram() gets the server's result and stores it in
// the record.
bool NatClientState::requestStep(ConnPass& p) {
    const Record& r = p.r;
    ConnectMsg m;
    m.msgid = r.ownMsgid;
    copyText(m.src, sizeof m.src, ownId().c_str());
    copyText(m.dest, sizeof m.dest, r.peerId);
    copyText(m.ip, sizeof m.ip, r.mappedAddr);
    m.port = r.mappedPort;
    m.localPort = r.localPort;
    copyText(m.local, sizeof m.local, lanIps().c_str());
    // 0 asks for a new connection; a msgid taken from the peer's request makes this the answer to
    // it.
    m.destMsgid = r.peerMsgid;
    // Repeats the relay the server named in the peer's request; on a connection opened here there
    // is none at this point.
    if (r.relayPort > 0) {
        copyText(m.proxy, sizeof m.proxy, r.relayIp);
        m.proxyPort = r.relayPort;
    }
    p.lk.unlock();
    p.mainOut.clear();
    BuildConnect(m, p.mainOut);
    sendToServer(m_mainSock, p.mainOut);
    VOR_LOG_DEBUG("conn_id:%d --->向服务器发送连接请求---> dest:%s src:%s ip:%s:%d %s:%d proxy:%s:%d\n", p.connId,
                  m.dest, m.src, m.ip, m.port, m.local, m.localPort, m.proxy, m.proxyPort);
    // Waits up to 3 s. If there is still no result, the record's state is unchanged and the next
    // pass sends the request again.
    pollRecord(p.r, p.generation, [](const Record& x) { return x.serverResult != 0; });
    return false;
}

bool NatClientState::notOnlineStep(ConnPass& p) {
    VOR_LOG_INFO("conn_id:%d --->对方不在线!\n", p.connId);
    // Only a record still waiting for its peer is told: a peer's own request is not ours to report.
    const bool notify = p.r.peerMsgid == 0;
    closeLocked(p.r);
    // Callbacks run without the record's lock, since they may call Close() or a send on the same
    // connection, which would take it again.
    p.lk.unlock();
    if (notify && m_cb.closed) m_cb.closed(p.connId, kPeerNotOnline);
    return false;
}

// Gives the peer up to 3 s to answer a request that the server has taken, then closes the record
// and reports kNoAnswer.
bool NatClientState::awaitPeerStep(ConnPass& p) {
    Record& r = p.r;
    p.lk.unlock();
    pollRecord(r, p.generation, [](const Record& x) { return x.peerMsgid != 0; });
    p.lk.lock();
    // The lock was released during the wait, so the record may be closed or in other hands by now;
    // that use must not be closed or reported here.
    if (!m_running.load() || !r.inUse || r.generation != p.generation) return false;
    // Goes on to receive first, since the peer may already be sending handshakes; our own start on
    // the next pass.
    if (r.peerMsgid != 0) return true;
    VOR_LOG_INFO("conn_id:%d --->对方无回应!\n", p.connId);
    closeLocked(r);
    p.lk.unlock();
    if (m_cb.closed) m_cb.closed(p.connId, kNoAnswer);
    return false;
}

// One round of handshakes per pass, followed by a wait of up to 1 s. With a silent peer, attempts
// 0 to 5 are sent and the pass that finds 6 gives up, after about 6 s. Rounds 0 and 1 use direct
// paths alone; from round 2 the relay is asked too.
bool NatClientState::handshakeStep(ConnPass& p) {
    Record& r = p.r;
    if (r.attempt > kMaxAttempts) {
        VOR_LOG_INFO("conn_id:%d --->握手失败，放弃!\n", p.connId);
        // A record opened for a peer's request goes without a word.
        const bool notify = r.initiator;
        closeLocked(r);
        p.lk.unlock();
        if (notify && m_cb.closed) m_cb.closed(p.connId, kNoAnswer);
        return false;
    }
    if (r.attempt >= kRelayFromAttempt) registerAtRelayLocked(r);
    handshakeLocked(r);
    ++r.attempt;
    return true;
}

// Sends a heartbeat when one is due, otherwise checks whether the peer has gone silent. When both
// fall together, the heartbeat goes first and the following pass, at most about 1 s later, does
// the check.
bool NatClientState::keepAliveStep(ConnPass& p) {
    Record& r = p.r;
    const int64_t now = nowMs();
    if (now >= r.lastHbSent + scaled(kPeerHeartbeatMs)) {
        r.out.clear();
        BuildHeaderOnly(NAT_MSG_PEER_HEARTBEAT, r.out);
        sendTo(r.sock, r.out.view(), r.peerAddr);
        r.lastHbSent = now;
        VOR_LOG_DEBUG("conn_id:%d --->向对方发送心跳消息\n", p.connId);
        return true;
    }
    // Only the peer's heartbeats keep it alive, not its data.
    if (now >= r.lastHbRecv + scaled(kPeerTimeoutMs)) {
        VOR_LOG_INFO("conn_id:%d --->对方超时!\n", p.connId);
        closeLocked(r);
        p.lk.unlock();
        if (m_cb.closed) m_cb.closed(p.connId, kPeerTimedOut);
        return false;
    }
    return true;
}

// Expects the lock held and releases it for the wait, so that sends and Close() can work on the
// record meanwhile.
void NatClientState::receiveOnce(ConnPass& p, vor::ByteBuffer& buf) {
    const int fd = p.r.sock;
    p.lk.unlock();
    sockaddr_in from{};
    if (waitDatagram(fd, kConnWaitMs, buf, &from) <= 0) return;
    bool current;
    {
        // A socket closed and replaced meanwhile belongs to an earlier use.
        std::lock_guard<std::mutex> g(p.r.mu);
        // Compares descriptor numbers, which holds because a replaced socket stays open in retired
        // until this thread closes it.
        current = p.r.sock == fd;
    }
    if (current) HandleConnDatagram(p.connId - 1, buf.view(), from);
}

// Sleeps kPollStepMs at a time, at most kPollSteps times, until done() holds for the
// record, the record is closed or taken for another use, or the client stops.
void NatClientState::pollRecord(Record& r, uint64_t generation, bool (*done)(const Record&)) {
    for (int i = 0; i < kPollSteps && sleepScaled(kPollStepMs); ++i) {
        // Locked just for the test, so the main thread can write the awaited value between two
        // looks. The function does not say why it ended; callers check the record again.
        std::lock_guard<std::mutex> g(r.mu);
        if (done(r) || !r.inUse || r.generation != generation) return;
    }
}

// ---- a connection socket's datagrams ----

struct NatClientState::Delivery {
    // What a handler wants told to the user. It is returned out of the locked section so that
    // deliver() can call the callback without the record's lock. None means the datagram needs no
    // callback.
    enum Kind { None, Connected, Closed, Data, Typed, Fragmented, LoginCheck, LoginResult } kind = None;
    // value holds the reason of a close or the result of a login; dtype and ext belong to data.
    int dtype = 0, ext = 0, value = 0;
    std::span<const uint8_t> payload;  // in the datagram or the record's reassembly buffer
    LoginMsg login{};
};

// Splits the work in two: handleLocked() updates the record under its lock, then deliver() runs
// the callback without it. Datagrams too short for an id, or for a record no longer in use, are
// dropped.
void NatClientState::HandleConnDatagram(int index, std::span<const uint8_t> d, const sockaddr_in& from) {
    if (index < 0 || index >= kMaxConnections) return;
    uint16_t id = 0;
    if (!PeekId(d, &id)) return;
    Record& r = m_records[index];
    Delivery what;
    uint64_t gen = 0;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        if (!r.inUse) return;
        // Noted under the same lock as the handling, so deliver() can tell later whether the
        // record is still in the same use.
        gen = r.generation;
        what = handleLocked(r, id, d, from);
    }
    deliver(r, index + 1, what, gen, from);
}

NatClientState::Delivery NatClientState::handleLocked(Record& r, uint16_t id, std::span<const uint8_t> d,
                                                      const sockaddr_in& from) {
    // Peer messages count only over the settled path.
    const bool fromPeer = r.established && sameAddr(from, r.peerAddr);
    // The kinds that arrive before the path is settled check their sender in their own handlers;
    // the others need fromPeer and are dropped without it.
    switch (id) {
    case NAT_MSG_ADDR_REPLY: return onAddrReply(r, d, from);
    case NAT_MSG_HANDSHAKE:
    case NAT_MSG_HANDSHAKE_REPLY: return onHandshake(r, id, d, from);
    case NAT_MSG_PROXY_REGISTERED: return onProxyRegistered(r, from);
    case NAT_MSG_PEER_HEARTBEAT: return fromPeer ? onPeerHeartbeat(r) : Delivery{};
    case NAT_MSG_DATA: return fromPeer ? onData(r, d) : Delivery{};
    case NAT_MSG_CLOSE: return fromPeer ? onClose(r) : Delivery{};
    case NAT_MSG_PIECE: return fromPeer ? onPiece(r, d) : Delivery{};
    case NAT_MSG_PIECE_ACK: return fromPeer ? onPieceAck(r, d) : Delivery{};
    case NAT_MSG_LOGIN: return fromPeer ? onLogin(d) : Delivery{};
    case NAT_MSG_LOGIN_RESULT: return fromPeer ? onLoginResult(r, d) : Delivery{};
    default: return onUnknown(r, id, d, from);
    }
}

// The address counts only when it comes from the server. A port other than 0 moves the connection
// on to requestStep().
NatClientState::Delivery NatClientState::onAddrReply(Record& r, std::span<const uint8_t> d, const sockaddr_in& from) {
    AddrReply a{};
    if (!fromServer(from) || !ReadAddrReply(d, &a)) return {};
    copyText(r.mappedAddr, sizeof r.mappedAddr, a.ip);
    r.mappedPort = a.port;
    VOR_LOG_DEBUG("conn_id:%d --->收到服务器查询IP回复----> %s:%d\n", r.connId, r.mappedAddr, r.mappedPort);
    return {};
}

NatClientState::Delivery NatClientState::onHandshake(Record& r, uint16_t id, std::span<const uint8_t> d,
                                                     const sockaddr_in& from) {
    Handshake h{};
    if (!ReadHandshake(d, &h)) return {};
    // Only the peer the server named, with the msgid it gave.
    if (r.peerMsgid == 0 || h.msgid != r.peerMsgid || std::strcmp(h.srcUuid, r.peerId) != 0) return {};
    // Copies of a handshake that come over slower paths are dropped: if the LAN path was first,
    // one over the public address no longer changes peerAddr.
    if (r.established && !sameAddr(from, r.peerAddr)) return {};  // the path is settled
    // A handshake reply has nothing more to say once connected. A repeated handshake does go on,
    // as the peer may have missed our reply to it.
    if (id == NAT_MSG_HANDSHAKE_REPLY && r.established) return {};
    VOR_LOG_DEBUG(id == NAT_MSG_HANDSHAKE ? "conn_id:%d --->收到对方握手消息---> src_uuid:%s:%u\n"
                                          : "conn_id:%d --->收到对方握手回应消息---> src_uuid:%s:%u\n",
                  r.connId, h.srcUuid, h.msgid);
    Delivery what;
    if (!r.established) {
        // The first path whose handshake arrives carries all later traffic.
        r.established = true;
        // Both times start now, so the first heartbeat is due after 5 s and a silent peer times
        // out after 15 s. Values from an earlier use would end the connection at once.
        r.lastHbSent = r.lastHbRecv = nowMs();
        r.peerAddr = from;
        VOR_LOG_INFO("conn_id:%d --->P2P连接已经建立，对方地址---> %s:%d\n", r.connId, addrText(from).c_str(),
                     ntohs(from.sin_port));
        what.kind = Delivery::Connected;
    }
    // Answered on the path it came by, so that the peer can settle on the same one.
    if (id == NAT_MSG_HANDSHAKE) {
        const std::string own = ownId();
        r.out.clear();
        BuildHandshakeReply(d, r.ownMsgid, own.c_str(), r.out);
        sendTo(r.sock, r.out.view(), from);
        VOR_LOG_DEBUG("conn_id:%d --->回应对方握手消息---> src_uuid:%s:%u\n", r.connId, own.c_str(), r.ownMsgid);
    }
    return what;
}

// Taken from the relay's own address and port alone. From then on handshakeLocked() includes the
// relay.
NatClientState::Delivery NatClientState::onProxyRegistered(Record& r, const sockaddr_in& from) {
    in_addr relay{};
    if (r.relayPort == 0 || !parseIpv4(r.relayIp, &relay) || !sameAddr(from, makeAddr(relay, r.relayPort))) return {};
    r.relayRegistered = true;
    VOR_LOG_DEBUG("conn_id:%d --->收到代理服务器登记成功消息\n", r.connId);
    return {};
}

NatClientState::Delivery NatClientState::onPeerHeartbeat(Record& r) {
    r.lastHbRecv = nowMs();
    return {};
}

// Type 0 goes to the plain data callback, other types to the typed one. The payload is a view into
// the receive buffer and is not copied.
NatClientState::Delivery NatClientState::onData(Record& r, std::span<const uint8_t> d) {
    DataMsg m{};
    if (!ReadData(d, &m)) return {};
    VOR_LOG_DEBUG("conn_id:%d --->收到数据: %d bytes dtype:%d\n", r.connId, int(m.data.size()), m.dtype);
    Delivery what;
    what.kind = m.dtype == 0 ? Delivery::Data : Delivery::Typed;
    what.dtype = m.dtype;
    what.payload = m.data;
    return what;
}

// The record is still established here, so closeLocked() sends a close message in return. A peer
// that runs this code and has closed already drops it, because its record is not in use.
NatClientState::Delivery NatClientState::onClose(Record& r) {
    VOR_LOG_INFO("conn_id:%d --->收到对方关闭连接消息\n", r.connId);
    closeLocked(r);
    Delivery what;
    what.kind = Delivery::Closed;
    what.value = kPeerClosed;
    return what;
}

// Takes one piece of a fragmented message, or the sender's query about it. A query is answered
// with the flags of the pieces held, from which the sender learns what to send again.
NatClientState::Delivery NatClientState::onPiece(Record& r, std::span<const uint8_t> d) {
    PieceMsg m{};
    if (!ReadPiece(d, &m) || !r.fragRecv) return {};
    const FragAssembler::Outcome o = r.fragRecv->Accept(m);
    if (o.kind == FragAssembler::Kind::Refused) return {};
    if (o.kind == FragAssembler::Kind::Piece) {
        VOR_LOG_DEBUG("conn_id:%d --->收到分包数据，ID:%d\t\t序号:%d\t长度:%d\n", r.connId, m.setId, m.index,
                      int(m.data.size()));
    } else {
        // A query: which pieces of the set are held.
        const PieceAck a = r.fragRecv->Ack();
        r.out.clear();
        BuildPieceAck(a, r.out);
        sendTo(r.sock, r.out.view(), r.peerAddr);
        VOR_LOG_DEBUG("conn_id:%d --->回复确认包，ID:%d\n%s\n", r.connId, a.setId, flagsText(a.flags, a.count).c_str());
    }
    // Until the set is complete there is nothing to deliver. A complete message is handed on as a
    // view into fragRecv's buffer.
    if (!o.completed) return {};
    Delivery what;
    what.payload = r.fragRecv->message();
    what.dtype = r.fragRecv->dtype();
    what.ext = r.fragRecv->ext();
    VOR_LOG_DEBUG("conn_id:%d --->收到数据: %d bytes\n", r.connId, int(what.payload.size()));
    what.kind = what.dtype == 0 ? Delivery::Data : Delivery::Fragmented;
    return what;
}

// Works on the record's thread while SendFragments() may be waiting in another; both reach
// fragSend under r.mu.
NatClientState::Delivery NatClientState::onPieceAck(Record& r, std::span<const uint8_t> d) {
    PieceAck a{};
    if (!ReadPieceAck(d, &a) || !r.fragSend) return {};
    uint8_t missing[kPieceMaxCount];
    const int n = r.fragSend->OnAck(a, missing);
    // A negative count means the acknowledgement was not accepted; 0 means no piece is missing,
    // and the loop below sends nothing.
    if (n < 0) return {};
    VOR_LOG_DEBUG("conn_id:%d --->收到对方确认回复，ID:%d  分包数:%d\n%s\n", r.connId, a.setId, a.count,
                  flagsText(a.flags, a.count < kPieceMaxCount ? a.count : kPieceMaxCount).c_str());
    // The missing pieces go again at once, in index order.
    for (int i = 0; i < n; ++i) sendTo(r.sock, r.fragSend->piece(missing[i]), r.peerAddr);
    return {};
}

// Only reads the request; the check itself is the user's code and runs in deliver(), without the
// lock.
NatClientState::Delivery NatClientState::onLogin(std::span<const uint8_t> d) {
    Delivery what;
    if (!ReadLogin(d, &what.login)) return {};
    what.kind = Delivery::LoginCheck;
    return what;
}

NatClientState::Delivery NatClientState::onLoginResult(Record& r, std::span<const uint8_t> d) {
    Delivery what;
    if (!ReadLoginResult(d, &what.value)) return {};
    VOR_LOG_DEBUG("conn_id:%d --->收到登录认证结果，ret:%d\n", r.connId, what.value);
    what.kind = Delivery::LoginResult;
    return what;
}

NatClientState::Delivery NatClientState::onUnknown(Record& r, uint16_t id, std::span<const uint8_t> d,
                                                   const sockaddr_in& from) {
    VOR_LOG_DEBUG("conn_id:%d --->收到未知消息,MsgID:%d  Len:%d From:%s:%d\n", r.connId, id, int(d.size()),
                  addrText(from).c_str(), ntohs(from.sin_port));
    return {};
}

// Runs on the connection's thread, so a callback that takes long holds up this connection's
// heartbeats and receiving. Payloads point into buffers that later datagrams reuse, so a callback
// must copy what it keeps.
void NatClientState::deliver(Record& r, int connId, const Delivery& w, uint64_t generation, const sockaddr_in& from) {
    const int len = static_cast<int>(w.payload.size());
    switch (w.kind) {
    case Delivery::None:
        break;
    case Delivery::Connected:
        if (m_cb.connected) m_cb.connected(connId);
        break;
    case Delivery::Closed:
        if (m_cb.closed) m_cb.closed(connId, w.value);
        break;
    case Delivery::Data:
        if (m_cb.data) m_cb.data(connId, w.payload.data(), len);
        break;
    case Delivery::Typed:
        if (m_cb.typedData) m_cb.typedData(connId, w.dtype, w.payload.data(), len);
        break;
    case Delivery::Fragmented:
        if (m_cb.fragmentedData) m_cb.fragmentedData(connId, w.dtype, w.ext, w.payload.data(), len);
        break;
    case Delivery::LoginCheck: {
        // No check installed: the login is denied.
        const int ret = m_cb.loginCheck ? m_cb.loginCheck(connId, w.login.user, w.login.passwd) : 0;
        VOR_LOG_DEBUG("conn_id:%d --->收到登录认证请求: user:%s\tpasswd:%s\tret:%d\n", connId, w.login.user, "******",
                      ret);
        // The check ran without the lock and may have taken a while. If the record has been closed
        // or reused since, the result belongs to nobody and is not sent.
        std::lock_guard<std::mutex> lk(r.mu);
        if (!r.inUse || r.generation != generation) break;
        r.out.clear();
        BuildLoginResult(ret, r.out);
        sendTo(r.sock, r.out.view(), from);
        break;
    }
    case Delivery::LoginResult:
        if (m_cb.loginResult) m_cb.loginResult(connId, w.value);
        break;
    }
}

// ---- the caller's operations ----

int NatClientState::Connect(const char* peerId, int wait) {
    // Returns -1 without a recent answer from the server and -2 when no record is free. Without
    // wait, the id says that the attempt has begun, not that the peer is connected.
    if (GetStatus() != 1) return -1;
    Record* r = newConn(peerId ? peerId : "", 0);
    if (!r) return -2;
    int connId;
    uint64_t gen;
    {
        std::lock_guard<std::mutex> lk(r->mu);
        connId = r->connId;
        gen = r->generation;
    }
    if (!wait) return connId;
    // Has no time limit of its own: the record's thread either establishes the connection or
    // closes the record, and both are seen here. A stop ends the wait with 0.
    while (true) {
        {
            std::lock_guard<std::mutex> lk(r->mu);
            // Another generation means that our attempt ended and the record was taken again
            // between two looks.
            if (!r->inUse || r->generation != gen) return 0;
            if (r->established) return connId;
        }
        if (!sleepScaled(kPollStepMs)) return 0;
    }
}

// Type 0 is refused because it marks plain data, which the receiver gives to another callback.
int NatClientState::SendTyped(int connId, int dtype, const uint8_t* data, int len) {
    if (dtype == 0) return -3;
    return SendDtype(connId, dtype, data, len);
}

// Sends one datagram: -2 for a bad length or missing data, -1 for an id out of range, 0 when not
// connected. Otherwise the result is that of sendTo(), so success gives the size of the whole
// datagram, not len.
int NatClientState::SendDtype(int connId, int dtype, const uint8_t* data, int len) {
    if (len < 0 || len > int(kDataMax) || (len > 0 && !data)) return -2;
    if (!validConn(connId)) return -1;
    Record& r = m_records[connId - 1];
    std::lock_guard<std::mutex> lk(r.mu);
    if (!r.established) return 0;
    r.out.clear();
    BuildData(static_cast<uint16_t>(dtype), data, static_cast<size_t>(len), r.out);
    VOR_LOG_DEBUG("conn_id:%d --->发送数据给对方，长度: %d dtype:%d\n", connId, len, dtype);
    return sendTo(r.sock, r.out.view(), r.peerAddr);
}

// Sends a message in pieces and, with wait, stays until the peer has all of them. Returns len on
// success; without wait that means the pieces were sent, not that they arrived. A connection has
// one set at a time, so a second call replaces the first, which notices the changed set id and
// ends. A waiting call must not come from a callback of the same connection, since that thread has
// to receive the acknowledgement.
int NatClientState::SendFragments(int connId, int dtype, int ext, const uint8_t* data, int len, int wait) {
    if (len < 0 || len > int(kFragmentMax) || (len > 0 && !data)) return -2;
    if (!validConn(connId)) return -1;
    Record& r = m_records[connId - 1];
    uint16_t set;
    uint16_t count;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        if (!r.established || !r.fragSend) return 0;
        if (len == 0) return 0;  // nothing to send and nothing to acknowledge
        r.fragSend->Prepare(static_cast<uint16_t>(dtype), static_cast<uint16_t>(ext), data, static_cast<size_t>(len));
        set = r.fragSend->setId();
        count = r.fragSend->count();
        VOR_LOG_DEBUG("conn_id:%d --->分包发送数据给对方，长度: %d\tID:%d \t分包数:%d\n", connId, len, set, count);
    }
    for (uint16_t i = 0; i < count; ++i) {
        {
            // Locked for each piece anew, so that acknowledgements, heartbeats and a close can
            // come between pieces. The set is therefore checked each time.
            std::lock_guard<std::mutex> lk(r.mu);
            if (!r.established || r.fragSend->setId() != set) return 0;
            const std::span<const uint8_t> p = r.fragSend->piece(i);
            sendTo(r.sock, p, r.peerAddr);
            VOR_LOG_DEBUG("conn_id:%d --->发送分包数据，序号:%d\t长度: %d \n", connId, i, int(p.size()));
        }
        // Pauses after every tenth piece so as not to overrun buffers, but not after the last: 25
        // pieces pause after 10 and 20, 20 pieces after 10.
        if ((i + 1) % kPiecesPerBurst == 0 && i + 1 < count) sleepScaled(kBurstPauseMs);
    }
    if (!wait) return len;
    vor::ByteBuffer query(kPieceHeader);
    for (int turn = 0; turn < kAckWaitTurns; ++turn) {
        {
            std::lock_guard<std::mutex> lk(r.mu);
            if (!r.established || r.fragSend->setId() != set) return -3;
            // Turns 0, 40, 80 and so on send a query, 15 in 600 turns. Repeating it covers a lost
            // query or answer; onPieceAck() sends the missing pieces meanwhile.
            if (turn % kAckQueryEvery == 0) {
                query.clear();
                r.fragSend->BuildQuery(query);
                sendTo(r.sock, query.view(), r.peerAddr);
            }
        }
        if (!sleepScaled(kAckPollMs)) return -3;
        std::lock_guard<std::mutex> lk(r.mu);
        // The set id is checked with the flag, since the flag alone could belong to a newer
        // message.
        if (r.fragSend->setId() == set && r.fragSend->acknowledged()) return len;
    }
    return -3;
}

// A positive return means the request was sent. The peer's verdict comes later through the
// loginResult callback. The log shows stars in place of the password.
int NatClientState::Login(int connId, const char* user, const char* password) {
    if (!validConn(connId)) return -1;
    Record& r = m_records[connId - 1];
    std::lock_guard<std::mutex> lk(r.mu);
    if (!r.established) return 0;
    r.out.clear();
    BuildLogin(user, password, r.out);
    VOR_LOG_DEBUG("conn_id:%d --->发送登录请求给对方，user:%s\tpasswd:%s\n", connId, user ? user : "", "******");
    return sendTo(r.sock, r.out.view(), r.peerAddr);
}

// Locks one record after another, so the count may mix moments when connections change meanwhile.
int NatClientState::GetConnCount() const {
    int n = 0;
    for (int i = 0; i < kMaxConnections; ++i) {
        std::lock_guard<std::mutex> lk(m_records[i].mu);
        n += m_records[i].established ? 1 : 0;
    }
    return n;
}

// Hands over to the free function with this client's server, lookup and scaled time-out; no record
// is involved.
int NatClientState::QueryAttachParam(const char* id, uint8_t* out, int cap, char* textOut) {
    return p2p::QueryAttachParam(m_host, m_port, scaled(kQueryAttachWaitMs), id, out, cap, textOut, m_config.lookup);
}

// Stores a copy of 1 to kAttachMax bytes for the main thread to send; 1 means stored, not
// delivered.
int NatClientState::SetAttachParam(const uint8_t* data, int len) {
    if (!data || len < 1 || len > int(kAttachMax)) return 0;
    std::lock_guard<std::mutex> lk(m_mu);
    std::memcpy(m_attach, data, static_cast<size_t>(len));
    m_attachLen = len;
    // Makes the new value due at once, even if the previous one was acknowledged a moment ago.
    m_attachAck = 0;
    return 1;
}

}  // namespace p2p
