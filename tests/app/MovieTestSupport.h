#pragma once
// What the movie view's suites share: a clock the test moves by hand (the movie
// shows a picture only when the test says its time has come, whatever the
// machine's load), the movie files of the table, made at test time, and
// ffmpeg's decode of them as the reference (each picture's time and the MD5 of
// its bytes in the decoder's pixel format).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VORudero/recording/MP4Maker.h"
#include "app/QVMovie.h"
#include "base/Md5.h"
#include "tests/kit/Slowdown.h"
#include "tests/player/Mp4TestSupport.h"

namespace movietest {

// Stands still until advanced. The movie sleeps only through its clock, so the
// test can tell when the movie has caught up with a time: it is asleep again,
// having looked at the clock since the last advance.
class ManualClock final : public MovieClock {
public:
    time_point now() const override {
        std::lock_guard l(_m);
        return _now;
    }
    void sleepUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, time_point at) override {
        {
            std::lock_guard l(_m);
            if (_now >= at) return;
            _sleeper = Sleeper{&wake, lock.mutex()};
            _sleptAt = _now;
            ++_sleeps;
            _asleep.notify_all();
        }
        // The movie's lock is held until the wait begins, so an advance that
        // found the sleeper (and takes that lock to wake it) is never missed.
        wake.wait(lock);
        std::lock_guard l(_m);
        _sleeper.reset();
    }
    void advance(std::chrono::milliseconds by) {
        std::optional<Sleeper> s;
        {
            std::lock_guard l(_m);
            _now += by;
            s = _sleeper;
        }
        if (s) {
            std::lock_guard l(*s->mutex);
            s->wake->notify_all();
        }
    }
    // Waits until the movie sleeps, having seen the clock's present time, and
    // `also` holds (looked at whenever the movie goes to sleep).
    [[nodiscard]] bool settle(const std::function<bool()>& also = {}) { return waitAsleep(0, also); }
    // The same once the movie has taken in what `command` asks of it: it has
    // gone to sleep again since.
    [[nodiscard]] bool settleAfter(const std::function<void()>& command, const std::function<bool()>& also = {}) {
        const std::uint64_t before = sleeps();
        command();
        return waitAsleep(before + 1, also);
    }

private:
    std::uint64_t sleeps() const {
        std::lock_guard l(_m);
        return _sleeps;
    }
    // `also` is looked at without the clock's lock: it may take the movie's,
    // which the movie holds while it takes the clock's.
    bool waitAsleep(std::uint64_t sleeps, const std::function<bool()>& also) {
        const auto deadline = std::chrono::steady_clock::now() + kit::kWaitLimit;
        std::unique_lock l(_m);
        for (;;) {
            if (!_asleep.wait_until(l, deadline, [&] { return _sleeper && _sleptAt == _now && _sleeps >= sleeps; }))
                return false;
            if (!also) return true;
            const std::uint64_t seen = _sleeps;
            l.unlock();
            const bool holds = also();
            l.lock();
            if (holds && _sleeper && _sleeps == seen) return true;
            // Not yet: the movie changes only between its sleeps.
            if (!holds) sleeps = seen + 1;
        }
    }

    struct Sleeper {
        std::condition_variable* wake;
        std::mutex* mutex;
    };
    mutable std::mutex _m;
    std::condition_variable _asleep;
    time_point _now{std::chrono::hours(1)};
    time_point _sleptAt{};
    std::uint64_t _sleeps = 0;  // sleeps begun
    std::optional<Sleeper> _sleeper;
};

