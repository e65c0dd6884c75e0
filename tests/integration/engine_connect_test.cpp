// Reaching the relay through run_tunnel: a relay certificate that matches no pin, and a relay that
// never answers the handshake (before any session, and after one was online), with the lines
// each prints and the back-off that follows. The handshake limit is shortened to 1 s here.
#include <gtest/gtest.h>

// GCC 12 reports a false -Wmismatched-new-delete for Asio coroutine frames it inlines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio.hpp>
#include <fmt/format.h>

#include <array>
#include <optional>
#include <memory>
#include <string>

#include "tests/support/engine_harness.h"

namespace tevla::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using std::chrono::seconds;

// A UDP hop on 127.0.0.1:0 between the client and `target` that passes the datagrams of the first
// client socket only: every later session (each has a socket of its own) meets a relay that
// stopped answering.
class UdpGate {
 public:
  // Both loops run on one strand, so they share the sockets and the client address without a lock.
  // Each loop gets its own shared_ptr to the state and can outlive the gate for a moment; the
  // io_context must outlive them all.
  UdpGate(asio::io_context& io, udp::endpoint target) : state_(std::make_shared<State>(io, target)) {
    asio::co_spawn(state_->strand, towards_relay(state_), asio::detached);
    asio::co_spawn(state_->strand, towards_client(state_), asio::detached);
  }
  // The sockets are closed on their strand, because the loops may be using them on another thread.
  // Closing fails the pending receives, both loops return, and the last shared_ptr frees the
  // state. The handler holds its own copy, since the destructor does not wait for it.
  ~UdpGate() {
    asio::dispatch(state_->strand, [state = state_] {
      boost::system::error_code ignored;
      state->front.close(ignored);
      state->back.close(ignored);
    });
  }
  UdpGate(const UdpGate&) = delete;
  UdpGate& operator=(const UdpGate&) = delete;

  // The front socket is bound to port 0, so the system picks the port and it has to be read back
  // from the socket.
  std::string server_text() const { return fmt::format("127.0.0.1:{}", state_->front.local_endpoint().port()); }

 private:
  struct State {
    State(asio::io_context& io, udp::endpoint relay)
        : strand(asio::make_strand(io)),
          front(strand, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          back(strand, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          target(relay) {}
    // Must stay declared before the sockets: members are set up in the order of declaration, and
    // both sockets are built from the strand.
    asio::strand<asio::io_context::executor_type> strand;
    udp::socket front;  // the client's side
    udp::socket back;   // the relay's side
    udp::endpoint target;
    // Empty until the first datagram arrives, then fixed for the life of the gate.
    std::optional<udp::endpoint> client;
  };

  // A static coroutine that takes the pointer by value: the copy lives in its frame, so nothing in
  // the loop depends on the UdpGate object itself.
  static asio::awaitable<void> towards_relay(std::shared_ptr<State> state) {
    // More than the largest UDP payload over IPv4, 65507 bytes, so no datagram is cut short on the
    // way.
    std::array<char, 65536> datagram;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await state->front.async_receive_from(asio::buffer(datagram), from, asio::as_tuple(asio::use_awaitable));
      // Only a failed receive, such as the one after close, ends the loop. The result of the send
      // is dropped: for QUIC that is one more lost datagram, which it sends again.
      if (ec) co_return;
      // The first sender becomes the client. If it sends from port 50001, a later session from
      // port 50002 fails the next check, and its datagrams vanish without any error it could
      // notice.
      if (!state->client) state->client = from;
      if (from != *state->client) continue;
      (void)co_await state->back.async_send_to(asio::buffer(datagram, n), state->target, asio::as_tuple(asio::use_awaitable));
    }
  }

