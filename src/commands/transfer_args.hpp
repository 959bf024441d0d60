// The argument readers of the transfer commands: the conflict policies and
// the copy mode (a name, or a one-key object whose value is null), a
// selected item ({key, size} or [key, size] / [key]), the arguments of a copy
// (an object, or an array of seven or eight values), and a status name.
//
// Objects ignore unknown keys and refuse a known key given twice.
//
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/command_args.hpp"
#include "transfers/job.hpp"
#include "transfers/planning.hpp"
#include "transfers/transfer_record.hpp"

namespace orvane {

std::expected<RemoteConflict, std::string> read_remote_conflict(const nlohmann::json& value);
std::expected<LocalConflict, std::string> read_local_conflict(const nlohmann::json& value);
std::expected<CopyMode, std::string> read_copy_mode(const nlohmann::json& value);
std::expected<TransferStatus, std::string> read_transfer_status(const nlohmann::json& value);
std::expected<RemoteItem, std::string> read_remote_item(const nlohmann::json& value);
std::expected<CopyArgs, std::string> read_copy_args(const nlohmann::json& value);

template <>
struct ArgDecoder<RemoteConflict> {
  static std::expected<RemoteConflict, std::string> decode(const nlohmann::json& v) { return read_remote_conflict(v); }
};
template <>
struct ArgDecoder<LocalConflict> {
  static std::expected<LocalConflict, std::string> decode(const nlohmann::json& v) { return read_local_conflict(v); }
};
template <>
struct ArgDecoder<CopyMode> {
  static std::expected<CopyMode, std::string> decode(const nlohmann::json& v) { return read_copy_mode(v); }
};
template <>
struct ArgDecoder<TransferStatus> {
  static std::expected<TransferStatus, std::string> decode(const nlohmann::json& v) { return read_transfer_status(v); }
};
template <>
struct ArgDecoder<RemoteItem> {
  static std::expected<RemoteItem, std::string> decode(const nlohmann::json& v) { return read_remote_item(v); }
};
template <>
struct ArgDecoder<CopyArgs> {
  static std::expected<CopyArgs, std::string> decode(const nlohmann::json& v) { return read_copy_args(v); }
};

}  // namespace orvane
