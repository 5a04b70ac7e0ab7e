#include "QVMovie.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "VORudero/FfmpegH264Decoder.h"
#include "base/Log.h"
#include "host/Localized.h"

namespace {

constexpr AVRational kMilliseconds{1, 1000};
// Pictures the decoder may hold back (the largest picture buffer H.264 allows,
// with room); times of samples that never gave a picture go beyond it.
constexpr std::size_t kMaxPending = 32;
// A picture shown this late (the machine was busy) restarts the timing from
// it, so the movie slows down rather than racing through what it missed.
constexpr auto kLate = std::chrono::milliseconds(250);

class SystemClock final : public MovieClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void sleepUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, time_point at) override {
        if (at == time_point::max())
            wake.wait(lock);
        else
            wake.wait_until(lock, at);
    }
};

// A file that begins as the program's recordings do (the file-type box, whole
// boxes such as "free", then the media box) and holds no whole movie box: a
// recording the program did not finish, as one killed while writing leaves it.
// The program writes the media box with size 0 (to the end of the file), sets
// its size once the last frame is in and writes the movie box last, so the
// media box runs to the end or past it, or what follows it is no whole movie
// box. Reads the box headers only.
bool unfinishedMovie(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const qint64 size = file.size();
    // Far more boxes than a recording has: a file of nothing else is no recording.
    constexpr int kMostBoxes = 1024;
    bool media = false;  // a whole media box lies behind
    qint64 at = 0;
    for (int box = 0; box < kMostBoxes && at < size; ++box) {
        unsigned char head[16];
        if (size - at < 8 || !file.seek(at) || file.read(reinterpret_cast<char*>(head), 8) != 8) return media;
        const auto be32 = [&](int i) {
            return quint64(head[i]) << 24 | quint64(head[i + 1]) << 16 | quint64(head[i + 2]) << 8 | head[i + 3];
        };
        const QByteArray type(reinterpret_cast<const char*>(head + 4), 4);
        if (box == 0 && type != "ftyp") return false;
        quint64 length = be32(0);
        if (length == 1) {  // a 64-bit size follows the type
            if (file.read(reinterpret_cast<char*>(head + 8), 8) != 8) return media;
            length = be32(8) << 32 | be32(12);
            if (length < 16) return media;
        } else if (length == 0) {
            length = quint64(size - at);  // to the end of the file
        } else if (length < 8) {
            return media;
        }
        const bool cut = length > quint64(size - at);
        if (media) {
            if (type == "moov" && !cut) return false;
            if (cut) return true;  // the movie box cut short, or what a failed write left
        } else if (type == "mdat") {
            if (cut) return true;
            media = true;
        } else if (cut || type == "moov") {
            return false;  // not laid out as a recording
        }
        at += qint64(length);
    }
    return media && at >= size;
}

}  // namespace

std::shared_ptr<MovieClock> MovieClock::system() {
    static const std::shared_ptr<MovieClock> clock = std::make_shared<SystemClock>();
    return clock;
}

// ---- MovieReader

struct MovieReader::Media {
    AVFormatContext* format = nullptr;
    AVBSFContext* annexB = nullptr;
    AVPacket* packet = nullptr;  // a sample as read
    AVPacket* unit = nullptr;    // the same as an access unit with start codes
    AVStream* stream = nullptr;
    std::int64_t start = 0;  // the track's first presentation time (stream units)
    ~Media() {
        av_packet_free(&unit);
        av_packet_free(&packet);
        av_bsf_free(&annexB);
        avformat_close_input(&format);
    }
};

MovieReader::MovieReader() = default;
MovieReader::~MovieReader() = default;

