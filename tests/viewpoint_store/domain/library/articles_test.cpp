/*
 * Exercises captured articles against a real database: storing, listing, wholesale replacement,
 * duplicate lookup, ingest results and reading Markdown by key. A capture adds a row, while a
 * replacement swaps the entire table or changes nothing. The Markdown read first checks the form
 * of the key, then tries the file below the "local" folder, the summary in the row and finally the
 * registered workspace roots. The helpers fill each of these sources separately, so the text that
 * comes back shows which one answered.
 */
#include "viewpoint_store/domain/library/articles.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../library_fixture.hpp"

namespace vessa::viewpoint_store::domain {
namespace {
namespace fs = std::filesystem;
using OS = std::optional<std::string>;

// Adds ways to seed articles, files and workspaces one at a time on top of the library database.
class Articles : public testing::LibraryDb {
 protected:
  // Inserts through the public call with two fixed image keys. On failure it records the error and
  // returns an empty record, so the caller's own checks still run.
  DesktopLocalArticleRecord capture(const std::string& url, const OS& key, const std::string& summary = "sum") {
    auto made = create_local_article_capture(Database(db), {"Title", std::nullopt, url, std::nullopt, std::nullopt,
                                                std::nullopt, summary, key, {"a.png", "b.png"}, std::nullopt});
    EXPECT_TRUE(made) << made.error();
    return made.value_or(DesktopLocalArticleRecord{});
  }
  // Builds a record in memory only, for the replacement tests. The stamp is used as given for both
  // times, so any text will do, such as the "t" passed further down.
  static DesktopLocalArticleRecord record(const std::string& id, const std::string& created_at) {
    DesktopLocalArticleRecord r;
    r.id = id;
    r.title = "t-" + id;
    r.source_url = "https://example.org/" + id;
    r.summary = "s";
    r.created_at = created_at;
    r.updated_at = created_at;
    r.sync_status = "SYNCED";
    r.version_hash = "article-" + id;
    return r;
  }
  void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is closed and flushed by the end of this statement, before
    // any lookup reads the file. Binary mode keeps the bytes exact, which the broken UTF-8 cases
    // need.
    std::ofstream(path, std::ios::binary) << content;
  }
  // The id is also written as created_at, giving w1 an earlier stamp than w2. The workspace is
  // inactive and its folder is not created here.
  void add_workspace(const std::string& id, const fs::path& root) {
    exec("INSERT INTO workspaces (id, name, root_path, kind, is_active, default_clip_subdir, default_asset_subdir, "
         "status, created_at, updated_at) VALUES ('" + id + "', 'w', '" + root.string() +
         "', 'local-directory', 0, 'clips', 'assets', 'available', '" + id + "', 't');");
  }
};

TEST_F(Articles, CaptureStoresWhatItReturns) {
  auto made = capture("https://example.org/a", OS("articles/a.md"));
  EXPECT_EQ(made.sync_status, "PENDING_PUSH");
  EXPECT_TRUE(made.version_hash.starts_with("article-"));
  EXPECT_NE(made.version_hash, "article-" + made.id);
  EXPECT_EQ(made.created_at, made.updated_at);
  // The image keys are kept in one column as compact JSON, in the order given.
  EXPECT_EQ(texts("SELECT image_keys_json FROM local_article_captures"), std::vector<std::string>{"[\"a.png\",\"b.png\"]"});
  auto listed = list_local_articles(Database(db), 8);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), made);
  // The same address again is a second row; only the duplicate lookup notices.
  capture("https://example.org/a", std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_article_captures"), 2);
}

TEST_F(Articles, ListLimits) {
  std::vector<DesktopLocalArticleRecord> records;
  // Counting from 100 keeps every suffix at three digits, so text order equals numeric order;
  // plain 0 to 59 would sort "9" after "10". The stamps are not real times and serve only for
  // sorting.
  for (int i = 0; i < 60; ++i) records.push_back(record("r" + std::to_string(100 + i), "2026-01-01T00:00:" + std::to_string(100 + i)));
  ASSERT_TRUE(replace_local_articles(Database(db), records));
  // The whole-library export reads past the front-end's cap of 50.
  const testing::LimitCase limits[] = {{0, kLibraryListCap, 1},    {8, kLibraryListCap, 8},
                                       {50, kLibraryListCap, 50}, {500, kLibraryListCap, 50},
                                       {512, 512, 60}};
  for (auto [limit, cap, want] : limits) {
    auto listed = list_local_articles(Database(db), limit, cap);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), want) << "limit " << limit << ", cap " << cap;
    // The newest record leads at every limit, so a short list drops the oldest ones.
    EXPECT_EQ(listed->front().id, "r159");
  }
}

