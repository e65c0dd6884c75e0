// The relay's access rules compare HTTP tokens with the shared helpers of common/ascii_case.h.
#pragma once

#include "common/ascii_case.h"

namespace tevla::relay {

using tevla::ascii_iequals;
using tevla::ascii_lower;

}  // namespace tevla::relay