std::unique_ptr<MovieReader> MovieReader::open(const QString& path, QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return std::unique_ptr<MovieReader>();
    };
    if (!QFileInfo(path).isFile()) return fail(QStringLiteral("The file does not exist."));
    std::unique_ptr<MovieReader> r(new MovieReader());
    r->_media = std::make_unique<Media>();
    Media& media = *r->_media;
    if (avformat_open_input(&media.format, QFile::encodeName(path).constData(), nullptr, nullptr) < 0) {
        if (unfinishedMovie(path))
            return fail(QString::fromStdString(host::Localized("", "The recording was not finished.")));
        return fail(QStringLiteral("The file is not a movie file."));
    }
    if (avformat_find_stream_info(media.format, nullptr) < 0) return fail(QStringLiteral("The movie cannot be read."));
    const int index = av_find_best_stream(media.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return fail(QStringLiteral("The movie has no video track."));
    media.stream = media.format->streams[index];
    AVStream* st = media.stream;
    if (st->codecpar->codec_id != AV_CODEC_ID_H264) return fail(QStringLiteral("The movie's video is not H.264."));
    if (st->time_base.num <= 0 || st->time_base.den <= 0) return fail(QStringLiteral("The movie cannot be read."));
    // Length-prefixed samples become start-code access units, parameter sets in front.
    const AVBitStreamFilter* filter = av_bsf_get_by_name("h264_mp4toannexb");
    if (!filter || av_bsf_alloc(filter, &media.annexB) < 0 ||
        avcodec_parameters_copy(media.annexB->par_in, st->codecpar) < 0)
        return fail(QStringLiteral("The movie cannot be played."));
    media.annexB->time_base_in = st->time_base;
    if (av_bsf_init(media.annexB) < 0) return fail(QStringLiteral("The movie cannot be played."));
    media.packet = av_packet_alloc();
    media.unit = av_packet_alloc();
    r->_decoder.reset(FfmpegH264Decoder::create());
    if (!media.packet || !media.unit || !r->_decoder) return fail(QStringLiteral("The movie cannot be played."));

    media.start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    r->_width = st->codecpar->width;
    r->_height = st->codecpar->height;
    if (st->duration > 0)
        r->_duration = av_rescale_q(st->duration, st->time_base, kMilliseconds);
    else if (media.format->duration > 0)
        r->_duration = av_rescale_q(media.format->duration, AV_TIME_BASE_Q, kMilliseconds);
    const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0)
        r->_frameDuration = std::clamp<std::int64_t>(std::llround(1000 / av_q2d(rate)), 1, 1000);
    return r;
}

std::int64_t MovieReader::toMs(std::int64_t ts) const {
    return av_rescale_q(ts - _media->start, _media->stream->time_base, kMilliseconds);
}

bool MovieReader::restart() {
    // The decoder keeps reference pictures and pictures held back: a fresh one
    // starts at the key frame the demuxer is on now.
    _decoder.reset(FfmpegH264Decoder::create());
    if (!_decoder) return false;
    av_bsf_flush(_media->annexB);
    _pending.clear();
    _read = _drained = false;
    return true;
}

bool MovieReader::seekBefore(std::int64_t time) {
    Media& media = *_media;
    const int index = media.stream->index;
    const std::int64_t ts =
        media.start + av_rescale_q_rnd(std::max<std::int64_t>(time, 0), kMilliseconds, media.stream->time_base,
                                       AVRounding(AV_ROUND_DOWN | AV_ROUND_PASS_MINMAX));
    // Before the first key frame there is none at or before the point: the first one then.
    if (av_seek_frame(media.format, index, ts, AVSEEK_FLAG_BACKWARD) < 0 &&
        av_seek_frame(media.format, index, ts, 0) < 0)
        return false;
    return restart();
}

bool MovieReader::feed() {
    Media& media = *_media;
    for (;;) {
        if (av_read_frame(media.format, media.packet) < 0) {
            _read = true;
            av_bsf_send_packet(media.annexB, nullptr);  // drains the filter
            return false;
        }
        if (media.packet->stream_index != media.stream->index) {
            av_packet_unref(media.packet);
            continue;
        }
        if (av_bsf_send_packet(media.annexB, media.packet) < 0) {
            av_packet_unref(media.packet);
            continue;
        }
        return true;
    }
}

