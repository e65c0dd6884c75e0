// The JSON form of the payload records and value sets (common/protocol/records.h), as field
// tables and name tables for the json toolkit. Included by the message codec and by any other
// reader of these values (the release index reads Severity with the same rules).
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "common/json/decode.h"
#include "common/json/enum.h"
#include "common/json/record.h"
#include "common/protocol/records.h"

namespace tevla::json {

// The names stand in the order of the enum's values, and a new value needs its name at the same
// position. If the array size is raised without adding the name, the code still compiles, with an
// empty name in the last slot. There is no fallback, because TunnelKind has no member for an
// unlisted name.
template <>
struct EnumTraits<protocol::TunnelKind> {
  static constexpr std::array<std::string_view, 2> names{"Http", "Ai"};
  static constexpr std::optional<protocol::TunnelKind> fallback = std::nullopt;
};
// The fallback lets a relay add statuses: "paused", say, is read as Unknown and would be written
// back as "unknown", so the original name is not kept.
template <>
struct EnumTraits<protocol::UpdateStatus> {
  static constexpr std::array<std::string_view, 4> names{"up_to_date", "available", "required", "unknown"};
  static constexpr std::optional<protocol::UpdateStatus> fallback = protocol::UpdateStatus::Unknown;
};
template <>
struct EnumTraits<protocol::AutoApply> {
  static constexpr std::array<std::string_view, 2> names{"withheld", "unknown"};
  static constexpr std::optional<protocol::AutoApply> fallback = protocol::AutoApply::Unknown;
};
// Severity has no Unknown member, hence no fallback. Other readers share this table, so a changed
// name reaches them as well.
template <>
struct EnumTraits<protocol::Severity> {
  static constexpr std::array<std::string_view, 4> names{"low", "medium", "high", "critical"};
  static constexpr std::optional<protocol::Severity> fallback = std::nullopt;
};
template <>
struct EnumTraits<protocol::NoticeKind> {
  static constexpr std::array<std::string_view, 6> names{"payment", "operator",        "stale_updater",
                                                         "usage",   "address_expired", "unknown"};
  static constexpr std::optional<protocol::NoticeKind> fallback = protocol::NoticeKind::Unknown;
};
template <>
struct EnumTraits<protocol::NoticeSeverity> {
  static constexpr std::array<std::string_view, 3> names{"info", "warn", "unknown"};
  static constexpr std::optional<protocol::NoticeSeverity> fallback = protocol::NoticeSeverity::Unknown;
};

// "Assign" (or {"Assign":null}); {"Claim":"name"}, {"Prefer":"name"}, {"Resume":"name"}.
template <>
struct Codec<protocol::SubdomainIntent> {
  // Indexed by SubdomainIntent::Kind in both directions, by plain casts, so the order must match
  // that enum.
  static constexpr std::array<std::string_view, 4> names{"Assign", "Claim", "Prefer", "Resume"};
  static bool read(Reader& reader, protocol::SubdomainIntent& out);
  static void write(Writer& writer, const protocol::SubdomainIntent& value);
};

template <>
struct RecordTraits<protocol::AiConfig> {
  static constexpr std::string_view expecting = "struct AiConfig";
  static constexpr std::array fields{field<&protocol::AiConfig::token>("token")};
};

// The password is written as an ordinary string, so the serialized text of a message that carries
// credentials must be kept out of logs too.
template <>
struct RecordTraits<protocol::BasicAuthCreds> {
  static constexpr std::string_view expecting = "struct BasicAuthCreds";
  static constexpr std::array fields{
      field<&protocol::BasicAuthCreds::username>("username"),
      field<&protocol::BasicAuthCreds::password>("password"),
  };
};

template <>
struct RecordTraits<protocol::ProjectSummary> {
  static constexpr std::string_view expecting = "struct ProjectSummary";
  static constexpr std::array fields{
      field<&protocol::ProjectSummary::slug>("slug"),
      field<&protocol::ProjectSummary::name>("name"),
  };
};

// notes_url and security may be missing when read and are left out when unset, so an update with
// neither is {"latest":"1.2.0","status":"available","auto_apply":"withheld"}. The Unknown
// fallbacks of status and auto_apply deal with unfamiliar names, which is a separate matter from a
// missing key.
template <>
struct RecordTraits<protocol::ClientUpdate> {
  static constexpr std::string_view expecting = "struct ClientUpdate";
  static constexpr std::array fields{
      field<&protocol::ClientUpdate::latest>("latest"),
      field<&protocol::ClientUpdate::status>("status"),
      field<&protocol::ClientUpdate::notes_url>("notes_url", OnRead::Default, Write::WhenSet),
      field<&protocol::ClientUpdate::security>("security", OnRead::Default, Write::WhenSet),
      field<&protocol::ClientUpdate::auto_apply>("auto_apply"),
  };
};

// Both kind and severity have fallbacks, so a notice of a new kind still decodes and its text can
// be shown.
template <>
struct RecordTraits<protocol::Notice> {
  static constexpr std::string_view expecting = "struct Notice";
  static constexpr std::array fields{
      field<&protocol::Notice::kind>("kind"),
      field<&protocol::Notice::severity>("severity"),
      field<&protocol::Notice::text>("text"),
  };
};

}  // namespace tevla::json
