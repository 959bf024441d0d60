// Build tool: compresses one file with Brotli (RFC 7932) at the highest
// quality, as the embedded page assets are stored; with -d, decompresses one.
//
//   brotli_pack IN OUT       compress
//   brotli_pack -d IN OUT    decompress
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool read_file(const char* path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Replaces whatever `out` held with the whole file, byte for byte; binary mode keeps line ends
  // as they are.
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool write_file(const char* path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Flushing first brings out errors that buffering would hide. A file that could not be opened
  // also ends here as false, since the stream stays in its failed state.
  return static_cast<bool>(out.flush());
}

bool compress(const std::vector<std::uint8_t>& plain, std::vector<std::uint8_t>& packed) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;  // 0: the bound would overflow, or an empty input
  packed.resize(size);
  // `size` is the buffer's capacity on entry and the packed length on return.
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             plain.data(), &size, packed.data())) {
    return false;
  }
  packed.resize(size);
  return true;
}

bool decompress(const std::vector<std::uint8_t>& packed, std::vector<std::uint8_t>& plain) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return false;
  const std::uint8_t* next_in = packed.data();
  std::size_t avail_in = packed.size();
  // Starts with this value so that the loop body runs at least once.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is supplied up front, so a request for more input means a cut-off stream; it ends
  // the loop and counts as failure below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t chunk[65536];
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // `next_out` now points just past the last byte written. A text of 150000 bytes arrives as
    // 65536, 65536 and 18928 bytes.
    plain.insert(plain.end(), chunk, next_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes left after the end of the stream make the file invalid too.
  return result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The argument count is tested first, so `argv[1]` is read only when it exists. Four entries
  // without -d lead to the usage text.
  bool decode = argc == 4 && std::string_view(argv[1]) == "-d";
  if (argc != 3 && !decode) {
    std::fprintf(stderr, "usage: brotli_pack [-d] IN OUT\n");
    return 2;
  }
  const char* in_path = argv[decode ? 2 : 1];
  const char* out_path = argv[decode ? 3 : 2];
  std::vector<std::uint8_t> input, output;
  if (!read_file(in_path, input)) {
    std::fprintf(stderr, "brotli_pack: cannot read %s\n", in_path);
    return 1;
  }
  // The output file is opened only after the conversion has succeeded, so a failure here leaves an
  // existing one untouched.
  if (!(decode ? decompress(input, output) : compress(input, output))) {
    std::fprintf(stderr, "brotli_pack: %s failed for %s\n", decode ? "decompression" : "compression", in_path);
    return 1;
  }
  if (!write_file(out_path, output.data(), output.size())) {
    std::fprintf(stderr, "brotli_pack: cannot write %s\n", out_path);
    return 1;
  }
  return 0;
}
