#pragma once
// Fakes of the P2P rendezvous service and its relay, on loopback UDP. Both build
// and read their datagrams from the wire tables with the kit's byte builders,
// never with the client's codec.
//
// The rendezvous server answers 1006 with an id, 1002 with the heartbeat period
// (and remembers the sender's address as that id's main socket), 1000 with the
// source address it saw, 1004 with a 1005 and forwards it to the named peer
// (filling in the relay it knows), stores 1008 and answers 1010. Hooks drop,
// delay, refuse or misreport.
//
// The relay pairs two registrations (3001) that name each other, answers each
// with 3002 and forwards every other datagram between the pair; it is also a
// lossy shim (seeded drop, duplicate, reorder). With the server's loss and the
// lossy NAT below on the peers' direct path, every datagram crosses a lossy hop.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Slowdown.h"

namespace fakes {

struct P2pDatagram {
    uint16_t id = 0;  // message id (0 when the magic is missing)
    kit::Bytes bytes;
    sockaddr_in from{};
    std::chrono::steady_clock::time_point at;
};

// A seeded lossy path. The relay applies all of it to what it forwards; the
// rendezvous server drops (only) at dropPercent, what it takes and what it sends.
struct LossyConfig {
    uint32_t seed = 1;
    int dropPercent = 0;       // each forwarded datagram
    int duplicatePercent = 0;  // sent twice
    int reorderPercent = 0;    // held back and sent after the next one
    // The relay also drops registrations (3001) and their answers (3002) at dropPercent.
    bool registrations = false;
};

struct P2pServerConfig {
    int32_t period = 30;             // heartbeat period sent in 1003
    std::string relayIp;             // filled into forwarded 1004s when relayPort > 0
    uint16_t relayPort = 0;
    std::string idPrefix = "AUTO";   // ids handed out by 1007: prefix and a number
};

class P2pServerFake : public FakeDevice {
public:
    explicit P2pServerFake(const FakeOptions& options = {}, P2pServerConfig config = {});
    ~P2pServerFake() override;
    uint16_t port() const override;

    // Hooks, changeable at any time.
    std::atomic<bool> answerHeartbeats{true};
    std::atomic<bool> answerAddrQueries{true};
    std::atomic<bool> answerConnects{true};   // the 1005
    std::atomic<bool> forwardConnects{true};  // passing 1004 on to the peer
    std::atomic<bool> refuseConnects{false};  // 1005 with ret -1 whatever the peer
    std::atomic<int> delayMs{0};              // every reply and forward goes out this late
    // Drops what comes in (unrecorded) and what goes out, seeded.
    void setLossy(const LossyConfig& lossy);
    size_t dropped() const;
    std::atomic<int32_t> period{30};
    // Public address reported in 1001 instead of the true one (empty: the truth).
    void misreport(const std::string& ip, uint16_t port);
    // Reports in 1001 the address this gives for the true one (a NAT's, below);
    // misreport() takes precedence.
    void mapAddresses(std::function<sockaddr_in(const sockaddr_in&)> map);
    void setRelay(const std::string& ip, uint16_t port);
    // What 1011 answers for an id (found 0 when never stored or set).
    void setAttachReply(const std::string& id, int32_t found, const std::string& text, const kit::Bytes& data);
    // Attached parameters stored by 1008, by id.
    kit::Bytes attached(const std::string& id) const;

    std::vector<P2pDatagram> received() const;
    size_t count(uint16_t id) const;
    bool waitCount(uint16_t id, size_t n, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    // Waits for a received datagram that satisfies the predicate.
    bool waitAny(const std::function<bool(const P2pDatagram&)>& predicate,
                 std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    // Sends raw bytes from the server's socket (forged or hostile input).
    void sendRaw(const kit::Bytes& bytes, const sockaddr_in& to);
    // The main-socket address an id heartbeats from (port 0 when unknown).
    sockaddr_in mainAddress(const std::string& id) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// A lossy full-cone NAT on loopback for the peers' direct path: each inside
// address gets an outside one (a socket of its own at `ip`, made at the first
// use, the oldest closed past a cap), which the rendezvous server reports in
// 1001 (P2pServerFake::mapAddresses). A datagram that reaches the outside
// address of X from S goes on to X from the outside address of S, unless the
// seeded loss takes it.
class P2pLossyNatFake {
public:
    explicit P2pLossyNatFake(LossyConfig lossy = {}, const std::string& ip = "127.0.0.4");
    ~P2pLossyNatFake();
    P2pLossyNatFake(const P2pLossyNatFake&) = delete;
    P2pLossyNatFake& operator=(const P2pLossyNatFake&) = delete;
    // The outside address of an inside one.
    sockaddr_in outside(const sockaddr_in& inside);
    size_t forwarded() const;
    size_t dropped() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

class P2pRelayFake : public FakeDevice {
public:
    explicit P2pRelayFake(const FakeOptions& options = {}, LossyConfig lossy = {}, const std::string& bindIp = "127.0.0.2");
    ~P2pRelayFake() override;
    uint16_t port() const override;
    std::string host() const override;

    std::atomic<bool> answerRegistrations{true};
    std::atomic<bool> forward{true};
    void setLossy(const LossyConfig& lossy);
    size_t registrations() const;
    size_t forwarded() const;   // datagrams passed on (duplicates counted)
    size_t dropped() const;
    bool paired() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace fakes
