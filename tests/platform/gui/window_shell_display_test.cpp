// The real window and web view under Xvfb, wired to the real dispatcher.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/json.hpp"
#include "lib/dispatch.hpp"
#include "platform/gui/embedded_assets.hpp"
#include "platform/gui/window_shell.hpp"
#include "support/gui_harness.hpp"

namespace gui = vessa::platform::gui;
using vessa::testing::evaluate_sync;
using vessa::testing::pump_until;

namespace {

// One window serves the whole suite through static members, so page state left by one test is seen
// by the tests that run after it. Set-up opens the window and waits for the page, SetUp() checks
// the outcome for each test, and invoke() sends commands through the page's own bridge into
// handler().
class WindowShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's folder.
    // HOME is pointed there before the toolkit starts, so later lookups of the home folder find
    // the temporary one.
    home_ = std::filesystem::temp_directory_path() / ("vessa-window-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    // Returning early leaves shell_ null, which SetUp() turns into a failure of each test.
    if (!gui::init_toolkit()) return;
    shell_ = std::make_unique<gui::WindowShell>(gui::WindowSpec{}, handler());
    shell_->set_not_allowed_text([](const std::string& name) { return vessa::lib::not_allowed_text(name); });
    shell_->open();
    // Evaluation results come back as JSON text, so a JavaScript true compares equal to "true".
    // Both conditions are needed: the document can be complete and still lack the bridge object
    // that the tests call.
    ready_ = pump_until([] {
      return evaluate_sync(*shell_, "return document.readyState === 'complete' && !!window.__VESSA__;") == "true";
    });
  }
  // A failed suite set-up would only skip the tests; fail each of them instead.
  void SetUp() override {
    // A fatal failure in SetUp() keeps the test body from running, so the bodies can dereference
    // shell_ without a check.
    ASSERT_TRUE(shell_) << "no display: run under xvfb-run";
    ASSERT_TRUE(ready_) << "the front-end did not load";
  }
  static void TearDownTestSuite() {
    // The window goes first, so that it is gone before its home folder is deleted.
    shell_.reset();
    std::filesystem::remove_all(home_);
  }

  // Turns a page call into a dispatcher call. The answer goes back as a flag plus compact JSON:
  // true with the value, or false with the error. If dispatch() does not know the name it returns
  // false, and the not-found answer is made here instead.
  static gui::CommandHandler handler() {
    return [](const std::string& name, const std::string& args_json, gui::Respond respond) {
      auto args = vessa::core::json::parse(args_json);
      vessa::lib::AppHandle app;
      // Nothing is captured because shell_ is static. Events therefore go to the suite's window,
      // even when the handler serves another one.
      app.emit = [](std::string_view event, const vessa::core::OrderedJson& payload) {
        shell_->emit(event, vessa::core::json::write_compact(payload));
      };
      // respond is captured by value because an asynchronous command answers after this handler
      // has returned.
      const bool handled = vessa::lib::dispatch(name, *args, app, [respond](vessa::lib::Answer answer) {
        respond(answer ? gui::PageAnswer{true, vessa::core::json::write_compact(*answer)}
                       : gui::PageAnswer{false, vessa::core::json::write_compact(answer.error())});
      });
      if (!handled) {
        respond({false, vessa::core::json::write_compact(vessa::core::OrderedJson(vessa::lib::not_found_text(name)))});
      }
    };
  }

  // Both outcomes are wrapped in an object, so a rejected call comes back as {"error":...} instead
  // of failing the script. args is pasted in as JavaScript source, so {airGapped: 'yes'} works
  // without JSON quoting; name sits inside single quotes and must not contain one.
  static std::string invoke(const std::string& name, const std::string& args = "{}") {
    return evaluate_sync(*shell_, "try { return {ok: await window.__VESSA__.invoke('" + name + "', " + args +
                                      ")}; } catch (e) { return {error: e}; }");
  }

  static inline std::filesystem::path home_;
  static inline std::unique_ptr<gui::WindowShell> shell_;
  static inline bool ready_ = false;
};

TEST_F(WindowShellTest, OpensAtItsSizeAndRefusesToShrinkBelowTheMinimum) {
  GtkWindow* window = shell_->window();
  EXPECT_STREQ(gtk_window_get_title(window), "vessamark Desktop");
  int width = 0, height = 0;
  // The size settles only as the main loop handles window events, so it is polled rather than read
  // once.
  ASSERT_TRUE(pump_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width == 1480 && height == 920;
  })) << width << "x" << height;

  gtk_window_resize(window, 600, 400);
  // The condition never holds, so this simply runs the main loop for 300 ms and gives the resize
  // time to take effect before the size is read.
  pump_until([] { return false; }, std::chrono::milliseconds(300));
  gtk_window_get_size(window, &width, &height);
  // The request for 600 by 400 is raised to the minimum in both directions.
  EXPECT_EQ(width, 1180);
  EXPECT_EQ(height, 760);

  gtk_window_resize(window, 1700, 1000);  // larger is fine
  ASSERT_TRUE(pump_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width == 1700 && height == 1000;
  })) << width << "x" << height;
  // The window is shared, so the starting size is asked for again.
  gtk_window_resize(window, 1480, 920);
}

