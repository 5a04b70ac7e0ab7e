// Soak: the program's live view with 16 channels from fake devices of several
// protocols for a fixed time, 4 of them recording to MP4 and audio on the
// selected tile, while devices drop (the fake's process is killed) and come back
// on the same port a few seconds later. Every few seconds it prints the process's
// resident memory, threads and open descriptors and the pictures each tile got;
// at the end a summary.
//
// Fails (exit 1) on growth after warm-up or on a device that did not recover:
// - warm-up: the first 20 % of the run (at least one sample interval);
// - memory: the least-squares slope of resident memory over the samples after
//   warm-up above --max-slope MB/min (default 1.0);
// - threads, descriptors: the smallest count over the last quarter of the
//   samples after warm-up above the largest count seen during warm-up (a leak
//   keeps the tail up; one reconnect caught in a sample does not);
// - recovery: within --recover seconds (default 60) of a dropped device coming
//   back, each of its tiles has been handed 10 more pictures.
// Exit 2: the window or the GL tiles could not be set up.
//
// The fakes run in child processes: the figures are the program's alone.
// Frames lost: each tile's pictures are matched to the fixture's access units by
// their bytes; a jump forward in the looping stream counts the frames skipped
// (counting restarts when a device drops and when it returns). Pictures whose
// bytes were not found (a protocol that hands over the frame differently) count
// as unmatched and as the frame after the last one.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" bench_soak [--minutes 30 | --seconds N]
//       [--sample 10] [--drop-every 20] [--down 5] [--recover 60] [--max-slope 1.0]
//       [--record-seconds 60] [--log FILE] [--no-drops] [--no-record]
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMainWindow>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BenchStream.h"
#include "LiveMeasure.h"
#include "LiveWindow.h"
#include "base/ProtocolSettings.h"
#include "VORudero/AllStreamParser/StatusCodes.h"
#include "VORudero/OpenDisplay.h"
#include "VORudero/VORudero.h"
#include "app/ConfigParamTool.h"
#include "app/DisplayManager.h"
#include "app/FilePathManager.h"
#include "app/LiveViewController.h"
#include "host/Allocator.h"
#include "app/QVSAppDelegate.h"
#include "host/GuiThread.h"
#include "tests/fakes/FakeDevice.h"
#include "tests/fakes/KestFake.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTiles = 16;
constexpr int kAudioTile = 0;
constexpr std::array<int, 4> kRecordTiles = {0, 4, 6, 12};
constexpr uint64_t kRecoveredPictures = 10;

struct Options {
    double seconds = 30 * 60;
    double sampleEvery = 10;
    double dropEvery = 20;
    double downFor = 5;
    double recoverWithin = 60;
    double maxSlopeMbPerMin = 1.0;
    int recordSeconds = 60;
    bool drops = true, record = true;  // off: to tell a growth's source apart
    std::string log;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        auto number = [&] { return std::atof(argv[++i]); };
        if (a == "--minutes" && hasValue) o.seconds = 60 * number();
        else if (a == "--seconds" && hasValue) o.seconds = number();
        else if (a == "--sample" && hasValue) o.sampleEvery = number();
        else if (a == "--drop-every" && hasValue) o.dropEvery = number();
        else if (a == "--down" && hasValue) o.downFor = number();
        else if (a == "--recover" && hasValue) o.recoverWithin = number();
        else if (a == "--max-slope" && hasValue) o.maxSlopeMbPerMin = number();
        else if (a == "--record-seconds" && hasValue) o.recordSeconds = int(number());
        else if (a == "--log" && hasValue) o.log = argv[++i];
        else if (a == "--no-drops") o.drops = false;
        else if (a == "--no-record") o.record = false;
        else return false;
    }
    return o.seconds > 0 && o.sampleEvery > 0 && o.dropEvery > 0 && o.recordSeconds > 0;
}

