/*
 * Wraps the compiled-in page in a view with its stored size, so nothing scans for a terminating
 * zero.
 */
#include "client/inspect/page.h"

#include "tevla/inspector_page.h"

namespace tevla::inspect {

std::string_view inspector_page() { return {kInspectorPageHtml, kInspectorPageHtml_size}; }

}  // namespace tevla::inspect
