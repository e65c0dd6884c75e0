/*
 * Reads the relay's YAML configuration into a RelayConfig, writes one back and finds accounts and
 * projects by name. Parsing runs in stages: the raw bytes are checked as text, yaml-cpp loads
 * them, the grammar is checked separately, each key then overwrites a default, and the accounts
 * are compared with each other last. The helpers that read a node return either a value or an
 * error that carries the node's position. Saving parses its own rendered text before it touches
 * the disk, so the renderer and the parser must change together.
 */
#include "relay/config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "common/config/file_replace.h"
#include "common/config/yaml_grammar.h"
#include "common/utf8.h"
#include "common/validate.h"
#include "relay/api_keys.h"
#include "tevla/build_settings.h"

namespace tevla::relay {
namespace {

std::string at(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

Error bad(const YAML::Node& node, std::string_view what) {
  return Error(fmt::format("{}{}", what, at(node)), ErrorKind::InvalidData);
}

// Calls `each(key, value)` for every entry of a mapping; a key given twice is an error, which
// yaml-cpp itself lets through.
template <class Each>
Status for_each_entry(const YAML::Node& map, std::string_view where, Each each) {
  if (!map.IsMap()) return bad(map, fmt::format("{} must be a mapping", where));
  // The set belongs to one mapping, so two projects may each have a `slug` while one project may
  // not have two.
  std::set<std::string> seen;
  for (const auto& entry : map) {
    if (!entry.first.IsScalar()) return bad(entry.first, fmt::format("a key of {} is not a text", where));
    const std::string key = entry.first.Scalar();
    if (!seen.insert(key).second) return bad(entry.first, fmt::format("duplicate key `{}` in {}", key, where));
    TEVLA_CHECK(each(key, entry.second));
  }
  return {};
}

// Returns the text without giving it a YAML type, so a version written 1.10 stays "1.10" and does
// not become the number 1.1. A key with nothing after it holds a null node, not a scalar, and is
// refused here.
Result<std::string> scalar(const YAML::Node& node, std::string_view key) {
  if (!node.IsScalar()) return bad(node, fmt::format("`{}` must be a text", key));
  // The file is UTF-8 text, but yaml-cpp reads the escapes \N and \_ as single Latin-1 bytes,
  // which it would write back as such: a file the relay could not read again.
  if (!utf8::is_valid(node.Scalar())) {
    return bad(node, fmt::format("`{}` must be UTF-8 text (the escapes \\N and \\_ are not supported)", key));
  }
  return node.Scalar();
}

Result<std::string> nonempty_scalar(const YAML::Node& node, std::string_view key) {
  TEVLA_TRY(std::string value, scalar(node, key));
  if (value.empty()) return bad(node, fmt::format("`{}` may not be empty", key));
  return value;
}

// Names shown to people (the clients' project listing, the relay's log): well-formed UTF-8 and
// no control characters, which a terminal would act on and which `add-key` could not write
// back as the same YAML.
Result<std::string> display_text(const YAML::Node& node, std::string_view key) {
  TEVLA_TRY(std::string value, nonempty_scalar(node, key));
  if (!utf8::is_valid(value)) return bad(node, fmt::format("`{}` must be UTF-8 text", key));
  // The test runs on code points, not bytes. The controls from U+0080 to U+009F take two bytes in
  // UTF-8, and a byte in that range also occurs inside ordinary letters: "À" is C3 80.
  for (const char32_t c : utf8::decode(value)) {
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return bad(node, fmt::format("`{}` may not hold control characters", key));
  }
  return value;
}

// Port 0 passes here, so a caller that needs a real port must refuse it, as `public_port` does.
// The whole text has to be digits: from_chars takes neither a plus sign nor a leading space, and a
// number too large for unsigned is reported through ec.
Result<std::uint16_t> port_of(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535) {
    return Error(fmt::format("`{}` is not a port number", text), ErrorKind::InvalidInput);
  }
  return static_cast<std::uint16_t>(value);
}

// Dotted decimal numbers only, so versions compare by their parts.
bool is_version_text(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Reading one character ahead stays inside the text, because a text ending in a dot was
    // refused above.
    if (c == '.' && text[i + 1] == '.') return false;
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

Result<std::string> version_value(const YAML::Node& node, std::string_view key) {
  TEVLA_TRY(std::string value, scalar(node, key));
  if (!is_version_text(value)) return bad(node, fmt::format("`{}` must be a version like 1.2.3", key));
  return value;
}

// The keys may come in either order, so the missing slug and the fallback for the name are dealt
// with only after the loop. A project with only the slug "web" is also named "web".
Result<ProjectEntry> parse_project(const YAML::Node& node) {
  ProjectEntry project;
  TEVLA_CHECK(for_each_entry(node, "a project", [&](const std::string& key, const YAML::Node& value) -> Status {
    if (key == "slug") {
      TEVLA_TRY(project.slug, scalar(value, key));
      if (auto valid = validate_project_name(project.slug); !valid) {
        return bad(value, fmt::format("project `{}`: {}", project.slug, valid.error().message()));
      }
    } else if (key == "name") {
      TEVLA_TRY(project.name, display_text(value, key));
    } else {
      return bad(value, fmt::format("unknown key `{}` in a project", key));
    }
    return {};
  }));
  if (project.slug.empty()) return bad(node, "a project needs a `slug`");
  if (project.name.empty()) project.name = project.slug;
  return project;
}

// `default_project` may stand before `projects`, so it is checked against the list only once the
// whole mapping has been read. Without it the first project listed becomes the default. An account
// without keys is accepted, but find_account_by_key cannot return it.
Result<Account> parse_account(const YAML::Node& node) {
  Account account;
  TEVLA_CHECK(for_each_entry(node, "an account", [&](const std::string& key, const YAML::Node& value) -> Status {
    if (key == "name") {
      TEVLA_TRY(account.name, display_text(value, key));
    } else if (key == "default_project") {
      TEVLA_TRY(account.default_project, nonempty_scalar(value, key));
    } else if (key == "projects") {
      if (!value.IsSequence()) return bad(value, "`projects` must be a list");
      for (const auto& item : value) {
        TEVLA_TRY(ProjectEntry project, parse_project(item));
        // Looks in the account built so far, which holds just the projects listed before this one.
        if (account.find_project(project.slug)) {
          return bad(item, fmt::format("project `{}` is listed twice", project.slug));
        }
        account.projects.push_back(std::move(project));
      }
    } else if (key == "keys") {
      if (!value.IsSequence()) return bad(value, "`keys` must be a list");
      for (const auto& item : value) {
        TEVLA_TRY(std::string hash, scalar(item, "keys"));
        // find_account_by_key relies on this check: it compares hashes only when their lengths are
        // equal, so a stored text of another length could never match.
        if (!is_key_hash(hash)) {
          return bad(item, "a key must be stored as \"sha256:\" and 64 hexadecimal digits (use `tevla-relay add-key`)");
        }
        account.key_hashes.push_back(std::move(hash));
      }
    } else {
      return bad(value, fmt::format("unknown key `{}` in an account", key));
    }
    return {};
  }));
  if (account.name.empty()) return bad(node, "an account needs a `name`");
  if (account.projects.empty()) return bad(node, fmt::format("account `{}` has no project", account.name));
  if (account.default_project.empty()) account.default_project = account.projects.front().slug;
  if (!account.find_project(account.default_project)) {
    return bad(node, fmt::format("account `{}`: default_project `{}` is not one of its projects", account.name,
                                 account.default_project));
  }
  return account;
}

// Needs the complete list of accounts, so it runs after the parse. Repeated slugs within one
// account are already refused by parse_account, so a clash found here is between two accounts. The
// hash test also catches a key repeated within one account. The accounts no longer carry their
// YAML nodes, so errors point at the root.
Status check_across_accounts(const RelayConfig& config, const YAML::Node& root) {
  // A project slug is part of every public host name, so two accounts may not share one.
  std::set<std::string> names, slugs, hashes;
  for (const Account& account : config.accounts) {
    if (!names.insert(account.name).second) return bad(root, fmt::format("account `{}` is listed twice", account.name));
    for (const ProjectEntry& project : account.projects) {
      if (!slugs.insert(project.slug).second) {
        return bad(root, fmt::format("project `{}` belongs to more than one account", project.slug));
      }
    }
    for (const std::string& hash : account.key_hashes) {
      if (!hashes.insert(hash).second) return bad(root, "the same key is stored twice");
    }
  }
  return {};
}

// Zero is refused, so a count cannot be used to mean "none" or "no limit". 4294967295 is the
// largest value accepted; one more overflows in from_chars and gives the same message.
Result<std::uint32_t> count_value(const YAML::Node& node, std::string_view key) {
  TEVLA_TRY(std::string text, scalar(node, key));
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0) {
    return bad(node, fmt::format("`{}` must be a whole number from 1 to {}", key, UINT32_MAX));
  }
  return value;
}

Result<std::chrono::seconds> duration_value(const YAML::Node& node, std::string_view key) {
  TEVLA_TRY(std::string text, scalar(node, key));
  auto parsed = parse_duration(text);
  // parse_duration knows only the text, so the key and the position are added here.
  if (!parsed) return bad(node, fmt::format("`{}`: {}", key, parsed.error().message()));
  return parsed;
}

bool is_text_line(std::string_view line) {
  // The cast matters where char is signed: without it the bytes of non-ASCII letters would be
  // negative and count as control characters. Tab and carriage return are let through, and the
  // caller has already split at newlines.
  const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r'; };
  return utf8::is_valid(line) && std::none_of(line.begin(), line.end(), control);
}

// The number (from 1) of the first line with a byte that YAML does not allow, if there is one.
std::optional<std::size_t> first_line_that_is_not_text(std::string_view text) {
  std::size_t line = 1;
  // The comparison includes the size so that the piece after the last newline is checked too, even
  // when it is empty. For "a\nb" the pieces start at 0 and 2, then start becomes 4 and the loop
  // ends. Splitting at the newline byte cannot cut a character in two, as UTF-8 uses that byte for
  // nothing else.
  for (std::size_t start = 0; start <= text.size(); ++line) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (!is_text_line(text.substr(start, end - start))) return line;
    start = end + 1;
  }
  return std::nullopt;
}

// yaml-cpp writes a carriage return in a plain scalar as it is, and reads it back as a line
// break: a value with any control character is written quoted, where it is escaped.
void emit_text(YAML::Emitter& out, const std::string& value) {
  const bool control = std::any_of(value.begin(), value.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  // The manipulator affects only the next value written, so it has to come directly before it.
  if (control) out << YAML::DoubleQuoted;
  out << value;
}

// An unset value writes no key at all, because an empty text in its place would be refused on
// loading. The quotes keep a version such as 1.10 a text for YAML readers that would take a plain
// one for a number.
void emit_optional(YAML::Emitter& out, const char* key, const std::optional<std::string>& value) {
  if (value) out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << *value;
}

}  // namespace

// The pointer leads into the `projects` vector, so it must not be kept across a change to that
// vector. The comparison is exact, including case.
const ProjectEntry* Account::find_project(std::string_view slug) const {
  for (const ProjectEntry& project : projects) {
    if (project.slug == slug) return &project;
  }
  return nullptr;
}

// As with find_project, the pointer is good only until `accounts` changes.
const Account* RelayConfig::find_account(std::string_view name) const {
  for (const Account& account : accounts) {
    if (account.name == name) return &account;
  }
  return nullptr;
}

// The inverse of parse_listen_address: the host "::1" with port 443 becomes "[::1]:443". Without
// the brackets the extra colons would make the parser refuse the text.
std::string ListenAddress::text() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Takes "host:port" or "[host]:port". For "[::1]:443" the closing bracket is at index 4, so the
// host is the three characters from index 1 and the port text starts at index 6. Port 0 is
// accepted.
Result<ListenAddress> parse_listen_address(std::string_view text) {
  ListenAddress address;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The length is tested before the character after the bracket is read, so "[::1]" without a
    // port is refused and not read past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Error(fmt::format("`{}` is not host:port", text), ErrorKind::InvalidInput);
    }
    address.host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    // The first and the last colon differ when there is more than one. Such a text is refused,
    // since "::1:80" could be an address with a port or an address alone.
    if (colon == std::string_view::npos || text.find(':') != colon) {
      return Error(fmt::format("`{}` is not host:port (IPv6 addresses go in brackets)", text), ErrorKind::InvalidInput);
    }
    address.host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  if (address.host.empty()) return Error(fmt::format("`{}` has no host", text), ErrorKind::InvalidInput);
  // A bracket inside the host could not be written back as the same text.
  if (address.host.find_first_of("[]") != std::string::npos) {
    return Error(fmt::format("`{}` is not host:port", text), ErrorKind::InvalidInput);
  }
  TEVLA_TRY(address.port, port_of(port_text));
  return address;
}

