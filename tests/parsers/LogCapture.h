#pragma once
// Collects the lines written through vor::Log while it lives, at every level.
#include <mutex>
#include <string>
#include <vector>

#include "VORudero/AllStreamParser/Log.h"

namespace testlog {

class LogCapture {
public:
    explicit LogCapture(vor::LogLevel level = vor::LogLevel::Debug) : m_saved(vor::GetLogLevel()) {
        vor::SetLogLevel(level);
        vor::SetLogSink([this](vor::LogLevel l, const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back({l, line});
        });
    }
    ~LogCapture() {
        vor::SetLogSink({});
        vor::SetLogLevel(m_saved);
    }
    struct Line {
        vor::LogLevel level;
        std::string text;
    };
    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Every line captured so far, joined.
    std::string text() const {
        std::string all;
        for (const Line& l : lines()) all += l.text;
        return all;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    vor::LogLevel m_saved;
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

}  // namespace testlog
