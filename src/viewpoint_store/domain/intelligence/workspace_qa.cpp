#include "viewpoint_store/domain/intelligence/workspace_qa.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <unordered_set>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_blocks.hpp"
#include "viewpoint_store/domain/workspaces/workspace_watcher.hpp"
#include "viewpoint_store/domain/workspaces/workspace_indexer.hpp"
#include "viewpoint_store/domain/workspaces/workspace_paths.hpp"

namespace vessa::viewpoint_store::domain {
namespace sql = core::sqlite;
namespace text = core::text;
namespace fs = std::filesystem;

namespace {

struct IssueText {
  const char* severity;
  const char* title;
  const char* detail;
  std::optional<std::string> fix_kind;
};

const IssueText kDeleted{"error", "文件已删除", "数据库仍保留该文件记录，等待用户确认或重新扫描。", "rescan"};
const IssueText kMissingId{"warning", "缺少 vessa_id",
                           "Markdown front matter 中没有稳定 vessa_id，无法可靠关联双轨索引。", "add_vessa_id"};
const IssueText kUnsupported{"info", "文本抽取不可用", "该文件暂时只能索引元数据，无法进入完整正文检索。",
                             std::nullopt};
const IssueText kInvalidFrontMatter{"warning", "front matter 异常",
                                    "Markdown front matter 起止标记不完整，可能影响属性解析。", std::nullopt};
const IssueText kRagMissing{"info", "RAG 未索引",
                            "该文件尚未进入工作区全文检索索引，可通过重新扫描或打开 Reader 触发重建。",
                            "rebuild_blocks"};
const IssueText kDuplicateId{"error", "重复 vessa_id", "多个 Markdown 文件使用了同一个 vessa_id，需要人工确认。",
                             std::nullopt};

// One finding of a check, written after all files are looked at.
struct Finding {
  const DesktopWorkspaceFileRecord* file;
  std::string kind;
  IssueText issue;
  std::string detail;
};

void found(std::vector<Finding>& out, const DesktopWorkspaceFileRecord& file, std::string kind, const IssueText& issue,
           std::optional<std::string> detail = std::nullopt) {
  out.push_back({&file, std::move(kind), issue, detail.value_or(issue.detail)});
}

bool exists_on_disk(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Whether a file has a search row. The full-text table's file id is not indexed (a lookup by it reads
// every row, the largest notes' texts included), so the row the indexer noted for the file is looked up
// by key first; only when that note is missing or stale are the table's file ids read, once a run.
class SearchRowCheck {
 public:
  explicit SearchRowCheck(const sql::Connection& connection) : connection_(connection) {
    if (connection.table_exists("workspace_file_index_state")) {
      // A pieced file's note names its first piece, which the pieces' own table holds.
      if (auto prepared = connection.prepare(
              "SELECT 1 FROM rag_workspace_files_fts WHERE rowid = (SELECT fts_rowid FROM workspace_file_index_state "
              "WHERE file_id = ?1) AND file_id = ?1 UNION ALL SELECT 1 FROM workspace_file_search_pieces WHERE "
              "fts_rowid = (SELECT fts_rowid FROM workspace_file_index_state WHERE file_id = ?1) AND file_id = ?1")) {
        noted_.emplace(std::move(*prepared));
      }
    }
  }

  bool has(const std::string& file_id) {
    if (noted_ && noted_->reset() && noted_->bind(1, file_id)) {
      auto found = noted_->step();
      const bool hit = found && *found;
      (void)noted_->reset();  // only readies the statement for the next file; the answer is in hand
      if (hit) return true;
    }
    if (!all_) {
      all_.emplace();
      auto ids = connection_.query_all("SELECT file_id FROM rag_workspace_files_fts", {},
                                       [](const sql::Statement& row) { return row.get_opt_text(0); });
      if (ids) {
        for (auto& id : *ids) {
          if (id) all_->insert(std::move(*id));
        }
      }
    }
    return all_->contains(file_id);
  }

 private:
  const sql::Connection& connection_;
  std::optional<sql::Statement> noted_;
  std::optional<std::unordered_set<std::string>> all_;
};

void check_file(SearchRowCheck& search, const std::unordered_set<std::string>& own_dossiers,
                const DesktopWorkspaceFileRecord& file, std::vector<Finding>& out) {
  if (file.index_status == "deleted" || file.conflict_status == "deleted") {
    found(out, file, "deleted", kDeleted);
    return;
  }
  if (file.conflict_status) {
    found(out, file, *file.conflict_status, {"warning", "文件冲突", "", "rescan"}, *file.conflict_status);
  }
  const bool markdown = file.file_kind == "markdown";
  if (markdown && (!file.vessa_id || text::is_blank(*file.vessa_id)) && !own_dossiers.contains(file.relative_path)) {
    found(out, file, "frontmatter_missing_vessa_id", kMissingId);
  }
  if (file.index_status == "unsupportedTextExtraction") found(out, file, "unsupportedTextExtraction", kUnsupported);
  if (markdown) {
    auto body = read_regular_file(file.absolute_path);
    if (body && text::is_valid_utf8(*body)) {
      if (!front_matter_well_formed(*body)) found(out, file, "frontmatter_invalid", kInvalidFrontMatter);
      const fs::path folder = fs::path(file.absolute_path).parent_path();
      for (const auto& target : find_markdown_asset_links(*body)) {
        if (exists_on_disk(folder / target)) continue;
        found(out, file, "asset_missing", {"warning", "本地图片资源缺失", "", std::nullopt}, "找不到资源：" + target);
      }
    }
  }
  const auto& kind = file.file_kind;
  if ((markdown || kind == "pdf" || kind == "text" || kind == "ebook") && !search.has(file.id)) {
    found(out, file, "rag_missing", kRagMissing);
  }
}

std::uint64_t count_of(const sql::Connection& connection, std::string_view sql_text, const std::string& workspace_id) {
  auto n = connection.query_row(sql_text, {workspace_id}, [](const sql::Statement& row) { return row.get_i64(0); });
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

// Retires what the last run found and writes this run's findings, all in one transaction, so a run
// that stops part-way never leaves every issue retired as "resolved". The files are read before, so
// the write lock is held only for the writes.
core::Status record_findings(const sql::Connection& connection, const std::string& workspace_id,
                             const std::vector<Finding>& findings) {
  auto transaction = sql::Transaction::begin(connection);
  if (!transaction) return core::fail(transaction.error());
  // An issue parked by the "rescan" fix is retired too, so this run settles it rather than hiding it
  // for good: reopened below when still found, "resolved" when not.
  auto open = connection.query_all(
      "SELECT id FROM workspace_qa_issues WHERE workspace_id = ?1 AND (status = 'open' OR "
      "(status = 'ignored' AND fix_kind = 'rescan'))",
      {workspace_id}, [](const sql::Statement& row) { return row.get_text(0); });
  // Every retirement must hold: one left open would outlive its cause in a run that claims success.
  if (!open) return core::fail(open.error());
  for (const auto& id : *open) {
    VESSA_CHECK(connection.execute("UPDATE workspace_qa_issues SET status = 'resolved', updated_at = ?2 WHERE id = ?1",
                                   {id, core::current_timestamp()}));
  }
  for (const auto& f : findings) {
    auto done = upsert_qa_issue(connection, workspace_id, *f.file,
                                {f.kind, f.issue.severity, f.issue.title, f.detail, f.issue.fix_kind});
    if (!done) return done;
  }
  return transaction->commit();
}

core::Status run_checks(const sql::Connection& connection, const std::string& workspace_id) {
  auto files = list_workspace_files(connection, workspace_id);
  if (!files) return core::fail(files.error());
  std::vector<Finding> findings;
  SearchRowCheck search(connection);
  // Our own dossiers carry no `vessa_id`: not an issue of the user's notes.
  auto own_dossiers = workspace_dossier_paths(connection, workspace_id);
  if (!own_dossiers) return core::fail(own_dossiers.error());
  for (const auto& file : *files) check_file(search, *own_dossiers, file, findings);

  std::map<std::string, std::vector<const DesktopWorkspaceFileRecord*>> by_id;
  for (const auto& file : *files) {
    if (file.vessa_id && !text::is_blank(*file.vessa_id)) by_id[*file.vessa_id].push_back(&file);
  }
  for (const auto& [id, group] : by_id) {
    if (group.size() < 2) continue;
    for (const auto* file : group) found(findings, *file, "duplicate_vessa_id", kDuplicateId);
  }
  return record_findings(connection, workspace_id, findings);
}

}  // namespace

const RecordTable<DesktopWorkspaceQaResult>& qa_result_table() {
  using R = DesktopWorkspaceQaResult;
  namespace json = core::json;
  static const RecordTable<R> table{"DesktopWorkspaceQaResult",
                                    {
                                        fields::unstored(json::text_field("workspaceId", &R::workspace_id)),
                                        fields::unstored(json::u64_field("issueCount", &R::issue_count)),
                                        fields::unstored(json::u64_field("openCount", &R::open_count)),
                                        fields::unstored(json::u64_field("fixedCount", &R::fixed_count)),
                                    }};
  return table;
}

core::OrderedJson to_json(const DesktopWorkspaceQaResult& r) { return qa_result_table().to_json(r); }

constexpr const char* kFrontMatterNotFixable = "front matter is not well formed; add vessa_id by hand";

bool front_matter_well_formed(std::string_view markdown) {
  if (markdown.size() >= 4 && markdown.substr(0, 4) == "---\n") {
    return markdown.find("\n---", 4) != std::string_view::npos;
  }
  const auto rest = text::trim_start(markdown);
  return !(rest.size() >= 3 && rest.substr(0, 3) == "---");
}

// The image-link pattern `!\[[^\]]*\]\(([^)]+)\)` by hand: a match starting at "![" runs to the
// first "]", which must be followed by "(", at least one character and the first ")".
std::vector<std::string> find_markdown_asset_links(std::string_view markdown) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    const auto start = markdown.find("![", from);
    if (start == std::string_view::npos) break;
    const auto close = markdown.find(']', start + 2);
    if (close == std::string_view::npos) break;  // no later start can close either
    if (close + 1 < markdown.size() && markdown[close + 1] == '(') {
      const auto end = markdown.find(')', close + 2);
      if (end != std::string_view::npos && end > close + 2) {
        const auto target = text::trim(markdown.substr(close + 2, end - close - 2));
        const bool remote = target.starts_with("http://") || target.starts_with("https://") ||
                            target.starts_with("data:");
        if (!remote) out.emplace_back(target);
        from = end + 1;
        continue;
      }
    }
    from = start + 1;
  }
  return out;
}

core::Status upsert_qa_issue(const sql::Connection& connection, const std::string& workspace_id,
                             const DesktopWorkspaceFileRecord& file, const QaFinding& finding) {
  auto done = connection.execute(
      "INSERT INTO workspace_qa_issues (id, workspace_id, workspace_file_id, issue_kind, status, severity, title, "
      "detail, relative_path, fix_kind, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'open', ?5, ?6, ?7, ?8, ?9, "
      "?10, ?10) ON CONFLICT(workspace_id, workspace_file_id, issue_kind, relative_path) DO UPDATE SET "
      "status = CASE WHEN workspace_qa_issues.status = 'ignored' THEN 'ignored' ELSE 'open' END, "
      "severity = excluded.severity, title = excluded.title, detail = excluded.detail, fix_kind = excluded.fix_kind, "
      "updated_at = excluded.updated_at",
      {"wqa_" + core::new_ulid(), workspace_id, file.id, finding.issue_kind, finding.severity, finding.title,
       finding.detail, file.relative_path, sql::param(finding.fix_kind), core::current_timestamp()});
  if (!done) return core::fail(done.error());
  return {};
}

core::Result<DesktopWorkspaceQaResult> run_workspace_qa(const Database& db,
                                                        const std::optional<std::string>& workspace_id) {
  auto workspace = resolve_workspace_id(db, workspace_id);
  if (!workspace) return core::fail(workspace.error());
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  if (auto checked = run_checks(*connection, *workspace); !checked) return core::fail(checked.error());
  DesktopWorkspaceQaResult result;
  result.workspace_id = *workspace;
  result.issue_count = count_of(*connection, "SELECT COUNT(*) FROM workspace_qa_issues WHERE workspace_id = ?1",
                                *workspace);
  result.open_count = count_of(
      *connection, "SELECT COUNT(*) FROM workspace_qa_issues WHERE workspace_id = ?1 AND status = 'open'", *workspace);
  result.fixed_count = count_of(
      *connection,
      "SELECT COUNT(*) FROM workspace_qa_issues WHERE workspace_id = ?1 AND status IN ('fixed', 'resolved')",
      *workspace);
  return result;
}

core::Result<std::vector<DesktopWorkspaceQaIssue>> list_workspace_qa_issues(
    const Database& db, const std::optional<std::string>& workspace_id, const std::optional<std::string>& status,
    const std::optional<std::uint64_t>& limit) {
  auto workspace = resolve_workspace_id(db, workspace_id);
  if (!workspace) return core::fail(workspace.error());
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  const std::int64_t n = clamp_list_limit(limit, 500, 2000);
  constexpr std::string_view order =
      " ORDER BY CASE severity WHEN 'error' THEN 0 WHEN 'warning' THEN 1 ELSE 2 END, updated_at DESC";
  if (status_filter_applies(status)) {
    return connection->query_all(
        std::string("SELECT * FROM workspace_qa_issues WHERE workspace_id = ?1 AND status = ?2") + std::string(order) +
            " LIMIT ?3",
        {*workspace, *status, n}, qa_issue_from_row);
  }
  return connection->query_all(
      std::string("SELECT * FROM workspace_qa_issues WHERE workspace_id = ?1") + std::string(order) + " LIMIT ?2",
      {*workspace, n}, qa_issue_from_row);
}

// ---- Fixes

std::string yaml_quoted(std::string_view value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char32_t c : text::decode_utf8(value)) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\u0085': out += "\\N"; break;
      case U'\u2028': out += "\\L"; break;
      case U'\u2029': out += "\\P"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[(c >> 4) & 15];
          out += hex[c & 15];
        } else {
          text::append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// A top-level `vessa_id` key line of the front matter ("vessa_id:" or "vessa_id :").
bool is_vessa_id_line(std::string_view line) {
  if (!line.starts_with("vessa_id")) return false;
  auto rest = line.substr(8);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return !rest.empty() && rest.front() == ':';
}

// The front matter between the opening line and the closing LF + "---": the first `vessa_id` line
// takes the new id and later ones go; without one, the id becomes the block's last line.
std::string with_id_in_front_matter(const std::string& text, std::size_t close, const std::string& id_line) {
  const std::string_view region(text.data() + 4, close - 4);
  std::vector<std::string> lines;
  bool replaced = false;
  std::size_t pos = 0;
  while (true) {
    const auto end = region.find('\n', pos);
    const std::string_view line = region.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!is_vessa_id_line(line)) {
      lines.emplace_back(line);
    } else if (!replaced) {
      lines.push_back(id_line + (line.ends_with('\r') ? "\r" : ""));
      replaced = true;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (!replaced) lines.push_back(id_line);
  std::string out = "---\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out + text.substr(close);
}

}  // namespace

core::Status add_vessa_id_to_markdown(const std::string& path, const DesktopWorkspaceFileRecord& file) {
  auto body = read_regular_file(path);
  if (!body) return core::fail(body.error());
  if (!text::is_valid_utf8(*body)) return core::fail("stream did not contain valid UTF-8");
  // A block this fix cannot read as front matter (line ends CR LF, a byte-order mark before it, no
  // closing line) would get a second block stacked above it: left for the user to mend.
  const bool marked = body->starts_with("\xEF\xBB\xBF") && text::trim_start(std::string_view(*body).substr(3)).starts_with("---");
  if (marked || !front_matter_well_formed(*body)) return core::fail(kFrontMatterNotFixable);
  const std::string id_line = "vessa_id: " + yaml_quoted("vessa_" + core::new_ulid());
  std::string updated;
  const std::size_t close = body->starts_with("---\n") ? body->find("\n---", 4) : std::string::npos;
  if (close != std::string::npos) {
    updated = with_id_in_front_matter(*body, close, id_line);
  } else {
    updated = "---\n" + id_line + "\ntitle: " + yaml_quoted(file_title(file)) + "\n---\n\n" + *body;
  }
  // Keep the user's permissions on the rewritten file.
  std::error_code ec;
  const auto perms = fs::status(path, ec).permissions();
  note_workspace_self_write(path);  // our own edit must not start a rescan
  return core::files::write_file_atomic(path, updated, ec ? std::nullopt : std::optional<fs::perms>(perms));
}

core::Result<DesktopWorkspaceActionResult> desktop_apply_workspace_qa_fix(const Database& db,
                                                                          const std::string& issue_id) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  auto issue = qa_issue_by_id(*connection, issue_id);
  if (!issue) {
    if (issue.error().is(core::ErrorKind::NotFound)) return core::fail(core::ErrorKind::NotFound, "QA issue not found");
    return core::fail(issue.error());
  }
  std::string status = "ignored";
  std::string message = "已忽略该问题。";
  const std::string fix = issue->fix_kind.value_or("");
  if (fix == "rescan") {
    message = "已标记该问题，重新扫描后会刷新状态。";
  } else if (fix == "add_vessa_id" || fix == "rebuild_blocks") {
    if (!issue->workspace_file_id) return core::fail("QA issue has no file");
    auto file = workspace_file_by_id(*connection, *issue->workspace_file_id);
    if (!file) return core::fail(file.error());
    if (fix == "add_vessa_id") {
      // The note may have been replaced by a link since the scan: only a place inside the workspace
      // is read and written, and a link inside it stays a link.
      auto workspace = get_workspace_by_id(*connection, file->workspace_id);
      if (!workspace) return core::fail(workspace.error());
      if (!*workspace) return core::fail("workspace not found");
      auto target = workspace_write_target((*workspace)->root_path, file->absolute_path);
      if (!target) return core::fail(target.error());
      if (auto written = add_vessa_id_to_markdown(target->string(), *file); !written) {
        return core::fail(written.error());
      }
      // Indexed again at once, so the next scan does not take our own edit for an outside change;
      // should that fail, the scan still reads the file, only flagging it.
      (void)upsert_workspace_file(*connection, **workspace, file->absolute_path, false);
      message = "已补入 vessa_id，建议重新扫描工作区。";
    } else {
      if (auto rebuilt = rebuild_blocks_for_file(*connection, *file); !rebuilt) return core::fail(rebuilt.error());
      message = "已重建 Reader blocks 与全文索引。";
    }
    status = "fixed";
  }
  auto updated = connection->execute("UPDATE workspace_qa_issues SET status = ?2, updated_at = ?3 WHERE id = ?1",
                                     {issue_id, status, core::current_timestamp()});
  if (!updated) return core::fail(updated.error());
  return DesktopWorkspaceActionResult{true, message};
}

}  // namespace vessa::viewpoint_store::domain
