// The player's local recording against a scripted protocol object: the file starts
// at an IDR picture (behind either length of start code), ends by itself at the set
// length, on stop and through the exit hook; a folder or file that cannot be made or
// written and pictures that cannot be converted are failures told to the delegate.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <csignal>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <regex>
#include <thread>

#include "Mp4TestSupport.h"
#include "VORudero/AllStreamParser/common/AnnexB.h"
#include "VORudero/recording/MP4Maker.h"
#include "VORudero/VORudero.h"
#include "VORudero/recording/ArrivalRate.h"
#include "host/ExitHook.h"
#include "tests/fakes/DvripWire.h"
#include "tests/fakes/ScriptedParser.h"
#include "tests/kit/QuietDelegate.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"

namespace {

using namespace mp4test;
using namespace std::chrono_literals;
using fakes::ScriptedParser;

class Finished : public kit::QuietDelegate {
public:
    void playerFeedbackFilishRecord(VORudero*, const std::string& path) override {
        std::lock_guard<std::mutex> l(m);
        paths.push_back(path);
    }
    void playerFeedbackRecordFailed(VORudero*, RecordFailure why, const std::string& path) override {
        std::lock_guard<std::mutex> l(m);
        failed.push_back({why, path});
    }
    void playerFeedbackStatusPts(VORudero*, int, long) override { ++pictures; }
    std::vector<std::string> finished() {
        std::lock_guard<std::mutex> l(m);
        return paths;
    }
    std::vector<std::pair<RecordFailure, std::string>> failures() {
        std::lock_guard<std::mutex> l(m);
        return failed;
    }
    std::mutex m;
    std::vector<std::string> paths;
    std::vector<std::pair<RecordFailure, std::string>> failed;
    std::atomic<int> pictures{0};
};

// Counts the times the decode thread came for a frame and found none: it comes
// back only when it is done with the frame before.
class PolledParser : public ScriptedParser {
public:
    FrameInfo* GetNextFrame() override {
        FrameInfo* f = ScriptedParser::GetNextFrame();
        if (!f) ++m_emptyPolls;
        return f;
    }
    int emptyPolls() const { return m_emptyPolls; }

private:
    std::atomic<int> m_emptyPolls{0};
};

// Frame k arrived at times[k]: the record the player takes carries that time, as
// its frame list would have stamped it.
class ArrivingParser : public PolledParser {
public:
    explicit ArrivingParser(std::vector<uint64_t> times) : m_times(std::move(times)) {}
    FrameInfo* GetNextFrame() override {
        FrameInfo* f = PolledParser::GetNextFrame();
        if (f && m_next < m_times.size()) SetFrameArrivalNs(*f, m_times[m_next++]);
        return f;
    }

private:
    std::vector<uint64_t> m_times;
    size_t m_next = 0;  // the decode thread's alone
};

// A decoder that lags behind the stream: before the decode thread takes frame
// `at`, it waits until the device has sent `until` frames. On a grid: the frame
// stamped k counts as arrived k x 40 ms after the first, whenever it came.
class LaggingParser : public PolledParser {
public:
    struct Hold {
        size_t at, until;
    };
    LaggingParser(std::vector<Hold> holds, bool onGrid) : m_holds(std::move(holds)), m_onGrid(onGrid) {}
    // The device has sent n frames.
    void sent(size_t n) {
        std::lock_guard<std::mutex> l(m_m);
        m_sent = n;
        m_cv.notify_all();
    }
    // Until the decode thread, done with the frames before `at`, waits at its hold there.
    bool awaitHeldAt(size_t at) {
        std::unique_lock<std::mutex> l(m_m);
        return m_cv.wait_for(l, kit::kWaitLimit, [&] { return m_heldAt == at; });
    }
    FrameInfo* GetNextFrame() override {
        {
            std::unique_lock<std::mutex> l(m_m);
            for (const Hold& h : m_holds) {
                if (m_taken == h.at) {
                    m_heldAt = h.at;
                    m_cv.notify_all();
                    EXPECT_TRUE(m_cv.wait_for(l, 10s * kit::kSlow, [&] { return m_sent >= h.until; })) << h.at;
                    m_heldAt = kNotHeld;
                }
            }
        }
        FrameInfo* f = PolledParser::GetNextFrame();
        if (f && m_onGrid) SetFrameArrivalNs(*f, 2000000000ull + uint64_t{f->nTimeStamp} * 40000000ull);
        std::lock_guard<std::mutex> l(m_m);
        if (f) ++m_taken;
        return f;
    }

private:
    std::vector<Hold> m_holds;
    const bool m_onGrid;
    static constexpr size_t kNotHeld = static_cast<size_t>(-1);
    std::mutex m_m;
    std::condition_variable m_cv;
    size_t m_sent = 0, m_taken = 0, m_heldAt = kNotHeld;
};

// Arrival times of n frames sent 25 a second, each up to lateMs late (a seeded
// draw); a late frame holds up those behind it, as on a stream connection.
std::vector<uint64_t> lateArrivals(size_t n, uint32_t lateMs) {
    std::mt19937 random(4);
    std::uniform_int_distribution<uint32_t> late(0, lateMs);
    std::vector<uint64_t> times;
    uint64_t t = 0;
    for (size_t k = 0; k < n; ++k) {
        t = std::max<uint64_t>(t, 2000000000ull + k * 40000000ull + late(random) * 1000000ull);
        times.push_back(t);
    }
    return times;
}

struct Rig {
    std::shared_ptr<VORudero> player;
    PolledParser* parser = nullptr;
    Finished delegate;

