/*
 * Checks the chain from a signed channel pointer to the signed release index it names, then the
 * readers and URL builders around it. The fixture shares one signing key across its suite, and
 * verify() fills in proper signatures, so a test supplies only the part it wants broken. Error
 * kinds and texts then tell which link of the chain failed. The plain tests further down need no
 * key and call the JSON readers, platform_download and release_urls directly.
 */
#include "common/artifact/release_verification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/artifact/crypto.h"
#include "tests/support/minisign_signer.h"

namespace tevla::artifact {
namespace {

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The values are pasted in without JSON escaping, and extra goes in raw after the digest, so it
// has to bring its own leading comma.
std::string pointer_for(const std::string& version, const std::string& index_sha256,
                        const std::string& extra = "") {
  return "{\"channel\":\"stable\",\"version\":\"" + version + "\",\"index_sha256\":\"" + index_sha256 + "\"" + extra +
         "}\n";
}

const std::string kIndex =
    "{\"version\":\"1.2.3\",\"released_at\":\"2026-01-02T03:04:05Z\",\"severity\":\"high\",\"must_update\":true,"
    "\"platforms\":{\"linux-x64\":{\"file\":\"tevla-linux-x64\",\"size\":12,\"sha256\":\"ab\"}}}";

class ReleaseVerificationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signer_ = new test::MinisignKey(); }
  static void TearDownTestSuite() { delete signer_; }

  ArtifactResult<VerifiedRelease> verify(const std::string& pointer, const std::string& index,
                                         std::string pointer_signature = {}, std::string index_signature = {}) {
    // An empty signature means "sign it properly". A caller can therefore pass {} for the pointer
    // and break only the index signature, but cannot use this helper to try an empty signature.
    if (pointer_signature.empty()) pointer_signature = signer_->sign(pointer, "pointer");
    if (index_signature.empty()) index_signature = signer_->sign(index, "index");
    const ReleaseKey keys[] = {signer_->release_key()};
    return verify_release_metadata(keys, pointer, pointer_signature, index, index_signature);
  }

  static test::MinisignKey* signer_;
};

test::MinisignKey* ReleaseVerificationTest::signer_ = nullptr;

