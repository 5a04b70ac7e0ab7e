#include "QVMovieView.h"

#include <QFileInfo>
#include <chrono>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "base/Log.h"
#include "VORudero/FfmpegH264Decoder.h"
#include "VORudero/OpenDisplay.h"
#include "VORudero/YuyvPicture.h"

struct QVMovie::Media {
    AVFormatContext* format = nullptr;
    AVBSFContext* annexB = nullptr;
    AVPacket* packet = nullptr;
    int stream = -1;
    ~Media() {
        av_packet_free(&packet);
        av_bsf_free(&annexB);
        avformat_close_input(&format);
    }
};

QVMovie::QVMovie() = default;

QVMovie::~QVMovie() { stop(); }

std::unique_ptr<QVMovie> QVMovie::open(const QString& path, QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return std::unique_ptr<QVMovie>();
    };
    if (!QFileInfo(path).isFile()) return fail(QStringLiteral("The file does not exist."));
    std::unique_ptr<QVMovie> m(new QVMovie());
    m->_path = path;
    m->_media = std::make_unique<Media>();
    Media& media = *m->_media;
    if (avformat_open_input(&media.format, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return fail(QStringLiteral("The file is not a movie file."));
    if (avformat_find_stream_info(media.format, nullptr) < 0) return fail(QStringLiteral("The movie cannot be read."));
    media.stream = av_find_best_stream(media.format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (media.stream < 0) return fail(QStringLiteral("The movie has no video track."));
    const AVStream* st = media.format->streams[media.stream];
    if (st->codecpar->codec_id != AV_CODEC_ID_H264) return fail(QStringLiteral("The movie's video is not H.264."));
    // Length-prefixed samples become start-code access units, parameter sets in front.
    const AVBitStreamFilter* filter = av_bsf_get_by_name("h264_mp4toannexb");
    if (!filter || av_bsf_alloc(filter, &media.annexB) < 0 ||
        avcodec_parameters_copy(media.annexB->par_in, st->codecpar) < 0)
        return fail(QStringLiteral("The movie cannot be played."));
    media.annexB->time_base_in = st->time_base;
    if (av_bsf_init(media.annexB) < 0) return fail(QStringLiteral("The movie cannot be played."));
    media.packet = av_packet_alloc();
    if (!media.packet) return fail(QStringLiteral("The movie cannot be played."));
    m->_width = st->codecpar->width;
    m->_height = st->codecpar->height;
    const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) m->_frameRate = std::clamp(av_q2d(rate), 1.0, 120.0);
    return m;
}

void QVMovie::play(OpenDisplay* tile) {
    stop();
    {
        std::lock_guard l(_mutex);
        _stop = false;
    }
    _finished = false;
    _shown = 0;
    av_seek_frame(_media->format, _media->stream, 0, AVSEEK_FLAG_BACKWARD);
    av_bsf_flush(_media->annexB);
    _thread = std::thread([this, tile] { run(tile); });
}

void QVMovie::stop() {
    {
        std::lock_guard l(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) _thread.join();
}

void QVMovie::run(OpenDisplay* tile) {
    std::unique_ptr<FfmpegH264Decoder> decoder(FfmpegH264Decoder::create());
    if (!decoder || decoder->init() != 0) {
        VOR_LOG_ERROR("movie: no decoder for %s", qPrintable(_path));
        _finished = true;
        return;
    }
    Media& media = *_media;
    PicturePool pictures;
    const auto interval = std::chrono::duration<double>(1.0 / _frameRate);
    auto due = std::chrono::steady_clock::now();
    // Decodes one access unit; a picture is shown at its turn, handed to the tile by reference.
    auto show = [&](const AVPacket* unit) -> bool {
        int size = 0, w = 0, h = 0;
        const std::shared_ptr<YuyvPicture> picture = pictures.take();
        if (decoder->decode(reinterpret_cast<const char*>(unit->data), unit->size, picture->bytes, &size, &w, &h) !=
            kH264PictureWritten)
            return true;
        picture->width = w;
        picture->height = h;
        std::unique_lock l(_mutex);
        if (_wake.wait_until(l, due, [this] { return _stop; })) return false;
        l.unlock();
        tile->displayPicture(picture);
        ++_shown;
        due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
        return true;
    };
    bool going = true;
    bool ended = false;
    while (going) {
        {
            std::lock_guard l(_mutex);
            if (_stop) break;
        }
        if (!ended) {
            const int r = av_read_frame(media.format, media.packet);
            if (r < 0) {
                ended = true;
                av_bsf_send_packet(media.annexB, nullptr);  // drains the filter
            } else if (media.packet->stream_index != media.stream) {
                av_packet_unref(media.packet);
                continue;
            } else if (av_bsf_send_packet(media.annexB, media.packet) < 0) {
                av_packet_unref(media.packet);
                continue;
            }
        }
        int got;
        while (going && (got = av_bsf_receive_packet(media.annexB, media.packet)) == 0) {
            going = show(media.packet);
            av_packet_unref(media.packet);
        }
        if (ended) break;
    }
    _finished = true;
}

// ---- the view ----

QVMovieView::QVMovieView(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::black);
    setPalette(p);
    _display = std::make_unique<OpenDisplay>(QRectF(), this);
    _display->setShowTitle(false);
    if (QWidget* v = _display->view()) v->setParent(this);
}

QVMovieView::~QVMovieView() {
    // The movie draws into the tile: it ends first.
    _movie.reset();
    _display.reset();
}

bool QVMovieView::openMovie(const QString& path, QString* error) {
    std::unique_ptr<QVMovie> movie = QVMovie::open(path, error);
    if (!movie) return false;
    _movie.reset();
    _movie = std::move(movie);
    _display->clear();
    _movie->play(_display.get());
    return true;
}

void QVMovieView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _display->setDisplayArea(QRectF(rect()));
}
