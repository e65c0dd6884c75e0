// `Message`: the relay control message, one of twelve variants, each travelling alone on a QUIC
// stream of its own as one compact JSON document (the end of the stream ends the message).
//
// A Message is a plain value wrapping a std::variant of the variant structs, which Message also
// names as Message::AuthSuccess etc. Build one from any variant struct:
//     std::string bytes = serialize_message(Message::Disconnect{tunnel_id});
// and inspect a decoded one with get_if / is / visit on `value`:
//     if (const auto* ok = message.get_if<Message::AuthSuccess>()) ...
//
// serialize_message never fails. decode_message reads one whole buffer; its error (kind
// InvalidData) carries the reader's message and " at line L column C". Both are pure functions,
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/protocol/records.h"

namespace tevla::protocol {

// The variant structs; Message names them too (Message::AuthSuccess).
// Client to relay: the first bidirectional stream of a tunnel connection.
struct Authenticate {
  std::string api_key;
  std::optional<std::string> subdomain;  // the name the intent carries; absent for Assign
  std::optional<SubdomainIntent> subdomain_intent;
  std::uint16_t target_port = 0;
  std::vector<HeaderPair> custom_headers;
  std::vector<std::string> allowed_ips;
  std::optional<std::string> client_version;
  TunnelKind kind = TunnelKind::Http;
  std::optional<AiConfig> ai;
  std::optional<BasicAuthCreds> basic_auth;
  std::uint32_t capabilities = 0;
  std::optional<std::string> project;
  bool operator==(const Authenticate&) const = default;
};
// Relay to client: the answer to Authenticate when the tunnel is up.
struct AuthSuccess {
  std::string subdomain;
  std::string tunnel_id;
  std::string public_url;
  bool ephemeral = false;
  std::optional<std::string> notice;
  std::optional<ClientUpdate> client_update;
  std::vector<Notice> notices;
  std::optional<std::string> project;
  bool operator==(const AuthSuccess&) const = default;
};
// Client to relay, on a connection opened for the listing alone.
struct ListProjects {
  std::string api_key;
  bool operator==(const ListProjects&) const = default;
};
struct Projects {
  std::vector<ProjectSummary> projects;
  std::string default_project;  // JSON key "default"
  bool operator==(const Projects&) const = default;
};
// Relay to client: refusal of Authenticate or ListProjects.
struct AuthError {
  std::string reason;
  bool retryable = false;
  bool operator==(const AuthError&) const = default;
};
// Relay-side variants that this client never sends.
struct NewConnection {
  std::string connection_id;
  bool operator==(const NewConnection&) const = default;
};
struct AcceptConnection {
  std::string connection_id;
  bool operator==(const AcceptConnection&) const = default;
};
struct CloseConnection {
  std::string connection_id;
  bool operator==(const CloseConnection&) const = default;
};
// Client to relay at graceful shutdown, with the tunnel_id of AuthSuccess.
struct Disconnect {
  std::string tunnel_id;
  bool operator==(const Disconnect&) const = default;
};
struct DisconnectAck {
  bool operator==(const DisconnectAck&) const = default;
};
// Relay to client on a unidirectional stream: the relay ended the tunnel.
struct ServerDisconnect {
  std::string reason;
  bool operator==(const ServerDisconnect&) const = default;
};
// Relay to client on a unidirectional stream: one public request served through the tunnel.
struct RequestLog {
  std::string method;
  std::string path;
  std::uint16_t status_code = 0;
  std::uint64_t latency_ms = 0;
  bool operator==(const RequestLog&) const = default;
};

struct Message {
  using Authenticate = protocol::Authenticate;
  using AuthSuccess = protocol::AuthSuccess;
  using ListProjects = protocol::ListProjects;
  using Projects = protocol::Projects;
  using AuthError = protocol::AuthError;
  using NewConnection = protocol::NewConnection;
  using AcceptConnection = protocol::AcceptConnection;
  using CloseConnection = protocol::CloseConnection;
  using Disconnect = protocol::Disconnect;
  using DisconnectAck = protocol::DisconnectAck;
  using ServerDisconnect = protocol::ServerDisconnect;
  using RequestLog = protocol::RequestLog;

  // In declared order; the index is the variant's position in that order.
  using Variant = std::variant<Authenticate, AuthSuccess, ListProjects, Projects, AuthError, NewConnection,
                               AcceptConnection, CloseConnection, Disconnect, DisconnectAck, ServerDisconnect,
                               RequestLog>;

  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, Message>)
  Message(V&& variant) : value(std::forward<V>(variant)) {}  // NOLINT: implicit by design

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  template <class V>
  V* get_if() {
    return std::get_if<V>(&value);
  }

  // The variant's name as written on the wire: "AuthSuccess", "DisconnectAck", ...
  std::string_view variant_name() const;

  bool operator==(const Message&) const = default;
};

// The twelve variant names in declared order.
extern const std::string_view kMessageVariantNames[12];

// The compact JSON text of `message`.
std::string serialize_message(const Message& message);

// Reads one whole message from a complete buffer.
Result<Message> decode_message(std::string_view bytes);
inline Result<Message> decode_message(std::span<const std::uint8_t> bytes) {
  return decode_message(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace tevla::protocol
