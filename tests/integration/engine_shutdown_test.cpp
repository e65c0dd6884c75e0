// The shutdown signal: waits, sleeps and the console-signal listener (in a forked child, since it
// changes process-wide signal dispositions and the second signal must end the process).
#include "client/shutdown.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

namespace tevla {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run_on_pool(asio::io_context& ioc, asio::awaitable<T> body) {
  auto done = asio::co_spawn(ioc, std::move(body), asio::use_future);
  std::thread helper([&] { ioc.run(); });
  ioc.run();
  helper.join();
  return done.get();
}

TEST(ShutdownSignal, WaitEndsOnRaiseFromAnotherThreadAndAtOnceAfterwards) {
  asio::io_context ioc;
  ShutdownSender sender;
  ShutdownSignal signal = sender.subscribe();
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    sender.raise();
  });
  run_on_pool(ioc, [](ShutdownSignal s) -> asio::awaitable<int> {
    co_await wait_for_shutdown(s);
    EXPECT_TRUE(s.fired());
    co_await wait_for_shutdown(s);  // already raised: completes at once
    co_return 0;
  }(signal));
  raiser.join();
}

TEST(ShutdownSignal, SenderGoneEndsTheWait) {
  asio::io_context ioc;
  auto sender = std::make_unique<ShutdownSender>();
  ShutdownSignal signal = sender->subscribe();
  std::thread dropper([&] {
    std::this_thread::sleep_for(20ms);
    sender.reset();
  });
  run_on_pool(ioc, [](ShutdownSignal s) -> asio::awaitable<int> {
    co_await wait_for_shutdown(s);
    co_return 0;
  }(signal));
  dropper.join();
  EXPECT_TRUE(signal.fired());
}

TEST(ShutdownSignal, SleepAnswersWhichCameFirst) {
  struct Case {
    const char* name;
    bool raise_before;
    std::chrono::milliseconds raise_after;  // zero: never
    std::chrono::milliseconds sleep;
    bool expect_shutdown;
  };
  const Case cases[] = {
      {"timer fires", false, 0ms, 20ms, false},
      {"raised during the sleep", false, 30ms, 10s, true},
      {"raised before the sleep", true, 0ms, 10s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    ShutdownSender sender;
    if (c.raise_before) sender.raise();
    std::thread raiser([&] {
      if (c.raise_after > 0ms) {
        std::this_thread::sleep_for(c.raise_after);
        sender.raise();
      }
    });
    const auto start = std::chrono::steady_clock::now();
    bool shutdown = run_on_pool(ioc, sleep_or_shutdown(sender.subscribe(), c.sleep));
    raiser.join();
    EXPECT_EQ(shutdown, c.expect_shutdown);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(ShutdownSignal, ManyCancelledWaitsLeaveNothingParked) {
  // Each wait loses a race against a zero timer; a raise afterwards must still wake a new waiter.
  asio::io_context ioc;
  ShutdownSender sender;
  ShutdownSignal signal = sender.subscribe();
  run_on_pool(ioc, [](ShutdownSignal s) -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 1000; ++i) {
      asio::steady_timer timer(ex, 0ms);
      auto winner = co_await (timer.async_wait(asio::use_awaitable) || wait_for_shutdown(s));
      EXPECT_EQ(winner.index(), 0u);
    }
    co_return 0;
  }(signal));
  std::thread raiser([&] {
    std::this_thread::sleep_for(20ms);
    sender.raise();
  });
  asio::io_context again;
  run_on_pool(again, [](ShutdownSignal s) -> asio::awaitable<int> {
    co_await wait_for_shutdown(s);
    co_return 0;
  }(signal));
  raiser.join();
}

// In a child: start the listener, deliver `signo`, report that the flag rose, then deliver it
// again. The second delivery must end the child through the default disposition.
void expect_one_event_then_default(int signo) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    asio::io_context ioc;
    ShutdownSignal signal = spawn_shutdown_listener(ioc.get_executor());
    asio::co_spawn(ioc, [](ShutdownSignal s, int fd, int sig) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer settle(ex, 50ms);  // let the listener register
      co_await settle.async_wait(asio::use_awaitable);
      ::kill(::getpid(), sig);
      co_await wait_for_shutdown(s);
      (void)!::write(fd, "F", 1);
      // The listener removed its handlers before raising the flag.
      ::kill(::getpid(), sig);
      asio::steady_timer grace(ex, 5s);
      co_await grace.async_wait(asio::use_awaitable);
      (void)!::write(fd, "S", 1);  // still alive: the second signal was swallowed
    }(signal, report[1], signo), asio::detached);
    ioc.run();
    _exit(3);
  }
  close(report[1]);
  char buf[4] = {};
  ssize_t n = read(report[0], buf, sizeof buf);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(buf[0], 'F');
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), signo);
}

TEST(ShutdownListener, EachConsoleSignalRaisesOnceThenTheNextEndsTheProcess) {
  for (int signo : {SIGINT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(signo);
    expect_one_event_then_default(signo);
  }
}

}  // namespace
}  // namespace tevla
