// One libcurl transfer run to its end on a thread of its own, awaited without blocking the
// runtime. The thread drives the easy handle through a private multi handle, so a cancellation
// (per-operation, terminal) wakes it at once and stops the transfer.
#pragma once

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>

namespace tevla::net {

// Owns an easy handle prepared by the caller and the multi handle that runs it. Shared by the
// awaiting side and the thread; released on whichever side lets go last.
class CurlTransfer {
 public:
  CurlTransfer();
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Null when libcurl could not allocate the handles.
  CURL* easy() const { return easy_; }
  bool valid() const { return easy_ != nullptr && multi_ != nullptr; }

  // Runs the transfer; the thread's only entry.
  CURLcode perform();
  // From any thread: stops a running perform (CURLE_ABORTED_BY_CALLBACK) or one about to start.
  void cancel();

 private:
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  std::atomic<bool> cancelled_{false};
};

// Runs `transfer->perform()` on a new thread and completes with its result on the awaiting
// coroutine's executor. A cancellation of the await calls `transfer->cancel()`.
boost::asio::awaitable<CURLcode> run_transfer(std::shared_ptr<CurlTransfer> transfer);

}  // namespace tevla::net
