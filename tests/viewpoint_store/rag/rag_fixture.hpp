/*
 * Gives the search tests a throwaway database and the helpers to fill and read it. SetUp points
 * HOME into a temporary folder and then opens the database file, so a test's later work, through
 * db_ or through db_path_, meets the same rows. The add_ helpers bind their arguments and go
 * through run, while exec, count and text take finished SQL. Outside the class stand the paths of
 * the fetched libraries, a model generator that runs once, and a guard that puts an environment
 * variable back.
 */
#pragma once
// Shared pieces of the search tests: temporary folders, a real database with the full schema, the
// generated embedding models, the real ONNX Runtime and sqlite-vec from the fetched binaries.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "viewpoint_store/database.hpp"

namespace vessa::test::rag {
namespace fs = std::filesystem;

using vessa::testing::TempDir;

using vessa::testing::write_text;

inline std::string runtime_library() { return (fs::path(VESSA_DEPS_DIR) / "libonnxruntime.so.1").string(); }
inline std::string sqlite_vec_library() { return (fs::path(VESSA_DEPS_DIR) / "vec0.so").string(); }

// The models of make_embedding_model.py, generated once per test process.
inline fs::path embedding_model(const std::string& name) {
  // Both statics are initialised on the first call, so later calls just join a name to the same
  // folder. The folder comes before made because the lambda writes into it.
  static TempDir dir;
  static bool made = [] {
    std::string command = "/usr/bin/python3 '" + (fs::path(VESSA_SOURCE_DIR) / "tests/fixtures/models/make_embedding_model.py").string() +
                          "' '" + dir.path().string() + "'";
    // Zero means the shell ran and the script ended with status 0. Any other result stays in made,
    // so this call and every later one throw without trying again.
    return std::system(command.c_str()) == 0;
  }();
  if (!made) throw std::runtime_error("make_embedding_model.py failed");
  return dir / name;
}

// The table the generated token models look their ids up in.
inline std::vector<float> model_table_row(int id, int width) {
  // Entry k is ((7 * id + 3 * k) mod 11) - 5, a whole number from -5 to 5 for ids from zero up: id
  // 1 starts with 2, 5, -3.
  std::vector<float> row(width, 0.0f);
  // Id 5 keeps a row of zeros, a vector of length 0.
  if (id == 5) return row;
  for (int k = 0; k < width; ++k) row[k] = static_cast<float>(((7 * id + 3 * k) % 11) - 5);
  return row;
}

// Sets a variable, or clears it when no value is given, for as long as the object lives. Two
// guards on one name must end in the reverse order of their creation, or the wrong value is left
// behind.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // The old value is copied before the change, as the pointer from getenv may not survive
    // setenv. A variable that was unset leaves old_ empty, and the destructor then unsets it
    // again; one set to an empty string is restored as such.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) setenv(name_.c_str(), value->c_str(), 1);
    else unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh database file with the whole schema; HOME points into the temporary folder so nothing of
// the user's own data folder (saved model paths, extensions) takes part.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME changes before local_connection runs, so whatever looks it up while opening already
    // sees the temporary folder.
    home_.emplace("HOME", (dir_ / "home").string());
    fs::create_directories(dir_ / "home");
    db_path_ = (dir_ / "db" / "knowledge.sqlite").string();
    auto connection = viewpoint_store::local_connection(db_path_);
    ASSERT_TRUE(connection) << connection.error();
    db_ = std::move(*connection);
  }
  // A fatal assertion inside a helper leaves only the helper: the test is marked as failed, but
  // its next line still runs.
  void exec(const std::string& sql) {
    auto done = db_.exec_batch(sql);
    ASSERT_TRUE(done) << done.error() << "\n" << sql;
  }
  // Gives the first column of the first row, or -1 when the query or the read fails, so a failure
  // cannot pass for a count of zero.
  std::int64_t count(const std::string& sql) {
    auto statement = db_.prepare(sql);
    EXPECT_TRUE(statement) << statement.error();
    if (!statement) return -1;
    auto row = statement->step();
    EXPECT_TRUE(row && *row);
    auto n = statement->get_i64(0);
    return n ? *n : -1;
  }
  // The markers keep the outcomes apart: "<no row>" for an empty result or a failed step, "<null>"
  // for a NULL or unreadable column. SQL that does not prepare records a failure and gives an
  // empty string.
  std::string text(const std::string& sql) {
    auto statement = db_.prepare(sql);
    EXPECT_TRUE(statement) << statement.error();
    if (!statement) return {};
    auto row = statement->step();
    if (!row || !*row) return "<no row>";
    auto v = statement->get_opt_text(0);
    return v && *v ? **v : "<null>";
  }

  using Opt = std::optional<std::string>;
  void run(const std::string& sql, const std::vector<core::sqlite::Param>& params) {
    auto done = db_.execute(sql, params);
    ASSERT_TRUE(done) << done.error() << "\n" << sql;
  }
  static core::sqlite::Param p(const Opt& v) { return core::sqlite::param(v); }
  void add_viewpoint(const std::string& id, const std::string& content, Opt source_type = {}, Opt source_id = {},
                     const std::string& updated = "2026-01-01T00:00:00Z") {
    // ?5 fills both created_at and updated_at, so the date a test passes is the row's only date.
    run("INSERT INTO viewpoints (id, content, source_type, source_id, created_at, updated_at, sync_status, "
        "version_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?5, 'PENDING_PUSH', 'v')",
        {id, content, p(source_type), p(source_id), updated});
  }
  void add_annotation(const std::string& id, const std::string& target_type, const std::string& target_id,
                      const std::string& block_id, const std::string& selected, const std::string& content,
                      Opt source_type = {}, Opt source_id = {}, const std::string& updated = "2026-01-01T00:00:00Z") {
    run("INSERT INTO annotations (id, target_type, target_id, block_id, selected_text, content, source_type, "
        "source_id, type, author_name, created_at, updated_at, sync_status, version_hash) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'highlight', 'me', ?9, ?9, 'PENDING_PUSH', 'v')",
        {id, target_type, target_id, block_id, selected, content, p(source_type), p(source_id), updated});
  }
  void add_clip(const std::string& id, const std::string& extension_id, Opt page_title, Opt selected, Opt note, Opt url,
                const std::string& updated = "2026-01-01T00:00:00Z") {
    run("INSERT INTO extension_clips (id, extension_id, page_title, selected_text, note, url, created_at, updated_at, "
        "sync_status, version_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, 'PENDING_PUSH', 'v')",
        {id, extension_id, p(page_title), p(selected), p(note), p(url), updated});
  }
  void add_paper(const std::string& id, Opt title, Opt authors, Opt arxiv, Opt doi, Opt source_url, Opt abstract_text,
                 const std::string& updated = "2026-01-01T00:00:00Z") {
    run("INSERT INTO papers (id, title, authors_json, arxiv_id, doi, source_url, abstract_text, created_at, "
        "updated_at, sync_status, version_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, 'PENDING_PUSH', 'v')",
        {id, p(title), p(authors), p(arxiv), p(doi), p(source_url), p(abstract_text), updated});
  }
  void add_book(const std::string& id, const std::string& title, Opt author, Opt isbn, const std::string& source_url,
                const std::string& updated = "2026-01-01T00:00:00Z") {
    run("INSERT INTO books (id, title, author_string, isbn, source_url, created_at, updated_at, sync_status, "
        "version_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, 'PENDING_PUSH', 'v')",
        {id, title, p(author), p(isbn), source_url, updated});
  }
  void add_capture(const std::string& id) {
    // The dates are the plain text 'x', so captures suit tests that count rows, not tests that
    // order them by time.
    run("INSERT INTO local_article_captures (id, title, source_url, created_at, updated_at, sync_status, "
        "version_hash) VALUES (?1, 'Captured', 'https://example.org', 'x', 'x', 'PENDING_PUSH', 'v')",
        {id});
  }
  void add_workspace(const std::string& id, bool active, const std::string& updated = "2026-01-01T00:00:00Z") {
    // ?1 serves as both id and name. The root path is a folder of that name under dir_, which is
    // not created here.
    run("INSERT INTO workspaces (id, name, root_path, is_active, created_at, updated_at) "
        "VALUES (?1, ?1, ?2, ?3, ?4, ?4)",
        {id, (dir_ / id).string(), static_cast<std::int64_t>(active ? 1 : 0), updated});
  }
  void add_workspace_file(const std::string& id, const std::string& workspace_id, const std::string& relative_path,
                          const std::string& kind, Opt title = {}, Opt source_url = {}, Opt front_matter = {},
                          const std::string& status = "indexed", Opt absolute_path = {},
                          const std::string& updated = "2026-01-01T00:00:00Z") {
    // Without an explicit path the file lies under dir_ / workspace_id, the root add_workspace
    // stores for the same id. Only the row is written; nothing is put on disk.
    std::string absolute = absolute_path.value_or((dir_ / workspace_id / relative_path).string());
    // file_name is the last part of relative_path, so notes/a.md is stored as a.md.
    run("INSERT INTO workspace_files (id, workspace_id, relative_path, absolute_path, file_name, file_kind, title, "
        "source_url, front_matter_json, index_status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11)",
        {id, workspace_id, relative_path, absolute, fs::path(relative_path).filename().string(), kind, p(title),
         p(source_url), p(front_matter), status, updated});
  }

  // Members are destroyed in reverse order: the connection goes first, then HOME is restored, and
  // the folder object goes last. Keep dir_ at the top.
  TempDir dir_;
  std::optional<ScopedEnv> home_;
  std::string db_path_;
  core::sqlite::Connection db_;
};

}  // namespace vessa::test::rag