TEST_F(Articles, ReplaceWritesRecordsAsReceived) {
  capture("https://old", std::nullopt);
  auto a = record("x", "2026-01-01T00:00:00Z");
  // The second record has the older stamp, so its win below shows that position in the list
  // decides, not the date.
  auto b = record("x", "2020-02-02T00:00:00Z");
  b.title = "later wins";
  b.image_keys = {};
  b.remote_status = "ok";
  ASSERT_TRUE(replace_local_articles(Database(db), {a, b}));
  auto listed = list_local_articles(Database(db), 50);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), b);
  // An empty key list is stored as an empty JSON array, not as NULL.
  EXPECT_EQ(texts("SELECT image_keys_json FROM local_article_captures"), std::vector<std::string>{"[]"});

  ASSERT_TRUE(replace_local_articles(Database(db), {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_article_captures"), 0);
}

TEST_F(Articles, FailedReplaceKeepsFormerRows) {
  capture("https://kept", std::nullopt);
  // The trigger lets "good" in and stops at "bad", so the failure comes after the old rows are
  // gone and one new row is written. Only a rollback can bring the former row back.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON local_article_captures WHEN NEW.id = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto replaced = replace_local_articles(Database(db), {record("good", "t"), record("bad", "t")});
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().find("refused"), std::string::npos);
  EXPECT_EQ(texts("SELECT source_url FROM local_article_captures"), std::vector<std::string>{"https://kept"});
}

TEST_F(Articles, DuplicateLookup) {
  auto by_url = capture("https://example.org/u", OS("articles/u.md"));
  auto by_key = capture("https://example.org/k", OS("articles/k.md"));
  // An empty address is stored like any other value, which lets the lookup below find it.
  auto empty_url = capture("", std::nullopt);
  using By = DuplicateArticleMatch::By;
  struct Case {
    const char* name;
    OS url, key;
    std::optional<DuplicateArticleMatch> want;
  };
  // In the first case the address and the key belong to different articles, so the result shows
  // which is tried first. The key counts only when the address finds nothing, and a difference in
  // letter case alone is no match.
  const Case cases[] = {
      {"url first", OS("https://example.org/u"), OS("articles/k.md"), DuplicateArticleMatch{By::SourceUrl, by_url.id}},
      {"key when url misses", OS("https://nowhere"), OS("articles/k.md"), DuplicateArticleMatch{By::MarkdownKey, by_key.id}},
      {"exact comparison", OS("https://EXAMPLE.org/u"), OS("articles/K.md"), std::nullopt},
      {"empty url is looked up", OS(""), std::nullopt, DuplicateArticleMatch{By::SourceUrl, empty_url.id}},
      {"nothing given", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto found = find_duplicate_article(Database(db), tc.url, tc.key);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, tc.want);
  }
}

TEST_F(Articles, DuplicateLookupPassesQueryFailuresOn) {
  // A damaged table must not read as "no duplicate", or the caller creates one.
  exec("ALTER TABLE local_article_captures RENAME COLUMN source_url TO old_source_url;");
  auto found = find_duplicate_article(Database(db), OS("https://x"), OS("articles/x.md"));
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("source_url"), std::string::npos) << found.error();
}

TEST_F(Articles, MarkdownKeyChecks) {
  struct Case {
    std::string key;
    std::string error;
  };
  // Two messages tell the stages apart: empty, rooted or ".." keys are refused first, then a wrong
  // prefix or ending. "..articles/x.md" also lacks the prefix yet gets the first message, so ".."
  // is matched as plain text, ahead of the format check. In "articles//etc/passwd.md" the part
  // after the prefix is "/etc/passwd.md", and joining an absolute path to a root discards the
  // root.
  const Case cases[] = {
      {"", "invalid markdown key: "},
      {"../x.md", "invalid markdown key: ../x.md"},
      {"/articles/x.md", "invalid markdown key: /articles/x.md"},
      {"..articles/x.md", "invalid markdown key: ..articles/x.md"},
      {"articles/a/../../x.md", "invalid markdown key: articles/a/../../x.md"},
      // The remainder joined to a root must stay relative.
      {"articles//etc/passwd.md", "invalid markdown key: articles//etc/passwd.md"},
      {"articles/x.txt", "invalid markdown key format: articles/x.txt"},
      {"Articles/x.md", "invalid markdown key format: Articles/x.md"},
      {"notes/x.md", "invalid markdown key format: notes/x.md"},
  };
  for (const auto& tc : cases) {
    auto read = read_local_article_markdown(Database(db), tc.key);
    ASSERT_FALSE(read) << tc.key;
    // The whole message is compared, so a bad key that slipped through to the lookup would fail
    // here with the "not found" text.
    EXPECT_EQ(read.error(), tc.error);
  }
}

TEST_F(Articles, MarkdownComesFromTheCapturedFileFirst) {
  capture("https://a", OS("articles/a.md"), "one-line summary");
  // No file exists yet, so the row's summary answers; once the file is written below, the same key
  // returns its text instead.
  auto summary = read_local_article_markdown(Database(db), "articles/a.md");
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, "one-line summary");

  write(dir / "local" / "articles" / "a.md", "# Full article\n\nBody.");
  auto markdown = read_local_article_markdown(Database(db), "articles/a.md");
  ASSERT_TRUE(markdown) << markdown.error();
  EXPECT_EQ(*markdown, "# Full article\n\nBody.");
}

