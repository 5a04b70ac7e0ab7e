#pragma once
// A fake HzZl device and a fake registration server. The device takes a command
// connection (the one that logs in) and a second connection (the one that sends
// the binding), answers the login, streams live "ZLAV" frames after the stream
// request, sends alarms on demand, answers record searches page by page and plays
// a synthetic record back with pause, resume, seek and an end mark. Bytes come
// from the wire tables through the kit's builders. It flags what the tables do
// not allow where it came: a header whose code or body length the table does not
// have, a request on a connection before its login, a binding on a command
// connection, and a binding with a login id no accepted login gave.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/Slowdown.h"

namespace fakes {

struct HzZlRequest {
    int connection;   // index of the connection it came on
    kit::Bytes header;  // the 32 header bytes
    kit::Bytes body;
    uint8_t code() const { return header[0]; }
};

// One 24-byte file-list record as the device sends it.
struct HzZlFileRecord {
    int startYear = 2013, startMonth = 5, startDay = 1, startHour = 10, startMinute = 0, startSecond = 0;
    int endYear = 2013, endMonth = 5, endDay = 1, endHour = 10, endMinute = 10, endSecond = 0;
    uint32_t sizeKb = 2048;
    uint8_t param1 = 0, param2 = 0, kindFlag = 0;
};

struct HzZlFakeConfig {
    std::string user = "admin";
    std::string password;
    bool checkCredentials = true;  // refuse (result 1, error 2) other credentials
    bool answerLogin = true;
    bool answerKeepAlive = true;   // echo each keep-alive header on the command connection
    uint8_t loginResult = 0;
    uint8_t loginError = 0;
    int channels = 4;
    uint32_t loginId = 0x44332211;  // of the first login; each further login adds 1
    // A busy device: after it answers a login it takes nothing in until
    // release() (or the kit's wait limit), then handles what came meanwhile
    // connection by connection.
    bool holdAfterLogin = false;
    bool mediaOnFirst = false;     // media on the command connection instead of the bound one
    // Live stream: started by the stream request (and the binding unless media is on the first).
    std::string streamPath;        // Annex B file; empty: synthetic frames
    double framesPerSecond = 25;   // 0: as fast as the socket takes it
    bool loop = false;
    size_t syntheticFrames = 50;   // frames of a synthetic live stream (key frame every 25)
    bool audio = true;             // an audio frame (extension 4, codec 14) after every video frame
    size_t bodySize = 8192;        // frame-stream bytes per media message
    kit::SplitPolicy split = kit::SplitPolicy::Whole();  // how each media message is cut into sends
    int year = 2013, month = 5, day = 1, hour = 10, minute = 0, second = 0;  // time of the first frame
    // Record search: records are listed from the first whose start is not before
    // the request's time, up to pageSize per page; an empty page when none is left.
    std::vector<HzZlFileRecord> records;
    size_t pageSize = 16;
    // Playback: frames at 25 per second (tick step 40) from the 0xC2 start time,
    // a key frame every keyEvery frames, then an empty 0xBB message as end mark.
    size_t playbackFrames = 100;
    size_t keyEvery = 25;
    uint32_t playbackSizeKb = 2048;  // the record's size field, for mapping a seek position
    bool endMark = true;
    double playbackSendRate = 0;     // frames per second put on the wire; 0: as fast as the socket takes them
    size_t seekStaleFrames = 2;      // frames of the old position sent after a seek
};

class HzZlFake : public FakeDevice {
public:
    HzZlFake(const FakeOptions& options, HzZlFakeConfig config = {});
    ~HzZlFake() override;
    uint16_t port() const override;

    std::vector<HzZlRequest> requests() const;
    std::vector<HzZlRequest> requests(uint8_t code) const;
    bool waitRequests(uint8_t code, size_t count, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    // The playback starts (0xC2) taken, in order: the record's channel and start time.
    std::vector<PlaybackStart> playbackStarts() const;
    // Alarm (0x69) on the command connection: byte 8 state, byte 12 kind, byte 16 flag, body = the given bytes.
    void sendAlarm(uint8_t state, uint8_t kind, uint8_t flag, const kit::Bytes& body);
    // Raw bytes on the command (0) or bound (1) connection of the latest session.
    void sendRaw(int role, const kit::Bytes& bytes, const kit::SplitPolicy& split = kit::SplitPolicy::Whole());
    // Video frames sent so far (live and playback), and the frame index a seek jumped to.
    uint64_t videoFramesSent() const;
    int64_t lastSeekFrame() const;
    HzZlFakeConfig& config();  // change before the event that reads it
    // Ends the hold after a login (holdAfterLogin): the one under way, or the
    // next one when none is.
    void release();
    // The index-th connection the fake accepted (from 0), waited for; null when
    // none came. A session's second connection follows its command connection.
    std::shared_ptr<kit::Connection> connection(size_t index) const;
    // From now on the device reads nothing, answers nothing and streams nothing,
    // and closes nothing: a device gone silent mid-stream.
    void freeze();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

struct RegistrationFakeConfig {
    uint32_t replyType = 107;
    std::string address = "127.0.0.1";
    uint32_t port = 0;
    size_t replySize = 600;  // bytes sent; a shorter reply is followed by a close
    bool answer = true;
};

// The registration server: one 600-byte request, one reply.
class RegistrationFake {
public:
    explicit RegistrationFake(RegistrationFakeConfig config = {});
    ~RegistrationFake();
    uint16_t port() const;
    std::vector<kit::Bytes> requests() const;  // the bytes of each connection
    RegistrationFakeConfig config() const;
    void setConfig(const RegistrationFakeConfig& config);  // for the requests that follow

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace fakes
