// `InspectorState`: what every inspector handler receives. Shared read-only by all the server's
// connection tasks; the store is thread-safe on its own.
#pragma once

#include <cstdint>
#include <memory>

#include "client/capture/capture_store.h"

namespace tevla::inspect {

struct InspectorState {
  std::shared_ptr<CaptureStore> store;
  std::uint16_t local_port = 0;  // the tunnel's local service, which replay connects to
};

}  // namespace tevla::inspect
