// `IdleHeapTrim`: hands the allocator's free memory back to the system once the forwarders have
// gone quiet. The allocator (tcmalloc in the two programs, glibc's elsewhere) keeps freed pages for
// reuse, so without this a burst of load (capture buffers, stream windows) would leave the client
// at its peak size long after the load ended.
//
// `enter` gives each forwarder a ticket that counts it as running until the ticket is destroyed.
// The first ticket after a trim starts a watch that ticks every `quiet`; when no forwarder is
// running and none started during a whole tick, it trims once and stops, so an idle tunnel does
// not wake up for it.
//
// Shared by std::shared_ptr; the watch holds a reference until it stops. Thread-safe: tickets are
// taken and dropped on any thread (atomics only), the watch runs on the executor given to create.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tevla {

class IdleHeapTrim : public std::enable_shared_from_this<IdleHeapTrim> {
 public:
  class Ticket {
   public:
    Ticket() = default;
    explicit Ticket(std::shared_ptr<IdleHeapTrim> owner) : owner_(std::move(owner)) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    std::shared_ptr<IdleHeapTrim> owner_;
  };

  IdleHeapTrim(boost::asio::any_io_executor executor, std::chrono::milliseconds quiet);

  static std::shared_ptr<IdleHeapTrim> create(boost::asio::any_io_executor executor,
                                              std::chrono::milliseconds quiet = std::chrono::seconds(1)) {
    return std::make_shared<IdleHeapTrim>(std::move(executor), quiet);
  }

  Ticket enter();

 private:
  void leave() { running_.fetch_sub(1, std::memory_order_acq_rel); }
  boost::asio::awaitable<void> watch();

  boost::asio::any_io_executor executor_;
  const std::chrono::milliseconds quiet_;
  std::atomic<std::int64_t> running_{0};
  std::atomic<std::uint64_t> entered_{0};
  std::atomic<bool> watching_{false};
};

}  // namespace tevla
