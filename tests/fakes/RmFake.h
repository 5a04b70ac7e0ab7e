#pragma once
// A fake RM device on one port: 500-byte request blocks (control login, media
// login, play control, record search, PTZ, device model, configuration read and
// write), the control connection's messages, and the chunked H.264 stream of a
// live view or a playback. Its bytes come from the kit's own builders. It flags
// every block the tables do not allow where it came: a head other than the
// table's (first word, length, session word), a number below a session's first
// (25), a media login without the control login before it, a second request on
// a connection that takes one, and a camera command outside a session (before
// its control login, or after the client closed the accepted control connection).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/Slowdown.h"

namespace fakes {

struct RmRequest {
    int connection;
    std::chrono::steady_clock::time_point at;
    kit::Bytes bytes;  // all 500
    uint32_t command() const;
    uint32_t length() const;
};

struct RmSearchFile {
    uint32_t size = 0;
    uint32_t type = 1;
    uint32_t channelMask = 1;
    std::string name = {};  // up to 128 bytes, zero-padded (128 bytes: no terminator)
    uint8_t start[3] = {8, 0, 0};
    uint8_t end[3] = {9, 0, 0};
};

struct RmFakeConfig {
    // Control login: the reply's second word (9, 10, 11 accepted); no answer when false.
    uint32_t loginCode = 10;
    bool answerLogin = true;
    // Media login reply words, and how many of its 8 bytes go out.
    uint32_t mediaWord0 = 16, mediaWord1 = 0;
    size_t mediaReplyBytes = 8;
    // The stream (live and playback).
    std::string streamPath = {};  // Annex B; empty: synthetic frames
    size_t syntheticFrames = 50;
    double framesPerSecond = 25;  // 0: as fast as the socket takes them
    bool loop = false;
    bool foreignChunks = true;  // a chunk of another channel and an audio chunk after every frame
    kit::SplitPolicy split = kit::SplitPolicy::Whole();
    int8_t year = 13, month = 5, day = 7, hour = 10, minute = 20, second = 30;
    uint32_t firstMs = 0;  // sub-second part of the first frame's time value
    // Play control reply words.
    uint32_t playWord0 = 1, playWord1 = 0;
    // Record search.
    std::vector<RmSearchFile> files = {};
    uint32_t searchStatus = 0;
    long long searchTotal = -1;  // -1: 8 + 148 x files
    bool searchHeadApart = false;
    // Device model (the low 16 bits are the model) and configuration block.
    uint32_t model = 0x00010854;
    size_t configSize = 20000;
    uint32_t configStatus = 0;
    std::string configText = "RMCFG-1.0";
    uint32_t writeStatus = 0, writeFinalStatus = 0;
};

class RmFake : public FakeDevice {
public:
    explicit RmFake(const FakeOptions& options, RmFakeConfig config = {});
    ~RmFake() override;
    uint16_t port() const override;

    std::vector<RmRequest> requests() const;
    std::vector<RmRequest> requests(uint32_t command) const;
    bool waitRequests(uint32_t command, size_t count, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    // The play requests (0x34, action 0) taken, in order, a resume's among them:
    // the record's channel, start and end.
    std::vector<PlaybackStart> playbackStarts() const;
    std::shared_ptr<kit::Connection> connection(int index) const;

    // The control connection (after an accepted login): bytes to send, and what came back after the login.
    bool sendControl(const kit::Bytes& bytes, const kit::SplitPolicy& split = kit::SplitPolicy::Whole());
    kit::Bytes controlReceived() const;
    bool controlOpen() const;

    // Video payloads in the order they went out, and how many.
    std::vector<kit::Bytes> framesOut() const;
    size_t framesSent() const;
    bool playbackPaused() const;

    // The configuration block as the device holds it (a write replaces it).
    kit::Bytes configBlock() const;
    void setConfigBlock(const kit::Bytes& block);
    RmFakeConfig& config();
    // From now on the device answers nothing and streams nothing, and closes
    // nothing either: a device gone silent mid-stream.
    void freeze();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// Bytes of device messages, built from the wire tables.
kit::Bytes RmHeartbeat(uint8_t salt = 0);
kit::Bytes RmDevStatus();
// One 44-byte alarm record.
kit::Bytes RmAlarmRecord(uint32_t code, uint32_t mask1, uint32_t mask2, int8_t year = 13, uint8_t month = 5,
                         uint8_t day = 7, uint8_t hour = 10, uint8_t minute = 20, uint8_t second = 30);
kit::Bytes RmAlarmMessage(const std::vector<kit::Bytes>& records);
// One media chunk of the channel; ext: the extension bytes (empty: none).
kit::Bytes RmChunk(int channel, bool key, const kit::Bytes& payload, uint64_t timeValue, const kit::Bytes& ext = {});

}  // namespace fakes
