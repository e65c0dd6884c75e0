// The chain that trusts a release: the channel pointer by its signature, the index by the digest
// the pointer names and then by its own signature, and the two versions equal. Then the download
// of one platform. Pure functions of their arguments and the key table; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/artifact/artifact_error.h"
#include "common/artifact/minisig.h"
#include "common/artifact/release_documents.h"
#include "common/error.h"

namespace tevla::artifact {

// A channel whose two documents passed verify_release_metadata.
struct VerifiedRelease {
  ChannelPointer pointer;
  Index index;
};

struct DownloadTarget {
  std::string url;
  std::string sha256;  // the platform entry's, unchanged
};

// The whole VerifiedRelease, or the first failure of: the pointer's signature, reading the pointer,
// the index bytes' SHA-256 against the pointer's `index_sha256`, the index's signature, reading the
// index, the two versions. Trusted comments and the pointer's channel are not compared.
ArtifactResult<VerifiedRelease> verify_release_metadata(std::span<const ReleaseKey> keys, std::string_view pointer,
                                                        std::string_view pointer_signature, std::string_view index,
                                                        std::string_view index_signature);

// What to download for `platform` (a key such as "linux-x64", matched exactly): the file under
// "{downloads_base_url}/v{version}/". No entry, or a file name holding "/" or "..", is an error;
// the first names the download page "{web_base_url}/download".
Result<DownloadTarget> platform_download(const VerifiedRelease& release, std::string_view platform,
                                         std::string_view downloads_base_url, std::string_view web_base_url);

}  // namespace tevla::artifact
