/*
 * Turns capture records and summaries into the JSON texts of the API. Each public function fills
 * one string through a json::Writer and opens the outer object itself; the helpers add members or
 * values at the writer's current position, so the order of calls is the order of the keys. List
 * entries and details share summary_members, which keeps their common keys the same. Captured
 * texts and error messages pass through valid_text, while fixed texts go straight to the writer.
 */
#include "client/inspect/api_json.h"

#include <sodium.h>

#include <variant>

#include "client/inspect/replay_reason.h"
#include "common/json/writer.h"
#include "common/rfc3339.h"
#include "common/utf8.h"

namespace tevla::inspect {

namespace {

// Captured texts are decoded leniently already; this keeps the JSON valid whatever reaches it.
void valid_text(json::Writer& out, std::string_view text) {
  if (utf8::is_valid(text)) return out.string(text);
  out.string(utf8::lossy(text));
}

void optional_number(json::Writer& out, std::optional<std::uint64_t> value) {
  if (value) {
    out.unsigned_integer(*value);
  } else {
    out.null();
  }
}

std::string base64(std::span<const std::byte> bytes) {
  // The encoded length counts a terminating zero, which sodium_bin2base64 also writes, so the
  // string needs room for it. Three bytes give a size of 5 and a text of 4 characters; an empty
  // input gives a size of 1 and an empty text.
  const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(size, '\0');
  sodium_bin2base64(text.data(), size, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(size - 1);  // without the terminating zero
  return text;
}

// The summary keys, shared by a list entry and a detail; the record's fields or a summary's.
template <class Exchange>
void summary_members(json::Writer& out, const Exchange& exchange, bool replayable) {
  // Writes members only: the caller must have opened the object and closes it, and may add further
  // keys in between. `replayable` is a parameter because the caller takes it from a summary's
  // field but works it out for a record.
  out.key("id");
  out.unsigned_integer(exchange.id);
  out.key("at");
  out.string(format_rfc3339_utc(exchange.at));
  out.key("method");
  valid_text(out, exchange.method);
  out.key("path");
  valid_text(out, exchange.path);
  out.key("status");
  // Widens the status only when there is one, so an exchange without a status gets null and not 0.
  optional_number(out, exchange.status ? std::optional<std::uint64_t>(*exchange.status) : std::nullopt);
  out.key("local_duration_ms");
  out.unsigned_integer(exchange.local_duration_ms);
  out.key("req_bytes");
  out.unsigned_integer(exchange.req_bytes);
  out.key("resp_bytes");
  out.unsigned_integer(exchange.resp_bytes);
  out.key("outcome");
  out.string(outcome_text(exchange.outcome));
  out.key("replayable");
  out.boolean(replayable);
  out.key("replay_of");
  optional_number(out, exchange.replay_of);
}

// Each header is a [name, value] pair in an array, not a member of an object, so repeated names
// such as Set-Cookie all survive, in their order.
void header_list(json::Writer& out, const HeaderList& headers) {
  out.begin_array();
  for (const auto& [name, value] : headers) {
    out.begin_array();
    valid_text(out, name);
    valid_text(out, value);
    out.end_array();
  }
  out.end_array();
}

// The kept bytes as text or base64, then "truncated" and "total".
void kept_body(json::Writer& out, std::span<const std::byte> bytes, bool binary, bool truncated, std::uint64_t total) {
  // Adds to the object that api_body has opened. `total` comes from the caller: a full body passes
  // the size of its own bytes, a truncated one its recorded total, so a reader can compare it with
  // what was kept.
  out.key("kind");
  if (binary) {
    out.string("binary");
    out.key("base64");
    out.string(base64(bytes));
  } else {
    out.string("text");
    out.key("text");
    valid_text(out, as_text(bytes));
  }
  out.key("truncated");
  out.boolean(truncated);
  out.key("total");
  out.unsigned_integer(total);
}

// Each alternative sets its own "kind", and the other keys depend on it: an empty body has no
// more, a skipped one has a reason and a total but no bytes. An alternative added to CapturedBody
// needs a branch here; without one it would be written as {} and the compiler would not object.
void api_body(json::Writer& out, const CapturedBody& body) {
  out.begin_object();
  if (std::holds_alternative<EmptyBody>(body)) {
    out.key("kind");
    out.string("empty");
  } else if (const auto* full = std::get_if<FullBody>(&body)) {
    kept_body(out, full->bytes, full->binary, false, full->bytes.size());
  } else if (const auto* cut = std::get_if<TruncatedBody>(&body)) {
    kept_body(out, cut->bytes, cut->binary, true, cut->total);
  } else if (const auto* skipped = std::get_if<SkippedBody>(&body)) {
    out.key("kind");
    out.string("skipped");
    out.key("reason");
    out.string(skip_reason_text(skipped->reason));
    out.key("total");
    out.unsigned_integer(skipped->total);
  }
  out.end_object();
}

}  // namespace

std::string write_api_list(std::uint64_t version, const std::vector<RecordSummary>& oldest_first) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("version");
  out.unsigned_integer(version);
  out.key("requests");
  out.begin_array();
  // Walks the snapshot backwards, so records 1, 2, 3 are written as 3, 2, 1.
  for (auto it = oldest_first.rbegin(); it != oldest_first.rend(); ++it) {
    out.begin_object();
    summary_members(out, *it, it->replayable);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return text;
}

std::string write_api_detail(const CaptureRecord& record) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  // A record's flag is worked out here from two conditions: a kept request copy and the outcome
  // Completed. The reason below comes from replay_reason, which has rules of its own.
  summary_members(out, record, record.request_copy.has_value() && record.outcome == Outcome::Completed);
  out.key("replay_reason");
  if (auto reason = replay_reason(record)) {
    out.string(*reason);
  } else {
    out.null();
  }
  out.key("version_line");
  valid_text(out, record.version_line);
  out.key("req_headers");
  header_list(out, record.req_headers);
  out.key("req_body");
  api_body(out, record.req_body);
  out.key("resp_headers");
  header_list(out, record.resp_headers);
  out.key("resp_body");
  api_body(out, record.resp_body);
  out.end_object();
  return text;
}

std::string write_api_error(std::string_view text) {
  std::string json_text;
  json::Writer out(json_text);
  out.begin_object();
  out.key("error");
  // Replay passes system error messages through here, whose encoding is not under this program's
  // control.
  valid_text(out, text);
  out.end_object();
  return json_text;
}

std::string write_replay_answer(std::uint64_t id) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("id");
  out.unsigned_integer(id);
  out.end_object();
  return text;
}

}  // namespace tevla::inspect
