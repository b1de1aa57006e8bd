// Research tasks: creation, listing, changes and archiving; triage tasks from the inbox, follow-up
// tasks from the dossiers' open questions, and finished tasks recorded in their dossiers.
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "viewpoint_store/domain/research/research_support.hpp"
#include "viewpoint_store/domain/workspaces/workspace_paths.hpp"
#include "viewpoint_store/domain/workspaces/workspace_watcher.hpp"

namespace vessa::viewpoint_store::domain::workspace_research {
namespace fs = std::filesystem;
using namespace detail;

namespace {

// Both create and update answer with this read, so the caller gets the row as the database now
// holds it, with defaults and timestamps filled in. An unknown id comes back as the query's error,
// not as an empty task.
core::Result<DesktopWorkspaceResearchTask> task_by_id(const Connection& connection, const std::string& id) {
  return connection.query_row("SELECT * FROM workspace_research_tasks WHERE id = ?1", {id}, task_from_row);
}

// Whether a row answers the existence query. A database error is passed on: taking it as "no task"
// made concurrent syncs create duplicate tasks.
core::Result<bool> exists(const Connection& connection, std::string_view sql, std::initializer_list<Param> params) {
  // The mapper ignores the columns: being called at all means that a row was found.
  auto row = connection.query_row(sql, params, [](const Statement&) -> core::Result<bool> { return true; });
  if (row) return true;
  if (row.error().is(core::ErrorKind::NotFound)) return false;
  return core::fail(row.error());
}

// Case is folded for ASCII letters only, so "## open questions" equals "## Open Questions", while
// other characters must match byte for byte. The size test comes first and spares the two lowered
// copies for most lines.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && core::text::ascii_lower(a) == core::text::ascii_lower(b);
}

// Declared ahead of its definition because update_workspace_research_task calls it further up.
// Both unnamed namespaces in this file are the same one, so this names the later function.
core::Result<core::Status> append_completion(const Connection& connection, const Database& db,
                                             const DesktopWorkspaceResearchTask& task);

}  // namespace

namespace {

// The task's row and its activity entry; answers the new task's id.
core::Result<std::string> insert_task(const Connection& connection, const std::string& workspace,
                                      const DesktopWorkspaceResearchTaskInput& input, const std::string& actor) {
  const std::string id = new_id("wtask_");
  // One reading of the clock serves both created_at and updated_at, so they are equal on a task
  // that was never changed.
  const std::string now = core::current_timestamp();
  VESSA_CHECK(connection.execute(
      "INSERT INTO workspace_research_tasks (id, workspace_id, task_kind, status, priority, title, detail, "
      "source_type, source_id, workspace_file_id, block_id, dossier_id, due_at, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
      {id, workspace, input.task_kind, input.status.value_or("todo"), input.priority.value_or(2), input.title,
       core::sqlite::param(input.detail), core::sqlite::param(input.source_type), core::sqlite::param(input.source_id),
       core::sqlite::param(input.file_id), core::sqlite::param(input.block_id), core::sqlite::param(input.dossier_id),
       core::sqlite::param(input.due_at), now, now}));
  // The activity log is a best-effort note: its failure must not fail the task's write.
  (void)log_workspace_activity(connection, {workspace, actor, "task_created", "workspace_research_task", id,
                                            "Workspace research task created.", Json::object()});
  return id;
}

}  // namespace

// Insert and read-back run as separate statements on a fresh connection with no transaction around
// them. An error from the read-back therefore does not mean that the task was not stored.
core::Result<DesktopWorkspaceResearchTask> create_workspace_research_task(const Database& db,
                                                                          DesktopWorkspaceResearchTaskInput input,
                                                                          const std::string& actor) {
  VESSA_TRY(auto workspace, resolve_workspace_id(db, input.workspace_id));
  VESSA_TRY(auto connection, db.connect());
  VESSA_TRY(auto id, insert_task(connection, workspace, input, actor));
  return task_by_id(connection, id);
}

// Lower priority numbers come first, and within one priority the most recently updated. Dossier
// follow-ups (1) are therefore listed ahead of inbox triage (2).
core::Result<std::vector<DesktopWorkspaceResearchTask>> list_workspace_research_tasks(
    const Database& db, const OptText& workspace_id, const OptText& status, std::optional<std::uint64_t> limit) {
  VESSA_TRY(auto workspace, resolve_workspace_id(db, workspace_id));
  VESSA_TRY(auto connection, db.connect());
  const std::int64_t n = list_limit(limit, 300, 1000);
  // The two queries number their placeholders differently: the limit is ?3 when a status is bound
  // and ?2 when it is not.
  if (filter_applies(status)) {
    return connection.query_all(
        "SELECT * FROM workspace_research_tasks WHERE workspace_id = ?1 AND status = ?2 ORDER BY priority ASC, "
        "" + newest("updated_at") + " LIMIT ?3",
        {workspace, *status, n}, task_from_row);
  }
  return connection.query_all(
      "SELECT * FROM workspace_research_tasks WHERE workspace_id = ?1 ORDER BY priority ASC, " + newest("updated_at") + " LIMIT ?2",
      {workspace, n}, task_from_row);
}

