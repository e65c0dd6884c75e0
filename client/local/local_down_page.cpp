/*
 * Builds a complete 503 answer in memory. local_down_response gets the HTML from local_down_page,
 * measures it and puts the head in front, while url_host_name shortens the site's address to the
 * text of the foot link. The style sheet is inlined, so showing the page takes no further request
 * through a tunnel whose local service is down. Status and reason are constants shared by head and
 * page, so the two cannot disagree.
 */
#include "client/local/local_down_page.h"

#include <fmt/format.h>

namespace tevla {

namespace {

// Passed to fmt as an argument, so its braces stay literal; inside the format string each one
// would have to be doubled.
constexpr std::string_view kStyleSheet =
    ":root{color-scheme:dark;--bg:#121212;--fg:#FFFFFF;--bg-subtle:rgba(255,255,255,.05);--fg-subtle:#ADADAD;"
    "--border:rgba(255,255,255,.14);--border-strong:rgba(255,255,255,.22);--accent:#529AFF;--dot:#FBBF24}"
    "*{box-sizing:border-box}"
    "html,body{margin:0;padding:0}"
    "body{font-family:'Inter',-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,Helvetica,Arial,sans-serif;"
    "background:radial-gradient(70% 460px at 50% 0,rgba(82,154,255,.16),transparent) no-repeat,var(--bg);"
    "color:var(--fg);line-height:1.55;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "padding:24px;-webkit-font-smoothing:antialiased;text-rendering:optimizeLegibility}"
    ".card{width:100%;max-width:440px}"
    ".brand{font-family:ui-monospace,'JetBrains Mono','SF Mono',Menlo,Consolas,monospace;font-weight:700;"
    "font-size:20px;letter-spacing:-.05em;color:var(--fg);margin-bottom:26px}"
    ".brand span{color:var(--accent)}"
    ".pill{display:inline-flex;align-items:center;gap:7px;font-size:12px;font-weight:500;color:var(--fg-subtle);"
    "border:1px solid var(--border-strong);border-radius:999px;padding:4px 11px 4px 9px;margin-bottom:18px}"
    ".pill .dot{width:7px;height:7px;border-radius:999px;background:var(--dot)}"
    "h1{font-size:24px;font-weight:600;letter-spacing:-.02em;margin:0 0 12px}"
    "p{margin:0 0 16px;color:var(--fg-subtle);font-size:14.5px}"
    "code{font-family:ui-monospace,'JetBrains Mono','SF Mono',Menlo,Consolas,monospace;font-size:.9em;"
    "color:var(--fg);background:var(--bg-subtle);border:1px solid var(--border);border-radius:5px;padding:1px 5px}"
    ".hint{border-top:1px solid var(--border);padding-top:18px;margin-top:4px}"
    ".hint .lbl{font-size:11px;font-weight:600;letter-spacing:.08em;text-transform:uppercase;"
    "color:var(--fg-subtle);margin-bottom:8px}"
    ".hint p{margin:0;color:var(--fg);font-size:14px}"
    ".foot{display:flex;justify-content:space-between;align-items:center;margin-top:28px;padding-top:16px;"
    "border-top:1px solid var(--border);font-size:12.5px;color:var(--fg-subtle)}"
    ".foot a{color:var(--accent);text-decoration:none}"
    ".foot a:hover{text-decoration:underline}"
    ".foot .badge{font-family:ui-monospace,'JetBrains Mono',monospace}";

constexpr std::string_view kTitle = "Local server not running";
constexpr std::string_view kReason = "Service Unavailable";
constexpr int kStatus = 503;

}  // namespace

std::string url_host_name(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // Without a path, query or fragment the search gives npos, and substr keeps the whole rest.
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // An IPv6 host has colons of its own, so it is cut at the bracket: "[::1]:8443" gives "[::1]".
  // With no closing bracket, npos + 1 wraps to 0 and the result is empty.
  if (!url.empty() && url.front() == '[') return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

std::string local_down_page(std::uint16_t port, std::string_view site_url) {
  const std::string message = fmt::format("Could not connect to <code>localhost:{}</code>", port);
  const std::string hint = fmt::format("Make sure your local server is running on port <code>{}</code>", port);
  // The placeholders are numbered because the title is used twice, in the head and as the heading;
  // a new argument belongs at the end, or the numbers after it shift.
  return fmt::format(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<meta name=\"robots\" content=\"noindex\"><title>{0} · tevla</title><style>{1}</style></head>"
      "<body><main class=\"card\"><div class=\"brand\">TEVLA<span>_</span></div>"
      "<span class=\"pill\"><span class=\"dot\"></span>{2}</span><h1>{0}</h1><p>{3}</p>"
      "<div class=\"hint\"><div class=\"lbl\">Hint</div><p>{4}</p></div>"
      "<div class=\"foot\"><a href=\"{5}\">{6}</a><span class=\"badge\">Error {7}</span></div>"
      "</main></body></html>",
      kTitle, kStyleSheet, kReason, message, hint, site_url, url_host_name(site_url), kStatus);
}

std::string local_down_response(std::uint16_t port, std::string_view site_url) {
  const std::string page = local_down_page(port, site_url);
  // size() counts bytes, which is what Content-Length means, so the non-ASCII dot in the page's
  // title is counted correctly. The empty line at the end closes the head, and the page must
  // follow it directly.
  std::string response = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      kStatus, kReason, page.size());
  response += page;
  return response;
}

}  // namespace tevla
