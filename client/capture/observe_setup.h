// observe_setup: from the observe options and the configuration, whether a tunnel run has a
// capture store at all and whether (and where) the inspector is served. Main thread, once per
// `http` or `ai` run.
#pragma once

#include <cstdint>
#include <memory>

#include "client/capture/capture_store.h"
#include "client/cli.h"
#include "common/config/config.h"

namespace tevla {

struct ObserveSetup {
  std::shared_ptr<CaptureStore> capture;  // none: nothing is captured
  bool inspect = false;
  std::uint16_t inspect_port = 4040;
};

// The inspector is on unless --no-inspect or `inspect: false`; a store exists when the inspector
// or the request log (--log-json, --log-file) is on, with `inspector_off` when only the log is.
ObserveSetup observe_setup(const ObserveOpts& observe, const Config& config);

}  // namespace tevla
