// The native side of the command bridge: page calls arrive through a
// reply-capable script message handler; answers go back as a JSON envelope
// text; events and channel messages go to the page as arguments of
// webkit_web_view_call_async_javascript_function, never spliced into script.
#include <fmt/format.h>

#include <string.h>

#include <atomic>
#include <string>

#include "lib/json_reader.hpp"
#include "lib/log.hpp"
#include "platform/shell/bridge_script.hpp"
#include "platform/shell/link_rule.hpp"
#include "platform/shell/shell_impl.hpp"

namespace orvane::shell {

// Carries calls from the page to the command handler, and answers and channel messages back.
// install_bridge injects the page script with its token and connects on_script_message, which
// checks the sender, serves window and page-memory requests itself and passes the rest on as an
// InvokeCall. Resolvers and channels may be used from other threads, so both build their text
// first and queue delivery with dispatch_to_ui. Those queued closures hold a raw ShellImpl pointer
// for channels, so the shell must outlive them. Channels are shared through a weak map under
// channels_mutex, and each numbers its own messages.
class BridgeChannel final : public Channel {
 public:
  BridgeChannel(ShellImpl* shell, std::uint32_t id, std::uint64_t document)
      : shell_(shell), id_(id), document_(document) {}

  ~BridgeChannel() override {
    {
      // This lock is released before mutex_ is taken, so the two are never held together here. The
      // expired() test matters because channel() may have put a new object under the same id after
      // the last reference went away; that live entry must stay.
      std::lock_guard lock(shell_->channels_mutex);
      auto it = shell_->channels.find(id_);
      if (it != shell_->channels.end() && it->second.expired()) shell_->channels.erase(it);
    }
    std::lock_guard lock(mutex_);
    // Tells the page how many messages there were, so it releases the channel
    // once it has handed over every one of them.
    dispatch_to_ui([shell = shell_, id = id_, seq = next_seq_, document = document_] {
      shell->send_channel_message(id, seq, "null", true, document);
    });
  }

  bool send(const nlohmann::ordered_json& message) override {
    // A channel belongs to the document that was loaded when it was created. Once main_document
    // has moved on, nothing is queued and the caller gets false. The number also travels with each
    // message, since the document can change while the message waits in the queue.
    if (shell_->main_document.load() != document_) return false;
    auto text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The lock keeps the main-loop queue in sequence order across threads.
    std::lock_guard lock(mutex_);
    // The post-increment numbers messages from 0. After three sends they carry 0, 1 and 2, and the
    // destructor's end message carries 3, which is therefore the count.
    dispatch_to_ui([shell = shell_, id = id_, seq = next_seq_++, text = std::move(text), document = document_] {
      shell->send_channel_message(id, seq, text, false, document);
    });
    return true;
  }

  std::uint32_t id() const override { return id_; }

 private:
  ShellImpl* shell_;
  std::uint32_t id_;
  std::uint64_t document_;
  std::mutex mutex_;
  std::uint64_t next_seq_ = 0;  // guarded by mutex_
};

std::shared_ptr<Channel> AppHandleImpl::channel(std::uint32_t id) {
  std::lock_guard lock(shell_->channels_mutex);
  // A new id gets an empty weak_ptr here, so an absent entry and an expired one both fail lock()
  // and lead to a new channel. Callers holding the same id share one object and thus one sequence;
  // the map itself keeps no channel alive.
  auto& slot = shell_->channels[id];
  if (auto existing = slot.lock()) return existing;
  auto created = std::make_shared<BridgeChannel>(shell_, id, shell_->main_document.load());
  slot = created;
  return created;
}

namespace {

constexpr std::string_view kTarget = "orvane_lib::shell::bridge";

// One pending page call; answered once, from any thread.
class BridgeResolver final : public Resolver {
 public:
  // Takes its own references to the reply and the context, because the answer may come long after
  // the signal handler has returned. The closure queued by answer() gives them back.
  BridgeResolver(WebKitScriptMessageReply* reply, JSCContext* context, std::string command)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        command_(std::move(command)) {}