TEST_F(WindowShellTest, ScreenPathsThatAreNoFilesGetIndexHtml) {
  const std::string body = evaluate_sync(
      *shell_, "const r = await fetch('/library/papers/42?tab=notes'); return [r.status, r.headers.get('content-type'), (await r.text()).includes('<title>vessamark</title>')];");
  // The path names no file, yet the status is 200 and not 404: the page's own router needs
  // index.html for such addresses. The query string does not get in the way.
  EXPECT_EQ(body, "[200,\"text/html\",true]");
  const std::string script = evaluate_sync(
      *shell_, "const r = await fetch('/assets/app.js'); return [r.status, r.headers.get('content-type')];");
  // An existing file keeps its own type, which shows that the fallback does not swallow real
  // assets.
  EXPECT_EQ(script, "[200,\"text/javascript\"]");
}

TEST_F(WindowShellTest, PageCallsReachTheDispatcherOrAreRefused) {
  EXPECT_EQ(invoke("desktop_get_app_version"), "{\"ok\":\"" VESSA_APP_VERSION "\"}");

  struct Case {
    const char* name;
    std::string expected_error;
  };
  // The two "plugin:" names get the not-allowed text and the others the not-found text. The last
  // differs from a real command only in its first letter, so names are matched with case.
  const Case refused[] = {
      {"plugin:dialog|open", vessa::lib::not_allowed_text("plugin:dialog|open")},
      {"plugin:updater|check", vessa::lib::not_allowed_text("plugin:updater|check")},
      {"no_such_command", vessa::lib::not_found_text("no_such_command")},
      {"Desktop_get_app_version", vessa::lib::not_found_text("Desktop_get_app_version")},
  };
  for (const auto& c : refused) {
    // Writing the text through the JSON writer adds the same quotes and escapes that the page's
    // answer carries.
    const std::string expected =
        "{\"error\":" + vessa::core::json::write_compact(vessa::core::OrderedJson(c.expected_error)) + "}";
    EXPECT_EQ(invoke(c.name), expected) << c.name;
  }
  // An asynchronous command is answered from the task pool through the main loop.
  const std::string update = invoke("desktop_check_for_update");
  EXPECT_EQ(update.rfind("{\"error\":", 0), 0u) << update;
  // The empty form {"error":""} is 12 characters long, so anything longer has some text in it.
  EXPECT_GT(update.size(), std::string("{\"error\":\"\"}").size()) << "a rejection with its text: " << update;
  // A table command with a bad argument is answered by the dispatcher's own rejection.
  const std::string bad = invoke("desktop_force_sync", "{airGapped: 'yes'}");
  EXPECT_NE(bad.find("invalid args `airGapped` for command `desktop_force_sync`"), std::string::npos) << bad;
}

// The message handler is visible to every frame and to any page the view shows; only the app's own
// page, through its bridge script, may call commands.
TEST_F(WindowShellTest, CallsFromOutsideTheAppsPageAreRefused) {
  // Kept as quoted JSON, so it can be pasted into both expected answers below.
  const std::string refused =
      vessa::core::json::write_compact(vessa::core::OrderedJson(vessa::lib::not_allowed_text("desktop_get_app_version")));
  // A frame without the bridge script posts to the handler directly.
  const std::string direct = evaluate_sync(
      *shell_,
      "const a = JSON.parse(await window.webkit.messageHandlers.vessa.postMessage("
      "JSON.stringify({cmd: 'desktop_get_app_version', args: {}}))); return [a.ok, a.error];");
  // The raw reply is a JSON string with ok and error fields, which the script has to unpack
  // itself; through the bridge the same refusal arrives as a thrown error.
  EXPECT_EQ(direct, "[false," + refused + "]");

  // A page of another origin gets the bridge script too, but its calls are refused.
  gui::WindowShell other(gui::WindowSpec{}, handler());
  other.open();
  // The HTML is handed over directly and nothing is fetched from that address; it only gives the
  // page its location and origin.
  webkit_web_view_load_html(other.web_view(), "<html><body>outside</body></html>", "http://127.0.0.1:9/page");
  // The address is part of the condition because open() loads the app's own page first, which
  // would also be complete and have the bridge.
  ASSERT_TRUE(pump_until([&] {
    return evaluate_sync(other, "return location.href === 'http://127.0.0.1:9/page' && "
                                "document.readyState === 'complete' && !!window.__VESSA__;") == "true";
  }));
  EXPECT_EQ(evaluate_sync(other, "try { return {ok: await window.__VESSA__.invoke('desktop_get_app_version', {})}; "
                                 "} catch (e) { return {error: e}; }"),
            "{\"error\":" + refused + "}");
  gtk_widget_hide(GTK_WIDGET(other.window()));
}

