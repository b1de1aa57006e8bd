// The library screens in the real window, acting as a user: a capture that the bridge stores while
// the library is open survives every edit, a library of 10,000 articles pages, opens, edits and
// deletes item by item, and nothing else in the table changes.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "extension_bridge/auth.hpp"
#include "extension_bridge/server.hpp"
#include "support/app_window_fixture.hpp"
#include "viewpoint_store/database.hpp"

namespace {

namespace sql = vessa::core::sqlite;

// Opens a fresh connection per call, so a check reads what has been committed to the store instead
// of state held by an earlier query. The result is moved out because the caller takes ownership;
// the connection closes with the caller's variable.
sql::Connection open_db() {
  auto connection = vessa::viewpoint_store::local_connection(std::nullopt);
  EXPECT_TRUE(connection) << connection.error();
  return std::move(*connection);
}

// Reads the first column of the first row as text. Because the getter reads text, the callers turn
// counts into strings with COUNT(*) || ''. SQL NULL becomes "", which is also what group_concat
// yields over no rows. A failed query returns "" too, but the expectation above the return has
// then already marked the test as failed.
std::string text_of(const std::string& query) {
  auto connection = open_db();
  auto value = connection.query_row(query, {}, [](const sql::Statement& row) -> vessa::core::Result<std::string> {
    auto text = row.get_opt_text(0);
    if (!text) return vessa::core::fail(text.error());
    return text->value_or("");
  });
  EXPECT_TRUE(value) << value.error();
  return value ? *value : "";
}

// Articles "A00000" (oldest) to "A{n-1}", one second apart, written as a capture writes them.
void seed_articles(int n, const std::string& prefix = "A") {
  auto connection = open_db();
  // One transaction covers the whole batch. Without it each of the 10,000 inserts of the paging
  // test would be a commit of its own, and a failure halfway would leave part of the rows behind.
  auto transaction = sql::Transaction::begin(connection);
  ASSERT_TRUE(transaction) << transaction.error();
  // A fixed base instead of the present clock gives the same stamps on each run, so the order of
  // the seeded rows never depends on when the test runs.
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1735689600));
  for (int i = 0; i < n; ++i) {
    char id[16];
    // Five padded digits make text order equal to numeric order up to 99999: i = 42 gives
    // "A00042", which sorts before "A00100". The buffer holds the prefix, the digits and the
    // terminator, so a prefix may have at most ten characters at that width.
    std::snprintf(id, sizeof id, "%s%05d", prefix.c_str(), i);
    const std::string stamp = vessa::core::format_timestamp_z(base + std::chrono::seconds(i));
    // ?5 is bound once and used for both created_at and updated_at, so a seeded row looks never
    // edited. The version hash is a readable marker, "article-A00000" for the first row, which
    // lets a test tell whether a later save replaced it.
    auto written = connection.execute(
        "INSERT INTO local_article_captures (id, title, author_string, source_url, site_name, summary, image_keys_json, "
        "created_at, updated_at, sync_status, version_hash) VALUES (?1, ?2, NULL, ?3, 'Example News', ?4, '[]', ?5, ?5, "
        "'PENDING_PUSH', ?6)",
        {std::string(id), "Article " + std::string(id), "https://example.org/" + std::string(id),
         "Text of " + std::string(id), stamp, "article-" + std::string(id)});
    // A fatal assertion leaves this helper but not the test that called it. The transaction is
    // then not committed, and the failure is already recorded.
    ASSERT_TRUE(written) << written.error();
  }
  ASSERT_TRUE(transaction->commit());
}

// Every stored column of the rows other than those named, so that a change anywhere shows.
std::string rows_except(const std::string& ids) {
  // ids is spliced into NOT IN as it stands, so the caller passes a quoted, comma-separated list
  // such as 'A00000', 'A00001'. The ifnull calls matter: joining a NULL with || makes the whole
  // line NULL, and group_concat skips NULLs, so a row without an author would drop out of the
  // snapshot unseen. The inner ORDER BY keeps two snapshots comparable as plain strings.
  return text_of("SELECT group_concat(line, char(10)) FROM (SELECT id || '|' || title || '|' || ifnull(author_string, '') || '|' || "
                 "source_url || '|' || ifnull(site_name, '') || '|' || summary || '|' || created_at || '|' || updated_at || '|' || "
                 "sync_status || '|' || version_hash AS line FROM local_article_captures WHERE id NOT IN (" + ids + ") ORDER BY id)");
}

