/*
 * Tests the asset lookups and Brotli decoding, first on data made here and then on the table built
 * into the program. The helpers work independently of the code under test: one packs bytes with
 * the Brotli encoder, the other computes the base64 SHA-256 text that a stored hash source must
 * contain. The last test runs every embedded file through decompress_asset and checks that page,
 * script bundle, style sheet and policy hash agree with each other.
 */
#include "config/page_assets.hpp"

#include <openssl/evp.h>
#include <brotli/encode.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane {
namespace {

std::vector<std::uint8_t> brotli(std::string_view plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::vector<std::uint8_t> out(size);
  // `size` goes in as the room in `out` and comes back as the number of bytes written, which the
  // resize below relies on.
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

std::string base64_sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  // Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock adds
  // a zero byte. For a 32-byte digest that is 4 * 11 + 1 = 45; the returned length of 44 then
  // drops the zero.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(BrotliDecompressTest, YieldsExactlyThePlainBytes) {
  const std::string plain = std::string(5000, 'a') + "<html>\0binary\xff" + std::string(300, 'z');
  auto packed = brotli(plain);
  auto out = brotli_decompress(packed, plain.size());
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*out, plain);
}

TEST(BrotliDecompressTest, RefusesDamagedOrMismatchedInput) {
  std::string plain;
  // The letter moves on by 7919 mod 26 = 15 places each time (a, p, e, ...), which runs through
  // the whole alphabet before it repeats.
  for (int i = 0; i < 4096; ++i) plain += static_cast<char>('a' + (i * 7919) % 26);
  const auto packed = brotli(plain);
  auto truncated = packed;
  truncated.resize(truncated.size() / 2);
  auto trailing = packed;
  // The stream itself stays complete, so decoding succeeds and only the check for left-over input
  // can refuse it.
  trailing.push_back(0);
  const std::vector<std::uint8_t> not_brotli{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* bytes;
    std::size_t plain_size;
  };
  const std::vector<std::uint8_t> empty;
  // For a text of 4096 bytes, announcing 4095 lets the spare byte take the last one, and
  // announcing 4097 leaves the output one short; both streams decode successfully and fail on the
  // count. Empty input fails even for size 0, because an empty text still needs a Brotli stream.
  const Case cases[] = {
      {"more bytes than announced", &packed, plain.size() - 1},
      {"fewer bytes than announced", &packed, plain.size() + 1},
      {"truncated stream", &truncated, plain.size()},
      {"data after the stream", &trailing, plain.size()},
      {"not Brotli", &not_brotli, 5},
      {"empty input", &empty, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = brotli_decompress(*c.bytes, c.plain_size);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, ErrorCode::Internal);
  }
}

TEST(PageAssetsTest, FindsFilesByExactPathAndListsPageHashes) {
  static constexpr std::array<std::string_view, 1> kInline{"'sha256-inline'"};
  const std::array<PageAsset, 2> files{{
      {"/index.html", "text/html", {}, 0, "'sha256-a'"},
      {"/assets/index-1.js", "text/javascript", {}, 0, "'sha256-b'"},
  }};
  const std::array<PageHashes, 2> pages{{{"/index.html", {}}, {"/other.html", kInline}}};
  const PageAssets assets{files, {}, pages};

  ASSERT_NE(assets.find("/index.html"), nullptr);
  EXPECT_EQ(assets.find("/assets/index-1.js")->mime_type, "text/javascript");
  // A missing slash, other letter case, a query left on, a mere directory prefix and an empty path
  // must all miss.
  for (std::string_view missing : {"index.html", "/INDEX.HTML", "/index.html?x=1", "/assets/", ""}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(assets.find(missing), nullptr);
  }
  EXPECT_TRUE(assets.hashes_for_page("/index.html").empty());
  ASSERT_EQ(assets.hashes_for_page("/other.html").size(), 1u);
  EXPECT_TRUE(assets.hashes_for_page("/nothing.html").empty());
}

// The table built into the program: every file decompresses to its size and hash,
// the page loads exactly the script bundle whose hash the policy lists, and the
// chunks it imports later lie beside it under /assets/.
TEST(EmbeddedPageAssetsTest, HoldsThePageItsBundleAndStyleSheet) {
  const PageAssets& assets = embedded_page_assets();
  ASSERT_NE(assets.find("/index.html"), nullptr);
  ASSERT_EQ(assets.script_hashes.size(), 1u);
  EXPECT_TRUE(assets.hashes_for_page("/index.html").empty());
  auto html = decompress_asset(*assets.find("/index.html"));
  ASSERT_TRUE(html.has_value());

  // Both point into the asset table itself, so they stay valid after the loop.
  const PageAsset* bundle = nullptr;
  const PageAsset* style = nullptr;
  for (const PageAsset& file : assets.files) {
    SCOPED_TRACE(std::string(file.path));
    auto plain = decompress_asset(file);
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_EQ(plain->size(), file.plain_size);
    // Brotli can make a tiny file slightly larger, hence the allowance of 64 bytes.
    EXPECT_LT(file.compressed.size(), file.plain_size + 64);
    EXPECT_EQ(file.hash_source, "'sha256-" + base64_sha256(*plain) + "'");
    if (file.mime_type == "text/javascript") {
      EXPECT_TRUE(file.path.starts_with("/assets/"));
      // Only a script named in a src attribute of the page counts as the bundle; other script
      // files may exist without being loaded directly.
      if (html->find(std::string("src=\"") + std::string(file.path) + "\"") != std::string::npos) {
        // A second script named by the page would find `bundle` already set and fail.
        EXPECT_EQ(bundle, nullptr) << "the page loads one script";
        bundle = &file;
      }
    }
    if (file.mime_type == "text/css") style = &file;
  }
  ASSERT_NE(bundle, nullptr);
  ASSERT_NE(style, nullptr);
  EXPECT_TRUE(style->path.starts_with("/assets/"));
  // If these differed, the policy would list a hash that does not belong to the script the page
  // loads.
  EXPECT_EQ(assets.script_hashes[0], bundle->hash_source);
  EXPECT_NE(html->find(std::string("href=\"") + std::string(style->path) + "\""), std::string::npos);
}

}  // namespace
}  // namespace orvane
