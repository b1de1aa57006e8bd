// The window's own commands (feed subscriptions, reminders and other screens' needs): not in the specified table, added after it.
// The feed commands work on the default database, the one the feed pass reads.
#include "lib/dispatch.hpp"
#include "scheduler/subscriptions.hpp"
#include "desktop_shell/base/database.hpp"

namespace vessa::lib {
namespace {

template <class T>
OrderedJson json_list(const std::vector<T>& rows) {
  OrderedJson out = OrderedJson::array();
  for (const auto& row : rows) out.push_back(scheduler::to_json(row));
  return out;
}

Result<std::filesystem::path> feed_database() { return viewpoint_store::resolve_database_path(std::nullopt); }

}  // namespace

void add_window_commands(CommandTable& table) {
  table.add(Command{"window_list_feed_subscriptions", false, [](const Args&, AppHandle&) -> Result<OrderedJson> {
                      auto db = feed_database();
                      if (!db) return core::fail(db.error());
                      auto rows = scheduler::list_subscriptions_at(*db);
                      if (!rows) return core::fail(rows.error());
                      return json_list(*rows);
                    }});
  table.add(Command{"window_add_feed_subscription", false, [](const Args& a, AppHandle&) -> Result<OrderedJson> {
                      auto url = a.text("feedUrl");
                      if (!url) return core::fail(url.error());
                      auto title = a.opt_text("title");
                      if (!title) return core::fail(title.error());
                      auto db = feed_database();
                      if (!db) return core::fail(db.error());
                      auto made = scheduler::add_subscription_at(*db, *url, *title);
                      if (!made) return core::fail(made.error());
                      return scheduler::to_json(*made);
                    }});
  table.add(Command{"window_remove_feed_subscription", false, [](const Args& a, AppHandle&) -> Result<OrderedJson> {
                      auto id = a.text("subscriptionId");
                      if (!id) return core::fail(id.error());
                      auto db = feed_database();
                      if (!db) return core::fail(db.error());
                      if (auto removed = scheduler::remove_subscription_at(*db, *id); !removed)
                        return core::fail(removed.error());
                      return OrderedJson(nullptr);
                    }});
  table.add(Command{"window_list_feed_items", false, [](const Args& a, AppHandle&) -> Result<OrderedJson> {
                      auto id = a.opt_text("subscriptionId");
                      if (!id) return core::fail(id.error());
                      auto limit = a.opt_i64("limit");
                      if (!limit) return core::fail(limit.error());
                      auto db = feed_database();
                      if (!db) return core::fail(db.error());
                      auto rows = scheduler::list_feed_items_at(*db, *id, limit->value_or(scheduler::kDefaultFeedItemLimit));
                      if (!rows) return core::fail(rows.error());
                      return json_list(*rows);
                    }});
}

}  // namespace vessa::lib
