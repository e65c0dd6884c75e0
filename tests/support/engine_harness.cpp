/*
 * Drives the tunnel engine inside the test process and collects what a run produced. The harness
 * owns an io_context served by three threads, on which the relay, the engine and any local service
 * given that context run as coroutines, while the test's own thread blocks in run(). A relay has
 * to be started before options() is called if the run is to reach it. The back-off hook and run()
 * share the recorded delays under a mutex. Teardown depends on its order: signal, relay, work
 * guard, threads, and the relay object last.
 */
#include "tests/support/engine_harness.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "common/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <sstream>

// GCC 12 reports a false -Wmismatched-new-delete for Asio coroutine frames it inlines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tevla::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

StderrCapture::StderrCapture() {
  char path[] = "/tmp/tevla-stderr-XXXXXX";
  file_ = mkstemp(path);
  // The name goes at once, but the file lives on until its last descriptor is closed, so nothing
  // is left in /tmp even if the test crashes.
  unlink(path);
  // Keeps a second descriptor for the real standard error, since dup2 below closes number 2 before
  // reusing it.
  saved_ = dup(STDERR_FILENO);
  dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  close(file_);
}

// Reads with pread and an offset of its own. file_ and descriptor 2 share one file position, so an
// ordinary read with a seek would move the place where the next message is written. For 5000 bytes
// the reads give 4096, then 904, then 0, which ends the loop.
std::string StderrCapture::text() {
  std::string out;
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(file_, buf, sizeof buf, offset);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

namespace {

asio::awaitable<void> serve_one(tcp::socket socket, LocalService::Mode mode, std::string response) {
  if (mode == LocalService::Mode::Echo) {
    char buf[8192];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // What was read is sent back before the error is looked at. The visitor's end of stream
      // arrives as an error and ends the loop.
      if (n > 0) co_await asio::async_write(socket, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
  } else {
    asio::streambuf head;
    // Waits for the blank line that ends a request head. The result is dropped, so the response is
    // attempted even when the visitor closed early.
    co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    co_await asio::async_write(socket, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// The loop ends at the first accept error, such as the one that closing the acceptor causes. The
// counter is shared, not referenced, so it stays valid for as long as the loop holds it.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, LocalService::Mode mode, std::string response,
                                  std::shared_ptr<std::atomic<int>> counter) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++*counter;
    // Served in a coroutine of its own with its own copy of the response, so a slow visitor does
    // not hold up the next accept.
    asio::co_spawn(acceptor.get_executor(), serve_one(std::move(socket), mode, response), asio::detached);
  }
}

}  // namespace

LocalService::LocalService(asio::io_context& ioc, Mode mode, std::string response, asio::ip::address address)
    : acceptor_(ioc, tcp::endpoint(address, 0)) {
  // The acceptor is bound and listening once constructed, so the port the system picked is known
  // here, and visitors can connect even before the loop first runs.
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ioc, accept_loop(acceptor_, mode, std::move(response), counter_), asio::detached);
}

// The probe is closed on return, so nothing reserves the port afterwards and another process could
// take it.
std::uint16_t unused_local_port() {
  asio::io_context ioc;
  tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

EngineHarness::EngineHarness() {
  // The engine's own diagnostics, on standard output, for reading a failed run.
  if (const char* want = std::getenv("TEVLA_TEST_LOG")) {
    if (auto filter = log::Filter::parse(want)) log::install(*filter, false);
  }
  // Without this guard, run() would return in each thread as soon as the context had no work,
  // possibly before the test started any.
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(ioc_.get_executor());
  for (int i = 0; i < 3; ++i) {
    threads_.emplace_back([this] {
      ioc_.run();
      std::lock_guard lock(idle_mutex_);
      ++threads_done_;
      idle_.notify_all();
    });
  }
  hooks_.shutdown = sender_.subscribe();
  hooks_.session.task_executor = ioc_.get_executor();
  hooks_.stdin_is_terminal = [] { return false; };
  // Stands in for the wait between reconnects: it notes the delay and returns at once, reporting
  // whether shutdown was signalled. With ctrl_c_at_backoff(2) the first call only records, and the
  // second raises the signal before fired() is read.
  hooks_.backoff_sleep = [this](ShutdownSignal shutdown, std::chrono::seconds delay) -> asio::awaitable<bool> {
    int count;
    {
      std::lock_guard lock(delays_mutex_);
      delays_.push_back(delay);
      count = static_cast<int>(delays_.size());
    }
    if (ctrl_c_at_backoff_ != 0 && count == ctrl_c_at_backoff_) sender_.raise();
    co_return shutdown.fired();
  };
}

// Ends the test the way a run ends: the relay closes what it still serves, and the runtime runs
// until every task has finished by itself. Stopping the context instead would strand coroutines
// parked on a connection, which hold that connection in turn and are never freed.
EngineHarness::~EngineHarness() {
  sender_.raise();
  if (relay_) relay_->stop();
  work_.reset();
  bool finished;
  {
    std::unique_lock lock(idle_mutex_);
    finished = idle_.wait_for(lock, kTaskDrainLimit, [&] { return threads_done_ == threads_.size(); });
  }
  if (!finished) {
    ADD_FAILURE() << "tasks still pending " << kTaskDrainLimit.count() << " s after the test";
    // Stopping the context makes run() return with tasks still pending, as otherwise the joins
    // below would block forever.
    ioc_.stop();
  }
  for (auto& thread : threads_) thread.join();
  // Released after the joins, when no thread is left that could run a coroutine using the relay.
  relay_.reset();
}

FakeRelay& EngineHarness::start_relay(RelayScript script) {
  auto relay = FakeRelay::start(ioc_.get_executor(), std::move(script));
  if (!relay.ok()) {
    fprintf(stderr, "fake relay: %s\n", relay.error().chain_text().c_str());
    // The function returns a reference, so without a relay there is nothing it could return.
    std::abort();
  }
  relay_ = std::move(*relay);
  return *relay_;
}

TunnelOptions EngineHarness::options(std::uint16_t local_port) {
  TunnelOptions options;
  options.server = relay_ ? relay_->server_text() : "127.0.0.1:9";
  options.api_key = "test-key";
  options.port = local_port;
  return options;
}

EngineRun EngineHarness::run(TunnelOptions options, std::chrono::seconds limit) {
  EngineRun result;
  StderrCapture capture;
  // Shared with the coroutine, because after a timeout run() may return while the engine is still
  // going and sets its result later.
  auto promise = std::make_shared<std::promise<Result<TunnelRunEnd>>>();
  auto done = promise->get_future();
  asio::co_spawn(asio::make_strand(ioc_),
                 [](TunnelOptions options, TunnelRunHooks hooks,
                    std::shared_ptr<std::promise<Result<TunnelRunEnd>>> promise) -> asio::awaitable<void> {
                   auto end = co_await run_tunnel_to_end(std::move(options), std::move(hooks));
                   promise->set_value(std::move(end));
                 }(std::move(options), hooks_, promise),
                 asio::detached);
  if (done.wait_for(limit) != std::future_status::ready) {
    result.end = Error("the run did not end in time");
    sender_.raise();
    // Gives the run up to 10 more seconds to react to the signal, so that its last messages still
    // land in the capture. The end reported stays the timeout error.
    done.wait_for(std::chrono::seconds(10));
  } else {
    result.end = done.get();
  }
  result.stderr_text = capture.text();
  std::lock_guard lock(delays_mutex_);
  // The list is not cleared between runs, so a second run on the same harness also returns the
  // delays of the first.
  result.backoff_delays = delays_;
  return result;
}

// A line such as "  [12:34:56] GET /" is dropped, while a stamp without exactly two spaces before
// it at the start of the line is kept. Kept lines get their newline back, so text that ended
// without one gains it.
std::string without_request_lines(const std::string& text) {
  static const std::regex stamp(R"(^  \[\d\d:\d\d:\d\d\] )");
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (!std::regex_search(line, stamp)) out += line + "\n";
  }
  return out;
}

}  // namespace tevla::testing
