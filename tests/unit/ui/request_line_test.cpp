/*
 * A request line is followed here from its parts to the bytes on standard error. The console's
 * column count gives a path width, the path is escaped and then padded or cut to fit, and
 * format_request_line joins it with time, method, status and latency, coloured or plain.
 * append_request_lines does this for a batch of reports and write_stderr sends the text out. Some
 * tests put a pseudo-terminal in place of standard error to choose the window size, and the last
 * one writes from several threads and looks for broken lines.
 */
#include "client/ui/request_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/ui/message_lines.h"
#include "client/ui/stderr_writer.h"
#include "client/ui/style.h"
#include "common/utf8.h"

namespace tevla::ui {
namespace {

// n counts copies, not bytes: "é" five times is 10 bytes but five characters.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// "a".."z" then "A".."Z" ... so that head and tail of a cut are recognisable.
std::string letters(std::size_t n) {
  static const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  // The alphabet has 62 characters, so position 62 starts again at 'a'.
  for (std::size_t i = 0; i < n; ++i) out += alphabet[i % alphabet.size()];
  return out;
}

TEST(RequestLinePathWidth, FromConsoleColumns) {
  struct Case {
    std::optional<unsigned> columns;
    std::optional<std::size_t> width;
  };
  // The width is the column count less 33, held between 20 and 60: 54 gives 21, 80 gives 47 and 93
  // gives 60. Counts below 33 must not wrap around in unsigned arithmetic; they give 20. No
  // console gives no width at all.
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {0, 20}, {32, 20}, {53, 20}, {54, 21},
      {63, 30},                     {80, 47}, {92, 59}, {93, 60}, {400, 60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_field_width(c.columns), c.width) << (c.columns ? *c.columns : -1);
  }
}

TEST(RequestLinePathField, FitsOrIsCutInTheMiddle) {
  struct Case {
    std::string path;
    std::optional<std::size_t> width;
    std::string expected;
  };
  const std::string p48 = letters(48);
  const std::string p100 = letters(100);
  const std::string p200 = letters(200);
  // The head gets two thirds of the width, rounded down, the ellipsis one character and the tail
  // the rest: 47 splits into 31 + 1 + 15, and 20 into 13 + 1 + 6. Without a width a short path is
  // padded to 30 and a long one is left whole.
  const Case cases[] = {
      {letters(47), 47, letters(47)},
      {p48, 47, p48.substr(0, 31) + "…" + p48.substr(48 - 15)},
      {p100, 20, p100.substr(0, 13) + "…" + p100.substr(100 - 6)},
      {p100, 30, p100.substr(0, 20) + "…" + p100.substr(100 - 9)},
      {p100, 60, p100.substr(0, 40) + "…" + p100.substr(100 - 19)},
      {"/", 20, "/" + std::string(19, ' ')},
      {p200, std::nullopt, p200},
      {"/abcd", std::nullopt, "/abcd" + std::string(25, ' ')},
      // Counted and cut by characters, never inside one.
      {repeat("é", 20), 20, repeat("é", 20)},
      {repeat("é", 21), 20, repeat("é", 13) + "…" + repeat("é", 6)},
      {"/" + repeat("日本", 30), 21, "/" + repeat("日本", 6) + "日" + "…" + repeat("日本", 3) + ""},
      {repeat("ü", 5), std::nullopt, repeat("ü", 5) + std::string(25, ' ')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_path_field(c.path, c.width), c.expected) << c.path;
  }
}

TEST(RequestLineLayout, PlainFields) {
  struct Case {
    std::string method;
    std::string path;
    std::uint16_t status;
    std::uint64_t latency;
    std::optional<unsigned> columns;
    std::string expected;
  };
  // 53 columns give a path field of 20, so "/" is followed by 19 spaces of padding. PROPFIND has 8
  // letters for a method field of 7: it is printed whole and pushes the rest one column to the
  // right.
  const Case cases[] = {
      {"GET", "/", 200, 12, 53, "  [14:03:07] GET     /                    200 12ms\n"},
      {"OPTIONS", "/x", 204, 0, std::nullopt,
       "  [14:03:07] OPTIONS /x                             204 0ms\n"},
      {"PROPFIND", "/x", 207, 1, 53, "  [14:03:07] PROPFIND /x                   207 1ms\n"},
      {"GET", letters(47), 200, 5, 80, "  [14:03:07] GET     " + letters(47) + " 200 5ms\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_request_line("14:03:07", c.method, c.path, c.status, c.latency, c.columns, false),
              c.expected);
  }
}

TEST(RequestLineLayout, ColouredPieces) {
  // Holds the time, path and columns fixed so that each table below varies a single field.
  auto line = [](std::string_view method, std::uint16_t status, std::uint64_t latency) {
    return format_request_line("14:03:07", method, "/p", status, latency, 53, true);
  };
  // The path carries no colour. Padding of the method lies inside its colour codes, while the
  // spaces between fields lie outside.
  const std::string path_field = " /p" + std::string(18, ' ') + " ";
  EXPECT_EQ(line("GET", 200, 5), "  \x1b[2m[14:03:07]\x1b[0m \x1b[32mGET    \x1b[0m" + path_field +
                                     "\x1b[32m200\x1b[0m \x1b[32m5ms\x1b[0m\n");

  struct MethodCase {
    const char* method;
    const char* piece;
  };
  // Methods are matched by exact case, so "get" gets the white of the methods without a colour of
  // their own.
  const MethodCase methods[] = {
      {"GET", "\x1b[32mGET    \x1b[0m"},     {"POST", "\x1b[34mPOST   \x1b[0m"},
      {"PUT", "\x1b[33mPUT    \x1b[0m"},     {"PATCH", "\x1b[33mPATCH  \x1b[0m"},
      {"DELETE", "\x1b[31mDELETE \x1b[0m"},  {"get", "\x1b[37mget    \x1b[0m"},
      {"OPTIONS", "\x1b[37mOPTIONS\x1b[0m"}, {"PROPFIND", "\x1b[37mPROPFIND\x1b[0m"},
  };
  for (const auto& c : methods) EXPECT_NE(line(c.method, 200, 5).find(c.piece), std::string::npos) << c.method;

  struct NumberCase {
    std::uint16_t status;
    const char* piece;
  };
  // Both sides of each limit are listed: green below 300, cyan to 399, yellow to 499, and red from
  // 500 up to 65535, the largest status the type holds.
  const NumberCase statuses[] = {
      {101, "\x1b[32m101\x1b[0m"}, {299, "\x1b[32m299\x1b[0m"}, {300, "\x1b[36m300\x1b[0m"},
      {399, "\x1b[36m399\x1b[0m"}, {400, "\x1b[33m400\x1b[0m"}, {499, "\x1b[33m499\x1b[0m"},
      {500, "\x1b[31m500\x1b[0m"}, {65535, "\x1b[31m65535\x1b[0m"},
  };
  for (const auto& c : statuses) EXPECT_NE(line("GET", c.status, 5).find(c.piece), std::string::npos) << c.status;

  struct LatencyCase {
    std::uint64_t latency;
    const char* piece;
  };
  // Green below 100 ms, yellow up to 499 and red from 500. The last value is 2^64 - 1, which would
  // print as -1 if it were treated as signed.
  const LatencyCase latencies[] = {
      {0, "\x1b[32m0ms\x1b[0m"},     {99, "\x1b[32m99ms\x1b[0m"},   {100, "\x1b[33m100ms\x1b[0m"},
      {499, "\x1b[33m499ms\x1b[0m"}, {500, "\x1b[31m500ms\x1b[0m"},
      {18446744073709551615u, "\x1b[31m18446744073709551615ms\x1b[0m"},
  };
  for (const auto& c : latencies) EXPECT_NE(line("GET", 200, c.latency).find(c.piece), std::string::npos) << c.latency;
}

TEST(RequestLineLayout, VisitorControlCharactersAreEscaped) {
  struct Case {
    std::string method;
    std::string path;
    std::string shown_method;
    std::string shown_path;
  };
  // Expected method and path fields as shown (plain ASCII), padded to 7 and 30.
  const Case cases[] = {
      {"GET", "/a\x1b[2Jb", "GET", "/a\\x1b[2Jb"},
      {"G\rT", "/\n\t", "G\\rT", "/\\n\\t"},
      {"GET", "/\x7f/\xc2\x9b", "GET", "/\\x7f/\\u{9b}"},
      {"GET", "/\xff\xc3", "GET", "/\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    std::string got = format_request_line("14:03:07", c.method, c.path, 200, 1, std::nullopt, false);
    // Padding is counted on the escaped text: ESC is one byte but shows as the four characters
    // \x1b. The path needs count_scalars because U+FFFD takes three bytes and counts as one
    // character.
    EXPECT_EQ(got, "  [14:03:07] " + c.shown_method + std::string(7 - c.shown_method.size(), ' ') + " " +
                       c.shown_path + std::string(30 - utf8::count_scalars(c.shown_path), ' ') + " 200 1ms\n");
    // Only the final line feed is a control character.
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
      // This looks at single bytes only. U+009B is encoded as c2 9b, both above 0x7f, so the
      // comparison above is what covers it.
      unsigned char ch = static_cast<unsigned char>(got[i]);
      EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << "raw control byte at " << i;
    }
  }
}

// A pseudo-terminal put in place of standard error, with a window size we choose.
// One request line written the way the line writer writes them: a batch of one, made now.
void print_request_line(std::string_view method, std::string_view path, std::uint16_t status,
                        std::uint64_t latency_ms) {
  // The report holds its own copies of method and path, since the parameters are only views.
  const RequestLineReport report{std::time(nullptr), std::string(method), std::string(path), status, latency_ms};
  std::string text;
  // console is true even when standard error is a file; no width is found then, and a short path
  // is padded to 30.
  append_request_lines({&report, 1}, /*console=*/true, text);
  write_stderr(text);
}

// While an object lives, standard error is the slave side of a new terminal, and the test reads
// what was written from the master side. The destructor puts the saved descriptor back before it
// closes the others.
class PseudoTerminalStderr {
 public:
  PseudoTerminalStderr() {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    // grantpt and unlockpt must both come before the slave is opened.
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
    // dup2 replaces descriptor 2, so without this copy the destructor would have nothing to
    // restore.
    saved_stderr_ = ::dup(STDERR_FILENO);
    ::dup2(slave_, STDERR_FILENO);
  }
  ~PseudoTerminalStderr() {
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    ::close(slave_);
    ::close(master_);
  }
  // What was written to the terminal so far, with the line discipline's "\r\n" back to "\n".
  std::string drain() {
    std::string out;
    char buffer[4096];
    pollfd ready{master_, POLLIN, 0};
    // Reading stops after 200 ms without output, because the slave stays open and no end of file
    // would come.
    while (::poll(&ready, 1, 200) == 1) {
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    std::string lines;
    // Every carriage return is dropped, including one the program wrote itself.
    for (char c : out) {
      if (c != '\r') lines += c;
    }
    return lines;
  }
  void set_columns(unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    // ASSERT_EQ returns from this method only, so the calling test carries on after a failure.
    ASSERT_EQ(::ioctl(slave_, TIOCSWINSZ, &size), 0);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  int saved_stderr_ = -1;
};

TEST(RequestLineConsole, WidthIsReadAtEveryCall) {
  PseudoTerminalStderr terminal;
  terminal.set_columns(80);
  EXPECT_EQ(stderr_console_columns(), 80u);
  terminal.set_columns(63);
  EXPECT_EQ(stderr_console_columns(), 63u);
  terminal.set_columns(0);  // a terminal that does not know its size
  EXPECT_EQ(stderr_console_columns(), std::nullopt);

  // The printed line follows the window from one call to the next.
  const std::string path = letters(48);
  // 80 columns leave 47 for the path, so its 48 letters are cut. 93 columns leave 60, so it is
  // printed whole with 12 spaces after it.
  terminal.set_columns(80);
  print_request_line("GET", path, 200, 1);
  terminal.set_columns(93);
  print_request_line("GET", path, 200, 1);
  std::istringstream out(terminal.drain());
  std::string narrow, wide;
  std::getline(out, narrow);
  std::getline(out, wide);
  EXPECT_NE(narrow.find(" " + path.substr(0, 31) + "…" + path.substr(48 - 15) + " 200 "), std::string::npos) << narrow;
  EXPECT_NE(wide.find(" " + path + std::string(12, ' ') + " 200 "), std::string::npos) << wide;
}

TEST(RequestLineConsole, NoConsoleWhenStderrIsAFile) {
  // The capture sends standard error to a file, which has no window size.
  testing::internal::CaptureStderr();
  auto columns = stderr_console_columns();
  print_request_line("GET", "/abcd", 200, 3);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(columns, std::nullopt);
  // "  [HH:MM:SS] " then the fields; the path is padded to 30.
  ASSERT_GE(out.size(), 13u);
  EXPECT_EQ(out.substr(0, 3), "  [");
  // Positions 3 to 10 hold the time, which depends on the clock and is not compared.
  EXPECT_EQ(out.substr(11, 2), "] ");
  EXPECT_EQ(out.substr(13), "GET     /abcd" + std::string(25, ' ') + " 200 3ms\n");
}

// A batch made on the writer thread: each line keeps the time its report came in, and the
// console's width (read once) sizes every path in it.
TEST(RequestLineBatch, EachLineKeepsItsOwnTimeAndTheBatchFollowsTheConsole) {
  // Uses local time, as the lines under test do. strftime returns the number of characters
  // written, 8 here, and that becomes the string's length.
  auto clock_text = [](std::time_t at) {
    std::tm local{};
    localtime_r(&at, &local);
    char buffer[16];
    return std::string(buffer, std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local));
  };
  const std::time_t first = 1'700'000'000;
  const std::vector<RequestLineReport> reports = {
      {first, "GET", "/a", 200, 1}, {first, "POST", letters(48), 201, 12}, {first + 61, "GET", "/b\x01", 404, 3}};
  PseudoTerminalStderr terminal;
  // The first round passes console as false and expects the 48-letter path whole. The second sets
  // 80 columns and passes true, so that path is cut to 47.
  for (std::optional<unsigned> columns : {std::optional<unsigned>(), std::optional<unsigned>(80u)}) {
    if (columns) terminal.set_columns(*columns);
    std::string want;
    for (const auto& r : reports) {
      want += format_request_line(clock_text(r.at), r.method, r.path, r.status, r.latency_ms, columns, colour_enabled());
    }
    // Starting with some text shows that lines are appended and nothing already there is lost.
    std::string got = "kept:";
    append_request_lines(reports, columns.has_value(), got);
    EXPECT_EQ(got, "kept:" + want);
  }
  // If both times gave the same text, the comparison above could not tell whether each line used
  // its own.
  EXPECT_NE(clock_text(first), clock_text(first + 61));
}

TEST(StderrLines, ConcurrentCallersNeverInterleave) {
  testing::internal::CaptureStderr();
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter, 'a' for 0 and 'd' for 3, so text from another thread
      // inside a line would break the run of 300.
      std::string text = "thread " + std::to_string(t) + " " + std::string(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        print_warning(text);
        // With no console the path of 309 characters is not cut, so the run stays whole in this
        // line too.
        print_request_line("GET", text, 200, 1);
      }
    });
  }
  // All threads must finish before the capture ends, or late lines would miss it.
  for (auto& thread : threads) thread.join();
  std::istringstream out(testing::internal::GetCapturedStderr());
  std::string line;
  int count = 0;
  while (std::getline(out, line)) {
    ++count;
    auto pos = line.find("thread ");
    ASSERT_NE(pos, std::string::npos) << line;
    // Reads one digit after "thread ", which is enough for 8 threads but would pick the wrong
    // letter with more than ten.
    char t = line[pos + 7];
    std::string run(300, static_cast<char>('a' + (t - '0')));
    EXPECT_NE(line.find(run), std::string::npos) << line;
  }
  // 8 threads with 200 rounds of two lines make 3200.
  EXPECT_EQ(count, kThreads * kLines * 2);
}

}  // namespace
}  // namespace tevla::ui
