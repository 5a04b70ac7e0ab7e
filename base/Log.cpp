/*
 * Filters, formats and writes log lines for the whole process. The public logging calls end in
 * Write, which drops lines below the current level, formats the rest without a lock, then takes
 * SinkMutex to ask the repeat table whether the line goes out. WriteLine hands admitted lines and
 * repeat counts to the sink or, with none set, to standard error.
 */
#include "base/Log.h"
#include "base/LogRepeats.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>

namespace vor {
namespace {

// Letter case does not matter; an unset or unknown value gives Info.
LogLevel LevelFromEnvironment() {
    const char* v = std::getenv("VOR_LOG");
    if (!v) return LogLevel::Info;
    if (!strcasecmp(v, "debug")) return LogLevel::Debug;
    if (!strcasecmp(v, "warning") || !strcasecmp(v, "warn")) return LogLevel::Warning;
    if (!strcasecmp(v, "error")) return LogLevel::Error;
    return LogLevel::Info;
}

std::atomic<int>& Level() {
    static std::atomic<int> level{static_cast<int>(LevelFromEnvironment())};
    return level;
}

std::mutex& SinkMutex() {
    static std::mutex m;
    return m;
}
LogSink& Sink() {
    static LogSink sink;
    return sink;
}

LogRepeats& RecentLines() {
    static LogRepeats r;
    return r;
}
LogClock& RuleClock() {
    static LogClock clock;
    return clock;
}

// Runs with SinkMutex held, also when admit calls it for a count, so a sink must not log an
// enabled line or replace the sink: it would wait on its own lock.
void WriteLine(LogLevel level, const std::string& line) {
    if (Sink()) {
        Sink()(level, line);
        return;
    }
    // One write per line so lines from several threads never interleave.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w <= 0) break;
        p += w;
        left -= static_cast<size_t>(w);
    }
}

void Write(const void* source, LogLevel level, const char* format, va_list args) {
    if (!LogEnabled(level)) return;
    char small[1024];
    va_list copy;
    // The first pass uses up the copy, which leaves args at its start for a second pass.
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    std::string line;
    if (static_cast<size_t>(n) < sizeof small) {
        line.assign(small, static_cast<size_t>(n));
    } else {
        line.resize(static_cast<size_t>(n));
        // n leaves out the terminator: 1023 characters fit in small, 1024 come here, and the extra
        // byte falls on the string's own terminator.
        std::vsnprintf(line.data(), line.size() + 1, format, args);
    }
    if (line.empty() || line.back() != '\n') line.push_back('\n');

    std::lock_guard<std::mutex> lock(SinkMutex());
    // Debug chatter is asked for, line by line: it is never held back.
    if (level != LogLevel::Debug) {
        // Read under the lock, so times reach the table in the order of the lines.
        const auto now = RuleClock() ? RuleClock()() : LogRepeats::Clock::now();
        if (!RecentLines().admit(level, source, line, now, WriteLine)) return;
    }
    WriteLine(level, line);
}

}  // namespace

bool LogEnabled(LogLevel level) { return static_cast<int>(level) >= Level().load(std::memory_order_relaxed); }
void SetLogLevel(LogLevel level) { Level().store(static_cast<int>(level)); }
LogLevel GetLogLevel() { return static_cast<LogLevel>(Level().load()); }

void SetLogSink(LogSink sink) {
    std::lock_guard<std::mutex> lock(SinkMutex());
    Sink() = std::move(sink);
    RecentLines().clear();  // a new reader sees every line from its start
}

void SetLogClock(LogClock clock) {
    std::lock_guard<std::mutex> lock(SinkMutex());
    RuleClock() = std::move(clock);
    // Times kept from the old clock cannot be compared with the new one's; counts still held are
    // dropped unwritten.
    RecentLines().clear();
}

void LogV(LogLevel level, const char* format, va_list args) { Write(format, level, format, args); }

void Log(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(format, level, format, args);
    va_end(args);
}

void LogFrom(const void* source, LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(source, level, format, args);
    va_end(args);
}

}  // namespace vor
