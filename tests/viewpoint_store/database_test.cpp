/*
 * Exercises how the store's SQLite file is located, created, migrated and shared, using real files
 * in temporary folders. The expected schema is spelled out as lists of tables, columns and
 * indexes, and the tests hold these against what SQLite itself reports for an opened file. Most
 * follow one path: lay down a starting state through a plain connection or none at all, open
 * through local_connection or ensure_local_database, then inspect the result or the error text.
 * Tests that touch the default location change HOME and XDG_DATA_HOME for the whole process, so
 * they hold an EnvGuard for as long as those values matter.
 */
#include "viewpoint_store/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/files.hpp"
#include "desktop_shell/base/app_paths.hpp"
#include "store_temp_dir.hpp"
#include "viewpoint_store/records.hpp"
#include "viewpoint_store/schema.hpp"

namespace fs = std::filesystem;
using vessa::core::sqlite::Connection;
using vessa::core::sqlite::Statement;
using namespace vessa::viewpoint_store;

namespace {

// Sets or clears environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // A null value unsets the variable, while an empty string sets it to empty; the path tests need
  // both. Call this for any variable a test changes, as the destructor restores just the names
  // recorded here.
  void set(const char* name, const char* value) {
    // The first call for a name records its value and later calls leave that record alone. A test
    // that sets HOME to "/home/u" and then clears it therefore gets back the value from before the
    // test, not "/home/u".
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // Copied into a string because the pointer from getenv may stop being valid once setenv
      // runs. nullopt records that the variable was unset, which is not the same as empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Being a destructor, this also runs when a failed ASSERT returns early from the test.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Lists the names of one kind of object, "table" or "index", in name order. The sql IS NOT NULL
// condition drops the indexes SQLite makes by itself for PRIMARY KEY and UNIQUE constraints, so
// only indexes made by a CREATE INDEX remain. A failed query is recorded as a test failure and
// yields an empty list.
std::vector<std::string> names_of(const Connection& db, const char* type) {
  auto names = db.query_all("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' "
                            "AND sql IS NOT NULL ORDER BY name",
                            {std::string(type)}, [](const Statement& row) { return row.get_text(0); });
  EXPECT_TRUE(names) << names.error();
  return names.value_or(std::vector<std::string>{});
}

// Joins the column names with commas in the order the connection reports them. Comparing this one
// string checks names, count and order together, so a column added in the wrong place fails as
// surely as a missing one.
std::string joined_columns(const Connection& db, const std::string& table) {
  auto columns = db.table_columns(table);
  EXPECT_TRUE(columns) << columns.error();
  std::string out;
  // The comma goes in front of each name but the first, so a table without columns, or a failed
  // lookup, gives an empty string.
  for (const auto& c : columns.value_or(std::vector<std::string>{})) out += (out.empty() ? "" : ",") + c;
  return out;
}

// Renders the whole schema as text, one object per line in name order, for comparing two moments
// of the same file. Unlike names_of it keeps SQLite's automatic indexes; their sql is NULL, and
// without IFNULL the concatenation would turn the whole line into NULL.
std::string schema_dump(const Connection& db) {
  auto rows = db.query_all("SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master ORDER BY name",
                           {}, [](const Statement& row) { return row.get_text(0); });
  EXPECT_TRUE(rows) << rows.error();
  std::string out;
  for (const auto& r : rows.value_or(std::vector<std::string>{})) out += r + "\n";
  return out;
}

// Reads the schema cookie, a counter in the file header that SQLite raises whenever the schema
// changes. A failed query gives -1.
std::int64_t schema_version(const Connection& db) {
  return db.query_row("PRAGMA schema_version", {}, [](const Statement& row) { return row.get_i64(0); }).value_or(-1);
}

// Opens the file without running the store's schema steps. Tests use it to build an older layout,
// to act as another program, or to look at what an open left behind without altering it.
Connection open_plain(const fs::path& path) {
  auto db = Connection::open(path);
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

// The ordinary tables and their columns in physical order, as a new file must have them: the two
// columns only the migrations add stand last.
const std::map<std::string, std::string> kExpectedColumns = {
    {"users", "id,email,username,created_at,updated_at,sync_status,version_hash"},
    {"articles", "id,title,source_url,created_at,updated_at,sync_status,version_hash"},
    {"local_article_captures",
     "id,title,author_string,source_url,canonical_url,site_name,published_at,summary,markdown_key,image_keys_json,"
     "latest_ingest_id,remote_entity_type,remote_entity_id,remote_status,remote_message,remote_updated_at,"
     "created_at,updated_at,sync_status,version_hash,cover_image_url"},
    {"papers",
     "id,title,authors_json,year,arxiv_id,doi,source_url,pdf_url,abstract_text,latest_ingest_id,remote_entity_type,"
     "remote_entity_id,remote_status,remote_message,remote_updated_at,created_at,updated_at,sync_status,version_hash"},
    {"books",
     "id,title,author_string,isbn,cover_image_url,source_url,latest_ingest_id,remote_entity_type,remote_entity_id,"
     "remote_status,remote_message,remote_updated_at,created_at,updated_at,sync_status,version_hash"},
    {"viewpoints",
     "id,content,source_type,source_id,citations_json,is_private,created_at,updated_at,sync_status,version_hash"},
    {"extension_clips",
     "id,extension_id,url,page_title,selected_text,note,html_base64,source,created_at,updated_at,sync_status,"
     "version_hash"},
    {"annotations",
     "id,target_type,target_id,block_id,selected_text,content,source_type,source_id,citations_json,type,"
     "is_paid_layer,price,is_unlocked,author_name,created_at,updated_at,sync_status,version_hash,highlight_color"},
    {"flashcards",
     "id,front,back,source,source_type,source_id,level,days_until_review,review_count,last_reviewed_at,ease,rep,"
     "interval,created_at,updated_at"},
    {"workspaces",
     "id,name,root_path,kind,is_active,default_clip_subdir,default_asset_subdir,status,last_scan_at,last_error,"
     "created_at,updated_at"},
    {"workspace_files",
     "id,workspace_id,relative_path,absolute_path,file_name,extension,mime_type,file_kind,size,mtime,content_hash,"
     "front_matter_json,title,source_url,vessa_id,linked_entity_type,linked_entity_id,index_status,"
     "conflict_status,last_indexed_at,created_at,updated_at"},
    {"workspace_inbox_items",
     "id,workspace_id,workspace_file_id,kind,status,title,summary,reason,relative_path,source_url,created_at,"
     "updated_at"},
    {"workspace_file_blocks",
     "id,workspace_id,workspace_file_id,block_id,block_type,text,ordinal,metadata_json,created_at,updated_at"},
    {"workspace_review_items",
     "id,workspace_id,workspace_file_id,block_id,item_kind,entity_id,title,excerpt,source_type,created_at,"
     "updated_at"},
    {"workspace_organization_suggestions",
     "id,workspace_id,suggestion_kind,status,title,detail,confidence,file_ids_json,proposed_action_json,created_at,"
     "updated_at"},
    {"research_dossiers",
     "id,workspace_id,title,query,markdown,relative_path,source_file_ids_json,created_at,updated_at"},
    {"workspace_qa_issues",
     "id,workspace_id,workspace_file_id,issue_kind,status,severity,title,detail,relative_path,fix_kind,created_at,"
     "updated_at"},
    {"workspace_graph_nodes",
     "id,workspace_id,node_kind,entity_id,title,summary,metadata_json,weight,created_at,updated_at"},
    {"workspace_graph_edges",
     "id,workspace_id,source_node_id,target_node_id,edge_kind,confidence,evidence_json,created_by,status,"
     "created_at,updated_at"},
    {"workspace_audio_tracks",
     "id,workspace_id,source_type,source_id,workspace_file_id,block_id,relative_path,title,text,text_hash,voice,"
     "status,audio_relative_path,duration_seconds,error,created_at,updated_at"},
    {"workspace_research_tasks",
     "id,workspace_id,task_kind,status,priority,title,detail,source_type,source_id,workspace_file_id,block_id,"
     "dossier_id,due_at,created_at,updated_at"},
    {"workspace_merge_conflicts",
     "id,workspace_id,conflict_kind,status,primary_file_id,secondary_file_ids_json,title,detail,snapshot_json,"
     "resolution_json,created_at,updated_at"},
    {"workspace_automation_rules",
     "id,workspace_id,name,trigger_kind,conditions_json,actions_json,enabled,last_run_at,last_error,created_at,"
     "updated_at"},
    {"workspace_activity_log",
     "id,workspace_id,actor,event_kind,entity_type,entity_id,summary,payload_json,created_at"},
    {"extension_page_contexts",
     "id,workspace_id,url,canonical_url,title,site_name,page_kind,extractor,metadata_json,markdown,text_hash,status,"
     "created_at,updated_at"},
    {"extension_research_sessions", "id,workspace_id,title,status,summary,metadata_json,created_at,updated_at"},
    {"extension_research_session_items",
     "id,session_id,page_context_id,item_kind,title,payload_json,created_at,updated_at"},
    {"rag_embeddings",
     "kind,entity_id,title,citation,source_type,source_id,target_id,block_id,snippet,updated_at,vector_json"},
    {"rag_index_meta", "key,value"},
    {"user_activities",
     "id,user_id,activity_date,action,target_type,target_id,duration_seconds,metadata_json,created_at,updated_at"},
    {"reading_sessions",
     "id,user_id,target_type,target_id,started_at,ended_at,duration_seconds,page_turns,annotation_count,"
     "dwell_hotspots_json,scroll_depth,created_at,updated_at"},
    {"reading_goals",
     "id,user_id,goal_type,target_type,period,target_count,current_count,start_date,end_date,is_active,created_at,"
     "updated_at"},
    {"flashcard_reminder_config",
     "id,user_id,frequency,preferred_hour,max_cards_per_session,enabled,created_at,updated_at"},
    {"flashcard_reminder_log", "user_id,last_reminded_at"},
    {"subscriptions",
     "id,user_id,feed_url,title,fetch_interval_minutes,last_fetched_at,created_at,updated_at,description,site_url,"
     "favicon_url,last_error,error_count,http_etag,http_last_modified,http_validators_url"},
    {"feed_items",
     "id,subscription_id,title,url,published_at,content_snippet,is_read,created_at,author,is_archived,"
     "archived_article_id,updated_at,guid"},
    {"workspace_file_index_state",
     "file_id,workspace_id,fts_rowid,source_key,search_hash,text_status,stat_key,written_status"},
    {"workspace_research_sync_state", "workspace_id,graph_inputs"},
    {"workspace_file_search_pieces", "fts_rowid,file_id,workspace_id,piece,piece_hash,short_terms_filter"},
    {"workspace_file_generation", "generation"},
    {"workspace_file_block_sources", "file_id,source_key"},
};

// The full-text tables are listed apart from the ordinary ones because each brings shadow tables
// that a listing of sqlite_master also shows. In all of them `content` comes first and the
// identifying columns follow.
const std::map<std::string, std::string> kExpectedFts = {
    {"rag_viewpoints_fts", "content,viewpoint_id,source_type,source_id,updated_at"},
    {"rag_annotations_fts", "content,annotation_id,target_type,target_id,block_id,source_type,source_id,updated_at"},
    {"rag_clips_fts", "content,clip_id,extension_id,page_title,updated_at"},
    {"rag_papers_fts", "content,paper_id,title,source_url,updated_at"},
    {"rag_books_fts", "content,book_id,title,source_url,updated_at"},
    {"rag_articles_fts", "content,article_id,title,source_url,updated_at"},
    {"rag_workspace_files_fts", "content,file_id,workspace_id,title,relative_path,updated_at"},
    {"rag_workspace_pieces_fts", "content,file_id,workspace_id,title,relative_path,updated_at"},
};

// Indexes a new file must have. The comparison is for equality, so an unlisted index fails the
// test just like a missing one. The two indexes that the older-file test expects to be dropped,
// idx_workspace_file_blocks_file and idx_workspace_files_workspace, are therefore not here.
const std::set<std::string> kExpectedIndexes = {
    "idx_article_source_url", "idx_article_markdown_key", "idx_workspaces_active",
    "idx_workspace_files_vessa", "idx_workspace_inbox_workspace",
    "idx_workspace_review_workspace", "idx_workspace_organization_workspace", "idx_research_dossiers_workspace",
    "idx_workspace_qa_workspace",
    "idx_workspace_audio_workspace", "idx_workspace_research_tasks_workspace",
    "idx_workspace_merge_conflicts_workspace", "idx_workspace_automation_rules_workspace",
    "idx_workspace_activity_log_workspace", "idx_extension_page_contexts_workspace",
    "idx_extension_research_sessions_workspace", "idx_extension_research_session_items_session",
    "idx_user_activities_user_date", "idx_reading_sessions_user", "idx_reading_goals_user",
    "idx_extension_clips_sync_status", "idx_feed_items_url", "idx_feed_items_subscription",
    "idx_feed_items_published", "idx_subscriptions_feed_url", "idx_subscriptions_last_fetched",
    "idx_feed_items_identity", "idx_workspace_graph_edges_target", "idx_rag_workspace_files_fts_file",
    "idx_workspace_files_title_key", "idx_workspace_files_source_key",
};

// HOME wins whenever it is set and not empty, even if XDG_DATA_HOME is set too. An empty variable
// counts as unset, so HOME="" with XDG "/xdg" gives "/xdg/vessamark", and two empty values give
// the error. The "Library/Application Support" part belongs to the HOME form only.
TEST(AppRootDir, FollowsHomeThenXdgDataHome) {
  struct Case {
    const char* home;
    const char* xdg;
    const char* expected;  // nullptr: the error
  } cases[] = {
      {"/home/u", "/xdg", "/home/u/Library/Application Support/vessamark"},
      {"/home/u", nullptr, "/home/u/Library/Application Support/vessamark"},
      {"", "/xdg", "/xdg/vessamark"},
      {nullptr, "/xdg", "/xdg/vessamark"},
      {nullptr, nullptr, nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    // Created inside the loop so that the real environment is back before the next case starts.
    EnvGuard env;
    env.set("HOME", c.home);
    env.set("XDG_DATA_HOME", c.xdg);
    auto root = vessa::desktop_shell::app_root_dir();
    // A null pointer must not be passed to the string concatenation, so an unset variable is shown
    // as "(unset)", which also tells it apart from an empty one in a failure message.
    SCOPED_TRACE(std::string("HOME=") + (c.home ? c.home : "(unset)") + " XDG=" + (c.xdg ? c.xdg : "(unset)"));
    if (c.expected) {
      ASSERT_TRUE(root) << root.error();
      EXPECT_EQ(root->string(), c.expected);
    } else {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error(), "failed to resolve application data directory");
    }
  }
}

// Resolving and opening have different rules. Resolving returns a given string untouched, with no
// tilde expansion, no trimming and no check for emptiness; it is the opening step that refuses an
// empty path.
TEST(DatabasePath, GivenPathIsUsedVerbatimAndDefaultLiesUnderLocal) {
  EnvGuard env;
  env.set("HOME", "/home/u");
  for (const char* given : {"~/db.sqlite", " spaced.sqlite ", "", "rel/dir/x.sqlite", "/abs/x.sqlite"}) {
    auto path = resolve_database_path(std::string(given));
    ASSERT_TRUE(path);
    EXPECT_EQ(path->string(), given);
  }
  // A missing path, not an empty one, selects the default, which is the application root followed
  // by "local/knowledge.sqlite".
  auto fallback = resolve_database_path(std::nullopt);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->string(), "/home/u/Library/Application Support/vessamark/local/knowledge.sqlite");

  // The empty name would be SQLite's private temporary database: refused rather than written away.
  auto empty = local_connection(std::string());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "database path is empty");
  // The same refusal is needed here, since a caller may reach the set-up directly with a path and
  // never pass through local_connection.
  auto ensured = ensure_local_database(fs::path());
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(), "database path is empty");

