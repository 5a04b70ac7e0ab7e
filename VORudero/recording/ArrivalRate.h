#pragma once
// The frame rate of a recording from the times its frames arrived: the slope of
// the least-squares line through (frame number, arrival time), so frames that a
// device sends in bursts, or late, at either end of a file weigh no more than any
// other. Constant memory, whatever the length of the file.
//
// Threading: one object belongs to one recording; the owner serialises the calls.
#include <cstdint>

class ArrivalRate {
public:
    // A new file: no frames yet.
    void reset() { *this = ArrivalRate(); }
    // The next frame arrived at ns (any monotonic clock).
    void add(uint64_t ns);
    static constexpr uint64_t kSecondNs = 1000000000;
    // Whole frames per second (at least 1), or 0 until the frames span `shortest`
    // (a second unless told: over less a late frame weighs much).
    int rate(uint64_t shortestNs = kSecondNs) const;

private:
    uint64_t m_first = 0;
    uint64_t m_last = 0;
    double m_frames = 0;
    double m_meanNumber = 0;    // of the frame numbers 0, 1, ...
    double m_meanSeconds = 0;   // of the arrival times, from the first
    double m_numberSquares = 0;  // sum of squared deviations of the numbers
    double m_products = 0;       // sum of the products of both deviations
};
