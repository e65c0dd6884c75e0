// Bidirectional byte pump: joins two duplex byte streams and copies bytes both ways until both
// directions have ended, passing the end of each direction on as a half-close.
//
// A side is any type modelling `PumpSide`: it can read some bytes (0 means end of input), write
// all of a buffer, and close its write direction (TCP shutdown-send, QUIC stream finish). The
// pump takes ownership of both sides and releases them when it returns. It never fails: a
// direction that ends with an error counts 0 bytes, and its writer is still closed. End it through
// its sides (end of input, an error, a closed socket): a cancellation of the awaiting coroutine
// reaches only the A → B direction.
//
// Threads: the two directions run interleaved on one strand (a fresh one, the one given, or the
// caller's own), so a side only ever sees one read and one write in flight at a time, never two
// operations of the same kind and never from two threads at once. Each direction allocates one
// kPumpBufferSize buffer for its whole life.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "common/error.h"
#include "common/log.h"

namespace tevla::io {

namespace asio = boost::asio;

// Large enough that a bulk transfer costs few rounds of read, write and strand hand-over.
inline constexpr std::size_t kPumpBufferSize = 64 * 1024;
inline constexpr std::string_view kPumpLogTarget = "tevla_common::io";

template <class S>
concept PumpSide = requires(S& s, std::span<std::byte> in, std::span<const std::byte> out) {
  { s.read_some(in) } -> std::same_as<asio::awaitable<Result<std::size_t>>>;
  { s.write_all(out) } -> std::same_as<asio::awaitable<Status>>;
  { s.close_write() } -> std::same_as<asio::awaitable<Status>>;
};

// A side that can take over a block it was given filled instead of copying from it (a QUIC
// stream's send buffer). `write_block` leaves `block` empty when it kept it; a direction into
// such a side reads into blocks of `S::kBlockSize` bytes.
template <class S>
concept BlockSink = requires(S& s, typename S::Block& block, std::size_t n) {
  { S::take_block() } -> std::same_as<typename S::Block>;
  { s.write_block(block, n) } -> std::same_as<asio::awaitable<Status>>;
  { S::kBlockSize } -> std::convertible_to<std::size_t>;
};

struct PumpCounts {
  std::uint64_t a_to_b = 0;
  std::uint64_t b_to_a = 0;
};

// One direction's outcome: the bytes copied, or the error that ended the copy.
struct DirectionOutcome {
  std::uint64_t bytes = 0;
  std::optional<Error> error;
};

// Copies `from` into `to` until end of input or the first error, then closes `to`'s write
// direction (its error is ignored).
template <PumpSide From, PumpSide To>
asio::awaitable<DirectionOutcome> pump_one_way(From& from, To& to) {
  DirectionOutcome outcome;
  // Into a side that keeps blocks (a QUIC stream) the reads go straight into its next block, so
  // bulk bytes are not copied a second time. Otherwise into one buffer, left unfilled: clearing
  // it wrote all 16 pages, which once freed memory went back to the system made every new
  // connection fault them in again before a small request used one.
  constexpr bool kBlocks = BlockSink<To>;
  constexpr std::size_t kSize = [] {
    if constexpr (kBlocks) return std::size_t{To::kBlockSize};
    return kPumpBufferSize;
  }();
  auto buffer = [] {
    if constexpr (kBlocks) return To::take_block();
    else return std::make_unique_for_overwrite<std::byte[]>(kPumpBufferSize);
  }();
  for (;;) {
    if constexpr (kBlocks) {
      if (!buffer) buffer = To::take_block();  // the last one was kept
    }
    const std::span<std::byte> chunk(reinterpret_cast<std::byte*>(buffer.get()), kSize);
    Result<std::size_t> got = co_await from.read_some(chunk);
    if (!got.ok()) {
      outcome.error = std::move(got).error();
      break;
    }
    if (*got == 0) break;
    Status written;
    if constexpr (kBlocks) {
      written = co_await to.write_block(buffer, *got);
    } else {
      written = co_await to.write_all(chunk.first(*got));
    }
    if (!written.ok()) {
      outcome.error = std::move(written).error();
      break;
    }
    outcome.bytes += *got;
  }
  (void)co_await to.close_write();
  co_return outcome;
}

template <PumpSide A, PumpSide B>
asio::awaitable<DirectionOutcome> pump_a_to_b(A& a, B& b) {
  co_return co_await pump_one_way(a, b);
}

template <PumpSide A, PumpSide B>
asio::awaitable<DirectionOutcome> pump_b_to_a(A& a, B& b) {
  co_return co_await pump_one_way(b, a);
}

namespace pump_detail {

// The direction that runs beside the caller's: its outcome once it ended, or the caller waiting
// for it. Owned by that direction's completion; the caller lets go of it once it waits, so a
// loop torn down mid-pump frees the two (the waiting caller goes with this state) instead of
// leaving them holding each other.
struct SideDirection {
  std::optional<DirectionOutcome> outcome;
  std::optional<asio::any_completion_handler<void(DirectionOutcome)>> waiter;
  asio::any_io_executor waiter_executor;

