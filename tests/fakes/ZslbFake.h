#pragma once
// A fake ZSLB device: a binary port (500-byte requests: login, live stream,
// channel count, alarm subscription, record search, playback, PTZ) and an MCTP
// port (users, preview rights, device information, system attributes, disks,
// video, PTZ, alarm, motion and recording records). Requests are read and replies
// built with the kit's own byte builders; its records carry an offset pattern in
// every byte no field sets, so a byte the client drops or moves shows in a diff.
// It flags what the tables do not allow where it came: a binary request whose
// first word, sub-code or header length is not its command's, a second request
// on one connection, a live request without an accepted login while the login
// password is on, an unsubscription with no channel subscribed, an MCTP request
// whose segments do not fill its Content-Length.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/Slowdown.h"

namespace fakes {

struct ZslbBinaryRequest {
    int connection;
    kit::Bytes bytes;  // all 500
    std::chrono::steady_clock::time_point at{};
    uint32_t command() const;
};

// One file of a record-search reply.
struct ZslbRecordFile {
    uint32_t size = 0;
    uint32_t type = 1;
    uint32_t mask = 1;
    std::string name;
    uint8_t start[3] = {};
    uint8_t end[3] = {};
};

struct ZslbMctpRequest {
    int connection;
    std::string requestLine;  // without CR LF
    std::string head;         // through the empty line after Content-Length
    size_t contentLength = 0;
    std::vector<kit::Bytes> segments;
    kit::Bytes raw;
};

struct ZslbUser {
    std::string name;
    std::vector<uint8_t> rights = std::vector<uint8_t>(16, 1);  // preview right per channel
};

struct ZslbFakeConfig {
    // User table and preview rights.
    bool loginPassword = true;
    std::vector<ZslbUser> users = {{"Admin"}, {"guest"}};
    uint8_t rightsValid = 1;
    bool answerPrewPri = true;
    uint32_t loginError = 11;  // of the login reply: 9, 10, 11 accepted
    std::string password = {};       // a login with another password gets wrongPasswordError; empty: any
    uint32_t wrongPasswordError = 5;
    // Live stream.
    uint32_t liveError = 0;
    uint32_t liveLength = 8;  // the reply head's length field; length + 512 bytes come before the media
    std::string streamPath = {};  // Annex B; empty: synthetic frames
    size_t syntheticFrames = 50;
    double framesPerSecond = 25;  // 0: as fast as the socket takes them
    bool loop = false;
    bool audio = true;            // an audio chunk after every video frame
    kit::SplitPolicy split = kit::SplitPolicy::Whole();  // how the whole live stream is cut into sends
    uint8_t hour = 10, minute = 20, second = 30;
    uint64_t deviceTimeUs = 5123456;  // of the first frame; each frame adds 1 s / fps
    // Channel count.
    uint32_t channelState = 1;
    uint32_t model = 0x01009614;
    // Alarm channel.
    kit::Bytes alarmState = kit::Bytes(88, 0);  // state in the subscription answer
    bool answerAlarm = true;
    // MCTP.
    std::string returnCode = "0";
    std::string deviceType = "38418";
    uint32_t videoSystem = 1;
    bool splitMctpRecord = false;  // the record in a second send after the head
    bool mctpJunk = false;         // every MCTP request answered with bytes of no reply, then the close
    // Record search.
    std::vector<ZslbRecordFile> files = {};
    uint32_t searchError = 0;
    uint32_t searchLengthExtra = 0;  // added to the declared length (a reply that says more than it sends)
    // Playback: the reply head's length and error; a raw reply replaces both.
    uint32_t playbackLength = 8;
    uint32_t playbackError = 0;
    kit::Bytes playbackRaw = {};  // sent alone, then the connection is closed
    // Channel records: main-stream format code and rate per channel (the rest patterned).
    uint32_t mainFormatCode = 2;
    uint32_t mainRate = 768;
    // Alarm and motion records as the channel-settings model writes them (every
    // channel alike): a read, unchanged write back leaves them byte for byte.
    bool consistentAlarms = false;
    size_t motionRecords = 16;  // how many motion records the device returns at most
    size_t ptzRecords = 16;
    std::vector<std::string> refuse = {};  // calls answered with Return-Code:1
    bool silentSaveFlash = false;      // DEV_SaveFlash closes the connection unanswered
    std::string saveFlashRaw = {};     // the whole SaveFlash reply, when set
    kit::SplitPolicy mctpSplit = kit::SplitPolicy::Whole();  // how each MCTP reply is cut into sends
    // Network records: the device's address and mask, ports and mobile level.
    uint8_t ip[4] = {192, 168, 1, 10};
    uint8_t mask[4] = {255, 255, 255, 0};
    uint16_t webPort = 80;
    uint16_t mctpServerPort = 8000;
    uint32_t dhcp = 1;
    uint32_t mobileLevel = 96;
    uint16_t owspPort = 34567;
};

class ZslbFake : public FakeDevice {
public:
    ZslbFake(const FakeOptions& options, ZslbFakeConfig config = {});
    ~ZslbFake() override;
    uint16_t port() const override;
    uint16_t mctpPort() const;

    std::vector<ZslbBinaryRequest> binaryRequests(uint32_t command) const;
    bool waitBinary(uint32_t command, size_t count, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    // The playback requests (29) taken, in order, a seek's among them: the
    // record's channel, its start and its end time of day.
    std::vector<PlaybackStart> playbackStarts() const;
    std::vector<ZslbMctpRequest> mctpRequests() const;
    bool waitMctp(const std::string& call, size_t count, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    // A 96-byte alarm record with this 88-byte state on the open alarm channel.
    bool sendAlarm(const kit::Bytes& state);
    bool sendAlarmRaw(const kit::Bytes& bytes);
    bool alarmChannelOpen() const;
    // Whether the client has read everything sent on the alarm channel.
    bool alarmRead() const;
    // Bytes on the newest live or playback connection, after what its stream sent.
    bool sendLiveRaw(const kit::Bytes& bytes);
    // Closes the live connections (FIN).
    void closeLive();
    // From now on the device answers nothing on either port and its streams stop,
    // and it closes nothing: a device gone silent mid-stream. Requests are still recorded.
    void freeze();
    // The live stream's video payloads in order, as sent, and how many went out.
    std::vector<kit::Bytes> liveFrames() const;
    size_t framesSent() const;

    // The records the device holds (as the MCTP replies carry them).
    kit::Bytes userTable() const;
    kit::Bytes prewPri() const;
    kit::Bytes deviceInfo() const;
    kit::Bytes systemAttr() const;
    kit::Bytes hddInfo() const;
    // "videoMain", "videoSub" (16 x 72), "ptz" (16 x 48), "motion" (16 x 112),
    // "alarmIn" (88), "alarmOut" (240), "recordAttr" (16 x 56), "recordSchedule" (16 x 208);
    // network: "dhcp" (104), "netdev" (112), "dns" (8), "gateway" (72), "webPort",
    // "mctpPort" (2), "pppoe" (200), "ddns" (336), "owsp" (40), "mobile" (48),
    // "email" (3376), "bwip" (520), "sms" (160), "ftp" (124), "daylight" (48), "system" (56).
    kit::Bytes record(const std::string& name) const;
    ZslbFakeConfig& config();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace fakes
