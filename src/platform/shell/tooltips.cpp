// The view's native tooltips held back from a button press until the pointer
// moves (tooltip_rule.hpp says why).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/shell/shell_impl.hpp"
#include "platform/shell/tooltip_rule.hpp"

namespace orvane::shell {
namespace {

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  static_cast<TooltipGate*>(data)->pressed(event->x, event->y);
  return FALSE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  static_cast<TooltipGate*>(data)->moved(event->x, event->y);
  return FALSE;
}

// Runs before the view's own handler, which would answer with the text WebKit
// last handed over: while the gate is shut, the emission stops here with no
// tooltip.
gboolean on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer data) {
  if (static_cast<TooltipGate*>(data)->open()) return FALSE;
  g_signal_stop_emission_by_name(widget, "query-tooltip");
  return FALSE;
}

}  // namespace

void install_tooltip_gate(WindowEntry& entry) {
  auto* gate = new TooltipGate();
  auto* view = GTK_WIDGET(entry.view);
  g_object_set_data_full(G_OBJECT(view), "orvane-tooltip-gate", gate,
                         [](gpointer data) { delete static_cast<TooltipGate*>(data); });
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), gate);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), gate);
  g_signal_connect(view, "query-tooltip", G_CALLBACK(on_query_tooltip), gate);
}

}  // namespace orvane::shell