class LibraryItems : public vessa::testing::AppWindowTest {
 protected:
  // The base class tears down first, then the rows are removed through a new connection. Rows left
  // behind would upset later tests, which compare exact totals such as 9999 and exact lists of
  // titles.
  void TearDown() override {
    AppWindowTest::TearDown();
    // Each test starts from an empty library.
    auto connection = open_db();
    // No WHERE clause, so the whole table is emptied, including rows that the window or the bridge
    // added under ids the test never chose.
    for (const char* table : {"local_article_captures", "annotations", "viewpoints", "extension_clips"})
      EXPECT_TRUE(connection.execute(std::string("DELETE FROM ") + table));
  }
};

// Runs in three stages on one open window: a capture arrives behind the list's back, the user
// edits, adds and deletes from that list, and finally a row vanishes while its editor is open.
// Snapshots of the untouched rows before and after the edits prove that a save writes its own item
// and does not put back an old copy of the list.
TEST_F(LibraryItems, ACaptureStoredWhileTheLibraryIsOpenSurvivesAnEditANewItemAndADelete) {
  seed_articles(3);
  // page() runs the script in the window and hands back its result as JSON text. That is why a
  // returned string is expected inside escaped quotes, while a returned boolean elsewhere is the
  // bare word true.
  EXPECT_EQ(page(R"JS(
    await go("#/library/articles", "library");
    await until(() => document.querySelectorAll(".list-body .record").length === 3, "three articles");
    return "ok";)JS"),
            "\"ok\"");

  // The browser extension captures a page through the real bridge while the list is on screen.
  ::setenv("VESSA_EXTENSION_BRIDGE_PORT", "0", 1);
  // The port variable has to be set before this call. Port 0 lets the system choose a free port,
  // so the request below asks bridge_port() for the real number instead of assuming one.
  ASSERT_TRUE(vessa::extension_bridge::ensure_extension_bridge_server());
  // Pairing yields the extension id and the token that the capture request must carry in its
  // headers, so it comes before the request is built.
  auto paired = vessa::extension_bridge::authorize_extension_impl("ext-library-test");
  ASSERT_TRUE(paired) << paired.error();
  vessa::core::http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(vessa::extension_bridge::bridge_port()) + "/api/article-capture";
  request.headers = {{"X-Extension-Id", paired->extension_id}, {"X-Local-Token", paired->token}, {"Content-Type", "application/json"}};
  request.body = vessa::core::json::write_compact(vessa::core::OrderedJson{
      {"url", "https://example.org/lighthouses"}, {"articleTitle", "Lighthouse keepers"},
      {"mainContentHtmlBase64", vessa::core::base64_encode("<h1>Lighthouse keepers</h1><p>They logged every storm.</p>")}});
  auto reply = vessa::core::http::send(request);
  ASSERT_TRUE(reply) << reply.error();
  // The reply body is printed on failure, since the status alone would not tell why the bridge
  // turned the capture down.
  ASSERT_EQ(reply->status, 200) << reply->body;
  // The bridge chooses the id of the stored article, so it is read from the reply and used later
  // to find exactly this row.
  const std::string captured = vessa::core::json::parse(reply->body)->at("articleId").get<std::string>();
  // Taken after the capture and before the edits. It leaves out the two rows about to be changed,
  // so it covers the captured article and A00002, the two that must come through unaltered.
  const std::string untouched = rows_except("'A00000', 'A00001'");

  // Edit one article, add one, delete another, all from the list the window read before the capture.
  EXPECT_EQ(page(R"JS(
    window.confirm = () => true;
    click('.list-body .record[data-id="A00000"] [data-action="edit"]');
    await until(() => $("#record-editor"), "editor");
    type('#record-editor [name="title"]', "Article A00000, revised");
    click("#record-save");
    await until(() => $('.list-body .record[data-id="A00000"]'), "the list again");
    click("#library-new");
    await until(() => $("#record-editor"), "new editor");
    type('#record-editor [name="title"]', "Harbour pilots");
    type('#record-editor [name="sourceUrl"]', "https://example.org/pilots");
    click("#record-save");
    await until(() => [...document.querySelectorAll(".list-body .record-title")].some((a) => a.textContent === "Harbour pilots"), "new item listed");
    click('.list-body .record[data-id="A00001"] [data-action="delete"]');
    await until(() => !$('.list-body .record[data-id="A00001"]'), "deleted");
    return [...document.querySelectorAll(".list-body .record-title")].map((a) => a.textContent).join("|");)JS"),
            "\"Harbour pilots|Lighthouse keepers|Article A00002|Article A00000, revised\"");

  // The title list checked just before shows the captured article in the window; this confirms the
  // row under its own id. That list also shows the order: the new item comes first and the edited
  // A00000 stays last, so an edit does not move an item to the top.
  EXPECT_EQ(text_of("SELECT title FROM local_article_captures WHERE id = '" + captured + "'"), "Lighthouse keepers");
  EXPECT_EQ(text_of("SELECT title || '|' || sync_status FROM local_article_captures WHERE id = 'A00000'"),
            "Article A00000, revised|PENDING_PUSH");
  // The seed wrote "article-A00000" here, so any other value shows that the edit renewed the hash
  // along with the title.
  EXPECT_NE(text_of("SELECT version_hash FROM local_article_captures WHERE id = 'A00000'"), "article-A00000");
  // Count and states are read together so that a double save shows: two rows would give
  // "2|PENDING_PUSH,PENDING_PUSH" instead of "1|PENDING_PUSH".
  EXPECT_EQ(text_of("SELECT COUNT(*) || '|' || group_concat(sync_status) FROM local_article_captures WHERE title = 'Harbour pilots'"),
            "1|PENDING_PUSH");
  EXPECT_EQ(text_of("SELECT COUNT(*) || '' FROM local_article_captures WHERE id = 'A00001'"), "0");
  // The capture and the third article are exactly as they were.
  const std::string created = text_of("SELECT id FROM local_article_captures WHERE title = 'Harbour pilots'");
  // The new item did not exist when the first snapshot was taken, so its id has to be excluded as
  // well before the two strings can be equal.
  EXPECT_EQ(rows_except("'A00000', 'A00001', '" + created + "'"), untouched);

  // An item deleted elsewhere while its editor is open is not written back; the user is told.
  EXPECT_EQ(page(R"JS(
    click('.list-body .record[data-id="A00002"] [data-action="edit"]');
    await until(() => $("#record-editor"), "editor");
    return "open";)JS"),
            "\"open\"");
  // Deletes the row directly in the database, past the window, so the open editor still holds an
  // item that is gone when it is saved.
  ASSERT_TRUE(open_db().execute("DELETE FROM local_article_captures WHERE id = 'A00002'"));
  EXPECT_EQ(page(R"JS(
    type('#record-editor [name="title"]', "Edited after the delete");
    click("#record-save");
    await until(() => $("#record-editor .error:not([hidden])"), "message");
    return $("#record-editor .error").textContent;)JS"),
            "\"这个条目已不存在，可能已在别处删除。\"");
  // Looks by id and by title, because a wrong save could show up either way: the old row restored
  // under A00002, or the edited text stored as a new item under another id.
  EXPECT_EQ(text_of("SELECT COUNT(*) || '' FROM local_article_captures WHERE id = 'A00002' OR title = 'Edited after the delete'"), "0");
}