TEST_F(WindowShellTest, EventsFromAnyThreadReachListeners) {
  ASSERT_EQ(evaluate_sync(*shell_,
                          "window.__seen = []; await window.__VESSA__.listen('test-event', (e) => "
                          "window.__seen.push([e.event, e.payload])); return true;"),
            "true");
  // The worker is joined before the main loop runs again, so emit() must hand the event over and
  // return; if it waited for the GTK thread, the join would never end.
  std::thread worker([] { shell_->emit("test-event", "{\"n\":1,\"text\":\"背景\"}"); });
  worker.join();
  std::string seen;
  ASSERT_TRUE(pump_until([&] {
    seen = evaluate_sync(*shell_, "return window.__seen;");
    // An empty array prints as "[]", so polling ends with the first recorded event.
    return seen != "[]";
  }));
  // Both sides are parsed, so it does not matter whether the writer escapes the non-ASCII text.
  EXPECT_EQ(vessa::core::json::parse(seen).value(),
            vessa::core::json::parse("[[\"test-event\",{\"n\":1,\"text\":\"背景\"}]]").value());
}

// Work handed over from another thread runs on the GTK thread, also while that thread is not
// iterating the loop at the moment of the hand-over (as before the loop starts).
TEST_F(WindowShellTest, WorkFromOtherThreadsRunsOnTheGtkThread) {
  const auto gtk_thread = std::this_thread::get_id();
  std::atomic<int> done{0};
  std::thread::id ran_on[2];
  std::thread worker([&] {
    gui::run_on_main([&] {
      ran_on[0] = std::this_thread::get_id();
      ++done;
    });
  });
  // Joining before the loop is pumped proves that run_on_main() only queues the work. The
  // references it captured stay valid because the test's locals outlive the pumping below.
  worker.join();
  std::thread waiter([&] {
    gui::run_on_main_and_wait([&] { ran_on[1] = std::this_thread::get_id(); });
    ++done;
  });
  // One count comes from the queued work and one from the waiter after its call returns, hence 2.
  // The waiter can be joined only after pumping: it is blocked until this thread runs its work.
  ASSERT_TRUE(pump_until([&] { return done == 2; }));
  waiter.join();
  EXPECT_EQ(ran_on[0], gtk_thread);
  EXPECT_EQ(ran_on[1], gtk_thread);
}

TEST(EmbeddedAssets, ServeFilesAndFallBackToIndex) {
  auto index = gui::serve_asset("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_NE(index->body.find("<title>vessamark</title>"), std::string::npos);
  auto style = gui::serve_asset("/assets/style.css?v=3");
  ASSERT_TRUE(style);
  // The query is left out of both the lookup and the choice of type.
  EXPECT_EQ(style->mime_type, "text/css");
  auto screen = gui::serve_asset("/settings/storage");
  ASSERT_TRUE(screen);
  // The path reported is that of the file served, not the one asked for.
  EXPECT_EQ(screen->path, "/index.html");
}

}  // namespace

namespace {
// The frame shows the version and sync state from the backend, and the settings' offline switch
// stores its value through desktop_force_sync.
TEST_F(WindowShellTest, FrameShowsVersionAndTheOfflineSwitchWorks) {
  ASSERT_TRUE(pump_until([] { return evaluate_sync(*shell_, "return document.body.dataset.ready === 'true';") == "true"; }));
  // Changing the hash switches the screen without reloading the page; the screenReady mark is
  // awaited before the switch on that screen is used.
  evaluate_sync(*shell_, "location.hash = '#/settings'; return true;");
  ASSERT_TRUE(pump_until([] { return evaluate_sync(*shell_, "return document.body.dataset.screenReady === 'settings';") == "true"; }));
  EXPECT_EQ(evaluate_sync(*shell_, "return document.getElementById('app-version').textContent;"),
            "\"v" VESSA_APP_VERSION "\"");
  EXPECT_EQ(evaluate_sync(*shell_, "return document.getElementById('sync-badge').dataset.status;"), "\"idle\"");
  evaluate_sync(*shell_, "document.getElementById('air-gapped').click(); return true;");
  ASSERT_TRUE(pump_until([] {
    return evaluate_sync(*shell_, "return document.getElementById('sync-badge').dataset.status;") == "\"offline\"";
  }));
  // The badge shows only what the page believes, so the state is also read back from the backend.
  const std::string state = invoke("desktop_load_shell_state");
  EXPECT_NE(state.find("\"airGapped\":true"), std::string::npos) << state;
  // Switching back ends at "synced", not at the "idle" seen at the start, so the first state is
  // not fully restored for tests that run later.
  evaluate_sync(*shell_, "document.getElementById('air-gapped').click(); return true;");
  ASSERT_TRUE(pump_until([] {
    return evaluate_sync(*shell_, "return document.getElementById('sync-badge').dataset.status;") == "\"synced\"";
  }));
}
}  // namespace
