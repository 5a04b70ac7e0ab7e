// Player type 11 through two NAT routers: the device peer in one private LAN,
// the parser in another, the rendezvous server and a relay in between. The LANs
// cannot reach each other, so the media must come through a hole punched in
// both MASQUERADE routers rather than through the relay. Needs root, ip and
// iptables; skips otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "NetnsLab.h"
#include "VORudero/AllStreamParser/hzxmnet/HzxmNetParser.h"
#include "base/ProtocolSettings.h"
#include "VORudero/AllStreamParser/StatusCodes.h"
#include "p2p/wz_nat.h"
#include "tests/fakes/HzxmNetFake.h"
#include "tests/fakes/P2pFakes.h"
#include "tests/kit/ScopedLimits.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

p2p::NatConfig natConfig() {
    p2p::NatConfig c;
    c.timeScale = 0.2;
    c.lanInterfaces = {"eth0"};
    c.localIpInterfaces = {"eth0"};
    return c;
}

struct ClientResult {
    int prepare = 0, start = 0;
    int videoFrames = 0, audioFrames = 0;
    bool playing = false;
    int stopStatus = 0;
};

TEST(HzxmNetNetns, LinkIsPunchedThroughTwoMasqueradeRoutersAndFramesArrive) {
    if (const std::string why = netns::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    netns::Lab lab;
    if (!lab.Build()) GTEST_SKIP() << "cannot make the namespaces: " << lab.error();

    kit::ScopedLimits limits{{5000, 5000, 5000, 20}};
    std::unique_ptr<fakes::P2pServerFake> server;
    std::unique_ptr<fakes::HzxmNetFake> device;
    std::unique_ptr<fakes::P2pRelayFake> relay;
    ASSERT_TRUE(netns::Lab::In(lab.pub, [&] {
        server = std::make_unique<fakes::P2pServerFake>();
        relay = std::make_unique<fakes::P2pRelayFake>(fakes::FakeOptions{}, fakes::LossyConfig{}, netns::kServerIp);
    }));
    ASSERT_TRUE(server && relay);
    ASSERT_TRUE(lab.ForwardToLoopback(server->port())) << lab.error();
    // A relay is on offer, so a link that fails to punch would still come up, through it.
    server->setRelay(netns::kServerIp, relay->port());
    fakes::HzxmNetFakeConfig dc;
    dc.serverPort = server->port();
    dc.password = "pw";
    dc.nat = natConfig();
    ASSERT_TRUE(netns::Lab::In(lab.lanB, [&] { device = std::make_unique<fakes::HzxmNetFake>(fakes::FakeOptions{}, dc); }));
    ASSERT_TRUE(device);
    const std::string serial = device->serial();
    // The device registers through router B before anyone asks for it.
    ASSERT_TRUE(server->waitAny(
        [](const fakes::P2pDatagram& d) { return d.id == 1002 && d.from.sin_addr.s_addr == inet_addr(netns::kRouterBPublic); },
        kit::kWaitLimit));

    p2p::SetProcessNatConfig(natConfig());
    vor::SetProtocolSetting(p2p::kP2pServerHost, netns::kServerIp);
    vor::SetProtocolSetting(p2p::kP2pServerPort, std::to_string(server->port()));
    ClientResult r;
    ASSERT_TRUE(netns::Lab::In(lab.lanA, [&] {
        HzxmNetParser p;
        std::string s = serial, u = "admin", w = "pw";
        const auto t0 = Clock::now();
        r.prepare = p.Prepare(s.data(), 0, u.data(), w.data(), 0, 0);
        if (r.prepare == 1) r.start = p.StartStream();
        if (r.start == 1) {
            const auto end = t0 + 10s;
            while (Clock::now() < end && (r.videoFrames < 10 || r.audioFrames < 3)) {
                while (p.GetNextFrame()) ++r.videoFrames;
                while (p.GetNextAudioFrame()) ++r.audioFrames;
                std::this_thread::sleep_for(5ms);
            }
            r.playing = p.GetStatus() == Statue_PLAYING;
        }
        p.StopStream();
        r.stopStatus = p.GetStatus();
    }));
    vor::SetProtocolSetting(p2p::kP2pServerHost, "");

    EXPECT_EQ(r.prepare, 1);
    EXPECT_EQ(r.start, 1);
    EXPECT_TRUE(r.playing);
    EXPECT_GE(r.videoFrames, 10);
    EXPECT_GE(r.audioFrames, 3);
    EXPECT_EQ(r.stopStatus, Statue_STOPPED);
    EXPECT_EQ(p2p::ProcessNatUsers(), 0);
    // The client asked for the device through router A, the server brokered it,
    // and the device's datagrams reached LAN A straight from router B.
    EXPECT_TRUE(server->waitAny(
        [](const fakes::P2pDatagram& d) { return d.id == 1004 && d.from.sin_addr.s_addr == inet_addr(netns::kRouterAPublic); },
        0ms));
    const long punched = lab.PunchedPackets();
    // Every frame is a message of its own, so a punched path carried at least as
    // many datagrams into LAN A as frames arrived.
    EXPECT_GE(punched, r.videoFrames) << "relay forwarded " << relay->forwarded();
    EXPECT_LT(relay->forwarded(), static_cast<size_t>(punched));
    EXPECT_GE(device->count(1413), 1u);

    netns::Lab::In(lab.lanB, [&] { device.reset(); });
    netns::Lab::In(lab.pub, [&] {
        relay.reset();
        server.reset();
    });
}

}  // namespace