  // With neither variable to go by, the resolver's error must come out of local_connection
  // unchanged. Clearing HOME a second time does not disturb the value the guard saved first.
  env.set("HOME", nullptr);
  env.set("XDG_DATA_HOME", nullptr);
  auto none = local_connection(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "failed to resolve application data directory");
}

// Where a Database says the library is, and what connecting to it answers, are exactly what
// resolve_database_path and local_connection answer for the same input, error texts included.
TEST(DatabaseLocation, AnswersAsTheResolverAndTheOpenerDo) {
  vessa::test::StoreTempDir dir;
  EnvGuard env;
  env.set("HOME", dir.path().c_str());
  env.set("XDG_DATA_HOME", nullptr);
  // A relative path is taken relative to the working folder: keep what it creates inside the test's folder.
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is kept in `before` and put back at the
  // end of the test.
  fs::current_path(dir.path());
  // Each case is one input to both sides of the comparison. The NUL case gives the length 10
  // explicitly, because a string built from the bare literal would end at the NUL and hold just
  // "a".
  struct Case {
    const char* name;
    std::optional<std::string> given;
    // Set only for the last case. That case clears HOME and nothing in the loop sets it again, so
    // a case relying on the default location has to stand before it.
    bool unresolvable_home = false;
  } cases[] = {
      {"default", std::nullopt},
      {"given absolute", (dir.path() / "given.sqlite").string()},
      {"given relative", std::string("rel/x.sqlite")},
      {"given with spaces", std::string(" spaced.sqlite ")},
      {"empty", std::string()},
      {"NUL", std::string("a\0b.sqlite", 10)},
      {"default without a home", std::nullopt, true},
  };
  // Asks SQLite which file the connection has open as its main database. This compares the files
  // really in use rather than the path strings that were passed in.
  auto file_of = [](const Connection& db) {
    return db.query_row("SELECT file FROM pragma_database_list WHERE name = 'main'", {},
                        [](const Statement& row) { return row.get_text(0); });
  };
  // Two results agree when both hold a connection to the same file or both fail with the same text
  // and kind. An ASSERT in a lambda leaves only the lambda, so the loop goes on with the next
  // form.
  auto same_connection = [&](const vessa::core::Result<Connection>& got, const vessa::core::Result<Connection>& want) {
    // When just one side failed, the message shows the error of that side; reading the error of
    // the side that succeeded would be invalid.
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().text() : got.error().text());
    if (!want) {
      EXPECT_EQ(got.error(), want.error());
      EXPECT_EQ(got.error().kind, want.error().kind);
      return;
    }
    EXPECT_EQ(file_of(*got), file_of(*want));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unresolvable_home) env.set("HOME", nullptr);
    // Every case is tried through two ways of building a Database. The optional path is used for
    // all; a missing path is also tried with the default constructor, and a given one also as a
    // filesystem path.
    std::vector<std::pair<std::string, Database>> forms = {{"from the optional path", Database(c.given)}};
    if (!c.given) forms.emplace_back("default-built", Database());
    if (c.given) forms.emplace_back("from a resolved path", Database(fs::path(*c.given)));
    for (const auto& [form, database] : forms) {
      // Nested under the trace for the case, so a failure names both the input and the way the
      // Database was built.
      SCOPED_TRACE(form);
      auto path = database.path();
      auto want_path = resolve_database_path(c.given);
      ASSERT_EQ(path.has_value(), want_path.has_value());
      if (want_path) EXPECT_EQ(*path, *want_path);
      else EXPECT_EQ(path.error(), want_path.error());
      // Whichever of the two calls runs first may have to create the file, and the other then
      // opens it as an existing one. Both must report the same location either way.
      same_connection(database.connect(), local_connection(c.given));
    }
  }
  fs::current_path(before);
}

