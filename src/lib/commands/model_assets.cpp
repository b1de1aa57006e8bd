#include "lib/dispatch.hpp"

namespace vessa::lib {
// The local model asset commands; until they are built the table's placeholders stand.
void add_model_asset_commands(CommandTable&) {}
}  // namespace vessa::lib
