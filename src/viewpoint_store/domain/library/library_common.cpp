/*
 * Turns unsigned list limits into signed row counts and writes text lists as compact JSON, handing
 * a thrown error back as a failed result.
 */
#include "viewpoint_store/domain/library/library_common.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <exception>

#include "core/json.hpp"

namespace vessa::viewpoint_store::domain {
namespace sql = core::sqlite;

std::int64_t clamp_limit(std::uint64_t limit, std::uint64_t max) {
  if (limit == 0) return 1;
  const std::uint64_t kept = std::min({limit, max, static_cast<std::uint64_t>(INT64_MAX)});
  // Only a `max` of 0 brings `kept` to 0 here; it too becomes 1.
  return static_cast<std::int64_t>(kept == 0 ? 1 : kept);
}

core::Result<std::string> text_list_json(const std::vector<std::string>& values) {
  try {
    core::OrderedJson list = core::OrderedJson::array();
    for (const auto& value : values) list.push_back(value);
    return core::json::write_compact(list);
  } catch (const std::exception& error) {
    // Callers check results, so no standard exception leaves this function.
    return core::fail(error.what());
  }
}

}  // namespace vessa::viewpoint_store::domain
