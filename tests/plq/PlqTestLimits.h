#pragma once
// Shrinks the PLQ library's limits for one test and restores them after.
#include "plq/PlqLimits.h"
#include "tests/kit/Slowdown.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace plqtest {

// The kit's wait limit in the library's milliseconds, for a call expected to
// succeed: its limit only gives up on a peer that never answers.
inline constexpr int kWaitMs = kit::kWaitLimitMs;

class ScopedPlqLimits {
public:
    struct Values {
        int partialSendMs = 2000;
        int logMaxLines = 500000;
        int logQueueWaitMs = 100;
        int logClientCheckMs = 5000;
        int logStopMs = 1000;
        int64_t logFixedTime = 0;
    };
    explicit ScopedPlqLimits(Values v) : m_saved(Read()) { Write(v); }
    ~ScopedPlqLimits() { Write(m_saved); }
    ScopedPlqLimits(const ScopedPlqLimits&) = delete;
    ScopedPlqLimits& operator=(const ScopedPlqLimits&) = delete;

private:
    static Values Read() {
        auto& l = plq::Limits();
        return {l.partialSendMs.load(), l.logMaxLines.load(), l.logQueueWaitMs.load(),
                l.logClientCheckMs.load(), l.logStopMs.load(), l.logFixedTime.load()};
    }
    static void Write(const Values& v) {
        auto& l = plq::Limits();
        l.partialSendMs = v.partialSendMs;
        l.logMaxLines = v.logMaxLines;
        l.logQueueWaitMs = v.logQueueWaitMs;
        l.logClientCheckMs = v.logClientCheckMs;
        l.logStopMs = v.logStopMs;
        l.logFixedTime = v.logFixedTime;
    }
    Values m_saved;
};

// Local time fixed to UTC+8 for one test.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) m_old = old, m_had = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz() {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string m_old;
    bool m_had = false;
};

}  // namespace plqtest
