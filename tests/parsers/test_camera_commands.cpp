// Camera commands across a stop, one table for the classes whose stop form,
// release or unmapped command repeats the last code that went out (HzZl, Kest,
// QQZM, DVRIP over P2P links): a command given with no session reaches no later
// session and sets no code a later one repeats; and, for the classes whose
// camera commands share the connection a device may answer on after the stop
// (HzZl, QQZM), a stop form given right before the stop reaches a device that
// reads one message at a time.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "VORudero/AllStreamParser/hzxmnet/HzxmNetParser.h"
#include "VORudero/AllStreamParser/hzzl/HzZlParser.h"
#include "VORudero/AllStreamParser/kest/KestParser.h"
#include "VORudero/AllStreamParser/qqzm/QqzmParser.h"
#include "base/ProtocolSettings.h"
#include "p2p/wz_nat.h"
#include "tests/fakes/HzZlFake.h"
#include "tests/fakes/HzxmNetFake.h"
#include "tests/fakes/KestFake.h"
#include "tests/fakes/P2pFakes.h"
#include "tests/fakes/QqzmFake.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Wait.h"

namespace {

using namespace std::chrono_literals;

// A camera message as the device read it: its code in the device's own terms,
// and whether it repeats the last code (a stop form, a release) rather than
// naming one; a device that cannot tell the two apart reads every message as
// naming its code.
struct Camera {
    std::string code;
    bool repeat = false;
    bool operator==(const Camera&) const = default;
};
[[maybe_unused]] void PrintTo(const Camera& c, std::ostream* os) { *os << c.code << (c.repeat ? " (repeated)" : ""); }

// One class with its fake device.
class Bench {
public:
    virtual ~Bench() = default;
    virtual IUSParser& parser() = 0;
    virtual int prepare() = 0;
    // After StartStream: until the device has accepted the session, so that it
    // takes camera commands.
    virtual bool awaitSession() = 0;
    // After the stop: until the device has read all the stopped session sent.
    virtual bool awaitSessionRead() = 0;
    // Every camera call has gone out or been refused; none runs or waits.
    virtual bool callsDone() const = 0;
    // The camera messages the device read, in order.
    virtual std::vector<Camera> camera() const = 0;
    virtual std::vector<std::string> misordered() const = 0;
    // For a device that reads one message at a time: until it is busy before
    // the camera calls come (a message of the class's own waits unread there),
    // and until the calls have been handed to the socket.
    virtual bool awaitBusy() { return true; }
    virtual bool awaitUnread(size_t /*calls*/) { return kit::waitFor([&] { return callsDone(); }); }

