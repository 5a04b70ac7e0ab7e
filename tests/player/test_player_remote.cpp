// Remote records through the player: search, playback with its gates and
// pacing, and download into MP4, against the fake DVRIP device and a scripted
// protocol object.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "VORudero/AllStreamParser/dvrip/HzxmParser.h"
#include "VORudero/AllStreamParser/rm/RmParser.h"
#include "VORudero/VORudero.h"
#include "tests/fakes/DvripFake.h"
#include "tests/fakes/RmFake.h"
#include "tests/fakes/ScriptedConfigParser.h"
#include "tests/kit/Bytes.h"
#include "tests/kit/Lateness.h"
#include "tests/kit/QuietDelegate.h"
#include "tests/kit/ScopedLimits.h"
#include "tests/kit/Times.h"
#include "tests/kit/Wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects what the player reports, so a test can wait for it and check it afterwards. The
// callbacks write under m_mutex while the test thread may be looking, which is why the tests reach
// the public fields through wait() and read() and not directly.
class Recorder : public kit::QuietDelegate {
public:
    // A null list and an empty one mean different things here: listed stays false for null, as
    // after a failed search, and turns true for a list without entries. The records are copied, so
    // they can be checked after the callback has returned. Counting the calls lets a test notice a
    // second delivery.
    void playerFeedbackStatusVideoFiles(VORudero*, int result, const std::vector<VideoFileInfo>* files) override {
        std::lock_guard<std::mutex> l(m_mutex);
        ++searches;
        searchResult = result;
        listed = files != nullptr;
        if (files) this->files = *files;
        m_cv.notify_all();
    }
    // Both vectors grow under one lock, so an index names the same callback in ptsTimes and
    // ptsValues.
    void playerFeedbackStatusPts(VORudero*, int, long pts) override {
        std::lock_guard<std::mutex> l(m_mutex);
        ptsTimes.push_back(Clock::now());
        ptsValues.push_back(pts);
        m_cv.notify_all();
    }
    void playerFeedbackDownloaded(VORudero*, float p) override {
        std::lock_guard<std::mutex> l(m_mutex);
        progress.push_back(p);
        m_cv.notify_all();
    }
    // No notify here: the download test reads finished after onStopDownloadRemoteFile has
    // returned. A wait() on this field would need a notify_all added, or it would depend on
    // another callback to wake it.
    void playerFeedbackFilishRecord(VORudero*, const std::string& path) override {
        std::lock_guard<std::mutex> l(m_mutex);
        finished.push_back(path);
    }
    // Returns false when the time runs out before the predicate holds. The predicate runs with
    // m_mutex held, so it must look at the Recorder it is given and not call read() or wait(),
    // which would lock the same mutex again.
    template <class P>
    bool wait(P pred, std::chrono::milliseconds t = 10s * kit::kSlow) {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, t, [&] { return pred(*this); });
    }
    // The auto return type yields a value, not a reference, so a vector handed out is a copy that
    // stays unchanged while callbacks go on adding. As in wait(), the function runs under the
    // lock.
    template <class F>
    auto read(F f) {
        std::lock_guard<std::mutex> l(m_mutex);
        return f(*this);
    }

    int searches = 0;
    // A value that none of the tests expects as a result, so a search that reported nothing can't
    // pass for one that reported 0 or -1.
    int searchResult = 99;
    bool listed = false;
    std::vector<VideoFileInfo> files;
    std::vector<Clock::time_point> ptsTimes;
    std::vector<long> ptsValues;
    std::vector<float> progress;
    std::vector<std::string> finished;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// A time on the recordings' day.
TimeInfo at(int h, int m, int s) { return kit::Time(2013, 5, 1, h, m, s); }

// The braces zero the fields that aren't set below. The name is the same for whatever times are
// passed, so the times inside it need not match StartTime and EndTime.
VideoFileInfo fileBetween(TimeInfo s, TimeInfo e) {
    VideoFileInfo f{};
    std::snprintf(reinterpret_cast<char*>(f.VideoFileName), sizeof f.VideoFileName, "/idea0/2013-05-01/001/10.00.00-10.00.08[R][@1][0].h264");
    f.StartTime = s;
    f.EndTime = e;
    return f;
}

