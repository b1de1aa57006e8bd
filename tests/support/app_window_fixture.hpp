#pragma once
// Tests that drive the whole front-end in the real window, the way a user's clicks and typing would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "lib/dispatch.hpp"
#include "platform/gui/window_shell.hpp"
#include "support/gui_harness.hpp"
#include "support/temp_dir.hpp"
#include "viewpoint_store/database.hpp"

namespace vessa::testing {

namespace gui = vessa::platform::gui;

// Page-side helpers: find by CSS selector, click, type into a field the way an input event would,
// and wait for a condition inside the page.
inline const char* kHelpers = R"JS(
const $ = (s) => document.querySelector(s);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(check, what, ms = 8000) {
  const end = Date.now() + ms;
  for (;;) { const v = check(); if (v) return v; if (Date.now() > end) throw new Error("timed out: " + what); await sleep(25); }
}
async function go(hash, screen) {
  location.hash = hash;
  await until(() => document.body.dataset.screenReady === screen, "screen " + screen);
}
function type(selector, text) {
  const el = $(selector); if (!el) throw new Error("no " + selector);
  el.focus(); el.value = text; el.dispatchEvent(new Event("input", { bubbles: true })); el.dispatchEvent(new Event("change", { bubbles: true }));
}
function click(selector) { const el = $(selector); if (!el) throw new Error("no " + selector); el.click(); }
function key(k) { document.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })); }
)JS";

// The real window with the real dispatcher and a throw-away HOME; the pickers answer as a person
// choosing the prepared folder or PDF would.
class AppWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<vessa::testing::TempDir>();
    ::setenv("HOME", home_->path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    toolkit_ = gui::init_toolkit();
    // Paper jobs run the program itself as their worker.
    ::setenv("VESSA_PAPER_WORKER", VESSA_BINARY_DIR "/vessa-desktop", 1);
  }
  static void TearDownTestSuite() { home_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(toolkit_) << "no display: run under xvfb-run";
    open_window();
  }
  void TearDown() override { shell_.reset(); }

  // `before_open` runs on the new window before its page starts to load (events sent then must
  // still reach the page).
  void open_window(const std::function<void(gui::WindowShell&)>& before_open = {}) {
    shell_ = std::make_unique<gui::WindowShell>(gui::WindowSpec{}, handler());
    shell_->set_not_allowed_text([](const std::string& name) { return vessa::lib::not_allowed_text(name); });
    if (before_open) before_open(*shell_);
    shell_->open();
    ASSERT_TRUE(pump_until([this] { return evaluate_sync(*shell_, "return document.body.dataset.screenReady === 'library';") == "true"; }))
        << "the front-end did not load";
  }

  gui::CommandHandler handler() {
    return [this](const std::string& name, const std::string& args_json, gui::Respond respond) {
      auto args = vessa::core::json::parse(args_json);
      vessa::lib::AppHandle app;
      // The pickers answer as a person choosing the prepared folder or PDF would.
      app.pick_folder = [] { return std::optional<std::string>(picked_folder_); };
      app.pick_pdf = [] { return std::optional<std::string>(picked_pdf_); };
      app.emit = [this](std::string_view event, const vessa::core::OrderedJson& payload) {
        if (shell_) shell_->emit(event, vessa::core::json::write_compact(payload));
      };
      const bool handled = vessa::lib::dispatch(name, *args, app, [respond](vessa::lib::Answer answer) {
        respond(answer ? gui::PageAnswer{true, vessa::core::json::write_compact(*answer)}
                       : gui::PageAnswer{false, vessa::core::json::write_compact(answer.error())});
      });
      if (!handled) respond({false, vessa::core::json::write_compact(vessa::core::OrderedJson(vessa::lib::not_found_text(name)))});
    };
  }

  // Runs a step in the page; a thrown error comes back as "error: ...".
  std::string page(const std::string& body) { return evaluate_sync(*shell_, std::string(kHelpers) + body); }

  // One command through the real dispatcher, as the page would send it; fails the test on a rejection.
  static vessa::core::OrderedJson run(const std::string& name, const vessa::core::OrderedJson& args) {
    vessa::core::OrderedJson out;
    vessa::lib::AppHandle app;
    auto parsed = vessa::core::json::parse(vessa::core::json::write_compact(args));
    vessa::lib::dispatch(name, *parsed, app, [&](vessa::lib::Answer answer) {
      EXPECT_TRUE(answer) << name << ": " << vessa::core::json::write_compact(answer.error());
      if (answer) out = *answer;
    });
    return out;
  }

  // Sends an event to the page the way the backend's emit does.
  void emit(const std::string& event, const vessa::core::OrderedJson& payload) {
    shell_->emit(event, vessa::core::json::write_compact(payload));
  }

  static std::int64_t count(const std::string& sql) {
    auto connection = vessa::viewpoint_store::local_connection(std::nullopt);
    EXPECT_TRUE(connection) << connection.error();
    auto value = connection->query_row(sql, {}, [](const vessa::core::sqlite::Statement& row) { return row.get_i64(0); });
    EXPECT_TRUE(value) << value.error();
    return value ? *value : -1;
  }

  static inline std::unique_ptr<vessa::testing::TempDir> home_;
  static inline std::string picked_folder_;
  static inline std::string picked_pdf_;
  static inline bool toolkit_ = false;
  std::unique_ptr<gui::WindowShell> shell_;
};

}  // namespace vessa::testing
