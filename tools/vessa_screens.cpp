// Seeds a realistic library in the current HOME and saves a picture of every screen of the window at
// its minimum size, in both languages and both themes (NAME-zh-light.png, NAME-en-dark.png, ...);
// scripts/screenshots.sh runs it under Xvfb with a throw-away HOME.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "lib/dispatch.hpp"
#include "paper_engine/store.hpp"
#include "paper_engine/worker.hpp"
#include "platform/gui/window_shell.hpp"
#include "viewpoint_store/database.hpp"
#include "scheduler/feed_scheduler.hpp"
#include "scheduler/subscriptions.hpp"
#include "viewpoint_store/domain/library/clips.hpp"

namespace gui = vessa::platform::gui;
namespace json = vessa::core::json;

namespace {

// Global because evaluate, snapshot and the window's own command handler all reach it. It is null
// while the library is seeded: main creates it afterwards and resets it before leaving.
std::unique_ptr<gui::WindowShell> shell;

// Runs the GTK main loop by hand until done() holds, and returns false once the time is up. The
// condition is tested before the deadline, so one that already holds succeeds without a single
// iteration. done() may itself pump the loop, as evaluate does, so a call can last longer than its
// own limit.
bool pump_until(const std::function<bool()>& done, int seconds = 20) {
  // Both values are in microseconds: the default of 20 seconds adds 20,000,000 to the clock. The
  // monotonic clock does not jump when the system time is changed.
  const auto deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    // FALSE keeps the call from blocking when no event is waiting, so the deadline is still looked
    // at. The sleep of one millisecond keeps the loop from using a whole core.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Makes a blocking call out of the shell's callback: the loop is pumped until the answer arrives.
// The body needs its own return statement for a value to come back. Callers that test the result
// compare it with "true", so "timeout" counts as not ready.
std::string evaluate(const std::string& body) {
  std::string result;
  bool finished = false;
  shell->evaluate(body, [&](std::string value) {
    result = std::move(value);
    finished = true;
  });
  if (!pump_until([&] { return finished; })) return "timeout";
  return result;
}

// One command through the real dispatcher; a failure stops the run, since the pictures would lie.
vessa::core::OrderedJson run(const std::string& name, const std::string& args) {
  auto parsed = json::parse(args);
  if (!parsed) {
    std::fprintf(stderr, "bad arguments for %s: %s\n", name.c_str(), parsed.error().c_str());
    std::exit(1);
  }
  vessa::core::OrderedJson out;
  vessa::lib::AppHandle app;
  // Events raised by commands run from here are dropped. The one event a picture needs is sent to
  // the page by hand in take.
  app.emit = [](std::string_view, const vessa::core::OrderedJson&) {};
  vessa::lib::dispatch(name, *parsed, app, [&](vessa::lib::Answer answer) {
    if (!answer) {
      std::fprintf(stderr, "%s failed: %s\n", name.c_str(), json::write_compact(answer.error()).c_str());
      std::exit(1);
    }
    out = *answer;
  });
  return out;
}

// A UTC timestamp in the form the records use. On 2026-12-20 at 10:00:00, stamp(2) gives
// 2026-12-18T10:00:00Z.
std::string stamp(int days_ago) {
  GDateTime* now = g_date_time_new_now_utc();
  GDateTime* then = g_date_time_add_days(now, -days_ago);
  gchar* text = g_date_time_format(then, "%Y-%m-%dT%H:%M:%SZ");
  // Copies the text, so GLib's buffer can be freed on the next line. The two date objects are
  // released separately, since adding days makes a new one.
  std::string out = text;
  g_free(text);
  g_date_time_unref(then);
  g_date_time_unref(now);
  return out;
}

// Fills the library through the program's own commands. The articles go in first because the
// annotations, viewpoints and reading sessions further down refer to them by id. English and
// Chinese records are mixed, so the pictures show both scripts.
void seed() {
  // Opened here and left open: the closing bracket is added only when the command's arguments are
  // put together.
  std::string articles = "[";
  const std::vector<std::array<std::string, 4>> items{
      {"art_roads", "Roman roads and the engineering of empire", "https://example.org/roman-roads",
       "# Roman roads\n\nThe **via Appia** was begun in 312 BC by the censor Appius Claudius Caecus.\n\n- layered foundations\n- drainage ditches\n- milestones every thousand paces"},
      {"art_memory", "间隔重复为什么有效", "https://example.cn/spaced-repetition",
       "# 间隔重复\n\n**遗忘曲线**告诉我们：复习的最佳时机是快要忘记的时候。\n\n1. 第一次复习：一天后\n2. 第二次：三天后\n3. 之后间隔逐渐拉长"},
      {"art_notes", "Notes that compound: a field guide", "https://example.com/notes",
       "Write notes for your future self. Link them; review them; let them grow."},
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& [id, title, url, summary] = items[i];
    // The index doubles as the age in days: the first article is from today, the second from
    // yesterday and the third from two days ago. Only the second has the Chinese site name.
    vessa::core::OrderedJson record{{"id", id}, {"title", title}, {"sourceUrl", url}, {"summary", summary},
                                    {"siteName", i == 1 ? "知识周刊" : "Field Notes"}, {"imageKeys", vessa::core::OrderedJson::array()},
                                    {"createdAt", stamp(static_cast<int>(i))}, {"updatedAt", stamp(static_cast<int>(i))},
                                    {"syncStatus", "LOCAL"}, {"versionHash", ""}};
    // The comma goes in front of each record but the first, so no trailing comma spoils the JSON.
    articles += (i ? "," : "") + json::write_compact(record);
  }
  // The "]}" closes both the array opened at the top of the function and the object around it.
  run("replace_local_articles", "{\"records\":" + articles + "]}");
  run("replace_local_papers", R"({"records":[
    {"id":"pap_attention","title":"Attention Is All You Need","authors":["Ashish Vaswani","Noam Shazeer","Niki Parmar"],"year":2017,
     "arxivId":"1706.03762","sourceUrl":"https://arxiv.org/abs/1706.03762","abstractText":"The dominant sequence transduction models are based on complex recurrent or convolutional neural networks. We propose the Transformer, based solely on attention mechanisms.",
     "createdAt":"2026-12-20T10:00:00Z","updatedAt":"2026-12-20T10:00:00Z","syncStatus":"LOCAL","versionHash":""},
    {"id":"pap_docling","title":"文档结构化转换的评测","authors":["王芳","李雷"],"year":2024,"sourceUrl":"https://example.cn/paper",
     "abstractText":"本文比较了多种文档转换方法在版面分析与阅读顺序上的表现。","createdAt":"2026-12-21T10:00:00Z","updatedAt":"2026-12-21T10:00:00Z","syncStatus":"LOCAL","versionHash":""}]})");
  run("replace_local_books", R"({"records":[
    {"id":"book_meditations","title":"Meditations","authorString":"Marcus Aurelius","isbn":"9780140449334","sourceUrl":"https://example.org/meditations",
     "createdAt":"2026-12-18T10:00:00Z","updatedAt":"2026-12-18T10:00:00Z","syncStatus":"LOCAL","versionHash":""},
    {"id":"book_sanguo","title":"三国演义","authorString":"罗贯中","sourceUrl":"https://example.cn/sanguo",
     "createdAt":"2026-12-19T10:00:00Z","updatedAt":"2026-12-19T10:00:00Z","syncStatus":"LOCAL","versionHash":""}]})");
  // targetId and sourceId must match an id from the article list above; art_roads and art_memory
  // each get one annotation and one viewpoint.
  run("create_annotation", R"({"targetType":"article","targetId":"art_roads","blockId":"body","selectedText":"The via Appia was begun in 312 BC","note":"Censor Appius Claudius Caecus built it to supply the legions.","sourceType":"article","sourceId":"art_roads"})");
  run("create_annotation", R"({"targetType":"article","targetId":"art_memory","blockId":"body","selectedText":"复习的最佳时机是快要忘记的时候","note":"和 SM-2 的间隔增长一致。","sourceType":"article","sourceId":"art_memory"})");
  run("create_viewpoint", R"({"content":"Infrastructure outlives the empire that builds it.","isPrivate":false,"sourceType":"article","sourceId":"art_roads"})");
  run("create_viewpoint", R"({"content":"知识的复利来自持续的复习与连接。","isPrivate":true,"sourceType":"article","sourceId":"art_memory"})");
  for (const auto& [front, back] : std::vector<std::pair<std::string, std::string>>{
           {"Who began the via Appia?", "Appius Claudius Caecus, 312 BC"}, {"遗忘曲线是谁提出的？", "艾宾浩斯"},
           {"What does SM-2 adjust after each review?", "The ease factor and the interval"}, {"“温故而知新”出自哪里？", "《论语·为政》"}}) {
    // Written through the JSON writer and not pasted into a literal, so quotes or other special
    // characters in a card's text are escaped.
    run("create_flashcard", json::write_compact(vessa::core::OrderedJson{{"front", front}, {"back", back}, {"source", "manual"}}));
  }
  // The clips are stored by a direct call into the store, not through run. Without a database path
  // they are left out and the run goes on, whereas a failing command ends it.
  auto db = vessa::viewpoint_store::resolve_database_path(std::nullopt);
  if (db) {
    (void)vessa::viewpoint_store::domain::create_extension_clip(vessa::viewpoint_store::Database(*db), {"vessamark-extension", "https://example.org/roman-roads#milestones",
                                                                   "Roman roads", "Milestones stood every thousand paces.", "for the road chapter",
                                                                   std::nullopt, "selection"});
    (void)vessa::viewpoint_store::domain::create_extension_clip(vessa::viewpoint_store::Database(*db), {"vessamark-extension", "https://example.cn/spaced-repetition",
                                                                   "间隔重复为什么有效", "遗忘曲线", "复习计划", std::nullopt, "selection"});
  }
  // Reading times for the statistics: 21, 9 and 35 minutes, 65 in all.
  for (const auto& [target, seconds] : std::vector<std::pair<std::string, int>>{{"art_roads", 1260}, {"art_memory", 540}, {"pap_attention", 2100}}) {
    // The answer is the new session's id, passed on as it is. The update and the end both need it,
    // and the duration is recorded before the session is closed.
    auto id = run("start_reading_session", json::write_compact(vessa::core::OrderedJson{{"targetType", "article"}, {"targetId", target}}));
    run("update_reading_session", json::write_compact(vessa::core::OrderedJson{{"sessionId", id}, {"durationSeconds", seconds}, {"scrollDepth", 0.8}, {"pageTurns", 12}}));
    run("end_reading_session", json::write_compact(vessa::core::OrderedJson{{"sessionId", id}}));
  }
}

