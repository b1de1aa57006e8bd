/*
 * Fetches the subscriptions that are due and stores their items in the library database, one feed
 * after another. A pass reads the due list, sends each feed a request that is conditional where
 * possible, has the body parsed, and writes the items and then the subscription's own row. A fetch
 * or parse failure is recorded on that subscription and the pass moves on, while a failure to
 * store something ends the pass. Each database function opens its own connection from the path, so
 * none is held here while a feed is being downloaded.
 */
#include "scheduler/feed_scheduler.hpp"

#include <unordered_set>

#include "core/http.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"

namespace vessa::scheduler {
namespace {
using core::sqlite::Connection;

// The feed tables are part of the library schema, which the library connection runs on a file first.
core::Result<Connection> open_feed_database(const std::filesystem::path& db_path) {
  return viewpoint_store::local_connection(core::text::path_text(db_path));
}

const std::string& user_agent() {
  static const std::string agent = std::string("vessamark/") + VESSA_APP_VERSION + " (feed reader)";
  return agent;
}

// The kind says which fields count: a body brings its content type and validators, an error only
// its text, and a 304 nothing more. Starting as Error lets a failing path in fetch_feed set the
// text and return.
struct Fetched {
  enum class Kind { Body, NotModified, Error } kind = Kind::Error;
  std::string body;  // Body
  std::string content_type;
  FeedValidators validators;
  std::string error;  // Error
};

// A feed that cannot be fetched, answers a non-success status or sends an oversized body is a fetch
// error of that feed alone; the pass goes on with the next.
Fetched fetch_feed(const DueSubscription& subscription) {
  core::http::Request request;
  request.url = subscription.feed_url;
  request.timeout = kFeedTotalTimeout;
  request.connect_timeout = kFeedConnectTimeout;
  request.accept_compressed = true;
  request.headers = {{"User-Agent", user_agent()},
                     {"Accept", "application/rss+xml, application/atom+xml, application/rdf+xml, "
                                "application/xml;q=0.9, text/xml;q=0.9, */*;q=0.8"}};
  // Stored validators describe one address, so after feed_url is edited the request goes out
  // unconditionally; otherwise the new address could be asked about the old one's ETag. A
  // subscription with no stored address also fails this test, since an empty optional never equals
  // a string.
  if (subscription.validators_url == subscription.feed_url) {
    if (subscription.etag) request.headers.emplace_back("If-None-Match", *subscription.etag);
    if (subscription.last_modified) request.headers.emplace_back("If-Modified-Since", *subscription.last_modified);
  }
  bool over_limit = false;
  auto response = core::http::send_capped(request, kMaxFeedBodyBytes, &over_limit);
  Fetched out;
  if (!response) {
    out.error = response.error();
    return out;
  }
  // This must come before the range check below, which would turn a 304 into a fetch error.
  if (response->status == 304) {
    out.kind = Fetched::Kind::NotModified;
    return out;
  }
  if (response->status < 200 || response->status > 299) {
    out.error = "feed returned status " + core::http::status_text(response->status);
    return out;
  }
  // Tested after the status, so an oversized error page is reported by its status and not by its
  // size.
  if (over_limit) {
    out.error = "feed body is larger than " + std::to_string(kMaxFeedBodyBytes) + " bytes";
    return out;
  }
  out.kind = Fetched::Kind::Body;
  out.body = std::move(response->body);
  out.content_type = response->header("content-type").value_or("");
  // The address kept is the one the subscription names, because that is what the next pass
  // compares with feed_url. A header the answer lacks is stored as null and so replaces an older
  // value.
  out.validators = {response->header("etag"), response->header("last-modified"), subscription.feed_url};
  return out;
}

struct StoredItem {
  std::string id;
  std::optional<std::string> title, url, snippet, author, published_at, guid;
};

// Looks up one row by subscription and key and leaves the statement reset for the next item. No
// match is a successful result holding an empty optional, distinct from a database error.
core::Result<std::optional<StoredItem>> find_item(core::sqlite::Statement& find, const std::string& subscription_id,
                                                  const std::string& key) {
  if (auto bound = find.bind_all({subscription_id, key}); !bound) return core::fail(bound.error());
  auto row = find.step();
  if (!row) return core::fail(row.error());
  std::optional<StoredItem> out;
  if (*row) {
    StoredItem item;
    auto id = find.get_text(0);
    if (!id) return core::fail(id.error());
    item.id = std::move(*id);
    // The order here must follow the column order of kFields in persist_feed_items: column 0 is
    // the id, and fields[0] to fields[5] take columns 1 to 6. A column that cannot be read counts
    // as null.
    std::optional<std::string>* fields[] = {&item.title, &item.url, &item.snippet, &item.author, &item.published_at, &item.guid};
    for (int i = 0; i < 6; ++i) {
      auto value = find.get_opt_text(i + 1);
      *fields[i] = value ? std::move(*value) : std::nullopt;
    }
    out = std::move(item);
  }
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so without
  // this the next item's lookup would fail.
  if (auto reset = find.reset(); !reset) return core::fail(reset.error());
  return out;
}

core::Result<std::int64_t> run(core::sqlite::Statement& statement, const std::vector<core::sqlite::Param>& params,
                               const Connection& db) {
  if (auto bound = statement.bind_all(params); !bound) return core::fail(bound.error());
  auto done = statement.step();
  if (!done) return core::fail(done.error());
  // The count belongs to the connection's latest write, so it is read before anything else runs on
  // it.
  const std::int64_t changed = db.changes();
  if (auto reset = statement.reset(); !reset) return core::fail(reset.error());
  return changed;
}

}  // namespace

core::Status prepare_feed_tables(const std::filesystem::path& db_path) {
  // Opening is the whole job, since it is what runs the schema; the connection itself is not used
  // further.
  auto db = open_feed_database(db_path);
  if (!db) return core::fail(db.error());
  return {};
}

core::Result<std::vector<DueSubscription>> read_due_subscriptions(const std::filesystem::path& db_path) {
  auto db = open_feed_database(db_path);
  if (!db) return core::fail(db.error());
  // A feed fetched at 10:00 with an interval of 60 minutes is due from 11:00. SQLite sorts nulls
  // first, so feeds never fetched lead, followed by those waiting longest. Feeds beyond the limit
  // stay due, and as both success and failure restamp a feed, those already handled move behind
  // them.
  auto statement = db->prepare(
      "SELECT id, feed_url, http_etag, http_last_modified, http_validators_url FROM subscriptions "
      "WHERE last_fetched_at IS NULL OR "
      "datetime(last_fetched_at, '+' || fetch_interval_minutes || ' minutes') <= datetime('now') "
      // A stamp ahead of the clock (it was ahead then) would hold the feed back until the clock caught up.
      "OR datetime(last_fetched_at) > datetime('now') "
      "ORDER BY last_fetched_at ASC LIMIT ?1");
  if (!statement) return core::fail(statement.error());
  if (auto bound = statement->bind(1, static_cast<std::int64_t>(kMaxFeedsPerPass)); !bound) return core::fail(bound.error());
  std::vector<DueSubscription> out;
  for (;;) {
    auto row = statement->step();
    if (!row || !*row) break;
    auto id = statement->get_text(0);
    auto url = statement->get_text(1);
    if (!id || !url) continue;
    DueSubscription due{std::move(*id), std::move(*url), {}, {}, {}};
    // A validator that cannot be read is only a request that is not conditional.
    if (auto etag = statement->get_opt_text(2)) due.etag = std::move(*etag);
    if (auto modified = statement->get_opt_text(3)) due.last_modified = std::move(*modified);
    if (auto from = statement->get_opt_text(4)) due.validators_url = std::move(*from);
    out.push_back(std::move(due));
  }
  return out;
}

core::Result<std::uint32_t> persist_feed_items(const std::filesystem::path& db_path, const std::string& subscription_id,
                                               const std::vector<ParsedFeedItem>& items, const std::string& stamp,
                                               const std::optional<FeedValidators>& validators) {
  auto db = open_feed_database(db_path);
  if (!db) return core::fail(db.error());
  // Both lookups share this column list because find_item reads their rows by position.
  constexpr std::string_view kFields = "SELECT id, title, url, content_snippet, author, published_at, guid FROM feed_items ";
  auto find = db->prepare(std::string(kFields) + "WHERE subscription_id = ?1 AND COALESCE(guid, url) = ?2");
  // A row stored before items had an identity: the same link, no guid yet.
  auto find_unkeyed = db->prepare(std::string(kFields) + "WHERE subscription_id = ?1 AND guid IS NULL AND url = ?2");
  auto insert = db->prepare(
      "INSERT OR IGNORE INTO feed_items (id, subscription_id, title, url, content_snippet, author, published_at, "
      "updated_at, guid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, datetime('now'), ?8)");
  auto update = db->prepare(
      "UPDATE feed_items SET title = ?2, url = ?3, content_snippet = ?4, author = ?5, published_at = ?6, guid = ?7, "
      "updated_at = datetime('now') WHERE id = ?1");
  for (auto* statement : {&find, &find_unkeyed, &insert, &update})
    if (!*statement) return core::fail(statement->error());

  std::uint32_t inserted = 0;
  // Covers the whole list, not one batch. Without it a second entry with the same key would find
  // the row just written for the first and overwrite it.
  std::unordered_set<std::string> seen;
  std::optional<core::sqlite::Transaction> batch;
  std::size_t in_batch = 0;
  for (const auto& item : items) {
    // The first of several entries with one identity stands for it.
    if (!seen.insert(item.key).second) continue;
    if (!batch) {
      auto begun = core::sqlite::Transaction::begin(*db);
      if (!begun) return core::fail(begun.error());
      batch.emplace(std::move(*begun));
    }
    auto stored = find_item(*find, subscription_id, item.key);
    if (!stored) return core::fail(stored.error());
    // A row without a guid is matched by its link. Say a row has url X and no guid, and the feed
    // now gives guid G: the first lookup compares X with G and misses, this one finds the row, and
    // the update writes G so the next pass matches at once. A second item with link X and guid H
    // then no longer matches that row and is inserted. When key and link are equal, the first
    // lookup has already covered this case.
    if (!*stored && item.key != item.link) {
      stored = find_item(*find_unkeyed, subscription_id, item.link);
      if (!stored) return core::fail(stored.error());
    }
    if (!*stored) {
      auto changed = run(*insert, {core::new_ulid(), subscription_id, item.title, item.link, item.snippet, item.author,
                                   core::sqlite::param(item.published_at), item.key}, *db);
      if (!changed) return core::fail(changed.error());
      // An insert that the OR IGNORE clause skipped changes 0 rows and so is not counted as new.
      inserted += static_cast<std::uint32_t>(*changed);
    } else {
      const StoredItem& row = **stored;
      // An item the feed edited is updated in place: it keeps its id, read and archived marks.
      const bool same = row.title == item.title && row.url == item.link && row.snippet == item.snippet &&
                        row.author == item.author && row.published_at == item.published_at && row.guid == item.key;
      // Unchanged items are not written, so their updated_at stands. A stored null differs from an
      // empty string, so a row with a null author is rewritten once when the feed gives none.
      if (!same) {
        auto changed = run(*update, {row.id, item.title, item.link, item.snippet, item.author,
                                     core::sqlite::param(item.published_at), item.key}, *db);
        if (!changed) return core::fail(changed.error());
      }
    }
    // Unchanged items count too, but skipped duplicates do not. With 1200 distinct items, commits
    // come after 500 and 1000, and the last 200 are committed after the loop; with exactly 1000 no
    // batch is left open there.
    if (++in_batch == kFeedItemsPerTransaction) {
      if (auto committed = batch->commit(); !committed) return core::fail(committed.error());
      batch.reset();
      in_batch = 0;
    }
  }
  if (batch) {
    if (auto committed = batch->commit(); !committed) return core::fail(committed.error());
    batch.reset();
  }
  core::Result<std::int64_t> updated;
  // The subscription is stamped only after all items are committed. If an earlier step fails, the
  // feed keeps its old stamp and stays due, and the next pass finds the rows already stored by
  // their keys.
  if (validators) {
    updated = db->execute(
        "UPDATE subscriptions SET last_fetched_at = ?1, last_error = NULL, error_count = 0, updated_at = ?1, "
        "http_etag = ?3, http_last_modified = ?4, http_validators_url = ?5 WHERE id = ?2",
        {stamp, subscription_id, core::sqlite::param(validators->etag), core::sqlite::param(validators->last_modified),
         validators->url});
  } else {
    updated = db->execute(
        "UPDATE subscriptions SET last_fetched_at = ?1, last_error = NULL, error_count = 0, updated_at = ?1 "
        "WHERE id = ?2",
        {stamp, subscription_id});
  }
  if (!updated) return core::fail(updated.error());
  return inserted;
}

core::Status record_fetch_error(const std::filesystem::path& db_path, const std::string& subscription_id,
                                const std::string& error, const std::string& stamp) {
  auto db = open_feed_database(db_path);
  if (!db) return core::fail(db.error());
  // Stamping a failure as well makes a broken feed wait out its interval before the next try. The
  // validator columns are left alone, so that try can still be conditional.
  auto updated = db->execute(
      "UPDATE subscriptions SET last_fetched_at = ?1, last_error = ?2, error_count = error_count + 1, "
      "updated_at = ?1 WHERE id = ?3",
      {stamp, error, subscription_id});
  if (!updated) return core::fail(updated.error());
  return {};
}

core::Status fetch_feeds_at(const std::filesystem::path& db_path, const Emit& emit) {
  if (auto prepared = prepare_feed_tables(db_path); !prepared) return prepared;
  auto due = read_due_subscriptions(db_path);
  if (!due) return core::fail(due.error());
  // One stamp serves the whole pass, so intervals run from its start. A feed with a 60 minute
  // interval stored at 10:05 in a pass begun at 10:00 is due again at 11:00, not 11:05.
  const std::string stamp = core::current_timestamp_offset();
  for (const auto& subscription : *due) {
    Fetched fetched = fetch_feed(subscription);
    // Starts as an empty success so that a 304 passes the check below and still reaches
    // persist_feed_items, which then has no items to write but stamps the feed and clears its
    // error.
    core::Result<std::vector<ParsedFeedItem>> items = std::vector<ParsedFeedItem>{};
    if (fetched.kind == Fetched::Kind::Body) items = read_feed(fetched.body, {subscription.feed_url, fetched.content_type});
    if (fetched.kind == Fetched::Kind::Error || !items) {
      // A body that is no feed is that feed's error, not an empty success.
      const std::string& error = fetched.kind == Fetched::Kind::Error ? fetched.error : items.error();
      if (auto recorded = record_fetch_error(db_path, subscription.id, error, stamp); !recorded) return recorded;
      continue;
    }
    // 304: fetched, nothing new, the validators stand.
    std::optional<FeedValidators> validators;
    if (fetched.kind == Fetched::Kind::Body) validators = std::move(fetched.validators);
    auto inserted = persist_feed_items(db_path, subscription.id, *items, stamp, validators);
    if (!inserted) return core::fail(inserted.error());
    // An empty callback is allowed. The event follows the commits, so a listener can read the new
    // rows, and it is also sent when new_items is 0, as after a 304 or when items were only
    // updated.
    if (emit) {
      core::OrderedJson payload = core::OrderedJson::object();
      payload["subscription_id"] = subscription.id;
      payload["new_items"] = *inserted;
      emit("feed-items-updated", payload);
    }
  }
  return {};
}

core::Status fetch_all_local_feeds(const Emit& emit) {
  auto path = viewpoint_store::resolve_database_path(std::nullopt);
  if (!path) return core::fail(path.error());
  return fetch_feeds_at(*path, emit);
}

}  // namespace vessa::scheduler
