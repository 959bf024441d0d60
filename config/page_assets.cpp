#include "config/page_assets.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace orvane {

const PageAsset* PageAssets::find(std::string_view path) const {
  auto it = std::find_if(files.begin(), files.end(), [&](const PageAsset& a) { return a.path == path; });
  return it == files.end() ? nullptr : &*it;
}

std::span<const std::string_view> PageAssets::hashes_for_page(std::string_view path) const {
  for (const PageHashes& page : page_hashes) {
    if (page.path == path) return page.hashes;
  }
  return {};
}

namespace {

AppError corrupt(std::string_view what) {
  return AppError::full(ErrorCode::Internal, "A built-in page file could not be read.", what, false);
}

}  // namespace

Result<std::string> gzip_decompress(std::span<const std::uint8_t> compressed, std::size_t plain_size) {
  if (compressed.size() > std::numeric_limits<uInt>::max() || plain_size > std::numeric_limits<uInt>::max()) {
    return fail(corrupt("page file too large"));
  }
  z_stream stream{};
  // 16 + MAX_WBITS: expect a gzip header and trailer (and check its CRC).
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return fail(corrupt("inflateInit2 failed"));

  // One spare byte lets a stream that holds more than `plain_size` show itself
  // without ever writing past the buffer.
  std::string out(plain_size + 1, '\0');
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&stream, Z_FINISH);
  std::size_t produced = out.size() - stream.avail_out;
  bool trailing = stream.avail_in != 0;
  inflateEnd(&stream);

  if (rc != Z_STREAM_END) return fail(corrupt(fmt::format("inflate failed ({})", rc)));
  if (trailing) return fail(corrupt("data after the end of the stream"));
  if (produced != plain_size) {
    return fail(corrupt(fmt::format("expected {} bytes, got {}", plain_size, produced)));
  }
  out.resize(plain_size);
  return out;
}

Result<std::string> decompress_asset(const PageAsset& asset) {
  auto plain = gzip_decompress(asset.compressed, asset.plain_size);
  if (!plain) {
    AppError error = std::move(plain).error();
    error.detail = fmt::format("{}: {}", asset.path, error.detail.value_or(""));
    return fail(std::move(error));
  }
  return plain;
}

}  // namespace orvane
