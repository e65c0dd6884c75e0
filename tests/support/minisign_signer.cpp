/*
 * Produces signature documents in two ways: by running the minisign program on files in a
 * temporary folder, and by assembling the same four-line text from libsodium signatures. With the
 * program, a key pair is generated once, and each signing writes the document, runs the command
 * and reads the result back. The hand-built way keeps its key in memory and lets the caller pick
 * the algorithm bytes and the comment text that gets signed.
 */
#include "tests/support/minisign_signer.h"

#include <sodium.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tevla::test {

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Blocks until the shell command ends and throws on a non-zero status, so callers can read the
// output files straight afterwards.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

std::string base64_standard(std::string_view bytes) {
  // The length macro includes the terminating zero: 3 input bytes need 4 characters plus 1, so 5.
  // Building the string from the pointer drops that zero again.
  std::vector<char> out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return std::string(out.data());
}

MinisignKey::MinisignKey() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char pattern[] = "/tmp/tevla-minisign-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  secret_ = dir_ / "release.key";
  run("minisign -G -W -p " + quoted(dir_ / "release.pub") + " -s " + quoted(secret_) + " >/dev/null");
  std::istringstream pub(read_file(dir_ / "release.pub"));
  std::string line;
  // The first line of the file is a comment; the second getline overwrites it with the encoded
  // key.
  std::getline(pub, line);
  std::getline(pub, line);
  auto key = artifact::parse_minisign_public_key(line);
  if (!key.ok()) throw std::runtime_error(key.error().message());
  key_ = key.value();
}

MinisignKey::~MinisignKey() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Uses the same two file names on each call, so calls on one object must not overlap even though
// the method is const.
std::string MinisignKey::sign(std::string_view document, std::string_view trusted_comment, bool legacy) const {
  const fs::path file = dir_ / "document";
  write_file(file, document);
  // Removes the previous signature so that an old one cannot be read back as the new result.
  fs::remove(dir_ / "document.minisig");
  run(std::string("minisign -S -q ") + (legacy ? "-l " : "") + "-s " + quoted(secret_) + " -m " + quoted(file) +
      " -t '" + std::string(trusted_comment) + "' </dev/null >/dev/null");
  return read_file(dir_ / "document.minisig");
}

RawSigner::RawSigner(std::array<std::uint8_t, 8> key_id) : key_id_(key_id) {
  // A return of 1 means the library was already initialised, so a negative value alone is failure.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
}

artifact::ReleaseKey RawSigner::release_key() const { return {public_key_, key_id_}; }

std::string RawSigner::sign(std::string_view document, std::string_view trusted_comment, std::string_view algorithm,
                            const std::string* comment_signed) const {
  std::array<unsigned char, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(document.data()),
                       document.size(), secret_key_.data());
  // With a two-byte algorithm the body is 2 + 8 + 64 = 74 bytes, or 100 base64 characters. The
  // algorithm is a label here: the document is signed directly whatever it says.
  std::string body(algorithm);
  body.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  body.append(reinterpret_cast<const char*>(signature.data()), signature.size());

  // The global signature covers the 64 signature bytes followed by the comment. A different
  // `comment_signed` therefore breaks the shown comment while the document's own signature stays
  // valid.
  std::string global_message(reinterpret_cast<const char*>(signature.data()), signature.size());
  global_message += comment_signed ? std::string_view(*comment_signed) : trusted_comment;
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), secret_key_.data());
  return "untrusted comment: made by hand\n" + base64_standard(body) + "\ntrusted comment: " +
         std::string(trusted_comment) + "\n" +
         base64_standard(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
}

}  // namespace tevla::test