// Checks a new file in three passes: the set of tables, the columns of each table, and the set of
// indexes. Starting from an empty HOME also makes the open create every folder on the way to the
// default location.
TEST(LocalDatabase, NewFileGetsEveryTableIndexAndColumn) {
  vessa::test::StoreTempDir dir;
  EnvGuard env;
  env.set("HOME", dir.path().c_str());
  // The default location, whose "local" folder does not exist yet.
  auto db = local_connection(std::nullopt);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(fs::exists(dir.path() / "Library/Application Support/vessamark/local/knowledge.sqlite"));

  std::set<std::string> tables;
  for (const auto& name : names_of(*db, "table")) tables.insert(name);
  std::set<std::string> expected_tables;
  for (const auto& [name, columns] : kExpectedColumns) expected_tables.insert(name);
  for (const auto& [name, columns] : kExpectedFts) expected_tables.insert(name);
  // FTS5 keeps its shadow tables beside each virtual table; they are not ours to list.
  std::erase_if(tables, [](const std::string& name) {
    // Shadow tables are named after their virtual table plus a suffix, such as
    // "rag_books_fts_data", and so contain "_fts_". The virtual tables themselves end in "_fts"
    // and are kept.
    return name.find("_fts_") != std::string::npos;
  });
  EXPECT_EQ(tables, expected_tables);
  // 41 ordinary tables and 8 full-text ones. The fixed number guards the expected lists
  // themselves: a table removed from both the schema and the list would still compare equal above.
  EXPECT_EQ(expected_tables.size(), 49u);

  for (const auto& [name, columns] : kExpectedColumns) EXPECT_EQ(joined_columns(*db, name), columns) << name;
  for (const auto& [name, columns] : kExpectedFts) EXPECT_EQ(joined_columns(*db, name), columns) << name;

  // Turned into a set before comparing, so the order in which the query returns the names does not
  // matter.
  auto indexes = names_of(*db, "index");
  EXPECT_EQ(std::set<std::string>(indexes.begin(), indexes.end()), kExpectedIndexes);
}

