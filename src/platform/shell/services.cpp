// The platform services behind AppHandle: clipboard (GtkClipboard), opener
// (GIO and the freedesktop file-manager interface) and dialogs
// (GtkFileChooserNative, GtkMessageDialog), plus the page's native
// window.alert / window.confirm boxes. Every GTK call runs on the main thread;
// the services are called from worker threads and wait for the answer there.
#include "platform/shell/services.hpp"

#include <fmt/format.h>

#include <future>
#include <string>

#include "lib/log.hpp"
#include "platform/shell/link_rule.hpp"
#include "platform/shell/main_thread.hpp"

namespace orvane::shell {
namespace {

// Turns blocking requests from any thread into native desktop actions and hands back a plain
// answer. Clipboard and dialog calls are posted to the main thread, and the caller waits there for
// the result; the opener works on the calling thread through GIO and D-Bus. File dialogs share one
// path: a picker builds the chooser, run() shows it and maps the response, and chosen_paths()
// turns the selection into local paths. Boxes for the page work differently: they return to the
// main loop at once and answer WebKit from a signal handler when the user responds.
constexpr std::string_view kTarget = "orvane_lib::shell";

// Consumes the error: the message is copied before g_error_free releases it, so the caller must
// not touch the pointer afterwards. Null is accepted and gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// --- Clipboard ---------------------------------------------------------------

class GtkClipboardService final : public Clipboard {
 public:
  bool write_text(const std::string& text) override {
    // Clipboard text ends at its first NUL byte: such a text would be copied
    // cut short, and a later clearing would never recognise it. Refused, as
    // is text that is not UTF-8 (the clipboard's text form).
    if (text.find('\0') != std::string::npos) return false;
    // The length is passed explicitly and counts bytes, not characters: "é" is one character but 2
    // bytes. GTK gets the same byte count below.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
    // Capturing by reference is sound because run_on_ui returns the lambda's answer, so `text` is
    // still alive while the main thread reads it.
    return run_on_ui<bool>([&] {
      auto* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!clipboard) return false;
      gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
      return true;
    });
  }

  // Answers nullopt both when there is no clipboard and when it holds nothing that can be given as
  // text; callers can't tell the two apart.
  std::optional<std::string> read_text() override {
    // The main thread needs its own route: blocking on the future below would stop the very loop
    // that has to deliver the clipboard's answer, and the call would never return.
    // gtk_clipboard_wait_for_text keeps the loop running while it waits, so other handlers may run
    // before this returns.
    if (on_main_thread()) {
      auto* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gchar* text = clipboard ? gtk_clipboard_wait_for_text(clipboard) : nullptr;
      if (!text) return std::nullopt;
      // GTK hands over an allocated string, so it is copied into the result and then released with
      // g_free.
      std::string result = text;
      g_free(text);
      return result;
    }
    // Ask without blocking the main loop; the owner may be another process.
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = promise->get_future();
    dispatch_to_ui([promise] {
      auto* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!clipboard) {
        promise->set_value(std::nullopt);
        return;
      }
      // The GTK callback carries a single raw pointer, so a heap-allocated shared_ptr travels
      // through it and keeps the promise alive after this lambda has returned. The callback owns
      // the holder and deletes it after setting the value.
      auto* holder = new std::shared_ptr<std::promise<std::optional<std::string>>>(promise);
      gtk_clipboard_request_text(
          clipboard,
          [](GtkClipboard*, const gchar* text, gpointer data) {
            auto* held = static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(data);
            (*held)->set_value(text ? std::optional<std::string>(text) : std::nullopt);
            delete held;
          },
          holder);
    });
    // Blocks the worker until one of the branches above has set the value; each path through the
    // lambda must therefore set it exactly once, since a second set_value throws.
    return future.get();
  }

  bool clear() override {
    return run_on_ui<bool>([] {
      auto* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!clipboard) return false;
      // Owning the clipboard with empty text clears it whoever held it before.
      gtk_clipboard_set_text(clipboard, "", 0);
      return true;
    });
  }
};

// --- Opener ------------------------------------------------------------------

bool launch_uri(const std::string& uri, std::string* error) {
  GError* failure = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &failure)) return true;
  if (error) *error = take_error(failure);
  else if (failure) g_error_free(failure);
  return false;
}

class GioOpener final : public Opener {
 public:
  bool open_url(const std::string& url, std::string* error) override {
    // Only web, mail and phone links: a file: or custom-scheme URL from the
    // page or a stored value must not start local programs.
    auto scheme = url_scheme(url);
    bool allowed = false;
    for (std::string_view s : {"http", "https", "mailto", "tel"}) {
      // Schemes compare without regard to ASCII case, so "HTTPS" passes as "https" does. The
      // std::string copies supply the terminating NUL that g_ascii_strcasecmp relies on and a
      // string_view does not promise.
      allowed = allowed || g_ascii_strcasecmp(std::string(scheme).c_str(), std::string(s).c_str()) == 0;
    }
    if (!allowed) {
      if (error) *error = fmt::format("refusing to open a URL with scheme \"{}\"", scheme);
      return false;
    }
    // The scheme is checked on the original URL, but what is launched is the result of
    // without_mail_attachments, so the two strings can differ.
    return launch_uri(without_mail_attachments(url), error);
  }

