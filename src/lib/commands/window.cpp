// The window's own commands (feed subscriptions, reminders and other screens' needs): not in the specified table, added after it.
// The feed commands work on the default database, the one the feed pass reads.
#include "lib/commands/command_helpers.hpp"
#include "scheduler/subscriptions.hpp"
#include "viewpoint_store/database.hpp"

namespace vessa::lib {
namespace {
using namespace commands;

// Serves each row type that has a scheduler::to_json overload, here subscriptions and feed items.
// The array is created before the loop so that no rows answer [] and not null.
template <class T>
OrderedJson json_list(const std::vector<T>& rows) {
  OrderedJson out = OrderedJson::array();
  for (const auto& row : rows) out.push_back(scheduler::to_json(row));
  return out;
}

// Passing nullopt asks for the default database. The path is resolved anew on each call, so a
// failure rejects that one command and nothing is remembered for the next.
Result<std::filesystem::path> feed_database() { return viewpoint_store::resolve_database_path(std::nullopt); }

}  // namespace

// None of these four commands accepts a dbPath; each handler gets its path from feed_database and
// stops there if that fails.
void add_window_commands(CommandTable& table) {
  table.add(command("window_list_feed_subscriptions").run([]() -> Result<OrderedJson> {
    auto db = feed_database();
    if (!db) return core::fail(db.error());
    auto rows = scheduler::list_subscriptions_at(*db);
    if (!rows) return core::fail(rows.error());
    return json_list(*rows);
  }));
  table.add(command("window_add_feed_subscription", text("feedUrl"), opt_text("title"))
                .run([](const Text& url, const OptText& title) -> Result<OrderedJson> {
                  auto db = feed_database();
                  if (!db) return core::fail(db.error());
                  // An absent title stays an empty optional, leaving the choice of a title to the
                  // call. The answer is the record it returns.
                  auto made = scheduler::add_subscription_at(*db, url, title);
                  if (!made) return core::fail(made.error());
                  return scheduler::to_json(*made);
                }));
  table.add(command("window_remove_feed_subscription", text("subscriptionId"))
                .run([](const Text& id) -> Result<OrderedJson> {
                  auto db = feed_database();
                  if (!db) return core::fail(db.error());
                  // Only the error matters here, so the result lives just inside the if; success
                  // resolves with null.
                  if (auto removed = scheduler::remove_subscription_at(*db, id); !removed)
                    return core::fail(removed.error());
                  return OrderedJson(nullptr);
                }));
  table.add(command("window_list_feed_items", opt_text("subscriptionId"), opt_i64("limit"))
                .run([](const OptText& id, const OptI64& limit) -> Result<OrderedJson> {
                  auto db = feed_database();
                  if (!db) return core::fail(db.error());
                  // The default stands in only for a missing or null limit. A number that was
                  // given, zero included, is passed on unchanged, and an absent subscriptionId
                  // goes on as an empty optional.
                  auto rows = scheduler::list_feed_items_at(*db, id, limit.value_or(scheduler::kDefaultFeedItemLimit));
                  if (!rows) return core::fail(rows.error());
                  return json_list(*rows);
                }));
}

}  // namespace vessa::lib
