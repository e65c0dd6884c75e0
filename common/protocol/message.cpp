/*
 * Turns a Message into its JSON text and back. Field tables describe the content of each variant
 * that has any, and kMessageVariantNames ties a variant's position in Message::Variant to its wire
 * name. Writing visits the held variant and puts its record under that name; reading finds the
 * name's index, and read_variant_content turns the index into a type and fills it. RequestLog has
 * a path of its own in both directions, with the general reader behind it when decoding.
 */
#include "common/protocol/message.h"

#include "common/json/document.h"
#include "common/json/enum.h"
#include "common/json/record.h"
#include "common/protocol/codec.h"
#include "common/protocol/exchange.h"
#include "common/protocol/request_log_fast.h"

namespace tevla::json {

using protocol::Message;

// Fields with OnRead::Default tolerate a sender that does not know them: without "kind" the tunnel
// is Http, and without "capabilities" the value is 0, as the struct initializes them.
template <>
struct RecordTraits<Message::Authenticate> {
  using M = Message::Authenticate;
  static constexpr std::string_view expecting = "struct variant Message::Authenticate";
  static constexpr std::array fields{
      field<&M::api_key>("api_key"),
      // Always written (null when absent), and never left out of the array form.
      field<&M::subdomain>("subdomain", OnRead::AbsentIfKeyMissing, Write::Always),
      field<&M::subdomain_intent>("subdomain_intent", OnRead::Default, Write::WhenSet),
      field<&M::target_port>("target_port"),
      field<&M::custom_headers>("custom_headers", OnRead::Default, Write::WhenSet),
      field<&M::allowed_ips>("allowed_ips", OnRead::Default, Write::WhenSet),
      field<&M::client_version>("client_version", OnRead::Default, Write::WhenSet),
      field<&M::kind>("kind", OnRead::Default),
      field<&M::ai>("ai", OnRead::Default, Write::WhenSet),
      field<&M::basic_auth>("basic_auth", OnRead::Default, Write::WhenSet),
      field<&M::capabilities>("capabilities", OnRead::Default),
      field<&M::project>("project", OnRead::Default, Write::WhenSet),
  };
};

// "notice" is a single optional text and "notices" a list of typed records; they are separate
// keys, and one does not stand in for the other.
template <>
struct RecordTraits<Message::AuthSuccess> {
  using M = Message::AuthSuccess;
  static constexpr std::string_view expecting = "struct variant Message::AuthSuccess";
  static constexpr std::array fields{
      field<&M::subdomain>("subdomain"),
      field<&M::tunnel_id>("tunnel_id"),
      field<&M::public_url>("public_url"),
      field<&M::ephemeral>("ephemeral", OnRead::Default),
      // Always written (null when absent).
      field<&M::notice>("notice", OnRead::Default, Write::Always),
      field<&M::client_update>("client_update", OnRead::Default, Write::WhenSet),
      field<&M::notices>("notices", OnRead::Default, Write::WhenSet),
      field<&M::project>("project", OnRead::Default, Write::WhenSet),
  };
};

template <>
struct RecordTraits<Message::ListProjects> {
  static constexpr std::string_view expecting = "struct variant Message::ListProjects";
  static constexpr std::array fields{field<&Message::ListProjects::api_key>("api_key")};
};

// The member cannot be called default, a C++ keyword, so its key differs from its name.
template <>
struct RecordTraits<Message::Projects> {
  static constexpr std::string_view expecting = "struct variant Message::Projects";
  static constexpr std::array fields{
      field<&Message::Projects::projects>("projects"),
      field<&Message::Projects::default_project>("default"),
  };
};

// A refusal without "retryable" counts as not retryable, the member's initial value.
template <>
struct RecordTraits<Message::AuthError> {
  static constexpr std::string_view expecting = "struct variant Message::AuthError";
  static constexpr std::array fields{
      field<&Message::AuthError::reason>("reason"),
      field<&Message::AuthError::retryable>("retryable", OnRead::Default),
  };
};

template <>
struct RecordTraits<Message::NewConnection> {
  static constexpr std::string_view expecting = "struct variant Message::NewConnection";
  static constexpr std::array fields{field<&Message::NewConnection::connection_id>("connection_id")};
};

template <>
struct RecordTraits<Message::AcceptConnection> {
  static constexpr std::string_view expecting = "struct variant Message::AcceptConnection";
  static constexpr std::array fields{field<&Message::AcceptConnection::connection_id>("connection_id")};
};

template <>
struct RecordTraits<Message::CloseConnection> {
  static constexpr std::string_view expecting = "struct variant Message::CloseConnection";
  static constexpr std::array fields{field<&Message::CloseConnection::connection_id>("connection_id")};
};

template <>
struct RecordTraits<Message::Disconnect> {
  static constexpr std::string_view expecting = "struct variant Message::Disconnect";
  static constexpr std::array fields{field<&Message::Disconnect::tunnel_id>("tunnel_id")};
};

template <>
struct RecordTraits<Message::ServerDisconnect> {
  static constexpr std::string_view expecting = "struct variant Message::ServerDisconnect";
  static constexpr std::array fields{field<&Message::ServerDisconnect::reason>("reason")};
};

// serialize_message writes this variant with append_request_log, while decode_message may fall
// back to this table. A changed field therefore has to be changed in both places, or the two
// directions drift apart.
template <>
struct RecordTraits<Message::RequestLog> {
  using M = Message::RequestLog;
  static constexpr std::string_view expecting = "struct variant Message::RequestLog";
  static constexpr std::array fields{
      field<&M::method>("method"),
      field<&M::path>("path"),
      field<&M::status_code>("status_code"),
      field<&M::latency_ms>("latency_ms"),
  };
};

}  // namespace tevla::json

