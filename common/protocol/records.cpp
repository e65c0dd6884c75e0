/*
 * Gives the record enums their wire names and reads and writes SubdomainIntent. The names come
 * from the tables in codec.h, so text and JSON cannot disagree.
 */
#include "common/protocol/records.h"

#include "common/protocol/codec.h"

namespace tevla::protocol {

std::string_view wire_name(TunnelKind value) { return json::enum_name(value); }
std::string_view wire_name(UpdateStatus value) { return json::enum_name(value); }
std::string_view wire_name(AutoApply value) { return json::enum_name(value); }
std::string_view wire_name(Severity value) { return json::enum_name(value); }
std::string_view wire_name(NoticeKind value) { return json::enum_name(value); }
std::string_view wire_name(NoticeSeverity value) { return json::enum_name(value); }

std::string_view wire_name(SubdomainIntent::Kind kind) {
  return json::Codec<SubdomainIntent>::names[static_cast<std::size_t>(kind)];
}

}  // namespace tevla::protocol

namespace tevla::json {

bool Codec<protocol::SubdomainIntent>::read(Reader& reader, protocol::SubdomainIntent& out) {
  return read_enum(reader, names, std::nullopt, [&](std::size_t index, VariantAccess& access) {
    // The index is a position in `names`, so the cast holds only while that table follows the
    // order of Kind.
    out.kind = static_cast<protocol::SubdomainIntent::Kind>(index);
    // `out` may hold an earlier name, and Assign must leave it empty.
    out.name.clear();
    if (out.kind == protocol::SubdomainIntent::Kind::Assign) return access.unit();
    return access.text(out.name);
  });
}

void Codec<protocol::SubdomainIntent>::write(Writer& writer, const protocol::SubdomainIntent& value) {
  const std::string_view name = names[static_cast<std::size_t>(value.kind)];
  // Assign is written as a bare string and any name it holds is dropped; a Claim of "demo" becomes
  // {"Claim":"demo"}.
  if (value.kind == protocol::SubdomainIntent::Kind::Assign) {
    writer.string(name);
    return;
  }
  writer.begin_object();
  writer.key(name);
  writer.string(value.name);
  writer.end_object();
}

}  // namespace tevla::json
