/*
 * Runs `hostname` as a child process, collects its output through a pipe and makes a name of it.
 * run_hostname does the system work and signals failure only by leaving exited_zero false;
 * machine_name_from then applies the rules to the text.
 */
#include "client/login/machine_name.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/io/standard_descriptors.h"
#include "common/utf8.h"

extern char** environ;

namespace tevla::login {
namespace {

constexpr std::size_t kMaxCharacters = 100;
constexpr std::string_view kFallback = "tevla CLI";

struct Run {
  bool exited_zero = false;
  std::string output;
};

Run run_hostname() {
  Run run;
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends from staying open in the child; the dup2 below gives it a copy
  // of the write end as standard output, without that flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  io::spawn_with_default_broken_pipes(attributes, 0);
  char name[] = "hostname";
  char* argv[] = {name, nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "hostname", &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // Must come before the reading: read reports the end only once no write end is open, so with
  // ours still open the loop would never finish.
  close(pipe_fds[1]);
  if (spawned == 0) {
    char buffer[512];
    for (;;) {
      const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      run.output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    // Waiting only after the output is drained means the child cannot be stuck on a full pipe
    // while we wait for it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  close(pipe_fds[0]);
  return run;
}

}  // namespace

std::string machine_name_from(bool exited_zero, std::string_view output) {
  if (!exited_zero) return std::string(kFallback);
  const std::string text = utf8::lossy(output);
  const std::u32string trimmed = utf8::decode(utf8::trim(text));
  if (trimmed.empty()) return std::string(kFallback);
  std::string name;
  // The limit counts code points, not bytes: 150 times "é" is cut to 100 characters, which take
  // 200 bytes.
  for (std::size_t i = 0; i < trimmed.size() && i < kMaxCharacters; ++i) name += utf8::encode(trimmed[i]);
  return name;
}

std::string machine_name() {
  Run run = run_hostname();
  return machine_name_from(run.exited_zero, run.output);
}

}  // namespace tevla::login
