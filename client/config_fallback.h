// The read-only way the commands load the configuration: as load_config_or_default in
// common/config, with its warning printed as a warning line on standard error. Main thread.
#pragma once

#include "common/config/config.h"

namespace tevla {

// The loaded record, or after the line "⚠ Could not load config: …" a record with every key
// absent. Never save the result.
Config load_config_or_default();

}  // namespace tevla
