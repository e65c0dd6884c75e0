/*
 * Turns a tunnel's name and project into its public URL and reads them back from a visitor's Host
 * value. Reading narrows the text step by step: port, trailing dot, domain suffix, then the split
 * into two parts. A step that finds something unexpected ends with no result, so a caller never
 * gets a half-filled host.
 */
#include "relay/public_host.h"

#include <fmt/format.h>

namespace tevla::relay {
namespace {

// ASCII letters only, whatever the process locale; other bytes pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

std::string public_url(std::string_view name, std::string_view project, std::string_view domain, std::uint16_t port) {
  if (port == 80) return fmt::format("http://{}--{}.{}", name, project, domain);
  return fmt::format("http://{}--{}.{}:{}", name, project, domain, port);
}

std::optional<PublicHost> parse_public_host(std::string_view host, std::string_view domain) {
  if (host.empty() || host.front() == '[') return std::nullopt;  // an IP literal names no tunnel
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    const auto port = host.substr(colon + 1);
    // The port must be present after a colon and all digits, but its value is not used: "host:"
    // fails, "host:8080" passes.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    host = host.substr(0, colon);
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string wanted = lower(domain);
  std::string text = lower(host);
  // The size test comes first because the subtractions after it are unsigned and would wrap. With
  // domain "example.com" (11) and host "web--shop.example.com" (21), the suffix starts at 10, the
  // dot is at 9, and the resize to 9 leaves "web--shop".
  if (text.size() <= wanted.size() + 1 || text.compare(text.size() - wanted.size(), wanted.size(), wanted) != 0 ||
      text[text.size() - wanted.size() - 1] != '.') {
    return std::nullopt;
  }
  text.resize(text.size() - wanted.size() - 1);
  for (char c : text) {
    if (!is_label_char(c)) return std::nullopt;  // a dot here would be a deeper sub-domain
  }
  // Neither tunnel names nor project slugs contain "--", so it splits the label unambiguously.
  const auto split = text.find("--");
  // Exactly one separator is accepted: "a--b--c" is refused rather than split at a guess.
  if (split == std::string::npos || text.find("--", split + 2) != std::string::npos) return std::nullopt;
  PublicHost out{text.substr(0, split), text.substr(split + 2)};
  if (out.name.empty() || out.project.empty()) return std::nullopt;
  return out;
}

}  // namespace tevla::relay
