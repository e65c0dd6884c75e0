// The YAML form of `Config`, both ways, without touching the disk. Pure functions; thread-safe.
//
// Reading is strict: the top level must be a mapping; a known key given twice, a wrong value type,
// an integer outside 0-65535, no document at all, or more than one document is an error of kind
// InvalidData whose message names the position ("at line L column C"). Unknown keys are skipped;
// null values (~, null, empty) count as absent; a text key takes any scalar as its text.
// Writing gives one "key: value" line per present key in `kConfigKeys` order, quoting texts only
// where a plain scalar would not read back as the same text; a record with no key is "{}". A text
// that would not read back as the same record (invalid UTF-8) is an InvalidData error.
#pragma once

#include <string>
#include <string_view>

#include "common/config/config.h"
#include "common/error.h"

namespace tevla {

Result<Config> parse_config_yaml(std::string_view text);

Result<std::string> format_config_yaml(const Config& config);

}  // namespace tevla
