// The page's files, built into the program: keyed by path with a leading "/",
// each stored Brotli-compressed (RFC 7932) with its media type, its plain size and the
// content-security hash source of its plain bytes.
//
// Thread-safety: a PageAssets only refers to immutable data; any number of
// threads may read it and decompress its files at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace orvane {

struct PageAsset {
  std::string_view path;                    // "/index.html", "/assets/index-<hash>.js", ...
  std::string_view mime_type;               // "text/html", "text/javascript", "text/css", ...
  std::span<const std::uint8_t> compressed; // Brotli stream of the plain bytes
  std::size_t plain_size = 0;               // bytes after decompression
  std::string_view hash_source;             // "'sha256-<base64 of SHA-256 of the plain bytes>'"
};

// The CSP hash sources that belong to one page document (its inline scripts).
struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct PageAssets {
  std::span<const PageAsset> files;
  // The global script hashes: exactly one entry, the hash source of the script bundle.
  std::span<const std::string_view> script_hashes;
  // Hashes per page; the only entry, "/index.html", is empty (no inline script).
  std::span<const PageHashes> page_hashes;

  // The file at `path` ("/index.html"), or nullptr. Exact, case-sensitive match;
  // a query or fragment must be stripped by the caller.
  const PageAsset* find(std::string_view path) const;

  // The hash sources listed for the page at `path`; empty when none are listed.
  std::span<const std::string_view> hashes_for_page(std::string_view path) const;
};

// The page built into this program (generated at build time from ui/dist).
const PageAssets& embedded_page_assets();

// The plain bytes of `asset`. Fails with `internal` when the stored bytes are
// not one Brotli stream or do not decompress to exactly `plain_size` bytes
// (the output is never allowed to grow past that size).
Result<std::string> decompress_asset(const PageAsset& asset);

// Decompresses one Brotli stream that must hold exactly `plain_size` bytes,
// with nothing after its end.
Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed, std::size_t plain_size);

}  // namespace orvane
