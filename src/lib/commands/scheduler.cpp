// The reminder's commands: read and change its settings, read the due counts.
#include "lib/commands/command_helpers.hpp"
#include "scheduler/flashcard_reminder.hpp"
#include "viewpoint_store/database.hpp"

namespace vessa::lib {
using namespace commands;

// Registers three commands whose handlers work alike: the first failing step ends the call with
// its error text, and a success becomes JSON. CommandTable::add ignores a name already present, so
// an earlier registration of one of these names would win.
void add_scheduler_commands(CommandTable& table) {
  table.add(command("update_flashcard_reminder_config", opt_text("frequency"), opt_u32("preferredHour"),
                    opt_u32("maxCardsPerSession"), opt_flag("enabled"), opt_text("dbPath"))
                .run([](const OptText& frequency, const OptU32& hour, const OptU32& cards, const OptFlag& enabled,
                        const OptText& db_path) -> Result<OrderedJson> {
                  // The path goes on unresolved here, unlike in the two read commands below, and
                  // absent settings are passed as empty optionals rather than replaced by
                  // defaults.
                  auto config = scheduler::update_flashcard_reminder_config(frequency, hour, cards, enabled, db_path);
                  if (!config) return core::fail(config.error());
                  return scheduler::to_json(*config);
                }));
  table.add(command("get_flashcard_reminder_config", opt_text("dbPath"))
                .run([](const OptText& db_path) -> Result<OrderedJson> {
                  // The reader takes a concrete path, so resolving comes first. It is also the one
                  // step here with a failure check; the config itself goes straight to to_json.
                  auto path = viewpoint_store::resolve_database_path(db_path);
                  if (!path) return core::fail(path.error());
                  return scheduler::to_json(scheduler::get_reminder_config_at(*path));
                }));
  table.add(
      command("get_due_flashcards_summary", opt_text("dbPath")).run([](const OptText& db_path) -> Result<OrderedJson> {
        auto path = viewpoint_store::resolve_database_path(db_path);
        if (!path) return core::fail(path.error());
        // Counting returns a Result of its own, so it needs a second check before the value is
        // read.
        auto summary = scheduler::count_due_flashcards_at(*path);
        if (!summary) return core::fail(summary.error());
        return scheduler::to_json(*summary);
      }));
}

}  // namespace vessa::lib