    explicit Rig(std::unique_ptr<PolledParser> p = nullptr) {
        if (!p) p = std::make_unique<PolledParser>();
        parser = p.get();
        player = VORudero::create(PLAYER_HZXM, std::move(p));
        player->setDelegate(&delegate);
        DeviceEndpoint e;
        e.address = "10.0.0.5";
        e.port = 34567;
        e.user = "admin";
        e.password = "pw";
        e.channel = 2;
        e.playerType = PLAYER_HZXM;
        player->start(e);
        EXPECT_TRUE(kit::waitFor([&] { return player->isDecoding(); }));
    }
    ~Rig() { player->stop(); }

    // Key frames as the device marks them: the access units that hold an IDR picture.
    void queue(const std::vector<Bytes>& units, uint32_t rate = 0, uint32_t stamp = 0) {
        for (const Bytes& u : units) {
            const auto cut = fakes::dvrip::CutAccessUnits(kit::Bytes(u.begin(), u.end()));
            parser->queueVideo(u.data(), u.size(), !cut.empty() && cut[0].idr, stamp, rate);
        }
    }
    // As a device that sends the units before a picture's slices (delimiter,
    // parameter sets, SEI) as a record of their own, never marked as a key frame;
    // the slices follow in a record marked when they are an IDR picture.
    void queueHeadersApart(const std::vector<Bytes>& units, uint32_t rate = 0) {
        for (const Bytes& u : units) {
            size_t slices = u.size();
            bool idr = false;
            annexb::ForEachNal(std::span<const uint8_t>(u), [&](const annexb::Nal& n) {
                if (!annexb::IsVcl(n.type)) return;
                slices = std::min(slices, n.begin);
                idr = idr || n.type == annexb::kNalIdr;
            });
            if (slices > 0) parser->queueVideo(u.data(), slices, false, 0, rate);
            if (slices < u.size()) parser->queueVideo(u.data() + slices, u.size() - slices, idr, 0, rate);
        }
    }
    // Every frame queued so far taken and its step done: the decode thread has
    // come back for more and found none twice since (the second time after the
    // first was counted, so after everything was queued).
    void drain() {
        const int from = parser->emptyPolls();
        EXPECT_TRUE(kit::waitFor([&] { return parser->emptyPolls() >= from + 2; }));
    }
};

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().string());
    return out;
}

TEST(PlayerRecording, FileStartsAtTheNextIdrAndStopFinishesIt) {
    TempDir dir;
    const std::vector<Bytes> gop = accessUnits("h264-cif.h264");
    Rig rig;
    rig.queue(gop);
    rig.drain();
    const std::string folder = dir.path + "/10.0.0.5/3";
    rig.player->startRecordToPath(folder);
    EXPECT_TRUE(rig.player->bLocalRecing());
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // Pictures without an IDR slice: still waiting, no file yet.
    rig.queue(std::vector<Bytes>(gop.begin() + 6, gop.end()));
    rig.drain();
    EXPECT_TRUE(filesIn(folder).empty());
    rig.queue(gop);
    rig.drain();
    rig.player->stop();

    EXPECT_FALSE(rig.player->bLocalRecing());
    const auto finished = rig.delegate.finished();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(filesIn(folder), finished);
    const std::string name = std::filesystem::path(finished[0]).filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(03-20\d{6}-\d{6}\.mp4)"))) << name;
    EXPECT_EQ(decodeMessages(finished[0]), "");
    EXPECT_EQ(decodedMd5(finished[0]), decodedMd5(fixture("h264-cif.h264")));
    const Bytes f = readFile(finished[0]);
    EXPECT_EQ(table(f, *find(f, "moov/trak/mdia/minf/stbl/stss")), std::vector<uint32_t>{1});
    EXPECT_EQ(table(f, *find(f, "moov/trak/mdia/minf/stbl/stsz")).size(), gop.size());
    // Stopped: a second stop has nothing to finish.
    EXPECT_EQ(rig.player->stopRecordToPath(), std::nullopt);
}

