/*
 * Reads the leading dotted numbers of version texts, orders two versions by them and builds a
 * refusal or an update notice from that order. too_old_reason and client_update_for both rest on
 * compare_versions. When a version cannot be read there is no order: the first then refuses
 * nobody, and the second reports the status as Unknown.
 */
#include "relay/client_versions.h"

#include <fmt/format.h>

#include <vector>

namespace tevla::relay {
namespace {

// "1.2.3-beta" gives 1, 2, 3 and "1." gives 1, while "v1.2" gives nothing because no digit comes
// first.
std::optional<std::vector<unsigned long>> parts_of(std::string_view text) {
  std::vector<unsigned long> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') break;
    unsigned long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Tested before the multiplication: a value of at most 100,000,000 grows to at most
      // 1,000,000,009, which fits even a 32-bit unsigned long. A further digit after that makes
      // the whole text unreadable.
      if (value > 100'000'000) return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(text[i++] - '0');
    }
    parts.push_back(value);
    if (i < text.size() && text[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parts_of(a), y = parts_of(b);
  if (!x || !y) return std::nullopt;
  const std::size_t n = std::max(x->size(), y->size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing parts count as 0, so "1.2" against "1.2.1" is decided at the third part, 0 against
    // 1, and gives -1.
    const unsigned long p = i < x->size() ? (*x)[i] : 0, q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

std::optional<std::string> too_old_reason(const RelayConfig& config, const std::optional<std::string>& client_version) {
  if (!config.min_client_version || !client_version) return std::nullopt;
  auto order = compare_versions(*client_version, *config.min_client_version);
  // A client exactly at the minimum compares as 0 and is accepted.
  if (!order || *order >= 0) return std::nullopt;
  return fmt::format("client_too_old: tevla {} is no longer supported by this relay; version {} or newer is required.",
                     *client_version, *config.min_client_version);
}

std::optional<protocol::ClientUpdate> client_update_for(const RelayConfig& config,
                                                        const std::optional<std::string>& client_version) {
  if (!config.latest_client_version) return std::nullopt;
  protocol::ClientUpdate update;
  update.latest = *config.latest_client_version;
  update.status = protocol::UpdateStatus::Unknown;
  if (client_version) {
    if (auto order = compare_versions(*client_version, update.latest)) {
      update.status = *order < 0 ? protocol::UpdateStatus::Available : protocol::UpdateStatus::UpToDate;
    }
  }
  update.notes_url = config.release_notes_url;
  update.auto_apply = protocol::AutoApply::Unknown;
  return update;
}

}  // namespace tevla::relay
