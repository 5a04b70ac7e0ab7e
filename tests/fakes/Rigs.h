#pragma once
// Every protocol class with its fake device streaming the CIF fixture in a loop
// ("rigs"), and, for the TCP classes, where in the device's first bytes its
// first length field sits. The hostile-input table and the robustness
// benchmark run the TCP rigs; the stop storm and its benchmark run them all,
// DVRIP over P2P links included.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "VORudero/AllStreamParser/IUSParser.h"
#include "tests/fakes/FakeDevice.h"
#include "tests/kit/HostileProxy.h"

namespace kit {
class LoopbackServer;
}

namespace rigs {

inline constexpr const char* kUser = "admin";
inline constexpr const char* kPassword = "1234";
// The Annex B stream every fake serves.
std::string StreamPath();

// How a class's stop signs off at the device.
enum class SignOff {
    None,   // its stop sends nothing
    Own,    // a message that ends the session (a logout, an end of session, an unsubscription)
    AMove,  // only the stop form a camera move still owes
};

// The settings reads of a class that ask the device (the others answer from
// what the class holds).
enum class SettingsReads {
    None,
    ChannelInfo,  // GetDeviceChanelInfo
    Every,        // the configuration protocol's: channels, network, record set, system, users, disks, alarms
};

// The class's calls, beyond its search, settings reads and playback, that wait
// on the device.
struct OtherWaits {
    bool prepare = false;  // Prepare: its login, or the links it sets up
    bool start = false;    // StartStream: a login of its own, also once a stop has ended the session
    bool login = false;    // DoLogin: the login of the add-device check
    // GetChannelNum once no session knows the count, which it logs in to read
    // (while a session lives it knows it).
    bool channelCount = false;
};

// What the class meets where it looks for the device.
enum class Reach {
    Device,    // the fake, through a pass-through proxy of the rig's (freeze() silences it)
    Mute,      // a device that accepts and never answers
    NoAccept,  // a device that never accepts: a listener with its queue full
};

// One protocol class with its fake. prepare() runs Prepare (and what the class
// needs before it) so that the class reaches the device through `port`.
struct Rig {
    virtual ~Rig();
    virtual uint16_t devicePort() const = 0;
    // The class; none between destroyParser() and makeParser().
    virtual IUSParser& parser() = 0;
    virtual int prepare(uint16_t port);
    // Sets up what the class is to meet and gives the port to prepare() with.
    virtual uint16_t reach(Reach what);
    int prepareTo(Reach what) { return prepare(reach(what)); }
    // The device falls silent on every connection it has, closing none (after
    // prepareTo(Reach::Device); a media port of its own only with proxyMedia).
    virtual void freeze();
    // The device goes mute on every connection it has and every later one: it
    // takes what it is sent and answers nothing, closing none (after
    // prepareTo(Reach::Device); a media or settings port of its own only with
    // proxyMedia).
    virtual void mute();
    // What the muted device has taken since mute() (connections and bytes; the
    // P2P class's datagrams): the sign that a call waits on it.
    virtual uint64_t takenSinceMute() const;
    // Destroys the class (its destructor's stop runs here), and makes a new one.
    virtual void destroyParser() = 0;
    virtual void makeParser() = 0;
    // What the fake flagged as out of order (FakeDevice::misordered).
    virtual std::vector<std::string> misordered() const = 0;
    // The playback starts the fake took, in order, as it read them; none from a
    // fake of a class without playback.
    virtual std::optional<std::vector<fakes::PlaybackStart>> playbackStarts() const { return std::nullopt; }
    // The playback stops the fake took; none from a fake that does not count them.
    virtual std::optional<size_t> playbackStops() const { return std::nullopt; }
    // The sign-offs the fake has taken, as its Protocol::signOff says: the
    // messages that end a session (Own), or every camera command (AMove: a move
    // and its stop form count two).
    virtual size_t signOffs() const { return 0; }
    // What reached the device over datagrams: the P2P class's requests on its
    // links, its links' registrations at the relay and its asks for a link at
    // the rendezvous server. None for the TCP classes, whose connections and
    // bytes every loopback server counts (kit::LoopbackServer::AllTaken).
    virtual uint64_t datagramsTaken() const { return 0; }
    // The device holds nothing of a session of the class's: every connection
    // it was given has been ended from the class's side (for the TCP classes,
    // those of every loopback server of the process).
    virtual bool sessionsEnded() const;
    // Pass-through proxies the rig put before the device's media port, when its
    // media connection does not go to devicePort() and they were asked for.
    std::vector<kit::HostileProxy*> mediaProxies();
    // Connections the mute device (Reach::Mute) has taken so far.
    size_t muteConnections() const;
    int channel = 0;
    // What prepare() names the device by (and the servers a class finds
    // through settings): a name is looked up.
    std::string host = "127.0.0.1";

protected:
    kit::HostileProxy& addMediaProxy(uint16_t upstream);
    std::vector<std::unique_ptr<kit::HostileProxy>> m_mediaProxies;
    std::unique_ptr<kit::HostileProxy> m_front;
    std::unique_ptr<kit::LoopbackServer> m_mute;
    std::unique_ptr<kit::FullListener> m_full;
};

struct RigOptions {
    bool flood = false;       // the fake streams at 400 frames a second
    bool proxyMedia = false;  // a media port of its own goes through a proxy too
    double p2pTimeScale = 1;  // P2P links: the timers of both peers, scaled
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
    bool playback = true;   // record search and playback (not answered with a constant)
    SignOff signOff = SignOff::None;
    bool overTcp = true;  // its connections are the system's TCP (not the P2P links)
    SettingsReads reads = SettingsReads::None;
    // Its PlayVideoFile waits for the device's answer; a class whose open only
    // sends its request leaves the wait to its media thread, on a signal of its own.
    bool openWaits = true;
    // Its search and settings reads wait without the session lock, each on a
    // connection of its own.
    bool callsWithoutLock = false;
    OtherWaits otherWaits{};
};

// The TCP classes. The field each protocol's hostile rows rewrite is the first
// length the class reads from the device, at its offset in the bytes of the
// first connection the device speaks on (a fixed greeting or reply in front of
// it counts).
std::vector<Protocol> Protocols();
// The TCP classes, then DVRIP over P2P links (its device reached through the
// rendezvous server and a relay, which freeze() stops; no first message).
std::vector<Protocol> AllProtocols();
inline void PrintTo(const Protocol& p, std::ostream* os) { *os << p.name; }

// A record file of the fakes' record list on `channel` (2026-12-14 10:00 to
// 10:30), for a playback or a download without a search before it.
VideoFileInfo RecordFile(int channel);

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
