/*
 * Turns a command's chunks into the body of a WebKit scheme request. The command side queues
 * chunks under a mutex and waits when the backlog is full; each chunk and the final settle wake
 * pump on the main thread. The first pump after a chunk or an end answers the request, either with
 * a complete refusal or with a stream of unknown length, and later pumps fill the one read that
 * WebKit has waiting. Closing or dropping that stream, or cancelling a read, abandons the answer,
 * which frees waiting writers and runs the callbacks of a call still open.
 */
#include "platform/shell/streamed_answer.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>

#include "platform/shell/main_thread.hpp"

namespace orvane::shell {
namespace {

// The GInputStream that WebKit reads a streamed answer from. Reads complete
// on the main thread as chunks arrive; dropping the stream abandons the
// answer.
struct AnswerStream {
  GInputStream parent;
  // A pointer to a heap-held shared_ptr, because GObject allocates the instance as plain memory
  // and runs no C++ constructor or destructor on its fields.
  std::shared_ptr<StreamedAnswer>* answer;
};
struct AnswerStreamClass {
  GInputStreamClass parent_class;
};

GType answer_stream_get_type();
#define ANSWER_STREAM(object) (G_TYPE_CHECK_INSTANCE_CAST((object), answer_stream_get_type(), AnswerStream))

G_DEFINE_TYPE(AnswerStream, answer_stream, G_TYPE_INPUT_STREAM)

void answer_stream_init(AnswerStream* self) { self->answer = nullptr; }

// The stream may already have been closed by now, so abandon has to bear being called twice. The
// null check covers an instance that never received its answer.
void answer_stream_finalize(GObject* object) {
  auto* self = ANSWER_STREAM(object);
  if (self->answer) {
    (*self->answer)->abandon();
    delete self->answer;
    self->answer = nullptr;
  }
  G_OBJECT_CLASS(answer_stream_parent_class)->finalize(object);
}

// A blocking read on the main thread could never end, since pump, which supplies the bytes, runs
// there too.
gssize answer_stream_read(GInputStream*, void*, gsize, GCancellable*, GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "a streamed answer is only read asynchronously");
  return -1;
}

// The task's reference passes to StreamedAnswer::read; whichever of read, pump or abandon
// completes the task releases it. Until then the task also keeps this stream alive.
void answer_stream_read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                              GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(stream, cancellable, callback, data);
  (*ANSWER_STREAM(stream)->answer)->read(task, buffer, count);
}

// Gives the number of bytes copied, 0 at the end of the body, or -1 with the error set.
gssize answer_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

// Also reached after a body was read to its end; the call has settled by then, so abandon runs no
// callbacks.
gboolean answer_stream_close(GInputStream* stream, GCancellable*, GError**) {
  (*ANSWER_STREAM(stream)->answer)->abandon();
  return TRUE;
}

// Closing runs on the main thread, not on a worker as GIO's default would.
void answer_stream_close_async(GInputStream* stream, int, GCancellable* cancellable, GAsyncReadyCallback callback,
                               gpointer data) {
  GTask* task = g_task_new(stream, cancellable, callback, data);
  (*ANSWER_STREAM(stream)->answer)->abandon();
  g_task_return_boolean(task, TRUE);
  g_object_unref(task);
}

gboolean answer_stream_close_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

void answer_stream_class_init(AnswerStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = answer_stream_finalize;
  auto* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = answer_stream_read;
  input->read_async = answer_stream_read_async;
  input->read_finish = answer_stream_read_finish;
  input->close_fn = answer_stream_close;
  input->close_async = answer_stream_close_async;
  input->close_finish = answer_stream_close_finish;
}

GInputStream* answer_stream_new(std::shared_ptr<StreamedAnswer> answer) {
  auto* self = ANSWER_STREAM(g_object_new(answer_stream_get_type(), nullptr));
  self->answer = new std::shared_ptr<StreamedAnswer>(std::move(answer));
  return G_INPUT_STREAM(self);
}

