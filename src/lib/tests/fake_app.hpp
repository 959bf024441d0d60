// A recording AppHandle for back-end tests: events, channel messages and
// clipboard writes are kept in memory; nothing touches a display.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lib/app_handle.hpp"

namespace orvane::testing {

class FakeChannel : public Channel {
 public:
  explicit FakeChannel(std::uint32_t id) : id_(id) {}
  bool send(const nlohmann::ordered_json& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    return true;
  }
  std::uint32_t id() const override { return id_; }
  std::vector<nlohmann::ordered_json> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::uint32_t id_;
  std::mutex mutex_;
  std::vector<nlohmann::ordered_json> messages_;
};

class FakeClipboard : public Clipboard {
 public:
  bool write_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    text_ = text;
    return true;
  }
  std::optional<std::string> read_text() override {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool clear() override {
    std::lock_guard lock(mutex_);
    text_.reset();
    return true;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
};

class FakeOpener : public Opener {
 public:
  bool open_url(const std::string& url, std::string*) override { return record("url:" + url); }
  bool open_path(const std::filesystem::path& p, std::string*) override { return record("path:" + p.string()); }
  bool reveal_path(const std::filesystem::path& p, std::string*) override { return record("reveal:" + p.string()); }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  bool record(std::string what) {
    std::lock_guard lock(mutex_);
    opened_.push_back(std::move(what));
    return true;
  }
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

class FakeDialogs : public Dialogs {
 public:
  std::optional<std::vector<std::filesystem::path>> next_pick;
  std::optional<std::filesystem::path> next_save;
  // When set, every file dialog fails with it (as a dialog that closed
  // unexpectedly or answered a non-local item does) instead of answering.
  std::optional<AppError> next_failure;
  bool next_confirm = true;

  Result<std::optional<std::vector<std::filesystem::path>>> pick_files(const std::string&, bool,
                                                                       const std::vector<FileFilter>&) override {
    if (next_failure) return fail(*next_failure);
    return next_pick;
  }
  Result<std::optional<std::vector<std::filesystem::path>>> pick_folders(const std::string&, bool) override {
    if (next_failure) return fail(*next_failure);
    return next_pick;
  }
  // The folder the last save dialog was asked to open in.
  std::optional<std::filesystem::path> save_folder;
  Result<std::optional<std::filesystem::path>> save_file(const std::string&, const std::string&,
                                                         const std::vector<FileFilter>&,
                                                         const std::filesystem::path& folder) override {
    save_folder = folder;
    if (next_failure) return fail(*next_failure);
    return next_save;
  }
  bool confirm(const std::string&, const std::string&) override { return next_confirm; }
  // Every warning box asked: title, message, accept and decline labels.
  std::vector<std::vector<std::string>> warnings;
  bool confirm_warning(const std::string& title, const std::string& message, const std::string& accept,
                       const std::string& decline) override {
    warnings.push_back({title, message, accept, decline});
    return next_confirm;
  }
};

class FakeApp : public AppHandle {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  [[noreturn]] void restart() override { throw std::logic_error("restart requested"); }
  void apply_theme(std::string_view theme) override {
    std::lock_guard lock(mutex_);
    theme_ = std::string(theme);
  }
  void focus_main_window() override {}
  Clipboard& clipboard() override { return clipboard_; }
  Opener& opener() override { return opener_; }
  Dialogs& dialogs() override { return dialogs_; }
  std::shared_ptr<Channel> channel(std::uint32_t id) override {
    std::lock_guard lock(mutex_);
    auto& ch = channels_[id];
    if (!ch) ch = std::make_shared<FakeChannel>(id);
    return ch;
  }
  std::string shell_version() const override { return "2.50.0"; }

  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::optional<int> exit_code() {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  std::shared_ptr<FakeChannel> fake_channel(std::uint32_t id) {
    return std::static_pointer_cast<FakeChannel>(channel(id));
  }

  FakeClipboard clipboard_;
  FakeOpener opener_;
  FakeDialogs dialogs_;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  std::map<std::uint32_t, std::shared_ptr<FakeChannel>> channels_;
  std::optional<int> exit_code_;
  std::optional<std::string> theme_;
};

}  // namespace orvane::testing
