#pragma once
// The recorder of one MP4 file: opens it and writes the header, appends H.264
// frames as they come (converted from start codes to lengths, each handed to the
// system at once, so an abrupt end of the program loses only the index), and at
// the end patches the mdat size and appends the movie box.
//
// A file that cannot be created or written is a failure: stopEx() then gives no
// path. A file never grows past what its 32-bit index can describe: once a frame
// would not fit, addH264FrameEx() answers Full and the owner ends the recording.
// A frame that is not in start-code form is not written (NotConvertible); the file
// stays complete up to the frame before.
//
// Threading: not thread-safe; the owner serialises the calls.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VORudero/MP4Chunk.h"

class MP4Maker {
public:
    // What one file may hold; tests lower the values.
    struct Limits {
        uint32_t maxFrames = kMP4MaxIndexedFrames;
        uint64_t maxFileOffset = 0xFFFFFFFFull;  // end of the last frame, as stco and mdat store it
    };
    static Limits limits();
    static void setLimits(const Limits& limits);

    enum class AddResult { Written, NotWritten, Full, NotConvertible };

    MP4Maker();
    ~MP4Maker();
    MP4Maker(const MP4Maker&) = delete;
    MP4Maker& operator=(const MP4Maker&) = delete;

    // Starts the file at path; a path without an extension is a folder that gets
    // the name "yyyyMMdd-HHmmss.mp4". False when the file could not be created.
    bool startEx(const std::string& path);
    // The video parameters written into the movie box; zeros are ignored.
    void initMP4Ex(int fps, int width, int height);
    // Converts the frame (also without a file, taking the parameter sets) and appends it.
    AddResult addH264FrameEx(const uint8_t* data, std::size_t length);
    // Finishes and closes the file: its path, or none when no complete file was written.
    std::optional<std::string> stopEx();

    uint32_t framesCount() const { return _framesCount; }
    void setFramesCount(uint32_t count) { _framesCount = count; }
    uint32_t framesSize() const { return _framesSize; }
    const std::string& filePath() const { return _filePath; }
    bool isOpen() const { return _fileHandle >= 0; }
    bool failed() const { return _failed; }
    const H264ParameterSets& parameterSets() const { return _sets; }

    // The start-code conversion into the frame buffer, taking the first SPS and
    // PPS; false when the frame is not in start-code form.
    bool getSPSandPPS(const uint8_t* data, std::size_t length);

private:
    bool writeAll(const uint8_t* p, std::size_t n);
    bool writeAt(uint64_t offset, const uint8_t* p, std::size_t n);
    bool _writeMP4Header();
    bool _writeMP4TrackLength();
    bool _writeMP4Tailer();
    void closeFile();

    MP4Chunk _mp4Chunk;
    int _width = 352;
    int _height = 288;
    int _fps = 6;
    uint32_t _framesSize = 0;
    uint32_t _framesCount = 0;
    H264ParameterSets _sets;
    std::vector<uint8_t> _frame;  // the last frame converted; reused, it grows to the largest
    bool _frameIdr = false;       // it holds an IDR picture
    int _fileHandle = -1;
    std::string _filePath;
    bool _failed = false;
};