// A small vault of notes, registered and scanned like a user's folder.
std::string seed_workspace() {
  // Without HOME the vault lands in the current directory.
  const std::filesystem::path home = std::getenv("HOME") ? std::getenv("HOME") : ".";
  const std::filesystem::path vault = home / "Research vault";
  // Creates the vault folder as well, being the parent of notes.
  std::filesystem::create_directories(vault / "notes");
  auto write = [](const std::filesystem::path& file, const std::string& text) {
    FILE* out = std::fopen(file.c_str(), "wb");
    // A note that cannot be opened is skipped without a message; it will then be absent from the
    // scan.
    if (!out) return;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  };
  // This note and the next refer to each other by file name in double brackets. This one also has
  // tags and a subheading, and the third note has no front matter at all.
  write(vault / "notes" / "roman-roads.md", "---\ntitle: Roman roads\ntags: [history, engineering]\n---\n# Roman roads\n\nThe via Appia connects Rome to Brundisium. See [[aqueducts]].\n\n## Construction\n\nLayers of stone, gravel and sand.\n");
  write(vault / "notes" / "aqueducts.md", "---\ntitle: Aqueducts\n---\n# Aqueducts\n\nGravity carried water over arches for hundreds of kilometres. Related: [[roman-roads]].\n");
  write(vault / "notes" / "间隔重复.md", "# 间隔重复\n\n复习的最佳时机是快要忘记的时候。\n");
  write(vault / "reading-list.txt", "Gibbon, Decline and Fall\nBeard, SPQR\n");
  // The root path goes through the JSON writer because it comes from HOME and may hold characters
  // that need escaping. The answer is the new workspace, whose id each later step uses.
  auto made = run("desktop_create_workspace", json::write_compact(vessa::core::OrderedJson{{"input", {{"name", "Research vault"}, {"rootPath", vault.string()}}}}));
  const std::string id = made["id"].get<std::string>();
  run("desktop_activate_workspace", json::write_compact(vessa::core::OrderedJson{{"id", id}}));
  // The notes must be on disk by now, and the scan has to come before the file list is read below,
  // because the audio item and the annotation need a scanned file's id.
  run("desktop_scan_workspace", json::write_compact(vessa::core::OrderedJson{{"id", id}}));
  run("desktop_rebuild_workspace_graph", json::write_compact(vessa::core::OrderedJson{{"workspaceId", id}}));
  run("desktop_create_workspace_research_task", json::write_compact(vessa::core::OrderedJson{{"input", {{"workspaceId", id}, {"taskKind", "manual"}, {"title", "Compare road and aqueduct surveying"}}}}));
  run("desktop_run_workspace_qa", json::write_compact(vessa::core::OrderedJson{{"workspaceId", id}}));
  auto dossier = run("desktop_generate_research_dossier", json::write_compact(vessa::core::OrderedJson{{"input", {{"workspaceId", id}, {"query", "Roman roads"}, {"title", "Roads dossier"}}}}));
  (void)dossier;
  auto files = run("desktop_list_workspace_files", json::write_compact(vessa::core::OrderedJson{{"workspaceId", id}}));
  for (const auto& file : files) {
    // Paths are relative to the vault, so the note in its subfolder is matched as
    // notes/roman-roads.md. The other files get neither audio nor an annotation.
    if (file["relativePath"] != "notes/roman-roads.md") continue;
    run("desktop_enqueue_workspace_audio", json::write_compact(vessa::core::OrderedJson{{"input", {{"workspaceId", id}, {"sourceType", "WORKSPACE_FILE"},
        {"sourceId", file["id"]}, {"fileId", file["id"]}, {"title", "Roman roads, read aloud"}, {"text", "The via Appia connects Rome to Brundisium."}}}}));
    // An annotation on a block, so the review tab has an item to show.
    run("desktop_create_workspace_annotation", json::write_compact(vessa::core::OrderedJson{{"workspaceId", id}, {"fileId", file["id"]},
        {"blockId", "w1"}, {"selectedText", "The via Appia connects Rome to Brundisium."}, {"note", "Built from 312 BC · 公元前312年开始修建"}}));
  }
  run("desktop_list_workspace_automation_rules", json::write_compact(vessa::core::OrderedJson{{"workspaceId", id}}));
  // main builds the routes of the workspace pictures from this id.
  return id;
}

