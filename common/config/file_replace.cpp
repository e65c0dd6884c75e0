/*
 * Replaces a file by writing a temporary sibling, flushing it and renaming it into place. Callers
 * first resolve the path with write_target, because rename would otherwise replace a symbolic link
 * instead of the file behind it. The first failing step sets the status and the later ones are
 * skipped, except the close.
 */
#include "common/config/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

namespace tevla {
namespace {

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    // write may take only part of the text; the rest goes out in the next round.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::filesystem::path write_target(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  auto target = std::filesystem::canonical(path, ec);
  if (!ec) return target;
  // canonical fails when the link's target does not exist, so the link is read by hand.
  std::filesystem::path link = std::filesystem::read_symlink(path, ec);
  if (ec) return path;
  if (link.is_relative()) link = path.parent_path() / link;
  auto resolved = std::filesystem::weakly_canonical(link, ec);
  return ec ? link : resolved;
}

Status replace_file(const std::filesystem::path& path, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  // The process id separates processes and the counter separates calls within one.
  std::filesystem::path temporary = path.parent_path() /
      fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter.fetch_add(1));
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::from_errno(errno);
  Status status;
  if (::fchmod(fd, 0600) != 0) status = Error::from_errno(errno);  // the umask may have narrowed it oddly
  if (status.ok()) status = write_all(fd, text);
  // Flushed before the rename, so that a crash cannot leave the final name on unwritten data.
  if (status.ok() && ::fsync(fd) != 0) status = Error::from_errno(errno);
  if (::close(fd) != 0 && status.ok()) status = Error::from_errno(errno);
  if (status.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) status = Error::from_errno(errno);
  if (!status.ok()) {
    ::unlink(temporary.c_str());
    return status;
  }
  // Make the rename itself durable; failing that is no reason to report the write as failed.
  if (int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace tevla
