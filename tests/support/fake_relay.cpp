/*
 * Plays the relay's side of the tunnel protocol over QUIC for tests. The accept loop gives each
 * incoming connection to a copy of the test's script, which works through a RelaySession: it first
 * reads the client's Authenticate, answers on that same stream, and can then open streams as a
 * visitor, send notices or wait for a Disconnect. Failures come back to the script as results.
 * Sessions and the relay share a locked set of live connections, through which stop() ends scripts
 * that are waiting on the network.
 */
#include "tests/support/fake_relay.h"

// GCC 12 reports a false -Wmismatched-new-delete for Asio coroutine frames it inlines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tevla/build_settings.h"

namespace tevla::testing {

namespace asio = boost::asio;

namespace {
// A view, not a copy: the bytes have to outlive it, which is why visit() builds a string before
// returning.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

protocol::AuthSuccess auth_success(std::string subdomain) {
  protocol::AuthSuccess success;
  success.tunnel_id = "tid-" + subdomain;
  success.public_url = "http://" + subdomain + ".localhost";
  success.subdomain = std::move(subdomain);
  return success;
}

// The first stream the client opens becomes the control stream, and answer() and answer_raw()
// write to it, so this has to run before them. The read waits until the client has finished its
// sending side and accepts up to 64 KiB. A request that decodes properly is also recorded in the
// relay for the test to check.
asio::awaitable<Result<protocol::Authenticate>> RelaySession::read_authenticate() {
  auto stream = co_await connection_.accept_bidi();
  if (!stream.ok()) co_return std::move(stream).error();
  control_ = *stream;
  auto bytes = co_await control_.read_to_end(64 * 1024);
  if (!bytes.ok()) co_return std::move(bytes).error();
  auto message = protocol::decode_message(as_text(*bytes));
  if (!message.ok()) co_return std::move(message).error();
  const auto* request = message->get_if<protocol::Authenticate>();
  if (!request) co_return Error("expected Authenticate");
  relay_->record(*request);
  co_return *request;
}

asio::awaitable<Status> RelaySession::answer_raw(std::string_view bytes) {
  // Finishing the stream with the write means a session can give one answer. Tests use the raw
  // form to send bytes that serialize_message would not produce.
  co_return co_await control_.write(asio::buffer(bytes.data(), bytes.size()), /*fin=*/true);
}

asio::awaitable<Status> RelaySession::answer(protocol::Message message) {
  const std::string bytes = protocol::serialize_message(message);
  co_return co_await answer_raw(bytes);
}

asio::awaitable<Status> RelaySession::accept(protocol::AuthSuccess success) {
  auto request = co_await read_authenticate();
  if (!request.ok()) co_return std::move(request).error();
  protocol::Message message(std::move(success));
  co_return co_await answer(std::move(message));
}

// Acts as a visitor: opens a stream towards the client, sends the request and reads the reply to
// its end, up to the limit. With finish false the request side stays open, yet the call still
// waits for the client to finish its reply.
asio::awaitable<Result<std::string>> RelaySession::visit(std::string_view request, bool finish, std::size_t limit) {
  auto stream = co_await connection_.open_bidi();
  if (!stream.ok()) co_return std::move(stream).error();
  Status sent = co_await stream->write(asio::buffer(request.data(), request.size()), finish);
  if (!sent.ok()) co_return std::move(sent).error();
  auto answer = co_await stream->read_to_end(limit);
  if (!answer.ok()) co_return std::move(answer).error();
  co_return std::string(as_text(*answer));
}

asio::awaitable<Status> RelaySession::notice_raw(std::string_view bytes, bool finish) {
  auto stream = co_await connection_.open_uni();
  if (!stream.ok()) co_return std::move(stream).error();
  Status written = co_await stream->write(asio::buffer(bytes.data(), bytes.size()), finish);
  // An unfinished stream's handle moves into the session, so it lasts beyond this call and the
  // client goes on seeing a notice that has not ended. This happens even when the write failed,
  // and the write's status is returned either way.
  if (!finish) unfinished_notices_.push_back(std::move(stream).value());
  co_return written;
}

asio::awaitable<Status> RelaySession::notice(protocol::Message message) {
  const std::string bytes = protocol::serialize_message(message);
  co_return co_await notice_raw(bytes);
}

// Waits for the next stream the client opens and requires a Disconnect on it, returning the tunnel
// id it names.
asio::awaitable<Result<std::string>> RelaySession::expect_disconnect(std::optional<std::string> reply) {
  auto stream = co_await connection_.accept_bidi();
  if (!stream.ok()) co_return std::move(stream).error();
  auto bytes = co_await stream->read_to_end(64 * 1024);
  if (!bytes.ok()) co_return std::move(bytes).error();
  auto message = protocol::decode_message(as_text(*bytes));
  if (!message.ok()) co_return std::move(message).error();
  const auto* disconnect = message->get_if<protocol::Disconnect>();
  if (!disconnect) co_return Error("expected Disconnect");
  // Without a reply the client is left unanswered, while an empty reply still finishes the stream.
  // The write's result is dropped because the client may already be gone.
  if (reply) (void)co_await stream->write(asio::buffer(*reply), /*fin=*/true);
  co_return disconnect->tunnel_id;
}

// Waits on a timer alone, so stopping the relay does not cut it short. A long idle can therefore
// outlast the harness's limit for finishing tasks.
asio::awaitable<void> RelaySession::idle(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Result<std::unique_ptr<FakeRelay>> FakeRelay::start(asio::any_io_executor executor, RelayScript script,
                                                    std::string certificate_file, std::string key_file) {
  quic::ServerConfig config;
  config.certificate_file = certificate_file.empty() ? std::string(build::kDefaultRelayCertFile) : certificate_file;
  config.key_file = key_file.empty() ? std::string(build::kDefaultRelayKeyFile) : key_file;
  config.alpn = {"h3"};
  config.transport.idle_timeout = std::chrono::seconds(60);
  // Port 0 lets the system choose, so tests can run side by side. The chosen port is read back
  // through endpoint().
  auto server = quic::Server::bind(executor, {asio::ip::address_v4::loopback(), 0}, config);
  if (!server.ok()) return std::move(server).error();
  std::unique_ptr<FakeRelay> relay(new FakeRelay(std::move(*server), std::move(script)));
  asio::co_spawn(executor, relay->accept_loop(), asio::detached);
  return relay;
}

FakeRelay::FakeRelay(std::unique_ptr<quic::Server> server, RelayScript script)
    : server_(std::move(server)), script_(std::move(script)) {}

FakeRelay::~FakeRelay() {
  *alive_ = false;
  stop();
}

asio::awaitable<void> FakeRelay::accept_loop() {
  // A copy taken before the first wait, so that after a wake-up the check does not have to go
  // through the relay.
  auto alive = alive_;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto connection = co_await server_->accept();
    if (!connection.ok() || !*alive) co_return;
    int index;
    {
      std::lock_guard lock(mutex_);
      // The first connection gets index 0, which lets a script behave differently after a
      // reconnect.
      index = sessions_++;
    }
    // All the session needs is passed as parameters, which live in the coroutine's frame. The
    // script is copied, but the session keeps a plain pointer to the relay, so the relay has to
    // outlive any script that still reads an Authenticate.
    asio::co_spawn(
        ex,
        [](RelayScript script, RelaySession session, std::shared_ptr<LiveSessions> live) -> asio::awaitable<void> {
          // Registered while the script runs: stopping the relay closes the connection, which
          // ends whatever the script waits for.
          struct Registration {
            LiveSessions& live;
            quic::Connection* connection;
            Registration(LiveSessions& sessions, quic::Connection* served) : live(sessions), connection(served) {
              std::lock_guard lock(live.mutex);
              // Covers a connection accepted just as the relay stops. Under the one mutex, either
              // stop() finds the connection in the set or this code sees the flag and closes it
              // here.
              if (live.stopped) {
                connection->close(0, "relay stopped");
              } else {
                live.connections.insert(connection);
              }
            }
            // The registration is a local and the session a parameter, so this runs before the
            // connection is destroyed and the set holds no dangling pointer.
            ~Registration() {
              std::lock_guard lock(live.mutex);
              live.connections.erase(connection);
            }
          } registration(*live, &session.connection());
          co_await script(session);
        }(script_, RelaySession(std::move(*connection), index, this), live_),
        asio::detached);
  }
}

void FakeRelay::record(protocol::Authenticate request) {
  std::lock_guard lock(mutex_);
  authenticates_.push_back(std::move(request));
}

asio::ip::udp::endpoint FakeRelay::endpoint() const { return server_->local_endpoint(); }

std::string FakeRelay::server_text() const { return "127.0.0.1:" + std::to_string(endpoint().port()); }

// Closes the listening side first, then sets the flag and closes the live connections under one
// lock, so that no session can register or leave in between. The destructor calls it again after
// an explicit stop.
void FakeRelay::stop() {
  server_->close();
  std::lock_guard lock(live_->mutex);
  live_->stopped = true;
  for (quic::Connection* connection : live_->connections) connection->close(0, "relay stopped");
}

std::vector<protocol::Authenticate> FakeRelay::authenticates() const {
  std::lock_guard lock(mutex_);
  return authenticates_;
}

// Counts connections accepted so far, not those still open: it does not go down when a session
// ends.
int FakeRelay::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

}  // namespace tevla::testing