// ---- DVRIP end to end ----

class CountingHzxm : public HzxmParser {
public:
    // Atomic because the search runs beside the test thread that reads the count.
    std::atomic<int> nextFileCalls{0};
    // Counts before asking the base class, so a call that yields no record is counted too.
    VideoFileInfo* GetNextVideoFile() override {
        ++nextFileCalls;
        return HzxmParser::GetNextVideoFile();
    }
};

struct DvripSetup {
    // Declared first, so the limits are set before the fake and the player are built, and outlast
    // both.
    kit::ScopedLimits limits{kit::ScopedLimits::Values{.connectMs = 2000, .recvMs = 2000, .sendMs = 2000}};
    std::unique_ptr<fakes::DvripFake> fake;
    // Borrowed: the player gets the ownership in the constructor, so this pointer is good for as
    // long as the player keeps the object.
    CountingHzxm* parser = nullptr;
    std::shared_ptr<VORudero> player;
    Recorder delegate;

    explicit DvripSetup(fakes::DvripFakeConfig cfg) {
        fakes::FakeOptions o;
        o.user = "admin";
        o.password = "secret";
        fake = std::make_unique<fakes::DvripFake>(o, std::move(cfg));
        auto p = std::make_unique<CountingHzxm>();
        // The address has to be taken before the move on the next line, which leaves p empty.
        parser = p.get();
        player = VORudero::create(PLAYER_HZXM, std::move(p));
        player->setDelegate(&delegate);
    }
    // Members are destroyed in reverse order, so the delegate goes before the player that points
    // to it. Stopping here, while the members are all still alive, ends the player's work before
    // that happens.
    ~DvripSetup() { player->stop(); }
    DeviceEndpoint device() const {
        DeviceEndpoint d;
        d.address = "127.0.0.1";
        d.port = fake->port();
        d.user = "admin";
        d.password = "secret";
        d.channel = 0;
        d.playerType = PLAYER_HZXM;
        return d;
    }
};

// Builds one JSON record of the fake's file list as plain text. Nothing is escaped, so the
// arguments must not contain quotes or backslashes.
std::string entry(const char* begin, const char* end, const char* name) {
    return std::string("{ \"BeginTime\" : \"") + begin + "\", \"DiskNo\" : 0, \"EndTime\" : \"" + end +
           "\", \"FileLength\" : \"0x00000400\", \"FileName\" : \"" + name + "\" }";
}

TEST(PlayerRemoteDvrip, SearchDeliversTheFilesInOrderAfterCountPlusOneCalls) {
    fakes::DvripFakeConfig cfg;
    cfg.fileEntries = {entry("2013-05-01 10:00:00", "2013-05-01 10:10:00", "/idea0/2013-05-01/001/a.h264"),
                       entry("2013-05-01 10:10:00", "2013-05-01 10:20:00", "/idea0/2013-05-01/001/b.h264"),
                       entry("2013-05-01 10:20:00", "2013-05-01 10:30:00", "/idea0/2013-05-01/001/c.h264")};
    DvripSetup s(cfg);
    s.player->searchVideoFile(s.device(), at(0, 0, 0), at(23, 59, 59), 0);
    ASSERT_TRUE(s.delegate.wait([](Recorder& r) { return r.searches > 0; }));
    s.player->stop();  // joins the search: whatever it would tell has been told
    s.delegate.read([](Recorder& r) {
        EXPECT_EQ(r.searches, 1);
        EXPECT_EQ(r.searchResult, 3);
        EXPECT_TRUE(r.listed);
        EXPECT_EQ(r.files.size(), 3u);
        // EXPECT_EQ carries on after a failure, so leave here before files[1] and files[2] are
        // indexed in a shorter list.
        if (r.files.size() != 3u) return 0;
        EXPECT_STREQ(reinterpret_cast<const char*>(r.files[0].VideoFileName), "/idea0/2013-05-01/001/a.h264");
        EXPECT_STREQ(reinterpret_cast<const char*>(r.files[2].VideoFileName), "/idea0/2013-05-01/001/c.h264");
        // The three records begin at minutes 0, 10 and 20, so minute 10 shows both that the time
        // was parsed and that the second record is in its place.
        EXPECT_EQ(r.files[1].StartTime.minute, 10);
        return 0;
    });
    // Three calls for the three records and one more. That extra call costs no second search: the
    // fake saw a single 1440 request.
    EXPECT_EQ(s.parser->nextFileCalls, 4);
    EXPECT_EQ(s.fake->requests(1440).size(), 1u);

    // No files: result 0 and an empty list.
    fakes::DvripFakeConfig none;
    DvripSetup e(none);
    e.player->searchVideoFile(e.device(), at(0, 0, 0), at(23, 59, 59), 0);
    ASSERT_TRUE(e.delegate.wait([](Recorder& r) { return r.searches > 0; }));
    // Finding nothing is a success: the list pointer is not null, unlike in the failure cases of
    // SearchFailuresAndNullRecords.
    e.delegate.read([](Recorder& r) {
        EXPECT_EQ(r.searchResult, 0);
        EXPECT_TRUE(r.listed);
        EXPECT_TRUE(r.files.empty());
        return 0;
    });
}