  static asio::awaitable<void> towards_client(std::shared_ptr<State> state) {
    std::array<char, 65536> datagram;
    for (;;) {
      auto [ec, n] = co_await state->back.async_receive(asio::buffer(datagram), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Without a client there is nowhere to send, and reading the empty optional would be
      // undefined.
      if (!state->client) continue;
      (void)co_await state->front.async_send_to(asio::buffer(datagram, n), *state->client, asio::as_tuple(asio::use_awaitable));
    }
  }

  std::shared_ptr<State> state_;
};

// The hint names UDP 4433 as fixed text. It does not follow the port in options.server, which in
// the silent relay's test is one picked by the system.
const std::string kFirewallHint = "     tevla uses QUIC over UDP 4433 — a firewall blocking UDP is the usual cause.\n";

TEST(EngineConnect, UnpinnedRelayCertificateIsRefusedAndRetried) {
  EngineHarness h;
  // Replaces the accepted pins with a single one that the fake relay's certificate is expected not
  // to match, so the refusal comes from the pin check.
  h.hooks().session.relay_pins = std::vector<std::string>{std::string(64, '0')};
  // Cancels at the first back-off, which keeps the expected output to one attempt instead of ten.
  h.ctrl_c_at_backoff(1);
  auto& relay = h.start_relay([&](RelaySession& s) -> asio::awaitable<void> { co_await s.closed(); });
  EngineRun run = h.run(h.options(unused_local_port()));
  ASSERT_TRUE(run.end.ok()) << run.end.error().message();
  EXPECT_FALSE(run.end->exit_status);
  // The whole output is compared, so any extra line fails the test. There is no
  // "Authenticating..." line: the refusal comes before that step.
  EXPECT_EQ(run.stderr_text, fmt::format("\n  tevla v0.30.4\n\n  → Connecting to {}...\n"
                                         "  ✗ Server certificate not recognized.\n"
                                         "     Your CLI may be out of date — run tevla update.\n"
                                         "  ↻ Reconnecting in 1s... (attempt 1/10)\n\n  → Cancelled\n",
                                         relay.server_text()));
  // The relay saw no authenticate message, so the client sent no credentials to a server it did
  // not recognize.
  EXPECT_TRUE(relay.authenticates().empty());
}

// The system refuses a UDP socket the broadcast address without SO_BROADCAST: the attempt cannot
// start, and the line names the system's own reason, as a plain socket gets it.
TEST(EngineConnect, AttemptThatCannotStartShowsTheSystemsReason) {
  const udp::endpoint broadcast(asio::ip::address_v4::broadcast(), 4433);
  EngineHarness h;
  // A plain socket makes the same attempt first, and its error text goes into the expected line.
  // The wording differs between systems and cannot be written out here.
  udp::socket probe(h.io(), udp::v4());
  boost::system::error_code refused;
  probe.connect(broadcast, refused);
  // Where the system allows such a connect, the premise of the test is gone, so it stops here
  // instead of comparing against an empty error.
  ASSERT_TRUE(refused) << "this system lets a socket connect to the broadcast address";
  h.ctrl_c_at_backoff(1);
  TunnelOptions options = h.options(unused_local_port());
  options.server = fmt::format("{}:{}", broadcast.address().to_string(), broadcast.port());
  EngineRun run = h.run(options);
  ASSERT_TRUE(run.end.ok()) << run.end.error().message();
  EXPECT_EQ(run.stderr_text, fmt::format("\n  tevla v0.30.4\n\n  → Connecting to {}...\n"
                                         "  ✗ Connection failed: cannot reach the server: {}\n"
                                         "  ↻ Reconnecting in 1s... (attempt 1/10)\n\n  → Cancelled\n",
                                         options.server, refused.message()));
}

TEST(EngineConnect, SilentRelayBeforeAnySessionTimesOutWithTheFirewallHint) {
  EngineHarness h;
  h.hooks().session.timings.connect = 1s;
  h.ctrl_c_at_backoff(2);
  // The socket has to stay bound though nobody reads it. On a closed port the system could answer
  // with "port unreachable", and the attempt would fail at once instead of timing out.
  udp::socket silent(h.io(), udp::endpoint(asio::ip::address_v4::loopback(), 0));  // never read
  TunnelOptions options = h.options(unused_local_port());
  options.server = fmt::format("127.0.0.1:{}", silent.local_endpoint().port());
  EngineRun run = h.run(options);
  ASSERT_TRUE(run.end.ok()) << run.end.error().message();
  // Both attempts end with the same two lines, as no session was ever online. Only the first says
  // "Connecting"; the second says "Reconnecting".
  const std::string timeout_lines = fmt::format("  ✗ Could not reach {} within 1s\n", options.server) + kFirewallHint;
  EXPECT_EQ(run.stderr_text, fmt::format("\n  tevla v0.30.4\n\n  → Connecting to {0}...\n{1}"
                                         "  ↻ Reconnecting in 1s... (attempt 1/10)\n"
                                         "  ↻ Reconnecting to {0}...\n{1}"
                                         "  ↻ Reconnecting in 2s... (attempt 2/10)\n\n  → Cancelled\n",
                                         options.server, timeout_lines));
  // The 2 s wait is listed although Ctrl+C cut it off: a delay is recorded when the back-off
  // starts, not when it has passed.
  EXPECT_EQ(run.backoff_delays, (std::vector<seconds>{seconds(1), seconds(2)}));
}

TEST(EngineConnect, RelaySilentAfterASessionStoppedResponding) {
  EngineHarness h;
  h.hooks().session.timings.connect = 1s;
  // The first back-off follows the closed session, the second the handshake that got no answer.
  // Cancelling at the second one leaves both in the output.
  h.ctrl_c_at_backoff(2);
  std::unique_ptr<UdpGate> gate;
  auto& relay = h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
    (void)co_await s.accept(auth_success("app"));
    co_await s.idle(200ms);
    s.close(7, "going away");
    co_await s.closed();
  });
  // Made after the relay, whose endpoint it forwards to, and before the run, which connects to the
  // gate and not to the relay.
  gate = std::make_unique<UdpGate>(h.io(), relay.endpoint());
  TunnelOptions options = h.options(unused_local_port());
  options.server = gate->server_text();
  EngineRun run = h.run(options);
  ASSERT_TRUE(run.end.ok()) << run.end.error().message();
  // Searches for a run of lines instead of comparing everything, because what comes before it
  // includes the loss of the first session. The lines must still follow each other with nothing in
  // between.
  EXPECT_NE(run.stderr_text.find("  ↻ Reconnecting in 1s... (attempt 1/10)\n"
                                 "  ↻ Reconnecting to " + options.server + "...\n"
                                 "  ✗ Server stopped responding (no reply within 1s)\n"
                                 "  ↻ Reconnecting in 2s... (attempt 2/10)\n"),
            std::string::npos)
      << run.stderr_text;
  // "Could not reach" belongs to a relay that was never online, and its firewall hint would
  // mislead here.
  EXPECT_EQ(run.stderr_text.find("Could not reach"), std::string::npos) << run.stderr_text;
}

}  // namespace
}  // namespace tevla::testing