  bool open_path(const std::filesystem::path& path, std::string* error) override {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    bool ok = launch_uri(uri, error);
    g_free(uri);
    return ok;
  }

  // Tries first to have the file manager select the item, then falls back to opening the folder
  // around it. The D-Bus call is synchronous and can hold the calling thread for up to 5 seconds
  // before the fallback starts.
  bool reveal_path(const std::filesystem::path& path, std::string* error) override {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    bool shown = false;
    // One error slot serves both calls: the second is made only when the first gave a bus, which
    // leaves the slot null as GLib requires.
    GError* failure = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure)) {
      const gchar* uris[] = {uri, nullptr};
      // ShowItems takes an array of URIs and a startup id. In the format, "^as" reads the
      // NULL-terminated `uris` array and the last "s" takes the empty id. A reply carries no data
      // of interest; its presence alone means success.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
      if (reply) {
        g_variant_unref(reply);
        shown = true;
      }
      g_object_unref(bus);
    }
    if (failure) {
      log::debug(kTarget, "the file manager could not show the item; opening its folder",
                 {{"error", failure->message}});
      g_error_free(failure);
    }
    g_free(uri);
    if (shown) return true;
    // For "/home/u/a.txt" this opens "/home/u"; a bare "a.txt" has no parent part, so the path
    // itself is opened. Only this second attempt can fill `error`; the D-Bus failure is just
    // logged.
    auto folder = path.has_parent_path() ? path.parent_path() : path;
    return open_path(folder, error);
  }
};

// --- Dialogs -------------------------------------------------------------------

// The chosen items as local paths, in the dialog's order; an item that names
// no local file (a remote location of the file manager) fails the whole answer.
Result<std::vector<std::filesystem::path>> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::filesystem::path> paths;
  bool all_local = true;
  GSList* files = gtk_file_chooser_get_files(chooser);
  // The loop goes on after a non-local item instead of returning, so the list and its file
  // references are released in one place below. g_free accepts the null path of such an item.
  for (GSList* it = files; it; it = it->next) {
    gchar* path = g_file_get_path(G_FILE(it->data));
    if (path) {
      paths.emplace_back(path);
    } else {
      all_local = false;
    }
    g_free(path);
  }
  g_slist_free_full(files, g_object_unref);
  if (!all_local) return fail(dialog_item_not_local());
  return paths;
}

