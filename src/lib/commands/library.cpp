#include "lib/dispatch.hpp"

namespace vessa::lib {
// The library commands; until they are built the table's placeholders stand.
void add_library_commands(CommandTable&) {}
}  // namespace vessa::lib