// Inserts rows that leave out the columns expected to have defaults, then reads back what SQLite
// filled in. It also checks constraints that must reject a row.
TEST(LocalDatabase, DefaultsAndConstraintsOfTheTables) {
  vessa::test::StoreTempDir dir;
  auto db = local_connection((dir.path() / "k.sqlite").string());
  ASSERT_TRUE(db) << db.error();
  // The rows name little beyond the mandatory columns. Should a column left out here become NOT
  // NULL without a default, the batch itself would fail and stop the test.
  ASSERT_TRUE(db->exec_batch(
      "INSERT INTO papers (id, created_at, updated_at, sync_status, version_hash) VALUES ('p', 'c', 'u', 's', 'v');"
      "INSERT INTO flashcards (id, front, back, source, created_at, updated_at) VALUES ('f', 'a', 'b', '', 'c', 'u');"
      "INSERT INTO annotations (id, target_type, target_id, block_id, selected_text, content, type, author_name, "
      "created_at, updated_at, sync_status, version_hash) VALUES ('a', 't', 'i', 'b', 's', 'n', 'h', 'me', 'c', 'u', "
      "'s', 'v');"
      "INSERT INTO workspace_review_items (id, workspace_id, workspace_file_id, item_kind, entity_id, title, "
      "created_at, updated_at) VALUES ('r', 'w', 'f', 'k', 'e', 't', 'c', 'u');"
      "INSERT INTO reading_sessions (id, user_id, target_type, target_id, started_at, created_at, updated_at) "
      "VALUES ('s', 'local', 't', 'i', 'x', 'c', 'u');"));
  // Joins several values into one string per query. A failed query, or one without a row, gives
  // "<error>", which then shows up in the mismatch.
  auto text_of = [&](const char* sql) {
    return db->query_row(sql, {}, [](const Statement& row) { return row.get_text(0); }).value_or("<error>");
  };
  // Reads as year 0, then 1 for a NULL title and 1 for a NULL abstract. The year has a default
  // while the two text columns stay NULL.
  EXPECT_EQ(text_of("SELECT year || '|' || (title IS NULL) || (abstract_text IS NULL) FROM papers"), "0|11");
  // These are the starting values of a new card. The older-file test expects the same defaults for
  // the review columns it adds to an existing card.
  EXPECT_EQ(text_of("SELECT level || ',' || days_until_review || ',' || review_count || ',' || ease || ',' || rep "
                    "|| ',' || interval FROM flashcards"),
            "1,0,0,2.5,0,0");
  EXPECT_EQ(text_of("SELECT is_paid_layer || ',' || price || ',' || is_unlocked FROM annotations"), "0,0,1");
  EXPECT_EQ(text_of("SELECT source_type FROM workspace_review_items"), "WORKSPACE_FILE");
  // SQLite writes a real zero as "0.0" and an integer zero as "0", so this also shows that
  // scroll_depth is stored as a real number.
  EXPECT_EQ(text_of("SELECT dwell_hotspots_json || ',' || scroll_depth FROM reading_sessions"), "[],0.0");

  // NOT NULL title and source_url: a bare insert into books fails.
  EXPECT_FALSE(db->execute("INSERT INTO books (id, created_at, updated_at, sync_status, version_hash) "
                           "VALUES ('b', 'c', 'u', 's', 'v')"));
  // One reminder row per user.
  const char* reminder = "INSERT INTO flashcard_reminder_config (id, user_id, created_at, updated_at) "
                         "VALUES (?1, ?2, 'c', 'u')";
  EXPECT_TRUE(db->execute(reminder, {std::string("1"), std::string("local")}));
  // The id is new and only the user is repeated, so the refusal comes from the rule on user_id.
  // The next insert, with a different user, shows that further rows are otherwise accepted.
  EXPECT_FALSE(db->execute(reminder, {std::string("2"), std::string("local")}));
  EXPECT_TRUE(db->execute(reminder, {std::string("3"), std::string("other")}));
  // The trigram tables fold case and match only `content`.
  ASSERT_TRUE(db->execute("INSERT INTO rag_viewpoints_fts (content, viewpoint_id) VALUES ('Hello World', 'zzzid')"));
  // Returns -1 when the query fails, which keeps a broken MATCH apart from a search without hits.
  // Trigram search needs terms of at least three characters, so shorter ones would find nothing
  // here.
  auto count = [&](const char* term) {
    return db->query_row("SELECT count(*) FROM rag_viewpoints_fts WHERE rag_viewpoints_fts MATCH ?1",
                         {std::string(term)}, [](const Statement& row) { return row.get_i64(0); })
        .value_or(-1);
  };
  EXPECT_EQ(count("WORLD"), 1);
  // "zzzid" is stored in the row as viewpoint_id, yet finding it would mean that identifiers can
  // turn up as hits in a text search.
  EXPECT_EQ(count("zzzid"), 0);
}