// A subscription with items as the feed pass stores them.
void seed_feeds() {
  auto db = vessa::viewpoint_store::resolve_database_path(std::nullopt);
  // No database path, or a subscription that is refused below, only leaves the feed list without
  // these items; the pictures are still taken.
  if (!db) return;
  auto made = vessa::scheduler::add_subscription_at(*db, "https://roads.example/feed.xml", std::string("Roads weekly"));
  if (!made) return;
  // The items are filled in by hand, one in English and one in Chinese, and stored under the id of
  // the subscription just made. Only the first has an author, so both forms of an entry appear.
  std::vector<vessa::scheduler::ParsedFeedItem> items(2);
  items[0].title = "Milestones of the via Appia";
  items[0].link = "https://roads.example/milestones";
  items[0].snippet = "A milestone stood every thousand paces, with the distance to Rome.";
  items[0].author = "Field Notes";
  items[1].title = "罗马水道的坡度";
  items[1].link = "https://roads.example/aqueducts";
  items[1].snippet = "水道每公里只下降几十厘米。";
  (void)vessa::scheduler::persist_feed_items(*db, made->id, items, "2026-12-20T09:00:00+00:00");
  (void)vessa::scheduler::add_subscription_at(*db, "https://example.cn/rss", std::nullopt);
}

