// The access rules a tunnel asked for in `Authenticate`, built once when it authenticates and
// applied by the ingress to every visitor request: the IP allow-list (403), the AI bearer token
// or the Basic credentials (401), and the custom response headers set on every response head.
// Secrets are kept only as keyed digests and compared in constant time; nothing here logs them.
//
// build_access_policy refuses rules that cannot be applied safely, with the reason the client is
// shown. The policy is immutable and shared by every visitor connection of the tunnel.
#pragma once

#include <memory>

#include "common/error.h"
#include "common/protocol/message.h"
#include "relay/ingress/access_policy.h"

namespace tevla::relay {

Result<std::shared_ptr<const AccessPolicy>> build_access_policy(const protocol::Authenticate& request);

}  // namespace tevla::relay
