#include "client/export/export_line.h"

#include "common/json/writer.h"
#include "common/rfc3339.h"
#include "common/utf8.h"

namespace tevla {

std::string export_line(const RecordSummary& summary) {
  // The texts come from heads decoded with replacement characters, so this holds unless a
  // caller built a summary by hand; a line that would not be JSON is written as an empty object.
  if (!utf8::is_valid(summary.method) || !utf8::is_valid(summary.path)) return "{}";
  std::string line;
  line.reserve(160 + summary.path.size());
  json::Writer out(line);
  out.begin_object();
  out.key("ts");
  out.string(format_rfc3339_utc(summary.at));
  out.key("id");
  out.unsigned_integer(summary.id);
  out.key("method");
  out.string(summary.method);
  out.key("path");
  out.string(summary.path);
  out.key("status");
  if (summary.status) {
    out.unsigned_integer(*summary.status);
  } else {
    out.null();
  }
  out.key("local_duration_ms");
  out.unsigned_integer(summary.local_duration_ms);
  out.key("req_bytes");
  out.unsigned_integer(summary.req_bytes);
  out.key("resp_bytes");
  out.unsigned_integer(summary.resp_bytes);
  out.key("outcome");
  out.string(outcome_text(summary.outcome));
  out.key("req_truncated");
  out.boolean(summary.req_truncated);
  out.key("resp_truncated");
  out.boolean(summary.resp_truncated);
  out.key("replay_of");
  if (summary.replay_of) {
    out.unsigned_integer(*summary.replay_of);
  } else {
    out.null();
  }
  out.end_object();
  return line;
}

}  // namespace tevla
