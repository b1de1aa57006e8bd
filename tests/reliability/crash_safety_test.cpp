// Killing the program (SIGKILL) while it writes: the settings, the pairing file, an export, the paper
// store and the database. Afterwards every file reads whole (the old or the new version, never a torn
// one) and the database passes its integrity check.
//
// A forked child writes in a loop; the parent kills it after a chosen delay, checks, and goes on with
// the next delay against what the last kill left. VESSA_CRASH_ROUNDS adds that many random delays to
// the fixed ones.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "desktop_shell/note_export/markdown.hpp"
#include "desktop_shell/base/settings.hpp"
#include "extension_bridge/auth.hpp"
#include "lib/dispatch.hpp"
#include "paper_engine/store.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vessa;
using std::chrono::microseconds;

std::vector<microseconds> kill_points() {
  std::vector<microseconds> points{microseconds(0),    microseconds(300),   microseconds(1000), microseconds(2500),
                                   microseconds(6000), microseconds(15000), microseconds(40000)};
  const char* extra = std::getenv("VESSA_CRASH_ROUNDS");
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, 60000);
  for (int i = 0, n = extra ? std::atoi(extra) : 0; i < n; ++i) points.emplace_back(delay(random));
  return points;
}

// Runs `write(round)` for rounds 0, 1, 2, ... in a child process and kills it `delay` after its first
// write began. The child never returns into the test.
void kill_while_writing(const std::function<void(int)>& write, microseconds delay) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    char one = 1;
    (void)!::write(ready[1], &one, 1);
    for (int round = 0;; ++round) write(round);
  }
  ::close(ready[1]);
  char one = 0;
  (void)!::read(ready[0], &one, 1);
  ::close(ready[0]);
  std::this_thread::sleep_for(delay);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
}

class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", home_.path().c_str(), 1); }
  fs::path data_root() const { return home_.path() / "Library" / "Application Support" / "vessamark"; }

  // For every kill point: kill a writer, then check what is on disk.
  void run(const std::function<void(int)>& write, const std::function<void()>& check) {
    for (auto delay : kill_points()) {
      SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us");
      kill_while_writing(write, delay);
      check();
      if (HasFatalFailure()) return;
    }
  }

  vessa::testing::TempDir home_;
};

// A file that exists reads as JSON.
void expect_json_file(const fs::path& path) {
  if (!fs::exists(path)) return;  // killed before the first write finished
  auto text = core::files::read_file(path);
  ASSERT_TRUE(text) << text.error();
  auto parsed = core::json::parse(*text);
  EXPECT_TRUE(parsed) << path << ": " << (parsed ? "" : parsed.error()) << "\n" << *text;
}

TEST_F(CrashSafety, SettingsFileIsNeverTorn) {
  const std::string modes[] = {"dark", "light"};
  auto write = [&](int round) {
    (void)desktop_shell::update_shell_state(
        [&](desktop_shell::DesktopShellState& state) { state.preferences.theme_mode = modes[round % 2]; });
  };
  run(write, [&] {
    auto path = desktop_shell::shell_state_path();
    ASSERT_TRUE(path) << path.error();
    if (!fs::exists(*path)) return;
    auto text = core::files::read_file(*path);
    ASSERT_TRUE(text);
    auto state = desktop_shell::parse_shell_state(*text);
    ASSERT_TRUE(state) << state.error() << "\n" << *text;
    EXPECT_TRUE(state->preferences.theme_mode == "dark" || state->preferences.theme_mode == "light")
        << state->preferences.theme_mode;
    EXPECT_TRUE(desktop_shell::read_shell_state());
  });
}

TEST_F(CrashSafety, PairingFileIsNeverTorn) {
  auto write = [](int round) { (void)extension_bridge::authorize_extension_impl("ext-" + std::to_string(round % 5)); };
  run(write, [&] {
    expect_json_file(data_root() / "extension-bridge.json");
    auto state = extension_bridge::read_bridge_state();
    ASSERT_TRUE(state) << state.error();
    EXPECT_LE(state->authorized_extensions.size(), 5u);
  });
}

