#include "common/log.h"

namespace tevla::log {

// Placeholder until the filter and subscriber land: everything is dropped.
bool enabled(std::string_view, Level) { return false; }
void emit(std::string_view, Level, std::string) {}

}  // namespace tevla::log