  ~BridgeResolver() override {
    // Dropping the last reference without answering still settles the page's call. The queued
    // closure copies the pointers and not this object, so it can run after destruction.
    if (!answered_.load()) {
      reject(nlohmann::json(fmt::format("command {} ended without an answer", command_)));
    }
  }

  void resolve(const nlohmann::ordered_json& value) override {
    // Invalid UTF-8 in a string is replaced instead of making dump() throw, so a bad byte cannot
    // leave the call without its answer.
    answer("{\"ok\":true,\"value\":" + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}");
  }

  void resolve_bytes(std::vector<std::uint8_t> bytes) override {
    // Base64 uses no character that JSON must escape, so the text can be joined in directly: the
    // bytes 1, 2, 3 give {"ok":true,"bytes":"AQID"}, and an empty vector gives an empty string.
    gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
    std::string envelope = "{\"ok\":true,\"bytes\":\"";
    envelope += encoded;
    envelope += "\"}";
    g_free(encoded);
    answer(std::move(envelope));
  }

  void reject(const nlohmann::json& value) override {
    answer("{\"ok\":false,\"error\":" + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}");
  }

 private:
  void answer(std::string envelope) {
    // The exchange lets exactly one caller through, even when threads race; later answers are
    // dropped silently. This also guarantees that the references are released once.
    if (answered_.exchange(true)) return;
    dispatch_to_ui([reply = reply_, context = context_, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

// Gives nullopt when the message is not an object, or the property is missing or not a string,
// such as the number 5. An empty string counts as present, which matters where the caller only
// tests for a key.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return std::nullopt;
  JSCValue* property = jsc_value_object_get_property(object, name);
  std::optional<std::string> result;
  if (property && jsc_value_is_string(property)) {
    gchar* text = jsc_value_to_string(property);
    result = text;
    explicit_bzero(text, strlen(text));  // the arguments may carry a password
    g_free(text);
  }
  if (property) g_object_unref(property);
  return result;
}

void handle_window_action(WindowEntry* entry, const std::string& action) {
  if (action == "toggle-maximize") {
    if (gtk_window_is_maximized(entry->window)) gtk_window_unmaximize(entry->window);
    else gtk_window_maximize(entry->window);
    return;
  }
  if (action != "start-dragging") return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(entry->window));
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Button 1 is the primary mouse button, and the coordinates are relative to the root window, as
  // the call expects. Unknown actions and a missing pointer device end quietly earlier, and the
  // caller resolves the call all the same.
  gtk_window_begin_move_drag(entry->window, 1, x, y, gtk_get_current_event_time());
}

struct BridgeBinding {
  ShellImpl* shell;
  WindowEntry* entry;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* binding = static_cast<BridgeBinding*>(data);
  ShellImpl& shell = *binding->shell;
  auto command = string_property(message, "cmd").value_or("");
  // Created before any check so that every path below has something to answer with. TRUE tells
  // WebKit that the reply is handled, even if it follows later.
  auto resolver = std::make_shared<BridgeResolver>(reply, jsc_value_get_context(message), command);

  // Sender check: only the app's own page.
  auto token = string_property(message, "token");
  if (!shell.is_own_page_request(binding->entry->view, token)) {
    log::warn(kTarget, "refused a command call from outside the app's page", {{"command", command}});
    resolver->reject(nlohmann::json("the command bridge only serves the app's own page"));
    return TRUE;
  }

  // The shell's own window functions, used by the drag-region script.
  if (auto window_action = string_property(message, "window")) {
    // The keys are tested in a fixed order and the first match ends the call, so a message with
    // both "window" and "cmd" never reaches the command handler.
    handle_window_action(binding->entry, *window_action);
    resolver->resolve(nullptr);
    return TRUE;
  }

  // What the page keeps in the shell across the end of its web process.
  if (auto slot = string_property(message, "keep")) {
    if (shell.page_memory.keep(*slot, string_property(message, "value").value_or(""))) {
      resolver->resolve(nullptr);
    } else {
      resolver->reject(nlohmann::json("the shell keeps a place or a preview, as JSON of at most 256 KiB"));
    }
    return TRUE;
  }
  if (string_property(message, "recall")) {
    // parse() throws on malformed text, so recall() has to return valid JSON even when nothing has
    // been kept.
    resolver->resolve(nlohmann::ordered_json::parse(shell.page_memory.recall()));
    return TRUE;
  }

  InvokeCall call;
  call.command = command;
  call.resolver = resolver;
  if (auto args = string_property(message, "args")) {
    // Depth and size are capped before a DOM exists; a key given twice stays
    // visible to the argument decoders, which refuse it.
    auto parsed = parse_json_checked(*args);
    explicit_bzero(args->data(), args->capacity());  // the arguments may carry a password
    if (!parsed) {
      // These texts must match the errors of parse_json_checked. Only the size and depth limits
      // are passed on to the page; any other parse error becomes "not JSON".
      bool limit = parsed.error() == "recursion limit exceeded" || parsed.error().starts_with("the text is longer");
      resolver->reject(nlohmann::json(
          fmt::format("invalid args for command {}: {}", command, limit ? parsed.error() : "not JSON")));
      return TRUE;
    }
    call.payload = std::move(parsed->root);
  } else if (string_property(message, "bytes")) {
    // Only the flag is set; the content is not read here. "args" wins if both keys are present,
    // and with neither the payload is an empty object.
    call.bytes_payload = true;
  } else {
    call.payload = nlohmann::json::object();
  }

  // The handler may copy call.resolver and answer after returning true. False, or no handler at
  // all, means the command is unknown. If a handler answered and still returned false, the
  // rejection is dropped by answered_.
  bool taken = shell.command_handler && shell.command_handler(*shell.handle, call);
  if (!taken) resolver->reject(nlohmann::json(fmt::format("Command {} not found", command)));
  return TRUE;
}

}  // namespace

bool ShellImpl::is_own_page_request(WebKitWebView* view, std::optional<std::string_view> token) {
  // The main frame (only it holds the token) of the main view, while that
  // view shows the app's own origin.
  const WindowEntry* main = main_window();
  if (main == nullptr || view == nullptr || main->view != view) return false;
  // The empty check keeps an unset bridge_token from matching an empty token sent in a message.
  if (!token || bridge_token.empty() || *token != bridge_token) return false;
  const gchar* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && is_own_url(uri);
}

void ShellImpl::install_bridge(WindowEntry& entry, WebKitUserContentManager* manager) {
  std::string source = kBridgeScript;
  static constexpr std::string_view kPlaceholder = "__BRIDGE_TOKEN__";
  // Replaces the first occurrence only. The placeholder must be present in the script, since
  // find() would otherwise return npos and replace() would throw std::out_of_range.
  source.replace(source.find(kPlaceholder), kPlaceholder.size(), bridge_token);
  const std::string page_pattern = page_origin + "/*";
  const gchar* allow_list[] = {page_pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  // The binding stores the address of entry, so the WindowEntry must not move or die while the
  // manager can still emit this signal. GLib frees the binding when the handler is disconnected.
  auto* binding = new BridgeBinding{this, &entry};
  g_signal_connect_data(manager, "script-message-with-reply-received::orvane", G_CALLBACK(on_script_message),
                        binding, [](gpointer data, GClosure*) { delete static_cast<BridgeBinding*>(data); },
                        GConnectFlags(0));
  // Registered after the signal is connected, so no message can arrive without a listener. The
  // name "orvane" has to equal the detail in the signal name above.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "orvane", nullptr);
}

}  // namespace orvane::shell
