// The research side of a new user's first session in the real window: a folder registered with the
// folder picker and read, a PDF converted and read, the library exported and restored, an extension
// paired. Every step goes through the page; results are checked in the page and on disk.
#include <cairo-pdf.h>
#include <cairo.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "lib/dispatch.hpp"
#include "paper_engine/scan_maker.hpp"
#include "platform/gui/window_shell.hpp"
#include "support/app_window_fixture.hpp"
#include "support/gui_harness.hpp"
#include "support/temp_dir.hpp"
#include "viewpoint_store/database.hpp"

namespace gui = vessa::platform::gui;
using vessa::testing::evaluate_sync;
using vessa::testing::pump_until;

namespace {

// A two-page paper with a title, a numbered section and body text, drawn with cairo.
void write_paper(const std::filesystem::path& file) {
  // PDF surfaces are measured in points, 72 to the inch, so this is a page of 8.5 by 11 inches and
  // the x of 72 below is a one-inch margin.
  cairo_surface_t* surface = cairo_pdf_surface_create(file.c_str(), 612, 792);
  cairo_t* cr = cairo_create(surface);
  // Weight and size set the parts apart: the title is bold 20, the section heading bold 14 and the
  // body normal 10.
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
  // y is the baseline of each line, so the three lines sit at 165, 179 and 193.
  double y = 165;
  for (const char* line : lines) {
    cairo_move_to(cr, 72, y);
    cairo_show_text(cr, line);
    y += 14;
  }
  // Ends the first page. The font set on cr stays in force, so the second page is drawn in the
  // normal 10-point face without setting it again.
  cairo_show_page(cr);
  cairo_move_to(cr, 72, 90);
  cairo_show_text(cr, "The second page continues the argument about alignments and milestones.");
  cairo_show_page(cr);
  cairo_destroy(cr);
  // Dropping the last reference finishes the surface and writes the end of the PDF. Callers read
  // the file as soon as this function returns, so cr, which holds a reference of its own, has to
  // be released first.
  cairo_surface_destroy(surface);
}

// Tests set picked_folder_ or picked_pdf_ before the page script clicks a pick button; the
// fixture's picker then has its answer ready and no dialog needs handling.
class ResearchFlows : public vessa::testing::AppWindowTest {};

// Goes from the folder picker to the text of one file, using the page alone, and then confirms the
// scan in the database.
TEST_F(ResearchFlows, RegisterAFolderScanItAndReadAFile) {
  const auto vault = home_->path() / "vault";
  vessa::testing::write_text(vault / "notes" / "aqueducts.md", "---\ntitle: Aqueducts\n---\n# Aqueducts\n\nGravity carried the water of Rome.\n");
  picked_folder_ = vault.string();
  // Each click waits for the result of the one before: creating the workspace before rootPath is
  // filled in would submit an empty folder. The script returns "read" only if the form has gone,
  // which shows that the reader took the place of the list.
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
  // The path is stored relative to the picked folder, and the row must not be marked as deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_files WHERE relative_path = 'notes/aqueducts.md' AND index_status != 'deleted'"), 1);
}

// Converts a PDF that has real text, then fetches the reader page to see that the title came
// through.
TEST_F(ResearchFlows, ConvertAPdfAndReadIt) {
  const auto pdf = home_->path() / "surveying.pdf";
  write_paper(pdf);
  picked_pdf_ = pdf.string();
  // Waits for the frame or an error, whichever appears first. A failed conversion then throws the
  // page's own message instead of running into the time limit.
  const std::string src = page(R"JS(
    await go("#/papers", "papers");
    click("#paper-pick");
    await until(() => $("#paper-frame") || $(".error:not([hidden])"), "converted paper", 60000);
    if (!$("#paper-frame")) throw new Error($(".error:not([hidden])").textContent);
    return $("#paper-frame").src;)JS");
  // The script's result arrives as JSON, so the string starts with a quotation mark. The port is
  // left out of the comparison.
  EXPECT_EQ(src.rfind("\"http://127.0.0.1:", 0), 0u) << src;
  // The reader page is served from the artefact server and holds the paper's title.
  const std::string title = page(R"JS(
    const response = await fetch($("#paper-frame").src);
    const html = await response.text();
    return html.includes("Surveying Roman Roads") ? "found" : html.slice(0, 300);)JS");
  // If the title is absent the script returns the first 300 characters of the page, so the failure
  // message shows what was served.
  EXPECT_EQ(title, "\"found\"");
}

// A paper that is only page images: the reader shows the words recognised on them.
TEST_F(ResearchFlows, ConvertAScannedPdfAndReadItsText) {
  const auto text_layer = home_->path() / "surveying.pdf";
  write_paper(text_layer);
  // Opened in binary mode because a PDF is not text and its bytes must reach the scan maker
  // unchanged.
  std::ifstream in(text_layer, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto pdf = home_->path() / "surveying-scan.pdf";
  // Builds the image-only version from the same paper, so the words expected below are known. An
  // empty result ends the test before the picker is pointed at the file.
  ASSERT_FALSE(paper_test::scanned(bytes, pdf, 300).empty());
  picked_pdf_ = pdf.string();
  // Drops the markup and folds runs of white space into one space, so a phrase split over two
  // lines still matches. The phrases come from the title, the body and the second page. The script
  // returns the ones that are missing, joined by commas, or "all" when none is.
  EXPECT_EQ(page(R"JS(
    await go("#/papers", "papers");
    click("#paper-pick");
    await until(() => $("#paper-frame") || $(".error:not([hidden])"), "converted paper", 120000);
    if (!$("#paper-frame")) throw new Error($(".error:not([hidden])").textContent);
    const html = await (await fetch($("#paper-frame").src)).text();
    const text = new DOMParser().parseFromString(html, "text/html").body.textContent.replace(/\s+/g, " ");
    return ["Surveying Roman Roads", "straight alignments", "milestones"].filter((w) => !text.includes(w)).join(",") || "all";)JS"),
            "\"all\"");
}

// Seeds a viewpoint and a flashcard, exports them through the page, removes the viewpoints and
// restores from the same screen. The steps share one page, so the restore relies on what the
// export left in its form.
TEST_F(ResearchFlows, ExportTheLibraryAndRestoreItIntoAnEmptyOne) {
  vessa::lib::AppHandle app;
  // Sends a command straight to the backend, without the page. ASSERT_TRUE leaves only the
  // callback, so a failed command is reported but the test goes on.
  auto run = [&](const std::string& name, const std::string& args) {
    vessa::lib::dispatch(name, *vessa::core::json::parse(args), app, [&](vessa::lib::Answer answer) { ASSERT_TRUE(answer) << name; });
  };
  run("create_viewpoint", R"({"content":"Roads outlive empires.","isPrivate":false})");
  run("create_flashcard", R"({"front":"Who built the via Appia?","back":"Appius Claudius","source":"manual"})");
  const auto folder = home_->path() / "export";
  picked_folder_ = folder.string();
  // The raw string is closed and reopened around the folder path, which ends up inside a
  // JavaScript string literal.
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
  // Makes sure the table is really empty, so that the viewpoint found at the end can only have
  // come from the restore.
  ASSERT_EQ(count("SELECT COUNT(*) FROM viewpoints"), 0);
  // confirm is replaced so that a confirmation prompt cannot hold up the script. The restore path
  // is not typed in: it must already point below the export folder, filled in after the export.
  EXPECT_EQ(page(R"JS(
    window.confirm = () => true;
    if (!$("#restore-path").value.startsWith(")JS" + folder.string() + R"JS(/")) throw new Error("restore path " + $("#restore-path").value);
    click("#restore-run");
    await until(() => $("#restore-result dl") || $(".error:not([hidden])"), "restore");
    if (!$("#restore-result dl")) throw new Error($(".error:not([hidden])").textContent);
    return "ok";)JS"),
            "\"ok\"");
  EXPECT_EQ(count("SELECT COUNT(*) FROM viewpoints WHERE content = 'Roads outlive empires.'"), 1);
  // Only viewpoints were cleared, so this card was still there during the restore. A count of 1
  // shows that restoring did not add a second copy.
  EXPECT_EQ(count("SELECT COUNT(*) FROM flashcards WHERE front = 'Who built the via Appia?'"), 1);
}

// Waits for the pairing result and then for the list of paired extensions, since the two parts of
// the page need not be updated together.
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
