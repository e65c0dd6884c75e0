// Our QUIC client and server against QUIC code we did not write: ngtcp2's GnuTLS example
// programs from Debian's ngtcp2-client / ngtcp2-server packages.
// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/async_runner.h"
#include "tests/support/quic_peers.h"

extern char** environ;

namespace tevla {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr const char* kServerBinary = "/usr/sbin/gtlsserver";
constexpr const char* kClientBinary = "/usr/bin/gtlsclient";

// A child process, killed and reaped when it goes out of scope.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A UDP port that was free a moment ago (the example server takes a port number, not port 0).
unsigned short free_udp_port() {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return socket.local_endpoint().port();
}

bool interop_tools_installed() {
  return std::filesystem::exists(kServerBinary) && std::filesystem::exists(kClientBinary);
}

TEST(QuicInterop, OurClientCompletesAHandshakeWithNgtcp2sServer) {
  if (!interop_tools_installed()) GTEST_SKIP() << "ngtcp2-client/ngtcp2-server not installed";
  auto files = test::relay_certificate();
  auto port = free_udp_port();
  Child server({kServerBinary, "-q", "127.0.0.1", std::to_string(port), files.key, files.certificate});
  ASSERT_TRUE(server.started());
  test::AsyncRunner runner;
  auto config = test::pinned_client_config(test::certificate_pin(files.certificate));
  config.transport.handshake_timeout = 2s;
  auto alpn = runner.run([](udp::endpoint remote, quic::ClientConfig config) -> awaitable<std::string> {
    // The server needs a moment to bind; retry a few times.
    std::string last;
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto connected = co_await quic::connect(remote, config);
      if (connected.ok()) {
        auto conn = std::move(connected).connection();
        std::string alpn = conn.alpn();
        conn.close(0x100, "done");  // H3_NO_ERROR
        co_await conn.closed();
        co_return alpn;
      }
      last = connected.failure().error.chain_text();
      asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return "failed: " + last;
  }(udp::endpoint(asio::ip::address_v4::loopback(), port), config));
  EXPECT_EQ(alpn, "h3");
}

TEST(QuicInterop, Ngtcp2sClientCompletesAHandshakeWithOurServer) {
  if (!interop_tools_installed()) GTEST_SKIP() << "ngtcp2-client/ngtcp2-server not installed";
  test::AsyncRunner runner;
  auto server = test::start_quic_server(runner.executor());
  auto port = server->local_endpoint().port();
  Child client({kClientBinary, "-q", "--timeout=10s", "127.0.0.1", std::to_string(port),
                "https://localhost:" + std::to_string(port) + "/"});
  ASSERT_TRUE(client.started());
  auto seen = runner.run([](quic::Server* server) -> awaitable<std::string> {
    auto conn = co_await server->accept();
    if (!conn.ok()) co_return "accept: " + conn.error().message();
    std::string alpn = conn->alpn();
    // It opens its HTTP/3 control streams at once: streams flow both ways.
    auto control = co_await conn->accept_uni();
    if (!control.ok()) co_return "no stream: " + control.error().message();
    conn->close(0x100, "done");
    co_await conn->closed();
    co_return alpn;
  }(server.get()), 20s);
  EXPECT_EQ(seen, "h3");
}

}  // namespace
}  // namespace tevla
