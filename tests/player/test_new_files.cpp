// No file the program makes for the user takes the place of another: recordings,
// snapshots and downloads are made only where no file is, a taken name giving way
// to the next second's in the same form. The routes by which a name comes round
// again (a folder with files from before, two tiles on one channel, a player
// made anew, the hour a clock set back repeats, snapshots within a second, two
// downloads) each keep every file, readable, and the local pages list each with
// the time its name reads. On a disk that fills, a recording keeps every whole
// picture it wrote, and nothing is left of a file that holds none.
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "Mp4TestSupport.h"
#include "VORudero/VORudero.h"
#include "VORudero/recording/MP4Maker.h"
#include "app/QVLocalFolderEntity.h"
#include "app/QVMovie.h"
#include "base/Log.h"
#include "base/NewFile.h"
#include "tests/fakes/ScriptedParser.h"
#include "tests/kit/QuietDelegate.h"
#include "tests/kit/Wait.h"

namespace {

using namespace mp4test;

TEST(NewFileNames, NextNameInTheSameForm) {
    struct Case {
        const char* path;
        unsigned step;
        const char* next;
    };
    const Case cases[] = {
        {"/r/03-20231029-103000.mp4", 0, "/r/03-20231029-103000.mp4"},
        {"/r/03-20231029-103000.mp4", 1, "/r/03-20231029-103001.mp4"},
        {"/r/03-20231029-103000.mp4", 61, "/r/03-20231029-103101.mp4"},
        {"Image-20231231-235959.jpeg", 1, "Image-20240101-000000.jpeg"},  // day, month and year roll over
        {"/r/20240228-235959.mp4", 1, "/r/20240229-000000.mp4"},           // a leap day
        {"/r/20231029-025959.mp4", 1, "/r/20231029-030000.mp4"},           // by the text, whatever the zone's clock does
        // No stamp before the extension: a number.
        {"/r/x.mp4", 2, "/r/x-2.mp4"},
        {"/r/03-20231399-103000.mp4", 1, "/r/03-20231399-103000-1.mp4"},  // no such day
        {"/r/a.b/file", 1, "/r/a.b/file-1"},                              // a dot in a folder is no extension
        {"/r/.mp4", 1, "/r/.mp4-1"},
    };
    for (const Case& c : cases) EXPECT_EQ(vor::NameInForm(c.path, c.step), c.next) << c.path << " +" << c.step;
}

TEST(NewFileNames, ATakenNameIsNeverWrittenThrough) {
    TempDir dir;
    const std::string want = dir.path + "/01-20231029-103000.mp4";
    // Taken in every way: a file, a folder, a link to nowhere (created through, it
    // would make a file somewhere else).
    std::ofstream(want) << "earlier";
    std::filesystem::create_directory(dir.path + "/01-20231029-103001.mp4");
    ASSERT_EQ(::symlink((dir.path + "/elsewhere").c_str(), (dir.path + "/01-20231029-103002.mp4").c_str()), 0);
    const vor::NewFile made = vor::CreateNewFile(want);
    ASSERT_GE(made.fd, 0);
    ::close(made.fd);
    EXPECT_EQ(made.path, dir.path + "/01-20231029-103003.mp4");
    EXPECT_EQ(readFile(want), (Bytes{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/elsewhere"));
    // A folder that is not there is a failure at once, with its reason.
    const vor::NewFile none = vor::CreateNewFile(dir.path + "/no/01-20231029-103000.mp4");
    EXPECT_EQ(none.fd, -1);
    EXPECT_EQ(none.error, ENOENT);
}

// ---- the routes ----

// Counts the times the decode thread found no frame: it comes back only when done
// with the frame before.
class PolledParser : public fakes::ScriptedParser {
public:
    FrameInfo* GetNextFrame() override {
        FrameInfo* f = ScriptedParser::GetNextFrame();
        if (!f) ++polls;
        return f;
    }
    std::atomic<int> polls{0};
};

class Told : public kit::QuietDelegate {
public:
    void playerFeedbackFilishRecord(VORudero*, const std::string& path) override {
        std::lock_guard<std::mutex> l(m);
        paths.push_back(path);
    }
    void playerFeedbackRecordFailed(VORudero*, RecordFailure why, const std::string&) override {
        std::lock_guard<std::mutex> l(m);
        failures.push_back(why);
    }
    std::mutex m;
    std::vector<std::string> paths;
    std::vector<RecordFailure> failures;
};

// One tile's player on channel 3 of a device, fed by the test.
struct Tile {
    std::shared_ptr<VORudero> player;
    PolledParser* parser = nullptr;
    Told told;

    Tile() {
        auto p = std::make_unique<PolledParser>();
        parser = p.get();
        player = VORudero::create(PLAYER_HZXM, std::move(p));
        player->setDelegate(&told);
        DeviceEndpoint e;
        e.address = "10.0.0.5";
        e.channel = 2;
        e.playerType = PLAYER_HZXM;
        player->start(e);
        EXPECT_TRUE(kit::waitFor([&] { return player->isDecoding(); }));
    }
    ~Tile() { player->stop(); }

    // Every unit of the stream taken and its step done: the decode thread came
    // back twice, once every unit was queued, and found nothing (the first may
    // have begun before the last unit went in; the second follows whatever the
    // thread took after it).
    void play(const std::string& stream) {
        const kit::Bytes file = readFile(fixture(stream));
        for (const auto& au : fakes::dvrip::CutAccessUnits(file))
            parser->queueVideo(file.data() + au.offset, au.length, au.idr);
        const int from = parser->polls;
        EXPECT_TRUE(kit::waitFor([&] { return parser->polls >= from + 2; }));
    }
    void record(const std::string& folder) {
        player->startRecordToPath(folder);
        play("h264-cif.h264");
        EXPECT_TRUE(player->stopRecordToPath());
    }
    std::vector<std::string> recorded() {
        std::lock_guard<std::mutex> l(told.m);
        return told.paths;
    }
    std::vector<RecordFailure> failures() {
        std::lock_guard<std::mutex> l(told.m);
        return told.failures;
    }
    // Records the stream played again and again until the recording ends by itself
    // (the disk is full): the user is told it failed.
    std::vector<std::string> recordUntilFull(const std::string& folder) {
        player->startRecordToPath(folder);
        for (int i = 0; i < kPlaysToFill && player->bLocalRecing(); ++i) play("h264-cif.h264");
        EXPECT_FALSE(player->bLocalRecing()) << "the disk never filled";
        player->stopRecordToPath();
        EXPECT_EQ(failures(), std::vector<RecordFailure>{RecordFailure::CannotWrite});
        return recorded();
    }
    // More of the stream than the small disk holds.
    static constexpr int kPlaysToFill = 12;
    std::string snapshot(const std::string& stream, const std::string& folder) {
        play(stream);
        const auto path = player->savePhotosToPath(folder);
        EXPECT_TRUE(path);
        return path.value_or("");
    }
};

// A day of the autumn clock change in a zone that has one: 02:00-03:00 comes twice.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr std::time_t kMorning = 1698571800;     // 2023-10-29 10:30:00 CET
constexpr std::time_t kFirstPass = 1698539400;   // 2023-10-29 02:30:00 CEST
constexpr std::time_t kSecondPass = 1698543000;  // 2023-10-29 02:30:00 CET, an hour later

enum class Kind { Recording, Snapshot, Download };

struct Route {
    const char* name;
    Kind kind;
    std::vector<std::string> earlier;  // files there before, below the route's folder
    // Makes the files with the clock at kMorning: the paths the program told.
    std::function<std::vector<std::string>(const std::string& folder, std::atomic<std::time_t>& clock)> make;
    std::vector<std::string> times;  // of the names made, "HHmmss" in order
    std::set<std::pair<int, int>> sizes = {};  // of the snapshots' pictures
    // The route's folder is on a small disk (kDiskKB) with this much of it taken
    // before (kDiskKB: all of it): what it makes stops where the disk fills.
    std::optional<int> takenKB = std::nullopt;
    const char* logged = nullptr;  // a text the log must hold
};

constexpr int kDiskKB = 256;

const std::string kStream = "h264-cif.h264";
const std::string kChannel = "/10.0.0.5/3";  // as the live page names a channel's folder

std::vector<Route> routes() {
    return {
        {"a folder with files from before", Kind::Recording,
         {"10.0.0.5/3/03-20231029-103000.mp4", "10.0.0.5/3/03-20231029-103001.mp4", "10.0.0.5/3/notes.txt"},
         [](const std::string& folder, auto&) {
             Tile tile;
             tile.record(folder + kChannel);
             return tile.recorded();
         },
         {"103002"}},
        {"two tiles on one channel", Kind::Recording, {},
         [](const std::string& folder, auto&) {
             Tile a, b;
             a.player->startRecordToPath(folder + kChannel);
             b.player->startRecordToPath(folder + kChannel);
             a.play(kStream);
             b.play(kStream);
             EXPECT_TRUE(a.player->stopRecordToPath());
             EXPECT_TRUE(b.player->stopRecordToPath());
             std::vector<std::string> told = a.recorded();
             for (const std::string& p : b.recorded()) told.push_back(p);
             return told;
         },
         {"103000", "103001"}},
        {"a tile's player made anew", Kind::Recording, {},
         [](const std::string& folder, auto&) {
             std::vector<std::string> told;
             for (int i = 0; i < 2; ++i) {
                 Tile tile;
                 tile.record(folder + kChannel);
                 for (const std::string& p : tile.recorded()) told.push_back(p);
             }
             return told;
         },
         {"103000", "103001"}},
        {"the clock set back an hour", Kind::Recording, {},
         [](const std::string& folder, std::atomic<std::time_t>& clock) {
             Tile tile;
             clock = kFirstPass;
             tile.record(folder + kChannel);
             clock = kSecondPass;
             tile.record(folder + kChannel);
             return tile.recorded();
         },
         {"023000", "023001"}},
        {"two snapshots of one tile", Kind::Snapshot, {},
         [](const std::string& folder, auto&) {
             Tile tile;
             std::vector<std::string> told{tile.snapshot("h264-cif.h264", folder)};
             told.push_back(tile.snapshot("h264-720p.h264", folder));
             return told;
         },
         {"103000", "103001"},
         {{352, 288}, {1280, 720}}},
        {"a snapshot of each of two tiles", Kind::Snapshot, {},
         [](const std::string& folder, auto&) {
             Tile a, b;
             return std::vector<std::string>{a.snapshot("h264-cif.h264", folder), b.snapshot("h264-720p.h264", folder)};
         },
         {"103000", "103001"},
         {{352, 288}, {1280, 720}}},
        {"two downloads into one folder", Kind::Download, {},
         [](const std::string& folder, auto&) {
             std::vector<std::string> told;
             for (int i = 0; i < 2; ++i) {
                 MP4Maker maker;
                 EXPECT_TRUE(maker.startEx(folder));
                 for (const Bytes& u : accessUnits(kStream)) maker.addH264FrameEx(u.data(), u.size());
                 if (auto p = maker.stopEx()) told.push_back(*p);
             }
             return told;
         },
         {"103000", "103001"}},
    };
}

// A recording that fills the disk at several points, one begun on a full disk and a
// snapshot on a full disk.
std::vector<Route> fullDiskRoutes() {
    auto untilFull = [](const std::string& folder, auto&) {
        Tile tile;
        return tile.recordUntilFull(folder + kChannel);
    };
    std::vector<Route> rows;
    for (const auto& [name, taken] : std::vector<std::pair<const char*, int>>{{"a recording fills the disk 40 KB in", 40},
                                                                             {"a recording fills the disk 80 KB in", 80},
                                                                             {"a recording fills the disk 130 KB in", 130},
                                                                             {"a recording fills the disk 190 KB in", 190}})
        rows.push_back({name, Kind::Recording, {}, untilFull, {"103000"}, {}, taken});
    rows.push_back({"a recording begun on a full disk", Kind::Recording, {}, untilFull, {}, {}, kDiskKB});
    rows.push_back({"a snapshot on a full disk", Kind::Snapshot, {},
                    [](const std::string& folder, auto&) {
                        Tile tile;
                        tile.play(kStream);
                        EXPECT_EQ(tile.player->savePhotosToPath(folder), std::nullopt);
                        return std::vector<std::string>{};
                    },
                    {}, {}, kDiskKB, "No space left on device"});
    return rows;
}

// Runs work on a thread of its own in a mount namespace of its own, where `at` is a
// file system of kDiskKB with takenKB of it taken (by a file in `at`): only that
// thread, the threads it starts and the programs it runs see it, and it goes with
// them. Where that cannot be made (it needs root), the test fails saying so.
void OnSmallDisk(const char* row, const std::string& at, int takenKB, const std::function<void()>& work) {
    std::string why;
    std::thread t([&] {
        SCOPED_TRACE(row);  // a trace is the thread's own
        auto fail = [&](const std::string& what) { why = what + ": " + std::strerror(errno); };
        if (::unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
        // Nothing mounted here reaches the machine's own namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("making / private");
        const std::string options = "size=" + std::to_string(kDiskKB) + "k,mode=0755";
        if (::mount("vor-small-disk", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return fail("mounting a tmpfs");
        const int fd = ::open((at + "/taken").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return fail("making the file that takes the room");
        const std::vector<char> kb(1024, 'x');
        for (int i = 0; i < takenKB; ++i)
            if (::write(fd, kb.data(), kb.size()) != static_cast<ssize_t>(kb.size())) {
                if (takenKB == kDiskKB && errno == ENOSPC) break;  // all of it
                ::close(fd);
                return fail("taking " + std::to_string(takenKB) + " KB");
            }
        ::close(fd);
        work();
    });
    t.join();
    if (!why.empty())
        ADD_FAILURE() << "no small disk for this row (" << why
                      << "): it needs root, for a tmpfs mounted in a mount namespace of the test's own";
}

// The room left on the file system that holds path.
uint64_t roomAt(const std::string& path) {
    struct statvfs s{};
    if (::statvfs(path.c_str(), &s) != 0) return 0;
    return uint64_t{s.f_bavail} * s.f_frsize;
}

// The pictures the local pages' movie view reads from a file (-1: it cannot open it).
int moviePictures(const std::string& path) {
    QString error;
    std::unique_ptr<MovieReader> reader = MovieReader::open(QString::fromStdString(path), &error);
    EXPECT_TRUE(reader) << path << ": " << error.toStdString();
    if (!reader) return -1;
    int n = 0;
    for (MoviePicture p; reader->next(p);) ++n;
    return n;
}

std::string earlierBytes(const std::string& name) { return "from before: " + name; }

// The "HHmmss" a name of ours reads, just before its extension.
std::string timeOf(const std::string& path) {
    const std::string stem = std::filesystem::path(path).stem().string();
    return stem.size() >= 6 ? stem.substr(stem.size() - 6) : "";
}

std::set<std::string> filesBelow(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out.insert(e.path().string());
    return out;
}

// The zone with the clock change, a clock the test sets and the log's lines, for
// the test's length.
struct Scene {
    Scene() {
        if (const char* zone = std::getenv("TZ")) savedZone = zone;
        ::setenv("TZ", kZone, 1);
        ::tzset();
        vor::SetWallClock([this] { return clock.load(); });
        vor::SetLogSink([this](vor::LogLevel, const std::string& line) {
            std::lock_guard<std::mutex> l(logMutex);
            logLines.push_back(line);
        });
    }
    ~Scene() {
        vor::SetLogSink({});
        vor::SetWallClock({});
        if (savedZone) ::setenv("TZ", savedZone->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    std::optional<std::string> savedZone;
    std::atomic<std::time_t> clock{kMorning};
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

TEST(NewFiles, EveryRouteKeepsEveryFileReadableAndListed) {
    Scene scene;
    std::atomic<std::time_t>& clock = scene.clock;
    std::mutex& logMutex = scene.logMutex;
    std::vector<std::string>& logLines = scene.logLines;
    const std::string streamMd5 = decodedMd5(fixture(kStream));

    const std::vector<std::string> streamPictures = pictureMd5s(fixture(kStream));
    const std::vector<Bytes> streamUnits = accessUnits(kStream);

    std::vector<Route> all = routes();
    for (Route& r : fullDiskRoutes()) all.push_back(std::move(r));
    for (const Route& route : all) {
        SCOPED_TRACE(route.name);
        TempDir dir;
        const std::string folder = dir.path + "/media";
        auto check = [&] {
            std::filesystem::create_directories(folder);
            const uint64_t room = roomAt(folder);
            for (const std::string& e : route.earlier) {
                std::filesystem::create_directories(std::filesystem::path(folder + "/" + e).parent_path());
                std::ofstream(folder + "/" + e) << earlierBytes(e);
            }
            clock = kMorning;
            vor::SetLogClock({});  // a fresh repeat rule: this route's lines are all written
            {
                std::lock_guard<std::mutex> l(logMutex);
                logLines.clear();
            }
            const std::vector<std::string> told = route.make(folder, clock);

            // Every file kept: those from before as they were, and one for each told.
            std::set<std::string> expected(told.begin(), told.end());
            EXPECT_EQ(expected.size(), route.times.size());
            for (const std::string& e : route.earlier) {
                expected.insert(folder + "/" + e);
                const Bytes kept = readFile(folder + "/" + e);
                EXPECT_TRUE(std::string(kept.begin(), kept.end()) == earlierBytes(e))
                    << e << " replaced: now " << kept.size() << " bytes";
            }
            EXPECT_EQ(filesBelow(folder), expected);

            // Named by the clock, a taken name giving way to the next second's, with a
            // line in the log naming it.
            std::vector<std::string> times;
            for (const std::string& p : told) times.push_back(timeOf(p));
            std::sort(times.begin(), times.end());
            EXPECT_EQ(times, route.times);
            for (const std::string& p : told) {
                const std::string name = std::filesystem::path(p).filename().string();
                if (timeOf(p) == "103000" || timeOf(p) == "023000") continue;  // the clock's own name
                std::lock_guard<std::mutex> l(logMutex);
                EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(),
                                        [&](const std::string& line) { return line.find("taken") != std::string::npos &&
                                                                              line.find(name) != std::string::npos; }))
                    << name;
            }

            // Each readable: the whole recording in every movie, a picture of its own in every image.
            std::set<std::pair<int, int>> sizes;
            for (const std::string& p : told) {
                if (route.kind == Kind::Snapshot) {
                    int w = 0, h = 0;
                    std::vector<uint8_t> rgb;
                    EXPECT_TRUE(djpeg(p, &w, &h, &rgb)) << p;
                    sizes.insert({w, h});
                } else if (!route.takenKB) {
                    EXPECT_EQ(decodedMd5(p), streamMd5) << p;
                    EXPECT_EQ(moviePictures(p), int(streamPictures.size())) << p;
                } else {
                    // Cut where the disk filled: the stream's pictures up to the one before
                    // the write that failed, all of them; the room left after the file is
                    // less than the next picture and the index would take.
                    const std::vector<std::string> pictures = pictureMd5s(p);
                    ASSERT_FALSE(pictures.empty()) << p << ": " << decodeMessages(p);
                    for (std::size_t i = 0; i < pictures.size(); ++i)
                        EXPECT_EQ(pictures[i], streamPictures[i % streamPictures.size()]) << p << " picture " << i;
                    EXPECT_EQ(decodeMessages(p), "") << p;
                    EXPECT_EQ(moviePictures(p), int(pictures.size())) << p;
                    const Bytes f = readFile(p);
                    const std::optional<Box> moov = find(f, "moov");
                    ASSERT_TRUE(moov) << p;
                    const uint64_t next = streamUnits[pictures.size() % streamUnits.size()].size();
                    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
                    EXPECT_LT(room - (f.size() + page - 1) / page * page, next + 2 * moov->size + 2 * page)
                        << p << ": " << pictures.size() << " pictures in " << f.size() << " bytes of " << room;
                }
            }
            EXPECT_EQ(sizes, route.sizes);
            if (route.logged) {
                std::lock_guard<std::mutex> l(logMutex);
                EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(),
                                        [&](const std::string& line) { return line.find(route.logged) != std::string::npos; }))
                    << "the log does not say \"" << route.logged << "\"";
            }

            // The local pages list each with the time its name reads.
            if (route.kind == Kind::Recording) {
                QVLocalFolderEntity scanner(QString::fromStdString(folder));
                scanner.setFilters({"mp4", "mov", "MOV", "MP4"});
                TimeInfo day{};
                day.year = 2023, day.month = 10, day.day = 29;
                std::map<std::string, std::string> listed, named;
                for (const BoxedVideoFileInfo& r : scanner.childrenWithStart(day, day, 0)) {
                    char hms[16];
                    std::snprintf(hms, sizeof hms, "%02d%02d%02d", r.record().StartTime.hour, r.record().StartTime.minute,
                                  r.record().StartTime.second);
                    listed[r.path().toStdString()] = hms;
                }
                for (const std::string& p : expected)
                    if (p.ends_with(".mp4")) named[p] = timeOf(p);
                EXPECT_EQ(listed, named);
            } else if (route.kind == Kind::Snapshot) {
                QVLocalFolderEntity scanner(QString::fromStdString(folder));
                scanner.setFilters({"jpeg", "png", "bmp"});
                std::set<std::string> listed;
                for (const LocalFileItem& item : scanner.childrenImage().value_or(QList<LocalFileItem>()))
                    listed.insert(item.fileName().toStdString());
                EXPECT_EQ(listed, expected);
            }
        };
        if (route.takenKB) OnSmallDisk(route.name, dir.path, *route.takenKB, check);
        else check();
    }
}

}  // namespace
