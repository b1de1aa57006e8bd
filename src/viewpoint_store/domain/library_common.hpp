#pragma once
// Helpers every library operation shares: opening a connection, the deferred transaction of the
// replace and promote operations, list-limit clamps and the compact citation text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

// Schema, migrations, then a read-write connection with the busy timeout.
core::Result<core::sqlite::Connection> open_library_at(const std::filesystem::path& db_path);
// Resolves an optional path first (the default database when absent).
core::Result<core::sqlite::Connection> open_library(const std::optional<std::string>& db_path);

// "BEGIN DEFERRED" on begin(); rolled back when dropped uncommitted and the connection is still
// inside the transaction (a failed statement may already have ended it).
class DeferredTransaction {
 public:
  static core::Result<DeferredTransaction> begin(const core::sqlite::Connection& connection);
  DeferredTransaction(DeferredTransaction&& other) noexcept;
  DeferredTransaction& operator=(DeferredTransaction&&) = delete;
  ~DeferredTransaction();
  core::Status commit();

 private:
  explicit DeferredTransaction(const core::sqlite::Connection* connection) : connection_(connection) {}
  const core::sqlite::Connection* connection_ = nullptr;
};

// 0 counts as 1; above `max` counts as `max`.
std::int64_t clamp_limit(std::uint64_t limit, std::uint64_t max);

// The compact JSON array stored in `citations_json`.
core::Result<std::string> citations_text(const std::vector<DesktopLocalRagHitRecord>& citations);
// The compact JSON array of texts stored in `image_keys_json` and `authors_json`.
core::Result<std::string> text_list_json(const std::vector<std::string>& values);

}  // namespace vessa::viewpoint_store::domain
