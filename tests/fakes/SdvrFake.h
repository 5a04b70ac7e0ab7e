#pragma once
// A fake SDVR device (player type 2) on one port. Connections are told apart by
// their first command: the challenge (64), the login (0, then the control
// connection: keep-alives, stop, PTZ, settings, search, playback control), the
// live stream (2) and the playback (73). Requests are framed by the command's
// size in the wire tables and replies built with the kit's byte builders; the
// login digest is checked against openssl's MD5 of challenge, password and salt.
// Each login gets a session id of its own (the first cfg.sessionId, then one more
// each time), and the fake flags every request the tables do not allow where it
// came: a wrong length field, a session id no login gave or of an ended session,
// a command on the challenge connection or before the login, anything after the
// end-session command, a media request of no live session or out of its order.
// The length a stop carries is judged leniently where the order of connections
// or a reply the client may not have read leaves more than one right; one that
// no connection of its session has left yet waits for what the others deliver
// within the fake's window across connections (a loaded machine may read the
// stop before the request it follows), and is flagged once the window passes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/Slowdown.h"

namespace fakes {

struct SdvrRequest {
    int connection = 0;
    uint32_t session = 0;
    uint16_t command = 0;
    uint16_t length = 0;
    kit::Bytes bytes;  // the whole request as framed, header included
    kit::Bytes body() const { return bytes.size() > 16 ? kit::Bytes(bytes.begin() + 16, bytes.end()) : kit::Bytes{}; }
};

struct SdvrSearchFile {
    uint32_t start = 0;  // packed date-times
    uint32_t end = 0;
    uint32_t size = 0;
    int8_t param = 0;
    uint8_t code = 1;
};

struct SdvrFakeConfig {
    std::string user = "admin";
    std::string password;
    std::string saltHex = "5344565220d1a83f7c4e9b0265f3a1c8";
    bool checkDigest = true;
    uint8_t challenge = 0xa7;
    uint32_t challengeSession = 0x0c0c0c0c;
    uint32_t sessionId = 0x5e551017;  // the first login's; each later login one more
    int8_t loginError = 0;  // non-zero: refuse the login with this code
    uint8_t channels = 4;
    std::vector<std::string> names = {"Gate", "Hall", "Yard", "Dock"};
    // Live stream.
    uint16_t liveResult = 1;
    std::string streamPath;
    size_t syntheticFrames = 50;
    double framesPerSecond = 25;  // 0: as fast as the socket takes them
    bool loop = false;
    enum class Kind { Hbms, Msv2, Alternate } kind = Kind::Alternate;
    bool nonFramePackets = true;  // a packet without bit 28 between frames
    bool fillerAfterFrames = false;  // after the frames, packets without bit 28 at the same pace, on and on
    int corruptEvery = 0;  // one frame packet in this many gets random length fields (left out of framesSent)
    kit::SplitPolicy split = kit::SplitPolicy::Whole();
    uint32_t firstSecond = 3 * 86400 + 36000;  // the time word of the first frame
    // Playback.
    uint16_t playbackResult = 1;
    uint16_t playbackLength = 4;
    uint32_t playbackId = 0x0bad1dea;
    uint16_t seekResult = 1;
    // Record search.
    std::vector<SdvrSearchFile> files;
    bool fullSearchPages = false;  // every page body 1604 bytes
    int emptyFromPage = -1;        // pages from this one on carry the total and no entry
    // Channel settings and alarm outputs.
    bool answerMask = true;
    uint16_t alarmMask = 0x0005;
    uint16_t nameResult = 1;
    int alarmsBeforeReply = 0;  // alarm-status messages sent before each settings and search reply
    int chatterOn = -1;  // 42 or 43: answered by alarm statuses every 10 ms, on and on, never by its reply
    bool answerPtz = true;
    kit::SplitPolicy ptzReplySplit = kit::SplitPolicy::Whole();  // how a PTZ answer is cut, and the pause between its pieces
    std::chrono::milliseconds ptzReplyGap{1};
};

class SdvrFake : public FakeDevice {
public:
    SdvrFake(const FakeOptions& options, SdvrFakeConfig config = {});
    ~SdvrFake() override;
    uint16_t port() const override;

    std::vector<SdvrRequest> requests(int command = -1) const;
    bool waitRequests(int command, size_t count, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    // Waits until count requests of that command have been dealt with: what the
    // device answers to them has gone out (a frozen device deals with none).
    bool waitAnswered(int command, size_t count, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    // The playbacks opened (73), in order: the record's channel and start.
    std::vector<PlaybackStart> playbackStarts() const;
    size_t connections() const;
    std::shared_ptr<kit::Connection> connection(int index) const;
    // Whether connection i was closed by the client.
    bool connectionClosed(int i) const;
    // The 16 bytes the login digest must be, and the bytes it is the MD5 of.
    kit::Bytes expectedDigest() const;
    kit::Bytes digestInput() const;
    // A device message on the control connection: an alarm status (528 bytes) in pieces.
    bool sendAlarmStatus(const kit::Bytes& status, const kit::SplitPolicy& split = kit::SplitPolicy::Whole());
    bool sendControlRaw(const kit::Bytes& bytes, const kit::SplitPolicy& split = kit::SplitPolicy::Whole());
    // Video payloads of the frames sent, in order, and how many went out.
    std::vector<kit::Bytes> framesSent() const;
    size_t frameCount() const;
    // The body of the last command-42 reply (the channel-name block as the device holds it).
    kit::Bytes lastNameBlock() const;
    // The 30-byte settings body the device holds for a channel.
    kit::Bytes settings(int channel) const;
    // Changes the configuration between requests, under the fake's lock.
    void configure(const std::function<void(SdvrFakeConfig&)>& change);
    // From now on the device answers nothing and streams nothing, and closes
    // nothing either: a device gone silent mid-stream.
    void freeze();
    // And reads nothing either: what the client sends backs up in its socket.
    void stopReading();
    // Connections accepted from now on are read only once let go with
    // connection(i)->resume(): a device that takes a new connection late.
    void holdNewConnections(bool hold);
    // The session id the n-th login (from 0) was given.
    uint32_t sessionOf(int login) const;

    // The fake's own packing of a date-time.
    static uint32_t Packed(int year, int month, int day, int hour, int minute, int second);
    static kit::Bytes AlarmStatusMessage(const kit::Bytes& status, uint32_t session);

protected:
    void settleOrder() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace fakes
