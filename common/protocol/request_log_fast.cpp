#include "common/protocol/request_log_fast.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "common/decimal.h"
#include "common/json/writer.h"
#include "common/utf8.h"

namespace tevla::protocol {
namespace {

bool take(std::string_view& in, std::string_view literal) {
  if (!in.starts_with(literal)) return false;
  in.remove_prefix(literal.size());
  return true;
}

// The text up to the closing quote, which is consumed; false where the text has an escape or a
// control byte or is not UTF-8: what the general reader does with those is its own.
bool take_text(std::string_view& in, std::string& out) {
  std::size_t end = 0;
  for (; end < in.size(); ++end) {
    const auto c = static_cast<unsigned char>(in[end]);
    if (c == '"') break;
    if (c == '\\' || c < 0x20) return false;
  }
  if (end == in.size()) return false;
  const std::string_view text = in.substr(0, end);
  if (!utf8::is_valid(text)) return false;
  out.assign(text);
  in.remove_prefix(end + 1);
  return true;
}

// Decimal digits as the writer writes them: no sign, no leading zero, no fraction or exponent,
// within T.
template <class T>
bool take_unsigned(std::string_view& in, T& out) {
  std::size_t end = 0;
  while (end < in.size() && in[end] >= '0' && in[end] <= '9') ++end;
  if (end == 0 || (end > 1 && in[0] == '0')) return false;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(in.data(), in.data() + end, value);
  if (ec != std::errc{} || ptr != in.data() + end || value > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(value);
  in.remove_prefix(end);
  return true;
}

}  // namespace

void append_request_log(std::string& out, const RequestLog& log) {
  out += R"({"RequestLog":{"method":)";
  json::append_escaped_string(out, log.method);
  out += R"(,"path":)";
  json::append_escaped_string(out, log.path);
  out += R"(,"status_code":)";
  append_decimal(out, log.status_code);
  out += R"(,"latency_ms":)";
  append_decimal(out, log.latency_ms);
  out += "}}";
}

std::optional<RequestLog> read_written_request_log(std::string_view in) {
  RequestLog log;
  if (!take(in, R"({"RequestLog":{"method":")") || !take_text(in, log.method)) return std::nullopt;
  if (!take(in, R"(,"path":")") || !take_text(in, log.path)) return std::nullopt;
  if (!take(in, R"(,"status_code":)") || !take_unsigned(in, log.status_code)) return std::nullopt;
  if (!take(in, R"(,"latency_ms":)") || !take_unsigned(in, log.latency_ms)) return std::nullopt;
  if (in != "}}") return std::nullopt;
  return log;
}

}  // namespace tevla::protocol
