// A new user's first session in the real window: every step goes through the page as clicks and
// typing would, and its result is checked in the page and in the database.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "lib/dispatch.hpp"
#include "platform/gui/window_shell.hpp"
#include "support/gui_harness.hpp"
#include "support/temp_dir.hpp"
#include "viewpoint_store/database.hpp"

namespace gui = vessa::platform::gui;
using vessa::testing::evaluate_sync;
using vessa::testing::pump_until;

namespace {

// Page-side helpers: find by CSS selector, click, type into a field the way an input event would,
// and wait for a condition inside the page.
const char* kHelpers = R"JS(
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

class AppFlows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<vessa::testing::TempDir>();
    ::setenv("HOME", home_->path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    toolkit_ = gui::init_toolkit();
  }
  static void TearDownTestSuite() { home_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(toolkit_) << "no display: run under xvfb-run";
    open_window();
  }
  void TearDown() override { shell_.reset(); }

  void open_window() {
    shell_ = std::make_unique<gui::WindowShell>(gui::WindowSpec{}, handler());
    shell_->set_not_allowed_text([](const std::string& name) { return vessa::lib::not_allowed_text(name); });
    shell_->open();
    ASSERT_TRUE(pump_until([this] { return evaluate_sync(*shell_, "return document.body.dataset.screenReady === 'library';") == "true"; }))
        << "the front-end did not load";
  }

