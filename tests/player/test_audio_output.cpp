// The audio output played into SDL's disk driver, whose file is read back:
// frames arrive in order, one per buffer; empty polls become seconds of silence;
// priming waits for frames; a muted priming resumes when unmuted; stop releases
// the device at once; a format the queue cannot play and a machine without sound
// end cleanly. Then the player's own audio start, mute and unmute.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "AudioTestSupport.h"
#include "base/Log.h"
#include "VORudero/AllStreamParser/StreamRecords.h"
#include "VORudero/ImaAdpcm.h"
#include "VORudero/VORudero.h"
#include "VORudero/ZVAudioPlayer.h"
#include "host/AudioQueue.h"
#include "tests/fakes/ScriptedParser.h"
#include "tests/kit/Slowdown.h"
#include "tests/kit/Wait.h"

namespace {

using namespace std::chrono_literals;
using namespace audiotest;

// Hands out its script (a missing entry is an empty poll); past the end it
// either answers nothing or, holding, blocks until released, so the output
// plays nothing more than the script.
class Script : public AudioDataSource {
public:
    explicit Script(bool holdAtEnd = true) : m_hold(holdAtEnd) {}
    void add(std::vector<uint8_t> payload, uint32_t codec) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_items.push_back(AudioFrame{std::move(payload), codec});
    }
    void addEmpty(int n = 1) {
        std::lock_guard<std::mutex> l(m_mutex);
        for (int i = 0; i < n; ++i) m_items.push_back(std::nullopt);
    }
    std::optional<AudioFrame> getAudioData() override {
        std::unique_lock<std::mutex> l(m_mutex);
        ++m_calls;
        m_cv.notify_all();
        if (!m_items.empty()) {
            auto x = std::move(m_items.front());
            m_items.pop_front();
            return x;
        }
        m_exhausted = true;
        if (m_hold) m_cv.wait(l, [&] { return m_released; });
        return std::nullopt;
    }
    bool waitExhausted() {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, kit::kWaitLimit, [&] { return m_exhausted; });
    }
    void release() {
        std::lock_guard<std::mutex> l(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }
    int calls() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::optional<AudioFrame>> m_items;
    int m_calls = 0;
    bool m_exhausted = false;
    bool m_released = false;
    bool m_hold;
};

// Collects log lines for the duration of a test.
class LogCapture {
public:
    LogCapture() {
        vor::SetLogSink([this](vor::LogLevel, const std::string& line) {
            std::lock_guard<std::mutex> l(m);
            lines.push_back(line);
        });
    }
    ~LogCapture() { vor::SetLogSink({}); }
    int count(const std::string& text) {
        std::lock_guard<std::mutex> l(m);
        int n = 0;
        for (const auto& s : lines) n += s.find(text) != std::string::npos;
        return n;
    }
    std::mutex m;
    std::vector<std::string> lines;
};

bool deviceClosed() { return host::AudioQueue::openDevices() == 0; }

// One device buffer (the queue asks SDL for 512 samples), and how many one A-law
// frame of alawTone's (320 bytes) plays. The disk driver's file takes the device
// buffers through a stdio buffer: four at a time, 4 KiB.
constexpr size_t kDeviceBuffer = 512;
constexpr size_t kFrameSamples = 320;
constexpr size_t kFileLag = 4;  // device buffers the file can lag behind the device

// Waits until the file holds `buffers` device buffers more than `from` samples.
bool deviceWrote(const DiskAudio& disk, size_t from, size_t buffers) {
    return kit::waitFor([&] { return disk.samples().size() >= from + buffers * kDeviceBuffer; });
}

// Plays the script to its end and stops. The script ends with three empty polls:
// when the source is asked past them, everything before them has been played.
std::vector<int16_t> playScript(Script& script, const DiskAudio& disk, bool mute = false) {
    script.addEmpty(3);
    {
        ZVAudioPlayer out;
        out.setDataSource(&script);
        out.setMute(mute);
        out.play();
        EXPECT_TRUE(script.waitExhausted());
        script.release();
        out.stop();
    }
    EXPECT_TRUE(deviceClosed());
    return disk.samples();
}

void append(std::vector<int16_t>& to, const std::vector<int16_t>& s) { to.insert(to.end(), s.begin(), s.end()); }

// SDL's device writes silence from its opening until it is unpaused (the disk
// driver writes that too), so both sides are compared from their first sound on.
std::vector<int16_t> fromFirstSound(const std::vector<int16_t>& s) {
    auto first = std::find_if(s.begin(), s.end(), [](int16_t v) { return v != 0; });
    return {first, s.end()};
}

