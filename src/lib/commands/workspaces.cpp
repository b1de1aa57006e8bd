// The workspace commands: the registry, scans, files, conflicts and the watcher.
#include "viewpoint_store/domain/workspaces/workspaces.hpp"

#include <utility>

#include "core/text.hpp"
#include "lib/commands/command_helpers.hpp"
#include "viewpoint_store/domain/workspaces/workspace_watcher.hpp"

namespace vessa::lib {
namespace {
using namespace commands;
namespace domain = viewpoint_store::domain;
using viewpoint_store::Database;
}  // namespace

// Ten of the thirteen handlers hand the domain result straight to record_json, list_json or
// optional_json, chosen by what the call returns. Reading a file, picking a folder and deleting a
// workspace build their answers themselves. A Database is constructed for each call that needs
// one, so no handler keeps one between commands.
void add_workspace_commands(CommandTable& table) {
  table.add(command("desktop_workspace_watcher_status", opt_text("dbPath")).run([](const OptText& db_path) {
    return record_json(domain::desktop_workspace_watcher_status(Database(db_path)));
  }));
  // Takes a path directly, with neither a workspace id nor a dbPath.
  table.add(command("desktop_open_workspace_path", text("path")).run([](const Text& path) {
    return record_json(domain::desktop_open_workspace_path(path));
  }));
  table.add(
      command("desktop_read_workspace_file", opt_text("dbPath"), text("workspaceId"), text("relativePath"))
          .run([](const OptText& db_path, const Text& workspace_id, const Text& relative_path) -> Result<OrderedJson> {
            // The file is named by its workspace and a path relative to it; both go to the domain
            // call, and nothing is joined here.
            auto text = domain::desktop_read_workspace_file(Database(db_path), workspace_id, relative_path);
            if (!text) return core::fail(text.error());
            // The text is moved, not copied, as it may be a whole file. If it held bytes that are
            // not UTF-8, the trial dump in run_command would turn the answer into a rejection.
            return OrderedJson(std::move(*text));
          }));
  table.add(command("desktop_list_workspace_conflicts", opt_text("dbPath"), opt_text("workspaceId"), opt_u64("limit"))
                .run([](const OptText& db_path, const OptText& workspace_id, const OptU64& limit) {
                  // An absent workspaceId or limit is passed on as an empty optional, with no
                  // default chosen here.
                  return list_json(domain::desktop_list_workspace_conflicts(Database(db_path), workspace_id, limit));
                }));
  table.add(
      command("desktop_list_workspace_files", opt_text("dbPath"), opt_text("workspaceId"), opt_text("fileKind"),
              opt_u64("limit"))
          .run([](const OptText& db_path, const OptText& workspace_id, const OptText& file_kind, const OptU64& limit) {
            return list_json(domain::desktop_list_workspace_files(Database(db_path), workspace_id, file_kind, limit));
          }));
  // The folder picker runs on the task pool; the window layer shows the dialog on the GTK thread.
  table.add(async_command("desktop_pick_workspace_directory").run([](AppHandle& app) -> Result<OrderedJson> {
    // The picker callback may be unset, which rejects with a text of its own. A picker that ran
    // but returned no folder is not an error and resolves with null. Being async, the handler can
    // wait for the dialog without holding up the thread that dispatched it.
    if (!app.pick_folder) return core::fail("directory picker was closed before returning a result");
    auto picked = app.pick_folder();
    if (!picked) return OrderedJson(nullptr);
    // A Linux path may hold any bytes, while a JSON string must be UTF-8 to be written, hence the
    // conversion before the answer is built.
    return OrderedJson(core::text::lossy_utf8(*picked));
  }));
  table.add(
      command("desktop_scan_workspace", opt_text("dbPath"), text("id")).run([](const OptText& db_path, const Text& id) {
        return record_json(domain::scan_workspace(Database(db_path), id));
      }));
  table.add(command("desktop_activate_workspace", opt_text("dbPath"), text("id"))
                .run([](const OptText& db_path, const Text& id) {
                  return record_json(domain::activate_workspace(Database(db_path), id));
                }));
  table.add(command("desktop_delete_workspace", opt_text("dbPath"), text("id"))
                .run([](const OptText& db_path, const Text& id) -> Result<OrderedJson> {
                  // Only failure is looked at; a successful deletion answers null.
                  auto deleted = domain::desktop_delete_workspace(Database(db_path), id);
                  if (!deleted) return core::fail(deleted.error());
                  return OrderedJson(nullptr);
                }));
  // Update and create decode their input with different shapes, so a field added to one is not
  // accepted by the other until its shape is changed too.
  table.add(command("desktop_update_workspace", opt_text("dbPath"), text("id"),
                    record("input", domain::workspace_update_input_shape()))
                .run([](const OptText& db_path, const Text& id, const domain::DesktopWorkspaceUpdateInput& input) {
                  return record_json(domain::update_workspace(Database(db_path), id, input));
                }));
  table.add(command("desktop_create_workspace", opt_text("dbPath"), record("input", domain::workspace_input_shape()))
                .run([](const OptText& db_path, const domain::DesktopWorkspaceInput& input) {
                  return record_json(domain::create_workspace(Database(db_path), input));
                }));
  table.add(command("desktop_get_active_workspace", opt_text("dbPath")).run([](const OptText& db_path) {
    // The result goes through optional_json because there may be no active workspace to report.
    return optional_json(domain::get_active_workspace(Database(db_path)));
  }));
  table.add(command("desktop_list_workspaces", opt_text("dbPath")).run([](const OptText& db_path) {
    return list_json(domain::list_workspaces(Database(db_path)));
  }));
}

}  // namespace vessa::lib
