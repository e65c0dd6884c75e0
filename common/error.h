// The program's one error convention: an `Error` is a message with an ordered chain of causes
// (outermost first) and a kind that I/O callers can branch on. `Result<T>` holds a value or an
// Error; `Status` is `Result<void>`. Both are plain values: copyable, movable, no exceptions.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace tevla {

// What went wrong, where callers need to tell cases apart (mostly I/O).
enum class ErrorKind {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  TimedOut,
  ConnectionRefused,
  ConnectionReset,
  UnexpectedEof,
  InvalidInput,
  InvalidData,
  Interrupted,
  Cancelled,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);
  // An error whose chain already holds `causes` (outermost first).
  Error(std::string message, std::vector<std::string> causes, ErrorKind kind = ErrorKind::Other);

  // From an OS error number: message is strerror's text, kind mapped from the number.
  static Error from_errno(int errnum);
  // From a std::error_code (Asio, filesystem): message is ec.message(), kind mapped.
  static Error from_error_code(const std::error_code& ec);

  const std::string& message() const { return message_; }
  // Causes, outermost first; empty when the error stands alone.
  const std::vector<std::string>& causes() const { return causes_; }
  ErrorKind kind() const { return kind_; }

  // A new error with `outer` as its message and this error's message and causes as its causes.
  // The kind is kept so callers can still branch on it.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // "message: cause0: cause1" on one line, for places that show the whole chain inline.
  std::string chain_text() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  ErrorKind kind_;
};

// The text printed after "Error: " when an error reaches the program's start: the message and,
// with causes, "\n\nCaused by:" followed by one indented line per cause.
std::string format_error_report(const Error& error);

ErrorKind error_kind_from_errno(int errnum);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // Wraps the error (if any) with an outer message; a value passes through.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(outer));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(failed_); return error_; }
  Error&& error() && { assert(failed_); return std::move(error_); }

  Result context(std::string outer) && {
    if (ok()) return {};
    return std::move(error_).context(std::move(outer));
  }

 private:
  Error error_{""};
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace tevla

// Early return on error inside functions returning Result<...>/Status.
#define TEVLA_CONCAT_INNER(a, b) a##b
#define TEVLA_CONCAT(a, b) TEVLA_CONCAT_INNER(a, b)
#define TEVLA_TRY_IMPL(tmp, decl, expr, ret) \
  auto tmp = (expr);                         \
  if (!tmp.ok()) ret std::move(tmp).error(); \
  decl = std::move(tmp).value()
// TEVLA_TRY(auto x, f());   x is f()'s value, or the function returns f()'s error.
#define TEVLA_TRY(decl, expr) TEVLA_TRY_IMPL(TEVLA_CONCAT(tevla_try_, __LINE__), decl, expr, return)
// The same for coroutines (co_return).
#define TEVLA_CO_TRY(decl, expr) TEVLA_TRY_IMPL(TEVLA_CONCAT(tevla_try_, __LINE__), decl, expr, co_return)
// For Status-returning expressions.
#define TEVLA_CHECK(expr)                                              \
  do {                                                                 \
    auto tevla_check_status = (expr);                                  \
    if (!tevla_check_status.ok()) return std::move(tevla_check_status).error(); \
  } while (0)
#define TEVLA_CO_CHECK(expr)                                           \
  do {                                                                 \
    auto tevla_check_status = (expr);                                  \
    if (!tevla_check_status.ok()) co_return std::move(tevla_check_status).error(); \
  } while (0)