// Saves what the window shows at this moment as a PNG. The caller must have let the page paint
// first, because nothing here waits for it.
bool snapshot(const std::filesystem::path& file) {
  GtkWidget* widget = GTK_WIDGET(shell->window());
  GdkWindow* window = gtk_widget_get_window(widget);
  // A widget has no GDK window until it is realized, so there is nothing to copy before the shell
  // is open.
  if (!window) return false;
  const int width = gdk_window_get_width(window);
  const int height = gdk_window_get_height(window);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
  if (!pixbuf) return false;
  // No error object is asked for, so the caller learns only whether the file was saved.
  const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  // The pixbuf belongs to this function, so it is released whether or not the save worked.
  g_object_unref(pixbuf);
  return saved;
}

// Names the paper's folder in the store and is also the data-key that the paper-reader script
// looks for in the list. The two uses have to agree, or the click finds no record.
constexpr const char* kPaperKey = "screens_paper";

// A real paper through the built-in converter into the paper store, so the reader view is pictured
// as a user sees it. Without a PDF the reader's pictures are left out.
bool seed_paper(const std::filesystem::path& pdf) {
  namespace pe = vessa::paper_engine;
  auto bytes = vessa::core::files::read_file(pdf);
  // An unreadable PDF, a missing store folder and a failed conversion all give false, and main
  // then leaves the reader's picture out.
  if (!bytes) return false;
  auto dir = pe::store::paper_dir(kPaperKey);
  if (!dir) return false;
  // The conversion gets the store's folder as its destination, so only its success matters here
  // and the returned value is dropped.
  return pe::convert_paper(*bytes, "en", *dir).has_value();
}

