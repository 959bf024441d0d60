// The platform services behind AppHandle (clipboard, opener, dialogs) and
// the page's native window.alert / window.confirm boxes. They know the shell
// only through WindowHost, which the shell implements.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "lib/app_handle.hpp"

namespace orvane::shell {

// What the dialogs and message boxes need of the shell: the windows they
// belong to. Main thread only.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // The main window, parent of the file choosers and message boxes; null
  // when there is none.
  virtual GtkWindow* main_gtk_window() = 0;
  // The window that shows `view`, or null.
  virtual GtkWindow* window_of(WebKitWebView* view) = 0;
  // The program's name: the title of a box that has no window.
  virtual const std::string& product_name() const = 0;
  // A window.alert or window.confirm box opened or closed: the page waits
  // for its user meanwhile.
  virtual void script_dialog_shown() {}
  virtual void script_dialog_closed() {}
};

std::unique_ptr<Clipboard> make_gtk_clipboard();
std::unique_ptr<Opener> make_gio_opener();
// `host` outlives the dialogs.
std::unique_ptr<Dialogs> make_gtk_dialogs(WindowHost& host);

// Native message box for window.alert / window.confirm; answers for the page
// when the box closes. Returns FALSE (WebKit's own handling) for other kinds.
gboolean handle_script_dialog(WindowHost& host, WebKitWebView* view, WebKitScriptDialog* dialog);

}  // namespace orvane::shell
