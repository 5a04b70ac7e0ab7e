#pragma once
// One log path for parsers, player, decoder and application. A line is written
// whole, with its line break, in one call. Debug lines (per-message chatter) are
// off unless VOR_LOG=debug is set in the environment. Lines from one source (one
// format) and level within a second of each other are written once, then as a
// count, whatever numbers they carry (LogRepeats.h). Never log a password,
// digest or key.
#include <chrono>
#include <cstdarg>
#include <functional>
#include <string>

namespace vor {

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// printf-style; a trailing line break in the format is not doubled. The format
// is the line's source for the repeat rule.
void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogV(LogLevel level, const char* format, va_list args);
// For a call whose format says nothing of the line ("%s" of a text made
// elsewhere): `source` stands for where the line comes from (the text's entry in
// its table, a library's own format).
void LogFrom(const void* source, LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Shorthands.
#define VOR_LOG_DEBUG(...) ::vor::Log(::vor::LogLevel::Debug, __VA_ARGS__)
#define VOR_LOG_INFO(...) ::vor::Log(::vor::LogLevel::Info, __VA_ARGS__)
#define VOR_LOG_WARN(...) ::vor::Log(::vor::LogLevel::Warning, __VA_ARGS__)
#define VOR_LOG_ERROR(...) ::vor::Log(::vor::LogLevel::Error, __VA_ARGS__)

bool LogEnabled(LogLevel level);
// Lowest level written; read once from VOR_LOG ("debug", "info", "warning",
// "error") and changeable at run time (tests).
void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();

// Tests capture lines here; an empty function restores standard error.
using LogSink = std::function<void(LogLevel, const std::string& line)>;
void SetLogSink(LogSink sink);

// The repeat rule's clock (tests drive it); an empty function restores the
// steady clock.
using LogClock = std::function<std::chrono::steady_clock::time_point()>;
void SetLogClock(LogClock clock);

}  // namespace vor
