/*
 * Decodes the whole text and re-encodes at most its first eight characters, so a multi-byte
 * character is never cut.
 */
#include "client/ui/key_preview.h"

#include "common/utf8.h"

namespace tevla::ui {

namespace {
constexpr std::size_t kShownCharacters = 8;
}

std::string key_preview(std::string_view key) {
  std::u32string characters = utf8::decode(key);
  std::string shown;
  for (std::size_t i = 0; i < characters.size() && i < kShownCharacters; ++i) shown += utf8::encode(characters[i]);
  return shown;
}

}  // namespace tevla::ui
