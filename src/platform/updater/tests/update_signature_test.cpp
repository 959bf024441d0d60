/*
 * Tests signing and checking of update packages with key pairs made afresh for each test. A
 * package is hashed, the hash is signed together with a trusted comment naming version and file,
 * and verify_update_signature must accept that only for the same key, hash, version and file.
 * Comments the signing function would not produce are signed here directly with libsodium, so that
 * refusals can be traced to the comment's content and not to a broken signature.
 */
#include "platform/updater/update_signature.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

namespace orvane::updater {
namespace {

PackageHash hash_of(const std::string& data) {
  PackageHasher h;
  h.update(data.data(), data.size());
  return h.finish();
}

// Returns line n, counted from zero, without its newline. Each step moves just past the next
// newline, so n must name a line that exists. A last line without a newline also works, since
// substr stops at the end of the text.
std::string line(const std::string& text, int n) {
  std::size_t pos = 0;
  for (int i = 0; i < n; ++i) pos = text.find('\n', pos) + 1;
  return text.substr(pos, text.find('\n', pos) - pos);
}

// A signature file with the given trusted comment, signed properly, for the
// cases the signing tool never writes.
std::string sign_with_comment(const std::string& secret_text, const PackageHash& hash, const std::string& comment) {
  // The key text is Base64 around a small text file, whose second line is again Base64 around the
  // raw key bytes, hence the two decodings.
  std::string raw = *base64_decode(line(*base64_decode(secret_text), 1));
  // The signing key starts at byte 10, after two leading bytes and the eight-byte key id that is
  // copied into the signature below.
  const auto* sk = reinterpret_cast<const unsigned char*>(raw.data() + 10);
  unsigned char sig[64];
  crypto_sign_detached(sig, nullptr, hash.data(), hash.size(), sk);
  // The second signature covers the first one followed by the comment, without its "trusted
  // comment: " label. This binds the comment to one signature, so a comment from another signature
  // file would not verify.
  std::string global_msg(reinterpret_cast<char*>(sig), 64);
  global_msg += comment;
  unsigned char global[64];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                       sk);
  // The signature line holds 2 + 8 + 64 = 74 bytes before encoding: tag, key id, signature. The id
  // lets a reader tell a wrong key from a wrong signature.
  std::string sig_raw = "ED" + raw.substr(2, 8) + std::string(reinterpret_cast<char*>(sig), 64);
  return base64_encode("untrusted comment: x\n" + base64_encode(sig_raw) + "\ntrusted comment: " + comment + "\n" +
                       base64_encode(std::string(reinterpret_cast<char*>(global), 64)) + "\n");
}

class UpdateSignatureTest : public ::testing::Test {
 protected:
  // Members are initialised in the order written here: key_ is parsed from pair_ and hash_ is
  // computed from package_, so neither may move above its source.
  UpdateKeyPair pair_ = generate_update_key_pair();
  UpdatePublicKey key_ = *parse_update_public_key(pair_.public_key_text);
  std::string package_ = "package bytes";
  PackageHash hash_ = hash_of(package_);
};

TEST_F(UpdateSignatureTest, PublicKeyTextHasTheConfiguredForm) {
  EXPECT_EQ(pair_.public_key_text.size(), 152u);
  std::string file = *base64_decode(pair_.public_key_text);
  EXPECT_TRUE(file.starts_with("untrusted comment: "));
}

TEST_F(UpdateSignatureTest, AcceptsTheSignatureForTheOfferedVersion) {
  auto sig = sign_update_package(pair_.secret_key_text, hash_, "1.2.0", "orvane.tar.gz");
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_TRUE(verify_update_signature(key_, *sig, hash_, "1.2.0", "orvane.tar.gz"));
}

TEST_F(UpdateSignatureTest, SigningRefusesNamesTheCommentCannotCarry) {
  // The trusted comment separates its fields with tabs, so a tab in the name would begin a new
  // field. The other names hold a space, a folder separator or nothing at all.
  for (const char* name : {"orvane 1.2.0.tar.gz", "a\tb", "dir/orvane.tar.gz", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(sign_update_package(pair_.secret_key_text, hash_, "1.2.0", name));
  }
}

TEST_F(UpdateSignatureTest, RefusalsNameTheSignature) {
  auto good = *sign_update_package(pair_.secret_key_text, hash_, "1.2.0", "orvane.tar.gz");
  UpdateKeyPair other = generate_update_key_pair();
  std::string sig_file = *base64_decode(good);
  std::string altered_comment = sig_file;
  // 13 is the length of "version:1.2.0". Only the text changes and both signatures stay as they
  // were, so the one over the comment no longer fits.
  altered_comment.replace(altered_comment.find("version:1.2.0"), 13, "version:1.3.0");
  // Same key id as ours, but a different key: the signature itself fails.
  std::string foreign_raw = *base64_decode(line(*base64_decode(other.secret_key_text), 1));
  std::string own_raw = *base64_decode(line(*base64_decode(pair_.secret_key_text), 1));
  // Bytes 2 to 9 are the key id. With our id copied in, the signature gets past the check that
  // reports "another key" and reaches the cryptographic one.
  foreign_raw.replace(2, 8, own_raw.substr(2, 8));
  std::string foreign_secret = base64_encode("untrusted comment: x\n" + base64_encode(foreign_raw) + "\n");

  struct Case {
    const char* name;
    std::string signature;
    PackageHash hash;
    const char* version;
    const char* error_part;
    // The default lets most rows leave the file name out; rows about the file field set their own.
    const char* file = "orvane.tar.gz";
  };
  // Rows are built so that the expected check is the one that refuses. The edited comment is
  // offered as 1.3.0, the version it now claims, so only the comment's signature can stop it.
  // Where several things are wrong, the expected text also fixes the order: the comment
  // "timestamp:1\tfile:p" lacks a version and names the wrong file, and the version is reported
  // first.
  const Case kCases[] = {
      {"tampered package", good, hash_of("package bytes!"), "1.2.0", "does not match"},
      {"signed for another version", good, hash_, "1.3.0", "made for version 1.2.0"},
      {"other key", *sign_update_package(other.secret_key_text, hash_, "1.2.0", "p"), hash_, "1.2.0",
       "another key"},
      {"other key, same key id", *sign_update_package(foreign_secret, hash_, "1.2.0", "p"), hash_, "1.2.0",
       "does not match"},
      {"edited trusted comment", base64_encode(altered_comment), hash_, "1.3.0", "trusted comment does not verify"},
      {"no version named", sign_with_comment(pair_.secret_key_text, hash_, "timestamp:1\tfile:p"), hash_, "1.2.0",
       "does not name the version"},
      {"version as a prefix", sign_with_comment(pair_.secret_key_text, hash_, "version:1.2.0-rc.1"), hash_, "1.2.0",
       "made for version 1.2.0-rc.1"},
      {"signed for another file", good, hash_, "1.2.0", "made for the file orvane.tar.gz", "orvane-1.9.tar.gz"},
      // Fields are separated by tabs only: a version inside another field
      // is no version, and a name given twice makes the comment unreadable.
      {"version hidden in the file field",
       sign_with_comment(pair_.secret_key_text, hash_, "timestamp:1\tfile:a version:1.3.0\tversion:1.2.0"), hash_,
       "1.3.0", "made for version 1.2.0", "a"},
      {"fields separated by spaces",
       sign_with_comment(pair_.secret_key_text, hash_, "timestamp:1 file:orvane.tar.gz version:1.2.0"), hash_,
       "1.2.0", "does not name the version"},
      {"version given twice",
       sign_with_comment(pair_.secret_key_text, hash_, "version:1.3.0\tversion:1.2.0\tfile:orvane.tar.gz"), hash_,
       "1.2.0", "tab-separated fields"},
      {"no file named", sign_with_comment(pair_.secret_key_text, hash_, "timestamp:1\tversion:1.2.0"), hash_, "1.2.0",
       "does not name the package file"},
      {"a space in the file name",
       sign_with_comment(pair_.secret_key_text, hash_, "version:1.2.0\tfile:orvane 1.tar.gz"), hash_, "1.2.0",
       "does not name the package file", "orvane 1.tar.gz"},
      {"not base64", "***", hash_, "1.2.0", "not valid Base64"},
      {"three lines", base64_encode("untrusted comment: a\nb\ntrusted comment: c\n"), hash_, "1.2.0", "four lines"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = verify_update_signature(key_, c.signature, c.hash, c.version, c.file);
    ASSERT_FALSE(result);
    // Each refusal must contain the word "signature", because the updater tests use that word to
    // tell a failed verification from a failed download.
    EXPECT_NE(result.error().find("signature"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
  }
}

TEST_F(UpdateSignatureTest, RefusesMalformedPublicKeys) {
  // Each text gets one stage further than the one before: not Base64 at all, then decodable but
  // without a key line, then a key line whose content is too short.
  for (const std::string& text : {std::string("not base64!"), base64_encode("one line only\n"),
                                  base64_encode("untrusted comment: x\n" + base64_encode("Ed-too-short") + "\n")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_update_public_key(text));
  }
}

}  // namespace
}  // namespace orvane::updater
