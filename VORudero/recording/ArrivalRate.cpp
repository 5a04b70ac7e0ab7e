#include "ArrivalRate.h"

#include <cmath>

void ArrivalRate::add(uint64_t ns) {
    if (m_frames == 0) m_first = ns;
    m_last = ns;
    // Running means and co-moments (Welford), which stay exact over long files
    // where plain sums of products would cancel out.
    const double number = m_frames;
    const double seconds = static_cast<double>(static_cast<int64_t>(ns - m_first)) / 1e9;
    m_frames += 1;
    const double dNumber = number - m_meanNumber;
    m_meanNumber += dNumber / m_frames;
    m_meanSeconds += (seconds - m_meanSeconds) / m_frames;
    m_numberSquares += dNumber * (number - m_meanNumber);
    m_products += dNumber * (seconds - m_meanSeconds);
}

int ArrivalRate::rate(uint64_t shortestNs) const {
    // Far above any camera's; keeps a degenerate fit (a burst, then a pause) in range.
    constexpr int kMaxRate = 1000;
    if (m_frames < 2 || m_last <= m_first || m_last - m_first < shortestNs || m_products <= 0) return 0;
    const double perSecond = std::round(m_numberSquares / m_products);  // one over the seconds per frame
    return perSecond < 1 ? 1 : perSecond > kMaxRate ? kMaxRate : static_cast<int>(perSecond);
}
