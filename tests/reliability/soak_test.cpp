// Every writer of the program at once against one database and one settings file: commands from the
// dispatcher, captures through the bridge, the workspace watcher's rescans, the feed scheduler and the
// flashcard reminder. Afterwards nothing is lost, nothing is duplicated, no operation failed (a busy
// database included), and the search index equals a fresh rebuild.
//
// VESSA_SOAK_SECONDS sets the length (default 20).
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "desktop_shell/base/settings.hpp"
#include "extension_bridge/auth.hpp"
#include "extension_bridge/server.hpp"
#include "lib/dispatch.hpp"
#include "scheduler/feed_scheduler.hpp"
#include "scheduler/flashcard_reminder.hpp"
#include "support/temp_dir.hpp"
#include "viewpoint_store/domain/workspaces/workspace_watcher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vessa;
using core::Json;

std::chrono::seconds soak_length() {
  const char* text = std::getenv("VESSA_SOAK_SECONDS");
  return std::chrono::seconds(text ? std::max(1, std::atoi(text)) : 20);
}

// Failures of any writer, kept for the end (gtest assertions are not for other threads).
class Failures {
 public:
  void add(const std::string& who, const std::string& what) {
    std::lock_guard lock(mutex_);
    if (texts_.size() < 20) texts_.push_back(who + ": " + what);
    ++count_;
  }
  std::size_t count() const { return count_; }
  std::string text() const {
    std::string out;
    for (const auto& t : texts_) out += t + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::size_t count_ = 0;
};

lib::AppHandle quiet_app() {
  lib::AppHandle app;
  app.emit = [](std::string_view, const core::OrderedJson&) {};
  return app;
}

// A command through the real dispatcher; the resolved value, or the rejection recorded.
std::optional<Json> command(const char* name, const Json& args, Failures& failures) {
  std::optional<lib::Answer> answer;
  if (!lib::dispatch(name, args, quiet_app(), [&](lib::Answer a) { answer = std::move(a); })) {
    failures.add(name, "not found");
    return std::nullopt;
  }
  if (!answer || !answer->has_value()) {
    failures.add(name, answer ? answer->error().dump() : "no answer");
    return std::nullopt;
  }
  return Json::parse(answer->value().dump());
}

// Rows of every full-text table, sorted, for comparing the index with a rebuild. The rows' own
// `updated_at` stamps are left out: an incremental write and a rebuild may stamp the same row with
// times a few milliseconds apart.
std::multiset<std::string> index_rows(const fs::path& db) {
  std::multiset<std::string> rows;
  auto connection = core::sqlite::Connection::open(db);
  if (!connection) return rows;
  for (const char* table : {"rag_viewpoints_fts", "rag_annotations_fts", "rag_clips_fts", "rag_papers_fts",
                            "rag_books_fts", "rag_articles_fts", "rag_workspace_files_fts"}) {
    if (!connection->table_exists(table)) continue;
    auto statement = connection->prepare(std::string("SELECT * FROM ") + table);
    if (!statement) continue;
    while (statement->step().value_or(false)) {
      std::string row = table;
      for (int c = 0; c < statement->column_count(); ++c) {
        if (statement->column_name(c) == "updated_at") continue;
        auto value = statement->get_opt_text(c);
        row += "\x1f" + (value && *value ? **value : std::string("<null>"));
      }
      rows.insert(row);
    }
  }
  return rows;
}

// A few rows only one side has, for the failure message.
std::string difference(const std::multiset<std::string>& kept, const std::multiset<std::string>& rebuilt) {
  std::vector<std::string> only_kept, only_rebuilt;
  std::set_difference(kept.begin(), kept.end(), rebuilt.begin(), rebuilt.end(), std::back_inserter(only_kept));
  std::set_difference(rebuilt.begin(), rebuilt.end(), kept.begin(), kept.end(), std::back_inserter(only_rebuilt));
  std::string out = std::to_string(only_kept.size()) + " rows only before, " + std::to_string(only_rebuilt.size()) +
                    " only after the rebuild\n";
  for (std::size_t i = 0; i < only_kept.size() && i < 3; ++i) out += "before: " + only_kept[i] + "\n";
  for (std::size_t i = 0; i < only_rebuilt.size() && i < 3; ++i) out += "after:  " + only_rebuilt[i] + "\n";
  return out;
}

std::int64_t count(const fs::path& db, const std::string& sql) {
  auto connection = core::sqlite::Connection::open(db);
  if (!connection) return -1;
  auto n = connection->query_row(sql, {}, [](const core::sqlite::Statement& row) { return row.get_i64(0); });
  return n ? *n : -1;
}

TEST(Soak, AllWritersTogetherLoseNothing) {
  vessa::testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("VESSA_EXTENSION_BRIDGE_PORT", "0", 1);
  Failures failures;

  // A feed whose every fetch names one more item.
  std::atomic<int> feed_fetches{0};
  httplib::Server feed_server;
  feed_server.Get("/feed.xml", [&](const httplib::Request&, httplib::Response& response) {
    const int n = ++feed_fetches;
    std::string body = "<rss><channel><title>Soak</title>";
    for (int i = 1; i <= n; ++i) {
      body += "<item><title>Item " + std::to_string(i) + "</title><link>https://feed.test/item/" + std::to_string(i) +
              "</link><description>text " + std::to_string(i) + "</description></item>";
    }
    response.set_content(body + "</channel></rss>", "application/rss+xml");
  });
  const int feed_port = feed_server.bind_to_any_port("127.0.0.1");
  std::thread feed_thread([&] { feed_server.listen_after_bind(); });

  ASSERT_TRUE(extension_bridge::ensure_extension_bridge_server());
  auto pairing = extension_bridge::authorize_extension_impl("ext-soak");
  ASSERT_TRUE(pairing) << pairing.error();
  auto db_text = desktop_shell::current_storage_db_path();
  ASSERT_TRUE(db_text) << db_text.error();
  const fs::path db = *db_text;

  // Set-up through the program's own paths: a workspace, a due subscription.
  const fs::path vault = home.path() / "vault";
  fs::create_directories(vault);
  vessa::testing::write_text(vault / "start.md", "# Start\n");
  auto workspace = command("desktop_create_workspace", {{"input", {{"name", "Soak"}, {"rootPath", vault.string()}}}}, failures);
  ASSERT_TRUE(workspace) << failures.text();
  ASSERT_TRUE(scheduler::prepare_feed_tables(db));
  {
    auto connection = core::sqlite::Connection::open(db);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute(
        "INSERT INTO subscriptions (id, user_id, feed_url, fetch_interval_minutes) VALUES ('sub-1', 'local', ?1, 0)",
        {std::string("http://127.0.0.1:" + std::to_string(feed_port) + "/feed.xml")}));
  }

