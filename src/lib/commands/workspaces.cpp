// The workspace commands: arguments decoded in table order, then the workspace operation.
#include <utility>

#include "core/text.hpp"
#include "lib/commands/command_helpers.hpp"
#include "lib/dispatch.hpp"
#include "viewpoint_store/domain/workspace_watcher.hpp"
#include "viewpoint_store/domain/workspaces.hpp"

namespace vessa::lib {
namespace {
using namespace commands;
namespace domain = viewpoint_store::domain;


}  // namespace

void add_workspace_commands(CommandTable& table) {
  // Registry.
  table.replace(sync("desktop_list_workspaces", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    return list_json(domain::list_workspaces_at(db_path));
  }));
  table.replace(sync("desktop_get_active_workspace", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    return optional_json(domain::get_active_workspace_at(db_path));
  }));
  table.replace(sync("desktop_create_workspace", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(input, a.record("input", domain::workspace_input_shape()));
    return record_json(domain::create_workspace_at(db_path, input));
  }));
  table.replace(sync("desktop_update_workspace", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(id, a.text("id"));
    VESSA_ARG(input, a.record("input", domain::workspace_update_input_shape()));
    return record_json(domain::update_workspace_at(db_path, id, input));
  }));
  table.replace(sync("desktop_activate_workspace", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(id, a.text("id"));
    return record_json(domain::activate_workspace_at(db_path, id));
  }));
  table.replace(sync("desktop_delete_workspace", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(id, a.text("id"));
    auto deleted = domain::desktop_delete_workspace(db_path, id);
    if (!deleted) return core::fail(deleted.error());
    return OrderedJson(nullptr);
  }));

  // Scan, conflicts and the watcher.
  table.replace(sync("desktop_scan_workspace", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(id, a.text("id"));
    return record_json(domain::scan_workspace_at(db_path, id));
  }));
  table.replace(sync("desktop_list_workspace_conflicts", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.opt_text("workspaceId"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    return list_json(domain::desktop_list_workspace_conflicts(db_path, workspace_id, limit));
  }));
  table.replace(sync("desktop_workspace_watcher_status", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    return record_json(domain::desktop_workspace_watcher_status(db_path));
  }));

  // The folder picker runs on the task pool; the window layer shows the dialog on the GTK thread.
  table.replace(Command{"desktop_pick_workspace_directory", true, [](const Args&, AppHandle& app) -> Result<OrderedJson> {
                          if (!app.pick_folder) return core::fail("directory picker was closed before returning a result");
                          auto picked = app.pick_folder();
                          if (!picked) return OrderedJson(nullptr);
                          return OrderedJson(core::text::lossy_utf8(*picked));
                        }});

  // Files.
  table.replace(sync("desktop_list_workspace_files", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.opt_text("workspaceId"));
    VESSA_ARG(file_kind, a.opt_text("fileKind"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    return list_json(domain::desktop_list_workspace_files(db_path, workspace_id, file_kind, limit));
  }));
  table.replace(sync("desktop_read_workspace_file", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.text("workspaceId"));
    VESSA_ARG(relative_path, a.text("relativePath"));
    auto text = domain::desktop_read_workspace_file(db_path, workspace_id, relative_path);
    if (!text) return core::fail(text.error());
    return OrderedJson(std::move(*text));
  }));
  table.replace(sync("desktop_open_workspace_path", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(path, a.text("path"));
    return record_json(domain::desktop_open_workspace_path(path));
  }));
}

}  // namespace vessa::lib
