#pragma once
// H.264 access units in, packed YUYV 4:2:2 pictures out (bytes Y0 Cb Y1 Cr, rows
// top to bottom, 2 x width bytes per row, no padding). The decoder library stays
// behind this header.
//
// Threading: not thread-safe. One object belongs to one decode thread at a time;
// feed it the access units of one stream in order, starting at a key frame, and
// delete it when the stream ends.
#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// Results of decode().
enum : int {
    kH264PictureWritten = 0,
    kH264NoPicture = -1,      // bad data, a buffered frame, parameter sets only, empty input
    kH264BufferTooSmall = -2  // a picture came out but does not fit: *outSize, *width, *height tell its size
};

// Does the work for FfmpegH264Decoder.
class FfmpegH264DecoderDelegate {
public:
    // Null when the decoder library cannot be set up (after printing why).
    static FfmpegH264DecoderDelegate* create();
    virtual ~FfmpegH264DecoderDelegate();

    // 0 when the decoder is ready, -1 otherwise.
    int init();

    // Decodes one access unit and converts its picture into out, which holds
    // outCapacity bytes. Returns kH264PictureWritten with *outSize = height x 2 x width,
    // kH264NoPicture (nothing written, the size outputs untouched) or
    // kH264BufferTooSmall (nothing written, the picture is dropped).
    int decode(const char* data, int length, char* out, int outCapacity, int* outSize, int* width, int* height);

    // The same, with a buffer that grows to fit the picture (it never shrinks, so
    // out.size() >= *outSize afterwards). Never returns kH264BufferTooSmall.
    int decode(const char* data, int length, std::vector<std::uint8_t>& out, int* outSize, int* width, int* height);

    // The last unit given to decode() went into the decoder without an error,
    // whether or not a picture came out for it (the decoder may hold a picture back
    // to show it in order, or wait for a field's pair). A unit of parameter sets,
    // SEI or delimiters alone counts as taken: it has no picture to decode.
    bool lastAccepted() const { return _accepted; }

    // After the stream's last unit: the next of the pictures the decoder still
    // holds back to show in order, into out as decode() writes it; kH264NoPicture
    // once none is left. The decoder takes no further units after the first call.
    int drain(std::vector<std::uint8_t>& out, int* outSize, int* width, int* height);

    FfmpegH264DecoderDelegate(const FfmpegH264DecoderDelegate&) = delete;
    FfmpegH264DecoderDelegate& operator=(const FfmpegH264DecoderDelegate&) = delete;

private:
    FfmpegH264DecoderDelegate() = default;
    // Sends the unit and keeps the newest picture it yields in _frame.
    bool decodePicture(const char* data, int length);
    // Converts _frame into out (capacity already checked).
    bool convertPicture(std::uint8_t* out);
    // Converts _frame into out, grown to fit it, and lets the frame go.
    int writePicture(std::vector<std::uint8_t>& out, int* outSize, int* width, int* height);

    AVCodecContext* _context = nullptr;
    AVFrame* _frame = nullptr;     // the picture to convert
    AVFrame* _received = nullptr;  // scratch for avcodec_receive_frame
    AVPacket* _packet = nullptr;
    // Padded picture for widths the converter cannot write in place (see convertPicture).
    std::uint8_t* _picture[4] = {};
    int _pictureLines[4] = {};
    int _pictureWidth = 0;
    int _pictureHeight = 0;
    SwsContext* _scaler = nullptr;
    bool _accepted = false;
    bool _draining = false;
};

// What the player holds: owns one FfmpegH264DecoderDelegate.
class FfmpegH264Decoder {
public:
    // Null when the decoder library cannot be set up.
    static FfmpegH264Decoder* create();
    virtual ~FfmpegH264Decoder();

    // 0 on success, -1 when the delegate could not be made.
    int init();

    // See FfmpegH264DecoderDelegate::decode.
    int decode(const char* data, int length, char* out, int outCapacity, int* outSize, int* width, int* height);
    int decode(const char* data, int length, std::vector<std::uint8_t>& out, int* outSize, int* width, int* height);
    // See FfmpegH264DecoderDelegate::lastAccepted.
    bool lastAccepted() const { return _delegate && _delegate->lastAccepted(); }
    // See FfmpegH264DecoderDelegate::drain.
    int drain(std::vector<std::uint8_t>& out, int* outSize, int* width, int* height);

    FfmpegH264Decoder(const FfmpegH264Decoder&) = delete;
    FfmpegH264Decoder& operator=(const FfmpegH264Decoder&) = delete;

private:
    FfmpegH264Decoder() = default;
    FfmpegH264DecoderDelegate* _delegate = nullptr;
};
