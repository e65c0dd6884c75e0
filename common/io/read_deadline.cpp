#include "common/io/read_deadline.h"

namespace tevla::io {

namespace asio = boost::asio;

struct ReadDeadline::State {
  explicit State(asio::any_io_executor strand) : timer(std::move(strand)) {}
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  Clock::time_point due = Clock::time_point::max();
  // What the pending wait of the timer waits for; max() while none is pending.
  Clock::time_point waiting_for = Clock::time_point::max();
  bool expired = false;
  bool closed = false;
};

// The timer waits only while a deadline is armed: a wait for nothing would still reset the loop's
// timer (a system call when it is the loop's only one), once per connection.
ReadDeadline::ReadDeadline(asio::any_io_executor strand) : state_(std::make_shared<State>(std::move(strand))) {}

ReadDeadline::~ReadDeadline() {
  state_->closed = true;
  state_->timer.cancel();
}

// A plain handler rather than a coroutine: an idle connection keeps one small operation, not a
// coroutine frame.
void ReadDeadline::wait(std::shared_ptr<State> state) {
  state->waiting_for = state->due;
  state->timer.expires_at(state->due);
  State* raw = state.get();
  raw->timer.async_wait([state = std::move(state)](const boost::system::error_code& ec) mutable {
    if (state->closed) return;
    if (!ec && state->due != Clock::time_point::max() && Clock::now() >= state->due) {
      state->expired = true;
      state->due = Clock::time_point::max();
      state->signal.emit(asio::cancellation_type::all);
    }
    if (state->due == Clock::time_point::max()) {
      state->waiting_for = Clock::time_point::max();  // nothing armed: the next arm() starts a wait
      return;
    }
    wait(std::move(state));  // on time, early or moved earlier by arm(): wait for what is due now
  });
}

void ReadDeadline::arm(Clock::time_point due) {
  if (due == Clock::time_point::max()) {
    disarm();  // never: nothing to wait for
    return;
  }
  state_->due = due;
  state_->expired = false;
  if (state_->waiting_for == Clock::time_point::max()) {
    wait(state_);
    return;
  }
  // A later deadline is found by the wait in progress when it ends; only an earlier one needs
  // the timer moved.
  if (due < state_->waiting_for) {
    state_->waiting_for = due;
    state_->timer.expires_at(due);  // the pending wait ends (aborted) and waits again
  }
}

void ReadDeadline::disarm() {
  state_->due = Clock::time_point::max();
  state_->expired = false;
}

bool ReadDeadline::armed() const { return state_->due != Clock::time_point::max(); }
bool ReadDeadline::expired() const { return state_->expired; }
asio::cancellation_slot ReadDeadline::slot() { return state_->signal.slot(); }

}  // namespace tevla::io