// Gives the OPPlayBack object of a request's JSON body. If the body is an object without that key,
// the result is a null value whose members read as empty strings, so a comparison fails with a
// readable difference.
Json::Value playbackBody(const fakes::DvripRequest& r) {
    Json::Value v;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    reader->parse(r.body.data(), r.body.data() + r.body.size(), &v, nullptr);
    return v["OPPlayBack"];
}

TEST(PlayerRemoteDvrip, PlaybackPacesAtTheFileRateAndSendsPauseResumeSeek) {
    fakes::DvripFakeConfig cfg;
    cfg.streamPath = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264";
    // The fixture loops 12 frames with one key frame: its time stamps advance a
    // second per loop, 12 frames a second, while the device sends 18 a second.
    cfg.framesPerSecond = 18;
    cfg.loop = true;
    cfg.audio = false;
    DvripSetup s(cfg);
    const VideoFileInfo file = fileBetween(at(10, 0, 0), at(10, 30, 0));
    s.player->playFile(s.device(), file);
    // The rate is learned from the time stamps within the first seconds.
    kit::Lateness lateness;
    // 56 time stamps are needed because index 55 is used below. The first 25 are left out of the
    // measurement, as the rate is still being learned then.
    ASSERT_TRUE(s.delegate.wait([](Recorder& r) { return r.ptsTimes.size() >= 56; }, 15s * kit::kSlow));
    const auto times = s.delegate.read([](Recorder& r) { return r.ptsTimes; });
    // Frames 25 to 55: the file's 12 frames a second, give or take, not the device's 18.
    const double spanMs = std::chrono::duration<double, std::milli>(times[55] - times[25]).count() / 30.0;
    // At 12 frames a second a frame takes 83.3 ms, and 0.7 of that is 58.3 ms. Frames shown at the
    // device's 18 a second would come every 55.6 ms and fail. The upper bound is 30 * 1000 * 14 /
    // 12 / 10 = 3500 ms for the 30 frames, 1.4 times the ideal 2500 ms, before it is stretched for
    // a slow machine.
    EXPECT_GT(spanMs, 1000.0 / 12 * 0.7);
    // The 30 frames' pauses as late as the machine ran threads meanwhile.
    EXPECT_LT(times[55] - times[25], lateness.stretch(std::chrono::milliseconds(30 * 1000 * 14 / 12 / 10))) << lateness.told();

    // More than a check: pause() and resume() go by the status last read, so refreshStatus() has
    // to run before each of them.
    ASSERT_EQ(s.player->refreshStatus(), Statue_PLAYING);
    s.player->pause();
    ASSERT_EQ(s.player->refreshStatus(), Statue_PAUSE);
    s.player->resume();
    s.player->seek(at(10, 12, 34));
    // The seven are playFile's Start and what pause, resume and seek send after it. Waiting for
    // the full number keeps the comparison below from seeing a list that is still growing.
    ASSERT_TRUE(s.fake->waitRequests(1420, 7));
    std::vector<std::string> actions;
    for (const auto& r : s.fake->requests(1420)) actions.push_back(playbackBody(r)["Action"].asString());
    const std::vector<std::string> want = {"Start", "Pause", "Fast", "Continue", "Pause", "Locate", "Continue"};
    EXPECT_EQ(actions, want);
    // Index 5 is the Locate in the list above. The time sought, 10:12:34, lies within the file's
    // 10:00 to 10:30.
    const Json::Value locate = playbackBody(s.fake->requests(1420).at(5));
    EXPECT_EQ(locate["StartTime"].asString(), "2013-05-01 10:12:34");
}