bool startsWithThenSilence(const std::vector<int16_t>& playedAll, const std::vector<int16_t>& expectedAll) {
    const std::vector<int16_t> played = fromFirstSound(playedAll);
    const std::vector<int16_t> expected = fromFirstSound(expectedAll);
    if (played.size() < expected.size()) {
        ADD_FAILURE() << "played " << played.size() << " samples, expected at least " << expected.size();
        return false;
    }
    for (size_t i = 0; i < expected.size(); ++i)
        if (played[i] != expected[i]) {
            ADD_FAILURE() << "sample " << i << " is " << played[i] << ", expected " << expected[i];
            return false;
        }
    for (size_t i = expected.size(); i < played.size(); ++i)
        if (played[i] != 0) {
            ADD_FAILURE() << "sample " << i << " after the script is not silence";
            return false;
        }
    return true;
}

TEST(AudioOutput, FramesArriveInOrderAndEachEmptyPollIsOneSecondOfSilence) {
    DiskAudio disk;
    Script script;
    std::vector<int16_t> expected;
    // Empty polls while priming only make it wait: no silence before the first frame.
    script.addEmpty(2);
    const auto tone = alawTone(12);
    for (int i = 0; i < 8; ++i) {
        script.add(tone[i], CODEC_G711A);
        append(expected, decodeAlaw(tone[i]));
    }
    script.addEmpty(2);
    expected.insert(expected.end(), 2 * 8000, 0);
    for (int i = 8; i < 12; ++i) {
        script.add(tone[i], CODEC_G711A);
        append(expected, decodeAlaw(tone[i]));
    }
    EXPECT_TRUE(startsWithThenSilence(playScript(script, disk), expected));
}

TEST(AudioOutput, ImaAdpcmFramesCarryTheDecoderStateAcrossFrames) {
    DiskAudio disk;
    Script script;
    const std::vector<uint8_t> codes = readBytes(fs::path(VOR_FIXTURE_DIR) / "tone-440.ima");
    for (size_t at = 0; at < codes.size(); at += 256)
        script.add({codes.begin() + at, codes.begin() + std::min(codes.size(), at + 256)}, CODEC_IMA_ADPCM);
    // The whole tone decoded in one go from a zeroed state.
    std::vector<int16_t> expected(2 * codes.size());
    ImaAdpcmState state;
    ImaAdpcmDecode(codes.data(), codes.size(), expected.data(), &state);
    EXPECT_TRUE(startsWithThenSilence(playScript(script, disk), expected));
}

TEST(AudioOutput, AlawFramesOver2048BytesPlayWholeAndTooLongOnesBecomeSilence) {
    DiskAudio disk;
    Script script;
    std::vector<int16_t> expected;
    // 3000 A-law bytes decode to 6000 bytes; one second (16000 bytes) is the most a buffer holds.
    const auto big = alawTone(3, 3000);
    for (const auto& f : big) {
        script.add(f, CODEC_G711A);
        append(expected, decodeAlaw(f));
    }
    // Too long for a buffer: dropped, and that poll plays a second of silence.
    script.add(alawTone(1, 8001)[0], CODEC_G711A);
    expected.insert(expected.end(), 8000, 0);
    const auto after = alawTone(1, 320, 40);
    script.add(after[0], CODEC_G711A);
    append(expected, decodeAlaw(after[0]));
    EXPECT_TRUE(startsWithThenSilence(playScript(script, disk), expected));
}

TEST(AudioOutput, AMutedPrimingHoldsItsBuffersUntilUnmuted) {
    DiskAudio disk;
    Script script;
    const auto tone = alawTone(6);
    std::vector<int16_t> expected;
    for (const auto& f : tone) {
        script.add(f, CODEC_G711A);
        append(expected, decodeAlaw(f));
    }
    script.addEmpty(3);
    ZVAudioPlayer out;
    out.setDataSource(&script);
    out.setMute(true);
    out.play();
    // Three frames primed, nothing enqueued: the device plays on (silence), no
    // buffer comes back, nothing is asked. Its first device buffers would have
    // held all three frames.
    ASSERT_TRUE(kit::waitFor([&] { return script.calls() == 3 && out.isRunning(); }));
    ASSERT_TRUE(deviceWrote(disk, 0, kFileLag));
    EXPECT_TRUE(nonZero(disk.samples()).empty());
    EXPECT_EQ(script.calls(), 3);
    EXPECT_FALSE(out.hasFinished());
    // Unmuted: the held buffers play and the output asks for more.
    out.setMute(false);
    ASSERT_TRUE(script.waitExhausted());
    script.release();
    out.stop();
    ASSERT_TRUE(kit::waitFor([&] { return out.hasFinished(); }));
    EXPECT_TRUE(deviceClosed());
    // The device played silence while starved; the tone came whole and in order.
    EXPECT_EQ(nonZero(disk.samples()), expected);
}

