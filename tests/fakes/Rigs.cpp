#include "Rigs.h"

#include "BxsFake.h"
#include "DvripFake.h"
#include "SdvrFake.h"
#include "HzZlFake.h"
#include "KestFake.h"
#include "OwspFake.h"
#include "QhkjFake.h"
#include "QqzmFake.h"
#include "RmFake.h"
#include "ZslbFake.h"
#include "ZsxwFake.h"
#include "HzxmNetFake.h"
#include "P2pFakes.h"
#include "VORudero/AllStreamParser/bxs/BxsParser.h"
#include "VORudero/AllStreamParser/sdvr/HbParser.h"
#include "VORudero/AllStreamParser/hzzl/HzZlParser.h"
#include "VORudero/AllStreamParser/dvrip/HzxmParser.h"
#include "VORudero/AllStreamParser/kest/KestParser.h"
#include "VORudero/AllStreamParser/owsp/OwspParser.h"
#include "base/ProtocolSettings.h"
#include "VORudero/AllStreamParser/qhkj/QhkjParser.h"
#include "VORudero/AllStreamParser/qqzm/QqzmParser.h"
#include "VORudero/AllStreamParser/rm/RmParser.h"
#include "VORudero/AllStreamParser/zslb/ZslbParser.h"
#include "VORudero/AllStreamParser/zsxw/ZsxwParser.h"
#include "VORudero/AllStreamParser/hzxmnet/HzxmNetParser.h"
#include "p2p/wz_nat.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/Wait.h"

