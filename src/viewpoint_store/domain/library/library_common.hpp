#pragma once
// Helpers every library operation shares: the transaction around a record and its index upkeep,
// list-limit clamps and the compact citation text. The library's operations say where the library is
// by their first parameter: a Database, which each opens for itself (Database::connect), or, for the
// few that run inside a caller's work, the caller's connection or transaction.
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

// Runs `body` (returning core::Result<T>) inside one immediate transaction and commits when it
// succeeds, so that a record and its index upkeep are written together or not at all.
template <class F>
auto write_together(const core::sqlite::Connection& connection, F&& body) -> decltype(body()) {
  auto transaction = core::sqlite::Transaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  auto result = body();
  if (!result) return result;
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return result;
}

// 0 counts as 1; above `max` counts as `max`.
std::int64_t clamp_limit(std::uint64_t limit, std::uint64_t max);

// The compact JSON array of texts stored in `image_keys_json` and `authors_json`.
core::Result<std::string> text_list_json(const std::vector<std::string>& values);

}  // namespace vessa::viewpoint_store::domain
