// The program started from a terminal or a session manager ends on SIGTERM,
// SIGINT and SIGHUP as Quit ends it, also once a channel plays with its sound:
// the recording in progress is finished (its movie box written), the players
// stop, and the process exits with status 0 within 2 s (about 0.8 s in a
// release build), besides the time a busy machine keeps its threads waiting for
// a processor. The program runs in a process of its own
// (program_under_signals), driven up to a recording of a channel of the fake
// DVRIP device; then the row's signal goes to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "ProgramTestSupport.h"
#include "app/ConfigParamTool.h"
#include "base/ProtocolSettings.h"
#include "tests/fakes/KestFake.h"
#include "tests/kit/LoopbackServer.h"
#include "tests/kit/Wait.h"
#include "tests/kit/Slowdown.h"
#include "tests/player/Mp4TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program's bound from the signal to its end (the sanitizer builds run
// several times slower: tearing down the windows' GL tiles alone takes a
// second there), besides the time its threads wait for a processor.
constexpr auto kExitBound = 2s * kit::kSlow;
// However long the machine starves it, a program still running this long after
// the signal has failed: threads that keep waking one another count as
// starved for as long as the machine is busy.
constexpr auto kExitCap = 60s * kit::kSlow;
// How long a device stays paused after the program's end of its connections
// (the program's grace for its devices is a second).
constexpr auto kDevicePause = 500ms;
// The Kest device's login and logout commands.
constexpr uint8_t kKestLogin = 0x18;
constexpr uint8_t kKestLogout = 0x19;

// How long a process's threads have waited on the run queues for a processor,
// summed over every thread seen (one that ended keeps its last figure). Four
// cores running eight busy loops keep the program's end, its teardown after main
// returned above all, from the processor for seconds on end; a program that
// hangs in a wait waits for none.
class Starvation {
public:
    explicit Starvation(pid_t pid = -1) : m_tasks("/proc/" + std::to_string(pid) + "/task") {}
    void sample() {
        std::error_code error;
        for (std::filesystem::directory_iterator it(m_tasks, error), end; !error && it != end;
             it.increment(error)) {
            std::ifstream in(it->path() / "schedstat");
            long long onCpu = 0, waited = 0;
            if (in >> onCpu >> waited) {
                long long& seen = m_waitedNs[it->path().filename().string()];
                seen = std::max(seen, waited);
            }
        }
    }
    Clock::duration total() const {
        long long ns = 0;
        for (const auto& [task, waited] : m_waitedNs) ns += waited;
        return std::chrono::nanoseconds(ns);
    }

private:
    std::filesystem::path m_tasks;
    std::map<std::string, long long> m_waitedNs;
};

