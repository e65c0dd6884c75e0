/*
 * Checks how minisign signature files are verified against a table of release keys, and how a
 * public key line is parsed. The tests sign one fixed document, then bend the document or single
 * lines of the signature with the text helpers and compare the returned trusted comment, or the
 * error, with what is expected. Several cases are broken in two places at once, which pins down
 * the check that reports first. Keys made by minisign are shared through the fixture, while raw
 * signers supply chosen key ids, algorithms and mismatched comments.
 */
#include "common/artifact/minisig.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "tests/support/minisign_signer.h"

namespace tevla::artifact {
namespace {

using test::base64_standard;

// The line feed at the end is part of the signed bytes.
const std::string kDocument = "{\"channel\":\"stable\",\"version\":\"1.2.3\"}\n";

// Replaces line `n` (0-based) of a signature document.
std::string with_line(const std::string& signature, std::size_t n, const std::string& line) {
  // Splits at line feeds, replaces one entry and joins again. A final line feed doesn't yield an
  // extra empty line, and the result ends in one even if the input did not. With "a\nb\n", n = 1
  // and "x" the result is "a\nx\n". A line that does not exist makes at() throw.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < signature.size()) {
    auto lf = signature.find('\n', start);
    if (lf == std::string::npos) lf = signature.size();
    lines.push_back(signature.substr(start, lf - start));
    start = lf + 1;
  }
  lines.at(n) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Line n must exist: a failed find gives npos, and npos + 1 wraps to 0, which would restart at the
// first line. With "a\nb\n" and n = 1, start becomes 2 and "b" is returned, without its line feed.
std::string line_of(const std::string& signature, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) start = signature.find('\n', start) + 1;
  return signature.substr(start, signature.find('\n', start) - start);
}

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Holds two real minisign keys, created once for the suite and shared by its tests. They are
// static because the suite-level set-up and tear-down run without a fixture object.
class MinisigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    primary_ = new test::MinisignKey();
    backup_ = new test::MinisignKey();
  }
  static void TearDownTestSuite() {
    delete primary_;
    delete backup_;
  }
  // The primary key comes first, so a signature by the backup key verifies only if the lookup goes
  // past the first entry.
  std::vector<ReleaseKey> keys() const { return {primary_->release_key(), backup_->release_key()}; }

  static test::MinisignKey* primary_;
  static test::MinisignKey* backup_;
};

test::MinisignKey* MinisigTest::primary_ = nullptr;
test::MinisignKey* MinisigTest::backup_ = nullptr;

