#include "FfmpegH264Decoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <span>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "VORudero/AllStreamParser/common/AnnexB.h"
#include "base/Log.h"

namespace {

// Bytes of one packed YUYV picture, or -1 when it would not fit an int.
std::int64_t yuyvSize(int width, int height) {
    const std::int64_t size = std::int64_t(width) * 2 * height;
    return size <= std::numeric_limits<int>::max() ? size : -1;
}

// The decoder library's own lines join ours: a damaged picture is per-frame
// chatter (debug), only a failure of the library itself is an error. The
// library's format is the line's source for the repeat rule.
void logFromLibrary(void* object, int level, const char* format, va_list args) {
    if (level > av_log_get_level()) return;
    const vor::LogLevel ours = level <= AV_LOG_FATAL ? vor::LogLevel::Error : vor::LogLevel::Debug;
    if (!vor::LogEnabled(ours)) return;
    char line[1024];
    int prefix = 1;
    av_log_format_line(object, level, format, args, line, sizeof line, &prefix);
    vor::LogFrom(format, ours, "%s", line);
}

// NAL units (behind start codes), none of them a slice or a slice's partition:
// parameter sets, SEI, delimiters alone.
bool unitsWithoutSlice(const char* data, int length) {
    if (!data || length <= 0) return false;
    bool units = false, slices = false;
    annexb::ForEachNal(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), std::size_t(length)),
                       [&](const annexb::Nal& n) {
                           units = true;
                           slices = slices || (n.type >= annexb::kNalSlice && n.type <= annexb::kNalIdr);
                       });
    return units && !slices;
}

}  // namespace

// ---- FfmpegH264DecoderDelegate

FfmpegH264DecoderDelegate* FfmpegH264DecoderDelegate::create() {
    static std::once_flag routed;
    std::call_once(routed, [] { av_log_set_callback(logFromLibrary); });
    auto* delegate = new (std::nothrow) FfmpegH264DecoderDelegate;
    if (!delegate) {
        VOR_LOG_ERROR("new FfmpegH264DecoderDelegate object fail.");
        return nullptr;
    }
    if (delegate->init() == -1) {
        VOR_LOG_ERROR("init FfmpegH264DecoderDelegate object fail.");
        delete delegate;
        return nullptr;
    }
    return delegate;
}

int FfmpegH264DecoderDelegate::init() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return -1;
    _context = avcodec_alloc_context3(codec);
    if (!_context) return -1;
    // The context keeps the library's defaults (one decoding thread, no reordering tricks).
    if (avcodec_open2(_context, codec, nullptr) < 0) {
        avcodec_free_context(&_context);
        return -1;
    }
    _frame = av_frame_alloc();
    _received = av_frame_alloc();
    _packet = av_packet_alloc();
    if (!_frame || !_received || !_packet) return -1;  // the destructor frees what was made
    return 0;
}

FfmpegH264DecoderDelegate::~FfmpegH264DecoderDelegate() {
    av_frame_free(&_frame);
    av_frame_free(&_received);
    av_packet_free(&_packet);
    avcodec_free_context(&_context);
    if (_scaler) sws_freeContext(_scaler);
    av_freep(&_picture[0]);
}

bool FfmpegH264DecoderDelegate::decodePicture(const char* data, int length) {
    _accepted = false;
    // An empty packet would put the decoder into draining mode for good.
    if (!data || length <= 0 || _draining) return false;
    // The packet does not own the data: the library copies it into a padded buffer.
    _packet->data = reinterpret_cast<std::uint8_t*>(const_cast<char*>(data));
    _packet->size = length;
    const int sent = avcodec_send_packet(_context, _packet);
    _packet->data = nullptr;
    _packet->size = 0;
    // The unit is decoded while it is sent (every output was drained before): a
    // unit the decoder cannot take fails the send. One without a slice fails it too,
    // for want of a picture, though the decoder has taken its parameter sets in.
    _accepted = sent >= 0 || (sent == AVERROR_INVALIDDATA && unitsWithoutSlice(data, length));
    if (sent < 0) return false;

    // Every output is drained after each unit, so the next send never finds the
    // decoder full. One unit normally yields at most one picture; should it yield
    // more, the newest is shown.
    bool got = false;
    while (avcodec_receive_frame(_context, _received) == 0) {
        av_frame_unref(_frame);
        av_frame_move_ref(_frame, _received);
        got = true;
    }
    return got && _frame->width > 0 && _frame->height > 0;
}

