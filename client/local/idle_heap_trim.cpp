#include "client/local/idle_heap_trim.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <utility>

// gperftools' calls to empty this thread's cache and hand free pages back; weak, so that a
// program linked without tcmalloc (the tests, the sanitizer build) finds them null and trims
// glibc's heap instead.
extern "C" void MallocExtension_MarkThreadIdle() __attribute__((weak));
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace tevla {

namespace asio = boost::asio;

namespace {

// Runs on the forwarders' executor, so the thread cache it empties is theirs.
void release_free_heap() {
  if (MallocExtension_MarkThreadIdle != nullptr && MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_MarkThreadIdle();
    MallocExtension_ReleaseFreeMemory();
    return;
  }
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

IdleHeapTrim::Ticket::~Ticket() {
  if (owner_) owner_->leave();
}

IdleHeapTrim::IdleHeapTrim(asio::any_io_executor executor, std::chrono::milliseconds quiet)
    : executor_(std::move(executor)), quiet_(quiet) {}

IdleHeapTrim::Ticket IdleHeapTrim::enter() {
  running_.fetch_add(1, std::memory_order_acq_rel);
  entered_.fetch_add(1, std::memory_order_acq_rel);
  if (!watching_.exchange(true, std::memory_order_acq_rel)) {
    asio::co_spawn(executor_, [self = shared_from_this()] { return self->watch(); }, asio::detached);
  }
  return Ticket(shared_from_this());
}

asio::awaitable<void> IdleHeapTrim::watch() {
  asio::steady_timer timer(executor_);
  std::uint64_t seen = entered_.load(std::memory_order_acquire);
  for (;;) {
    timer.expires_after(quiet_);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      watching_.store(false, std::memory_order_release);
      co_return;
    }
    const std::uint64_t now = entered_.load(std::memory_order_acquire);
    if (now != seen || running_.load(std::memory_order_acquire) > 0) {
      seen = now;
      continue;
    }
    release_free_heap();
    watching_.store(false, std::memory_order_release);
    // A forwarder that entered just before the flag went down saw a watch running and started
    // none: keep watching for it.
    if (entered_.load(std::memory_order_acquire) == now || watching_.exchange(true, std::memory_order_acq_rel)) {
      co_return;
    }
    seen = entered_.load(std::memory_order_acquire);
  }
}

}  // namespace tevla