TEST_F(CrashSafety, PacketExportFilesAreNeverTorn) {
  const fs::path folder = home_.path() / "exports";
  const std::string kEnd = "end of the note";
  auto write = [&](int round) {
    desktop_shell::DesktopNotePacketExportPayload packet;
    packet.packet_kind = "clip";
    packet.title = "Crash note";
    packet.markdown = std::string(2000 + 3000 * (round % 2), 'a' + round % 2) + "\n" + kEnd;
    (void)desktop_shell::note_export::write_note_packet_markdown_export(folder, packet);
  };
  run(write, [&] {
    if (!fs::exists(folder)) return;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const auto name = entry.path().filename().string();
      if (name.starts_with(".") && name.ends_with(".tmp")) continue;  // a write the kill cut short, never read
      auto text = core::files::read_file(entry.path());
      ASSERT_TRUE(text);
      if (name == "packet.json") {
        expect_json_file(entry.path());
      } else if (name == "README.md") {
        EXPECT_FALSE(text->empty());
      } else {
        // The note itself: whole, with the body's last line.
        EXPECT_NE(text->find(kEnd), std::string::npos) << entry.path();
      }
    }
  });
}

TEST_F(CrashSafety, PaperStoreFilesAreNeverTorn) {
  const fs::path dir = paper_engine::store::root() / "papers" / "crash-paper";
  auto write = [&](int round) {
    paper_engine::PaperContract contract;
    contract.html = "<html>" + std::string(4000 * (1 + round % 2), 'x') + "</html>";
    contract.title = "Paper " + std::to_string(round);
    paper_engine::store::PaperMeta meta;
    meta.title = contract.title;
    meta.pages = static_cast<std::uint32_t>(round);
    meta.language = "en";
    meta.engine = "builtin";
    (void)paper_engine::store::write_outputs(dir, contract, meta, std::string("{\"round\":" + std::to_string(round) + "}"));
  };
  run(write, [&] {
    for (const char* name : {"structure.json", "blocks.json", "meta.json", "docling.json"}) expect_json_file(dir / name);
    if (fs::exists(dir / "source.html")) {
      auto html = core::files::read_file(dir / "source.html");
      ASSERT_TRUE(html);
      EXPECT_TRUE(html->starts_with("<html>") && html->ends_with("</html>"));
    }
    auto loaded = paper_engine::store::load("crash-paper");
    EXPECT_TRUE(loaded) << loaded.error();
  });
}

TEST_F(CrashSafety, DatabasePassesIntegrityCheckAndKeepsWholeTransactions) {
  lib::AppHandle app;
  app.emit = [](std::string_view, const core::OrderedJson&) {};
  auto call = [&](const char* command, const core::Json& args) {
    std::optional<lib::Answer> answer;
    lib::dispatch(command, args, app, [&](lib::Answer a) { answer = std::move(a); });
    return answer;
  };
  auto write = [&](int round) {
    (void)call("create_viewpoint", {{"content", "viewpoint " + std::to_string(round)}, {"isPrivate", false}});
    (void)call("create_flashcard", {{"front", "front " + std::to_string(round)}, {"back", "back"}, {"source", "crash"}});
  };
  // One write before any kill, so the database and its schema exist to be checked.
  write(-1);
  auto db = desktop_shell::current_storage_db_path();
  ASSERT_TRUE(db) << db.error();
  run(write, [&] {
    auto connection = core::sqlite::Connection::open(*db);
    ASSERT_TRUE(connection) << connection.error();
    auto integrity = connection->query_row("PRAGMA integrity_check", {},
                                           [](const core::sqlite::Statement& row) { return row.get_text(0); });
    ASSERT_TRUE(integrity) << integrity.error();
    EXPECT_EQ(*integrity, "ok");
    // A viewpoint and its search-index row are written in one transaction: a kill keeps both or neither.
    auto unpaired = connection->query_row(
        "SELECT (SELECT COUNT(*) FROM viewpoints WHERE id NOT IN (SELECT viewpoint_id FROM rag_viewpoints_fts)) + "
        "(SELECT COUNT(*) FROM rag_viewpoints_fts WHERE viewpoint_id NOT IN (SELECT id FROM viewpoints))",
        {}, [](const core::sqlite::Statement& row) { return row.get_i64(0); });
    ASSERT_TRUE(unpaired) << unpaired.error();
    EXPECT_EQ(*unpaired, 0);
    // Still usable after the crash: the next command succeeds.
    auto answer = call("list_viewpoints", core::Json::object());
    ASSERT_TRUE(answer.has_value() && answer->has_value()) << (answer && !answer->has_value() ? answer->error().dump() : "");
  });
}

}  // namespace
