#include "Corrupter.h"

#include <algorithm>
#include <cstddef>

namespace kit {
namespace {

// Weights of the kinds of damage, in per cent; a close is rare, since every one
// costs the session.
constexpr int kWeights[Corrupter::kActionCount] = {0, 25, 25, 17, 17, 15, 1};
// Headers sit at the front of a chunk more often than not: half the overwritten
// fields land in its first bytes.
constexpr size_t kHeadBytes = 64;

}  // namespace

size_t Corrupter::below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(m_rng() % n); }

uint8_t Corrupter::byte() { return static_cast<uint8_t>(m_rng()); }

Corrupter::Action Corrupter::apply(Bytes& chunk) {
    if (chunk.empty()) return None;
    // 53 bits of the generator as a fraction in [0, 1).
    const double draw = static_cast<double>(m_rng() >> 11) * (1.0 / 9007199254740992.0);
    if (draw >= m_rate) return None;
    int pick = static_cast<int>(below(100));
    Action a = BitFlips;
    for (int k = BitFlips; k < kActionCount; ++k) {
        if (pick < kWeights[k]) {
            a = static_cast<Action>(k);
            break;
        }
        pick -= kWeights[k];
    }
    const size_t n = chunk.size();
    switch (a) {
    case BitFlips: {
        const size_t flips = 1 + below(4);
        for (size_t i = 0; i < flips; ++i) chunk[below(n)] ^= static_cast<uint8_t>(1u << below(8));
        break;
    }
    case Field: {
        if (n < 4) {
            chunk[0] = byte();
            break;
        }
        const size_t span = below(2) == 0 ? std::min(n, kHeadBytes) : n;
        const size_t at = below(span - 3);
        // A plausible length as often as an arbitrary word.
        const uint32_t v = below(2) == 0 ? static_cast<uint32_t>(m_rng()) : static_cast<uint32_t>(below(1u << 20));
        for (size_t i = 0; i < 4; ++i) chunk[at + i] = static_cast<uint8_t>(v >> (8 * i));
        break;
    }
    case Insert: {
        Bytes extra(1 + below(16));
        for (auto& b : extra) b = byte();
        chunk.insert(chunk.begin() + static_cast<std::ptrdiff_t>(below(n + 1)), extra.begin(), extra.end());
        break;
    }
    case Delete: {
        const size_t k = 1 + below(std::min<size_t>(n, 256));
        const size_t at = below(n - k + 1);
        chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin() + static_cast<std::ptrdiff_t>(at + k));
        break;
    }
    case Junk: {
        Bytes burst(256 + below(3841));
        for (auto& b : burst) b = byte();
        chunk.insert(chunk.begin() + static_cast<std::ptrdiff_t>(below(n + 1)), burst.begin(), burst.end());
        break;
    }
    default: break;
    }
    ++m_counts[a];
    return a;
}

std::string Corrupter::name(Action a) {
    switch (a) {
    case None: return "none";
    case BitFlips: return "bit flips";
    case Field: return "field";
    case Insert: return "insert";
    case Delete: return "delete";
    case Junk: return "junk";
    case Close: return "close";
    default: return "?";
    }
}

}  // namespace kit
