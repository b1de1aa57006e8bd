// The reminder's commands: read and change its settings, read the due counts.
#include "lib/dispatch.hpp"
#include "scheduler/flashcard_reminder.hpp"
#include "desktop_shell/base/database.hpp"

namespace vessa::lib {

void add_scheduler_commands(CommandTable& table) {
  table.replace(Command{"update_flashcard_reminder_config", false, [](const Args& a, AppHandle&) -> Result<OrderedJson> {
                          auto frequency = a.opt_text("frequency");
                          if (!frequency) return core::fail(frequency.error());
                          auto hour = a.opt_u32("preferredHour");
                          if (!hour) return core::fail(hour.error());
                          auto cards = a.opt_u32("maxCardsPerSession");
                          if (!cards) return core::fail(cards.error());
                          auto enabled = a.opt_flag("enabled");
                          if (!enabled) return core::fail(enabled.error());
                          auto db_path = a.opt_text("dbPath");
                          if (!db_path) return core::fail(db_path.error());
                          auto config = scheduler::update_flashcard_reminder_config(*frequency, *hour, *cards,
                                                                                    *enabled, *db_path);
                          if (!config) return core::fail(config.error());
                          return scheduler::to_json(*config);
                        }});
  table.replace(Command{"get_flashcard_reminder_config", false, [](const Args& a, AppHandle&) -> Result<OrderedJson> {
                          auto db_path = a.opt_text("dbPath");
                          if (!db_path) return core::fail(db_path.error());
                          auto path = viewpoint_store::resolve_database_path(*db_path);
                          if (!path) return core::fail(path.error());
                          return scheduler::to_json(scheduler::get_reminder_config_at(*path));
                        }});
  table.replace(Command{"get_due_flashcards_summary", false, [](const Args& a, AppHandle&) -> Result<OrderedJson> {
                          auto db_path = a.opt_text("dbPath");
                          if (!db_path) return core::fail(db_path.error());
                          auto path = viewpoint_store::resolve_database_path(*db_path);
                          if (!path) return core::fail(path.error());
                          auto summary = scheduler::count_due_flashcards_at(*path);
                          if (!summary) return core::fail(summary.error());
                          return scheduler::to_json(*summary);
                        }});
}

}  // namespace vessa::lib
