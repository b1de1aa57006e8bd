// Note export and restore commands: the targets' listings and checks, the export, the restore.
#include "desktop_shell/note_export/note_export.hpp"

#include <utility>

#include "desktop_shell/note_export/services.hpp"
#include "desktop_shell/restore.hpp"
#include "desktop_shell/base/settings_results.hpp"
#include "lib/commands/command_helpers.hpp"
#include "lib/commands/path_args.hpp"

namespace vessa::lib {

namespace {
using namespace commands;
namespace ne = desktop_shell::note_export;

// Gives a listing's answer as one JSON array, with the items in the order they came. An error
// replaces the whole list, so a caller never gets part of one.
template <class T>
Result<OrderedJson> list_answer(const Result<std::vector<T>>& items) {
  if (!items) return core::fail(items.error());
  // Starting from an array makes an empty listing answer [] rather than null.
  OrderedJson out = OrderedJson::array();
  for (const auto& item : *items) out.push_back(desktop_shell::to_json(item));
  return out;
}

// The counterpart of list_answer for a single value: the error is passed on, or the value becomes
// one JSON object through its to_json overload.
template <class T>
Result<OrderedJson> answer(const Result<T>& value) {
  if (!value) return core::fail(value.error());
  return OrderedJson(desktop_shell::to_json(*value));
}
}  // namespace

void add_note_export_commands(CommandTable& table) {
  table.add(command("desktop_list_notion_pages").run([] { return list_answer(ne::desktop_list_notion_pages()); }));
  table.add(command("desktop_list_joplin_notebooks").run([]() -> Result<OrderedJson> {
    // The listing takes the settings as an argument, so they are loaded first. If that fails, the
    // command ends with the settings error and no notebooks are asked for.
    auto settings = desktop_shell::current_note_export_settings();
    if (!settings) return core::fail(settings.error());
    return list_answer(ne::list_joplin_notebooks_internal(*settings));
  }));
  table.add(command("desktop_send_note_target_test", text("target")).run([](const Text& target) {
    return answer(ne::desktop_send_note_target_test(target));
  }));
  table.add(command("desktop_check_note_target_health", text("target")).run([](const Text& target) {
    return answer(ne::desktop_check_note_target_health(target));
  }));
  // path() instead of text() makes a NUL in importPath fail while the arguments are read, before
  // the restore is called.
  table.add(command("desktop_restore_markdown", path("importPath")).run([](const Text& import_path) {
    return record_json(desktop_shell::desktop_restore_markdown(import_path));
  }));
  table.add(command("desktop_export_markdown", text("exportPath"), opt_text("target"))
                .run([](const Text& export_path, const OptText& target) -> Result<OrderedJson> {
                  // An absent target is passed on as absent; no default is chosen here.
                  auto result = ne::desktop_export_markdown(export_path, target);
                  if (!result) return core::fail(result.error());
                  return desktop_shell::to_json(*result);
                }));
}

}  // namespace vessa::lib