TEST(PlayerRecording, QuickRecordingsEachKeepAFileOfTheirOwn) {
    // Three recordings in quick succession: two of them start within one second
    // (while the three take less than one), whose name would be the same.
    TempDir dir;
    const std::vector<Bytes> gop = accessUnits("h264-cif.h264");
    Rig rig;
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        rig.player->startRecordToPath(dir.path);
        rig.queue(gop);
        rig.drain();
        const auto path = rig.player->stopRecordToPath();
        ASSERT_TRUE(path) << i;
        paths.push_back(*path);
    }
    EXPECT_EQ(rig.delegate.finished(), paths);
    EXPECT_EQ(filesIn(dir.path).size(), 3u);
    for (const std::string& p : paths) EXPECT_EQ(decodedMd5(p), decodedMd5(fixture("h264-cif.h264"))) << p;
}

TEST(PlayerRecording, ShortStartCodesStartTheFileAndEveryIdrIsASyncSample) {
    TempDir dir;
    // Three-byte start codes before the slices, IDR pictures at 0, 4 and 8.
    const std::vector<Bytes> gop = accessUnits("h264-cif-short-codes.h264");
    const std::vector<std::string> source = pictureMd5s(fixture("h264-cif-short-codes.h264"));
    Rig rig;
    rig.queue(gop);
    rig.drain();
    rig.player->startRecordToPath(dir.path);
    // Started after the picture at 5: the file begins at 8 and goes on with the next group.
    rig.queue(std::vector<Bytes>(gop.begin() + 6, gop.end()));
    rig.queue(gop);
    rig.drain();
    EXPECT_TRUE(rig.player->bLocalRecing());
    const auto path = rig.player->stopRecordToPath();
    ASSERT_TRUE(path);
    EXPECT_EQ(rig.delegate.finished(), std::vector<std::string>{*path});
    EXPECT_TRUE(rig.delegate.failures().empty());
    // The rate is the one measured while the stream played before: only the count is fixed.
    EXPECT_NE(probe(*path).find("nb_read_frames=16\n"), std::string::npos) << probe(*path);
    EXPECT_EQ(decodeMessages(*path), "");
    std::vector<std::string> expected(source.begin() + 8, source.end());
    expected.insert(expected.end(), source.begin(), source.end());
    EXPECT_EQ(pictureMd5s(*path), expected);
    const Bytes f = readFile(*path);
    EXPECT_EQ(table(f, *find(f, "moov/trak/mdia/minf/stbl/stss")), (std::vector<uint32_t>{1, 5, 9, 13}));
}

TEST(PlayerRecording, EndsByItselfAtTheSetLength) {
    TempDir dir;
    const std::vector<Bytes> gop = accessUnits("h264-cif.h264");
    Rig rig;
    rig.player->setMaxRecordTime(1);
    rig.player->startRecordToPath(dir.path);
    rig.queue(gop);
    rig.queue(gop);  // a second IDR picture does not start a new file
    ASSERT_TRUE(kit::waitFor([&] { return !rig.delegate.finished().empty(); }));
    rig.drain();
    EXPECT_FALSE(rig.player->bLocalRecing());
    const auto finished = rig.delegate.finished();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(filesIn(dir.path).size(), 1u);
    // No rate from the stream: 8 frames per second, so 1 s ends after the 9th frame.
    EXPECT_EQ(probe(finished[0]), "r_frame_rate=8/1\nduration=1.125000\nnb_read_frames=9\n");
    EXPECT_EQ(decodeMessages(finished[0]), "");
}

TEST(PlayerRecording, StopBeforeAnyIdrLeavesNoFile) {
    TempDir dir;
    Rig rig;
    rig.player->startRecordToPath(dir.path + "/ch");
    EXPECT_EQ(rig.player->stopRecordToPath(), std::nullopt);
    EXPECT_FALSE(rig.player->bLocalRecing());
    EXPECT_TRUE(filesIn(dir.path + "/ch").empty());
    EXPECT_TRUE(rig.delegate.finished().empty());
}

TEST(PlayerRecording, ExitHookFinishesARunningRecording) {
    TempDir dir;
    Rig rig;
    rig.player->startRecordToPath(dir.path);
    rig.queue(accessUnits("h264-cif.h264"));
    rig.drain();
    ASSERT_EQ(filesIn(dir.path).size(), 1u);
    // Unfinished so far: no index, mdat size still 0.
    EXPECT_EQ(be32(readFile(filesIn(dir.path)[0]), 28), 0u);
    host::runExitTasks();
    EXPECT_FALSE(rig.player->bLocalRecing());
    const auto finished = rig.delegate.finished();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(probe(finished[0]), "r_frame_rate=8/1\nduration=1.500000\nnb_read_frames=12\n");
    EXPECT_EQ(decodeMessages(finished[0]), "");
}

