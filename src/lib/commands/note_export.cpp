// Note export commands: arguments decoded in table order, then the operation.
#include <utility>

#include "desktop_shell/note_export/note_export.hpp"
#include "desktop_shell/note_export/services.hpp"
#include "lib/dispatch.hpp"

namespace vessa::lib {

namespace {
namespace ne = desktop_shell::note_export;

template <class T>
Result<OrderedJson> list_answer(const Result<std::vector<T>>& items) {
  if (!items) return core::fail(items.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& item : *items) out.push_back(desktop_shell::to_json(item));
  return out;
}

template <class T>
Result<OrderedJson> answer(const Result<T>& value) {
  if (!value) return core::fail(value.error());
  return OrderedJson(desktop_shell::to_json(*value));
}
}  // namespace

void add_note_export_commands(CommandTable& table) {
  table.replace(Command{"desktop_list_notion_pages", false, [](const Args&, AppHandle&) -> Result<OrderedJson> {
                          return list_answer(ne::desktop_list_notion_pages());
                        }});
  table.replace(Command{"desktop_list_joplin_notebooks", false, [](const Args&, AppHandle&) -> Result<OrderedJson> {
                          auto settings = desktop_shell::current_note_export_settings();
                          if (!settings) return core::fail(settings.error());
                          return list_answer(ne::list_joplin_notebooks_internal(*settings));
                        }});
  table.replace(Command{"desktop_send_note_target_test", false, [](const Args& a, AppHandle&) -> Result<OrderedJson> {
                          auto target = a.text("target");
                          if (!target) return core::fail(target.error());
                          return answer(ne::desktop_send_note_target_test(*target));
                        }});
  table.replace(Command{"desktop_check_note_target_health", false, [](const Args& a, AppHandle&) -> Result<OrderedJson> {
                          auto target = a.text("target");
                          if (!target) return core::fail(target.error());
                          return answer(ne::desktop_check_note_target_health(*target));
                        }});
  table.replace(Command{"desktop_export_markdown", false, [](const Args& a, AppHandle&) -> Result<OrderedJson> {
                          auto export_path = a.text("exportPath");
                          if (!export_path) return core::fail(export_path.error());
                          auto target = a.opt_text("target");
                          if (!target) return core::fail(target.error());
                          auto result = desktop_shell::note_export::desktop_export_markdown(*export_path, *target);
                          if (!result) return core::fail(result.error());
                          return desktop_shell::to_json(*result);
                        }});
}

}  // namespace vessa::lib
