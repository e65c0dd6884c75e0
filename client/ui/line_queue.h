// A bounded queue of request lines written to standard error by a thread of its own, so a
// terminal that does not keep up never blocks the runtime's threads (and with them the
// tunnel): a line may wait, and a producer waits with it once `capacity` lines are queued,
// but the memory held stays bounded. The writer thread also makes the lines' text from the
// reports, so the runtime's thread only hands a report over. Lines go out in batches: after a
// write the writer rests a few tens of milliseconds, so a steady stream of lines does not wake
// it once per line.
//
// Threads: print() may be called from any executor, by any number of coroutines; a waiting
// print() resumes on its own executor. Destroying the queue writes what is still queued, then
// joins the writer thread; nobody may be inside print() by then (holders of a shared_ptr
// typically own it).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "client/ui/request_line.h"

namespace tevla::ui {

class LineQueue {
 public:
  // `console`: standard error is a terminal, whose width the lines follow.
  LineQueue(std::size_t capacity, bool console);
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues the line of `report`; waits while the queue is full.
  boost::asio::awaitable<void> print(RequestLineReport report);
  // Queues `report` (moved from) if there is room now and returns true; else leaves it as it was.
  // After finish() a report is dropped and true returned.
  bool try_push(RequestLineReport& report);
  // Writes the lines queued so far at once and drops those that come later, so that what the
  // terminal shows next (the end of a session) follows the last line. Blocks until they are out,
  // as a write to standard error would.
  void finish();

 private:
  void write_lines();

  const std::size_t capacity_;
  const bool console_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<RequestLineReport> lines_;
  std::deque<std::function<void()>> waiting_;  // producers to resume once the writer made room
  bool stopping_ = false;
  bool finished_ = false;        // finish() was called: no more lines
  bool writing_ = false;         // the writer is writing a batch it took
  bool writer_waiting_ = false;  // the writer waits for lines (not resting after a write)
  std::condition_variable written_;  // the writer wrote a batch
  std::thread writer_;
};

}  // namespace tevla::ui
