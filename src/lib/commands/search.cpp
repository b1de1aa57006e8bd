#include "lib/dispatch.hpp"

namespace vessa::lib {
// The search index commands; until they are built the table's placeholders stand.
void add_search_commands(CommandTable&) {}
}  // namespace vessa::lib
