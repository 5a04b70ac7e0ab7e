#pragma once
// Seeded damage to the chunks of a byte stream, as a bad link or a faulty device
// does it: with a given probability per chunk, one of a few bit flips, a 4-byte
// field overwritten (a length, as often as not), bytes inserted, bytes deleted,
// a burst of junk, or, rarely, the end of the connection. The same seed and the
// same chunks give the same damage.
#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "Bytes.h"

namespace kit {

class Corrupter {
public:
    enum Action { None, BitFlips, Field, Insert, Delete, Junk, Close, kActionCount };

    Corrupter(double rate, uint64_t seed) : m_rate(rate), m_rng(seed) {}
    // Damages the chunk in place. Close: the caller ends the connection instead of
    // passing the chunk on.
    Action apply(Bytes& chunk);
    uint64_t count(Action a) const { return m_counts[a]; }

    static std::string name(Action a);

private:
    size_t below(size_t n);  // 0 .. n-1
    uint8_t byte();

    double m_rate;
    std::mt19937_64 m_rng;
    std::array<uint64_t, kActionCount> m_counts{};
};

}  // namespace kit