void on_read_cancelled(GCancellable*, gpointer data) {
  // Runs on the thread that cancelled, usually the main thread itself; a
  // cancellable's handler cannot be disconnected from inside it, so the rest
  // always waits for a later turn of the main loop.
  auto* weak = new std::weak_ptr<StreamedAnswer>(*static_cast<std::weak_ptr<StreamedAnswer>*>(data));
  // The idle source gets its own copy of the weak pointer, because the one connected to the
  // cancellable is deleted when abandon or pump disconnects the handler. Being weak, it does not
  // prolong the answer's life, and nothing happens if the answer is gone.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer slot) -> gboolean {
        if (auto answer = static_cast<std::weak_ptr<StreamedAnswer>*>(slot)->lock()) answer->abandon();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer slot) { delete static_cast<std::weak_ptr<StreamedAnswer>*>(slot); });
}

// Does not consume the caller's references to request and body. A length of -1 means the size is
// not known beforehand.
void finish(WebKitURISchemeRequest* request, GInputStream* body, gint64 length, guint status, const char* reason,
            const char* content_type) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes ownership of the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

StreamedAnswer::StreamedAnswer(WebKitURISchemeRequest* request)
    : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}

StreamedAnswer::~StreamedAnswer() {
  // Never settled (a call dropped unanswered): the request still needs an end.
  if (request_) {
    // The last owner may let go on any thread, while WebKit's request must be finished on the main
    // one. The lambda takes over the reference held by request_, as this object no longer exists
    // when it runs.
    dispatch_to_ui([request = request_] {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the command ended without an answer");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      g_object_unref(request);
    });
  }
}

// May block, until pump makes room or the answer is abandoned. False tells the command to stop
// producing.
bool StreamedAnswer::write(std::string_view chunk) {
  {
    std::unique_lock lock(mutex_);
    // The bound is tested before the chunk is added, so a backlog one byte below the limit still
    // accepts a chunk of any size and ends above it.
    room_.wait(lock, [&] { return abandoned_ || queued_ < kBacklogBytes; });
    if (abandoned_ || end_ != End::Open) return false;
    // An empty chunk must not set started_: a refusal that follows can then still be sent as a
    // 500.
    if (chunk.empty()) return true;
    chunks_.emplace_back(chunk);
    queued_ += chunk.size();
    started_ = true;
  }
  wake();
  return true;
}

void StreamedAnswer::on_abandoned(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!abandoned_) {
      abandon_callbacks_.push_back(std::move(callback));
      return;
    }
  }
  // Too late to register, so the callback runs at once on the caller's thread, outside the lock.
  callback();
}

// The JSON value is not sent; the body consists of the written chunks alone.
void StreamedAnswer::resolve(const nlohmann::ordered_json&) { settle(End::Finished, {}); }

void StreamedAnswer::resolve_bytes(std::vector<std::uint8_t> bytes) {
  write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  settle(End::Finished, {});
}

void StreamedAnswer::reject(const nlohmann::json& value) {
  // Invalid UTF-8 in the message is replaced, where the default handling would throw.
  settle(End::Refused, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void StreamedAnswer::settle(End end, std::string refusal) {
  {
    std::lock_guard lock(mutex_);
    // The first end wins; later ones are ignored.
    if (end_ != End::Open) return;
    // A failure after the first chunk can only break the body off.
    if (end == End::Refused && started_) end = End::BrokenOff;
    end_ = end;
    refusal_ = std::move(refusal);
    // Lets pump answer even when no chunk was written, which gives an empty 200 body.
    started_ = true;
  }
  wake();
}

void StreamedAnswer::wake() {
  // The queued call holds a strong reference, so the answer outlives its last outside owner until
  // pump has run.
  dispatch_to_ui([self = shared_from_this()] { self->pump(); });
}

void StreamedAnswer::abandon() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (!abandoned_) {
      abandoned_ = true;
      // A call that has settled has nothing left to stop.
      if (end_ == End::Open) callbacks.swap(abandon_callbacks_);
      abandon_callbacks_.clear();
      chunks_.clear();
      queued_ = 0;
    }
  }
  room_.notify_all();
  // Run without the lock, so a callback may call back into this object.
  for (auto& callback : callbacks) callback();
  if (pending_) {
    GTask* task = pending_;
    pending_ = nullptr;
    if (pending_cancellable_) {
      g_cancellable_disconnect(pending_cancellable_, pending_cancel_handler_);
      g_clear_object(&pending_cancellable_);
    }
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the page dropped the request");
    g_object_unref(task);
  }
}

