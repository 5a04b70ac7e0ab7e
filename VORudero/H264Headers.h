#pragma once
// The few H.264 header fields a recording needs to know where pictures begin,
// which fields belong to one frame and in which order pictures are shown: the
// sequence and picture parameter sets (SPS, PPS) and slice headers up to the
// reference marking. Pure functions over one NAL unit (header byte first, no
// start code, emulation prevention bytes still in), bounded by its length: a unit
// that ends early, or holds a value out of its range, is not read (false).
#include <array>
#include <cstddef>
#include <cstdint>

namespace h264 {

inline constexpr uint8_t kNalSlice = 1;
inline constexpr uint8_t kNalIdr = 5;
inline constexpr uint8_t kNalSps = 7;
inline constexpr uint8_t kNalPps = 8;

inline constexpr int kMaxSpsId = 31;
inline constexpr int kMaxPpsId = 255;

// Bits of a unit's payload, the emulation prevention bytes (00 00 03) skipped.
// Up to 64 bits wait in a cache, so a code is read in one step.
class BitReader {
public:
    BitReader(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool bits(int n, uint32_t& v);  // n from 1 to 32
    bool flag(bool& v);
    bool ue(uint32_t& v);           // Exp-Golomb, at most 31 leading zero bits
    bool se(int32_t& v);
    bool skip(int n);

private:
    void refill();
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
    int m_zeros = 0;       // zero bytes just taken, for the prevention byte
    uint64_t m_cache = 0;  // the next bits, first at the top
    int m_cached = 0;      // how many
};

struct Sps {
    uint8_t id = 0;
    uint8_t profile = 0;
    uint8_t chromaFormat = 1;       // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
    bool separateColourPlane = false;
    uint8_t log2MaxFrameNum = 4;
    uint8_t pocType = 0;
    uint8_t log2MaxPocLsb = 4;      // type 0
    bool deltaPicOrderAlwaysZero = false;  // type 1 from here on
    int32_t offsetForNonRefPic = 0;
    int32_t offsetForTopToBottomField = 0;
    uint8_t refFramesInPocCycle = 0;
    std::array<int32_t, 255> offsetForRefFrame{};
    bool frameMbsOnly = true;
    // The picture size after cropping; 0 x 0 when the cropping leaves nothing.
    uint32_t width = 0;
    uint32_t height = 0;
};

struct Pps {
    uint8_t id = 0;
    uint8_t spsId = 0;
    bool bottomFieldPicOrderInFramePresent = false;
    uint8_t refIdxDefault[2] = {1, 1};  // num_ref_idx_lX_default_active
    bool weightedPred = false;
    uint8_t weightedBipredIdc = 0;
    bool redundantPicCntPresent = false;
};

struct SliceHeader {
    uint8_t nalType = 0;
    uint8_t nalRefIdc = 0;
    uint32_t firstMb = 0;
    uint8_t sliceType = 0;  // 0 P, 1 B, 2 I, 3 SP, 4 SI (the 5..9 forms folded)
    uint8_t ppsId = 0;
    uint32_t frameNum = 0;
    bool field = false;
    bool bottom = false;
    uint32_t pocLsb = 0;
    int32_t deltaPocBottom = 0;
    int32_t deltaPoc[2] = {0, 0};
    uint32_t redundantPicCnt = 0;
    // The header was read through the reference marking (false: it stopped before;
    // what was read up to the order count stands).
    bool markingRead = false;
    uint32_t markingOperations = 0;  // memory management operations in it
    // Memory management operation 5 (all references gone, the order count restarts).
    bool mmco5 = false;
    bool idr() const { return nalType == kNalIdr; }
    bool reference() const { return nalRefIdc != 0; }
};

// Parameter sets by their ids, as a stream has sent them so far.
struct ParameterSetTable {
    std::array<Sps, kMaxSpsId + 1> sps{};
    std::array<bool, kMaxSpsId + 1> hasSps{};
    std::array<Pps, kMaxPpsId + 1> pps{};
    std::array<bool, kMaxPpsId + 1> hasPps{};
    const Pps* findPps(uint32_t id) const { return id <= kMaxPpsId && hasPps[id] ? &pps[id] : nullptr; }
    const Sps* findSps(uint32_t id) const { return id <= kMaxSpsId && hasSps[id] ? &sps[id] : nullptr; }
};

bool ParseSps(const uint8_t* nal, std::size_t size, Sps& out);
bool ParsePps(const uint8_t* nal, std::size_t size, Pps& out);
// A slice of a coded picture (unit type 1 or 5) whose PPS and SPS are in sets.
// When the header reads as far as the order count but not through the
// reference marking, it is still read (markingRead and mmco5 then stay false).
bool ParseSliceHeader(const uint8_t* nal, std::size_t size, const ParameterSetTable& sets, SliceHeader& out);

}  // namespace h264
