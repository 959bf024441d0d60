/*
 * Looks up the built-in page files by path and turns their stored Brotli bytes back into plain
 * ones. Lookups scan the tables in order and hand out pointers or views into them, so results live
 * as long as the table data. Decompression goes through brotli_decompress, which makes one decoder
 * call into a buffer of known size, and decompress_asset adds the file's path to a failure.
 */
#include "config/page_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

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
  // A page that is not listed looks the same to the caller as one listed without hashes.
  return {};
}

namespace {

AppError corrupt(std::string_view what) {
  return AppError::full(ErrorCode::Internal, "A built-in page file could not be read.", what, false);
}

}  // namespace

Result<std::string> brotli_decompress(std::span<const std::uint8_t> compressed, std::size_t plain_size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return fail(corrupt("no Brotli decoder"));
  // One spare byte lets a stream that holds more than `plain_size` show itself
  // without ever writing past the buffer.
  std::string out(plain_size + 1, '\0');
  const std::uint8_t* next_in = compressed.data();
  std::size_t avail_in = compressed.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  std::size_t avail_out = out.size();
  // One call is enough: all input is present and the buffer holds the whole expected output, so a
  // request for more output already means the stream is too long.
  BrotliDecoderResult rc = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
  // The error code is read from the decoder state, so this must come before the state is
  // destroyed.
  std::string error = rc == BROTLI_DECODER_RESULT_ERROR ? BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state)) : "";
  BrotliDecoderDestroyInstance(state);
  std::size_t produced = out.size() - avail_out;

  if (rc == BROTLI_DECODER_RESULT_ERROR) return fail(corrupt(fmt::format("damaged Brotli stream ({})", error)));
  // Success alone is not enough. With `plain_size` 10 the buffer has 11 bytes, so an 11-byte text
  // still ends in success and only the count gives it away.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || produced != plain_size) {
    return fail(corrupt(rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT
                            ? std::string("truncated Brotli stream")
                            : fmt::format("expected {} bytes, got {}{}", plain_size, produced,
                                          rc == BROTLI_DECODER_RESULT_SUCCESS ? "" : " or more")));
  }
  // The decoder stops at the end of its stream and leaves further input uncounted in `avail_in`.
  if (avail_in != 0) return fail(corrupt("data after the end of the stream"));
  out.resize(plain_size);
  return out;
}

Result<std::string> decompress_asset(const PageAsset& asset) {
  auto plain = brotli_decompress(asset.compressed, asset.plain_size);
  if (!plain) {
    AppError error = std::move(plain).error();
    error.detail = fmt::format("{}: {}", asset.path, error.detail.value_or(""));
    return fail(std::move(error));
  }
  return plain;
}

}  // namespace orvane
