// The workspace, settings, storage, models, reminders and updates screens in the real window: what a
// user clicks and reads there, checked in the page and in the database.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "scheduler/feed_scheduler.hpp"
#include "scheduler/flashcard_reminder.hpp"
#include "support/app_window_fixture.hpp"
#include "support/temp_dir.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/clips.hpp"

namespace {
using vessa::core::OrderedJson;
using vessa::testing::pump_until;

// Shared steps for the screens below. A workspace is made through the backend's commands rather
// than by clicking, so a test starts at the screen it is about and a failure points there.
class WindowScreens : public vessa::testing::AppWindowTest {
 protected:
  // A registered and scanned vault; its id.
  std::string make_workspace(const std::string& name) {
    const auto vault = home_->path() / name;
    // One file with a title, an author, a second-level heading and a quote. The reader test
    // expects these exact pieces back, so changing this text means changing that test too.
    vessa::testing::write_text(vault / "notes" / "roads.md",
                               "---\ntitle: Roman roads\nauthor: Livy\n---\n# Roman roads\n\nThe via Appia runs to Brundisium.\n\n"
                               "## Construction\n\n> Layers of stone, gravel and sand.\n\nMilestones every thousand paces.\n");
    auto made = run("desktop_create_workspace", {{"input", {{"name", name}, {"rootPath", vault.string()}}}});
    const std::string id = made["id"].get<std::string>();
    // The scan follows the creation because it takes the new id, and it has to finish before
    // file_id() can find anything to return.
    run("desktop_scan_workspace", {{"id", id}});
    return id;
  }
  // Takes the first file listed, which is unambiguous because make_workspace() writes a single
  // file. In an empty workspace at(0) would throw.
  std::string file_id(const std::string& workspace) {
    auto files = run("desktop_list_workspace_files", {{"workspaceId", workspace}});
    return files.at(0)["id"].get<std::string>();
  }
  void set_language(const std::string& language) {
    auto state = run("desktop_load_shell_state", OrderedJson::object());
    state["preferences"]["language"] = language;
    run("desktop_save_shell_state", {{"state", state}});
    open_window();
  }
};

// Checks the offered triggers, then takes one rule through creation, renaming with a new trigger,
// and switching off. The script looks its row up again for each step through a small function,
// because a saved change may redraw the list and leave an older element detached.
TEST_F(WindowScreens, AutomationRulesOfferTheRealTriggersAndCanBeEditedAndSwitchedOff) {
  const std::string ws = make_workspace("automation vault");
  EXPECT_EQ(page(R"JS(
    await go("#/workspaces/)JS" + ws + R"JS(/automation", "workspaces");
    return [...$('#rule-form [name="triggerKind"]').options].map((o) => o.value).join(",");)JS"),
            "\"file_added,daily_digest,dossier_updated\"");
  EXPECT_EQ(page(R"JS(
    type('#rule-form [name="name"]', "Morning digest");
    type('#rule-form [name="triggerKind"]', "daily_digest");
    click("#rule-create");
    await until(() => [...document.querySelectorAll("#workspace-tab .record-title")].some((e) => e.textContent === "Morning digest"), "rule listed");
    return "made";)JS"),
            "\"made\"");
  // Name, trigger and state stand in one condition, so a count of 1 means that a single row holds
  // all three together.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_automation_rules WHERE name = 'Morning digest' AND trigger_kind = 'daily_digest' AND enabled = 1"), 1);

  // Edit: a new name and trigger; then switch it off, after which it no longer runs.
  EXPECT_EQ(page(R"JS(
    const row = () => [...document.querySelectorAll("#workspace-tab .record")].find((r) => r.querySelector(".record-title").textContent.startsWith("Morning"));
    row().querySelector('[data-action="edit"]').click();
    const form = row().querySelector("form.rule-edit");
    if (form.hidden) throw new Error("the editor did not open");
    form.querySelector('[name="name"]').value = "Morning follow-up";
    form.querySelector('[name="triggerKind"]').value = "dossier_updated";
    form.querySelector('[data-action="save-rule"]').click();
    await until(() => row() && row().querySelector(".record-title").textContent === "Morning follow-up", "renamed rule");
    row().querySelector('[data-action="toggle"]').click();
    await until(() => row() && row().querySelector('[data-action="run"]').disabled, "switched off");
    return row().querySelector(".muted.small").textContent;)JS"),
            "\"档案更新后 · 已停用\"");
  // The same rule under its new name and trigger, now with enabled = 0. The page shows the same
  // facts in words, so the window and the table are checked against each other.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_automation_rules WHERE name = 'Morning follow-up' AND trigger_kind = 'dossier_updated' AND enabled = 0"), 1);
}

TEST_F(WindowScreens, TheFileReaderShowsTheDocumentItsCommandAnswers) {
  const std::string ws = make_workspace("reader vault");
  const std::string file = file_id(ws);
  ::setenv("BROWSER", "/bin/true", 1);  // the system opener must not start anything here
  // The first two parts come from the rendered document, its second-level heading and its quote.
  // The other three are the leading entries of the fact list: the path relative to the vault, the
  // format and the author from the front matter.
  EXPECT_EQ(page(R"JS(
    await go("#/workspaces/)JS" + ws + "/files/" + file + R"JS(", "workspaces");
    const reader = $("#file-reader");
    const facts = [...document.querySelectorAll(".facts dd")].map((d) => d.textContent);
    return [reader.querySelector("h2") ? reader.querySelector("h2").textContent : "no heading",
            reader.querySelector("blockquote") ? reader.querySelector("blockquote").textContent : "no quote",
            facts[0], facts[1], facts[2]].join(" | ");)JS"),
            "\"Construction | Layers of stone, gravel and sand. | notes/roads.md | Markdown | Livy\"");
  // "Open with the system program" sends the file's real path.
  EXPECT_EQ(page(R"JS(
    click("#file-open-system");
    await until(() => !$("#file-opened").hidden || !$(".error").hidden, "opened");
    if (!$(".error").hidden) throw new Error($(".error").textContent);
    return $("#file-opened").textContent.endsWith("/reader vault/notes/roads.md");)JS"),
            "true");
}

// An element can carry the hidden attribute and still be visible, because a style rule that sets
// display overrides the browser's default for it. The computed style is therefore what counts
// here, not the attribute.
TEST_F(WindowScreens, HiddenBadgesAndNoticesStayHidden) {
  // A clip not yet promoted, as the bridge stores it; its "promoted" badge is hidden.
  auto db = vessa::viewpoint_store::resolve_database_path(std::nullopt);
  ASSERT_TRUE(db);
  // Without a clip the clips screen would have no card, and so no hidden badge to test.
  ASSERT_TRUE(vessa::viewpoint_store::domain::create_extension_clip(vessa::viewpoint_store::Database(*db), {"vessamark-extension", "https://example.org/roads", "Roads",
                                                                       "Milestones every thousand paces.", "", std::nullopt, "selection"}));
  for (const auto& [hash, screen] : std::vector<std::pair<std::string, std::string>>{
           {"#/clips", "clips"}, {"#/settings", "settings"}, {"#/storage", "storage"}, {"#/updates", "updates"}, {"#/reminders", "reminders"}}) {
    // Collects the elements marked hidden that are displayed all the same. The first 80 characters
    // of their markup name the culprit in the failure message, and an empty collection reads
    // "none".
    EXPECT_EQ(page(R"JS(
      await go(")JS" + hash + R"JS(", ")JS" + screen + R"JS(");
      const shown = [...document.querySelectorAll("[hidden]")].filter((e) => getComputedStyle(e).display !== "none");
      return shown.map((e) => e.outerHTML.slice(0, 80)).join(" / ") || "none";)JS"),
              "\"none\"")
        << hash;
  }
  // The opposite direction: the notice must start invisible and really appear once its attribute
  // is removed. A rule that hid it for good would pass the loop above and fail here.
  EXPECT_EQ(page(R"JS(
    await go("#/settings", "settings");
    const shown = (s) => getComputedStyle($(s)).display !== "none";
    const before = shown("#settings-saved");
    click("#settings-save");
    await until(() => !$("#settings-saved").hidden, "saved");
    return [before, shown("#settings-saved")].join(",");)JS"),
            "\"false,true\"");
}

// The event carries a fraction from 0 to 1, and both the text and the width of the bar must show
// it as a percentage.
TEST_F(WindowScreens, UpdateProgressFollowsTheFractionOfTheEvent) {
  // The bar is hidden before an event has come. Opening the screen first also puts the page in
  // place to receive the events sent below.
  ASSERT_EQ(page(R"JS(await go("#/updates", "updates"); return $("#update-progress").hidden;)JS"), "true");
  for (const auto& [fraction, shown] : std::vector<std::pair<double, std::string>>{{0.25, "25%"}, {0.5, "50%"}, {1.0, "100%"}}) {
    emit("desktop-update-progress", fraction);
    // Waits for the text before reading the width, since the event reaches the page some time
    // after it was sent. A fraction of 0.25 must give "25%" in both places.
    EXPECT_EQ(page(R"JS(
      await until(() => $("#update-progress .progress-text").textContent === ")JS" + shown + R"JS(", "progress");
      return $("#update-progress .progress-fill").style.width;)JS"),
              "\"" + shown + "\"");
  }
}

TEST_F(WindowScreens, AudioOpenGoesToItsSourceOrShowsItsText) {
  const std::string ws = make_workspace("audio vault");
  const std::string file = file_id(ws);
  // This entry names the file it was made from, so opening it must lead to the reader for that
  // file.
  run("desktop_enqueue_workspace_audio", {{"input", {{"workspaceId", ws}, {"sourceType", "WORKSPACE_FILE"}, {"sourceId", file}, {"fileId", file},
                                                     {"title", "Roads, read aloud"}, {"text", "The via Appia runs to Brundisium."}}}});
  // This one has a source id but no fileId, so there is no file to go to and its text must open in
  // place.
  run("desktop_enqueue_workspace_audio", {{"input", {{"workspaceId", ws}, {"sourceType", "NOTE"}, {"sourceId", "n1"},
                                                     {"title", "A loose note"}, {"text", "Roads outlive empires."}}}});
  // The loose note is opened first because that leaves the page where it is; the second click
  // navigates away and the list is gone. The file id at the end of the address shows that the
  // right document was reached.
  EXPECT_EQ(page(R"JS(
    await go("#/workspaces/)JS" + ws + R"JS(/audio", "workspaces");
    const row = (title) => [...document.querySelectorAll("#workspace-tab .record")].find((r) => r.querySelector(".record-title").textContent === title);
    row("A loose note").querySelector('[data-action="open"]').click();
    await until(() => row("A loose note").querySelector(".audio-text"), "text shown");
    const text = row("A loose note").querySelector(".audio-text").textContent;
    row("Roads, read aloud").querySelector('[data-action="open"]').click();
    await until(() => document.body.dataset.screenReady === "workspaces" && $("#file-reader"), "reader");
    return [text, location.hash.endsWith("/files/)JS" + file + R"JS(")].join(" | ");)JS"),
            "\"Roads outlive empires. | true\"");
}

// The row is found by workspace id rather than by its title, as the title is what changes. It is
// looked up anew after saving, and the count below confirms that the same id carries the new name.
TEST_F(WindowScreens, AWorkspaceCanBeRenamed) {
  const std::string ws = make_workspace("rename vault");
  EXPECT_EQ(page(R"JS(
    await go("#/workspaces", "workspaces");
    await until(() => $('#workspace-list [data-id=")JS" + ws + R"JS("]'), "listed");
    const row = () => $('#workspace-list [data-id=")JS" + ws + R"JS("]');
    row().querySelector('[data-action="rename"]').click();
    row().querySelector('.rename-form [name="name"]').value = "Roads and aqueducts";
    row().querySelector('[data-action="rename-save"]').click();
    await until(() => row() && row().querySelector(".record-title").textContent === "Roads and aqueducts", "renamed");
    return "renamed";)JS"),
            "\"renamed\"");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE id = '" + ws + "' AND name = 'Roads and aqueducts'"), 1);
}

// Generates small test models, arranges one as a model folder under the test's home, and adopts it
// from the scan result. The saved settings are then compared with the exact paths of the two
// files.
TEST_F(WindowScreens, AFoundModelIsAdoptedWithOneClick) {
  vessa::testing::TempDir models;
  const std::string python = "/usr/bin/python3";
  const std::string script = std::string(VESSA_SOURCE_DIR) + "/tests/fixtures/models/make_models.py";
  // std::system() gives 0 when the script succeeds, so a missing interpreter or a failing script
  // stops the test here instead of showing up later as an empty scan. Both paths are in quotes
  // because they may contain spaces.
  ASSERT_EQ(std::system((python + " '" + script + "' '" + models.path().string() + "'").c_str()), 0);
  const auto repo = home_->path() / "models" / "mini";
  std::filesystem::create_directories(repo);
  // The generated file is copied under the name model.onnx, beside tokenizer.json, so the folder
  // holds one model and one tokenizer for the scan to pair.
  std::filesystem::copy_file(models.path() / "token2.onnx", repo / "model.onnx", std::filesystem::copy_options::overwrite_existing);
  vessa::testing::write_text(repo / "tokenizer.json", "{}");
  EXPECT_EQ(page(R"JS(
    await go("#/models", "models");
    type("#models-folder", ")JS" + repo.string() + R"JS(");
    click("#models-scan-run");
    await until(() => $('#models-scan-result [data-action="adopt"]') || !$(".error").hidden, "scan");
    click('#models-scan-result [data-action="adopt"]');
    await until(() => !$('#models-scan-result [data-role="adopted"]').hidden, "adopted");
    return $('#models-scan-result [data-key="compatibility"]').textContent;)JS"),
            "\"可直接使用\"");
  // The state is loaded again from the backend, so the comparison reads what adoption saved and
  // not what the page happens to show.
  auto state = run("desktop_load_shell_state", OrderedJson::object());
  EXPECT_EQ(state["aiProviders"]["local"]["ortModelPath"], (repo / "model.onnx").string());
  EXPECT_EQ(state["aiProviders"]["local"]["ortTokenizerPath"], (repo / "tokenizer.json").string());
}

// Cleans a cache holding one known file, then opens the data folder through a substitute for the
// system's opener. Both actions report in the same element, so the script remembers the first
// message and waits for the text to differ from it.
TEST_F(WindowScreens, StorageCleansTheCacheAndOpensTheDataFolder) {
  auto state = run("desktop_load_shell_state", OrderedJson::object());
  const std::filesystem::path cache = state["storage"]["cachePath"].get<std::string>();
  // Placed in a subfolder, so the clean has to reach below the top of the cache. It is the one
  // file the message counts.
  vessa::testing::write_text(cache / "pdf" / "page-1.png", "cached");
  // The system's opener is played by a stand-in first on PATH that notes what it was asked to open.
  vessa::testing::TempDir bin;
  const auto opened = bin / "opened.txt";
  // Appends its first argument as a line to the notes file. Appending instead of overwriting means
  // that a second call would leave a second line, which the exact comparison at the end would
  // catch.
  vessa::testing::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  // The stub needs the execute permission, or the search along PATH would pass it over and could
  // reach the system's real opener.
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  // The destructor puts PATH back when the test body ends, also when a fatal assertion returns
  // early, so later tests do not look for programs in a temporary folder that is gone.
  struct RestorePath {
    std::string path;
    ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
  } restore{old_path};
  EXPECT_EQ(page(R"JS(
    window.confirm = () => true;
    await go("#/storage", "storage");
    click("#storage-clean");
    await until(() => !$("#storage-done").hidden || !$(".error").hidden, "cleaned");
    if (!$(".error").hidden) throw new Error($(".error").textContent);
    const cleaned = $("#storage-done").textContent;
    click("#storage-open");
    await until(() => $("#storage-done").textContent !== cleaned || !$(".error").hidden, "opened");
    if (!$(".error").hidden) throw new Error($(".error").textContent);
    return [cleaned, $("#storage-done").textContent].join(" | ");)JS"),
            "\"已清理 1 个缓存文件。 | 已打开缓存目录。\"");
  // The message alone is not proof, so the file itself must have disappeared from disk.
  EXPECT_FALSE(std::filesystem::exists(cache / "pdf" / "page-1.png"));
  // The opener must have been called once, with the folder above the cache. The trailing newline
  // comes from the stub's printf.
  EXPECT_EQ(vessa::testing::read_text(opened), cache.parent_path().string() + "\n") << "the data folder";
}

// A loopback feed server; the real feed pass fetches from it.
class FeedServer {
 public:
  // Binds first, then listens on a second thread because listening blocks. The constructor returns
  // once the server reports that it is running, so a caller can fetch from url() straight away and
  // stop() in the destructor meets a server that has started.
  FeedServer() {
    // The captures are empty since the answer is fixed text. One item in the feed is what the page
    // later counts as "1 条".
    server_.Get("/roads.xml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<rss><channel><item><title>Milestones of the via Appia</title><link>https://roads.example/1</link>
<description>Every thousand paces.</description></item></channel></rss>)", "application/rss+xml");
    });
    // The system picks a free port, so parallel runs do not collide. The number is known before
    // the listening thread starts, and url() reads it from there.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes the listening call return and join() then waits for the thread. The order
  // matters: joining first would wait forever, and destroying a thread that was not joined ends
  // the program.
  ~FeedServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  // Runs on server_, so it has to be finished before that member is destroyed; the destructor's
  // join sees to it.
  std::thread thread_;
};

// Follows a feed from a refused address through subscription, a fetch and removal. The file
// address is tried first, and its message is kept and returned after the valid one has been
// accepted, which shows that the form still works after a refusal.
TEST_F(WindowScreens, AFeedAddedInTheWindowShowsItsItemsAfterTheNextPass) {
  // Lives to the end of the test, so the server is up for the subscription as well as for the
  // later fetch.
  FeedServer feeds;
  EXPECT_EQ(page(R"JS(
    await go("#/reminders", "reminders");
    type("#feed-url", "file:///etc/passwd");
    click("#feed-add");
    await until(() => !$("#feed-form ~ .error").hidden, "refused");
    const refused = $("#feed-form ~ .error").textContent;
    type("#feed-url", ")JS" + feeds.url("/roads.xml") + R"JS(");
    type("#feed-title", "Roads weekly");
    click("#feed-add");
    await until(() => $("#feed-subscriptions").textContent.includes("Roads weekly"), "subscribed");
    return refused;)JS"),
            "\"订阅地址必须是 http 或 https 网址\"");
  // The real pass, as the hourly tick runs it, with its event sent to the page.
  auto pass = vessa::scheduler::fetch_all_local_feeds([this](std::string_view event, const OrderedJson& payload) {
    // The event may be delivered after this callback has returned, so the name and the payload are
    // captured by value; the string_view and the reference would not outlive the call. Passing
    // through run_on_main keeps the work on the window on the GTK thread.
    vessa::platform::gui::run_on_main([this, event = std::string(event), payload] { emit(event, payload); });
  });
  ASSERT_TRUE(pass) << pass.error();
  // Nothing reloads the page here, so the items can appear only if the event sent by the pass
  // makes the page read them again.
  EXPECT_EQ(page(R"JS(
    await until(() => $("#feed-items").textContent.includes("Milestones of the via Appia"), "items after the pass");
    return $("#feed-subscriptions .record .muted").textContent.includes("1 条");)JS"),
            "true");
  // Unsubscribing takes its items.
  EXPECT_EQ(page(R"JS(
    window.confirm = () => true;
    const row = [...document.querySelectorAll("#feed-subscriptions .record")].find((r) => r.textContent.includes("Roads weekly"));
    row.querySelector('[data-action="remove"]').click();
    await until(() => !$("#feed-subscriptions").textContent.includes("Roads weekly"), "removed");
    return $("#feed-items").textContent.includes("Milestones");)JS"),
            "false");
  // The page may simply have stopped showing the items, so the table is checked as well: they must
  // be gone with their subscription.
  EXPECT_EQ(count("SELECT COUNT(*) FROM feed_items"), 0);
}

// Recreates a start-up in which the reminder fires before the page can listen. The event has to be
// kept and delivered later, and the notice, its text and the count in the navigation must agree.
TEST_F(WindowScreens, ADueCardsReminderShowsANoticeAndACountEvenBeforeThePageListens) {
  for (int i = 0; i < 3; ++i) run("create_flashcard", {{"front", "Card " + std::to_string(i)}, {"back", "b"}, {"source", "manual"}});
  // Read once and used for both the preferred hour and the check itself. Two readings could fall
  // on either side of a full hour, and the reminder would then not be due.
  const auto now = std::chrono::system_clock::now();
  // Whole hours since the epoch modulo 24 give the hour of the day in UTC: 490,899 hours leave 3,
  // so the preferred hour becomes 3.
  const auto hour = std::chrono::duration_cast<std::chrono::hours>(now.time_since_epoch()).count() % 24;
  run("update_flashcard_reminder_config", {{"preferredHour", hour}, {"enabled", true}});
  auto db = vessa::viewpoint_store::resolve_database_path(std::nullopt);
  ASSERT_TRUE(db);
  // The reminder's own check runs while the window's page has not loaded yet, as at start-up.
  shell_.reset();
  // The callback receives the shell directly and uses it instead of shell_, which was reset just
  // above. It sends the reminder during opening, before the page has a listener.
  open_window([&](vessa::platform::gui::WindowShell& shell) {
    vessa::scheduler::check_and_emit_flashcard_reminder_at(*db, [&](std::string_view event, const OrderedJson& payload) {
      shell.emit(event, vessa::core::json::write_compact(payload));
    }, now);
  });
  // The expected number is asked from the backend rather than written as 3, so cards due for other
  // reasons would not break the test, while the page still has to match exactly.
  const std::string due = std::to_string(run("get_due_flashcards_summary", OrderedJson::object())["totalDue"].get<std::int64_t>());
  EXPECT_EQ(page(R"JS(
    await until(() => !$("#reminder-notice").hidden, "notice");
    const visible = $("#reminder-notice").getBoundingClientRect().height > 0;
    return [visible, $("#reminder-notice p").textContent, $("#nav-due-count").textContent].join(" | ");)JS"),
            "\"true | 有 " + due + " 张闪卡待复习 | " + due + "\"");
  // The notice leads to the review.
  EXPECT_EQ(page(R"JS(
    click("#reminder-review");
    await until(() => document.body.dataset.screenReady === "flashcards", "flashcards");
    return $("#reminder-notice").hidden;)JS"),
            "true");
}

// The event is sent with no listener registered, and the script sleeps before it subscribes. If
// early events were dropped, the promise would never resolve and the script would not return
// "s1:2".
TEST_F(WindowScreens, EventsSentBeforeAnyoneListensReachTheFirstListener) {
  emit("feed-items-updated", {{"subscription_id", "s1"}, {"new_items", 2}});
  EXPECT_EQ(page(R"JS(
    await sleep(100);
    const got = await new Promise((resolve) => window.__VESSA__.listen("feed-items-updated", (m) => resolve(m.payload)));
    return got.subscription_id + ":" + got.new_items;)JS"),
            "\"s1:2\"");
}

TEST_F(WindowScreens, TheFlashcardCountIsTheBackendsOverTheWholeLibrary) {
  // More due cards than the list command returns, and one due later today.
  for (int i = 0; i < 103; ++i) run("create_flashcard", {{"front", "Due " + std::to_string(i)}, {"back", "b"}, {"source", "manual"}});
  // Taken from the summary command, which counts in the backend. A page that counted the cards it
  // had been given would stop at the list's limit.
  const auto expected = run("get_due_flashcards_summary", OrderedJson::object())["totalDue"].get<std::int64_t>();
  // Guards the test itself: with 100 or fewer due cards, a count taken from the list could equal
  // the real total and the check below would prove nothing.
  ASSERT_GT(expected, 100);
  EXPECT_EQ(page(R"JS(
    await go("#/flashcards", "flashcards");
    return $("#due-count").dataset.count;)JS"),
            "\"" + std::to_string(expected) + "\"");
}

// The form must offer the on/off switch and no frequency field. Then the switch is turned off and
// saved, and the row of the local user must hold the new value.
TEST_F(WindowScreens, ReminderChoicesAreOnlyTheOnesTheReminderHonours) {
  EXPECT_EQ(page(R"JS(
    await go("#/reminders", "reminders");
    await until(() => $("#reminder-save"), "form");
    return [!!$('#reminder-form [name="frequency"]'), !!$('#reminder-form [name="enabled"]')].join(",");)JS"),
            "\"false,true\"");
  EXPECT_EQ(page(R"JS(
    $('#reminder-form [name="enabled"]').checked = false;
    click("#reminder-save");
    await until(() => !$("#reminder-saved").hidden, "saved");
    return "saved";)JS"),
            "\"saved\"");
  EXPECT_EQ(count("SELECT COUNT(*) FROM flashcard_reminder_config WHERE user_id = 'local' AND enabled = 0"), 1);
}

// In the Chinese window no code of the backend shows as it is stored.
TEST_F(WindowScreens, TheChineseWindowNamesEveryKnownCode) {
  // The rebuild and the check that follow give the graph, quality and activity tabs something to
  // show. Empty tabs would contain no codes and would pass without testing anything.
  const std::string ws = make_workspace("codes vault");
  run("desktop_rebuild_workspace_graph", {{"workspaceId", ws}});
  run("desktop_run_workspace_qa", {{"workspaceId", ws}});
  // One screen and the stored codes that must not appear on it. forbidden is a list of
  // alternatives that is placed inside a regular expression, so a character with a special meaning
  // there would need escaping.
  struct Case {
    std::string hash, screen, forbidden;
  };
  // Some codes are ordinary words, so a few patterns include the separator that follows a code in
  // a row: "open ·" matches a status at the start of a detail line but not the word open in
  // running text.
  const std::vector<Case> cases = {
      {"#/workspaces", "workspaces", "available|idle"},
      {"#/workspaces/" + ws + "/files", "workspaces", "indexed|conflict|frontmatter_missing_vessa_id|markdown"},
      {"#/workspaces/" + ws + "/inbox", "workspaces", "triaged|archived|ignored|new ·|conflict ·"},
      {"#/workspaces/" + ws + "/qa", "workspaces", "warning|open|frontmatter_missing_vessa_id"},
      {"#/workspaces/" + ws + "/tasks", "workspaces", "triage ·|todo"},
      {"#/workspaces/" + ws + "/conflicts", "workspaces", "frontmatter_missing_vessa_id|open ·"},
      {"#/workspaces/" + ws + "/automation", "workspaces", "file_added|daily_digest|dossier_updated| on"},
      {"#/workspaces/" + ws + "/activity", "workspaces", "graph_rebuild|research_sync|system ·"},
      {"#/workspaces/" + ws + "/graph", "workspaces", "contains|confirmed"},
      {"#/settings", "settings", "prompt|local-first|date-title|markdown-files|rich"},
      {"#/extension", "extension", "idle|bridge server is waiting"},
  };
  for (const auto& c : cases) {
    // A code counts when no letter, underscore or hyphen touches it: "open" is found in "open ·
    // file" but not in "reopened". Option texts are added separately, so that choices in closed
    // lists are searched too. Texts marked as originals are hidden while innerText is read, which
    // leaves them out, and are shown again afterwards.
    EXPECT_EQ(page(R"JS(
      await go(")JS" + c.hash + R"JS(", ")JS" + c.screen + R"JS(");
      await until(() => !document.querySelector(".loading"), "loaded");
      await sleep(50);
      const main = $("#content");
      // The backend's own fixed texts may stay beside their translation.
      const originals = [...main.querySelectorAll(".original")];
      originals.forEach((o) => { o.hidden = true; });
      const texts = [main.innerText, ...[...main.querySelectorAll("option")].map((o) => o.textContent)].join("\n");
      originals.forEach((o) => { o.hidden = false; });
      const found = texts.split("\n").filter((line) => /(^|[^A-Za-z_-])()JS" + c.forbidden + R"JS()([^A-Za-z_-]|$)/.test(line));
      return found.length ? found.join(" / ") : "none";)JS"),
              "\"none\"")
        << c.hash;
  }
}

// The layout at the window's minimum size, in the light theme.
TEST_F(WindowScreens, TheLayoutHoldsAtTheMinimumSize) {
  const std::string ws = make_workspace("layout vault");
  gtk_window_resize(shell_->window(), 1180, 760);
  // Waits on the width the page itself reports, since the web content is laid out after the window
  // has changed size. Measuring tabs and cards before that would judge the previous layout.
  ASSERT_TRUE(pump_until([this] { return page("return document.documentElement.clientWidth;") == "1180"; }));
  // All twelve tabs on one line, none cut off.
  EXPECT_EQ(page(R"JS(
    await go("#/workspaces/)JS" + ws + R"JS(/files", "workspaces");
    const tabs = [...document.querySelectorAll(".workspace-tabs .tab")];
    const bar = $(".workspace-tabs");
    return [tabs.length, new Set(tabs.map((t) => t.getBoundingClientRect().top)).size, bar.scrollWidth <= bar.clientWidth].join(",");)JS"),
            "\"12,1,true\"");
  // Cards never touch, one above another or side by side.
  for (const auto& [hash, screen] : std::vector<std::pair<std::string, std::string>>{{"#/export", "export"}, {"#/reminders", "reminders"}, {"#/settings", "settings"}}) {
    // Two cards are apart if a gap of at least 8 pixels separates them on either axis. With one
    // ending at x = 500 and the next starting at 512, the gap is 12 and they pass even at the same
    // height. A failing pair is reported by its positions, such as "0/2"; the + 1 corrects for the
    // inner list starting after card i.
    EXPECT_EQ(page(R"JS(
      await go(")JS" + hash + R"JS(", ")JS" + screen + R"JS(");
      const cards = [...document.querySelectorAll("#content .card")].map((c) => c.getBoundingClientRect());
      const touching = [];
      cards.forEach((a, i) => cards.slice(i + 1).forEach((b, j) => {
        const apartX = Math.max(b.left - a.right, a.left - b.right);
        const apartY = Math.max(b.top - a.bottom, a.top - b.bottom);
        if (Math.max(apartX, apartY) < 8) touching.push(i + "/" + (i + j + 1));
      }));
      return touching.join(",") || "apart";)JS"),
              "\"apart\"")
        << hash;
  }
  // Muted text and the green badge read at 4.5:1 or better on the light theme.
  EXPECT_EQ(page(R"JS(
    await go("#/workspaces", "workspaces");
    const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
    const lum = (c) => { const v = rgb(c).map((x) => { x /= 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2]; };
    const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
    const bg = (el) => { for (let e = el; e; e = e.parentElement) { const c = getComputedStyle(e).backgroundColor; if (!c.includes("0)") && c !== "transparent") return c; } return "rgb(255,255,255)"; };
    const worst = (sel) => Math.min(...[...document.querySelectorAll(sel)].map((e) => ratio(getComputedStyle(e).color, bg(e))));
    const muted = worst("#content .muted");
    const badge = worst("#content .badge.ok");
    return [document.documentElement.dataset.theme, muted >= 4.5, badge >= 4.5].join(",");)JS"),
            "\"light,true,true\"");
}

}  // namespace
