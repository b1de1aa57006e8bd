#pragma once
// The index status the rebuild and status commands answer with.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/rag/index.hpp"

namespace vessa::viewpoint_store::rag {

struct DesktopRagIndexStatus {
  std::string engine = "native-table";
  std::uint64_t source_count = 0;
  std::uint64_t vector_count = 0;
  std::uint64_t embedding_dim = 384;
  DesktopRagSourceBreakdown source_breakdown;
  std::optional<std::uint64_t> rebuild_duration_ms;
  std::optional<std::string> indexed_at;
  bool operator==(const DesktopRagIndexStatus&) const = default;
};

core::OrderedJson to_json(const DesktopRagSourceBreakdown& breakdown);
core::OrderedJson to_json(const DesktopRagIndexStatus& status);

// Digits with at most one leading "+", fitting 64 bits; anything else is no number.
std::optional<std::uint64_t> parse_meta_number(std::string_view text);

core::Result<DesktopRagIndexStatus> load_rag_index_status(const core::sqlite::Connection& connection);
// Live engine and counts (may rebuild first).
core::Result<DesktopRagIndexStatus> rag_index_status_at(const std::filesystem::path& db_path);
core::Result<DesktopRagIndexStatus> rebuild_rag_index_at(const std::filesystem::path& db_path);

}  // namespace vessa::viewpoint_store::rag