TEST(PlayerRecording, FolderThatCannotBeMadeIsAFailure) {
    TempDir dir;
    const std::string blocker = dir.path + "/file";
    std::ofstream(blocker) << "x";
    Rig rig;
    // Told at once; recording never begins.
    rig.player->startRecordToPath(blocker + "/sub");
    EXPECT_FALSE(rig.player->bLocalRecing());
    using Failure = std::pair<RecordFailure, std::string>;
    EXPECT_EQ(rig.delegate.failures(), (std::vector<Failure>{{RecordFailure::CannotWrite, blocker + "/sub"}}));
    rig.queue(accessUnits("h264-cif.h264"));
    rig.drain();
    EXPECT_TRUE(rig.delegate.finished().empty());
    EXPECT_EQ(rig.player->stopRecordToPath(), std::nullopt);
    EXPECT_EQ(rig.delegate.failures().size(), 1u);
}

TEST(PlayerRecording, FileThatCannotBeWrittenEndsTheRecordingAndIsTold) {
    TempDir dir;
    const std::vector<Bytes> gop = accessUnits("h264-cif.h264");
    Rig rig;
    rig.player->startRecordToPath(dir.path);
    // The disk fills up after the first picture.
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 36 + gop[0].size() + gop[1].size() / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    rig.queue(gop);
    rig.drain();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    // Finished with the picture written whole before it, and the user told it failed.
    EXPECT_FALSE(rig.player->bLocalRecing());
    const auto files = filesIn(dir.path);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(rig.delegate.finished(), files);
    EXPECT_EQ(probe(files[0]), "r_frame_rate=8/1\nduration=0.125000\nnb_read_frames=1\n");
    using Failure = std::pair<RecordFailure, std::string>;
    EXPECT_EQ(rig.delegate.failures(), (std::vector<Failure>{{RecordFailure::CannotWrite, files[0]}}));
}

TEST(PlayerRecording, PicturesNotInStartCodeFormAreAFailure) {
    TempDir dir;
    const std::vector<Bytes> gop = accessUnits("h264-cif.h264");
    // A byte before the first start code: the decoder skips it, a sample cannot hold it.
    auto prefixed = [](Bytes u) {
        u.insert(u.begin(), 0x55);
        return u;
    };
    using Failure = std::pair<RecordFailure, std::string>;
    {
        // At the first IDR picture: no file.
        Rig rig;
        rig.player->startRecordToPath(dir.path + "/a");
        std::vector<Bytes> units = gop;
        units[0] = prefixed(units[0]);
        rig.queue(units);
        rig.drain();
        EXPECT_GT(rig.delegate.pictures, 0);
        EXPECT_FALSE(rig.player->bLocalRecing());
        EXPECT_TRUE(filesIn(dir.path + "/a").empty());
        EXPECT_TRUE(rig.delegate.finished().empty());
        EXPECT_EQ(rig.delegate.failures(), (std::vector<Failure>{{RecordFailure::CannotConvert, dir.path + "/a"}}));
    }
    {
        // Later: the file ends complete before that picture.
        Rig rig;
        rig.player->startRecordToPath(dir.path + "/b");
        std::vector<Bytes> units = gop;
        units[3] = prefixed(units[3]);
        rig.queue(units);
        rig.drain();
        EXPECT_FALSE(rig.player->bLocalRecing());
        const auto finished = rig.delegate.finished();
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_EQ(probe(finished[0]), "r_frame_rate=8/1\nduration=0.375000\nnb_read_frames=3\n");
        EXPECT_EQ(rig.delegate.failures(), (std::vector<Failure>{{RecordFailure::CannotConvert, finished[0]}}));
    }
}

// A file's rate from its frames' arrival: within one frame a second of the rate
// they were sent at, for files of two seconds and more, however late each frame
// comes (up to 120 ms, holding up those behind it) or however a device bunches
// them; none before they span a second (or the shorter span asked for).
TEST(RecordingRate, FromTheFramesArrival) {
    const uint64_t ms = 1000000;
    for (const double sent : {25.0, 15.0, 30.0})
        for (const double seconds : {2.0, 3.0, 10.0})
            for (unsigned seed = 1; seed <= 100; ++seed) {
                std::mt19937 random(seed);
                std::uniform_int_distribution<uint64_t> late(0, 120);
                ArrivalRate rate;
                uint64_t t = 0;
                const int frames = static_cast<int>(seconds * sent) + 1;
                for (int k = 0; k < frames; ++k) {
                    t = std::max<uint64_t>(t, static_cast<uint64_t>(k * 1000 / sent) * ms + late(random) * ms);
                    rate.add(t);
                }
                EXPECT_NEAR(rate.rate(), sent, 1) << sent << " a second, " << seconds << " s, seed " << seed;
            }
    // Five at a time every 200 ms, for 2.2 s.
    ArrivalRate bunched;
    for (int k = 0; k < 55; ++k) bunched.add(uint64_t(k / 5) * 200 * ms + k % 5);
    EXPECT_EQ(bunched.rate(), 25);
    // Under a second, and a single frame: unknown.
    ArrivalRate brief;
    for (int k = 0; k < 25; ++k) brief.add(7000 * ms + k * 40 * ms);
    EXPECT_EQ(brief.rate(), 0);
    // Asked over less: what there is; frames that came at once tell nothing.
    EXPECT_EQ(brief.rate(250 * ms), 25);
    ArrivalRate atOnce;
    for (int k = 0; k < 9; ++k) atOnce.add(7000 * ms + k * 1000);
    EXPECT_EQ(atOnce.rate(250 * ms), 0);
    brief.add(7000 * ms + 25 * 40 * ms);
    EXPECT_EQ(brief.rate(), 25);
    brief.reset();
    brief.add(9000 * ms);
    EXPECT_EQ(brief.rate(), 0);
}