#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace rigs {
namespace {

// The class, owned apart from its fake so that it can be destroyed first. A
// rig's destructor destroys it before its fake goes.
template <class Parser>
struct ParserRig : Rig {
    IUSParser& parser() override { return *p; }
    void destroyParser() override { p.reset(); }
    void makeParser() override { p = std::make_unique<Parser>(); }
    std::unique_ptr<Parser> p = std::make_unique<Parser>();
};

fakes::FakeOptions fakeOptions() {
    fakes::FakeOptions o;
    o.user = kUser;
    o.password = kPassword;
    o.streamPath = StreamPath();
    return o;
}

// The sign-offs each fake has taken (Rig::signOffs), by its own tables.
template <class Fake>
size_t SignOffsTaken(const Fake&) {
    return 0;
}
size_t SignOffsTaken(const fakes::DvripFake& f) { return f.requests(1400).size(); }  // camera commands
size_t SignOffsTaken(const fakes::OwspFake& f) { return f.requests(51).size(); }     // camera commands
size_t SignOffsTaken(const fakes::QhkjFake& f) { return f.requests(0x1702).size(); }  // camera commands
size_t SignOffsTaken(const fakes::RmFake& f) { return f.requests(0x18).size(); }      // camera blocks
size_t SignOffsTaken(const fakes::ZsxwFake& f) { return f.packets(0x47).size(); }     // camera commands
size_t SignOffsTaken(const fakes::SdvrFake& f) {                                      // end session
    size_t n = 0;
    for (const auto& q : f.requests(2)) n += q.bytes.size() == 16;  // not a live stream's start, which has a body
    return n;
}
size_t SignOffsTaken(const fakes::KestFake& f) { return f.requests(0x19).size(); }    // logout
size_t SignOffsTaken(const fakes::ZslbFake& f) {                                      // alarm unsubscription
    size_t n = 0;
    for (const auto& q : f.binaryRequests(4)) n += kit::ByteReader(q.bytes).le32(24) != 1;
    return n;
}

template <class Fake, class Parser>
struct RigOf : ParserRig<Parser> {
    template <class Config>
    RigOf(Config c, RigOptions) : fake(fakeOptions(), std::move(c)) {}
    ~RigOf() override { this->destroyParser(); }
    uint16_t devicePort() const override { return fake.port(); }
    std::vector<std::string> misordered() const override { return fake.misordered(); }
    std::optional<std::vector<fakes::PlaybackStart>> playbackStarts() const override {
        if constexpr (requires { fake.playbackStarts(); }) return fake.playbackStarts();
        return std::nullopt;
    }
    std::optional<size_t> playbackStops() const override {
        if constexpr (requires { fake.playbackStops(); }) return fake.playbackStops();
        return std::nullopt;
    }
    size_t signOffs() const override { return SignOffsTaken(fake); }
    Fake fake;
};

// Every fake's stream settings: the fixture, looped, at 25 frames a second, or
// at 400 for a flood (the fakes' "as fast as the socket takes it" starves their
// own keep-alive answers, which is the fake's limit, not the class's).
template <class Config>
Config streaming(Config c, bool flood) {
    c.streamPath = StreamPath();
    c.framesPerSecond = flood ? 400 : 25;
    c.loop = true;
    if constexpr (requires { c.password; }) c.password = kPassword;
    if constexpr (requires { c.user; }) c.user = kUser;
    return c;
}

// Classes that read a second port of the device (set up before Prepare), or
// whose first message comes on it.
struct KestRig : RigOf<fakes::KestFake, KestParser> {
    KestRig(fakes::KestFakeConfig c, RigOptions o) : RigOf(std::move(c), o) {
        if (o.proxyMedia) media = addMediaProxy(fake.port()).port();
    }
    uint16_t devicePort() const override { return fake.commandPort(); }  // the login goes there
    int prepare(uint16_t port) override {
        p->InitSetupPort(port);
        std::string a = host, u = kUser, pw = kPassword;
        return p->Prepare(a.data(), media ? media : fake.port(), u.data(), pw.data(), 1, 0);
    }
    uint16_t media = 0;
};

// The device names its media port in its information reply: a proxy standing
// before it is named instead.
struct ZsxwRig : ParserRig<ZsxwParser> {
    ZsxwRig(fakes::ZsxwFakeConfig c, RigOptions o) {
        if (o.proxyMedia) c.mediaPortInInfo = addMediaProxy(0).port();
        fake = std::make_unique<fakes::ZsxwFake>(fakeOptions(), std::move(c));
        if (o.proxyMedia) m_mediaProxies.back()->setUpstream(fake->mediaPort());
    }
    ~ZsxwRig() override { destroyParser(); }
    uint16_t devicePort() const override { return fake->port(); }
    std::vector<std::string> misordered() const override { return fake->misordered(); }
    size_t signOffs() const override { return SignOffsTaken(*fake); }
    std::unique_ptr<fakes::ZsxwFake> fake;
};

// The settings port goes where the device does: a mute device or a listener
// that never accepts stands for both ports, and with proxyMedia a proxy of its
// own stands before the fake's, frozen and muted with the device.
struct ZslbRig : RigOf<fakes::ZslbFake, ZslbParser> {
    ZslbRig(fakes::ZslbFakeConfig c, RigOptions o) : RigOf(std::move(c), o) {
        if (o.proxyMedia)
            settingsProxy = std::make_unique<kit::HostileProxy>(fake.mctpPort(), kit::Mutation{}, kit::FirstMessage{});
    }
    ~ZslbRig() override { destroyParser(); }
    uint16_t reach(Reach what) override {
        const uint16_t port = Rig::reach(what);
        settings = what == Reach::Device ? 0 : port;
        return port;
    }
    void freeze() override {
        Rig::freeze();
        if (settingsProxy) settingsProxy->freeze();
    }
    void mute() override {
        Rig::mute();
        if (settingsProxy) settingsProxy->mute();
    }
    uint64_t takenSinceMute() const override {
        return Rig::takenSinceMute() + (settingsProxy ? settingsProxy->takenMuted() : 0);
    }
    uint16_t settings = 0;  // 0: the fake's own, or its proxy
    std::unique_ptr<kit::HostileProxy> settingsProxy;
    int prepare(uint16_t port) override {
        p->InitSetupPort(settings ? settings : settingsProxy ? settingsProxy->port() : fake.mctpPort());
        std::string a = host, u = "Admin", pw = kPassword;
        return p->Prepare(a.data(), port, u.data(), pw.data(), 0, 0);
    }
};

struct QqzmRig : RigOf<fakes::QqzmFake, QqzmParser> {
    using RigOf::RigOf;
    int prepare(uint16_t port) override {
        std::string a = "http://" + host, u = kUser, pw = kPassword;
        return p->Prepare(a.data(), port, u.data(), pw.data(), 0, 0);
    }
};

// The relay protocol finds its login and registration servers through
// settings, which are global: its rigs run one after the other.
struct BxsRig : RigOf<fakes::BxsFake, BxsParser> {
    using RigOf::RigOf;
    ~BxsRig() override {
        destroyParser();
        for (const auto& [key, value] : saved) vor::SetProtocolSetting(key, value);
    }
    void set(const char* key, const std::string& value) {
        saved.emplace_back(key, vor::ProtocolSetting(key));
        vor::SetProtocolSetting(key, value);
    }
    int prepare(uint16_t port) override {
        set(vor::kBxsRelayHostName, "relay.test");
        set(vor::kBxsLoginHost, host);
        set(vor::kBxsLoginPort, std::to_string(port));
        set(vor::kBxsRegistrationHost, host);
        set(vor::kBxsRegistrationPort, std::to_string(fake.registrationPort()));
        std::string a = "Relay.Test:BX0001", u = kUser, pw = kPassword;
        return p->Prepare(a.data(), 80, u.data(), pw.data(), 0, 0);
    }
    std::vector<std::pair<const char*, std::string>> saved;
};

// DVRIP over P2P links: the device is named by its serial and found through
// the rendezvous server, which reports no direct path, so the links go through
// the relay; a relay that stops forwarding is a device fallen silent. The
// server's address and the links' timers are global: one rig at a time.
struct HzxmNetRig : ParserRig<HzxmNetParser> {
    static constexpr const char* kSerial = "HZXMNET0001";
    explicit HzxmNetRig(RigOptions o)
        : savedHost(vor::ProtocolSetting(p2p::kP2pServerHost)), savedPort(vor::ProtocolSetting(p2p::kP2pServerPort)) {
        p2p::NatConfig nat;
        nat.timeScale = o.p2pTimeScale;
        nat.lanInterfaces = {};
        nat.localIpInterfaces = {"lo"};
        nat.bindAddress = htonl(INADDR_LOOPBACK);
        p2p::SetProcessNatConfig(nat);
        server.misreport("127.0.0.3", 9);  // no direct path
        server.setRelay(relay.host(), relay.port());
        vor::SetProtocolSetting(p2p::kP2pServerHost, "127.0.0.1");
        vor::SetProtocolSetting(p2p::kP2pServerPort, std::to_string(server.port()));
        fakes::HzxmNetFakeConfig c;
        c.serial = kSerial;
        c.serverPort = server.port();
        c.user = kUser;
        c.password = kPassword;
        c.streamPath = StreamPath();
        c.nat = nat;
        c.framesPerSecond = o.flood ? 400 : 25;
        c.loop = true;
        device = std::make_unique<fakes::HzxmNetFake>(fakes::FakeOptions{}, c);
        // The device is known to the server before the class asks for it.
        kit::waitFor([&] { return server.mainAddress(kSerial).sin_port != 0; }, 2 * kit::kWaitLimit);
    }
    ~HzxmNetRig() override {
        destroyParser();
        device.reset();
        vor::SetProtocolSetting(p2p::kP2pServerHost, savedHost);
        vor::SetProtocolSetting(p2p::kP2pServerPort, savedPort);
    }
    uint16_t devicePort() const override { return server.port(); }
    int prepare(uint16_t) override {
        vor::SetProtocolSetting(p2p::kP2pServerHost, host);
        std::string s = kSerial, u = kUser, pw = kPassword;
        return p->Prepare(s.data(), 0, u.data(), pw.data(), channel, 0);
    }
    // Mute: the relay pairs the peers and passes nothing. NoAccept: the server
    // passes no connect request on and answers none.
    uint16_t reach(Reach what) override {
        relay.forward = what != Reach::Mute;
        server.forwardConnects = what != Reach::NoAccept;
        server.answerConnects = what != Reach::NoAccept;
        return server.port();
    }
    void freeze() override {
        relay.forward = false;
        device->mute = true;
    }
    // The relay still passes what the class sends, and the device's links stay
    // up; the device takes no message and answers none.
    void mute() override {
        passedBeforeMute = relay.forwarded();
        device->freeze = true;
    }
    uint64_t takenSinceMute() const override { return relay.forwarded() - passedBeforeMute; }
    size_t passedBeforeMute = 0;
    std::vector<std::string> misordered() const override { return device->misordered(); }
    std::optional<std::vector<fakes::PlaybackStart>> playbackStarts() const override { return device->playbackStarts(); }
    size_t signOffs() const override { return device->count(1502); }  // alarm unguard
    uint64_t datagramsTaken() const override {
        return device->requests().size() + relay.registrations() + server.count(1004);
    }
    bool sessionsEnded() const override { return device->connections() == 0; }  // its links

