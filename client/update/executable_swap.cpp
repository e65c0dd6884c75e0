#include "client/update/executable_swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace tevla {

namespace fs = std::filesystem;

namespace {

std::string temporary_name() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ns < 0) ns = 0;
  return fmt::format(".tevla-update-{}-{}", static_cast<long long>(::getpid()), static_cast<long long>(ns));
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

}  // namespace

Result<InstallPaths> install_paths_for(const fs::path& executable) {
  std::error_code ec;
  fs::path canonical = fs::canonical(executable, ec);
  if (ec) return Error::from_error_code(ec);
  const fs::path folder = canonical.parent_path();
  if (folder.empty() || folder == canonical) return Error("Cannot determine binary directory");
  return InstallPaths{canonical, folder / temporary_name(), folder / ".tevla-old"};
}

Result<InstallPaths> running_install_paths() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::from_error_code(ec);
  return install_paths_for(self);
}

Status write_new_executable(const fs::path& path, std::string_view bytes) {
  // O_EXCL with O_CREAT also refuses a symbolic link at the name, dangling or not.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno(errno);  // not ours: nothing to remove
  Status written = write_all(fd, bytes);
  if (written.ok() && ::fsync(fd) != 0) written = Error::from_errno(errno);
  if (written.ok() && ::fchmod(fd, 0755) != 0) written = Error::from_errno(errno);
  if (::close(fd) != 0 && written.ok()) written = Error::from_errno(errno);
  if (!written.ok()) ::unlink(path.c_str());
  return written;
}

Status swap_executable(const InstallPaths& paths) {
  // Usually absent. When the running program is the kept old file itself, removing it would
  // leave the folder without a program if a rename failed; the rename onto it replaces it anyway.
  if (paths.executable != paths.old) ::unlink(paths.old.c_str());
  if (::rename(paths.executable.c_str(), paths.old.c_str()) != 0) {
    const int saved = errno;
    ::unlink(paths.temporary.c_str());
    return Error::from_errno(saved);
  }
  if (::rename(paths.temporary.c_str(), paths.executable.c_str()) != 0) {
    const int saved = errno;
    ::rename(paths.old.c_str(), paths.executable.c_str());
    ::unlink(paths.temporary.c_str());
    return Error::from_errno(saved);
  }
  return ok_status();
}

}  // namespace tevla
