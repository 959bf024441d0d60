/*
 * Turns the JSON arguments of transfer commands into enums and structs, returning either the value
 * or a message that says what was wrong. The enum readers share one lookup over a small name
 * table, while the struct readers accept an object or a positional array and decode it field by
 * field. Object fields first pass through helpers that tell an absent key from a repeated one,
 * then go to the decoder of the field's type. The first failing field ends the reading, so its
 * message is the one the caller gets.
 */
#include "commands/transfer_args.hpp"

#include <array>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "lib/json_reader.hpp"

namespace orvane {

namespace {

using json = nlohmann::json;

template <class E>
struct Variant {
  // Matched exactly, case included, and quoted in error messages; the tables below fill it from
  // string literals, so the view never dangles.
  std::string_view name;
  E value;
};

// Two names give "copy or move", any other number a list such as "one of rename, overwrite, skip",
// each name in backquotes. The order is that of the variant table, so reordering a table changes
// the message.
std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return out;
}

// A unit enum: the name as a string, or {"name": null}.
template <class E, std::size_t N>
std::expected<E, std::string> read_unit_enum(const json& value, const std::array<Variant<E>, N>& variants,
                                             std::string_view type_name) {
  // The names are copied out of the table so that expected_names need not be a template over the
  // enum.
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = variants[i].name;
  auto pick = [&](const std::string& name) -> std::expected<E, std::string> {
    for (const auto& v : variants)
      if (v.name == name) return v.value;
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", name, expected_names(names)));
  };
  if (value.is_string()) return pick(value.get<std::string>());
  // With the copy modes, {"move": null} gives Move just as "move" does. An empty object or one
  // with two keys falls through to the type mismatch at the end.
  if (value.is_object() && value.size() == 1) {
    auto it = value.begin();
    // The key is looked up before its value is examined, so {"foo": 1} reports the unknown variant
    // and {"move": 1} the value that is not null.
    auto picked = pick(it.key());
    if (!picked) return picked;
    if (!it.value().is_null()) return std::unexpected(json_type_mismatch(it.value(), "unit variant"));
    return picked;
  }
  return std::unexpected(json_type_mismatch(value, fmt::format("enum {}", type_name)));
}

// The member `key`: null when absent; refused when given twice.
std::expected<const json*, std::string> member(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  // A repeated key is recognised by a marker on the value stored under it, so this test must come
  // before any decoder sees that value.
  if (is_repeated_key_value(*it)) return std::unexpected(fmt::format("duplicate field `{}`", key));
  // The pointer refers into `object` and is valid only while that object lives unchanged.
  return &*it;
}

// Two layers are checked: the expected fails for a repeated key, and a null pointer inside a good
// expected means the key is absent. A key present with a JSON null is not absent, so it goes to
// the decoder.
template <class T>
std::expected<T, std::string> required(const json& object, std::string_view key) {
  auto found = member(object, key);
  if (!found) return std::unexpected(std::move(found).error());
  if (*found == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  return ArgDecoder<T>::decode(**found);
}

// The fallback stands in for an absent key alone. For {"size": null} the pointer is set, so the
// decoder of T decides about the null.
template <class T>
std::expected<T, std::string> optional_or(const json& object, std::string_view key, T fallback) {
  auto found = member(object, key);
  if (!found) return std::unexpected(std::move(found).error());
  if (*found == nullptr) return fallback;
  return ArgDecoder<T>::decode(**found);
}

// Returns from the enclosing function on failure, so it fits only functions whose result is an
// expected with a string error. The do/while makes it a single statement, which lets it follow an
// if without braces; `expr` is evaluated once.
#define READ_INTO(target, expr)                               \
  do {                                                        \
    auto _read = (expr);                                      \
    if (!_read) return std::unexpected(std::move(_read).error()); \
    target = std::move(*_read);                               \
  } while (0)

}  // namespace

std::expected<RemoteConflict, std::string> read_remote_conflict(const json& value) {
  static constexpr std::array<Variant<RemoteConflict>, 2> kVariants{
      {{"overwrite", RemoteConflict::Overwrite}, {"skip", RemoteConflict::Skip}}};
  return read_unit_enum(value, kVariants, "RemoteConflict");
}

std::expected<LocalConflict, std::string> read_local_conflict(const json& value) {
  static constexpr std::array<Variant<LocalConflict>, 3> kVariants{{{"rename", LocalConflict::Rename},
                                                                    {"overwrite", LocalConflict::Overwrite},
                                                                    {"skip", LocalConflict::Skip}}};
  return read_unit_enum(value, kVariants, "LocalConflict");
}

std::expected<CopyMode, std::string> read_copy_mode(const json& value) {
  static constexpr std::array<Variant<CopyMode>, 2> kVariants{{{"copy", CopyMode::Copy}, {"move", CopyMode::Move}}};
  return read_unit_enum(value, kVariants, "CopyMode");
}

// Unlike the other enums, a status must be a plain string: the test up front refuses {"failed":
// null}, which read_unit_enum would accept.
std::expected<TransferStatus, std::string> read_transfer_status(const json& value) {
  static constexpr std::array<Variant<TransferStatus>, 7> kVariants{{{"queued", TransferStatus::Queued},
                                                                     {"running", TransferStatus::Running},
                                                                     {"retrying", TransferStatus::Retrying},
                                                                     {"completed", TransferStatus::Completed},
                                                                     {"failed", TransferStatus::Failed},
                                                                     {"cancelled", TransferStatus::Cancelled},
                                                                     {"skipped", TransferStatus::Skipped}}};
  if (!value.is_string()) return std::unexpected(json_type_mismatch(value, "enum TransferStatus"));
  return read_unit_enum(value, kVariants, "TransferStatus");
}

std::expected<RemoteItem, std::string> read_remote_item(const json& value) {
  RemoteItem item;
  if (value.is_array()) {
    // An empty array reports "invalid length 0"; the key is the one element that cannot be left
    // out.
    if (value.empty() || value.size() > 2) {
      return std::unexpected(fmt::format("invalid length {}, expected struct RemoteItem with 2 elements", value.size()));
    }
    READ_INTO(item.key, ArgDecoder<std::string>::decode(value[0]));
    // For [key] the size keeps the value a fresh RemoteItem has, whereas the object form names its
    // fallback of 0 explicitly.
    if (value.size() == 2) READ_INTO(item.size, ArgDecoder<std::uint64_t>::decode(value[1]));
    return item;
  }
  if (!value.is_object()) return std::unexpected(json_type_mismatch(value, "struct RemoteItem"));
  READ_INTO(item.key, required<std::string>(value, "key"));
  READ_INTO(item.size, optional_or<std::uint64_t>(value, "size", 0));
  return item;
}

std::expected<CopyArgs, std::string> read_copy_args(const json& value) {
  CopyArgs args;
  if (value.is_array()) {
    // The eighth value is the optional confirmation, so seven is a complete list too, though the
    // message speaks of 8 elements.
    if (value.size() != 7 && value.size() != 8) {
      return std::unexpected(fmt::format("invalid length {}, expected struct CopyArgs with 8 elements", value.size()));
    }
    // The positions are the wire format and follow the order of the object fields further down; a
    // new field has to go at the end to keep existing arrays readable.
    READ_INTO(args.profile_id, ArgDecoder<Uuid>::decode(value[0]));
    READ_INTO(args.src_bucket, ArgDecoder<std::string>::decode(value[1]));
    READ_INTO(args.items, ArgDecoder<std::vector<RemoteItem>>::decode(value[2]));
    READ_INTO(args.dst_bucket, ArgDecoder<std::string>::decode(value[3]));
    READ_INTO(args.dst_prefix, ArgDecoder<std::string>::decode(value[4]));
    READ_INTO(args.mode, read_copy_mode(value[5]));
    READ_INTO(args.conflict, read_remote_conflict(value[6]));
    if (value.size() == 8) READ_INTO(args.confirm_cross_bucket, ArgDecoder<bool>::decode(value[7]));
    return args;
  }
  if (!value.is_object()) return std::unexpected(json_type_mismatch(value, "struct CopyArgs"));
  READ_INTO(args.profile_id, required<Uuid>(value, "profileId"));
  READ_INTO(args.src_bucket, required<std::string>(value, "srcBucket"));
  READ_INTO(args.items, required<std::vector<RemoteItem>>(value, "items"));
  READ_INTO(args.dst_bucket, required<std::string>(value, "dstBucket"));
  READ_INTO(args.dst_prefix, required<std::string>(value, "dstPrefix"));
  READ_INTO(args.mode, required<CopyMode>(value, "mode"));
  READ_INTO(args.conflict, required<RemoteConflict>(value, "conflict"));
  // Absence means not confirmed, so a caller has to send true explicitly to confirm a copy across
  // buckets.
  READ_INTO(args.confirm_cross_bucket, optional_or<bool>(value, "confirmCrossBucket", false));
  return args;
}

}  // namespace orvane