// The program in a child process: its standard output comes back on a pipe.
// Under another edition than the default it is only driven to play; with a
// held name, only to "Connect" (or to the step given) on a device given by
// that name.
class Child {
public:
    explicit Child(const char* edition = nullptr, const char* heldName = nullptr, const char* heldStep = nullptr) {
        int out[2];
        if (pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            // The X libraries and the GL driver leave allocations no suppression can name.
            const char* asan = getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
            // A sound device that opens without hardware.
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            if (edition) setenv("VOR_PROGRAM_EDITION", edition, 1);
            if (heldName) setenv("VOR_PROGRAM_HELD_NAME", heldName, 1);
            if (heldStep) setenv("VOR_PROGRAM_HELD_STEP", heldStep, 1);
            execl(VOR_PROGRAM_UNDER_SIGNALS, VOR_PROGRAM_UNDER_SIGNALS, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        m_out = fdopen(out[0], "r");
        m_starvation = Starvation(m_pid);
    }
    ~Child() {
        if (m_pid > 0 && !m_ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out) fclose(m_out);
    }
    pid_t pid() const { return m_pid; }
    // The next line it writes (empty when it closed its output).
    std::string line() {
        char buf[4096];
        if (!m_out || !fgets(buf, sizeof buf, m_out)) return {};
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // Whether done() held before the bound had passed, judged beside the machine:
    // the bound plus the time the child's threads waited for a processor
    // meanwhile, never past kExitCap.
    template <class Done>
    bool within(Clock::duration bound, Done&& done) {
        m_started = Clock::now();
        m_starvation.sample();
        m_starvedBefore = m_starvation.total();
        return poll(m_started, done, [&] { return std::min<Clock::duration>(bound + starved(), kExitCap); });
    }
    // Its end within the bound, judged so, as waitpid gives it; nullopt while it
    // still runs.
    std::optional<int> end(Clock::duration bound) {
        int status = 0;
        if (!within(bound, [&] { return reaped(status); })) return std::nullopt;
        return status;
    }
    // Its end within so much time on the clock, for a pause of the test's own.
    std::optional<int> endInside(Clock::duration limit) {
        int status = 0;
        if (!poll(Clock::now(), [&] { return reaped(status); }, [&] { return limit; })) return std::nullopt;
        return status;
    }
    Clock::duration starved() const { return m_starvation.total() - m_starvedBefore; }
    // The last judged wait, for a failure's message.
    std::string told() const {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        return "after " + std::to_string(duration_cast<milliseconds>(Clock::now() - m_started).count()) +
               " ms, while its threads waited " +
               std::to_string(duration_cast<milliseconds>(starved()).count()) + " ms for a processor";
    }

private:
    template <class Done, class Limit>
    bool poll(Clock::time_point from, Done&& done, Limit&& limit) {
        for (;;) {
            m_starvation.sample();  // before done(): a reaped child's figures are gone
            if (done()) return true;
            if (Clock::now() - from > limit()) return done();
            std::this_thread::sleep_for(5ms);
        }
    }
    bool reaped(int& status) {
        if (m_ended || waitpid(m_pid, &status, WNOHANG) != m_pid) return m_ended;
        m_ended = true;
        return true;
    }

    pid_t m_pid = -1;
    FILE* m_out = nullptr;
    bool m_ended = false;
    Starvation m_starvation;
    Clock::time_point m_started;
    Clock::duration m_starvedBefore{};
};

class ProgramSignals : public testing::TestWithParam<int> {};

TEST_P(ProgramSignals, EndTheRecordingAndExitZero) {
    const auto fake = guitest::loopingDvripDevice();
    apptest::TempHome home("vZavikSuper");  // the child's home too
    guitest::writeOneDeviceList(fake->port());

    Child program;
    ASSERT_GT(program.pid(), 0);
    const std::string said = program.line();
    ASSERT_EQ(said.rfind("recording ", 0), 0u) << said;
    const std::string file = said.substr(10);

    const auto sent = Clock::now();
    ASSERT_EQ(kill(program.pid(), GetParam()), 0);
    const std::optional<int> status = program.end(kExitBound);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    ASSERT_TRUE(status) << "still running " << program.told() << " (" << sigabbrev_np(GetParam()) << ")";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    RecordProperty("exit_ms", static_cast<int>(took.count()));
    RecordProperty("starved_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(program.starved()).count()));

    // The file is whole: the mdat box reaches the movie box, and ffprobe reads its pictures.
    const mp4test::Bytes bytes = mp4test::readFile(file);
    const auto moov = mp4test::find(bytes, "moov");
    ASSERT_TRUE(moov) << file;
    EXPECT_EQ(mp4test::be32(bytes, 28), moov->offset - 28);
    const std::string probed = mp4test::probe(file);
    const size_t at = probed.find("nb_read_frames=");
    ASSERT_NE(at, std::string::npos) << probed;
    EXPECT_GE(std::atoi(probed.c_str() + at + 15), 1) << probed;
}

// Quitting while a channel plays: the stop's messages go out back to back, and
// the device answers each before it reads the next. Its answers come after the
// program has handed the messages over; had the program ended by then, its
// closed sockets would answer them with resets, and the device would lose the
// logout behind them. The device reads one message at a time and drops a
// connection at a reset, and is paused from the signal until the program has
// ended its side of every connection.
TEST(ProgramExit, TheDeviceTakesTheLogoutOfAChannelPlayingAtTheQuit) {
    fakes::FakeOptions options;
    options.user = "admin";
    options.password = "pw";
    fakes::KestFakeConfig config;
    config.user = "admin";
    config.password = "pw";
    config.streamPath = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264";
    config.loop = true;
    config.channels = 1;
    fakes::KestFake fake(options, config);
    apptest::TempHome home("KEST");  // the child's home too
    guitest::writeOneDeviceList(fake.port(), 1);
    ConfigParamTool::settings()->setText(vor::kKestCommandPort, QString::number(fake.commandPort()));
    ASSERT_TRUE(ConfigParamTool::settings()->sync());

    kit::OneAtATimeDevices devices;
    Child program("KEST");
    ASSERT_GT(program.pid(), 0);
    ASSERT_EQ(program.line(), "playing");
    ASSERT_TRUE(fake.waitRequests(kKestLogin, 1));
    kit::LoopbackServer::PauseAll();
    ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
    const bool ended = program.within(kExitBound, [] { return kit::LoopbackServer::AllPeersShutDown(); });
    // The device stays paused a while longer (well inside the program's grace),
    // or until the program has ended: one that does not wait for its devices
    // has ended by then.
    std::optional<int> status = program.endInside(kDevicePause);
    kit::LoopbackServer::ResumeAll();
    ASSERT_TRUE(ended) << "the program never ended its connections: " << program.told();
    if (!status) status = program.end(kExitBound);
    ASSERT_TRUE(status) << "still running " << program.told();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(fake.requests(kKestLogout).size(), 1u);
}

// A device given by a name whose name server never answers (a recorder at home
// under a dynamic name, the laptop's network gone): the program ends on the
// signal while the live page's "Connect" or the playback page's "Search" waits
// for the name, as fast as it does otherwise, and exits with the lookup still
// held; the device never hears from it. A program that waited for the resolver
// would end only once the name server gave up (here the held lookup's own
// limit, then a session with the device).
class ProgramExitWhileLookingUp : public testing::TestWithParam<const char*> {};

TEST_P(ProgramExitWhileLookingUp, EndsWithTheNameStillHeld) {
    const auto fake = guitest::loopingDvripDevice();
    apptest::TempHome home("vZavikSuper");  // the child's home too
    guitest::writeOneDeviceList(fake->port(), 2, "recorder.home.test");

    Child program(nullptr, "recorder.home.test", GetParam());
    ASSERT_GT(program.pid(), 0);
    ASSERT_EQ(program.line(), "looking up");
    const auto sent = Clock::now();
    ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
    const std::optional<int> status = program.end(kExitBound);
    ASSERT_TRUE(status) << "still running " << program.told();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(fake->logins(), 0);
    RecordProperty("exit_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()));
}

INSTANTIATE_TEST_SUITE_P(, ProgramExitWhileLookingUp, testing::Values("connect", "search"),
                         [](const testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

INSTANTIATE_TEST_SUITE_P(, ProgramSignals, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& p) { return std::string(sigabbrev_np(p.param)); });

}  // namespace