inline std::string md5Hex(const std::uint8_t* bytes, std::size_t size) {
    unsigned char digest[16];
    MD5Digest(digest, bytes, int(size));
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

struct Picture {
    std::int64_t time = 0;  // ms from the movie's start
    std::string md5;        // of the packed YUYV bytes
    bool operator==(const Picture&) const = default;
};

inline void PrintTo(const Picture& p, std::ostream* os) { *os << p.time << " ms " << p.md5; }

// What a movie handed to its output, in order.
class Shown {
public:
    QVMovie::Output output() {
        return [this](const SharedPicture& p, std::int64_t time) {
            const std::string md5 = md5Hex(p->bytes.data(), std::size_t(p->width) * 2 * std::size_t(p->height));
            std::lock_guard l(_m);
            _pictures.push_back({time, md5});
        };
    }
    std::vector<Picture> pictures() const {
        std::lock_guard l(_m);
        return _pictures;
    }
    std::size_t count() const {
        std::lock_guard l(_m);
        return _pictures.size();
    }
    Picture last() const {
        std::lock_guard l(_m);
        return _pictures.empty() ? Picture{-1, ""} : _pictures.back();
    }

private:
    mutable std::mutex _m;
    std::vector<Picture> _pictures;
};

// A row of the table: 250 pictures at 25 a second, a key frame every 50.
struct MovieCase {
    const char* name;
    const char* x264;  // libx264's settings, or none for field pictures
    const char* flags = "";
};

inline void PrintTo(const MovieCase& c, std::ostream* os) { *os << c.name; }

inline const std::vector<MovieCase>& movieCases() {
    static const std::vector<MovieCase> cases = {
        {"Plain", "bframes=0"},
        {"TwoBFrames", "bframes=2:b-pyramid=none"},
        {"ThreeBFramesPyramid", "bframes=3:b-pyramid=normal"},
        // Interlaced coding as the encoder does it: frames of field macroblock pairs.
        {"Interlaced", "bframes=2:interlaced=1:tff=1", "-flags +ildct+ilme"},
        // Each field its own picture, as interlaced cameras send them, recorded
        // by the program's own recorder (both fields of a frame one sample).
        {"FieldPictures", nullptr},
    };
    return cases;
}

constexpr int kPictures = 250;

inline const std::filesystem::path& workDir() {
    static const mp4test::TempDir dir;
    static const std::filesystem::path path(dir.path);
    return path;
}

// The row's file, made on first use.
inline std::string movieFile(const MovieCase& c) {
    const std::string out = (workDir() / (std::string(c.name) + ".mp4")).string();
    if (std::filesystem::exists(out)) return out;
    if (c.x264) {
        const auto [status, said] = mp4test::run(
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v " +
            std::to_string(kPictures) + " -c:v libx264 -pix_fmt yuv420p " + c.flags +
            " -x264-params 'threads=1:sliced-threads=0:scenecut=0:keyint=50:min-keyint=50:" + c.x264 + "' '" + out +
            "'");
        EXPECT_EQ(status, 0) << said;
        return out;
    }
    const std::string stream = (workDir() / "fields.h264").string();
    const auto [status, said] = mp4test::run("python3 '" + mp4test::fixture("field-pictures.py") + "' " +
                                             std::to_string(kPictures) + " 64 64 '" + stream + "'");
    EXPECT_EQ(status, 0) << said;
    MP4Maker maker;
    EXPECT_TRUE(maker.startEx(out));
    maker.initMP4Ex(25, 64, 64);
    for (const mp4test::Bytes& unit : mp4test::accessUnitsOf(stream)) maker.addH264FrameEx(unit.data(), unit.size());
    EXPECT_EQ(maker.stopEx(), std::optional<std::string>(out));
    return out;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// ffmpeg's pictures of the file in presentation order: time from the track's
// start, and the MD5 of the picture converted as the player's decoder converts
// it (packed YUYV, fast bilinear, one scaler thread).
inline std::vector<Picture> reference(const std::string& path) {
    const auto [s1, md5s] = mp4test::run("ffmpeg -nostdin -v error -i '" + path +
                                         "' -map 0:v -fps_mode passthrough -autoscale 0 -filter_threads 1 "
                                         "-pix_fmt yuyv422 -sws_flags fast_bilinear -f framemd5 -");
    const auto [s2, times] = mp4test::run("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time "
                                          "-of csv=p=0 '" + path + "'");
    const auto [s3, start] = mp4test::run("ffprobe -v error -select_streams v:0 -show_entries stream=start_time "
                                          "-of csv=p=0 '" + path + "'");
    EXPECT_EQ(s1 | s2 | s3, 0) << md5s << times << start;
    std::vector<Picture> out;
    for (const std::string& line : lines(md5s))
        if (line[0] != '#') out.push_back({0, line.substr(line.find_last_of(", ") + 1)});
    const std::vector<std::string> t = lines(times);
    EXPECT_EQ(t.size(), out.size());
    const double origin = std::stod(start);
    for (std::size_t i = 0; i < std::min(t.size(), out.size()); ++i)
        out[i].time = std::llround((std::stod(t[i]) - origin) * 1000);
    return out;
}

// Samples of the file's video track, as ffprobe counts them.
inline int samples(const std::string& path) {
    const auto [status, out] = mp4test::run("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                            "stream=nb_read_packets -of csv=p=0 '" + path + "'");
    EXPECT_EQ(status, 0) << out;
    return std::atoi(out.c_str());
}

// The index of the picture shown at `time`: the last one at or before it.
inline std::size_t pictureAt(const std::vector<Picture>& pictures, std::int64_t time) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < pictures.size(); ++i)
        if (pictures[i].time <= time) n = i;
    return n;
}

}  // namespace movietest
