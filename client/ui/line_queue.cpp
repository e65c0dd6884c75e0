#include "client/ui/line_queue.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "client/ui/stderr_writer.h"

namespace tevla::ui {

namespace asio = boost::asio;

namespace {
// After each write the writer rests this long (less when the queue is half full) before it
// writes again: a steady stream of lines costs one write and one wake-up per rest instead of
// per line, and a line still shows within a fiftieth of a second. With a 5 ms rest the writer's
// wake-ups alone cost a one-connection tunnel about 6 % of its requests per second.
constexpr auto kRest = std::chrono::milliseconds(20);
}  // namespace

LineQueue::LineQueue(std::size_t capacity, bool console)
    : capacity_(capacity), console_(console), writer_([this] { write_lines(); }) {}

LineQueue::~LineQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

bool LineQueue::try_push(RequestLineReport& report) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return true;
    if (lines_.size() >= capacity_) return false;
    lines_.push_back(std::move(report));
    // A resting writer is left alone until the queue is half full.
    if (!writer_waiting_ && lines_.size() != capacity_ / 2) return true;
  }
  wake_.notify_one();
  return true;
}

void LineQueue::finish() {
  std::deque<std::function<void()>> resume;
  {
    std::unique_lock lock(mutex_);
    finished_ = true;
    resume = std::exchange(waiting_, {});
    wake_.notify_one();
    written_.wait(lock, [this] { return lines_.empty() && !writing_; });
  }
  for (auto& waiter : resume) waiter();  // their lines are dropped now
}

asio::awaitable<void> LineQueue::print(RequestLineReport report) {
  while (!try_push(report)) {
    // Full: wait until the writer took a line, then try again.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          // Tracked: the runtime keeps running while a producer waits on this thread's writes.
          auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> resume = [shared, ex] { asio::post(ex, std::move(*shared)); };
          std::lock_guard lock(mutex_);
          if (lines_.size() >= capacity_) {
            waiting_.push_back(std::move(resume));
          } else {
            resume();  // room already
          }
        },
        asio::use_awaitable);
  }
}

void LineQueue::write_lines() {
  std::unique_lock lock(mutex_);
  std::vector<RequestLineReport> batch;
  std::string text;
  for (;;) {
    writer_waiting_ = true;
    wake_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
    writer_waiting_ = false;
    if (lines_.empty()) return;  // stopping, and all written
    // What queued up meanwhile goes out in one write; both vectors keep their capacity.
    batch.swap(lines_);
    auto resume = std::exchange(waiting_, {});
    writing_ = true;
    lock.unlock();
    for (auto& waiter : resume) waiter();
    text.clear();
    append_request_lines(batch, console_, text);
    batch.clear();
    write_stderr(text);
    lock.lock();
    writing_ = false;
    written_.notify_all();
    wake_.wait_for(lock, kRest, [this] { return stopping_ || finished_ || lines_.size() >= capacity_ / 2; });
  }
}

}  // namespace tevla::ui