TEST(LocalDatabase, SecondOpenChangesNothing) {
  vessa::test::StoreTempDir dir;
  const fs::path path = dir.path() / "k.sqlite";
  ASSERT_TRUE(ensure_local_database(path));
  Connection db = open_plain(path);
  // The dump and the cookie cover different changes. Dropping an object and creating it again in
  // the same form leaves the dump equal but moves the cookie, while the dump shows what differs
  // when something did change.
  const std::string before = schema_dump(db);
  const std::int64_t version = schema_version(db);
  ASSERT_TRUE(ensure_local_database(path));
  // Any CREATE or ALTER would bump the schema cookie.
  EXPECT_EQ(schema_version(db), version);
  EXPECT_EQ(schema_dump(db), before);
}

// Builds a file with fewer columns than today's tables and one row in most of them, then lets a
// normal open bring it up to date. Afterwards each old row is read back, mostly through the
// store's own row mappers, to show that its values survived and that the added columns are
// readable.
TEST(LocalDatabase, OlderFileGainsMissingColumnsAndKeepsRows) {
  vessa::test::StoreTempDir dir;
  const fs::path path = dir.path() / "old.sqlite";
  {
    // The inner scope closes this connection before the store opens the file.
    Connection db = open_plain(path);
    ASSERT_TRUE(db.exec_batch(
        "CREATE TABLE papers (id TEXT PRIMARY KEY, title TEXT, source_url TEXT, created_at TEXT NOT NULL, "
        "updated_at TEXT NOT NULL, sync_status TEXT NOT NULL, version_hash TEXT NOT NULL);"
        "INSERT INTO papers VALUES ('p1', 'Old paper', NULL, '2023', '2023', 'SYNCED', 'paper-1');"
        "CREATE TABLE flashcards (id TEXT PRIMARY KEY, front TEXT NOT NULL, back TEXT NOT NULL, source TEXT NOT NULL, "
        "level INTEGER NOT NULL DEFAULT 1, days_until_review INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, "
        "updated_at TEXT NOT NULL);"
        "INSERT INTO flashcards VALUES ('f1', 'Q', 'A', 'src', 3, 4, 'c', 'u');"
        "CREATE TABLE workspaces (id TEXT PRIMARY KEY, name TEXT NOT NULL, root_path TEXT NOT NULL UNIQUE, "
        "kind TEXT NOT NULL DEFAULT 'local-directory', is_active INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL "
        "DEFAULT 'available', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "INSERT INTO workspaces (id, name, root_path, created_at, updated_at) VALUES ('w1', 'W', '/w', 'c', 'u');"
        "CREATE TABLE workspace_files (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, relative_path TEXT NOT NULL, "
        "absolute_path TEXT NOT NULL, file_name TEXT NOT NULL, extension TEXT, mime_type TEXT, file_kind TEXT NOT "
        "NULL, size INTEGER NOT NULL DEFAULT 0, mtime TEXT, content_hash TEXT, title TEXT, index_status TEXT NOT "
        "NULL DEFAULT 'indexed', created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
        "UNIQUE(workspace_id, relative_path));"
        "INSERT INTO workspace_files (id, workspace_id, relative_path, absolute_path, file_name, file_kind, "
        "created_at, updated_at) VALUES ('wf1', 'w1', 'a.md', '/w/a.md', 'a.md', 'markdown', 'c', 'u');"
        "CREATE TABLE viewpoints (id TEXT PRIMARY KEY, content TEXT NOT NULL, is_private INTEGER NOT NULL "
        "DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, sync_status TEXT NOT NULL, "
        "version_hash TEXT NOT NULL);"
        "INSERT INTO viewpoints VALUES ('v1', 'a view', 1, 'c', 'u', 'SYNCED', 'vp-1');"
        // An index later programs no longer keep.
        "CREATE TABLE workspace_file_blocks (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, workspace_file_id "
        "TEXT NOT NULL, block_id TEXT NOT NULL, block_type TEXT NOT NULL, text TEXT NOT NULL, ordinal INTEGER NOT "
        "NULL, metadata_json TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
        "UNIQUE(workspace_file_id, block_id));"
        "CREATE INDEX idx_workspace_file_blocks_file ON workspace_file_blocks(workspace_file_id, ordinal);"
        "CREATE INDEX idx_workspace_files_workspace ON workspace_files(workspace_id, file_kind, relative_path);"));
  }
  auto db = local_connection(path.string());
  ASSERT_TRUE(db) << db.error();

  // SQLite appends an added column at the end, so the seven original columns stay in front and the
  // order differs from that of a new file. Code that reads these tables must therefore not rely on
  // the physical position of a column.
  EXPECT_EQ(joined_columns(*db, "papers"),
            "id,title,source_url,created_at,updated_at,sync_status,version_hash,authors_json,year,arxiv_id,doi,"
            "pdf_url,abstract_text,latest_ingest_id,remote_entity_type,remote_entity_id,remote_status,"
            "remote_message,remote_updated_at");
  auto indexes = names_of(*db, "index");
  EXPECT_TRUE(std::set<std::string>(indexes.begin(), indexes.end()).count("idx_workspace_files_vessa"));
  // Both of these were created in the old file above, so the open has to drop them as well as add
  // what is missing.
  EXPECT_FALSE(std::set<std::string>(indexes.begin(), indexes.end()).count("idx_workspace_file_blocks_file"));
  EXPECT_FALSE(std::set<std::string>(indexes.begin(), indexes.end()).count("idx_workspace_files_workspace"));

  // Old rows keep their values and take the new columns' defaults; the listing still reads them.
  auto papers = db->query_all("SELECT " + std::string(paper_table().select_list) + " FROM papers", {}, row_to_paper);
  ASSERT_TRUE(papers) << papers.error();
  ASSERT_EQ(papers->size(), 1u);
  EXPECT_EQ((*papers)[0].title, "Old paper");
  EXPECT_EQ((*papers)[0].year, 0);
  // The old row holds NULL here, and the mapper turns that into an empty string. The abstract and
  // the authors come from columns the migration added and must read as empty too.
  EXPECT_EQ((*papers)[0].source_url, "");
  EXPECT_EQ((*papers)[0].abstract_text, "");
  EXPECT_TRUE((*papers)[0].authors.empty());

  auto card = db->query_row("SELECT " + std::string(flashcard_table().select_list) + " FROM flashcards", {}, row_to_flashcard);
  ASSERT_TRUE(card) << card.error();
  // The level 3 and the 4 days come from the old row; the values after them are defaults of
  // columns that the old table did not have.
  EXPECT_EQ(card->level, 3);
  EXPECT_EQ(card->days_until_review, 4);
  EXPECT_EQ(card->review_count, 0);
  EXPECT_EQ(card->ease, 2.5);
  EXPECT_EQ(card->rep, 0);
  EXPECT_EQ(card->interval, 0);

  auto folders = db->query_row("SELECT default_clip_subdir || ',' || default_asset_subdir FROM workspaces", {},
                               [](const Statement& row) { return row.get_text(0); });
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_EQ(*folders, "clips,assets");

  auto view = db->query_row("SELECT " + std::string(viewpoint_table().select_list) + " FROM viewpoints", {}, row_to_viewpoint);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->content, "a view");
  EXPECT_TRUE(view->is_private);
  // For a viewpoint a missing source stays absent, unlike the paper's source_url, which reads as
  // an empty string.
  EXPECT_FALSE(view->source_type);
  EXPECT_TRUE(view->citations.empty());

  // One query covers two things: the added column exists, or the result would be -1, and the old
  // row is still there with no value in it.
  auto file_count = db->query_row("SELECT count(*) FROM workspace_files WHERE vessa_id IS NULL", {},
                                  [](const Statement& row) { return row.get_i64(0); });
  EXPECT_EQ(file_count.value_or(-1), 1);
}

