// A live view of player type 11 over P2P links on loopback: the fake rendezvous
// server, the device peer streaming a CIF fixture at 25 pictures a second, and
// the parser. Prints time to first frame, the sustained media rate and the
// device's retransmission ratio for the direct path and for the relay path
// dropping 0, 1 and 5 % of the datagrams (the relay is the lossy shim). The
// direct path, measured in the same run, is the reference.
//   bench_hzxmnet_link [seconds per case, default 3]
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "VORudero/AllStreamParser/hzxmnet/HzxmNetParser.h"
#include "base/Log.h"
#include "base/ProtocolSettings.h"
#include "p2p/wz_nat.h"
#include "tests/fakes/HzxmNetFake.h"
#include "tests/fakes/P2pFakes.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    bool ok = false;
    double firstFrameMs = 0;
    double framesPerSecond = 0;
    double kilobytesPerSecond = 0;
    double retransmission = 0;
};

Result run(int dropPercent, bool relay, double seconds) {
    p2p::NatConfig nat;
    nat.lanInterfaces = {};
    nat.localIpInterfaces = {"lo"};
    nat.bindAddress = htonl(INADDR_LOOPBACK);
    p2p::SetProcessNatConfig(nat);
    fakes::P2pServerFake server;
    std::unique_ptr<fakes::P2pRelayFake> shim;
    if (relay) {
        fakes::LossyConfig lossy;
        lossy.seed = 7;
        lossy.dropPercent = dropPercent;
        shim = std::make_unique<fakes::P2pRelayFake>(fakes::FakeOptions{}, lossy);
        server.misreport("127.0.0.3", 9);  // no direct path
        server.setRelay(shim->host(), shim->port());
    }
    vor::SetProtocolSetting(p2p::kP2pServerHost, "127.0.0.1");
    vor::SetProtocolSetting(p2p::kP2pServerPort, std::to_string(server.port()));
    fakes::HzxmNetFakeConfig c;
    c.serverPort = server.port();
    c.password = "pw";
    c.streamPath = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264";
    c.nat = nat;
    fakes::HzxmNetFake device({}, c);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the device registers

    Result r;
    HzxmNetParser p;
    std::string serial = device.serial(), user = "admin", pw = "pw";
    const auto t0 = Clock::now();
    if (p.Prepare(serial.data(), 0, user.data(), pw.data(), 0, 0) != 1 || p.StartStream() != 1) {
        p.StopStream();
        return r;
    }
    while (!p.GetNextFrame()) {
        if (Clock::now() - t0 > std::chrono::seconds(30)) {
            p.StopStream();
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.firstFrameMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    size_t frames = 0, bytes = 0;
    while (Clock::now() < end) {
        while (FrameInfo* f = p.GetNextFrame()) {
            ++frames;
            bytes += f->nLength;
        }
        while (p.GetNextAudioFrame()) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    const auto [fresh, again] = device.sliceCounts();
    p.StopStream();
    r.ok = true;
    r.framesPerSecond = frames / s;
    r.kilobytesPerSecond = bytes / 1024.0 / s;
    r.retransmission = fresh > 0 ? static_cast<double>(again) / static_cast<double>(fresh) : 0;
    return r;
}

void print(const char* name, const Result& r, const Result& ref) {
    if (!r.ok) {
        std::fprintf(stderr, "%-18s no stream\n", name);
        return;
    }
    std::fprintf(stderr, "%-18s first frame %7.0f ms  %6.1f frames/s (%.2fx direct)  %7.1f KiB/s  retransmitted %5.1f %%\n",
                 name, r.firstFrameMs, r.framesPerSecond, ref.framesPerSecond > 0 ? r.framesPerSecond / ref.framesPerSecond : 0,
                 r.kilobytesPerSecond, 100.0 * r.retransmission);
}

}  // namespace

int main(int argc, char** argv) {
    std::freopen("/dev/null", "w", stdout);
    vor::SetLogLevel(vor::LogLevel::Error);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const Result direct = run(0, false, seconds);
    print("direct", direct, direct);
    for (int drop : {0, 1, 5}) {
        const Result r = run(drop, true, seconds);
        const std::string name = "relay " + std::to_string(drop) + " % loss";
        print(name.c_str(), r, direct);
    }
    return 0;
}
