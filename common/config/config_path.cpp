/*
 * Finds the user's home, makes sure the folder for the configuration exists there, and turns the
 * resulting path or error into text for display. The display functions take a result computed
 * earlier, so they never touch the disk themselves.
 */
#include "common/config/config_path.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace tevla {

namespace {

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fixed fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  // pw_dir points into the local buffer; the path copies it before the buffer goes away.
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

Result<std::filesystem::path> config_path() {
  auto home = home_folder();
  if (!home) return Error("Home directory not found", ErrorKind::NotFound);
  std::filesystem::path folder = *home / ".tevla";
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      Error cause = Error::from_error_code(ec);
      return Error(fmt::format("cannot create {}: {}", folder.string(), cause.message()), cause.kind());
    }
  }
  return folder / "config.yaml";
}

Result<std::string> display_config_path(const Result<std::filesystem::path>& path) {
  if (!path.ok()) return path.error();
  return path->string();
}

std::string config_path_label(const Result<std::filesystem::path>& path) {
  auto shown = display_config_path(path);
  return shown.ok() ? *shown : std::string("~/.tevla/config.yaml");
}

}  // namespace tevla