// Newest come first, 50 to a page, so page one holds A09999 to A09950 and page two starts at
// A09949. Deleting A09930 from page two pulls A09899 up into it, and the pager goes from 10000 to
// 9999 items while still showing positions 51 to 100. The way back from the record view must land
// on page two again.
TEST_F(LibraryItems, ATenThousandArticleLibraryPagesOpensEditsAndDeletesItemByItem) {
  seed_articles(10000);
  // Leaves out the two rows the script touches; the remaining 9,998 are compared in one string at
  // the end.
  const std::string before = rows_except("'A09940', 'A09930'");
  // Page 2 holds A09949 .. A09900: older than any list command answers.
  EXPECT_EQ(page(R"JS(
    window.confirm = () => true;
    await go("#/library/articles", "library");
    await until(() => $(".list-body .pager"), "pager");
    const first = $(".list-body .pager-text").textContent;
    click('.list-body .pager [data-action="next"]');
    await until(() => $('.list-body .record[data-id="A09949"]'), "page two");
    click('.list-body .record[data-id="A09930"] [data-action="delete"]');
    await until(() => !$('.list-body .record[data-id="A09930"]') && $('.list-body .record[data-id="A09899"]'), "deleted, page refilled");
    click('.list-body .record[data-id="A09940"] .record-title');
    await until(() => document.body.dataset.screenReady === "library" && $("#record-text p"), "record view");
    const facts = [...document.querySelectorAll(".record-head dt")].map((d) => d.textContent).join(",");
    const text = $("#record-text").textContent;
    click("#record-back");
    await until(() => document.body.dataset.screenReady === "library" && $('.list-body .record[data-id="A09940"]'), "back on page two");
    click('.list-body .record[data-id="A09940"] [data-action="edit"]');
    await until(() => $("#record-editor"), "editor");
    type('#record-editor [name="summary"]', "A revised text");
    click("#record-save");
    await until(() => $('.list-body .record[data-id="A09940"]'), "saved");
    return first + "|" + $(".list-body .pager-text").textContent + "|" + facts + "|" + text;)JS"),
            "\"第 1–50 条，共 10000 条|第 51–100 条，共 9999 条|站点,来源地址,更新于|Text of A09940\"");
  // The editor was opened to change the summary alone, so the title is read with it to show that
  // the other field was saved back as it was.
  EXPECT_EQ(text_of("SELECT summary || '|' || title FROM local_article_captures WHERE id = 'A09940'"), "A revised text|Article A09940");
  EXPECT_EQ(text_of("SELECT COUNT(*) || '' FROM local_article_captures"), "9999");
  EXPECT_EQ(rows_except("'A09940', 'A09930'"), before);

  // The oldest article opens by its address; one that is gone says so.
  EXPECT_EQ(page(R"JS(
    await go("#/library/articles/A00000", "library");
    await until(() => $("#record-text p"), "oldest record");
    const oldest = $("#record-text").textContent;
    await go("#/library/articles/A09930", "library");
    await until(() => $("#record-gone"), "gone message");
    return oldest + "|" + $("#record-gone").textContent;)JS"),
            "\"Text of A00000|这个条目已不存在，可能已在别处删除。\"");
}