    int open() {
        if (parser().StartStream() != 1) return 0;
        ++sessions;
        return awaitSession() ? 1 : 0;
    }
    size_t sessions = 0;  // StartStream calls that began a session
};

struct Class {
    const char* name;
    std::function<std::unique_ptr<Bench>()> make;
    // The device's code of each command the rows give, from its wire table.
    std::map<int, std::string> codes;
    int repeats;                        // the command that repeats the last code that went out
    std::optional<Camera> firstRepeat;  // what it sends before any code went; none: nothing
    bool toldApart;                     // the device tells a repeat from a move
    bool prepareOpens;                  // Prepare alone opens a session that takes commands
    int refused;                        // what a command given with no session returns
    int firstRepeatResult = 1;          // what the repeat returns before any code went out
};
[[maybe_unused]] void PrintTo(const Class& c, std::ostream* os) { *os << c.name; }

std::string Digits(int n) { return std::to_string(n); }

// ---- the classes ----

class HzZlBench : public Bench {
public:
    HzZlBench() : m_fake(fakes::FakeOptions{}, config()) {}
    IUSParser& parser() override { return m_parser; }
    int prepare() override {
        std::string address = "127.0.0.1", user = "admin", password = "pw";
        return m_parser.Prepare(address.data(), m_fake.port(), user.data(), password.data(), 1, 1);
    }
    // The login accepted, the session's seven requests that follow it have come.
    bool awaitSession() override { return m_fake.waitRequests(0x68, 7 * sessions); }
    bool awaitSessionRead() override {
        const auto logins = m_fake.requests(0xD2);
        if (logins.empty()) return false;
        const auto command = m_fake.connection(static_cast<size_t>(logins.back().connection));
        return command && command->waitPeerClosed();
    }
    bool callsDone() const override { return m_parser.PtzCallsHeld() == 0; }
    // Header byte 8: 1 for a stop form; byte 10: the code.
    std::vector<Camera> camera() const override {
        std::vector<Camera> out;
        for (const auto& q : m_fake.requests(0x12)) out.push_back({Digits(q.header[10]), q.header[8] == 1});
        return out;
    }
    std::vector<std::string> misordered() const override { return m_fake.misordered(); }
    // A keep-alive of the class's waits unread at the device, then a 32-byte
    // message for each call.
    bool awaitBusy() override { return kit::waitFor([&] { return command()->unread() >= 32; }); }
    bool awaitUnread(size_t calls) override {
        return kit::waitFor([&] { return callsDone() && command()->unread() >= 32 * (calls + 1); });
    }

private:
    static fakes::HzZlFakeConfig config() {
        fakes::HzZlFakeConfig c;
        c.password = "pw";
        c.syntheticFrames = 0;
        c.loop = true;  // media on the bound connection: a stop has no binding to wait for
        return c;
    }
    std::shared_ptr<kit::Connection> command() const {
        return m_fake.connection(static_cast<size_t>(m_fake.requests(0xD2).back().connection));
    }
    kit::ScopedLimits m_limits{{2000, 2000, 2000, 25}};
    fakes::HzZlFake m_fake;
    HzZlParser m_parser;
};

class KestBench : public Bench {
public:
    KestBench() : m_fake(fakes::FakeOptions{}, config()) { m_parser.InitSetupPort(m_fake.commandPort()); }
    IUSParser& parser() override { return m_parser; }
    int prepare() override {
        return m_parser.Prepare(const_cast<char*>("127.0.0.1"), m_fake.port(), const_cast<char*>("admin"),
                                const_cast<char*>("pw"), 1, 0);
    }
    bool awaitSession() override { return true; }  // the login at Prepare opened it
    // The logout is the last a session sends on its command connection.
    bool awaitSessionRead() override { return m_fake.waitRequests(0x19, sessions); }
    bool callsDone() const override { return m_parser.PtzCallsHeld() == 0; }
    // The code at 16; an argument of 0 at 20 repeats it (the stop form).
    std::vector<Camera> camera() const override {
        std::vector<Camera> out;
        for (const auto& q : m_fake.requests(0x15)) {
            kit::ByteReader r(q.bytes);
            out.push_back({Digits(static_cast<int>(r.le32(16))), r.le32(20) == 0});
        }
        return out;
    }
    std::vector<std::string> misordered() const override { return m_fake.misordered(); }

private:
    static fakes::KestFakeConfig config() {
        fakes::KestFakeConfig c;
        c.password = "pw";
        return c;
    }
    kit::ScopedLimits m_limits{{1000, 1000, 1000, 100}};
    fakes::KestFake m_fake;
    KestParser m_parser;
};

class QqzmBench : public Bench {
public:
    QqzmBench() : m_fake(fakes::FakeOptions{}, {.syntheticFrames = 0}) {}
    IUSParser& parser() override { return m_parser; }
    int prepare() override {
        std::string address = "127.0.0.1", user = "admin", password = "123456";
        return m_parser.Prepare(address.data(), m_fake.port(), user.data(), password.data(), 0, 0);
    }
    bool awaitSession() override { return m_fake.waitRequests(0x02, sessions); }  // its start-video request
    // A session is one connection, the first accepted first.
    bool awaitSessionRead() override {
        const auto connection = m_fake.connection(sessions - 1);
        return connection && connection->waitPeerClosed();
    }
    bool callsDone() const override { return m_parser.PtzCallsHeld() == 0; }
    // Command 0x46, the code at 5; a repeat reads as the code it names.
    std::vector<Camera> camera() const override {
        std::vector<Camera> out;
        for (const auto& q : m_fake.requests())
            if (q.command == 0x46) out.push_back({Digits(q.bytes[5]), false});
        return out;
    }
    std::vector<std::string> misordered() const override { return m_fake.misordered(); }

private:
    kit::ScopedLimits m_limits{{2000, 2000, 2000, 10}};
    kit::ScopedSetting m_key{vor::kQqzmLoginKey, fakes::kQqzmFakeKeyHex};
    fakes::QqzmFake m_fake;
    QqzmParser m_parser;
};

// DVRIP over P2P links: the rendezvous server, and the device peer once the
// server has its registration.
class HzxmNetBench : public Bench {
public:
    HzxmNetBench() {
        p2p::SetProcessNatConfig(nat());
        vor::SetProtocolSetting(p2p::kP2pServerHost, "127.0.0.1");
        vor::SetProtocolSetting(p2p::kP2pServerPort, std::to_string(m_server.port()));
        fakes::HzxmNetFakeConfig c;
        c.serial = kSerial;
        c.serverPort = m_server.port();
        c.password = "pw";
        c.streamPath = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264";
        c.nat = nat();
        m_device = std::make_unique<fakes::HzxmNetFake>(fakes::FakeOptions{}, c);
        const sockaddr_in none{};
        EXPECT_TRUE(kit::waitFor([&] { return m_server.mainAddress(kSerial).sin_port != none.sin_port; }))
            << "the device never registered";
    }
    ~HzxmNetBench() override {
        m_parser.reset();
        m_device.reset();
        vor::SetProtocolSetting(p2p::kP2pServerHost, "");
    }
    IUSParser& parser() override { return *m_parser; }
    int prepare() override {
        std::string serial = kSerial, user = "admin", password = "pw";
        return m_parser->Prepare(serial.data(), 0, user.data(), password.data(), 0, 0);
    }
    bool awaitSession() override { return true; }  // live once StartStream returned 1
    bool awaitSessionRead() override { return true; }  // the stop sends what link 1 holds before it ends
    bool callsDone() const override { return m_parser->PtzCommandsRunning() + m_parser->PtzCommandsWaiting() == 0; }
    // Message 1400: the command by name; a preset of -1 is its stop form.
    std::vector<Camera> camera() const override {
        std::vector<Camera> out;
        for (const auto& r : m_device->requests()) {
            if (r.id != 1400) continue;
            const std::string key = "\"Command\" : \"";
            const size_t at = r.body.find(key);
            const size_t from = at == std::string::npos ? r.body.size() : at + key.size();
            const size_t to = std::min(r.body.find('"', from), r.body.size());
            out.push_back({r.body.substr(from, to - from), r.body.find("\"Preset\" : -1,") != std::string::npos});
        }
        return out;
    }
    std::vector<std::string> misordered() const override { return m_device->misordered(); }

private:
    static constexpr const char* kSerial = "HZXMNET0001";
    static p2p::NatConfig nat() {
        p2p::NatConfig c;
        c.timeScale = 0.2;
        c.lanInterfaces = {};
        c.localIpInterfaces = {"lo"};
        c.bindAddress = htonl(INADDR_LOOPBACK);
        return c;
    }
    kit::ScopedLimits m_limits{{15000, 15000, 15000, 20}};
    fakes::P2pServerFake m_server;
    std::unique_ptr<fakes::HzxmNetFake> m_device;
    std::unique_ptr<HzxmNetParser> m_parser = std::make_unique<HzxmNetParser>();
};

template <class B>
std::function<std::unique_ptr<Bench>()> Make() {
    return [] { return std::make_unique<B>(); };
}

// The commands the rows give: a zoom as the marker, the other zoom as the
// command given with no session, the four arrows right before a stop.
constexpr int kMarker = 5;
constexpr int kStale = 6;
const int kArrows[] = {9, 10, 11, 12};

const Class kHzZl{.name = "HzZl",
                  .make = Make<HzZlBench>(),
                  .codes = {{kMarker, "5"}, {kStale, "4"}, {9, "0"}, {10, "1"}, {11, "2"}, {12, "3"}},
                  .repeats = 0,
                  .firstRepeat = Camera{.code = "0", .repeat = true},
                  .toldApart = true,
                  .prepareOpens = false,
                  .refused = 1};
const Class kKest{.name = "Kest",
                  .make = Make<KestBench>(),
                  .codes = {{kMarker, "12"}, {kStale, "11"}, {9, "21"}, {10, "22"}, {11, "23"}, {12, "24"}},
                  .repeats = 0,
                  .firstRepeat = Camera{.code = "0", .repeat = true},
                  .toldApart = true,
                  .prepareOpens = true,
                  .refused = 0};
const Class kQqzm{.name = "Qqzm",
                  .make = Make<QqzmBench>(),
                  .codes = {{0, "17"}, {kMarker, "12"}, {kStale, "13"}, {9, "1"}, {10, "2"}, {11, "3"}, {12, "4"}},
                  .repeats = 4,  // no code of its own: it repeats the last one
                  .firstRepeat = std::nullopt,
                  .toldApart = false,
                  .prepareOpens = false,
                  .refused = 0,
                  .firstRepeatResult = 0};
const Class kHzxmNet{.name = "HzxmNet",
                     .make = Make<HzxmNetBench>(),
                     .codes = {{kMarker, "ZoomWide"}, {kStale, "ZoomTile"}, {9, "DirectionUp"}, {10, "DirectionDown"},
                               {11, "DirectionLeft"}, {12, "DirectionRight"}},
                     .repeats = 0,
                     .firstRepeat = std::nullopt,
                     .toldApart = true,
                     .prepareOpens = false,
                     .refused = 0};

class CameraCommands : public ::testing::TestWithParam<Class> {};

// A camera command given with no session open (right after a stop, or between
// Prepare and StartStream where Prepare opens none) is refused, goes out in no
// later session and sets no code a later one repeats; so does a move given
// right before the stop that the closing gate refused. Each next session first
// gives the command that repeats the last code (a stop form, a release, an
// unmapped command): it must name the last code the device took, or what the
// class sends before any code went out. Its marker, a zoom and its repeat, runs
// after any earlier call (one at a time): once the device has it, a stale one
// would have come.
TEST_P(CameraCommands, ACameraCommandWithoutASessionReachesNoLaterOne) {
    const Class& c = GetParam();
    const auto bench = c.make();
    IUSParser& p = bench->parser();
    const Camera markerEnd{c.codes.at(kMarker), c.toldApart};
    // A call waiting its turn gives way to a later one: each goes before the next comes.
    const auto call = [&](int cmd, int result) {
        ASSERT_EQ(p.DoPtzControlEx(cmd, 7, 0), result);
        ASSERT_TRUE(kit::waitFor([&] { return bench->callsDone(); }));
    };
    const auto marker = [&] {
        const size_t before = bench->camera().size();
        call(kMarker, 1);
        call(c.repeats, 1);
        ASSERT_TRUE(kit::waitFor([&] {
            const auto cam = bench->camera();
            return cam.size() >= before + 2 && cam.back() == markerEnd;
        })) << "the session's marker never reached the device: " << ::testing::PrintToString(bench->camera());
    };
    ASSERT_EQ(bench->prepare(), 1);
    ASSERT_EQ(bench->open(), 1);
    call(c.repeats, c.firstRepeatResult);  // no code went out yet
    marker();
    constexpr int kCycles = 12;
    for (int i = 1; i <= kCycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        p.DoPtzControl(kArrows[i % 4], 7, 0);
        p.StopStream();
        ASSERT_TRUE(bench->awaitSessionRead());
        // Through either entry.
        EXPECT_EQ(i % 2 ? p.DoPtzControl(kStale, 7, 0) : p.DoPtzControlEx(kStale, 7, 0), c.refused);
        ASSERT_EQ(bench->prepare(), 1);
        if (!c.prepareOpens) {
            EXPECT_EQ(p.DoPtzControlEx(kStale, 7, 0), c.refused);
        }
        ASSERT_EQ(bench->open(), 1);
        call(c.repeats, 1);
        marker();
    }
    p.StopStream();
    ASSERT_TRUE(bench->awaitSessionRead());

    std::set<std::string> given = {c.codes.at(kMarker)};
    for (int arrow : kArrows) given.insert(c.codes.at(arrow));
    std::optional<std::string> last;  // the code of the last move the device took
    size_t arrows = 0;
    const auto cam = bench->camera();
    for (size_t k = 0; k < cam.size(); ++k) {
        SCOPED_TRACE("message " + std::to_string(k) + " of " + std::to_string(cam.size()));
        EXPECT_NE(cam[k].code, c.codes.at(kStale)) << "a command given with no session went out, or was repeated";
        if (!cam[k].repeat) {
            EXPECT_EQ(given.count(cam[k].code), 1u) << cam[k].code << ": a code no command gave";
            arrows += cam[k].code != c.codes.at(kMarker);
            last = cam[k].code;
        } else if (last) {
            EXPECT_EQ(cam[k].code, *last) << "a repeat names a code the device never took";
        } else {
            EXPECT_EQ(std::optional<Camera>(cam[k]), c.firstRepeat) << "a repeat before any code went out";
        }
    }
    std::printf("[ %s ] %zu messages, %zu of them arrows given right before a stop\n", c.name, cam.size(), arrows);
    EXPECT_EQ(bench->misordered(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Classes, CameraCommands, ::testing::Values(kHzZl, kKest, kQqzm, kHzxmNet),
                         [](const auto& info) { return std::string(info.param.name); });

class CameraCommandsOnTheirConnection : public ::testing::TestWithParam<Class> {};

// A move and its stop form right before the stop, to a device that reads one
// message at a time and was busy while they came: it answers what it had before
// them after the stop, and its answer must meet a socket still open, or the
// device drops the connection with the stop form unread and the camera keeps
// moving.
TEST_P(CameraCommandsOnTheirConnection, AStopFormRightBeforeTheStopReachesABusyDevice) {
    const Class& c = GetParam();
    kit::OneAtATimeDevices devices;
    const auto bench = c.make();
    IUSParser& p = bench->parser();
    ASSERT_EQ(bench->prepare(), 1);
    ASSERT_EQ(bench->open(), 1);
    kit::LoopbackServer::PauseAll();
    ASSERT_TRUE(bench->awaitBusy());
    ASSERT_EQ(p.DoPtzControl(9, 0, 0), 1);
    ASSERT_EQ(p.DoPtzControl(0, 0, 0), 1);  // waits its turn behind the move
    ASSERT_TRUE(bench->awaitUnread(2));      // both handed to the socket
    p.StopStream();
    kit::LoopbackServer::ResumeAll();
    ASSERT_TRUE(kit::waitFor([&] { return bench->camera().size() >= 2; })) << "the device lost the stop form";
    const Camera stopForm = c.toldApart ? Camera{c.codes.at(9), true} : Camera{c.codes.at(0), false};
    EXPECT_EQ(bench->camera(), (std::vector<Camera>{{c.codes.at(9), false}, stopForm}));
}

INSTANTIATE_TEST_SUITE_P(Classes, CameraCommandsOnTheirConnection, ::testing::Values(kHzZl, kQqzm),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
