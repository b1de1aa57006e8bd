/*
 * Checks how workspaces are registered, listed, activated, changed and deleted by calling the
 * domain functions directly on a database file in a temporary folder. Calls open the database by
 * its path, so the rows in that file and the folders on disk are the state they share. Tests write
 * rows straight through SQL where the functions offer no way to a state, such as chosen time
 * stamps or several active workspaces at once. Other tests cover the helpers that need no
 * database: the tidying of subfolder names, the check of a root folder and the reading of input
 * records.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../../support/temp_dir.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"

namespace fs = std::filesystem;
namespace domain = vessa::viewpoint_store::domain;
using domain::DesktopWorkspaceInput;
using domain::DesktopWorkspaceUpdateInput;
using vessa::testing::TempDir;
using vessa::viewpoint_store::Database;

namespace {

class Registry : public ::testing::Test {
 protected:
  // The "db" folder is not made here, so opening the database has to create it.
  void SetUp() override { db_ = (dir_ / "db" / "knowledge.sqlite").string(); }

  fs::path folder(const std::string& name) {
    fs::create_directories(dir_ / name);
    return dir_ / name;
  }
  // Reports a failure and returns an empty record instead of stopping the test, so the checks that
  // follow a failed call here fail as well.
  domain::DesktopWorkspaceRecord create(const std::string& name, const fs::path& root) {
    auto created = domain::create_workspace(Database(db_), DesktopWorkspaceInput{name, root.string(), {}, {}, {}});
    EXPECT_TRUE(created) << (created ? "" : created.error());
    return created ? *created : domain::DesktopWorkspaceRecord{};
  }
  // Needs the tables to exist, so call it after a domain function has opened the database. A
  // failed ASSERT leaves only this helper: the test records the failure and runs on.
  void sql(const std::string& statement) {
    auto connection = vessa::viewpoint_store::local_connection(db_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute(statement));
  }

  TempDir dir_;
  std::string db_;
};

}  // namespace

TEST(WorkspaceSubdir, NormalisesOrFallsBack) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {" \\notes\\clips\\ ", "notes/clips"}, {" \\media\\clips\\ ", "media/clips"}, {"/", "clips"},
      {"../x", "clips"},  {"a/../b", "clips"}, {"a..b", "clips"},  {"..", "clips"}, {"", "clips"},
      {std::nullopt, "clips"}, {"./a//b", "./a//b"}, {"/ spaced /", "spaced"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(domain::normalize_subdir(value, "clips"), expected);
}

TEST_F(Registry, RootCheckStatuses) {
  fs::path good = folder("good");
  auto status = domain::validate_workspace_root(good.string());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "available");
  // The check is not read-only: it creates ".vessa" in a usable root and removes its probe file
  // again.
  EXPECT_TRUE(fs::is_directory(good / ".vessa"));
  EXPECT_FALSE(fs::exists(good / ".vessa" / ".write-check"));

  EXPECT_EQ(*domain::validate_workspace_root((dir_ / "absent").string()), "missing");
  EXPECT_EQ(*domain::validate_workspace_root(""), "missing");
  // A link whose target is gone counts as missing, as an absent path does.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  EXPECT_EQ(*domain::validate_workspace_root((dir_ / "dangling").string()), "missing");

  vessa::testing::write_text(dir_ / "plain.txt", "x");
  auto file_root = domain::validate_workspace_root((dir_ / "plain.txt").string());
  // A root that exists but is a file is an error, not one of the statuses.
  ASSERT_FALSE(file_root);
  EXPECT_EQ(file_root.error(), "workspace root must be a directory");

  // A probe that cannot be written (here: a folder in its place) gives "notWritable", not an error.
  fs::path blocked = folder("blocked");
  // A folder can't be opened for writing by anyone, whereas permission bits would not stop a test
  // run as the superuser.
  fs::create_directories(blocked / ".vessa" / ".write-check");
  EXPECT_EQ(*domain::validate_workspace_root(blocked.string()), "notWritable");

  // A ".vessa" that is a file cannot become the workspace's folder: the file system's error.
  fs::path clash = folder("clash");
  vessa::testing::write_text(clash / ".vessa", "x");
  // The text comes from the file system, so only the failure is checked.
  EXPECT_FALSE(domain::validate_workspace_root(clash.string()));
}

TEST_F(Registry, CreateListActivateUpdateDelete) {
  auto empty = domain::list_workspaces(Database(db_));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The result wraps an optional: the star opens the result, and the negation tests that no
  // workspace is inside. "None active" is thus a success and not an error.
  EXPECT_FALSE(*domain::get_active_workspace(Database(db_)));

  // The first workspace becomes active by itself, and its name is trimmed on creation.
  auto a = create(" Alpha ", folder("a"));
  EXPECT_TRUE(a.is_active);
  EXPECT_EQ(a.name, "Alpha");
  EXPECT_EQ(a.kind, "local-directory");
  EXPECT_EQ(a.default_clip_subdir, "clips");
  EXPECT_EQ(a.default_asset_subdir, "assets");
  EXPECT_EQ(a.status, "available");
  EXPECT_TRUE(a.id.starts_with("workspace_"));
  // 10 characters for "workspace_" and 26 for the generated part.
  EXPECT_EQ(a.id.size(), 10u + 26u);
  EXPECT_FALSE(a.last_scan_at);

  // A missing root registers as "missing" without a ".vessa" folder; the second one is inactive.
  auto b = create("Beta", dir_ / "b-missing");
  EXPECT_FALSE(b.is_active);
  EXPECT_EQ(b.status, "missing");
  EXPECT_FALSE(fs::exists(dir_ / "b-missing"));

  // Rejections write nothing: blank name (even with a bad root), a root that is a file, a repeat.
  vessa::testing::write_text(dir_ / "file", "x");
  // The root is unusable too, so this error shows that the name is checked first.
  auto blank = domain::create_workspace(Database(db_), {"   ", (dir_ / "file").string(), {}, {}, {}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "workspace name is required");
  auto file_root = domain::create_workspace(Database(db_), {"F", (dir_ / "file").string(), {}, {}, {}});
  ASSERT_FALSE(file_root);
  EXPECT_EQ(file_root.error(), "workspace root must be a directory");
  // The root is trimmed before it is stored, so the padded text equals Alpha's root and hits the
  // unique constraint.
  auto repeat = domain::create_workspace(Database(db_), {"Again", "  " + (dir_ / "a").string() + "  ", {}, {}, {}});
  ASSERT_FALSE(repeat);
  EXPECT_NE(repeat.error().find("UNIQUE"), std::string::npos) << repeat.error();
  EXPECT_EQ(domain::list_workspaces(Database(db_))->size(), 2u);
  // The same folder with a trailing slash is another root text.
  auto slashed = create("Slashed", (dir_ / "a").string() + "/");
  EXPECT_EQ(slashed.root_path, (dir_ / "a").string() + "/");

  // A workspace whose folder is missing can still be activated.
  auto activated = domain::activate_workspace(Database(db_), b.id);
  ASSERT_TRUE(activated) << activated.error();
  EXPECT_TRUE(activated->is_active);
  EXPECT_EQ(activated->status, "missing");
  auto listed = *domain::list_workspaces(Database(db_));
  // Beta leads the list though Slashed was registered after it.
  EXPECT_EQ(listed.front().id, b.id);
  int active = 0;
  for (const auto& w : listed) {
    active += w.is_active ? 1 : 0;
    if (w.id == a.id) { EXPECT_EQ(w.updated_at, a.updated_at); }  // losing the flag keeps the stamp
  }
  EXPECT_EQ(active, 1);
  // An unknown id must leave the current choice alone: clearing the old flag before finding the
  // new row, without undoing it, would leave no workspace active and fail the check on Beta below.
  auto unknown = domain::activate_workspace(Database(db_), "workspace_nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "workspace not found");
  EXPECT_EQ((*domain::get_active_workspace(Database(db_)))->id, b.id);

  // Update: given keys replace, absent keys keep, the name is taken as received.
  DesktopWorkspaceUpdateInput change;
  change.name = "   ";
  // An empty text is a given value, not an absent key: it is replaced by the default "clips".
  change.default_clip_subdir = "";
  change.default_asset_subdir = " \\media\\img\\ ";
  auto updated = domain::update_workspace(Database(db_), a.id, change);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->name, "   ");
  EXPECT_EQ(updated->default_clip_subdir, "clips");
  EXPECT_EQ(updated->default_asset_subdir, "media/img");
  EXPECT_EQ(updated->root_path, a.root_path);
  // With no keys set, the subfolder keeps the value of the previous update instead of returning to
  // "assets".
  auto kept = domain::update_workspace(Database(db_), a.id, {});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->default_asset_subdir, "media/img");
  EXPECT_EQ(domain::update_workspace(Database(db_), "workspace_nope", {}).error(), "workspace not found");

  // Delete: the workspace's rows go, its folder stays; deleting the active one leaves none active.
  sql("INSERT INTO workspace_files (id, workspace_id, relative_path, absolute_path, file_name, file_kind, "
      "created_at, updated_at) VALUES ('wfile_x', '" + b.id + "', 'n.md', '/n.md', 'n.md', 'markdown', 't', 't')");
  // The search table holds the workspace's id in a column of its own, so its rows have to go along
  // with those in `workspace_files`.
  sql("INSERT INTO rag_workspace_files_fts (content, file_id, workspace_id) VALUES ('text', 'wfile_x', '" + b.id + "')");
  ASSERT_TRUE(domain::desktop_delete_workspace(Database(db_), b.id));
  // Deleting an unknown id succeeds, unlike activating or updating one.
  ASSERT_TRUE(domain::desktop_delete_workspace(Database(db_), "workspace_nope"));
  EXPECT_FALSE(*domain::get_active_workspace(Database(db_)));
  auto connection = vessa::viewpoint_store::local_connection(db_);
  auto count = [&](const std::string& q) {
    return *connection->query_row(q, {}, [](const auto& row) { return row.get_i64(0); });
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_files"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_workspace_files_fts"), 0);
  // Alpha and Slashed remain; the refused attempts added nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 2);
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / ".vessa"));
}

TEST_F(Registry, RelativeRootIsFixedOnceAtRegistration) {
  fs::path root = folder("rel");
  fs::path previous = fs::current_path();
  // The working directory belongs to the whole process. Both calls that depend on it run before it
  // is put back, and the ASSERTs wait until after that: a failed one returns at once and would
  // leave later tests in a folder that is about to be removed.
  fs::current_path(dir_.path());
  auto created = domain::create_workspace(Database(db_), {"Rel", "rel", {}, {}, {}});
  // Runs even if the creation failed, with an empty id, so that nothing returns before the
  // directory is restored.
  auto moved = domain::update_workspace(Database(db_), created ? created->id : "", {std::nullopt, "./rel", {}, {}, {}});
  fs::current_path(previous);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->root_path, root.string());
  EXPECT_EQ(created->status, "available");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(fs::path(moved->root_path).is_absolute());
  // The stored path may still hold the "." of "./rel", so both sides are resolved before they are
  // compared.
  EXPECT_EQ(fs::canonical(moved->root_path), fs::canonical(root));
}

TEST_F(Registry, NewestFirstComparesTimesNotText) {
  auto a = create("A", folder("a"));
  auto b = create("B", folder("b"));
  auto c = create("C", folder("c"));
  // With no workspace active, the order below depends on the time stamps alone.
  sql("UPDATE workspaces SET is_active = 0");
  // As text "…:05Z" sorts after "…:05.3Z", though it is the earlier time.
  sql("UPDATE workspaces SET updated_at = '2026-01-01T10:00:05Z' WHERE id = '" + a.id + "'");
  sql("UPDATE workspaces SET updated_at = '2026-01-01T10:00:05.3Z' WHERE id = '" + b.id + "'");
  // The fractions are decimals: .3 is 300 ms and .25 is 250 ms, so B is newer than C although 25
  // is greater than 3. A, with no fraction, is the oldest. A plain text sort would put A first,
  // because "Z" sorts after ".".
  sql("UPDATE workspaces SET updated_at = '2026-01-01T10:00:05.25Z' WHERE id = '" + c.id + "'");
  auto listed = *domain::list_workspaces(Database(db_));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, b.id);
  EXPECT_EQ(listed[1].id, c.id);
  EXPECT_EQ(listed[2].id, a.id);
  // With the flag on all three rows, the newest is taken as the active one.
  sql("UPDATE workspaces SET is_active = 1");
  EXPECT_EQ((*domain::get_active_workspace(Database(db_)))->id, b.id);
}

TEST_F(Registry, InputsReadFromObjectsAndArrays) {
  // The unknown key "extra" is passed over, and a null counts as not given.
  auto input = vessa::core::json::read_record_text(R"({"name":"N","rootPath":"/r","extra":1,"kind":null})",
                                                   domain::workspace_input_shape());
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(input->root_path, "/r");
  EXPECT_FALSE(input->kind);
  // In an array the position decides the field: name, root, kind, clip subfolder, asset subfolder.
  // The null keeps the fourth place, so "a" is read as the asset subfolder.
  auto positional = vessa::core::json::read_record_text(R"(["N","/r","k",null,"a"])", domain::workspace_input_shape());
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->kind, "k");
  EXPECT_EQ(positional->default_asset_subdir, "a");
  auto missing = vessa::core::json::read_record_text(R"({"name":"N"})", domain::workspace_input_shape());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `rootPath`"), std::string::npos);
  // A repeated key is refused instead of one value silently winning. This needs the raw text,
  // since a parsed object holds each key once.
  auto twice = vessa::core::json::read_record_text(R"({"name":"N","name":"M"})", domain::workspace_update_input_shape());
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("duplicate field `name`"), std::string::npos);
}

// The file system's root as a workspace is refused, on registration and on a change of root, before
// anything is written there; a path that only leads to it counts as it.
TEST_F(Registry, FileSystemRootIsRefusedWithoutWritingThere) {
  // The machine may already have this folder, so the test compares before and after instead of
  // expecting it to be absent.
  const bool had_vessa = fs::exists("/.vessa");
  fs::create_symlink("/", dir_ / "to-root");
  // Four spellings of one place: comparing the text with "/" would catch only the first.
  for (const std::string& root : std::vector<std::string>{"/", "//", "/.", (dir_ / "to-root").string()}) {
    auto created = domain::create_workspace(Database(db_), {"Root", root, {}, {}, {}});
    ASSERT_FALSE(created) << root;
    EXPECT_EQ(created.error(), "workspace root cannot be the file system root") << root;
  }
  auto kept = create("kept", folder("kept"));
  DesktopWorkspaceUpdateInput change;
  change.root_path = "/";
  auto moved = domain::update_workspace(Database(db_), kept.id, change);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "workspace root cannot be the file system root");
  EXPECT_EQ(fs::exists("/.vessa"), had_vessa);
  auto listed = domain::list_workspaces(Database(db_));
  ASSERT_TRUE(listed);
  // Only "kept" is registered, still with its old root, so neither the four refused creations nor
  // the refused change stored anything.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().root_path, (dir_ / "kept").string());
}
