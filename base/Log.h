#pragma once
// One log path for parsers, player, decoder and application. A line is written
// whole, with its line break, in one call. Debug lines (per-message chatter) are
// off unless VOR_LOG=debug is set in the environment. A line repeated within a
// second is written once, then as a count (LogRepeats.h). Never log a password,
// digest or key.
#include <cstdarg>
#include <functional>
#include <string>

namespace vor {

enum class LogLevel { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// printf-style; a trailing line break in the format is not doubled.
void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogV(LogLevel level, const char* format, va_list args);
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

}  // namespace vor
