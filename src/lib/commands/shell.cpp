// The shell's commands: the program's version, its saved state, the sync switch, the storage scan.
#include <string>
#include <utility>

#include "desktop_shell/base/settings.hpp"
#include "desktop_shell/settings_commands.hpp"
#include "desktop_shell/base/storage_scan.hpp"
#include "lib/commands/command_helpers.hpp"

namespace vessa::lib {
namespace {
using namespace commands;
namespace shell = desktop_shell;
}  // namespace

// A registration function of its own lets this entry be placed in the table apart from the other
// shell commands, which matters because names() reports registration order.
void add_app_version_command(CommandTable& table) {
  table.add(command("desktop_get_app_version").run([]() -> Result<OrderedJson> {
    return OrderedJson(std::string(VESSA_APP_VERSION));
  }));
}

void add_shell_commands(CommandTable& table) {
  // The flag is required, so a call that omits it is refused while its arguments are decoded and
  // never reaches the sync.
  table.add(command("desktop_force_sync", flag("airGapped")).run([](bool air_gapped) -> Result<OrderedJson> {
    auto result = shell::desktop_force_sync(air_gapped);
    if (!result) return core::fail(result.error());
    return shell::to_json(*result);
  }));
  // All three paths are required; there is no fallback to a default database as with the optional
  // dbPath of other commands.
  table.add(command("desktop_scan_storage", text("dbPath"), text("cachePath"), text("exportPath"))
                .run([](const Text& db_path, const Text& cache_path, const Text& export_path) -> Result<OrderedJson> {
                  auto storage = shell::desktop_scan_storage(db_path, cache_path, export_path);
                  if (!storage) return core::fail(storage.error());
                  return shell::to_json(*storage);
                }));
  // The shape decodes the whole state before the handler runs, so a malformed one is rejected
  // without a save being tried. The handler takes it by value to move it on.
  table.add(command("desktop_save_shell_state", record("state", shell::shell_state_shape()))
                .run([](shell::DesktopShellState state) {
                  return null_json(shell::desktop_save_shell_state(std::move(state)));
                }));
}

// Registered apart from the save command, so a caller that needs both must call both functions.
void add_shell_state_loader(CommandTable& table) {
  table.add(command("desktop_load_shell_state").run([]() -> Result<OrderedJson> {
    auto state = shell::desktop_load_shell_state();
    if (!state) return core::fail(state.error());
    return shell::to_json(*state);
  }));
}

}  // namespace vessa::lib