TEST_F(MinisigTest, MinisignSignaturesOfEitherKeyVerifyInEveryLineLayout) {
  const std::string by_primary = primary_->sign(kDocument, "timestamp:1 file:stable.json");
  const std::string by_backup = backup_->sign(kDocument, "by the backup key");
  struct Case {
    const char* name;
    std::string signature;
    std::string comment;
  };
  // The layouts may vary without touching what is signed: the expected comment has no CR even with
  // CRLF line ends, a fifth line is ignored, and the first line may be empty. The case without a
  // final line feed drops the last byte of the file.
  const Case cases[] = {
      {"primary", by_primary, "timestamp:1 file:stable.json"},
      {"backup", by_backup, "by the backup key"},
      {"CRLF line ends", crlf(by_primary), "timestamp:1 file:stable.json"},
      {"no line feed after line 4", by_primary.substr(0, by_primary.size() - 1), "timestamp:1 file:stable.json"},
      {"a fifth line", by_primary + "anything at all\n", "timestamp:1 file:stable.json"},
      {"empty first line", with_line(by_primary, 0, ""), "timestamp:1 file:stable.json"},
      {"blanks around line 2", with_line(by_primary, 1, "  " + line_of(by_primary, 1) + "\t"),
       "timestamp:1 file:stable.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_minisig(keys(), kDocument, c.signature);
    ASSERT_TRUE(verified.ok()) << verified.error().text();
    EXPECT_EQ(verified.value(), c.comment);
  }
}

// Each refusal is matched by kind and by exact text, since several different faults share the kind
// Malformed. The good signature is altered in one place per case, except where two faults together
// show which check runs first.
TEST_F(MinisigTest, RefusalsInTheOrderTheChecksRun) {
  const std::string good = primary_->sign(kDocument, "release 1.2.3");
  const std::string body = line_of(good, 1);
  // Body bytes as minisign wrote them, for bodies of other lengths.
  auto decoded = [&] {
    // A signature body is 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the Ed25519
    // signature.
    std::string raw(74, '\0');
    std::size_t n = 0;
    // EXPECT_EQ, because ASSERT_EQ returns without a value and would not compile in a lambda that
    // returns a string. With a null end pointer, sodium also fails if part of the text is left
    // undecoded.
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), body.data(), body.size(),
                                nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    return raw;
  }();
  const std::string global = line_of(good, 3);
  std::string global_raw(64, '\0');
  std::size_t global_n = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(global_raw.data()), 64, global.data(), global.size(),
                              nullptr, &global_n, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);

  // The id bytes show up in the expected message in this same order, as 0123456789abcdef.
  test::RawSigner stranger({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef});
  struct Case {
    const char* name;
    std::string document;
    std::string signature;
    ArtifactError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"three lines", kDocument, good.substr(0, good.rfind('\n', good.size() - 2) + 1), ArtifactError::Kind::Malformed,
       "signature file is malformed: expected four lines"},
      {"body not base64", kDocument, with_line(good, 1, body.substr(0, 10) + " " + body.substr(11)),
       ArtifactError::Kind::Malformed, "signature file is malformed: not valid base64"},
      {"body of 73 bytes", kDocument, with_line(good, 1, base64_standard(decoded.substr(0, 73))),
       ArtifactError::Kind::Malformed, "signature file is malformed: signature body is not 74 bytes"},
      {"body of 75 bytes", kDocument, with_line(good, 1, base64_standard(decoded + "x")),
       ArtifactError::Kind::Malformed, "signature file is malformed: signature body is not 74 bytes"},
      // An unknown key is named before line 3 is looked at (it is broken here too).
      {"unknown key", kDocument, with_line(stranger.sign(kDocument, "c"), 2, "no comment"),
       ArtifactError::Kind::UnknownKey, "signature names key 0123456789abcdef, which is not a release key"},
      {"trusted comment without its blank", kDocument, with_line(good, 2, "trusted comment:release 1.2.3"),
       ArtifactError::Kind::Malformed, "signature file is malformed: third line is not a trusted comment"},
      {"line 3 too short", kDocument, with_line(good, 2, "trusted"), ArtifactError::Kind::Malformed,
       "signature file is malformed: third line is not a trusted comment"},
      {"line 4 not base64", kDocument, with_line(good, 3, global.substr(1)), ArtifactError::Kind::Malformed,
       "signature file is malformed: not valid base64"},
      {"document changed by one byte", kDocument.substr(0, 5) + "X" + kDocument.substr(6), good,
       ArtifactError::Kind::BadSignature, "signature does not verify"},
      // A document that does not verify is reported before a broken global signature.
      {"document and comment changed", kDocument + " ", with_line(good, 2, "trusted comment: release 9"),
       ArtifactError::Kind::BadSignature, "signature does not verify"},
      {"trusted comment changed", kDocument, with_line(good, 2, "trusted comment: release 1.2.4"),
       ArtifactError::Kind::BadCommentSignature, "trusted comment signature does not verify"},
      {"global signature of 63 bytes", kDocument, with_line(good, 3, base64_standard(global_raw.substr(0, 63))),
       ArtifactError::Kind::BadCommentSignature, "trusted comment signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_minisig(keys(), c.document, c.signature);
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error().kind(), c.kind);
    EXPECT_EQ(verified.error().text(), c.text);
  }
}