TEST_F(Articles, MarkdownFallsBackToSummaryThenWorkspaces) {
  // A summary of nothing but whitespace counts as absent, whereas the next one keeps its outer
  // spaces when returned.
  capture("https://b", OS("articles/blank.md"), "  \n");
  capture("https://c", OS("articles/spaced.md"), " text ");
  EXPECT_EQ(read_local_article_markdown(Database(db), "articles/spaced.md").value_or("?"), " text ");

  const fs::path first = dir / "ws1";
  const fs::path second = dir / "ws2";
  add_workspace("w1", first);
  add_workspace("w2", second);
  // In a workspace the name follows the root directly, without the "articles/" part of the key.
  write(second / "blank.md", "from the second root");
  // Three sources fail before this one: there is no local file, the summary is blank and the first
  // root has no such file.
  EXPECT_EQ(read_local_article_markdown(Database(db), "articles/blank.md").value_or("?"), "from the second root");
  // A first copy that is not UTF-8 is passed over like a missing one, for the workspace copy and for
  // the summary that stands before the workspaces.
  write(first / "blank.md", "\xff\xfe not utf-8");
  EXPECT_EQ(read_local_article_markdown(Database(db), "articles/blank.md").value_or("?"), "from the second root");
  // The byte C3 opens a two-byte sequence, but 28 cannot continue one, so the file is not valid
  // UTF-8.
  write(dir / "local" / "articles" / "spaced.md", "\xc3\x28 broken");
  EXPECT_EQ(read_local_article_markdown(Database(db), "articles/spaced.md").value_or("?"), " text ");

  // No row, local file or workspace copy has this key, so the chain runs out and the error names
  // the key.
  auto missing = read_local_article_markdown(Database(db), "articles/none.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "markdown content not found for key: articles/none.md (no local file and no summary in database)");
}

TEST_F(Articles, MarkdownLookupOnANewLibraryAnswersNotFound) {
  // A library file nobody has opened yet is prepared like any other, not left without its tables.
  const std::string fresh = (dir / "fresh" / "knowledge.sqlite").string();
  auto read = read_local_article_markdown(Database(fresh), "articles/none.md");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            "markdown content not found for key: articles/none.md (no local file and no summary in database)");
}

TEST_F(Articles, MarkdownNeverFollowsALinkOutOfItsRoot) {
  exec("SELECT 1;");  // the lookup itself opens without creating the schema
  const fs::path outside = dir / "secret.md";
  write(outside, "secret");
  fs::create_directories(dir / "local" / "articles");
  // The link itself sits in the right folder under a valid name and its target is readable, so
  // only a check of where it leads can refuse it. No row has this key, so no summary can answer
  // instead.
  fs::create_symlink(outside, dir / "local" / "articles" / "link.md");
  auto read = read_local_article_markdown(Database(db), "articles/link.md");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("markdown content not found")) << read.error();

  // A NUL byte would cut the name short and open "articles/plain" instead of the key's file.
  write(dir / "local" / "articles" / "plain", "not the key's file");
  // The length must be given, as a string built from the literal alone would stop at the NUL: 14
  // characters before it, the NUL and ".md" make 18. The key still ends in ".md" and so passes the
  // format check.
  const std::string cut("articles/plain\0.md", 18);
  auto truncated = read_local_article_markdown(Database(db), cut);
  ASSERT_FALSE(truncated) << *truncated;
  EXPECT_TRUE(truncated.error().starts_with("markdown content not found")) << truncated.error();
}

TEST_F(Articles, IngestResult) {
  auto made = capture("https://a", std::nullopt);
  // The five values are ingest id, entity type, entity id, status and message.
  auto filled = update_local_article_ingest_result(Database(db), made.id, {OS("ing-1"), OS("ARTICLE"), OS("r-1"), OS("DONE"),
                                                   OS("fine")});
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(filled->latest_ingest_id, OS("ing-1"));
  EXPECT_EQ(filled->remote_message, OS("fine"));
  // An absent value clears its column instead of leaving the former one, so a caller has to pass
  // all five each time.
  auto cleared = update_local_article_ingest_result(Database(db), made.id, {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                    std::nullopt});
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(cleared->latest_ingest_id || cleared->remote_entity_type || cleared->remote_entity_id ||
               cleared->remote_status || cleared->remote_message);
  // The remote stamp is set even when everything else is cleared, and it equals updated_at because
  // one update writes both; created_at stays as it was.
  ASSERT_TRUE(cleared->remote_updated_at);
  EXPECT_EQ(*cleared->remote_updated_at, cleared->updated_at);
  EXPECT_EQ(cleared->created_at, made.created_at);

  // An unknown id is reported as an error and not treated as an update of zero rows.
  auto unknown = update_local_article_ingest_result(Database(db), "nope", {OS("x"), std::nullopt, std::nullopt, std::nullopt,
                                                    std::nullopt});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Query returned no rows");
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain
