// Clients whose address changes mid-connection, against servers sharing one port on several
// event loops (Server::bind_group): the kernel hands a moved client's datagrams to whichever
// loop's socket its new port hashes to, and the connection must go on there as before, with the
// server answering at the client's new address. Connection ids that no loop knows still get a
// stateless reset, from any of the sockets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <poll.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/async_runner.h"
#include "tests/support/quic_peers.h"

namespace tevla {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::ip::udp;
using How = quic::Connection::PathChange;

constexpr int kMoves = 6;

// A group of servers, each on an event loop (thread) of its own, echoing every bidirectional
// stream back with "echo:" in front. Keeps the accepted connections to look at them.
class EchoGroup {
 public:
  EchoGroup(std::size_t loops, bool route_sized) {
    std::vector<asio::any_io_executor> executors;
    for (std::size_t i = 0; i < loops; ++i) {
      runners_.push_back(std::make_unique<test::AsyncRunner>(1));
      executors.push_back(runners_.back()->executor());
    }
    quic::ServerConfig config;
    config.certificate_file = test::relay_certificate().certificate;
    config.key_file = test::relay_certificate().key;
    config.transport.route_sized_datagrams = route_sized;
    auto servers = quic::Server::bind_group(executors, {asio::ip::address_v4::loopback(), 0}, config);
    if (!servers.ok()) throw std::runtime_error("cannot bind the group: " + servers.error().chain_text());
    servers_ = std::move(*servers);
    for (std::size_t i = 0; i < loops; ++i) {
      asio::co_spawn(executors[i], accept_loop(servers_[i].get(), this), asio::detached);
    }
  }
  ~EchoGroup() {
    for (auto& server : servers_) server->close();
    {
      std::lock_guard lock(mutex_);
      accepted_.clear();
    }
    for (auto& runner : runners_) runner->stop();
    servers_.clear();
  }

  udp::endpoint endpoint() const { return servers_.front()->local_endpoint(); }
  std::vector<quic::Connection> accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  static awaitable<void> echo(quic::Stream stream) {
    auto request = co_await stream.read_to_end(1024);
    if (!request.ok()) co_return;
    std::string answer = "echo:" + std::string(request->begin(), request->end());
    (void)co_await stream.write(asio::buffer(answer), true);
  }
  static awaitable<void> serve(quic::Connection connection) {
    for (;;) {
      auto stream = co_await connection.accept_bidi();
      if (!stream.ok()) co_return;
      asio::co_spawn(connection.executor(), echo(std::move(*stream)), asio::detached);
    }
  }
  static awaitable<void> accept_loop(quic::Server* server, EchoGroup* group) {
    for (;;) {
      auto connection = co_await server->accept();
      if (!connection.ok()) co_return;
      {
        std::lock_guard lock(group->mutex_);
        group->accepted_.push_back(*connection);
      }
      auto executor = connection->executor();  // before the handle moves into the task
      asio::co_spawn(executor, serve(std::move(*connection)), asio::detached);
    }
  }