// Adds two annotations and one viewpoint, then edits the second annotation, deletes the first and
// edits the viewpoint. Having two annotations is what shows that an action hits the row it was
// clicked on and not its neighbour.
TEST_F(LibraryItems, AnnotationsAndViewpointsAreEditedAndDeletedOneByOne) {
  seed_articles(1);
  EXPECT_EQ(page(R"JS(
    window.confirm = () => true;
    await go("#/library/articles/A00000", "library");
    await until(() => $("#annotation-form") && $("#viewpoint-form"), "record view");
    for (const note of ["first note", "second note"]) {
      type('#annotation-form [name="selectedText"]', "passage");
      type('#annotation-form [name="note"]', note);
      click("#annotation-add");
      await until(() => [...document.querySelectorAll("#annotation-list .note p")].some((p) => p.textContent === note), note);
    }
    type('#viewpoint-form [name="content"]', "a view");
    click("#viewpoint-add");
    await until(() => $("#viewpoint-list .note p"), "viewpoint");
    const second = [...document.querySelectorAll("#annotation-list .note")].find((li) => li.querySelector("p").textContent === "second note");
    second.querySelector('[data-action="edit-note"]').click();
    await until(() => $("#annotation-list .note-editor"), "note editor");
    type('#annotation-list .note-editor [name="note"]', "second note, revised");
    $('#annotation-list .note-editor [data-action="save-note"]').click();
    await until(() => [...document.querySelectorAll("#annotation-list .note p")].some((p) => p.textContent === "second note, revised"), "revised");
    const first = [...document.querySelectorAll("#annotation-list .note")].find((li) => li.querySelector("p").textContent === "first note");
    first.querySelector('[data-action="delete-note"]').click();
    await until(() => document.querySelectorAll("#annotation-list .note").length === 1, "one annotation left");
    $('#viewpoint-list [data-action="edit-note"]').click();
    await until(() => $("#viewpoint-list .note-editor"), "viewpoint editor");
    type('#viewpoint-list .note-editor [name="content"]', "a better view");
    $('#viewpoint-list .note-editor [data-action="save-note"]').click();
    await until(() => $("#viewpoint-list .note p") && $("#viewpoint-list .note p").textContent === "a better view", "viewpoint revised");
    return "ok";)JS"),
            "\"ok\"");
  // With one row left, group_concat returns just its text. A surviving first note would add a
  // comma and a second value, so this checks the edit and the delete together.
  EXPECT_EQ(text_of("SELECT group_concat(content) FROM annotations"), "second note, revised");
  EXPECT_EQ(text_of("SELECT group_concat(content) FROM viewpoints"), "a better view");
  // The search index follows each change.
  EXPECT_EQ(text_of("SELECT COUNT(*) || '' FROM rag_annotations_fts"), "1");
  // Two adds, one edit and one delete must leave one embedding. A count of 2 would mean that the
  // deleted note kept its entry, or that the revised one gained a second entry beside the old.
  EXPECT_EQ(text_of("SELECT COUNT(*) || '' FROM rag_embeddings WHERE kind = 'ANNOTATION'"), "1");
}

}  // namespace
