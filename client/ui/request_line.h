// The request line printed for each request the relay reports:
//   "  [HH:MM:SS] METHOD  PATH  STATUS LATENCYms"
// with the path field sized from the width of the console on standard error (read for every
// line or batch of lines) and cut in the middle with "…" when too long. Method and path come from visitors:
// control characters in them are shown escaped. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tevla::ui {

// Width of the path field for a console of `columns` cells: columns − 33 held to [20, 60];
// nullopt (no console) means "write the path whole, padded to 30".
std::optional<std::size_t> path_field_width(std::optional<unsigned> columns);

// The path field: whole and padded to `width` when it fits, else its first ceil(2(w−1)/3)
// characters, "…" and its last w−1−head characters. Without a width: whole, padded to 30.
std::string format_path_field(std::string_view path, std::optional<std::size_t> width);

// The whole line (line feed included). `time_text` is "HH:MM:SS".
std::string format_request_line(std::string_view time_text, std::string_view method, std::string_view path,
                                std::uint16_t status, std::uint64_t latency_ms,
                                std::optional<unsigned> console_columns, bool colour);

// A request the relay reported, waiting to become its line.
struct RequestLineReport {
  std::time_t at = 0;  // when the report came in: the line's time
  std::string method;
  std::string path;
  std::uint16_t status = 0;
  std::uint64_t latency_ms = 0;
};

// Appends the line of each report to `out`, as format_request_line makes them. With `console`
// the width of the console on standard error is read once for all of them.
void append_request_lines(std::span<const RequestLineReport> reports, bool console, std::string& out);

// Columns of the console window standard error is attached to; nullopt when it is not a
// terminal or the size is unknown (a terminal reporting 0 columns).
std::optional<unsigned> stderr_console_columns();

// Standard error is a terminal. A descriptor that is not one never becomes one, so a caller
// printing many lines asks once and spares a system call per line.
bool stderr_is_terminal();

}  // namespace tevla::ui