core::Result<DesktopWorkspaceResearchTask> update_workspace_research_task(
    const Database& db, const std::string& task_id, const DesktopWorkspaceResearchTaskUpdate& update) {
  VESSA_TRY(auto connection, db.connect());
  // Reading the row first supplies the values for unset fields, and makes an unknown id fail here.
  // The UPDATE alone would match no row and report success.
  VESSA_TRY(auto stored, task_by_id(connection, task_id));
  // An unset field means "keep what is stored". For detail and due_at this also means that an
  // update can replace the text but not set it back to null.
  VESSA_CHECK(connection.execute(
      "UPDATE workspace_research_tasks SET status = ?2, priority = ?3, title = ?4, detail = ?5, due_at = ?6, "
      "updated_at = ?7 WHERE id = ?1",
      {task_id, update.status.value_or(stored.status), update.priority.value_or(stored.priority),
       update.title.value_or(stored.title), core::sqlite::param(update.detail ? update.detail : stored.detail),
       core::sqlite::param(update.due_at ? update.due_at : stored.due_at), core::current_timestamp()}));
  // Read again so that the dossier append and the activity entry use the new title and status, not
  // those in `stored`.
  VESSA_TRY(auto task, task_by_id(connection, task_id));
  // This runs on each update that leaves the task at "done", not only on the one that finishes it.
  // Repeats are absorbed by append_completion, which does not add a line that the dossier already
  // holds.
  if (task.status == "done") {
    // The append's own outcome is not the update's; a change it could not store is.
    VESSA_TRY(auto appended, append_completion(connection, db, task));
    (void)appended;
  }
  // The activity log is a best-effort note: its failure must not fail the task's write.
  (void)log_workspace_activity(connection,
                               {task.workspace_id, "user", "task_updated", "workspace_research_task", task.id,
                                "Workspace research task updated.", Json{{"status", task.status}}});
  return task;
}

core::Result<DesktopWorkspaceResearchTask> desktop_archive_workspace_research_task(const Database& db,
                                                                                   const std::string& task_id) {
  // Only the status is set, so the task keeps its title, detail, priority and due date.
  DesktopWorkspaceResearchTaskUpdate update;
  update.status = "archived";
  return update_workspace_research_task(db, task_id, update);
}

namespace {

// The append of a finished task to its dossier. The outer failure is a change that was not stored
// (the file write or the commit failed); the inner status is the append's own outcome, which a task
// update does not answer (no such dossier, no workspace root, a dossier file outside the root).
core::Result<core::Status> append_completion(const Connection& connection, const Database& db,
                                             const DesktopWorkspaceResearchTask& task) {
  // A task without a dossier has nothing to record, which counts as success at both levels.
  if (!task.dossier_id || core::text::is_blank(*task.dossier_id)) return core::Status{};
  // Read, append and write back under the write lock, so a concurrent change of the dossier is kept.
  VESSA_TRY(auto locked, core::sqlite::Transaction::begin(connection));
  struct Dossier {
    std::string workspace_id, markdown;
    OptText relative_path;
  };
  auto found = connection.query_row(
      "SELECT workspace_id, markdown, relative_path FROM research_dossiers WHERE id = ?1", {*task.dossier_id},
      [](const Statement& row) -> core::Result<Dossier> {
        VESSA_TRY(auto workspace_id, row.get_text(0));
        VESSA_TRY(auto markdown, row.get_text(1));
        VESSA_TRY(auto relative_path, row.get_opt_text(2));
        return Dossier{std::move(workspace_id), std::move(markdown), std::move(relative_path)};
      });
  // The explicit core::Status makes this error the value of the outer result instead of its
  // failure. An update of the task then still succeeds when its dossier is gone. Returning here
  // leaves the transaction without a commit, and nothing has been written in it yet.
  if (!found) return core::Status(core::fail(found.error()));
  Dossier& dossier = *found;
  // Three cases follow from these two. With neither set, the dossier has no file and only its row
  // changes. With `file` set, row and file are written together. With `file_error` set, the row is
  // still updated and the error is answered at the end.
  std::optional<fs::path> file;
  std::optional<std::string> file_error;
  if (dossier.relative_path) {
    auto root = workspace_root_path(db, dossier.workspace_id);
    // The path goes through workspace_write_target before anything is written to it. A missing
    // root is turned into a failed target, so both problems reach file_error by the same branch.
    auto target = root ? workspace_write_target(*root, *root / *dossier.relative_path) : core::Result<fs::path>(
                                                                                            core::fail(root.error()));
    if (target) {
      file = std::move(*target);
    } else {
      file_error = target.error();
    }
  }
  // The text on disk wins over the stored Markdown when it can be read, so edits made directly in
  // the file are kept and are carried into the row by the UPDATE below.
  std::string markdown = dossier_base_text(file, dossier.markdown);
  // A task "Read paper" with id wtask_1 gives "- [x] Read paper · `wtask_1`". The id keeps two
  // tasks of the same title apart.
  const std::string line = "- [x] " + task.title + " \u00b7 `" + task.id + "`";
  // Searching for the whole line makes the append repeatable: a second run with the same title and
  // id finds it and adds nothing.
  if (markdown.find(line) == std::string::npos) {
    // The heading is added once, when the first finished task is recorded. Its leading newline
    // puts it on a line of its own even if the text does not end with one.
    if (markdown.find("## Task Updates") == std::string::npos) markdown += "\n## Task Updates\n\n";
    markdown += line + "\n";
  }
  VESSA_CHECK(connection.execute("UPDATE research_dossiers SET markdown = ?2, updated_at = ?3 WHERE id = ?1",
                                    {*task.dossier_id, markdown, core::current_timestamp()}));
  // A dossier file that could not be written is the append's own outcome, as a missing root is; the
  // row then keeps its earlier Markdown too, so row and file never disagree.
  VESSA_TRY(auto written, commit_with_file(locked, file, markdown));
  // Tested only after the commit, so the row has its new line even though the file could not be
  // addressed. The caller learns here why no file was written.
  if (file_error) return core::Status(core::fail(*file_error));
  return written;
}

}  // namespace

