#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "commands/command_table.hpp"
#include "config/builtin_configuration.hpp"
#include "config/page_assets.hpp"
#include "credentials/crypto_library.hpp"
#include "lib/app_handle.hpp"
#include "lib/dispatcher.hpp"
#include "lib/log.hpp"
#include "lib/process_exit.hpp"
#include "platform/shell/shell.hpp"
#include "state/app_state.hpp"
#include "state/setup.hpp"

namespace orvane {
namespace {

constexpr std::size_t kConfigurationStack = 8 * 1024 * 1024;

[[noreturn]] void stop(const std::string& message, int code = 101) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  exit_process(code);
}

void* build_configuration_thread(void* slot) {
  try {
    *static_cast<std::shared_ptr<const BuiltinConfiguration>*>(slot) =
        std::make_shared<const BuiltinConfiguration>(build_configuration(embedded_page_assets()));
  } catch (const std::exception& error) {
    stop(std::string("creating the built-in configuration failed: ") + error.what());
  } catch (...) {
    stop("creating the built-in configuration failed");
  }
  return nullptr;
}

// Constructs the configuration on a thread of its own with an 8 MiB stack and
// waits for it; nothing else runs meanwhile.
std::shared_ptr<const BuiltinConfiguration> build_configuration_on_big_stack() {
  std::shared_ptr<const BuiltinConfiguration> configuration;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int failure = pthread_attr_setstacksize(&attributes, kConfigurationStack);
  pthread_t thread{};
  if (failure == 0) failure = pthread_create(&thread, &attributes, build_configuration_thread, &configuration);
  pthread_attr_destroy(&attributes);
  if (failure != 0) {
    stop(std::string("unable to create thread with 8MiB stack: ") + std::strerror(failure) + " (os error " +
         std::to_string(failure) + ")");
  }
  pthread_join(thread, nullptr);
  if (!configuration) stop("creating the built-in configuration failed");
  return configuration;
}


}  // namespace

shell::ShellConfig shell_config_from(const std::shared_ptr<const BuiltinConfiguration>& configuration,
                                     const RunOptions& options) {
  shell::ShellConfig config;
  config.product_name = configuration->package.product_name;
  config.version = configuration->package.version;
  config.identifier = configuration->package.identifier;
  for (const auto& window : configuration->windows) {
    if (!window.create_at_startup) continue;
    shell::WindowConfig w;
    w.label = window.label;
    w.title = window.title;
    w.page = window.url;
    w.width = static_cast<int>(window.inner_size.width);
    w.height = static_cast<int>(window.inner_size.height);
    if (window.min_inner_size) {
      w.min_width = static_cast<int>(window.min_inner_size->width);
      w.min_height = static_cast<int>(window.min_inner_size->height);
    }
    w.center = window.center;
    w.resizable = window.resizable;
    w.decorations = window.decorations;
    w.visible = window.visible;
    w.drag_drop_enabled = window.drag_drop_enabled;
    config.windows.push_back(std::move(w));
  }
  const PageAssets* assets = configuration->assets;
  config.load_asset = [assets](std::string_view path) -> std::optional<shell::Asset> {
    const PageAsset* asset = assets ? assets->find(path) : nullptr;
    if (!asset) return std::nullopt;
    auto plain = decompress_asset(*asset);
    if (!plain) {
      log::error("orvane_lib::shell", "a page file does not decompress",
                 {{"path", path}, {"error", plain.error().message}});
      return std::nullopt;
    }
    shell::Asset result;
    result.mime_type = std::string(asset->mime_type);
    result.bytes.assign(plain->begin(), plain->end());
    return result;
  };
  config.content_security_policy = [configuration](std::string_view path) {
    return configuration->content_security_policy(path);
  };
  if (configuration->default_icon) {
    const WindowIcon& icon = *configuration->default_icon;
    config.icon = shell::WindowIcon{icon.width, icon.height, icon.rgba};
  }
  if (options.dev_server) config.dev_server = configuration->dev_url;
  return config;
}

void disable_ec2_metadata() { setenv("AWS_EC2_METADATA_DISABLED", "true", 0); }

void run(const RunOptions& options) {
  // 1. The structured log; a log installed already stays.
  log::init_logging();
  flush_coverage_on_termination();
  // 2. No EC2 instance-metadata lookups by the AWS providers, for this process
  //    and the processes it starts; a value present already is kept.
  disable_ec2_metadata();
  //    The cryptographic library, once, before any thread can reach the
  //    credential, backup or update code.
  if (!init_crypto_library()) stop("the cryptographic library could not be initialised");

  // 3. The shell with its plug-ins, in this order.
  shell::ShellBuilder builder;
  builder.plugin(shell::plugins::single_instance(
      [](AppHandle& app, const std::vector<std::string>&, const std::filesystem::path&) { app.focus_main_window(); }));
  builder.plugin(shell::plugins::window_state(".window-state.json"));
  builder.plugin(shell::plugins::dialogs());
  builder.plugin(shell::plugins::opener());
  builder.plugin(shell::plugins::clipboard());
  builder.plugin(shell::plugins::updater());

  // 4. Setup, menu and window-event hooks. The configuration they need is
  //    built in step 5, before the loop can call them.
  auto configuration = std::make_shared<std::shared_ptr<const BuiltinConfiguration>>();
  builder.setup([configuration, executor = options.job_executor](
                    const std::shared_ptr<AppHandle>& app) -> std::expected<void, std::string> {
    auto result = setup_app(app, *configuration, executor);
    if (!result) return std::unexpected(result.error().message);
    return {};
  });
  builder.on_menu_event([](AppHandle& app, std::string_view id) { handle_menu_event(app, id); });
  builder.on_window_event([](AppHandle& app, shell::WindowEvent& event) {
    switch (event.kind) {
      case shell::WindowEventKind::CloseRequested:
        if (handle_close_requested(app)) event.prevent_close();
        return;
      case shell::WindowEventKind::DragEnter:
      case shell::WindowEventKind::DragOver:
      case shell::WindowEventKind::DragDrop:
      case shell::WindowEventKind::DragLeave: {
        static constexpr DragKind kinds[] = {DragKind::Enter, DragKind::Over, DragKind::Drop, DragKind::Leave};
        std::vector<std::string> paths;
        for (const auto& path : event.paths) paths.push_back(path.string());
        handle_drag_event(app, kinds[static_cast<int>(event.kind) - 1], paths, event.x, event.y,
                          event.scale_factor.value_or(1.0));
        return;
      }
    }
  });

  // 5. The built-in configuration, on its own thread with an 8 MiB stack.
  *configuration = build_configuration_on_big_stack();

  // 6. The command dispatcher, for calls and for answers fetched as streams.
  builder.invoke_handler(
      [](AppHandle& app, InvokeCall& call) { return dispatch_command(command_table(), app_state(), app, call); });
  builder.stream_handler(
      [](AppHandle& app, InvokeCall& call) { return dispatch_stream(command_table(), app_state(), app, call); });
  builder.allow_automation(options.automation);

  // 7. Build the shell.
  auto built = builder.build(shell_config_from(*configuration, options));
  if (!built) stop("error while building Orvane: " + built.error());

  // 8. The event loop on the main thread, until the program exits.
  int code = (*built)->run([](AppHandle& app, shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::ExitRequested && handle_exit_requested(app, event.code)) {
      event.prevent_exit();
    }
  });
  // 9. Exit with the loop's code. Static destructors do not run: a command
  //    task still blocked in a request must not hold the exit up.
  exit_process(code);
}

}  // namespace orvane
