#include "client/shutdown.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/log.h"

namespace tevla {

namespace asio = boost::asio;

namespace shutdown_detail {

// Waiting handlers, each under an id so a cancelled wait can take its own back out. Raising
// posts every parked handler to the executor it came from.
struct State {
  std::mutex mutex;
  bool fired = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::pair<asio::any_io_executor, asio::any_completion_handler<void()>>> waiters;

  void fire() {
    decltype(waiters) woken;
    {
      std::lock_guard lock(mutex);
      if (fired) return;
      fired = true;
      woken.swap(waiters);
    }
    for (auto& [id, waiter] : woken) asio::post(waiter.first, std::move(waiter.second));
  }
};

namespace {

// Asio's own primitives (timers, channels) are not safe to touch from the raising thread, so the
// wait is a hand-made asynchronous operation whose only shared state sits under the mutex.
template <class Token>
auto async_wait_fired(std::shared_ptr<State> state, asio::any_io_executor io_executor, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [state = std::move(state), io_executor](auto handler) {
        auto executor = asio::any_io_executor(asio::get_associated_executor(handler, io_executor));
        std::unique_lock lock(state->mutex);
        if (state->fired) {
          lock.unlock();
          asio::post(executor, std::move(handler));
          return;
        }
        const std::uint64_t id = state->next_id++;
        // Wrap first: the wrapper takes the caller's cancellation slot for itself, and hands out
        // a slot of its own that receives what the caller emits.
        asio::any_completion_handler<void()> stored(std::move(handler));
        auto slot = stored.get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
            auto owner = weak.lock();
            if (!owner) return;
            std::unique_lock lock(owner->mutex);
            auto it = owner->waiters.find(id);
            if (it == owner->waiters.end()) return;
            auto waiter = std::move(it->second);
            owner->waiters.erase(it);
            lock.unlock();
            asio::post(waiter.first, std::move(waiter.second));
          });
        }
        state->waiters.emplace(id, std::pair{executor, std::move(stored)});
      },
      token);
}

}  // namespace
}  // namespace shutdown_detail

bool ShutdownSignal::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

ShutdownSender::ShutdownSender() : state_(std::make_shared<shutdown_detail::State>()) {}

ShutdownSender::ShutdownSender(ShutdownSender&& other) noexcept : state_(std::move(other.state_)) {}

ShutdownSender::~ShutdownSender() {
  if (state_) state_->fire();  // the sender being gone wakes every waiter too
}

void ShutdownSender::raise() { state_->fire(); }

asio::awaitable<void> wait_for_shutdown(ShutdownSignal signal) {
  co_await shutdown_detail::async_wait_fired(signal.state_, co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<bool> sleep_or_shutdown(ShutdownSignal signal, std::chrono::steady_clock::duration duration) {
  using namespace asio::experimental::awaitable_operators;
  if (signal.fired()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto winner = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || wait_for_shutdown(signal));
  co_return winner.index() == 1;
}

namespace {

constexpr std::string_view kLogTarget = "tevla::tunnel";

asio::awaitable<void> watch_console_signals(ShutdownSender sender) {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set console(ex);
  boost::system::error_code add_error;
  for (int signo : {SIGINT, SIGHUP, SIGTERM}) {
    boost::system::error_code ec;
    console.add(signo, ec);
    if (ec && !add_error) add_error = ec;
  }
  std::optional<asio::signal_set> ctrl_c;
  boost::system::error_code wait_error;
  if (!add_error) {
    auto [ec, signo] = co_await console.async_wait(asio::as_tuple(asio::use_awaitable));
    wait_error = ec;
    log::debug(kLogTarget, "console signal {}", signo);
  } else {
    log::debug(kLogTarget, "console signals not all registered ({}), watching Ctrl+C alone", add_error.message());
    ctrl_c.emplace(ex);
    ctrl_c->add(SIGINT, wait_error);
    if (!wait_error) {
      auto [ec, signo] = co_await ctrl_c->async_wait(asio::as_tuple(asio::use_awaitable));
      wait_error = ec;
    }
  }
  // Removing the last registration restores the default disposition, so the next Ctrl+C meets
  // the system's own handling and ends the process at once.
  boost::system::error_code ignored;
  console.clear(ignored);
  if (ctrl_c) ctrl_c->clear(ignored);
  if (wait_error) {
    // Nothing can be watched: raising would stop the run although nobody asked for it, so keep
    // the sender alive and the flag low for the rest of the process.
    log::debug(kLogTarget, "cannot watch console signals: {}", wait_error.message());
    static std::vector<ShutdownSender> kept_alive;
    static std::mutex kept_alive_mutex;
    std::lock_guard lock(kept_alive_mutex);
    kept_alive.push_back(std::move(sender));
    co_return;
  }
  sender.raise();
}

}  // namespace

ShutdownSignal spawn_shutdown_listener(const asio::any_io_executor& executor) {
  ShutdownSender sender;
  ShutdownSignal signal = sender.subscribe();
  asio::co_spawn(executor, watch_console_signals(std::move(sender)), asio::detached);
  return signal;
}

}  // namespace tevla
