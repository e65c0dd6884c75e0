/*
 * Replays one stored request against the local service and records the outcome as a new exchange.
 * The request copy is taken out of the found record, sent unchanged, and put through keep_read as
 * the answer is, so both sides count against the store's byte budget. Reading ends at a complete
 * answer, a limit, the end of the stream or a stop. From then on the exchange takes the path of a
 * captured one: build_record, settle_budget, push. A failure before that point gives back what was
 * reserved and stores nothing.
 */
#include "client/inspect/replay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "client/capture/build_record.h"
#include "client/capture/exchange_parse.h"
#include "client/inspect/answer_complete.h"
#include "client/inspect/api_json.h"
#include "client/inspect/replay_reason.h"
#include "client/inspect/stop_requested.h"
#include "client/local/forwarder.h"
#include "common/ascii_case.h"

// GCC 12 reports a false -Wmismatched-new-delete for Asio coroutine frames it inlines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tevla::inspect {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::size_t kReadSize = 8192;

// Shared by failures to connect, write and read and by a requested stop, so the caller sees one
// shape of 502 for all of them.
InspectorAnswer unreachable(std::uint16_t port, std::string_view error) {
  return error_answer(http::status::bad_gateway, fmt::format("could not reach localhost:{}: {}", port, error));
}

// The request side as the tee would have kept it with the large cap.
CaptureBuffer request_side(const ByteList& copy, ByteBudget& budget) {
  CaptureBuffer buffer;
  if (!copy.empty()) keep_read(buffer, budget, true, copy);
  return buffer;
}

// An answer to HEAD may announce a Content-Length with no body after it, so answer_complete has to
// know. A copy whose head or request line does not parse counts as not HEAD.
bool is_head_request(const ByteList& copy) {
  const auto head = split_head(copy);
  if (!head) return false;
  const auto line = parse_request_line(head->first_line);
  return line && ascii_iequals(line->method, "HEAD");
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

asio::awaitable<InspectorAnswer> replay_request(const InspectorState& state, std::uint64_t id) {
  CaptureStore& store = *state.store;
  ByteBudget& budget = *store.budget();
  std::optional<CaptureRecord> original = store.find(id);
  if (!original) co_return error_answer(http::status::not_found, kNoSuchRequest);
  // Has to come before the copy is dereferenced below: a missing request_copy is one of the
  // reasons it reports.
  if (auto reason = replay_reason(*original)) co_return error_answer(http::status::conflict, *reason);
  const ByteList copy = std::move(*original->request_copy);
  // Frees the rest of the record before the network waits, which have no time limit here.
  original.reset();

  const auto start = std::chrono::steady_clock::now();
  Result<tcp::socket> connected = co_await connect_local_service(state.local_port);
  if (!connected.ok()) co_return unreachable(state.local_port, connected.error().message());
  tcp::socket socket = std::move(*connected);
  const std::string aborted = asio::error::make_error_code(asio::error::operation_aborted).message();
  if (co_await stop_requested()) co_return unreachable(state.local_port, aborted);

  // as_tuple hands the error back as a value instead of throwing, so a failed write becomes a 502
  // answer. `copy` lives in the coroutine frame and so outlasts the write.
  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(copy), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_error) co_return unreachable(state.local_port, write_error.message());

  // The first reservation from the budget. The returns above have nothing to give back; an early
  // return below must release both buffers.
  CaptureBuffer request = request_side(copy, budget);
  const bool head_request = is_head_request(copy);
  CaptureBuffer response;
  std::array<std::byte, kReadSize> chunk;
  for (;;) {
    if (co_await stop_requested()) {
      budget.release(request.bytes.size() + response.bytes.size());
      co_return unreachable(state.local_port, aborted);
    }
    auto [read_error, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // The service closing the connection is a normal end, even before answer_complete agrees: what
    // was read is still stored.
    if (read_error == asio::error::eof) break;
    if (read_error) {
      budget.release(request.bytes.size() + response.bytes.size());
      co_return unreachable(state.local_port, read_error.message());
    }
    if (n == 0) break;
    keep_read(response, budget, true, std::span<const std::byte>(chunk).first(n));
    if (answer_complete(response, head_request)) break;
    // Once the buffer is cut or the budget is spent, more reading would add nothing to the record,
    // so an endless answer ends here too.
    if (response.truncated || response.over_budget) break;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  const std::uint64_t local_duration_ms = elapsed_ms(start);

  // Taken only after the exchange has succeeded, so a failed replay uses up no id.
  const std::uint64_t new_id = store.take_id();
  const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // Must be summed before the buffers are moved into build_record, since their sizes mean nothing
  // afterwards.
  const std::uint64_t reserved = request.bytes.size() + response.bytes.size();
  CaptureRecord record =
      build_record(new_id, at, std::move(request), std::move(response), local_duration_ms, true);
  record.replay_of = id;
  // Needs the finished record together with the sum reserved for it, so it runs before push takes
  // the record away.
  store.settle_budget(record, reserved);
  store.push(std::move(record));
  co_return json_answer(http::status::created, write_replay_answer(new_id));
}

}  // namespace tevla::inspect
