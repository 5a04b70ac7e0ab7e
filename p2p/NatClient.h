#pragma once
// The P2P NAT-traversal client as an object: a main thread that keeps the
// heartbeat with the rendezvous server, and one thread per connection record
// that resolves its public mapping, asks the server to broker the connection,
// handshakes with the peer (LAN, public or relay path) and then keeps it alive.
// The wz_nat_* functions (wz_nat.h) wrap one process-wide instance; tests run a
// second instance as the device.
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/HostLookup.h"
#include "NatFragments.h"
#include "NatWire.h"

namespace p2p {

constexpr int kMaxConnections = 100;

struct NatConfig {
    // Every time of the client (waits, heartbeat period and margins, time-outs)
    // is multiplied by this; tests shrink it.
    double timeScale = 1.0;
    // A peer's 1004 request opens a record only when this is set; this program
    // only initiates connections.
    bool acceptIncoming = false;
    // Interfaces asked for the LAN list carried in 1004, and for wz_nat_get_local_ip.
    std::vector<std::string> lanInterfaces{"eth0", "eth0:0", "eth0:1", "eth1", "wlan0", "ra0", "ppp0"};
    std::vector<std::string> localIpInterfaces{"ppp0", "eth0", "eth1", "eth2", "wlan0", "ra0"};
    // Address the sockets are bound to (network order); INADDR_ANY by default.
    in_addr_t bindAddress = htonl(INADDR_ANY);
    // Looks up the rendezvous host's IPv4 address, on a thread of its own
    // (base/HostLookup.h); the process's lookup when empty. Tests give a name
    // server of their own.
    vor::HostLookupFn lookup;
};

struct NatCallbacks {
    std::function<void(int connId)> connected;
    std::function<void(int connId, int reason)> closed;  // 1 not online, 2 timed out, 3 no answer, 4 peer closed
    std::function<void(int connId, const uint8_t* data, int len)> data;
    std::function<void(int connId, int dtype, const uint8_t* data, int len)> typedData;
    std::function<void(int connId, int dtype, int ext, const uint8_t* data, int len)> fragmentedData;
    std::function<int(int connId, const char* user, const char* passwd)> loginCheck;
    std::function<void(int connId, int ret)> loginResult;
};

// Reasons given to the closed callback.
enum NatCloseReason { kPeerNotOnline = 1, kPeerTimedOut = 2, kNoAnswer = 3, kPeerClosed = 4 };

class NatClientState {
public:
    NatClientState();
    ~NatClientState();
    NatClientState(const NatClientState&) = delete;
    NatClientState& operator=(const NatClientState&) = delete;

    // wz_nat_init: 1 when the main socket is bound and the main thread runs; 0 when
    // no port could be bound (nothing started), or when it already runs.
    int Start(const char* host, uint16_t port, const char* ownId, uint16_t localPort, NatCallbacks callbacks,
              NatConfig config = {});
    // wz_nat_uninit: stops every thread, closes every socket. Safe to call twice.
    void Stop();

    int GetStatus() const;
    int Connect(const char* peerId, int wait);
    void Close(int connId);
    int Send(int connId, const uint8_t* data, int len) { return SendDtype(connId, 0, data, len); }
    int SendTyped(int connId, int dtype, const uint8_t* data, int len);
    int SendDtype(int connId, int dtype, const uint8_t* data, int len);
    int SendFragments(int connId, int dtype, int ext, const uint8_t* data, int len, int wait);
    int Login(int connId, const char* user, const char* password);
    int GetConnCount() const;
    int SetAttachParam(const uint8_t* data, int len);
    int QueryAttachParam(const char* id, uint8_t* out, int cap, char* textOut);

    uint16_t localPort() const { return m_localPort; }
    std::string ownId() const;
    int heartbeatPeriod() const { return m_period.load(); }
    bool running() const { return m_running.load(); }

    // The handlers of a received datagram, as the threads call them; public so the
    // readers can be fuzzed without sockets (sends then go nowhere).
    void HandleMainDatagram(std::span<const uint8_t> d, const sockaddr_in& from);
    void HandleConnDatagram(int index, std::span<const uint8_t> d, const sockaddr_in& from);
    // Callbacks for a client that is not started (fuzzing).
    void SetCallbacksForTest(NatCallbacks callbacks) { m_cb = std::move(callbacks); }
    // Marks the server's address as resolved (the fuzz target has no server).
    void SetServerAddressForTest(const sockaddr_in& addr);
    // Opens record `index` as if a peer had sent a 1004 request (fuzzing).
    void PrepareRecordForTest(int index, const char* peerId, uint32_t peerMsgid, bool established,
                              const sockaddr_in& peer);

private:
    struct Record;
    struct Shared;

