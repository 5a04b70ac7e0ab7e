#include "MP4Maker.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/Log.h"
#include "base/NewFile.h"

namespace {

// Units without a picture held for the next one: parameter sets and the like are
// small, so more than this is a device that sends no pictures; only its newest are kept.
constexpr std::size_t kMaxHeldBytes = 256 * 1024;

// Room taken from the file system beyond what the next frame and the index need,
// so that most frames need no call for it.
constexpr uint64_t kRoomAhead = 256 * 1024;

std::atomic<uint32_t> g_maxFrames{kMP4MaxIndexedFrames};
std::atomic<uint64_t> g_maxFileOffset{0xFFFFFFFFull};

bool hasExtension(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.find_last_of('.');
    return dot != std::string::npos && dot > name && dot + 1 < path.size();
}

}  // namespace

MP4Maker::Limits MP4Maker::limits() { return {g_maxFrames.load(), g_maxFileOffset.load()}; }

void MP4Maker::setLimits(const Limits& limits) {
    g_maxFrames = limits.maxFrames;
    g_maxFileOffset = limits.maxFileOffset;
}

MP4Maker::MP4Maker() = default;

MP4Maker::~MP4Maker() { closeFile(); }

void MP4Maker::closeFile() {
    if (_fileHandle >= 0) {
        const int fd = _fileHandle;
        _fileHandle = -1;
        ::close(fd);
    }
}

