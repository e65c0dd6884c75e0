// Set-up of the diagnostic log for the tevla program: the filter comes from TEVLA_LOG when it is
// set and not blank (a value that does not parse silences everything), otherwise --verbose turns
// on debug level for the program's own modules and the QUIC and TLS layers.
// Call init_logging once, on the main thread, right after the command line is parsed.
#pragma once

#include <optional>
#include <string>

#include "common/log.h"

namespace tevla {

inline constexpr const char* kLogFilterVariable = "TEVLA_LOG";

// The filter for a value of TEVLA_LOG (nullopt when unset) and the --verbose switch.
log::Filter log_filter_for(const std::optional<std::string>& variable, bool verbose);

// Installs the process-wide log writer on standard output, coloured unless NO_COLOR is set to a
// non-empty value. A second call is fatal: "Unable to install global subscriber", status 101.
void init_logging(bool verbose);

}  // namespace tevla
