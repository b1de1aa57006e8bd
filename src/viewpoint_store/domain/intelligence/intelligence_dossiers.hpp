#pragma once
// Research dossiers: Markdown documents assembled by fixed rules from a workspace's files, their
// reader blocks and its review items, written into the workspace's "dossiers" folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_records.hpp"

namespace vessa::viewpoint_store::domain {

struct DesktopWorkspaceDossierInput {
  std::optional<std::string> workspace_id;
  std::optional<std::string> title;
  std::optional<std::string> query;
  std::vector<std::string> file_ids;
};
// Also accepts a positional array of three or four values.
const core::json::Shape<DesktopWorkspaceDossierInput>& dossier_input_shape();

// ASCII letters, digits, "_" and "-" kept, everything else "-"; "-" trimmed from both ends; at most
// 80 characters.
std::string safe_dossier_filename(std::string_view title);

// Writes "dossiers/<stem>.md" (a free name such as "<stem>-2.md" when that file exists) and the row.
core::Result<DesktopResearchDossier> generate_research_dossier(const Database& db,
                                                               const DesktopWorkspaceDossierInput& input);
// Limit default 100, at most 500; most recently updated first.
core::Result<std::vector<DesktopResearchDossier>> list_research_dossiers(const Database& db,
                                                                         const std::optional<std::string>& workspace_id,
                                                                         const std::optional<std::uint64_t>& limit);
core::Result<DesktopResearchDossier> desktop_read_research_dossier(const Database& db, const std::string& dossier_id);

}  // namespace vessa::viewpoint_store::domain