// A bare number counts as seconds, and one unit letter at most is taken off the end: "90m" gives
// 90 times 60, or 5400 seconds. "1h30m" fails because "1h30" is not a number, and zero is refused
// in any unit.
Result<std::chrono::seconds> parse_duration(std::string_view text) {
  std::uint64_t unit = 1;
  std::string_view digits = text;
  if (!text.empty()) {
    switch (text.back()) {
      case 's': unit = 1; digits.remove_suffix(1); break;
      case 'm': unit = 60; digits.remove_suffix(1); break;
      case 'h': unit = 3600; digits.remove_suffix(1); break;
      default: break;
    }
  }
  // Durations are added to the monotonic clock's time (in nanoseconds, which end after 292 years),
  // an address lifetime twice (its lease is kept for another one): 100 years keeps that in range.
  constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0) {
    return Error(fmt::format("`{}` is not a duration like 90s, 30m or 24h", text), ErrorKind::InvalidInput);
  }
  // Dividing the limit avoids multiplying a value that could overflow. The limit is 3,153,600,000
  // seconds, so 876000h is accepted and 876001h is not.
  if (value > kLongest / unit) {
    return Error(fmt::format("`{}` is longer than 100 years", text), ErrorKind::InvalidInput);
  }
  return std::chrono::seconds(value * unit);
}

