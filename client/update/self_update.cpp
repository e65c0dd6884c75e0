#include "client/update/self_update.h"

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "client/net/https_client.h"
#include "client/ui/message_lines.h"
#include "client/ui/stderr_writer.h"
#include "client/update/download_check.h"
#include "client/update/executable_swap.h"
#include "client/update/pointer_staleness.h"
#include "client/update/release_keys.h"
#include "client/update/version_compare.h"
#include "client/update/version_self_test.h"
#include "client/version.h"
#include "common/utf8.h"
#include "tevla/build_settings.h"

// GCC 12 reports a false -Wmismatched-new-delete for Asio coroutine frames it inlines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tevla {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kChannel = "stable";
constexpr std::uint64_t kMaxDocumentBytes = 1048576;
constexpr std::uint64_t kMaxDownloadBytes = 209715200;
constexpr std::chrono::seconds kDocumentTimeLimit{10};
constexpr std::chrono::seconds kDownloadTimeLimit{60};

// The bodies of the release documents, each under the URL it was fetched from.
using DocumentTable = std::map<std::string, std::string>;

Result<net::HttpsClient> build_client(std::chrono::seconds limit, std::uint64_t max_body) {
  net::HttpsClientSettings settings;
  settings.time_limit = limit;  // no User-Agent: plain GETs
  settings.max_body_bytes = max_body;
  return net::build_https_client(std::move(settings));
}

asio::awaitable<Result<std::string>> fetch_release_document(const net::HttpsClient& client, const std::string& url) {
  net::HttpRequest request;
  request.url = url;
  auto response = co_await client.send(std::move(request));
  if (!response.ok()) co_return std::move(response).error();
  if (response->status < 200 || response->status > 299) {
    co_return Error(fmt::format("{} returned {}", url, net::status_text(response->status)));
  }
  if (response->body_over_limit) {
    co_return Error(fmt::format("release document exceeded {} bytes, refusing", kMaxDocumentBytes));
  }
  co_return std::move(response->body);
}

asio::awaitable<Status> fetch_into(DocumentTable& table, const net::HttpsClient& client,
                                   const artifact::ReleaseUrls& urls) {
  // One after the other, the document first. (No braced lists in coroutines: GCC 12 miscompiles them.)
  auto document = co_await fetch_release_document(client, urls.document);
  if (!document.ok()) co_return std::move(document).error();
  table[urls.document] = std::move(document).value();
  auto signature = co_await fetch_release_document(client, urls.signature);
  if (!signature.ok()) co_return std::move(signature).error();
  table[urls.signature] = std::move(signature).value();
  co_return ok_status();
}

Result<artifact::VerifiedRelease> verify_channel(const DocumentTable& table) {
  const auto pointer_urls = artifact::release_urls(build::kDownloadsBaseUrl, kChannel, std::nullopt);
  const std::string& pointer = table.at(pointer_urls.document);
  const std::string& pointer_signature = table.at(pointer_urls.signature);
  if (!utf8::is_valid(pointer_signature)) return Error("the channel signature is not text");
  TEVLA_TRY(auto named, artifact::read_channel_pointer(pointer));
  const auto index_urls = artifact::release_urls(build::kDownloadsBaseUrl, kChannel, named.version);
  const std::string& index = table.at(index_urls.document);
  const std::string& index_signature = table.at(index_urls.signature);
  if (!utf8::is_valid(index_signature)) return Error("the index signature is not text");
  TEVLA_TRY(auto keys, release_keys());
  auto verified = artifact::verify_release_metadata(keys, pointer, pointer_signature, index, index_signature);
  if (!verified.ok()) return verified.error().to_error();
  return std::move(verified).value();
}

void warn_if_stale(const artifact::ChannelPointer& pointer) {
  if (!pointer.updated_at) return;
  if (auto days = stale_pointer_days(*pointer.updated_at, std::chrono::system_clock::now())) {
    print_warning(fmt::format(
        "The release pointer was published {} days ago. You may not be seeing the latest release.", *days));
    ui::write_stderr("\n");
  }
}

asio::awaitable<Result<std::string>> download(const artifact::DownloadTarget& target) {
  TEVLA_CO_TRY(auto client, build_client(kDownloadTimeLimit, kMaxDownloadBytes));
  net::HttpRequest request;
  request.url = target.url;
  auto response = co_await client.send(std::move(request));
  if (!response.ok()) co_return std::move(response).error();
  if (response->status < 200 || response->status > 299) {
    co_return Error(fmt::format("Download failed with status: {}", net::status_text(response->status)));
  }
  if (response->body_over_limit) {
    co_return Error(fmt::format("Update payload exceeded {} bytes, refusing", kMaxDownloadBytes));
  }
  co_return std::move(response->body);
}

}  // namespace

asio::awaitable<Result<UpdateOutcome>> self_update_outcome() {
  print_step(fmt::format("Current version: v{}", kVersion));
  print_step("Checking for updates...");
  TEVLA_CO_TRY(auto documents, build_client(kDocumentTimeLimit, kMaxDocumentBytes));

  DocumentTable table;
  const auto pointer_urls = artifact::release_urls(build::kDownloadsBaseUrl, kChannel, std::nullopt);
  TEVLA_CO_CHECK(co_await fetch_into(table, documents, pointer_urls));
  // Not trusted yet: the pointer only names the index to fetch; verify_channel checks both.
  TEVLA_CO_TRY(auto named, artifact::read_channel_pointer(table[pointer_urls.document]));
  TEVLA_CO_CHECK(
      co_await fetch_into(table, documents, artifact::release_urls(build::kDownloadsBaseUrl, kChannel, named.version)));

  TEVLA_CO_TRY(auto release, verify_channel(table));
  warn_if_stale(release.pointer);
  const std::string& version = release.index.version;
  if (!is_newer_version(version, kVersion)) {
    print_success(fmt::format("Already up to date (v{}).", kVersion));
    co_return UpdateOutcome::AlreadyUpToDate;
  }
  print_step(fmt::format("New version available: v{}", version));

  TEVLA_CO_TRY(auto target,
               artifact::platform_download(release, kReleasePlatformKey, build::kDownloadsBaseUrl, build::kWebBaseUrl));
  TEVLA_CO_TRY(auto paths, running_install_paths());

  print_step(fmt::format("Downloading v{}...", version));
  TEVLA_CO_TRY(auto body, co_await download(target));
  TEVLA_CO_CHECK(verify_download(body, target.sha256, version));

  if (auto written = write_new_executable(paths.temporary, body); !written.ok()) {
    if (written.error().kind() == ErrorKind::PermissionDenied) {
      co_return Error(permission_denied_error(target), ErrorKind::PermissionDenied);
    }
    co_return std::move(written).error();
  }
  std::string().swap(body);  // frees up to 200 MiB that the self-test and the swap do not need

  if (auto reason = co_await run_version_self_test(paths.temporary, version)) {
    ::unlink(paths.temporary.c_str());
    co_return Error(fmt::format(
        "The downloaded v{} does not run on this machine, so your current version was left in place: {}", version,
        *reason));
  }
  TEVLA_CO_CHECK(swap_executable(paths));
  print_success(fmt::format("Updated successfully: v{} → v{}", kVersion, version));
  co_return UpdateOutcome::Installed;
}

asio::awaitable<Status> self_update() {
  auto outcome = co_await self_update_outcome();
  if (!outcome.ok()) co_return std::move(outcome).error();
  co_return ok_status();
}

}  // namespace tevla
