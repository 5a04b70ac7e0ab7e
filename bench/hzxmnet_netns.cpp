// A live view of player type 11 through two NAT routers in network namespaces:
// the device peer behind one MASQUERADE router, the parser behind another, the
// rendezvous server between them, the link punched through both. Router A drops
// 0, 1 and 5 % of the datagrams between the peers (iptables statistic match).
// Prints time to first frame, the sustained media rate and the device's
// retransmission ratio; the reference, measured in the same run, is the direct
// path on loopback without routers or loss. Needs root, ip and iptables.
//   bench_hzxmnet_netns [seconds per case, default 3] [repeats, default 1]
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "VORudero/AllStreamParser/hzxmnet/HzxmNetParser.h"
#include "base/Log.h"
#include "base/ProtocolSettings.h"
#include "p2p/wz_nat.h"
#include "tests/fakes/HzxmNetFake.h"
#include "tests/fakes/P2pFakes.h"
#include "tests/parsers/NetnsLab.h"

namespace {

using Clock = std::chrono::steady_clock;

// Stays all zero with ok false when the forwarding, the login or the first frame fails.
// retransmission is a ratio, so 0.05 means 5 %; print turns it into per cent.
struct Result {
    bool ok = false;
    double firstFrameMs = 0;
    double framesPerSecond = 0;
    double kilobytesPerSecond = 0;
    double retransmission = 0;
};

// Used for the device and for the parser's process-wide settings, so both ends of a case see the
// same kind of interface. Only the loopback case sets a bind address, in network byte order.
p2p::NatConfig natConfig(bool loopback) {
    p2p::NatConfig nat;
    if (loopback) {
        nat.lanInterfaces = {};
        nat.localIpInterfaces = {"lo"};
        nat.bindAddress = htonl(INADDR_LOOPBACK);
    } else {
        nat.lanInterfaces = {"eth0"};
        nat.localIpInterfaces = {"eth0"};
    }
    return nat;
}

// Runs `fn` inside the lab's namespace `ns`, or right here without a lab.
void in(netns::Lab* lab, const std::string& ns, const std::function<void()>& fn) {
    // Callers use what fn built as soon as this returns, so fn has to be finished by then.
    if (lab)
        netns::Lab::In(ns, fn);
    else
        fn();
}

// Measures one case: server, device and parser are built in that order, since the device and the
// settings need the server's port. A null lab means everything stays on loopback.
Result run(netns::Lab* lab, double seconds) {
    std::unique_ptr<fakes::P2pServerFake> server;
    std::unique_ptr<fakes::HzxmNetFake> device;
    Result r;
    in(lab, lab ? lab->pub : "", [&] { server = std::make_unique<fakes::P2pServerFake>(); });
    if (lab && !lab->ForwardToLoopback(server->port())) return r;
    fakes::HzxmNetFakeConfig c;
    c.serverPort = server->port();
    c.password = "pw";
    c.streamPath = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264";
    c.nat = natConfig(!lab);
    in(lab, lab ? lab->lanB : "", [&] { device = std::make_unique<fakes::HzxmNetFake>(fakes::FakeOptions{}, c); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the device registers

    // These settings belong to the whole process and the previous case may have left the other
    // kind, so every run sets them before its parser exists.
    p2p::SetProcessNatConfig(natConfig(!lab));
    vor::SetProtocolSetting(p2p::kP2pServerHost, lab ? netns::kServerIp : "127.0.0.1");
    vor::SetProtocolSetting(p2p::kP2pServerPort, std::to_string(server->port()));
    in(lab, lab ? lab->lanA : "", [&] {
        HzxmNetParser p;
        std::string serial = device->serial(), user = "admin", pw = "pw";
        // The clock starts before Prepare, so the first-frame time includes the login and the
        // making of the link.
        const auto t0 = Clock::now();
        if (p.Prepare(serial.data(), 0, user.data(), pw.data(), 0, 0) != 1 || p.StartStream() != 1) {
            p.StopStream();
            return;
        }
        // Polled every millisecond, which bounds how finely the time is resolved. The frame taken
        // here is not counted in the rate below.
        while (!p.GetNextFrame()) {
            if (Clock::now() - t0 > std::chrono::seconds(30)) {
                p.StopStream();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        r.firstFrameMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // The device has been sending since before the first frame, so its counts are noted here
        // and subtracted later. With 200 fresh and 10 repeated slices now, and 1200 and 60 at the
        // end, the ratio is 50 / 1000 = 0.05.
        const auto [fresh0, again0] = device->sliceCounts();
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
        // The loop can overrun its end by a sleep, so the rates are divided by the time that
        // really passed.
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        const auto [fresh, again] = device->sliceCounts();
        p.StopStream();
        r.ok = true;
        r.framesPerSecond = frames / s;
        r.kilobytesPerSecond = bytes / 1024.0 / s;
        const long sent = fresh - fresh0, resent = again - again0;
        r.retransmission = sent > 0 ? static_cast<double>(resent) / static_cast<double>(sent) : 0;
    });
    vor::SetProtocolSetting(p2p::kP2pServerHost, "");
    // The returns inside the parser's lambda leave only the lambda, so this teardown also follows
    // a failed stream. The device goes before the server it registered with, each in the namespace
    // it was made in.
    in(lab, lab ? lab->lanB : "", [&] { device.reset(); });
    in(lab, lab ? lab->pub : "", [&] { server.reset(); });
    return r;
}

// ref is the direct run of the same repeat. 300 ms against 150 ms prints 2.00x, a slower start,
// while 20 frames/s against 25 prints 0.80x. A failed reference gives 0.00x instead of a division
// by zero.
void print(const std::string& name, const Result& r, const Result& ref) {
    if (!r.ok) {
        std::fprintf(stderr, "%-22s no stream\n", name.c_str());
        return;
    }
    std::fprintf(stderr,
                 "%-22s first frame %7.0f ms (%.2fx direct)  %6.1f frames/s (%.2fx direct)  %7.1f KiB/s  "
                 "retransmitted %5.1f %%\n",
                 name.c_str(), r.firstFrameMs, ref.firstFrameMs > 0 ? r.firstFrameMs / ref.firstFrameMs : 0,
                 r.framesPerSecond, ref.framesPerSecond > 0 ? r.framesPerSecond / ref.framesPerSecond : 0,
                 r.kilobytesPerSecond, 100.0 * r.retransmission);
}

}  // namespace

int main(int argc, char** argv) {
    std::freopen("/dev/null", "w", stdout);
    vor::SetLogLevel(vor::LogLevel::Error);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    // Zero, a negative number or text that is no number becomes one repeat.
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    // A machine that cannot run the lab ends with 0, unlike a lab that fails to build, which ends
    // with 1.
    if (const std::string why = netns::Unavailable(); !why.empty()) {
        std::fprintf(stderr, "bench_hzxmnet_netns: %s, nothing measured\n", why.c_str());
        return 0;
    }
    netns::Lab lab;
    if (!lab.Build()) {
        std::fprintf(stderr, "bench_hzxmnet_netns: cannot make the namespaces (%s)\n", lab.error().c_str());
        return 1;
    }
    for (int i = 0; i < repeats; ++i) {
        // Measured anew in each repeat, so the ratios compare runs made close together.
        const Result direct = run(nullptr, seconds);
        print("direct (loopback)", direct, direct);
        for (int loss : {0, 1, 5}) {
            // SetLoss gets a fraction, 5 becoming 0.05; dividing by the integer 100 would make
            // every case 0.
            if (!lab.SetLoss(loss / 100.0)) {
                std::fprintf(stderr, "bench_hzxmnet_netns: cannot set the loss rule\n");
                return 1;
            }
            print("two NATs " + std::to_string(loss) + " % loss", run(&lab, seconds), direct);
        }
    }
    return 0;
}
