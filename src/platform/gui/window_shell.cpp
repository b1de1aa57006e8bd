/*
 * Shows the embedded front-end in a GTK window with a WebKit view and carries calls and events
 * between page and program. open() injects a bridge script; its invoke() posts JSON to
 * on_script_message(), which checks the caller, runs the CommandHandler and sends the answer back
 * to the page's promise. In the other direction emit() runs a script in the page, or queues it
 * until the page has loaded. Widgets and the view belong to the thread that called init_toolkit(),
 * so that call comes first, and work from other threads goes through run_on_main().
 */
#include "platform/gui/window_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/json.hpp"
#include "platform/gui/embedded_assets.hpp"

namespace vessa::platform::gui {
namespace {

constexpr const char* kScheme = "vessa";
constexpr const char* kOrigin = "vessa://localhost";
// The same name is written out in the bridge script (messageHandlers.vessa) and in the signal name
// in open(); all three must change together.
constexpr const char* kHandlerName = "vessa";

// The page's side of the bridge: invoke() answers a promise; listen() registers for emitted events.
// The message handler is reachable from every frame, so each call carries the window's key, which
// only this closure in the app's own top-level page holds.
constexpr const char* kBridgeScriptHead = R"JS(
(() => {
  if (window.__VESSA__) return;
  const key = )JS";
// Follows the head and the quoted key, so its first character ends the "const key = ..."
// statement. The backlog drops its oldest payload at the 101st, and fills again if the last
// listener of an event is removed. setTimeout delivers it only after listen() has returned to its
// caller. Each callback has its own try, so one that throws does not keep the event from the
// others.
constexpr const char* kBridgeScriptBody = R"JS(;
  const listeners = new Map();
  // Events that came before anyone listened (the schedulers emit at start-up, before the page has
  // registered): kept, a bounded number per event, and handed to the first listener.
  const backlog = new Map();
  const kBacklogPerEvent = 100;
  let nextId = 1;
  window.__VESSA__ = Object.freeze({
    invoke(cmd, args) {
      const message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args, key });
      return window.webkit.messageHandlers.vessa.postMessage(message).then((reply) => {
        const answer = JSON.parse(reply);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
    },
    listen(event, callback) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, callback);
      const waiting = backlog.get(event);
      if (waiting) {
        backlog.delete(event);
        setTimeout(() => {
          for (const payload of waiting) {
            try { callback({ event, payload }); } catch (error) { console.error(error); }
          }
        }, 0);
      }
      return Promise.resolve(() => { const m = listeners.get(event); if (m) m.delete(id); });
    },
    __emit(event, payload) {
      const m = listeners.get(event);
      if (!m || m.size === 0) {
        const kept = backlog.get(event) || [];
        kept.push(payload);
        if (kept.length > kBacklogPerEvent) kept.shift();
        backlog.set(event, kept);
        return;
      }
      for (const callback of [...m.values()]) {
        try { callback({ event, payload }); } catch (error) { console.error(error); }
      }
    },
  });
  window.invoke = window.__VESSA__.invoke;
  window.listen = window.__VESSA__.listen;
})();
)JS";

// Limits the scripts emit() holds while no page is loaded; beyond it the oldest are dropped.
constexpr std::size_t kMaxPendingEvents = 500;

// Builds the reply that invoke() in the bridge script takes apart: {true, "42"} becomes
// {"ok":true,"value":42}, and with ok false the error is thrown to the page's caller. An empty
// json becomes null, since the page could not parse a missing value.
std::string envelope(const PageAnswer& answer) {
  // The value is already JSON text; splice it in rather than re-parse it.
  return std::string("{\"ok\":") + (answer.ok ? "true,\"value\":" : "false,\"error\":") +
         (answer.json.empty() ? "null" : answer.json) + "}";
}

// Quotes and escapes text. The result serves both as JSON and as a string literal in the scripts
// built here.
std::string json_string(std::string_view text) {
  return core::json::write_compact(core::OrderedJson(std::string(text)));
}

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = serve_asset(path ? path : "/");
  // Unknown paths already fall back to the index page in serve_asset(), so this is reached only
  // when there is no index page either or decompression failed.
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "front-end file not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The GBytes points into this string without copying it, so the string lives on the heap and is
  // deleted by the free function when the last reference to the bytes goes.
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Gives up this function's own references; the request, the response and the stream hold theirs
  // for as long as they still need the data.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// Shared, because callbacks can outlast a call: the script-message signal owns a reference and