bool MP4Maker::writeAll(const uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(_fileHandle, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool MP4Maker::writeAt(uint64_t offset, const uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::pwrite(_fileHandle, p, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return true;
}

bool MP4Maker::keepRoomTo(uint64_t end) {
    if (!_keepsRoom || end <= _roomEnd) return true;
    const uint64_t from = uint64_t{kMP4HeaderSize} + _framesSize;
    for (const uint64_t ahead : {kRoomAhead, uint64_t{0}}) {
        int r;
        do r = ::fallocate(_fileHandle, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                           static_cast<off_t>(end + ahead - from));
        while (r != 0 && errno == EINTR);
        if (r == 0) {
            _roomEnd = end + ahead;
            return true;
        }
        if (errno == EOPNOTSUPP || errno == ENOSYS) {
            // A file system that keeps no room: the cut frees what it frees.
            _keepsRoom = false;
            return true;
        }
    }
    return false;
}

void MP4Maker::removeFile() {
    closeFile();
    if (::unlink(_filePath.c_str()) == 0) VOR_LOG_INFO("MP4 file %s holds no picture: removed", _filePath.c_str());
}

bool MP4Maker::startEx(const std::string& path) {
    VOR_LOG_INFO("Path %s", path.c_str());
    closeFile();
    _filePath = path;
    if (!hasExtension(_filePath)) {
        if (!_filePath.empty() && _filePath.back() != '/') _filePath += '/';
        _filePath += vor::LocalStamp(vor::WallNow()) + ".mp4";
    }
    _framesCount = 0;
    _framesSize = 0;
    _failed = false;
    _keepsRoom = true;
    _roomEnd = 0;
    _sets = H264ParameterSets{};
    _described = false;
    _describedWidth = _describedHeight = 0;
    _order.startFile();
    VOR_LOG_INFO("destinationPath %s", _filePath.c_str());
    // Never over a file that is there: a taken name gives way to the next in its form.
    const vor::NewFile made = vor::CreateNewFile(_filePath, 0644);
    _filePath = made.path;
    _fileHandle = made.fd;
    if (_fileHandle < 0) {
        VOR_LOG_ERROR("MP4 file %s cannot be created: %s", _filePath.c_str(), std::strerror(made.error));
        _failed = true;
        return false;
    }
    if (!_writeMP4Header()) {
        VOR_LOG_ERROR("MP4 file %s cannot be written: %s", _filePath.c_str(), std::strerror(errno));
        _failed = true;
        removeFile();
        return false;
    }
    return true;
}

bool MP4Maker::_writeMP4Header() {
    _mp4Chunk.setUp(kMP4FrameCapacity, kMP4BufferCapacity);
    _mp4Chunk.clear();
    _mp4Chunk.writeHeader(0);
    const bool ok = writeAll(_mp4Chunk.buffer(), _mp4Chunk.length());
    _mp4Chunk.clear();
    _framesSize = 0;
    _framesCount = 0;
    return ok;
}

void MP4Maker::initMP4Ex(int fps, int width, int height) {
    if (fps == 0 || width == 0 || height == 0) return;
    _fps = fps;
    _width = width;
    _height = height;
    _mp4Chunk.setVideo(fps, width, height);
}

bool MP4Maker::getSPSandPPS(const uint8_t* data, std::size_t length) {
    return ConvertStartCodesToLengths(data, length, _frame, &_units);
}

void MP4Maker::hold() {
    if (_held.size() + _frame.size() > kMaxHeldBytes) {
        VOR_LOG_DEBUG("MP4 file %s: %zu bytes without a picture dropped", _filePath.c_str(), _held.size());
        _held.clear();
        if (_frame.size() > kMaxHeldBytes) return;
    }
    _held.insert(_held.end(), _frame.begin(), _frame.end());
}

MP4Maker::Reading MP4Maker::readFrame(const uint8_t* data, std::size_t length) {
    _pending = data && length > 0;
    _converted = false;
    _reading = FrameReading{};
    if (!_pending) return {};
    // Three-byte start codes grow by a byte each: the sample is the converted frame.
    _converted = getSPSandPPS(data, length);
    // Parameter sets are kept from here on, with a file or without.
    if (_converted) _reading = _order.read(data, length, _units);
    return {_converted, _units.idr, _reading.picture && !_reading.secondField};
}

MP4Maker::AddResult MP4Maker::addH264FrameEx(const uint8_t* data, std::size_t length) {
    readFrame(data, length);
    return writeFrame();
}

MP4Maker::AddResult MP4Maker::writeFrame() {
    if (!_pending) return AddResult::NotWritten;
    _pending = false;
    if (!_converted) {
        if (_fileHandle < 0 || _failed) return AddResult::NotWritten;
        VOR_LOG_ERROR("MP4 file %s: a frame of %zu bytes is not in start-code form", _filePath.c_str(), _frame.size());
        return AddResult::NotConvertible;
    }
    const FrameReading& frame = _reading;
    if (!frame.picture) {
        hold();
        return AddResult::Held;
    }
    if (_fileHandle < 0 || _failed) {
        // Decoded all the same: the pictures after it count on from it.
        _order.commit(frame, false);
        _held.clear();
        return AddResult::NotWritten;
    }
    const bool joins = _framesCount > 0 && _order.joinsLastSample(frame);
    if (_newSizeEndsFile && _framesCount > 0 && !joins && _describedWidth > 0 && frame.width > 0 &&
        (frame.width != _describedWidth || frame.height != _describedHeight)) {
        _pending = true;  // for the next file
        return AddResult::NewPictureSize;
    }
    const std::size_t n = _held.size() + _frame.size();
    const Limits l = limits();
    const uint64_t end = uint64_t{kMP4HeaderSize} + _framesSize + n;
    if ((!joins && _framesCount >= l.maxFrames) || end > l.maxFileOffset) return AddResult::Full;
    // Of each id the latest set sent with or before this sample: the description
    // then holds every set the file's samples may use, and none that only the
    // pictures after the file (the next file's) use.
    const ParameterSets& sent = _order.parameterSets();
    const bool newSets = !_described || sent.version() != _setsVersion;
    H264ParameterSets sets;
    if (newSets) sets = sent.description();
    // The frame goes in only with room for the index that then describes it: a
    // file cut where the disk filled still finds room for its index.
    const uint32_t samples = _framesCount + (joins ? 0 : 1);
    const bool roomKept = keepRoomTo(end + MP4Chunk::tailRoom(samples, newSets ? sets : _sets));
    VOR_LOG_DEBUG("Write Frame Len %zu", n);
    if (!roomKept || !writeAll(_held.data(), _held.size()) || !writeAll(_frame.data(), _frame.size())) {
        // stopEx() cuts the file back to the frame before and finishes it there.
        VOR_LOG_ERROR("MP4 file %s cannot be written: %s", _filePath.c_str(), std::strerror(errno));
        _failed = true;
        return AddResult::NotWritten;
    }
    if (_framesCount == 0 && frame.known) {
        _describedWidth = frame.width;
        _describedHeight = frame.height;
    }
    if (newSets) {
        _sets = std::move(sets);
        _setsVersion = sent.version();
        _described = true;
    }
    _order.commit(frame, true);
    if (joins) {
        _mp4Chunk.growLastFrame(static_cast<uint32_t>(n));
    } else {
        _mp4Chunk.enterFrame(kMP4HeaderSize + _framesSize, static_cast<uint32_t>(n), _units.idr);
        ++_framesCount;
    }
    _framesSize += static_cast<uint32_t>(n);
    _held.clear();
    return AddResult::Written;
}

bool MP4Maker::_writeMP4TrackLength() {
    const uint32_t v = _framesSize + 8;
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
    return writeAt(kMP4MdatSizeOffset, b, sizeof b);
}

bool MP4Maker::_writeMP4Tailer() {
    // The index keeps its entries; clearing only rewinds the box buffer.
    const int32_t entries = _mp4Chunk._frmIndex;
    _mp4Chunk.clear();
    _mp4Chunk._frmIndex = entries;
    _mp4Chunk._gopsize = static_cast<int32_t>(_framesCount);
    // The size of the file's first picture, else the last values given, or those of a new recorder.
    if (_describedWidth > 0)
        _mp4Chunk.setVideo(_fps, static_cast<int>(_describedWidth), static_cast<int>(_describedHeight));
    else
        _mp4Chunk.setVideo(_fps, _width, _height);
    uint32_t shift = 0;
    const bool reordered = _order.compositionOffsets(_composition, shift);
    _mp4Chunk.setComposition(reordered ? &_composition : nullptr, shift);
    _mp4Chunk.setParameterSets(&_sets);
    _mp4Chunk.writeTail();
    if (_mp4Chunk.overflowed) return false;
    // The movie box goes right after the last frame written, whatever a failed
    // write left behind; the cut also frees the room kept for it.
    const uint64_t at = uint64_t{kMP4HeaderSize} + _framesSize;
    if (::ftruncate(_fileHandle, static_cast<off_t>(at)) != 0) return false;
    return writeAt(at, _mp4Chunk.buffer(), _mp4Chunk.length());
}

std::optional<std::string> MP4Maker::stopEx() {
    if (_fileHandle < 0) {
        // Nothing was written: there is no file to name.
        return std::nullopt;
    }
    if (_framesCount == 0) {
        removeFile();
        return std::nullopt;
    }
    // The index before the mdat size: a file whose index could not be written
    // keeps the size 0 of a recording that was never finished, and is read as one.
    errno = 0;
    bool ok = _writeMP4Tailer() && _writeMP4TrackLength();
    int error = errno;
    if (!ok) (void)::ftruncate(_fileHandle, static_cast<off_t>(uint64_t{kMP4HeaderSize} + _framesSize));
    if (::close(_fileHandle) != 0 && ok) {
        ok = false;
        error = errno;
    }
    _fileHandle = -1;
    if (!ok) {
        VOR_LOG_ERROR("MP4 file %s could not be finished: %s", _filePath.c_str(),
                      error ? std::strerror(error) : "its index does not fit");
        _failed = true;
        return std::nullopt;
    }
    // After a failed write: finished with the pictures written whole before it.
    if (_failed) VOR_LOG_INFO("MP4 file %s ends at its last whole picture (%u)", _filePath.c_str(), _framesCount);
    return _filePath;
}
