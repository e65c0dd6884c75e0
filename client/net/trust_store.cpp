/*
 * Works out where the CA certificates are and proves that at least one can be loaded.
 * find_trust_store starts from libcurl's built-in paths, lets the environment replace each one
 * separately, then has GnuTLS load the bundle and, if that yields nothing, the folder. Failed
 * places add a line to the final error.
 */
#include "client/net/trust_store.h"

#include <curl/curl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/net/curl_global.h"

namespace tevla::net {
namespace {

// An unset variable and one set to nothing both give an empty path, which leaves the built-in path
// in force.
std::filesystem::path from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
}

// libcurl's built-in CA bundle and folder (either may be unset in its build).
TrustStore built_in_store() {
  TrustStore store;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(), &curl_easy_cleanup);
  if (!probe) return store;
  // These strings belong to the probe handle; assigning them to the paths copies them before the
  // handle is cleaned up.
  char* file = nullptr;
  char* dir = nullptr;
  if (curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) store.ca_file = file;
  if (curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &dir) == CURLE_OK && dir != nullptr) store.ca_dir = dir;
  return store;
}

// Certificates GnuTLS (libcurl's TLS layer here) can read from the place, or what went wrong.
struct Count {
  int certificates = 0;
  std::string problem;
};

Count count_certificates(const std::filesystem::path& path, bool folder) {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&credentials); rc < 0) return {0, gnutls_strerror(rc)};
  // Both calls return the number of certificates loaded, or a negative error code. Zero is not an
  // error to GnuTLS, so it gets its own problem text below.
  const int rc = folder ? gnutls_certificate_set_x509_trust_dir(credentials, path.c_str(), GNUTLS_X509_FMT_PEM)
                        : gnutls_certificate_set_x509_trust_file(credentials, path.c_str(), GNUTLS_X509_FMT_PEM);
  // Freed before rc is examined, so every return below has already released the credentials.
  gnutls_certificate_free_credentials(credentials);
  if (rc < 0) return {0, fmt::format("{}: {}", path.string(), gnutls_strerror(rc))};
  if (rc == 0) return {0, fmt::format("{}: no certificates", path.string())};
  return {rc, {}};
}

}  // namespace

Result<TrustStore> find_trust_store() {
  // Comes first because built_in_store creates a libcurl handle.
  TEVLA_TRY(auto ready, curl_ready());
  (void)ready;
  TrustStore store = built_in_store();
  if (auto file = from_environment("SSL_CERT_FILE"); !file.empty()) store.ca_file = file;
  if (auto dir = from_environment("SSL_CERT_DIR"); !dir.empty()) store.ca_dir = dir;

  std::vector<std::string> problems;
  for (bool folder : {false, true}) {
    const std::filesystem::path& path = folder ? store.ca_dir : store.ca_file;
    if (path.empty()) continue;
    Count count = count_certificates(path, folder);
    // One usable place is enough: when the bundle loads, the folder is not read.
    if (count.certificates > 0) return store;
    problems.push_back(std::move(count.problem));
  }
  // Reached with no problems only when both paths were empty and skipped.
  if (problems.empty()) problems.emplace_back("no CA bundle or folder is configured");
  return Error("no CA certificates could be read", std::move(problems));
}

}  // namespace tevla::net
