/*
 * Turns a blocking read into an awaitable one. Awaiting read_stdin_line starts a thread that
 * collects one line, then posts the completion handler to the coroutine's executor, where the
 * coroutine resumes with the result.
 */
#include "client/project/stdin_line.h"

#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <thread>
#include <utility>

#include "common/utf8.h"

namespace tevla {
namespace {

namespace asio = boost::asio;

StdinLine read_line_blocking() {
  std::string line;
  bool read_any = false;
  for (;;) {
    char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // A signal that interrupts the read is not a failure; the bytes collected so far are kept.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return StdinLine{std::nullopt, true};
    if (n == 0) break;
    read_any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  // This flag separates an empty line from the end of input: a lone line feed gives an empty
  // string, while no bytes at all gives no line with failed left false.
  if (!read_any) return StdinLine{};
  if (!utf8::is_valid(line)) return StdinLine{std::nullopt, true};
  return StdinLine{std::move(line), false};
}

template <class Token>
auto async_read_line(asio::any_io_executor executor, Token&& token) {
  return asio::async_initiate<Token, void(StdinLine)>(
      [](auto handler, asio::any_io_executor executor) {
        // The guard keeps the runtime from running out of work while the thread waits.
        auto work = asio::make_work_guard(executor);
        // The thread is detached because the read may block for as long as the user waits, and
        // joining it would block the executor too.
        std::thread([handler = std::move(handler), work = std::move(work)]() mutable {
          auto line = read_line_blocking();
          // The handler must run on its own executor, not on this thread, or the coroutine would
          // resume beside the main strand's work.
          auto handler_executor = asio::get_associated_executor(handler, work.get_executor());
          asio::post(handler_executor, [handler = std::move(handler), line = std::move(line)]() mutable {
            std::move(handler)(std::move(line));
          });
        }).detach();
      },
      token, std::move(executor));
}

}  // namespace

asio::awaitable<StdinLine> read_stdin_line() {
  auto executor = co_await asio::this_coro::executor;
  StdinLine line = co_await async_read_line(executor, asio::use_awaitable);
  co_return line;
}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace tevla
