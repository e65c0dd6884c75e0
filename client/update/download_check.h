// The downloaded program before it is written: its SHA-256 against the published one, and the
// advice given when it cannot be written beside the executable for lack of rights. Pure.
#pragma once

#include <string>
#include <string_view>

#include "common/artifact/release_verification.h"
#include "common/error.h"

namespace tevla {

// "Downloaded binary does not match the published checksum for v{}. ..." unless the SHA-256 of
// `bytes` is `expected` exactly (64 lowercase hexadecimal digits).
Status verify_download(std::string_view bytes, std::string_view expected, std::string_view version);

// Re-run elevated, or fetch the download by hand and check its SHA-256: lines joined by line feeds.
std::string permission_denied_error(const artifact::DownloadTarget& target);

}  // namespace tevla
