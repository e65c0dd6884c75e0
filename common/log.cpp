/*
 * Decides which diagnostic events pass and writes them to standard output through spdlog.
 * Filter::parse turns a text into directives; install builds the sink, formatter and logger once
 * and publishes them with the filter through g_installed. The free functions enabled, emit and
 * flush load that pointer, and until it is set they drop the event or do nothing. emit applies no
 * filter, so its callers ask enabled first, as debug() and trace() do.
 */
#include "common/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace tevla::log {
namespace {

struct Installed {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

// Set once and kept until the process ends, so readers need no lock.
std::atomic<const Installed*> g_installed{nullptr};
std::mutex g_install_mutex;

std::string_view trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The digits run against the enum: "5" is Trace, whose value is 0, and "0" is Off, whose value is
// 5, so a digit cannot simply be cast to Level.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace" || lower == "5") return Level::Trace;
  if (lower == "debug" || lower == "4") return Level::Debug;
  if (lower == "info" || lower == "3") return Level::Info;
  if (lower == "warn" || lower == "2") return Level::Warn;
  if (lower == "error" || lower == "1") return Level::Error;
  if (lower == "off" || lower == "0") return Level::Off;
  return std::nullopt;
}

bool is_target(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Matches whole "::" segments: "tevla::tunnel" covers itself and "tevla::tunnel::io", but not
// "tevla::tunnels", where only "s" follows the prefix.
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (target.substr(0, directive_target.size()) != directive_target) return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

// The level in capitals ("DEBUG"), padded to five columns.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view kNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", " CRIT", "  OFF"};
    // Indexed by spdlog's level order, which has critical between err and off; to_spdlog does not
    // yield critical, but its slot keeps the last name in place.
    const std::string_view name = kNames[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view directive = trim_spaces(text.substr(start, comma - start));
    start = comma + 1;
    // Blank directives are skipped, so "info,,tevla=debug" holds two. An empty text parses too, to
    // a filter that drops everything.
    if (directive.empty()) {
      if (comma >= text.size()) break;
      continue;
    }
    const std::size_t equals = directive.find('=');
    if (equals == std::string_view::npos) {
      // Levels are tried before targets: a bare "debug" or "3" sets the level for every target and
      // cannot name one.
      if (auto level = parse_level(directive)) {
        filter.allow("", *level);
      } else if (is_target(directive)) {
        filter.allow(std::string(directive), Level::Trace);
      } else {
        return std::nullopt;
      }
    } else {
      const std::string_view target = trim_spaces(directive.substr(0, equals));
      const auto level = parse_level(trim_spaces(directive.substr(equals + 1)));
      if (!is_target(target) || !level) return std::nullopt;
      filter.allow(std::string(target), *level);
    }
    if (comma >= text.size()) break;
  }
  return filter;
}

Filter& Filter::allow(std::string target, Level level) {
  // A target is listed once and its last level wins, so "info,debug" leaves a single directive at
  // Debug.
  for (Directive& directive : directives_) {
    if (directive.target == target) {
      directive.level = level;
      return *this;
    }
  }
  directives_.push_back({std::move(target), level});
  return *this;
}

bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const Directive& directive : directives_) {
    // The longest covering target wins, whatever the order: under "tevla=warn,trace", "tevla::io"
    // gets Warn. Two different targets of equal length cannot both cover the same one, so there
    // are no ties.
    if (covers(directive.target, target) && (!best || directive.target.size() > best->target.size())) best = &directive;
  }
  return best && best->level != Level::Off && level >= best->level;
}

bool install(Filter filter, bool colour) {
  std::lock_guard lock(g_install_mutex);
  // The lock makes this check and the store below one step; without it two callers could both
  // install.
  if (g_installed.load(std::memory_order_acquire)) return false;
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always
                                                                           : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The '*' flag has to be registered before set_pattern, which compiles the pattern. The "Z" is
  // literal text and holds only because the formatter was built for UTC.
  formatter->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("tevla", std::move(sink));
  logger->set_level(spdlog::level::trace);
  // Every line reaches stdout at once: it shares the stream with the JSON request log.
  logger->flush_on(spdlog::level::trace);
  // The release store pairs with the acquire loads, so a thread that sees the pointer also sees
  // the finished filter and logger.
  g_installed.store(new Installed{std::move(filter), std::move(logger)}, std::memory_order_release);
  return true;
}

void flush() {
  if (const Installed* installed = g_installed.load(std::memory_order_acquire)) installed->logger->flush();
}

bool enabled(std::string_view target, Level level) {
  const Installed* installed = g_installed.load(std::memory_order_acquire);
  return installed && installed->filter.enabled(target, level);
}

void emit(std::string_view target, Level level, std::string message) {
  const Installed* installed = g_installed.load(std::memory_order_acquire);
  if (!installed) return;
  // The message is an argument, not the format, so braces in it are printed as they are.
  installed->logger->log(to_spdlog(level), "{}: {}", target, message);
}

}  // namespace tevla::log
