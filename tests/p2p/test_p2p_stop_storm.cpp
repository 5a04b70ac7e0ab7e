// Stops of player type 11 at random points of its set-up, with a fifth of the
// datagrams lost on every UDP path: the rendezvous server drops a fifth of what
// it takes and of what it sends, the peers' direct path crosses a NAT that
// drops a fifth of what it passes, the relay (a link's fallback) a fifth of
// what it forwards, registrations and their answers among them, and the name
// server a fifth of the lookups of the rendezvous host. Seeded, so a run
// repeats its losses as far as the threads' order lets it. Every stop and
// destruction ends within the stop bound, stretched by how late the machine ran
// threads meanwhile (kit::Lateness); one that does not is told with that, and with
// VOR_STORM_STACKS=DIR the stacks of every thread while it waited (gdb) land
// in DIR. VOR_STORM_CYCLES, _PARSERS, _PERCENT (the clocks' scale), _PAUSE and
// _SEED change the run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VORudero/AllStreamParser/hzxmnet/HzxmNetParser.h"
#include "base/Log.h"
#include "base/ProtocolSettings.h"
#include "p2p/wz_nat.h"
#include "tests/fakes/HzxmNetFake.h"
#include "tests/fakes/P2pFakes.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Samples every thread's stack (gdb) once a stop has run past the bound, when a
// folder for them is given.
class StallSampler {
public:
    StallSampler(std::chrono::milliseconds after, std::string tag)
        : m_after(after), m_dir(std::getenv("VOR_STORM_STACKS") ? std::getenv("VOR_STORM_STACKS") : ""), m_tag(std::move(tag)) {
        if (!m_dir.empty()) m_thread = std::thread([this] { run(); });
    }
    ~StallSampler() {
        {
            std::lock_guard<std::mutex> lk(m_mu);
            m_done = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    void begin(const std::string& name) {
        std::lock_guard<std::mutex> lk(m_mu);
        m_name = name;
        m_since = Clock::now();
        m_stopping = true;
        m_cv.notify_all();
    }
    void end() {
        std::lock_guard<std::mutex> lk(m_mu);
        m_stopping = false;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lk(m_mu);
        while (!m_done) {
            m_cv.wait(lk, [&] { return m_done || m_stopping; });
            if (m_done) return;
            const auto since = m_since;
            if (m_cv.wait_until(lk, since + m_after, [&] { return m_done || !m_stopping || m_since != since; })) continue;
            const std::string file = m_dir + "/stall-" + m_tag + "-" + std::to_string(++m_count) + ".txt";
            const std::string cmd = "gdb -q -p " + std::to_string(::getpid()) +
                                    " -batch -ex 'thread apply all bt' > '" + file + "' 2>&1";
            const std::string name = m_name;
            lk.unlock();
            std::fprintf(stderr, "%s passed %lld ms: stacks in %s\n", name.c_str(),
                         static_cast<long long>(m_after.count()), file.c_str());
            (void)!std::system(cmd.c_str());
            lk.lock();
            // One sample per stop.
            m_cv.wait(lk, [&] { return m_done || !m_stopping || m_since != since; });
        }
    }
    const std::chrono::milliseconds m_after;
    const std::string m_dir, m_tag;
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_done = false, m_stopping = false;
    std::string m_name;
    Clock::time_point m_since;
    int m_count = 0;
    std::thread m_thread;
};

TEST(HzxmNetP2pStopStorm, EveryStopEndsWithinTheBoundAtAFifthOfTheDatagramsLost) {
    const int cycles = envInt("VOR_STORM_CYCLES", 200);
    // The client's clock and the class's pauses run at this percentage.
    const int percent = envInt("VOR_STORM_PERCENT", 20);
    const uint32_t seed = static_cast<uint32_t>(envInt("VOR_STORM_SEED", 72));
    const int maxPauseMs = envInt("VOR_STORM_PAUSE", 3000) * percent / 20;
    constexpr int kLossPercent = 20;
    constexpr const char* kServerName = "p2p.storm.test";

    kit::ScopedLimits limits{{15000, 15000, 15000, percent}};
    // What the run sets for the process, put back however it ends.
    struct Restore {
        vor::LogLevel level = vor::GetLogLevel();
        ~Restore() {
            vor::SetProtocolSetting(p2p::kP2pServerHost, "");
            p2p::SetProcessNatConfig(p2p::NatConfig{});
            vor::SetLogLevel(level);
        }
    } restore;
    vor::SetLogLevel(vor::LogLevel::Warning);  // thousands of links set up and given up
    p2p::NatConfig client;
    client.timeScale = percent / 100.0;
    client.lanInterfaces = {};
    client.localIpInterfaces = {"lo"};
    client.bindAddress = htonl(INADDR_LOOPBACK);
    // The device's client asks its server by address; the class's asks by name.
    p2p::NatConfig deviceNat = client;
    // The name server's path loses its share of the queries as well: a lost
    // query costs the system resolver's 5 s (on the run's clock) before it asks
    // again, twice at most. Its state is the lookup's own: a lookup may still
    // be under way when the test has ended.
    const auto lostQuery = std::chrono::milliseconds(envInt("VOR_STORM_LOOKUP_MS", 5000 * percent / 100));
    struct NameServer {
        std::mutex mu;
        std::mt19937 rng;
    };
    auto names = std::make_shared<NameServer>();
    names->rng.seed(seed + 3);
    client.lookup = [names, lostQuery](const std::string& host, in_addr* out) {
        if (host != kServerName) return false;
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool lost;
            {
                std::lock_guard<std::mutex> lk(names->mu);
                lost = static_cast<int>(names->rng() % 100) < kLossPercent;
            }
            if (!lost) return ::inet_pton(AF_INET, "127.0.0.1", out) == 1;
            std::this_thread::sleep_for(lostQuery);
        }
        return false;
    };
    p2p::SetProcessNatConfig(client);

    fakes::LossyConfig lossy;
    lossy.dropPercent = kLossPercent;
    lossy.registrations = true;
    lossy.seed = seed + 2;
    fakes::P2pLossyNatFake nat(lossy);  // outlives the server, which asks it
    lossy.seed = seed;
    fakes::P2pRelayFake relay(fakes::FakeOptions{}, lossy);
    fakes::P2pServerFake server;
    lossy.seed = seed + 1;
    server.setLossy(lossy);
    // The peers' direct path crosses the NAT; the relay is the fallback.
    server.mapAddresses([&nat](const sockaddr_in& a) { return nat.outside(a); });
    server.setRelay(relay.host(), relay.port());
    vor::SetProtocolSetting(p2p::kP2pServerHost, kServerName);
    vor::SetProtocolSetting(p2p::kP2pServerPort, std::to_string(server.port()));

    fakes::HzxmNetFakeConfig dc;
    dc.serverPort = server.port();
    dc.password = "pw";
    dc.streamPath = VOR_FIXTURE_DIR "/h264-cif.h264";
    dc.nat = deviceNat;
    fakes::HzxmNetFake device(fakes::FakeOptions{}, dc);
    const std::string serial = device.serial();
    ASSERT_TRUE(kit::waitFor([&] { return server.mainAddress(serial).sin_port != 0; }, 30s * kit::kSlow)) << "the device never registered";

    struct Slow {
        std::string name;
        double ms, lateMs;
    };
    std::mutex statsMutex;
    std::vector<Slow> slow;
    std::vector<double> stops;
    int prepared = 0, started = 0, framed = 0;
    // A stop or destruction, timed beside the lane's measure of lateness.
    const auto timed = [&](kit::Lateness& lateness, StallSampler& sampler, const std::string& name,
                           const std::function<void()>& stop) {
        lateness.restart();
        sampler.begin(name);
        const auto t0 = Clock::now();
        stop();
        const auto took = Clock::now() - t0;
        sampler.end();
        std::lock_guard<std::mutex> lk(statsMutex);
        stops.push_back(ms(took));
        if (took > lateness.stopBound()) slow.push_back({name, ms(took), ms(lateness.worst())});
    };
    // Each cycle stops at a point of the set-up drawn from the seed: a moment
    // into it (Prepare waiting for the client, the links, their handshakes), or
    // when Prepare has returned, when StartStream has returned (the claim
    // answered or not, no frame yet), or at the first frame. When the start
    // fails first, the stop comes then. Every fifth cycle destroys the parser
    // instead, once its start has returned.
    const auto storm = [&](int lane, int laneCycles) {
        kit::Lateness lateness;
        StallSampler sampler(kit::kStopBound, std::to_string(lane));
        std::mt19937 rng(seed + 1000u * static_cast<uint32_t>(lane));
        auto parser = std::make_unique<HzxmNetParser>();
        for (int i = 0; i < laneCycles; ++i) {
            const std::string n = " (lane " + std::to_string(lane) + ", cycle " + std::to_string(i) + ")";
            enum Point { Moment, Prepared, Started, Frame } point = static_cast<Point>(rng() % 4);
            const int momentMs = static_cast<int>(rng() % static_cast<uint32_t>(maxPauseMs + 1));
            const bool destroy = i % 5 == 4;
            std::atomic<int> reached{0};  // 1 prepared, 2 started
            std::atomic<bool> ended{false};
            std::thread starter([&] {
                std::string s = serial, u = "admin", w = "pw";
                if (parser->Prepare(s.data(), 0, u.data(), w.data(), 0, 0) == 1) {
                    reached = 1;
                    if (parser->StartStream() == 1) reached = 2;
                }
                ended = true;
            });
            const auto t0 = Clock::now();
            const auto due = [&] {
                const int r = reached.load();
                switch (point) {
                case Moment: return ended || Clock::now() - t0 >= std::chrono::milliseconds(momentMs);
                case Prepared: return r >= 1 || ended;
                case Started: return r >= 2 || ended;
                case Frame: return r >= 2 ? parser->GetNextFrame() != nullptr : ended.load();
                }
                return true;
            };
            // Until the point, or what the set-up can take at most here.
            kit::waitFor(due, std::chrono::milliseconds(40000 * percent / 100 + 5000));
            if (destroy) {
                starter.join();
                timed(lateness, sampler, "destruction" + n, [&] { parser = std::make_unique<HzxmNetParser>(); });
            } else {
                timed(lateness, sampler, "StopStream" + n, [&] { parser->StopStream(); });
                starter.join();
                // What the start did after the stop (it had not begun yet) ends too.
                timed(lateness, sampler, "StopStream again" + n, [&] { parser->StopStream(); });
            }
            std::lock_guard<std::mutex> lk(statsMutex);
            prepared += reached >= 1;
            started += reached >= 2;
            framed += point == Frame && reached >= 2;
        }
        parser.reset();
    };
    // Parsers storming side by side share the client and the link table.
    const int lanes = envInt("VOR_STORM_PARSERS", 4);
    std::vector<std::thread> threads;
    for (int lane = 1; lane < lanes; ++lane) threads.emplace_back(storm, lane, cycles / lanes);
    storm(0, cycles - (lanes - 1) * (cycles / lanes));
    for (std::thread& t : threads) t.join();

    std::vector<double> sorted = stops;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double q) { return sorted.empty() ? 0.0 : sorted[static_cast<size_t>(q * (sorted.size() - 1))]; };
    std::fprintf(stderr,
                 "%zu stops and destructions over %d cycles (%d prepared, %d started, %d stopped at a frame): p50 %.0f ms, "
                 "p99 %.0f ms, max %.0f ms; dropped: server %zu, NAT %zu, relay %zu\n",
                 stops.size(), cycles, prepared, started, framed, at(0.5), at(0.99), sorted.empty() ? 0.0 : sorted.back(),
                 server.dropped(), nat.dropped(), relay.dropped());
    for (const Slow& s : slow)
        ADD_FAILURE() << s.name << " took " << s.ms << " ms, threads meanwhile up to " << s.lateMs << " ms late";
    EXPECT_GT(started, 0) << "no session got through the losses: the storm stopped nothing live";
    EXPECT_EQ(p2p::ProcessNatUsers(), 0) << "the client stops with its last user";
}

}  // namespace
