// security_headers: the outermost layer of the inspector, applied to every answer it sends
// (refusals and the server's own errors included), so that no other site can frame the page and
// trick a click on Replay. Pure; thread-safe.
#pragma once

#include "client/inspect/answers.h"

namespace tevla::inspect {

// Sets Content-Security-Policy "frame-ancestors 'none'" and X-Frame-Options "DENY", replacing
// any value already there; nothing else.
void security_headers(InspectorAnswer& answer);

}  // namespace tevla::inspect
