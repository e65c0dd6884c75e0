/*
 * Runs a program with `--version` under a time limit and turns the outcome into nothing or a
 * reason in words. The coroutine answers a failed start and a timeout itself and hands a finished
 * run to check_version_output, which reads `out` after success and `err` otherwise. Both are
 * decoded to code points first, so white space is recognised by character and not by byte.
 */
#include "client/update/version_self_test.h"

#include <fmt/format.h>

#include <vector>

#include "client/update/child_process.h"
#include "common/utf8.h"

namespace tevla {

namespace {

std::u32string lossy(std::string_view bytes) { return utf8::decode(bytes); }

std::string encode(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) out += utf8::encode(c);
  return out;
}

// Compares whole words, so "v1.2.3" and "1.2.30" do not satisfy an expected "1.2.3". An empty
// `word` never matches, because a candidate must have at least one character.
bool has_word(std::u32string_view text, std::u32string_view word) {
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && utf8::is_white_space(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !utf8::is_white_space(text[end])) ++end;
    if (end > at && text.substr(at, end - at) == word) return true;
    at = end;
  }
  return false;
}

std::u32string_view trim(std::u32string_view text) {
  while (!text.empty() && utf8::is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && utf8::is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> check_version_output(bool success, std::string_view out, std::string_view err,
                                                std::string_view expected) {
  if (success) {
    const std::u32string text = lossy(out);
    if (has_word(text, lossy(expected))) return std::nullopt;
    return fmt::format("it reported {} instead of {}", encode(trim(text)), expected);
  }
  const std::u32string text = lossy(err);
  std::string joined;
  std::size_t at = 0;
  // With `<=` an empty text or one ending in a line feed gets one more pass, which sees an empty
  // line and adds nothing. The loop ends because the last line sets `at` to size + 1.
  while (at <= text.size()) {
    auto lf = text.find(U'\n', at);
    if (lf == std::u32string::npos) lf = text.size();
    std::u32string_view line = std::u32string_view(text).substr(at, lf - at);
    if (!line.empty() && line.back() == U'\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) {
      if (!joined.empty()) joined += "; ";
      joined += encode(line);
    }
    at = lf + 1;
  }
  if (joined.empty()) return std::string("it exited with an error");
  return joined;
}

boost::asio::awaitable<std::optional<std::string>> run_version_self_test(std::filesystem::path program,
                                                                         std::string expected,
                                                                         std::chrono::steady_clock::duration limit) {
  std::vector<std::string> args;
  args.emplace_back("--version");  // a braced list here trips GCC 12's coroutine support
  auto run = co_await run_with_time_limit(std::move(program), std::move(args), limit);
  if (!run.ok()) co_return fmt::format("it could not be started: {}", run.error().message());
  if (run->end == ChildRun::End::TimedOut) {
    // The cast drops fractions: a limit of 1500 milliseconds is reported as 1 second.
    co_return fmt::format("it did not answer within {} seconds",
                          std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  co_return check_version_output(run->success, run->out, run->err, expected);
}

}  // namespace tevla
