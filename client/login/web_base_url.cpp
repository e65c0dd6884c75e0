/*
 * Cuts every trailing slash, so a path starting with one can be appended directly.
 */
#include "client/login/web_base_url.h"

#include "tevla/build_settings.h"

namespace tevla::login {

std::string web_base_url() {
  std::string url(build::kWebBaseUrl);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace tevla::login
