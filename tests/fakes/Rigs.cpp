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

namespace rigs {
namespace {

template <class Fake, class Parser>
struct RigOf : Rig {
    template <class Config>
    RigOf(Config c, RigOptions) : fake(options(), std::move(c)) {}
    static fakes::FakeOptions options() {
        fakes::FakeOptions o;
        o.user = kUser;
        o.password = kPassword;
        o.streamPath = StreamPath();
        return o;
    }
    uint16_t devicePort() const override { return fake.port(); }
    IUSParser& parser() override { return p; }
    std::vector<std::string> misordered() const override { return fake.misordered(); }
    Fake fake;
    Parser p;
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
        p.InitSetupPort(port);
        std::string a = "127.0.0.1", u = kUser, pw = kPassword;
        return p.Prepare(a.data(), media ? media : fake.port(), u.data(), pw.data(), 1, 0);
    }
    uint16_t media = 0;
};

// The device names its media port in its information reply: a proxy standing
// before it is named instead.
struct ZsxwRig : Rig {
    ZsxwRig(fakes::ZsxwFakeConfig c, RigOptions o) {
        if (o.proxyMedia) c.mediaPortInInfo = addMediaProxy(0).port();
        fakes::FakeOptions fo;
        fo.user = kUser;
        fo.password = kPassword;
        fo.streamPath = StreamPath();
        fake = std::make_unique<fakes::ZsxwFake>(fo, std::move(c));
        if (o.proxyMedia) m_mediaProxies.back()->setUpstream(fake->mediaPort());
    }
    uint16_t devicePort() const override { return fake->port(); }
    IUSParser& parser() override { return p; }
    std::vector<std::string> misordered() const override { return fake->misordered(); }
    std::unique_ptr<fakes::ZsxwFake> fake;
    ZsxwParser p;
};

struct ZslbRig : RigOf<fakes::ZslbFake, ZslbParser> {
    using RigOf::RigOf;
    int prepare(uint16_t port) override {
        p.InitSetupPort(fake.mctpPort());
        std::string a = "127.0.0.1", u = "Admin", pw = "pw";
        return p.Prepare(a.data(), port, u.data(), pw.data(), 0, 0);
    }
};

struct QqzmRig : RigOf<fakes::QqzmFake, QqzmParser> {
    using RigOf::RigOf;
    int prepare(uint16_t port) override {
        std::string a = "http://127.0.0.1", u = kUser, pw = kPassword;
        return p.Prepare(a.data(), port, u.data(), pw.data(), 0, 0);
    }
};

// The relay protocol finds its login and registration servers through
// settings, which are global: its rigs run one after the other.
struct BxsRig : RigOf<fakes::BxsFake, BxsParser> {
    using RigOf::RigOf;
    ~BxsRig() override {
        for (const auto& [key, value] : saved) vor::SetProtocolSetting(key, value);
    }
    void set(const char* key, const std::string& value) {
        saved.emplace_back(key, vor::ProtocolSetting(key));
        vor::SetProtocolSetting(key, value);
    }
    int prepare(uint16_t port) override {
        set(vor::kBxsRelayHostName, "relay.test");
        set(vor::kBxsLoginHost, "127.0.0.1");
        set(vor::kBxsLoginPort, std::to_string(port));
        set(vor::kBxsRegistrationHost, "127.0.0.1");
        set(vor::kBxsRegistrationPort, std::to_string(fake.registrationPort()));
        std::string a = "Relay.Test:BX0001", u = kUser, pw = kPassword;
        return p.Prepare(a.data(), 80, u.data(), pw.data(), 0, 0);
    }
    std::vector<std::pair<const char*, std::string>> saved;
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

int Rig::prepare(uint16_t port) {
    std::string a = "127.0.0.1", u = kUser, pw = kPassword;
    return parser().Prepare(a.data(), port, u.data(), pw.data(), channel, 0);
}

std::vector<Protocol> Protocols() {
    using namespace fakes;
    return {
        // Login reply: 20-byte header, body length at 16. Idle: 301 media polls of 30 ms.
        {"Dvrip", maker<RigOf<DvripFake, HzxmParser>, DvripFakeConfig>(), {16, 4, false, 20, 20}, 512 * 1024, false, 10, true, 9030},
        // Login answer packet: big-endian length of what follows it, then the
        // packet word. Idle: 401 polls of 25 ms.
        {"Owsp", maker<RigOf<OwspFake, OwspParser>, OwspFakeConfig>(), {0, 4, true, 8, 4}, 512 * 1024, false, 10, true, 10025},
        // Login reply: 32-byte header, body length at 4. Idle: 201 loops of 110 ms
        // (or 451 empty GetNextFrame calls, about 9 s at the player's pace).
        {"HzZl", maker<RigOf<HzZlFake, HzZlParser>, HzZlFakeConfig>(1), {4, 4, false, 32, 32}, 512 * 1024, false, 10, true, 22110},
        // Login reply on the command port: 4-byte header, 16-bit length at 2.
        // Idle: the receive limit of the media connection.
        {"Kest", maker<KestRig, KestFakeConfig>(), {2, 2, false, 4, 4}, 0xFFFF, false, 10, true, 15000},
        // Login reply: its length word at 0. Idle: 401 polls of 20 ms.
        {"Zslb", maker<ZslbRig, ZslbFakeConfig>(), {0, 4, false, 8, 0}, 1024, false, 10, true, 8020},
        // Challenge: 16-byte header, 16-bit body length at 10. Idle: 101 polls of 125 ms.
        {"Sdvr", maker<RigOf<SdvrFake, HbParser>, SdvrFakeConfig>(), {10, 2, false, 16, 16}, 0xFFFF, false, 10, true, 12625},
        // Login reply: 8 bytes, its length word at 0. Idle: 201 polls of 50 ms.
        {"Rm", maker<RigOf<RmFake, RmParser>, RmFakeConfig>(), {0, 4, false, 8, 8}, 500, false, 10, true, 10050},
        // Login reply: 4-byte header, 16-bit length at 2. Idle: 201 media cycles of 30 ms.
        {"Zsxw", maker<ZsxwRig, ZsxwFakeConfig>(), {2, 2, false, 4, 4}, 84, false, 10, true, 6030},
        // The 16-byte greeting, then the login reply frame: "AAAA" and the length
        // of the rest. Idle: 401 cycles of 25 ms.
        {"Qhkj", maker<RigOf<QhkjFake, QhkjParser>, QhkjFakeConfig>(), {20, 4, false, 40, 24}, 524288, false, 10, true, 10025},
        // Login answer: "@!" and the packet's total length. Idle: 201 polls of 50 ms.
        {"Qqzm", maker<QqzmRig, QqzmFakeConfig>(), {2, 2, false, 4, 0}, 0xFFFF, false, 10, true, 10050},
        // The 20-byte login reply, then the first media packet: 20-byte header,
        // 36-byte media header whose first word is the data length. Idle: 201
        // polls of 30 ms plus the count in ms.
        {"Bxs", maker<BxsRig, BxsFakeConfig>(), {40, 4, false, 76, 76}, 262144, true, 4, false, 26130},
    };
}

Settings::Settings() : m_savedKey(vor::ProtocolSetting(vor::kQqzmLoginKey)) {
    vor::SetProtocolSetting(vor::kQqzmLoginKey, fakes::kQqzmFakeKeyHex);
}

Settings::~Settings() { vor::SetProtocolSetting(vor::kQqzmLoginKey, m_savedKey); }

}  // namespace rigs
