#pragma once
// A fake DVRIP device: command and media connections on one port (told apart by
// the first message id they send), login with digest check, keep-alives, alarm
// reports on demand, record search replies, and a live or playback stream cut
// from an H.264 Annex B fixture into media units. Also a fake serial-lookup
// service. Bytes are built from the wire tables with the kit's builders.
// It flags (misordered()) every request the tables do not allow where it came:
// a header or text length they do not have, a request before the login or with
// a session id no login gave that connection, a claim not first and alone on its
// media connection or for a session already logged out (its command connection
// closed), a stream's start without an open claimed media connection, a
// playback's stop naming a file no playback start of that connection named.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/Slowdown.h"

namespace fakes {

struct DvripRequest {
    int connection;        // index of the connection it came on
    uint16_t messageId;
    int32_t sessionId;     // header bytes 4..7
    std::string body{};      // the payload text as sent (with its final line feed)
    std::chrono::steady_clock::time_point at;
};

struct DvripFakeConfig {
    // Login reply (1001).
    int loginResult = 100;
    int aliveIntervalSeconds = 20;
    int channels = 4;
    int32_t sessionId = 3;          // of the first login; each further login opens the next
    bool answerLogin = true;
    bool checkDigest = true;        // refuse (result 203) when "PassWord" is not the digest of the password
    size_t loginReplySplitAt = 0;   // >0: the login reply goes out in two TCP pieces cut here
    // Answer the media claim (1413) with 1414, and a playback claim (1424) with 1425.
    bool answerClaim = true;
    // "Ret" of the replies 1411 (to 1410) and 1421 (to a playback's start, 1420
    // "Start"). A playback's stop (1420 "Stop") is answered with 1421 "Ret" 100;
    // the controls in between go unanswered.
    int monitorResult = 100;
    // Media stream: started by 1410 "Start" (or 1420 "Start" for playback).
    std::string streamPath{};         // Annex B file; empty: no media
    double framesPerSecond = 25;    // pacing; 0 = as fast as the socket takes it
    double bitsPerSecond = 0;       // >0: pace by this rate instead of the frame rate
    bool loop = false;              // repeat the fixture until stopped
    // Unpaced streams only: called on the stream thread before each video frame,
    // which then leaves whole. A benchmark holds frames back with it, so the
    // receiver runs flat out without queueing.
    std::function<void()> beforeFrame{};
    size_t mediaPayloadSize = 8192; // bytes of unit stream per 1412 message (units split across messages)
    kit::SplitPolicy segmentSplit = kit::SplitPolicy::Whole();  // how each media message is cut into TCP sends
    bool audio = true;              // interleave an 0xFA G.711 unit (320 bytes) after every video unit
    bool otherUnits = false;        // put an 0xFE unit before every I-frame
    // Packed date-time of the first I-frame; each following I-frame adds the
    // fixture's duration between them (whole seconds, at least 1).
    int startYear = 2013, startMonth = 5, startDay = 1, startHour = 10, startMinute = 0, startSecond = 0;
    // Record search (1441): the file entries to list as raw JSON objects text, e.g.
    // { "BeginTime" : "...", ... }; empty list: a reply with three members.
    std::vector<std::string> fileEntries{};
};

class DvripFake : public FakeDevice {
public:
    DvripFake(const FakeOptions& options, DvripFakeConfig config = {});
    ~DvripFake() override;
    uint16_t port() const override;

    // Everything received so far, in order, from every connection.
    std::vector<DvripRequest> requests() const;
    // Requests with that message id.
    std::vector<DvripRequest> requests(uint16_t messageId) const;
    // Waits until `count` requests with the id have arrived.
    bool waitRequests(uint16_t messageId, size_t count, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    // The playback starts (1420 "Start") taken, in order.
    std::vector<PlaybackStart> playbackStarts() const;
    // The playback stops (1420 "Stop") taken.
    size_t playbackStops() const;
    int keepAlives() const;
    int logins() const;
    // Requests the order check let pass only because the fake read them later
    // after their arrival than a stop waits for its answer (starved by a loaded
    // machine), when a connection they name had been closed meanwhile.
    int excusedLate() const;

    // Sends an alarm report (1504) on every logged-in command connection:
    // { "AlarmInfo" : { "Channel" : ch, "Event" : event, "StartTime" : time, "Status" : "Start" }, "Name" : "AlarmInfo", "SessionID" : "0x..." }
    void sendAlarm(int channel, const std::string& event, const std::string& startTime);
    // Sends raw bytes on the command connection of the latest login (for hostile-input tests).
    void sendRawCommand(const kit::Bytes& bytes, const kit::SplitPolicy& split = kit::SplitPolicy::Whole());
    // Sends raw bytes on the latest media connection.
    void sendRawMedia(const kit::Bytes& bytes, const kit::SplitPolicy& split = kit::SplitPolicy::Whole());
    // The command connection of the latest login is not read until released (a
    // device busy with it): what the client sends there waits in the socket.
    void holdCommands();
    void releaseCommands();
    // Bytes the client sent on that connection that wait unread.
    size_t commandBytesUnread() const;
    // Stops streaming and closes every connection (a device that went away).
    void dropConnections();
    // Stops the media stream but keeps connections open (a device that stalls).
    void pauseStream();
    // A device gone silent mid-stream: no media, and no connection is read or
    // answered any more; nothing is closed.
    void freeze();
    void resumeStream();
    // Number of media units sent so far (video and audio).
    uint64_t videoUnitsSent() const;
    uint64_t audioUnitsSent() const;
    // Time each video unit's first byte was handed to the socket, in order (for latency).
    std::vector<std::chrono::steady_clock::time_point> videoSendTimes() const;
    // Time the message holding each video unit's last byte was handed to the socket.
    std::vector<std::chrono::steady_clock::time_point> videoCompleteTimes() const;

    DvripFakeConfig& config();  // change before the event that reads it

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

struct SerialLookupFakeConfig {
    std::string deviceIp = "127.0.0.1";
    int mediaPort = 34567;
    bool includeIp = true;
    bool includePort = true;
    uint32_t fourthWord = 1;        // reply header bytes 12..15; 0 means "not found"
    std::string rawText{};            // when set, sent as the XML text instead of the built one
    bool answer = true;
};

// The device-serial lookup service: one request (16-byte big-endian header and an
// XML text), one reply.
class SerialLookupFake {
public:
    explicit SerialLookupFake(SerialLookupFakeConfig config = {});
    ~SerialLookupFake();
    uint16_t port() const;
    // The request bytes received on each connection.
    std::vector<kit::Bytes> requests() const;
    SerialLookupFakeConfig& config();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace fakes
