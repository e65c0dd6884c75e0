// Small UTF-8 helpers for checking user input: validity, decoding into code points, and trimming
// white space as Unicode defines it. Pure functions over borrowed text; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tevla::utf8 {

// Whether `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view text);

// The code points of `text`; each maximal subpart of an ill-formed sequence (a lone byte, or a
// lead with the continuation bytes it still allowed) yields one U+FFFD, as Unicode recommends.
std::u32string decode(std::string_view text);

// `text` itself when it is valid, else its bytes with each maximal subpart replaced as `decode`
// replaces it: always valid UTF-8.
std::string lossy(std::string_view text);

// The UTF-8 bytes of one code point (U+FFFD for a value that is not a scalar value).
std::string encode(char32_t code_point);

// Number of code points (as `decode` counts them).
std::size_t count_scalars(std::string_view text);

// Unicode's White_Space property.
bool is_white_space(char32_t code_point);

// `text` without white space (Unicode's White_Space) at either end; a view into `text`.
std::string_view trim(std::string_view text);

}  // namespace tevla::utf8
