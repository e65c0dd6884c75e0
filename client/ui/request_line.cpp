/*
 * Builds the coloured line of a reported request. The single-line and the batch entry both end in
 * append_request_line, which appends to the caller's buffer. The batch entry settles path width
 * and colour once, then reuses the clock text while neighbouring reports share a second. Control
 * characters are escaped before the path is measured and cut, so the width applies to the text as
 * shown.
 */
#include "client/ui/request_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "client/ui/style.h"
#include "client/ui/terminal_text.h"
#include "common/decimal.h"
#include "common/utf8.h"

namespace tevla::ui {

namespace {

constexpr std::size_t kMethodWidth = 7;
constexpr std::size_t kPathWidthWithoutConsole = 30;
// Indent 2, clock 10, method 7, status 3 and four single spaces make 26 cells; the remaining 7
// hold a latency up to 99999ms.
constexpr unsigned kFixedColumns = 33;
constexpr std::size_t kMinPathWidth = 20;
constexpr std::size_t kMaxPathWidth = 60;

Style method_style(std::string_view method) {
  if (method == "GET") return kGreen;
  if (method == "POST") return kBlue;
  if (method == "PUT" || method == "PATCH") return kYellow;
  if (method == "DELETE") return kRed;
  return kWhite;
}

// The bounds are exclusive and checked upwards: anything below 300 is green, 1xx and a default 0
// included, and 500 itself is already red.
Style status_style(std::uint16_t status) {
  if (status < 300) return kGreen;
  if (status < 400) return kCyan;
  if (status < 500) return kYellow;
  return kRed;
}

Style latency_style(std::uint64_t latency_ms) {
  if (latency_ms < 100) return kGreen;
  if (latency_ms < 500) return kYellow;
  return kRed;
}

std::string local_time_text(std::time_t at) {
  std::tm local{};
  // localtime_r fills the caller's struct; localtime would share one static result between
  // threads.
  localtime_r(&at, &local);
  char buffer[16];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local);
  return std::string(buffer, n);
}

}  // namespace

std::optional<std::size_t> path_field_width(std::optional<unsigned> columns) {
  if (!columns) return std::nullopt;
  // The subtraction is unsigned and would wrap below 33 columns, so a narrower console gives 0,
  // which the clamp lifts to 20. 80 columns give 47, and from 93 on the result stays 60.
  std::size_t w = *columns < kFixedColumns ? 0 : *columns - kFixedColumns;
  return std::clamp(w, kMinPathWidth, kMaxPathWidth);
}

namespace {

void append_path_field(std::string& out, std::string_view path, std::optional<std::size_t> width) {
  if (!width) return append_padded(out, path, kPathWidthWithoutConsole);
  std::size_t w = *width;
  std::size_t n = utf8::count_scalars(path);
  if (n <= w) return append_padded(out, path, w);
  // Rounds 2(w − 1) / 3 up in integers, one place being kept for the ellipsis: w = 20 gives head
  // 40 / 3 = 13 and tail 6. A width must be at least 1 here; path_field_width gives no less than
  // 20.
  std::size_t head = (2 * (w - 1) + 2) / 3;
  std::size_t tail = w - 1 - head;
  out += path.substr(0, character_offset(path, head));
  out += "…";
  out += path.substr(character_offset(path, n - tail));
}

// Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above 0x7F),
// so non-ASCII text goes through the escaping too.
bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// One line appended to `line`: the writer makes thousands a second, so no piece is a string of
// its own.
void append_request_line(std::string& line, std::string_view time_text, std::string_view method,
                         std::string_view path, std::uint16_t status, std::uint64_t latency_ms,
                         std::optional<std::size_t> path_width, bool colour) {
  // Visitors' text is escaped where it needs it; nearly every method and path does not.
  std::string escaped_method, escaped_path;
  // The view may point into escaped_method, which is therefore declared outside the conditional
  // and lives until the line is done.
  const std::string_view shown_method =
      printable_ascii(method) ? method : std::string_view(escaped_method = escape_control_characters(method));
  const std::string_view shown_path =
      printable_ascii(path) ? path : std::string_view(escaped_path = escape_control_characters(path));
  line += "  ";
  append_style_start(line, kDim, colour);
  line += '[';
  line += time_text;
  line += ']';
  append_style_end(line, kDim, colour);
  line += ' ';
  // The colour follows the method as received, while the text is the escaped one; start and end
  // get the same style so that they match.
  append_style_start(line, method_style(method), colour);
  append_padded(line, shown_method, kMethodWidth);
  append_style_end(line, method_style(method), colour);
  line += ' ';
  append_path_field(line, shown_path, path_width);
  line += ' ';
  append_style_start(line, status_style(status), colour);
  append_decimal(line, status);
  append_style_end(line, status_style(status), colour);
  line += ' ';
  append_style_start(line, latency_style(latency_ms), colour);
  append_decimal(line, latency_ms);
  line += "ms";
  append_style_end(line, latency_style(latency_ms), colour);
  line += '\n';
}

}  // namespace

std::string format_path_field(std::string_view path, std::optional<std::size_t> width) {
  std::string out;
  append_path_field(out, path, width);
  return out;
}

std::string format_request_line(std::string_view time_text, std::string_view method, std::string_view path,
                                std::uint16_t status, std::uint64_t latency_ms,
                                std::optional<unsigned> console_columns, bool colour) {
  std::string line;
  line.reserve(128 + path.size());  // one allocation for the line, colours included
  append_request_line(line, time_text, method, path, status, latency_ms, path_field_width(console_columns), colour);
  return line;
}

void append_request_lines(std::span<const RequestLineReport> reports, bool console, std::string& out) {
  // front() below needs at least one report.
  if (reports.empty()) return;
  const std::optional<std::size_t> path_width = path_field_width(console ? stderr_console_columns() : std::nullopt);
  const bool colour = colour_enabled();
  // A batch spans a few seconds at most: the clock text is made once per second.
  std::time_t shown_at = reports.front().at;
  std::string time_text = local_time_text(shown_at);
  for (const auto& report : reports) {
    // Only the previous report's time is compared, so reports out of order still get their own
    // time and merely cost another conversion.
    if (report.at != shown_at) {
      shown_at = report.at;
      time_text = local_time_text(shown_at);
    }
    append_request_line(out, time_text, report.method, report.path, report.status, report.latency_ms, path_width,
                        colour);
  }
}

std::optional<unsigned> stderr_console_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace tevla::ui
