// The log's rule for floods: a line repeated within a second is written once,
// then counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/Log.h"
#include "base/LogRepeats.h"
#include "tests/parsers/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using vor::LogLevel;
using vor::LogRepeats;

struct Written {
    std::vector<std::string> lines;
    void operator()(LogLevel, const std::string& line) { lines.push_back(line); }
};

// Feeds lines at given times; what the rule lets through is written to `out`.
struct Feed {
    LogRepeats repeats;
    Written out;
    LogRepeats::Clock::time_point t0 = LogRepeats::Clock::now();
    void at(std::chrono::milliseconds ms, const std::string& line, LogLevel level = LogLevel::Warning) {
        if (repeats.admit(level, line, t0 + ms, [this](LogLevel l, const std::string& s) { out(l, s); }))
            out(level, line);
    }
};

TEST(LogRepeats, AFloodIsOneLineThenCounts) {
    Feed f;
    // 1,500 lines, one every 4 ms: 6 s of the same warning.
    for (int i = 0; i < 1500; ++i) f.at(std::chrono::milliseconds(4 * i), "paket loss,reset frame data\n");
    ASSERT_EQ(f.out.lines.size(), 2u);
    EXPECT_EQ(f.out.lines[0], "paket loss,reset frame data\n");  // the first line as it stands
    // Five seconds on, the repeats so far.
    EXPECT_EQ(f.out.lines[1], "paket loss,reset frame data \u2026 repeated 1,250 times\n");
    // The flood ends: the rest is counted at the next line written a second later.
    f.at(7000ms, "other\n");
    ASSERT_EQ(f.out.lines.size(), 4u);
    EXPECT_EQ(f.out.lines[2], "paket loss,reset frame data \u2026 repeated 249 times\n");
    EXPECT_EQ(f.out.lines[3], "other\n");
}

TEST(LogRepeats, LinesAreTheirOwnByTextAndLevel) {
    const struct {
        const char* name;
        std::vector<std::pair<int, std::string>> feed;  // ms, line
        std::vector<std::string> written;
    } rows[] = {
        {"two lines in turn", {{0, "a\n"}, {1, "b\n"}, {2, "a\n"}, {3, "b\n"}, {1500, "c\n"}},
         {"a\n", "b\n", "a \u2026 repeated 1 times\n", "b \u2026 repeated 1 times\n", "c\n"}},
        {"a second apart: each written", {{0, "a\n"}, {1000, "a\n"}, {2000, "a\n"}}, {"a\n", "a\n", "a\n"}},
        {"counted, then again after a pause", {{0, "a\n"}, {10, "a\n"}, {3000, "a\n"}},
         {"a\n", "a \u2026 repeated 1 times\n", "a\n"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Feed f;
        for (const auto& [ms, line] : r.feed) f.at(std::chrono::milliseconds(ms), line);
        EXPECT_EQ(f.out.lines, r.written);
    }
    Feed f;
    f.at(0ms, "same\n", LogLevel::Warning);
    f.at(1ms, "same\n", LogLevel::Error);
    EXPECT_EQ(f.out.lines.size(), 2u);
}

TEST(LogRepeats, MoreDistinctLinesThanRememberedLoseNothing) {
    Feed f;
    f.at(0ms, "x\n");
    f.at(1ms, "x\n");  // held
    // Distinct lines push x out of what the rule remembers: its count is written then.
    for (int i = 0; i < 100; ++i) f.at(std::chrono::milliseconds(2 + i), "line " + std::to_string(i) + "\n");
    size_t firsts = 0;
    for (const std::string& l : f.out.lines) firsts += l.rfind("line ", 0) == 0;
    EXPECT_EQ(firsts, 100u);
    EXPECT_NE(std::find(f.out.lines.begin(), f.out.lines.end(), "x \u2026 repeated 1 times\n"), f.out.lines.end());
}

TEST(Log, AFloodThroughTheLogIsOneLine) {
    testlog::LogCapture log(LogLevel::Info);
    for (int i = 0; i < 10000; ++i) VOR_LOG_WARN("paket loss,reset frame data");
    VOR_LOG_WARN("another");
    std::vector<std::string> lines;
    for (const auto& l : log.lines()) lines.push_back(l.text);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "paket loss,reset frame data\n");
    EXPECT_EQ(lines.back(), "another\n");
    EXPECT_LE(lines.size(), 4u);  // at most a count or two between them on a slow machine
    // Debug chatter is asked for line by line: never held back.
    testlog::LogCapture debug(LogLevel::Debug);
    for (int i = 0; i < 3; ++i) VOR_LOG_DEBUG("chatter");
    EXPECT_EQ(debug.lines().size(), 3u);
}

}  // namespace