  const auto until = std::chrono::steady_clock::now() + soak_length();
  auto running = [&] { return std::chrono::steady_clock::now() < until; };
  std::atomic<int> viewpoints{0}, clips{0}, files{0}, settings_a{0}, settings_b{0}, passes{0};
  std::vector<std::thread> writers;

  writers.emplace_back([&] {  // the window's commands
    for (int i = 0; running(); ++i) {
      if (command("create_viewpoint", {{"content", "soak viewpoint " + std::to_string(i)}, {"isPrivate", false}}, failures))
        ++viewpoints;
      if (i % 5 == 0) (void)command("rag_index_status", Json::object(), failures);
    }
  });
  writers.emplace_back([&] {  // the extension's captures
    const std::string base = "http://127.0.0.1:" + std::to_string(extension_bridge::bridge_port());
    for (int i = 0; running(); ++i) {
      core::http::Request request;
      request.method = "POST";
      request.url = base + "/api/clip";
      request.headers = {{"X-Extension-Id", pairing->extension_id}, {"X-Local-Token", pairing->token},
                         {"Content-Type", "application/json"}};
      request.body = Json{{"selectedText", "soak clip " + std::to_string(i)}, {"url", "https://clip.test/" + std::to_string(i)}}.dump();
      request.timeout = std::chrono::seconds(30);
      auto response = core::http::send(request);
      if (!response) failures.add("clip", response.error());
      else if (response->status != 200) failures.add("clip", std::to_string(response->status) + " " + response->body);
      else ++clips;
    }
  });
  writers.emplace_back([&] {  // files appearing in the workspace, and the watcher's rescans
    for (int i = 0; running(); ++i) {
      vessa::testing::write_text(vault / ("note-" + std::to_string(i) + ".md"), "# Note " + std::to_string(i) + "\nbody\n");
      ++files;
      if (auto scan =
              viewpoint_store::domain::scan_registered_workspaces_for_watcher(viewpoint_store::Database(db.string()));
          !scan)
        failures.add("rescan", scan.error());
    }
  });
  writers.emplace_back([&] {  // both schedulers' passes
    auto emit = [](std::string_view, const core::OrderedJson&) {};
    while (running()) {
      if (auto pass = scheduler::fetch_feeds_at(db, emit); !pass) failures.add("feeds", pass.error());
      scheduler::check_and_emit_flashcard_reminder_at(db, emit, std::chrono::system_clock::now());
      if (auto due = scheduler::count_due_flashcards_at(db); !due) failures.add("reminder", due.error());
      ++passes;
    }
  });
  // Two writers of the settings file, each adding keys of its own: a lost update loses a key.
  auto settings_writer = [&](const char* prefix, std::atomic<int>& written) {
    return [&, prefix] {
      for (int i = 0; running(); ++i) {
        auto done = desktop_shell::update_shell_state([&](desktop_shell::DesktopShellState& state) {
          state.preferences.feature_model_overrides[std::string(prefix) + std::to_string(i)] = "model";
        });
        if (!done) failures.add("settings", done.error());
        else ++written;
      }
    };
  };
  writers.emplace_back(settings_writer("a-", settings_a));
  writers.emplace_back(settings_writer("b-", settings_b));
  for (auto& writer : writers) writer.join();

