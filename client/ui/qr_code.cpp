/*
 * Turns a text into a square matrix of modules with libqrencode, then packs each pair of rows into
 * one line of half-block characters. The matrix is all that passes between the two steps, and a
 * text that cannot be encoded ends the printing before the first write.
 */
#include "client/ui/qr_code.h"

#include <qrencode.h>

#include <memory>

#include "client/ui/stderr_writer.h"

namespace tevla::ui {

std::optional<std::vector<std::vector<bool>>> encode_qr_matrix(std::string_view text) {
  std::string owned(text);
  QRcode* raw;
  if (owned.find('\0') == std::string::npos) {
    // Version 0: the smallest that fits; QR_MODE_8 lets the encoder pick segment modes itself.
    raw = QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  } else {
    // A NUL would end the C string early; encode the bytes as they are instead.
    raw = QRcode_encodeData(static_cast<int>(owned.size()), reinterpret_cast<const unsigned char*>(owned.data()),
                            0, QR_ECLEVEL_M);
  }
  if (raw == nullptr) return std::nullopt;
  // The library allocated the code, so its own free function must release it; the pointer does so
  // even if building the matrix throws.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(raw, &QRcode_free);
  const int n = code->width;
  std::vector<std::vector<bool>> matrix(n, std::vector<bool>(n));
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) matrix[y][x] = (code->data[y * n + x] & 1) != 0;  // bit 0: dark
  }
  return matrix;
}

std::vector<std::string> render_qr_lines(const std::vector<std::vector<bool>>& matrix) {
  std::vector<std::string> lines;
  const std::size_t n = matrix.size();
  for (std::size_t y = 0; y < n; y += 2) {
    std::string line = "  ";
    for (std::size_t x = 0; x < n; ++x) {
      bool upper = matrix[y][x];
      // The side of a QR code is odd, 21 modules at the smallest, so the last row has no partner:
      // at y = 20 the lower half counts as light and row 21 is never read.
      bool lower = y + 1 < n && matrix[y + 1][x];
      if (upper && lower) {
        line += "█";
      } else if (upper) {
        line += "▀";
      } else if (lower) {
        line += "▄";
      } else {
        line += ' ';
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace tevla::ui

namespace tevla {

void print_qr_code(std::string_view text) {
  auto matrix = ui::encode_qr_matrix(text);
  if (!matrix) return;
  for (const auto& line : ui::render_qr_lines(*matrix)) ui::write_stderr(line + "\n");
  ui::write_stderr("\n");
}

}  // namespace tevla
