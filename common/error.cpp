/*
 * Builds errors from messages and system codes, wraps them in outer messages, and renders them as
 * text. An error holds its outermost message apart from its causes, which run from the nearest to
 * the deepest. Wrapping keeps the kind, so callers can still test what first went wrong.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace tevla {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error::Error(std::string message, std::vector<std::string> causes, ErrorKind kind)
    : message_(std::move(message)), causes_(std::move(causes)), kind_(kind) {}

ErrorKind error_kind_from_errno(int errnum) {
  switch (errnum) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET:
    case EPIPE: return ErrorKind::ConnectionReset;
    case EINVAL: return ErrorKind::InvalidInput;
    case EINTR: return ErrorKind::Interrupted;
    case ECANCELED: return ErrorKind::Cancelled;
    default: return ErrorKind::Other;
  }
}

Error Error::from_errno(int errnum) {
  return Error(std::strerror(errnum), error_kind_from_errno(errnum));
}

Error Error::from_error_code(const std::error_code& ec) {
  ErrorKind kind = ErrorKind::Other;
  // Only values of these two categories are read as errno numbers; the same number in another
  // category means something else, so the kind stays Other.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    kind = error_kind_from_errno(ec.value());
  }
  return Error(ec.message(), kind);
}

Error Error::context(std::string outer) const& {
  // Wraps a copy through the rvalue overload, leaving this error as it was.
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  // The old message becomes the first cause: "b" caused by "a", given the context "c", becomes "c"
  // with causes "b", "a".
  causes.push_back(std::move(message_));
  for (auto& c : causes_) causes.push_back(std::move(c));
  return Error(std::move(outer), std::move(causes), kind_);
}

// Joins everything on one line, such as "c: b: a".
std::string Error::chain_text() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

namespace {

// Writes `text` with every line after the first continued after `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    out.append(indent, ' ');
    start = nl + 1;
  }
}

}  // namespace

std::string format_error_report(const Error& error) {
  std::string out = error.message();
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  // A single cause is shown without a number.
  if (causes.size() == 1) {
    out += "\n    ";
    append_indented(out, causes.front(), 4);
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    // The number is padded to five columns and followed by a colon and a space, seven in all,
    // which is why continuation lines are indented by 7.
    out += fmt::format("\n{:>5}: ", i);
    append_indented(out, causes[i], 7);
  }
  return out;
}

}  // namespace tevla
