/*
 * Keeps the table that maps protocol names to factory functions and builds fakes from it. A
 * factory receives the common FakeOptions, copies what its protocol needs into that fake's own
 * config, and returns the new fake behind the FakeDevice interface. MakeFake searches the table by
 * name and runs the matching factory, so a new protocol becomes reachable by adding an entry.
 * Where a client needs a port or key beyond the one port() gives, the factory prints it to stderr.
 * Describe is separate from the table: it turns a PlaybackStart into text.
 */
#include <cstdio>

#include "BxsFake.h"
#include "DvripFake.h"
#include "FakeDevice.h"
#include "SdvrFake.h"
#include "P2pFakes.h"
#include "PlatformFake.h"
#include "PlatformFakeManage.h"
#include "PlatformFakeAccount.h"
#include "PlatformFakeKtpw.h"
#include "HzxmNetFake.h"
#include "HzZlFake.h"
#include "KestFake.h"
#include "OwspFake.h"
#include "QhkjFake.h"
#include "QqzmFake.h"
#include "QvspFake.h"
#include "RmFake.h"
#include "ZslbFake.h"
#include "ZsxwFake.h"

namespace fakes {

// The table is a function-local static, built on the first call and shared by later ones; the
// language makes that first build happen once even when threads race. The lambdas capture nothing,
// so building the table starts no fake and opens no port.
const std::vector<FakeEntry>& Fakes() {
    // One entry per protocol fake.
    static const std::vector<FakeEntry> entries = {
        {"dvrip", "DVRIP device (player type 4)",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> {
             DvripFakeConfig c;
             c.streamPath = o.streamPath;
             c.channels = o.channels;
             // A looping stream at 25 frames a second suits a fake that is run by hand: it goes on
             // for as long as somebody watches.
             c.loop = true;
             c.framesPerSecond = 25;
             return std::make_unique<DvripFake>(o, c);
         }},
        {"p2p-server", "P2P rendezvous server (UDP)",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> { return std::make_unique<P2pServerFake>(o); }},
        {"hzxmnet", "DVRIP device over P2P (player type 11): its own rendezvous server on the port shown, serial HZXMNET0001",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> {
             HzxmNetFakeConfig c;
             c.channels = o.channels;
             return std::make_unique<HzxmNetFake>(o, c);
         }},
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
             // The credentials must be copied here. HzZlFake's constructor takes the port from the
             // options, and the stream path when the config has none, but ignores their user and
             // password.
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
             // The narrowing keeps the low eight bits: 255 channels stay 255, while 256 would
             // become 0.
             c.channels = static_cast<uint8_t>(o.channels);
             c.loop = true;
             c.framesPerSecond = 25;
             auto fake = std::make_unique<KestFake>(o, c);
             // The command port is asked from the finished fake, not taken from the config,
             // because a free port may have been used in place of 5050.
             std::fprintf(stderr, "kest: command port %u\n", fake->commandPort());
             // Moving the derived pointer into unique_ptr<FakeDevice> relies on FakeDevice's
             // virtual destructor: the caller deletes the fake through the base type.
             return fake;
         }},
        {"zslb", "ZSLB device (player type 1): binary commands on the port shown, MCTP on the next one (see its line)",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> {
             ZslbFakeConfig c;
             // One user entry is made, from the user name alone; the password travels solely in
             // the options passed to the constructor.
             c.users = {{o.user}};
             c.loop = true;
             c.framesPerSecond = 25;
             auto fake = std::make_unique<ZslbFake>(o, c);
             std::fprintf(stderr, "zslb: MCTP port %u\n", fake->mctpPort());
             return fake;
         }},
        {"rm", "RM device (player type 3): live view, playback, record search, PTZ and channel settings on one port",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> {
             RmFakeConfig c;
             c.streamPath = o.streamPath;
             c.loop = true;
             c.framesPerSecond = 25;
             return std::make_unique<RmFake>(o, c);
         }},
        {"qhkj", "Qhkj device (player type 14): live video with IMA ADPCM audio, record search, playback and PTZ",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> {
             QhkjFakeConfig c;
             c.user = o.user;
             c.password = o.password;
             c.streamPath = o.streamPath;
             // The cast turns a negative channel count into a huge unsigned one, so the option has
             // to be zero or more.
             c.announceChannels = static_cast<uint32_t>(o.channels);
             c.loop = true;
             c.framesPerSecond = 25;
             // The read sits inside the lambda, so the fixture is needed when a qhkj fake is made,
             // not when the table is built or another fake is chosen.
             c.audioCodes = kit::ReadFixture("tone-440.ima");
             // Two records that touch: the second begins at 1367403000, where the first ends, and
             // each spans 600.
             c.records = {{1, 1367402400, 1367403000}, {2, 1367403000, 1367403600}};
             return std::make_unique<QhkjFake>(o, c);
         }},
        {"qqzm", "QQZM device (player type 16): set QqzmLoginKey to the key shown",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> {
             QqzmFakeConfig c;
             // An empty password option means "not given" and leaves the default of the config in
             // place.
             if (!o.password.empty()) c.password = o.password;
             c.loop = true;
             c.framesPerSecond = 25;
             std::fprintf(stderr, "qqzm: login key %s\n", c.keyHex.c_str());
             return std::make_unique<QqzmFake>(o, c);
         }},
        {"bxs", "BXS login server (player type 15) on the port shown, registration server on the next one (see its line)",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> {
             BxsFakeConfig c;
             c.user = o.user;
             c.password = o.password;
             c.loop = true;
             c.framesPerSecond = 25;
             auto fake = std::make_unique<BxsFake>(o, c);
             // Printed after construction, since the ports are known once the fake has its
             // servers.
             std::fprintf(stderr, "bxs: set BxsLoginServerHost 127.0.0.1, BxsLoginServerPort %u, registration port %u\n",
                          fake->port(), fake->registrationPort());
             return fake;
         }},
        {"sdvr", "SDVR device (player type 2): control, live and playback connections on the port shown",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> {
             SdvrFakeConfig c;
             c.user = o.user;
             c.password = o.password;
             c.streamPath = o.streamPath;
             c.channels = static_cast<uint8_t>(o.channels);
             c.loop = true;
             c.framesPerSecond = 25;
             return std::make_unique<SdvrFake>(o, c);
         }},
        {"zsxw", "ZSXW device (player type 6): control on the port shown, program-stream media on the port in its device information; password digits only (default 1234)",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> {
             ZsxwFakeConfig c;
             // Assigning an empty option would wipe out the default password that the entry's
             // description promises.
             if (!o.password.empty()) c.password = o.password;
             c.streamPath = o.streamPath;
             // A signed byte holds up to 127 channels; 128 would turn into -128.
             c.channels = static_cast<int8_t>(o.channels);
             c.loop = true;
             c.framesPerSecond = 25;
             return std::make_unique<ZsxwFake>(o, c);
         }},
        {"qvsp", "QVSP streaming media server: any login word, any ACQID; streams after the channel request",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> {
             QvspFakeConfig c;
             c.streamPath = o.streamPath;
             // This config has a separate switch for streaming, set here beside the path.
             c.stream = true;
             c.loop = true;
             c.framesPerSecond = 25;
             return std::make_unique<QvspFake>(o, c);
         }},
        {"platform", "monitoring platform (transaction protocol): echoes heartbeats; answers the calls of the handler sets installed here",
         [](const FakeOptions& o) -> std::unique_ptr<FakeDevice> {
             // The fake is made before its handlers because they are installed on it, and the
             // sample management state is built from the port it got.
             auto fake = std::make_unique<PlatformFake>(o);
             {
                 // Account, device tree and node information: user and password from the options.
                 PlatformAccountConfig account = PlatformAccount::Demo();
                 // The demo account stays in force for whichever of the two options is empty, so
                 // user and password can be overridden one at a time.
                 if (!o.user.empty()) account.user = o.user;
                 if (!o.password.empty()) account.password = o.password;
                 PlatformAccount::Install(*fake, std::make_shared<PlatformAccount>(account));
             }
             // Management calls, with a sample of devices and their connection parameters.
             InstallManageHandlers(*fake, SampleManageState(fake->port()));
             // KTPW cameras: login and every camera request answered with 0; a few
             // frames follow each live or back play.
             {
                 PlatformKtpwConfig ktpw;
                 ktpw.framesOnPlay = 25;
                 PlatformKtpw::Install(*fake, std::make_shared<PlatformKtpw>(ktpw));
             }
             return fake;
         }},
    };
    return entries;
}

