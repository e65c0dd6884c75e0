// The one way terminal text reaches standard error: each call writes its text with a single
// write loop while a process-wide lock is held, so texts of concurrent callers never interleave.
// Callers pass whole lines (line feed included). Write errors are ignored: there is nobody left
// to tell. Thread-safe.
#pragma once

#include <string_view>

namespace tevla::ui {

void write_stderr(std::string_view text);

}  // namespace tevla::ui
