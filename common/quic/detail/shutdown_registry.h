// Internal: lets the QUIC layer's objects drop the operations they hold when their io_context
// is destroyed.
//
// A pending read, accept or closed() wait is a handler stored in a connection (or the server
// endpoint); its coroutine frame holds a handle that keeps the connection alive: a cycle that
// only completing the operation breaks. Asio destroys its own pending operations when the
// context shuts down; this service does the same for ours, so stopping a runtime frees every
// connection, stream and coroutine frame.
//
// Threads: add/remove from any thread; shutdown() runs in the context's destructor, after its
// threads have left run(), so abandon() runs while no handler can run.
// Lifetime: members register once set up (they must be owned by shared_ptr) and remove
// themselves in their destructor; they may outlive the context (the shared list stays valid).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tevla::quic::detail {

class Abandonable {
 public:
  virtual ~Abandonable() = default;
  // Destroys the pending operations without running them, and drops what would keep a cycle.
  virtual void abandon() = 0;
};

class ShutdownRegistry : public boost::asio::execution_context::service {
 public:
  // The members of one context, shared with them so a late remove() is harmless.
  class Members {
   public:
    void add(const std::shared_ptr<Abandonable>& member);
    void remove(const Abandonable* member);

   private:
    friend class ShutdownRegistry;
    std::mutex mutex_;
    bool shut_down_ = false;
    std::unordered_map<const Abandonable*, std::weak_ptr<Abandonable>> members_;
  };

  static boost::asio::execution_context::id id;

  explicit ShutdownRegistry(boost::asio::execution_context& context);
  ShutdownRegistry(const ShutdownRegistry&) = delete;
  ShutdownRegistry& operator=(const ShutdownRegistry&) = delete;

  // The member list of the context behind `executor`.
  static std::shared_ptr<Members> of(const boost::asio::any_io_executor& executor);

 private:
  void shutdown() override;
  std::shared_ptr<Members> members_ = std::make_shared<Members>();
};

}  // namespace tevla::quic::detail
