// The back end's view of the desktop shell: events to the page, channels,
// exit and restart, and the platform services (clipboard, opener, dialogs,
// window). The GTK shell implements these; tests use fakes. The back end
// never includes GTK.
//
// Thread-safety: every member may be called from any thread; implementations
// post to the main loop where the platform needs it. Calls that answer a
// value block the calling (worker) thread until the main loop has answered,
// so they must never be called on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"

namespace orvane {

// A channel that the page created and passed as a command argument. Messages
// arrive at the page in the order they were sent.
class Channel {
 public:
  virtual ~Channel() = default;
  // Returns false once the page side is gone (the message is dropped).
  virtual bool send(const nlohmann::ordered_json& message) = 0;
  virtual std::uint32_t id() const = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual bool write_text(const std::string& text) = 0;
  // None when the clipboard holds no text or cannot be read.
  virtual std::optional<std::string> read_text() = 0;
  virtual bool clear() = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a URL (http, https, mailto, tel) with the system's handler.
  virtual bool open_url(const std::string& url, std::string* error) = 0;
  // Opens a local file or folder with its default application.
  virtual bool open_path(const std::filesystem::path& path, std::string* error) = 0;
  // Shows the item selected in the file manager (or opens its folder).
  virtual bool reveal_path(const std::filesystem::path& path, std::string* error) = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

// The failures of a file dialog itself, as every Dialogs implementation
// reports them. Neither is retryable nor carries a detail.
// The dialog ended without an answer (an unexpected response, or it could not be shown).
inline AppError dialog_closed_unexpectedly() {
  return AppError::with_message(ErrorCode::Internal, "The dialog closed unexpectedly.");
}
// The user chose an item that names no local file (a remote location).
inline AppError dialog_item_not_local() {
  return AppError::with_message(ErrorCode::InvalidInput, "The selected item is not a local file.");
}

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Each answers none when the user cancelled, or the AppError of a dialog
  // that failed (one of the two above); a failure is never a cancel.
  virtual Result<std::optional<std::vector<std::filesystem::path>>> pick_files(
      const std::string& title, bool multiple, const std::vector<FileFilter>& filters) = 0;
  virtual Result<std::optional<std::vector<std::filesystem::path>>> pick_folders(const std::string& title,
                                                                                 bool multiple) = 0;
  // The save dialog opens in `folder`; an empty path leaves the folder to
  // the toolkit, which then opens the working directory.
  virtual Result<std::optional<std::filesystem::path>> save_file(const std::string& title,
                                                                 const std::string& default_name,
                                                                 const std::vector<FileFilter>& filters,
                                                                 const std::filesystem::path& folder) = 0;
  // A native message box with OK/Cancel; true for OK.
  virtual bool confirm(const std::string& title, const std::string& message) = 0;
  // A native warning box with two buttons labelled `accept` and `decline`;
  // true only when `accept` was chosen (declining or closing the box: false).
  // Stand-ins without their own box fall back to confirm().
  virtual bool confirm_warning(const std::string& title, const std::string& message, const std::string& accept,
                               const std::string& decline) {
    (void)accept;
    (void)decline;
    return confirm(title, message);
  }
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Emits a named event ("orvane://transfers", ...) to every listener of the page.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Asks the event loop to end with `code`; returns at once.
  virtual void exit(int code) = 0;
  // Ends the process and starts the program anew; does not return.
  [[noreturn]] virtual void restart() = 0;
  // Applies the theme ("light", "dark", "system") to the main window.
  virtual void apply_theme(std::string_view theme) = 0;
  // Brings the main window forward (unminimize, show, focus).
  virtual void focus_main_window() = 0;

  virtual Clipboard& clipboard() = 0;
  virtual Opener& opener() = 0;
  virtual Dialogs& dialogs() = 0;

  // The channel with this id that the page created (its reference arrives
  // in a command argument as {"__orvaneChannel": id}).
  virtual std::shared_ptr<Channel> channel(std::uint32_t id) = 0;

  // The version of the desktop shell (WebKitGTK) for app_info.
  virtual std::string shell_version() const = 0;
};

}  // namespace orvane
