#pragma once
// A fake ZSXW device: a control port (login with the numeric password, device
// information, heartbeats, PTZ) and a media port that takes the 64-byte media
// request (magic and CRC-32 checked with zlib) and streams an MPEG program
// stream: a program-stream file (a vob made by the ffmpeg command line) as it
// is, or an H.264 Annex B file wrapped one picture at a time into pack headers
// and PES packets. Every byte comes from the wire tables through the kit's
// builders. It flags what the tables do not allow where it came: a header length
// of another packet, a control packet before the login (a heartbeat or PTZ before
// the device-information exchange), and a media request that no login and
// device-information exchange of its own came before.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/ProgramStream.h"
#include "tests/kit/Split.h"
#include "tests/kit/Slowdown.h"

namespace kit {
class Connection;
}

namespace fakes {

struct ZsxwPacket {
    std::chrono::steady_clock::time_point at;
    kit::Bytes bytes;  // header and body
    uint8_t cmd() const { return bytes.empty() ? 0 : bytes[0]; }
};

struct ZsxwFakeConfig {
    std::string password = "1234";  // compared by its numeric value
    // Login reply: empty means 45 01 00 00 and four zeros, or 45 01 FF 09 ... for a wrong password.
    kit::Bytes loginReply;
    bool answerLogin = true;
    // Device information: the media port (0: the fake's media port), the channel
    // count, junk sent before the reply in a send of its own, and how the reply is cut.
    bool answerDeviceInfo = true;
    bool deviceInfoWithLogin = false;  // the information reply also follows the login reply unasked
    int mediaPortInInfo = -1;  // -1: the fake's own media port
    int8_t channels = 4;
    kit::Bytes junkBeforeInfo;
    kit::SplitPolicy infoSplit = kit::SplitPolicy::Whole();
    std::chrono::milliseconds infoGap{1};
    bool answerHeartbeats = true;  // a 4-byte 0D reply keeps the control connection alive
    // Media: a program-stream file (begins 00 00 01 BA) served as it is, an Annex
    // B file wrapped per picture, or synthetic pictures when empty.
    std::string streamPath;
    size_t syntheticFrames = 50;
    double framesPerSecond = 25;  // pictures (or 4 KiB pieces of a file) per second; 0: as fast as taken
    bool loop = false;
    size_t pesPayloadLimit = 65532;  // PES payload per packet when wrapping; a picture above it continues
    bool packBetweenContinuations = false;
    kit::SplitPolicy split = kit::SplitPolicy::Whole();
    bool silentMedia = false;     // take the request, send nothing
    size_t resetMediaAfter = 0;   // abortive close after this many pictures or pieces (0: never)
};

class ZsxwFake : public FakeDevice {
public:
    ZsxwFake(const FakeOptions& options, ZsxwFakeConfig config = {});
    ~ZsxwFake() override;
    uint16_t port() const override;  // the control port
    uint16_t mediaPort() const;

    std::vector<ZsxwPacket> packets() const;
    std::vector<ZsxwPacket> packets(uint8_t cmd) const;
    bool waitPackets(uint8_t cmd, size_t count, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    // Every 64-byte media request, in order.
    std::vector<kit::Bytes> mediaRequests() const;
    bool waitMediaRequest(std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    // The program stream the media connections get, and the pictures it wraps
    // (empty when a program-stream file is served as it is).
    const kit::Bytes& stream() const;
    const std::vector<kit::Bytes>& pictures() const;
    uint64_t unitsSent() const;
    // The index-th control connection the fake accepted (from 0), waited for;
    // null when none came.
    std::shared_ptr<kit::Connection> controlConnection(size_t index) const;
    void closeControl();
    // From now on the device reads nothing, answers nothing and streams nothing,
    // and closes nothing: a device gone silent mid-stream.
    void freeze();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// The program-stream builders are the kit's.
using kit::PsPackHeader;
using kit::PsPes;
using kit::PsPicture;
using kit::PsStreamMap;
using kit::PsSystemHeader;

}  // namespace fakes
