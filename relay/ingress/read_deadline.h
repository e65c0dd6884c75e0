// A deadline for the reads of one visitor connection, cheap to move: arm() and disarm() only
// store a time, and the one timer behind it is reset only when a deadline comes earlier than
// the time it waits for. When an armed deadline passes, the read bound to slot() is cancelled
// (and expired() stays true, so a read started later fails at once).
//
// watch() does the waiting; run it beside the reads, on the same strand, and cancel it (the
// losing side of an `||`) when the reads are done. Not thread-safe: everything on that strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace tevla::relay {

class ReadDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReadDeadline(boost::asio::any_io_executor executor);
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;

  void arm(Clock::time_point due);
  void disarm();
  bool armed() const { return due_ != Clock::time_point::max(); }
  // The armed deadline passed (cleared by the next arm() or disarm()).
  bool expired() const { return expired_; }

  // For the one read at a time that the deadline cancels.
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  boost::asio::awaitable<void> watch();

 private:
  boost::asio::steady_timer timer_;
  boost::asio::cancellation_signal signal_;
  Clock::time_point due_ = Clock::time_point::max();
  Clock::time_point waiting_for_ = Clock::time_point::max();  // what the timer waits for now
  bool expired_ = false;
};

}  // namespace tevla::relay
