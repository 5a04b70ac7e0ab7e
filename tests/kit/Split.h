#pragma once
// Ways of cutting a byte stream into pieces, so every byte reader is tested with
// messages arriving whole, byte by byte, split at every offset, in random pieces
// and coalesced.
#include <cstdint>
#include <string>
#include <vector>

#include "Bytes.h"

namespace kit {

struct SplitPolicy {
    enum class Kind { Whole, SingleBytes, AtOffset, Random };
    Kind kind = Kind::Whole;
    size_t offset = 0;     // AtOffset: the first piece's length
    uint32_t seed = 0;     // Random
    size_t maxPiece = 64;  // Random: pieces of 1..maxPiece bytes

    static SplitPolicy Whole() { return {}; }
    static SplitPolicy SingleBytes() { return {Kind::SingleBytes}; }
    static SplitPolicy AtOffset(size_t k) { return {Kind::AtOffset, k}; }
    static SplitPolicy Random(uint32_t seed, size_t maxPiece = 64) { return {Kind::Random, 0, seed, maxPiece}; }

    // The pieces of a stream of n bytes, as lengths that add up to n.
    std::vector<size_t> lengths(size_t n) const;
    std::vector<Bytes> split(const Bytes& data) const;
    std::string name() const;
};

// Whole, single bytes, every offset 1..n-1 and a few seeded random cuttings.
std::vector<SplitPolicy> AllSplits(size_t n, int randomSeeds = 8);
// Several messages as one stream.
Bytes Coalesce(const std::vector<Bytes>& messages);

}  // namespace kit
