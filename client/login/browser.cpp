/*
 * Decides whether a browser can be shown to the user and, separately, launches one.
 * may_open_browser sees the environment only through the lookup it is handed, which env_lookup
 * fits, so its answer follows from its arguments. open_browser does not repeat that decision, so a
 * caller has to ask first.
 */
#include "client/login/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "common/io/standard_descriptors.h"
#include "common/utf8.h"

extern char** environ;

namespace tevla::login {

std::optional<std::string> env_lookup(std::string_view name) {
  // getenv needs a terminating NUL, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

bool may_open_browser(bool no_browser, const EnvLookup& lookup, std::string_view os_name) {
  auto present = [&](std::string_view name) {
    auto value = lookup(name);
    // Set but empty counts as absent, so DISPLAY="" alone does not make a display.
    return value && !value->empty();
  };
  if (no_browser) return false;
  // Tested before the platform, so a forwarded DISPLAY in an SSH session still gives false.
  if (present("SSH_CONNECTION") || present("SSH_TTY")) return false;
  if (os_name != "linux") return true;
  return present("DISPLAY") || present("WAYLAND_DISPLAY");
}

bool open_browser(std::string_view url) {
  // The match is case-sensitive. It also means the argument can never start with a dash and be
  // taken by xdg-open as an option.
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A session of its own: the handler outlives us and a Ctrl+C meant for us does not reach it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  io::spawn_with_default_broken_pipes(attributes, POSIX_SPAWN_SETSID);
  std::string program = "xdg-open";
  std::string argument(url);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

}  // namespace tevla::login
