#pragma once
// A fake Kest device: a command port (login, stream requests, alarms, device
// information, search and playback commands, PTZ) and a media port that greets
// each connection with its key, streams live packets after a start-live request
// naming that key, answers search data requests with 272-byte records and plays
// back on 16-byte controls. Bytes come from the wire tables through the kit's builders.
// It flags a message its tables do not allow where it came: a command before the
// login or after the logout, a LEN or TYPE the table does not give its command,
// a start-live key no greeting gave, a stop naming a connect or playback id other
// than the one given, or when none was given (a refusal or an answer too short
// to carry one gives none), a media request on a connection no request bound or
// after its stop.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Split.h"

namespace fakes {

struct KestRequest {
    uint8_t cmd() const { return bytes.size() > 1 ? bytes[1] : 0; }
    kit::Bytes bytes;  // the whole message, header included
};

struct KestRecord {
    std::string name = "ch01_20130501100000.264";
    uint32_t type = 1;
    uint32_t size = 4096;
    uint32_t start = 1367402400;  // 2013-05-01 10:00:00 UTC
    uint32_t end = 1367403000;
};

struct KestFakeConfig {
    uint16_t commandPort = 0;  // 0: any free port
    std::string user = "admin";
    std::string password;
    bool checkCredentials = true;  // a login with other credentials gets result 0
    bool answerLogin = true;
    uint8_t channels = 4;
    uint8_t deviceType = 9;
    uint8_t startLiveResult = 1;
    uint8_t connectId = 7;
    size_t startLiveReplyLength = 16;  // whole reply bytes (header included)
    kit::SplitPolicy replySplit = kit::SplitPolicy::Whole();  // how command replies are cut into sends
    // Live: an Annex B file (empty: synthetic frames), frames per second (0: as
    // fast as the socket takes them), looped or not, with an audio packet after each video packet.
    std::string streamPath;
    double framesPerSecond = 25;
    bool loop = false;
    size_t syntheticFrames = 50;
    bool audio = true;
    size_t audioPayload = 256;     // bytes after the 4-byte block header
    kit::SplitPolicy split = kit::SplitPolicy::Whole();  // how the live stream is cut into sends
    bool garbageBetweenPackets = false;
    bool silentMedia = false;      // greet, then send nothing
    bool greetMedia = true;        // false: the media port accepts and never greets (the rest answers)
    size_t closeMediaAfter = 0;    // close the media connection after this many video packets (0: never)
    size_t corruptLengthAt = 0;    // the n-th video packet (from 1) states corruptLength as its length (0: none)
    uint32_t corruptLength = 0xFFFFFFFF;
    size_t junkAfter = 0;          // after this many video packets, bytes with no start code at the same pace (0: never)
    // Search: records served recordsPerReply at a time, extra bytes after each reply's records.
    std::vector<KestRecord> records;
    size_t recordsPerReply = 2;
    size_t extraRecordBytes = 0;
    // Acknowledgements of the alarm listening, subscription and unsubscription
    // (their command, result 1): none, at once, or held until just before the
    // device's next message on that connection.
    enum class AlarmAcks { None, Prompt, Late } alarmAcks = AlarmAcks::None;
    // Playback: each open on a connection gets the next id from playbackId on.
    uint8_t openResult = 1;
    uint16_t playbackId = 0x1234;
    uint32_t lengthSeconds = 3600;
    size_t playbackFrames = 200;
    size_t framesPerData = 2;
    bool answerPause = true;  // a pause gets its 16-byte answer; the resume that follows never does
    bool answerData = true;  // false: data requests (Cmd 1) get no answer
    // Requests of these commands the device takes and acts on but does not
    // answer (nor acknowledge); with unfinishedBytes set it begins the answer,
    // its first unfinishedBytes bytes, and never sends the rest.
    std::vector<uint8_t> unanswered;
    size_t unfinishedBytes = 0;
    // From a request of this command on (0: never), the device sends status
    // messages (0x24) on that command connection without pause, as long as the
    // connection takes them.
    uint8_t statusFloodFrom = 0;
    // Once a stream runs, the device replays its own messages without pause, as
    // long as the connections take them (its answers still go between them): on
    // the command connection the replies it has given there, from the alarm
    // listening on; on the media connection its greeting and the live packets,
    // or the greeting and its first answer that carried playback frames.
    bool replayFlood = false;
};

class KestFake : public FakeDevice {
public:
    KestFake(const FakeOptions& options, KestFakeConfig config = {});
    ~KestFake() override;
    uint16_t port() const override;  // the media port, the device list's port
    uint16_t commandPort() const;

    std::vector<KestRequest> requests() const;
    std::vector<KestRequest> requests(uint8_t cmd) const;
    bool waitRequests(uint8_t cmd, size_t count, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    // The playbacks opened (0x48 with a name), in order: the file name.
    std::vector<PlaybackStart> playbackStarts() const;
    // Every 16-byte control and 12-byte data request of the media connections, in order.
    std::vector<kit::Bytes> mediaRequests() const;
    size_t mediaConnections() const;
    uint64_t videoPacketsSent() const;
    // An alarm (0x25) on the latest command connection, cut by the policy.
    void sendAlarm(uint32_t code, uint32_t channel, const kit::SplitPolicy& split = kit::SplitPolicy::Whole());
    void sendCommandRaw(const kit::Bytes& bytes);
    void closeCommand();
    // From now on the device neither answers, greets nor streams, and closes
    // nothing: a device gone silent mid-stream. What it is sent is still recorded.
    void freeze();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// The kit's own packet builder: start code, frame type, 4 zero bytes, time, codec, length, payload.
kit::Bytes KestPacket(uint8_t frameType, uint32_t time, const kit::Bytes& payload);

}  // namespace fakes
