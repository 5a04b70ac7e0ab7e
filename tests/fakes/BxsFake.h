#pragma once
// Fake BXS services: a registration server answering 600-byte device-ID lookups,
// and a login server that checks the 40-byte login, answers with its 20-byte
// reply (the stream mode in word 2) and, after the start request, streams the
// requested channel's video as media packets (one frame each, or several frames
// per packet). Every byte comes from the wire tables through the kit's builders.
// It flags what the tables do not allow where it came: a lookup off its layout,
// a first packet that is no login, a packet type the client does not send, the
// parameter block or PTZ outside stream mode 2, a start without its parameter
// block, a second start, and anything after a refused login.
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Split.h"

namespace fakes {

struct BxsFakeConfig {
    // Registration server.
    std::set<std::string> deviceIds = {"BX0001"};
    enum class Lookup { Answer, Close, Silent } lookup = Lookup::Answer;
    uint32_t notFoundType = 108;
    // Login server.
    std::string user = "admin";
    std::string password = "pw";   // compared on their first 10 characters
    bool answerLogin = true;
    bool tooManyUsers = false;     // word 0 = 10
    uint32_t streamMode = 2;
    // Live: an Annex B file (empty: synthetic frames), frames per second (0: as
    // fast as the socket takes them), looped or not.
    std::string streamPath = {};
    size_t syntheticFrames = 30;
    double framesPerSecond = 25;
    bool loop = false;
    size_t framesPerPacket = 1;    // above 1: several-frame packets
    bool audio = true;             // an audio packet after every video packet
    bool otherPackets = true;      // a 20-byte packet of type 5 now and then
    uint32_t channelOverride = 0xFFFFFFFF;  // the channel written in media headers (else the requested one)
    kit::SplitPolicy split = kit::SplitPolicy::Whole();
};

class BxsFake : public FakeDevice {
public:
    BxsFake(const FakeOptions& options, BxsFakeConfig config = {});
    ~BxsFake() override;
    uint16_t port() const override;  // the login server
    uint16_t registrationPort() const;

    // The lookup requests (600 bytes each) and the login-connection packets
    // (the 40-byte login, then 20-byte packets), in order.
    std::vector<kit::Bytes> lookups() const;
    std::vector<kit::Bytes> packets() const;
    std::vector<kit::Bytes> packets(uint32_t type) const;
    bool waitPackets(uint32_t type, size_t count, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    size_t loginConnections() const;
    // The video frames streamed, in order.
    std::vector<kit::Bytes> framesSent() const;
    void sendRaw(const kit::Bytes& bytes);
    void closeAll();
    // From now on neither server answers and the streams stop, and nothing is
    // closed: services gone silent mid-stream. Requests are still recorded.
    void freeze();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// The kit's own builders: a media packet of one frame, or of several frames
// (each its own 36-byte header, starting at multiples of 4).
kit::Bytes BxsMediaPacket(uint8_t kind, bool key, uint32_t channel, const kit::Bytes& data);
kit::Bytes BxsSeveralFramePacket(uint32_t channel, const std::vector<std::pair<uint8_t, kit::Bytes>>& frames);

}  // namespace fakes