  gui::CommandHandler handler() {
    return [this](const std::string& name, const std::string& args_json, gui::Respond respond) {
      auto args = vessa::core::json::parse(args_json);
      vessa::lib::AppHandle app;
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

  static std::int64_t count(const std::string& sql) {
    auto connection = vessa::viewpoint_store::local_connection(std::nullopt);
    EXPECT_TRUE(connection) << connection.error();
    auto value = connection->query_row(sql, {}, [](const vessa::core::sqlite::Statement& row) { return row.get_i64(0); });
    EXPECT_TRUE(value) << value.error();
    return value ? *value : -1;
  }

  static inline std::unique_ptr<vessa::testing::TempDir> home_;
  static inline bool toolkit_ = false;
  std::unique_ptr<gui::WindowShell> shell_;
};

TEST_F(AppFlows, AddArticleAnnotateFindReviewAndReadTheChart) {
  // Add an article through the library's form.
  EXPECT_EQ(page(R"JS(
    click("#library-new");
    await until(() => $("#record-editor"), "editor");
    type('#record-editor [name="title"]', "Roman roads and their builders");
    type('#record-editor [name="sourceUrl"]', "https://example.org/roman-roads");
    type('#record-editor [name="summary"]', "# Roads\n\nThe **via Appia** was built in 312 BC.");
    click("#record-save");
    await until(() => $(".record .record-title"), "the list");
    return $(".record .record-title").textContent;)JS"),
            "\"Roman roads and their builders\"");
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_article_captures WHERE title = 'Roman roads and their builders'"), 1);

  // Open it: its text is rendered from Markdown; annotate a sentence.
  EXPECT_EQ(page(R"JS(
    click(".record .record-title");
    await until(() => document.body.dataset.screenReady === "library" && $("#annotation-form"), "record view");
    await until(() => $("#record-text strong"), "rendered text");
    type('#annotation-form [name="selectedText"]', "The via Appia was built in 312 BC");
    type('#annotation-form [name="note"]', "censor Appius Claudius Caecus");
    click("#annotation-add");
    await until(() => $("#annotation-list .note"), "annotation");
    return $("#record-text strong").textContent + "|" + $("#annotation-list .note p").textContent;)JS"),
            "\"via Appia|censor Appius Claudius Caecus\"");
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations WHERE content = 'censor Appius Claudius Caecus'"), 1);

  // Record a reading session on it.
  EXPECT_EQ(page(R"JS(
    click("#reading-toggle");
    await until(() => $("#reading-toggle").textContent !== $("#reading-toggle").dataset.first && !$("#reading-toggle").disabled, "started");
    await sleep(1200);
    click("#reading-toggle");
    await until(() => !$("#reading-toggle").disabled && !$(".reading .error:not([hidden])") && $(".reading .small").textContent === "", "ended");
    return "ok";)JS"),
            "\"ok\"");
  EXPECT_EQ(count("SELECT COUNT(*) FROM reading_sessions WHERE duration_seconds >= 1 AND ended_at IS NOT NULL"), 1);

  // Make a flashcard of the annotation.
  EXPECT_EQ(page(R"JS(
    click('#annotation-list [data-action="make-card"]');
    await until(() => $('#annotation-list [data-action="make-card"]').disabled, "card made");
    return "ok";)JS"),
            "\"ok\"");
  EXPECT_EQ(count("SELECT COUNT(*) FROM flashcards WHERE front = 'The via Appia was built in 312 BC'"), 1);

  // Find it by search: the annotation is in the index.
  const std::string hits = page(R"JS(
    await go("#/search", "search");
    type("#search-query", "Appius Claudius");
    click("#search-go");
    await until(() => $("#search-hits .hit"), "hits");
    return [...document.querySelectorAll("#search-hits .hit")].map((h) => h.dataset.kind).join(",");)JS");
  EXPECT_NE(hits.find("ANNOTATION"), std::string::npos) << hits;

  // Review it with the keyboard: space shows the answer, 2 means remembered.
  EXPECT_EQ(page(R"JS(
    await go("#/flashcards", "flashcards");
    await until(() => $("#due-count").dataset.count === "1", "one due card");
    click("#review-start");
    await until(() => $("#review-show"), "review");
    key(" ");
    await until(() => $("#review-remembered"), "answer shown");
    key("2");
    await until(() => $("#review-done"), "round finished");
    key("Escape");
    await until(() => !$("#review") && $("#due-count").dataset.count === "0", "nothing due");
    return "ok";)JS"),
            "\"ok\"");
  EXPECT_EQ(count("SELECT review_count FROM flashcards WHERE front = 'The via Appia was built in 312 BC'"), 1);

  // The reading chart shows today's minute.
  const std::string values = page(R"JS(
    await go("#/stats/7", "stats");
    await until(() => $("#reading-chart svg"), "chart");
    return $("#reading-chart svg").dataset.values;)JS");
  ASSERT_GE(values.size(), 3u) << values;
  const std::string last = values.substr(values.rfind(',') + 1);
  EXPECT_GT(std::stod(last), 0.0) << values;
}

TEST_F(AppFlows, ASettingIsKeptAfterARestartAndAFailureShowsTheBackendText) {
  EXPECT_EQ(page(R"JS(
    await go("#/settings", "settings");
    type("#setting-language", "en-US");
    type("#setting-themeMode", "dark");
    click("#settings-save");
    await until(() => !$("#settings-saved").hidden, "saved");
    return document.documentElement.dataset.theme + "|" + $('.nav-item[data-screen="library"]').textContent;)JS"),
            "\"dark|Library\"");

  // A new window reads the settings file afresh.
  shell_.reset();
  open_window();
  EXPECT_EQ(page(R"JS(return document.documentElement.lang + "|" + document.documentElement.dataset.themeMode;)JS"), "\"en|dark\"");

  // A model download from a hub that refuses the connection fails with the backend's own text.
  ::setenv("VESSA_MODEL_HUB_BASE_URL", "http://127.0.0.1:9", 1);
  vessa::lib::AppHandle app;
  std::string expected;
  vessa::lib::dispatch("desktop_download_ort_repository", *vessa::core::json::parse(R"({"repoId":"owner/model"})"), app,
                       [&](vessa::lib::Answer answer) {
                         ASSERT_FALSE(answer);
                         expected = vessa::core::json::write_compact(answer.error());
                       });
  EXPECT_EQ(page(R"JS(
    await go("#/models", "models");
    type("#models-repo", "owner/model");
    click("#models-download-run");
    await until(() => $(".error:not([hidden])"), "error shown");
    return $(".error:not([hidden])").textContent;)JS"),
            expected);
  ::unsetenv("VESSA_MODEL_HUB_BASE_URL");
}

}  // namespace