namespace tevla::protocol {

// The order must be that of Message::Variant, since the variant's index selects the name:
// DisconnectAck is alternative 9 and so is its name. The assertion below compares only the counts;
// two swapped names would compile and mislabel both messages.
const std::string_view kMessageVariantNames[12] = {
    "Authenticate",     "AuthSuccess",     "ListProjects", "Projects",      "AuthError",        "NewConnection",
    "AcceptConnection", "CloseConnection", "Disconnect",   "DisconnectAck", "ServerDisconnect", "RequestLog",
};
static_assert(std::variant_size_v<Message::Variant> == std::size(kMessageVariantNames));

namespace {

// Reads the content of the variant at `index` into `out`.
template <std::size_t I = 0>
bool read_variant_content(std::size_t index, json::VariantAccess& access, Message::Variant& out) {
  if constexpr (I < std::variant_size_v<Message::Variant>) {
    if (index != I) return read_variant_content<I + 1>(index, access, out);
    using V = std::variant_alternative_t<I, Message::Variant>;
    if constexpr (std::is_same_v<V, Message::DisconnectAck>) {
      if (!access.unit()) return false;
      out = V{};
    } else {
      // Filled separately and moved into `out` only on success, so a failed read leaves `out` as
      // it was.
      V content{};
      if (!access.fields(content)) return false;
      out = std::move(content);
    }
    return true;
  } else {
    return false;
  }
}

}  // namespace

std::string_view Message::variant_name() const { return kMessageVariantNames[value.index()]; }

std::string serialize_message(const Message& message) {
  std::string out;
  out.reserve(kSerializeInitialCapacity);
  // Returns before the visitor, which still has to compile for RequestLog because std::visit
  // instantiates it for every alternative.
  if (const auto* log = message.get_if<RequestLog>()) {
    append_request_log(out, *log);
    return out;
  }
  json::Writer writer(out);
  std::visit(
      [&](const auto& content) {
        using V = std::decay_t<decltype(content)>;
        // A variant without content is the bare string "DisconnectAck"; the others are an object
        // with one member, such as {"Disconnect":{"tunnel_id":"t1"}}.
        if constexpr (std::is_same_v<V, Message::DisconnectAck>) {
          writer.string(message.variant_name());
        } else {
          writer.begin_object();
          writer.key(message.variant_name());
          json::write_record(writer, content);
          writer.end_object();
        }
      },
      message.value);
  return out;
}

Result<Message> decode_message(std::string_view bytes) {
  // An empty result here is not an error: the general reader then starts again from the first
  // byte.
  if (auto log = read_written_request_log(bytes)) return Message(std::move(*log));
  json::Reader reader(bytes);
  // Starts out as an empty Authenticate, the first alternative, so it must not be used unless
  // reading succeeded.
  Message::Variant value;
  const bool ok = json::read_enum(reader, kMessageVariantNames, std::nullopt,
                                  [&](std::size_t index, json::VariantAccess& access) {
                                    return read_variant_content(index, access, value);
                                  });
  // The end of the document is checked only after a good value, so an earlier error is the one
  // reported. failed() is asked last and covers both steps.
  if (ok) json::finish_document(reader);
  if (reader.failed()) return json::document_error(reader);
  return Message(std::move(value));
}

}  // namespace tevla::protocol
