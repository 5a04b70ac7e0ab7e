#pragma once
// A fake Qhkj device on one port: it greets every connection ("head", protocol
// version), answers the login (accepted or refused with a reason), streams live
// media messages (H.264 frames behind 60-byte media headers, IMA ADPCM in
// 168-byte blocks) after a live request, answers a record search, plays back in
// "PACK" parts and stops on the playback stop, and records every frame the
// client sends (keep-alives, acknowledgements, PTZ) with its arrival time. Bytes
// come from the wire tables through the kit's builders. It flags what the tables
// do not allow where it came: a frame without its tag, a header or body length
// the table does not have, and any request before the login on its connection.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Split.h"
#include "tests/kit/Slowdown.h"

namespace fakes {

struct QhkjRequest {
    int connection = 0;
    uint32_t command = 0;  // 0 for a keep-alive (a frame of length 0)
    kit::Bytes frame;      // the whole frame, "AAAA" and length included
    std::chrono::steady_clock::time_point at;
    kit::Bytes body() const;  // behind the 16-byte header
};

struct QhkjRecord {
    uint32_t type = 1;
    uint32_t start = 1367402400;  // 2013-05-01 10:00:00 UTC
    uint32_t end = 1367403000;
};

struct QhkjFakeConfig {
    // Greeting: tag, version and the size of the block (at least 16), cut into
    // sends by the policy; greet false sends nothing, closeAfterGreeting closes.
    std::string greetingTag = "head";
    uint32_t protocolVersion = 10;
    size_t greetingSize = 16;
    bool greet = true;
    bool closeAfterGreeting = false;
    kit::SplitPolicy greetingSplit = kit::SplitPolicy::Whole();
    // Login: other credentials are refused with reason 2; refuseReason refuses every login.
    std::string user = "admin";
    std::string password;
    uint32_t refuseReason = 0;
    // Sent after the login reply when not 0.
    uint32_t announceChannels = 0;
    // Live: an Annex B file (empty: synthetic frames), frames per second (0: as
    // fast as the socket takes them), looped or not.
    std::string streamPath;
    size_t syntheticFrames = 50;
    double framesPerSecond = 25;
    bool loop = false;
    uint64_t startTimeUs = 1367402400123456ull;  // 2013-05-01 10:00:00.123456 UTC; +40 ms a frame
    // IMA ADPCM codes streamed after each video frame, audioBlocks blocks of 160
    // a message (empty: no audio); audioTail extra bytes end each message.
    kit::Bytes audioCodes;
    size_t audioBlocks = 2;
    size_t audioTail = 0;
    bool bundle = false;  // video and its audio in one frame
    kit::SplitPolicy split = kit::SplitPolicy::Whole();  // how each frame is cut into sends
    // Search.
    std::vector<QhkjRecord> records;
    bool refuseSearch = false;
    bool answerSearch = true;
    // Playback: frame data per PACK part (the first part adds its 76-byte head).
    size_t partSize = 4000;
};

class QhkjFake : public FakeDevice {
public:
    QhkjFake(const FakeOptions& options, QhkjFakeConfig config = {});
    ~QhkjFake() override;
    uint16_t port() const override;

    std::vector<QhkjRequest> requests() const;
    std::vector<QhkjRequest> requests(uint32_t command) const;
    bool waitRequests(uint32_t command, size_t count, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    // The playback requests (0x1502) taken, in order, a resume's and a seek's
    // among them: the record's start and end.
    std::vector<PlaybackStart> playbackStarts() const;
    size_t connections() const;

    // Live video messages sent: their echo values (bytes 32-35) and key marks, in order.
    struct SentVideo {
        uint32_t echo;
        bool key;
    };
    std::vector<SentVideo> videoSent() const;
    // Video payloads in the order sent (live or playback).
    std::vector<kit::Bytes> payloadsSent() const;
    size_t playbackFramesSent() const;
    bool playbackRunning() const;

    // A message, or raw bytes, on the latest connection.
    void sendMessage(uint32_t command, const kit::Bytes& body, const kit::SplitPolicy& split = kit::SplitPolicy::Whole());
    void sendRaw(const kit::Bytes& bytes, const kit::SplitPolicy& split = kit::SplitPolicy::Whole());
    void closeConnections();
    // From now on the device reads nothing, answers nothing and streams nothing,
    // and closes nothing: a device gone silent mid-stream.
    void freeze();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// The kit's own builders: a message (header and body), a frame around messages,
// a media body, and the PACK frames of one playback picture.
kit::Bytes QhkjMessage(uint32_t command, const kit::Bytes& body);
kit::Bytes QhkjFrame(const std::vector<kit::Bytes>& messages);
kit::Bytes QhkjMediaBody(uint32_t kind, uint32_t type, uint32_t echo, uint64_t timeUs, const kit::Bytes& data);
std::vector<kit::Bytes> QhkjPackFrames(const kit::Bytes& picture, uint64_t timeUs, size_t partSize);

}  // namespace fakes
