#pragma once
// The sequence and picture parameter sets (SPS, PPS) a stream has sent, the
// latest of each id: what a recording's sample description holds. The parser
// that reads the pictures keeps its own copy and tells no ids, so the id at the
// head of each set is read here; nothing else of a set is.
//
// Threading: one object belongs to one recorder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// A file's description: every sequence set (the one sent last first, whose
// profile and level the description states) and every picture set, by id.
struct H264ParameterSets {
    std::vector<std::vector<uint8_t>> sps;
    std::vector<std::vector<uint8_t>> pps;
};

class ParameterSets {
public:
    // An SPS or PPS unit (header byte first, no start code); another unit, or one
    // whose id does not read, changes nothing.
    void keep(const uint8_t* nal, std::size_t size);
    // At least one sequence set and one picture set.
    bool complete() const;
    H264ParameterSets description() const;
    // Goes up whenever the description would change (a set of new bytes, or
    // another sequence set sent last); devices resend the same sets with every
    // key frame, which leaves it as it is.
    uint64_t version() const { return m_version; }

    static constexpr uint32_t kMaxSpsId = 31;
    static constexpr uint32_t kMaxPpsId = 255;
    // The id a set begins with, or false when it does not read (cut short, out of range).
    static bool SpsId(const uint8_t* nal, std::size_t size, uint32_t& id);
    static bool PpsId(const uint8_t* nal, std::size_t size, uint32_t& id);

private:
    std::array<std::vector<uint8_t>, kMaxSpsId + 1> m_sps;
    std::array<std::vector<uint8_t>, kMaxPpsId + 1> m_pps;
    int m_lastSps = -1;  // the sequence set sent last, while it is kept
    uint64_t m_version = 0;
};