// Kinds of stream cameras send, fed through the player at 25 frames a second with
// recording on from the start: every frame goes into the files (as many samples as
// the source has frames, the two fields of a frame one sample; after frames the list
// dropped, none up to the next IDR picture, which starts a new file), in decoding order,
// and each file decodes without a message (nor a frame number skipped) to the
// source's pictures, in order, each shown at its own time in display order, at the
// rate the frames came (give or take one a second); a sample holds the delimiter of
// its own picture only, where the stream has delimiters; the description holds the
// latest set of each parameter-set id the file's samples carry.
struct StreamCase {
    const char* name;
    const char* stream;
    std::vector<size_t> frames;  // per file
    // The device sends the units before the slices as records of their own (see
    // Rig::queueHeadersApart): the first ones, refused before the first key frame,
    // leave the decoder without parameter sets until the next IDR picture.
    bool headersApart = false;
    size_t firstRecorded = 0;  // the source's first picture in the files
    // Above 0: the device announces no rate, and each frame arrives up to this late.
    uint32_t lateMs = 0;
    // The device sends in real time, 25 a second, and announces no rate.
    bool paced = false;
    // Where the decode thread waits for the device (paced only).
    std::vector<LaggingParser::Hold> holds{};
    // With holds: each frame counts as arrived on the 40 ms grid it was sent on,
    // so that a late wake of the sender on a busy machine does not bend the fit
    // over the few frames of a short file.
    bool onGrid = false;
    // The frames go through the list's drop rule, and the source's pictures from
    // lost[0] up to lost[1] are in no file.
    bool trimmed = false;
    std::array<size_t, 2> lost{};
    // Above 0: only the source's first `sent` pictures go out.
    size_t sent = 0;
    // Above 0 (paced, with a hold there): Record is pressed once the decode thread
    // waits at the hold before this frame, not before the first.
    size_t recordAt = 0;
};

// A file's frame rate as ffprobe reads it: the stream's r_frame_rate and
// avg_frame_rate, and every sample's duration in seconds.
struct ProbedRate {
    double rate = 0, average = 0;
    std::vector<double> durations;
};

double fraction(const std::string& text) {
    unsigned long num = 0, den = 0;
    return std::sscanf(text.c_str(), "%lu/%lu", &num, &den) == 2 && den ? double(num) / double(den) : 0;
}

ProbedRate probeRate(const std::string& path) {
    ProbedRate r;
    std::istringstream stream(run("ffprobe -v error -select_streams v:0 -show_entries "
                                  "stream=r_frame_rate,avg_frame_rate -of default=nw=1 '" + path + "'").second);
    for (std::string line; std::getline(stream, line);) {
        if (line.rfind("r_frame_rate=", 0) == 0) r.rate = fraction(line.substr(13));
        if (line.rfind("avg_frame_rate=", 0) == 0) r.average = fraction(line.substr(15));
    }
    std::istringstream packets(
        run("ffprobe -v error -select_streams v:0 -show_entries packet=duration_time -of csv=p=0 '" + path + "'").second);
    for (std::string line; std::getline(packets, line);)
        if (!line.empty()) r.durations.push_back(std::stod(line));
    return r;
}

// The rates n frames sent at `rate` can be played at when each arrives up to
// lateNs after its time (a busy machine's sleeps and pushes): the least-squares
// slope through (frame number, arrival) moves by at most lateNs * sum |i - mean| /
// sum (i - mean)^2, and one frame a second more either way (whole rates, the
// sent rate's own measure). Late frames can only shorten the gap so far: no
// upper bound when the frames could have come all at once.
struct RateBounds {
    double low, high;
};
RateBounds rateBounds(size_t n, double rate, double lateNs) {
    double moved = 0;
    if (n >= 2) {
        const double mean = static_cast<double>(n - 1) / 2;
        double spread = 0, squares = 0;
        for (size_t i = 0; i < n; ++i) {
            spread += std::abs(static_cast<double>(i) - mean);
            squares += (static_cast<double>(i) - mean) * (static_cast<double>(i) - mean);
        }
        moved = lateNs * spread / squares;
    }
    const double gapNs = 1e9 / rate;
    return {1e9 / (gapNs + moved) - 1,
            moved >= gapNs ? std::numeric_limits<double>::infinity() : 1e9 / (gapNs - moved) + 1};
}

