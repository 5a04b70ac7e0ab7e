#pragma once
// The bytes of our MP4 files: one H.264 track, no audio, every frame its own
// chunk. MP4Chunk holds the video parameters, the frame index and a bounded
// buffer into which the file header (ftyp, free, mdat header) and the movie box
// (moov with the index) are written, big-endian. The frames themselves never pass
// through it: the recorder writes them straight to the file.
//
// Threading: one record belongs to one recorder and is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "VORudero/recording/ParameterSets.h"

// Frame index entries one file may hold (entries 0 .. 102 399).
inline constexpr int kMP4MaxIndexedFrames = 102400;
// Where the recorder sets the record up.
inline constexpr std::size_t kMP4FrameCapacity = 1048576;
inline constexpr std::size_t kMP4BufferCapacity = 4u * 1024 * 1024;
// ftyp (20) + free (8) + the mdat header (8): where the first frame starts.
inline constexpr uint32_t kMP4HeaderSize = 36;
inline constexpr uint32_t kMP4MdatSizeOffset = 28;

struct MP4Chunk {
    int32_t IFps = 0;
    int32_t iWidth = 0;
    int32_t iHeight = 0;
    int32_t _gopsize = 0;
    int32_t count = 0;
    int32_t _mdatSizePos = 0;
    int32_t _mdatSize = 0;
    std::vector<uint8_t> _chunkBuf;     // sized to its capacity at setup
    std::vector<uint32_t> _frameSize;   // grows with the frames entered, up to the frame capacity
    std::vector<uint32_t> _frameIndex;  // absolute file offsets (32 bits in stco)
    std::vector<uint8_t> _frameSync;    // 1 where the frame holds an IDR picture (stss)
    int32_t _frmIndex = 0;
    int32_t _bufIndex = 0;
    // The parameter sets of the sample description; referred to, not owned: the
    // recorder keeps them.
    const H264ParameterSets* sets = nullptr;

    // Composition offsets per frame (ctts) and the edit (edts) that starts the
    // presentation with the first frame shown; referred to, not owned. None for a
    // file whose frames are shown in the order they are stored.
    const std::vector<uint32_t>* composition = nullptr;
    uint32_t compositionShift = 0;

    // A write that did not fit the buffer: the bytes are incomplete.
    bool overflowed = false;

    void setUp(std::size_t frameCapacity, std::size_t bufferCapacity);
    void clear();
    void setVideo(int fps, int width, int height);
    void setParameterSets(const H264ParameterSets* parameterSets);
    // sync: the frame holds an IDR picture, so a player may start decoding there.
    void enterFrame(uint32_t fileOffset, uint32_t size, bool sync);
    // The last frame entered goes on with the bytes right after it (a second field).
    void growLastFrame(uint32_t size);
    void setComposition(const std::vector<uint32_t>* offsets, uint32_t shift);
    // ftyp, free and the mdat header with size 0.
    void writeHeader(int frameCount);
    // Patches the mdat size in the buffer, then appends the moov box.
    void writeTail();
    // At least the bytes writeTail() appends for a file of `frames` frames whose
    // description holds `sets` (every frame a sync sample with its own composition
    // offset), so that room for it can be kept before the frames are written.
    static std::size_t tailRoom(uint32_t frames, const H264ParameterSets& sets);
    const uint8_t* buffer() const { return _chunkBuf.data(); }
    std::size_t length() const { return static_cast<std::size_t>(_bufIndex); }

    // Byte writers: append at _bufIndex, nothing beyond the capacity.
    void put8(uint32_t v);
    void put16(uint32_t v);
    void put24(uint32_t v);
    void put32(uint32_t v);
    void putText(const char* text);
    void putBytes(const uint8_t* p, std::size_t n);
    void putZeros(std::size_t n);
    // A box of variable size: placeholder and type now, the size once closed.
    int32_t beginBox(const char* type);
    void endBox(int32_t start);
    // A box of variable size around what body writes.
    template <class Body>
    void box(const char* type, Body&& body) {
        const int32_t start = beginBox(type);
        body();
        endBox(start);
    }
    void patch32(int32_t pos, uint32_t v);

private:
    std::size_t m_frameCapacity = 0;
    // Frames the movie box describes, and how many of them the index holds.
    uint32_t movieFrames() const;
    std::size_t indexedFrames() const;
    // A box whose size is known before its contents; a full box's version and flags.
    void fixedBox(uint32_t size, const char* type);
    void putVersionFlags(uint8_t version, uint32_t flags);
    // A full box of version 0 without flags around what body writes.
    template <class Body>
    void fullBox(const char* type, Body&& body);
    // A full box whose entries follow their count: body writes them and returns how many.
    template <class Body>
    void countedBox(const char* type, Body&& body);
    // The frame count, then an entry per frame (0 beyond the index).
    void writeIndex(const std::vector<uint32_t>& perFrame);
    void writeMatrix();
    // One writer per box of the movie box, in file order.
    void writeMoov();
    void writeMvhd();
    void writeTrak();
    void writeTkhd();
    void writeMdia();
    void writeMdhd();
    void writeHdlr();
    void writeMinf();
    void writeVmhd();
    void writeDinf();
    void writeStbl();
    void writeStsd();
    void writeAvc1();
    void writeAvcC();
    void writeStts();
    void writeCtts();
    void writeEdts();
    void writeStss();
    void writeStsc();
    void writeStsz();
    void writeStco();
    void writeUdta();
};