bool MovieReader::decode(const std::uint8_t* unit, int size, std::optional<std::int64_t> pts, MoviePicture& out) {
    std::shared_ptr<YuyvPicture> picture = _pictures.take();
    int bytes = 0, w = 0, h = 0;
    // No unit: the file has ended, and the decoder gives what it held back.
    const int result = unit ? _decoder->decode(reinterpret_cast<const char*>(unit), size, picture->bytes, &bytes, &w, &h)
                            : _decoder->drain(picture->bytes, &bytes, &w, &h);
    if (pts && _decoder->lastAccepted()) {
        _pending.insert(*pts);
        while (_pending.size() > kMaxPending) _pending.erase(_pending.begin());
    }
    if (result != kH264PictureWritten) return false;
    picture->width = w;
    picture->height = h;
    // Pictures come out in presentation order: this one is the earliest still held.
    std::int64_t ts = _lastPts;
    if (!_pending.empty()) {
        ts = *_pending.begin();
        _pending.erase(_pending.begin());
    }
    out.picture = std::move(picture);
    out.time = toMs(ts);
    return true;
}

bool MovieReader::next(MoviePicture& out) {
    Media& media = *_media;
    // No decoder (a restart could not make one): nothing more to show.
    while (_decoder && !_drained) {
        // A damaged file may go on for long without a picture.
        if (_interrupt && _interrupt()) return false;
        const int r = av_bsf_receive_packet(media.annexB, media.unit);
        if (r == 0) {
            AVPacket* u = media.unit;
            const std::int64_t pts = u->pts != AV_NOPTS_VALUE   ? u->pts
                                     : u->dts != AV_NOPTS_VALUE ? u->dts
                                                                : _lastPts + std::max<std::int64_t>(u->duration, 1);
            _lastPts = pts;
            const bool got = decode(u->data, u->size, pts, out);
            av_packet_unref(u);
            if (got) return true;
            continue;
        }
        if (r == AVERROR(EAGAIN) && !_read) {
            feed();
            continue;
        }
        // Every sample is in the decoder: what it holds back comes out one by one.
        if (decode(nullptr, 0, std::nullopt, out)) return true;
        _drained = true;
    }
    return false;
}

// ---- QVMovie

std::unique_ptr<QVMovie> QVMovie::open(const QString& path, QString* error, std::shared_ptr<MovieClock> clock) {
    std::unique_ptr<MovieReader> reader = MovieReader::open(path, error);
    if (!reader) return nullptr;
    std::unique_ptr<QVMovie> m(new QVMovie());
    m->_path = path;
    m->_clock = clock ? std::move(clock) : MovieClock::system();
    m->_width = reader->width();
    m->_height = reader->height();
    m->_duration = reader->duration();
    m->_frameDuration = reader->frameDuration();
    m->_reader = std::move(reader);
    return m;
}

QVMovie::~QVMovie() { stop(); }

void QVMovie::start(Output output, std::function<void()> changed, bool playing) {
    if (_thread.joinable() || !_reader) return;
    _output = std::move(output);
    _changed = std::move(changed);
    _reader->setInterrupt([this] { return stopping(); });
    {
        std::lock_guard l(_mutex);
        _wantPlaying = playing;
        _seekAsked = true;
        _seekTarget = 0;
    }
    _thread = std::thread([this] { run(); });
}

void QVMovie::play() {
    {
        std::lock_guard l(_mutex);
        askToPlay();
    }
    _wake.notify_all();
}

void QVMovie::askToPlay() {
    if (_ended) {
        _ended = false;
        _seekAsked = true;
        _seekTarget = 0;
    }
    _wantPlaying = true;
}

void QVMovie::pause() {
    {
        std::lock_guard l(_mutex);
        _wantPlaying = false;
    }
    _wake.notify_all();
}

void QVMovie::togglePlay() {
    {
        std::lock_guard l(_mutex);
        if (_wantPlaying && !_ended)
            _wantPlaying = false;
        else
            askToPlay();
    }
    _wake.notify_all();
}

