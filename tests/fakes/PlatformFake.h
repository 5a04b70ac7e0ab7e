#pragma once
// A fake monitoring platform: the transaction protocol's server side on
// loopback. It reassembles the client's packets (16-byte net header, 24-byte
// message header, body), echoes heartbeats, answers requests from a table of
// handlers keyed by message id (result code, reply body, optional delay, or no
// reply), pushes unsolicited messages, and misbehaves on demand (silence,
// closing mid-message, split or coalesced writes, bad flags and lengths).
// Bytes are built from the wire tables with the kit's builders.
//
// Handler sets for the platform's calls live in their own files and are added
// with registerHandler(); the "platform" entry of tools/fake-device installs the
// sets named in FakeRegistry.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Split.h"
#include "tests/kit/Slowdown.h"

namespace fakes {

// One packet the fake received from a client, its fields as they came.
struct PlatformRequest {
    int connection = 0;       // index of the connection it came on (0 = first accepted)
    uint32_t flag = 0;        // bytes 0..3
    uint32_t totalLength = 0; // bytes 4..7
    uint32_t third = 0;       // bytes 8..11
    uint16_t version = 0;     // the message header (zero for a packet under 40 bytes)
    uint16_t replyFlag = 0;
    uint32_t msgId = 0;
    uint32_t transId = 0;
    uint32_t seq = 0;
    uint32_t result = 0;
    uint32_t bodyLength = 0;  // the header's body length field
    kit::Bytes body;          // total length less 40 bytes (empty under 40)
    kit::Bytes raw;           // the whole packet
    std::chrono::steady_clock::time_point at;
};

// What a handler answers. The reply carries the request's message id,
// transaction id and sequence with reply flag 1 unless overridden.
struct PlatformReply {
    uint32_t result = 0;
    kit::Bytes body;
    std::chrono::milliseconds delay{0};  // sent this long after the request arrived
    bool noReply = false;                // send nothing
    // Overrides of the reply's header fields (late or stray replies).
    bool overrideIds = false;
    uint32_t transId = 0;
    uint32_t seq = 0;
    // Packets sent right after the reply (whole packets, e.g. from Message()).
    std::vector<kit::Bytes> thenSend;
    // Close the connection after the reply (and thenSend) went out.
    bool closeAfter = false;

    static PlatformReply Ok(kit::Bytes body = {}) {
        PlatformReply r;
        r.body = std::move(body);
        return r;
    }
    static PlatformReply Result(uint32_t result, kit::Bytes body = {}) {
        PlatformReply r;
        r.result = result;
        r.body = std::move(body);
        return r;
    }
    static PlatformReply None() {
        PlatformReply r;
        r.noReply = true;
        return r;
    }
};

using PlatformHandler = std::function<PlatformReply(const PlatformRequest&)>;

struct PlatformFakeConfig {
    // Echo a heartbeat (id 1, reply flag 0) with reply flag 1, the rest unchanged.
    bool echoHeartbeats = true;
    // >0: the fake also sends its own heartbeat (reply flag 0) at this interval.
    int heartbeatIntervalMs = 0;
    // Read and record everything, answer nothing (no replies, no echoes).
    bool silent = false;
    // Requests without a handler: no reply (false), or a reply with this result
    // and an empty body (true).
    bool answerUnhandled = false;
    uint32_t unhandledResult = 0;
    // How each outgoing packet is cut into TCP sends, and the gap between pieces.
    kit::SplitPolicy split = kit::SplitPolicy::Whole();
    std::chrono::milliseconds splitGap{1};
    // Send everything that is due for a connection at once in one write.
    bool coalesce = false;
    // Misbehaviour on replies: send only the first half of the next replies and
    // close the connection; put this first word or total length in them (0 = as is).
    bool closeMidReply = false;
    uint32_t replyFlagWord = 0;
    uint32_t replyTotalLength = 0;
};

class PlatformFake : public FakeDevice {
public:
    explicit PlatformFake(const FakeOptions& options = {}, PlatformFakeConfig config = {});
    ~PlatformFake() override;
    uint16_t port() const override;

    // Adds or replaces the handler of a message id. Handlers run on the fake's
    // server thread; they may call push() (it only queues).
    void registerHandler(uint32_t msgId, PlatformHandler handler);
    void removeHandler(uint32_t msgId);

    // Every packet received so far (heartbeats and their echoes included), in order.
    std::vector<PlatformRequest> requests() const;
    std::vector<PlatformRequest> requests(uint32_t msgId) const;
    bool waitRequests(uint32_t msgId, size_t count, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    // Heartbeats the client sent (reply flag 0) and echoes it sent back (reply flag 1).
    int heartbeatsReceived() const;
    int heartbeatEchoesReceived() const;
    // Packets whose framing the fake could not read (bad flag or length).
    int framingErrors() const;

    // Connections accepted so far; the newest one gets pushes by default.
    size_t connectionCount() const;
    bool waitConnections(size_t count, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    bool connectionOpen(int connection) const;
    // Waits until the client closed that connection.
    bool waitClientClosed(int connection, std::chrono::milliseconds timeout = kit::kWaitLimit) const;

    // A message to the client (reply flag 0 unless given) on the newest
    // connection, or on the given one; queued behind what is due before it.
    void push(uint32_t msgId, const kit::Bytes& body, uint32_t transId = 0, uint32_t seq = 0,
              uint16_t replyFlag = 0, uint32_t result = 0, int connection = -1);
    // Raw bytes to the client, cut by the split policy.
    void sendRaw(const kit::Bytes& bytes, const kit::SplitPolicy& split = kit::SplitPolicy::Whole(),
                 int connection = -1);
    // Stop or resume reading a connection (the client's writes back up).
    void stallReading(bool stall, int connection = -1);
    // Close every connection (a server that went away); later clients may connect again.
    void dropConnections();

    PlatformFakeConfig& config();  // change before the client connects
    // Replaces the configuration while clients are connected (the heartbeat
    // interval is read once, at construction).
    void setConfig(const PlatformFakeConfig& config);

    // A message packet built from the wire tables: net header (flag, total
    // length, third word 1, 4 reserved bytes) and message header (version
    // 0x0100, reply flag, id, transaction id, sequence, result, body length).
    static kit::Bytes Message(uint32_t msgId, uint16_t replyFlag, uint32_t transId, uint32_t seq, uint32_t result,
                              const kit::Bytes& body);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace fakes
