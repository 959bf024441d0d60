// Fuzzes the import document reader: any bytes, read as a plain file and as
// a backup's plaintext, end in a prepared document or one error, never a
// crash. A prepared document survives its own writer and reader unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "exchange/import_reader.hpp"
#include "exchange/secure_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = orvane::read_portable_document(text);
  if (plain && !plain->document.credentials.empty()) std::abort();  // plain files never bring keys
  if (!plain && plain.error().message.empty()) std::abort();

  auto backup = orvane::read_portable_document(orvane::SecretString(text));
  if (backup) {
    auto again = orvane::write_portable_compact(backup->document);
    auto view = again.view();
    auto reread = orvane::portable_document_from_json(orvane::SecureJson::parse(view.begin(), view.end()));
    if (!reread || !(*reread == backup->document)) std::abort();
  }
  return 0;
}
