#pragma once
// The movie behind the local recordings page's movie view: an MP4 file's H.264
// track read with libavformat, its samples turned into start-code access units
// and decoded by the player's own decoder, every picture shown at its
// presentation time on a clock, with play, pause and seek.
//
// MovieReader gives the pictures in presentation order (the decoder is drained
// at the end of the file, so pictures it holds back for reordering come out
// too). QVMovie runs one on a thread of its own and hands each picture to its
// output when its time comes.
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "VORudero/YuyvPicture.h"

class FfmpegH264Decoder;

// Where a movie's time comes from. The movie thread waits only through
// sleepUntil, so a test's clock decides when pictures fall due.
class MovieClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~MovieClock() = default;
    virtual time_point now() const = 0;
    // Called with `lock` held on `wake`'s mutex: waits until `at` on this clock
    // or until `wake` is notified (it may also return early); `at` may be
    // time_point::max() (until notified).
    virtual void sleepUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, time_point at) = 0;
    // The steady clock of the machine.
    static std::shared_ptr<MovieClock> system();
};

// One decoded picture and its presentation time, in milliseconds from the
// movie's start.
struct MoviePicture {
    std::shared_ptr<YuyvPicture> picture;
    std::int64_t time = 0;
};

// Reads one file's pictures in presentation order. Not thread-safe: one
// thread at a time.
class MovieReader {
public:
    // The reader of the file; none (and *error says why) when it cannot be
    // opened as a movie with an H.264 track.
    static std::unique_ptr<MovieReader> open(const QString& path, QString* error);
    ~MovieReader();
    MovieReader(const MovieReader&) = delete;
    MovieReader& operator=(const MovieReader&) = delete;

    // The next picture; false once every picture of the file has come out.
    bool next(MoviePicture& out);
    // Goes back to the key frame shown at or before `time` (ms; the first key
    // frame when none is): next() then gives the pictures from there on. False
    // when the file cannot be positioned.
    bool seekBefore(std::int64_t time);
    // Asked between samples: true makes next() give up at once (false).
    void setInterrupt(std::function<bool()> interrupt) { _interrupt = std::move(interrupt); }

    int width() const { return _width; }
    int height() const { return _height; }
    // The track's length and the time one picture stays on screen, in ms.
    std::int64_t duration() const { return _duration; }
    std::int64_t frameDuration() const { return _frameDuration; }

private:
    struct Media;
    MovieReader();
    bool restart();
    bool feed();
    bool decode(const std::uint8_t* unit, int size, std::optional<std::int64_t> pts, MoviePicture& out);
    std::int64_t toMs(std::int64_t ts) const;

    std::unique_ptr<Media> _media;
    std::unique_ptr<FfmpegH264Decoder> _decoder;
    std::function<bool()> _interrupt;
    PicturePool _pictures{3};
    // Presentation times (stream units) of the samples sent to the decoder whose
    // pictures have not come out; pictures come out in that order.
    std::multiset<std::int64_t> _pending;
    std::int64_t _lastPts = 0;
    bool _read = false;     // the demuxer reached the end; the filter is drained
    bool _drained = false;  // the decoder gave its last picture
    int _width = 0, _height = 0;
    std::int64_t _duration = 0, _frameDuration = 40;
};

class QVMovie {
public:
    enum class State { Playing, Paused, Ended };
    struct Status {
        State state = State::Paused;
        // The time of the picture shown, or the movie's length once it ended.
        std::int64_t position = 0;
        // Pictures handed to the output since the movie started.
        std::int64_t shown = 0;
    };
    // Takes each picture when its time comes (movie thread).
    using Output = std::function<void(const SharedPicture& picture, std::int64_t time)>;

    // The movie of the file on a clock (the system's when none); none (and
    // *error says why) when it cannot be opened.
    static std::unique_ptr<QVMovie> open(const QString& path, QString* error,
                                         std::shared_ptr<MovieClock> clock = nullptr);
    // Ends the movie's thread.
    ~QVMovie();
    QVMovie(const QVMovie&) = delete;
    QVMovie& operator=(const QVMovie&) = delete;

    // Starts the movie's thread: it shows the first picture, then plays when
    // `playing` (else holds it). `changed` runs on that thread, without the
    // movie's lock, after every change of status. Once only.
    void start(Output output, std::function<void()> changed, bool playing = true);
    // Any thread, at any moment. play() at the end starts again from the start;
    // seek() shows the picture of that time (ms, clamped to the movie) and goes
    // on as before: playing, or held (also at the end). Seeks asked for faster
    // than they are made are coalesced: the latest is made.
    void play();
    void pause();
    void togglePlay();
    void seek(std::int64_t time);
    // Ends the thread (within one picture's decoding); the movie stays where it was.
    void stop();

    Status status() const;
    bool finished() const { return status().state == State::Ended; }
    std::int64_t picturesShown() const { return status().shown; }
    QString path() const { return _path; }
    int width() const { return _width; }
    int height() const { return _height; }
    std::int64_t duration() const { return _duration; }

private:
    QVMovie() = default;
    void run();
    // play() with the lock held.
    void askToPlay();
    // Shows the picture of `time` and keeps the one after it in _next; false when stopped meanwhile.
    bool seekTo(std::int64_t time);
    void show(const MoviePicture& picture);
    void notifyChanged();
    bool stopping();

    QString _path;
    std::unique_ptr<MovieReader> _reader;  // movie thread, once started
    std::shared_ptr<MovieClock> _clock;
    Output _output;
    std::function<void()> _changed;
    int _width = 0, _height = 0;
    std::int64_t _duration = 0, _frameDuration = 40;

    // Movie thread only.
    MoviePicture _next;
    bool _haveNext = false;
    bool _atEnd = false;
    std::int64_t _shownTime = 0;
    // While _running, the movie time due at _anchorAt; else the time to go on from.
    bool _running = false;
    std::int64_t _anchorTime = 0;
    MovieClock::time_point _anchorAt{};

    std::thread _thread;
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    // Under _mutex: what was asked for, and what is.
    bool _stop = false;
    bool _wantPlaying = false;
    bool _ended = false;
    bool _seekAsked = false;
    std::int64_t _seekTarget = 0;
    Status _status;
};
