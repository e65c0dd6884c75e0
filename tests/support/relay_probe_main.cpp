// relay-probe: a minimal tunnel client for driving tevla-relay in tests. It authenticates (or
// lists projects), forwards every relay-opened stream to a local TCP port as the real client
// does, and prints one line per event on standard output:
//   online url=URL name=NAME id=ID ephemeral=true|false project=SLUG update=STATUS|none
//   refused retryable=true|false reason=TEXT
//   projects default=SLUG SLUG=NAME...
//   request METHOD PATH STATUS
//   server-disconnect REASON
//   closed kind=application|transport|idle|local code=N reason=TEXT
//   connected (--silent: the connection is up and no request will follow)
// A line "disconnect" on standard input sends Disconnect and prints disconnect-ack or
// disconnect-failed, then closes with code 0; end of input does the same.
//
// Usage: relay-probe --server HOST:PORT --api-key KEY [--local-port N] [--project SLUG]
//        [--intent assign|claim:NAME|prefer:NAME|resume:NAME] [--client-version V] [--list] [--silent]
//        [--header "NAME: VALUE"]... [--allow-ip ENTRY]... [--basic-auth USER:PASS] [--ai-token TOKEN]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "client/tunnel/relay_connection.h"
#include "common/protocol/message.h"

namespace {

namespace asio = boost::asio;
using namespace tevla;
using namespace asio::experimental::awaitable_operators;
// Makes an Asio operation return its error code as part of the result instead of throwing, so end
// of file becomes an ordinary branch in the loops below.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string server;
  std::string api_key;
  std::uint16_t local_port = 0;
  std::optional<std::string> project;
  protocol::SubdomainIntent intent;
  std::optional<std::string> client_version = std::string("0.30.4");
  bool list = false;
  bool silent = false;  // connect, then send nothing and wait for the relay to close
  std::vector<protocol::HeaderPair> headers;
  std::vector<std::string> allowed_ips;
  std::optional<protocol::BasicAuthCreds> basic_auth;
  std::optional<std::string> ai_token;
};

// Flushes after each line because standard output into a pipe is block-buffered, and a test
// waiting for an event would otherwise not see it.
void emit(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

const char* boolean(bool value) { return value ? "true" : "false"; }

// Carries the local service's answer to the relay. End of file arrives as an error code and leads
// to finish(), which marks the end of the answer; after a failed stream write there is nothing
// left to finish.
asio::awaitable<void> copy_tcp_to_stream(asio::ip::tcp::socket& socket, quic::Stream& stream) {
  std::string buffer(16 * 1024, '\0');
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kAwait);
    if (ec) break;
    if (!(co_await stream.write(asio::buffer(buffer.data(), n))).ok()) co_return;
  }
  (void)co_await stream.finish();
}

// Carries the visitor's request to the local service. A read of 0 bytes is the end of the stream.
asio::awaitable<void> copy_stream_to_tcp(quic::Stream& stream, asio::ip::tcp::socket& socket) {
  std::string buffer(16 * 1024, '\0');
  for (;;) {
    auto got = co_await stream.read_some(asio::buffer(buffer));
    if (!got.ok() || *got == 0) break;
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(buffer.data(), *got), kAwait);
    if (ec) co_return;
  }
  boost::system::error_code ignored;
  // Closes the sending half alone: the service sees the end of the request, while its answer can
  // still be read by the other copy.
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Owns the stream and the socket for one visitor request. The two copies hold references to them,
// so this frame must last until both are done.
asio::awaitable<void> forward(quic::Stream stream, std::uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, kAwait);
  if (ec) {
    // With no local service listening, the visitor still gets a complete HTTP answer, and the
    // stream is finished with it.
    static constexpr std::string_view kDown = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)co_await stream.write(asio::buffer(kDown), true);
    co_return;
  }
  // Runs both directions at once and waits for both. Copying one after the other could stall when
  // the service answers before the request has ended.
  co_await (copy_tcp_to_stream(socket, stream) && copy_stream_to_tcp(stream, socket));
}