int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// A CIF stream of 10 s with a key frame every 2 s: long enough that a skipped
// frame shows as a jump, light enough for 16 decoders in a sanitizer build.
bool makeStream(const std::string& path) {
    const std::string raw = path + ".raw";
    const std::string cmd =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'testsrc2=size=352x288:rate=25' -frames:v 250 "
        "-c:v libx264 -pix_fmt yuv420p -profile:v high -bf 0 -g 50 "
        "-x264-params 'threads=1:sliced-threads=0:scenecut=0' -bsf:v filter_units=remove_types=6 -f h264 '" +
        raw + "'";
    if (std::system(cmd.c_str()) != 0) return false;
    // Every NAL unit behind a 4-byte start code, as the devices send it.
    const kit::Bytes in = bench::readFile(raw);
    std::remove(raw.c_str());
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= in.size(); ++i)
        if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1) starts.push_back(i + 3);
    kit::Bytes out;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : in.size();
        while (end > starts[k] && in[end - 1] == 0) --end;
        const uint8_t sc[4] = {0, 0, 0, 1};
        out.insert(out.end(), sc, sc + 4);
        out.insert(out.end(), in.begin() + long(starts[k]), in.begin() + long(end));
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    return std::fclose(f) == 0 && ok && !out.empty();
}

// One fake device, served by a child process of this program (--serve) so that
// the figures are the program's alone: the fakes keep what they sent for their
// tests. Dropping kills the child (the kernel closes its connections, as when
// a device loses power); bringing it back starts a new one on the same port(s).
std::unique_ptr<fakes::FakeDevice> makeFake(const std::string& protocol, const fakes::FakeOptions& options,
                                            uint16_t commandPort) {
    if (protocol != "kest") return fakes::MakeFake(protocol, options);
    fakes::KestFakeConfig c;
    c.commandPort = commandPort;
    c.user = options.user;
    c.password = options.password;
    c.streamPath = options.streamPath;
    c.channels = 4;
    c.loop = true;
    c.framesPerSecond = 25;
    return std::make_unique<fakes::KestFake>(options, c);
}

// The child: serves one fake until its parent goes (stdin ends) or kills it.
int serve(int argc, char** argv) {
    // Descriptors inherited from the parent (its players' sockets among them)
    // must not keep the parent's connections open.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 8) return 2;
    fakes::FakeOptions o;
    const std::string protocol = argv[2];
    o.port = static_cast<uint16_t>(std::atoi(argv[3]));
    const auto commandPort = static_cast<uint16_t>(std::atoi(argv[4]));
    o.streamPath = argv[5];
    o.user = argv[6];
    o.password = argv[7];
    o.channels = 4;
    std::unique_ptr<fakes::FakeDevice> fake = makeFake(protocol, o, commandPort);
    if (!fake || fake->port() == 0) return 1;
    const uint16_t command = protocol == "kest" ? static_cast<fakes::KestFake*>(fake.get())->commandPort() : 0;
    std::printf("%u %u\n", fake->port(), command);
    std::fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    _exit(0);  // no clean-up: the parent is gone or the run is over
}

struct Device {
    std::string protocol;
    int playerType = 0;
    std::vector<int> tiles;     // the tiles it feeds
    std::vector<int> channels;  // the channel each of them plays
    fakes::FakeOptions options;
    uint16_t commandPort = 0;  // Kest's command port
    pid_t child = -1;
    int toChild = -1;  // the child's stdin: closing it ends the child

    int drops = 0, recoveries = 0;
    bool down = false;
    bool awaiting = false;  // back, not yet recovered
    double downAt = 0, upAt = 0;
    std::vector<uint64_t> picturesAtUp;
    std::vector<double> recoverySeconds;
    std::vector<double> failedAt;  // drops that did not recover in time (time of return)

