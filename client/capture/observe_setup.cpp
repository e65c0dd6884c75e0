/*
 * Resolves the observe settings and creates the capture store only when something will read it;
 * otherwise `capture` stays null.
 */
#include "client/capture/observe_setup.h"

#include "client/settings/run_settings.h"

namespace tevla {

ObserveSetup observe_setup(const ObserveOpts& observe, const Config& config) {
  const ObserveSettings settings = observe_settings(observe, config);
  ObserveSetup setup;
  // Without the inspector, the log alone keeps the store, hence the negated flag.
  if (settings.inspect || settings.export_requested) setup.capture = CaptureStore::create(!settings.inspect);
  setup.inspect = settings.inspect;
  setup.inspect_port = settings.inspect_port;
  return setup;
}

}  // namespace tevla
