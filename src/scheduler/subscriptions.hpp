#pragma once
// The window's view of the feed tables: the subscriptions the user keeps and the items the feed
// pass stored for them. The pass itself reads `subscriptions` and writes `feed_items`; this module
// adds and removes subscriptions and reads both tables.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace vessa::scheduler {

struct FeedSubscription {
  std::string id;
  std::string feed_url;
  std::optional<std::string> title;
  std::int64_t fetch_interval_minutes = 60;
  std::optional<std::string> last_fetched_at;
  std::optional<std::string> last_error;
  std::int64_t error_count = 0;
  std::string created_at;
  std::int64_t item_count = 0;
};

struct StoredFeedItem {
  std::string id;
  std::string subscription_id;
  std::optional<std::string> title;
  std::string url;
  std::optional<std::string> published_at;
  std::optional<std::string> snippet;
  std::optional<std::string> author;
  bool is_read = false;
  std::string created_at;
};

inline constexpr std::int64_t kDefaultFeedItemLimit = 100;
inline constexpr std::int64_t kMaxFeedItemLimit = 500;

// Every subscription, the oldest first, with the number of its stored items.
core::Result<std::vector<FeedSubscription>> list_subscriptions_at(const std::filesystem::path& db_path);
// A new subscription for an http(s) address; it is due at the next pass. The same address twice
// is refused.
core::Result<FeedSubscription> add_subscription_at(const std::filesystem::path& db_path, const std::string& feed_url,
                                                   const std::optional<std::string>& title);
// Removes the subscription and its stored items together.
core::Status remove_subscription_at(const std::filesystem::path& db_path, const std::string& subscription_id);
// Stored items, newest first; of one subscription when given.
core::Result<std::vector<StoredFeedItem>> list_feed_items_at(const std::filesystem::path& db_path,
                                                            const std::optional<std::string>& subscription_id,
                                                            std::int64_t limit);

core::OrderedJson to_json(const FeedSubscription& subscription);
core::OrderedJson to_json(const StoredFeedItem& item);

}  // namespace vessa::scheduler
