// The request log's channel: a bounded queue of `RecordSummary` values between the capture
// store (the sender) and the request-log writer (the receiver).
//
// `try_send` never waits: with the queue full or the receiver gone the summary is dropped.
// The channel closes when either end is destroyed; the receiver still gets every summary that
// was queued before the sender went, then end of channel.
//
// Threads: both ends are thread-safe and may live on different threads. The receiver blocks in
// `receive`, so it belongs on a thread of its own (the writer's), never on the runtime's workers.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "client/capture/record_summary.h"

namespace tevla {

inline constexpr std::size_t kExportChannelCapacity = 256;

namespace detail {
struct SummaryQueue;
}  // namespace detail

class SummarySender {
 public:
  SummarySender(SummarySender&&) noexcept = default;
  SummarySender& operator=(SummarySender&& other) noexcept;
  SummarySender(const SummarySender&) = delete;
  SummarySender& operator=(const SummarySender&) = delete;
  ~SummarySender();

  // False (and the summary dropped) when the queue is full or the receiver is gone.
  bool try_send(RecordSummary summary);

 private:
  friend struct SummaryChannel;
  explicit SummarySender(std::shared_ptr<detail::SummaryQueue> queue) : queue_(std::move(queue)) {}
  void close();
  std::shared_ptr<detail::SummaryQueue> queue_;
};

class SummaryReceiver {
 public:
  SummaryReceiver(SummaryReceiver&&) noexcept = default;
  SummaryReceiver& operator=(SummaryReceiver&& other) noexcept;
  SummaryReceiver(const SummaryReceiver&) = delete;
  SummaryReceiver& operator=(const SummaryReceiver&) = delete;
  ~SummaryReceiver();

  // The next summary, waiting for one; none once the sender is gone and the queue is empty.
  std::optional<RecordSummary> receive();

 private:
  friend struct SummaryChannel;
  explicit SummaryReceiver(std::shared_ptr<detail::SummaryQueue> queue) : queue_(std::move(queue)) {}
  void close();
  std::shared_ptr<detail::SummaryQueue> queue_;
};

struct SummaryChannel {
  SummarySender sender;
  SummaryReceiver receiver;

  static SummaryChannel make(std::size_t capacity = kExportChannelCapacity);
};

}  // namespace tevla