TEST(AudioOutput, StopEndsAPrimingThatWaitsForFrames) {
    DiskAudio disk;
    for (bool mute : {false, true}) {
        Script script(false);  // never a frame
        ZVAudioPlayer out;
        out.setDataSource(&script);
        out.setMute(mute);
        out.play();
        ASSERT_TRUE(kit::waitFor([&] { return script.calls() >= 3; }));
        const auto t0 = std::chrono::steady_clock::now();
        out.stop();
        ASSERT_TRUE(kit::waitFor([&] { return out.hasFinished(); }, 5s * kit::kSlow));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);
        const int calls = script.calls();
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(script.calls(), calls) << "the source is not asked after stop";
        EXPECT_TRUE(deviceClosed());
    }
}

TEST(AudioOutput, StopReleasesTheDeviceWithoutPlayingWhatIsQueued) {
    DiskAudio disk("64");  // the disk driver at the pace of a sound card
    Script script(false);  // three frames to prime, then nothing: one second of silence per poll
    for (const auto& f : alawTone(3)) script.add(f, CODEC_G711A);
    ZVAudioPlayer out;
    out.setDataSource(&script);
    out.setMute(false);
    out.play();
    // The frames played and their buffers came back: three seconds of silence are queued.
    ASSERT_TRUE(kit::waitFor([&] { return script.calls() >= 6; }));
    ASSERT_EQ(host::AudioQueue::openDevices(), 1);
    const auto t0 = std::chrono::steady_clock::now();
    out.stop();
    ASSERT_TRUE(kit::waitFor([&] { return deviceClosed() && out.hasFinished(); }, 5s * kit::kSlow));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kit::kStopBound);  // not the three seconds queued
    EXPECT_LT(disk.samples().size(), 3 * 320u + 8000u) << "not even the first queued second played out";
}

TEST(AudioOutput, PauseHoldsTheQueueAndResumePlaysOn) {
    DiskAudio disk("16");
    Script script(false);
    for (const auto& f : alawTone(400)) script.add(f, CODEC_G711A);
    ZVAudioPlayer out;
    out.setDataSource(&script);
    out.setMute(false);
    out.play();
    ASSERT_TRUE(kit::waitFor([&] { return script.calls() >= 10; }));
    out.pause();
    EXPECT_FALSE(out.isRunning());
    // What the file takes next may still hold buffers the queue played before the
    // pause: those the file lags behind, one written after them and one being
    // filled. Past them, only silence.
    const size_t at = disk.samples().size();
    const size_t before = kFileLag + 2;
    ASSERT_TRUE(deviceWrote(disk, at, before + kFileLag));
    const std::vector<int16_t> after = disk.samples();
    EXPECT_TRUE(std::all_of(after.begin() + std::ptrdiff_t(at + before * kDeviceBuffer), after.end(),
                            [](int16_t v) { return v == 0; }))
        << "a paused queue plays no buffer";
    // Each buffer played to its end came back and was refilled once: the source
    // is asked for those (after the three it primed with), for no more.
    const int played = int(nonZero(after).size() / kFrameSamples);
    EXPECT_TRUE(kit::waitFor([&] { return script.calls() >= 3 + played; }));
    const int paused = script.calls();
    EXPECT_EQ(paused, 3 + played);
    out.resume();
    EXPECT_TRUE(out.isRunning());
    EXPECT_TRUE(kit::waitFor([&] { return script.calls() >= paused + 10; }));
    out.stop();
}

TEST(AudioOutput, AFormatTheQueueCannotPlayEndsTheOutputWithAnErrorLine) {
    DiskAudio disk;
    for (uint32_t codec : {12u, 13u, 14u, 99u}) {
        LogCapture log;
        Script script(false);
        script.add({1, 2, 3, 4}, codec);
        ZVAudioPlayer out;
        out.setDataSource(&script);
        out.setMute(false);
        out.play();
        // Nothing to run: the thread ends by itself, without a queue or buffers.
        ASSERT_TRUE(kit::waitFor([&] { return out.hasFinished(); })) << codec;
        EXPECT_EQ(log.count("Error: AudioQueueNew failed ('fmt?')"), 1) << codec;
        EXPECT_EQ(script.calls(), 1);
        EXPECT_FALSE(out.isRunning());
        EXPECT_TRUE(deviceClosed());
    }
}

TEST(AudioOutput, WithoutASoundDeviceTheOutputRunsSilentlyAndSaysSoOnce) {
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    LogCapture log;
    for (int round = 0; round < 2; ++round) {
        Script script(false);
        for (const auto& f : alawTone(5)) script.add(f, CODEC_G711A);
        ZVAudioPlayer out;
        out.setDataSource(&script);
        out.setMute(false);
        out.play();
        ASSERT_TRUE(kit::waitFor([&] { return out.isRunning(); }));
        // Primed and started, but nothing plays: no buffer comes back.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(script.calls(), 3);
        EXPECT_FALSE(out.hasFinished());
        out.stop();
        ASSERT_TRUE(kit::waitFor([&] { return out.hasFinished(); }, kit::kStopBound));
    }
    unsetenv("SDL_AUDIODRIVER");
    EXPECT_EQ(log.count("no audio output"), 1);
}

