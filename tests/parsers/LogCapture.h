#pragma once
// Collects the lines written through vor::Log while it lives, at every level.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/Log.h"

namespace testlog {

class LogCapture {
public:
    explicit LogCapture(vor::LogLevel level = vor::LogLevel::Debug) : m_saved(vor::GetLogLevel()) {
        vor::SetLogLevel(level);
        vor::SetLogSink([this](vor::LogLevel l, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex());
            m_lines.push_back({l, line});
        });
    }
    ~LogCapture() {
        if (m_clock) vor::SetLogClock({});
        vor::SetLogSink({});
        vor::SetLogLevel(m_saved);
    }
    struct Line {
        vor::LogLevel level;
        std::string text;
    };
    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex());
        return m_lines;
    }
    // Every line captured so far, joined.
    std::string text() const {
        std::string all;
        for (const Line& l : lines()) all += l.text;
        return all;
    }
    // The repeat rule takes its time from here until the capture ends.
    void setClock(vor::LogClock clock) {
        vor::SetLogClock(std::move(clock));
        m_clock = true;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        m_lines.clear();
    }

private:
    // One lock for every capture (one sink is set at a time), at a fixed address:
    // a lock inside a capture on the stack shares its address with other cases'
    // locks, which ThreadSanitizer takes for one lock when the cases of a test
    // program run in one process.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    vor::LogLevel m_saved;
    bool m_clock = false;
    std::vector<Line> m_lines;
};

}  // namespace testlog
