// The release channel's two documents as records, their addresses on the release host, and the
// readers that turn their JSON into records. Pure; thread-safe.
//
// The channel pointer names a channel's current version and the SHA-256 of that version's index;
// the index lists, per platform key, the file to download and its SHA-256. Each is published with
// a minisign signature at the document's address followed by ".minisig".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/protocol/records.h"

namespace tevla::artifact {

struct ChannelPointer {
  std::string channel;  // read, not compared with the channel asked for
  std::string version;  // e.g. 1.2.3, without a leading "v"
  std::string index_sha256;
  std::optional<std::string> updated_at;  // RFC 3339, when the pointer was published
};

struct PlatformEntry {
  std::string file;  // file name inside the version's folder
  std::optional<std::uint64_t> size;  // read, not checked
  std::string sha256;
};

struct Index {
  std::string version;
  std::optional<std::string> released_at;
  std::optional<std::string> notes_url;
  std::optional<std::string> min_supported;
  bool must_update = false;
  std::optional<protocol::Severity> severity;
  std::map<std::string, PlatformEntry> platforms;  // a key given twice keeps the later entry
};

// Read one JSON object (keys in any order, unknown keys ignored, only white space after it).
// The error's message is the reader's, e.g. "missing field `version` at line 1 column 20".
Result<ChannelPointer> read_channel_pointer(std::string_view json);
Result<Index> read_index(std::string_view json);

struct ReleaseUrls {
  std::string document;
  std::string signature;  // always `document` + ".minisig"
};

// Without a version: the channel pointer "{base}/channels/{channel}.json"; with one: that version's
// index "{base}/v{version}/index.json" (the channel is then not used). `base` has no trailing slash.
ReleaseUrls release_urls(std::string_view base, std::string_view channel, std::optional<std::string_view> version);

}  // namespace tevla::artifact