// Counts the frames the player took, so that those the class received (taken or
// still queued) can be waited for.
class WatchedRm : public RmParser {
public:
    // The lock spans both the taking and the counting. Otherwise received() could run between them
    // and miss a frame that has left the queue but isn't counted yet.
    FrameInfo* GetNextFrame() override {
        std::lock_guard<std::mutex> l(m_mutex);
        FrameInfo* f = RmParser::GetNextFrame();
        if (f) ++m_taken;
        return f;
    }
    // A frame moving from the queue to the player lowers one term and raises the other, so the sum
    // changes when a frame arrives, not when one is taken.
    size_t received() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_taken + static_cast<size_t>(GetVideoFrameLeft());
    }

private:
    std::mutex m_mutex;
    size_t m_taken = 0;
};

// The RM class through the player: the player resumes only from status 6, so
// the class must report its pause and keep it while chunks still arrive.
TEST(PlayerRemoteRm, PauseShowsAsStatus6AndResumeBringsFramesBack) {
    kit::ScopedLimits limits{kit::ScopedLimits::Values{.connectMs = 2000, .recvMs = 2000, .sendMs = 2000}};
    fakes::RmFakeConfig cfg;
    cfg.streamPath = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264";
    cfg.framesPerSecond = 50;
    cfg.loop = true;
    fakes::RmFake fake(fakes::FakeOptions{}, cfg);
    // Declared before the player, so it is destroyed after the local player pointer, also when an
    // ASSERT leaves the test early.
    Recorder delegate;
    auto owned = std::make_unique<WatchedRm>();
    WatchedRm* parser = owned.get();
    std::shared_ptr<VORudero> player = VORudero::create(PLAYER_RM, std::move(owned));
    player->setDelegate(&delegate);
    DeviceEndpoint device;
    device.address = "127.0.0.1";
    device.port = fake.port();
    device.user = "admin";
    device.password = "pw";
    device.channel = 1;
    VideoFileInfo file = fileBetween(at(10, 20, 30), at(10, 25, 0));
    file.Channel = 1;
    file.nFileSize = 1 << 20;
    player->playFile(device, file);
    auto frames = [&] { return delegate.read([](Recorder& r) { return r.ptsValues.size(); }); };
    // Five frames shown prove that playback is running before the status is read and the pause is
    // tried.
    ASSERT_TRUE(delegate.wait([](Recorder& r) { return r.ptsValues.size() >= 5; }));
    ASSERT_EQ(player->refreshStatus(), Statue_PLAYING);

    player->pause();
    // Checked without waiting: the pause has to have reached the fake by the time pause() returns.
    EXPECT_TRUE(fake.playbackPaused());
    EXPECT_EQ(player->refreshStatus(), Statue_PAUSE);
    // Chunks that were on their way come after the pause: two of the playback's
    // own, sent now. Once the class has received two frames more, the first of
    // them has been through all it does for a frame.
    const size_t before = parser->received();
    // The extra chunks must go out on the connection that asked for the playback and carry its
    // channel, so both are looked up from what the fake recorded.
    const fakes::RmRequest play = fake.requests(0x34).at(0);
    const int channel = fake.playbackStarts().at(0).channel;
    const kit::Bytes payload = fake.framesOut().at(1);  // a P picture of the file
    for (uint64_t k = 0; k < 2; ++k) {
        // At 50 frames a second a frame lasts 20 ms, so the stamps carry on from the fake's own
        // count: with 40 frames sent they are 800 and 820 ms. Multiplying by 10000 turns
        // milliseconds into units of 100 ns.
        const uint64_t ms = (fake.framesSent() + k) * 20;
        ASSERT_TRUE(fake.connection(play.connection)->send(fakes::RmChunk(channel, false, payload, ms * 10000)));
    }
    ASSERT_TRUE(kit::waitFor([&] { return parser->received() >= before + 2; }));
    // The point of the two chunks: a class that went back to playing when data arrived would show
    // it here, and the player could then no longer resume.
    EXPECT_EQ(player->refreshStatus(), Statue_PAUSE);

    // Taken after the late chunks and before resume(), so frames shown up to here don't count
    // towards the five that must follow.
    const size_t shown = frames();
    player->resume();
    EXPECT_FALSE(fake.playbackPaused());
    EXPECT_TRUE(delegate.wait([&](Recorder& r) { return r.ptsValues.size() >= shown + 5; }));
    EXPECT_EQ(player->refreshStatus(), Statue_PLAYING);
    player->stop();
}