TEST_F(ReleaseVerificationTest, ASignedChainGivesBothRecords) {
  auto release = verify(pointer_for("1.2.3", sha256_hex(kIndex), ",\"updated_at\":\"2026-01-02T03:04:05Z\""), kIndex);
  ASSERT_TRUE(release.ok()) << release.error().text();
  const VerifiedRelease& r = release.value();
  EXPECT_EQ(r.pointer.channel, "stable");
  EXPECT_EQ(r.pointer.updated_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(r.index.version, "1.2.3");
  EXPECT_TRUE(r.index.must_update);
  EXPECT_EQ(r.index.severity, protocol::Severity::High);
  ASSERT_EQ(r.index.platforms.count("linux-x64"), 1u);
  EXPECT_EQ(r.index.platforms.at("linux-x64").size, 12u);
}

TEST_F(ReleaseVerificationTest, FirstFailureOfTheChain) {
  const std::string digest = sha256_hex(kIndex);
  // Valid JSON with the same version as kIndex but other bytes, so it is the digest that gives it
  // away.
  const std::string other_index = "{\"version\":\"1.2.3\"} ";
  struct Case {
    const char* name;
    std::string pointer;
    std::string index;
    std::string pointer_signature;  // empty: signed properly
    ArtifactError::Kind kind;
    std::string text;
  };
  // Column 38 in the missing-field text is the closing brace of that 38-character pointer, where
  // the field is known to be absent. The upper-case digest fails because the comparison is by
  // exact text, not by hex value. In the last case signatures and digest are right, which leaves
  // the versions, 1.2.4 against 1.2.3, as the disagreement.
  const std::vector<Case> cases = {
      {"pointer signature over other bytes", pointer_for("1.2.3", digest), kIndex,
       signer_->sign(pointer_for("1.2.4", digest), "p"), ArtifactError::Kind::BadSignature,
       "signature does not verify"},
      {"signed pointer that is not JSON", "version=1.2.3", kIndex, "", ArtifactError::Kind::Json,
       "document is not valid JSON: expected value at line 1 column 1"},
      {"pointer without index_sha256", "{\"channel\":\"stable\",\"version\":\"1.2.3\"}", kIndex, "",
       ArtifactError::Kind::Json, "document is not valid JSON: missing field `index_sha256` at line 1 column 38"},
      // The index is signed properly but is not the one the pointer names: computed digest first.
      {"index digest differs", pointer_for("1.2.3", digest), other_index, "", ArtifactError::Kind::DigestMismatch,
       "index digest is " + sha256_hex(other_index) + ", but the channel pointer names " + digest},
      {"index_sha256 in upper case", pointer_for("1.2.3", upper(digest)), kIndex, "",
       ArtifactError::Kind::DigestMismatch,
       "index digest is " + digest + ", but the channel pointer names " + upper(digest)},
      {"versions differ", pointer_for("1.2.4", digest), kIndex, "", ArtifactError::Kind::VersionMismatch,
       "channel pointer names version 1.2.4, index says 1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = verify(c.pointer, c.index, c.pointer_signature);
    ASSERT_FALSE(release.ok());
    EXPECT_EQ(release.error().kind(), c.kind);
    EXPECT_EQ(release.error().text(), c.text);
  }
}

TEST_F(ReleaseVerificationTest, TheIndexSignatureIsCheckedAfterTheDigest) {
  const std::string digest = sha256_hex(kIndex);
  // Pointer and digest are right here. The index signature was made over kIndex plus one space, so
  // that is the link that fails.
  auto wrong_signature = verify(pointer_for("1.2.3", digest), kIndex, {}, signer_->sign(kIndex + " ", "i"));
  ASSERT_FALSE(wrong_signature.ok());
  EXPECT_EQ(wrong_signature.error().kind(), ArtifactError::Kind::BadSignature);

  // A signer whose key is not in the list is reported by its id: these eight bytes come back in
  // the same order as sixteen hex digits.
  test::RawSigner stranger({0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 1});
  auto unknown = verify(pointer_for("1.2.3", digest), kIndex, {}, stranger.sign(kIndex, "i"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "signature names key deadbeef00000001, which is not a release key");
}

TEST(ReadIndex, DefaultsAndRefusals) {
  // Unknown fields are skipped even with nested values, and whitespace after the document is
  // accepted. Absent optional fields read as an empty map, false and no severity.
  auto bare = read_index("{\"version\":\"1.0.0\",\"unknown\":[1,{\"x\":2}]}\r\n\t ");
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  EXPECT_TRUE(bare->platforms.empty());
  EXPECT_FALSE(bare->must_update);
  EXPECT_FALSE(bare->severity);

  // A repeated platform name keeps the last entry, unlike a repeated version field, which the
  // table below expects to be refused.
  auto twice = read_index(
      "{\"version\":\"1\",\"platforms\":{\"p\":{\"file\":\"a\",\"sha256\":\"1\"},\"p\":{\"file\":\"b\",\"sha256\":\"2\"}}}");
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->platforms.at("p").file, "b");

  auto nulls = read_channel_pointer(
      "{\"channel\":\"c\",\"version\":\"1\",\"index_sha256\":\"x\",\"updated_at\":null}");
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->updated_at);

  struct Case {
    const char* json;
    const char* message_start;
  };
  const Case cases[] = {
      {"{\"version\":\"1\",\"severity\":\"urgent\"}", "unknown variant `urgent`"},
      {"{\"version\":\"1\",\"version\":\"2\"}", "duplicate field `version` at line 1 column"},
      {"{\"version\":1}", "invalid type: integer `1`"},
      {"{\"version\":\"1\"} x", "trailing characters at line 1 column"},
      {"{\"version\":\"1\",\"platforms\":{\"p\":{\"file\":\"a\"}}}", "missing field `sha256`"},
  };
  for (const auto& c : cases) {
    auto index = read_index(c.json);
    ASSERT_FALSE(index.ok()) << c.json;
    // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
    // exact columns open.
    EXPECT_EQ(index.error().message().rfind(c.message_start, 0), 0u) << index.error().message();
  }
}

TEST(PlatformDownload, UrlsAndFileNames) {
  VerifiedRelease release;
  release.index.version = "1.2.3";
  const std::string base = "https://dl.example/releases";
  struct Case {
    std::string file;
    std::string outcome;  // the url, or the error text
  };
  // A slash or two dots in a row make a name unusable, so a..b.exe is refused although it has no
  // separator.
  const Case cases[] = {
      {"client.exe", base + "/v1.2.3/client.exe"},
      {"a\\b.exe", base + "/v1.2.3/a\\b.exe"},  // a backslash is only a character here
      {"", base + "/v1.2.3/"},
      {"../x.exe", "The release index names an unusable file for linux-x64: ../x.exe"},
      {"a/b.exe", "The release index names an unusable file for linux-x64: a/b.exe"},
      {"a..b.exe", "The release index names an unusable file for linux-x64: a..b.exe"},
  };
  for (const auto& c : cases) {
    release.index.platforms["linux-x64"] = PlatformEntry{c.file, std::nullopt, "digest"};
    auto target = platform_download(release, "linux-x64", base, "https://site.example");
    if (target.ok()) {
      EXPECT_EQ(target->url, c.outcome);
      EXPECT_EQ(target->sha256, "digest");
    } else {
      EXPECT_EQ(target.error().message(), c.outcome);
    }
  }
  // linux-x6 is a prefix of the stored linux-x64, so this shows that the lookup takes whole names
  // only.
  auto missing = platform_download(release, "linux-x6", base, "https://site.example");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "No download available for platform: linux-x6. Visit https://site.example/download");
}

// Without a version the URLs lead to the channel's pointer. With one they lead to the index in a
// directory named v plus the version, and the channel no longer appears.
TEST(ReleaseUrls, PointerAndIndex) {
  auto pointer = release_urls("https://h/r", "stable", std::nullopt);
  EXPECT_EQ(pointer.document, "https://h/r/channels/stable.json");
  EXPECT_EQ(pointer.signature, "https://h/r/channels/stable.json.minisig");
  auto index = release_urls("https://h/r", "stable", "1.2.3");
  EXPECT_EQ(index.document, "https://h/r/v1.2.3/index.json");
  EXPECT_EQ(index.signature, "https://h/r/v1.2.3/index.json.minisig");
}

}  // namespace
}  // namespace tevla::artifact
