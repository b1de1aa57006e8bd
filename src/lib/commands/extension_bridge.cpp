// The bridge's commands: pairing, the pairing list and the bridge status.
#include "extension_bridge/auth.hpp"
#include "extension_bridge/status.hpp"
#include "lib/dispatch.hpp"

namespace vessa::lib {
namespace bridge = extension_bridge;

void add_bridge_commands(CommandTable& table) {
  table.replace(Command{"desktop_extension_bridge_status", false, [](const Args& a, AppHandle&) -> Result<OrderedJson> {
                          auto db_path = a.opt_text("dbPath");
                          if (!db_path) return core::fail(db_path.error());
                          return bridge::desktop_extension_bridge_status(*db_path);
                        }});
  table.replace(Command{"list_authorized_extensions", false, [](const Args&, AppHandle&) -> Result<OrderedJson> {
                          auto state = bridge::read_bridge_state();
                          if (!state) return core::fail(state.error());
                          return bridge::to_json(state->authorized_extensions);
                        }});
  table.replace(Command{"authorize_extension", false, [](const Args& a, AppHandle&) -> Result<OrderedJson> {
                          auto id = a.text("extensionId");
                          if (!id) return core::fail(id.error());
                          auto record = bridge::authorize_extension_impl(*id);
                          if (!record) return core::fail(record.error());
                          return bridge::to_json(*record);
                        }});
}

}  // namespace vessa::lib
