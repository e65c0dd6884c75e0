// The relay's word on a client's version: refused below the configured minimum, told about the
// configured latest release otherwise. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/protocol/records.h"
#include "relay/config.h"

namespace tevla::relay {

// Compares dotted decimal versions part by part ("0.9" < "0.10", "1.2" == "1.2.0"); a text
// after the numbers ("-beta") is ignored. None when either has no leading number.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The refusal for a client below min_client_version (starting "client_too_old:"), or none.
std::optional<std::string> too_old_reason(const RelayConfig& config, const std::optional<std::string>& client_version);

// What AuthSuccess says about releases; none when no latest version is configured.
std::optional<protocol::ClientUpdate> client_update_for(const RelayConfig& config,
                                                        const std::optional<std::string>& client_version);

}  // namespace tevla::relay