// emit() queues a weak one. The load-changed and destroy callbacks hold a plain pointer, so the
// State must live as long as the window.
struct WindowShell::State {
  WindowSpec spec;
  CommandHandler handler;
  // Makes the error text for a refused command from its name; while unset, a fixed English
  // sentence is used.
  std::function<std::string(const std::string&)> not_allowed;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Set by the window's destroy signal. run(), close() and emit() check it so as not to act on a
  // window that is gone.
  bool closed = false;
  std::string key;  // proves that a call comes from the bridge script of the app's own page
  std::mutex mutex;  // guards `alive` for answers that come back from other threads
  bool alive = true;
  // Events sent while no page is loaded would run in no page and be lost: they wait here (main
  // thread only) until the app's page has loaded and its bridge script stands.
  bool page_loaded = false;
  // Complete scripts in the order they were emitted, ready to be evaluated.
  std::deque<std::string> pending_events;
};

namespace {
// The thread that initialised GTK, the only one that may touch widgets and the web view.
std::atomic<std::thread::id> gtk_thread{};

// Before init_toolkit() the stored id matches no running thread, so this is false everywhere and
// run_on_main() queues its work.
bool on_gtk_thread() { return gtk_thread.load() == std::this_thread::get_id(); }
}  // namespace

// Call it on the thread that will later run the main loop. It returns false, and records no
// thread, when GTK cannot start, for instance without a display.
bool init_toolkit() {
  if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
  gtk_thread = std::this_thread::get_id();
  return true;
}

// Runs the work before returning when called on the GTK thread; from any other thread it returns
// at once and the work runs in a later turn of the main loop.
void run_on_main(std::function<void()> work) {
  if (on_gtk_thread()) {
    work();
    return;
  }
  // Always queue from other threads: g_main_context_invoke would run the work right here whenever
  // the main thread happens not to hold the loop (before gtk_main, between iterations).
  auto* boxed = new std::function<void()>(std::move(work));
  GSource* source = g_idle_source_new();
  // An idle source would otherwise have a lower priority and wait until the loop had nothing else
  // to do.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Runs once. Removing the source calls the second function below, which deletes the boxed
        // work; that also happens if the source is destroyed before it ran.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  // The main context keeps its own reference after the attach.
  g_source_unref(source);
}

// From another thread this needs a running main loop, and the caller must hold no lock that the
// work or the main thread needs, or both wait forever.
void run_on_main_and_wait(const std::function<void()>& work) {
  if (on_gtk_thread()) {
    work();
    return;
  }
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  // Capturing by reference is possible because this function does not return, and its locals stay
  // alive, until done is set.
  run_on_main([&] {
    work();
    // Notifying under the lock keeps the waiter from returning and destroying done_cv while
    // notify_one() is still using it.
    std::lock_guard lock(mutex);
    done = true;
    done_cv.notify_one();
  });
  std::unique_lock lock(mutex);
  done_cv.wait(lock, [&] { return done; });
}

// Refuses by prefix and grants the rest: "plugin:dialog|open" is refused, "open_file" is granted.
bool is_granted(std::string_view command) {
  return !(command.starts_with("plugin:dialog|") || command.starts_with("plugin:updater|"));
}