void QVMovie::seek(std::int64_t time) {
    {
        std::lock_guard l(_mutex);
        if (_ended) {
            // From the end a seek shows the picture and holds it.
            _ended = false;
            _wantPlaying = false;
        }
        _seekAsked = true;
        // A movie of unknown length seeks anywhere: past its end it shows its last picture.
        _seekTarget = _duration > 0 ? std::clamp<std::int64_t>(time, 0, _duration) : std::max<std::int64_t>(time, 0);
    }
    _wake.notify_all();
}

void QVMovie::stop() {
    {
        std::lock_guard l(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
}

QVMovie::Status QVMovie::status() const {
    std::lock_guard l(_mutex);
    Status s = _status;
    s.state = _ended ? State::Ended : _wantPlaying ? State::Playing : State::Paused;
    return s;
}

bool QVMovie::stopping() {
    std::lock_guard l(_mutex);
    return _stop;
}

void QVMovie::notifyChanged() {
    if (_changed) _changed();
}

void QVMovie::show(const MoviePicture& picture) {
    if (_output) _output(picture.picture, picture.time);
    _shownTime = picture.time;
    {
        std::lock_guard l(_mutex);
        ++_status.shown;
        _status.position = picture.time;
    }
    notifyChanged();
}

bool QVMovie::seekTo(std::int64_t time) {
    // The demuxer lands on the key frame shown at or before the time; the
    // picture of the time is the last one shown at or before it, and the one
    // after it is kept for playing on.
    if (!_reader->seekBefore(time)) {
        VOR_LOG_WARN("movie: cannot seek in %s", qPrintable(_path));
        return false;
    }
    MoviePicture at;
    bool found = false;
    _haveNext = _atEnd = false;
    for (;;) {
        if (stopping()) return false;
        MoviePicture p;
        if (!_reader->next(p)) {
            _atEnd = true;
            break;
        }
        if (p.time <= time) {
            at = std::move(p);
            found = true;
            continue;
        }
        _next = std::move(p);
        _haveNext = true;
        break;
    }
    if (found) {
        show(at);
    } else if (_haveNext) {
        // Before the first picture: the first one.
        show(_next);
        _haveNext = false;
    }
    return true;
}

void QVMovie::run() {
    std::unique_lock lock(_mutex);
    for (;;) {
        if (_stop) return;
        if (_seekAsked) {
            const std::int64_t target = _seekTarget;
            _seekAsked = false;
            lock.unlock();
            const bool done = seekTo(target);
            lock.lock();
            if (done) {
                _running = false;
                _anchorTime = _shownTime;
            }
            continue;
        }
        const std::int64_t dueTime = _haveNext ? _next.time : _shownTime + _frameDuration;
        if (_ended || !_wantPlaying) {
            if (_running) {
                // Paused: on again later from the moment it was paused at.
                _running = false;
                const auto played = std::chrono::duration_cast<std::chrono::milliseconds>(_clock->now() - _anchorAt);
                _anchorTime = std::clamp(_anchorTime + played.count(), _shownTime, std::max(_shownTime, dueTime));
            }
            _clock->sleepUntil(_wake, lock, MovieClock::time_point::max());
            continue;
        }
        if (!_running) {
            _running = true;
            _anchorAt = _clock->now();
        }
        if (!_haveNext && !_atEnd) {
            lock.unlock();
            _haveNext = _reader->next(_next);
            _atEnd = !_haveNext;
            lock.lock();
            continue;
        }
        const MovieClock::time_point due = _anchorAt + std::chrono::milliseconds(dueTime - _anchorTime);
        const MovieClock::time_point now = _clock->now();
        if (now < due) {
            _clock->sleepUntil(_wake, lock, due);
            continue;
        }
        if (!_haveNext) {
            // The last picture has had its time.
            _ended = true;
            _running = false;
            _status.position = std::max(_duration, _shownTime);
            lock.unlock();
            notifyChanged();
            lock.lock();
            continue;
        }
        if (now - due > kLate) {
            _anchorAt = now;
            _anchorTime = _next.time;
        }
        lock.unlock();
        show(_next);
        _haveNext = false;
        _next.picture.reset();
        lock.lock();
    }
}