TEST_F(MinisigTest, OnlyPureEdIsAcceptedAndTheAlgorithmIsCheckedBeforeTheKey) {
  // minisign's default signature is prehashed ("ED"), made here by the real tool.
  auto prehashed = verify_minisig(keys(), kDocument, primary_->sign(kDocument, "c", /*legacy=*/false));
  // The signing key is in the table here, so the algorithm alone causes the refusal.
  ASSERT_FALSE(prehashed.ok());
  EXPECT_EQ(prehashed.error().kind(), ArtifactError::Kind::UnsupportedAlgorithm);
  EXPECT_EQ(prehashed.error().text(), "unsupported signature algorithm ED; only pure Ed is accepted");

  test::RawSigner stranger({9, 9, 9, 9, 9, 9, 9, 9});  // its key id is not in the table either
  struct Case {
    std::string algorithm;
    std::string shown;
  };
  // The comparison is case-sensitive, so "ed" is refused as well. The byte 0xff is not valid UTF-8
  // and is shown as U+FFFD, the bytes ef bf bd. The literals are split because a hex escape would
  // otherwise swallow the "d" that follows.
  const Case cases[] = {{"ED", "ED"}, {"ed", "ed"}, {"\xff" "d", "\xef\xbf\xbd" "d"}};
  for (const auto& c : cases) {
    auto verified = verify_minisig(keys(), kDocument, stranger.sign(kDocument, "c", c.algorithm));
    ASSERT_FALSE(verified.ok());
    // Naming the algorithm rather than the unknown key id proves the order of the two checks.
    EXPECT_EQ(verified.error().text(), "unsupported signature algorithm " + c.shown + "; only pure Ed is accepted");
  }
}

TEST(Minisig, EmptyTrustedCommentAndTheSecondKeyOfTheTable) {
  test::RawSigner first({1, 1, 1, 1, 1, 1, 1, 1});
  test::RawSigner second({2, 2, 2, 2, 2, 2, 2, 2});
  const std::vector<ReleaseKey> keys{first.release_key(), second.release_key()};
  auto verified = verify_minisig(keys, kDocument, second.sign(kDocument, ""));
  ASSERT_TRUE(verified.ok()) << verified.error().text();
  // An empty comment is a valid result, distinct from a failure.
  EXPECT_EQ(verified.value(), "");

  // The global signature must cover the comment shown, not another one.
  const std::string other = "another comment";
  // The document signature is right here, so the refusal has to come from the global signature.
  auto forged = verify_minisig(keys, kDocument, second.sign(kDocument, "shown comment", "Ed", &other));
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error().kind(), ArtifactError::Kind::BadCommentSignature);

  // A signature by the right key id but another key does not verify.
  test::RawSigner impostor({1, 1, 1, 1, 1, 1, 1, 1});
  // The impostor carries the id of the first key, so the lookup succeeds and the result is
  // BadSignature rather than UnknownKey.
  auto wrong = verify_minisig(keys, kDocument, impostor.sign(kDocument, "c"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), ArtifactError::Kind::BadSignature);
}

// Builds the 42 bytes of a key line: "Ed", an id of a0 to a7, then a key of 0 to 31. As the values
// count up, checking the first and last byte of each part reveals a slice that is off by one.
TEST(ParseMinisignPublicKey, TakesKeyIdAndKeyOfAnEdLine) {
  std::string raw = "Ed";
  for (int i = 0; i < 8; ++i) raw += static_cast<char>(0xa0 + i);
  for (int i = 0; i < 32; ++i) raw += static_cast<char>(i);
  auto key = parse_minisign_public_key(base64_standard(raw));
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(key->key_id[0], 0xa0);
  EXPECT_EQ(key->key_id[7], 0xa7);
  EXPECT_EQ(key->public_key[0], 0);
  EXPECT_EQ(key->public_key[31], 31);

  // Refused in turn: text outside the base64 alphabet, a key one byte short at 41, and the right
  // length with "ED" as its algorithm.
  for (const std::string& bad : {std::string("not base64!"), base64_standard(raw.substr(0, 41)),
                                 base64_standard("ED" + raw.substr(2))}) {
    EXPECT_FALSE(parse_minisign_public_key(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tevla::artifact
