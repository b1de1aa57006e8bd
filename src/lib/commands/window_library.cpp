// The window's own commands (item-by-item library edits and paging, the paper store listing): not in the specified table, added after it.
#include "lib/dispatch.hpp"

namespace vessa::lib {

void add_window_library_commands(CommandTable& table) { (void)table; }

}  // namespace vessa::lib
