#pragma once
// A device that sends junk can make a session write one warning without end,
// each time with other numbers in it. A line is judged by its source (the call's
// format) and level, not by its text: another line of the same source within a
// second of the last is held back and counted, and the count is written every
// few seconds while it goes on, and once when it stops (at the next line written
// after that). A count line carries the last line held; a count of one is that
// line itself. Times come from the caller, so the rule is tested without waiting.
#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "base/Log.h"

namespace vor {

class LogRepeats {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kWithin = std::chrono::seconds(1);
    static constexpr auto kCountEvery = std::chrono::seconds(5);

    // True when the line is to be written; counts of sources that stopped
    // repeating go to `write` first. A null source stands for the line's text.
    // The caller serialises the calls.
    template <class Write>
    bool admit(LogLevel level, const void* source, const std::string& line, Clock::time_point now, Write&& write) {
        Entry* same = nullptr;
        for (Entry& e : m_entries) {
            if (e.used && e.level == level && e.source == source && (source || e.line == line)) {
                same = &e;
                continue;
            }
            if (e.used && e.held > 0 && now - e.seen >= kWithin) flush(e, write);
        }
        if (same && now - same->seen < kWithin) {
            same->seen = now;
            same->line = line;
            ++same->held;
            if (now - same->counted >= kCountEvery) flush(*same, write);
            return false;
        }
        if (same) {
            if (same->held > 0) flush(*same, write);
        } else {
            // The source seen longest ago makes room.
            same = &*std::min_element(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) {
                return a.used != b.used ? !a.used : a.seen < b.seen;
            });
            if (same->used && same->held > 0) flush(*same, write);
            same->used = true;
            same->level = level;
            same->source = source;
        }
        same->line = line;
        same->seen = same->counted = now;
        same->held = 0;
        return true;
    }
    void clear() { m_entries = {}; }

private:
    struct Entry {
        bool used = false;
        LogLevel level = LogLevel::Info;
        const void* source = nullptr;
        std::string line;  // the last one, with its line break
        Clock::time_point seen, counted;
        unsigned long long held = 0;  // repeats not written since `counted`
    };
    template <class Write>
    static void flush(Entry& e, Write& write) {
        if (e.held == 1)
            write(e.level, e.line);
        else
            write(e.level, e.line.substr(0, e.line.size() - 1) + " \u2026 repeated " + Grouped(e.held) + " times\n");
        e.held = 0;
        e.counted = e.seen;
    }
    static std::string Grouped(unsigned long long n) {
        std::string digits = std::to_string(n), out;
        for (size_t i = 0; i < digits.size(); ++i) {
            if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
            out.push_back(digits[i]);
        }
        return out;
    }
    std::array<Entry, 32> m_entries{};
};

}  // namespace vor
