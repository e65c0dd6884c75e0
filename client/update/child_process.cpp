/*
 * Starts a program in its own process group, collects its two output streams through pipes and
 * waits for it under a deadline. A pidfd turns the child's exit into something the executor can
 * wait for, next to the pipe reads and the timer. Whichever way the wait ends, the group is killed
 * first and the child reaped afterwards; that order keeps the process id valid for the kill.
 */
#include "client/update/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>

extern char** environ;

namespace tevla {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Closes a descriptor it owns unless released.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor of the released or moved-from object closes nothing.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec keeps the pipe's original descriptors out of the child; the copies dup2 makes on
  // 1 and 2 do not carry the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno(errno);
  Pipe pipe;
  pipe.read = OwnedFd(fds[0]);
  pipe.write = OwnedFd(fds[1]);
  return pipe;
}

// posix_spawn with the child's standard streams redirected, its own process group, an empty
// signal mask and default dispositions (the program ignores SIGPIPE; the child must not inherit it).
Result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args, int out_fd,
                    int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to
  // reset.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's own pid, which is what lets the caller
  // signal the whole group with kill(-pid).
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  // argv needs mutable, null-terminated strings, so the arguments are copied; the copies must not
  // be resized or moved before the spawn, as argv points into them.
  std::vector<std::string> owned_args = args;
  for (auto& arg : owned_args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return Error::from_errno(rc);
  return pid;
}

asio::awaitable<void> read_all(asio::posix::stream_descriptor& from, std::string& into) {
  std::array<char, 4096> chunk;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at, so bytes that arrive together with an error are
    // kept.
    into.append(chunk.data(), n);
    if (ec) co_return;  // end of file, or cancelled by the time limit
  }
}

asio::awaitable<void> wait_readable(asio::posix::stream_descriptor& fd) {
  co_await fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<Result<ChildRun>> run_with_time_limit(std::filesystem::path program, std::vector<std::string> args,
                                                      std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  TEVLA_CO_TRY(Pipe out, make_pipe());
  TEVLA_CO_TRY(Pipe err, make_pipe());
  TEVLA_CO_TRY(pid_t pid, spawn(program, args, out.write.get(), err.write.get()));
  // Only the child holds the write ends now, so the reads end when it (and its group) closes them.
  out.write.reset();
  // If the parent kept a write end open, its own reads would never see end of file and each run
  // would last until the deadline.
  err.write.reset();

  // Through syscall: glibc 2.36 declares pidfd_open without C linkage in C++.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Saved first, because the kill and waitpid that clean up the child may overwrite errno.
    const int saved = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    co_return Error::from_errno(saved);
  }
  asio::posix::stream_descriptor exited(executor, pidfd);
  // release() hands the descriptor to the stream object, which closes it from then on; keeping it
  // in the pipe as well would close it twice.
  asio::posix::stream_descriptor out_reader(executor, out.read.release());
  asio::posix::stream_descriptor err_reader(executor, err.read.release());
  asio::steady_timer deadline(executor, limit);

  ChildRun run;
  // The && side completes only when the child has exited and both streams have ended; || then
  // cancels the side that lost. Index 0 is that side, index 1 the timer. A child that exits at
  // once but leaves a background process holding its standard output therefore still counts as
  // timed out if that process outlasts the limit.
  auto finished = co_await ((wait_readable(exited) && read_all(out_reader, run.out) && read_all(err_reader, run.err)) ||
                            deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (finished.index() == 1) run.end = ChildRun::End::TimedOut;
  // The child is unreaped until waitpid below, so its process group id cannot have been reused.
  ::kill(-pid, SIGKILL);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) co_return Error::from_errno(errno);
  // The end is tested too, so a child that manages to exit with 0 just as the deadline fires is
  // not a success. A child ended by a signal fails WIFEXITED.
  run.success = run.end == ChildRun::End::Exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  co_return run;
}

}  // namespace tevla
