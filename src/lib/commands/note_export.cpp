// Entries of this subsystem replace the table's placeholders as they are built.
#include "lib/dispatch.hpp"

namespace vessa::lib {

void add_note_export_commands(CommandTable&) {}

}  // namespace vessa::lib
