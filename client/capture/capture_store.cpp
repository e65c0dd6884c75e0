/*
 * Holds the newest records in a ring and keeps the shared budget in step with them. A record's
 * bytes are first matched to its reservation by `settle_budget`; `push` later releases the same
 * `held_bytes` amount when the record is dropped, so a stored record must not change size.
 * Summaries are passed on without waiting for the log.
 */
#include "client/capture/capture_store.h"

#include <utility>

namespace tevla {

CaptureStore::CaptureStore(bool inspector_off)
    : inspector_off_(inspector_off), budget_(std::make_shared<ByteBudget>(kCaptureBudgetLimit)) {}

void CaptureStore::push(CaptureRecord record) {
  RecordSummary summary = summarize(record);
  std::uint64_t freed = 0;
  {
    // Removed records are destroyed after the lock is released: readers never wait for that.
    std::vector<CaptureRecord> removed;
    {
      std::lock_guard lock(records_mutex_);
      while (records_.size() >= kCaptureStoreCapacity) {
        // Measured before the move, which leaves the record's byte lists empty.
        freed += held_bytes(records_.front());
        removed.push_back(std::move(records_.front()));
        records_.pop_front();
      }
      records_.push_back(std::move(record));
    }
  }
  budget_->release(freed);
  version_.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(sink_mutex_);
  // A full queue or a closed receiver loses only this log entry; the record stays stored.
  if (export_) (void)export_->try_send(std::move(summary));
}

std::optional<CaptureRecord> CaptureStore::find(std::uint64_t id) const {
  std::lock_guard lock(records_mutex_);
  for (const CaptureRecord& record : records_) {
    if (record.id == id) return record;
  }
  return std::nullopt;
}

std::vector<RecordSummary> CaptureStore::snapshot() const {
  std::vector<RecordSummary> summaries;
  std::lock_guard lock(records_mutex_);
  summaries.reserve(records_.size());
  for (const CaptureRecord& record : records_) summaries.push_back(summarize(record));
  return summaries;
}

void CaptureStore::set_export_sink(SummarySender sender) {
  std::lock_guard lock(sink_mutex_);
  export_ = std::move(sender);
}

void CaptureStore::settle_budget(CaptureRecord& record, std::uint64_t reserved) {
  std::uint64_t held = held_bytes(record);
  // With 1500 bytes reserved, bodies of 800 and 400 and a copy of 1000 hold 2200, so 700 more are
  // needed. If they are refused, the copy goes, 1200 remain held and 300 are released.
  if (held > reserved && !budget_->reserve(held - reserved)) {
    record.request_copy.reset();
    held = held_bytes(record);
  }
  if (reserved > held) budget_->release(reserved - held);
}

}  // namespace tevla
