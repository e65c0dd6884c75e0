// tunnel-swarm: many tunnels from one process, for driving tevla-relay under load in tests and
// benchmarks. Each tunnel is its own QUIC connection that claims the name PREFIX-I and answers
// every request on every relay-opened stream itself (no local service), with a body naming the
// tunnel and the request's path: "tunnel=NAME path=PATH". Requests are read as heads with an
// optional Content-Length body; keep-alive requests on one stream are answered in order.
//
// Prints on standard output:
//   online NAME URL        each tunnel, once authenticated
//   failed NAME REASON     a tunnel that could not come online
//   ready N                all tunnels tried, N online
//   moved N                after `rebind`: N tunnels now on fresh local ports
//   closed NAME REASON     a tunnel's connection that ended before standard input did
// and closes every tunnel (code 0) when standard input ends. A line `rebind` on standard input
// moves every tunnel's connection to a fresh local UDP port, keeping its connection id (as
// behind a NAT that rebinds).
//
// Usage: tunnel-swarm --server HOST:PORT --api-key KEY --tunnels N [--prefix NAME] [--project SLUG]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/tunnel/relay_connection.h"
#include "common/protocol/message.h"

namespace {

namespace asio = boost::asio;
using namespace tevla;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr int kConnectingAtOnce = 16;

struct Options {
  std::string server;
  std::string api_key;
  int tunnels = 1;
  std::string prefix = "swarm";
  std::optional<std::string> project;
};

void emit(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::size_t content_length(std::string_view head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::stoul(lower.substr(at + 17));
}

// Answers the requests of one visitor connection until the relay finishes the stream.
asio::awaitable<void> answer_stream(quic::Stream stream, std::string name) {
  std::string bytes;
  char chunk[16 * 1024];
  for (;;) {
    std::size_t end;
    while ((end = bytes.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = bytes.substr(0, end);
      const std::size_t body = content_length(head);
      if (bytes.size() < end + 4 + body) break;
      bytes.erase(0, end + 4 + body);
      const auto first_space = head.find(' ');
      const auto second_space = head.find(' ', first_space + 1);
      const std::string path = head.substr(first_space + 1, second_space - first_space - 1);
      const std::string text = fmt::format("tunnel={} path={}", name, path);
      const std::string answer = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}", text.size(), text);
      if (!(co_await stream.write(asio::buffer(answer))).ok()) co_return;
    }
    auto got = co_await stream.read_some(asio::buffer(chunk));
    if (!got.ok()) co_return;
    if (*got == 0) break;
    bytes.append(chunk, *got);
  }
  (void)co_await stream.finish();
}

asio::awaitable<void> serve_streams(quic::Connection connection, std::string name) {
  for (;;) {
    auto stream = co_await connection.accept_bidi();
    if (!stream.ok()) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, answer_stream(std::move(stream).value(), name), asio::detached);
  }
}

// Request reports and notices: read and dropped.
asio::awaitable<void> drop_notices(quic::Connection connection) {
  for (;;) {
    auto stream = co_await connection.accept_uni();
    if (!stream.ok()) co_return;
    (void)co_await stream->read_to_end(4096);
  }
}

bool shutting_down = false;

// Its handle keeps the connection open; every tunnel is closed explicitly at shutdown anyway.
asio::awaitable<void> report_close(quic::Connection connection, std::string name) {
  quic::CloseReason reason = co_await connection.closed();
  if (!shutting_down) emit(fmt::format("closed {} {}", name, reason.text()));
}

asio::awaitable<int> rebind_all(std::vector<quic::Connection>& online) {
  int moved = 0;
  for (auto& connection : online) {
    Status status = co_await connection.change_local_port(quic::Connection::PathChange::NatRebinding);
    if (status.ok()) {
      ++moved;
    } else {
      emit(fmt::format("unmoved {}", status.error().message()));
    }
  }
  co_return moved;
}

asio::awaitable<std::optional<quic::Connection>> open_tunnel(const Options& options, asio::ip::udp::endpoint relay,
                                                             std::string name) {
  auto connected = co_await connect_relay(relay);
  if (!connected.ok()) {
    emit(fmt::format("failed {} {}", name, connected.error().debug_text()));
    co_return std::nullopt;
  }
  quic::Connection connection = std::move(connected).connection();
  protocol::Authenticate request;
  request.api_key = options.api_key;
  request.subdomain_intent = protocol::SubdomainIntent::claim(name);
  request.subdomain = name;
  request.target_port = 80;
  request.client_version = "0.30.4";
  request.capabilities = 2;
  request.project = options.project;
  const std::string bytes = protocol::serialize_message(protocol::Message(request));
  auto stream = co_await connection.open_bidi();
  std::optional<std::string> failure;
  if (!stream.ok()) {
    failure = stream.error().message();
  } else if (Status sent = co_await stream->write(asio::buffer(bytes), true); !sent.ok()) {
    failure = sent.error().message();
  } else if (auto answer = co_await stream->read_to_end(8192); !answer.ok()) {
    failure = answer.error().message();
  } else {
    auto message = protocol::decode_message(std::string_view(reinterpret_cast<const char*>(answer->data()), answer->size()));
    if (!message.ok()) {
      failure = message.error().message();
    } else if (const auto* success = message->get_if<protocol::AuthSuccess>()) {
      emit(fmt::format("online {} {}", success->subdomain, success->public_url));
    } else if (const auto* refused = message->get_if<protocol::AuthError>()) {
      failure = "refused: " + refused->reason;
    } else {
      failure = "unexpected answer";
    }
  }
  if (failure) {
    emit(fmt::format("failed {} {}", name, *failure));
    connection.close(0, "client shutdown");
    co_return std::nullopt;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, serve_streams(connection, name), asio::detached);
  asio::co_spawn(executor, drop_notices(connection), asio::detached);
  asio::co_spawn(executor, report_close(connection, name), asio::detached);
  co_return connection;
}

asio::awaitable<void> open_some(const Options& options, asio::ip::udp::endpoint relay, int first, int step,
                                std::vector<quic::Connection>& online) {
  for (int i = first; i < options.tunnels; i += step) {
    auto connection = co_await open_tunnel(options, relay, fmt::format("{}-{}", options.prefix, i));
    if (connection) online.push_back(std::move(*connection));
  }
}

asio::awaitable<int> swarm(Options options) {
  auto relay = resolve_relay_address(options.server);
  if (!relay.ok()) {
    emit("error " + relay.error().message());
    co_return 1;
  }
  auto executor = co_await asio::this_coro::executor;
  std::vector<quic::Connection> online;
  // A few handshakes at a time, as clients that start one after another would.
  int openers = std::min(kConnectingAtOnce, options.tunnels);
  auto remaining = std::make_shared<int>(openers);
  asio::steady_timer all_open(executor, asio::steady_timer::time_point::max());
  for (int k = 0; k < openers; ++k) {
    asio::co_spawn(executor, open_some(options, *relay, k, openers, online), [&, remaining](std::exception_ptr) {
      if (--*remaining == 0) all_open.cancel();
    });
  }
  (void)co_await all_open.async_wait(kAwait);
  emit(fmt::format("ready {}", online.size()));

  asio::posix::stream_descriptor input(executor, ::dup(0));
  std::string pending;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(input, asio::dynamic_buffer(pending), '\n', kAwait);
    if (ec) break;
    const std::string command = pending.substr(0, n - 1);
    pending.erase(0, n);
    if (command == "rebind") {
      int moved = co_await rebind_all(online);
      emit(fmt::format("moved {}", moved));
    }
  }
  shutting_down = true;
  for (auto& connection : online) connection.close(0, "client shutdown");
  for (auto& connection : online) (void)co_await connection.closed();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--server") options.server = value;
    else if (flag == "--api-key") options.api_key = value;
    else if (flag == "--tunnels") options.tunnels = std::stoi(value);
    else if (flag == "--prefix") options.prefix = value;
    else if (flag == "--project") options.project = value;
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  if (argc % 2 == 0 || options.server.empty() || options.api_key.empty() || options.tunnels < 1) {
    std::fprintf(stderr, "usage: tunnel-swarm --server HOST:PORT --api-key KEY --tunnels N [--prefix NAME] [--project SLUG]\n");
    return 2;
  }
  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, swarm(options), [&](std::exception_ptr, int result) {
    status = result;
    io.stop();
  });
  io.run();
  return status;
}