  void finish(DirectionOutcome ended) {
    if (!waiter) {
      outcome = std::move(ended);
      return;
    }
    // Deferred, not called here: the caller resumes after the finished direction's frame is gone.
    asio::defer(waiter_executor, [resume = std::move(*waiter), ended = std::move(ended)]() mutable {
      std::move(resume)(std::move(ended));
    });
    waiter.reset();
  }
};

// The outcome of `side`, once it has ended (at once if it already has).
inline asio::awaitable<DirectionOutcome> wait_for(std::shared_ptr<SideDirection> side) {
  if (side->outcome) co_return std::move(*side->outcome);
  side->waiter_executor = co_await asio::this_coro::executor;
  // Named, outside the co_await expression (GCC 12 destroys a lambda temporary there twice).
  auto wait = [&side](auto handler) {
    side->waiter.emplace(std::move(handler));
    side.reset();
  };
  auto resumed = asio::async_initiate<const asio::use_awaitable_t<>&, void(DirectionOutcome)>(std::move(wait),
                                                                                             asio::use_awaitable);
  co_return co_await std::move(resumed);
}

}  // namespace pump_detail

// Runs both directions together; one ending neither stops nor hurries the other. Must run on a
// strand: B → A is spawned onto the caller's executor, A → B goes on in the caller's coroutine
// (one spawned task per pump instead of the two, and the group, of an awaitable operator).
template <PumpSide A, PumpSide B>
asio::awaitable<std::pair<DirectionOutcome, DirectionOutcome>> pump_both_ways(A& a, B& b) {
  auto side = std::make_shared<pump_detail::SideDirection>();
  const auto strand = co_await asio::this_coro::executor;
  // A named handler, spawned outside any co_await expression: GCC 12 destroys a lambda temporary
  // of such an expression twice.
  auto ended = [side](const std::exception_ptr&, DirectionOutcome outcome) { side->finish(std::move(outcome)); };
  asio::co_spawn(strand, pump_b_to_a(a, b), std::move(ended));
  DirectionOutcome forward = co_await pump_a_to_b(a, b);
  auto other_direction = pump_detail::wait_for(std::move(side));
  DirectionOutcome backward = co_await std::move(other_direction);
  co_return std::pair{std::move(forward), std::move(backward)};
}

// Pumps on the caller's own executor, which must be a strand (run one handler at a time). Give it
// the strand a side already completes on (a QUIC stream's connection strand), and the sides'
// operations need no thread switch.
template <PumpSide A, PumpSide B>
asio::awaitable<PumpCounts> pump_bidirectional_here(A a, B b) {
  auto [forward, backward] = co_await pump_both_ways(a, b);
  if (forward.error) {
    log::debug(kPumpLogTarget, "Stream A → B error: {}", forward.error->chain_text());
  } else {
    log::debug(kPumpLogTarget, "Stream A → B: {} bytes", forward.bytes);
  }
  if (backward.error) {
    log::debug(kPumpLogTarget, "Stream B → A error: {}", backward.error->chain_text());
  } else {
    log::debug(kPumpLogTarget, "Stream B → A: {} bytes", backward.bytes);
  }
  co_return PumpCounts{forward.error ? 0 : forward.bytes, backward.error ? 0 : backward.bytes};
}

// Pumps on `strand`, which must run one handler at a time.
template <PumpSide A, PumpSide B>
asio::awaitable<PumpCounts> pump_bidirectional_on(asio::any_io_executor strand, A a, B b) {
  co_return co_await asio::co_spawn(strand, pump_bidirectional_here(std::move(a), std::move(b)), asio::use_awaitable);
}

// Pumps on a strand of its own, made from the caller's executor.
template <PumpSide A, PumpSide B>
asio::awaitable<PumpCounts> pump_bidirectional(A a, B b) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await pump_bidirectional_on(strand, std::move(a), std::move(b));
}

}  // namespace tevla::io
