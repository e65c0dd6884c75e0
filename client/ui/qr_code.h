// The QR code of a text (the tunnel's public address) drawn with half-block characters on
// standard error: two rows of modules per text line, error-correction level M, the smallest
// version that holds the text, no quiet zone. Thread-safe; the code is written line by line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevla::ui {

// The module matrix, row by row (true = dark); nullopt when the text does not fit any version.
std::optional<std::vector<std::vector<bool>>> encode_qr_matrix(std::string_view text);

// The text lines of a matrix (no line feeds): "  " and one character per column for each pair
// of rows ("█" both dark, "▀" upper only, "▄" lower only, " " neither).
std::vector<std::string> render_qr_lines(const std::vector<std::vector<bool>>& matrix);

}  // namespace tevla::ui

namespace tevla {

// Writes the code's lines and one empty line; writes nothing when the text cannot be encoded.
void print_qr_code(std::string_view text);

}  // namespace tevla