    bool bringUp() {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]), close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string port = std::to_string(options.port), command = std::to_string(commandPort);
        const char* args[] = {"bench_soak", "--serve", protocol.c_str(), port.c_str(), command.c_str(),
                              options.streamPath.c_str(), options.user.c_str(), options.password.c_str(), nullptr};
        const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, const_cast<char**>(args), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (spawned != 0) {
            close(in[1]), close(out[0]);
            child = -1;
            return false;
        }
        toChild = in[1];
        // Its ports, within 10 s.
        char line[64] = {};
        size_t got = 0;
        pollfd p{out[0], POLLIN, 0};
        while (got + 1 < sizeof line && !std::memchr(line, '\n', got) && poll(&p, 1, 10000) > 0) {
            const ssize_t n = read(out[0], line + got, sizeof line - 1 - got);
            if (n <= 0) break;
            got += size_t(n);
        }
        close(out[0]);
        unsigned media = 0, cmd = 0;
        if (std::sscanf(line, "%u %u", &media, &cmd) != 2 || media == 0) {
            drop();
            return false;
        }
        options.port = static_cast<uint16_t>(media);
        commandPort = static_cast<uint16_t>(cmd);
        return true;
    }
    void drop() {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            child = -1;
        }
        if (toChild >= 0) close(toChild);
        toChild = -1;
    }
    ~Device() { drop(); }
};

// What a tile's player handed over, matched to the fixture.
struct Track {
    std::mutex mutex;
    int last = -1;
    uint64_t matched = 0, unmatched = 0, lost = 0;
};

struct Sample {
    double t;
    double rssMb;
    int threads, fds;
    double heapMb = 0, heldMb = 0;
};

// Bytes the allocator has handed out and not had back, and what it holds from
// the system: beside resident memory they tell live allocations from memory the
// allocator keeps for reuse (0 under ASan).
double heapInUseMb() {
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}
double heapHeldMb() {
    const struct mallinfo2 m = mallinfo2();
    return double(m.arena + m.hblkhd) / (1024.0 * 1024.0);
}

double slopePerMinute(const std::vector<Sample>& s, size_t from, double Sample::*value = &Sample::rssMb) {
    const size_t n = s.size() - from;
    if (n < 2) return 0;
    double mt = 0, mr = 0;
    for (size_t i = from; i < s.size(); ++i) mt += s[i].t, mr += s[i].*value;
    mt /= n, mr /= n;
    double num = 0, den = 0;
    for (size_t i = from; i < s.size(); ++i) {
        num += (s[i].t - mt) * (s[i].*value - mr);
        den += (s[i].t - mt) * (s[i].t - mt);
    }
    return den > 0 ? 60 * num / den : 0;
}