bool FfmpegH264DecoderDelegate::convertPicture(std::uint8_t* out) {
    const int w = _frame->width;
    const int h = _frame->height;
    // Rebuilt whenever size or source format change, so a stream that changes
    // size mid-way is converted with a scaler that matches its pictures.
    _scaler = sws_getCachedContext(_scaler, w, h, static_cast<AVPixelFormat>(_frame->format), w, h,
                                   AV_PIX_FMT_YUYV422, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!_scaler) return false;

    const int rowBytes = 2 * w;
    // The packed converter writes whole blocks of 16 pixels, so it runs up to 30
    // bytes past a row whose width is not a multiple of 16. Such pictures go
    // through a padded picture of our own; the others straight into out.
    if (w % 16 == 0) {
        std::uint8_t* dst[4] = {out, nullptr, nullptr, nullptr};
        const int lines[4] = {rowBytes, 0, 0, 0};
        return sws_scale(_scaler, _frame->data, _frame->linesize, 0, h, dst, lines) == h;
    }
    if (w != _pictureWidth || h != _pictureHeight) {
        av_freep(&_picture[0]);
        _pictureWidth = _pictureHeight = 0;
        if (av_image_alloc(_picture, _pictureLines, w, h, AV_PIX_FMT_YUYV422, 64) < 0) return false;
        _pictureWidth = w;
        _pictureHeight = h;
    }
    if (sws_scale(_scaler, _frame->data, _frame->linesize, 0, h, _picture, _pictureLines) != h) return false;
    for (int y = 0; y < h; ++y)
        std::memcpy(out + std::size_t(y) * rowBytes, _picture[0] + std::size_t(y) * _pictureLines[0], rowBytes);
    return true;
}

int FfmpegH264DecoderDelegate::decode(const char* data, int length, char* out, int outCapacity, int* outSize,
                                      int* width, int* height) {
    if (!decodePicture(data, length)) return kH264NoPicture;
    const std::int64_t size = yuyvSize(_frame->width, _frame->height);
    if (size < 0) return kH264NoPicture;
    if (!out || size > outCapacity) {
        *width = _frame->width;
        *height = _frame->height;
        *outSize = int(size);
        av_frame_unref(_frame);
        return kH264BufferTooSmall;
    }
    const bool converted = convertPicture(reinterpret_cast<std::uint8_t*>(out));
    if (converted) {
        *width = _frame->width;
        *height = _frame->height;
        *outSize = int(size);
    }
    av_frame_unref(_frame);
    return converted ? kH264PictureWritten : kH264NoPicture;
}

int FfmpegH264DecoderDelegate::decode(const char* data, int length, std::vector<std::uint8_t>& out, int* outSize,
                                      int* width, int* height) {
    if (!decodePicture(data, length)) return kH264NoPicture;
    return writePicture(out, outSize, width, height);
}

int FfmpegH264DecoderDelegate::drain(std::vector<std::uint8_t>& out, int* outSize, int* width, int* height) {
    _accepted = false;
    if (!_draining) {
        _draining = true;
        avcodec_send_packet(_context, nullptr);
    }
    av_frame_unref(_frame);
    if (avcodec_receive_frame(_context, _frame) != 0 || _frame->width <= 0 || _frame->height <= 0) {
        av_frame_unref(_frame);
        return kH264NoPicture;
    }
    return writePicture(out, outSize, width, height);
}

int FfmpegH264DecoderDelegate::writePicture(std::vector<std::uint8_t>& out, int* outSize, int* width, int* height) {
    const std::int64_t size = yuyvSize(_frame->width, _frame->height);
    if (size < 0) return kH264NoPicture;
    if (out.size() < std::size_t(size)) out.resize(std::size_t(size));
    const bool converted = convertPicture(out.data());
    if (converted) {
        *width = _frame->width;
        *height = _frame->height;
        *outSize = int(size);
    }
    av_frame_unref(_frame);
    return converted ? kH264PictureWritten : kH264NoPicture;
}

// ---- FfmpegH264Decoder

FfmpegH264Decoder* FfmpegH264Decoder::create() {
    auto* decoder = new (std::nothrow) FfmpegH264Decoder;
    if (!decoder) return nullptr;
    if (decoder->init() != 0) {
        delete decoder;
        return nullptr;
    }
    return decoder;
}

int FfmpegH264Decoder::init() {
    if (_delegate) return 0;
    _delegate = FfmpegH264DecoderDelegate::create();
    return _delegate ? 0 : -1;
}

FfmpegH264Decoder::~FfmpegH264Decoder() { delete _delegate; }

int FfmpegH264Decoder::decode(const char* data, int length, char* out, int outCapacity, int* outSize, int* width,
                              int* height) {
    return _delegate ? _delegate->decode(data, length, out, outCapacity, outSize, width, height) : kH264NoPicture;
}

int FfmpegH264Decoder::decode(const char* data, int length, std::vector<std::uint8_t>& out, int* outSize, int* width,
                              int* height) {
    return _delegate ? _delegate->decode(data, length, out, outSize, width, height) : kH264NoPicture;
}

int FfmpegH264Decoder::drain(std::vector<std::uint8_t>& out, int* outSize, int* width, int* height) {
    return _delegate ? _delegate->drain(out, outSize, width, height) : kH264NoPicture;
}
