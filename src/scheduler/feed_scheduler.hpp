#pragma once
// The hourly feed pass over the default database's subscriptions.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "scheduler/feed_reader.hpp"

namespace vessa::scheduler {

using Emit = std::function<void(std::string_view event, const core::OrderedJson& payload)>;

inline constexpr std::size_t kMaxFeedsPerPass = 50;
inline constexpr std::size_t kMaxFeedBodyBytes = 10 * 1024 * 1024;
inline constexpr std::chrono::seconds kFeedConnectTimeout{10};
inline constexpr std::chrono::seconds kFeedTotalTimeout{30};

struct DueSubscription {
  std::string id;
  std::string feed_url;
  // The validators of the last answer read from `validators_url`, sent back so that an unchanged
  // feed answers 304; they count only while the subscription still names that address.
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> validators_url;
};

// What a fetched answer said about itself, kept for the next conditional request.
struct FeedValidators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::string url;
};

// Items are written this many to a transaction: one fsync per batch, not per item, and other
// writers of the file wait no longer than one batch takes.
inline constexpr std::size_t kFeedItemsPerTransaction = 500;

// Readies the file for the feed pass: the library schema (which holds `subscriptions` and `feed_items`)
// is run on it if this process has not yet.
core::Status prepare_feed_tables(const std::filesystem::path& db_path);
core::Result<std::vector<DueSubscription>> read_due_subscriptions(const std::filesystem::path& db_path);
// New items are inserted, known ones (same guid or id, else same link) updated in place when the feed
// changed them; returns the number inserted. With `validators` they are stored for the next request.
core::Result<std::uint32_t> persist_feed_items(const std::filesystem::path& db_path, const std::string& subscription_id,
                                               const std::vector<ParsedFeedItem>& items, const std::string& stamp,
                                               const std::optional<FeedValidators>& validators = std::nullopt);
core::Status record_fetch_error(const std::filesystem::path& db_path, const std::string& subscription_id,
                                const std::string& error, const std::string& stamp);

// One pass over the database at the path: tables, due list, each feed fetched and stored.
core::Status fetch_feeds_at(const std::filesystem::path& db_path, const Emit& emit);
// The same on the default database.
core::Status fetch_all_local_feeds(const Emit& emit);

}  // namespace vessa::scheduler
