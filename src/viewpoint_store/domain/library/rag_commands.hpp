#pragma once
// Command bodies of the search index: path resolution, then the index operations. Each takes the
// Database it works on first.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/rag/status.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

core::Result<rag::DesktopRagIndexStatus> rebuild_rag_index(const Database& db);
core::Result<rag::DesktopRagIndexStatus> rag_index_status(const Database& db);
// Texts trimmed; blank ones dropped, so positions match the input only when none was dropped.
std::vector<std::vector<float>> embed_texts(const std::vector<std::string>& texts);
core::Result<std::vector<DesktopLocalRagHitRecord>> query_local_knowledge(const Database& db, const std::string& query,
                                                                          std::optional<std::uint64_t> limit,
                                                                          const std::optional<std::string>& scope,
                                                                          const std::optional<std::string>& workspace_id);

}  // namespace vessa::viewpoint_store::domain