// Returns the codec name and the number of frames read, such as "h264,96". Errors are folded into
// the same text by 2>&1, so a failed check prints them. The path stands in single quotes and must
// not contain one itself.
std::string ffprobe(const std::string& path) {
    const std::string cmd = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                            "stream=codec_name,nb_read_frames -of csv=p=0 '" + path + "' 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

TEST(PlayerRemoteDvrip, DownloadWritesAValidFileWithMonotoneProgressToOne) {
    fakes::DvripFakeConfig cfg;
    cfg.streamPath = std::string(VOR_FIXTURE_DIR) + "/h264-cif.h264";
    cfg.framesPerSecond = 48;  // four seconds of the file's time a second
    cfg.loop = true;
    cfg.audio = false;
    DvripSetup s(cfg);
    // The fake's key frames start at 10:00:00 and advance a second per loop.
    const VideoFileInfo file = fileBetween(at(10, 0, 0), at(10, 0, 8));
    // The name is fixed, so a file left by an earlier run is removed first and can't be taken for
    // this run's result.
    const std::string path = (std::filesystem::temp_directory_path() / "vor-remote-download.mp4").string();
    std::filesystem::remove(path);
    s.player->onStartDownloadRemoteFile(s.device(), file, path);
    // Eight seconds of recording at four a second take about two seconds, so the 20 s are a
    // generous limit. The test for empty comes first because back() needs an element.
    ASSERT_TRUE(s.delegate.wait([](Recorder& r) { return !r.progress.empty() && r.progress.back() >= 1.0f; }, 20s * kit::kSlow));
    const auto done = s.player->onStopDownloadRemoteFile();
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, path);
    EXPECT_FALSE(s.player->isDownloading());
    s.delegate.read([&](Recorder& r) {
        EXPECT_EQ(r.finished, std::vector<std::string>{path});
        // The first key frame carries the file's start time, 10:00:00, which makes the first
        // progress exactly 0.
        EXPECT_EQ(r.progress.front(), 0.0f);
        for (size_t i = 1; i < r.progress.size(); ++i) EXPECT_GE(r.progress[i], r.progress[i - 1]);
        EXPECT_EQ(r.progress.back(), 1.0f);
        return 0;
    });
    const std::string probe = ffprobe(path);
    // rfind with position 0 can match at the very beginning alone, so this asks whether the text
    // starts with "h264,".
    EXPECT_EQ(probe.rfind("h264,", 0), 0u) << probe;
    // One loop of the fixture has 12 frames, so more than 12 shows that the file goes beyond the
    // first loop.
    EXPECT_GT(std::atoi(probe.c_str() + 5), 12) << probe;
    std::filesystem::remove(path);
}

// ---- the gates and failures, against a scripted protocol object ----

struct Scripted {
    // Owned by the player after the constructor. The tests use it to set results beforehand and to
    // read the calls made.
    fakes::ScriptedConfigParser* parser;
    std::shared_ptr<VORudero> player;
    Recorder delegate;
    Scripted() {
        auto p = std::make_unique<fakes::ScriptedConfigParser>();
        parser = p.get();
        player = VORudero::create(PLAYER_ZSLB, std::move(p));
        player->setDelegate(&delegate);
    }
    // Needed for the same reason as in DvripSetup: the delegate is destroyed before the player.
    ~Scripted() { player->stop(); }
};