// Delimiters in each sample of a file, in decoding order.
std::vector<size_t> delimitersPerSample(const Bytes& f) {
    const auto sizes = table(f, *find(f, "moov/trak/mdia/minf/stbl/stsz"));
    const auto offsets = table(f, *find(f, "moov/trak/mdia/minf/stbl/stco"));
    std::vector<size_t> out;
    for (size_t i = 0; i < sizes.size() && i < offsets.size(); ++i) {
        size_t n = 0;
        for (size_t at = offsets[i]; at + 5 <= size_t{offsets[i]} + sizes[i]; at += 4 + be32(f, at))
            n += (f[at + 4] & 0x1F) == annexb::kNalDelimiter;
        out.push_back(n);
    }
    return out;
}

// The id at the head of a parameter set (after an SPS's profile, flags and level).
int parameterSetId(const Bytes& unit) {
    std::vector<uint8_t> payload;  // without emulation prevention bytes
    for (size_t i = 1, zeros = 0; i < unit.size(); ++i) {
        if (zeros >= 2 && unit[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = unit[i] == 0 ? zeros + 1 : 0;
        payload.push_back(unit[i]);
    }
    size_t bit = (unit[0] & 0x1F) == annexb::kNalSps ? 24 : 0;
    auto next = [&]() -> int {
        if (bit / 8 >= payload.size()) return 1;
        const int b = (payload[bit / 8] >> (7 - bit % 8)) & 1;
        ++bit;
        return b;
    };
    int lead = 0;
    while (!next()) ++lead;
    int value = 0;
    for (int i = 0; i < lead; ++i) value = value << 1 | next();
    return (1 << lead) - 1 + value;
}

// The sequence and picture sets of a file's description, and the latest of each
// id its samples carry; each list in byte order.
struct SetsOfFile {
    std::vector<Bytes> described, carried;
};

SetsOfFile parameterSets(const Bytes& f, uint8_t type) {
    SetsOfFile out;
    std::map<int, Bytes> latest;
    const auto sizes = table(f, *find(f, "moov/trak/mdia/minf/stbl/stsz"));
    const auto offsets = table(f, *find(f, "moov/trak/mdia/minf/stbl/stco"));
    for (size_t i = 0; i < sizes.size() && i < offsets.size(); ++i)
        for (size_t at = offsets[i]; at + 5 <= size_t{offsets[i]} + sizes[i]; at += 4 + be32(f, at)) {
            const Bytes unit(f.begin() + static_cast<std::ptrdiff_t>(at + 4),
                             f.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(at + 4 + be32(f, at), f.size())));
            if (!unit.empty() && (unit[0] & 0x1F) == type) latest[parameterSetId(unit)] = unit;
        }
    for (const auto& [id, unit] : latest) out.carried.push_back(unit);
    // avcC: version, profile, compatibility, level, length size; the SPS count and
    // sets, the PPS count and sets, each set behind its 16-bit length.
    const Box avcC = *find(f, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
    size_t at = avcC.body() + 5;
    for (uint8_t kind : {annexb::kNalSps, annexb::kNalPps}) {
        const size_t count = f[at++] & (kind == annexb::kNalSps ? 0x1F : 0xFF);
        for (size_t k = 0; k < count && at + 2 <= avcC.offset + avcC.size; ++k) {
            const size_t n = be16(f, at);
            if (kind == type)
                out.described.emplace_back(f.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                           f.begin() + static_cast<std::ptrdiff_t>(at + 2 + n));
            at += 2 + n;
        }
    }
    std::sort(out.described.begin(), out.described.end());
    std::sort(out.carried.begin(), out.carried.end());
    return out;
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.stream; }

class RecordedStream : public testing::TestWithParam<StreamCase> {};

TEST_P(RecordedStream, EveryFrameShownInOrder) {
    const StreamCase c = GetParam();
    const std::string source = recordingStream(c.stream);
    const std::vector<std::string> pictures = pictureMd5s(source);
    std::vector<Bytes> units = accessUnitsOf(source);
    if (c.sent) units.resize(c.sent);
    bool delimited = false;
    for (const Bytes& u : units)
        annexb::ForEachNal(std::span<const uint8_t>(u), [&](const annexb::Nal& n) {
            delimited = delimited || n.type == annexb::kNalDelimiter;
        });
    TempDir dir;
    std::unique_ptr<PolledParser> parser;
    LaggingParser* lagging = nullptr;
    if (c.lateMs) {
        parser = std::make_unique<ArrivingParser>(lateArrivals(units.size(), c.lateMs));
    } else if (!c.holds.empty()) {
        auto p = std::make_unique<LaggingParser>(c.holds, c.onGrid);
        lagging = p.get();
        parser = std::move(p);
    }
    if (!parser) parser = std::make_unique<PolledParser>();
    parser->trimVideo = c.trimmed;
    Rig rig(std::move(parser));
    const uint32_t announced = c.lateMs || c.paced ? 0 : 25;
    if (!c.recordAt) rig.player->startRecordToPath(dir.path);
    double sentRate = 25;
    double lateNs = 0;  // the paced frames' latest arrival after its time
    if (c.paced) {
        // A frame every 40 ms from the start, each sent when its time has come;
        // the rate they came at is that of the median gap between two.
        const auto start = std::chrono::steady_clock::now();
        std::vector<int64_t> gaps;
        auto last = start;
        for (size_t k = 0; k < units.size(); ++k) {
            const auto due = start + k * 40ms;
            std::this_thread::sleep_until(due);
            const auto now = std::chrono::steady_clock::now();
            if (k > 0) gaps.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count());
            last = now;
            if (c.recordAt && k == c.recordAt) {
                ASSERT_TRUE(lagging && lagging->awaitHeldAt(k));
                rig.player->startRecordToPath(dir.path);
            }
            rig.queue({units[k]}, announced, c.onGrid ? static_cast<uint32_t>(k) : 0);
            // Its list stamped it at most this late (stamps on the grid are never late).
            if (!c.onGrid)
                lateNs = std::max(lateNs, static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now() - due).count()));
            if (lagging) lagging->sent(k + 1);
        }
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
        if (!c.onGrid) sentRate = 1e9 / static_cast<double>(gaps[gaps.size() / 2]);
    } else if (c.headersApart) {
        rig.queueHeadersApart(units, announced);
    } else {
        rig.queue(units, announced);
    }
    rig.drain();
    rig.player->stopRecordToPath();

    std::vector<std::string> files = rig.delegate.finished();
    std::vector<std::string> listed = filesIn(dir.path);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(files, listed);
    EXPECT_TRUE(rig.delegate.failures().empty());
    ASSERT_EQ(files.size(), c.frames.size());
    std::vector<std::string> recorded;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& path = files[i];
        EXPECT_EQ(decodeMessages(path), "") << path;
        // No picture refers to one the file lacks.
        EXPECT_EQ(frameNumGaps(path), "") << path;
        const Bytes f = readFile(path);
        EXPECT_EQ(table(f, *find(f, "moov/trak/mdia/minf/stbl/stsz")).size(), c.frames[i]) << path;
        const std::vector<std::string> md5s = pictureMd5s(path);
        EXPECT_EQ(md5s.size(), c.frames[i]) << path;
        recorded.insert(recorded.end(), md5s.begin(), md5s.end());
        // Frame k of the file is shown k frames after the first.
        std::vector<long> expectedPts(c.frames[i]);
        std::iota(expectedPts.begin(), expectedPts.end(), 0L);
        EXPECT_EQ(picturePts(path), expectedPts) << path;
        // The description is that of the file's pictures.
        const auto size = run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" +
                              path + "'").second;
        const Box avc1 = *find(f, "moov/trak/mdia/minf/stbl/stsd/avc1");
        const std::string described =
            std::to_string(be16(f, avc1.body() + 24)) + "," + std::to_string(be16(f, avc1.body() + 26)) + "\n";
        EXPECT_EQ(size, described) << path;
        // Played at the rate the frames came, give or take one a second, or what a
        // busy machine's late sends can move it by.
        const ProbedRate rate = probeRate(path);
        const RateBounds played = rateBounds(c.frames[i], sentRate, lateNs);
        EXPECT_GE(rate.rate, played.low) << path << ", frames up to " << lateNs / 1e6 << " ms late";
        EXPECT_LE(rate.rate, played.high) << path << ", frames up to " << lateNs / 1e6 << " ms late";
        EXPECT_NEAR(rate.average, rate.rate, 0.01) << path;
        EXPECT_EQ(rate.durations.size(), c.frames[i]) << path;
        for (double d : rate.durations) EXPECT_NEAR(d, 1 / rate.rate, 1e-6) << path;
        // Each sample holds the delimiter of its own picture, where the stream has them.
        EXPECT_EQ(delimitersPerSample(f), std::vector<size_t>(c.frames[i], delimited ? 1 : 0)) << path;
        for (const uint8_t type : {annexb::kNalSps, annexb::kNalPps}) {
            const SetsOfFile sets = parameterSets(f, type);
            EXPECT_FALSE(sets.carried.empty()) << path;
            EXPECT_EQ(sets.described, sets.carried) << path << " NAL type " << int(type);
        }
    }
    std::vector<std::string> expected;
    for (size_t k = c.firstRecorded; k < std::min(pictures.size(), units.size()); ++k)
        if (k < c.lost[0] || k >= c.lost[1]) expected.push_back(pictures[k]);
    EXPECT_EQ(recorded, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RecordedStream,
    testing::Values(StreamCase{"Plain", "rec-plain.h264", {60}}, StreamCase{"BFrames", "rec-bframes.h264", {60}},
                    StreamCase{"BFramePyramid", "rec-pyramid.h264", {60}},
                    StreamCase{"OneKeyFrame", "rec-one-key.h264", {60}},
                    StreamCase{"FieldPictures", "rec-fields.h264", {40}},
                    StreamCase{"SizeChange", "rec-resize.h264", {25, 15}},
                    StreamCase{"HeadersApartBeforeTheFirstKeyFrame", "rec-aud-sei.h264", {40}, true, 20},
                    StreamCase{"LateArrivalsWithoutARate", "rec-plain.h264", {60}, false, 0, 120},
                    // Held 1 s before its first frame and 300 ms at its 30th.
                    StreamCase{.name = "DecoderLagsWithoutARate", .stream = "rec-plain.h264", .frames = {60},
                               .paced = true, .holds = {{0, 25}, {30, 38}}},
                    // Both files last under a second (0.96 s, then 0.6 s after the size
                    // change): the rate of the stream so far.
                    StreamCase{.name = "SizeChangeWithoutARate", .stream = "rec-resize.h264", .frames = {25, 15},
                               .paced = true},
                    StreamCase{"TwoParameterSetIds", "rec-two-ids.h264", {60}},
                    // Held before its 11th frame until the 75th has come: the list, 61
                    // frames without a key frame queued, drops them all; the four after
                    // them lack their references, and the next file starts at the key
                    // frame after (0.8 s long: the rate of the stream since the drop).
                    StreamCase{.name = "ListTrimsInAGroupOfPictures", .stream = "rec-long-gop.h264",
                               .frames = {10, 20}, .paced = true, .holds = {{10, 75}}, .onGrid = true,
                               .trimmed = true, .lost = {10, 75}},
                    // The same, and the stream ends one or three pictures after that key
                    // frame: too short a file for a rate of its own, or of the stream
                    // since the drop; it keeps the one the stream had before.
                    StreamCase{.name = "OnePictureAfterTheListTrims", .stream = "rec-long-gop.h264",
                               .frames = {10, 1}, .paced = true, .holds = {{10, 75}}, .onGrid = true,
                               .trimmed = true, .lost = {10, 75}, .sent = 76},
                    StreamCase{.name = "ThreePicturesAfterTheListTrims", .stream = "rec-long-gop.h264",
                               .frames = {10, 3}, .paced = true, .holds = {{10, 75}}, .onGrid = true,
                               .trimmed = true, .lost = {10, 75}, .sent = 78},
                    // Record pressed while the decode thread waits where the list is
                    // about to drop 61 frames (after 14 frames, 0.52 s of the stream),
                    // or two frames before that: the file after the drop, of one or
                    // three pictures, has no rate of its own nor of the stream since
                    // Record; it takes the one the stream had before Record.
                    StreamCase{.name = "OnePictureAfterADropAtRecord", .stream = "rec-long-gop.h264",
                               .frames = {1}, .firstRecorded = 75, .paced = true, .holds = {{14, 76}},
                               .onGrid = true, .trimmed = true, .sent = 76, .recordAt = 14},
                    StreamCase{.name = "ThreePicturesAfterADropTwoFramesAfterRecord", .stream = "rec-long-gop.h264",
                               .frames = {3}, .firstRecorded = 75, .paced = true, .holds = {{12, 13}, {14, 76}},
                               .onGrid = true, .trimmed = true, .sent = 78, .recordAt = 12}),
    [](const testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

// A stream without B-frames at an announced 25 frames a second: the file is byte
// for byte what the player recorded before it recorded pictures not yet shown
// (MD5 by md5sum).
TEST(PlayerRecording, StreamWithoutReorderingRecordsAsBefore) {
    TempDir dir;
    Rig rig;
    rig.player->startRecordToPath(dir.path);
    rig.queue(accessUnits("h264-cif-short-codes.h264"), 25);
    rig.drain();
    const auto path = rig.player->stopRecordToPath();
    ASSERT_TRUE(path);
    EXPECT_EQ(run("md5sum < '" + *path + "'").second.substr(0, 32), "f2fb84bddea5e8f01eb0cce196bddedc");
}

}  // namespace
