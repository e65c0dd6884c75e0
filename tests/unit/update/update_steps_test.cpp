/*
 * Exercises the separate decisions of an update: whether a version is newer, how old a timestamp
 * is, whether a program's version output is acceptable, whether downloaded bytes match a digest,
 * and what a permission failure tells the user. Each function under test gets its data as
 * arguments, including the current time, so no network, clock or installed program is involved.
 * The tables use nullopt in two senses: for versions and timestamps it means no usable answer,
 * while for a version run it means success.
 */
#include <gtest/gtest.h>

#include <date/date.h>

#include <chrono>

#include "client/update/pointer_staleness.h"
#include "client/update/download_check.h"
#include "client/update/version_compare.h"
#include "client/update/version_self_test.h"
#include "common/artifact/crypto.h"

namespace tevla {
namespace {

TEST(ParseVersion, ThreeUnsignedNumbers) {
  using V = std::optional<ReleaseVersion>;
  struct Case {
    const char* text;
    V version;
  };
  // Each number may have one leading plus and leading zeros, so "0.30.04" equals 0.30.4. The parts
  // are 32-bit: 4294967295 fits, and 4294967296 is refused instead of wrapping to 0. The whole
  // text must match, so a suffix or a space at either end refuses it.
  const Case cases[] = {
      {"0.30.4", ReleaseVersion{0, 30, 4}},
      {"0.30.04", ReleaseVersion{0, 30, 4}},
      {"+1.0.0", ReleaseVersion{1, 0, 0}},
      {"1.+2.+3", ReleaseVersion{1, 2, 3}},
      {"4294967295.0.0", ReleaseVersion{4294967295u, 0, 0}},
      {"4294967296.0.0", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"++1.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"+.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << c.text;
}

// Parts compare as numbers: 0.30.10 beats 0.30.4, although "10" sorts before "4" as text. A
// candidate that does not parse is not newer, whatever its digits suggest.
TEST(ParseVersion, OnlyAStrictlyGreaterTripleIsNewer) {
  EXPECT_TRUE(is_newer_version("0.30.10", "0.30.4"));
  EXPECT_TRUE(is_newer_version("1.0.0", "0.99.99"));
  EXPECT_FALSE(is_newer_version("0.30.04", "0.30.4"));
  EXPECT_FALSE(is_newer_version("0.30.3", "0.30.4"));
  EXPECT_FALSE(is_newer_version("0.31.0-beta", "0.30.4"));
  EXPECT_FALSE(is_newer_version("v0.31.0", "0.30.4"));
}

TEST(StalePointerDays, WarnsFromNinetyOneDays) {
  using namespace std::chrono;
  // Noon UTC on 15 December is exactly 91 days after noon on 15 September (15 + 31 + 30 + 15),
  // which lets the rows below probe the limit to the second.
  const system_clock::time_point now = date::sys_days{date::year{2026} / 12 / 15} + hours{12};
  struct Case {
    const char* updated_at;
    // Whole days elapsed, rounded down: year 1 is 739964 days and 12 hours back and gives 739964.
    // Too recent, in the future and unreadable all give nullopt, so a caller cannot tell them
    // apart.
    std::optional<std::int64_t> days;
  };
  const Case cases[] = {
      {"2026-09-15T12:00:00Z", 91},            // exactly 91 days
      {"2026-09-15T13:00:00Z", std::nullopt},  // 90 days 23 hours
      {"2026-09-15T12:00:01Z", std::nullopt},  // one second short
      {"2026-09-15T14:00:00+02:00", 91},       // the same instant with an offset
      {"2026-09-15t11:59:59.999z", 91},
      {"2026-09-15T11:59:59.1234567891Z", 91},  // more than nine digits of fraction
      {"2026-09-15T11:59:60Z", 91},              // a leap second
      {"2026-09-15 12:00:00-00:00", 91},
      {"2026-09-15T12:00:00.5Z", std::nullopt},  // 90 days and a fraction under 91
      {"2025-12-15T12:00:00Z", 365},
      {"2027-01-01T00:00:00Z", std::nullopt},  // in the future
      {"2026-09-15", std::nullopt},
      {"2026-09-15T12:00:00", std::nullopt},   // no offset
      {"yesterday", std::nullopt},
      // Not the grammar, though long enough ago to warn if they were read.
      {"2025-09-15T2:00:00.5Z", std::nullopt},
      {"2025-09-15T12:0:00.5Z", std::nullopt},
      {"2025-09-15T12:00:00.Z", std::nullopt},
      {"2025-09-15T12:00:00+2:00", std::nullopt},
      {"2025-09-15T12:00:00+24:00", std::nullopt},
      {"2025-09-15T12:00:00+02:60", std::nullopt},
      {"2025-09-15T12:00:61Z", std::nullopt},
      {"2025-02-29T12:00:00Z", std::nullopt},
      {"2025-09-15T12:00:00Z ", std::nullopt},
      {"2024-02-29T12:00:00Z", 1020},    // a leap day
      {"0001-01-01T00:00:00Z", 739964},  // far outside a nanosecond clock's range
      {"9999-12-31T23:59:59.999999999-23:59", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stale_pointer_days(c.updated_at, now), c.days) << c.updated_at;
}

TEST(CheckVersionOutput, JudgesTheRun) {
  struct Case {
    bool success;
    const char* out;
    const char* err;
    std::optional<std::string> reason;
  };
  // After a successful run only stdout counts, and the version must stand as a whole word, so
  // 1.2.30 does not pass for 1.2.3. After a failed run a correct stdout does not help: the reason
  // comes from the non-blank stderr lines, trimmed and joined with "; ", or from a general
  // sentence if there are none. Invalid bytes become U+FFFD in the reason.
  const Case cases[] = {
      {true, "tevla 1.2.3\n", "", std::nullopt},
      {true, "1.2.3", "", std::nullopt},
      {true, "tevla\u00a01.2.3\u2028", "", std::nullopt},  // Unicode white space separates words
      {true, "  tevla 1.2.30\n", "", "it reported tevla 1.2.30 instead of 1.2.3"},
      {true, "tevla v1.2.3\n", "", "it reported tevla v1.2.3 instead of 1.2.3"},
      {true, "", "tevla 1.2.3", "it reported  instead of 1.2.3"},
      {true, "\xff 1.2.4", "", "it reported \xef\xbf\xbd 1.2.4 instead of 1.2.3"},
      {false, "tevla 1.2.3", "bad image\n\n", "bad image"},
      {false, "", "  first \r\n\r\n\tsecond\n", "first; second"},
      {false, "", "", "it exited with an error"},
      {false, "", " \n\r\n", "it exited with an error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_version_output(c.success, c.out, c.err, "1.2.3"), c.reason) << c.out << "|" << c.err;
  }
}

TEST(VerifyDownload, ComparesTheDigestExactly) {
  const std::string bytes = "the new program";
  const std::string digest = artifact::sha256_hex(bytes);
  EXPECT_TRUE(verify_download(bytes, digest, "1.2.3").ok());
  std::string upper = digest;
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper case, one character short, one too many, and empty: an empty expected digest is a
  // mismatch, not a reason to skip the check.
  for (const std::string& expected : {upper, digest.substr(1), digest + "0", std::string()}) {
    auto checked = verify_download(bytes, expected, "1.2.3");
    // ASSERT leaves the test here, since error() on the next line is meant for a failed result.
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message(),
              "Downloaded binary does not match the published checksum for v1.2.3. Nothing was installed. Expected " +
                  expected + ", got " + digest + ".");
  }
}

TEST(PermissionDeniedError, NamesTheCommandTheUrlAndTheDigest) {
  EXPECT_EQ(permission_denied_error({"https://h/v1.2.3/tevla", "ab12"}),
            "Permission denied. Re-run from an Administrator terminal:\n  tevla update\n\n"
            "Or download it yourself and check it before replacing the binary:\n  https://h/v1.2.3/tevla\n"
            "  expected sha256: ab12");
}

}  // namespace
}  // namespace tevla
