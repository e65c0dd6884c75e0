// The shutdown signal: a process-internal flag, raised at most once, that any number of waiters
// watch (session event loop, reconnect back-off, inspector, sign-in wait).
//
// `ShutdownSignal` is a cheap, copyable receiver. `ShutdownSender` is the single sending side;
// destroying it without raising counts as "gone", which every waiter also treats as a shutdown.
// Both are thread-safe: the flag lives under one mutex in shared state that outlives them all.
//
// `spawn_shutdown_listener` turns SIGINT, SIGHUP and SIGTERM into the flag. It handles exactly one
// event: after it the handlers are removed (default disposition restored), so a second Ctrl+C ends
// the process at once even while a graceful shutdown is still running.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace tevla {

namespace shutdown_detail {
struct State;
}

class ShutdownSignal {
 public:
  // True once the flag is raised or the sender is gone.
  bool fired() const;

 private:
  friend class ShutdownSender;
  friend boost::asio::awaitable<void> wait_for_shutdown(ShutdownSignal signal);
  explicit ShutdownSignal(std::shared_ptr<shutdown_detail::State> state) : state_(std::move(state)) {}
  std::shared_ptr<shutdown_detail::State> state_;
};

class ShutdownSender {
 public:
  ShutdownSender();
  ~ShutdownSender();
  ShutdownSender(ShutdownSender&&) noexcept;
  ShutdownSender& operator=(ShutdownSender&&) = delete;
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;

  ShutdownSignal subscribe() const { return ShutdownSignal(state_); }
  // Raises the flag: every current and later wait completes. Idempotent.
  void raise();

 private:
  std::shared_ptr<shutdown_detail::State> state_;
};

// Completes when the flag is raised (at once when it already is) or the sender is gone.
// Cancellable (per-operation cancellation), so it can lose an awaitable-operator race.
boost::asio::awaitable<void> wait_for_shutdown(ShutdownSignal signal);

// Waits for `duration` or the shutdown, whichever comes first: true when the shutdown came first.
boost::asio::awaitable<bool> sleep_or_shutdown(ShutdownSignal signal, std::chrono::steady_clock::duration duration);

// Creates a flag, spawns the console-signal watcher that owns its sender as a detached task on
// `executor`, and returns the first receiver.
ShutdownSignal spawn_shutdown_listener(const boost::asio::any_io_executor& executor);

}  // namespace tevla
