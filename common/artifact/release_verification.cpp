/*
 * Checks a release's two documents and then picks one platform's file from them.
 * verify_release_metadata parses a document only after its signature holds, and the index must
 * first match the digest in the pointer. platform_download takes the resulting VerifiedRelease and
 * checks no signature itself, so it belongs after a successful verification.
 */
#include "common/artifact/release_verification.h"

#include <fmt/format.h>

#include "common/artifact/crypto.h"

namespace tevla::artifact {

ArtifactResult<VerifiedRelease> verify_release_metadata(std::span<const ReleaseKey> keys, std::string_view pointer,
                                                        std::string_view pointer_signature, std::string_view index,
                                                        std::string_view index_signature) {
  if (auto checked = verify_minisig(keys, pointer, pointer_signature); !checked.ok()) return checked.error();
  auto pointer_record = read_channel_pointer(pointer);
  if (!pointer_record.ok()) return ArtifactError::json(pointer_record.error().message());
  // The index is tied to the signed pointer before its own signature is looked at.
  std::string computed = sha256_hex(index);
  // Compared as text, and `computed` is lowercase, so a pointer that spells the same digest in
  // capitals is refused.
  if (computed != pointer_record->index_sha256) {
    return ArtifactError::digest_mismatch(pointer_record->index_sha256, std::move(computed));
  }
  // The index may be signed with a different key of the table than the pointer.
  if (auto checked = verify_minisig(keys, index, index_signature); !checked.ok()) return checked.error();
  auto index_record = read_index(index);
  if (!index_record.ok()) return ArtifactError::json(index_record.error().message());
  // Equality of text and not of numbers: "1.2.3" and "1.2.03" do not match.
  if (pointer_record->version != index_record->version) {
    return ArtifactError::version_mismatch(pointer_record->version, index_record->version);
  }
  return VerifiedRelease{std::move(pointer_record).value(), std::move(index_record).value()};
}

Result<DownloadTarget> platform_download(const VerifiedRelease& release, std::string_view platform,
                                         std::string_view downloads_base_url, std::string_view web_base_url) {
  const auto& platforms = release.index.platforms;
  // The map's default ordering looks up only by its own key type, hence the temporary string.
  const auto entry = platforms.find(std::string(platform));
  if (entry == platforms.end()) {
    return Error(fmt::format("No download available for platform: {}. Visit {}/download", platform, web_base_url));
  }
  const std::string& file = entry->second.file;
  // The name is joined to the version's folder as it stands, so it must not leave that folder.
  if (file.find('/') != std::string::npos || file.find("..") != std::string::npos) {
    return Error(fmt::format("The release index names an unusable file for {}: {}", platform, file));
  }
  // Nothing is fetched or hashed here; the digest goes along for whoever downloads the file.
  return DownloadTarget{fmt::format("{}/v{}/{}", downloads_base_url, release.index.version, file),
                        entry->second.sha256};
}

}  // namespace tevla::artifact