  std::vector<std::unique_ptr<test::AsyncRunner>> runners_;
  std::vector<std::unique_ptr<quic::Server>> servers_;
  std::mutex mutex_;
  std::vector<quic::Connection> accepted_;
};

awaitable<quic::Connection> connect_to(udp::endpoint remote, bool route_sized) {
  auto config = test::pinned_client_config(test::certificate_pin(test::relay_certificate().certificate));
  config.transport.route_sized_datagrams = route_sized;
  auto connected = co_await quic::connect(remote, config);
  if (!connected.ok()) throw std::runtime_error("connect: " + connected.failure().error.chain_text());
  co_return std::move(connected).connection();
}

awaitable<std::string> round_trip(quic::Connection client, std::string text) {
  auto stream = co_await client.open_bidi();
  if (!stream.ok()) co_return "open: " + stream.error().message();
  if (Status sent = co_await stream->write(asio::buffer(text), true); !sent.ok()) co_return "write: " + sent.error().message();
  auto answer = co_await stream->read_to_end(1024);
  if (!answer.ok()) co_return "read: " + answer.error().message();
  co_return std::string(answer->begin(), answer->end());
}

awaitable<Status> move_port(quic::Connection client, How how) {
  Status moved = co_await client.change_local_port(how);
  co_return moved;
}

TEST(QuicMigration, ConnectionsGoOnAfterTheirClientMovedPortsWhicheverLoopTheyLand) {
  // With four loops, that six moves all land on the connection's own loop is 1 in 4096.
  struct Case {
    const char* name;
    std::size_t loops;
    How how;
  };
  const Case cases[] = {
      {"one loop, NAT rebinding", 1, How::NatRebinding},
      {"one loop, migration", 1, How::Migration},
      {"four loops, NAT rebinding", 4, How::NatRebinding},
      {"four loops, migration", 4, How::Migration},
  };
  // Network-sized datagrams, as between hosts, and the loopback route's 64 KiB: there a path
  // change once stalled now and then, when the answers to its challenges, padded to the whole
  // datagram, filled the congestion window and their acknowledgements went to the old port.
  for (const bool route_sized : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (route_sized ? ", 64 KiB datagrams" : ", network-sized datagrams"));
    EchoGroup group(c.loops, route_sized);
    test::AsyncRunner client_runner(1);
    auto client = client_runner.run(connect_to(group.endpoint(), route_sized));
    ASSERT_EQ(client_runner.run(round_trip(client, "first")), "echo:first");

    for (int move = 0; move < kMoves; ++move) {
      SCOPED_TRACE("move " + std::to_string(move));
      const std::uint16_t before = client.local_endpoint().port();
      Status moved = client_runner.run(move_port(client, c.how));
      ASSERT_TRUE(moved.ok()) << moved.error().chain_text();
      // The fresh socket is bound while the old one is still open: another port.
      EXPECT_NE(client.local_endpoint().port(), before);
      const std::string text = "after move " + std::to_string(move);
      EXPECT_EQ(client_runner.run(round_trip(client, text), 10s), "echo:" + text);
      // The answer came to the new port: the server sends there now, and says so once the new
      // path is validated (packets of the validation may still go to the old port until then).
      auto accepted = group.accepted();
      ASSERT_EQ(accepted.size(), 1u);
      const auto settled = std::chrono::steady_clock::now() + 5s;
      while (accepted.front().remote_endpoint().port() != client.local_endpoint().port() &&
             std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(accepted.front().remote_endpoint().port(), client.local_endpoint().port());
    }
    EXPECT_FALSE(client.close_reason().has_value()) << client.close_reason()->text();
    client.close(0, "");
  }
}

TEST(QuicMigration, ServerConnectionsCannotMovePorts) {
  EchoGroup group(2, true);
  test::AsyncRunner client_runner(1);
  auto client = client_runner.run(connect_to(group.endpoint(), true));
  ASSERT_EQ(client_runner.run(round_trip(client, "x")), "echo:x");
  auto accepted = group.accepted();
  ASSERT_EQ(accepted.size(), 1u);
  Status moved = client_runner.run(move_port(accepted.front(), How::NatRebinding));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "only a client connection can move to another local port");
  EXPECT_EQ(client_runner.run(round_trip(client, "y")), "echo:y");
  client.close(0, "");
}

// A NAT between a client and the server, on loopback: the client's datagrams leave from the
// NAT's first upstream port; after flap() one goes out from a second port, then a few from the
// first again (a binding that changed and datagrams reordered behind the change), and the rest
// from the second. Answers reach the client from whichever port they came to.
class FlappingNat {
 public:
  explicit FlappingNat(udp::endpoint server)
      : server_(server),
        inside_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        first_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        second_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        thread_([this] { run(); }) {}
  ~FlappingNat() {
    stop_ = true;
    thread_.join();
  }
  udp::endpoint endpoint() const { return inside_.local_endpoint(); }
  void flap() { flapped_ = true; }

 private:
  void run() {
    std::vector<std::uint8_t> buffer(65536);
    udp::endpoint client, from;
    int sent_after_flap = 0;
    while (!stop_) {
      pollfd fds[3] = {{inside_.native_handle(), POLLIN, 0}, {first_.native_handle(), POLLIN, 0},
                       {second_.native_handle(), POLLIN, 0}};
      if (::poll(fds, 3, 20) <= 0) continue;
      boost::system::error_code ec;
      if (fds[0].revents & POLLIN) {
        const std::size_t n = inside_.receive_from(asio::buffer(buffer), client, 0, ec);
        if (ec) continue;
        // After the flap: the first from the second port; then from the first again until a
        // datagram smaller than a padded probe went (one carrying stream data or acknowledgements,
        // which the server takes as the client's return, not as a probe); the rest from the second.
        udp::socket* out = &first_;
        if (flapped_) {
          out = (sent_after_flap == 0 || returned_) ? &second_ : &first_;
          if (sent_after_flap++ > 0 && n < 1200) returned_ = true;
        }
        out->send_to(asio::buffer(buffer.data(), n), server_, 0, ec);
      }
      for (udp::socket* upstream : {&first_, &second_}) {
        if (!(fds[upstream == &first_ ? 1 : 2].revents & POLLIN)) continue;
        const std::size_t n = upstream->receive_from(asio::buffer(buffer), from, 0, ec);
        if (!ec && client.port() != 0) inside_.send_to(asio::buffer(buffer.data(), n), client, 0, ec);
      }
    }
  }

