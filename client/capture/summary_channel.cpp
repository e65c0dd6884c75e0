/*
 * A bounded queue carries summaries from one sender to one receiver, which share it by pointer so
 * either may go first. Sending never waits for space, while receiving blocks until a summary
 * arrives or the sender is gone. Closing an end sets its flag under the mutex and lets go of the
 * queue.
 */
#include "client/capture/summary_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tevla {

namespace detail {

struct SummaryQueue {
  explicit SummaryQueue(std::size_t capacity) : capacity(capacity) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<RecordSummary> queued;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

SummaryChannel SummaryChannel::make(std::size_t capacity) {
  auto queue = std::make_shared<detail::SummaryQueue>(capacity);
  return SummaryChannel{SummarySender(queue), SummaryReceiver(queue)};
}

void SummarySender::close() {
  // An end that was closed or moved from has no queue, so closing again does nothing.
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->sender_gone = true;
  }
  // Wakes a receiver waiting on an empty queue, which would otherwise never learn that the sender
  // has gone.
  queue_->ready.notify_all();
  queue_.reset();
}

SummarySender& SummarySender::operator=(SummarySender&& other) noexcept {
  if (this != &other) {
    // The queue held so far is closed first, so its receiver can finish instead of waiting for a
    // sender that was replaced.
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

SummarySender::~SummarySender() { close(); }

bool SummarySender::try_send(RecordSummary summary) {
  if (!queue_) return false;
  {
    std::lock_guard lock(queue_->mutex);
    // A full queue refuses the new summary and keeps the older ones; with capacity 0 every send is
    // refused.
    if (queue_->receiver_gone || queue_->queued.size() >= queue_->capacity) return false;
    queue_->queued.push_back(std::move(summary));
  }
  queue_->ready.notify_one();
  return true;
}

void SummaryReceiver::close() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    // Frees the waiting summaries now, as the sender may keep the queue itself alive much longer.
    queue_->queued.clear();
  }
  queue_.reset();
}

SummaryReceiver& SummaryReceiver::operator=(SummaryReceiver&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

SummaryReceiver::~SummaryReceiver() { close(); }

std::optional<RecordSummary> SummaryReceiver::receive() {
  if (!queue_) return std::nullopt;
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait(lock, [&] { return !queue_->queued.empty() || queue_->sender_gone; });
  // Empty after the wait means the sender is gone. Summaries queued before it closed are still
  // delivered first: with two left, two calls return them and the third returns none.
  if (queue_->queued.empty()) return std::nullopt;
  RecordSummary next = std::move(queue_->queued.front());
  queue_->queued.pop_front();
  return next;
}

}  // namespace tevla
