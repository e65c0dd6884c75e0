#include "common/config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "common/config/config_path.h"
#include "common/config/config_yaml.h"
#include "common/utf8.h"

namespace tevla {

namespace {

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  std::string text;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      return Error::from_errno(saved);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The file a write replaces: the link's target when config.yaml is a symbolic link, so that a
// linked configuration stays linked; a link to a file not there yet gets that file made.
std::filesystem::path write_target(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  auto target = std::filesystem::canonical(path, ec);
  if (!ec) return target;
  std::filesystem::path link = std::filesystem::read_symlink(path, ec);
  if (ec) return path;
  if (link.is_relative()) link = path.parent_path() / link;
  auto resolved = std::filesystem::weakly_canonical(link, ec);
  return ec ? link : resolved;
}

// Writes `text` to a new file beside `path` and renames it over `path`; on any failure the
// temporary file is removed and `path` is as it was.
Status replace_file(const std::filesystem::path& path, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temporary = path.parent_path() /
      fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter.fetch_add(1));
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::from_errno(errno);
  Status status;
  if (::fchmod(fd, 0600) != 0) status = Error::from_errno(errno);  // the umask may have narrowed it oddly
  if (status.ok()) status = write_all(fd, text);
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

}  // namespace

Result<Config> load_config_from(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Config{};
  TEVLA_TRY(std::string text, read_whole_file(path));
  if (!utf8::is_valid(text)) return Error("stream did not contain valid UTF-8", ErrorKind::InvalidData);
  return parse_config_yaml(text);
}

Result<Config> load_config() {
  TEVLA_TRY(auto path, config_path());
  return load_config_from(path);
}

Result<Config> load_config_checked() { return load_config(); }

Config load_config_or_default(const std::function<void(const std::string&)>& warn) {
  auto loaded = load_config_checked();
  if (loaded.ok()) return std::move(loaded).value();
  warn(fmt::format("Could not load config: {}", loaded.error().message()));
  return Config{};
}

Status save_config(const Config& config) {
  TEVLA_TRY(auto path, config_path());
  TEVLA_TRY(std::string text, format_config_yaml(config));
  auto target = write_target(path);
  if (auto existing = load_config_from(target); !existing.ok()) {
    return std::move(existing).error().context(
        fmt::format("not replacing {}: the file there does not load", path.string()));
  }
  return replace_file(target, text);
}

Status set_api_key_and_save(Config& config, std::string api_key) {
  config.api_key = std::move(api_key);
  return save_config(config);
}

Status save_project_choice(const std::optional<std::string>& project) {
  TEVLA_TRY(Config config, load_config_checked());
  config.project = project;
  return save_config(config);
}

}  // namespace tevla
