#pragma once
// The window layer on GTK 3 and WebKitGTK: one window showing the embedded front-end, named commands
// from the page with promise answers, events to the page, and the native pickers.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace vessa::platform::gui {

struct WindowSpec {
  std::string label = "main";
  std::string title = "vessamark Desktop";
  int width = 1480;
  int height = 920;
  int min_width = 1180;
  int min_height = 760;
  std::string start_path = "/index.html";
};

// One answer to a page call: resolve with JSON text, or reject with a JSON value text.
struct PageAnswer {
  bool ok = true;
  std::string json;
};
using Respond = std::function<void(PageAnswer)>;  // any thread, exactly once
// A call that passed the permission check; runs on the main thread.
using CommandHandler = std::function<void(const std::string& name, const std::string& args_json, Respond respond)>;

// Initialises GTK; false when no display can be opened.
bool init_toolkit();

// Runs `work` on the GTK main loop; callable from any thread (on the GTK thread it runs at once).
void run_on_main(std::function<void()> work);
// Runs `work` on the main loop and waits for it; on the main thread it runs at once.
void run_on_main_and_wait(const std::function<void()>& work);

// Dialog and updater plug-in commands are never granted to the page.
bool is_granted(std::string_view command);

class WindowShell {
 public:
  WindowShell(WindowSpec spec, CommandHandler handler);
  ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // The rejection text for a command the window may not call.
  void set_not_allowed_text(std::function<std::string(const std::string&)> text);
  // Creates the window and starts loading the front-end.
  void open();
  // Runs the main loop until the window is closed.
  void run();
  void close();

  // Sends an event to the page's listeners; callable from any thread.
  void emit(std::string_view event, std::string payload_json);
  // Runs an async function body in the page (it may await and must `return` its value); `done` gets
  // the value as JSON text, "undefined", or "error: ..." when it threw (main thread).
  void evaluate(const std::string& function_body, std::function<void(std::string)> done);

  // Native pickers; main thread only (run_on_main_and_wait from elsewhere).
  std::optional<std::string> pick_folder();
  std::optional<std::string> pick_pdf();

  GtkWindow* window() const;
  WebKitWebView* web_view() const;
  const WindowSpec& spec() const { return spec_; }

  struct State;

 private:
  WindowSpec spec_;
  std::shared_ptr<State> state_;
};

}  // namespace vessa::platform::gui
