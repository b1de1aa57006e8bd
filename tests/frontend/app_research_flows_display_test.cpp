// The research side of a new user's first session in the real window: a folder registered with the
// folder picker and read, a PDF converted and read, the library exported and restored, an extension
// paired. Every step goes through the page; results are checked in the page and on disk.
#include <cairo-pdf.h>
#include <cairo.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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

namespace gui = vessa::platform::gui;
using vessa::testing::evaluate_sync;
using vessa::testing::pump_until;

namespace {

// A two-page paper with a title, a numbered section and body text, drawn with cairo.
void write_paper(const std::filesystem::path& file) {
  cairo_surface_t* surface = cairo_pdf_surface_create(file.c_str(), 612, 792);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 20);
  cairo_move_to(cr, 72, 90);
  cairo_show_text(cr, "Surveying Roman Roads");
  cairo_set_font_size(cr, 14);
  cairo_move_to(cr, 72, 140);
  cairo_show_text(cr, "1 Introduction");
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 10);
  const char* lines[] = {"Roman surveyors used the groma to lay out straight alignments across long",
                         "distances. This paper measures how far the roads deviate from straight lines",
                         "and what the deviations tell us about the surveying methods of the time."};
  double y = 165;
  for (const char* line : lines) {
    cairo_move_to(cr, 72, y);
    cairo_show_text(cr, line);
    y += 14;
  }
  cairo_show_page(cr);
  cairo_move_to(cr, 72, 90);
  cairo_show_text(cr, "The second page continues the argument about alignments and milestones.");
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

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

class ResearchFlows : public ::testing::Test {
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


TEST_F(ResearchFlows, RegisterAFolderScanItAndReadAFile) {
  const auto vault = home_->path() / "vault";
  vessa::testing::write_text(vault / "notes" / "aqueducts.md", "---\ntitle: Aqueducts\n---\n# Aqueducts\n\nGravity carried the water of Rome.\n");
  picked_folder_ = vault.string();
  EXPECT_EQ(page(R"JS(
    await go("#/workspaces", "workspaces");
    click("#workspace-pick");
    await until(() => $('#workspace-form [name="rootPath"]').value !== "", "picked folder");
    click("#workspace-create");
    await until(() => document.body.dataset.screenReady === "workspaces" && $('#workspace-tab .record'), "scanned files");
    click('#workspace-tab .record [data-action="read"]');
    await until(() => document.body.dataset.screenReady === "workspaces" && $("#file-reader"), "reader");
    await until(() => $("#file-reader").textContent.includes("Gravity carried"), "file text");
    return $('#workspace-form') ? "still on the form" : "read";)JS"),
            "\"read\"");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_files WHERE relative_path = 'notes/aqueducts.md' AND index_status != 'deleted'"), 1);
}

TEST_F(ResearchFlows, ConvertAPdfAndReadIt) {
  const auto pdf = home_->path() / "surveying.pdf";
  write_paper(pdf);
  picked_pdf_ = pdf.string();
  const std::string src = page(R"JS(
    await go("#/papers", "papers");
    click("#paper-pick");
    await until(() => $("#paper-frame") || $(".error:not([hidden])"), "converted paper", 60000);
    if (!$("#paper-frame")) throw new Error($(".error:not([hidden])").textContent);
    return $("#paper-frame").src;)JS");
  EXPECT_EQ(src.rfind("\"http://127.0.0.1:", 0), 0u) << src;
  // The reader page is served from the artefact server and holds the paper's title.
  const std::string title = page(R"JS(
    const response = await fetch($("#paper-frame").src);
    const html = await response.text();
    return html.includes("Surveying Roman Roads") ? "found" : html.slice(0, 300);)JS");
  EXPECT_EQ(title, "\"found\"");
}

TEST_F(ResearchFlows, ExportTheLibraryAndRestoreItIntoAnEmptyOne) {
  vessa::lib::AppHandle app;
  auto run = [&](const std::string& name, const std::string& args) {
    vessa::lib::dispatch(name, *vessa::core::json::parse(args), app, [&](vessa::lib::Answer answer) { ASSERT_TRUE(answer) << name; });
  };
  run("create_viewpoint", R"({"content":"Roads outlive empires.","isPrivate":false})");
  run("create_flashcard", R"({"front":"Who built the via Appia?","back":"Appius Claudius","source":"manual"})");
  const auto folder = home_->path() / "export";
  picked_folder_ = folder.string();
  EXPECT_EQ(page(R"JS(
    await go("#/export", "export");
    type("#export-path", ")JS" + folder.string() + R"JS(");
    type("#export-target", "obsidian-vault");
    click("#export-run");
    await until(() => $("#export-result dl") || $(".error:not([hidden])"), "export");
    if (!$("#export-result dl")) throw new Error($(".error:not([hidden])").textContent);
    return "ok";)JS"),
            "\"ok\"");
  // Empty the library, then restore it from the export through the page.
  run("replace_viewpoints", R"({"records":[]})");
  ASSERT_EQ(count("SELECT COUNT(*) FROM viewpoints"), 0);
  EXPECT_EQ(page(R"JS(
    window.confirm = () => true;
    if (!$("#restore-path").value.startsWith(")JS" + folder.string() + R"JS(/")) throw new Error("restore path " + $("#restore-path").value);
    click("#restore-run");
    await until(() => $("#restore-result dl") || $(".error:not([hidden])"), "restore");
    if (!$("#restore-result dl")) throw new Error($(".error:not([hidden])").textContent);
    return "ok";)JS"),
            "\"ok\"");
  EXPECT_EQ(count("SELECT COUNT(*) FROM viewpoints WHERE content = 'Roads outlive empires.'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM flashcards WHERE front = 'Who built the via Appia?'"), 1);
}

TEST_F(ResearchFlows, PairAnExtension) {
  EXPECT_EQ(page(R"JS(
    await go("#/extension", "extension");
    type("#pair-extension-id", "scoutwell-test-extension");
    click("#pair-run");
    await until(() => $("#pair-result dl"), "paired");
    await until(() => $("#paired-list").textContent.includes("scoutwell-test-extension"), "listed");
    return $('#pair-result [data-key="extensionId"]').textContent;)JS"),
            "\"scoutwell-test-extension\"");
}

}  // namespace
