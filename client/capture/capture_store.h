// `CaptureStore`: the run's store of captured exchanges, shared (std::shared_ptr) by the
// forwarders, the inspector and the request log for the whole tunnel run, across reconnections.
// It keeps the newest 50 records, hands ids out in the order exchanges are recorded, raises
// `version` on every push, and gives each new record's summary to the request log without
// waiting.
//
// Threads: every member is thread-safe. The records lock guards the ring, the sink lock the
// export sender; no operation holds both. The budget, ids and version are atomics. push builds
// the summary before taking the records lock and gives removed records' bytes back after it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/capture/byte_budget.h"
#include "client/capture/capture_record.h"
#include "client/capture/record_summary.h"
#include "client/capture/summary_channel.h"

namespace tevla {

inline constexpr std::size_t kCaptureStoreCapacity = 50;

class CaptureStore {
 public:
  // `inspector_off`: the store serves only the request-log export (small cap, no bodies kept).
  explicit CaptureStore(bool inspector_off);
  CaptureStore(const CaptureStore&) = delete;
  CaptureStore& operator=(const CaptureStore&) = delete;

  static std::shared_ptr<CaptureStore> create(bool inspector_off) {
    return std::make_shared<CaptureStore>(inspector_off);
  }

  // The next record id: 1, 2, 3, ... in the order callers ask.
  std::uint64_t take_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Stores `record` as the newest, dropping the oldest beyond 50 (their held bytes go back to the
  // budget), raises `version` and offers the summary to the export sender, if any.
  void push(CaptureRecord record);

  // An independent copy of the record with `id`, or none.
  std::optional<CaptureRecord> find(std::uint64_t id) const;

  // One summary per stored record, oldest first, taken under one hold of the records lock.
  std::vector<RecordSummary> snapshot() const;

  // Installs the request-log sender, dropping any installed before.
  void set_export_sink(SummarySender sender);

  // Reconciles the budget with what `record` holds, given that `reserved` bytes were reserved
  // for the buffers it was built from. When the extra charge for the request copy does not fit,
  // the record loses its copy.
  void settle_budget(CaptureRecord& record, std::uint64_t reserved);

  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }
  bool inspector_off() const { return inspector_off_; }
  const std::shared_ptr<ByteBudget>& budget() const { return budget_; }

 private:
  const bool inspector_off_;
  const std::shared_ptr<ByteBudget> budget_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::uint64_t> version_{0};

  mutable std::mutex records_mutex_;
  std::deque<CaptureRecord> records_;  // oldest first

  std::mutex sink_mutex_;
  std::optional<SummarySender> export_;
};

}  // namespace tevla