// Each filter becomes one choice in the dialog, in the given order. Extensions come without a dot:
// "png" gives the pattern "*.png", while "*" stays "*" and so also matches names without an
// extension. The chooser takes over the new filter's floating reference, so nothing is released
// here.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (auto& extension : filter.extensions) {
      // Appended: GCC 12 misreads `"*." + extension` as an overlapping copy
      // (-Wrestrict).
      std::string pattern = extension == "*" ? std::string("*") : std::string("*.").append(extension);
      gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(WindowHost& host) : host_(&host) {}

  // Three outcomes reach the caller: an error, nullopt when the user picked nothing, or a list
  // with at least one path. The explicit return type on the lambda lets run()'s result pass
  // through unchanged.
  Result<std::optional<std::vector<std::filesystem::path>>> pick_files(const std::string& title, bool multiple,
                                                                       const std::vector<FileFilter>& filters) override {
    return run_on_ui<Result<std::optional<std::vector<std::filesystem::path>>>>(
        [&]() -> Result<std::optional<std::vector<std::filesystem::path>>> {
          auto* dialog = gtk_file_chooser_native_new(title.c_str(), parent(), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
                                                     nullptr);
          gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
          add_filters(GTK_FILE_CHOOSER(dialog), filters);
          return run(dialog);
        });
  }

  Result<std::optional<std::vector<std::filesystem::path>>> pick_folders(const std::string& title,
                                                                         bool multiple) override {
    return run_on_ui<Result<std::optional<std::vector<std::filesystem::path>>>>(
        [&]() -> Result<std::optional<std::vector<std::filesystem::path>>> {
          auto* dialog = gtk_file_chooser_native_new(title.c_str(), parent(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                     nullptr, nullptr);
          gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
          return run(dialog);
        });
  }

  Result<std::optional<std::filesystem::path>> save_file(const std::string& title, const std::string& default_name,
                                                         const std::vector<FileFilter>& filters,
                                                         const std::filesystem::path& folder) override {
    return run_on_ui<Result<std::optional<std::filesystem::path>>>(
        [&]() -> Result<std::optional<std::filesystem::path>> {
      auto* dialog =
          gtk_file_chooser_native_new(title.c_str(), parent(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      // For an existing file GTK asks before it accepts the name, so an accepted path may name a
      // file the user has agreed to replace.
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
      if (!folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
      if (!default_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), default_name.c_str());
      add_filters(GTK_FILE_CHOOSER(dialog), filters);
      // TRY leaves the lambda early with run()'s error. After the nullopt check front() is valid,
      // because run() never answers with an empty list.
      auto paths = TRY(run(dialog));
      if (!paths) return std::nullopt;
      return paths->front();
    });
  }

  bool confirm(const std::string& title, const std::string& message) override {
    return run_on_ui<bool>([&] {
      // The message goes through "%s" so that a percent sign in it, as in "50% done", is shown as
      // text and not read as a format directive.
      GtkWidget* dialog = gtk_message_dialog_new(parent(), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                                 GTK_BUTTONS_OK_CANCEL, "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      int response = gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      // Only the OK button confirms. Cancel, Escape and closing the box give other responses and
      // count as no.
      return response == GTK_RESPONSE_OK;
    });
  }

  bool confirm_warning(const std::string& title, const std::string& message, const std::string& accept,
                       const std::string& decline) override {
    return run_on_ui<bool>([&] {
      GtkWidget* dialog =
          gtk_message_dialog_new(parent(), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      // Mnemonics: Alt+first letter answers from the keyboard; the safe
      // answer is the default, so Return alone never confirms.
      std::string decline_label = "_" + decline;
      std::string accept_label = "_" + accept;
      gtk_dialog_add_button(GTK_DIALOG(dialog), decline_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), accept_label.c_str(), GTK_RESPONSE_ACCEPT);
      // The response codes tie the buttons to the answer: the default set here must match the
      // decline button's code, and the final comparison the accept button's. Closing the box gives
      // neither code and so declines.
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      int response = gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      return response == GTK_RESPONSE_ACCEPT;
    });
  }

 private:
  // Looked up anew for each dialog, inside the lambda on the main thread, since windows come and
  // go. Null is fine: the dialog then simply has no parent.
  GtkWindow* parent() { return host_->main_gtk_window(); }

  // Accepting answers the chosen items (none when nothing was chosen);
  // cancelling or closing the dialog answers none; any other response
  // (the dialog ended without the user's answer) is a failure.
  static Result<std::optional<std::vector<std::filesystem::path>>> run(GtkFileChooserNative* dialog) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    // Starts as "no choice", so a cancelled dialog and an accepted but empty selection need no
    // branch of their own.
    Result<std::optional<std::vector<std::filesystem::path>>> result = std::nullopt;
    if (response == GTK_RESPONSE_ACCEPT) {
      auto paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
      if (!paths) {
        result = fail(std::move(paths).error());
      } else if (!paths->empty()) {
        result = std::optional(std::move(*paths));
      }
    } else if (response != GTK_RESPONSE_CANCEL && response != GTK_RESPONSE_DELETE_EVENT &&
               response != GTK_RESPONSE_CLOSE && response != GTK_RESPONSE_REJECT) {
      log::warn(kTarget, "a file dialog ended without an answer", {{"response", std::to_string(response)}});
      result = fail(dialog_closed_unexpectedly());
    }
    // Released only after chosen_paths has read the selection from it. run() takes over the
    // reference made by the pickers, which must not use the dialog afterwards.
    g_object_unref(dialog);
    return result;
  }

  WindowHost* host_;
};

}  // namespace

std::unique_ptr<Clipboard> make_gtk_clipboard() { return std::make_unique<GtkClipboardService>(); }
std::unique_ptr<Opener> make_gio_opener() { return std::make_unique<GioOpener>(); }
std::unique_ptr<Dialogs> make_gtk_dialogs(WindowHost& host) { return std::make_unique<GtkDialogs>(host); }

gboolean handle_script_dialog(WindowHost& host, WebKitWebView* view, WebKitScriptDialog* dialog) {
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWindow* parent = host.window_of(view);
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  // This box is shown without gtk_dialog_run, so the handler returns at once and the main loop
  // stays free while the page waits.
  GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                          webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), parent ? gtk_window_get_title(parent) : host.product_name().c_str());
  // The page waits (the call is synchronous for it) while the loop goes on;
  // the answer is given when the box closes.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* widget, gint response, gpointer data) {
                     auto* script_dialog = static_cast<WebKitScriptDialog*>(data);
                     if (webkit_script_dialog_get_dialog_type(script_dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                       // Valid only for a confirm dialog, hence the type check. Closing the box by
                       // other means than OK makes window.confirm return false.
                       webkit_script_dialog_confirm_set_confirmed(script_dialog, response == GTK_RESPONSE_OK);
                     }
                     // Closing the script dialog lets the page's script go on, so the answer must
                     // be set before it. The unref then gives back the reference taken when the
                     // box was made.
                     webkit_script_dialog_close(script_dialog);
                     webkit_script_dialog_unref(script_dialog);
                     gtk_widget_destroy(GTK_WIDGET(widget));
                   }),
                   dialog);
  // Paired with script_dialog_closed, which hangs on "destroy" and not on "response", so the host
  // also hears of a box that goes away together with its parent window.
  host.script_dialog_shown();
  g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<WindowHost*>(data)->script_dialog_closed();
                   }),
                   &host);
  gtk_widget_show(box);
  // TRUE tells WebKit that the dialog is handled here, which keeps its own box from appearing as
  // well.
  return TRUE;
}

}  // namespace orvane::shell
