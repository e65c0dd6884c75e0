// GCC 12 reports a false -Wmismatched-new-delete on Asio coroutine frames it inlines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "client/local/captured_pump.h"

#include <chrono>
#include <utility>

#include "client/capture/build_record.h"
#include "client/capture/capture_tee.h"
#include "common/io/pump.h"

namespace tevla {

CaptureTime capture_time_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

boost::asio::awaitable<void> pump_and_capture(io::TcpSide local, io::QuicSide relay,
                                              std::shared_ptr<CaptureStore> store) {
  // Read once before the pump starts, so both tees and build_record work with the same choice for
  // the whole exchange.
  const bool large = !store->inspector_off();
  auto request = std::make_shared<SharedCaptureBuffer>();
  auto response = std::make_shared<SharedCaptureBuffer>();
  // The duration comes from the steady clock and the record's time from the system clock, so
  // setting the clock during an exchange cannot distort its length.
  const auto started = std::chrono::steady_clock::now();
  const CaptureTime at = capture_time_now();
  (void)co_await io::pump_bidirectional_here(CaptureTee(std::move(local), response, store->budget(), large),
                                             CaptureTee(std::move(relay), request, store->budget(), large));

  // The tees were moved into the pump, but the buffers are shared, so the bytes are still
  // reachable here once both directions have ended.
  CaptureBuffer request_bytes = request->take();
  CaptureBuffer response_bytes = response->take();
  // Taken after the pump, so ids follow the order in which exchanges end, not the order in which
  // they start.
  const std::uint64_t id = store->take_id();
  const auto duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Added up before build_record is handed the buffers by move; afterwards their sizes could no
  // longer be relied on.
  const std::uint64_t reserved = request_bytes.bytes.size() + response_bytes.bytes.size();
  CaptureRecord record = build_record(id, at, std::move(request_bytes), std::move(response_bytes),
                                      static_cast<std::uint64_t>(duration.count()), large);
  // Has to precede push, which is given the record by move.
  store->settle_budget(record, reserved);
  store->push(std::move(record));
}

}  // namespace tevla
