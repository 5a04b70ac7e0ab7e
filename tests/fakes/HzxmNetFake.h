#pragma once
// A DVRIP device reached by its serial over P2P links (player type 11): a second
// P2P client whose id is the serial, a reliable-UDP sender and receiver per
// connection, and a DVRIP responder whose bytes come from the wire tables
// (fakes::dvrip builders), streaming an Annex B fixture once a stream starts.
// Without a server port of its own it runs a rendezvous server fake too.
// It flags (misordered()) every request the tables do not allow where it came:
// a header or text length they do not have, a request before the login or with
// a session id the login did not give that connection (an ended session's among
// them), anything but a claim on the media connection or a claim for a session
// not open, a stream's start without a claim of its session.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FakeDevice.h"
#include "p2p/NatClient.h"
#include "tests/kit/Slowdown.h"

namespace fakes {

struct HzxmNetFile {
    std::string begin, end, name;
    uint32_t kib = 0;
};

struct HzxmNetFakeConfig {
    std::string serial = "HZXMNET0001";
    uint16_t serverPort = 0;  // 0: a server of its own
    std::string user = "admin";
    std::string password;
    int channels = 4;
    int aliveSeconds = 20;
    int result = 100;              // "Ret" of the login reply
    int32_t sessionId = 0x2A;      // of the first login; each further login gets the next
    std::string streamPath;        // Annex B file; none: small synthetic frames
    int framesPerSecond = 25;
    bool audio = true;             // a 160-byte A-law unit beside every picture
    bool loop = true;
    int year = 2026, month = 12, day = 14, hour = 10, minute = 0, second = 0;
    std::vector<HzxmNetFile> files;
    p2p::NatConfig nat;            // bind address, time scale
    // Sees each media message on its way out and may change it (a corrupter, for
    // benchmarks); false closes the media connection instead of sending it.
    std::function<bool(std::vector<uint8_t>&)> mediaFilter;
};

struct HzxmNetRequest {
    uint16_t id = 0;
    int conn = 0;
    int32_t sessionId = 0;
    std::string body;
    bool stale = false;  // carried no session id the device holds: ignored
};

class HzxmNetFake : public FakeDevice {
public:
    explicit HzxmNetFake(const FakeOptions& options = {}, HzxmNetFakeConfig config = {});
    ~HzxmNetFake() override;
    // The rendezvous server's port.
    uint16_t port() const override;
    const std::string& serial() const;

    std::vector<HzxmNetRequest> requests() const;
    size_t count(uint16_t id) const;
    // The playback starts (1420 "Start") taken, in order, those of ended sessions too.
    std::vector<PlaybackStart> playbackStarts() const;
    bool waitCount(uint16_t id, size_t n, std::chrono::milliseconds timeout = kit::kWaitLimit) const;
    // An alarm report (1504) on the command connection.
    void sendAlarm(int channel, const std::string& event, const std::string& time);
    // A message as given, on the command (1) or media (2) connection.
    void sendRaw(int link, const std::vector<uint8_t>& message);
    // Closes the command (1) or media (2) connection from the device's side.
    void closeLink(int link);
    // Stops sending media (as a paused or silent device).
    std::atomic<bool> mute{false};
    // A device gone silent mid-stream: it takes no slice and acknowledges none,
    // answers nothing and sends no media; its P2P client still keeps the links.
    std::atomic<bool> freeze{false};
    // Opens a session for every login and answers none of them.
    std::atomic<bool> silentLogins{false};
    // A device that takes its links in another order than they were sent: from
    // the first slice of a claim on, that link's slices (and its close) wait
    // unread and unacknowledged until releaseClaims() takes them, in order.
    std::atomic<bool> holdClaims{false};
    void releaseClaims();
    // Slices held so far (a slice sent again counts again).
    size_t heldSlices() const;
    size_t mediaMessages() const;
    // Slices the device's senders sent new and sent again, over its open connections.
    std::pair<long, long> sliceCounts() const;
    size_t connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace fakes
