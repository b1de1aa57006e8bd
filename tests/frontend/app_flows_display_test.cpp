// A new user's first session in the real window: every step goes through the page as clicks and
// typing would, and its result is checked in the page and in the database.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "lib/dispatch.hpp"
#include "platform/gui/window_shell.hpp"
#include "support/app_window_fixture.hpp"
#include "support/gui_harness.hpp"
#include "support/temp_dir.hpp"
#include "viewpoint_store/database.hpp"

namespace gui = vessa::platform::gui;
using vessa::testing::evaluate_sync;
using vessa::testing::pump_until;

namespace {

class AppFlows : public vessa::testing::AppWindowTest {};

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
  // curl says how long each refused connection took ("after 0 ms"), which differs between the two tries.
  const auto untimed = [](const std::string& text) {
    return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after # ms");
  };
  EXPECT_EQ(untimed(page(R"JS(
    await go("#/models", "models");
    type("#models-repo", "owner/model");
    click("#models-download-run");
    await until(() => $(".error:not([hidden])"), "error shown");
    return $(".error:not([hidden])").textContent;)JS")),
            untimed(expected));
  ::unsetenv("VESSA_MODEL_HUB_BASE_URL");
}

}  // namespace
