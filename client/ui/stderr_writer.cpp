/*
 * Writes text to standard error in full, holding a process-wide lock until the last byte is out or
 * a write fails.
 */
#include "client/ui/stderr_writer.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tevla::ui {

namespace {
std::mutex& stderr_mutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

void write_stderr(std::string_view text) {
  std::lock_guard lock(stderr_mutex());
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write may accept only part of the text, so the loop resumes after the accepted bytes.
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tevla::ui
