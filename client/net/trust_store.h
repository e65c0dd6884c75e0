// The CA certificates that TLS peers are checked against: the operating system's store as libcurl
// was built to find it, or the files the standard variables name (SSL_CERT_FILE for a bundle,
// SSL_CERT_DIR for a folder; each replaces its built-in counterpart when set and not empty).
// Thread-safe; reads the environment and the files on each call.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace tevla::net {

// Empty paths are not used.
struct TrustStore {
  std::filesystem::path ca_file;
  std::filesystem::path ca_dir;
};

// The store, checked to hold at least one readable certificate; an error naming the places
// looked at otherwise.
Result<TrustStore> find_trust_store();

}  // namespace tevla::net