// Keeps a tenth of the descriptors, and at least 64, out of the visitors' share. A limit of 1024
// reserves 102 and leaves 922; a limit of 70 reserves 64, which leaves too little, so the result
// is the floor of 16. The comparison comes before the subtraction because an unsigned difference
// would wrap, and a huge limit is cut to what 32 bits hold.
std::uint32_t default_max_visitor_connections(std::uint64_t descriptor_limit) {
  const std::uint64_t reserve = std::max<std::uint64_t>(64, descriptor_limit / 10);
  const std::uint64_t cap = descriptor_limit > reserve + 16 ? descriptor_limit - reserve : 16;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, UINT32_MAX));
}

// The starting point of each parse: a key missing from the file keeps the value it has here.
RelayConfig default_relay_config() {
  RelayConfig config;
  config.certificate_file = std::string(build::kDefaultRelayCertFile);
  config.private_key_file = std::string(build::kDefaultRelayKeyFile);
  config.public_domain = std::string(build::kPublicTunnelDomain);
  return config;
}

Result<RelayConfig> parse_relay_config(std::string_view yaml_text) {
  // YAML is printable UTF-8 text; yaml-cpp reads stray bytes and control characters in a value
  // but writes them back as something else, so a file with them would not survive `add-key`.
  if (auto line = first_line_that_is_not_text(yaml_text)) {
    return Error(fmt::format("the configuration holds a byte that is not UTF-8 text or a control character (line {})",
                             *line),
                 ErrorKind::InvalidData);
  }
  YAML::Node root;
  // yaml-cpp reports errors by throwing, while callers of this function expect a Result, so its
  // exceptions are turned into errors here and around the walk below.
  try {
    root = YAML::Load(std::string(yaml_text));
  } catch (const YAML::Exception& e) {
    return Error(fmt::format("{} at line {} column {}", e.msg, e.mark.line + 1, e.mark.column + 1),
                 ErrorKind::InvalidData);
  }
  if (auto broken = yaml_grammar_error(yaml_text)) return *broken;  // add-key would write back less
  RelayConfig config = default_relay_config();
  if (root.IsNull()) return config;  // an empty file means the defaults
  try {
    // parse_listen_address sees only the text, so this wrapper adds the key and the position to
    // its message.
    auto address = [](const YAML::Node& value, std::string_view key) -> Result<ListenAddress> {
      TEVLA_TRY(std::string text, scalar(value, key));
      auto parsed = parse_listen_address(text);
      if (!parsed) return bad(value, fmt::format("`{}`: {}", key, parsed.error().message()));
      return parsed;
    };
    TEVLA_CHECK(for_each_entry(root, "the configuration", [&](const std::string& key, const YAML::Node& value) -> Status {
      if (key == "quic_listen") {
        TEVLA_TRY(config.quic_listen, address(value, key));
      } else if (key == "http_listen") {
        TEVLA_TRY(config.http_listen, address(value, key));
      } else if (key == "certificate") {
        TEVLA_TRY(config.certificate_file, nonempty_scalar(value, key));
      } else if (key == "private_key") {
        TEVLA_TRY(config.private_key_file, nonempty_scalar(value, key));
      } else if (key == "public_domain") {
        TEVLA_TRY(config.public_domain, nonempty_scalar(value, key));
      } else if (key == "public_port") {
        TEVLA_TRY(std::string text, scalar(value, key));
        auto port = port_of(text);
        // The failed result is tested first, because only a successful one may be dereferenced.
        if (!port || *port == 0) return bad(value, "`public_port` must be a port number from 1 to 65535");
        config.public_port = *port;
      } else if (key == "min_client_version") {
        TEVLA_TRY(config.min_client_version, version_value(value, key));
      } else if (key == "latest_client_version") {
        TEVLA_TRY(config.latest_client_version, version_value(value, key));
      } else if (key == "release_notes_url") {
        TEVLA_TRY(config.release_notes_url, nonempty_scalar(value, key));
      } else if (key == "ephemeral_lifetime") {
        TEVLA_TRY(config.ephemeral_lifetime, duration_value(value, key));
      } else if (key == "visitor_header_timeout") {
        TEVLA_TRY(config.visitor_header_timeout, duration_value(value, key));
      } else if (key == "visitor_keepalive_timeout") {
        TEVLA_TRY(config.visitor_keepalive_timeout, duration_value(value, key));
      } else if (key == "visitor_stream_timeout") {
        TEVLA_TRY(config.visitor_stream_timeout, duration_value(value, key));
      } else if (key == "max_visitor_connections") {
        TEVLA_TRY(config.max_visitor_connections, count_value(value, key));
      } else if (key == "max_visitor_connections_per_tunnel") {
        TEVLA_TRY(config.max_visitor_connections_per_tunnel, count_value(value, key));
      } else if (key == "event_loops") {
        TEVLA_TRY(std::uint32_t loops, count_value(value, key));
        // count_value allows anything up to 4294967295, so the tighter bound is applied
        // separately.
        if (loops > 256) return bad(value, "`event_loops` must be a whole number from 1 to 256");
        config.event_loops = loops;
      } else if (key == "accounts") {
        // `accounts:` with nothing after it is a null node; the loop then runs zero times and the
        // list stays empty.
        if (!value.IsSequence() && !value.IsNull()) return bad(value, "`accounts` must be a list");
        for (const auto& item : value) {
          TEVLA_TRY(Account account, parse_account(item));
          config.accounts.push_back(std::move(account));
        }
      } else {
        // An unknown key is an error, so a misspelt setting is reported and does not quietly leave
        // the default in force.
        return bad(value, fmt::format("unknown key `{}`", key));
      }
      return {};
    }));
  } catch (const YAML::Exception& e) {
    return Error(fmt::format("{} at line {} column {}", e.msg, e.mark.line + 1, e.mark.column + 1),
                 ErrorKind::InvalidData);
  }
  // Only possible now: a clash between two accounts does not show while a single one is being
  // parsed.
  TEVLA_CHECK(check_across_accounts(config, root));
  return config;
}