// The migration steps are not one all-or-nothing unit. Steps before the failing one stay in the
// file, later ones do not run, and the caller gets SQLite's message instead of a connection. The
// failure is provoked by letter case: the check for an existing column is case-sensitive, while
// SQLite treats REVIEW_COUNT and review_count as the same name.
TEST(LocalDatabase, FailingMigrationStopsTheRunAndKeepsEarlierSteps) {
  vessa::test::StoreTempDir dir;
  const fs::path path = dir.path() / "case.sqlite";
  {
    Connection db = open_plain(path);
    // `REVIEW_COUNT` does not count as `review_count`; SQLite then refuses the ALTER of step 30.
    ASSERT_TRUE(db.exec_batch(
        "CREATE TABLE viewpoints (id TEXT PRIMARY KEY, content TEXT NOT NULL, is_private INTEGER NOT NULL DEFAULT 0, "
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, sync_status TEXT NOT NULL, version_hash TEXT NOT NULL);"
        "CREATE TABLE flashcards (id TEXT PRIMARY KEY, front TEXT NOT NULL, back TEXT NOT NULL, source TEXT NOT NULL, "
        "level INTEGER NOT NULL DEFAULT 1, days_until_review INTEGER NOT NULL DEFAULT 0, REVIEW_COUNT INTEGER, "
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"));
  }
  auto db = local_connection(path.string());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "duplicate column name: review_count");

  // A plain connection is needed here, as opening through the store would run the migrations and
  // fail again.
  Connection plain = open_plain(path);
  auto viewpoint_columns = joined_columns(plain, "viewpoints");
  EXPECT_NE(viewpoint_columns.find("citations_json"), std::string::npos);  // step 3 stayed
  auto card_columns = joined_columns(plain, "flashcards");
  EXPECT_NE(card_columns.find("source_id"), std::string::npos);             // step 29 stayed
  EXPECT_EQ(card_columns.find("last_reviewed_at"), std::string::npos);      // step 31 never ran
}

