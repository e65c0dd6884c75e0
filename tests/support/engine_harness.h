// Runs the tunnel engine in-process against a FakeRelay and a real local TCP service, with
// standard error captured, the shutdown signal in the test's hand and the back-off's sleep
// recorded instead of waited. One harness per test; not thread-safe itself. Destroying it stops
// the relay and waits until every task has ended by itself (a test fails when some never do).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/shutdown.h"
#include "client/tunnel/options.h"
#include "client/tunnel/run_loop.h"
#include "tests/support/fake_relay.h"

namespace tevla::testing {

// Redirects file descriptor 2 into a temporary file while alive.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text();  // everything written so far
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

 private:
  int saved_ = -1;
  int file_ = -1;
};

// A local HTTP service on 127.0.0.1 (or ::1) port 0: reads a request head, answers `response`
// and closes. `echo` instead copies every byte back until the visitor finishes, then closes.
class LocalService {
 public:
  enum class Mode { Answer, Echo };
  LocalService(boost::asio::io_context& ioc, Mode mode, std::string response = {},
               boost::asio::ip::address address = boost::asio::ip::address_v4::loopback());
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<int>> counter_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& connections_ = *counter_;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
std::uint16_t unused_local_port();

struct EngineRun {
  Result<TunnelRunEnd> end = TunnelRunEnd{};
  std::string stderr_text;
  std::vector<std::chrono::seconds> backoff_delays;
};

class EngineHarness {
 public:
  EngineHarness();
  ~EngineHarness();

  boost::asio::io_context& io() { return ioc_; }
  // Starts the relay with `script`; the options' server points at it.
  FakeRelay& start_relay(RelayScript script);
  TunnelOptions options(std::uint16_t local_port);
  // The test's Ctrl+C.
  void press_ctrl_c() { sender_.raise(); }
  TunnelRunHooks& hooks() { return hooks_; }
  // Raised by the back-off's sleep after this many waits (0: never), to stop a run.
  void ctrl_c_at_backoff(int n) { ctrl_c_at_backoff_ = n; }

  // Runs run_tunnel_to_end on a strand and waits for it (at most `limit`).
  EngineRun run(TunnelOptions options, std::chrono::seconds limit = std::chrono::seconds(40));

 private:
  static constexpr std::chrono::seconds kTaskDrainLimit{20};

  boost::asio::io_context ioc_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex idle_mutex_;
  std::condition_variable idle_;
  std::size_t threads_done_ = 0;
  std::unique_ptr<FakeRelay> relay_;
  ShutdownSender sender_;
  TunnelRunHooks hooks_;
  std::mutex delays_mutex_;
  std::vector<std::chrono::seconds> delays_;
  int ctrl_c_at_backoff_ = 0;
};

// Lines of `text` without those holding a request line's "[HH:MM:SS]" stamp.
std::string without_request_lines(const std::string& text);

}  // namespace tevla::testing
