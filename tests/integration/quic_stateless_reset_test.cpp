// A client whose server process went away without a word (no CONNECTION_CLOSE) and was started
// again on the same port: the new server answers the client's next packets with a stateless
// reset, so the connection ends then, not after its idle timeout. A server with another key
// cannot end it.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "tests/support/async_runner.h"
#include "tests/support/quic_peers.h"
#include "tevla/test_settings.h"

namespace tevla {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;

std::unique_ptr<quic::Server> bind_server(asio::any_io_executor executor, std::uint16_t port,
                                          const test::CertificateFiles& files) {
  quic::ServerConfig config;
  config.certificate_file = files.certificate;
  config.key_file = files.key;
  auto server = quic::Server::bind(executor, {asio::ip::address_v4::loopback(), port}, config);
  if (!server.ok()) throw std::runtime_error("cannot start QUIC server: " + server.error().chain_text());
  return std::move(*server);
}

// The port was free for a while, and another test's socket (a server's, or a client's ephemeral
// port) may have it now: bind again until that one lets go, well within the client's idle timeout.
std::unique_ptr<quic::Server> rebind_server(asio::any_io_executor executor, std::uint16_t port,
                                            const test::CertificateFiles& files) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    try {
      return bind_server(executor, port, files);
    } catch (const std::runtime_error& failed) {
      const std::string text = failed.what();
      if (text.find(std::make_error_code(std::errc::address_in_use).message()) == std::string::npos ||
          std::chrono::steady_clock::now() > give_up) {
        throw;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
}

// How the client's connection ended within `limit`, or none while it stayed open.
awaitable<std::optional<quic::CloseReason>> closed_within(quic::Connection client, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (client.closed() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::get<0>(outcome);
  co_return std::nullopt;
}

TEST(QuicStatelessReset, ServerStartedAgainWithItsKeyEndsTheOldConnectionsAtOnce) {
  const test::CertificateFiles primary = test::relay_certificate();
  const test::CertificateFiles backup{std::string(test::kKeysDir) + "/relay-backup.crt",
                                      std::string(test::kKeysDir) + "/relay-backup.key"};
  struct Case {
    const char* name;
    test::CertificateFiles restarted_with;
    bool reset;
  };
  const Case cases[] = {{"same key", primary, true}, {"another key", backup, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::AsyncRunner client_runner;
    quic::TransportSettings settings;
    settings.idle_timeout = 120s;  // far beyond the waits below: only a reset can end it in time
    settings.keep_alive_interval = 200ms;
    auto config = test::pinned_client_config(test::certificate_pin(primary.certificate), settings);

    std::uint16_t port = 0;
    quic::Connection client;
    {
      // The first server runs on a context of its own, stopped as a killed process stops: its
      // connections send nothing more, not even a close.
      test::AsyncRunner old_runner;
      auto old_server = bind_server(old_runner.executor(), 0, primary);
      port = old_server->local_endpoint().port();
      auto pair = client_runner.run([](asio::ip::udp::endpoint remote, quic::ClientConfig config,
                                       quic::Server* server) -> awaitable<std::pair<quic::Connection, quic::Connection>> {
        auto connected = co_await quic::connect(remote, config);
        if (!connected.ok()) throw std::runtime_error("connect: " + connected.failure().error.chain_text());
        auto accepted = co_await server->accept();
        if (!accepted.ok()) throw std::runtime_error("accept: " + accepted.error().chain_text());
        co_return std::pair{std::move(connected).connection(), std::move(*accepted)};
      }(old_server->local_endpoint(), config, old_server.get()));
      client = std::move(pair.first);
      // Its handle goes only after the context stopped, so the close it asks for never runs.
      quic::Connection accepted = std::move(pair.second);
      old_runner.stop();
    }
    // The old process is gone and the port is free: the client keeps trying to reach it.
    auto early = client_runner.run(closed_within(client, 600ms));
    EXPECT_FALSE(early.has_value()) << early->text();

    test::AsyncRunner new_runner;
    auto new_server = rebind_server(new_runner.executor(), port, c.restarted_with);
    auto end = client_runner.run(closed_within(client, c.reset ? 20s : 3s), 60s);
    if (c.reset) {
      ASSERT_TRUE(end.has_value());
      EXPECT_EQ(end->kind, quic::CloseReason::Kind::Reset);
      EXPECT_EQ(end->text(), "connection reset by peer (stateless reset)");
      // Streams of the ended connection fail with the same text.
      auto opened = client_runner.run([](quic::Connection client) -> awaitable<std::string> {
        auto stream = co_await client.open_bidi();
        co_return stream.ok() ? "opened" : stream.error().message();
      }(client));
      EXPECT_EQ(opened, "connection reset by peer (stateless reset)");
    } else {
      // Resets made with another key do not match the client's tokens and are ignored.
      EXPECT_FALSE(end.has_value()) << end->text();
    }
  }
}

}  // namespace
}  // namespace tevla
