/*
 * Checks single command-line values and returns either the value to keep or an Error whose message
 * completes the usage error. Ports go through a strict integer parser and a range check; the other
 * kinds rely on the shared validators and differ in whether the typed, normalised or parsed form
 * is returned.
 */
#include "client/cli/value_parsers.h"

#include <fmt/format.h>

#include <limits>

#include "common/validate.h"

namespace tevla {
namespace {

// A signed 64-bit decimal number with an optional sign, as the range check needs it.
Result<std::int64_t> parse_integer(std::string_view text) {
  if (text.empty()) return Error("cannot parse integer from empty string", ErrorKind::InvalidInput);
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Error("invalid digit found in string", ErrorKind::InvalidInput);
  // Accumulate as a negative number so that the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit found in string", ErrorKind::InvalidInput);
    const int digit = c - '0';
    // The division rounds toward zero, which gives the lowest value that can still take this
    // digit. At -922337203685477580 a digit of 8 lands exactly on the minimum, while 9 overflows.
    // The loop goes on after an overflow so that a later bad character is still reported as an
    // invalid digit.
    if (value < (kMin + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  // An unsigned-looking 9223372036854775808 also reaches the minimum, which has no positive
  // counterpart to negate into.
  if (overflow || (!negative && value == kMin)) {
    return Error(negative ? "number too small to fit in target type" : "number too large to fit in target type",
                 ErrorKind::InvalidInput);
  }
  return negative ? value : -value;
}

template <class T>
Result<std::string> checked_text(Result<T> checked, std::string_view text) {
  if (!checked.ok()) return std::move(checked).error();
  return std::string(text);
}

}  // namespace

Result<std::uint16_t> parse_port_value(std::string_view text, std::uint16_t low, std::uint16_t high) {
  TEVLA_TRY(const std::int64_t number, parse_integer(text));
  // Compared at 64 bits before narrowing, so 70000 is refused and does not wrap to 4464.
  if (number < low || number > high) {
    return Error(fmt::format("{} is not in {}..={}", number, low, high), ErrorKind::InvalidInput);
  }
  return static_cast<std::uint16_t>(number);
}

Result<std::string> parse_tunnel_name_value(std::string_view text) {
  const Status checked = validate_tunnel_name(text);
  if (!checked.ok()) return checked.error();
  return std::string(text);
}

Result<std::string> parse_project_name_value(std::string_view text) {
  std::string name = normalize_project_name(text);
  const Status checked = validate_project_name(name);
  if (!checked.ok()) return checked.error();
  return name;
}

Result<std::string> parse_allow_ip_value(std::string_view text) { return checked_text(parse_allow_entry(text), text); }

Result<BasicAuthCreds> parse_basic_auth_value(std::string_view text) { return parse_basic_auth(text); }

}  // namespace tevla
