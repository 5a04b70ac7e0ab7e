#pragma once
// Every protocol class that speaks TCP, each with its fake device streaming the
// CIF fixture in a loop ("rigs"), and where in the device's first bytes its
// first length field sits. The hostile-input table and the robustness
// benchmark run the same rigs.
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "VORudero/AllStreamParser/IUSParser.h"
#include "tests/kit/HostileProxy.h"

namespace rigs {

inline constexpr const char* kUser = "admin";
inline constexpr const char* kPassword = "1234";
// The Annex B stream every fake serves.
std::string StreamPath();

// One protocol class with its fake. prepare() runs Prepare (and what the class
// needs before it) so that the class reaches the device through `port`.
struct Rig {
    virtual ~Rig() = default;
    virtual uint16_t devicePort() const = 0;
    virtual IUSParser& parser() = 0;
    virtual int prepare(uint16_t port);
    // What the fake flagged as out of order (FakeDevice::misordered).
    virtual std::vector<std::string> misordered() const = 0;
    // Pass-through proxies the rig put before the device's media port, when its
    // media connection does not go to devicePort() and they were asked for.
    std::vector<kit::HostileProxy*> mediaProxies();
    int channel = 0;

protected:
    kit::HostileProxy& addMediaProxy(uint16_t upstream);
    std::vector<std::unique_ptr<kit::HostileProxy>> m_mediaProxies;
};

struct RigOptions {
    bool flood = false;       // the fake streams at 400 frames a second
    bool proxyMedia = false;  // a media port of its own goes through a proxy too
};

struct Protocol {
    std::string name;
    // A new class with its fake.
    std::function<std::unique_ptr<Rig>(RigOptions)> make;
    kit::FirstMessage first;
    uint64_t buffer;        // the class's buffer for that message
    bool serial = false;    // one rig at a time (the class reads global settings)
    int sleepPercent = 10;  // fixed sleeps and idle counts, shrunk in tests
    bool text = true;       // the message holds text or records (not media data) to unterminate
    // How long the class takes, at production limits, to give up on a stream
    // that cuts no frame: its idle count times its cadence.
    int idleMs = 10000;
};

// The field each protocol's hostile rows rewrite is the first length the class
// reads from the device, at its offset in the bytes of the first connection the
// device speaks on (a fixed greeting or reply in front of it counts).
std::vector<Protocol> Protocols();
inline void PrintTo(const Protocol& p, std::ostream* os) { *os << p.name; }

// The global settings the rigs need (the QQZM login key of the fake), set for
// the object's life.
class Settings {
public:
    Settings();
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

private:
    std::string m_savedKey;
};

}  // namespace rigs