  // One last rescan and feed pass, so what the loops left half-seen is in.
  ASSERT_TRUE(viewpoint_store::domain::scan_registered_workspaces_for_watcher(viewpoint_store::Database(db.string())));
  ASSERT_TRUE(scheduler::fetch_feeds_at(db, [](std::string_view, const core::OrderedJson&) {}));
  feed_server.stop();
  feed_thread.join();

  EXPECT_EQ(failures.count(), 0u) << failures.text();
  EXPECT_GT(viewpoints.load(), 0);
  EXPECT_GT(clips.load(), 0);
  EXPECT_GT(passes.load(), 0);

  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM viewpoints WHERE content LIKE 'soak viewpoint %'"), viewpoints.load());
  EXPECT_EQ(count(db, "SELECT COUNT(DISTINCT content) FROM viewpoints WHERE content LIKE 'soak viewpoint %'"),
            viewpoints.load());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM extension_clips WHERE selected_text LIKE 'soak clip %'"), clips.load());
  EXPECT_EQ(count(db, "SELECT COUNT(DISTINCT selected_text) FROM extension_clips WHERE selected_text LIKE 'soak clip %'"),
            clips.load());
  // start.md and every note, once each.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM workspace_files"), files.load() + 1);
  EXPECT_EQ(count(db, "SELECT COUNT(DISTINCT relative_path) FROM workspace_files"), files.load() + 1);
  // Every item the feed named, once.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM feed_items"), feed_fetches.load());
  EXPECT_EQ(count(db, "SELECT COUNT(DISTINCT url) FROM feed_items"), feed_fetches.load());

  auto state = desktop_shell::read_shell_state();
  ASSERT_TRUE(state) << state.error();
  std::size_t keys_a = 0, keys_b = 0;
  for (const auto& [key, value] : state->preferences.feature_model_overrides) {
    keys_a += key.starts_with("a-");
    keys_b += key.starts_with("b-");
  }
  EXPECT_EQ(keys_a, static_cast<std::size_t>(settings_a.load()));
  EXPECT_EQ(keys_b, static_cast<std::size_t>(settings_b.load()));

  auto before = index_rows(db);
  ASSERT_TRUE(command("rebuild_rag_index", Json::object(), failures)) << failures.text();
  auto after = index_rows(db);
  EXPECT_TRUE(before == after) << "the index differs from a fresh rebuild:\n" << difference(before, after);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM rag_viewpoints_fts WHERE content LIKE 'soak viewpoint %'"),
            viewpoints.load());
}

}  // namespace
