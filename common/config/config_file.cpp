/*
 * Loading runs from a stat through a whole read and a UTF-8 check to the YAML parser; saving
 * formats the record, checks that the file already there loads, and then replaces it. Errors
 * travel up as Result or Status, and only load_config_or_default turns one into an empty record.
 * The helpers that change one key end in save_config, so its refusal covers them too.
 */
#include "common/config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/config/config_path.h"
#include "common/config/config_yaml.h"
#include "common/config/file_replace.h"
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
      // Kept before the close, which may overwrite errno.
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
  // Links are resolved before the check, so the file that is examined is the one the rename will
  // replace.
  auto target = write_target(path);
  if (auto existing = load_config_from(target); !existing.ok()) {
    return std::move(existing).error().context(
        fmt::format("not replacing {}: the file there does not load", path.string()));
  }
  return replace_file(target, text);
}

Status set_api_key_and_save(Config& config, std::string api_key) {
  // The caller's record keeps the new key even when the save fails.
  config.api_key = std::move(api_key);
  return save_config(config);
}

Status save_project_choice(const std::optional<std::string>& project) {
  TEVLA_TRY(Config config, load_config_checked());
  // An empty optional clears the key, since the formatter skips absent members.
  config.project = project;
  return save_config(config);
}

}  // namespace tevla
