// A second reading of a YAML text by libyaml, which keeps to the YAML grammar where yaml-cpp 0.7
// does not: a quote never closed (yaml-cpp runs it to the end of the file, swallowing the keys
// after it, which a rewrite would then lose), control characters, tabs as indentation. Pure;
// thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"

namespace tevla {

// libyaml's complaint about `text` as an InvalidData error ("{problem} at line L column C",
// its context first where it gives one); nullopt when the text is well-formed YAML.
std::optional<Error> yaml_grammar_error(std::string_view text);

}  // namespace tevla
