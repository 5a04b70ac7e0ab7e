#pragma once
// A fake QQZM device on one TCP port: reads "@!" packets, deciphers the login
// block with the openssl command line under its configured key, answers with
// the stream information, and after a start-video request streams video
// fragments (several packets per frame, one frame number each) and G.711 audio.
// Every byte is built from the wire tables with the kit's builders. It flags a
// packet the tables do not allow where it came: bytes outside a packet, a wrong
// sum or end mark, a total its command does not have, an unknown command, a
// start-video or PTZ request before the login, a second login on a connection.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FakeDevice.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Split.h"

namespace kit {
class Connection;
}

namespace fakes {

// The key the fake uses unless told otherwise (the client's key setting must match).
inline constexpr const char* kQqzmFakeKeyHex = "0123456789abcdeffedcba9876543210";

struct QqzmFakeConfig {
    std::string keyHex = kQqzmFakeKeyHex;
    std::string password = "123456";  // first six bytes compared
    bool answerLogin = true;
    int loginStatus = -1;             // -1: 1 when the password matches, else 4
    uint8_t audioFormat = 1;
    uint8_t frameRate = 25;
    // Live: an Annex B file (empty: synthetic frames), frames per second (0: as
    // fast as the socket takes them), looped or not.
    std::string streamPath = {};
    size_t syntheticFrames = 30;
    double framesPerSecond = 25;
    bool loop = false;
    size_t fragment = 1000;           // video bytes per media packet
    bool audio = true;                // one 160-byte audio packet after each frame
    bool noise = false;               // junk bytes before every packet
    kit::SplitPolicy split = kit::SplitPolicy::Whole();
};

struct QqzmRequest {
    uint8_t command = 0;
    kit::Bytes bytes;  // the whole packet
};

class QqzmFake : public FakeDevice {
public:
    QqzmFake(const FakeOptions& options, QqzmFakeConfig config = {});
    ~QqzmFake() override;
    uint16_t port() const override;

    std::vector<QqzmRequest> requests() const;
    bool waitRequests(uint8_t command, size_t count, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    // The deciphered login blocks, in order.
    std::vector<kit::Bytes> loginBlocks() const;
    // The video frames streamed, in order, and how many went out.
    std::vector<kit::Bytes> framesSent() const;
    void sendRaw(const kit::Bytes& bytes);
    // The index-th connection the fake accepted (from 0), waited for; null when
    // none came.
    std::shared_ptr<kit::Connection> connection(size_t index) const;
    void closeAll();
    // From now on the device answers nothing, its streams stop and it closes
    // nothing: a device gone silent mid-stream. Requests are still recorded.
    void freeze();

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// A device packet: "@!", total length, command, body, sum, "#".
kit::Bytes QqzmPacket(uint8_t command, const kit::Bytes& body);
// A cipher of the openssl command line without padding, with the legacy provider:
// "des-ecb", "des-ede" (two keys, ECB), "des-cbc", "des-ede-cbc" (with ivHex). Empty on failure.
kit::Bytes OpensslEnc(const std::string& cipher, const std::string& keyHex, const kit::Bytes& data, bool decrypt,
                      const std::string& ivHex = "");

}  // namespace fakes
