/*
 * Maps the two release documents from JSON to records and builds the addresses they are published
 * at. The RecordTraits specialisations pair members with their JSON names, and the readers pass
 * the record type to decode_document. The specialisations have to come before the readers, since a
 * template must be specialised before its first use.
 */
#include "common/artifact/release_documents.h"

#include <fmt/format.h>

#include "common/json/document.h"
#include "common/json/record.h"
#include "common/protocol/codec.h"

namespace tevla::json {

using artifact::ChannelPointer;
using artifact::Index;
using artifact::PlatformEntry;

template <>
struct RecordTraits<ChannelPointer> {
  static constexpr std::string_view expecting = "struct ChannelPointer";
  static constexpr std::array fields{
      field<&ChannelPointer::channel>("channel"),
      field<&ChannelPointer::version>("version"),
      field<&ChannelPointer::index_sha256>("index_sha256"),
      field<&ChannelPointer::updated_at>("updated_at", OnRead::Default),
  };
};

// `file` and `sha256` are what platform_download hands on, and neither is marked OnRead::Default;
// `size` is marked and is an optional member.
template <>
struct RecordTraits<PlatformEntry> {
  static constexpr std::string_view expecting = "struct PlatformEntry";
  static constexpr std::array fields{
      field<&PlatformEntry::file>("file"),
      field<&PlatformEntry::size>("size", OnRead::Default),
      field<&PlatformEntry::sha256>("sha256"),
  };
};

// Only `version` is not marked OnRead::Default. The other members have an initial state of their
// own: an empty optional, false or an empty map.
template <>
struct RecordTraits<Index> {
  static constexpr std::string_view expecting = "struct Index";
  static constexpr std::array fields{
      field<&Index::version>("version"),
      field<&Index::released_at>("released_at", OnRead::Default),
      field<&Index::notes_url>("notes_url", OnRead::Default),
      field<&Index::min_supported>("min_supported", OnRead::Default),
      field<&Index::must_update>("must_update", OnRead::Default),
      field<&Index::severity>("severity", OnRead::Default),
      field<&Index::platforms>("platforms", OnRead::Default),
  };
};

}  // namespace tevla::json

namespace tevla::artifact {

Result<ChannelPointer> read_channel_pointer(std::string_view json) {
  return json::decode_document<ChannelPointer>(json);
}

Result<Index> read_index(std::string_view json) { return json::decode_document<Index>(json); }

ReleaseUrls release_urls(std::string_view base, std::string_view channel, std::optional<std::string_view> version) {
  // The "v" is added here, so the version must come without one: "1.2.3" gives
  // "{base}/v1.2.3/index.json", while "v1.2.3" would give a folder "vv1.2.3".
  std::string document = version ? fmt::format("{}/v{}/index.json", base, *version)
                                 : fmt::format("{}/channels/{}.json", base, channel);
  std::string signature = document + ".minisig";
  return {std::move(document), std::move(signature)};
}

}  // namespace tevla::artifact
