// Whole JSON texts: one value read with its Codec, optionally surrounded by whitespace (space, tab,
// line feed, carriage return); anything else after the value is "trailing characters". A failure
// becomes a tevla::Error (kind InvalidData) whose message is the reader's text with its
// " at line L column C" suffix. Writing is compact (see common/json/writer.h).
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json/decode.h"

namespace tevla::json {

// Checks that only whitespace follows the value just read.
bool finish_document(Reader& reader);
// The reader's failure as an Error, placed where the reader stopped if it was not placed yet.
Error document_error(Reader& reader);

// Reads `text` into `out`; on failure `out` is unspecified.
template <class T>
Status decode_document_into(std::string_view text, T& out) {
  Reader reader(text);
  if (Codec<T>::read(reader, out)) finish_document(reader);
  if (reader.failed()) return document_error(reader);
  return ok_status();
}

template <std::default_initializable T>
Result<T> decode_document(std::string_view text) {
  T value{};
  auto status = decode_document_into(text, value);
  if (!status.ok()) return std::move(status).error();
  return value;
}

template <class T>
void encode_document_into(std::string& out, const T& value) {
  Writer writer(out);
  Codec<T>::write(writer, value);
}

template <class T>
std::string encode_document(const T& value) {
  std::string out;
  encode_document_into(out, value);
  return out;
}

}  // namespace tevla::json
