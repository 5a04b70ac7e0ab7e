#pragma once
// The recorder of one MP4 file: opens it and writes the header, appends H.264
// frames as they come (converted from start codes to lengths, each handed to the
// system at once, so an abrupt end of the program loses only the index), and at
// the end patches the mdat size and appends the movie box.
//
// Frames come in decoding order. A sample is one frame: a frame from the device
// that holds the second field of the field pair the last sample began goes into
// that sample, and one without a picture (delimiter, parameter sets, SEI) goes
// with the next picture's, or with none when that picture is not recorded.
// Samples shown later than they are stored (B-frames) get
// composition offsets; a stream without them is written without. The sample
// description holds every parameter set the file's samples may use: of each id,
// the latest the stream sent by the file's last sample (and the size of the
// file's first picture).
//
// A file that cannot be created or written is a failure (failed()). A write that
// fails (a full disk) takes nothing more into the file: stopEx() cuts it back to
// the end of its last whole sample and finishes it there, and gives its path. Room
// for the index is taken from the file system ahead of the frames (where it keeps
// room for a file), so the cut frees what the index needs. A file whose index
// cannot be written all the same keeps the form of a recording never finished
// (mdat size 0, no movie box); one that holds no sample is removed. A file never
// grows past what its 32-bit index can describe: once a frame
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

#include "VORudero/recording/FrameUnits.h"
#include "VORudero/recording/MP4Chunk.h"
#include "VORudero/recording/MP4SampleOrder.h"

class MP4Maker {
public:
    // What one file may hold; tests lower the values.
    struct Limits {
        uint32_t maxFrames = kMP4MaxIndexedFrames;
        uint64_t maxFileOffset = 0xFFFFFFFFull;  // end of the last frame, as stco and mdat store it
    };
    static Limits limits();
    static void setLimits(const Limits& limits);

    enum class AddResult {
        Written,
        NotWritten,      // no file open (the frame's parameter sets are kept all the same)
        Full,
        NotConvertible,
        Held,            // no picture in it: it goes into the file with the next picture
        NewPictureSize,  // its picture has another size than the file's: nothing written
    };

    MP4Maker();
    ~MP4Maker();
    MP4Maker(const MP4Maker&) = delete;
    MP4Maker& operator=(const MP4Maker&) = delete;

    // Starts the file at path; a path without an extension is a folder that gets
    // the name "yyyyMMdd-HHmmss.mp4". The file is made only where no file is: a
    // taken name gives way to the next free one in its form (base/NewFile.h), and
    // filePath() tells the name made. False when the file could not be created.
    // A recorder may write one file after another; parameter sets and frames held
    // for the next picture carry over.
    bool startEx(const std::string& path);
    // When set, a picture of another size than the file's first ends what the file
    // may take (NewPictureSize), so that every file describes its pictures.
    void setNewPictureSizeEndsFile(bool on) { _newSizeEndsFile = on; }
    // The video parameters written into the movie box; zeros are ignored. The
    // size of the file's first picture, when it was read, comes first.
    void initMP4Ex(int fps, int width, int height);

    // What a frame holds, as readFrame() found it.
    struct Reading {
        bool convertible = false;  // in start-code form: it can become a sample
        bool idr = false;          // it holds an IDR picture
        bool newPicture = false;   // it holds a picture, not the second field of the last one
    };
    // The one pass over a frame's units: converts it, tells what it holds and keeps
    // its parameter sets, with a file or without. writeFrame() then appends it.
    Reading readFrame(const uint8_t* data, std::size_t length);
    // Appends the frame read last; after NewPictureSize the same frame may be
    // written again into the next file.
    AddResult writeFrame();
    // readFrame() and writeFrame() in one.
    AddResult addH264FrameEx(const uint8_t* data, std::size_t length);
    // A picture that goes into no file (the decoder refused it): the units held
    // for it go with it. The parameter sets among them stay known for the
    // description, the latest of each id.
    void pictureNotRecorded() { _held.clear(); }
    // Finishes and closes the file: its path, or none when no complete file was
    // written (a file without a sample is removed).
    std::optional<std::string> stopEx();

    // Samples (frames) written to the file.
    uint32_t framesCount() const { return _framesCount; }
    void setFramesCount(uint32_t count) { _framesCount = count; }
    uint32_t framesSize() const { return _framesSize; }
    const std::string& filePath() const { return _filePath; }
    bool isOpen() const { return _fileHandle >= 0; }
    bool failed() const { return _failed; }
    // The parameter sets of the file's sample description.
    const H264ParameterSets& parameterSets() const { return _sets; }

    // The start-code conversion into the frame buffer; false when the frame is not
    // in start-code form.
    bool getSPSandPPS(const uint8_t* data, std::size_t length);

private:
    bool writeAll(const uint8_t* p, std::size_t n);
    void hold();
    bool writeAt(uint64_t offset, const uint8_t* p, std::size_t n);
    // Has the file system keep room for the file up to `end`; false when it has none.
    bool keepRoomTo(uint64_t end);
    void removeFile();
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
    H264ParameterSets _sets;      // the file's description, as of its last sample
    uint64_t _setsVersion = 0;    // of the stream's sets when _sets was taken
    bool _described = false;      // _sets taken for this file
    uint32_t _describedWidth = 0; // size of the file's first picture (0: unknown)
    uint32_t _describedHeight = 0;
    bool _newSizeEndsFile = false;
    std::vector<uint8_t> _frame;  // the last frame converted; reused, it grows to the largest
    FrameUnits _units;            // what it holds
    FrameReading _reading;        // its picture, as the sample order read it
    bool _converted = false;      // it is in start-code form
    bool _pending = false;        // read, and not yet written (or refused)
    std::vector<uint8_t> _held;   // units without a picture, for the next picture's sample
    MP4SampleOrder _order;
    std::vector<uint32_t> _composition;
    int _fileHandle = -1;
    std::string _filePath;
    bool _failed = false;
    bool _keepsRoom = true;  // the file system keeps room for the file
    uint64_t _roomEnd = 0;   // kept up to here
};
