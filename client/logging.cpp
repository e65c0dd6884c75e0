/*
 * Chooses the log filter and installs it for the whole process. init_logging reads the environment
 * and leaves the choice to log_filter_for, which depends only on its arguments.
 */
#include "client/logging.h"

#include <cstdlib>

#include "client/process_exit.h"
#include "client/ui/stderr_writer.h"
#include "common/utf8.h"

namespace tevla {

log::Filter log_filter_for(const std::optional<std::string>& variable, bool verbose) {
  // A blank value, or one that is not UTF-8, counts as unset and leaves the choice to --verbose;
  // any other value overrides the switch, even if it fails to parse.
  if (variable && utf8::is_valid(*variable) && !utf8::trim(*variable).empty()) {
    return log::Filter::parse(*variable).value_or(log::Filter::off());
  }
  log::Filter filter = log::Filter::off();
  if (verbose) {
    for (const char* target : {"tevla", "tevla_common", "ngtcp2", "gnutls"}) filter.allow(target, log::Level::Debug);
  }
  return filter;
}

void init_logging(bool verbose) {
  const char* variable = std::getenv(kLogFilterVariable);
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = no_color == nullptr || *no_color == '\0';
  const auto filter = log_filter_for(variable ? std::optional<std::string>(variable) : std::nullopt, verbose);
  if (!log::install(filter, colour)) {
    ui::write_stderr("Unable to install global subscriber\n");
    exit_process(101);
  }
}

}  // namespace tevla
