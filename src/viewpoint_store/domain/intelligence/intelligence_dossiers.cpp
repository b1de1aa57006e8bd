/*
 * Builds a Markdown dossier for a workspace, stores it as a file and as a database row, and reads
 * such rows back. Generation resolves the workspace, picks the source files, works out a title,
 * loads recent review items, assembles the text, writes the file and then inserts the row. The
 * file goes first because the row records the name the file really got, which can differ from the
 * one derived from the title. Listing and reading use the rows and never open the files on disk.
 */
#include "viewpoint_store/domain/intelligence/intelligence_dossiers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_blocks.hpp"
#include "viewpoint_store/domain/workspaces/workspace_paths.hpp"
#include "viewpoint_store/domain/workspaces/workspace_watcher.hpp"

namespace vessa::viewpoint_store::domain {
namespace sql = core::sqlite;
namespace text = core::text;
namespace json = core::json;
namespace fs = std::filesystem;

namespace {

// Fixed text placed under the Summary heading of each dossier; the assembly step calls no model.
constexpr std::string_view kSummary =
    "本档案由当前工作区的本地文件、索引元数据和已创建的复习条目生成。未配置 AI provider 时不会伪造模型总结。";

// A bare space would end a Markdown link target, so "a b/c d.md" becomes "a%20b/c%20d.md". Other
// characters pass through unchanged.
std::string replace_spaces(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

// Builds the whole document in memory in a fixed section order. The connection is needed because
// excerpts come from the reader blocks of each source.
std::string assemble(const std::string& title, const std::optional<std::string>& query,
                     const sql::Connection& connection, const std::vector<DesktopWorkspaceFileRecord>& sources,
                     const std::vector<DesktopWorkspaceReviewItem>& items) {
  std::string md = "# " + title + "\n\n";
  // A blank query leaves out the quote line altogether, rather than printing an empty one.
  if (query && !text::is_blank(*query)) md += "> Query: " + *query + "\n\n";
  md += "## Summary\n\n";
  md += kSummary;
  md += "\n\n## Source Files\n\n";
  for (const auto& file : sources) {
    md += "- [" + file_title(file) + "](" + replace_spaces(file.relative_path) + ") · " + file.file_kind + " · `" +
          file.relative_path + "#" + file.id + "`\n";
  }
  md += "\n## Key Excerpts\n\n";
  for (const auto& file : sources) {
    // These defaults stand when the blocks can't be had or none is a paragraph, so each source
    // still gets a section: its path as the excerpt and "file" as the block.
    std::string excerpt = file.relative_path;
    std::string block = "file";
    if (auto blocks = ensure_blocks_for_file(connection, file)) {
      for (const auto& b : *blocks) {
        // The first block of type "p" supplies the excerpt; blocks of other types before it are
        // passed over.
        if (b.block_type != "p") continue;
        excerpt = b.text;
        block = b.block_id;
        break;
      }
    }
    md += "### " + file_title(file) + "\n\n" + text::take_chars(excerpt, 600) + "\n\n_Source: `" +
          file.relative_path + "` · block `" + block + "`_\n\n";
  }
  md += "## Review Items\n\n";
  if (items.empty()) md += "- 暂无来自 Reader 的批注、观点或闪卡。\n";
  for (const auto& item : items) {
    md += "- **" + item.item_kind + "** · " + item.title + " · `" + item.workspace_file_id + "#" +
          item.block_id.value_or("file") + "`\n";
    if (item.excerpt) md += "  - " + text::take_chars(*item.excerpt, 180) + "\n";
  }
  md += "## Open Questions\n\n";
  md += "- 哪些文件需要进一步阅读？\n- 哪些观点应转成闪卡或研究笔记？\n- 是否存在需要合并的重复来源？\n";
  return md;
}

// Creates the file or fails. O_EXCL makes the existence check and the creation one step, so a file
// already there is neither opened nor truncated. After a failed write or close the partial file is
// removed.
core::Status write_new_file(const fs::path& path, std::string_view data, bool& taken) {
  note_workspace_self_write(path);  // our own dossier must not start a rescan
  taken = false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // EEXIST is the one failure the caller may answer by trying another name, hence a flag apart
    // from the error text.
    taken = errno == EEXIST;
    return core::fail(core::files::os_error_text(errno));
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // The call was interrupted before it wrote a byte, so the same data is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close and unlink can overwrite errno.
      const int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return core::fail(core::files::os_error_text(error));
    }
    // A write may accept part of the data: if 6 of 10 bytes went out, the next round sends the
    // remaining 4.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write as late as close, so its result counts as well.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return core::fail(core::files::os_error_text(error));
  }
  return {};
}

// A dossier never replaces an earlier one's file (which its row still names, and the user may have
// edited): a taken name moves on to "<stem>-2.md", "<stem>-3.md", ...
core::Result<std::string> write_dossier_file(const fs::path& folder, const std::string& stem, const std::string& md) {
  for (int n = 1; n <= 1000; ++n) {
    // For the stem "plan" the names tried are "plan.md", "plan-2.md", "plan-3.md" and so on to
    // "plan-1000.md".
    const std::string name = n == 1 ? stem + ".md" : stem + "-" + std::to_string(n) + ".md";
    bool taken = false;
    auto written = write_new_file(folder / name, md, taken);
    if (written) return name;
    // Other errors, such as a full disk or a missing permission, would not go away with a new
    // name, so the search ends here.
    if (!taken) return core::fail(written.error());
  }
  // With all numbered names taken, a fresh ULID makes a clash very unlikely, so one attempt is
  // enough.
  const std::string name = stem + "-" + core::new_ulid() + ".md";
  bool taken = false;
  if (auto written = write_new_file(folder / name, md, taken); !written) return core::fail(written.error());
  return name;
}

}  // namespace

