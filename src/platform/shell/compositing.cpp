// Picks the web view's hardware-acceleration policy from the GL renderer the
// display offers (compositing_rule.hpp holds the rule).
#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <filesystem>
#include <optional>
#include <string>

#include "lib/log.hpp"
#include "platform/shell/compositing_rule.hpp"
#include "platform/shell/shell_impl.hpp"

namespace orvane::shell {
namespace {

constexpr std::string_view kTarget = "orvane_lib::shell";

// Whether the machine has a device a GL driver could render on: a DRM render
// node, or NVIDIA's own device files. Without one every GL renderer is a
// software one, and asking the driver would only load it.
bool has_gpu_device() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return std::filesystem::exists("/dev/nvidiactl", error);
}

void* native_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) return gdk_x11_display_get_xdisplay(display);
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) return gdk_wayland_display_get_wl_display(display);
#endif
  return nullptr;
}

// The GL renderer string of an OpenGL ES context on the window system's
// display, or nullopt when no context can be made there. The EGL display is
// left initialised: it is the same handle WebKit gets for this native display,
// and terminating it could pull it from under WebKit.
std::optional<std::string> egl_renderer(void* native) {
  EGLDisplay display = eglGetDisplay(static_cast<EGLNativeDisplayType>(native));
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return std::nullopt;
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return std::nullopt;
  EGLConfig config = nullptr;
  EGLint count = 0;
  const EGLint config_attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                                      EGL_NONE};
  if (!eglChooseConfig(display, config_attributes, &config, 1, &count) || count < 1) return std::nullopt;
  const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
  if (context == EGL_NO_CONTEXT) return std::nullopt;
  const EGLint surface_attributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  EGLSurface surface = eglCreatePbufferSurface(display, config, surface_attributes);
  std::optional<std::string> renderer;
  if (surface != EGL_NO_SURFACE && eglMakeCurrent(display, surface, surface, context)) {
    if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) renderer = text;
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
  eglDestroyContext(display, context);
  return renderer;
}

}  // namespace

void ShellImpl::choose_acceleration() {
  if (compositing) return;
  // WebKitGTK's WebDriver screenshot of a view without compositing never
  // completes, so an automated session keeps WebKit's default unless it asks
  // for the display's rule (the window benchmarks measure what users run).
  const char* asked = g_getenv("ORVANE_AUTOMATION_COMPOSITING");
  if (automation && g_strcmp0(asked, "display") != 0) {
    compositing = Compositing::WebKitDefault;
    return;
  }
  std::optional<std::string> renderer;
  if (!has_gpu_device()) {
    log::info(kTarget, "no GPU device: the web view draws without GPU compositing");
    compositing = Compositing::Off;
    return;
  }
  if (void* native = native_display()) renderer = egl_renderer(native);
  compositing = choose_compositing(renderer);
  log::info(kTarget, "web view compositing chosen by the display's GL renderer",
            {{"renderer", renderer.value_or("none")},
             {"compositing", *compositing == Compositing::Off ? "off" : "WebKit's default"}});
}

void ShellImpl::apply_acceleration(WebKitSettings* settings) {
  choose_acceleration();
  if (compositing == Compositing::Off) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

}  // namespace orvane::shell
