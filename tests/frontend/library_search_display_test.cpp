// Search, papers and clips in the real window, acting as a user: a word that only a workspace note
// holds finds that note first among 1,000 library items, neighbours by meaning stand apart, converted
// papers are listed and open with a click, a clip's annotation target is picked from the library, and
// the Chinese window at its minimum size shows no raw codes and no overflow.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "lib/dispatch.hpp"
#include "paper_engine/store.hpp"
#include "support/app_window_fixture.hpp"
#include "support/gui_harness.hpp"
#include "support/temp_dir.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/clips.hpp"

namespace {

namespace sql = vessa::core::sqlite;
namespace fs = std::filesystem;

sql::Connection open_db() {
  auto connection = vessa::viewpoint_store::local_connection(std::nullopt);
  EXPECT_TRUE(connection) << connection.error();
  return std::move(*connection);
}

// Runs a backend command directly, without the window. The callback writes into a local by
// reference and the value is returned right after dispatch, so this helper suits commands that
// answer before dispatch returns. The answer is dumped and parsed again to turn it into the plain
// Json type. An error answer fails the test and leaves a null result.
vessa::core::Json command(const std::string& name, const std::string& args) {
  vessa::core::Json out;
  vessa::lib::dispatch(name, *vessa::core::json::parse(args), vessa::lib::AppHandle{}, [&](vessa::lib::Answer answer) {
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error().dump());
    if (answer) out = vessa::core::Json::parse(answer->dump());
  });
  return out;
}

// Viewpoints as create_viewpoint stores them, one second apart.
void seed_viewpoints(int n, const std::string& (*content)(int)) {
  // The text comes from a function taking the row number, so a test decides what the library is
  // filled with while ids, stamps and hashes stay uniform.
  auto connection = open_db();
  auto transaction = sql::Transaction::begin(connection);
  ASSERT_TRUE(transaction) << transaction.error();
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1735689600));
  for (int i = 0; i < n; ++i) {
    // Starting at 100000 keeps the ids at six digits without padding: the first is "V100000" and
    // the thousandth "V100999", so they sort as text in the order they were made.
    const std::string id = "V" + std::to_string(100000 + i);
    // One second per row gives distinct stamps, so no two seeded viewpoints tie when ordered by
    // time.
    const std::string stamp = vessa::core::format_timestamp_z(base + std::chrono::seconds(i));
    auto written = connection.execute(
        "INSERT INTO viewpoints (id, content, source_type, source_id, citations_json, is_private, created_at, updated_at, "
        "sync_status, version_hash) VALUES (?1, ?2, NULL, NULL, '[]', 0, ?3, ?3, 'PENDING_PUSH', ?4)",
        {id, content(i), stamp, "vp-" + id});
    ASSERT_TRUE(written) << written.error();
  }
  ASSERT_TRUE(transaction->commit());
}

// Returns a reference to one static string, which outlives the call but is overwritten by the next
// one; read it before asking for another note. road_note(7) reads "Viewpoint 7: the legions paved
// the road" and so on. The searched word appears in none of these texts.
const std::string& road_note(int i) {
  static std::string text;
  text = "Viewpoint " + std::to_string(i) + ": the legions paved the road with gravel, sand and stone slabs";
  return text;
}

// Raw codes that must not reach a Chinese page.
constexpr const char* kRawCodes =
    R"(/\b(VIEWPOINT|ANNOTATION|EXTENSION_CLIP|LOCAL_PAPER|LOCAL_BOOK|WORKSPACE_FILE|PENDING_PUSH|SYNCED|native-table|builtin)\b|Local Viewpoint|Extension Clip/)";

class LibrarySearch : public vessa::testing::AppWindowTest {};