const json::Shape<DesktopWorkspaceDossierInput>& dossier_input_shape() {
  using R = DesktopWorkspaceDossierInput;
  // Built once, on the first call, and shared afterwards. An empty fileIds list is meaningful: it
  // makes generation choose the sources itself.
  static const json::Shape<R> shape{"DesktopWorkspaceDossierInput",
                                    {
                                        json::opt_text_field("workspaceId", &R::workspace_id),
                                        json::opt_text_field("title", &R::title),
                                        json::opt_text_field("query", &R::query),
                                        json::defaulted(json::text_list_field("fileIds", &R::file_ids)),
                                    },
                                    true};
  return shape;
}

// Maps each code point, not each byte, to one character: "a/b: c" becomes "a-b--c", and "研究 2024"
// becomes "---2024" and then "2024". Runs of "-" inside the name are kept.
std::string safe_dossier_filename(std::string_view title) {
  std::string mapped;
  for (char32_t c : text::decode_utf8(title)) {
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
                      c == U'_' || c == U'-';
    mapped += keep ? static_cast<char>(c) : '-';
  }
  const auto first = mapped.find_first_not_of('-');
  // Nothing usable was left, as with a title wholly in Chinese; the caller then supplies a
  // fallback stem.
  if (first == std::string::npos) return {};
  const auto last = mapped.find_last_not_of('-');
  // The kept text is pure ASCII, so cutting at 80 bytes can't split a character.
  return mapped.substr(first, last - first + 1).substr(0, 80);
}

