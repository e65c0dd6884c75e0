/*
 * Compares the SHA-256 of downloaded bytes with the expected digest and words the messages for a
 * mismatch and for missing write permission; it touches no files itself.
 */
#include <fmt/format.h>

#include "client/update/download_check.h"
#include "common/artifact/crypto.h"

namespace tevla {

Status verify_download(std::string_view bytes, std::string_view expected, std::string_view version) {
  const std::string computed = artifact::sha256_hex(bytes);
  // A plain text comparison: the same digest in other letter case or with a trailing line feed is
  // a mismatch.
  if (computed == expected) return ok_status();
  return Error(fmt::format(
      "Downloaded binary does not match the published checksum for v{}. Nothing was installed. Expected {}, got {}.",
      version, expected, computed));
}

std::string permission_denied_error(const artifact::DownloadTarget& target) {
  return fmt::format(
      "Permission denied. Re-run from an Administrator terminal:\n"
      "  tevla update\n"
      "\n"
      "Or download it yourself and check it before replacing the binary:\n"
      "  {}\n"
      "  expected sha256: {}",
      target.url, target.sha256);
}

}  // namespace tevla
