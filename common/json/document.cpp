/*
 * Ends the reading of a whole text, rejecting leftover bytes and turning the reader's failure into
 * an Error.
 */
#include "common/json/document.h"

namespace tevla::json {

bool finish_document(Reader& reader) {
  if (reader.peek_past_whitespace()) return reader.fail_at_peek(message::kTrailingCharacters);
  return true;
}

Error document_error(Reader& reader) {
  // Must come before text() is taken, so the message includes the position.
  reader.place_error();
  return Error(reader.error().text(), ErrorKind::InvalidData);
}

}  // namespace tevla::json
