#pragma once
// Pieces shared by the live benchmarks: telling which frame of the stream a
// handed-over picture came from (so latency is paired by frame number, not by
// position, and drops show), percentiles, and the process's resident memory.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/fakes/DvripWire.h"
#include "tests/kit/Bytes.h"

namespace bench {

inline uint64_t steadyNs(std::chrono::steady_clock::time_point t) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Access units of the fixture, found again by their bytes.
class FrameIndex {
public:
    explicit FrameIndex(const kit::Bytes& annexB) {
        const auto units = fakes::dvrip::CutAccessUnits(annexB);
        for (size_t i = 0; i < units.size(); ++i)
            m_byKey.emplace(key(reinterpret_cast<const char*>(annexB.data() + units[i].offset), units[i].length), int(i));
        m_count = units.size();
    }
    // Index of the unit with these bytes, -1 when none.
    int find(const char* p, size_t n) const {
        const auto it = m_byKey.find(key(p, n));
        return it == m_byKey.end() ? -1 : it->second;
    }
    size_t size() const { return m_count; }

private:
    // Length and the bytes at both ends: slice headers differ from picture to picture.
    static uint64_t key(const char* p, size_t n) {
        uint64_t h = 1469598103934665603ull ^ n;
        auto mix = [&](const char* q, size_t k) {
            for (size_t i = 0; i < k; ++i) h = (h ^ static_cast<uint8_t>(q[i])) * 1099511628211ull;
        };
        const size_t edge = std::min<size_t>(n, 96);
        mix(p, edge);
        mix(p + n - edge, edge);
        return h;
    }
    std::unordered_map<uint64_t, int> m_byKey;
    size_t m_count = 0;
};

// Frame numbers of one channel's looping stream: the fixture index plus the
// loops seen so far (an index lower than the last one starts a new loop).
struct LoopCounter {
    int last = -1;
    int64_t loops = 0;
    int64_t number(int index, size_t loopLength) {
        if (index <= last) ++loops;
        last = index;
        return loops * static_cast<int64_t>(loopLength) + index;
    }
};

inline double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Resident memory of this process in KiB.
inline long residentKb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kb;
}

inline std::string fixturePath(const char* name) { return std::string(VOR_FIXTURE_DIR) + "/generated/" + name; }

inline bool exists(const std::string& path) {
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
        return true;
    }
    return false;
}

}  // namespace bench
