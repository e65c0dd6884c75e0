#include "relay/ingress/plain_response_head.h"

#include <array>
#include <cstring>

#include "common/ascii_case.h"

namespace tevla::relay {
namespace {

enum : std::uint8_t { kOther = 0, kToken = 1, kText = 2 };  // kText: allowed in values, not in names

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0x21; c < 0x7f; ++c) classes[c] = kText;
  classes[' '] = kText;
  classes['\t'] = kText;
  for (int c = '0'; c <= '9'; ++c) classes[c] = kToken;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = kToken;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] = kToken;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) classes[static_cast<unsigned char>(c)] = kToken;
  return classes;
}
constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

std::uint8_t class_of(char c) { return kClasses[static_cast<unsigned char>(c)]; }

bool is_space(char c) { return c == ' ' || c == '\t'; }

// No byte of the eight at `p` is below SP, at DEL or above.
bool plain_word(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  const std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;
  const std::uint64_t del_or_above = ((x + kOnes) | x) & kHighs;
  return (below_space | del_or_above) == 0;
}

bool all_text_bytes(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (class_of(p[i]) == kOther) return false;
  }
  return true;
}

// True when every byte of [p, p + n) is allowed text: eight bytes at a time, and only a word
// with a byte outside SP..'~' (a tab, say) looked at byte by byte.
bool all_text(const char* p, std::size_t n) {
  if (n < 8) return all_text_bytes(p, n);
  // The last word overlaps the one before it rather than leaving a tail to go through bytewise.
  for (std::size_t i = 0;; i += 8) {
    if (i + 8 > n) i = n - 8;
    if (!plain_word(p + i) && !all_text_bytes(p + i, 8)) return false;
    if (i + 8 == n) return true;
  }
}

// Where the line starting at `at` ends (its CR), when every byte before it is allowed text and
// a LF follows the CR within `end`; npos otherwise.
std::size_t text_line_end(std::string_view input, std::size_t at, std::size_t end) {
  const void* cr = std::memchr(input.data() + at, '\r', end - at);
  if (!cr) return std::string_view::npos;
  const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(cr) - input.data());
  if (i + 1 >= end || input[i + 1] != '\n' || !all_text(input.data() + at, i - at)) return std::string_view::npos;
  return i;
}

// The tokens of a Connection value; false for anything but non-empty tokens between commas.
bool read_connection(std::string_view value, PlainResponseHead& head) {
  for (;;) {
    std::size_t i = 0;
    while (i < value.size() && is_space(value[i])) ++i;
    std::size_t start = i;
    while (i < value.size() && class_of(value[i]) == kToken) ++i;
    const std::string_view token = value.substr(start, i - start);
    if (token.empty()) return false;
    while (i < value.size() && is_space(value[i])) ++i;
    if (ascii_iequals(token, "close")) {
      head.connection_close = true;
    } else if (ascii_iequals(token, "keep-alive")) {
      head.connection_keep_alive = true;
    } else if (ascii_iequals(token, "upgrade")) {
      head.connection_upgrade = true;
    }
    if (i == value.size()) return true;
    if (value[i] != ',') return false;
    value.remove_prefix(i + 1);
  }
}

bool read_length(std::string_view value, PlainResponseHead& head) {
  if (head.content_length || value.empty() || value.size() > 18) return false;  // a second one: Beast decides
  std::uint64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  head.content_length = length;
  return true;
}

}  // namespace

std::optional<PlainResponseHead> scan_plain_response_head(std::string_view input, std::size_t limit,
                                                          std::vector<std::pair<std::string, std::string>>* fields) {
  const std::size_t end = std::min(input.size(), limit);
  PlainResponseHead head;

  // "HTTP/1.1 200 OK\r\n": the version, a three-digit status and a reason of plain text.
  constexpr std::string_view kPrefix = "HTTP/1.";
  if (end < 13 || input.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  if (input[7] != '0' && input[7] != '1') return std::nullopt;
  head.version = input[7] == '1' ? 11 : 10;
  if (input[8] != ' ' || input[12] != ' ') return std::nullopt;
  if (input[9] < '1' || input[9] > '5' || input[10] < '0' || input[10] > '9' || input[11] < '0' || input[11] > '9') {
    return std::nullopt;
  }
  head.status = (input[9] - '0') * 100 + (input[10] - '0') * 10 + (input[11] - '0');
  std::size_t at = text_line_end(input, 13, end);
  if (at == std::string_view::npos) return std::nullopt;
  at += 2;

  for (;;) {
    if (at + 1 < end && input[at] == '\r' && input[at + 1] == '\n') {
      head.size = at + 2;
      return head;
    }
    // name ":" OWS value OWS CRLF, the name a token (a leading space would be a folded line).
    std::size_t i = at;
    while (i < end && class_of(input[i]) == kToken) ++i;
    if (i == at || i >= end || input[i] != ':') return std::nullopt;
    const std::string_view name = input.substr(at, i - at);
    const std::size_t line_end = text_line_end(input, i + 1, end);
    if (line_end == std::string_view::npos) return std::nullopt;
    std::size_t first = i + 1, last = line_end;
    while (first < last && is_space(input[first])) ++first;
    while (last > first && is_space(input[last - 1])) --last;
    const std::string_view value = input.substr(first, last - first);
    at = line_end + 2;

    switch (name.size()) {
      case 10:
        if (ascii_iequals(name, "connection") && !read_connection(value, head)) return std::nullopt;
        break;
      case 14:
        if (ascii_iequals(name, "content-length") && !read_length(value, head)) return std::nullopt;
        break;
      case 16:
        if (ascii_iequals(name, "proxy-connection")) return std::nullopt;
        break;
      case 17:
        if (ascii_iequals(name, "transfer-encoding")) return std::nullopt;
        break;
      default:
        break;
    }
    if (fields) fields->emplace_back(std::string(name), std::string(value));
  }
}

}  // namespace tevla::relay
