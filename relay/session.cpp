#include "relay/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/log.h"
#include "common/protocol/exchange.h"
#include "common/protocol/message.h"
#include "relay/access/tunnel_access_policy.h"
#include "relay/api_keys.h"
#include "relay/client_versions.h"
#include "relay/message_fit.h"
#include "relay/public_host.h"

namespace tevla::relay {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using protocol::Message;

constexpr std::string_view kLog = "tevla_relay::session";
// Authenticate carries headers and allow-lists; anything near this size is not a real client.
constexpr std::size_t kRequestLimit = 64 * 1024;
constexpr std::size_t kControlLimit = 4096;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> answer(quic::Stream& stream, const Message& message) {
  const std::string bytes = protocol::serialize_message(message);
  Status sent = co_await stream.write(asio::buffer(bytes), /*fin=*/true);
  if (!sent.ok()) log::debug(kLog, "Answer {} not sent: {}", message.variant_name(), sent.error().message());
}

// The reason may quote what the client sent (a name, a project, a header): cut to the size the
// client reads of an answer to Authenticate, the smaller of the two exchanges' limits.
Message refusal(std::string reason, bool retryable = false) {
  return fitted_refusal(std::move(reason), retryable, protocol::kAuthenticationAnswerLimit);
}

NameRequest name_request(const protocol::Authenticate& request, const Account& account, const std::string& project) {
  NameRequest out;
  out.account = account.name;
  out.project = project;
  if (request.subdomain_intent) {
    out.name = request.subdomain_intent->name;
    switch (request.subdomain_intent->kind) {
      case protocol::SubdomainIntent::Kind::Assign: out.intent = NameIntent::Assign; break;
      case protocol::SubdomainIntent::Kind::Claim: out.intent = NameIntent::Claim; break;
      case protocol::SubdomainIntent::Kind::Prefer: out.intent = NameIntent::Prefer; break;
      case protocol::SubdomainIntent::Kind::Resume: out.intent = NameIntent::Resume; break;
    }
  } else if (request.subdomain) {
    out.intent = NameIntent::Prefer;  // a name without an intent: take it when it is free
    out.name = *request.subdomain;
  }
  return out;
}

// Owns what it uses: it may outlive the session that spawned it.
asio::awaitable<void> handle_control_stream(quic::Stream stream, std::shared_ptr<Tunnel> tunnel,
                                            std::shared_ptr<const SessionContext> context) {
  auto bytes = co_await stream.read_to_end(kControlLimit);
  if (!bytes.ok()) co_return stream.reset();
  auto message = protocol::decode_message(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  const auto* disconnect = message.ok() ? message->get_if<protocol::Disconnect>() : nullptr;
  if (!disconnect || disconnect->tunnel_id != tunnel->tunnel_id) co_return stream.reset();
  context->registry->close(*tunnel);
  log::debug(kLog, "Tunnel {} disconnected by its client", tunnel->tunnel_id);
  const Message ack = protocol::DisconnectAck{};
  co_await answer(stream, ack);
}

class ClientSession {
 public:
  ClientSession(quic::Connection connection, std::shared_ptr<const SessionContext> context)
      : connection_(std::move(connection)), context_(std::move(context)) {}

  asio::awaitable<void> run();

 private:
  asio::awaitable<Result<std::string>> read_request(quic::Stream& stream);
  Message first_answer(std::string_view bytes);
  Message list_projects(const protocol::ListProjects& request);
  // Registers the tunnel (tunnel_) when the answer is AuthSuccess.
  Message open_tunnel(const protocol::Authenticate& request);
  asio::awaitable<void> serve_tunnel();
  asio::awaitable<void> serve_control_streams();
  asio::awaitable<void> expire();

  quic::Connection connection_;
  std::shared_ptr<const SessionContext> context_;
  std::shared_ptr<Tunnel> tunnel_;
};

asio::awaitable<Result<std::string>> ClientSession::read_request(quic::Stream& stream) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, context_->request_deadline);
  auto raced = co_await (stream.read_to_end(kRequestLimit) || deadline.async_wait(kAwait));
  if (raced.index() == 1) co_return Error("no request in time", ErrorKind::TimedOut);
  auto bytes = std::get<0>(std::move(raced));
  if (!bytes.ok()) co_return std::move(bytes).error();
  co_return std::string(bytes->begin(), bytes->end());
}

