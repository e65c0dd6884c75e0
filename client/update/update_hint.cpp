/*
 * Builds the update command hint, adding a note when the executable's folder refuses new files.
 * The answer comes from creating and removing a probe file there, not from reading permission
 * bits. If the executable's path cannot be resolved, no elevation is reported.
 */
#include "client/update/update_hint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <system_error>

#include "common/log.h"

namespace tevla {

namespace {

std::string probe_name() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (ns < 0) ns = 0;
  return fmt::format(".tevla-elevation-probe-{}-{}", static_cast<long long>(::getpid()), ns);
}

}  // namespace

bool needs_elevation_for(const std::filesystem::path& executable) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(executable, ec);
  if (ec) return false;
  if (!canonical.has_parent_path() || canonical.parent_path() == canonical) return false;
  // The folder is probed, not the executable, because replacing a file by rename needs write
  // permission on its folder.
  auto probe = canonical.parent_path() / probe_name();
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Other failures, such as a full disk, give false, since more rights would not cure them.
  if (fd < 0) return errno == EACCES || errno == EPERM;
  if (::unlink(probe.c_str()) != 0) {
    log::debug("tevla::version", "failed to remove elevation-probe file {}: {}", probe.string(),
               std::strerror(errno));
  }
  ::close(fd);
  return false;
}

bool needs_elevation() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  return needs_elevation_for(self);
}

UpdateHint update_hint() {
  UpdateHint hint{"tevla update", std::nullopt};
  if (needs_elevation()) hint.elevation_note = "This needs an elevated (Administrator) terminal.";
  return hint;
}

}  // namespace tevla
