/*
 * Brings a SQLite file, whether new or made by an older program, to the tables, columns, indexes
 * and triggers listed here. apply_schema drives it: kSchemaBatch creates the tables that are
 * absent, kMigrations adds single columns to tables that already stood, two repair steps rework
 * older feed and search data, and kLateIndexes adds what depends on all of that. No version number
 * is kept: the steps look at the file itself to find what is left to do, so a run can be repeated.
 * Their order matters, since later steps name columns and tables that earlier ones make.
 */
#include "viewpoint_store/schema.hpp"

#include <array>
#include <string>

namespace vessa::viewpoint_store {

// IF NOT EXISTS looks at the name alone, so an edit to a statement here reaches new files only: a
// new column also needs a row in kMigrations, and a changed index or trigger must be dropped
// first. The batch runs before the migrations, so an index here can name only columns that older
// tables already have. The generation triggers fire per row: the first change inserts 0 and makes
// it 1, and deleting three workspace_files rows adds 3. An update that sets only
// linked_entity_type, linked_entity_id, last_indexed_at, created_at or updated_at adds nothing.
const std::string_view kSchemaBatch = R"SQL(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT,
  username TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  sync_status TEXT NOT NULL,
  version_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS articles (
  id TEXT PRIMARY KEY,
  title TEXT,
  source_url TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  sync_status TEXT NOT NULL,
  version_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS local_article_captures (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  author_string TEXT,
  source_url TEXT NOT NULL,
  canonical_url TEXT,
  site_name TEXT,
  published_at TEXT,
  summary TEXT,
  markdown_key TEXT,
  image_keys_json TEXT,
  latest_ingest_id TEXT,
  remote_entity_type TEXT,
  remote_entity_id TEXT,
  remote_status TEXT,
  remote_message TEXT,
  remote_updated_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  sync_status TEXT NOT NULL,
  version_hash TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_article_source_url ON local_article_captures(source_url);
CREATE INDEX IF NOT EXISTS idx_article_markdown_key ON local_article_captures(markdown_key);
CREATE TABLE IF NOT EXISTS papers (
  id TEXT PRIMARY KEY,
  title TEXT,
  authors_json TEXT,
  year INTEGER NOT NULL DEFAULT 0,
  arxiv_id TEXT,
  doi TEXT,
  source_url TEXT,
  pdf_url TEXT,
  abstract_text TEXT,
  latest_ingest_id TEXT,
  remote_entity_type TEXT,
  remote_entity_id TEXT,
  remote_status TEXT,
  remote_message TEXT,
  remote_updated_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  sync_status TEXT NOT NULL,
  version_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS books (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  author_string TEXT,
  isbn TEXT,
  cover_image_url TEXT,
  source_url TEXT NOT NULL,
  latest_ingest_id TEXT,
  remote_entity_type TEXT,
  remote_entity_id TEXT,
  remote_status TEXT,
  remote_message TEXT,
  remote_updated_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  sync_status TEXT NOT NULL,
  version_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS viewpoints (
  id TEXT PRIMARY KEY,
  content TEXT NOT NULL,
  source_type TEXT,
  source_id TEXT,
  citations_json TEXT,
  is_private INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  sync_status TEXT NOT NULL,
  version_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS extension_clips (
  id TEXT PRIMARY KEY,
  extension_id TEXT NOT NULL,
  url TEXT,
  page_title TEXT,
  selected_text TEXT,
  note TEXT,
  html_base64 TEXT,
  source TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  sync_status TEXT NOT NULL,
  version_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS annotations (
  id TEXT PRIMARY KEY,
  target_type TEXT NOT NULL,
  target_id TEXT NOT NULL,
  block_id TEXT NOT NULL,
  selected_text TEXT NOT NULL,
  content TEXT NOT NULL,
  source_type TEXT,
  source_id TEXT,
  citations_json TEXT,
  type TEXT NOT NULL,
  is_paid_layer INTEGER NOT NULL DEFAULT 0,
  price INTEGER NOT NULL DEFAULT 0,
  is_unlocked INTEGER NOT NULL DEFAULT 1,
  author_name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  sync_status TEXT NOT NULL,
  version_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS flashcards (
  id TEXT PRIMARY KEY,
  front TEXT NOT NULL,
  back TEXT NOT NULL,
  source TEXT NOT NULL,
  source_type TEXT,
  source_id TEXT,
  level INTEGER NOT NULL DEFAULT 1,
  days_until_review INTEGER NOT NULL DEFAULT 0,
  review_count INTEGER NOT NULL DEFAULT 0,
  last_reviewed_at TEXT,
  ease REAL NOT NULL DEFAULT 2.5,
  rep INTEGER NOT NULL DEFAULT 0,
  interval INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS rag_viewpoints_fts USING fts5(
  content, viewpoint_id UNINDEXED, source_type UNINDEXED, source_id UNINDEXED, updated_at UNINDEXED,
  tokenize='trigram'
);
CREATE VIRTUAL TABLE IF NOT EXISTS rag_annotations_fts USING fts5(
  content, annotation_id UNINDEXED, target_type UNINDEXED, target_id UNINDEXED, block_id UNINDEXED,
  source_type UNINDEXED, source_id UNINDEXED, updated_at UNINDEXED,
  tokenize='trigram'
);
CREATE VIRTUAL TABLE IF NOT EXISTS rag_clips_fts USING fts5(
  content, clip_id UNINDEXED, extension_id UNINDEXED, page_title UNINDEXED, updated_at UNINDEXED,
  tokenize='trigram'
);
CREATE VIRTUAL TABLE IF NOT EXISTS rag_papers_fts USING fts5(
  content, paper_id UNINDEXED, title UNINDEXED, source_url UNINDEXED, updated_at UNINDEXED,
  tokenize='trigram'
);
CREATE VIRTUAL TABLE IF NOT EXISTS rag_books_fts USING fts5(
  content, book_id UNINDEXED, title UNINDEXED, source_url UNINDEXED, updated_at UNINDEXED,
  tokenize='trigram'
);
CREATE VIRTUAL TABLE IF NOT EXISTS rag_articles_fts USING fts5(
  content, article_id UNINDEXED, title UNINDEXED, source_url UNINDEXED, updated_at UNINDEXED,
  tokenize='trigram'
);
CREATE TABLE IF NOT EXISTS workspaces (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  root_path TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL DEFAULT 'local-directory',
  is_active INTEGER NOT NULL DEFAULT 0,
  default_clip_subdir TEXT NOT NULL DEFAULT 'clips',
  default_asset_subdir TEXT NOT NULL DEFAULT 'assets',
  status TEXT NOT NULL DEFAULT 'available',
  last_scan_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_workspaces_active ON workspaces(is_active);
CREATE TABLE IF NOT EXISTS workspace_files (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  absolute_path TEXT NOT NULL,
  file_name TEXT NOT NULL,
  extension TEXT,
  mime_type TEXT,
  file_kind TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  mtime TEXT,
  content_hash TEXT,
  front_matter_json TEXT,
  title TEXT,
  source_url TEXT,
  vessa_id TEXT,
  linked_entity_type TEXT,
  linked_entity_id TEXT,
  index_status TEXT NOT NULL DEFAULT 'indexed',
  conflict_status TEXT,
  last_indexed_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(workspace_id, relative_path)
);
CREATE VIRTUAL TABLE IF NOT EXISTS rag_workspace_files_fts USING fts5(
  content, file_id UNINDEXED, workspace_id UNINDEXED, title UNINDEXED, relative_path UNINDEXED,
  updated_at UNINDEXED,
  tokenize='trigram'
);
CREATE TABLE IF NOT EXISTS workspace_inbox_items (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  workspace_file_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'new',
  title TEXT NOT NULL,
  summary TEXT,
  reason TEXT,
  relative_path TEXT NOT NULL,
  source_url TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(workspace_id, workspace_file_id, kind)
);
CREATE INDEX IF NOT EXISTS idx_workspace_inbox_workspace ON workspace_inbox_items(workspace_id, status, updated_at DESC);
CREATE TABLE IF NOT EXISTS workspace_file_blocks (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  workspace_file_id TEXT NOT NULL,
  block_id TEXT NOT NULL,
  block_type TEXT NOT NULL,
  text TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  metadata_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(workspace_file_id, block_id)
);
CREATE TABLE IF NOT EXISTS workspace_review_items (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  workspace_file_id TEXT NOT NULL,
  block_id TEXT,
  item_kind TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  title TEXT NOT NULL,
  excerpt TEXT,
  source_type TEXT NOT NULL DEFAULT 'WORKSPACE_FILE',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(workspace_id, entity_id, item_kind)
);
CREATE INDEX IF NOT EXISTS idx_workspace_review_workspace ON workspace_review_items(workspace_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS workspace_organization_suggestions (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  suggestion_kind TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  title TEXT NOT NULL,
  detail TEXT NOT NULL,
  confidence REAL NOT NULL DEFAULT 0.5,
  file_ids_json TEXT NOT NULL DEFAULT '[]',
  proposed_action_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(workspace_id, suggestion_kind, title)
);
CREATE INDEX IF NOT EXISTS idx_workspace_organization_workspace ON workspace_organization_suggestions(workspace_id, status, updated_at DESC);
CREATE TABLE IF NOT EXISTS research_dossiers (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  title TEXT NOT NULL,
  query TEXT,
  markdown TEXT NOT NULL,
  relative_path TEXT,
  source_file_ids_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_research_dossiers_workspace ON research_dossiers(workspace_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS workspace_qa_issues (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  workspace_file_id TEXT,
  issue_kind TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  severity TEXT NOT NULL DEFAULT 'warning',
  title TEXT NOT NULL,
  detail TEXT NOT NULL,
  relative_path TEXT,
  fix_kind TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(workspace_id, workspace_file_id, issue_kind, relative_path)
);
CREATE INDEX IF NOT EXISTS idx_workspace_qa_workspace ON workspace_qa_issues(workspace_id, status, severity);
CREATE TABLE IF NOT EXISTS workspace_graph_nodes (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  node_kind TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  weight REAL NOT NULL DEFAULT 1.0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(workspace_id, node_kind, entity_id)
);
CREATE TABLE IF NOT EXISTS workspace_graph_edges (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  source_node_id TEXT NOT NULL,
  target_node_id TEXT NOT NULL,
  edge_kind TEXT NOT NULL,
  confidence REAL NOT NULL DEFAULT 0.75,
  evidence_json TEXT NOT NULL DEFAULT '{}',
  created_by TEXT NOT NULL DEFAULT 'system',
  status TEXT NOT NULL DEFAULT 'confirmed',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(workspace_id, source_node_id, target_node_id, edge_kind)
);
CREATE TABLE IF NOT EXISTS workspace_audio_tracks (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  source_type TEXT NOT NULL,
  source_id TEXT NOT NULL,
  workspace_file_id TEXT,
  block_id TEXT,
  relative_path TEXT,
  title TEXT NOT NULL,
  text TEXT NOT NULL,
  text_hash TEXT NOT NULL,
  voice TEXT,
  status TEXT NOT NULL DEFAULT 'queued',
  audio_relative_path TEXT,
  duration_seconds INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(workspace_id, source_type, source_id, text_hash)
);
CREATE INDEX IF NOT EXISTS idx_workspace_audio_workspace ON workspace_audio_tracks(workspace_id, status, updated_at DESC);
CREATE TABLE IF NOT EXISTS workspace_research_tasks (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  task_kind TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'todo',
  priority INTEGER NOT NULL DEFAULT 2,
  title TEXT NOT NULL,
  detail TEXT,
  source_type TEXT,
  source_id TEXT,
  workspace_file_id TEXT,
  block_id TEXT,
  dossier_id TEXT,
  due_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_workspace_research_tasks_workspace ON workspace_research_tasks(workspace_id, status, priority, updated_at DESC);
CREATE TABLE IF NOT EXISTS workspace_merge_conflicts (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  conflict_kind TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  primary_file_id TEXT,
  secondary_file_ids_json TEXT NOT NULL DEFAULT '[]',
  title TEXT NOT NULL,
  detail TEXT NOT NULL,
  snapshot_json TEXT NOT NULL DEFAULT '{}',
  resolution_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(workspace_id, conflict_kind, primary_file_id, title)
);
CREATE INDEX IF NOT EXISTS idx_workspace_merge_conflicts_workspace ON workspace_merge_conflicts(workspace_id, status, updated_at DESC);
CREATE TABLE IF NOT EXISTS workspace_automation_rules (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  name TEXT NOT NULL,
  trigger_kind TEXT NOT NULL,
  conditions_json TEXT NOT NULL DEFAULT '{}',
  actions_json TEXT NOT NULL DEFAULT '[]',
  enabled INTEGER NOT NULL DEFAULT 1,
  last_run_at TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_workspace_automation_rules_workspace ON workspace_automation_rules(workspace_id, enabled, updated_at DESC);
CREATE TABLE IF NOT EXISTS workspace_activity_log (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  actor TEXT NOT NULL,
  event_kind TEXT NOT NULL,
  entity_type TEXT,
  entity_id TEXT,
  summary TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_workspace_activity_log_workspace ON workspace_activity_log(workspace_id, created_at DESC);
CREATE TABLE IF NOT EXISTS extension_page_contexts (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  url TEXT NOT NULL,
  canonical_url TEXT,
  title TEXT NOT NULL,
  site_name TEXT,
  page_kind TEXT NOT NULL,
  extractor TEXT NOT NULL,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  markdown TEXT,
  text_hash TEXT,
  status TEXT NOT NULL DEFAULT 'inbox',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(workspace_id, url, status)
);
CREATE INDEX IF NOT EXISTS idx_extension_page_contexts_workspace ON extension_page_contexts(workspace_id, status, updated_at DESC);
CREATE TABLE IF NOT EXISTS extension_research_sessions (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  summary TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_extension_research_sessions_workspace ON extension_research_sessions(workspace_id, status, updated_at DESC);
CREATE TABLE IF NOT EXISTS extension_research_session_items (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  page_context_id TEXT,
  item_kind TEXT NOT NULL,
  title TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_extension_research_session_items_session ON extension_research_session_items(session_id, created_at DESC);
CREATE TABLE IF NOT EXISTS rag_embeddings (
  kind TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  title TEXT NOT NULL,
  citation TEXT NOT NULL,
  source_type TEXT,
  source_id TEXT,
  target_id TEXT,
  block_id TEXT,
  snippet TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  vector_json TEXT NOT NULL,
  PRIMARY KEY(kind, entity_id)
);
CREATE TABLE IF NOT EXISTS rag_index_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS user_activities (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  activity_date TEXT NOT NULL,
  action TEXT NOT NULL,
  target_type TEXT NOT NULL,
  target_id TEXT NOT NULL,
  duration_seconds INTEGER,
  metadata_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_user_activities_user_date ON user_activities(user_id, activity_date DESC);
CREATE TABLE IF NOT EXISTS reading_sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  target_type TEXT NOT NULL,
  target_id TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  duration_seconds INTEGER NOT NULL DEFAULT 0,
  page_turns INTEGER NOT NULL DEFAULT 0,
  annotation_count INTEGER NOT NULL DEFAULT 0,
  dwell_hotspots_json TEXT DEFAULT '[]',
  scroll_depth REAL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_reading_sessions_user ON reading_sessions(user_id, started_at DESC);
CREATE TABLE IF NOT EXISTS reading_goals (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  goal_type TEXT NOT NULL,
  target_type TEXT NOT NULL DEFAULT 'article',
  period TEXT NOT NULL DEFAULT 'yearly',
  target_count INTEGER NOT NULL DEFAULT 0,
  current_count INTEGER NOT NULL DEFAULT 0,
  start_date TEXT NOT NULL,
  end_date TEXT NOT NULL,
  is_active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_reading_goals_user ON reading_goals(user_id, is_active);
CREATE TABLE IF NOT EXISTS flashcard_reminder_config (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL UNIQUE,
  frequency TEXT NOT NULL DEFAULT 'daily',
  preferred_hour INTEGER NOT NULL DEFAULT 9,
  max_cards_per_session INTEGER NOT NULL DEFAULT 20,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS flashcard_reminder_log (
  user_id TEXT PRIMARY KEY,
  last_reminded_at TEXT NOT NULL
);
-- The feed tables of a new file have every column at once, in the order the migrations give an older
-- file's; the validators of the last answer are for conditional requests, `guid` is the item's identity
-- in its feed (guid or id, else its link), NULL in rows stored before it.
CREATE TABLE IF NOT EXISTS subscriptions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  feed_url TEXT NOT NULL,
  title TEXT,
  fetch_interval_minutes INTEGER NOT NULL DEFAULT 60,
  last_fetched_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  description TEXT,
  site_url TEXT,
  favicon_url TEXT,
  last_error TEXT,
  error_count INTEGER NOT NULL DEFAULT 0,
  http_etag TEXT,
  http_last_modified TEXT,
  http_validators_url TEXT
);
CREATE TABLE IF NOT EXISTS feed_items (
  id TEXT PRIMARY KEY,
  subscription_id TEXT NOT NULL REFERENCES subscriptions(id) ON DELETE CASCADE,
  title TEXT,
  url TEXT NOT NULL,
  published_at TEXT,
  content_snippet TEXT,
  is_read INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  author TEXT,
  is_archived INTEGER NOT NULL DEFAULT 0,
  archived_article_id TEXT,
  updated_at TEXT,
  guid TEXT
);
CREATE INDEX IF NOT EXISTS idx_feed_items_url ON feed_items(subscription_id, url);
CREATE INDEX IF NOT EXISTS idx_feed_items_subscription ON feed_items(subscription_id, is_read, published_at DESC);
CREATE INDEX IF NOT EXISTS idx_feed_items_published ON feed_items(published_at DESC);
CREATE INDEX IF NOT EXISTS idx_subscriptions_feed_url ON subscriptions(feed_url);
CREATE INDEX IF NOT EXISTS idx_subscriptions_last_fetched ON subscriptions(last_fetched_at ASC);
-- What the workspace indexer last wrote into the full-text table for a file: where the row is and what
-- it was built from, so an unchanged file can keep its row without re-extracting its text. `stat_key`
-- is the file's size, change times and inode when the indexer last read it (empty while those times
-- were too recent to prove a later change), and `written_status` the two statuses it wrote then.
CREATE TABLE IF NOT EXISTS workspace_file_index_state (file_id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, fts_rowid INTEGER NOT NULL, source_key TEXT NOT NULL, search_hash TEXT NOT NULL, text_status TEXT NOT NULL, stat_key TEXT NOT NULL DEFAULT '', written_status TEXT NOT NULL DEFAULT '');
-- A file whose search text is too long for one short write is indexed as several overlapping rows of
-- rag_workspace_pieces_fts, each written in a transaction of its own: these are those rows, so they can
-- be removed one at a time again. The file's workspace_file_index_state row, written after its last
-- piece, marks the set as whole. `piece_hash` is that of the piece's text, title and path, so a piece
-- an edit left as it was is kept.
CREATE TABLE IF NOT EXISTS workspace_file_search_pieces (fts_rowid INTEGER PRIMARY KEY, file_id TEXT NOT NULL, workspace_id TEXT NOT NULL, piece INTEGER NOT NULL, piece_hash TEXT NOT NULL);
-- The pieces, apart from the other files' rows so that a search reads only a few of a long note's
-- matches and the other files' rank never counts them. Columns as rag_workspace_files_fts; rowids
-- from 2^48 on, so that a noted rowid names a row of one table only.
CREATE VIRTUAL TABLE IF NOT EXISTS rag_workspace_pieces_fts USING fts5(
  content, file_id UNINDEXED, workspace_id UNINDEXED, title UNINDEXED, relative_path UNINDEXED,
  updated_at UNINDEXED,
  tokenize='trigram'
);
-- The research sync's record of the graph inputs of its last rebuild, which spares an unchanged rebuild.
CREATE TABLE IF NOT EXISTS workspace_research_sync_state (workspace_id TEXT PRIMARY KEY, graph_inputs TEXT NOT NULL);
-- A count that every change of what the workspace indexer holds of a file raises (the row's indexed
-- fields, the indexer's note, the pieces), so a scan can tell that the rows it kept in memory are still
-- those stored. One row, made by the first change; plain statements, which no conflict clause of the
-- changing statement can turn into a skipped count.
CREATE TABLE IF NOT EXISTS workspace_file_generation (generation INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS workspace_files_generation_insert AFTER INSERT ON workspace_files BEGIN INSERT INTO workspace_file_generation (generation) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM workspace_file_generation); UPDATE workspace_file_generation SET generation = generation + 1; END;
CREATE TRIGGER IF NOT EXISTS workspace_files_generation_delete AFTER DELETE ON workspace_files BEGIN INSERT INTO workspace_file_generation (generation) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM workspace_file_generation); UPDATE workspace_file_generation SET generation = generation + 1; END;
CREATE TRIGGER IF NOT EXISTS workspace_files_generation_update AFTER UPDATE OF id, workspace_id, relative_path, absolute_path, file_name, extension, mime_type, file_kind, size, mtime, content_hash, front_matter_json, title, source_url, vessa_id, index_status, conflict_status ON workspace_files BEGIN INSERT INTO workspace_file_generation (generation) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM workspace_file_generation); UPDATE workspace_file_generation SET generation = generation + 1; END;
CREATE TRIGGER IF NOT EXISTS workspace_file_index_state_generation_insert AFTER INSERT ON workspace_file_index_state BEGIN INSERT INTO workspace_file_generation (generation) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM workspace_file_generation); UPDATE workspace_file_generation SET generation = generation + 1; END;
CREATE TRIGGER IF NOT EXISTS workspace_file_index_state_generation_delete AFTER DELETE ON workspace_file_index_state BEGIN INSERT INTO workspace_file_generation (generation) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM workspace_file_generation); UPDATE workspace_file_generation SET generation = generation + 1; END;
CREATE TRIGGER IF NOT EXISTS workspace_file_index_state_generation_update AFTER UPDATE ON workspace_file_index_state BEGIN INSERT INTO workspace_file_generation (generation) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM workspace_file_generation); UPDATE workspace_file_generation SET generation = generation + 1; END;
CREATE TRIGGER IF NOT EXISTS workspace_file_search_pieces_generation_insert AFTER INSERT ON workspace_file_search_pieces BEGIN INSERT INTO workspace_file_generation (generation) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM workspace_file_generation); UPDATE workspace_file_generation SET generation = generation + 1; END;
CREATE TRIGGER IF NOT EXISTS workspace_file_search_pieces_generation_delete AFTER DELETE ON workspace_file_search_pieces BEGIN INSERT INTO workspace_file_generation (generation) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM workspace_file_generation); UPDATE workspace_file_generation SET generation = generation + 1; END;
CREATE TRIGGER IF NOT EXISTS workspace_file_search_pieces_generation_update AFTER UPDATE ON workspace_file_search_pieces BEGIN INSERT INTO workspace_file_generation (generation) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM workspace_file_generation); UPDATE workspace_file_generation SET generation = generation + 1; END;
)SQL";

// These wait for the migrations because some name columns an older workspace_files gets only
// there, such as vessa_id and source_url. SQLite uses an expression index only for a query that
// spells the same expression, so the trim list and the coalesce must change together with the
// queries that use them. For example, a title of "  My Note " gives the key "my note"; a NULL
// title falls back to file_name, but an empty one does not. In the full-text store content is c0
// and file_id c1, so a column put before file_id would make that index cover the wrong value.
const std::string_view kLateIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS idx_workspace_files_vessa ON workspace_files(workspace_id, vessa_id);
-- The clip queue is counted on every bridge status: from the index, never through the clips' text.
CREATE INDEX IF NOT EXISTS idx_extension_clips_sync_status ON extension_clips(sync_status);
-- The edges into a node, found without reading every edge of the workspace.
CREATE INDEX IF NOT EXISTS idx_workspace_graph_edges_target ON workspace_graph_edges(target_node_id);
-- What a file's reader blocks were split from (its content hash, kind, path and names), so a file row
-- that changed in nothing else keeps them instead of having its whole text read and split again.
CREATE TABLE IF NOT EXISTS workspace_file_block_sources (file_id TEXT PRIMARY KEY, source_key TEXT NOT NULL);
-- A file's search rows by its id, on the full-text table's own store of the row values (c1 is
-- `file_id`): replacing one file's row then reads that row, not the whole table. Made after the
-- migrations, which may make the full-text table again.
CREATE INDEX IF NOT EXISTS idx_rag_workspace_files_fts_file ON rag_workspace_files_fts_content(c1);
-- The files of an organization suggestion's group by its key (the title, or the file name, and the
-- source URL, trimmed of white space and in ASCII lower case), so a sync of a few files finds their
-- groups without reading every file. The trimmed characters are those of Unicode's White_Space.
CREATE INDEX IF NOT EXISTS idx_workspace_files_title_key ON workspace_files(workspace_id, lower(trim(coalesce(title, file_name), char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288))));
CREATE INDEX IF NOT EXISTS idx_workspace_files_source_key ON workspace_files(workspace_id, lower(trim(source_url, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)))) WHERE source_url IS NOT NULL;
-- Indexes the unique keys make redundant: those serve every lookup by workspace, kind or file as
-- well, and the lists order by a stamp expression no index holds. Each cost a write per row.
DROP INDEX IF EXISTS idx_workspace_file_blocks_file;
DROP INDEX IF EXISTS idx_workspace_graph_nodes_workspace;
DROP INDEX IF EXISTS idx_workspace_graph_edges_workspace;
-- The files by workspace and kind: the unique key finds a workspace's files, and the one list by kind
-- orders them by a stamp expression, so it reads the workspace's rows either way.
DROP INDEX IF EXISTS idx_workspace_files_workspace;
)SQL";

namespace {

// Each row is a table, a column and the text that follows the column's name in ALTER TABLE. SQLite
// adds a NOT NULL column only with a non-null default, so each NOT NULL row here has one, equal to
// the default in kSchemaBatch; an old flashcard then reads ease 2.5 just as a new one does. Three
// columns are not in the batch and reach even a new file this way: cover_image_url of
// local_article_captures, highlight_color and short_terms_filter. The array size must match the
// number of rows: too small does not compile, and too large leaves empty steps at the end that
// apply_schema would still run.
constexpr std::array<ColumnMigration, 63> kMigrations{{
    {"viewpoints", "source_type", "TEXT"},
    {"viewpoints", "source_id", "TEXT"},
    {"viewpoints", "citations_json", "TEXT"},
    {"papers", "authors_json", "TEXT"},
    {"papers", "year", "INTEGER NOT NULL DEFAULT 0"},
    {"papers", "arxiv_id", "TEXT"},
    {"papers", "doi", "TEXT"},
    {"papers", "pdf_url", "TEXT"},
    {"papers", "abstract_text", "TEXT"},
    {"papers", "latest_ingest_id", "TEXT"},
    {"papers", "remote_entity_type", "TEXT"},
    {"papers", "remote_entity_id", "TEXT"},
    {"papers", "remote_status", "TEXT"},
    {"papers", "remote_message", "TEXT"},
    {"papers", "remote_updated_at", "TEXT"},
    {"books", "author_string", "TEXT"},
    {"books", "isbn", "TEXT"},
    {"books", "cover_image_url", "TEXT"},
    {"books", "latest_ingest_id", "TEXT"},
    {"books", "remote_entity_type", "TEXT"},
    {"books", "remote_entity_id", "TEXT"},
    {"books", "remote_status", "TEXT"},
    {"books", "remote_message", "TEXT"},
    {"books", "remote_updated_at", "TEXT"},
    {"annotations", "source_type", "TEXT"},
    {"annotations", "source_id", "TEXT"},
    {"annotations", "citations_json", "TEXT"},
    {"flashcards", "source_type", "TEXT"},
    {"flashcards", "source_id", "TEXT"},
    {"flashcards", "review_count", "INTEGER NOT NULL DEFAULT 0"},
    {"flashcards", "last_reviewed_at", "TEXT"},
    {"flashcards", "ease", "REAL NOT NULL DEFAULT 2.5"},
    {"flashcards", "rep", "INTEGER NOT NULL DEFAULT 0"},
    {"flashcards", "interval", "INTEGER NOT NULL DEFAULT 0"},
    {"workspaces", "default_clip_subdir", "TEXT NOT NULL DEFAULT 'clips'"},
    {"workspaces", "default_asset_subdir", "TEXT NOT NULL DEFAULT 'assets'"},
    {"workspaces", "last_scan_at", "TEXT"},
    {"workspaces", "last_error", "TEXT"},
    {"workspace_files", "front_matter_json", "TEXT"},
    {"workspace_files", "source_url", "TEXT"},
    {"workspace_files", "vessa_id", "TEXT"},
    {"workspace_files", "linked_entity_type", "TEXT"},
    {"workspace_files", "linked_entity_id", "TEXT"},
    {"workspace_files", "conflict_status", "TEXT"},
    {"workspace_files", "last_indexed_at", "TEXT"},
    {"workspace_inbox_items", "source_url", "TEXT"},
    {"workspace_review_items", "source_type", "TEXT NOT NULL DEFAULT 'WORKSPACE_FILE'"},
    {"local_article_captures", "cover_image_url", "TEXT"},
    {"annotations", "highlight_color", "TEXT"},
    // Older files' feed tables.
    {"subscriptions", "description", "TEXT"},
    {"subscriptions", "site_url", "TEXT"},
    {"subscriptions", "favicon_url", "TEXT"},
    {"subscriptions", "last_error", "TEXT"},
    {"subscriptions", "error_count", "INTEGER NOT NULL DEFAULT 0"},
    {"feed_items", "author", "TEXT"},
    {"feed_items", "is_archived", "INTEGER NOT NULL DEFAULT 0"},
    {"feed_items", "archived_article_id", "TEXT"},
    {"feed_items", "updated_at", "TEXT"},
    {"subscriptions", "http_etag", "TEXT"},
    {"subscriptions", "http_last_modified", "TEXT"},
    {"subscriptions", "http_validators_url", "TEXT"},
    {"feed_items", "guid", "TEXT"},
    // Each long note piece's filter of the short strings it holds; pieces written before it have none.
    {"workspace_file_search_pieces", "short_terms_filter", "BLOB"},
}};

// Items are told apart by guid (rows from before it by link), so items that share a link are kept: a
// file made before items had an identity has a unique link index, made plain once here.
core::Status relax_feed_link_index(core::sqlite::Connection& connection) {
  auto unique = connection.query_row(
      "SELECT \"unique\" FROM pragma_index_list('feed_items') WHERE name = 'idx_feed_items_url'", {},
      [](const core::sqlite::Statement& s) { return s.get_i64(0); });
  // A new file stops here with 0, and so does an older one after its swap. A failed read is also
  // taken as nothing to do: the function reports success, the index stays as it is, and the next
  // schema run asks again.
  if (!unique || *unique == 0) return {};
  // SQLite's schema changes take part in transactions, so the drop and the new index become
  // visible together. Other connections do not find the table without its link index in between.
  auto transaction = core::sqlite::Transaction::begin(connection);
  if (!transaction) return core::fail(transaction.error());
  // The new index has the same name and columns and differs only in not being unique, so lookups
  // by subscription and link are served as before. If two connections both read 1 above, the
  // second one merely drops the plain index and builds it again.
  if (auto swapped = connection.exec_batch("DROP INDEX idx_feed_items_url; "
                                           "CREATE INDEX idx_feed_items_url ON feed_items(subscription_id, url);");
      !swapped)
    return swapped;
  // The swap lasts only if this succeeds, so the commit's own status is the function's result and
  // a failed commit fails the schema run.
  return transaction->commit();
}

// The feed tables' steps that follow their column migrations. `gained_update_time`: the migrations have
// just given `feed_items` its `updated_at`.
core::Status finish_feed_tables(core::sqlite::Connection& connection, bool gained_update_time) {
  // Rows of older programs stored no update time: their creation time stands in for it. Only then: a
  // write on every schema run would meet other connections' schema runs on a new file.
  if (gained_update_time) {
    // The added column is NULL in each row that was there before it, so on the run that adds it
    // this reaches all the old items. The NULL test keeps a time that another connection may have
    // written since then.
    auto filled = connection.execute("UPDATE feed_items SET updated_at = created_at WHERE updated_at IS NULL");
    if (!filled) return core::fail(filled.error());
  }
  // Both index steps need the column migrations behind them: the identity index below names guid,
  // which an older feed_items lacks until then, and this is why that index is not part of
  // kSchemaBatch. A failure to relax the link index ends the schema run, unlike a failure to make
  // the identity index.
  if (auto relaxed = relax_feed_link_index(connection); !relaxed) return relaxed;
  // A file where an older program stored an item twice cannot take this index; lookups by identity keep
  // items apart without it, so its failure is no failure of the schema.
  (void)connection.execute(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_feed_items_identity ON feed_items(subscription_id, COALESCE(guid, url))");
  // With the identity index in place, an item with guid "g1" and link "u" is keyed by its
  // subscription and "g1", while a row with a NULL guid and the same link is keyed by "u". Two
  // items that share a link but have different guids therefore both fit, which the old unique link
  // index refused. The same guid under two subscriptions does not collide either.
  return {};
}

// PRAGMA table_info lists the column (second result column, compared byte for byte).
core::Result<bool> has_column(const core::sqlite::Connection& connection, std::string_view table,
                              std::string_view column) {
  auto statement = connection.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!statement) return std::unexpected(statement.error());
  // The loop has three ways out: an error from the statement, the end of the rows, or the first
  // name that matches. Each column of the table is one row, so it takes at most one step more than
  // the table has columns.
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    // A step that succeeds with false means the rows are used up, which is a proper answer here
    // and not a failure.
    if (!*row) return false;
    // Result columns count from 0: 0 is the column's position in the table and 1 is its name.
    auto name = statement->get_text(1);
    if (!name) return std::unexpected(name.error());
    // SQLite itself ignores letter case in column names, but this comparison does not. A table
    // with "Guid" gives false for "guid", and ensure_table_column then meets SQLite's refusal to
    // add it.
    if (*name == column) return true;
  }
}

// Older programs kept a long note's pieces among the other files' rows (rowids below the pieces'
// first). The table is made again from the other rows alone (deleting each piece would tokenize all
// its text again), and the pieced files lose the indexer's note, so the next scan indexes them again,
// into the pieces' table.
core::Status move_search_pieces_apart(core::sqlite::Connection& connection) {
  // The limit is put into the SQL as digits because the batch below is one text of several
  // statements, passed without bound values. The same number decides both whether there is work to
  // do and which pieces are removed, so the two cannot disagree.
  const std::string first = std::to_string(kWorkspacePieceFirstRowid);
  // SELECT EXISTS gives exactly one row, 0 or 1, even when the piece table is empty, so an absent
  // row needs no handling of its own. As fts_rowid is the table's integer primary key, the range
  // test is answered from the low end of the key without reading all the pieces.
  const std::string old = "SELECT EXISTS (SELECT 1 FROM workspace_file_search_pieces WHERE fts_rowid < " + first + ")";
  // The question is put twice, once before the transaction and once inside it, so it is kept as
  // one lambda that runs the same text both times.
  auto any = [&] { return connection.query_row(old, {}, [](const core::sqlite::Statement& s) { return s.get_i64(0); }); };
  auto before = any();
  if (!before) return std::unexpected(before.error());
  // A new file, and one that has been through the move, leaves here after a single read, without
  // opening a transaction. The costly rebuild of the full-text table is thus paid only while old
  // pieces remain.
  if (*before == 0) return {};
  auto transaction = core::sqlite::Transaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  auto still = any();  // another connection may have moved them meanwhile
  if (!still) return std::unexpected(still.error());
  // Returning without a commit loses nothing, since this transaction has only read so far. Going
  // on would be wasteful: with the old pieces already gone, the batch would still copy and
  // tokenize every remaining row.
  if (*still == 0) return {};
  // One list serves the copy out and the copy back, so the values cannot change places between
  // them. It must name all the columns of rag_workspace_files_fts: one left out here would come
  // back as NULL in each kept row. A column added to that table in kSchemaBatch therefore has to
  // be added here and in the CREATE statement below as well.
  const std::string columns = "content, file_id, workspace_id, title, relative_path, updated_at";
  // Rows keep their rowids because workspace_file_index_state refers to them by fts_rowid: with
  // rows 1 to 4 and pieces 2 and 3, rows 1 and 4 come back as 1 and 4. The indexer's notes must be
  // deleted before the pieces, since the subquery finds the pieced files through the piece rows;
  // the other way round it would find none, and those files would still count as fully indexed.
  // Dropping the full-text table also drops its content store and the index kLateIndexes puts on
  // it. The temporary table is removed so that its name is free again on this connection.
  if (auto moved = connection.exec_batch(
          "CREATE TEMP TABLE workspace_search_rows_kept AS SELECT rowid AS id, " + columns +
          " FROM rag_workspace_files_fts WHERE rowid NOT IN (SELECT fts_rowid FROM workspace_file_search_pieces);"
          "DROP TABLE rag_workspace_files_fts;"
          "CREATE VIRTUAL TABLE rag_workspace_files_fts USING fts5(content, file_id UNINDEXED, workspace_id UNINDEXED, "
          "title UNINDEXED, relative_path UNINDEXED, updated_at UNINDEXED, tokenize='trigram');"
          "INSERT INTO rag_workspace_files_fts (rowid, " + columns + ") SELECT id, " + columns +
          " FROM temp.workspace_search_rows_kept ORDER BY id;"
          "DROP TABLE temp.workspace_search_rows_kept;"
          "DELETE FROM workspace_file_index_state WHERE file_id IN (SELECT file_id FROM workspace_file_search_pieces "
          "WHERE fts_rowid < " + first + ");"
          "DELETE FROM workspace_file_search_pieces WHERE fts_rowid < " + first + ";");
      !moved)
    return moved;
  // Until this commit the file still holds the old table with its pieces, so a stop midway does
  // not leave it without search rows. The deletes of notes and pieces also fire the generation
  // triggers: a file with one note and three old pieces raises the count by 4, which tells a scan
  // that the rows it kept in memory are out of date.
  return transaction->commit();
}

}  // namespace

// The span refers to the constant array itself, so it stays valid for the whole run of the program
// and copies nothing. Its order is the order in which apply_schema takes the steps.
std::span<const ColumnMigration> column_migrations() { return kMigrations; }

// Adds one column if the table lacks it, by checking, altering and, when the ALTER fails, checking
// again. Only the column's name is compared: one that is present with another type or default
// counts as done, so changing a definition in kMigrations does nothing to files that already have
// the column. A table that does not exist passes the first check as "column missing", and SQLite's
// error from the ALTER is then what the caller gets.
core::Status ensure_table_column(const core::sqlite::Connection& connection, std::string_view table,
                                 std::string_view column, std::string_view definition) {
  auto present = has_column(connection, table, column);
  if (!present) return std::unexpected(present.error());
  // This is the usual way out on a file that is up to date: one read of the table's columns and no
  // write.
  if (*present) return {};
  // For the feed_items step this gives "ALTER TABLE feed_items ADD COLUMN guid TEXT". The three
  // parts are joined without quoting, so the names must be plain identifiers and the definition
  // must be valid SQL. The column goes to the end of the table, and rows already stored read as
  // its default, or as NULL when it has none.
  std::string alter = "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                      std::string(definition);
  auto altered = connection.execute(alter);
  if (altered) return {};
  // Another process may have added the column between our check and our ALTER; that is the state we
  // wanted, whatever SQLite said about it (its duplicate-column failure has no code of its own). A
  // column present only under another letter case still fails, as it must.
  auto again = has_column(connection, table, column);
  // Both parts are needed: the second check must itself succeed and must find the column. If it
  // fails, its own error is dropped in favour of the one below.
  if (again && *again) return {};
  // The ALTER's error is the one reported, as it says why the column could not be added.
  return std::unexpected(altered.error());
}

// Runs the steps in a fixed order and stops at the first one that fails, passing its error on; the
// steps after it are then not run. No transaction opened here covers the whole, so what earlier
// steps have finished stays in the file, and the next run goes over them again by their own
// checks.
core::Status apply_schema(core::sqlite::Connection& connection) {
  // This comes first because the later steps take the tables for granted: the migrations alter
  // them, and the repair steps query feed_items and workspace_file_search_pieces.
  if (auto batch = connection.exec_batch(kSchemaBatch); !batch) return batch;
  // This has to be asked between the batch and the migrations. Before the batch a new file has no
  // feed_items and would look like an old one; after the migrations the column is there in every
  // case. A new file gives true here, since the batch creates the column, while an older table
  // without it gives false.
  auto had_update_time = has_column(connection, "feed_items", "updated_at");
  if (!had_update_time) return std::unexpected(had_update_time.error());
  for (const auto& step : kMigrations) {
    // Each step does its own check, so on an up-to-date file the loop makes one column lookup per
    // row of the table and changes nothing. A column that cannot be added ends the run, because
    // the repair steps and late indexes may name it.
    if (auto done = ensure_table_column(connection, step.table, step.column, step.definition); !done) return done;
  }
  // The answer is turned round here: a column that was missing before the loop is one the loop has
  // just added, so its rows need their creation time filled in. If it was there before, no row is
  // touched.
  if (auto feeds = finish_feed_tables(connection, !*had_update_time); !feeds) return feeds;
  if (auto pieces = move_search_pieces_apart(connection); !pieces) return pieces;
  // This stays last because move_search_pieces_apart may drop and remake the full-text table, and
  // an index made on its content store before that would be lost with it. The batch's result is
  // the result of the whole run.
  return connection.exec_batch(kLateIndexes);
}

}  // namespace vessa::viewpoint_store