// The tests that use this start no fake device. The scripted object answers in its place, so the
// address and port just fill the struct.
DeviceEndpoint scriptedDevice() {
    DeviceEndpoint d;
    d.address = "127.0.0.1";
    d.port = 1;
    return d;
}

TEST(PlayerRemote, SearchFailuresAndNullRecords) {
    {
        Scripted s;
        // A failed prepare is reported as -1 with a null list.
        s.parser->prepareResult = 0;
        s.player->searchVideoFile(scriptedDevice(), at(0, 0, 0), at(1, 0, 0), 0);
        ASSERT_TRUE(s.delegate.wait([](Recorder& r) { return r.searches > 0; }));
        EXPECT_EQ(s.delegate.read([](Recorder& r) { return r.searchResult; }), -1);
        EXPECT_FALSE(s.delegate.read([](Recorder& r) { return r.listed; }));
        EXPECT_TRUE(s.parser->calls().empty());  // no search sent
    }
    {
        Scripted s;
        // An error from the search itself is passed on as it is, not turned into -1.
        s.parser->searchResult = -3;
        s.player->searchVideoFile(scriptedDevice(), at(0, 0, 0), at(1, 0, 0), 0);
        ASSERT_TRUE(s.delegate.wait([](Recorder& r) { return r.searches > 0; }));
        EXPECT_EQ(s.delegate.read([](Recorder& r) { return r.searchResult; }), -3);
        EXPECT_FALSE(s.delegate.read([](Recorder& r) { return r.listed; }));
    }
    {
        // Announced 3, only 2 records: the missing one is skipped, 4 calls made.
        Scripted s;
        s.parser->searchResult = 3;
        s.parser->files = {fileBetween(at(1, 0, 0), at(2, 0, 0)), fileBetween(at(3, 0, 0), at(4, 0, 0))};
        s.player->searchVideoFile(scriptedDevice(), at(0, 0, 0), at(5, 0, 0), 0);
        ASSERT_TRUE(s.delegate.wait([](Recorder& r) { return r.searches > 0; }));
        EXPECT_EQ(s.delegate.read([](Recorder& r) { return r.files.size(); }), 2u);
        EXPECT_EQ(s.parser->nextVideoFileCalls, 4);
    }
}

TEST(PlayerRemote, StopEndsASearchInProgress) {
    Scripted s;
    s.parser->holdPrepare = true;
    s.player->searchVideoFile(scriptedDevice(), at(0, 0, 0), at(1, 0, 0), 0);
    // Without this, stop() could come before the search has reached prepare, and the test would
    // not show that a held one is ended.
    ASSERT_TRUE(s.parser->waitInPrepare());
    kit::Lateness lateness;
    const auto t0 = Clock::now();
    s.player->stop();
    EXPECT_LT(Clock::now() - t0, lateness.stretch(2s)) << lateness.told();
    // Read without waiting, since stop() joins the search. The initial 99 would still stand if the
    // failure had not been reported.
    EXPECT_EQ(s.delegate.read([](Recorder& r) { return r.searchResult; }), -1);
}

TEST(PlayerRemote, PauseResumeAndPlayFollowTheLastStatus) {
    Scripted s;
    // Status 4 (connecting): play is ignored.
    s.parser->SetStatus(Statue_CONNECTING);
    s.player->playFile(scriptedDevice(), fileBetween(at(1, 0, 0), at(2, 0, 0)));
    EXPECT_FALSE(s.player->isSessionRunning());
    s.player->stop();  // joins a playback, had one begun
    EXPECT_EQ(s.parser->prepares, 0);

    // The status last read is not 1: no pause; no pause: no resume.
    s.parser->SetStatus(Statue_PAUSE);
    // SetStatus changes the protocol object alone. The player goes by the value it fetched last,
    // so each change here is followed by a refresh.
    s.player->refreshStatus();
    s.player->pause();
    // The status read is PAUSE, yet nothing may be sent: the pause() before it was refused, so
    // there is no pause of the player's own to end.
    s.player->resume();
    s.parser->SetStatus(Statue_PLAYING);
    s.player->refreshStatus();
    s.player->resume();
    // Covers the whole test, the ignored playFile included.
    EXPECT_TRUE(s.parser->calls().empty());
}

