/*
 * Turns the bytes of an answer into UTF-8 text. body_text asks content_type_charset for the
 * charset; UTF-8, none or an unknown one goes to the lossy UTF-8 reader, and the rest go through
 * iconv in convert.
 */
#include "client/net/body_text.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>

#include "common/utf8.h"

namespace tevla::net {
namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast matters: tolower is undefined for a negative char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

const std::string kReplacement = utf8::encode(U'\uFFFD');

// Through iconv; a byte that does not decode becomes U+FFFD and decoding goes on after it.
std::string convert(iconv_t cd, std::string_view bytes) {
  std::string out;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buffer[4096];
  while (in_left > 0) {
    char* dest = buffer;
    // The buffer is reused on each pass, so its size limits one step and not the length of the
    // text.
    std::size_t dest_left = sizeof buffer;
    const std::size_t rc = iconv(cd, &in, &in_left, &dest, &dest_left);
    // Done before rc is looked at, because iconv may have converted part of the input before it
    // stopped.
    out.append(buffer, static_cast<std::size_t>(dest - buffer));
    if (rc != static_cast<std::size_t>(-1)) continue;
    // The output buffer is full; iconv has moved in past what it converted, so the next pass
    // carries on from there.
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (cut-off sequence at the end): replace one byte, start afresh.
    out += kReplacement;
    // iconv stops at the start of the bad sequence, so skipping a byte guarantees progress. In
    // us-ascii, the bytes 41 FF 42 give "A", U+FFFD, "B".
    ++in;
    --in_left;
    // Puts the converter back in its initial shift state, for charsets that have one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace

std::string content_type_charset(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    std::string_view rest = content_type.substr(semicolon + 1);
    const std::size_t next = rest.find(';');
    std::string_view parameter = trim_blanks(rest.substr(0, next));
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && lower_ascii(trim_blanks(parameter.substr(0, equals))) == "charset") {
      std::string_view value = trim_blanks(parameter.substr(equals + 1));
      // The length test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    // next counts from the start of rest, one past the semicolon. In "a/b;x=1;charset=y" the first
    // semicolon is at 3 and next is 3, giving 7.
    semicolon = next == std::string_view::npos ? std::string_view::npos : semicolon + 1 + next;
  }
  return {};
}

std::string body_text(std::string_view body, std::string_view content_type) {
  const std::string charset = lower_ascii(content_type_charset(content_type));
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8::lossy(body);
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8::lossy(body);
  std::string text = convert(cd, body);
  iconv_close(cd);
  return text;
}

}  // namespace tevla::net