// Flattens the two levels of append_completion into one status. Unlike
// update_workspace_research_task, which drops the inner outcome, a caller of this function also
// hears of a missing dossier or root.
core::Status append_dossier_task_completion(const Connection& connection, const Database& db,
                                            const DesktopWorkspaceResearchTask& task) {
  VESSA_TRY(auto outcome, append_completion(connection, db, task));
  return outcome;
}

core::Status ensure_triage_tasks(const Database& db, const std::string& workspace_id) {
  VESSA_TRY(auto connection, db.connect());
  return ensure_triage_tasks(connection, db, workspace_id);
}

// Gives each listed inbox item one triage task. The lookup goes by source id in whatever status
// the task has, so finishing or archiving a triage task does not bring it back while the item is
// still "new".
core::Status ensure_triage_tasks(const Connection& connection, const Database& db, const std::string& workspace_id) {
  struct Item {
    std::string id, title, relative_path;
  };
  // The first 50 new items in the order the inbox lists them (newest first).
  VESSA_TRY(auto items, connection.query_all(
                          "SELECT id, title, relative_path FROM workspace_inbox_items WHERE workspace_id = ?1 AND "
                          "status = 'new' ORDER BY updated_at DESC LIMIT 50",
                          {workspace_id}, [](const Statement& row) -> core::Result<Item> {
                            VESSA_TRY(auto id, row.get_text(0));
                            VESSA_TRY(auto title, row.get_text(1));
                            VESSA_TRY(auto path, row.get_text(2));
                            return Item{std::move(id), std::move(title), std::move(path)};
                          }));
  if (items.empty()) return {};
  // Resolved before the transaction begins, so the write lock is not held during this lookup.
  VESSA_TRY(auto workspace, resolve_workspace_id(db, workspace_id));
  // One commit for the whole step; the tasks made before a failure are kept, as when each committed.
  VESSA_TRY(auto transaction, core::sqlite::Transaction::begin(connection));
  // The loop sits in a lambda so that the early return inside VESSA_TRY leaves only the lambda.
  // The commit below then still runs and keeps the tasks made so far.
  core::Status made = [&]() -> core::Status {
    for (const auto& item : items) {
      // The check runs under the same write lock as the insert. Two syncs at once therefore cannot
      // both find no task and both create one.
      VESSA_TRY(auto found, exists(connection,
                                 "SELECT 1 FROM workspace_research_tasks WHERE workspace_id = ?1 AND source_type = "
                                 "'INBOX_ITEM' AND source_id = ?2 LIMIT 1",
                                 {workspace_id, item.id}));
      if (found) continue;
      DesktopWorkspaceResearchTaskInput input;
      input.workspace_id = workspace_id;
      input.task_kind = "triage";
      input.status = "todo";
      input.priority = 2;
      input.title = "处理 Inbox · " + item.title;
      input.detail = "检查并处理 " + item.relative_path;
      input.source_type = "INBOX_ITEM";
      input.source_id = item.id;
      // Inserts through the connection that holds the transaction. create_workspace_research_task
      // would open a second connection, and its write would have to wait for the lock held here.
      VESSA_TRY(auto id, insert_task(connection, workspace, input, "user"));
      (void)id;
    }
    return {};
  }();
  // Commit first, then report. A failure in the loop takes precedence over the commit's own.
  auto committed = transaction.commit();
  if (!made) return made;
  return committed;
}