namespace {

// Only the embedded front-end may call commands, not a page the view was navigated to.
bool is_app_page(const char* uri) {
  const std::string_view prefix = kOrigin;
  return uri != nullptr && std::string_view(uri).starts_with(prefix) &&
         std::string_view(uri).substr(prefix.size()).starts_with("/");
}

void on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer user_data) {
  // A copy of the shared pointer, so the State stays alive for this whole call even if the
  // signal's own copy is deleted meanwhile.
  auto state = *static_cast<std::shared_ptr<WindowShell::State>*>(user_data);
  // The answer may come long after this function has returned, so the reply and the script context
  // are each held by an extra reference until then.
  webkit_script_message_reply_ref(reply);
  JSCContext* js_context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // Answers may come from a task thread; the reply is only touched on the main loop.
  auto answer = [reply, js_context](PageAnswer result) {
    // Releases both references taken above, so a call must be answered exactly once.
    run_on_main([reply, js_context, result = std::move(result)] {
      const std::string text = envelope(result);
      JSCValue* js = jsc_value_new_string(js_context, text.c_str());
      webkit_script_message_reply_return_value(reply, js);
      g_object_unref(js);
      g_object_unref(js_context);
      webkit_script_message_reply_unref(reply);
    });
  };
  gchar* raw = jsc_value_to_string(value);
  std::string message = raw ? raw : "";
  g_free(raw);
  auto parsed = core::json::parse(message);
  // The order matters: each test relies on the one before it, and reading "cmd" from something
  // that is not an object would throw.
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    answer({false, json_string("malformed command call")});
    return;
  }
  const std::string name = (*parsed)["cmd"].get<std::string>();
  // A message without "args" counts as one with an empty object, so the handler gets "{}" and not
  // an empty text.
  const core::Json args = parsed->contains("args") ? (*parsed)["args"] : core::Json::object();
  // Two separate proofs: the key shows that the message came through the bridge script, and the
  // view's current address shows that the app's page is still the one displayed.
  const bool from_app_page = parsed->contains("key") && (*parsed)["key"].is_string() &&
                             (*parsed)["key"].get<std::string>() == state->key &&
                             is_app_page(state->view ? webkit_web_view_get_uri(state->view) : nullptr);
  // A foreign page and a command that is not granted get the same text, and neither reaches the
  // handler.
  if (!from_app_page || !is_granted(name)) {
    answer({false, json_string(state->not_allowed ? state->not_allowed(name)
                                                   : "command " + name + " not allowed by the window's permissions")});
    return;
  }
  // Gets the arguments as compact JSON text. The handler may keep answer and call it later from
  // another thread.
  state->handler(name, core::json::write_compact(args), answer);
}

}  // namespace

// Touches no widget; the window is only built by open().
WindowShell::WindowShell(WindowSpec spec, CommandHandler handler)
    : spec_(std::move(spec)), state_(std::make_shared<State>()) {
  state_->spec = spec_;
  state_->handler = std::move(handler);
  // A new random key for each shell: open() writes it into the bridge script and
  // on_script_message() compares it with every call.
  gchar* key = g_uuid_string_random();
  state_->key = key;
  g_free(key);
}

WindowShell::~WindowShell() {
  std::lock_guard lock(state_->mutex);
  state_->alive = false;
}

void WindowShell::open() {
  WebKitWebContext* context = webkit_web_context_get_default();
  // The default web context is shared by the whole process and takes a scheme once, so a second
  // window must not register it again.
  static bool scheme_registered = false;
  if (!scheme_registered) {
    webkit_web_context_register_uri_scheme(context, kScheme, serve_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Makes WebKit treat the page as a secure context, which some web features require; the next
    // line lets CORS requests reach the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    scheme_registered = true;
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge = kBridgeScriptHead + json_string(state_->key) + kBridgeScriptBody;
  // Injected at document start, so invoke() and listen() exist before the page's own scripts run,
  // and into the top frame only, so that embedded frames never receive the key.
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The signal connection owns this copy and deletes it through the function below when it is
  // disconnected.
  auto* holder = new std::shared_ptr<State>(state_);
  g_signal_connect_data(content, "script-message-with-reply-received::vessa", G_CALLBACK(on_script_message),
                        holder, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<State>*>(data); },
                        GConnectFlags(0));
  // Registered after the signal is connected, so that no message can arrive without a receiver.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

  // Both properties can be set only at construction, hence g_object_new().
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_javascript(settings, TRUE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, spec_.label.c_str());
  gtk_window_set_role(GTK_WINDOW(window), spec_.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), spec_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec_.width, spec_.height);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  GdkGeometry hints{};
  hints.min_width = spec_.min_width;
  hints.min_height = spec_.min_height;
  // The flag tells GTK which fields of the struct to read; the others, left at zero, are ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
                     auto* state = static_cast<State*>(data);
                     // A new load, such as a reload, discards the old page's listeners, so events
                     // queue again from here until that load has finished.
                     if (event == WEBKIT_LOAD_STARTED) {
                       state->page_loaded = false;
                     } else if (event == WEBKIT_LOAD_FINISHED) {
                       state->page_loaded = true;
                       // Flushed from the front, so the page sees events in the order they were
                       // emitted.
                       while (!state->pending_events.empty()) {
                         const std::string script = std::move(state->pending_events.front());
                         state->pending_events.pop_front();
                         webkit_web_view_evaluate_javascript(web_view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                             nullptr, nullptr);
                       }
                     }
                   }),
                   state_.get());
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     // Set before the loop is told to quit, so that run() sees it even when the
                     // window is closed before run() is called.
                     static_cast<State*>(data)->closed = true;
                     gtk_main_quit();
                   }),
                   state_.get());
  state_->window = window;
  state_->view = WEBKIT_WEB_VIEW(view);
  gtk_widget_show_all(window);
  // start_path must begin with "/": the text is simply appended to the origin, and is_app_page()
  // refuses calls from an address without that slash.
  const std::string uri = std::string(kOrigin) + spec_.start_path;
  webkit_web_view_load_uri(state_->view, uri.c_str());
}

