// libFuzzer target for the input rules: tunnel names, project names, Basic credentials, IP
// allow-list entries and custom response headers. The input is one text; every rule reads it
// (the header rule splits it at its first colon). Beyond "no crash, no sanitizer report" it traps
// when a refusal has no message or when an accepted value breaks what the rule promises: the
// characters and lengths of names, credentials that rebuild the text, a network that reads back
// the same, a header that cannot end a line or a head.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/validate.h"

namespace {

bool name_characters(std::string_view name) {
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return !name.empty() && name.front() != '-' && name.back() != '-' && name.find("--") == std::string_view::npos;
}

bool token_characters(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kSpecials.find(c) == std::string_view::npos) return false;
  }
  return !name.empty();
}

template <class R>
void check_refusal(const R& result) {
  if (!result.ok() && result.error().message().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const tevla::Status tunnel = tevla::validate_tunnel_name(text);
  check_refusal(tunnel);
  if (tunnel.ok() && (text.size() < 3 || text.size() > 30 || !name_characters(text) || tevla::uses_brand_name(text))) {
    __builtin_trap();
  }

  const tevla::Status project = tevla::validate_project_name(text);
  check_refusal(project);
  if (project.ok() && (text.size() < 4 || text.size() > 20 || !name_characters(text))) __builtin_trap();
  const std::string normalized = tevla::normalize_project_name(text);
  if (tevla::normalize_project_name(normalized) != normalized) __builtin_trap();

  auto credentials = tevla::parse_basic_auth(text);
  check_refusal(credentials);
  if (credentials.ok() && credentials->username + ":" + credentials->password != text) __builtin_trap();
  if (credentials.ok() && credentials->username.find(':') != std::string::npos) __builtin_trap();

  auto network = tevla::parse_allow_entry(text);
  check_refusal(network);
  if (network.ok()) {
    const unsigned largest = network->address.is_v4() ? 32 : 128;
    if (network->prefix_length > largest) __builtin_trap();
    auto again = tevla::parse_allow_entry(network->address.to_string() + "/" + std::to_string(network->prefix_length));
    if (!again.ok() || again->address != network->address || again->prefix_length != network->prefix_length) {
      __builtin_trap();
    }
  }

  const std::size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  const std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  const tevla::Status header = tevla::validate_header_rule(name, value);
  check_refusal(header);
  if (header.ok() && (!token_characters(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)) {
    __builtin_trap();
  }
  return 0;
}
