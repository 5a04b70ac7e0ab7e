#pragma once
// A fake QVSP streaming media server on one TCP port: reads length-prefixed
// requests (login, channel request), answers the login, and after a channel
// request sends the media attribute and streams video ('e' for IDR access
// units, 'c' for the others) and audio ('b') packets. Every byte is built from
// the wire tables with the kit's builders.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FakeDevice.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Split.h"
#include "tests/kit/Slowdown.h"

namespace fakes {

struct QvspFakeConfig {
    bool answerLogin = true;
    size_t answerLogins = 0;  // answer only this many logins (0: every one)
    uint8_t respCode = 1;     // 1 accepts
    int32_t acqIdNum = 2;     // channel entries in the login reply
    kit::SplitPolicy loginSplit = kit::SplitPolicy::Whole();
    std::chrono::milliseconds loginGap{1};  // between the reply's pieces
    uint8_t channelResult = 1;               // anything else refuses the channel request
    uint8_t attribute = 7;                   // sent in an 'a' packet after the channel request
    bool stream = false;                     // stream media after the channel request
    // Live media: an Annex B file (empty: synthetic frames), frames per second, looped or not.
    std::string streamPath = {};
    size_t syntheticFrames = 50;
    double framesPerSecond = 25;
    bool loop = false;
    bool audio = true;       // one 160-byte audio packet after each video frame
    size_t stopAfter = 0;    // stop streaming on a connection after this many video frames (0: never)
};

struct QvspRequest {
    int connection = 0;
    uint8_t command = 0;
    std::chrono::steady_clock::time_point at;
    kit::Bytes bytes;  // the whole packet, prefix included
};

class QvspFake : public FakeDevice {
public:
    QvspFake(const FakeOptions& options, QvspFakeConfig config = {});
    ~QvspFake() override;
    uint16_t port() const override;

    std::vector<QvspRequest> requests() const;
    bool waitRequests(uint8_t command, size_t count, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    size_t connectionCount() const;
    bool waitConnections(size_t count, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    // When each connection was accepted (first bytes received).
    std::vector<std::chrono::steady_clock::time_point> connectionTimes() const;
    // Video frames streamed so far, over all connections.
    size_t framesSent() const;
    // Every media packet streamed, in order: its connection, and when its send began.
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> mediaSends() const;
    // Bytes to the newest connection, or to every open one.
    void sendRaw(const kit::Bytes& bytes, const kit::SplitPolicy& split = kit::SplitPolicy::Whole());
    void closeAll();
    void setConfig(const QvspFakeConfig& config);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// Server packets built from the wire tables.
kit::Bytes QvspLoginReply(uint8_t respCode, int32_t acqIdNum);
// Command 4 packet: result, a byte, the type letter, then the body.
kit::Bytes QvspMediaPacket(uint8_t result, uint8_t type, const kit::Bytes& body);
kit::Bytes QvspAttribute(uint8_t attribute);
// 'b': time stamp, chunk size (payload length unless given), payload.
kit::Bytes QvspAudio(uint32_t timeStamp, const kit::Bytes& payload, int chunkSize = -1);
// 'c' to 'f': ten unread bytes, time stamp, chunk size, payload.
kit::Bytes QvspVideo(uint8_t type, uint32_t timeStamp, const kit::Bytes& payload, int chunkSize = -1);

}  // namespace fakes