// Read without a lock on the GTK thread whenever a command is refused, so set it on that thread or
// before open().
void WindowShell::set_not_allowed_text(std::function<std::string(const std::string&)> text) {
  state_->not_allowed = std::move(text);
}

void WindowShell::run() {
  // After an early close the quit has already been spent, and gtk_main() would wait for one that
  // never comes.
  if (!state_->closed) gtk_main();
}

void WindowShell::close() {
  // Destroying the window fires the destroy signal, which sets closed and ends run(); a second
  // close() then does nothing.
  if (state_->window && !state_->closed) gtk_widget_destroy(state_->window);
}

// May be called from any thread. The payload is spliced in as script source, so it must be valid
// JSON: event "saved" with {"id":7} ends in __emit("saved",{"id":7}), and an empty payload is sent
// as null. The leading test makes the script do nothing in a page without the bridge.
void WindowShell::emit(std::string_view event, std::string payload_json) {
  std::string script = "window.__VESSA__ && window.__VESSA__.__emit(" + json_string(event) + "," +
                       (payload_json.empty() ? std::string("null") : payload_json) + ");";
  // Weak, so that an event still in the queue does not keep a discarded window's State alive.
  std::weak_ptr<State> weak = state_;
  run_on_main([weak, script = std::move(script)] {
    auto state = weak.lock();
    if (!state || state->closed) return;
    if (!state->view || !state->page_loaded) {
      state->pending_events.push_back(script);
      // With 500 scripts waiting, the next one pushes out the oldest.
      if (state->pending_events.size() > kMaxPendingEvents) state->pending_events.pop_front();
      return;
    }
    webkit_web_view_evaluate_javascript(state->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
}

// Runs the text as the body of an async function, so it needs a return to yield a value: "return 1
// + 1" gives done the text "2". A failure arrives as text starting with "error: ", and a missing
// value as "undefined". Call it on the GTK thread after open().
void WindowShell::evaluate(const std::string& function_body, std::function<void(std::string)> done) {
  auto* callback = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      state_->view, function_body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back ownership of the heap copy made above, so it is deleted on both the error
        // path and the normal one.
        std::unique_ptr<std::function<void(std::string)>> cb(static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string text = std::string("error: ") + (error ? error->message : "unknown");
          if (error) g_error_free(error);
          (*cb)(text);
          return;
        }
        gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string text = json ? json : "undefined";
        g_free(json);
        g_object_unref(value);
        (*cb)(text);
      },
      callback);
}

namespace {
// Blocks until the user answers, but in a nested main loop, so queued work and page messages are
// still handled meanwhile. Returns nothing on cancel or when the choice has no local path.
std::optional<std::string> run_chooser(GtkWindow* parent, GtkFileChooserAction action, const char* title,
                                       bool pdf_only) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title, parent, action, nullptr, nullptr);
  if (pdf_only) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "PDF");
    // Patterns are case-sensitive, hence both spellings; a file passes if it matches any one of
    // the patterns or the MIME type.
    gtk_file_filter_add_pattern(filter, "*.pdf");
    gtk_file_filter_add_pattern(filter, "*.PDF");
    gtk_file_filter_add_mime_type(filter, "application/pdf");
    // The chooser takes ownership of the filter, so it is not released here.
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  std::optional<std::string> picked;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    if (path) picked = path;
    g_free(path);
  }
  g_object_unref(chooser);
  return picked;
}
}  // namespace

std::optional<std::string> WindowShell::pick_folder() {
  return run_chooser(window(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "选择工作区文件夹", false);
}

std::optional<std::string> WindowShell::pick_pdf() {
  return run_chooser(window(), GTK_FILE_CHOOSER_ACTION_OPEN, "选择 PDF 文件", true);
}

// Null before open(); the choosers then simply have no parent window.
GtkWindow* WindowShell::window() const { return state_->window ? GTK_WINDOW(state_->window) : nullptr; }
WebKitWebView* WindowShell::web_view() const { return state_->view; }

}  // namespace vessa::platform::gui