// Names are compared exactly, case included, and the first match wins, so a duplicate name further
// down the table would never be reached. An unknown name gives null, which the caller has to test
// before use.
std::unique_ptr<FakeDevice> MakeFake(const std::string& name, const FakeOptions& options) {
    for (const FakeEntry& e : Fakes())
        if (e.name == name) return e.make(options);
    return nullptr;
}

// For example, a start named a.264 on channel 0, beginning at {2013, 5, 20, 13, 10, 8} with no
// end, reads: "a.264" channel 0 from 2013-05-20 13:10:08 to -
std::string Describe(const PlaybackStart& start) {
    auto moment = [](const PlaybackStart::Moment& m) {
        std::string t;
        for (size_t i = 0; i < m.size(); ++i) {
            // An unset part is dropped together with its separator, so a moment that has just year
            // and month prints as 2013-05.
            if (m[i] == PlaybackStart::kUnset) continue;
            // Sixteen bytes are enough for the widest part: a separator, the eleven characters of
            // the lowest int and the final zero.
            char part[16];
            // The index picks the separator: none before the year, a dash before month and day, a
            // space before the hour, a colon before minute and second.
            std::snprintf(part, sizeof part, i == 0 ? "%d" : i < 3 ? "-%02d" : i == 3 ? " %02d" : ":%02d", m[i]);
            t += part;
        }
        return t.empty() ? std::string("-") : t;
    };
    // A name that is present but empty prints as a pair of quotes, which keeps it distinct from a
    // start that carried no name.
    std::string s = start.name ? "\"" + *start.name + "\"" : std::string("(no name)");
    if (start.channel != PlaybackStart::kUnset) s += " channel " + std::to_string(start.channel);
    return s + " from " + moment(start.begin) + " to " + moment(start.end);
}

}  // namespace fakes