Result<RelayConfig> load_relay_config(const std::filesystem::path& path) {
  // Binary mode hands over the bytes unchanged, so the text check in parse_relay_config judges
  // what the file really holds.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Copied at once, since later library calls may overwrite errno.
    const int err = errno;
    return Error::from_errno(err).context(fmt::format("Cannot read {}", path.string()));
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Only the input stream is tested. Copying an empty file sets the fail bit on `text`, which is
  // no error here: the empty text goes on to the parser and yields the defaults.
  if (in.bad()) return Error(fmt::format("Cannot read {}", path.string()), ErrorKind::Other);
  return parse_relay_config(text.str()).context(fmt::format("Invalid relay configuration {}", path.string()));
}

// Builds the text from the record alone, so comments, key order and layout of an existing file are
// not carried over. Settings that equal their default are written too and are from then on fixed
// in the file. The key names must be those parse_relay_config knows, or save_relay_config will
// refuse its own output.
std::string render_relay_config(const RelayConfig& config) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "quic_listen" << YAML::Value;
  emit_text(out, config.quic_listen.text());
  out << YAML::Key << "certificate" << YAML::Value;
  emit_text(out, config.certificate_file);
  out << YAML::Key << "private_key" << YAML::Value;
  emit_text(out, config.private_key_file);
  out << YAML::Key << "http_listen" << YAML::Value;
  emit_text(out, config.http_listen.text());
  out << YAML::Key << "public_domain" << YAML::Value;
  emit_text(out, config.public_domain);
  if (config.public_port) out << YAML::Key << "public_port" << YAML::Value << *config.public_port;
  emit_optional(out, "min_client_version", config.min_client_version);
  emit_optional(out, "latest_client_version", config.latest_client_version);
  emit_optional(out, "release_notes_url", config.release_notes_url);
  // Durations go out in seconds whatever unit was read: 24h comes back as 86400s, which
  // parse_duration reads as the same length.
  out << YAML::Key << "ephemeral_lifetime" << YAML::Value << fmt::format("{}s", config.ephemeral_lifetime.count());
  out << YAML::Key << "visitor_header_timeout" << YAML::Value << fmt::format("{}s", config.visitor_header_timeout.count());
  out << YAML::Key << "visitor_keepalive_timeout" << YAML::Value
      << fmt::format("{}s", config.visitor_keepalive_timeout.count());
  out << YAML::Key << "visitor_stream_timeout" << YAML::Value << fmt::format("{}s", config.visitor_stream_timeout.count());
  // Left out when unset, as no number could stand for that: count_value refuses zero.
  if (config.max_visitor_connections) {
    out << YAML::Key << "max_visitor_connections" << YAML::Value << *config.max_visitor_connections;
  }
  out << YAML::Key << "max_visitor_connections_per_tunnel" << YAML::Value << config.max_visitor_connections_per_tunnel;
  if (config.event_loops) out << YAML::Key << "event_loops" << YAML::Value << *config.event_loops;
  // The list is written even when it holds no account; the parser accepts an empty sequence.
  out << YAML::Key << "accounts" << YAML::Value << YAML::BeginSeq;
  for (const Account& account : config.accounts) {
    out << YAML::BeginMap;
    out << YAML::Key << "name" << YAML::Value;
    emit_text(out, account.name);
    out << YAML::Key << "default_project" << YAML::Value;
    emit_text(out, account.default_project);
    out << YAML::Key << "projects" << YAML::Value << YAML::BeginSeq;
    for (const ProjectEntry& project : account.projects) {
      out << YAML::BeginMap << YAML::Key << "slug" << YAML::Value << project.slug << YAML::Key << "name"
          << YAML::Value;
      emit_text(out, project.name);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
    out << YAML::Key << "keys" << YAML::Value << YAML::BeginSeq;
    for (const std::string& hash : account.key_hashes) out << hash;
    out << YAML::EndSeq;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

// Nothing on disk changes until the rendered text has parsed again. The folder is then created if
// needed and the file replaced, and a failure at any step returns an error naming what could not
// be done.
Status save_relay_config(const std::filesystem::path& path, const RelayConfig& config) {
  const std::string text = render_relay_config(config);
  // The relay loads the file strictly: a record it would refuse (an account name with a control
  // character or bytes that are not UTF-8, a project slug two accounts share) is not written.
  if (auto again = parse_relay_config(text); !again.ok()) {
    return std::move(again).error().context(fmt::format("Not writing {}: it would not load again", path.string()));
  }
  // The folder and the replacement both go by this target, which may differ from `path`; the error
  // about replacing names the path the caller gave.
  const std::filesystem::path target = write_target(path);
  std::error_code ec;
  // A bare file name has an empty parent path, so the current directory is named explicitly.
  const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error::from_error_code(ec).context(fmt::format("Cannot create {}", folder.string()));
  // The file holds key hashes only, but there is no reason for others to read it (mode 0600).
  if (Status replaced = replace_file(target, text); !replaced.ok()) {
    return std::move(replaced).error().context(fmt::format("Cannot replace {}", path.string()));
  }
  return {};
}

std::filesystem::path default_relay_config_path() {
  const char* home = std::getenv("HOME");
  // An unset and an empty HOME are treated alike: the path becomes relative to the current
  // directory, ./.tevla/relay.yaml. The null test has to come first, before the first character is
  // read.
  std::filesystem::path base = (home && *home) ? home : ".";
  return base / ".tevla" / "relay.yaml";
}

}  // namespace tevla::relay