    std::string savedHost, savedPort;
    fakes::P2pServerFake server;
    fakes::P2pRelayFake relay;
    std::unique_ptr<fakes::HzxmNetFake> device;
};

template <class R, class Config>
std::function<std::unique_ptr<Rig>(RigOptions)> maker(int channel = 0) {
    return [channel](RigOptions o) -> std::unique_ptr<Rig> {
        auto r = std::make_unique<R>(streaming(Config{}, o.flood), o);
        r->channel = channel;
        return r;
    };
}

}  // namespace

std::string StreamPath() { return std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264"; }

std::vector<kit::HostileProxy*> Rig::mediaProxies() {
    std::vector<kit::HostileProxy*> out;
    for (auto& m : m_mediaProxies) out.push_back(m.get());
    return out;
}

kit::HostileProxy& Rig::addMediaProxy(uint16_t upstream) {
    m_mediaProxies.push_back(std::make_unique<kit::HostileProxy>(upstream, kit::Mutation{}, kit::FirstMessage{}));
    return *m_mediaProxies.back();
}

Rig::~Rig() = default;

bool Rig::sessionsEnded() const { return kit::LoopbackServer::AllPeersShutDown(); }

size_t Rig::muteConnections() const { return m_mute ? m_mute->connectionCount() : 0; }

int Rig::prepare(uint16_t port) {
    std::string a = host, u = kUser, pw = kPassword;
    return parser().Prepare(a.data(), port, u.data(), pw.data(), channel, 0);
}

uint16_t Rig::reach(Reach what) {
    switch (what) {
    case Reach::Device:
        if (!m_front) m_front = std::make_unique<kit::HostileProxy>(devicePort(), kit::Mutation{}, kit::FirstMessage{});
        return m_front->port();
    case Reach::Mute:
        if (!m_mute) m_mute = std::make_unique<kit::LoopbackServer>();
        return m_mute->port();
    case Reach::NoAccept:
        if (!m_full) m_full = std::make_unique<kit::FullListener>();
        return m_full->port();
    }
    return 0;
}

void Rig::freeze() {
    if (m_front) m_front->freeze();
    for (auto& m : m_mediaProxies) m->freeze();
}

void Rig::mute() {
    if (m_front) m_front->mute();
    for (auto& m : m_mediaProxies) m->mute();
}

uint64_t Rig::takenSinceMute() const {
    uint64_t n = m_front ? m_front->takenMuted() : 0;
    for (const auto& m : m_mediaProxies) n += m->takenMuted();
    return n;
}

std::vector<Protocol> Protocols() {
    using namespace fakes;
    // After the idle time and playback: how the class's stop signs off (HzZl,
    // QQZM and BXS end a session by closing its connection), whether it runs
    // over TCP, the settings reads that ask the device, whether its playback's
    // open waits for the answer, whether its calls wait without the lock, and
    // which of its other calls wait on the device.
    return {
        // Login reply: 20-byte header, body length at 16. Idle: 301 media polls of 30 ms.
        {"Dvrip", maker<RigOf<DvripFake, HzxmParser>, DvripFakeConfig>(), {16, 4, false, 20, 20}, 512 * 1024, false, 10, true, 9030, true, SignOff::AMove, true, SettingsReads::None, false, false, {.prepare = true, .channelCount = true}},
        // Login answer packet: big-endian length of what follows it, then the
        // packet word. Idle: 401 polls of 25 ms.
        {"Owsp", maker<RigOf<OwspFake, OwspParser>, OwspFakeConfig>(), {0, 4, true, 8, 4}, 512 * 1024, false, 10, true, 10025, false, SignOff::AMove},
        // Login reply: 32-byte header, body length at 4. Idle: 201 loops of 110 ms
        // (or 451 empty GetNextFrame calls, about 9 s at the player's pace).
        {"HzZl", maker<RigOf<HzZlFake, HzZlParser>, HzZlFakeConfig>(1), {4, 4, false, 32, 32}, 512 * 1024, false, 10, true, 22110, true, SignOff::None, true, SettingsReads::None, false},
        // Login reply on the command port: 4-byte header, 16-bit length at 2.
        // Idle: the receive limit of the media connection.
        {"Kest", maker<KestRig, KestFakeConfig>(), {2, 2, false, 4, 4}, 0xFFFF, false, 10, true, 15000, true, SignOff::Own, true, SettingsReads::None, true, false, {.prepare = true, .start = true}},
        // Login reply: its length word at 0. Idle: 401 polls of 20 ms.
        {"Zslb", maker<ZslbRig, ZslbFakeConfig>(), {0, 4, false, 8, 0}, 1024, false, 10, true, 8020, true, SignOff::Own, true, SettingsReads::Every, true, true, {.start = true}},
        // Challenge: 16-byte header, 16-bit body length at 10. Idle: 101 polls of 125 ms.
        {"Sdvr", maker<RigOf<SdvrFake, HbParser>, SdvrFakeConfig>(), {10, 2, false, 16, 16}, 0xFFFF, false, 10, true, 12625, true, SignOff::Own, true, SettingsReads::ChannelInfo, true, false, {.prepare = true, .start = true}},
        // Login reply: 8 bytes, its length word at 0. Idle: 201 polls of 50 ms.
        {"Rm", maker<RigOf<RmFake, RmParser>, RmFakeConfig>(), {0, 4, false, 8, 8}, 500, false, 10, true, 10050, true, SignOff::AMove, true, SettingsReads::ChannelInfo, true, false, {.start = true}},
        // Login reply: 4-byte header, 16-bit length at 2. Idle: 201 media cycles of 30 ms.
        {"Zsxw", maker<ZsxwRig, ZsxwFakeConfig>(), {2, 2, false, 4, 4}, 84, false, 10, true, 6030, false, SignOff::AMove, true, SettingsReads::None, true, false, {.start = true}},
        // The 16-byte greeting, then the login reply frame: "AAAA" and the length
        // of the rest. Idle: 401 cycles of 25 ms.
        {"Qhkj", maker<RigOf<QhkjFake, QhkjParser>, QhkjFakeConfig>(), {20, 4, false, 40, 24}, 524288, false, 10, true, 10025, true, SignOff::AMove, true, SettingsReads::None, true, false, {.start = true}},
        // Login answer: "@!" and the packet's total length. Idle: 201 polls of 50 ms.
        {"Qqzm", maker<QqzmRig, QqzmFakeConfig>(), {2, 2, false, 4, 0}, 0xFFFF, false, 10, true, 10050, false, SignOff::None, true, SettingsReads::None, true, false, {.start = true}},
        // The 20-byte login reply, then the first media packet: 20-byte header,
        // 36-byte media header whose first word is the data length. Idle: 201
        // polls of 30 ms plus the count in ms.
        {"Bxs", maker<BxsRig, BxsFakeConfig>(), {40, 4, false, 76, 76}, 262144, true, 4, false, 26130, false, SignOff::None, true, SettingsReads::None, true, false, {.start = true, .login = true}},
    };
}

std::vector<Protocol> AllProtocols() {
    std::vector<Protocol> all = Protocols();
    // Idle: 161 passes of the media link without a media message, about 14.5 s.
    all.push_back({"HzxmNet", [](RigOptions o) -> std::unique_ptr<Rig> { return std::make_unique<HzxmNetRig>(o); }, {}, 0,
                   true, 10, true, 14500, true, SignOff::Own, false, SettingsReads::None, true, false, {.prepare = true}});
    return all;
}

Settings::Settings() : m_savedKey(vor::ProtocolSetting(vor::kQqzmLoginKey)) {
    vor::SetProtocolSetting(vor::kQqzmLoginKey, fakes::kQqzmFakeKeyHex);
}

Settings::~Settings() { vor::SetProtocolSetting(vor::kQqzmLoginKey, m_savedKey); }

VideoFileInfo RecordFile(int channel) {
    VideoFileInfo f{};
    f.StartTime = {2026, 12, 14, 10, 0, 0, 0};
    f.EndTime = {2026, 12, 14, 10, 30, 0, 0};
    f.Channel = static_cast<int16_t>(channel);
    std::snprintf(reinterpret_cast<char*>(f.VideoFileName), sizeof f.VideoFileName, "20261214100000.h264");
    f.nFileNameLength = 19;
    f.nFileSize = 1 << 20;
    return f;
}

}  // namespace rigs
