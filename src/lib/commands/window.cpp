// The window's own commands (feed subscriptions, reminders and other screens' needs): not in the specified table, added after it.
#include "lib/dispatch.hpp"

namespace vessa::lib {

void add_window_commands(CommandTable& table) { (void)table; }

}  // namespace vessa::lib
