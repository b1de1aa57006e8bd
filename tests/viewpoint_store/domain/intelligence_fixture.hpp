/*
 * Backs the tests with a real SQLite file and real files on disk. SetUp fixes both paths and
 * registers ws_main as the active workspace; after that each helper opens its own connection, so
 * the test and the code it calls share state only through the database file and the folder.
 * FileRow names the columns a test may choose, and add_file turns it into a row. Where count,
 * texts or file fail, they record the failure and return a fallback value, so the test body goes
 * on.
 */
#pragma once
// A database and a workspace folder in a temporary directory, with helpers that register a
// workspace and write file rows (and the files themselves) the way the workspace scan stores them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "support/temp_dir.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_records.hpp"

namespace vessa::viewpoint_store::domain::testing {

// Tests fill this with designated initializers, which C++ accepts only in declaration order, so
// reordering the fields breaks callers.
struct FileRow {
  std::string relative_path;
  std::string file_kind = "markdown";
  // Without content the row still names a path, but no file is written there.
  std::optional<std::string> content;  // written to disk when given
  std::optional<std::string> title;
  std::optional<std::string> source_url;
  std::optional<std::string> vessa_id;
  std::string index_status = "indexed";
  std::optional<std::string> conflict_status;
  std::optional<std::string> front_matter_json;
  std::optional<std::string> updated_at;  // default: now
  std::string workspace_id = "ws_main";
};

class IntelligenceDb : public ::testing::Test {
 protected:
  // Only the workspace folder is created here. Opening the database has to cope with an absent
  // "local" folder and leave the tables ready, because add_workspace inserts straight away.
  void SetUp() override {
    db = (tmp / "local" / "knowledge.sqlite").string();
    root = tmp / "workspace";
    std::filesystem::create_directories(root);
    add_workspace("ws_main", root, true);
  }

  core::sqlite::Connection connection() {
    auto opened = local_connection(db);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return std::move(*opened);
  }
  void exec(const std::string& sql) {
    auto c = connection();
    auto done = c.exec_batch(sql);
    // A fatal assertion leaves only this helper; the test body carries on with the failure
    // recorded.
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  std::int64_t count(const std::string& sql) {
    auto c = connection();
    auto n = c.query_row(sql, {}, [](const core::sqlite::Statement& row) { return row.get_i64(0); });
    EXPECT_TRUE(n.has_value()) << n.error();
    // No COUNT can yield -1, so a failed query cannot pass for a real result.
    return n.value_or(-1);
  }
  // Reads the first column of each row, in the order the SQL gives; without ORDER BY that order is
  // not fixed.
  std::vector<std::string> texts(const std::string& sql) {
    auto c = connection();
    auto rows = c.query_all(sql, {}, [](const core::sqlite::Statement& row) { return row.get_text(0); });
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows.value_or(std::vector<std::string>{});
  }

  void add_workspace(const std::string& id, const std::filesystem::path& folder, bool active) {
    auto c = connection();
    const auto now = core::current_timestamp();
    // The id doubles as the name through ?1, and both stamps share ?4.
    auto done = c.execute(
        "INSERT INTO workspaces (id, name, root_path, is_active, created_at, updated_at) VALUES (?1, ?1, ?2, ?3, ?4, ?4)",
        {id, folder.string(), static_cast<std::int64_t>(active ? 1 : 0), now});
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  // Inserts the row (id "wfile_" + ULID) and writes the content under the workspace root.
  std::string add_file(const FileRow& row) {
    // The path is always built on ws_main's root, even when the row names another workspace.
    const auto absolute = root / row.relative_path;
    if (row.content) vessa::testing::write_text(absolute, *row.content);
    const std::string id = "wfile_" + core::new_ulid();
    const auto name = std::filesystem::path(row.relative_path).filename().string();
    auto extension = std::filesystem::path(row.relative_path).extension().string();
    // The library returns the extension with its dot, so "notes/a.md" gives ".md" and is stored as
    // "md"; a name without an extension stores an empty string.
    if (!extension.empty()) extension.erase(0, 1);
    const auto now = row.updated_at.value_or(core::current_timestamp());
    auto c = connection();
    auto done = c.execute(
        "INSERT INTO workspace_files (id, workspace_id, relative_path, absolute_path, file_name, extension, file_kind, "
        "size, front_matter_json, title, source_url, vessa_id, index_status, conflict_status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?14)",
        {id, row.workspace_id, row.relative_path, absolute.string(), name, extension, row.file_kind,
         core::sqlite::param(row.front_matter_json), core::sqlite::param(row.title),
         core::sqlite::param(row.source_url), core::sqlite::param(row.vessa_id), row.index_status,
         core::sqlite::param(row.conflict_status), now});
    // ASSERT macros need a void function, so helpers that return a value use EXPECT and go on.
    EXPECT_TRUE(done.has_value()) << done.error();
    return id;
  }

  DesktopWorkspaceFileRecord file(const std::string& id) {
    auto c = connection();
    auto found = workspace_file_by_id(c, id);
    EXPECT_TRUE(found.has_value()) << found.error();
    return found.value_or(DesktopWorkspaceFileRecord{});
  }

  // Moves the file row's stamp forward, as a rescan of a changed file does.
  void touch(const std::string& id) {
    auto c = connection();
    // The fixed stamp sorts after any present-day one. The file on disk is left alone, and an
    // unknown id updates no row yet still passes.
    auto done = c.execute("UPDATE workspace_files SET updated_at = ?2 WHERE id = ?1", {id, "2100-01-01T00:00:00Z"});
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  vessa::testing::TempDir tmp;
  // Both paths stay empty until SetUp has run, so a derived SetUp calls the base one before using
  // a helper.
  std::filesystem::path root;
  std::string db;
};

}  // namespace vessa::viewpoint_store::domain::testing