TEST(LocalDatabase, OpenFailuresReportTheUnderlyingText) {
  vessa::test::StoreTempDir dir;
  const fs::path garbage = dir.path() / "not-a-db.sqlite";
  // Has to be non-empty, because SQLite accepts an empty file as a new database. These 4096 bytes
  // do not start with its header, so it refuses them.
  const std::string content(4096, 'x');
  {
    std::ofstream out(garbage, std::ios::binary);
    out << content;
  }
  auto opened = local_connection(garbage.string());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "file is not a database");
  // The refused file must be left byte for byte as it was, since it may be something else of the
  // user's.
  EXPECT_EQ(vessa::core::files::read_file(garbage).value_or(""), content);

  // A parent "folder" that is a file.
  auto blocked = ensure_local_database(garbage / "sub" / "k.sqlite");
  ASSERT_FALSE(blocked);
  // Only the fixed part of the message is compared, as the error number after it depends on the
  // system.
  EXPECT_NE(blocked.error().find("(os error "), std::string::npos) << blocked.error();
}

TEST(LocalDatabase, CreatesTheWholeFolderChain) {
  vessa::test::StoreTempDir dir;
  const fs::path path = dir.path() / "a" / "b" / "c" / "k.sqlite";
  // The connection is a temporary and is closed at the end of this statement, so the next line
  // sees what remains on disk.
  ASSERT_TRUE(local_connection(path.string()));
  EXPECT_TRUE(fs::is_regular_file(path));
}

// Eight threads preparing one new file at the same moment, half of them through a second name of the
// same folder, so that in-process serialisation alone cannot keep them apart.
TEST(LocalDatabase, ConcurrentOpensOfANewFileAllSucceed) {
  // The outcome depends on timing, so ten rounds, each with its own new folder, give a race more
  // chances to show.
  for (int round = 0; round < 10; ++round) {
    vessa::test::StoreTempDir dir;
    fs::create_directories(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
    // Sized before the threads start and never resized. Each thread writes only its own element,
    // so no lock is needed.
    std::vector<std::string> errors(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // Even numbers go through "real" and odd ones through "alias", four threads each. Both names
      // lead to one file, so a lock keyed on the path text would let the two groups run side by
      // side.
      const fs::path path = dir.path() / (i % 2 ? "alias" : "real") / "k.sqlite";
      // The path and the index are captured by value, because both change or end with the loop
      // iteration while the thread may still be running.
      threads.emplace_back([path, &errors, i] {
        auto db = local_connection(path.string());
        // A successful open is not enough; the connection must also be able to write. Each thread
        // inserts its own number as the key, so the rows cannot clash with each other.
        if (!db) errors[i] = db.error();
        else if (auto write = db->execute("INSERT INTO rag_index_meta (key, value) VALUES (?1, 'x')",
                                          {std::to_string(i)});
                 !write)
          errors[i] = write.error();
      });
    }
    // All threads are joined before the errors are read, which makes their writes visible here and
    // ends their use of the vector.
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(errors[i], "") << "round " << round << " thread " << i;
    Connection db = open_plain(dir.path() / "real" / "k.sqlite");
    // This table ends in highlight_color, a column that only a migration adds. Finding the exact
    // list shows that the racing openers completed that step and added the column once.
    EXPECT_EQ(joined_columns(db, "annotations"), kExpectedColumns.at("annotations"));
  }
}

}  // namespace

