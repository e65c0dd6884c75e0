// libFuzzer target for build_record: the fuzzer's bytes become the two capture buffers of one
// exchange (request, then response), kept through the tee's rule with the inspector's cap and a
// small budget so that truncation and refusals are reached. Beyond "no crash, no sanitizer
// report" it traps when the record's accounting breaks: the budget must hold exactly the
// record's bytes after settle_budget, and give all of them back once the record leaves the store.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "client/capture/build_record.h"
#include "client/capture/capture_store.h"

namespace {

using namespace tevla;

void require(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Layout: one control byte (bits 0-2 the split point in sevenths, bit 3 keep bodies, bits 4-6
  // the read size, bit 7 a nearly full budget), then the request and response bytes.
  if (size < 2) return 0;
  const std::uint8_t control = data[0];
  const std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  const std::size_t split = rest.size() * (control & 0x07) / 7;
  const std::size_t read_size = 1 + ((control >> 4) & 0x07) * 37;
  const bool keep_bodies = (control & 0x08) != 0;

  CaptureStore store(!keep_bodies);
  // Part of the budget is taken so that refusals happen inside small inputs as well.
  const std::uint64_t headroom = (control & 0x80) ? 64 : rest.size() + 1;
  require(store.budget()->reserve(store.budget()->limit() - headroom));
  const std::uint64_t other_runs = store.budget()->used();

  CaptureBuffer request;
  CaptureBuffer response;
  const auto feed = [&](CaptureBuffer& buffer, std::span<const std::byte> bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += read_size) {
      keep_read(buffer, *store.budget(), true, bytes.subspan(at, std::min(read_size, bytes.size() - at)));
    }
    require(buffer.total == bytes.size());
  };
  feed(request, rest.first(split));
  feed(response, rest.subspan(split));
  const std::uint64_t reserved = request.bytes.size() + response.bytes.size();
  require(store.budget()->used() == other_runs + reserved);

  CaptureRecord record = build_record(store.take_id(), CaptureTime{}, request, response, 0, keep_bodies);
  require(record.req_bytes == split && record.resp_bytes == rest.size() - split);
  require((record.status == 101) == (record.outcome == Outcome::Upgraded));
  if (record.request_copy) require(record.request_copy->size() == request.bytes.size());
  store.settle_budget(record, reserved);
  require(store.budget()->used() == other_runs + held_bytes(record));
  store.push(std::move(record));

  // Fifty more empty records push it out; its bytes go back.
  for (int i = 0; i < 50; ++i) store.push(local_down_record(store.take_id(), CaptureTime{}, 1));
  require(store.budget()->used() == other_runs);
  return 0;
}
