// A fake DVRIP device on loopback pushes a 720p stream at 4 Mbit/s and then as fast
// as it can; one parser receives it and a consumer takes frames as the decode
// thread does. Prints the sustained rate, the added latency from the device's send
// of a frame's last byte to GetNextFrame (p50/p99) and the frames lost.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "BenchStream.h"
#include "VORudero/AllStreamParser/dvrip/HzxmParser.h"
#include "tests/fakes/DvripFake.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Result {
    double mbits = 0;
    double p50ms = 0, p99ms = 0;
    long sent = 0, received = 0;
};

Result run(double bitsPerSecond, std::chrono::seconds duration) {
    fakes::FakeOptions o;
    o.password = "pw";
    fakes::DvripFakeConfig cfg;
    cfg.streamPath = bench::benchFixture();
    cfg.framesPerSecond = bitsPerSecond > 0 ? 25 : 0;
    cfg.bitsPerSecond = bitsPerSecond;
    cfg.loop = true;
    fakes::DvripFake fake(o, cfg);

    HzxmParser p;
    char addr[] = "127.0.0.1", user[] = "admin", pw[] = "pw";
    if (p.Prepare(addr, fake.port(), user, pw, 0, 0) != 1 || p.StartStream() != 1) {
        std::fprintf(stderr, "session failed, status %d\n", p.GetStatus());
        std::exit(1);
    }
    std::vector<Clock::time_point> got;
    got.reserve(200000);
    uint64_t bytes = 0;
    std::vector<char> copy;
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        while (!stop) {
            bool any = false;
            while (FrameInfo* f = p.GetNextFrame()) {
                copy.assign(f->pContent, f->pContent + f->nLength);  // as the decode thread copies
                got.push_back(Clock::now());
                bytes += f->nLength;
                any = true;
            }
            while (FrameInfo* a = p.GetNextAudioFrame()) bytes += a->nLength;
            if (!any) std::this_thread::sleep_for(200us);
        }
    });
    const auto start = Clock::now();
    std::this_thread::sleep_for(duration);
    fake.pauseStream();                // what was sent is whole; let it arrive
    std::this_thread::sleep_for(500ms);
    stop = true;
    consumer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start - 500ms).count();
    const auto sentTimes = fake.videoCompleteTimes();
    p.StopStream();

    Result r;
    r.sent = static_cast<long>(sentTimes.size());
    r.received = static_cast<long>(got.size());
    r.mbits = bytes * 8 / seconds / 1e6;
    std::vector<double> lat;
    for (size_t i = 0; i < std::min(got.size(), sentTimes.size()); ++i)
        lat.push_back(std::chrono::duration<double, std::milli>(got[i] - sentTimes[i]).count());
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
        r.p50ms = lat[lat.size() / 2];
        r.p99ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    // The protocol's own diagnostic lines go to stdout; the results to stderr.
    std::freopen("/dev/null", "w", stdout);
    const double rates[] = {4e6, 50e6, 200e6, 0};
    std::vector<Result> results;
    for (double r : rates) results.push_back(run(r, std::chrono::seconds(seconds)));
    std::fprintf(stderr, "DVRIP over loopback, one parser, 720p25 fixture, %d s each\n", seconds);
    auto line = [](const char* name, const Result& r) {
        std::fprintf(stderr, "%-12s %8.1f Mbit/s   latency p50 %7.2f ms  p99 %7.2f ms   frames sent %ld received %ld lost %ld\n",
                     name, r.mbits, r.p50ms, r.p99ms, r.sent, r.received, r.sent - r.received);
    };
    line("4 Mbit/s", results[0]);
    line("50 Mbit/s", results[1]);
    line("200 Mbit/s", results[2]);
    // As fast as the socket goes: losses here are the frame list's drop rule at work
    // when the consumer falls more than 60 frames behind.
    line("full rate", results[3]);
    return results[1].sent == results[1].received ? 0 : 1;
}
