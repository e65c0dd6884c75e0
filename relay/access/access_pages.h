// The relay's own answers to visitors that a tunnel's access rules refuse: 401 with a Basic
// challenge, 401 for a missing bearer token (a JSON error body, as AI clients read it) and 403
// for an address outside the allow-list (JSON on AI tunnels, HTML otherwise). Each is a complete
// HTTP/1.1 response that closes the connection. Pure functions.
#pragma once

#include "relay/ingress/access_policy.h"

namespace tevla::relay {

RelayAnswer basic_challenge_page();
RelayAnswer bearer_required_answer();
RelayAnswer address_refused_page(bool json);

}  // namespace tevla::relay
