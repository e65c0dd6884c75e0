// `fake-relay`: the scriptable relay as a program, for end-to-end tests of the `tevla` binary.
// Prints "127.0.0.1:PORT" on its first line of standard output, then serves every connection:
// answers Authenticate with AuthSuccess for --subdomain (default "app"), sends each --visit
// file's raw bytes once as a visitor and prints the answer's byte count and bytes, then answers
// Disconnect with DisconnectAck (--no-ack: with nothing), or closes with --close-code N after
// the visits. --update-required VERSION has AuthSuccess say that this release must be updated
// to VERSION. Once a client's connection has closed it prints "closed: " and how (for example
// "closed: closed by peer with code 0: update required"). Ends on SIGTERM or SIGINT.
#include <boost/asio.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_relay.h"

// GCC 12 reports a false -Wmismatched-new-delete for Asio coroutine frames it inlines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
using namespace tevla;

int main(int argc, char** argv) {
  std::string subdomain = "app";
  std::vector<std::string> visits;
  bool ack = true;
  long close_code = -1;
  std::optional<std::string> required_version;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--subdomain") {
      subdomain = value();
    } else if (arg == "--visit") {
      std::ifstream in(value(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      visits.push_back(bytes.str());
    } else if (arg == "--no-ack") {
      ack = false;
    } else if (arg == "--update-required") {
      required_version = value();
    } else if (arg == "--close-code") {
      close_code = std::stol(value());
    } else {
      std::cerr << "fake-relay: unknown argument " << arg << "\n";
      return 2;
    }
  }
  asio::io_context ioc;
  auto relay = testing::FakeRelay::start(ioc.get_executor(), [&](testing::RelaySession& s) -> asio::awaitable<void> {
    protocol::AuthSuccess success = testing::auth_success(subdomain);
    if (required_version) {
      success.client_update = protocol::ClientUpdate{*required_version, protocol::UpdateStatus::Required, std::nullopt,
                                                     std::nullopt, protocol::AutoApply::Unknown};
    }
    (void)co_await s.accept(std::move(success));
    for (const auto& visit : visits) {
      auto answer = co_await s.visit(visit);
      std::string text = answer.ok() ? *answer : "error: " + answer.error().message();
      std::cout << "answer " << text.size() << "\n" << text << "\n" << std::flush;
    }
    if (close_code >= 0) {
      s.close(static_cast<std::uint64_t>(close_code), "fake relay");
      co_return;
    }
    std::optional<std::string> reply;
    if (ack) reply = protocol::serialize_message(protocol::DisconnectAck{});
    (void)co_await s.expect_disconnect(reply);
    const quic::CloseReason how = co_await s.closed();
    std::cout << "closed: " << how.text() << "\n" << std::flush;
  });
  if (!relay.ok()) {
    std::cerr << "fake-relay: " << relay.error().chain_text() << "\n";
    return 1;
  }
  std::cout << (*relay)->server_text() << "\n" << std::flush;
  asio::signal_set stop(ioc, SIGTERM, SIGINT);
  stop.async_wait([&](auto, int) { ioc.stop(); });
  ioc.run();
  return 0;
}
