// The log's rule for floods: lines of one source (format) and level within a
// second of each other are written once, then counted, whatever their numbers.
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

// Feeds lines of given sources at given times; what the rule lets through is
// written to `out`.
struct Feed {
    LogRepeats repeats;
    Written out;
    LogRepeats::Clock::time_point t0 = LogRepeats::Clock::now();
    void at(std::chrono::milliseconds ms, const void* source, const std::string& line, LogLevel level = LogLevel::Warning) {
        if (repeats.admit(level, source, line, t0 + ms, [this](LogLevel l, const std::string& s) { out(l, s); }))
            out(level, line);
    }
};

// Two sources; their texts say nothing of which is which.
const char kA[] = "A";
const char kB[] = "B";

TEST(LogRepeats, AFloodIsOneLineThenCounts) {
    Feed f;
    // 1,500 lines of one source, one every 4 ms: 6 s of the same warning with
    // its number changing.
    for (int i = 0; i < 1500; ++i)
        f.at(std::chrono::milliseconds(4 * i), kA, "message of " + std::to_string(i) + " bytes announced\n");
    ASSERT_EQ(f.out.lines.size(), 2u);
    EXPECT_EQ(f.out.lines[0], "message of 0 bytes announced\n");  // the first line as it stands
    // Five seconds on, the repeats so far, with the last of them.
    EXPECT_EQ(f.out.lines[1], "message of 1250 bytes announced \u2026 repeated 1,250 times\n");
    // The flood ends: the rest is counted at the next line written a second later.
    f.at(7000ms, kB, "other\n");
    ASSERT_EQ(f.out.lines.size(), 4u);
    EXPECT_EQ(f.out.lines[2], "message of 1499 bytes announced \u2026 repeated 249 times\n");
    EXPECT_EQ(f.out.lines[3], "other\n");
}

TEST(LogRepeats, LinesAreTheirSourcesByLevel) {
    const struct {
        const char* name;
        std::vector<std::tuple<int, const void*, std::string>> feed;  // ms, source, line
        std::vector<std::string> written;
    } rows[] = {
        {"two sources in turn", {{0, kA, "a 1\n"}, {1, kB, "b 1\n"}, {2, kA, "a 2\n"}, {3, kB, "b 2\n"}, {4, kA, "a 3\n"}, {1500, nullptr, "c\n"}},
         {"a 1\n", "b 1\n", "a 3 \u2026 repeated 2 times\n", "b 2\n", "c\n"}},
        {"a count of one is the held line itself", {{0, kA, "a 1\n"}, {10, kA, "a 2\n"}, {3000, kA, "a 3\n"}},
         {"a 1\n", "a 2\n", "a 3\n"}},
        {"a second apart: each written", {{0, kA, "a\n"}, {1000, kA, "a\n"}, {2000, kA, "a\n"}}, {"a\n", "a\n", "a\n"}},
        {"one text from two sources: each its own", {{0, kA, "x\n"}, {1, kB, "x\n"}, {2, kA, "x\n"}, {3, kB, "x\n"}},
         {"x\n", "x\n"}},
        {"without a source the text decides", {{0, nullptr, "x\n"}, {1, nullptr, "y\n"}, {2, nullptr, "x\n"}, {1500, nullptr, "y\n"}},
         {"x\n", "y\n", "x\n", "y\n"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Feed f;
        for (const auto& [ms, source, line] : r.feed) f.at(std::chrono::milliseconds(ms), source, line);
        EXPECT_EQ(f.out.lines, r.written);
    }
    Feed f;
    f.at(0ms, kA, "same\n", LogLevel::Warning);
    f.at(1ms, kA, "same\n", LogLevel::Error);
    EXPECT_EQ(f.out.lines.size(), 2u);
}

TEST(LogRepeats, MoreSourcesThanRememberedLoseNothing) {
    Feed f;
    f.at(0ms, kA, "x 1\n");
    f.at(1ms, kA, "x 2\n");  // held
    // Other sources push A out of what the rule remembers: its held line is written then.
    std::vector<char> sources(100);
    for (int i = 0; i < 100; ++i) f.at(std::chrono::milliseconds(2 + i), &sources[i], "line " + std::to_string(i) + "\n");
    size_t firsts = 0;
    for (const std::string& l : f.out.lines) firsts += l.rfind("line ", 0) == 0;
    EXPECT_EQ(firsts, 100u);
    EXPECT_NE(std::find(f.out.lines.begin(), f.out.lines.end(), "x 2\n"), f.out.lines.end());
}

TEST(Log, AFloodThroughTheLogIsOneLinePerFormat) {
    testlog::LogCapture log(LogLevel::Info);
    auto now = LogRepeats::Clock::now();
    log.setClock([&now] { return now; });
    // Two texts through one "%s": each text is its own source.
    static const char* const kTexts[] = {"PTZ refused", "PTZ busy"};
    for (int i = 0; i < 10000; ++i) {
        VOR_LOG_WARN("paket loss at %d,reset frame data", i);
        vor::LogFrom(kTexts[i % 2], LogLevel::Warning, "%s", kTexts[i % 2]);
        now += 100us;
    }
    now += 2s;
    VOR_LOG_WARN("another");
    std::vector<std::string> lines;
    for (const auto& l : log.lines()) lines.push_back(l.text);
    EXPECT_EQ(lines, (std::vector<std::string>{"paket loss at 0,reset frame data\n", "PTZ refused\n", "PTZ busy\n",
                                               "paket loss at 9999,reset frame data \u2026 repeated 9,999 times\n",
                                               "PTZ refused \u2026 repeated 4,999 times\n", "PTZ busy \u2026 repeated 4,999 times\n",
                                               "another\n"}));
    // Debug chatter is asked for line by line: never held back.
    testlog::LogCapture debug(LogLevel::Debug);
    for (int i = 0; i < 3; ++i) VOR_LOG_DEBUG("chatter");
    EXPECT_EQ(debug.lines().size(), 3u);
}

}  // namespace
