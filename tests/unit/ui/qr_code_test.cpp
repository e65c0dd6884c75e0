/*
 * The QR drawing that print_qr_code sends to standard error is captured and read back. Its lines
 * are turned into a module matrix, written as an image and decoded by the external zbarimg
 * program, which has to be installed for that test to pass. The other tests fix the size of one
 * symbol, the silence on text that is too long, and the rendering of small matrices made by hand.
 */
#include "client/ui/qr_code.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace tevla::ui {
namespace {

// Text ending in "\n\n" gives one empty last entry: getline returns the empty line between the two
// feeds and nothing after the second.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Reads the half-block drawing back into modules: two rows per text line.
std::vector<std::vector<bool>> matrix_from_drawing(const std::vector<std::string>& lines) {
  std::vector<std::vector<bool>> rows;
  for (const auto& line : lines) {
    std::vector<bool> upper, lower;
    // Skips the two-space left margin; substr throws if a line has fewer than two bytes.
    std::string_view body = std::string_view(line).substr(2);
    // A space is one byte and a block character three in UTF-8, so i moves on by the length of
    // what matched.
    for (std::size_t i = 0; i < body.size();) {
      if (body[i] == ' ') {
        upper.push_back(false), lower.push_back(false), i += 1;
      } else if (body.substr(i, 3) == "█") {
        upper.push_back(true), lower.push_back(true), i += 3;
      } else if (body.substr(i, 3) == "▀") {
        upper.push_back(true), lower.push_back(false), i += 3;
      } else if (body.substr(i, 3) == "▄") {
        upper.push_back(false), lower.push_back(true), i += 3;
      } else {
        ADD_FAILURE() << "unexpected character in QR drawing";
        return {};
      }
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  // For example, 29 modules take 15 lines and give 30 rows here, one more than the width.
  if (!rows.empty() && rows.size() > rows.front().size()) rows.pop_back();  // odd side: no lower row
  return rows;
}

// Decodes modules with zbarimg via a PBM image (4-module quiet zone, 8 pixels per module).
std::string decode_with_zbar(const std::vector<std::vector<bool>>& modules) {
  constexpr int kQuiet = 4, kScale = 8;
  const int n = static_cast<int>(modules.size());
  const int side = (n + 2 * kQuiet) * kScale;
  // The process id keeps test runs at the same time from sharing an image.
  auto dir = std::filesystem::temp_directory_path() / ("tevla-qr-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto image = dir / "code.pbm";
  {
    // The stream lives in its own block so that the file is flushed and closed before zbarimg
    // reads it.
    std::ofstream out(image);
    out << "P1\n" << side << " " << side << "\n";
    for (int py = 0; py < side; ++py) {
      for (int px = 0; px < side; ++px) {
        // Pixels 0 to 31 give x from -4 to -1, the quiet zone, and pixel 32 starts module 0.
        // Dividing before subtracting keeps the division on non-negative numbers.
        int x = px / kScale - kQuiet, y = py / kScale - kQuiet;
        bool dark = x >= 0 && y >= 0 && x < n && y < n && modules[y][x];
        out << (dark ? "1 " : "0 ");
      }
      out << "\n";
    }
  }
  std::string command = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable " + image.string() + " 2>/dev/null";
  std::string decoded;
  // If the command cannot run, decoded stays empty and the caller's comparison fails.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n_read;
    while ((n_read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) decoded.append(buffer, n_read);
    ::pclose(pipe);
  }
  std::filesystem::remove_all(dir);
  if (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
  return decoded;
}

TEST(QrCode, PrintedDrawingDecodesToTheText) {
  const std::string texts[] = {
      "https://quiet-river-42.tunnel.example.com",
      "HELLO WORLD 12345",
      "0123456789012345678901234567890",
      "http://127.0.0.1:4040/?a=b&c=d#frag",
      "x",
  };
  for (const auto& text : texts) {
    testing::internal::CaptureStderr();
    print_qr_code(text);
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n") << "ends with one empty line";
    auto lines = split_lines(out);
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), "");
    lines.pop_back();
    auto modules = matrix_from_drawing(lines);
    ASSERT_FALSE(modules.empty());
    // Two rows share a line and an odd last row takes its own, so this is half the side, rounded
    // up.
    EXPECT_EQ(lines.size(), (modules.size() + 1) / 2);
    for (const auto& line : lines) EXPECT_EQ(utf8::count_scalars(line), modules.size() + 2);
    EXPECT_EQ(decode_with_zbar(modules), text);
  }
}

TEST(QrCode, ThirtyLettersIsVersionThree) {
  testing::internal::CaptureStderr();
  print_qr_code("abcdefghijklmnopqrstuvwxyzabcd");
  auto lines = split_lines(testing::internal::GetCapturedStderr());
  // Version 3 is 17 + 4 * 3 = 29 modules wide: 15 drawn lines and the empty one make 16, each
  // drawn line being 2 + 29 = 31 characters.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines.back(), "");
  for (std::size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(utf8::count_scalars(lines[i]), 31u) << i;
    EXPECT_EQ(lines[i].substr(0, 2), "  ");
  }
  // 29 modules: the last line carries only an upper row.
  EXPECT_EQ(lines[14].find("▄"), std::string::npos);
  EXPECT_EQ(lines[14].find("█"), std::string::npos);
}

TEST(QrCode, TooLongTextWritesNothing) {
  testing::internal::CaptureStderr();
  // The largest QR symbol holds 2953 bytes, so 4000 cannot be encoded and not even the empty line
  // is printed.
  print_qr_code(std::string(4000, 'a'));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(encode_qr_matrix(std::string(4000, 'a')).has_value());
}

TEST(QrCode, OddAndEvenSidesRender) {
  // Rendering alone: every pairing of upper and lower module.
  const std::vector<std::vector<bool>> even = {{true, true, false, false}, {true, false, true, false},
                                               {false, false, false, false}, {false, false, false, true}};
  // The first two rows give, column by column, both halves, upper only, lower only and neither.
  EXPECT_EQ(render_qr_lines(even), (std::vector<std::string>{"  █▀▄ ", "     ▄"}));
  const std::vector<std::vector<bool>> odd = {{true, false, true}, {false, false, true}, {true, false, false}};
  EXPECT_EQ(render_qr_lines(odd), (std::vector<std::string>{"  ▀ █", "  ▀  "}));
}

}  // namespace
}  // namespace tevla::ui
