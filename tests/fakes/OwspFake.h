#pragma once
// A fake OWSP device: login check and result, device information, a live stream
// cut from an H.264 Annex B fixture into frame-information and frame-data items,
// alarms on demand; it records every packet the client sends (logins, PTZ,
// channel switches). Also the two DDNS services a device may be named under: an
// HTTP responder and the binary query service. Bytes are built from the wire
// tables with the kit's builders. The device flags what the tables do not allow
// where it came: a packet the tables do not have (its word, its items and their
// lengths) and a PTZ or channel switch before the login on its connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "OwspWire.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/Slowdown.h"

namespace fakes {

struct OwspRequest {
    int connection = 0;
    uint32_t word = 0;  // packet word
    uint16_t type = 0;  // last item's type (41 for a login)
    kit::Bytes packet;  // the whole packet as received
    std::chrono::steady_clock::time_point at;
};

struct OwspFakeConfig {
    // Login result (item 42) sent to a login with the right credentials; wrong
    // ones get 2. A negative value sends no result.
    int loginResult = 1;
    bool checkCredentials = true;
    // Device information (item 70) in the login answer; 0 leaves it out.
    int deviceChannels = 4;
    // Live stream after a successful login; empty: none.
    std::string streamPath{};
    double framesPerSecond = 25;  // 0: as fast as the socket takes it
    bool loop = false;
    bool altTypes = false;         // frame items 115/116/118 in place of 99/100/102
    uint32_t firstStamp = 1000;    // frame-information time stamp of the first frame
    uint32_t stampStep = 40;       // added per frame
    kit::SplitPolicy segmentSplit = kit::SplitPolicy::Whole();  // how each packet is cut into TCP sends
};

class OwspFake : public FakeDevice {
public:
    OwspFake(const FakeOptions& options, OwspFakeConfig config = {});
    ~OwspFake() override;
    uint16_t port() const override;

    std::vector<OwspRequest> requests() const;
    std::vector<OwspRequest> requests(uint16_t itemType) const;
    bool waitRequests(uint16_t itemType, size_t count, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    int logins() const;
    // Connections that sent something the fake could not cut into packets.
    int brokenConnections() const;

    // Sends on the connection of the latest login.
    void sendAlarm(const owsp::AlarmFields& alarm);
    void sendPacket(const std::vector<kit::Bytes>& items);
    void sendRaw(const kit::Bytes& bytes, const kit::SplitPolicy& split = kit::SplitPolicy::Whole());
    // Stops streaming (connections stay open) and starts again.
    void pauseStream();
    void resumeStream();
    // From now on the device reads nothing, answers nothing and streams nothing,
    // and closes nothing: a device gone silent mid-stream.
    void freeze();
    // Closes every connection (orderly), or resets it.
    void dropConnections();
    void resetConnections();
    // Waits until the client has closed the connection of the latest login.
    bool waitClientClosed(std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    // Whether the client has read everything sent on the connection of the latest login.
    bool clientReadAll() const;
    uint64_t framesSent() const;
    // The fixture's access units as the stream sends them (for comparing what arrives).
    std::vector<kit::Bytes> frames() const;

    OwspFakeConfig& config();  // change before the event that reads it

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// The HTTP DDNS service: reads one request, finds its "Host:" name and answers
// with the address known for it, or a reply without one.
struct HttpDdnsFakeConfig {
    std::map<std::string, std::string> names{};  // name -> address text
    std::string rawReply{};                       // when set, sent instead of the built reply
    bool answer = true;                           // false: read and stay silent
    kit::SplitPolicy replySplit = kit::SplitPolicy::Whole();
};

class HttpDdnsFake {
public:
    explicit HttpDdnsFake(HttpDdnsFakeConfig config = {});
    ~HttpDdnsFake();
    uint16_t port() const;
    std::vector<std::string> requests() const;  // request texts, one per connection
    HttpDdnsFakeConfig& config();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// The binary query service: greets with 12 bytes (bytes 8..11 a challenge),
// reads the 112-byte query, checks it and answers with a 288-byte record that
// holds the device's IPv4 address at bytes 12..15. A wrong answer word or an
// unknown name closes the connection without a reply.
struct QueryDdnsFakeConfig {
    std::map<std::string, std::string> names{};        // name -> dotted IPv4 address
    std::function<uint32_t(uint32_t)> answer{};        // expected answer from the challenge
    uint32_t challenge = 0x5A3C0F01;
    kit::Bytes greeting{};                              // when set, sent instead of the built greeting
    size_t replyLength = 288;                           // bytes of the reply actually sent
    kit::SplitPolicy replySplit = kit::SplitPolicy::Whole();
};

class QueryDdnsFake {
public:
    explicit QueryDdnsFake(QueryDdnsFakeConfig config = {});
    ~QueryDdnsFake();
    uint16_t port() const;
    std::vector<kit::Bytes> queries() const;  // 112-byte queries received
    QueryDdnsFakeConfig& config();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace fakes
