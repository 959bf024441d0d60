// Fuzzes the readers of S3's XML answers: no input may crash them, an error
// document is recognised the same way by both readers, listed sizes are
// strict numbers, and escaped text read back through the XML parser is the
// text that was escaped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "sdk/s3_xml.hpp"

using namespace orvane::sdk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)parse_list_buckets(input);
  (void)parse_bucket_versioning(input);
  (void)parse_bucket_encryption(input);
  (void)parse_object_lock_configuration(input);
  (void)parse_list_multipart_uploads(input);
  (void)parse_delete_result(input);
  (void)parse_tagging(input);
  (void)parse_initiate_multipart(input);
  (void)parse_complete_multipart(input);
  (void)parse_copy_result(input);
  if (is_error_document(input) && !parse_error_document(input)) std::abort();
  if (auto list = parse_list_objects_v2(input)) {
    if (list->key_count && *list->key_count < 0) std::abort();
  }
  // Numbers: digits only, and the value prints back as those digits.
  if (auto n = parse_s3_uint(input)) {
    for (char c : input) {
      if (c < '0' || c > '9') std::abort();
    }
    std::string back = std::to_string(*n);
    std::string_view digits = input;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (back != digits) std::abort();
  }
  (void)parse_s3_bool(input);
  // Escaping: printable text survives a round trip through the XML parser.
  bool printable = true;
  for (unsigned char c : input) {
    if (c < 0x20 || c == 0x7F) printable = false;
  }
  if (printable) {
    std::string doc = "<a>" + xml_escape(input) + "</a>";
    pugi::xml_document d;
    if (!d.load_buffer(doc.data(), doc.size(), pugi::parse_default | pugi::parse_ws_pcdata)) std::abort();
    if (std::string_view(d.child("a").child_value()) != input) std::abort();
  }
  return 0;
}