namespace {

// C interfaces end a path at the first NUL, so "x.sqlite", a NUL and ".evil" would open
// "x.sqlite", a different file from the one asked for. Both entry points must refuse such a path
// before creating a folder or file.
TEST(LocalDatabase, PathsHoldingANulAreRefusedBeforeTheDiskIsTouched) {
  vessa::test::StoreTempDir dir;
  const std::string base = dir.path().string();
  // The NUL is added as a one-character string, because a literal holding it would be cut short on
  // conversion. The last case is that single character alone: its length is 1, so it must get the
  // NUL error and not the one for an empty path.
  const std::string cases[] = {
      base + "/x.sqlite" + std::string(1, '\0') + ".evil",
      base + "/made" + std::string(1, '\0') + "x/k.sqlite",  // would create the folder "made"
      std::string(1, '\0'),
  };
  for (const auto& given : cases) {
    auto opened = local_connection(given);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "path contains a NUL character");
    auto ensured = ensure_local_database(fs::path(given));
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), "path contains a NUL character");
  }
  // Checked after all cases, so a file or folder left by any of them under this folder would show
  // up.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The schema run is skipped only while it would change nothing: the same file, the same schema.
TEST(LocalDatabase, SchemaRunsAgainWhenTheFileOrItsSchemaChanged) {
  vessa::test::StoreTempDir dir;
  const fs::path path = dir.path() / "k.sqlite";
  // Prepares the file once within this process, so that the opens below are the ones that could
  // wrongly skip the schema run.
  ASSERT_TRUE(local_connection(path.string()));

  // Another program drops a table: the schema cookie moves, so the next open restores it.
  {
    // Goes through a plain connection, so the store's code has no part in the change and can learn
    // of it only from the file.
    Connection other = open_plain(path);
    ASSERT_TRUE(other.execute("DROP TABLE flashcards"));
  }
  {
    auto db = local_connection(path.string());
    ASSERT_TRUE(db) << db.error();
    EXPECT_TRUE(db->table_exists("flashcards"));
  }

  // The file is replaced by an empty one (a new inode): the whole schema is laid down again.
  fs::remove(path);
  // These side files belong to the database just removed and must not be paired with its
  // replacement. Removing a file that does not exist is not an error, so it does not matter
  // whether SQLite already deleted them on closing.
  fs::remove(dir.path() / "k.sqlite-wal");
  fs::remove(dir.path() / "k.sqlite-shm");
  { Connection fresh = open_plain(path); }
  auto db = local_connection(path.string());
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(db->table_exists("viewpoints"));
  // Checks the column that only a migration adds as well, so the replacement must have gone
  // through the later steps and not just the table creation.
  EXPECT_EQ(joined_columns(*db, "annotations"), kExpectedColumns.at("annotations"));
  // A new SQLite file does not start in write-ahead mode, so "wal" shows that the replacement was
  // switched over too.
  auto mode = db->query_row("PRAGMA journal_mode", {}, [](const Statement& row) { return row.get_text(0); });
  EXPECT_EQ(mode.value_or("?"), "wal");
}

// A long write holds the file; readers still answer at once and a second writer waits for it
// within the busy timeout instead of failing.
TEST(LocalDatabase, ReadersAnswerDuringALongWrite) {
  vessa::test::StoreTempDir dir;
  const fs::path path = dir.path() / "k.sqlite";
  auto writer = local_connection(path.string());
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->execute("INSERT INTO rag_index_meta (key, value) VALUES ('k', 'before')"));
  // Committed only by the thread started further down, so the reader is opened and queried while
  // the write is still pending.
  auto write = vessa::core::sqlite::Transaction::begin(*writer);
  ASSERT_TRUE(write) << write.error();
  ASSERT_TRUE(writer->execute("UPDATE rag_index_meta SET value = 'during' WHERE key = 'k'"));

  // Opening must need no write lock once the schema is in place. If it tried to write, it would
  // run into the pending transaction, which nothing ends before this call returns.
  auto reader = local_connection(path.string());
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_TRUE(reader->busy_timeout(0));  // a reader that had to wait would fail here
  auto seen = reader->query_row("SELECT value FROM rag_index_meta WHERE key = 'k'", {},
                                [](const Statement& row) { return row.get_text(0); });
  ASSERT_TRUE(seen) << seen.error();
  // The uncommitted "during" must not be visible; the reader sees the value committed before the
  // transaction began.
  EXPECT_EQ(*seen, "before");

  // Commits from another thread after 300 ms, because this thread will be blocked in the second
  // writer's update by then.
  std::thread finish([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(write->commit());
  });
  // A new connection is needed, since the reader's timeout was set to 0. This one keeps the
  // timeout it was opened with, which must be longer than the 300 ms the lock is still held.
  auto second = local_connection(path.string());
  ASSERT_TRUE(second) << second.error();
  auto waited = second->execute("UPDATE rag_index_meta SET value = 'after' WHERE key = 'k'");
  // The thread uses the transaction by reference, so it has to finish before `write` and `writer`
  // go out of scope.
  finish.join();
  ASSERT_TRUE(waited) << waited.error();
}

}  // namespace
