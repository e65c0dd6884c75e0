#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace tevla::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The length of the ASCII run at the start of `text`. Heads and most bodies are ASCII, so the
// run is stepped over eight bytes at a time before any sequence is decoded.
std::size_t ascii_prefix(std::string_view text) {
  std::size_t pos = 0;
  for (; pos + 8 <= text.size(); pos += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

bool is_ascii_white_space(unsigned char c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }

// Decodes the sequence at `text[pos]` by Unicode's table of well-formed sequences; returns its
// length in bytes, or 0 when it is malformed, with `bad` then the length of its maximal subpart
// (the lead and the continuation bytes that were still allowed): what one U+FFFD stands for.
std::size_t decode_one(std::string_view text, std::size_t pos, char32_t& out, std::size_t& bad) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  std::size_t length;
  char32_t value;
  // The range of the byte after the lead: narrower after E0, ED, F0 and F4, which rules out
  // overlong forms, surrogates and values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size() || byte(pos + i) < low || byte(pos + i) > high) {
      bad = i;
      return 0;
    }
    value = (value << 6) | (byte(pos + i) & 0x3F);
    low = 0x80, high = 0xBF;
  }
  out = value;
  return length;
}

std::size_t decode_one(std::string_view text, std::size_t pos, char32_t& out) {
  std::size_t bad;
  return decode_one(text, pos, out, bad);
}

}  // namespace

bool is_valid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    pos += ascii_prefix(text.substr(pos));
    if (pos == text.size()) break;
    char32_t cp;
    const std::size_t length = decode_one(text, pos, cp);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp;
    std::size_t bad;
    const std::size_t length = decode_one(text, pos, cp, bad);
    if (length == 0) {
      out.push_back(kReplacement);
      pos += bad;
    } else {
      out.push_back(cp);
      pos += length;
    }
  }
  return out;
}

std::string lossy(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (char32_t cp : decode(text)) out += encode(cp);
  return out;
}

std::string encode(char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

std::size_t count_scalars(std::string_view text) {
  // ASCII is one code point a byte; only other text needs decoding's rules for broken sequences.
  if (ascii_prefix(text) == text.size()) return text.size();
  return decode(text).size();
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto first = static_cast<unsigned char>(text[begin]);
    if (first < 0x80) {
      if (!is_ascii_white_space(first)) break;
      ++begin;
      continue;
    }
    char32_t cp;
    const std::size_t length = decode_one(text, begin, cp);
    if (length == 0 || !is_white_space(cp)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!is_ascii_white_space(last)) break;
      --end;
      continue;
    }
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    const std::size_t length = decode_one(text, start, cp);
    if (length != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tevla::utf8
