// Fuzzes the dispatcher's argument decoding: any payload text, parsed as
// JSON, is decoded as each argument type; decoding must end in a value or a
// failure text, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/command_args.hpp"
#include "lib/tests/fake_app.hpp"
#include "storage/settings.hpp"

namespace {

template <class T>
void decode_key(const orvane::CommandContext& ctx, const char* key) {
  auto required = orvane::arg<T>(ctx, key);
  if (!required && required.error().inner.empty()) std::abort();
  auto optional = orvane::optional_arg<T>(ctx, key);
  if (!optional && optional.error().key != key) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static orvane::testing::FakeApp app;
  orvane::InvokeCall call;
  call.command = "fuzz_command";
  call.bytes_payload = size > 0 && data[0] == 0xFF;
  call.payload = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  orvane::CommandContext ctx{app, call};
  decode_key<bool>(ctx, "force");
  decode_key<std::string>(ctx, "name");
  decode_key<std::uint32_t>(ctx, "clearAfterSecs");
  decode_key<std::uint64_t>(ctx, "size");
  decode_key<std::int64_t>(ctx, "offset");
  decode_key<orvane::Uuid>(ctx, "id");
  decode_key<std::vector<orvane::Uuid>>(ctx, "ids");
  decode_key<std::vector<std::string>>(ctx, "keys");
  decode_key<nlohmann::json>(ctx, "args");
  if (auto settings = orvane::arg<nlohmann::json>(ctx, "settings")) {
    auto decoded = orvane::settings_from_value(*settings);
    if (decoded) {
      orvane::normalize_settings(*decoded);
      // A decoded document survives its own writer and reader unchanged.
      auto again = orvane::settings_from_value(nlohmann::json::parse(orvane::settings_to_json(*decoded).dump()));
      if (!again || !(*again == *decoded)) std::abort();
    }
  }
  return 0;
}
