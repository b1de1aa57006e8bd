/*
 * Runs workspace commands through the `vessa-invoke` binary and compares its exit code and the
 * JSON it prints with what a caller should get. Each call is a new process, so nothing carries
 * over in memory: one call sees another's work only through the database under the test's private
 * HOME and the files in its temporary folder. That makes the order of calls part of the test, as a
 * workspace must be created before it is scanned and scanned before it is searched. The picker
 * test at the end stays in this process and runs the table's command directly, with dialog layers
 * of its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../../support/temp_dir.hpp"
#include "../../../support/workspace_fixtures.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "lib/dispatch.hpp"

namespace fs = std::filesystem;
using vessa::core::Json;

namespace {

// The real dispatcher in its own process, with a private HOME (so the default database is fresh).
class WorkspaceInvoke : public ::testing::Test {
 protected:
  struct Run {
    // Stays -1 when the process could not be run, so a check for 0 or 1 fails too.
    int code = -1;
    Json value;
  };
  Run invoke(const std::string& command, const Json& args,
             std::vector<std::pair<std::string, std::string>> env = {}) {
    vessa::core::process::Options options;
    // HOME lies under `dir_`, so all calls of one test share a database and no two tests do.
    options.set_env = {{"HOME", (dir_ / "home").string()}, {"DBUS_SESSION_BUS_ADDRESS", ""}};
    for (auto& e : env) options.set_env.push_back(e);
    options.timeout = std::chrono::milliseconds(60000);
    auto output = vessa::core::process::run({VESSA_BINARY_DIR "/vessa-invoke", command, args.dump()}, options);
    EXPECT_TRUE(output);
    if (!output) return {};
    // With exceptions turned off, bad output comes back as a discarded value, and the check below
    // can print what the process wrote.
    auto parsed = Json::parse(output->out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << output->out << output->err;
    return {output->exit_code, parsed};
  }
  // A failed check here does not stop the test: the value is still returned, and the command with
  // its arguments is in the message.
  Json ok(const std::string& command, const Json& args) {
    auto run = invoke(command, args);
    EXPECT_EQ(run.code, 0) << command << " " << args.dump() << " -> " << run.value.dump();
    return run.value;
  }
  vessa::testing::TempDir dir_;
};

}  // namespace

TEST_F(WorkspaceInvoke, RegistryScanSearchAndReads) {
  fs::path vault = dir_ / "vault";
  vessa::testing::write_bytes(vault / "notes" / "idea.md", "---\nvessa_id: idea-1\n---\n# Idea\nZebra migration patterns\n");
  vessa::testing::write_bytes(vault / "paper.pdf", vessa::testing::make_pdf({"Photosynthesis in deep sea vents"}));
  vessa::testing::write_zip(vault / "book.epub",
                            {{"ch1.xhtml", vessa::testing::xhtml_chapter("One", "Albatross over the ocean")}});

  EXPECT_EQ(ok("desktop_list_workspaces", Json::object()), Json::array());
  EXPECT_TRUE(ok("desktop_get_active_workspace", Json::object()).is_null());
  Json created = ok("desktop_create_workspace", {{"input", {{"name", "Vault"}, {"rootPath", vault.string()}}}});
  const std::string id = created["id"];
  EXPECT_EQ(created["isActive"], true);
  std::vector<std::string> keys;
  for (auto it = created.begin(); it != created.end(); ++it) keys.push_back(it.key());
  // The number of keys is pinned, so a field added to or dropped from the record shows up here.
  EXPECT_EQ(keys.size(), 12u);

  // Nothing creates the "other" folder, hence the status "missing" below.
  Json other = ok("desktop_create_workspace", {{"input", {{"name", "Other"}, {"rootPath", (dir_ / "other").string()}}}});
  EXPECT_EQ(other["status"], "missing");
  EXPECT_EQ(ok("desktop_update_workspace", {{"id", id}, {"input", {{"defaultClipSubdir", "\\web\\clips\\"}}}})
                ["defaultClipSubdir"],
            "web/clips");
  EXPECT_EQ(ok("desktop_activate_workspace", {{"id", other["id"]}})["isActive"], true);
  // The vault is made active again before "other" is deleted, so the calls below that name no
  // workspace have only the vault to work on.
  EXPECT_EQ(ok("desktop_activate_workspace", {{"id", id}})["id"], id);
  EXPECT_TRUE(ok("desktop_delete_workspace", {{"id", other["id"]}}).is_null());
  EXPECT_EQ(ok("desktop_list_workspaces", Json::object()).size(), 1u);

  Json scanned = ok("desktop_scan_workspace", {{"id", id}});
  // The three are idea.md, paper.pdf and book.epub.
  EXPECT_EQ(scanned["indexed"], 3);
  EXPECT_EQ(scanned["removed"], 0);
  EXPECT_EQ(scanned["conflicts"], 0);
  EXPECT_EQ(scanned["workspace"]["status"], "available");
  Json files = ok("desktop_list_workspace_files", {{"fileKind", "ebook"}});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["relativePath"], "book.epub");
  EXPECT_EQ(files[0].size(), 22u);
  EXPECT_EQ(ok("desktop_list_workspace_conflicts", Json::object()), Json::array());

  // Text inside Markdown, PDF and EPUB files is found by the search.
  for (const auto& [query, path] : std::vector<std::pair<std::string, std::string>>{
           {"Zebra migration", "notes/idea.md"}, {"deep sea vents", "paper.pdf"}, {"Albatross", "book.epub"}}) {
    Json hits = ok("query_local_knowledge", {{"query", query}});
    bool found = false;
    // Up to the first match each hit needs a string `relativePath`: a missing one becomes null,
    // and reading null as a string throws.
    for (const auto& hit : hits) found = found || hit.value("relativePath", Json()).get<std::string>() == path;
    EXPECT_TRUE(found) << query << " -> " << hits.dump();
  }

  // The leading slash counts from the workspace's root, not from the file system's.
  EXPECT_EQ(ok("desktop_read_workspace_file", {{"workspaceId", id}, {"relativePath", "/notes/idea.md"}}),
            "---\nvessa_id: idea-1\n---\n# Idea\nZebra migration patterns\n");
  // Steps out, back into the vault and out again, ending at `dir_ / "home"`, beside the vault.
  auto escaped = invoke("desktop_read_workspace_file", {{"workspaceId", id}, {"relativePath", "../vault/../home"}});
  EXPECT_EQ(escaped.code, 1);
  EXPECT_EQ(escaped.value, "path escapes workspace");
  auto missing_arg = invoke("desktop_scan_workspace", Json::object());
  EXPECT_EQ(missing_arg.code, 1);
  EXPECT_EQ(missing_arg.value,
            "invalid args `id` for command `desktop_scan_workspace`: command desktop_scan_workspace missing required key id");

  Json watcher = ok("desktop_workspace_watcher_status", Json::object());
  EXPECT_EQ(watcher["running"], false);
  EXPECT_EQ(watcher["debounceMs"], 650);
}

TEST_F(WorkspaceInvoke, FolderPickerAnswersOrCancels) {
  auto picked = invoke("desktop_pick_workspace_directory", Json::object(), {{"VESSA_INVOKE_PICK_FOLDER", "/chosen/folder"}});
  EXPECT_EQ(picked.code, 0);
  EXPECT_EQ(picked.value, "/chosen/folder");
  // A cancelled dialog is a successful call with a null result, not an error.
  auto cancelled = invoke("desktop_pick_workspace_directory", Json::object());
  EXPECT_EQ(cancelled.code, 0);
  EXPECT_TRUE(cancelled.value.is_null());
}

TEST(WorkspacePicker, WithoutADialogLayerTheCallIsRejected) {
  // A scripted dialog layer, and none at all: the picker request then never gets an answer.
  vessa::lib::AppHandle scripted;
  // The byte 0xFF can't occur in UTF-8, and a JSON string has to be UTF-8.
  std::vector<std::string> answers{"/picked/\xff"};
  scripted.pick_folder = [&] { return std::optional<std::string>(answers.front()); };
  const auto* command = vessa::lib::command_table().find("desktop_pick_workspace_directory");
  ASSERT_NE(command, nullptr);
  EXPECT_TRUE(command->async);
  Json none = Json::object();
  vessa::lib::Args args("desktop_pick_workspace_directory", none);
  auto value = command->run(args, scripted);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "/picked/\xEF\xBF\xBD");  // invalid UTF-8 replaced

  // `pick_folder` is left unset here, which gives an error where a cancelled dialog gives null.
  vessa::lib::AppHandle no_dialog;
  auto rejected = command->run(args, no_dialog);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "directory picker was closed before returning a result");
}
