#pragma once
// Command bodies of the search index: path resolution, then the index operations.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "viewpoint_store/rag/status.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

core::Result<rag::DesktopRagIndexStatus> rebuild_rag_index_at(const std::optional<std::string>& db_path);
core::Result<rag::DesktopRagIndexStatus> rag_index_status_at(const std::optional<std::string>& db_path);
// Texts trimmed; blank ones dropped, so positions match the input only when none was dropped.
std::vector<std::vector<float>> embed_texts(const std::vector<std::string>& texts);
core::Result<std::vector<DesktopLocalRagHitRecord>> query_local_knowledge(const std::string& query,
                                                                          const std::optional<std::string>& db_path,
                                                                          std::optional<std::uint64_t> limit,
                                                                          const std::optional<std::string>& scope,
                                                                          const std::optional<std::string>& workspace_id);

}  // namespace vessa::viewpoint_store::domain
