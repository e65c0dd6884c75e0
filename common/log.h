// Diagnostic log: events with a target ("tevla::tunnel", "tevla_common::io", ...) and a level,
// kept or dropped by one process-wide filter and written to standard output.
// Until a filter is installed (install_log_filter) every event is dropped.
// Thread-safe: events may be logged from any thread; install once, before other threads log.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace tevla::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// Whether an event of `level` for `target` passes the installed filter.
bool enabled(std::string_view target, Level level);

// Writes one event line; callers normally use debug()/trace() below.
void emit(std::string_view target, Level level, std::string message);

template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(target, Level::Debug)) emit(target, Level::Debug, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(target, Level::Trace)) emit(target, Level::Trace, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tevla::log