// Two searches against the same data. "zymurgy" stands in one workspace note and must bring that
// note as the single hit with no related block. The Chinese query matches no text exactly, so it
// must leave the hits empty and show its neighbour under the related heading.
TEST_F(LibrarySearch, AWordOnlyAWorkspaceNoteHoldsFindsItFirstAmongAThousandItemsAndNeighboursStandApart) {
  seed_viewpoints(1000, road_note);
  const fs::path vault = home_->path() / "brewing-vault";
  // The front matter title "Brewing log" differs from the heading "Brewing" on purpose of the
  // check: the hit must carry the former. The searched word appears in the body alone, so the
  // title cannot be what matched.
  vessa::testing::write_text(vault / "brew.md", "---\ntitle: Brewing log\n---\n# Brewing\n\nThe zymurgy of sour ales needs patience.\n");
  auto made = command("desktop_create_workspace", vessa::core::json::write_compact(vessa::core::OrderedJson{
                                                      {"input", {{"name", "Brewing"}, {"rootPath", vault.string()}}}}));
  // The scan needs the id that creating the workspace returned, and it must run before the page
  // searches, since it is the step that reads the vault's files.
  command("desktop_scan_workspace", vessa::core::json::write_compact(vessa::core::OrderedJson{{"id", made.at("id")}}));
  // The stored text differs from the query typed later by one character in the middle, 的. The
  // query is therefore not a substring of it, which is what separates a neighbour by meaning from
  // a word match.
  command("create_viewpoint", R"({"content":"注意力的机制","isPrivate":false})");

  // The script is joined from three pieces so that the shared pattern lands in it as a regular
  // expression literal, run on the visible text. It yields the first raw code found, or "none". In
  // the expected string the last three fields are the related snippet, the number of exact hits,
  // 0, and that result.
  EXPECT_EQ(page(std::string(R"JS(
    await go("#/search", "search");
    const scopes = [...$("#search-scope").options].map((o) => o.value).join(",");
    type("#search-query", "zymurgy");
    click("#search-go");
    await until(() => $("#search-hits .hit"), "hits");
    const first = $("#search-hits .hit");
    const found = [first.dataset.kind, first.querySelector(".record-title").textContent, first.querySelector(".hit-kind").textContent,
      document.querySelectorAll("#search-hits .hit").length, $("#search-related").hidden].join("|");
    type("#search-query", "注意力机制");
    click("#search-go");
    await until(() => !$("#search-related").hidden, "related");
    const related = [...document.querySelectorAll("#search-related .hit")].map((h) => h.querySelector(".snippet").textContent).join(",");
    const matches = document.querySelectorAll("#search-hits .hit").length;
    const raw = )JS") + kRawCodes + R"JS(.exec($("#content").innerText);
    return [scopes, found, related, matches, raw ? raw[0] : "none"].join("|");)JS"),
            "\",library,workspaces,current-workspace|WORKSPACE_FILE|Brewing log|工作区文件|1|true|注意力的机制|0|none\"");

  // The page's own scope filter: library only leaves the note out.
  EXPECT_EQ(page(R"JS(
    type("#search-query", "zymurgy");
    type("#search-scope", "library");
    click("#search-go");
    await until(() => $("#search-hits .empty"), "no library hit");
    return $("#search-hits").textContent;)JS"),
            "\"没有找到结果\"");
}

// Builds a converted paper by hand in the store's folder layout, opens it from the list, then
// removes its folder behind the page's back and clicks again. The second click must end in a
// message and a corrected list, not in a reader.
TEST_F(LibrarySearch, ConvertedPapersAreListedOpenWithAClickAndAGoneOneSaysSo) {
  // The folder name serves as the paper's key: it comes back as data-key in the list, in the line
  // under the title and in the reader's address.
  const fs::path dir = vessa::paper_engine::store::root() / "papers" / "lpdf_listed";
  vessa::testing::write_text(dir / "source.html", "<html><body><h1>A Stored Paper</h1></body></html>");
  vessa::testing::write_text(dir / "blocks.json", "[]");
  vessa::testing::write_text(dir / "structure.json", "{}");
  // These values feed the line under the title: 3 pages and the builtin engine appear as "3 页" and
  // "内置转换器". The stored word "builtin" is among the raw codes the page must not show.
  vessa::testing::write_text(dir / "meta.json",
                             R"({"title":"A Stored Paper","pages":3,"language":"en","engine":"builtin","warnings":[],"source":null,"bilingualLang":null})");
  // The parse job's leftovers are no papers.
  vessa::testing::write_text(vessa::paper_engine::store::root() / "papers" / ".staging-job1" / "meta.json", "{}");
  EXPECT_EQ(page(std::string(R"JS(
    await go("#/papers", "papers");
    await until(() => $('#paper-list .record[data-key="lpdf_listed"]'), "listed paper");
    const item = $('#paper-list .record[data-key="lpdf_listed"]');
    const shown = item.querySelector(".record-title").textContent + "|" + item.querySelector(".small").textContent.split(" · ").slice(0, 3).join(" · ");
    const raw = )JS") + kRawCodes + R"JS(.exec($("#content").innerText);
    item.querySelector('[data-action="open-paper"]').click();
    await until(() => $("#paper-frame"), "reader");
    return shown + "|" + $("#paper-frame").src.split("?")[0].endsWith("/paper/lpdf_listed/source.html") + "|" + (raw ? raw[0] : "none");)JS"),
            "\"A Stored Paper|lpdf_listed · 3 页 · 内置转换器|true|none\"");

  // The list on screen was read before this removal, so its row is still there to be clicked.
  fs::remove_all(dir);
  // Waits for the message first and then for the row to go, so both effects of the one click are
  // checked. The reader frame must be absent as well.
  EXPECT_EQ(page(R"JS(
    $('#paper-list .record[data-key="lpdf_listed"] [data-action="open-paper"]').click();
    await until(() => $(".error:not([hidden])"), "message");
    await until(() => !$('#paper-list .record[data-key="lpdf_listed"]'), "list follows the store");
    return $(".error:not([hidden])").textContent + "|" + !$("#paper-frame");)JS"),
            "\"论文库中已没有这篇论文（lpdf_listed），可能已被移除。请重新选择 PDF 转换。|true\"");
}

// Follows a clip from pending to converted, with the annotation placed on an article that the
// unfiltered picker does not list. The status is read before and after, and the database shows
// which article received it.
TEST_F(LibrarySearch, AClipIsAnnotatedOnAnItemPickedFromTheLibrary) {
  auto connection = open_db();
  // Row 0 is the oldest and the one with the searched title. Sixty rows against a picker of 50
  // leave ART100 to ART109 out at first, so ART100 can be reached through the filter but not by
  // scrolling the list.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(connection.execute(
        "INSERT INTO local_article_captures (id, title, source_url, summary, image_keys_json, created_at, updated_at, "
        "sync_status, version_hash) VALUES (?1, ?2, '', '', '[]', ?3, ?3, 'PENDING_PUSH', 'article-x')",
        {"ART" + std::to_string(100 + i), i == 0 ? std::string("Aqueducts of Nîmes") : "Article " + std::to_string(i),
         vessa::core::format_timestamp_z(std::chrono::system_clock::time_point(std::chrono::seconds(1735689600 + i)))}));
  }
  // The clip is stored through the library's own function, which wants a database object built on
  // a path, while the articles above went in over a plain connection. Both start from the same
  // std::nullopt location.
  const auto db = *vessa::viewpoint_store::resolve_database_path(std::nullopt);
  auto clip = vessa::viewpoint_store::domain::create_extension_clip(vessa::viewpoint_store::Database(db), {"ext", std::string("https://example.org/nimes"),
                                                                       std::string("Nîmes"), std::string("The Pont du Gard"),
                                                                       std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(clip) << clip.error();
  // The oldest article is not among the newest 50: it is found by its title.
  EXPECT_EQ(page(std::string(R"JS(
    await go("#/clips", "clips");
    await until(() => $(".clip"), "clip");
    const before = $(".clip .clip-status").textContent;
    click('.clip [data-action="to-annotation"]');
    await until(() => $(".clip .target-item option"), "targets");
    const listed = document.querySelectorAll(".clip .target-item option").length;
    type('.clip [name="targetFilter"]', "Nîmes");
    await until(() => document.querySelectorAll(".clip .target-item option").length === 1, "filtered");
    click('.clip [data-action="annotate-target"]');
    await until(() => $(".clip .clip-status").dataset.status === "SYNCED", "promoted");
    const raw = )JS") + kRawCodes + R"JS(.exec($("#content").innerText);
    return [before, listed, $(".clip .clip-status").textContent, raw ? raw[0] : "none"].join("|");)JS"),
            "\"待处理|50|已转换|none\"");
  // Type and id are joined in SQL so that one text value shows both. The filter had narrowed the
  // choice to a single option, so the id must be that of row 0.
  auto target = connection.query_row("SELECT target_type || '|' || target_id FROM annotations", {},
                                     [](const sql::Statement& row) { return row.get_text(0); });
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(*target, "article|ART100");
}

// Fills the library with long titles and a long address, then measures each screen at 1180 by 760.
// Long content is the point: short rows would fit even if the layout could not shrink or wrap.
TEST_F(LibrarySearch, AtTheMinimumSizeTheScreensFitTheWindow) {
  GtkWindow* window = shell_->window();
  gtk_window_resize(window, 1180, 760);
  int width = 0, height = 0;
  // A resize is a request that takes effect while the main loop runs, so the loop is pumped until
  // GTK reports the new size. Measuring sooner would test the old, larger layout.
  ASSERT_TRUE(vessa::testing::pump_until([&] {
    gtk_window_get_size(window, &width, &height);
    return width == 1180 && height == 760;
  })) << width << "x" << height;
  command("create_viewpoint", R"({"content":"A viewpoint with a rather long text about the surveying of Roman roads across the provinces","isPrivate":false})");
  command("window_create_library_item", R"({"kind":"articles","fields":{"title":"The surveying of Roman roads across the provinces of the empire, with notes on milestones, groma alignments and the legions that built them","siteName":"Example News","authorString":"A. Historian"}})");
  command("window_create_library_item", R"({"kind":"papers","fields":{"title":"Straightness of Roman roads: a quantitative survey","authors":["A. Surveyor","B. Mapper"],"year":2024}})");
  const auto db = *vessa::viewpoint_store::resolve_database_path(std::nullopt);
  // The address has no spaces, so it offers few places to break and shows whether the clip card
  // wraps or clips an overlong line.
  ASSERT_TRUE(vessa::viewpoint_store::domain::create_extension_clip(vessa::viewpoint_store::Database(db), {"ext", std::string("https://example.org/a/very/long/address/of/a/page/about/roman/roads/and/their/surveyors/that/goes/on"),
                                                                       std::string("Roman roads"), std::string("The groma was the surveyor's tool."),
                                                                       std::nullopt, std::nullopt, std::nullopt}));
  // Every screen of this area: nothing wider than the content pane, no action row over a title.
  const std::string check = R"JS(
    const pane = $("#content");
    const over = [...pane.querySelectorAll("*")].filter((e) => e.getBoundingClientRect().right > pane.getBoundingClientRect().right + 1
      && getComputedStyle(e).position !== "absolute" && e.offsetParent !== null);
    const hit = [...pane.querySelectorAll(".record, .hit")].filter((r) => {
      const t = r.querySelector(".record-title"), a = r.querySelector(".row-actions");
      if (!t || !a) return false;
      const x = t.getBoundingClientRect(), y = a.getBoundingClientRect();
      return x.right > y.left + 1 && y.right > x.left + 1 && x.bottom > y.top + 1 && y.bottom > x.top + 1;
    });
    return (pane.scrollWidth <= pane.clientWidth + 1 ? "fits" : "overflows") + ":" + over.length + ":" + hit.length;)JS";
  // Each hash is paired with the screen name that go() waits for. The two library lists share one
  // name, so the name alone does not tell them apart.
  const std::pair<const char*, const char*> screens[] = {
      {"#/library/articles", "library"}, {"#/library/papers", "library"}, {"#/search/viewpoint", "search"},
      {"#/papers", "papers"}, {"#/clips", "clips"}};
  for (const auto& [hash, screen] : screens) {
    // The pause gives late content time to arrive before measuring. "fits:0:0" means that the pane
    // does not scroll sideways, no element in normal flow passes its right edge and no action row
    // covers a title. One pixel of slack absorbs rounding: a title ending at 300.5 beside actions
    // starting at 300 is no overlap.
    EXPECT_EQ(page(std::string("await go('") + hash + "', '" + screen + "'); await sleep(300);" + check), "\"fits:0:0\"") << hash;
  }
}

}  // namespace
