// The HTTP Basic credentials that visitors of a tunnel must present: a plain value record.
#pragma once

#include <string>

namespace tevla {

struct BasicAuthCreds {
  std::string username;
  std::string password;

  bool operator==(const BasicAuthCreds&) const = default;
};

}  // namespace tevla