    int64_t nowMs() const;
    int64_t scaled(int64_t ms) const;
    bool sleepScaled(int64_t ms);  // false when the client stops meanwhile
    bool sendToServer(int sock, const vor::ByteBuffer& b);
    int sendTo(int sock, std::span<const uint8_t> b, const sockaddr_in& to);
    bool fromServer(const sockaddr_in& from) const;
    int waitDatagram(int sock, int64_t ms, vor::ByteBuffer& buf, sockaddr_in* from);

    void mainThread();
    Record* newConn(const char* peerId, uint32_t peerMsgid);
    void closeLocked(Record& r);
    void closeSocketLocked(Record& r);
    void closeRetiredLocked(Record& r);
    void handshakeLocked(Record& r);
    void registerAtRelayLocked(Record& r);

    // A connection's thread: each pass runs the step of its record's state, then
    // waits for a datagram when the step asks for it.
    struct ConnPass;
    void connThread(int index);
    bool connStep(ConnPass& p);
    bool idleStep(ConnPass& p);           // free: the socket closed, a pause
    bool resolveStep(ConnPass& p);        // 1000 until the server reports the mapping
    bool requestStep(ConnPass& p);        // 1004 until the server answers it
    bool notOnlineStep(ConnPass& p);      // 1005 said the peer is not online
    bool awaitPeerStep(ConnPass& p);      // forwarded: the peer's answer, or give up
    bool handshakeStep(ConnPass& p);      // 2000 on every path, or give up
    bool keepAliveStep(ConnPass& p);      // established: 2002, or the peer timed out
    void receiveOnce(ConnPass& p, vor::ByteBuffer& buf);
    void pollRecord(Record& r, uint64_t generation, bool (*done)(const Record&));

    // A connection socket's datagrams: one handler per message kind, run with the
    // record's lock held; what it asks for is delivered once the lock is released.
    struct Delivery;
    Delivery handleLocked(Record& r, uint16_t id, std::span<const uint8_t> d, const sockaddr_in& from);
    Delivery onAddrReply(Record& r, std::span<const uint8_t> d, const sockaddr_in& from);
    Delivery onHandshake(Record& r, uint16_t id, std::span<const uint8_t> d, const sockaddr_in& from);
    Delivery onProxyRegistered(Record& r, const sockaddr_in& from);
    Delivery onPeerHeartbeat(Record& r);
    Delivery onData(Record& r, std::span<const uint8_t> d);
    Delivery onClose(Record& r);
    Delivery onPiece(Record& r, std::span<const uint8_t> d);
    Delivery onPieceAck(Record& r, std::span<const uint8_t> d);
    Delivery onLogin(std::span<const uint8_t> d);
    Delivery onLoginResult(Record& r, std::span<const uint8_t> d);
    Delivery onUnknown(Record& r, uint16_t id, std::span<const uint8_t> d, const sockaddr_in& from);
    void deliver(Record& r, int connId, const Delivery& what, uint64_t generation, const sockaddr_in& from);
    void copyPeerFields(Record& r, const ConnectMsg& m);
    std::string lanIps() const;
    int validConn(int connId) const { return connId >= 1 && connId <= kMaxConnections; }

    NatConfig m_config;
    NatCallbacks m_cb;
    std::atomic<bool> m_running{false};
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    int m_wake[2] = {-1, -1};  // a pipe: written once on stop, wakes every wait at once

    std::atomic<int> m_mainSock{-1};
    std::atomic<uint16_t> m_localPort{0};
    std::string m_host;
    uint16_t m_port = 0;
    std::thread m_mainThread;

    // Fields the main thread writes and the API and records read.
    mutable std::mutex m_mu;
    int64_t m_lastAnswer = 0;
    std::atomic<int> m_period{30};
    char m_ownId[kIdSize] = {};
    int64_t m_attachAck = 0;
    int m_attachLen = 0;
    uint8_t m_attach[kAttachMax] = {};
    uint32_t m_msgidCounter = 0;
    bool m_serverKnown = false;
    sockaddr_in m_server{};

    std::unique_ptr<Record[]> m_records;
    std::mutex m_newConnMutex;  // one record taken at a time
};

// The host's LAN addresses from the interface table, comma-separated, stopping at
// the first that would not fit `capacity` (with its terminator).
std::string LanIps(const std::vector<std::string>& interfaces, size_t capacity = 100);
// The IPv4 text of the first interface with an address, or "0.0.0.0".
std::string LocalIp(const std::vector<std::string>& interfaces);
// A peer's LAN list: at most 10 entries, texts of 6 characters or fewer skipped,
// only dotted IPv4 addresses kept.
std::vector<in_addr> ParseLanList(const char* text);
// wz_nat_query_attach_param_ex with the wait in milliseconds: -3 bad arguments or
// no socket, -2 no valid answer in time (or a host that does not resolve), -1
// nothing stored, else the bytes copied (at most cap).
// The host's lookup (`lookup`, the process's when empty) counts against the wait.
int QueryAttachParam(const std::string& host, int port, int timeoutMs, const char* id, uint8_t* out, int cap,
                     char* textOut, const vor::HostLookupFn& lookup = {});

}  // namespace p2p
