// Diagnostic log: events with a target ("tevla::tunnel", "tevla_common::io", ...) and a level,
// kept or dropped by one process-wide filter and written to standard output.
// Until a filter is installed (install) every event is dropped.
// Thread-safe: events may be logged from any thread; install once, before other threads log.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevla::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// Which events pass: directives of a target (which also covers its "target::sub" targets) and a
// level; the most specific matching directive decides, a bare level covers every target.
class Filter {
 public:
  // Drops everything.
  static Filter off() { return Filter(); }
  // "target=level,level,target" (a bare target means every level); levels trace, debug, info,
  // warn, error, off (any case) or 0-5 (off to trace). nullopt when the text does not parse.
  static std::optional<Filter> parse(std::string_view directives);

  Filter& allow(std::string target, Level level);
  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;
};

// Installs the process-wide filter and the writer to standard output (coloured when `colour`).
// Returns false, changing nothing, when one is already installed.
bool install(Filter filter, bool colour);

// Writes out whatever the writer still buffers.
void flush();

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
