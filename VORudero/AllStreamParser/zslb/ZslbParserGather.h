#pragma once
// The reply gatherer the ZSLB source files share: reads into a bounded buffer
// until a condition holds, within the receive limit, cut short by a stop.
#include <algorithm>
#include <chrono>

#include "base/SysLayer.h"
#include "base/SysLimits.h"
#include "VORudero/AllStreamParser/zslb/ZslbParser.h"

inline constexpr int kGatherStepMs = 50;  // longest wait before a stop is noticed

template <class Done>
inline bool ZslbParser::gather(int fd, vor::ByteBuffer& buf, Done done) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(vor::Limits().recvMs.load());
    while (!done()) {
        if (m_abort) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        const int r = SysWaitReadable(fd, static_cast<int>(std::min<long long>(left, kGatherStepMs)));
        if (r < 0) return false;
        if (r == 0) continue;
        std::span<uint8_t> room = buf.writable();
        if (room.empty()) return false;
        const int n = SysRecv(fd, room.data(), static_cast<int>(std::min<size_t>(room.size(), 1 << 20)), 0);
        if (n <= 0) return false;  // closed or failed
        buf.commit(static_cast<size_t>(n));
    }
    return true;
}