// One picture to take. file is the name before the language and theme suffix, hash is the route to
// open, and screen is the value the page must report as ready. Several routes can share one screen
// name, as the workspace tabs do.
struct Shot {
  std::string file;
  std::string hash;
  std::string screen;
  std::string script;  // run after the screen is ready, before the picture
};

}  // namespace

// Exits with 2 on wrong usage, and with 1 when the display, a seeding command, the front-end or at
// least one picture fails. Seeding comes before the window is made, so the page finds the full
// library on its first load.
int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUTDIR [PAPER.pdf]   (run under a display, with a throw-away HOME)\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  if (!gui::init_toolkit()) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  seed();
  const std::string workspace = seed_workspace();
  seed_feeds();
  const bool paper = argc == 3 && seed_paper(argv[2]);
  // A paper that fails to convert is reported but does not stop the run or change the exit code.
  if (argc == 3 && !paper) std::fprintf(stderr, "the paper %s could not be converted\n", argv[2]);
  // Stays empty if the note is not in the list; the workspace-reader route would then end in
  // "files/" with no file.
  std::string first_file;
  for (const auto& file : run("desktop_list_workspace_files", json::write_compact(vessa::core::OrderedJson{{"workspaceId", workspace}})))
    if (file["relativePath"] == "notes/roman-roads.md") first_file = file["id"].get<std::string>();
  gui::WindowSpec spec;
  // The window opens at the smallest size it allows, where a crowded layout shows first.
  spec.width = spec.min_width;
  spec.height = spec.min_height;
  // The page's commands go to the same dispatcher that run uses. The handler reaches the shell
  // through the global, which is set by the time the page can call it.
  shell = std::make_unique<gui::WindowShell>(spec, [](const std::string& name, const std::string& args_json, gui::Respond respond) {
    auto args = json::parse(args_json);
    vessa::lib::AppHandle app;
    // Unlike in run, events raised by the page's own commands go back to the page.
    app.emit = [](std::string_view event, const vessa::core::OrderedJson& payload) { shell->emit(event, json::write_compact(payload)); };
    // respond is captured by value, so the callback keeps its own copy if the answer comes after
    // this handler has returned. The flag tells the page whether the JSON is a result or a
    // rejection.
    if (!vessa::lib::dispatch(name, *args, app, [respond](vessa::lib::Answer answer) {
          respond(answer ? gui::PageAnswer{true, json::write_compact(*answer)} : gui::PageAnswer{false, json::write_compact(answer.error())});
        })) {
      // An unknown command is answered as a rejection with the not-found text, so the page's call
      // does not stay pending.
      respond({false, json::write_compact(vessa::core::OrderedJson(vessa::lib::not_found_text(name)))});
    }
  });
  shell->open();
  // Each check asks the page itself and waits for its reply. A "timeout" from evaluate is simply
  // not "true", so the check is repeated until the outer limit is reached.
  if (!pump_until([] { return evaluate("return document.body.dataset.ready === 'true';") == "true"; })) {
    std::fprintf(stderr, "the front-end did not load\n");
    return 1;
  }
  // Common start of the workspace routes; with the id w9 the inbox is at #/workspaces/w9/inbox.
  const std::string ws = "#/workspaces/" + workspace;
  // The order matters where neighbours share a route: review follows flashcards and
  // workspace-automation-edit follows workspace-automation, so the hash stays the same and the
  // script works on the screen already shown. Each script has to finish within evaluate's 20
  // seconds.
  std::vector<Shot> shots{
      {"library", "#/library/articles", "library", ""},
      {"library-papers", "#/library/papers", "library", ""},
      {"library-books", "#/library/books", "library", ""},
      {"article", "#/library/articles/art_roads", "library", ""},
      {"flashcards", "#/flashcards", "flashcards", ""},
      {"review", "#/flashcards", "flashcards", "document.getElementById('review-start').click(); await new Promise(r => setTimeout(r, 200)); document.getElementById('review-show').click();"},
      {"reminder-notice", "#/stats/7", "stats", ""},
      {"clips", "#/clips", "clips", ""},
      {"stats", "#/stats/7", "stats", ""},
      {"search", "#/search/Appius", "search", ""},
      {"models", "#/models", "models", "document.getElementById('models-inspect-run').click(); await new Promise(r => setTimeout(r, 400));"},
      {"storage", "#/storage", "storage", ""},
      {"settings", "#/settings", "settings", ""},
      {"workspaces", "#/workspaces", "workspaces", ""},
      {"workspace-files", ws + "/files", "workspaces", ""},
      {"workspace-reader", ws + "/files/" + first_file, "workspaces", ""},
      {"workspace-inbox", ws + "/inbox", "workspaces", ""},
      {"workspace-review", ws + "/review", "workspaces", ""},
      {"workspace-qa", ws + "/qa", "workspaces", ""},
      {"workspace-suggestions", ws + "/suggestions", "workspaces", ""},
      {"workspace-dossiers", ws + "/dossiers", "workspaces", ""},
      {"workspace-graph", ws + "/graph", "workspaces", ""},
      {"workspace-tasks", ws + "/tasks", "workspaces", ""},
      {"workspace-conflicts", ws + "/conflicts", "workspaces", ""},
      {"workspace-automation", ws + "/automation", "workspaces", ""},
      {"workspace-automation-edit", ws + "/automation", "workspaces", "document.querySelector('#workspace-tab [data-action=\"edit\"]').click();"},
      {"workspace-activity", ws + "/activity", "workspaces", ""},
      {"workspace-audio", ws + "/audio", "workspaces", ""},
      {"papers", "#/papers", "papers", ""},
      {"export", "#/export", "export", ""},
      {"extension", "#/extension", "extension", ""},
      {"reminders", "#/reminders", "reminders", ""},
      {"reminders-feeds", "#/reminders", "reminders", "document.getElementById('feed-items').scrollIntoView(); await new Promise(r => setTimeout(r, 100));"},
      {"updates", "#/updates", "updates", ""},
  };
  // Added only when the paper is in the store. The script waits up to 100 times 50 ms, or 5
  // seconds, for the frame to appear, then up to 4 seconds for its load event, then 300 ms more.
  // That is about 9.3 seconds at worst, well inside evaluate's 20.
  if (paper)
    shots.push_back({"paper-reader", "#/papers", "papers",
                     std::string("document.querySelector('#paper-list .record[data-key=\"") + kPaperKey +
                         "\"] [data-action=\"open-paper\"]').click();"
                         " for (let i = 0; i < 100 && !document.getElementById('paper-frame'); ++i) await new Promise(r => setTimeout(r, 50));"
                         " const frame = document.getElementById('paper-frame');"
                         " if (frame) { await new Promise(r => { frame.addEventListener('load', r); setTimeout(r, 4000); }); frame.scrollIntoView(); }"
                         " await new Promise(r => setTimeout(r, 300));"});
  int failures = 0;
  // take captures this by reference, so the value set at the start of a pass applies to each
  // picture of that pass.
  std::string suffix;
  // Takes one picture: open the route, wait for the screen, run the script, let the page paint,
  // save. A failure is counted and the run goes on, so one broken screen does not cost the others.
  auto take = [&](const Shot& shot) {
    evaluate("location.hash = '" + shot.hash + "'; return true;");
    // Both conditions are needed: the right screen must have reported itself, and no element
    // marked as loading may be left on it.
    const bool ready = pump_until([&] { return evaluate("return document.body.dataset.screenReady === '" + shot.screen + "' && !document.querySelector('.loading');") == "true"; });
    // The added return gives evaluate a value to come back with, as the scripts have none of their
    // own.
    if (!shot.script.empty()) evaluate(shot.script + " return true;");
    if (shot.file == "reminder-notice") {
      // The reminder's event as the hourly check sends it.
      auto summary = run("get_due_flashcards_summary", "{}");
      // Sent only after the stats screen had its chance to get ready, so the notice appears on top
      // of a finished page.
      shell->emit("flashcard-reminder-available", json::write_compact(summary));
    }
    // The condition never holds, so this is a wait of one second. Unlike a plain sleep it keeps
    // the main loop running, without which the page could not paint.
    pump_until([] { return false; }, 1);  // let the page paint
    const auto file = out / (shot.file + suffix + ".png");
    // ready is tested first, so a screen that did not load is counted as a failure and no
    // misleading picture of it is saved.
    if (!ready || !snapshot(file)) {
      std::fprintf(stderr, "no picture of %s\n", file.c_str());
      ++failures;
    } else {
      std::printf("%s\n", file.c_str());
    }
    // Hides the notice again, or it would still be there in the pictures that follow; stats uses
    // the very route on which it was shown.
    evaluate("const n = document.getElementById('reminder-notice'); if (n) n.hidden = true; return true;");
  };
  // Every screen in both languages and both themes.
  for (const auto& [language, theme] : std::vector<std::pair<std::string, std::string>>{{"zh-CN", "light"}, {"zh-CN", "dark"}, {"en-US", "light"}, {"en-US", "dark"}}) {
    // The first two letters of the language are enough: zh-CN with light gives "-zh-light", and so
    // library-zh-light.png.
    suffix = "-" + language.substr(0, 2) + "-" + theme;
    // The preferences are loaded, changed and saved through the page's own commands, so the other
    // settings are kept. The reload then starts the page with them, on the library route, wherever
    // the last pass ended.
    evaluate("const s = await window.__VESSA__.invoke('desktop_load_shell_state', {}); s.preferences.themeMode = '" + theme +
             "'; s.preferences.language = '" + language + "'; await window.__VESSA__.invoke('desktop_save_shell_state', {state: s});"
             " location.hash = '#/library'; location.reload(); return true;");
    // The old page still reports ready until the reload takes hold, so a second passes before the
    // new one is asked.
    pump_until([] { return false; }, 1);
    // Testing the theme as well tells the reloaded page from the old one, since the theme differs
    // from one pass to the next.
    pump_until([&] { return evaluate("return document.body.dataset.ready === 'true' && document.documentElement.dataset.theme === '" + theme + "';") == "true"; });
    // The 34 fixed entries make 136 pictures over the four passes, or 140 with the paper. With a
    // second of painting time for each, a run takes more than two minutes.
    for (const auto& shot : shots) take(shot);
  }
  // Destroys the window while main is still running; as a global it would otherwise last until the
  // program's static objects are torn down.
  shell.reset();
  return failures ? 1 : 0;
}
