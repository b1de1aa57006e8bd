#pragma once
// The hybrid query: full-text hits of six sources merged with semantic hits, ranked and cut.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::rag {

inline constexpr std::size_t kDefaultQueryLimit = 6;

core::Result<std::vector<DesktopLocalRagHitRecord>> query_local_knowledge_at_with_scope(
    const std::filesystem::path& db_path, std::string_view query, std::size_t limit,
    const std::optional<std::string>& scope, const std::optional<std::string>& workspace_id);

// The query's terms (of its NFC form, NUL bytes dropped): those the trigram index can match (three
// characters or more) and the shorter ones, matched as substrings of the indexed text.
struct FullTextTerms {
  std::vector<std::string> trigram_terms;
  std::vector<std::string> short_terms;
};
FullTextTerms full_text_terms(std::string_view query);
// The trigram terms, each quoted as a string, joined by " OR "; empty without such terms.
std::string build_match_query(std::string_view query);
core::Result<std::optional<std::string>> resolve_workspace_scope_filter(const core::sqlite::Connection& connection,
                                                                       const std::optional<std::string>& scope,
                                                                       const std::optional<std::string>& workspace_id);
// Compares the query with every stored vector; ordered and cut to max(limit, 4).
core::Result<std::vector<DesktopLocalRagHitRecord>> collect_semantic_hits(const core::sqlite::Connection& connection,
                                                                          std::string_view query, std::size_t limit);
core::Result<std::vector<DesktopLocalRagHitRecord>> collect_semantic_hits_for_vector(
    const core::sqlite::Connection& connection, const std::vector<float>& query_vector, std::size_t limit);
// Parses a stored vector: a JSON array of numbers.
core::Result<std::vector<float>> parse_vector_json(std::string_view text);
// A full-text hit's score: at most the source weight, growing with the bm25 match strength.
double full_text_score(double source_weight, double bm25_rank);
// Stable: score descending (NaN counts as equal), then updatedAt descending as bytes.
void sort_hits(std::vector<DesktopLocalRagHitRecord>& hits);

}  // namespace vessa::viewpoint_store::rag