  asio::io_context io_;
  udp::endpoint server_;
  udp::socket inside_, first_, second_;
  std::atomic<bool> stop_{false}, flapped_{false};
  bool returned_ = false;  // on the NAT's thread
  std::thread thread_;
};

// A datagram from the client's old address while the server validates its new one takes the old
// path up again; the QUIC library once aborted the process there (path MTU discovery is off where
// the route's datagram size is known, as on loopback, and it asserted that it was on).
TEST(QuicMigration, ADatagramFromTheOldAddressDuringValidationIsTakenInStride) {
  for (const bool route_sized : {true, false}) {
    SCOPED_TRACE(route_sized ? "64 KiB datagrams" : "network-sized datagrams");
    EchoGroup group(1, route_sized);
    FlappingNat nat(group.endpoint());
    test::AsyncRunner client_runner(1);
    auto client = client_runner.run(connect_to(nat.endpoint(), route_sized));
    ASSERT_EQ(client_runner.run(round_trip(client, "before")), "echo:before");
    nat.flap();
    for (int i = 0; i < 3; ++i) {
      const std::string text = "after the flap " + std::to_string(i);
      EXPECT_EQ(client_runner.run(round_trip(client, text), 10s), "echo:" + text);
    }
    EXPECT_FALSE(client.close_reason().has_value()) << client.close_reason()->text();
    client.close(0, "");
  }
}

// A short-header datagram for a connection id no loop knows, from a socket of its own (so from a
// port of its own, steered to any of the sockets); the answer's size, 0 when none came in time.
std::size_t answer_to_unknown_id(const udp::endpoint& server, std::mt19937& random) {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<std::uint8_t> packet(200);
  for (auto& byte : packet) byte = static_cast<std::uint8_t>(random());
  packet[0] = 0x40 | (packet[0] & 0x3f);  // short header, fixed bit set
  socket.send_to(asio::buffer(packet), server);
  pollfd fd{socket.native_handle(), POLLIN, 0};
  if (::poll(&fd, 1, 2000) != 1) return 0;
  std::vector<std::uint8_t> answer(2048);
  udp::endpoint from;
  return socket.receive_from(asio::buffer(answer), from);
}

TEST(QuicMigration, UnknownConnectionIdsAreResetWhicheverLoopTheyReach) {
  EchoGroup group(4, true);
  std::mt19937 random(std::random_device{}());
  // Sixteen source ports: every one of the four sockets is reached with near certainty.
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    std::size_t size = answer_to_unknown_id(group.endpoint(), random);
    EXPECT_GT(size, 0u);
    EXPECT_LT(size, 200u);  // a reset is smaller than what it answers, so it cannot loop
  }
}

// Linux may give a socket that sets SO_REUSEPORT, bound to port 0, a port that another such
// socket of the same user holds: two relays or test servers started at once would then split
// each other's datagrams (seen as stray stateless resets and connections accepted twice).
TEST(QuicMigration, GroupsBoundToPortZeroNeverShareAPort) {
  test::AsyncRunner runner(1);
  const std::vector<asio::any_io_executor> executors(2, runner.executor());
  quic::ServerConfig config;
  config.certificate_file = test::relay_certificate().certificate;
  config.key_file = test::relay_certificate().key;
  std::set<std::uint16_t> ports;
  std::vector<std::vector<std::unique_ptr<quic::Server>>> groups;
  // Without the care, 13 to 21 of a thousand groups got a port that an earlier one held.
  for (int i = 0; i < 1000; ++i) {
    auto group = quic::Server::bind_group(executors, {asio::ip::address_v4::loopback(), 0}, config);
    ASSERT_TRUE(group.ok()) << group.error().chain_text();
    const std::uint16_t port = group->front()->local_endpoint().port();
    EXPECT_EQ(group->back()->local_endpoint().port(), port);
    EXPECT_TRUE(ports.insert(port).second) << "port " << port << " given to two groups";
    groups.push_back(std::move(*group));
  }
  for (auto& group : groups) {
    for (auto& server : group) server->close();
  }
}

}  // namespace
}  // namespace tevla
