// A deadline for the reads of one reader (a visitor connection, a notice reader), cheap to move:
// arm() and disarm() only store a time, and the one timer behind it is reset only when a
// deadline comes earlier than the time it waits for. When an armed deadline passes, the read
// bound to slot() is cancelled (and expired() stays true, so a read started later fails at once).
//
// The timer waits only while a deadline is armed (a wait may outlive the deadline, holding the
// shared state, not the object); the read bound to slot() must be over before the deadline is
// destroyed. Not thread-safe: use it, and run the reads, on the strand given.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace tevla::io {

class ReadDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReadDeadline(boost::asio::any_io_executor strand);
  ~ReadDeadline();
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;

  void arm(Clock::time_point due);
  void disarm();
  bool armed() const;
  // The armed deadline passed (cleared by the next arm() or disarm()).
  bool expired() const;

  // For the one read at a time that the deadline cancels.
  boost::asio::cancellation_slot slot();

 private:
  struct State;
  static void wait(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;  // shared with the timer's pending wait, which may outlive us
};

}  // namespace tevla::io