TEST(PlayerRemote, DownloadProgress) {
    const VideoFileInfo hour = fileBetween(at(10, 0, 0), at(11, 0, 0));
    const VideoFileInfo none = fileBetween(at(10, 0, 0), at(10, 0, 0));
    // The file is held by reference, so hour and none must outlive the array. Times are
    // milliseconds since midnight.
    struct Case {
        const VideoFileInfo& file;
        uint32_t ms;
        float want;
    };
    // For the first case, 10:30 is 37,800,000 ms and the start 36,000,000 ms, so 1,800,000 of
    // 3,600,000 ms gives 0.5. A file of no length can't be divided by its length: it counts as
    // complete from its start on and as 0 before.
    const Case cases[] = {
        {hour, (10 * 3600 + 30 * 60) * 1000u, 0.5f},
        {hour, 10 * 3600 * 1000u, 0.0f},
        {hour, (9 * 3600) * 1000u, 0.0f},       // before the start: not negative
        {hour, (12 * 3600) * 1000u, 1.0f},      // past the end
        {none, 10 * 3600 * 1000u, 1.0f},        // start and end coincide
        {none, 9 * 3600 * 1000u, 0.0f},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(VORudero::downloadProgress(c.file, c.ms), c.want) << c.ms;
}

TEST(PlayerRemote, DownloadStartsAtTheFirstKeyFrame) {
    Scripted s;
    const std::vector<uint8_t> unit = kit::ReadFixture("h264-cif.h264");
    // A delta frame first, then the fixture's stream as one key frame.
    const uint8_t delta[] = {0, 0, 0, 1, 0x41, 0x9a, 0x00};
    s.parser->queueVideo(delta, sizeof delta, false, 10 * 3600 * 1000u);
    // One second into a ten-second file, so the progress is 1000 / 10000 = 0.1. Had the delta
    // frame been used, a 0.0 and the time stamp 36,000,000 would come first.
    s.parser->queueVideo(unit.data(), unit.size(), true, 10 * 3600 * 1000u + 1000);
    const std::string path = (std::filesystem::temp_directory_path() / "vor-remote-keyframe.mp4").string();
    std::filesystem::remove(path);
    s.player->onStartDownloadRemoteFile(scriptedDevice(), fileBetween(at(10, 0, 0), at(10, 0, 10)), path);
    ASSERT_TRUE(s.delegate.wait([](Recorder& r) { return !r.progress.empty(); }));
    const auto done = s.player->onStopDownloadRemoteFile();
    ASSERT_TRUE(done);
    s.delegate.read([](Recorder& r) {
        // The delta frame before it made no callback.
        EXPECT_EQ(r.progress, std::vector<float>{0.1f});
        EXPECT_EQ(r.ptsValues, std::vector<long>{10 * 3600 * 1000L + 1000});
        return 0;
    });
    std::filesystem::remove(path);
}

TEST(PlayerRemote, DownloadStopWithoutDownloadAndFailedStart) {
    Scripted s;
    // With no download begun the result is empty, which is how a caller tells it from the path of
    // a finished file.
    EXPECT_FALSE(s.player->onStopDownloadRemoteFile());
    EXPECT_EQ(s.parser->stops, 0);  // the protocol object untouched

    s.parser->prepareResult = 0;
    const std::string path = (std::filesystem::temp_directory_path() / "vor-remote-failed.mp4").string();
    std::filesystem::remove(path);
    s.player->onStartDownloadRemoteFile(scriptedDevice(), fileBetween(at(1, 0, 0), at(2, 0, 0)), path);
    // The download has to end by itself when prepare fails, as nothing has called stop yet.
    EXPECT_TRUE(kit::waitFor([&] { return !s.player->isDownloading(); }));
    // A failed start leaves nothing behind: no path returned, no file on disk and no finished
    // callback.
    EXPECT_FALSE(s.player->onStopDownloadRemoteFile());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(s.delegate.read([](Recorder& r) { return r.finished.empty(); }));
}

}  // namespace