void StreamedAnswer::read(GTask* task, void* buffer, std::size_t count) {
  GCancellable* cancellable = g_task_get_cancellable(task);
  if (cancellable && g_cancellable_is_cancelled(cancellable)) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the page dropped the request");
    g_object_unref(task);
    abandon();
    return;
  }
  // The pending_ fields are used without the mutex, which relies on read, pump and abandon running
  // on the main thread. They hold one read at a time.
  pending_ = task;
  pending_buffer_ = buffer;
  pending_count_ = count;
  if (cancellable) {
    pending_cancellable_ = G_CANCELLABLE(g_object_ref(cancellable));
    pending_cancel_handler_ = g_cancellable_connect(
        cancellable, G_CALLBACK(on_read_cancelled), new std::weak_ptr<StreamedAnswer>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<StreamedAnswer>*>(data); });
  }
  // Chunks may already be queued, in which case no further wake would come for them.
  pump();
}

void StreamedAnswer::pump() {
  // Completing the task can drop the stream and with it the last other owner of this object.
  auto keep = shared_from_this();
  if (request_) {
    End end;
    std::string refusal;
    {
      std::lock_guard lock(mutex_);
      // The status cannot be chosen before a first chunk or an end is known.
      if (!started_) return;
      end = end_;
      refusal = refusal_;
    }
    WebKitURISchemeRequest* request = request_;
    // Cleared first so that the request is answered once and the destructor leaves it alone.
    request_ = nullptr;
    if (end == End::Refused) {
      GBytes* bytes = g_bytes_new(refusal.data(), refusal.size());
      GInputStream* body = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      finish(request, body, static_cast<gint64>(refusal.size()), 500, "Command Failed", "application/json");
      g_object_unref(body);
    } else {
      GInputStream* body = answer_stream_new(keep);
      finish(request, body, -1, 200, "OK", "application/octet-stream");
      g_object_unref(body);
    }
    g_object_unref(request);
  }
  if (!pending_) return;
  gssize result = 0;
  bool broken = false;
  {
    std::lock_guard lock(mutex_);
    // Queued bytes go out before any end is reported, so a broken-off answer still delivers what
    // was written. With chunks of 5 and 5 bytes and a read of 8, the loop copies 5 and then 3,
    // leaving front_offset_ at 3 and queued_ at 2; the next read gets those 2 without waiting to
    // fill its buffer.
    if (queued_ > 0) {
      auto* out = static_cast<char*>(pending_buffer_);
      std::size_t copied = 0;
      while (copied < pending_count_ && !chunks_.empty()) {
        const std::string& front = chunks_.front();
        const std::size_t n = std::min(pending_count_ - copied, front.size() - front_offset_);
        std::memcpy(out + copied, front.data() + front_offset_, n);
        copied += n;
        front_offset_ += n;
        if (front_offset_ == front.size()) {
          chunks_.pop_front();
          front_offset_ = 0;
        }
      }
      queued_ -= copied;
      result = static_cast<gssize>(copied);
    } else if (end_ == End::BrokenOff) {
      broken = true;
    } else if (end_ == End::Open) {
      return;  // the next chunk or the end completes the read
    }
  }
  room_.notify_all();
  GTask* task = pending_;
  // Cleared before the task returns, because its callback may start the next read, which stores a
  // new pending_.
  pending_ = nullptr;
  if (pending_cancellable_) {
    g_cancellable_disconnect(pending_cancellable_, pending_cancel_handler_);
    g_clear_object(&pending_cancellable_);
  }
  if (broken) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "the answer broke off");
  } else {
    // Zero is reached only when the answer finished and the queue is empty; GIO takes it as the
    // end of the stream.
    g_task_return_int(task, result);
  }
  g_object_unref(task);
}

}  // namespace orvane::shell