asio::awaitable<void> ClientSession::run() {
  asio::steady_timer deadline(co_await asio::this_coro::executor, context_->request_deadline);
  auto raced = co_await (connection_.accept_bidi() || deadline.async_wait(kAwait));
  if (raced.index() == 1) {
    connection_.close(kCloseNormal, "no request");
    co_return;
  }
  auto accepted = std::get<0>(std::move(raced));
  if (!accepted.ok()) co_return;
  quic::Stream stream = std::move(accepted).value();

  auto bytes = co_await read_request(stream);
  if (!bytes.ok()) {
    log::debug(kLog, "First stream from {} unread: {}", connection_.remote_endpoint().address().to_string(),
               bytes.error().message());
    connection_.close(kCloseNormal, "no request");
    co_return;
  }
  // Decided before any await: the answer is a named value, never a temporary across a suspension.
  const Message reply = first_answer(*bytes);
  co_await answer(stream, reply);
  if (tunnel_) co_return co_await serve_tunnel();
  // Answered: the client closes; a client that does not is closed after the deadline.
  asio::steady_timer linger(co_await asio::this_coro::executor, context_->request_deadline);
  co_await (connection_.closed() || linger.async_wait(kAwait));
  connection_.close(kCloseNormal, "done");
}

Message ClientSession::first_answer(std::string_view bytes) {
  auto message = protocol::decode_message(bytes);
  if (!message.ok()) return refusal(fmt::format("invalid request: {}", message.error().message()));
  if (const auto* listing = message->get_if<protocol::ListProjects>()) return list_projects(*listing);
  if (const auto* request = message->get_if<protocol::Authenticate>()) return open_tunnel(*request);
  return refusal(fmt::format("unexpected {} on a new connection", message->variant_name()));
}

Message ClientSession::list_projects(const protocol::ListProjects& request) {
  const auto config = context_->config();
  const Account* account = find_account_by_key(*config, request.api_key);
  if (!account) return refusal("invalid API key");
  protocol::Projects projects;
  for (const ProjectEntry& project : account->projects) projects.projects.push_back({project.slug, project.name});
  projects.default_project = account->default_project;
  return projects;
}

Message ClientSession::open_tunnel(const protocol::Authenticate& request) {
  const auto config = context_->config();
  const Account* account = find_account_by_key(*config, request.api_key);
  if (!account) return refusal("invalid API key");
  if (auto too_old = too_old_reason(*config, request.client_version)) return refusal(*too_old);
  const std::string project = request.project.value_or(account->default_project);
  if (!account->find_project(project)) {
    return refusal(fmt::format("project_unavailable: project `{}` is not available to this API key", project));
  }

  auto policy = build_access_policy(request);
  if (!policy.ok()) return refusal(policy.error().message());

  auto tunnel = std::make_shared<Tunnel>();
  tunnel->connection = connection_;
  tunnel->policy = std::move(policy).value();
  tunnel->key_hash = hash_api_key(request.api_key);
  Status named = context_->registry->open(name_request(request, *account, project), tunnel);
  if (!named.ok()) return refusal(named.error().message());

  protocol::AuthSuccess success;
  success.subdomain = tunnel->name;
  success.tunnel_id = tunnel->tunnel_id;
  success.public_url = public_url(tunnel->name, tunnel->project, context_->public_domain, context_->public_port);
  success.ephemeral = tunnel->ephemeral;
  success.client_update = client_update_for(*config, request.client_version);
  success.project = tunnel->project;
  log::debug(kLog, "Tunnel {} online for {} at {}", tunnel->tunnel_id, account->name, success.public_url);
  tunnel_ = tunnel;
  return success;
}

asio::awaitable<void> ClientSession::serve_tunnel() {
  co_await (serve_control_streams() || expire() || connection_.closed());
  // How it ended, before our own close: "closed by peer with code 0: client shutdown", "timed out (idle)".
  const auto ended = connection_.close_reason();
  context_->registry->close(*tunnel_);
  connection_.close(kCloseNormal, "tunnel closed");
  log::debug(kLog, "Tunnel {} ({}) ended: {}", tunnel_->tunnel_id, tunnel_->name,
             ended ? ended->text() : std::string("closed by the relay"));
}

asio::awaitable<void> ClientSession::serve_control_streams() {
  for (;;) {
    auto stream = co_await connection_.accept_bidi();
    if (!stream.ok()) co_return;
    // A stream of its own per request: a client that never finishes one holds up nothing else.
    asio::co_spawn(co_await asio::this_coro::executor, handle_control_stream(std::move(stream).value(), tunnel_, context_),
                   asio::detached);
  }
}

asio::awaitable<void> ClientSession::expire() {
  if (!tunnel_->expires_at) {
    // Lasting addresses never expire: wait until the race is decided by something else.
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(kAwait);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *tunnel_->expires_at);
  auto [ec] = co_await timer.async_wait(kAwait);
  if (ec) co_return;
  log::debug(kLog, "Tunnel {} reached the end of its address lifetime", tunnel_->tunnel_id);
  context_->registry->close(*tunnel_);
  connection_.close(kCloseAddressExpired, "address lifetime reached");
}

}  // namespace

asio::awaitable<void> serve_client_connection(quic::Connection connection,
                                              std::shared_ptr<const SessionContext> context) {
  const auto listed = context->live->add(connection);
  ClientSession session(std::move(connection), std::move(context));
  co_await session.run();
}

}  // namespace tevla::relay
