// The bridge's commands: pairing, the pairing list and the bridge status.
#include "extension_bridge/auth.hpp"
#include "extension_bridge/status.hpp"
#include "lib/commands/command_helpers.hpp"

namespace vessa::lib {
using namespace commands;
namespace bridge = extension_bridge;

void add_bridge_commands(CommandTable& table) {
  table.add(command("desktop_extension_bridge_status", opt_text("dbPath"))
                .run([](const OptText& db_path) -> Result<OrderedJson> {
                  // Returned without a JSON helper, as the status function's result already
                  // converts to the handler's return type.
                  return bridge::desktop_extension_bridge_status(db_path);
                }));
  table.add(command("list_authorized_extensions").run([]() -> Result<OrderedJson> {
    auto state = bridge::read_bridge_state();
    // A state that cannot be read rejects the call, so the front-end can tell that from an empty
    // pairing list.
    if (!state) return core::fail(state.error());
    // Only the pairing list leaves the state; its other contents are not part of the answer.
    return bridge::to_json(state->authorized_extensions);
  }));
  // The return type is spelled out because the failure and success returns have different types,
  // which a lambda cannot deduce.
  table.add(command("authorize_extension", text("extensionId")).run([](const Text& id) -> Result<OrderedJson> {
    auto record = bridge::authorize_extension_impl(id);
    if (!record) return core::fail(record.error());
    return bridge::to_json(*record);
  }));
}

}  // namespace vessa::lib
