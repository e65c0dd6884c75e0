#include "client/net/curl_transfer.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>
#include <utility>

namespace tevla::net {

namespace asio = boost::asio;

CurlTransfer::CurlTransfer() : easy_(curl_easy_init()), multi_(curl_multi_init()) {}

CurlTransfer::~CurlTransfer() {
  if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

CURLcode CurlTransfer::perform() {
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return CURLE_FAILED_INIT;
  // The poll wakes up at least this often even when nothing happens, as a second line of
  // defence behind curl_multi_wakeup.
  constexpr int kPollMs = 1000;
  for (;;) {
    if (cancelled_.load()) return CURLE_ABORTED_BY_CALLBACK;
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) break;
    if (curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) return message->data.result;
  }
  return CURLE_FAILED_INIT;
}

void CurlTransfer::cancel() {
  cancelled_.store(true);
  curl_multi_wakeup(multi_);  // documented as safe from any thread
}

namespace {

template <class Token>
auto async_perform(std::shared_ptr<CurlTransfer> transfer, asio::any_io_executor io_executor, Token&& token) {
  return asio::async_initiate<Token, void(CURLcode)>(
      [](auto handler, std::shared_ptr<CurlTransfer> transfer, asio::any_io_executor io_executor) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([transfer](asio::cancellation_type type) {
            if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) transfer->cancel();
          });
        }
        auto executor = asio::get_associated_executor(handler, io_executor);
        // The guard keeps the runtime from running out of work while the thread runs.
        auto work = asio::make_work_guard(executor);
        std::thread([handler = std::move(handler), transfer = std::move(transfer), work = std::move(work)]() mutable {
          const CURLcode result = transfer->perform();
          // Let go of the handles here, not at exit: nothing of the transfer outlives the wait
          // but what the cancellation slot holds until the completion clears it.
          transfer.reset();
          auto executor = work.get_executor();
          asio::post(executor, [handler = std::move(handler), result, work = std::move(work)]() mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            std::move(handler)(result);
          });
        }).detach();
      },
      token, std::move(transfer), std::move(io_executor));
}

}  // namespace

asio::awaitable<CURLcode> run_transfer(std::shared_ptr<CurlTransfer> transfer) {
  auto executor = co_await asio::this_coro::executor;
  auto performing = async_perform(std::move(transfer), std::move(executor), asio::use_awaitable);
  co_return co_await std::move(performing);
}

}  // namespace tevla::net
