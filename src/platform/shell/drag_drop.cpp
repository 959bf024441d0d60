// Files dragged onto a window from other programs go to the window-event
// handler (enter, over, drop, leave), never to the page; drags that start in
// the page itself stay with the web view.
#include <string>
#include <vector>

#include "platform/shell/shell_impl.hpp"

namespace orvane::shell {
namespace {

struct DragBinding {
  ShellImpl* shell;
  WindowEntry* entry;
  GtkTargetList* targets;
  bool inside = false;     // an outside file drag is over the view
  bool entered = false;    // its enter event went out
  bool dropping = false;   // the data asked for belongs to a drop
  guint leave_source = 0;  // a leave that a following drop may still cancel
  double x = 0, y = 0;     // last position, logical pixels
};

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool is_outside_file_drag(GtkWidget* widget, GdkDragContext* context, DragBinding* binding) {
  return gtk_drag_get_source_widget(context) == nullptr &&
         gtk_drag_dest_find_target(widget, context, binding->targets) != GDK_NONE;
}

void send(DragBinding* binding, WindowEventKind kind, std::vector<std::filesystem::path> paths = {}) {
  auto* shell = binding->shell;
  if (!shell->window_event_handler) return;
  WindowEvent event;
  event.kind = kind;
  event.label = binding->entry->config.label;
  event.paths = std::move(paths);
  // GTK reports logical pixels; the handler expects physical ones with the
  // scale factor beside them.
  double scale = gtk_widget_get_scale_factor(GTK_WIDGET(binding->entry->view));
  event.scale_factor = scale;
  event.x = binding->x * scale;
  event.y = binding->y * scale;
  shell->window_event_handler(*shell->handle, event);
}

void cancel_pending_leave(DragBinding* binding) {
  if (binding->leave_source) {
    g_source_remove(binding->leave_source);
    binding->leave_source = 0;
  }
}

void reset(DragBinding* binding) {
  binding->inside = false;
  binding->entered = false;
  binding->dropping = false;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* binding = static_cast<DragBinding*>(data);
  if (!is_outside_file_drag(widget, context, binding)) return FALSE;
  cancel_pending_leave(binding);
  binding->x = x;
  binding->y = y;
  if (!binding->inside) {
    binding->inside = true;
    // The enter event carries the paths, which arrive with the data.
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  } else if (binding->entered) {
    send(binding, WindowEventKind::DragOver);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* binding = static_cast<DragBinding*>(data);
  if (!binding->inside || binding->dropping) return;
  // GTK sends a leave just before a drop: wait one turn of the loop to see
  // whether the drop follows.
  cancel_pending_leave(binding);
  binding->leave_source = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* binding = static_cast<DragBinding*>(data);
        binding->leave_source = 0;
        bool entered = binding->entered;
        reset(binding);
        if (entered) send(binding, WindowEventKind::DragLeave);
        return G_SOURCE_REMOVE;
      },
      binding);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* binding = static_cast<DragBinding*>(data);
  if (!is_outside_file_drag(widget, context, binding)) return FALSE;
  cancel_pending_leave(binding);
  binding->inside = true;
  binding->dropping = true;
  binding->x = x;
  binding->y = y;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
  auto* binding = static_cast<DragBinding*>(data);
  if (!binding->inside || gtk_drag_get_source_widget(context) != nullptr) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::filesystem::path> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri; ++uri) {
      if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  if (binding->dropping) {
    bool entered = binding->entered;
    reset(binding);
    gtk_drag_finish(context, TRUE, FALSE, time);
    if (!entered) send(binding, WindowEventKind::DragEnter, paths);
    send(binding, WindowEventKind::DragDrop, std::move(paths));
    return;
  }
  if (!binding->entered) {
    binding->entered = true;
    send(binding, WindowEventKind::DragEnter, std::move(paths));
  }
}

}  // namespace

void install_drag_drop(ShellImpl& shell, WindowEntry& entry) {
  auto* binding = new DragBinding{&shell, &entry, gtk_target_list_new(nullptr, 0)};
  gtk_target_list_add(binding->targets, uri_list_atom(), GTK_TARGET_OTHER_APP, 0);
  GtkWidget* view = GTK_WIDGET(entry.view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), binding);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), binding);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), binding);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), binding);
  g_object_set_data_full(G_OBJECT(view), "orvane-drag-binding", binding, [](gpointer data) {
    auto* binding = static_cast<DragBinding*>(data);
    cancel_pending_leave(binding);
    gtk_target_list_unref(binding->targets);
    delete binding;
  });
}

}  // namespace orvane::shell
