/*
 * Adds, removes and lists feed subscriptions, and lists the items stored for them. Each public
 * database call opens its own connection, and rows pass through a mapper into a struct, which
 * to_json turns into the camelCase form. The mappers read columns by position, so a SELECT and its
 * mapper must change together. Adding and removing run in a transaction that takes effect only at
 * its commit, so an early return on an error leaves the tables as they were.
 */
#include "scheduler/subscriptions.hpp"

#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "scheduler/feed_scheduler.hpp"
#include "viewpoint_store/database.hpp"

namespace vessa::scheduler {
namespace {
using core::sqlite::Connection;
using core::sqlite::Statement;

// The schema holds the feed tables, so the pass need not have run in this database yet.
core::Result<Connection> open_prepared(const std::filesystem::path& db_path) {
  // Also refuses an empty path and creates a missing parent folder, so the callers here do not
  // check for either.
  return viewpoint_store::local_connection(core::text::path_text(db_path));
}

// Only web addresses: the pass hands the stored text to the HTTP client as it is, and a file: or
// other scheme must never reach it.
bool is_web_address(std::string_view url) {
  const std::string lower = core::text::ascii_lower(url.substr(0, 8));
  std::size_t rest = 0;
  if (lower.starts_with("https://")) rest = 8;
  else if (lower.starts_with("http://")) rest = 7;
  else return false;
  // Read as unsigned because, where char is signed, UTF-8 bytes from 0x80 up would be negative and
  // be refused along with spaces and control characters.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  const std::string_view authority = url.substr(rest, url.find_first_of("/?#", rest) - rest);
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return !host.empty() && host.front() != ':';
}

// The order matches indexes 0 to 8 in subscription_from_row, and the trailing space lets callers
// append WHERE or ORDER BY directly.
constexpr std::string_view kSubscriptionColumns =
    "SELECT s.id, s.feed_url, s.title, s.fetch_interval_minutes, s.last_fetched_at, s.last_error, s.error_count, "
    "s.created_at, (SELECT COUNT(*) FROM feed_items i WHERE i.subscription_id = s.id) FROM subscriptions s ";

// A row without a readable id or address fails; another column that cannot be read leaves the
// struct's default, such as 60 for the interval.
core::Result<FeedSubscription> subscription_from_row(const Statement& row) {
  FeedSubscription out;
  auto id = row.get_text(0);
  if (!id) return core::fail(id.error());
  out.id = std::move(*id);
  auto url = row.get_text(1);
  if (!url) return core::fail(url.error());
  out.feed_url = std::move(*url);
  if (auto title = row.get_opt_text(2)) out.title = std::move(*title);
  if (auto minutes = row.get_i64(3)) out.fetch_interval_minutes = *minutes;
  if (auto fetched = row.get_opt_text(4)) out.last_fetched_at = std::move(*fetched);
  if (auto error = row.get_opt_text(5)) out.last_error = std::move(*error);
  if (auto count = row.get_i64(6)) out.error_count = *count;
  if (auto created = row.get_text(7)) out.created_at = std::move(*created);
  if (auto items = row.get_i64(8)) out.item_count = *items;
  return out;
}

core::Result<StoredFeedItem> item_from_row(const Statement& row) {
  StoredFeedItem out;
  auto id = row.get_text(0);
  if (!id) return core::fail(id.error());
  out.id = std::move(*id);
  auto subscription = row.get_text(1);
  if (!subscription) return core::fail(subscription.error());
  out.subscription_id = std::move(*subscription);
  if (auto title = row.get_opt_text(2)) out.title = std::move(*title);
  auto url = row.get_text(3);
  if (!url) return core::fail(url.error());
  out.url = std::move(*url);
  if (auto published = row.get_opt_text(4)) out.published_at = std::move(*published);
  if (auto snippet = row.get_opt_text(5)) out.snippet = std::move(*snippet);
  if (auto author = row.get_opt_text(6)) out.author = std::move(*author);
  if (auto read = row.get_bool(7)) out.is_read = *read;
  if (auto created = row.get_text(8)) out.created_at = std::move(*created);
  return out;
}

}  // namespace

core::Result<std::vector<FeedSubscription>> list_subscriptions_at(const std::filesystem::path& db_path) {
  auto db = open_prepared(db_path);
  if (!db) return core::fail(db.error());
  return db->query_all(std::string(kSubscriptionColumns) + "ORDER BY s.created_at ASC, s.id ASC", {},
                       subscription_from_row);
}

core::Result<FeedSubscription> add_subscription_at(const std::filesystem::path& db_path, const std::string& feed_url,
                                                   const std::optional<std::string>& title) {
  // Trimmed before the test, which would refuse a pasted address over a trailing newline. The
  // duplicate check and the insert use this trimmed text too.
  const std::string url(core::text::trim(feed_url));
  if (!is_web_address(url)) return core::fail("feed address must be an http or https address");
  std::optional<std::string> name;
  if (title && !core::text::is_blank(*title)) name = std::string(core::text::trim(*title));
  auto db = open_prepared(db_path);
  if (!db) return core::fail(db.error());
  // Count and insert share one transaction, so another connection cannot commit the same address
  // between them.
  auto scope = core::sqlite::Transaction::begin(*db);
  if (!scope) return core::fail(scope.error());
  auto taken = db->query_row("SELECT COUNT(*) FROM subscriptions WHERE feed_url = ?1", {url},
                             [](const Statement& row) { return row.get_i64(0); });
  if (!taken) return core::fail(taken.error());
  if (*taken > 0) return core::fail("this feed is already subscribed");
  const std::string id = core::new_ulid();
  // `last_fetched_at` stays NULL, so the next pass fetches it first.
  auto inserted = db->execute("INSERT INTO subscriptions (id, user_id, feed_url, title) VALUES (?1, 'local', ?2, ?3)",
                              {id, url, core::sqlite::param(name)});
  if (!inserted) return core::fail(inserted.error());
  if (auto committed = scope->commit(); !committed) return core::fail(committed.error());
  // Read back because the insert leaves columns such as created_at and the fetch interval to the
  // schema.
  return db->query_row(std::string(kSubscriptionColumns) + "WHERE s.id = ?1", {id}, subscription_from_row);
}

core::Status remove_subscription_at(const std::filesystem::path& db_path, const std::string& subscription_id) {
  auto db = open_prepared(db_path);
  if (!db) return core::fail(db.error());
  auto scope = core::sqlite::Transaction::begin(*db);
  if (!scope) return core::fail(scope.error());
  // The table declares ON DELETE CASCADE, but foreign keys are off on these connections.
  if (auto items = db->execute("DELETE FROM feed_items WHERE subscription_id = ?1", {subscription_id}); !items)
    return core::fail(items.error());
  auto removed = db->execute("DELETE FROM subscriptions WHERE id = ?1", {subscription_id});
  if (!removed) return core::fail(removed.error());
  // Returns before the commit, so the delete from feed_items above does not take effect for an
  // unknown id either.
  if (*removed == 0) return core::fail("subscription not found");
  return scope->commit();
}

core::Result<std::vector<StoredFeedItem>> list_feed_items_at(const std::filesystem::path& db_path,
                                                            const std::optional<std::string>& subscription_id,
                                                            std::int64_t limit) {
  auto db = open_prepared(db_path);
  if (!db) return core::fail(db.error());
  // 0 and -5 become 1, and 10,000 becomes 500. SQLite takes a negative LIMIT as no limit at all,
  // so the lower bound matters too.
  const std::int64_t bounded = limit < 1 ? 1 : (limit > kMaxFeedItemLimit ? kMaxFeedItemLimit : limit);
  // A NULL ?1 makes the first test true for each row, which lists the items of all subscriptions.
  // `published_at IS NULL` is 0 or 1, so undated items come after dated ones; created_at and then
  // rowid settle ties.
  const std::string sql =
      "SELECT id, subscription_id, title, url, published_at, content_snippet, author, is_read, created_at "
      "FROM feed_items WHERE (?1 IS NULL OR subscription_id = ?1) "
      "ORDER BY published_at IS NULL, published_at DESC, created_at DESC, rowid DESC LIMIT ?2";
  return db->query_all(sql, {core::sqlite::param(subscription_id), bounded}, item_from_row);
}

// Absent optional values are written as null, so their keys stay in the object.
core::OrderedJson to_json(const FeedSubscription& s) {
  return core::OrderedJson{{"id", s.id},
                           {"feedUrl", s.feed_url},
                           {"title", core::json::or_null(s.title)},
                           {"fetchIntervalMinutes", s.fetch_interval_minutes},
                           {"lastFetchedAt", core::json::or_null(s.last_fetched_at)},
                           {"lastError", core::json::or_null(s.last_error)},
                           {"errorCount", s.error_count},
                           {"createdAt", s.created_at},
                           {"itemCount", s.item_count}};
}

core::OrderedJson to_json(const StoredFeedItem& i) {
  return core::OrderedJson{{"id", i.id},
                           {"subscriptionId", i.subscription_id},
                           {"title", core::json::or_null(i.title)},
                           {"url", i.url},
                           {"publishedAt", core::json::or_null(i.published_at)},
                           {"snippet", core::json::or_null(i.snippet)},
                           {"author", core::json::or_null(i.author)},
                           {"isRead", i.is_read},
                           {"createdAt", i.created_at}};
}

}  // namespace vessa::scheduler