bool validMp4(const std::string& path) {
    const std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 '" + path +
                            "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, p) != nullptr;
    return pclose(p) == 0 && read && std::strncmp(line, "h264", 4) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return serve(argc, argv);
    host::tuneAllocator();  // as the program does
    Options opt;
    if (!parse(argc, argv, opt)) {
        std::fprintf(stderr,
                     "usage: bench_soak [--minutes N | --seconds N] [--sample S] [--drop-every S] [--down S] "
                     "[--recover S] [--max-slope MB/min] [--record-seconds S] [--log FILE]\n");
        return 2;
    }
    QTemporaryDir home;
    if (opt.log.empty()) opt.log = "/tmp/vor-soak-" + std::to_string(getpid()) + ".log";
    // Figures to the terminal; the program's own lines (and any sanitizer report) to the log.
    FILE* out = fdopen(dup(STDOUT_FILENO), "w");
    setvbuf(out, nullptr, _IOLBF, 0);
    if (!std::freopen(opt.log.c_str(), "w", stdout) || !std::freopen(opt.log.c_str(), "a", stderr)) {
        std::fprintf(out, "cannot write %s\n", opt.log.c_str());
        return 2;
    }
    setenv("HOME", qPrintable(home.path()), 1);
    setenv("XDG_DATA_HOME", qPrintable(home.path() + "/data"), 1);
    setenv("XDG_CONFIG_HOME", qPrintable(home.path() + "/config"), 1);
    // An audio device that opens without a sound card, so the selected tile's
    // output really runs.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    QApplication app(argc, argv);
    host::installGuiThreadQueue();
    ConfigParamTool::setAppName("vZavikSuper");
    ConfigParamTool::setMaxSecondRecord(opt.recordSeconds);

    const std::string streamPath = home.path().toStdString() + "/soak-cif.h264";
    if (!makeStream(streamPath)) {
        std::fprintf(out, "cannot make the stream with ffmpeg\n");
        return 2;
    }
    const bench::FrameIndex index(bench::readFile(streamPath));

    // 15 devices for 16 tiles: the Kest device serves two channels.
    std::vector<std::unique_ptr<Device>> devices;
    auto add = [&](const char* protocol, int type, std::vector<int> tiles, std::vector<int> channels) {
        auto d = std::make_unique<Device>();
        d->protocol = protocol;
        d->playerType = type;
        d->tiles = std::move(tiles);
        d->channels = std::move(channels);
        d->options.streamPath = streamPath;
        d->options.user = "admin";
        d->options.password = "1234";  // digits: one password every protocol takes
        d->options.channels = 4;
        devices.push_back(std::move(d));
    };
    // Every device is 127.0.0.1, so recordings land in one folder per channel
    // number: the recording tiles play channels 1 to 4 (0 to 3 on the wire).
    add("dvrip", PLAYER_HZXM, {0}, {0});
    add("dvrip", PLAYER_HZXM, {1}, {0});
    add("dvrip", PLAYER_HZXM, {2}, {0});
    add("dvrip", PLAYER_HZXM, {3}, {0});
    add("owsp", PLAYER_OWSP, {4}, {1});
    add("owsp", PLAYER_OWSP, {5}, {0});
    add("hzzl", PLAYER_HZZL, {6}, {2});
    add("hzzl", PLAYER_HZZL, {7}, {0});
    add("kest", PLAYER_KEST, {8, 9}, {0, 1});
    add("rm", PLAYER_RM, {10}, {0});
    add("rm", PLAYER_RM, {11}, {0});
    add("qhkj", PLAYER_QHKJ, {12}, {3});
    add("qhkj", PLAYER_QHKJ, {13}, {0});
    add("sdvr", PLAYER_HB, {14}, {0});
    add("zsxw", PLAYER_ZSXW, {15}, {0});
    std::array<Device*, kTiles> deviceOfTile{};
    std::array<int, kTiles> channelOfTile{};
    for (auto& d : devices) {
        if (!d->bringUp()) {
            std::fprintf(out, "fake %s did not start\n", d->protocol.c_str());
            return 2;
        }
        for (size_t c = 0; c < d->tiles.size(); ++c) {
            deviceOfTile[d->tiles[c]] = d.get();
            channelOfTile[d->tiles[c]] = d->channels[c];
        }
    }
    for (auto& d : devices)
        if (d->protocol == "kest") vor::SetProtocolSetting(vor::kKestCommandPort, std::to_string(d->commandPort));

    QVSAppDelegate delegate;
    LiveViewController* live = bench::openLivePage(delegate, kTiles, out);
    if (!live) return 2;
    std::map<const OpenDisplay*, int> tileIndex;
    for (int i = 0; i < kTiles; ++i) tileIndex[live->displayManager()->displayAtChannel(i)] = i;
    if (!live->displayManager()->displayAtChannel(0)->isValid()) {
        std::fprintf(out, "no GL tiles (is there an X server?)\n");
        return 2;
    }

    // Players of each tile's protocol. The page asks for a player while it
    // starts a tile; during set-up that tile is the one being started, later (a
    // restart from the status poll, one tile at a time on the GUI thread) it is
    // the one tile whose slot is empty.
    std::array<Track, kTiles> tracks;
    int startingTile = -1;
    live->setPlayerFactory([&](int) -> std::shared_ptr<VORudero> {
        int at = startingTile;
        if (at < 0)
            for (int i = 0; i < kTiles && at < 0; ++i)
                if (!live->playerAt(i)) at = i;
        if (at < 0) return nullptr;
        auto p = VORudero::create(deviceOfTile[at]->playerType);
        VORudero* raw = p.get();
        p->setFrameObserver([&, raw](const VORudero::FrameHandOff& h) {
            const std::shared_ptr<OpenDisplay> d = raw->openDisplay();
            const auto it = tileIndex.find(d.get());
            if (it == tileIndex.end()) return;
            const int n = index.find(h.payload, h.length);
            Track& t = tracks[it->second];
            std::lock_guard<std::mutex> l(t.mutex);
            const int size = int(index.size());
            if (n < 0) {
                // Handed over all the same: taken as the next frame, so it is no gap.
                ++t.unmatched;
                if (t.last >= 0) t.last = (t.last + 1) % size;
                return;
            }
            ++t.matched;
            if (t.last >= 0) {
                const int gap = ((n - (t.last + 1)) % size + size) % size;
                // A jump back is the stream starting again (a new session), not a loss.
                if (gap < size / 2) t.lost += gap;
            }
            t.last = n;
        });
        return p;
    });

    auto deviceMap = [&](int tile) {
        const Device& d = *deviceOfTile[tile];
        return QVariantMap{{"kName", QString("%1 %2").arg(QString::fromStdString(d.protocol)).arg(tile)},
                           {"kAddress", "127.0.0.1"},
                           {"kPort", d.options.port},
                           {"kUserName", QString::fromStdString(d.options.user)},
                           {"kPassword", QString::fromStdString(d.options.password)},
                           {"kMaxChannelNumber", 4},
                           {"kStreamType", 0},
                           {"kChannelNumber", channelOfTile[tile]}};
    };
    auto tile = [&](int i) { return live->displayManager()->displayAtChannel(i); };
    for (int i = 0; i < kTiles; ++i) {
        live->displayManager()->changeSelectedToChannel(i);
        startingTile = i;
        live->onStartChannel(deviceMap(i));
        live->waitForWorkers();
    }
    startingTile = -1;
    live->displayManager()->changeSelectedToChannel(kAudioTile);

    // Recording: the tile selected and "record" pressed, as the user does; again
    // whenever a recording ended (its time was up, or the player was restarted).
    int recordStarts = 0;
    auto keepRecording = [&] {
        for (int i : kRecordTiles) {
            const auto p = live->playerAt(i);
            if (!p || p->status() != Statue_PLAYING || p->bLocalRecing()) continue;
            live->displayManager()->changeSelectedToChannel(i);
            live->onCapturnRecord();
            recordStarts += p->bLocalRecing();
        }
        live->displayManager()->changeSelectedToChannel(kAudioTile);
    };
    const QString videoFolder = FilePathManager::videoFolderPath();
    std::map<std::string, long long> mp4Sizes;  // files seen, by size at the last look
    int mp4Finished = 0, mp4Valid = 0;
    long long mp4Bytes = 0;
    // In each recording tile's folder the newest file is the one being written
    // while the tile records; the others are finished once their size held still
    // between two looks: checked with ffprobe, then removed so a long run does
    // not fill the disk.
    auto collectRecordings = [&] {
        std::map<std::string, long long> seen;
        for (int i : kRecordTiles) {
            const QDir folder(videoFolder + QLatin1Char('/') + LiveViewController::recordSubfolder(deviceMap(i)));
            QStringList files = folder.entryList({"*.mp4"}, QDir::Files, QDir::Name);
            const auto p = live->playerAt(i);
            if (p && p->bLocalRecing() && !files.isEmpty()) files.removeLast();
            for (const QString& name : files) {
                const std::string path = folder.filePath(name).toStdString();
                const long long size = QFileInfo(folder.filePath(name)).size();
                const auto before = mp4Sizes.find(path);
                if (before != mp4Sizes.end() && before->second == size) {
                    ++mp4Finished;
                    mp4Bytes += size;
                    if (validMp4(path)) {
                        ++mp4Valid;
                        std::remove(path.c_str());
                    } else {
                        std::fprintf(out, "MP4 file not readable by ffprobe (kept): %s\n", path.c_str());
                    }
                } else {
                    seen[path] = size;
                }
            }
        }
        mp4Sizes = std::move(seen);
    };

    std::fprintf(out,
                 "soak: %d tiles from %zu fake devices (dvrip x4, owsp x2, hzzl x2, kest (2 ch), rm x2, qhkj x2, sdvr, "
                 "zsxw); recording tiles 0 4 6 12 (files of %d s); audio on tile %d\n"
                 "run %.0f s, sample every %.0f s, warm-up %.0f s; a device drops every %.0f s for %.0f s; log %s\n",
                 kTiles, devices.size(), opt.recordSeconds, kAudioTile, opt.seconds, opt.sampleEvery,
                 std::max(opt.sampleEvery, 0.2 * opt.seconds), opt.dropEvery, opt.downFor, opt.log.c_str());
    std::fprintf(out, "%6s %8s %8s %8s %5s %5s %7s %6s %5s %4s %4s  %s\n", "t s", "RSS MB", "heap MB", "held MB", "thr", "fd", "pics+", "lost+",
                 "down", "rec", "mp4", "pictures per tile in the interval");

    const auto t0 = Clock::now();
    auto now = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    const double warmup = std::max(opt.sampleEvery, 0.2 * opt.seconds);
    std::vector<Sample> samples;
    std::array<uint64_t, kTiles> lastPictures{};
    uint64_t lastLost = 0;
    for (int i = 0; i < kTiles; ++i) lastPictures[i] = tile(i)->pictureCount();
    double nextSample = opt.sampleEvery, nextDrop = std::min(10.0, opt.dropEvery), nextRecordCheck = 2;
    size_t dropTurn = 0;

    auto anyAwaiting = [&] {
        for (auto& d : devices)
            if (d->down || d->awaiting) return true;
        return false;
    };
    while (true) {
        const double t = now();
        // The run ends at its time, or later while a device is still within its
        // time to recover.
        bool pending = false;
        for (auto& d : devices)
            if (d->down || (d->awaiting && t < d->upAt + opt.recoverWithin)) pending = true;
        if (t >= opt.seconds && !pending) break;

        // Drops: one device at a time, none so late that its recovery could not be seen.
        if (opt.drops && t >= nextDrop && !anyAwaiting() && t + opt.downFor + opt.recoverWithin < opt.seconds) {
            Device& d = *devices[dropTurn++ % devices.size()];
            d.drop();
            d.down = true;
            d.downAt = t;
            ++d.drops;
            for (int i : d.tiles) {
                std::lock_guard<std::mutex> l(tracks[i].mutex);
                tracks[i].last = -1;
            }
            nextDrop = t + opt.dropEvery;
        }
        for (auto& d : devices) {
            if (d->down && t >= d->downAt + opt.downFor) {
                if (!d->bringUp()) {
                    std::fprintf(out, "fake %s did not come back on port %u\n", d->protocol.c_str(), d->options.port);
                    d->failedAt.push_back(t);
                    d->down = false;
                    continue;
                }
                d->down = false;
                d->awaiting = true;
                d->upAt = t;
                // Again at the return: pictures still queued when the device went
                // down may have come out since, and the new session starts its stream over.
                for (int i : d->tiles) {
                    std::lock_guard<std::mutex> l(tracks[i].mutex);
                    tracks[i].last = -1;
                }
                d->picturesAtUp.clear();
                for (int i : d->tiles) d->picturesAtUp.push_back(tile(i)->pictureCount());
            }
            if (d->awaiting) {
                bool flowing = true;
                for (size_t k = 0; k < d->tiles.size(); ++k)
                    flowing &= tile(d->tiles[k])->pictureCount() >= d->picturesAtUp[k] + kRecoveredPictures;
                if (flowing) {
                    d->awaiting = false;
                    ++d->recoveries;
                    d->recoverySeconds.push_back(t - d->upAt);
                } else if (t >= d->upAt + opt.recoverWithin &&
                           (d->failedAt.empty() || d->failedAt.back() != d->upAt)) {
                    d->failedAt.push_back(d->upAt);
                    std::fprintf(out, "%6.0f %s (tiles from %d) not recovered %.0f s after it came back\n", t,
                                 d->protocol.c_str(), d->tiles.front(), opt.recoverWithin);
                }
            }
        }
        if (opt.record && t >= nextRecordCheck) {
            keepRecording();
            nextRecordCheck = t + 2;
        }
        if (t >= nextSample) {
            collectRecordings();
            Sample s{t, bench::residentKb() / 1024.0, countEntries("/proc/self/task"), countEntries("/proc/self/fd"),
                     heapInUseMb(), heapHeldMb()};
            samples.push_back(s);
            uint64_t pics = 0, lost = 0;
            std::string perTile;
            for (int i = 0; i < kTiles; ++i) {
                const uint64_t p = tile(i)->pictureCount();
                pics += p - lastPictures[i];
                perTile += " " + std::to_string(p - lastPictures[i]);
                lastPictures[i] = p;
                std::lock_guard<std::mutex> l(tracks[i].mutex);
                lost += tracks[i].lost;
            }
            int down = 0, recording = 0;
            for (auto& d : devices) down += d->down || d->awaiting;
            for (int i : kRecordTiles)
                if (const auto p = live->playerAt(i); p && p->bLocalRecing()) ++recording;
            std::fprintf(out, "%6.0f %8.1f %8.1f %8.1f %5d %5d %7llu %6llu %5d %4d %4d %s\n", t, s.rssMb, s.heapMb, s.heldMb, s.threads, s.fds,
                         static_cast<unsigned long long>(pics), static_cast<unsigned long long>(lost - lastLost), down,
                         recording, mp4Finished, perTile.c_str());
            lastLost = lost;
            nextSample += opt.sampleEvery;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        usleep(20000);
    }

    // Audio: the selected tile's player is the one not muted.
    const auto audioPlayer = live->playerAt(kAudioTile);
    const bool audioOn = audioPlayer && !audioPlayer->isMuted();
    const auto s0 = Clock::now();
    live->onStopDeviceLive({});
    const double stopMs = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
    bench::spin(300);
    collectRecordings();
    collectRecordings();  // files ended by the stop hold still now

    // Verdict.
    int failures = 0;
    std::fprintf(out, "\nsummary after %.0f s (%zu samples)\n", now(), samples.size());
    size_t firstAfter = 0;
    while (firstAfter < samples.size() && samples[firstAfter].t <= warmup) ++firstAfter;
    if (samples.empty() || firstAfter == 0 || samples.size() - firstAfter < 2) {
        std::fprintf(out, "too few samples for a verdict on growth (need 1 in warm-up and 2 after)\n");
        ++failures;
    } else {
        int warmThreads = 0, warmFds = 0;
        for (size_t i = 0; i < firstAfter; ++i) {
            warmThreads = std::max(warmThreads, samples[i].threads);
            warmFds = std::max(warmFds, samples[i].fds);
        }
        const size_t after = samples.size() - firstAfter;
        const size_t tailFrom = samples.size() - std::max<size_t>(1, after / 4);
        int tailThreads = 1 << 30, tailFds = 1 << 30;
        for (size_t i = tailFrom; i < samples.size(); ++i) {
            tailThreads = std::min(tailThreads, samples[i].threads);
            tailFds = std::min(tailFds, samples[i].fds);
        }
        const double slope = slopePerMinute(samples, firstAfter);
        std::fprintf(out, "memory: %.1f MB at the first sample, %.1f MB at the end of warm-up (%.0f s), %.1f MB at the end; "
                          "slope after warm-up %.2f MB/min (limit %.2f)%s\n",
                     samples.front().rssMb, samples[firstAfter - 1].rssMb, warmup, samples.back().rssMb, slope,
                     opt.maxSlopeMbPerMin, slope > opt.maxSlopeMbPerMin ? "  GROWTH" : "");
        std::fprintf(out, "threads: warm-up max %d, smallest in the last quarter %d, end %d%s\n", warmThreads,
                     tailThreads, samples.back().threads, tailThreads > warmThreads ? "  GROWTH" : "");
        std::fprintf(out, "descriptors: warm-up max %d, smallest in the last quarter %d, end %d%s\n", warmFds, tailFds,
                     samples.back().fds, tailFds > warmFds ? "  GROWTH" : "");
        // Not part of the verdict: where a resident growth sits.
        std::fprintf(out, "allocator after warm-up: in use %.2f MB/min, held from the system %.2f MB/min\n",
                     slopePerMinute(samples, firstAfter, &Sample::heapMb),
                     slopePerMinute(samples, firstAfter, &Sample::heldMb));
        failures += slope > opt.maxSlopeMbPerMin;
        failures += tailThreads > warmThreads;
        failures += tailFds > warmFds;
    }
    std::fprintf(out, "%4s %-6s %9s %9s %9s %9s\n", "tile", "proto", "pictures", "matched", "unmatched", "lost");
    uint64_t totalLost = 0;
    for (int i = 0; i < kTiles; ++i) {
        std::lock_guard<std::mutex> l(tracks[i].mutex);
        totalLost += tracks[i].lost;
        std::fprintf(out, "%4d %-6s %9llu %9llu %9llu %9llu\n", i, deviceOfTile[i]->protocol.c_str(),
                     static_cast<unsigned long long>(tile(i)->pictureCount()),
                     static_cast<unsigned long long>(tracks[i].matched),
                     static_cast<unsigned long long>(tracks[i].unmatched), static_cast<unsigned long long>(tracks[i].lost));
    }
    int drops = 0, recoveries = 0, notRecovered = 0;
    std::vector<double> recoveryTimes;
    for (auto& d : devices) {
        drops += d->drops;
        recoveries += d->recoveries;
        notRecovered += int(d->failedAt.size()) + (d->awaiting || d->down);
        recoveryTimes.insert(recoveryTimes.end(), d->recoverySeconds.begin(), d->recoverySeconds.end());
    }
    std::fprintf(out, "frames lost (matched pictures): %llu\n", static_cast<unsigned long long>(totalLost));
    std::fprintf(out, "drops %d, recovered %d, not recovered %d; time from return to pictures: median %.1f s, max %.1f s\n",
                 drops, recoveries, notRecovered, bench::median(recoveryTimes),
                 recoveryTimes.empty() ? 0.0 : *std::max_element(recoveryTimes.begin(), recoveryTimes.end()));
    std::fprintf(out, "recording: %d starts, %d MP4 files finished (%d read back by ffprobe as H.264), %.1f MB\n",
                 recordStarts, mp4Finished, mp4Valid, mp4Bytes / 1e6);
    std::fprintf(out, "audio on tile %d: %s; stopping all 16 players: %.0f ms\n", kAudioTile,
                 audioOn ? "unmuted" : "NOT unmuted", stopMs);
    failures += notRecovered;
    if (opt.drops && drops == 0) {
        std::fprintf(out, "no device dropped: the run is too short for --drop-every, --down and --recover\n");
        ++failures;
    }
    failures += !audioOn;
    failures += (opt.record && mp4Finished == 0) || mp4Valid != mp4Finished;
    std::fprintf(out, "%s\n", failures ? "FAIL" : "PASS");
    delegate.windowController()->close();
    bench::spin(100);
    devices.clear();
    return failures ? 1 : 0;
}