// Sends one message on a new bidirectional stream and decodes what comes back, with `limit`
// bounding the read. Callers pass a named message, not a temporary, which avoids the GCC 12 double
// destruction described in fake_relay.h.
asio::awaitable<Result<protocol::Message>> exchange(quic::Connection& connection, const protocol::Message& message,
                                                    std::size_t limit) {
  auto stream = co_await connection.open_bidi();
  if (!stream.ok()) co_return std::move(stream).error();
  // The write refers to these bytes without owning them, so they are kept in a local that lives
  // across the suspension.
  const std::string bytes = protocol::serialize_message(message);
  // The `true` finishes the sending side, which tells the relay that the request is complete.
  TEVLA_CO_CHECK(co_await stream->write(asio::buffer(bytes), true));
  auto answer = co_await stream->read_to_end(limit);
  if (!answer.ok()) co_return std::move(answer).error();
  co_return protocol::decode_message(std::string_view(reinterpret_cast<const char*>(answer->data()), answer->size()));
}

// Runs detached beside probe(), so it takes its own Connection rather than a reference. A notice
// that cannot be read or decoded is skipped; a failed accept ends the loop.
asio::awaitable<void> notices(quic::Connection connection) {
  for (;;) {
    auto stream = co_await connection.accept_uni();
    if (!stream.ok()) co_return;
    auto bytes = co_await stream->read_to_end(4096);
    if (!bytes.ok()) continue;
    auto message = protocol::decode_message(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!message.ok()) continue;
    if (const auto* log = message->get_if<protocol::RequestLog>()) {
      emit(fmt::format("request {} {} {}", log->method, log->path, log->status_code));
    } else if (const auto* end = message->get_if<protocol::ServerDisconnect>()) {
      // Printed before the close, so this line comes ahead of the "closed" line that probe()
      // prints.
      emit(fmt::format("server-disconnect {}", end->reason));
      connection.close(0, "server-initiated disconnect");
    }
  }
}

asio::awaitable<void> streams(quic::Connection connection, std::uint16_t port) {
  for (;;) {
    auto stream = co_await connection.accept_bidi();
    if (!stream.ok()) co_return;
    // Each stream gets a coroutine of its own, so a slow request does not hold up the accepting of
    // later ones.
    asio::co_spawn(co_await asio::this_coro::executor, forward(std::move(stream).value(), port), asio::detached);
  }
}

// Returns on a "disconnect" line and also at the end of input, so the caller treats both alike.
asio::awaitable<void> wait_for_stdin() {
  // The descriptor object closes what it owns; the duplicate keeps standard input itself open.
  asio::posix::stream_descriptor input(co_await asio::this_coro::executor, ::dup(0));
  asio::streambuf buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(input, buffer, '\n', kAwait);
    if (ec) co_return;
    // A read can fetch more than one line, and `n` counts up to and including the newline. With
    // "foo\ndisconnect\n" in the buffer, the first turn takes 4 bytes and leaves "disconnect\n"
    // for the next.
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    buffer.consume(n);
    // Compares just the start of the line, so the trailing newline does not matter.
    if (line.rfind("disconnect", 0) == 0) co_return;
  }
}

// Waits for the relay's reply before closing, since an earlier close would cut off the
// acknowledgement. A failed exchange and a reply of another type both print disconnect-failed, and
// the connection is closed either way.
asio::awaitable<void> disconnect_on_request(quic::Connection connection, std::string tunnel_id) {
  co_await wait_for_stdin();
  const protocol::Message disconnect = protocol::Disconnect{tunnel_id};
  auto ack = co_await exchange(connection, disconnect, 1024);
  emit(ack.ok() && ack->is<protocol::DisconnectAck>() ? "disconnect-ack" : "disconnect-failed");
  connection.close(0, "client shutdown");
}

