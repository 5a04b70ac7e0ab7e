#pragma once
// Shared bits of the DVRIP fuzz targets: quiet logging and a seeded cutting of
// the input into pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Log.h"

namespace dvripfuzz {

// Diagnostic lines would cost more than the parsing; warnings and below go nowhere.
inline void Quiet() {
    static const bool once = [] {
        vor::SetLogLevel(vor::LogLevel::Error);
        vor::SetLogSink([](vor::LogLevel, const std::string&) {});
        return true;
    }();
    (void)once;
}

// Piece lengths (1..maxPiece) that add up to n, from a seed.
inline std::vector<size_t> Pieces(size_t n, uint32_t seed, size_t maxPiece) {
    std::vector<size_t> out;
    uint32_t x = seed | 1u;
    for (size_t left = n; left > 0;) {
        x = x * 1664525u + 1013904223u;
        size_t k = 1 + (x >> 8) % (maxPiece ? maxPiece : 1);
        if (k > left) k = left;
        out.push_back(k);
        left -= k;
    }
    return out;
}

}  // namespace dvripfuzz