core::Result<DesktopResearchDossier> generate_research_dossier(const Database& db,
                                                               const DesktopWorkspaceDossierInput& input) {
  auto workspace_id = resolve_workspace_id(db, input.workspace_id);
  if (!workspace_id) return core::fail(workspace_id.error());
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  auto workspace = get_workspace_by_id(*connection, *workspace_id);
  if (!workspace) return core::fail(workspace.error());
  // The lookup worked but found no row, which is a different case from the query error above.
  if (!*workspace) return core::fail("workspace not found");

  std::vector<DesktopWorkspaceFileRecord> sources;
  if (!input.file_ids.empty()) {
    std::set<std::string> seen;
    for (const auto& id : input.file_ids) {
      // Repeated ids count once, at their first position: a, b, a gives a, b.
      if (!seen.insert(id).second) continue;
      auto file = workspace_file_by_id(*connection, id);
      // An id that can't be loaded or belongs to another workspace is skipped without an error,
      // which keeps other workspaces' files out of the dossier.
      if (file && file->workspace_id == *workspace_id) sources.push_back(std::move(*file));
    }
  } else {
    auto files = list_workspace_files(*connection, *workspace_id);
    if (!files) return core::fail(files.error());
    for (auto& file : *files) {
      if (file.index_status == "deleted") continue;
      sources.push_back(std::move(file));
      // The list comes most recently updated first, so the default sources are the eight newest
      // files not marked deleted.
      if (sources.size() == 8) break;
    }
  }

  std::string title = "Workspace Dossier";
  // A title that isn't blank wins, then "Dossier · <query>", then the default.
  if (input.title && !text::is_blank(*input.title)) {
    title = *input.title;
  } else if (input.query && !text::is_blank(*input.query)) {
    title = "Dossier · " + *input.query;
  }

  auto items = connection->query_all(
      "SELECT * FROM workspace_review_items WHERE workspace_id = ?1 ORDER BY updated_at DESC LIMIT 20",
      {*workspace_id}, review_from_row);
  if (!items) return core::fail(items.error());
  const std::string markdown = assemble(title, input.query, *connection, sources, *items);

  // A `dossiers` link that leaves the workspace is refused: nothing of ours is written outside it.
  const fs::path root((*workspace)->root_path);
  auto folder = create_workspace_folder(root, root / "dossiers");
  if (!folder) return core::fail(folder.error());
  auto name = write_dossier_file(*folder, if_empty(safe_dossier_filename(title), "workspace-dossier"), markdown);
  if (!name) return core::fail(name.error());
  // Uses the name the writer returned, which may carry a suffix such as "-2", not the stem that
  // was asked for.
  const std::string relative_path = "dossiers/" + text::lossy_utf8(*name);

  std::vector<std::string> ids;
  for (const auto& file : sources) ids.push_back(file.id);
  const std::string id = "wdossier_" + core::new_ulid();
  const std::string stamp = core::current_timestamp();
  // ?8 is bound once and used twice, so a new dossier has equal creation and update times.
  auto inserted = connection->execute(
      "INSERT INTO research_dossiers (id, workspace_id, title, query, markdown, relative_path, source_file_ids_json, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
      {id, *workspace_id, title, sql::param(input.query), markdown, relative_path,
       json::write_compact(core::Json(ids)), stamp});
  if (!inserted) return core::fail(inserted.error());
  // Reads the row back, so the caller gets what was stored.
  return dossier_by_id(*connection, id);
}

core::Result<std::vector<DesktopResearchDossier>> list_research_dossiers(const Database& db,
                                                                         const std::optional<std::string>& workspace_id,
                                                                         const std::optional<std::uint64_t>& limit) {
  auto workspace = resolve_workspace_id(db, workspace_id);
  if (!workspace) return core::fail(workspace.error());
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  return connection->query_all(
      "SELECT * FROM research_dossiers WHERE workspace_id = ?1 ORDER BY updated_at DESC LIMIT ?2",
      {*workspace, clamp_list_limit(limit, 100, 500)}, dossier_from_row);
}

// Looks up by id alone, without resolving a workspace. The Markdown comes from the row, so edits
// to the file don't show here.
core::Result<DesktopResearchDossier> desktop_read_research_dossier(const Database& db, const std::string& dossier_id) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  return dossier_by_id(*connection, dossier_id);
}

}  // namespace vessa::viewpoint_store::domain
