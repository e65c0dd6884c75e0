// Long runs through the tunnel engine: many forwarded connections one after another must leave no
// file descriptor behind (and, in the sanitizer tree, no memory: LeakSanitizer checks at exit).
#include <gtest/gtest.h>

#include <dirent.h>

#include <boost/asio.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/engine_harness.h"

namespace tevla::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kStreams = 10'000;

int open_descriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count - 1;  // the directory stream itself
}

// Forwarders release their sockets as their tasks end, a moment after the visitor has its answer.
int descriptors_settled_at_most(int expected, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int now = open_descriptors();
  while (now > expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    now = open_descriptors();
  }
  return now;
}

TEST(EngineReliability, ManyForwardedStreamsInARowLeaveNoDescriptorBehind) {
  const std::string hello = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string get = "GET / HTTP/1.0\r\nHost: app.localhost\r\n\r\n";
  EngineHarness h;
  LocalService local(h.io(), LocalService::Mode::Answer, hello);
  int answered = 0;
  std::string first_wrong;
  int during_run_after_warm_up = 0;
  int during_run_at_end = 0;
  h.start_relay([&](RelaySession& s) -> asio::awaitable<void> {
    (void)co_await s.accept(auth_success("app"));
    for (int i = 0; i < kStreams; ++i) {
      auto answer = co_await s.visit(get);
      if (answer.ok() && *answer == hello) {
        ++answered;
      } else if (first_wrong.empty()) {
        first_wrong = answer.ok() ? *answer : answer.error().message();
      }
      if (i == 99) during_run_after_warm_up = open_descriptors();
    }
    // The session's own descriptors (its UDP socket) are still open here.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int wait = 0; wait < 150 && open_descriptors() > during_run_after_warm_up; ++wait) {
      pause.expires_after(20ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    during_run_at_end = open_descriptors();
    h.press_ctrl_c();
    (void)co_await s.expect_disconnect(protocol::serialize_message(protocol::DisconnectAck{}));
  });
  TunnelOptions options = h.options(local.port());
  options.log_requests = false;
  const int before = open_descriptors();
  EngineRun run = h.run(options, 120s);
  ASSERT_TRUE(run.end.ok()) << run.end.error().message();
  EXPECT_EQ(answered, kStreams) << first_wrong;
  EXPECT_EQ(local.connections(), kStreams);
  EXPECT_LE(during_run_at_end, during_run_after_warm_up) << "descriptors grew while streams were forwarded";
  EXPECT_EQ(descriptors_settled_at_most(before, 5s), before) << "descriptors left after the run";
}

}  // namespace
}  // namespace tevla::testing
