#pragma once
// Organisation suggestions: duplicate sources, same titles and untriaged inbox items, by fixed rules.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_records.hpp"

namespace vessa::viewpoint_store::domain {

// File ids grouped by a source or title key; a group of two or more files makes a suggestion.
using SuggestionGroups = std::map<std::string, std::vector<std::string>>;
inline constexpr const char* kDuplicateSourcePrefix = "重复来源：";
inline constexpr const char* kSimilarTitlePrefix = "相似标题：";

// The key files are grouped by: the trimmed source address or title, in ASCII lower case.
std::string suggestion_key(std::string_view text);

// Writes the suggestions of these groups and the untriaged-inbox one, on the caller's transaction.
core::Status write_organization_suggestions(const core::sqlite::Connection& connection,
                                            const std::string& workspace_id, const SuggestionGroups& by_source,
                                            const SuggestionGroups& by_title);

core::Status generate_organization_suggestions(const core::sqlite::Connection& connection,
                                               const std::string& workspace_id);

// Syncs the inbox and regenerates first; confidence descending, then most recently updated.
core::Result<std::vector<DesktopWorkspaceOrganizationSuggestion>> desktop_list_workspace_organization_suggestions(
    const Database& db, const std::optional<std::string>& workspace_id, const std::optional<std::string>& status,
    const std::optional<std::uint64_t>& limit);

// Marks the suggestion applied (nothing on disk changes); an unknown id fails with
// "Query returned no rows".
core::Result<DesktopWorkspaceActionResult> desktop_apply_workspace_organization_suggestion(
    const Database& db, const std::string& suggestion_id);

}  // namespace vessa::viewpoint_store::domain
