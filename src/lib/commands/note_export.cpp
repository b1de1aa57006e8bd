// Note export commands: arguments decoded in table order, then the operation.
#include <utility>

#include "desktop_shell/note_export/note_export.hpp"
#include "lib/dispatch.hpp"

namespace vessa::lib {

void add_note_export_commands(CommandTable& table) {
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
