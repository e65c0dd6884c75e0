/*
 * Starts libcurl once and keeps the outcome for later calls. call_once holds back concurrent first
 * callers until failure is settled, so reading it afterwards needs no lock.
 */
#include "client/net/curl_global.h"

#include <curl/curl.h>

#include <mutex>
#include <optional>
#include <string>

namespace tevla::net {

Result<bool> curl_ready() {
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) failure = curl_easy_strerror(rc);
  });
  if (failure) return Error("libcurl could not start", {*failure});
  return true;
}

}  // namespace tevla::net
