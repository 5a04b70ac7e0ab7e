// The program started from a terminal or a session manager ends on SIGTERM,
// SIGINT and SIGHUP as Quit ends it, also once a channel plays with its sound:
// the recording in progress is finished (its movie box written), the players
// stop, and the process exits with status 0 within 2 s (about 0.8 s in a
// release build). The program runs in a process of its own
// (program_under_signals), driven up to a recording of a channel of the fake
// DVRIP device; then the row's signal goes to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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
// second there).
constexpr auto kExitBound = 2s * kit::kSlow;
// How long a device stays paused after the program's end of its connections
// (the program's grace for its devices is a second).
constexpr auto kDevicePause = 500ms;
// The Kest device's login and logout commands.
constexpr uint8_t kKestLogin = 0x18;
constexpr uint8_t kKestLogout = 0x19;

// The program in a child process: its standard output comes back on a pipe.
// Under another edition than the default it is only driven to play.
class Child {
public:
    explicit Child(const char* edition = nullptr) {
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
            execl(VOR_PROGRAM_UNDER_SIGNALS, VOR_PROGRAM_UNDER_SIGNALS, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        m_out = fdopen(out[0], "r");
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
    // Its end within the limit, as waitpid gives it; nullopt while it still runs.
    std::optional<int> end(Clock::duration limit) {
        const auto until = Clock::now() + limit;
        for (;;) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_ended = true;
                return status;
            }
            if (Clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
    }

private:
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
    bool m_ended = false;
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
    ASSERT_TRUE(status) << "still running " << kExitBound.count() << " s after " << sigabbrev_np(GetParam());
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    RecordProperty("exit_ms", static_cast<int>(took.count()));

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
    const bool ended = kit::waitFor([] { return kit::LoopbackServer::AllPeersShutDown(); }, kExitBound);
    // The device stays paused a while longer (well inside the program's grace),
    // or until the program has ended: one that does not wait for its devices
    // has ended by then.
    std::optional<int> status = program.end(kDevicePause);
    kit::LoopbackServer::ResumeAll();
    ASSERT_TRUE(ended) << "the program never ended its connections";
    if (!status) status = program.end(kExitBound);
    ASSERT_TRUE(status) << "still running " << kExitBound.count() << " s after the signal";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(fake.requests(kKestLogout).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(, ProgramSignals, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& p) { return std::string(sigabbrev_np(p.param)); });

}  // namespace