std::string kind_text(quic::CloseReason::Kind kind) {
  switch (kind) {
    case quic::CloseReason::Kind::Application: return "application";
    case quic::CloseReason::Kind::Transport: return "transport";
    case quic::CloseReason::Kind::IdleTimeout: return "idle";
    case quic::CloseReason::Kind::Reset: return "reset";
    case quic::CloseReason::Kind::Local: return "local";
  }
  // Reached for a value outside the listed kinds. Having no default case lets the compiler warn
  // when a new kind is not handled above.
  return "?";
}

// Runs one session and gives the exit status of the program. Failure to resolve, connect or
// authenticate gives 1; a refusal by the relay gives 0, because it is a proper answer, so a test
// has to tell it from success by the printed line.
asio::awaitable<int> probe(Options options) {
  auto address = resolve_relay_address(options.server);
  if (!address.ok()) {
    emit("error " + address.error().message());
    co_return 1;
  }
  auto connected = co_await connect_relay(*address);
  if (!connected.ok()) {
    emit("error " + connected.error().debug_text());
    co_return 1;
  }
  quic::Connection connection = std::move(connected).connection();

  // Opens no stream at all, so the line printed at the end shows how the relay deals with a client
  // that never authenticates.
  if (options.silent) {
    emit("connected");
    const quic::CloseReason how = co_await connection.closed();
    emit(fmt::format("closed kind={} code={} reason={}", kind_text(how.kind), how.code, how.reason));
    co_return 0;
  }
  if (options.list) {
    const protocol::Message listing = protocol::ListProjects{options.api_key};
    auto answer = co_await exchange(connection, listing, 65536);
    if (!answer.ok()) {
      emit("error " + answer.error().message());
    } else if (const auto* projects = answer->get_if<protocol::Projects>()) {
      std::string line = "projects default=" + projects->default_project;
      // Appends one pair per project: a default of "main" and projects main and api could give
      // "projects default=main main=Main api=API".
      for (const auto& project : projects->projects) line += fmt::format(" {}={}", project.slug, project.name);
      emit(line);
    } else if (const auto* refused = answer->get_if<protocol::AuthError>()) {
      emit(fmt::format("refused retryable={} reason={}", boolean(refused->retryable), refused->reason));
    }
    connection.close(0, "listed");
    co_return 0;
  }

  protocol::Authenticate request;
  request.api_key = options.api_key;
  // The plain name and the intent come from the same option, so the two fields of the request
  // cannot disagree.
  request.subdomain = options.intent.requested_name();
  request.subdomain_intent = options.intent;
  request.target_port = options.local_port;
  request.client_version = options.client_version;
  request.capabilities = 2;
  request.project = options.project;
  request.custom_headers = options.headers;
  request.allowed_ips = options.allowed_ips;
  request.basic_auth = options.basic_auth;
  // The tunnel kind and its configuration are set together; without a token both keep their
  // defaults.
  if (options.ai_token) {
    request.kind = protocol::TunnelKind::Ai;
    request.ai = protocol::AiConfig{*options.ai_token};
  }
  const protocol::Message authenticate = request;
  auto answer = co_await exchange(connection, authenticate, 8192);
  if (!answer.ok()) {
    emit("error " + answer.error().message());
    co_return 1;
  }
  if (const auto* refused = answer->get_if<protocol::AuthError>()) {
    emit(fmt::format("refused retryable={} reason={}", boolean(refused->retryable), refused->reason));
    co_return 0;
  }
  // Neither a refusal nor a success: the variant name is printed so that the test log shows what
  // arrived instead.
  const auto* success = answer->get_if<protocol::AuthSuccess>();
  if (!success) {
    emit("error unexpected answer " + std::string(answer->variant_name()));
    co_return 1;
  }
  // Absent values still get their field, an empty project and "none" for the update, so the line
  // has the same six fields each time. It is printed before the tasks below start, so it precedes
  // their events.
  emit(fmt::format("online url={} name={} id={} ephemeral={} project={} update={}", success->public_url,
                   success->subdomain, success->tunnel_id, boolean(success->ephemeral), success->project.value_or(""),
                   success->client_update ? std::string(protocol::wire_name(success->client_update->status)) : "none"));

  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, notices(connection), asio::detached);
  asio::co_spawn(executor, streams(connection, options.local_port), asio::detached);
  // One waiter for the connection's end; the disconnect request comes from a task beside it.
  asio::co_spawn(executor, disconnect_on_request(connection, success->tunnel_id), asio::detached);
  // Whichever side closes, control comes back here, and the detached tasks need not have ended.
  // One may still be waiting for standard input.
  const quic::CloseReason how = co_await connection.closed();
  emit(fmt::format("closed kind={} code={} reason={}", kind_text(how.kind), how.code, how.reason));
  co_return 0;
}

