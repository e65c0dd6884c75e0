// A scriptable relay for tests: a real QUIC server (the build's relay certificate, which the
// client pins) on 127.0.0.1 port 0. Each accepted connection runs the test's script, a coroutine
// that decides what the relay does: answer Authenticate with any message or raw bytes, late or
// never; open visitor streams with raw bytes and read the answer; send notices on
// unidirectional streams; answer Disconnect or not; close with any code; go silent.
//
// Threads: the relay runs on the executor it was started on; its record of received
// Authenticate messages is guarded by a mutex and may be read from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/protocol/message.h"
#include "common/quic/connection.h"
#include "common/quic/server.h"

namespace tevla::testing {

class FakeRelay;

// One client connection as the script sees it. Messages are taken by value: GCC 12 destroys a
// temporary bound to a reference parameter inside a co_await expression twice.
class RelaySession {
 public:
  RelaySession(quic::Connection connection, int index, FakeRelay* relay)
      : connection_(std::move(connection)), index_(index), relay_(relay) {}

  int index() const { return index_; }  // 0 for the first connection the relay accepted
  quic::Connection& connection() { return connection_; }

  // Takes the control stream and reads Authenticate (recorded in the relay).
  boost::asio::awaitable<Result<protocol::Authenticate>> read_authenticate();
  // Answers on the control stream and finishes it.
  boost::asio::awaitable<Status> answer(protocol::Message message);
  boost::asio::awaitable<Status> answer_raw(std::string_view bytes);
  // Reads Authenticate and answers AuthSuccess in one go.
  boost::asio::awaitable<Status> accept(protocol::AuthSuccess success);

  // Opens a visitor stream, writes `request` (finishing when `finish`), reads the answer to its
  // end (at most `limit` bytes).
  boost::asio::awaitable<Result<std::string>> visit(std::string_view request, bool finish = true,
                                                     std::size_t limit = 64 * 1024 * 1024);
  // A relay notice on a unidirectional stream: raw bytes, finished unless `finish` is false (the
  // stream then stays open, neither finished nor reset, as long as the session).
  boost::asio::awaitable<Status> notice_raw(std::string_view bytes, bool finish = true);
  boost::asio::awaitable<Status> notice(protocol::Message message);

  // Waits for the client's Disconnect on a new stream; answers with `reply` (raw bytes) unless
  // it is none. Gives the tunnel id the client sent.
  boost::asio::awaitable<Result<std::string>> expect_disconnect(std::optional<std::string> reply);

  void close(std::uint64_t code, std::string_view reason) { connection_.close(code, reason); }
  // Waits until the client (or anyone) closed the connection.
  boost::asio::awaitable<quic::CloseReason> closed() { return connection_.closed(); }
  // Does nothing for `duration` (a silent relay).
  boost::asio::awaitable<void> idle(std::chrono::milliseconds duration);

 private:
  quic::Connection connection_;
  quic::Stream control_;
  std::vector<quic::Stream> unfinished_notices_;
  int index_;
  FakeRelay* relay_;
};

using RelayScript = std::function<boost::asio::awaitable<void>(RelaySession&)>;

class FakeRelay {
 public:
  // Binds 127.0.0.1:0 with the build's relay certificate and serves every connection with
  // `script`. `certificate_file`/`key_file` empty: the build's default relay pair.
  static Result<std::unique_ptr<FakeRelay>> start(boost::asio::any_io_executor executor, RelayScript script,
                                                  std::string certificate_file = {}, std::string key_file = {});
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  boost::asio::ip::udp::endpoint endpoint() const;
  std::string server_text() const;  // "127.0.0.1:PORT"
  // Stops accepting and closes every connection still served (code 0, "relay stopped"), so that
  // each script's pending operation fails and the script ends. Later connections are closed at once.
  void stop();

  std::vector<protocol::Authenticate> authenticates() const;
  int sessions() const;

 private:
  friend class RelaySession;
  FakeRelay(std::unique_ptr<quic::Server> server, RelayScript script);
  boost::asio::awaitable<void> accept_loop();
  void record(protocol::Authenticate request);

  // The connections of the scripts still running, so that stop() can close them.
  struct LiveSessions {
    std::mutex mutex;
    std::set<quic::Connection*> connections;
    bool stopped = false;
  };

  std::unique_ptr<quic::Server> server_;
  RelayScript script_;
  std::shared_ptr<LiveSessions> live_ = std::make_shared<LiveSessions>();
  mutable std::mutex mutex_;
  std::vector<protocol::Authenticate> authenticates_;
  int sessions_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// An AuthSuccess with the given name, id "tid-<name>" and address "http://<name>.localhost".
protocol::AuthSuccess auth_success(std::string subdomain);

}  // namespace tevla::testing
