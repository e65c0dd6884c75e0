/*
 * Writes the summaries of captured requests as lines to standard output, a file or both.
 * start_export() connects the capture store to a channel and starts a detached thread, in which
 * export_writer() drains that channel until it ends. A mutex-guarded count of running writers is
 * the only link back, and wait_for_export_writers() polls it at the end of a run.
 */
#include "client/export/export_writer.h"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "client/export/export_line.h"
#include "client/ui/message_lines.h"
#include "common/error.h"

namespace tevla {

namespace {

constexpr std::size_t kFileBufferSize = 8192;

Status write_fd(int fd, std::string_view bytes) {
  // A write may accept only part of the bytes, as pipes can, so the loop continues with the rest;
  // an interrupted call is simply repeated.
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

class FileTarget {
 public:
  static Result<std::unique_ptr<FileTarget>> open(const std::filesystem::path& path) {
    // "a": appended to and created when absent, never truncated; "e": not inherited by children.
    std::FILE* file = std::fopen(path.c_str(), "ae");
    if (file == nullptr) return Error::from_errno(errno);
    auto target = std::unique_ptr<FileTarget>(new FileTarget(file));
    // The buffer has to be set before any other operation on the stream. It is a member, so it
    // still exists when the destructor closes the file and flushes into it.
    if (std::setvbuf(file, target->buffer_, _IOFBF, kFileBufferSize) != 0) return Error::from_errno(errno);
    return target;
  }
  FileTarget(const FileTarget&) = delete;
  FileTarget& operator=(const FileTarget&) = delete;
  ~FileTarget() { std::fclose(file_); }

  Status write_line(std::string_view line) {
    // Cleared so that an old value is not taken for the cause; if the failing call sets none, EIO
    // is reported.
    errno = 0;
    // Flushing after every line makes write errors show up at the line that caused them.
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fputc('\n', file_) == EOF ||
        std::fflush(file_) != 0) {
      const int failure = errno != 0 ? errno : EIO;
      std::clearerr(file_);
      return Error::from_errno(failure);
    }
    return {};
  }
  void flush() { (void)std::fflush(file_); }

 private:
  explicit FileTarget(std::FILE* file) : file_(file) {}
  std::FILE* file_;
  char buffer_[kFileBufferSize];
};

// The writers still running, so that the end of a run can wait for them.
struct WriterCount {
  std::mutex mutex;
  int running = 0;
};

WriterCount& writer_count() {
  static auto* count = new WriterCount;  // never destroyed: a writer may outlive main
  return *count;
}

}  // namespace

void export_writer(SummaryReceiver receiver, std::optional<std::filesystem::path> log_file, bool log_json,
                   int stdout_fd) {
  // With SIGPIPE blocked in this thread, writing to a closed pipe fails with EPIPE, which is
  // handled below, and does not kill the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  bool to_stdout = log_json;
  std::unique_ptr<FileTarget> file;
  if (log_file) {
    Result<std::unique_ptr<FileTarget>> opened = FileTarget::open(*log_file);
    if (opened.ok()) {
      file = std::move(*opened);
    } else {
      print_hint(fmt::format("could not open {}: {} — file logging is off", log_file->string(),
                             opened.error().message()));
    }
  }
  while (std::optional<RecordSummary> summary = receiver.receive()) {
    // Keeps receiving even with no target left, so the channel is still drained until it ends.
    if (!to_stdout && !file) continue;
    std::string line = export_line(*summary);
    if (to_stdout) {
      line.push_back('\n');
      // A failure turns off this target only; the file, if there is one, goes on.
      if (Status wrote = write_fd(stdout_fd, line); !wrote.ok()) {
        print_hint(fmt::format("stopped writing the request log to stdout: {}", wrote.error().message()));
        to_stdout = false;
      }
      // The line feed is taken off again because write_line() adds its own.
      line.pop_back();
    }
    if (file) {
      if (Status wrote = file->write_line(line); !wrote.ok()) {
        print_hint(fmt::format("stopped writing the request log: {}", wrote.error().message()));
        file.reset();
      }
    }
  }
  if (file) file->flush();
}

void start_export(const ObserveOpts& observe, const std::shared_ptr<CaptureStore>& capture) {
  if (!capture || (!observe.log_json && !observe.log_file)) return;
  SummaryChannel channel = SummaryChannel::make(kExportChannelCapacity);
  capture->set_export_sink(std::move(channel.sender));
  WriterCount& count = writer_count();
  {
    std::lock_guard lock(count.mutex);
    // Counted before the thread starts, so a wait that begins right away cannot find zero and
    // return early.
    ++count.running;
  }
  std::thread([receiver = std::move(channel.receiver), log_file = observe.log_file, log_json = observe.log_json,
               &count]() mutable {
    export_writer(std::move(receiver), std::move(log_file), log_json);
    std::lock_guard lock(count.mutex);
    // Runs after export_writer() has returned and closed its file, so a count of zero means that
    // the lines are written out.
    --count.running;
  }).detach();
}

boost::asio::awaitable<void> wait_for_export_writers(std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kStep{5};
  WriterCount& count = writer_count();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      // The lock is released before the coroutine suspends, so a writer can lower the count during
      // the pause.
      std::lock_guard lock(count.mutex);
      if (count.running == 0) co_return;
    }
    // Checked after the count, so even a limit of zero looks once. Writers still running at the
    // deadline are left behind.
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    timer.expires_after(kStep);
    (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace tevla