// ---- the player's audio ----

void queueAudio(fakes::ScriptedParser& p, const std::vector<std::vector<uint8_t>>& frames) {
    for (const auto& f : frames) {
        FrameInfo* r = p.audio.GetFreeNote();
        r->pContent = static_cast<char*>(std::malloc(f.size()));
        std::memcpy(r->pContent, f.data(), f.size());
        r->nLength = uint32_t(f.size());
        r->nCodecType = CODEC_G711A;
        p.audio.AddDataNoteNoTrim(r);
    }
}

DeviceEndpoint device() {
    DeviceEndpoint e;
    e.address = "192.168.1.10";
    e.port = 34567;
    e.user = "admin";
    e.password = "pw";
    e.playerType = PLAYER_HZXM;
    return e;
}

// Counts the decode thread's passes (each asks for a video frame, then looks
// whether the audio should start).
class PassCounter : public fakes::ScriptedParser {
public:
    FrameInfo* GetNextFrame() override {
        ++passes;
        return ScriptedParser::GetNextFrame();
    }
    std::atomic<int> passes{0};
};

struct PlayerWithAudio {
    std::shared_ptr<VORudero> player;
    PassCounter* parser;
    std::atomic<int> outputsMade{0};
    PlayerWithAudio() {
        auto p = std::make_unique<PassCounter>();
        parser = p.get();
        player = VORudero::create(PLAYER_HZXM, std::move(p));
        player->setAudioOutputFactory([this, make = ZVAudioPlayer::outputFactory()](std::shared_ptr<VORudero> source) {
            ++outputsMade;
            return make(std::move(source));
        });
    }
};

TEST(PlayerAudio, StartsOnlyWithMoreThanThirtyFramesQueuedAndUnmuted) {
    DiskAudio disk("16");
    const struct {
        size_t queued;
        bool muted;
        bool starts;
    } cases[] = {{30, false, false}, {31, false, true}, {40, true, false}};
    for (const auto& c : cases) {
        PlayerWithAudio p;
        queueAudio(*p.parser, alawTone(c.queued));
        p.player->setMute(c.muted);
        p.player->start(device());
        ASSERT_TRUE(kit::waitFor([&] { return p.player->isDecoding(); }));
        if (c.starts) {
            EXPECT_TRUE(kit::waitFor([&] { return host::AudioQueue::openDevices() == 1; })) << c.queued;
        } else {
            // A second pass has begun: the first has looked at the audio and let it be.
            ASSERT_TRUE(kit::waitFor([&] { return p.parser->passes >= 2; }));
            EXPECT_EQ(p.outputsMade, 0) << c.queued << (c.muted ? " muted" : "");
            EXPECT_EQ(host::AudioQueue::openDevices(), 0) << c.queued << (c.muted ? " muted" : "");
        }
        p.player->stop();
        EXPECT_TRUE(deviceClosed());
    }
}

TEST(PlayerAudio, TheQueuedToneIsHeardAndMuteSilencesItUntilUnmuted) {
    DiskAudio disk("16");  // four times a sound card's pace
    PlayerWithAudio p;
    const auto first = alawTone(40);
    const auto second = alawTone(20, 320, 40);
    std::vector<int16_t> expected;
    for (const auto& f : first) append(expected, decodeAlaw(f));
    queueAudio(*p.parser, first);
    p.player->setMute(false);
    p.player->start(device());
    ASSERT_TRUE(kit::waitFor([&] { return nonZero(disk.samples()).size() == 40 * 320; }));
    // Muted: frames stay queued and the output plays silence.
    p.player->setMute(true);
    queueAudio(*p.parser, second);
    const size_t before = disk.samples().size();
    ASSERT_TRUE(kit::waitFor([&] { return disk.samples().size() > before + 16000; }));
    EXPECT_EQ(nonZero(disk.samples()).size(), 40u * 320);
    EXPECT_EQ(p.parser->GetAudioFrameLeft(), 20);
    // Unmuted: the rest follows in order.
    p.player->setMute(false);
    for (const auto& f : second) append(expected, decodeAlaw(f));
    ASSERT_TRUE(kit::waitFor([&] { return nonZero(disk.samples()).size() == 60 * 320; }));
    p.player->stop();
    EXPECT_TRUE(deviceClosed());
    EXPECT_EQ(nonZero(disk.samples()), expected);
}

}  // namespace
