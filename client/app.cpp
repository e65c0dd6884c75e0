#include "client/app.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "client/cli.h"
#include "client/commands/commands.h"
#include "client/logging.h"
#include "client/runtime.h"
#include "client/ui/stderr_writer.h"
#include "common/log.h"

namespace tevla {
namespace {

namespace asio = boost::asio;

// How long the end of the program waits for the workers to finish what they are running; a task
// stuck in a blocking call past this is dropped with the process.
constexpr auto kWorkerJoinTimeout = std::chrono::seconds(2);

// One: nothing blocks the runtime (blocking work runs on threads of its own and is awaited),
// and a tunnel's work is one chain of steps on its connection's strand. A second worker only
// took those steps in turns with the first: every hand-over woke a thread (a futex or an epoll
// interrupt), about 25 system calls per small request, more than the request's own work.
unsigned worker_count() { return 1; }

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

asio::awaitable<Status> dispatch(Command command) {
  return std::visit(Overloaded{
                        [](Commands::Http& c) { return run_http_command(std::move(c)); },
                        [](Commands::Ai& c) { return run_ai_command(std::move(c)); },
                        [](Commands::Config& c) { return run_config_command(std::move(c)); },
                        [](Commands::Update& c) { return run_update_command(std::move(c)); },
                        [](Commands::Login& c) { return run_login_command(std::move(c)); },
                        [](Commands::Project& c) { return run_project_command(std::move(c)); },
                    },
                    command);
}

[[noreturn]] void fatal(const std::string& text) {
  ui::write_stderr(text + "\n");
  exit_process(101);
}

// The worker pool; stops and joins on destruction, or leaves the workers to the process's end
// when they do not come back in time.
class Runtime {
 public:
  // The concurrency hint lets a one-thread scheduler skip the hand-over bookkeeping.
  explicit Runtime(unsigned threads) : io_(static_cast<int>(threads)), work_(asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) {
      workers_.emplace_back([this] {
        run_worker();
        std::lock_guard lock(mutex_);
        ++finished_;
        changed_.notify_all();
      });
    }
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }

  // Stops the workers; true when every one of them has returned within the timeout.
  bool shut_down() {
    work_.reset();
    io_.stop();
    std::unique_lock lock(mutex_);
    const bool all = changed_.wait_for(lock, kWorkerJoinTimeout, [&] { return finished_ == workers_.size(); });
    lock.unlock();
    for (std::thread& worker : workers_) {
      if (all) {
        worker.join();
      } else {
        worker.detach();
      }
    }
    return all;
  }

 private:
  void run_worker() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        // A task's escaped exception must not take the process down; the task is gone.
        log::debug("tevla", "task ended with an exception: {}", e.what());
      } catch (...) {
        log::debug("tevla", "task ended with an unknown exception");
      }
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t finished_ = 0;
};

}  // namespace

asio::awaitable<Status> main_async(int argc, char** argv) {
  Args args = parse_args(argc, argv);
  init_logging(args.verbose);
  log::debug("tevla", "command line parsed");
  co_return co_await dispatch(std::move(args.command));
}

int run_program(int argc, char** argv) {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>(worker_count());
  } catch (const std::exception& e) {
    fatal(std::string("Failed building the Runtime: ") + e.what());
  }

  detail::set_pool_executor(runtime->io().get_executor());
  std::promise<Status> finished;
  std::future<Status> outcome = finished.get_future();
  asio::co_spawn(asio::make_strand(runtime->io()), main_async(argc, argv),
                 [&finished](std::exception_ptr failure, Status status) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       status = Error("the program stopped on an unexpected failure", {e.what()});
                     } catch (...) {
                       status = Error("the program stopped on an unexpected failure");
                     }
                   }
                   finished.set_value(std::move(status));
                 });
  Status status = outcome.get();

  const int exit_status = status.ok() ? 0 : 1;
  if (!status.ok()) ui::write_stderr("Error: " + format_error_report(status.error()) + "\n");
  if (!runtime->shut_down()) exit_process(exit_status);
  detail::set_pool_executor({});
  runtime.reset();
  log::flush();
  return exit_status;
}

}  // namespace tevla