// Collects the list items under a "## Open Questions" heading, in text order. For the lines "##
// Open Questions", "- [ ] Why?", "- Who?", "## Notes", "- x" it answers "Why?" and "Who?". Several
// such sections are joined into one list, and a text without one gives an empty list.
std::vector<std::string> dossier_open_questions(std::string_view markdown) {
  std::vector<std::string> questions;
  bool inside = false;
  std::size_t start = 0;
  // The comparison includes the end so that a last line without a newline is read too. For "a",
  // the first pass ends at 1 and sets start to 2, which stops the loop; empty text takes one pass
  // over an empty line.
  while (start <= markdown.size()) {
    std::size_t end = markdown.find('\n', start);
    if (end == std::string_view::npos) end = markdown.size();
    std::string_view line = markdown.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::text::trim(line);
    start = end + 1;
    // Only second-level headings switch the section on or off. A "### Detail" line has '#' where
    // the space is expected, so the items below it still belong to the questions.
    if (line.size() >= 3 && line.substr(0, 3) == "## ") {
      inside = ascii_iequal(line, "## Open Questions");
      continue;
    }
    if (!inside) continue;
    std::string_view rest;
    // The checkbox form must be tried first because it also begins with "- ". In the other order
    // "- [ ] Why?" would become "[ ] Why?".
    if (line.size() > 5 && line.starts_with("- [ ] ")) {
      rest = line.substr(6);
    } else if (line.starts_with("- ")) {
      rest = line.substr(2);
    } else {
      continue;
    }
    rest = core::text::trim(rest);
    if (!rest.empty()) questions.emplace_back(rest);
  }
  return questions;
}

// Looks at the 25 most recently updated dossiers and at up to six questions in each, so one call
// makes at most 150 tasks. Each task is stored by itself: a failure ends the call, but the tasks
// already created stay.
core::Result<std::uint64_t> ensure_dossier_followup_tasks(const Database& db, const std::string& workspace_id) {
  struct Dossier {
    std::string id, title, markdown;
  };
  VESSA_TRY(auto connection, db.connect());
  VESSA_TRY(auto dossiers, connection.query_all(
                             "SELECT id, title, markdown FROM research_dossiers WHERE workspace_id = ?1 ORDER BY "
                             "" + newest("updated_at") + " LIMIT 25",
                             {workspace_id}, [](const Statement& row) -> core::Result<Dossier> {
                               VESSA_TRY(auto id, row.get_text(0));
                               VESSA_TRY(auto title, row.get_text(1));
                               VESSA_TRY(auto markdown, row.get_text(2));
                               return Dossier{std::move(id), std::move(title), std::move(markdown)};
                             }));
  std::uint64_t created = 0;
  for (const auto& dossier : dossiers) {
    auto questions = dossier_open_questions(dossier.markdown);
    // The first six in text order are used on each run. A seventh gets its task only once one of
    // the six has left the section or it has moved up.
    if (questions.size() > 6) questions.resize(6);
    for (const auto& question : questions) {
      // The question's text is the key, so a reworded question counts as new, and one repeated
      // within a dossier finds the task just made. Archived tasks are not counted: a question
      // still in the dossier gets a new task after its old one was archived.
      VESSA_TRY(auto found, exists(connection,
                                 "SELECT 1 FROM workspace_research_tasks\n"
                                 "         WHERE workspace_id = ?1 AND dossier_id = ?2 AND title = ?3 AND status <> "
                                 "'archived' LIMIT 1",
                                 {workspace_id, dossier.id, question}));
      if (found) continue;
      DesktopWorkspaceResearchTaskInput input;
      input.workspace_id = workspace_id;
      input.task_kind = "dossier_followup";
      input.status = "todo";
      input.priority = 1;
      input.title = question;
      input.detail = "来自 Dossier · " + dossier.title;
      input.source_type = "DOSSIER_OPEN_QUESTION";
      input.source_id = dossier.id;
      input.dossier_id = dossier.id;
      // This opens its own connection to write, which works because the function holds no
      // transaction on `connection`.
      VESSA_CHECK(create_workspace_research_task(db, std::move(input), "user"));
      ++created;
    }
  }
  return created;
}

}  // namespace vessa::viewpoint_store::domain::workspace_research
