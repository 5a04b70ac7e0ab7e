#include <cstdio>

#include "DvripFake.h"
#include "FakeDevice.h"
#include "P2pFakes.h"
#include "HzZlFake.h"
#include "KestFake.h"
#include "OwspFake.h"
#include "ZslbFake.h"

namespace fakes {

const std::vector<FakeEntry>& Fakes() {
    // One entry per protocol fake.
    static const std::vector<FakeEntry> entries = {
        {"dvrip", "DVRIP device (player type 4)",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> {
             DvripFakeConfig c;
             c.streamPath = o.streamPath;
             c.channels = o.channels;
             c.loop = true;
             c.framesPerSecond = 25;
             return std::make_unique<DvripFake>(o, c);
         }},
        {"p2p-server", "P2P rendezvous server (UDP)",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> { return std::make_unique<P2pServerFake>(o); }},
        {"p2p-relay", "P2P relay on 127.0.0.2 (UDP), also a lossy shim",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> { return std::make_unique<P2pRelayFake>(o); }},
        {"owsp", "OWSP device (player type 0)",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> {
             OwspFakeConfig c;
             c.streamPath = o.streamPath;
             c.deviceChannels = o.channels;
             c.loop = true;
             c.framesPerSecond = 25;
             return std::make_unique<OwspFake>(o, c);
         }},
        {"hzzl", "HzZl device (player type 8)",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> {
             HzZlFakeConfig c;
             c.user = o.user;
             c.password = o.password;
             c.streamPath = o.streamPath;
             c.channels = o.channels;
             c.loop = true;
             c.framesPerSecond = 25;
             return std::make_unique<HzZlFake>(o, c);
         }},
        {"kest", "Kest device (player type 13): commands on 5050 (or any free port, see KestCommandPort), media on the port shown",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> {
             KestFakeConfig c;
             c.commandPort = 5050;
             c.user = o.user;
             c.password = o.password;
             c.streamPath = o.streamPath;
             c.channels = static_cast<uint8_t>(o.channels);
             c.loop = true;
             c.framesPerSecond = 25;
             auto fake = std::make_unique<KestFake>(o, c);
             std::fprintf(stderr, "kest: command port %u\n", fake->commandPort());
             return fake;
         }},
        {"zslb", "ZSLB device (player type 1): binary commands on the port shown, MCTP on the next one (see its line)",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> {
             ZslbFakeConfig c;
             c.users = {{o.user}};
             c.loop = true;
             c.framesPerSecond = 25;
             auto fake = std::make_unique<ZslbFake>(o, c);
             std::fprintf(stderr, "zslb: MCTP port %u\n", fake->mctpPort());
             return fake;
         }},
    };
    return entries;
}

std::unique_ptr<FakeDevice> MakeFake(const std::string& name, const FakeOptions& options) {
    for (const FakeEntry& e : Fakes())
        if (e.name == name) return e.make(options);
    return nullptr;
}

}  // namespace fakes