// Splits at the first colon: "claim:shop" has it at index 5, giving kind "claim" and name "shop".
// Text without a colon, other than "assign", and unknown kinds give none, which main() reports as
// a usage error.
std::optional<protocol::SubdomainIntent> parse_intent(std::string_view text) {
  if (text == "assign") return protocol::SubdomainIntent{};
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string name(text.substr(colon + 1));
  const auto kind = text.substr(0, colon);
  if (kind == "claim") return protocol::SubdomainIntent::claim(name);
  if (kind == "prefer") return protocol::SubdomainIntent::prefer(name);
  if (kind == "resume") return protocol::SubdomainIntent::resume(name);
  return std::nullopt;
}

}  // namespace

// Parses the flags, then runs probe() on this single thread, so the coroutines never run at the
// same moment and need no locks. Usage errors return 2, which sets them apart from the 0 and 1 of
// a session.
int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // These two flags take no value, so they are handled before the check that another argument
    // follows.
    if (flag == "--list" || flag == "--silent") {
      (flag == "--list" ? options.list : options.silent) = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", argv[i]);
      return 2;
    }
    // Moves `i` on to the value, so the messages further down name the flag as argv[i - 1].
    std::string value = argv[++i];
    if (flag == "--server") options.server = value;
    else if (flag == "--api-key") options.api_key = value;
    else if (flag == "--local-port") options.local_port = static_cast<std::uint16_t>(std::stoi(value));
    else if (flag == "--project") options.project = value;
    else if (flag == "--client-version") options.client_version = value;
    else if (flag == "--allow-ip") options.allowed_ips.push_back(value);
    else if (flag == "--ai-token") options.ai_token = value;
    else if (flag == "--header" || flag == "--basic-auth") {
      // "Name: Value" and "USER:PASS", split at the first colon as the real client does.
      const auto colon = value.find(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "%s needs a colon\n", argv[i - 1]);
        return 2;
      }
      // Later colons stay in the second part: "user:pa:ss" gives "user" and "pa:ss".
      std::string first = value.substr(0, colon), second = value.substr(colon + 1);
      if (flag == "--basic-auth") {
        options.basic_auth = protocol::BasicAuthCreds{first, second};
      } else {
        // Turns the " test" left over from "X-Env: test" into "test". Text made up of blanks
        // becomes empty: the first erase removes it all, and the second then starts at npos + 1,
        // which is 0. Credentials are not trimmed, so blanks in a password survive.
        auto trim = [](std::string text) {
          text.erase(0, text.find_first_not_of(" \t"));
          text.erase(text.find_last_not_of(" \t") + 1);
          return text;
        };
        options.headers.emplace_back(trim(first), trim(second));
      }
    } else if (flag == "--intent") {
      auto intent = parse_intent(value);
      if (!intent) {
        std::fprintf(stderr, "bad --intent %s\n", value.c_str());
        return 2;
      }
      options.intent = *intent;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", std::string(flag).c_str());
      return 2;
    }
  }
  asio::io_context io;
  int status = 1;
  asio::co_spawn(io, probe(options), [&](std::exception_ptr, int result) {
    status = result;
    // Without this, run() would go on for as long as a detached task, such as the one reading
    // standard input, had work pending.
    io.stop();
  });
  io.run();
  return status;
}
