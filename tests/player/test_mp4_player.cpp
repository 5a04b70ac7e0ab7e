// The player's local recording against a scripted protocol object: the file starts
// at an IDR picture, ends by itself at the set length, on stop and through the exit
// hook, and a folder that cannot be made is a failure.
#include <regex>
#include <thread>

#include "Mp4TestSupport.h"
#include "VORudero/MP4Maker.h"
#include "VORudero/VORudero.h"
#include "host/ExitHook.h"
#include "tests/fakes/ScriptedParser.h"

namespace {

using namespace mp4test;
using namespace std::chrono_literals;
using fakes::ScriptedParser;

class Finished : public VORuderoDelegate {
public:
    void playerFeedbackStatusVideoFiles(VORudero*, int, const std::vector<VideoFileInfo>*) override {}
    void playerFeedbackStatusSettings(VORudero*, int, const BoxedSettings&) override {}
    void playerFeedbackSettingsTypeError(VORudero*, const BoxedSettings&, int, const std::optional<SettingsError>&) override {}
    void playerFeedbackStatusNetworkSettingsType(VORudero*, int, const BoxedSettings&, int) override {}
    void playerFeedbackFilishRecord(VORudero*, const std::string& path) override {
        std::lock_guard<std::mutex> l(m);
        paths.push_back(path);
    }
    void playerFeedbackStatusPts(VORudero*, int, long) override { ++pictures; }
    std::vector<std::string> finished() {
        std::lock_guard<std::mutex> l(m);
        return paths;
    }
    std::mutex m;
    std::vector<std::string> paths;
    std::atomic<int> pictures{0};
};

template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct Rig {
    std::shared_ptr<VORudero> player;
    ScriptedParser* parser = nullptr;
    Finished delegate;

    Rig() {
        auto p = std::make_unique<ScriptedParser>();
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
        EXPECT_TRUE(eventually([&] { return player->isDecoding(); }));
    }
    ~Rig() { player->stop(); }

    void queue(const std::vector<Bytes>& units) {
        for (const Bytes& u : units) parser->queueVideo(u.data(), u.size(), HasIdrPicture(u.data(), u.size()));
    }
    // Every queued frame taken and its step done: the pictures stop coming.
    void drain() {
        EXPECT_TRUE(eventually([&] { return parser->video.GetLeftSize() == 0; }));
        for (int last = -1; last != delegate.pictures;) {
            last = delegate.pictures;
            std::this_thread::sleep_for(250ms);
        }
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

TEST(PlayerRecording, EndsByItselfAtTheSetLength) {
    TempDir dir;
    const std::vector<Bytes> gop = accessUnits("h264-cif.h264");
    Rig rig;
    rig.player->setMaxRecordTime(1);
    rig.player->startRecordToPath(dir.path);
    rig.queue(gop);
    rig.queue(gop);  // a second IDR picture does not start a new file
    ASSERT_TRUE(eventually([&] { return !rig.delegate.finished().empty(); }));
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
    rig.player->startRecordToPath(blocker + "/sub");
    rig.queue(accessUnits("h264-cif.h264"));
    rig.drain();
    // The recording ended at the first IDR picture, without a file to announce.
    EXPECT_FALSE(rig.player->bLocalRecing());
    EXPECT_TRUE(rig.delegate.finished().empty());
    EXPECT_EQ(rig.player->stopRecordToPath(), std::nullopt);
}

}  // namespace
