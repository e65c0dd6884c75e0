// The inspector's page: one self-contained HTML document (style and script inline, nothing loaded
// from elsewhere), kept as client/inspect/page.html and compiled into the program. The text is
// static and lives as long as the program.
#pragma once

#include <string_view>

namespace tevla::inspect {

std::string_view inspector_page();

}  // namespace tevla::inspect
